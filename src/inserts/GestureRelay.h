#pragma once

#include "te/AutomatableParameter.h"
#include "te/plugins/Plugin.h"

#include <functional>
#include <map>
#include <optional>
#include <set>

namespace ostrevane::inserts
{

/** Turns what a hosted plug-in's editor does to its parameters into gesture records
    for the page: {"insertId", "kind": "gestureBegin" | "gestureChange" | "gestureEnd",
    "parameterId", "value", ["previousValue"]}.

    A plug-in that announces its gestures has them passed on; for one that only changes
    values, a gesture begins at the first change and ends 400 to 500 ms after the last.
    Values the host writes itself (while the host-set counter is above zero), plain
    current-value notifications and the host catching up with a gesture's end value stay
    silent. A relay that goes while gestures are open ends each of them, so that the
    page never stays "touching". Message thread: calls from other threads are ignored. */
class ExternalParameterGestureRelay final : private te::AutomatableParameter::Listener,
                                            private juce::Timer,
                                            private juce::AsyncUpdater
{
public:
    using Sink = std::function<void (const juce::var&)>;

    ExternalParameterGestureRelay (te::Plugin& plugin, const juce::String& insertId, Sink sink, const int* hostSetDepth,
                                   std::function<double()> nowMs = nullptr);
    ~ExternalParameterGestureRelay() override;

    /** The 100 ms step: ends synthesised gestures whose last change is 400 ms old. */
    void endQuietSynthesisedGestures();

    bool hasSynthesisedGestures() const noexcept   { return ! synthesised.empty(); }

private:
    struct State
    {
        float baselineValue = 0.0f;
        bool baselineSettled = true;
        double strayChangeMs = -1.0e12;
        float strayPrevious = 0.0f;
        bool strayPreviousValid = false;
        bool strayRepeated = false;
        double endMs = -1.0e12;
        float endValue = 0.0f;
        bool endAgreed = true;
        std::optional<float> previous;
        int changeCount = 0;
    };

    using Param = te::AutomatableParameter;

    void curveHasChanged (Param&) override;
    void currentValueChanged (Param&) override;
    void parameterChanged (Param&, float newValue) override;
    void parameterChangeGestureBegin (Param&) override;
    void parameterChangeGestureEnd (Param&) override;
    void timerCallback() override                   { endQuietSynthesisedGestures(); }
    void handleAsyncUpdate() override;

    bool hostIsSetting() const noexcept             { return hostSetDepth != nullptr && *hostSetDepth > 0; }
    double now() const                              { return clock != nullptr ? clock() : juce::Time::getMillisecondCounterHiRes(); }
    std::optional<float> ownValue (Param&) const;
    void synchronise (Param&);
    void emit (const char* kind, Param&, float value, std::optional<float> previous);

    const juce::String insertId;
    Sink sink;
    const int* hostSetDepth;
    std::function<double()> clock;
    te::Plugin::Ptr plugin;
    juce::ReferenceCountedArray<Param> listened;
    std::map<Param*, int> instanceIndex;
    std::map<Param*, State> states;
    std::set<Param*> open, announcing, pendingValueChanges;
    std::map<Param*, double> synthesised;

    JUCE_DECLARE_NON_COPYABLE (ExternalParameterGestureRelay)
};

} // namespace ostrevane::inserts
