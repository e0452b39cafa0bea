#pragma once

#include <juce_events/juce_events.h>

namespace te
{

class Selectable;

/** Told about changes to, and the end of, an object the program shows or selects. */
struct SelectableListener
{
    virtual ~SelectableListener() = default;
    virtual void selectableObjectChanged (Selectable*) = 0;
    virtual void selectableObjectAboutToBeDeleted (Selectable*) = 0;
};

/** Something the user interface may show and follow: it says when it has changed and
    when it is going away. Listeners are called on the message thread. */
class Selectable : private juce::AsyncUpdater
{
public:
    Selectable() = default;
    ~Selectable() override;

    virtual juce::String getSelectableDescription() = 0;

    void addSelectableListener (SelectableListener*);
    void removeSelectableListener (SelectableListener*);

    /** Any thread: listeners hear selectableObjectChanged on the message thread, once
        for a burst of calls. */
    virtual void changed();

    /** Tells listeners that the object is going away, once however often it is called.
        Subclasses call it first in their destructors, while they are still whole. */
    void notifyListenersOfDeletion();

    bool hasNotifiedListenersOfDeletion() const noexcept    { return deletionNotified; }

private:
    juce::Array<SelectableListener*> selectableListeners;
    bool deletionNotified = false;

    void handleAsyncUpdate() override;

    JUCE_DECLARE_NON_COPYABLE (Selectable)
};

} // namespace te
