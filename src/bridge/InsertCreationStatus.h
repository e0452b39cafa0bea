#pragma once

#include <juce_core/juce_core.h>

#include <map>

namespace ostrevane::bridge
{

/** The status of each pending asynchronous insert creation, which the page polls with
    "inserts.getCreateStatus".

    An entry lives only while its creation is pending: "queued" from the accepted
    "inserts.create", "creating" while the plug-in is being made; it is erased when the
    creation ends in any way. Unknown and finished ids read as "none".

    Message thread only.
*/
class InsertCreationStatus
{
public:
    InsertCreationStatus() = default;

    /** Sets the id's status to "queued"; ignores an empty id. */
    void markInsertCreationQueued (const juce::String& insertId);

    /** Sets the status to "creating", only for an id that is still pending. */
    void markInsertCreationStarted (const juce::String& insertId);

    /** Forgets the id: its creation succeeded, failed or was cancelled. */
    void eraseInsertCreationStatus (const juce::String& insertId);

    /** "queued", "creating" or "none". */
    juce::String insertCreationStatusOf (const juce::String& insertId) const;

private:
    std::map<juce::String, juce::String> statuses;

    JUCE_DECLARE_NON_COPYABLE (InsertCreationStatus)
};

} // namespace ostrevane::bridge
