/*
 * Runs one key analysis alone and then the same analysis on two threads at once, and requires
 * identical estimates, confidence included.
 */
#include "analysis/melvara/MelvaraKey.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace
{
using namespace melvara;

// Two analyses at once share the kernel cache and start their own median-filter workers.
TEST (MelvaraKeyThreads, TwoConcurrentAnalysesAgreeWithOneAlone)
{
    std::vector<float> chord (22050 * 6, 0.0f);

    // Equal-tempered pitches: note 57 gives 440 * 2^(-12/12) = 220 Hz. The three sines together
    // peak at no more than 0.6.
    for (const auto note : { 57, 60, 64 })
        for (size_t i = 0; i < chord.size(); ++i)
            chord[i] += 0.2f * (float) std::sin (2.0 * 3.141592653589793 * 440.0 * std::pow (2.0, (note - 69) / 12.0) * (double) i / 22050.0);

    const auto audio = Audio::fromSamples (chord.data(), chord.size(), 22050);
    const auto analyse = [&audio]
    {
        KeyAnalyzer analyzer (audio, {});
        return reconcileKey (analyzer.key(), analyzer.segments());
    };

    const auto alone = analyse();
    // Each thread writes its own estimate, and neither is read before both joins.
    KeyEstimate first, second;
    std::thread a ([&] { first = analyse(); });
    std::thread b ([&] { second = analyse(); });
    a.join();
    b.join();

    for (const auto& k : { first, second })
    {
        EXPECT_EQ (k.root, alone.root);
        EXPECT_EQ (k.mode, alone.mode);
        EXPECT_EQ (k.confidence, alone.confidence);
    }
}

} // namespace
