#include "te/hosting/ExternalPlugin.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"

#include <optional>

namespace te
{

const char* ExternalPlugin::xmlTypeName = "vst";

namespace
{
    juce::PluginDescription describeFromState (const juce::ValueTree& v)
    {
        juce::PluginDescription d;
        d.name = v[IDs::name].toString();
        d.manufacturerName = v[IDs::manufacturer].toString();
        d.fileOrIdentifier = v[IDs::filename].toString();
        d.pluginFormatName = v[IDs::format].toString();
        d.uniqueId = (int) (juce::uint32) v[IDs::uniqueId].toString().getHexValue64();
        d.deprecatedUid = (int) (juce::uint32) v[IDs::uid].toString().getHexValue64();
        return d;
    }

    // By identifier first; a state from before the format was stored, or from a plug-in
    // whose name changed, still matches by file and id.
    std::optional<juce::PluginDescription> findKnownDescription (const juce::KnownPluginList& known,
                                                                 const juce::PluginDescription& wanted)
    {
        const auto types = known.getTypes();
        const auto identifier = wanted.createIdentifierString();

        for (const auto& d : types)
            if (d.createIdentifierString() == identifier)
                return d;

        for (const auto& d : types)
            if (d.fileOrIdentifier == wanted.fileOrIdentifier && d.deprecatedUid == wanted.deprecatedUid
                 && (wanted.pluginFormatName.isEmpty() || d.pluginFormatName == wanted.pluginFormatName))
                return d;

        return {};
    }

    // The release hook decides what becomes of an instance (a wrapper may keep it).
    void handOver (PluginManager& manager, std::unique_ptr<juce::AudioPluginInstance> instance)
    {
        auto release = manager.releasePluginInstance;

        if (! release)
            release = [] (std::unique_ptr<juce::AudioPluginInstance>) {};

        if (juce::MessageManager::existsAndIsCurrentThread())
            return release (std::move (instance));

        // Instances are made and unmade on the message thread.
        struct Parcel { std::unique_ptr<juce::AudioPluginInstance> instance; };
        auto parcel = std::make_shared<Parcel> (Parcel { std::move (instance) });
        juce::MessageManager::callAsync ([release, parcel] { release (std::move (parcel->instance)); });
    }
}

//==============================================================================
ExternalPlugin::ExternalPlugin (PluginCreationInfo info)
    : Plugin (info),
      storedDescription (describeFromState (state)),
      liveToken (std::make_shared<ExternalPlugin*> (this)),
      relay ([this] (const ParameterChangeRelay::Change& c) { deliverChange (c); },
             [this] { resyncParameters(); })
{
    startCreatingInstance();
}

ExternalPlugin::~ExternalPlugin()
{
    notifyListenersOfDeletion();
    liveToken.reset();
    releaseInstance();
}

juce::ValueTree ExternalPlugin::create (Engine&, const juce::PluginDescription& desc)
{
    juce::ValueTree v (IDs::PLUGIN);
    v.setProperty (IDs::type, xmlTypeName, nullptr);
    v.setProperty (IDs::uniqueId, juce::String::toHexString (desc.uniqueId).toLowerCase(), nullptr);
    v.setProperty (IDs::uid, juce::String::toHexString (desc.deprecatedUid).toLowerCase(), nullptr);
    v.setProperty (IDs::filename, desc.fileOrIdentifier, nullptr);
    v.setProperty (IDs::name, desc.name, nullptr);
    v.setProperty (IDs::manufacturer, desc.manufacturerName, nullptr);
    v.setProperty (IDs::format, desc.pluginFormatName, nullptr);
    return v;
}

juce::String ExternalPlugin::getName() const
{
    if (instance != nullptr)
        return instance->getName();

    return storedDescription.name.isNotEmpty() ? storedDescription.name : Plugin::getName();
}

juce::PluginDescription ExternalPlugin::getPluginDescription() const
{
    if (instance != nullptr)
        return instance->getPluginDescription();

    return storedDescription;
}

//==============================================================================
void ExternalPlugin::startCreatingInstance()
{
    auto& manager = edit.engine.getPluginManager();
    const auto known = findKnownDescription (manager.knownPluginList, storedDescription);

    if (! known.has_value())
    {
        loadError = "Unknown plug-in: " + (storedDescription.name.isNotEmpty() ? storedDescription.name
                                                                                : storedDescription.fileOrIdentifier);
        return;
    }

    storedDescription = *known;

    auto& devices = edit.engine.getDeviceManager();
    const bool hasDevice = devices.getCurrentAudioDevice() != nullptr;
    const auto rate = hasDevice ? devices.getSampleRate() : 44100.0;
    const auto block = hasDevice ? devices.getBlockSize() : 512;

    auto* format = [&]() -> juce::AudioPluginFormat*
    {
        for (auto* f : manager.pluginFormatManager.getFormats())
            if (f->getName() == storedDescription.pluginFormatName)
                return f;

        return nullptr;
    }();

    if (format != nullptr && format->requiresUnblockedMessageThreadDuringCreation (storedDescription))
    {
        // Waiting here would deadlock such a format: the instance arrives on a later turn.
        creationPending = true;
        std::weak_ptr<ExternalPlugin*> token = liveToken;
        auto* pm = &manager;

        format->createPluginInstanceAsync (storedDescription, rate, block,
                                           [token, pm] (std::unique_ptr<juce::AudioPluginInstance> created, const juce::String& error)
        {
            if (auto alive = token.lock())
                return (*alive)->instanceCreated (std::move (created), error);

            handOver (*pm, std::move (created));
        });

        return;
    }

    juce::String error;
    auto created = manager.createPluginInstance ? manager.createPluginInstance (storedDescription, rate, block, error)
                                                : manager.pluginFormatManager.createPluginInstance (storedDescription, rate, block, error);
    instanceCreated (std::move (created), error);
}

void ExternalPlugin::instanceCreated (std::unique_ptr<juce::AudioPluginInstance> created, const juce::String& error)
{
    const bool wasPending = std::exchange (creationPending, false);

    if (created == nullptr)
    {
        loadError = error.isNotEmpty() ? error : juce::String ("The plug-in could not be loaded");
        return;
    }

    loadError = {};
    instance = std::move (created);
    restoreStateIntoInstance();
    mirrorParameters();
    instance->addListener (this);

    if (isInitialised())
        prepareInstance (getSampleRate(), getBlockSize());

    if (wasPending)
    {
        changed();
        edit.restartPlayback();
    }
}

void ExternalPlugin::restoreStateIntoInstance()
{
    const auto text = state[IDs::state].toString();

    if (instance == nullptr || text.isEmpty())
        return;

    juce::MemoryBlock data;

    if (data.fromBase64Encoding (text) && data.getSize() > 0)
        instance->setStateInformation (data.getData(), (int) data.getSize());
}

void ExternalPlugin::mirrorParameters()
{
    const auto& params = instance->getParameters();
    auto* bypass = instance->getBypassParameter();

    parametersByIndex.assign ((size_t) params.size(), nullptr);
    lastValueSentToInstance.assign ((size_t) params.size(), -1.0f);

    for (auto* p : params)
    {
        if (p == bypass)
            continue;

        const auto index = p->getParameterIndex();
        auto* withID = dynamic_cast<juce::AudioProcessorParameterWithID*> (p);

        AutomatableParameter::Info info;
        info.paramID = withID != nullptr ? withID->paramID : juce::String (index);
        info.name = p->getName (1024);
        info.range = juce::NormalisableRange<float> (0.0f, 1.0f);
        info.defaultValue = p->getDefaultValue();
        info.hostedParameter = p;

        if (auto* param = addParam (std::move (info)); param != nullptr && juce::isPositiveAndBelow (index, params.size()))
        {
            parametersByIndex[(size_t) index] = param;
            lastValueSentToInstance[(size_t) index] = param->getCurrentNormalisedValue();
        }
    }
}

void ExternalPlugin::releaseInstance()
{
    if (instance == nullptr)
        return;

    audioInstance.store (nullptr, std::memory_order_release);
    instance->removeListener (this);

    if (std::exchange (instancePrepared, false))
        instance->releaseResources();

    parametersByIndex.clear();
    handOver (edit.engine.getPluginManager(), std::move (instance));
}

//==============================================================================
void ExternalPlugin::prepareInstance (double sampleRate, int blockSize)
{
    if (instance == nullptr)
        return;

    audioInstance.store (nullptr, std::memory_order_release);

    if (instancePrepared)
        instance->releaseResources();

    instance->setRateAndBufferSizeDetails (sampleRate, blockSize);
    instance->prepareToPlay (sampleRate, blockSize);

    const auto channels = juce::jmax (2, instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
    scratch.setSize (channels, juce::jmax (1, blockSize));
    midiScratch.ensureSize (4096);
    instancePrepared = true;

    audioInstance.store (instance.get(), std::memory_order_release);
}

void ExternalPlugin::initialise (const PluginInitialisationInfo& info)
{
    prepareInstance (info.sampleRate, info.blockSizeSamples);
}

void ExternalPlugin::deinitialise()
{
    audioInstance.store (nullptr, std::memory_order_release);

    if (instance != nullptr && std::exchange (instancePrepared, false))
        instance->releaseResources();
}

void ExternalPlugin::reset()
{
    if (auto* inst = audioInstance.load (std::memory_order_acquire))
        inst->reset();
}

void ExternalPlugin::applyToBuffer (const PluginRenderContext& rc)
{
    auto* inst = audioInstance.load (std::memory_order_acquire);

    if (inst == nullptr || rc.destBuffer == nullptr || rc.bufferNumSamples <= 0 || ! isEnabled())
        return;

    // Values set on the model side (by hand or by automation) reach the plug-in here.
    for (size_t i = 0; i < parametersByIndex.size(); ++i)
    {
        if (auto* p = parametersByIndex[i])
        {
            const auto v = p->getCurrentNormalisedValue();

            if (v != lastValueSentToInstance[i])
            {
                lastValueSentToInstance[i] = v;
                p->getHostedParameter()->setValue (v);
            }
        }
    }

    midiScratch.clear();

    if (rc.bufferForMidiMessages != nullptr && inst->acceptsMidi())
    {
        const auto rate = getSampleRate() > 0.0 ? getSampleRate() : 44100.0;

        for (const auto& m : *rc.bufferForMidiMessages)
            midiScratch.addEvent (m.getRawData(), m.getRawDataSize(),
                                  juce::jlimit (0, rc.bufferNumSamples - 1, (int) (m.timeStamp * rate)));
    }

    auto& dest = *rc.destBuffer;
    const auto numSamples = juce::jmin (rc.bufferNumSamples, scratch.getNumSamples());
    const auto channels = juce::jmax (inst->getTotalNumInputChannels(), inst->getTotalNumOutputChannels());

    if (channels <= dest.getNumChannels())
    {
        // Refers to the chain's channels in place; up to 32 channel pointers live inside
        // the view, so nothing is allocated.
        juce::AudioBuffer<float> view (dest.getArrayOfWritePointers(), channels, rc.bufferStartSample, numSamples);
        inst->processBlock (view, midiScratch);
    }
    else
    {
        for (int ch = 0; ch < scratch.getNumChannels(); ++ch)
        {
            if (ch < dest.getNumChannels())
                scratch.copyFrom (ch, 0, dest, ch, rc.bufferStartSample, numSamples);
            else
                scratch.clear (ch, 0, numSamples);
        }

        juce::AudioBuffer<float> view (scratch.getArrayOfWritePointers(), channels, 0, numSamples);
        inst->processBlock (view, midiScratch);

        for (int ch = 0; ch < dest.getNumChannels(); ++ch)
            dest.copyFrom (ch, rc.bufferStartSample, scratch, ch, 0, numSamples);
    }

    if (rc.bufferForMidiMessages != nullptr && inst->producesMidi())
    {
        rc.bufferForMidiMessages->clear();
        const auto rate = getSampleRate() > 0.0 ? getSampleRate() : 44100.0;

        for (const auto metadata : midiScratch)
            rc.bufferForMidiMessages->addMidiMessage (metadata.data, metadata.numBytes,
                                                      metadata.samplePosition / rate, 0);
    }
}

//==============================================================================
void ExternalPlugin::getChannelNames (juce::StringArray* ins, juce::StringArray* outs)
{
    if (instance == nullptr)
        return Plugin::getChannelNames (ins, outs);

    auto addNames = [this] (juce::StringArray* names, bool isInput)
    {
        if (names == nullptr)
            return;

        for (int b = 0; b < instance->getBusCount (isInput); ++b)
        {
            const auto layout = instance->getBus (isInput, b)->getCurrentLayout();

            for (int ch = 0; ch < layout.size(); ++ch)
                names->add (juce::AudioChannelSet::getChannelTypeName (layout.getTypeOfChannel (ch)));
        }
    };

    addNames (ins, true);
    addNames (outs, false);
}

bool ExternalPlugin::takesMidiInput()
{
    return instance != nullptr ? instance->acceptsMidi() : false;
}

bool ExternalPlugin::isSynth()
{
    return instance != nullptr ? instance->getPluginDescription().isInstrument : storedDescription.isInstrument;
}

bool ExternalPlugin::canSidechain()
{
    return instance != nullptr && instance->getTotalNumInputChannels() > 2;
}

double ExternalPlugin::getTailLength() const
{
    return instance != nullptr ? instance->getTailLengthSeconds() : 0.0;
}

double ExternalPlugin::getLatencySeconds()
{
    if (instance == nullptr)
        return 0.0;

    const auto rate = getSampleRate() > 0.0 ? getSampleRate() : instance->getSampleRate();
    return rate > 0.0 ? instance->getLatencySamples() / rate : 0.0;
}

//==============================================================================
void ExternalPlugin::flushPluginStateToValueTree()
{
    if (instance == nullptr)
        return;

    juce::MemoryBlock data;
    instance->getStateInformation (data);
    state.setProperty (IDs::state, data.toBase64Encoding(), nullptr);
}

void ExternalPlugin::restorePluginStateFromValueTree (juce::ValueTree& v)
{
    if (v.hasProperty (IDs::state))
    {
        state.setProperty (IDs::state, v[IDs::state], nullptr);
        restoreStateIntoInstance();
    }
}

//==============================================================================
void ExternalPlugin::audioProcessorParameterChanged (juce::AudioProcessor*, int index, float newValue)
{
    relay.post ({ ParameterChangeRelay::Kind::value, index, newValue });
}

void ExternalPlugin::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    relay.post ({ ParameterChangeRelay::Kind::processorChanged, -1, details.latencyChanged ? 1.0f : 0.0f });
}

void ExternalPlugin::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index)
{
    relay.post ({ ParameterChangeRelay::Kind::gestureBegin, index, 0.0f });
}

void ExternalPlugin::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index)
{
    relay.post ({ ParameterChangeRelay::Kind::gestureEnd, index, 0.0f });
}

void ExternalPlugin::deliverChange (const ParameterChangeRelay::Change& change)
{
    using Kind = ParameterChangeRelay::Kind;

    if (change.kind == Kind::processorChanged)
    {
        edit.markAsChanged();

        if (change.value > 0.0f)
            edit.restartPlayback();   // the latency moved: compensation must follow

        return;
    }

    auto* param = juce::isPositiveAndBelow (change.parameterIndex, (int) parametersByIndex.size())
                    ? parametersByIndex[(size_t) change.parameterIndex] : nullptr;

    if (param == nullptr)
        return;

    switch (change.kind)
    {
        case Kind::value:           param->hostedParameterChanged (change.value); edit.markAsChanged(); break;
        case Kind::gestureBegin:    param->hostedParameterGesture (true); break;
        case Kind::gestureEnd:      param->hostedParameterGesture (false); break;
        case Kind::processorChanged: break;
    }
}

void ExternalPlugin::resyncParameters()
{
    for (auto* param : parametersByIndex)
        if (param != nullptr)
            if (const auto v = param->getHostedParameter()->getValue();
                 v != param->getValueRange().convertTo0to1 (param->getExplicitValue()))
                param->hostedParameterChanged (v);

    edit.markAsChanged();
}

} // namespace te
