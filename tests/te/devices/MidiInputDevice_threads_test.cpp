/*
 * Sends MIDI through the inputs from several threads at once and checks that nothing is lost or
 * reordered. Each message carries its sequence number as a pitch-wheel value, so a gap, a repeat
 * or a swap shows at the receiver. One test adds and removes a listener while messages pass
 * through a device to its merge target; the other has four producers feeding one merged input that
 * an audio thread drains. Results kept in plain variables are read after the threads that write
 * them have been joined.
 */
#include "te/devices/InputDeviceInstance.h"
#include "te/devices/MidiInputDevice.h"
#include "te/devices/InputFeed.h"

#include <gtest/gtest.h>
#include <thread>

namespace
{
using namespace te;

/** Records the pitch-wheel values it hears; messages carry their sequence number there. */
struct RecordingListener : MidiInputDevice::Listener
{
    // Holds more than the 10000 messages sent, so push_back does not reallocate while messages are
    // being delivered.
    RecordingListener()     { values.reserve (20000); }

    void handleIncomingMidiMessage (const juce::MidiMessage& m) override
    {
        values.push_back (m.getPitchWheelValue());
    }

    std::vector<int> values;
};

struct CountingListener : MidiInputDevice::Listener
{
    void handleIncomingMidiMessage (const juce::MidiMessage&) override   { ++count; }
    std::atomic<int> count { 0 };
};

bool isInOrder (const std::vector<int>& values, int expected)
{
    // Checking the size first keeps the loop within the vector and also catches surplus messages
    // after a correct sequence.
    if ((int) values.size() != expected)
        return false;

    for (int i = 0; i < expected; ++i)
        if (values[(size_t) i] != i)
            return false;

    return true;
}

TEST (PhysicalMidiInputDeviceThreads, ListenersChangeWhileMessagesArriveFromAnotherThread)
{
    // Must stay at or below 16384, because a pitch-wheel value has 14 bits and could not carry a
    // higher sequence number.
    constexpr int numMessages = 10000;
    constexpr int numListenerChanges = 1000;

    AudioThreadEpoch epoch;
    VirtualMidiInputDevice allMidiIn (epoch, "all_midi_in", "all_midi_in");
    PhysicalMidiInputDevice device (epoch, { "Test Keys", {} });
    device.setMergeTarget (&allMidiIn);

    RecordingListener permanent, merged;
    CountingListener transient;
    device.addListener (&permanent);
    allMidiIn.addListener (&merged);

    // Both threads spin on this flag, so that they start together and their work overlaps.
    std::atomic<bool> go { false };

    std::thread midiThread ([&]
    {
        while (! go.load()) std::this_thread::yield();

        for (int i = 0; i < numMessages; ++i)
            device.handleIncomingMidiMessage (juce::MidiMessage::pitchWheel (1, i));
    });

    std::thread listenerThread ([&]
    {
        while (! go.load()) std::this_thread::yield();

        for (int i = 0; i < numListenerChanges; ++i)
        {
            device.addListener (&transient);
            std::this_thread::yield();
            device.removeListener (&transient);
        }
    });

    go = true;
    midiThread.join();
    listenerThread.join();

    EXPECT_TRUE (isInOrder (permanent.values, numMessages)) << permanent.values.size() << " heard";
    EXPECT_TRUE (isInOrder (merged.values, numMessages)) << merged.values.size() << " forwarded";
    // How many messages fall between an add and a remove depends on scheduling, so only the upper
    // limit can be checked.
    EXPECT_LE (transient.count.load(), numMessages);

    // Once removed, a listener hears nothing more.
    const auto heard = transient.count.load();
    device.handleIncomingMidiMessage (juce::MidiMessage::pitchWheel (1, 0));
    EXPECT_EQ (transient.count.load(), heard);
}

/** Several MIDI threads into the merged input while the audio thread drains it. */
TEST (VirtualMidiInputDeviceThreads, MergedInputLosesNothingWhileDrained)
{
    constexpr int numProducers = 4, perProducer = 5000;

    InputFeed feed;
    VirtualMidiInputDevice allMidiIn (feed.getEpoch(), "all_midi_in", "all_midi_in");
    std::vector<std::unique_ptr<PhysicalMidiInputDevice>> devices;

    for (int i = 0; i < numProducers; ++i)
    {
        devices.push_back (std::make_unique<PhysicalMidiInputDevice> (feed.getEpoch(), juce::MidiDeviceInfo ("Keys " + juce::String (i), {})));
        devices.back()->setMergeTarget (&allMidiIn);
    }

    juce::Array<InputDevice*> all { &allMidiIn };
    for (auto& d : devices)
        all.add (d.get());
    feed.setDevices (all);

    // Counts per producer, in order: channel = producer, pitch wheel = sequence.
    std::array<int, numProducers> next {};
    std::atomic<bool> inOrder { true }, producersDone { false };
    std::atomic<int> sent { 0 }, drained { 0 };
    int received = 0;

    std::thread audioThread ([&]
    {
        for (;;)
        {
            // Read before the drain on purpose. If the flag is already set, every message has been
            // queued and the processBlock below takes the last of them. Read afterwards, it could
            // end the loop with messages still waiting.
            const auto finished = producersDone.load();
            feed.processBlock (nullptr, 0, 64);

            for (auto& m : allMidiIn.getMessagesForCurrentBlock())
            {
                const auto msg = m.toMidiMessage();
                auto& expected = next[(size_t) msg.getChannel() - 1];

                if (msg.getPitchWheelValue() != expected)
                    inOrder = false;

                // Continues from the value received, so that one gap is not reported again for
                // each later message. inOrder stays false once it has been cleared.
                expected = msg.getPitchWheelValue() + 1;
                ++received;
            }

            // Published once the whole block is counted. The producers compare it with sent to see
            // how far they are ahead.
            drained.store (received);

            if (finished)
                break;

            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    std::vector<std::thread> producers;

    for (int p = 0; p < numProducers; ++p)
        producers.emplace_back ([&, p]
        {
            for (int i = 0; i < perProducer; ++i)
            {
                // Real devices cannot outrun a drain that runs every block; a loaded
                // test machine can starve it for longer than the rings hold. Keep the
                // producers within half a ring of the drain so only merging is tested.
                while (sent.load() - drained.load() > 500)
                    std::this_thread::sleep_for (std::chrono::microseconds (100));

                // MIDI channels start at 1, so producer 0 sends on channel 1 and the drain
                // subtracts one to find its counter. All four producers may pass the check above
                // together, so the backlog can slightly exceed 500.
                devices[(size_t) p]->handleIncomingMidiMessage (juce::MidiMessage::pitchWheel (p + 1, i));
                sent.fetch_add (1);

                if (i % 16 == 15)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        });

    for (auto& t : producers)
        t.join();

    // Set only after the producers have been joined, which is what makes the audio thread's last
    // drain complete.
    producersDone = true;
    audioThread.join();

    EXPECT_EQ (allMidiIn.getNumDroppedMessages(), 0u);
    EXPECT_EQ (received, numProducers * perProducer);
    EXPECT_TRUE (inOrder.load());
}

} // namespace
