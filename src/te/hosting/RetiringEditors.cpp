/*
 * Takes plug-in editors off screen at once but destroys them in a later message, and holds back a
 * plug-in instance until the last editor made for it is gone. Each retired editor gets a ticket,
 * and the posted message carries that ticket with a weak pointer, so it finds nothing to do if the
 * entry or the whole object has gone first. Every deletion ends with a look through the kept
 * instances, which hands over those whose editors have all been deleted.
 */
#include "te/hosting/RetiringEditors.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <algorithm>

namespace te
{

void detachEmbeddedNativeWindows (juce::Component& component)
{
   #if JUCE_LINUX || JUCE_BSD
    if (auto* embedded = dynamic_cast<juce::XEmbedComponent*> (&component))
        embedded->removeClient();
   #endif

    // The walk continues below an embedding component too, so nested ones are also reached.
    for (auto* child : component.getChildren())
        detachEmbeddedNativeWindows (*child);
}

RetiringEditors::RetiringEditors() : alive (std::make_shared<RetiringEditors*> (this)) {}

RetiringEditors::~RetiringEditors()
{
    // Dropped first, so messages still queued fail to lock their weak pointer instead of calling
    // into a destroyed object.
    alive.reset();
    deleteAllNow();
}

void RetiringEditors::retire (std::unique_ptr<juce::AudioProcessorEditor> editor)
{
    if (editor == nullptr)
        return;

    if (auto* parent = editor->getParentComponent())
        parent->removeChildComponent (editor.get());

    editor->setVisible (false);
    detachEmbeddedNativeWindows (*editor);

    const auto ticket = nextTicket++;
    // Read before the editor is moved into its entry, since the local pointer is null afterwards.
    auto* processor = editor->getAudioProcessor();
    retiring.push_back ({ ticket, std::move (editor), processor });

    juce::MessageManager::callAsync ([weak = std::weak_ptr<RetiringEditors*> (alive), ticket]
    {
        if (auto self = weak.lock())
            (*self)->deleteEntry (ticket);
    });
}

bool RetiringEditors::takeInstanceAfterItsEditors (std::unique_ptr<juce::AudioPluginInstance>& instance, InstanceRelease release)
{
    if (instance == nullptr)
        return false;

    // Compared as the base class pointer, the type each entry stores.
    const auto* processor = static_cast<juce::AudioProcessor*> (instance.get());
    const bool hasRetiringEditor = std::any_of (retiring.begin(), retiring.end(),
                                                [processor] (const Entry& e) { return e.processor == processor; });

    if (! hasRetiringEditor)
        return false;

    keptInstances.push_back ({ std::move (instance), std::move (release) });
    return true;
}

void RetiringEditors::deleteEntry (juce::uint64 ticket)
{
    const auto found = std::find_if (retiring.begin(), retiring.end(), [ticket] (const Entry& e) { return e.ticket == ticket; });

    // The entry is already gone when deleteAllNow() ran before the posted message.
    if (found == retiring.end())
        return;

    // Out of the list before it goes: an editor's destructor may run plug-in code.
    auto editor = std::move (found->editor);
    retiring.erase (found);
    editor.reset();

    releaseInstancesWithoutEditors();
}

void RetiringEditors::releaseInstancesWithoutEditors()
{
    for (auto i = keptInstances.begin(); i != keptInstances.end();)
    {
        const auto* processor = static_cast<juce::AudioProcessor*> (i->instance.get());
        const bool stillNeeded = std::any_of (retiring.begin(), retiring.end(),
                                              [processor] (const Entry& e) { return e.processor == processor; });

        // With two editors of one instance retiring, deleting the first leaves the instance here
        // and deleting the second releases it.
        if (stillNeeded)
        {
            ++i;
            continue;
        }

        // erase() returns the following entry, so this branch must not advance the iterator
        // itself.
        auto kept = std::move (*i);
        i = keptInstances.erase (i);

        // Without a release function the instance is destroyed here, when `kept` goes out of
        // scope.
        if (kept.release != nullptr)
            kept.release (std::move (kept.instance));
    }
}

void RetiringEditors::deleteAllNow()
{
    // Each pass removes the front entry, so the loop ends once the list is empty.
    while (! retiring.empty())
        deleteEntry (retiring.front().ticket);

    releaseInstancesWithoutEditors();
}

} // namespace te
