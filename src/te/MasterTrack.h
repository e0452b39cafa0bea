#pragma once

#include "te/Track.h"

namespace te
{

/** The Edit's master track (its `MASTERTRACK` node), where default outputs meet. Its
    plug-in chain is the Edit's master list (`MASTERPLUGINS`). It cannot be deleted or
    moved. */
class MasterTrack : public Track
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<MasterTrack>;

    MasterTrack (Edit&, const juce::ValueTree&);
    ~MasterTrack() override;

    /** "Master" unless the node is named otherwise. */
    juce::String getName() const override;

    bool isMasterTrack() const noexcept override    { return true; }

    /** The Edit's master list. */
    PluginList& getPluginList() noexcept override;

private:
    JUCE_DECLARE_NON_COPYABLE (MasterTrack)
};

} // namespace te
