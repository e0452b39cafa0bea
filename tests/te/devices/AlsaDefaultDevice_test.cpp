/*
 * Checks that the default ALSA output is one that keeps time, not one that swallows audio as fast
 * as it comes. The first test gives the choosing function made-up PCMs and device names. The
 * second runs ALSA itself on a private configuration file and asks the wrapped JUCE device type
 * for its default. That test changes the environment and ALSA's global configuration for the whole
 * process, so both are reset at the end.
 */
#include "support/ScratchFolder.h"
#include "te/devices/AlsaDefaultDevice.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using namespace te;

TEST (AlsaDefaultDevice, TheDefaultIsADeviceThatKeepsTime)
{
    const auto pcm = [] (const char* id, const char* name, bool keepsTime) { return alsadefaults::Pcm { id, name, keepsTime }; };
    const juce::Array<alsadefaults::Pcm> pcms { pcm ("quiet", "Quiet", false), pcm ("tape", "Tape", false), pcm ("card", "Card", true) };

    // `listed` is the default's index in `names`, or -1 for none, and `expected` is the index to
    // use. With Tape, Quiet, Card and 0 listed, the first two do not keep time, so the answer is
    // 2. A name that matches no PCM counts as keeping time, which is how "Default ALSA Output"
    // wins.
    const struct { const char* name; juce::StringArray names; int listed, expected; } cases[] {
        { "the listed default keeps time",       { "Quiet", "Card", "Tape" },   1,  1 },
        { "a null PCM listed first",             { "Quiet", "Card" },           0,  1 },
        { "a file PCM listed first",             { "Tape", "Quiet", "Card" },   0,  2 },
        { "nothing keeps time",                  { "Quiet", "Tape" },           0, -1 },
        { "a device ALSA found itself",          { "Quiet", "Default ALSA Output" }, 0, 1 },
        { "no listed default",                   { "Card" },                   -1,  0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (alsadefaults::defaultIndex (c.names, c.listed, pcms), c.expected) << c.name;

    EXPECT_FALSE (alsadefaults::typeKeepsTime ("null"));
    EXPECT_FALSE (alsadefaults::typeKeepsTime ("file"));
    EXPECT_TRUE (alsadefaults::typeKeepsTime ("hw"));
    EXPECT_TRUE (alsadefaults::typeKeepsTime ("pipewire"));
}

/** ALSA's whole configuration from a private file: null and file PCMs only, and with
    `withCard` a PCM on a card as well. The machine's own sound set-up is never read. */
void usePrivateAlsaConfig (const juce::File& file, bool withCard)
{
    // The hint blocks make ALSA list the PCMs, and the descriptions are the names JUCE shows. The
    // file PCM writes through to the null one, so neither has hardware to set its pace.
    juce::String config (R"(
pcm.quiet { type null  hint { show on  description "Quiet null" } }
pcm.tape { type file  slave.pcm "quiet"  file "/dev/null"  hint { show on  description "Tape file" } }
)");

    if (withCard)
        config << R"(pcm.card { type hw  card 0  hint { show on  description "A card" } }
)";

    // ASSERT macros return from the function they are in, so this helper has to return void.
    ASSERT_TRUE (file.replaceWithText (config));
    ::setenv ("ALSA_CONFIG_PATH", file.getFullPathName().toRawUTF8(), 1);

    // A configuration read earlier in this process (the MIDI scan reads one) is dropped,
    // so the private one is all ALSA knows.
    snd_config_update_free_global();
}

TEST (AlsaDefaultDevice, JucesAlsaTypeNeverDefaultsToANullOrFilePcm)
{
    ostrevane::test::ScratchFolder scratch;

    for (const bool withCard : { true, false })
    {
        SCOPED_TRACE (withCard ? "a card beside them" : "only null and file PCMs");
        usePrivateAlsaConfig (scratch.file (withCard ? "card.conf" : "bare.conf"), withCard);

        const auto pcms = alsadefaults::listPcms();
        juce::StringArray slow;

        for (const auto& p : pcms)
            if (! p.keepsTime)
                slow.add (p.id);

        // Both PCMs must be listed and classed as not keeping time, or the check of the default
        // below would prove little.
        EXPECT_TRUE (slow.contains ("quiet") && slow.contains ("tape")) << slow.joinIntoString (",");

        TimekeepingAlsaType type (std::unique_ptr<juce::AudioIODeviceType> (juce::AudioIODeviceType::createAudioIODeviceType_ALSA()));
        type.scanForDevices();
        // `false` asks for outputs, here and for the default index, which counts into this same
        // list.
        const auto names = type.getDeviceNames (false);
        ASSERT_TRUE (names.contains ("Quiet null")) << names.joinIntoString (",");

        const auto index = type.getDefaultDeviceIndex (false);

        // Compared by name, as the card's place in the list is not fixed. An index of -1 would
        // read as an empty name and fail the check.
        if (withCard)
            EXPECT_EQ (names[index], "A card");
        else
            EXPECT_EQ (index, -1) << "no default rather than one that runs as fast as it is fed";
    }

    ::unsetenv ("ALSA_CONFIG_PATH");
    // Drops the private configuration too, so nothing read from the scratch files outlives the
    // test.
    snd_config_update_free_global();
}
} // namespace
