/*
 * Turns blocks of audio, or levels measured elsewhere, into decibel readings held separately for
 * each attached client. processBuffer() measures a block and hands two levels to addLevels(),
 * which merges them into the slots in use; a client's read takes the maximum so far and puts
 * silence back. The inUse flags decide which slots take part: addClient() prepares a slot and then
 * claims it, and removeClient() or the client's destructor frees it.
 */
#include "te/plugins/LevelMeasurer.h"

#include <cmath>

namespace te
{

namespace
{
    // Zero, negative and NaN gains fail the test and give silenceDb, so log10 never sees them. A
    // gain of 0.5 gives about -6.02 dB; 0.000001 would give -120 and is raised to -100.
    float gainToDb (float gain) noexcept
    {
        return gain > 0.0f ? std::max (LevelMeasurer::silenceDb, 20.0f * std::log10 (gain))
                           : LevelMeasurer::silenceDb;
    }

    // A failed exchange reloads `current`, so the loop retries against the newest value and stops
    // once the slot holds something at least as high.
    void mergeMaximum (std::atomic<float>& slot, float value) noexcept
    {
        auto current = slot.load (std::memory_order_relaxed);

        while (value > current && ! slot.compare_exchange_weak (current, value, std::memory_order_relaxed))
        {
        }
    }
}

LevelMeasurer::Slots::Slots() noexcept
{
    for (auto& used : inUse)
        used.store (false, std::memory_order_relaxed);

    for (auto& client : levels)
        for (auto& level : client)
            level.store (silenceDb, std::memory_order_relaxed);
}

//==============================================================================
LevelMeasurer::Client::~Client()
{
    // The flag lives in the jointly owned storage, so the slot can be freed even after the
    // measurer has been destroyed.
    if (slots != nullptr && slot >= 0)
        slots->inUse[(size_t) slot].store (false, std::memory_order_release);
}

float LevelMeasurer::Client::getAndClearAudioLevel (int channel) noexcept
{
    if (slots == nullptr || slot < 0 || ! juce::isPositiveAndBelow (channel, maxChannels))
        return silenceDb;

    // Reading and resetting are one atomic step, so a level merged between the two cannot be lost.
    return slots->levels[(size_t) slot][(size_t) channel].exchange (silenceDb, std::memory_order_relaxed);
}

//==============================================================================
LevelMeasurer::LevelMeasurer() : slots (std::make_shared<Slots>())
{
}

LevelMeasurer::~LevelMeasurer() = default;

void LevelMeasurer::setMode (Mode m) noexcept
{
    mode.store (m, std::memory_order_relaxed);
}

void LevelMeasurer::clear() noexcept
{
    for (auto& client : slots->levels)
        for (auto& level : client)
            level.store (silenceDb, std::memory_order_relaxed);
}

bool LevelMeasurer::addClient (Client& client)
{
    if (client.slots == slots && client.slot >= 0)
        return true;

    if (client.slot >= 0)
        return false;

    for (int i = 0; i < maxClients; ++i)
    {
        if (slots->inUse[(size_t) i].load (std::memory_order_acquire))
            continue;

        // Start from silence before the audio thread can see the slot.
        for (auto& level : slots->levels[(size_t) i])
            level.store (silenceDb, std::memory_order_relaxed);

        // This release store pairs with the acquire load in addLevels(): a thread that sees the
        // flag set also sees the silence written above.
        slots->inUse[(size_t) i].store (true, std::memory_order_release);
        client.slots = slots;
        client.slot = i;
        return true;
    }

    return false;
}

void LevelMeasurer::removeClient (Client& client)
{
    if (client.slots != slots || client.slot < 0)
        return;

    slots->inUse[(size_t) client.slot].store (false, std::memory_order_release);
    client.slot = -1;
    client.slots = nullptr;
}

int LevelMeasurer::getNumClients() const noexcept
{
    int num = 0;

    for (auto& used : slots->inUse)
        if (used.load (std::memory_order_relaxed))
            ++num;

    return num;
}

void LevelMeasurer::addLevels (float channel0Db, float channel1Db) noexcept
{
    auto& s = *slots;

    for (size_t i = 0; i < (size_t) maxClients; ++i)
    {
        if (! s.inUse[i].load (std::memory_order_acquire))
            continue;

        mergeMaximum (s.levels[i][0], channel0Db);
        mergeMaximum (s.levels[i][1], channel1Db);
    }
}

void LevelMeasurer::processBuffer (const juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    const auto numChannels = buffer.getNumChannels();

    // With no channels, the mono mapping below would pick channel -1.
    if (numChannels <= 0 || numSamples <= 0)
        return;

    const bool rms = getMode() == Mode::RMS;
    float db[maxChannels] {};

    for (int ch = 0; ch < maxChannels; ++ch)
    {
        // A mono buffer feeds both channels.
        const auto source = std::min (ch, numChannels - 1);
        db[ch] = gainToDb (rms ? buffer.getRMSLevel (source, startSample, numSamples)
                               : buffer.getMagnitude (source, startSample, numSamples));
    }

    addLevels (db[0], db[1]);
}

} // namespace te
