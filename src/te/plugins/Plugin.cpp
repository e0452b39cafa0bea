/*
 * Gives plugins their common behaviour on top of a ValueTree: enabling, ownership, parameters and
 * sidechain wiring. Names, owner and wires are looked up from the tree on each call, while the
 * enabled flag also has an atomic copy that valueTreePropertyChanged() keeps in step. Users pair
 * baseClassInitialise() with baseClassDeinitialise(); a count makes the first one run the
 * subclass's initialise() and the last one its deinitialise().
 */
#include "te/plugins/Plugin.h"

#include "te/Edit.h"
#include "te/Identifiers.h"

namespace te
{

Plugin::Plugin (PluginCreationInfo info)
    : edit (info.edit),
      state (info.state),
      itemID (EditItemID::fromID (info.state))
{
    jassert (state.hasType (IDs::PLUGIN));

    // A tree without the property counts as enabled. The atomic copy is filled here because the
    // listener is added later and reports only later changes.
    enabledValue.referTo (state, IDs::enabled, nullptr, true);
    enabledForAudio.store (enabledValue.get(), std::memory_order_relaxed);

    state.addListener (this);
}

Plugin::~Plugin()
{
    notifyListenersOfDeletion();
    state.removeListener (this);

    // Parameters are reference counted and may outlive the plugin, so they are detached from their
    // values here.
    for (auto* p : autoParams)
        p->detachFromCurrentValue();
}

juce::String Plugin::getName() const
{
    const auto name = state[IDs::name].toString();
    // A missing or empty name falls back to the type string.
    return name.isNotEmpty() ? name : state[IDs::type].toString();
}

juce::String Plugin::getPluginType()
{
    return state[IDs::type].toString();
}

void Plugin::getChannelNames (juce::StringArray* ins, juce::StringArray* outs)
{
    for (auto* names : { ins, outs })
        if (names != nullptr)
            names->addArray ({ "Left", "Right" });
}

//==============================================================================
void Plugin::baseClassInitialise (const PluginInitialisationInfo& info)
{
    // Compared before the stored values are overwritten below; either a new rate or a new block
    // size counts as a change.
    const bool formatChanged = info.sampleRate != initialisedSampleRate || info.blockSizeSamples != initialisedBlockSize;

    // Only the first user initialises. With two users the count goes 0, 1, 2, and the second call
    // goes no further unless the format differs.
    if (initialiseCount++ == 0)
    {
        initialisedSampleRate = info.sampleRate;
        initialisedBlockSize = info.blockSizeSamples;
        lastInitInfo = info;
        initialise (info);
        return;
    }

    // Another user at another rate or block size: only safe while no graph can be
    // inside applyToBuffer.
    if (formatChanged && activeGraphs.load (std::memory_order_acquire) == 0)
    {
        // The old setup is torn down before the new one is built, and the user count stays as it
        // is. While a graph is active this branch is skipped and the earlier format stays in
        // force.
        deinitialise();
        initialisedSampleRate = info.sampleRate;
        initialisedBlockSize = info.blockSizeSamples;
        lastInitInfo = info;
        initialise (info);
    }
}

void Plugin::baseClassDeinitialise()
{
    jassert (initialiseCount > 0);

    // The test keeps an unmatched call from taking the count below zero, which would upset the
    // first-user check in baseClassInitialise().
    if (initialiseCount > 0 && --initialiseCount == 0)
        deinitialise();
}

//==============================================================================
void Plugin::setEnabled (bool shouldBeEnabled)
{
    // A plugin that cannot be disabled ignores the request, but enabling always goes through.
    if (! shouldBeEnabled && ! canBeDisabled())
        return;

    enabledValue = shouldBeEnabled;
    enabledForAudio.store (shouldBeEnabled, std::memory_order_relaxed);
}

void Plugin::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    // A ValueTree listener also hears about changes in child trees, such as the sidechain
    // connections, so the tree itself is compared as well as the property.
    if (v == state && property == IDs::enabled)
    {
        // The cached value listens to the same tree and may not have been told yet, so it is
        // refreshed before its value is copied for the audio thread.
        enabledValue.forceUpdateOfCachedValue();
        enabledForAudio.store (enabledValue.get(), std::memory_order_relaxed);
        changed();
    }
}

//==============================================================================
void Plugin::deleteFromParent()
{
    removeFromParent();
    notifyListenersOfDeletion();
}

void Plugin::removeFromParent()
{
    auto parent = state.getParent();

    // No undo manager is passed, so the removal is not recorded as an undoable step. A plugin
    // without a parent is left alone.
    if (parent.isValid())
        parent.removeChild (state, nullptr);
}

Track* Plugin::getOwnerTrack() const
{
    if (auto* list = getOwnerList())
        return list->getOwnerTrack();

    return nullptr;
}

// Finds the list by matching the parent tree with the master list's, then with a track's. The list
// must also contain this object, so a plugin whose state sits in the tree but which the list does
// not hold gets null.
PluginList* Plugin::getOwnerList() const
{
    const auto parent = state.getParent();

    if (! parent.isValid())
        return nullptr;

    auto& masterList = edit.getMasterPluginList();

    if (parent == masterList.getParentState())
        return masterList.contains (this) ? &masterList : nullptr;

    if (auto* track = findTrackForID (edit, EditItemID::fromID (parent)); track != nullptr && track->state == parent)
        return track->pluginList.contains (this) ? &track->pluginList : nullptr;

    return nullptr;
}

//==============================================================================
AutomatableParameter* Plugin::addParam (const juce::String& paramID, const juce::String& name,
                                        juce::NormalisableRange<float> valueRange)
{
    // Without an explicit default, the bottom of the range is used: a range of -1 to 1 gives -1,
    // not the centre.
    return addParam (paramID, name, valueRange, valueRange.start);
}

AutomatableParameter* Plugin::addParam (const juce::String& paramID, const juce::String& name,
                                        juce::NormalisableRange<float> valueRange, float defaultValue)
{
    AutomatableParameter::Info info;
    info.paramID = paramID;
    info.name = name;
    info.range = valueRange;
    info.defaultValue = defaultValue;
    return addParam (std::move (info));
}

AutomatableParameter* Plugin::addParam (AutomatableParameter::Info info)
{
    // Ids are how curves, the program and stored states find a parameter.
    jassert (getAutomatableParameterByID (info.paramID) == nullptr);

    // Only fields the caller left unset are filled in, so a parameter can be given another owner
    // state, undo manager or tempo sequence.
    if (info.plugin == nullptr)              info.plugin = this;
    if (! info.ownerState.isValid())         info.ownerState = state;
    if (info.tempoSequence == nullptr)       info.tempoSequence = &edit.tempoSequence;
    if (info.undoManager == nullptr)         info.undoManager = &edit.getUndoManager();
    if (info.automationSwitches == nullptr)  info.automationSwitches = &edit.getAutomationRecordManager();

    return autoParams.add (new AutomatableParameter (std::move (info)));
}

juce::Array<AutomatableParameter*> Plugin::getAutomatableParameters() const
{
    juce::Array<AutomatableParameter*> result;
    result.ensureStorageAllocated (autoParams.size());

    for (auto* p : autoParams)
        result.add (p);

    return result;
}

AutomatableParameter::Ptr Plugin::getAutomatableParameterByID (const juce::String& paramID) const
{
    for (auto* p : autoParams)
        if (p->paramID == paramID)
            return p;

    return {};
}

void Plugin::deleteAutomatableParameters()
{
    // Detached first, since a caller may still hold a Ptr from getAutomatableParameterByID() after
    // the list lets go.
    for (auto* p : autoParams)
        p->detachFromCurrentValue();

    autoParams.clear();
}

//==============================================================================
bool Plugin::canSidechain()
{
    juce::StringArray ins, outs;
    getChannelNames (&ins, &outs);
    // More than two named inputs means there are some beyond the stereo pair. The base class names
    // just Left and Right, so it answers false until a subclass names more.
    return ins.size() > 2;
}

EditItemID Plugin::getSidechainSourceID() const
{
    return EditItemID::fromVar (state[IDs::sidechainSourceID]);
}

void Plugin::setSidechainSourceID (EditItemID sourceID)
{
    // An invalid ID removes the property instead of storing an empty value.
    if (sourceID.isValid())
        state.setProperty (IDs::sidechainSourceID, sourceID.toString(), nullptr);
    else
        state.removeProperty (IDs::sidechainSourceID, nullptr);
}

juce::ValueTree Plugin::getConnectionsState (bool createIfMissing)
{
    auto connections = state.getChildWithName (IDs::SIDECHAINCONNECTIONS);

    if (! connections.isValid() && createIfMissing)
    {
        connections = juce::ValueTree (IDs::SIDECHAINCONNECTIONS);
        state.appendChild (connections, nullptr);
    }

    return connections;
}

void Plugin::guessSidechainRouting()
{
    // Wires 0 to 0 up to 3 to 3. Existing wires stay, and makeConnection() skips pairs already
    // there.
    for (int channel = 0; channel < 4; ++channel)
        makeConnection (channel, channel, nullptr);
}

int Plugin::getNumWires() const
{
    int num = 0;

    for (const auto& c : state.getChildWithName (IDs::SIDECHAINCONNECTIONS))
        if (c.hasType (IDs::CONNECTION))
            ++num;

    return num;
}

Plugin::Wire Plugin::getWire (int index) const
{
    // The index counts CONNECTION children only: the type test comes first, so other children do
    // not decrement it. A negative or too large index falls through to a default Wire.
    for (const auto& c : state.getChildWithName (IDs::SIDECHAINCONNECTIONS))
        if (c.hasType (IDs::CONNECTION) && index-- == 0)
            return { static_cast<int> (c[IDs::src]), static_cast<int> (c[IDs::dst]) };

    return {};
}

void Plugin::makeConnection (int sourceChannel, int destChannel, juce::UndoManager* um)
{
    if (sourceChannel < 0 || destChannel < 0)
        return;

    // The same pair is never added twice, though one source may feed several destinations and the
    // reverse.
    for (int i = getNumWires(); --i >= 0;)
        if (const auto w = getWire (i); w.sourceChannelIndex == sourceChannel && w.destChannelIndex == destChannel)
            return;

    // The container is created without the undo manager, so undoing the first wire leaves an empty
    // container behind.
    getConnectionsState (true).appendChild (juce::ValueTree (IDs::CONNECTION, { { IDs::src, sourceChannel },
                                                                                 { IDs::dst, destChannel } }), um);
}

void Plugin::breakConnection (int sourceChannel, int destChannel, juce::UndoManager* um)
{
    auto connections = getConnectionsState (false);

    // Goes backwards so that removing a child does not shift those still to be checked. If the
    // container is missing, the invalid tree has no children and nothing happens.
    for (int i = connections.getNumChildren(); --i >= 0;)
    {
        const auto c = connections.getChild (i);

        if (c.hasType (IDs::CONNECTION) && static_cast<int> (c[IDs::src]) == sourceChannel
             && static_cast<int> (c[IDs::dst]) == destChannel)
            connections.removeChild (i, um);
    }
}

} // namespace te
