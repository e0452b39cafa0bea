#include "te/hosting/ExternalPlugin.h"

#include "base/DenormalGuard.h"
#include "base/PluginCodeMarker.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/hosting/Lv2Ports.h"
#include "te/hosting/OffThreadCreation.h"
#include "te/hosting/ZeroedAllocations.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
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

        // An editor of the instance that is still closing goes first.
        auto releaseAfterEditors = [editors = manager.retiringEditors.getWeakReference(), release] (std::unique_ptr<juce::AudioPluginInstance> i)
        {
            auto retiring = editors.lock();

            if (retiring == nullptr || ! (*retiring)->takeInstanceAfterItsEditors (i, release))
                release (std::move (i));
        };

        if (juce::MessageManager::existsAndIsCurrentThread())
            return releaseAfterEditors (std::move (instance));

        // Instances are made and unmade on the message thread.
        struct Parcel { std::unique_ptr<juce::AudioPluginInstance> instance; };
        auto parcel = std::make_shared<Parcel> (Parcel { std::move (instance) });
        juce::MessageManager::callAsync ([releaseAfterEditors, parcel] { releaseAfterEditors (std::move (parcel->instance)); });
    }

    // Empty when the instance can run with every audio port connected.
    juce::String findLayoutRefusal (const juce::AudioPluginInstance& instance)
    {
        const auto desc = instance.getPluginDescription();

        if (desc.pluginFormatName != "LV2")
            return {};

        const auto count = Lv2PortCount::find (desc.fileOrIdentifier);

        if (! count.has_value())
            return {};

        return Lv2PortCount::refusalFor (desc.name, *count, instance.getTotalNumInputChannels(),
                                         instance.getTotalNumOutputChannels());
    }

    // The position of a MIDI event inside the block, to the nearest sample like audio
    // events: truncating would start a note exactly on a sample boundary one sample early.
    int sampleForEventTime (double seconds, double rate, int numSamples) noexcept
    {
        return juce::jlimit (0, numSamples - 1, (int) std::llround (seconds * rate));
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

    // A creation still running is left to its thread, which lets go of what it makes.
    if (offThreadCreation != nullptr)
        offThreadCreation->abandon();

    for (auto& waiter : std::exchange (creationWaiters, {}))
        waiter (false);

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

    // Set before any of the plug-in's code runs, and not changed while it can.
    const auto utf8 = storedDescription.fileOrIdentifier.toStdString();
    codeIdentifier.fill (0);
    std::copy_n (utf8.begin(), std::min (utf8.size(), codeIdentifier.size() - 1), codeIdentifier.begin());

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

    // A plug-in whose instantiate never returns would hold the message thread for ever:
    // the session's LV2 plug-ins are made on threads of their own. A render's copy of the
    // session needs its instances before it runs, and makes them here as before.
    if (format != nullptr && format->getName() == "LV2" && manager.createsLv2OffMessageThread
         && edit.getEditRole() == Edit::EditRole::forEditing)
        return startCreatingOffMessageThread (rate, block);

    // Another creation of it has not come back from its instantiate: this one would
    // wait there too, on this thread.
    if (OffThreadCreation::isRunningFor (storedDescription.fileOrIdentifier))
    {
        loadError = getName() + " is still being loaded in the session";
        return;
    }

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
    std::unique_ptr<juce::AudioPluginInstance> created;
    {
        const ostrevane::ScopedPluginCode running (codeIdentifier.data());
        const ScopedZeroedAllocations zeroed;
        created = manager.createPluginInstance ? manager.createPluginInstance (storedDescription, rate, block, error)
                                               : manager.pluginFormatManager.createPluginInstance (storedDescription, rate, block, error);
    }
    instanceCreated (std::move (created), error);
}

void ExternalPlugin::startCreatingOffMessageThread (double rate, int block)
{
    auto& manager = edit.engine.getPluginManager();
    creationPending = true;
    std::weak_ptr<ExternalPlugin*> token = liveToken;
    auto* pm = &manager;

    OffThreadCreation::Request request { storedDescription, rate, block, manager.lv2Folders, storedDescription.fileOrIdentifier };
    offThreadCreation = OffThreadCreation::start (std::move (request),
                                                  [token, pm, rate, block] (std::unique_ptr<juce::AudioPluginInstance> created,
                                                                            const juce::String& error)
    {
        auto alive = token.lock();

        if (alive == nullptr)
            return handOver (*pm, std::move (created));   // it went while the outcome was on its way

        auto& self = **alive;
        self.offThreadCreation.reset();

        if (created != nullptr)
            self.preparedWhenCreated = std::pair { rate, block };

        self.instanceCreated (std::move (created), error);
        self.creationEnded();
    });

    const auto timeoutMs = juce::jmax (1, manager.offThreadCreationTimeoutMs);

    juce::Timer::callAfterDelay (timeoutMs, [token, timeoutMs]
    {
        auto alive = token.lock();

        if (alive == nullptr)
            return;

        auto& self = **alive;

        // Finished meanwhile, or its outcome is already on its way here.
        if (! self.creationPending || self.offThreadCreation == nullptr || ! self.offThreadCreation->abandon())
            return;

        self.offThreadCreation.reset();
        self.creationPending = false;
        self.creationAbandoned = true;
        self.loadError = "did not finish loading within "
                           + (timeoutMs % 1000 != 0 ? juce::String (timeoutMs) + " ms"
                                                    : juce::String (timeoutMs / 1000) + (timeoutMs == 1000 ? " second" : " seconds"));
        juce::Logger::writeToLog ("[te] " + self.getName() + " " + self.loadError + "; it is no longer waited for");
        self.creationEnded();
    });
}

void ExternalPlugin::creationEnded()
{
    const Ptr keepAlive (this);     // what is told of it may take it out of its track
    auto waiters = std::exchange (creationWaiters, {});

    if (auto& ended = edit.engine.getPluginManager().offThreadCreationEnded)
        ended (*this);

    for (auto& waiter : waiters)
        waiter (true);
}

void ExternalPlugin::whenCreationEnds (std::function<void (bool)> fn)
{
    if (fn == nullptr)
        return;

    if (! creationPending)
        return fn (true);

    creationWaiters.push_back (std::move (fn));
}

void ExternalPlugin::instanceCreated (std::unique_ptr<juce::AudioPluginInstance> created, const juce::String& error)
{
    const bool wasPending = std::exchange (creationPending, false);

    if (created == nullptr)
    {
        loadError = error.isNotEmpty() ? error : juce::String ("The plug-in could not be loaded");
        return;
    }

    if (auto refusal = findLayoutRefusal (*created); refusal.isNotEmpty())
    {
        // The wrapper would leave ports unconnected, which plug-ins are free to crash on:
        // such a plug-in runs directly when it can, and is refused otherwise.
        juce::String why;
        direct = Lv2DirectInstance::create (created->getPluginDescription().fileOrIdentifier,
                                            created->getSampleRate() > 0.0 ? created->getSampleRate() : 44100.0, why);

        if (direct == nullptr)
        {
            layoutRefusal = loadError = refusal + " (" + why + ")";
            handOver (edit.engine.getPluginManager(), std::move (created));

            if (wasPending)
                changed();

            return;
        }
    }

    loadError = {};
    instance = std::move (created);
    instancePrepared = preparedWhenCreated.has_value();     // and active: released as prepared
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

    direct.reset();
    parametersByIndex.clear();
    handOver (edit.engine.getPluginManager(), std::move (instance));
}

//==============================================================================
void ExternalPlugin::prepareInstance (double sampleRate, int blockSize)
{
    if (instance == nullptr)
        return;

    audioInstance.store (nullptr, std::memory_order_release);

    // Prepared at these settings where it was made: preparing again would only make the
    // plug-in anew, here, on the message thread.
    const bool preparedAlready = preparedWhenCreated == std::pair { sampleRate, blockSize };
    preparedWhenCreated.reset();

    if (instancePrepared && ! preparedAlready)
        instance->releaseResources();

    if (direct != nullptr)
        direct->release();

    const auto& params = instance->getParameters();

    if (! preparedAlready)
    {
        // Some wrappers re-create the plug-in when preparing, from what it last processed:
        // values set since then would fall back to older ones. Whatever the instance held
        // before preparing is what it holds afterwards.
        std::vector<float> before;
        before.reserve ((size_t) params.size());

        for (auto* p : params)
            before.push_back (p->getValue());

        // What the wrapper reports while it does so is its own bookkeeping, not news for
        // the model: nothing runs meanwhile, so no report is the plug-in's own.
        preparing.store (true);
        instance->setRateAndBufferSizeDetails (sampleRate, blockSize);
        {
            // The LV2 wrapper makes a new instance of the plug-in here.
            const ScopedZeroedAllocations zeroed;
            instance->prepareToPlay (sampleRate, blockSize);
        }

        for (int i = 0; i < params.size() && i < (int) before.size(); ++i)
            if (params[i]->getValue() != before[(size_t) i])
                params[i]->setValue (before[(size_t) i]);

        preparing.store (false);
    }

    instancePrepared = true;

    if (direct != nullptr)
    {
        direct->bindParameters (params, instance->getBypassParameter());

        if (! direct->prepare (sampleRate, blockSize))
        {
            loadError = getName() + " could not be prepared at " + juce::String (sampleRate) + " Hz";
            return;     // nothing runs
        }

        wiring = ChannelWiring::make (2, instance->getMainBusNumInputChannels(), direct->getNumInputs(),
                                      instance->getMainBusNumOutputChannels(), direct->getNumOutputs());
    }
    else
    {
        wiring = ChannelWiring::make (2, instance->getMainBusNumInputChannels(), instance->getTotalNumInputChannels(),
                                      instance->getMainBusNumOutputChannels(), instance->getTotalNumOutputChannels());
    }

    scratch.setSize (juce::jmax (1, wiring.instanceChannels), juce::jmax (1, blockSize));
    midiScratch.ensureSize (4096);

    audioInstance.store (instance.get(), std::memory_order_release);
}

void ExternalPlugin::initialise (const PluginInitialisationInfo& info)
{
    prepareInstance (info.sampleRate, info.blockSizeSamples);
}

void ExternalPlugin::deinitialise()
{
    audioInstance.store (nullptr, std::memory_order_release);
    preparedWhenCreated.reset();

    if (instance != nullptr && std::exchange (instancePrepared, false))
        instance->releaseResources();

    if (direct != nullptr)
        direct->release();
}

void ExternalPlugin::reset()
{
    if (auto* inst = audioInstance.load (std::memory_order_acquire))
        inst->reset();
}

void ExternalPlugin::applyToBuffer (const PluginRenderContext& rc)
{
    const ostrevane::ScopedFlushDenormals noDenormals;   // whatever thread hosts it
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
            midiScratch.addEvent (m.getRawData(), m.getRawDataSize(), sampleForEventTime (m.timeStamp, rate, rc.bufferNumSamples));
    }

    // The instance always runs on buffers of its own with a channel for every port, so
    // nothing it reads or writes is missing, whatever the chain holds.
    auto& dest = *rc.destBuffer;
    const auto start = rc.bufferStartSample;
    const auto numSamples = juce::jmin (rc.bufferNumSamples, scratch.getNumSamples());
    const auto numInputs = (int) wiring.inputSources.size();
    const auto declared = rc.destBufferChannels.size();
    const auto keyed = declared > 2;
    const auto chainChannels = juce::jmin (dest.getNumChannels(), declared > 0 ? declared : 2);
    auto* runDirect = direct.get();

    auto inputChannel = [&] (int ch) noexcept
    {
        return runDirect != nullptr ? runDirect->getInput (ch) : scratch.getWritePointer (ch);
    };

    for (int ch = 0; ch < (runDirect != nullptr ? numInputs : scratch.getNumChannels()); ++ch)
    {
        auto* in = inputChannel (ch);
        const auto source = ch < numInputs ? wiring.inputSources[(size_t) ch] : ChannelWiring::silence;

        if (keyed)
        {
            // Wired inputs: the chain already holds them in the plug-in's own order.
            if (ch < numInputs && ch < chainChannels)
                juce::FloatVectorOperations::copy (in, dest.getReadPointer (ch, start), numSamples);
            else
                juce::FloatVectorOperations::clear (in, numSamples);
        }
        else if (source == ChannelWiring::trackMix && chainChannels > 1)
        {
            juce::FloatVectorOperations::copyWithMultiply (in, dest.getReadPointer (0, start), 0.5f, numSamples);
            juce::FloatVectorOperations::addWithMultiply (in, dest.getReadPointer (1, start), 0.5f, numSamples);
        }
        else if (source != ChannelWiring::silence && chainChannels > 0)
        {
            juce::FloatVectorOperations::copy (in, dest.getReadPointer (juce::jlimit (0, chainChannels - 1, source), start), numSamples);
        }
        else
        {
            juce::FloatVectorOperations::clear (in, numSamples);
        }
    }

    if (runDirect != nullptr)
    {
        const ostrevane::ScopedPluginCode running (codeIdentifier.data());
        runDirect->run (numSamples);
    }
    else
    {
        // Up to 32 channel pointers live inside the view, so nothing is allocated.
        juce::AudioBuffer<float> view (scratch.getArrayOfWritePointers(), scratch.getNumChannels(), 0, numSamples);
        const ostrevane::ScopedPluginCode running (codeIdentifier.data());
        inst->processBlock (view, midiScratch);
    }

    const auto numOutputs = runDirect != nullptr ? runDirect->getNumOutputs() : scratch.getNumChannels();

    const auto numTrackChannels = juce::jmin ((int) wiring.trackSources.size(), dest.getNumChannels());

    for (int ch = 0; ch < numTrackChannels; ++ch)
        if (const auto source = wiring.trackSources[(size_t) ch]; source >= 0 && source < numOutputs)
            dest.copyFrom (ch, start, runDirect != nullptr ? runDirect->getOutput (source) : scratch.getReadPointer (source), numSamples);

    // What a plug-in that blew up wrote would reach every mix, file and device after
    // it, and a NaN never decays: this block of the insert is silence instead.
    if (! isSaneOutput (dest, numTrackChannels, start, numSamples))
    {
        for (int ch = 0; ch < numTrackChannels; ++ch)
            dest.clear (ch, start, numSamples);

        silencedBlocks.fetch_add (1, std::memory_order_relaxed);

        // The audio side does not log, and posts no message (that takes a lock): it
        // raises a flag the message thread polls, and says so once.
        if (! silenceNoticePosted.exchange (true, std::memory_order_relaxed))
            relay.raise (ParameterChangeRelay::Kind::outputSilenced);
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

bool ExternalPlugin::isSaneOutput (const juce::AudioBuffer<float>& buffer, int numChannels, int start, int numSamples) noexcept
{
    // On the bits: the magnitude of a float orders as its bits do without the sign, and
    // an infinity or a NaN lies above every finite value, so one integer maximum (which
    // vectorises) tells all three apart from a signal.
    static_assert (sizeof (float) == sizeof (std::uint32_t));
    const auto limitBits = std::bit_cast<std::uint32_t> (outputLimit);

    for (int ch = 0; ch < juce::jmin (numChannels, buffer.getNumChannels()); ++ch)
    {
        const auto* samples = buffer.getReadPointer (ch, start);
        std::array<std::uint32_t, 16> lanes {};
        int i = 0;

        // Whole runs of 16 first: a loop of known length the compiler makes vector code of.
        for (; i + 16 <= numSamples; i += 16)
            for (size_t k = 0; k < 16; ++k)
                lanes[k] = std::max (lanes[k], std::bit_cast<std::uint32_t> (samples[i + (int) k]) & 0x7fffffffu);

        for (; i < numSamples; ++i)
            lanes[0] = std::max (lanes[0], std::bit_cast<std::uint32_t> (samples[i]) & 0x7fffffffu);

        if (*std::max_element (lanes.begin(), lanes.end()) > limitBits)
            return false;
    }

    return true;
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
    auto samples = instance->getLatencySamples();

    // The wrapper's figure is what the plug-in's last block reported, with the settings
    // it had then; a graph built now (a first render, say) must compensate what it will
    // report with the settings it has now.
    if (juce::MessageManager::existsAndIsCurrentThread())
        if (const auto probed = probeReportedLatency (rate))
            samples = *probed;

    return rate > 0.0 ? samples / rate : 0.0;
}

std::optional<int> ExternalPlugin::probeWithSecondInstance (double rate, int blockSize)
{
    auto& manager = edit.engine.getPluginManager();
    const auto description = getPluginDescription();
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> probe;

    if (OffThreadCreation::isRunningFor (description.fileOrIdentifier))
        return {};

    try
    {
        const ScopedZeroedAllocations zeroed;
        probe = manager.createPluginInstance ? manager.createPluginInstance (description, rate, blockSize, error)
                                             : manager.pluginFormatManager.createPluginInstance (description, rate, blockSize, error);
    }
    catch (...)
    {
        return {};
    }

    if (probe == nullptr)
        return {};

    juce::MemoryBlock stateData;
    instance->getStateInformation (stateData);

    if (stateData.getSize() > 0)
        probe->setStateInformation (stateData.getData(), (int) stateData.getSize());

    const auto& params = instance->getParameters();
    const auto& probeParams = probe->getParameters();

    for (size_t i = 0; i < parametersByIndex.size() && i < (size_t) probeParams.size() && i < (size_t) params.size(); ++i)
        if (auto* param = parametersByIndex[i])
            probeParams[(int) i]->setValue (param->getCurrentNormalisedValue());

    probe->setRateAndBufferSizeDetails (rate, blockSize);
    {
        const ScopedZeroedAllocations zeroed;
        probe->prepareToPlay (rate, blockSize);
    }

    juce::AudioBuffer<float> silence (juce::jmax (1, juce::jmax (probe->getTotalNumInputChannels(), probe->getTotalNumOutputChannels())), blockSize);
    juce::MidiBuffer midi;

    for (int block = 0; block < 2; ++block)
    {
        silence.clear();
        midi.clear();
        probe->processBlock (silence, midi);
    }

    const auto samples = probe->getLatencySamples();
    probe->releaseResources();
    handOver (manager, std::move (probe));
    return samples;
}

std::optional<int> ExternalPlugin::probeReportedLatency (double rate)
{
    // Run directly, the plug-in is not the wrapper's to report for.
    if (instance == nullptr || direct != nullptr || rate <= 0.0 || getPluginDescription().pluginFormatName != "LV2")
        return {};

    std::map<juce::String, float> bySymbol;
    std::vector<float> values;

    for (auto* param : parametersByIndex)
    {
        if (param == nullptr)
            continue;

        const auto v = param->getCurrentNormalisedValue();
        values.push_back (v);

        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (param->getHostedParameter());
             hosted != nullptr && hosted->getParameterID().startsWith ("sym:"))
            bySymbol[hosted->getParameterID().substring (4)] = v;
    }

    if (! latencyProbe.done || latencyProbe.rate != rate || latencyProbe.values != values)
    {
        const auto uri = getPluginDescription().fileOrIdentifier;
        const auto block = juce::jmax (1, getBlockSize());
        latencyProbe.samples = Lv2DirectInstance::probeLatency (uri, rate, block, bySymbol);

        // A plug-in with other ports (atom, say) is probed as the wrapper runs it: on a
        // second instance of its own with this one's state and the settings of now,
        // made and let go of as every instance is.
        if (! latencyProbe.samples.has_value() && Lv2DirectInstance::reportsLatency (uri))
            latencyProbe.samples = probeWithSecondInstance (rate, block);
        latencyProbe.rate = rate;
        latencyProbe.values = std::move (values);
        latencyProbe.done = true;
    }

    return latencyProbe.samples;
}

//==============================================================================
void ExternalPlugin::flushPluginStateToValueTree()
{
    if (instance == nullptr)
        return;

    juce::MemoryBlock data;

    // Run directly, the wrapper's own instance never processes, so its ports keep old
    // values: the state comes from the instance that runs, in the wrapper's format.
    if (direct != nullptr)
    {
        const ostrevane::ScopedPluginCode running (codeIdentifier.data());
        const auto text = direct->saveState();
        data.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }
    else
    {
        const ostrevane::ScopedPluginCode running (codeIdentifier.data());
        instance->getStateInformation (data);
    }

    if (direct == nullptr && getPluginDescription().pluginFormatName == "LV2")
    {
        // Values set since the instance last processed are not in what it saved yet.
        std::map<juce::String, float> values;

        // The bypass parameter reads inverted from its port: that port is left as saved.
        for (auto* p : instance->getParameters())
            if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p);
                 hosted != nullptr && p != instance->getBypassParameter() && hosted->getParameterID().startsWith ("sym:"))
                values[hosted->getParameterID().substring (4)] = p->getValue();

        const auto text = data.toString();
        const auto updated = Lv2State::withControlValues (getPluginDescription().fileOrIdentifier, text, values);

        if (updated != text)
            data.replaceAll (updated.toRawUTF8(), updated.getNumBytesAsUTF8());
    }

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
    if (preparing.load())
        return;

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

    if (change.kind == Kind::outputSilenced)
    {
        juce::Logger::writeToLog ("[te] " + getName() + " produced output that is not a signal (NaN, infinity or beyond +/-"
                                  + juce::String ((int) outputLimit) + "); those blocks of the insert are silenced");
        return;
    }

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
        case Kind::processorChanged:
        case Kind::outputSilenced:   break;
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
