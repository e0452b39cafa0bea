#include "engine/PreviewDevice.h"

#include "engine/EngineManager.h"
#include "engine/SessionAudio.h"
#include "te/DeviceManager.h"

namespace ostrevane::engine
{

namespace
{
    bool hasOpenOutput (juce::AudioDeviceManager& devices)
    {
        auto* device = devices.getCurrentAudioDevice();
        return device != nullptr && device->isOpen() && device->getActiveOutputChannels().countNumberOfSetBits() > 0;
    }

    /** Why nothing plays, naming the output (or at least the driver) a user would look for. */
    juce::String nothingOpenedText (juce::AudioDeviceManager& devices)
    {
        auto* type = devices.getCurrentDeviceTypeObject();

        if (type == nullptr && ! devices.getAvailableDeviceTypes().isEmpty())
            type = devices.getAvailableDeviceTypes().getFirst();

        if (type == nullptr)
            return "No audio device could be opened.";

        const auto names = type->getDeviceNames (false);

        if (names.isEmpty())
            return "No audio device could be opened with the \"" + type->getTypeName() + "\" driver.";

        const auto index = type->getDefaultDeviceIndex (false);
        return "No audio device could be opened (output '" + names[juce::isPositiveAndBelow (index, names.size()) ? index : 0] + "').";
    }
} // namespace

bool previewDeviceAvailable (EngineManager& engine)
{
    return hasOpenOutput (engine.getEngine().getDeviceManager().deviceManager) || engine.isDeviceActionPending();
}

PreviewDevice ensurePreviewDevice (EngineManager& engine)
{
    PreviewDevice result;

    if (previewDeviceAvailable (engine))
        return result;

    if (engine.getSessionAudio().isShuttingDown())
    {
        result.error = "The application is shutting down.";
        return result;
    }

    auto& te = engine.getEngine().getDeviceManager();

    // The device a first open would give (the saved set-up or the driver's default),
    // else the Headless one.
    if (te.initialiseWithHeadlessFallback() && hasOpenOutput (te.deviceManager))
    {
        result.openedHere = true;
        return result;
    }

    result.error = nothingOpenedText (te.deviceManager);
    return result;
}

void releasePreviewDevice (EngineManager& engine, bool openedHere)
{
    if (! openedHere || engine.getSessionAudio().isSessionDeviceOpen() || engine.isDeviceActionPending())
        return;

    // The session's own transport may have started on it meanwhile.
    if (auto* edit = engine.getEdit(); edit != nullptr && edit->getTransport().isPlaying())
        return;

    engine.getEngine().getDeviceManager().closeDevices();
}

} // namespace ostrevane::engine
