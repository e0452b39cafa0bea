#pragma once

#include "te/devices/DeviceIoStats.h"
#include "te/devices/ScannedAhead.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <condition_variable>
#include <mutex>
#include <juce_audio_formats/juce_audio_formats.h>
#include <atomic>
#include <chrono>
#include <memory>

namespace te
{

/** An audio device type with no hardware behind it, for machines without sound cards
    (CI, servers) and for tests.

    Its devices ("Dev A" unless set otherwise) have as many inputs and outputs, and the
    rates and block sizes, that the set-up asks for. They run in one of two clocks:
    - realTime (default): once started, a thread of its own calls the callback every
      block period at the device's rate, feeding silence in and discarding the output,
      the way a sound card would;
    - stepped: nothing runs by itself; a test calls HeadlessAudioIODevice::step() to run
      one block with inputs of its choosing and read the outputs.

    The same class serves the simulated types a test run describes from outside
    (see SimulatedAudioDescription.h): another type name, separate inputs and outputs,
    slow scans, creations and opens, devices that refuse to open, scripted control
    panels and scripted input signals, including a loopback of the device's own output.
*/
class HeadlessAudioIODeviceType : public juce::AudioIODeviceType,
                                  public ScansAhead
{
public:
    static constexpr const char* typeName = "Headless";

    /** What a simulated input channel hears when no test supplies the samples. */
    struct Signal
    {
        enum class Kind { zeros, constant, sine, loopback };
        Kind kind = Kind::zeros;
        double value = 0.0;                 ///< constant
        double hz = 0.0, peak = 0.0;        ///< sine
        int delaySamples = 0;               ///< loopback: input c = output c, n samples later
    };

    struct DeviceSpec
    {
        juce::String name;
        int numInputs = 2, numOutputs = 2;
        juce::Array<double> sampleRates { 44100.0, 48000.0, 88200.0, 96000.0 };
        juce::Array<int> bufferSizes { 32, 64, 128, 256, 512, 1024, 2048 };
        int defaultBufferSize = 256;
        int inputLatencySamples = 0, outputLatencySamples = 0;

        int createDelayMs = 0, openDelayMs = 0;   ///< time creation and open take
        juce::String openError;                   ///< when set, open() answers this text
        juce::String controlPanel;                ///< "", "unchanged" or "changed"
        Signal signal;

        /** A driver that keeps bad time. Every n-th block period passes without a callback
            (the period is lost: an xrun, a capture packet flagged as a discontinuity and
            a starved render write in the device's I/O statistics); 0 never. */
        int dropEveryBlocks = 0;

        /** After this many blocks the device stops calling back while it still says it
            plays, as a driver whose server stopped taking data; 0 never. */
        int stallAfterBlocks = 0;
    };

    /** What the type itself is like. */
    struct TypeSpec
    {
        juce::String name { typeName };
        bool separateInputsAndOutputs = false;
        int scanDelayMs = 0;
        bool workerBuilt = false, openOnWorkerAtEnterDaw = false, exclusive = false;
        juce::Array<DeviceSpec> devices;
    };

    enum class Clock { realTime, stepped };

    HeadlessAudioIODeviceType();
    explicit HeadlessAudioIODeviceType (const TypeSpec&);
    ~HeadlessAudioIODeviceType() override;

    const TypeSpec& getTypeSpec() const noexcept        { return typeSpec; }

    /** Every device started from now on writes what it receives to this file (a 32-bit
        float WAV replaced at each start); an empty path writes nothing. Any thread. */
    static void setCaptureFile (const juce::String& path);
    static juce::String getCaptureFile();

    /** Message thread: replaces the device list and tells listeners (the device
        manager closes an open device that is no longer listed). */
    void setDevices (juce::Array<DeviceSpec>);
    juce::Array<DeviceSpec> getDeviceSpecs() const      { return specs; }

    /** While held, every device creation of every simulated type waits (a test makes a
        creation as slow as it needs, and lets it finish when it chooses). Any thread. */
    static void holdCreations (bool hold);

    /** The clock of devices created from now on. */
    void setClock (Clock c) noexcept                    { clock = c; }
    Clock getClock() const noexcept                     { return clock; }

    /** Its lists are fixed, so they show all the while; only a described type's scan
        delay is spent, once, ahead or on the first request. */
    void scanForDevices() override;
    void runFirstScanAhead() override;
    juce::StringArray getDeviceNames (bool wantInputNames = false) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice*, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override   { return typeSpec.separateInputsAndOutputs; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

    /** The description a device made from these names gets: the output's, with the input's
        channels, signal, input latency and open error on a type with separate inputs.
        False when a named device is not listed or both names are empty. */
    bool combineSpecs (const juce::String& outputName, const juce::String& inputName, DeviceSpec& result) const;

private:
    struct CreationGate { std::mutex lock; std::condition_variable changed; bool held = false; };
    static CreationGate& creationGate();

    TypeSpec typeSpec;
    juce::Array<DeviceSpec> specs;
    Clock clock = Clock::realTime;
    AheadScan ahead;

    void scanDriver() const;

    JUCE_DECLARE_NON_COPYABLE (HeadlessAudioIODeviceType)
};

//==============================================================================
class HeadlessAudioIODevice : public juce::AudioIODevice,
                              public te::deviceio::DeviceIoStatsSource
{
public:
    HeadlessAudioIODevice (const HeadlessAudioIODeviceType::DeviceSpec&, HeadlessAudioIODeviceType::Clock,
                           const juce::String& typeName = HeadlessAudioIODeviceType::typeName);
    ~HeadlessAudioIODevice() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override      { return spec.sampleRates; }
    juce::Array<int> getAvailableBufferSizes() override         { return spec.bufferSizes; }
    int getDefaultBufferSize() override                         { return spec.defaultBufferSize; }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override                                      { return opened; }
    void start (juce::AudioIODeviceCallback*) override;
    void stop() override;
    bool isPlaying() override                                   { return callback.load() != nullptr; }
    juce::String getLastError() override                        { return lastError; }

    int getCurrentBufferSizeSamples() override                  { return bufferSize; }
    double getCurrentSampleRate() override                      { return sampleRate; }
    int getCurrentBitDepth() override                           { return 32; }
    juce::BigInteger getActiveOutputChannels() const override   { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override    { return activeInputs; }
    int getOutputLatencyInSamples() override                    { return spec.outputLatencySamples; }
    int getInputLatencyInSamples() override                     { return spec.inputLatencySamples; }
    int getXRunCount() const noexcept override                  { return xruns.load(); }

    /** The device's I/O statistics (family "sim"): every block is one capture packet
        drained and one render write, at the device's own position, and a dropped block
        shows as the faults a real driver records. Tests may script more into them. */
    const te::deviceio::DeviceIoStats* getStatsBlock() const override { return &ioStats.getStats(); }
    const char* getStatsFamily() const override                 { return "sim"; }
    te::deviceio::DeviceIoStatsRecorder& getIoStatsRecorder() noexcept { return ioStats; }
    bool hasControlPanel() const override                       { return spec.controlPanel.isNotEmpty(); }
    bool showControlPanel() override                            { return spec.controlPanel == "changed"; }

    /** Tests make the device report dropouts as a driver would. Any thread. */
    void addXRuns (int count) noexcept                          { xruns.fetch_add (count); }

    /** Tests make the device stall as a stuck driver does: while stalled it stays
        started but runs no blocks. Any thread. */
    void setStalled (bool shouldStall) noexcept                 { stalled.store (shouldStall); }
    bool isStalled() const noexcept                             { return stalled.load(); }

    /** Tests make the device tell its callback of an error, as a driver that lost its
        hardware does. */
    void reportError (const juce::String& text);

    HeadlessAudioIODeviceType::Clock getClock() const noexcept  { return clock; }

    /** The real-time clock's pacing, a pure function of the time it is given: the next
        block is due one period after the one before, however early or late that one
        ran, so blocks never come in bursts ahead of time. When `now` (after running the
        block that was due at `due`) is already more than a period past the next one,
        the device has fallen behind the way a real card drops out: it counts an xrun and
        starts again from `now` instead of catching up. */
    struct Pacing
    {
        std::chrono::nanoseconds nextDue;
        bool xrun = false;
    };

    static Pacing nextBlockDue (std::chrono::nanoseconds due, std::chrono::nanoseconds period,
                                std::chrono::nanoseconds now) noexcept;

    /** One block's period at a rate (one nanosecond at least). */
    static std::chrono::nanoseconds blockPeriod (int bufferSize, double sampleRate) noexcept;

    /** Stepped clock: runs one block of getCurrentBufferSizeSamples() frames through
        the callback. `inputs` holds one pointer per active input channel (null for
        silence); `outputs`, when given, receives the active output channels. False
        when the device is not started or runs its own clock. */
    bool step (const float* const* inputs = nullptr, juce::AudioBuffer<float>* outputs = nullptr);

    /** Blocks run since start. Any thread. */
    juce::int64 getNumBlocksProcessed() const noexcept          { return blocksProcessed.load(); }

    /** The highest absolute output sample of the last block. Any thread. */
    float getLastOutputPeak() const noexcept                    { return lastOutputPeak.load(); }

private:
    class ClockThread;

    const HeadlessAudioIODeviceType::DeviceSpec spec;
    const HeadlessAudioIODeviceType::Clock clock;

    bool opened = false;
    double sampleRate = 0;
    int bufferSize = 0;
    juce::BigInteger activeInputs, activeOutputs;
    juce::String lastError;
    juce::AudioBuffer<float> inputBuffer, outputBuffer;
    juce::HeapBlock<const float*> inputPointers;

    std::atomic<juce::AudioIODeviceCallback*> callback { nullptr };
    std::atomic<bool> stepping { false }, stalled { false };
    std::atomic<juce::int64> blocksProcessed { 0 };
    juce::int64 periodsRun = 0;          // block periods since start, dropped ones included
    bool lostPeriod = false;             // the period before this one was dropped
    std::atomic<int> xruns { 0 };
    te::deviceio::DeviceIoStatsRecorder ioStats { te::deviceio::DeviceIoStatsRecorder::Mode::shared, 1000000 };
    std::atomic<float> lastOutputPeak { 0.0f };
    std::unique_ptr<ClockThread> thread;

    // The simulated input signal: sine phase, and for a loopback the output history.
    double sinePhase = 0.0;
    juce::AudioBuffer<float> loopbackRing;
    juce::int64 framesRun = 0;

    // The capture of what the device receives, written by a writer thread.
    std::unique_ptr<juce::TimeSliceThread> captureThread;
    std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> captureWriter;

    void startCapture();
    void stopCapture();
    void fillSimulatedInputs (int numIns) noexcept;
    void rememberOutputs (int numOuts) noexcept;
    void runOneBlock (const float* const* inputs, juce::AudioBuffer<float>* outputs) noexcept;
    void recordStreams() noexcept;
    void recordBlock (int numIns, int numOuts) noexcept;

    JUCE_DECLARE_NON_COPYABLE (HeadlessAudioIODevice)
};

} // namespace te
