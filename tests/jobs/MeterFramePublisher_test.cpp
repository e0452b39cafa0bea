/*
 * Checks what publish does to a meter frame on its way out: it rounds the levels, stamps a
 * sequence number, holds back repeated silence and swaps an oversized frame for a reference to a
 * stored copy. The publisher carries state from call to call (the sequence, the last frame's
 * silence, the held-back count and the stored text), so the order and number of publish calls in a
 * test decide the numbers it expects.
 */
#include "jobs/MeterFramePublisher.h"

#include "base/JsonWriter.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::jobs;

namespace
{
    // The levels are vars rather than doubles so that a test can pass any value. The order of the
    // setProperty calls matters, because the published text is compared as a whole.
    juce::var entry (juce::int64 trackId, juce::var peakL, juce::var peakR, juce::var rmsL, juce::var rmsR)
    {
        auto* e = new juce::DynamicObject();
        e->setProperty ("trackId", trackId);
        e->setProperty ("peakL", peakL);
        e->setProperty ("peakR", peakR);
        e->setProperty ("rmsL", rmsL);
        e->setProperty ("rmsR", rmsR);
        e->setProperty ("audible", true);
        return juce::var (e);
    }

    juce::var frameOf (juce::Array<juce::var> entries, bool preFader = false)
    {
        auto* f = new juce::DynamicObject();
        f->setProperty ("tracks", entries);
        f->setProperty ("preFader", preFader);
        return juce::var (f);
    }

    juce::var levelFrame (double level)
    {
        return frameOf ({ entry (1, level, level, level, level) });
    }

    std::string compact (const juce::var& v)    { return json::toStdString (v, json::Layout::compact); }
    std::string oneLine (const juce::var& v)    { return json::toStdString (v, json::Layout::singleLine); }
} // namespace

TEST (MeterFramePublisher, LevelsKeepFourSignificantDigitsWithinZeroToOne)
{
    // Rounding counts significant digits, not decimals: 0.000123456 keeps 1235 after its zeros,
    // and 1.23445e-9 becomes 1.234e-9 because its fifth digit is 4. Rounding may carry, as 0.99996
    // does to 1.0. Text, void and NaN all give 0.
    const std::pair<juce::var, double> cases[] = {
        { 0.123456, 0.1235 }, { 1.7, 1.0 }, { -0.2, 0.0 }, { juce::var ("loud"), 0.0 }, { juce::var(), 0.0 },
        { 0.5, 0.5 }, { 1.0, 1.0 }, { 0.0, 0.0 }, { std::nan (""), 0.0 },
        { 0.000123456, 0.0001235 }, { 1.23445e-9, 1.234e-9 }, { 1.23455e-7, 1.235e-7 },
        { 0.99996, 1.0 }, { 0.12345, 0.1235 },
    };

    for (const auto& [level, expected] : cases)
    {
        SCOPED_TRACE (level.toString());
        EXPECT_DOUBLE_EQ (MeterFramePublisher::roundLevel (level), expected);
    }
}

TEST (MeterFramePublisher, FrameIsRoundedAndStampedWithItsSequence)
{
    MeterFramePublisher publisher;
    const auto out = publisher.publish (frameOf ({ entry (1, 0.123456, 1.7, -0.2, 0.5) }));

    ASSERT_TRUE (out.has_value());
    EXPECT_EQ (compact (*out),
               R"({"tracks":[{"trackId":1,"peakL":0.1235,"peakR":1.0,"rmsL":0.0,"rmsR":0.5,"audible":true}],"preFader":false,"seq":1})");
}

TEST (MeterFramePublisher, SilentUnchangedFramesAreHeldBackExceptOneIn31)
{
    MeterFramePublisher publisher;
    ASSERT_TRUE (publisher.publish (levelFrame (0.4)).has_value());

    std::vector<juce::int64> sent;
    // The change from 0.4 to 0 lets the first silent frame out, the next 30 return nothing, and
    // the 32nd goes out. The expected numbers 2 and 3 show that a held-back frame uses up no
    // sequence number.
    for (int i = 1; i <= 1 + 30 + 1; ++i)
        if (auto out = publisher.publish (levelFrame (0.0)))
            sent.push_back ((juce::int64) (*out)["seq"]);

    // The first silent frame and the 32nd (the 31st held back) go out, numbered on.
    EXPECT_EQ (sent, (std::vector<juce::int64> { 2, 3 }));

    // 30 more are held back again.
    for (int i = 0; i < 30; ++i)
        EXPECT_FALSE (publisher.publish (levelFrame (0.0)).has_value());
    EXPECT_TRUE (publisher.publish (levelFrame (0.0)).has_value());
}

TEST (MeterFramePublisher, SteadyNonSilentFramesAlwaysGoAndResetLetsTheNextThrough)
{
    MeterFramePublisher publisher;

    for (int i = 1; i <= 5; ++i)
    {
        // The same level five times over is still sent each time: being unchanged is not enough to
        // be held back, the frame must also be silent.
        auto out = publisher.publish (levelFrame (0.25));
        ASSERT_TRUE (out.has_value());
        EXPECT_EQ ((juce::int64) (*out)["seq"], i);
    }

    ASSERT_TRUE (publisher.publish (levelFrame (0.0)).has_value());
    EXPECT_FALSE (publisher.publish (levelFrame (0.0)).has_value());

    publisher.reset();
    auto out = publisher.publish (levelFrame (0.0));
    ASSERT_TRUE (out.has_value());
    // The five steady frames took 1 to 5 and the first silent one 6; the held-back one took none.
    // reset forgets the silence but keeps counting, hence 7.
    EXPECT_EQ ((juce::int64) (*out)["seq"], 7);
}

TEST (MeterFramePublisher, FrameOverTheInlineLimitTravelsAsAReference)
{
    // Pads the frame with a property whose length sets the text size exactly.
    const auto frameOfSize = [] (size_t bytesWithSeq, juce::int64 nextSeq)
    {
        auto frame = levelFrame (0.25);
        frame.getDynamicObject()->setProperty ("pad", juce::String());
        auto withSeq = frame.getDynamicObject()->clone();
        withSeq->setProperty ("seq", nextSeq);
        // Measured on a clone that already has seq and an empty pad, so the rest of the text is
        // counted and each x then adds one byte. nextSeq must be the number publish will assign,
        // as its digits are part of the size. The frame itself stays without seq.
        const auto base = oneLine (juce::var (withSeq.get())).size();
        frame.getDynamicObject()->setProperty ("pad", juce::String::repeatedString ("x", (int) (bytesWithSeq - base)));
        return frame;
    };

    MeterFramePublisher publisher;

    // 16128 bytes is the largest size that still travels inline; one byte more turns the frame
    // into a reference.
    const auto inlineFrame = publisher.publish (frameOfSize (16128, 1));
    ASSERT_TRUE (inlineFrame.has_value());
    EXPECT_EQ (oneLine (*inlineFrame).size(), 16128u);
    EXPECT_FALSE (inlineFrame->hasProperty ("resourcePath"));
    EXPECT_FALSE (publisher.readLatest().has_value());

    const auto reference = publisher.publish (frameOfSize (16129, 2));
    ASSERT_TRUE (reference.has_value());
    EXPECT_EQ (compact (*reference),
               R"({"resourcePath":"ostrevane/bridge-snapshots/meter-frame-latest.json","byteSize":16129,"sequence":2})");

    const auto served = publisher.readLatest();
    ASSERT_TRUE (served.has_value());
    EXPECT_EQ (served->size(), 16129u);
    EXPECT_NE (served->find (R"("seq": 2)"), std::string::npos);

    // The next inline frame empties the resource.
    ASSERT_TRUE (publisher.publish (levelFrame (0.5)).has_value());
    EXPECT_FALSE (publisher.readLatest().has_value());

    // The fourth frame published here, so it is padded for seq 4. It fills the resource again to
    // show that reset empties it too.
    ASSERT_TRUE (publisher.publish (frameOfSize (20000, 4)).has_value());
    publisher.reset();
    EXPECT_FALSE (publisher.readLatest().has_value());
}

TEST (MeterFramePublisher, FrameThatIsNotAnObjectPassesWithoutSeq)
{
    MeterFramePublisher publisher;
    const auto out = publisher.publish (juce::var());
    ASSERT_TRUE (out.has_value());
    EXPECT_TRUE (out->isVoid());
    // The sequence advances even though a void value has nowhere to carry the number.
    EXPECT_EQ (publisher.getSequence(), 1);
}
