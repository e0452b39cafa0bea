/*
 * Keeps the automation curves a live graph plays in step with the edit. A changed curve marks its
 * plug-in in the watcher; the timer or publishDirtyAutomation() then captures that plug-in's
 * curves afresh and swaps the pointer the audio thread loads. The replaced capture is retired with
 * the block count of that moment, which is odd while a block runs, and freed once no block can
 * still be reading it. The last three functions are the reading side, evaluating curves for the
 * current block.
 */
#include "te/graph/PlaybackGraphImpl.h"

namespace te
{

using namespace graph;

//==============================================================================
/** Follows automation edits for a live graph: any change under an `AUTOMATIONCURVE`
    marks its plug-in, and a few milliseconds later (coalescing a drag's many edits)
    the plug-in's curves are published again. Message thread only. */
class PlaybackGraph::Impl::AutomationWatcher : private juce::ValueTree::Listener,
                                               private juce::Timer
{
public:
    // A listener belongs to one ValueTree object, not to the data it shares, so the watcher keeps
    // `root` for as long as it listens.
    explicit AutomationWatcher (Impl& i) : impl (i), root (i.edit.state)   { root.addListener (this); }
    ~AutomationWatcher() override                                          { root.removeListener (this); }

    // Also called directly, without waiting for the timer. The timer that pluginTouched() started
    // is then still running and goes on polling for captures that can't be freed yet.
    void publishDirty()
    {
        for (auto* pn : dirty)
            impl.publishAutomation (*pn);

        dirty.clear();
        impl.freeRetiredAutomation (false);

        if (impl.retiredAutomation.empty())
            stopTimer();
    }

private:
    Impl& impl;
    juce::ValueTree root;
    std::vector<PluginNode*> dirty;

    static constexpr int publishDelayMs = 2, retirePollMs = 10;

    void timerCallback() override
    {
        publishDirty();

        if (! impl.retiredAutomation.empty())
            startTimer (retirePollMs);
    }

    // Climbs to the nearest plug-in and marks it only if a curve was passed on the way. Running
    // out of parents leaves `v` invalid, which means there is no plug-in to mark.
    void curveTouched (juce::ValueTree v)
    {
        bool inCurve = false;

        for (; v.isValid(); v = v.getParent())
        {
            if (v.hasType (IDs::AUTOMATIONCURVE))
                inCurve = true;
            else if (v.hasType (IDs::PLUGIN))
                break;
        }

        if (inCurve && v.isValid())
            pluginTouched (v);
    }

    void pluginTouched (const juce::ValueTree& pluginState)
    {
        const auto id = EditItemID::fromID (pluginState).getRawID();
        const auto it = std::lower_bound (impl.pluginsByID.begin(), impl.pluginsByID.end(), id,
                                          [] (const auto& p, std::uint64_t value) { return p.first < value; });

        // The edit may hold plug-ins this graph does not run, such as those of unselected tracks;
        // their changes are ignored.
        if (it == impl.pluginsByID.end() || it->first != id)
            return;

        if (std::find (dirty.begin(), dirty.end(), it->second) == dirty.end())
            dirty.push_back (it->second);

        // Starting a running timer restarts its countdown, so edits less than 2 ms apart are
        // published together.
        startTimer (publishDelayMs);
    }

    void valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier&) override
    {
        if (v.hasType (IDs::POINT) || v.hasType (IDs::AUTOMATIONCURVE))
            curveTouched (v);
    }

    void valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child) override
    {
        if (child.hasType (IDs::AUTOMATIONCURVE) || parent.hasType (IDs::AUTOMATIONCURVE))
            curveTouched (child);
    }

    void valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int) override
    {
        if (child.hasType (IDs::AUTOMATIONCURVE) || parent.hasType (IDs::AUTOMATIONCURVE))
        {
            // The removed child has no parent any more, so the climb starts at its old one. When a
            // whole curve leaves its plug-in, that path holds no curve for curveTouched() to find,
            // hence the direct mark.
            if (child.hasType (IDs::AUTOMATIONCURVE) && parent.hasType (IDs::PLUGIN))
                pluginTouched (parent);
            else
                curveTouched (parent);
        }
    }

    void valueTreeChildOrderChanged (juce::ValueTree& parent, int, int) override
    {
        if (parent.hasType (IDs::AUTOMATIONCURVE))
            curveTouched (parent);
    }
};

// Here, where the automation watcher is a complete type.
PlaybackGraph::Impl::Impl (Edit& e, const GraphSettings& s) : edit (e), settings (s) {}
PlaybackGraph::Impl::~Impl() = default;

void PlaybackGraph::Impl::publishDirtyAutomation()
{
    if (automationWatcher != nullptr)
        automationWatcher->publishDirty();
}

void PlaybackGraph::Impl::startWatchingAutomation()
{
    for (auto& node : nodes)
        for (auto& pn : node->plugins)
            pluginsByID.push_back ({ pn.plugin->itemID.getRawID(), &pn });

    // Sorted before the watcher exists, because pluginTouched() searches by bisection. The stored
    // pointers lead into each node's `plugins`, which must not be resized from here on.
    std::sort (pluginsByID.begin(), pluginsByID.end(), [] (auto& a, auto& b) { return a.first < b.first; });
    automationWatcher = std::make_unique<AutomationWatcher> (*this);
}

void PlaybackGraph::Impl::publishAutomation (PluginNode& pn)
{
    auto next = PluginAutomation::capture (*pn.plugin);

    if (next != nullptr)
        for (auto& ap : next->params)
            if (std::find (automatedParameters->begin(), automatedParameters->end(), ap.param) == automatedParameters->end())
                automatedParameters->push_back (ap.param);

    // Sequentially consistent with the count read below: if the count is even here,
    // any block that starts later sees the new array.
    pn.automation->current.store (next.get(), std::memory_order_seq_cst);
    // The old capture must stay alive, as a running block may have loaded it already. Retired at a
    // count of 7, it is kept until the count moves on; retired at 8, it goes at the next
    // freeRetiredAutomation().
    auto old = std::exchange (pn.automation->owned, std::move (next));

    if (old != nullptr)
        retiredAutomation.push_back ({ std::move (old), passes.load (std::memory_order_seq_cst) });
}

// With `all` the block count is ignored, so no block may be running then.
void PlaybackGraph::Impl::freeRetiredAutomation (bool all)
{
    const auto now = passes.load (std::memory_order_seq_cst);
    std::vector<AutomatedParameter> leaving;

    for (auto it = retiredAutomation.begin(); it != retiredAutomation.end();)
    {
        // Even when retired: no block was running. Otherwise the block that was has ended.
        if (all || (it->passesWhenRetired & 1) == 0 || now != it->passesWhenRetired)
        {
            // A parameter whose curve stopped playing goes back to its explicit value,
            // now that no block can write the curve's value over it any more.
            for (auto& ap : it->automation->params)
                if (! ap.param->isAutomationActive())
                    ap.param->updateFromAutomationSources (TimePosition());

            it = retiredAutomation.erase (it);
        }
        else
        {
            ++it;
        }
    }
}

void PlaybackGraph::Impl::stopWatchingAutomation()
{
    // The watcher goes first, so that no edit can publish or retire a capture during the clean-up;
    // edits still waiting for the timer are dropped.
    automationWatcher = nullptr;
    freeRetiredAutomation (true);

    for (auto& node : nodes)
        for (auto& pn : node->plugins)
            if (pn.automation != nullptr && pn.automation->owned != nullptr)
                for (auto& ap : pn.automation->owned->params)
                    if (! ap.param->isAutomationActive())
                        ap.param->updateFromAutomationSources (TimePosition());
}

//==============================================================================
// Audio thread: no allocation, no lock, no logging.

void PlaybackGraph::Impl::setAutomatedValues (const PluginAutomation& automation, double beat) noexcept
{
    for (auto& ap : automation.params)
        ap.param->setCurrentValueFromPlayback (ap.param->valueRange.snapToLegalValue (ap.valueAt (beat)));
}

bool PlaybackGraph::Impl::curvesMoveInBlock (const PluginAutomation* automation) const noexcept
{
    if (automation == nullptr || ! automation->followsWithinBlock)
        return false;

    for (auto& ap : automation->params)
        if (! ap.isConstantBetween (args.startBeat, args.endBeat))
            return true;

    return false;
}

// Every plug-in needs its AutomationSlot by now, though `current` may be null. The result is good
// for the running block only, since a later edit may retire it.
const PluginAutomation* PlaybackGraph::Impl::faderAutomation (const Node& node) const noexcept
{
    for (auto& pn : node.plugins)
        if (const auto* automation = pn.automation->current.load (std::memory_order_seq_cst))
            if (automation->isTrackFader)
                return automation;

    return nullptr;
}

} // namespace te
