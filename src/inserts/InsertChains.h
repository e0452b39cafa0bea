#pragma once

#include "te/plugins/Plugin.h"

#include <juce_data_structures/juce_data_structures.h>

#include <unordered_map>

namespace te { class Track; }

namespace ostrevane::engine { class EngineManager; }

namespace ostrevane::inserts
{

/** The tracks' insert chains as the inserts see them: which insert an id names, which
    track a request names, and where an insert goes in a chain.

    Lookups by insert id go through an index of the open Edit: insert id -> the first
    insert with it in visiting order (audio tracks in Edit order, then the master). Any
    change to the Edit's plug-in lists or to an insert's id or type drops the index, as
    does a new Edit generation; the next lookup walks the tracks once and builds it
    again. Message thread only. */
class InsertChains : private juce::ValueTree::Listener
{
public:
    explicit InsertChains (engine::EngineManager&);
    ~InsertChains() override;

    /** The first insert with this id; null for an empty id or without an Edit. */
    te::Plugin* findInsert (const juce::String& insertId) const;
    te::Track* findTrackOfInsert (const juce::String& insertId) const;

    /** The track a routing id names ("999" is the master); null without an Edit. */
    te::Track* findTrack (const juce::String& trackId) const;

    /** Puts the plug-in into the track's chain at the slot's position and stores its
        slot and app-level id (the Edit item id when insertId is empty); null when the
        chain refused it. */
    te::Plugin* placeInsert (te::Track&, te::Plugin::Ptr, int slot, const juce::String& insertId);

    /** Puts a copy of a removed insert's state back at its former chain position. */
    void restoreAt (te::Track&, int listIndex, const juce::ValueTree& copy);

    /** The insert record of a plug-in on a track; void when it has none. */
    juce::var recordOf (te::Plugin&) const;

private:
    engine::EngineManager& engine;

    mutable std::unordered_map<juce::String, te::Plugin*> insertIndex;
    mutable juce::ValueTree indexedEditState;
    mutable int indexedGeneration = -1;
    mutable bool indexValid = false, buildingIndex = false;

    void buildInsertIndex() const;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override              { indexValid = false; }
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override       { indexValid = false; }
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override               { indexValid = false; }
    void valueTreeRedirected (juce::ValueTree&) override                                { indexValid = false; }
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;

    JUCE_DECLARE_NON_COPYABLE (InsertChains)
};

} // namespace ostrevane::inserts
