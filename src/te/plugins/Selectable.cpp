#include "te/plugins/Selectable.h"

namespace te
{

Selectable::~Selectable()
{
    // A subclass should have said so while it was whole; saying it here is late but
    // better than leaving listeners with a dangling pointer.
    notifyListenersOfDeletion();
    cancelPendingUpdate();
}

void Selectable::addSelectableListener (SelectableListener* l)
{
    selectableListeners.addIfNotAlreadyThere (l);
}

void Selectable::removeSelectableListener (SelectableListener* l)
{
    selectableListeners.removeFirstMatchingValue (l);
}

void Selectable::changed()
{
    triggerAsyncUpdate();
}

void Selectable::notifyListenersOfDeletion()
{
    if (deletionNotified)
        return;

    deletionNotified = true;
    cancelPendingUpdate();

    // Listeners may remove themselves from inside the call.
    for (int i = selectableListeners.size(); --i >= 0;)
        if (i < selectableListeners.size())
            selectableListeners.getUnchecked (i)->selectableObjectAboutToBeDeleted (this);
}

void Selectable::handleAsyncUpdate()
{
    for (int i = selectableListeners.size(); --i >= 0;)
        if (i < selectableListeners.size())
            selectableListeners.getUnchecked (i)->selectableObjectChanged (this);
}

} // namespace te
