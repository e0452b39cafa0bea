/*
 * Checks by table how one JSON params object becomes a BounceRequest for each of three kinds of
 * bounce. Every row goes through readBounceRequest and is compared as a whole struct, so a field
 * that a kind must ignore is tested as strictly as one it reads. The same filled object serves all
 * three kinds, and the differences between the expected structs are the rules.
 */
#include "bridge/commands/BounceCommands.h"
#include "render/BounceManager.h"

#include <gtest/gtest.h>

using ostrevane::render::BounceRequest;
using ostrevane::bridge::BounceKind;

// Each bounce command reads what it takes once, with its own defaults; what it does not
// take keeps the struct's, whatever the page sent.
TEST (BounceRequests, EachCommandReadsItsOwnFieldsWithItsOwnDefaults)
{
    // Both targetTrackIds and trackId are sent, though no kind keeps both: tracks takes the first,
    // a region the second, a mix neither.
    const auto sent = juce::JSON::parse (R"({"startTicks": 960, "endTicks": 1920, "sampleRate": 48000, "bitDepth": 16,
                                            "format": "flac", "normalize": true, "tailSeconds": 1.5,
                                            "includeMasterEffects": false, "bakeInAuxSends": true, "includeTrackEffects": false,
                                            "targetTrackIds": "1,2", "outputDirectory": "/tmp/out", "trackId": "7"})");

    struct Case { const char* what; BounceKind kind; juce::var params; BounceRequest expected; };
    // Members not named in a row keep the struct's defaults, so an omission is also an
    // expectation: the last row names neither format nor tailSeconds, so "flac" and 1.5 must not
    // get through.
    const Case cases[] = {
        { "mix, nothing sent", BounceKind::mix, {}, {} },
        { "tracks, nothing sent", BounceKind::tracks, {}, {} },
        { "region, nothing sent: no master effects", BounceKind::trackRegion, {}, { .includeMasterEffects = false } },
        { "mix, all sent", BounceKind::mix, sent,
          { .startTicks = 960, .endTicks = 1920, .sampleRate = 48000, .bitDepth = 16, .format = "flac", .normalize = true,
            .tailSeconds = 1.5, .includeMasterEffects = false, .includeTrackEffects = false, .outputDirectory = "/tmp/out" } },
        { "tracks, all sent", BounceKind::tracks, sent,
          { .startTicks = 960, .endTicks = 1920, .sampleRate = 48000, .bitDepth = 16, .format = "flac", .normalize = true,
            .tailSeconds = 1.5, .includeMasterEffects = false, .bakeInAuxSends = true, .includeTrackEffects = false,
            .targetTrackIds = "1,2", .outputDirectory = "/tmp/out" } },
        { "region, all sent", BounceKind::trackRegion, sent,
          { .startTicks = 960, .endTicks = 1920, .sampleRate = 48000, .bitDepth = 16, .normalize = true,
            .includeMasterEffects = false, .includeTrackEffects = false, .trackId = "7" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_TRUE (ostrevane::bridge::readBounceRequest (c.params, c.kind) == c.expected);
    }
}
