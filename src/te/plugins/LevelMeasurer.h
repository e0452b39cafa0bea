#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <array>
#include <atomic>
#include <memory>

namespace te
{

/** Measures the level of the audio passing a point and keeps, for each of up to 16
    clients, the highest level per channel since that client's last read.

    Lock-free: the levels live in per-client slots of atomics owned jointly by the
    measurer and its clients. The audio thread merges each block's level into every
    slot in use with a compare-and-swap maximum; a read exchanges the value for -100.
    A client keeps its slot (index and shared storage), so a read stays safe even if
    the measurer has gone.
*/
class LevelMeasurer
{
public:
    static constexpr int maxClients = 16;
    static constexpr int maxChannels = 2;
    static constexpr float silenceDb = -100.0f;

    enum class Mode { peak, RMS };

    struct Slots
    {
        Slots() noexcept;
        std::array<std::atomic<bool>, maxClients> inUse;
        std::array<std::array<std::atomic<float>, maxChannels>, maxClients> levels;
    };

    /** One reader of the levels. Leaves its measurer when destroyed. */
    struct Client
    {
        Client() = default;
        ~Client();

        /** The highest level in dB on `channel` since the last read (-100 when none),
            and resets it to -100. Any thread. */
        float getAndClearAudioLevel (int channel) noexcept;

        bool isAttached() const noexcept    { return slot >= 0; }

    private:
        friend class LevelMeasurer;
        std::shared_ptr<Slots> slots;
        int slot = -1;

        JUCE_DECLARE_NON_COPYABLE (Client)
    };

    LevelMeasurer();
    ~LevelMeasurer();

    void setMode (Mode) noexcept;
    Mode getMode() const noexcept           { return mode.load (std::memory_order_relaxed); }

    /** Resets every client's levels to -100. */
    void clear() noexcept;

    /** Message thread. False when all 16 slots are taken (or the client is already
        attached to another measurer). */
    bool addClient (Client&);
    void removeClient (Client&);
    int getNumClients() const noexcept;

    /** Audio thread: merges the level of samples [start, start + num) into every
        client. Peak mode takes the largest magnitude; RMS mode the root mean square of
        the block. A mono buffer feeds both channels. */
    void processBuffer (const juce::AudioBuffer<float>&, int startSample, int numSamples) noexcept;

    /** The same for one already-measured level per channel, in dB. */
    void addLevels (float channel0Db, float channel1Db) noexcept;

private:
    std::shared_ptr<Slots> slots;
    std::atomic<Mode> mode { Mode::peak };

    JUCE_DECLARE_NON_COPYABLE (LevelMeasurer)
};

} // namespace te
