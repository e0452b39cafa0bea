/*
 * Presents the Edit's master plug-in list as this track's own and supplies a name when the node
 * has none.
 */
#include "te/MasterTrack.h"

#include "te/Edit.h"
#include "te/Identifiers.h"

namespace te
{

MasterTrack::MasterTrack (Edit& e, const juce::ValueTree& v) : Track (e, v)
{
}

MasterTrack::~MasterTrack() = default;

juce::String MasterTrack::getName() const
{
    const auto name = Track::getName();
    // The fallback is only returned, never written to the state.
    return name.isNotEmpty() ? name : juce::String ("Master");
}

PluginList& MasterTrack::getPluginList() noexcept
{
    return edit.getMasterPluginList();
}

} // namespace te
