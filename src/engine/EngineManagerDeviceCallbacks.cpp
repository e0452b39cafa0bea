#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/EngineManager.h"

namespace ostrevane
{

namespace
{
    std::atomic<bool> startupScanPending { false };
}

void PrewarmAudioDeviceType::setStartupScanPending (bool pending) noexcept
{
    startupScanPending.store (pending);
}

PrewarmAudioDeviceType::PrewarmAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> w)
    : juce::AudioIODeviceType (w->getTypeName()),
      wrapped (std::move (w)),
      scanState (startupScanPending.load() ? ScanState::waiting : ScanState::done)
{
    selfReference = this;
    wrapped->addListener (this);
}

void PrewarmAudioDeviceType::runStartupScan()
{
    auto expected = ScanState::waiting;

    if (! scanState.compare_exchange_strong (expected, ScanState::scanning))
        return;

    wrapped->scanForDevices();

    expected = ScanState::scanning;
    scanState.compare_exchange_strong (expected, ScanState::done);
}

PrewarmAudioDeviceType::~PrewarmAudioDeviceType()
{
    if (scanState.load() != ScanState::done)
    {
        // A worker may still be inside the driver: the wrapped type stays alive, and
        // nothing here touches it.
        (void) wrapped.release();
        masterReference.clear();
        return;
    }

    wrapped->removeListener (this);
    masterReference.clear();

    std::unique_ptr<juce::AudioIODevice> parked;
    {
        const std::lock_guard<std::mutex> lock (standbyLock);
        parked = std::move (standby);
    }
}

//==============================================================================
void PrewarmAudioDeviceType::scanForDevices()
{
    if (scanState.load() != ScanState::done)
        return;

    if (runningWorkers.load() > 0)
    {
        listsChanged.store (true);

        if (runningWorkers.load() > 0)
            return;
    }

    listsChanged.store (false);
    wrapped->scanForDevices();
}

juce::StringArray PrewarmAudioDeviceType::getDeviceNames (bool wantInputNames) const
{
    if (scanState.load() == ScanState::givenUp || scanState.load() == ScanState::scanning)
        return {};

    return wrapped->getDeviceNames (wantInputNames);
}

int PrewarmAudioDeviceType::getDefaultDeviceIndex (bool forInput) const
{
    if (scanState.load() == ScanState::givenUp || scanState.load() == ScanState::scanning)
        return -1;

    return wrapped->getDefaultDeviceIndex (forInput);
}

int PrewarmAudioDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    if (scanState.load() == ScanState::givenUp || scanState.load() == ScanState::scanning)
        return -1;

    return wrapped->getIndexOfDevice (device, asInput);
}

bool PrewarmAudioDeviceType::hasSeparateInputsAndOutputs() const
{
    if (scanState.load() == ScanState::givenUp)
        return false;

    return wrapped->hasSeparateInputsAndOutputs();
}

juce::AudioIODevice* PrewarmAudioDeviceType::createDevice (const juce::String& outputName, const juce::String& inputName)
{
    if (scanState.load() == ScanState::givenUp || scanState.load() == ScanState::scanning)
        return nullptr;

    {
        const std::lock_guard<std::mutex> lock (standbyLock);
        if (standby != nullptr && standbyOutputName == outputName && standbyInputName == inputName)
            return standby.release();
    }

    return wrapped->createDevice (outputName, inputName);
}

//==============================================================================
void PrewarmAudioDeviceType::finishWorker()
{
    if (runningWorkers.fetch_sub (1) == 1 && listsChanged.load())
        postDeviceListsChanged();
}

void PrewarmAudioDeviceType::parkStandbyDevice (std::unique_ptr<juce::AudioIODevice> device, const juce::String& outputName,
                                                const juce::String& inputName)
{
    std::unique_ptr<juce::AudioIODevice> replaced;
    {
        const std::lock_guard<std::mutex> lock (standbyLock);
        replaced = std::move (standby);
        standby = std::move (device);
        standbyOutputName = outputName;
        standbyInputName = inputName;
    }
    // A device is closed and deleted outside the lock: closing can take a while.
}

bool PrewarmAudioDeviceType::holdsStandbyDevice() const
{
    const std::lock_guard<std::mutex> lock (standbyLock);
    return standby != nullptr;
}

void PrewarmAudioDeviceType::discardStandbyDevice()
{
    generation.fetch_add (1);

    std::unique_ptr<juce::AudioIODevice> stale;
    {
        const std::lock_guard<std::mutex> lock (standbyLock);
        stale = std::move (standby);
    }
}

//==============================================================================
void PrewarmAudioDeviceType::handleDeviceListsChanged()
{
    if (runningWorkers.load() > 0 || ! listsChanged.exchange (false))
        return;

    const auto inputs = wrapped->getDeviceNames (true);
    const auto outputs = wrapped->getDeviceNames (false);
    wrapped->scanForDevices();

    if (wrapped->getDeviceNames (true) != inputs || wrapped->getDeviceNames (false) != outputs)
    {
        discardStandbyDevice();
        callDeviceChangeListeners();
    }
}

void PrewarmAudioDeviceType::audioDeviceListChanged()
{
    discardStandbyDevice();

    if (juce::MessageManager::existsAndIsCurrentThread())
        callDeviceChangeListeners();
    else
        postNotifyDeviceTypeListeners();
}

void PrewarmAudioDeviceType::postDeviceListsChanged()
{
    postToMessageThread<PrewarmAudioDeviceType> (selfReference, [] (PrewarmAudioDeviceType& t) { t.handleDeviceListsChanged(); });
}

void PrewarmAudioDeviceType::postNotifyDeviceTypeListeners()
{
    postToMessageThread<PrewarmAudioDeviceType> (selfReference, [] (PrewarmAudioDeviceType& t) { t.notifyDeviceTypeListeners(); });
}

//==============================================================================
void EngineManager::onWorkerDeviceCreated (WorkerDeviceResult result)
{
    if (workerDeviceResultHandler != nullptr)
        workerDeviceResultHandler (std::move (result));
}

void postWorkerDeviceBuilt (juce::WeakReference<EngineManager> engine, WorkerDeviceResult result)
{
    // Shared, so the message can be copied; a result nobody takes is deleted with it.
    auto shared = std::make_shared<WorkerDeviceResult> (std::move (result));

    postToMessageThread<EngineManager> (std::move (engine), [shared] (EngineManager& e)
    {
        e.onWorkerDeviceCreated (std::move (*shared));
    });
}

} // namespace ostrevane

#include "engine/PrewarmDeviceTypes.h"
#include "te/devices/SimulatedAudioDescription.h"

namespace ostrevane
{

void installPrewarmDeviceTypes()
{
    PrewarmAudioDeviceType::setStartupScanPending (true);

    te::setDeviceTypeWrapping ({
        [] (juce::AudioIODeviceType* type) -> juce::AudioIODeviceType*
        {
            return new PrewarmAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (type));
        },
        [] (juce::AudioIODeviceType* type) -> juce::AudioIODeviceType*
        {
            auto* wrapper = dynamic_cast<PrewarmAudioDeviceType*> (type);
            return wrapper != nullptr ? &wrapper->getWrappedType() : type;
        } });
}

} // namespace ostrevane
