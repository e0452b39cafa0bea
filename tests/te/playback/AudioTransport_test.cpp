/*
 * Checks the transport's sample arithmetic directly, with no engine or device: a starting state is
 * written straight into an AudioTransport, the test drives it, and its fields are read back. One
 * table covers movement by rendered samples, where getPartLength() says how far a block may go and
 * advance() goes there; the other covers commands given to apply(). The last test uses both paths
 * with a TakeSet attached and reads the take's clock. Each table row builds its own transport, so
 * rows don't depend on their order.
 */
#include "te/playback/AudioTransport.h"
#include "te/recording/RecordingTakes.h"

#include <gtest/gtest.h>

namespace
{
using te::AudioTransport;
using te::TransportCommand;
using Type = TransportCommand::Type;

// What the two times mean depends on the type. A record has the take start in timeA and the
// count-in's start in timeB, both in seconds: with 2.0 and 1.0 at 1 kHz, a stopped transport goes
// to 1000 with a count of 2 and to 2000 with a count of 0.
TransportCommand command (Type type, double a = 0.0, double b = 0.0, int count = 0, bool flag = false)
{
    TransportCommand c;
    c.type = type;
    c.timeA = a;
    c.timeB = b;
    c.count = count;
    c.flag = flag;
    return c;
}

// At 1 kHz one sample is a millisecond, so the table reads in samples.
struct Start
{
    juce::int64 playhead = 0;
    bool playing = true, looping = false, countingIn = false;
    // These are seconds, while the playhead is in samples: 0.150 here is sample 150.
    double loopStart = 0.0, loopEnd = 0.0, takeStart = 0.0;
};

AudioTransport make (const te::tempo::Sequence& tempo, const Start& s)
{
    AudioTransport t (tempo);
    // The expected sample numbers in both tables rest on this rate.
    t.rate = 1000.0;
    t.playhead = t.unlooped = s.playhead;
    t.playing = s.playing;
    t.looping = s.looping;
    t.loopStartSeconds = s.loopStart;
    t.loopEndSeconds = s.loopEnd;
    t.countingIn = s.countingIn;
    t.takeStartSeconds = s.takeStart;
    return t;
}

// A part ends on the loop end and on the take start, so that the wrap and the first
// captured sample fall on a part boundary; advancing wraps and ends the count-in there.
TEST (AudioTransport, PartsEndAtTheLoopEndAndTheTakeStartAndAdvanceWrapsThere)
{
    struct Case
    {
        const char* name;
        Start start;
        int available, part;
        juce::int64 playheadAfter;
        bool countingInAfter;
    };

    // While playing, a part is the distance to the nearest boundary ahead, limited to the frames
    // available. From 100 with the loop end at 150, 256 frames give a part of 50, and the playhead
    // wraps to the loop start, also 50. From 200 that end is already behind, so the full 256 are
    // played, up to 456.
    const Case cases[] {
        { "stopped: the whole block, nothing moves", { 100, false, true, false, 0.0, 0.150 }, 256, 256, 100, false },
        { "playing, no loop", { 100 }, 256, 256, 356, false },
        { "the loop end cuts the part and wraps", { 100, true, true, false, 0.050, 0.150 }, 256, 50, 50, false },
        { "exactly up to the loop end wraps", { 100, true, true, false, 0.050, 0.150 }, 50, 50, 50, false },
        { "past the loop end: no wrap", { 200, true, true, false, 0.050, 0.150 }, 256, 256, 456, false },
        { "an empty loop never wraps", { 100, true, true, false, 0.150, 0.150 }, 256, 256, 356, false },
        { "the take start cuts the count-in", { 100, true, false, true, 0.0, 0.0, 0.130 }, 256, 30, 130, false },
        { "before the take start the count-in goes on", { 100, true, false, true, 0.0, 0.0, 0.500 }, 256, 256, 356, true },
        { "the earlier of the two wins", { 100, true, true, true, 0.0, 0.140, 0.120 }, 256, 20, 120, false },
    };

    const te::tempo::Sequence tempo;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto t = make (tempo, c.start);
        const auto part = t.getPartLength (c.available);
        EXPECT_EQ (part, c.part);

        // The advance has to be the measured part: the wrap and the end of the count-in are
        // expected when the playhead lands on the boundary.
        t.advance (part);
        EXPECT_EQ (t.playhead, c.playheadAfter);
        EXPECT_EQ (t.countingIn, c.countingInAfter);
    }
}

// What each command leaves the transport in, and when a sounding click must stop.
TEST (AudioTransport, CommandsSetThePlayheadAndSayWhenAClickMustStop)
{
    struct Case
    {
        const char* name;
        Start start;
        TransportCommand command;
        juce::int64 playhead;
        bool playing, recording, countingIn, cutClick;
    };

    // A count-in applies only from a standstill: the same record command, given while playing,
    // stays at 300 and starts no count-in.
    const Case cases[] {
        { "play from where it stands", { 300, false }, command (Type::play), 300, true, false, false, false },
        { "stop", { 300 }, command (Type::stop), 300, false, false, false, true },
        { "seek", { 300 }, command (Type::seek, 0.020), 20, true, false, false, true },
        { "loop settings leave the playhead", { 300 }, command (Type::setLoop, 0.1, 0.2, 0, true), 300, true, false, false, false },
        { "record with a count-in starts at the pre-roll", { 300, false }, command (Type::record, 2.0, 1.0, 2), 1000, true, true, true, true },
        { "record while rolling starts where it is", { 300 }, command (Type::record, 2.0, 1.0, 2), 300, true, true, false, false },
        { "record without a count-in starts at the take", { 300, false }, command (Type::record, 2.0, 1.0, 0), 2000, true, true, false, false },
    };

    const te::tempo::Sequence tempo;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto t = make (tempo, c.start);
        const auto cut = t.apply (c.command);

        EXPECT_EQ (t.playhead, c.playhead);
        EXPECT_EQ (t.playing, c.playing);
        EXPECT_EQ (t.recording, c.recording);
        EXPECT_EQ (t.countingIn, c.countingIn);
        EXPECT_EQ (cut, c.cutClick);
    }
}

// A stop during the count-in ends the take empty, where the playhead stood; a take that
// is captured over a loop counts its passes at each wrap.
TEST (AudioTransport, TakesEndWhereThePlayheadStandsAndCountLoopPasses)
{
    const te::tempo::Sequence tempo;

    {
        te::TakeSet set;
        auto t = make (tempo, { 100, false });
        auto record = command (Type::record, 1.0, 0.5, 2);
        // The set is declared before the transport, so it is still alive when the stop writes to
        // its clock.
        record.takes = &set;
        t.apply (record);
        t.apply (command (Type::stop));

        EXPECT_TRUE (set.clock.finished.load());
        EXPECT_FALSE (set.clock.discard.load());
        // The record put the playhead at the count-in's start, 0.5 s or sample 500, and nothing
        // advanced it, so both ends are 500 and not the take start of 1000.
        EXPECT_EQ (set.clock.startEditSample.load(), 500);
        EXPECT_EQ (set.clock.endEditSample.load(), 500);
    }

    {
        te::TakeSet set;
        auto t = make (tempo, { 0, true, true, false, 0.0, 0.100 });
        t.recording = true;
        t.takes = &set;

        for (int block = 0; block < 5; ++block)
        {
            const auto part = t.getPartLength (64);
            // Called before advance(), so that the take begins at the part's first sample, 0 here,
            // and not at the position after it.
            t.startTakeIfNeeded (set, t.playhead);
            t.advance (part);
        }

        // 64 + 36 (wrap) + 64 + 36 (wrap) + 64: two passes ended.
        EXPECT_EQ (set.clock.passIndex.load(), 2);
        // Counted in captured frames: 64 + 36. It equals the loop length because this take began
        // on the loop start.
        EXPECT_EQ (set.clock.firstWrapFrame.load(), 100);
        EXPECT_EQ (t.playhead, 64);
    }
}

} // namespace
