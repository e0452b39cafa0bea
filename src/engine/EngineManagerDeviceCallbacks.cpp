#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/EngineManager.h"

namespace ostrevane
{

PrewarmAudioDeviceType::PrewarmAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> w)
    : juce::AudioIODeviceType (w->getTypeName()),
      wrapped (std::move (w))
{
    selfReference = this;
    wrapped->addListener (this);
}

PrewarmAudioDeviceType::~PrewarmAudioDeviceType()
{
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
    return wrapped->getDeviceNames (wantInputNames);
}

int PrewarmAudioDeviceType::getDefaultDeviceIndex (bool forInput) const
{
    return wrapped->getDefaultDeviceIndex (forInput);
}

int PrewarmAudioDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    return wrapped->getIndexOfDevice (device, asInput);
}

bool PrewarmAudioDeviceType::hasSeparateInputsAndOutputs() const
{
    return wrapped->hasSeparateInputsAndOutputs();
}

juce::AudioIODevice* PrewarmAudioDeviceType::createDevice (const juce::String& outputName, const juce::String& inputName)
{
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
