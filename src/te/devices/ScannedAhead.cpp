/*
 * Lets one early scan by a worker stand in for the first scan request a driver type gets. A single
 * atomic state carries the handover, so neither side waits: run() moves it from none through
 * scanning to scanned, and the first request claims the result by moving it on to taken. Until
 * then the type's queries answer as if it had no devices; afterwards they and later scans go to
 * the wrapped type.
 */
#include "te/devices/ScannedAhead.h"

namespace te
{

void AheadScan::run (const std::function<void()>& scan)
{
    auto expected = State::none;

    if (! state.compare_exchange_strong (expected, State::scanning))
        return;

    scan();

    // A request that came meanwhile was answered by this scan: its lists are the type's now.
    expected = State::scanning;

    // The strong form matters, as there is no retry: a spurious failure would store taken, and the
    // first request would then scan again.
    if (! state.compare_exchange_strong (expected, State::scanned))
        state.store (State::taken);
}

bool AheadScan::answersScanRequest() noexcept
{
    // A failed exchange breaks out of the switch only, and the state is read afresh. If the worker
    // finishes between the load and the exchange, the next pass finds scanned and takes that.
    for (;;)
    {
        auto current = state.load();

        switch (current)
        {
            case State::none:
                // Nothing ran ahead: this request is the first scan, and none runs ahead later.
                if (state.compare_exchange_weak (current, State::taken))
                    return false;
                break;

            case State::scanning:
                if (state.compare_exchange_weak (current, State::scanningAnswered))
                    return true;
                break;

            case State::scanned:
                if (state.compare_exchange_weak (current, State::taken))
                    return true;
                break;

            case State::scanningAnswered:
            case State::taken:
                return false;
        }
    }
}

// One load serves all three comparisons, so a change between them cannot give a mixed answer.
bool AheadScan::hidesDevices() const noexcept
{
    const auto current = state.load();
    return current == State::scanning || current == State::scanningAnswered || current == State::scanned;
}

//==============================================================================
void ScannedAheadType::runFirstScanAhead()
{
    ahead.run ([this] { wrapped->scanForDevices(); });
}

void ScannedAheadType::scanForDevices()
{
    if (! ahead.answersScanRequest())
        wrapped->scanForDevices();
}

juce::StringArray ScannedAheadType::getDeviceNames (bool wantInputNames) const
{
    return ahead.hidesDevices() ? juce::StringArray() : ForwardingDeviceType::getDeviceNames (wantInputNames);
}

int ScannedAheadType::getDefaultDeviceIndex (bool forInput) const
{
    return ahead.hidesDevices() ? -1 : ForwardingDeviceType::getDefaultDeviceIndex (forInput);
}

int ScannedAheadType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    return ahead.hidesDevices() ? -1 : ForwardingDeviceType::getIndexOfDevice (device, asInput);
}

juce::AudioIODevice* ScannedAheadType::createDevice (const juce::String& output, const juce::String& input)
{
    return ahead.hidesDevices() ? nullptr : ForwardingDeviceType::createDevice (output, input);
}

} // namespace te
