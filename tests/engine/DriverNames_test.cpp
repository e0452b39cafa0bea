/*
 * Pins down the text rules used for audio devices: how a device name is split into words, which
 * words count when an ASIO driver is looked up for a device, and how rates, durations and open
 * failures are worded. The functions are called with plain strings, so no device or engine is
 * needed, and an empty string stands for "no match".
 */
#include "engine/DeviceTexts.h"
#include "engine/DriverNames.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using ostrevane::engine::describeInputOpenFailure, ostrevane::engine::describeInputWithoutChannels, ostrevane::engine::describeSampleRate, ostrevane::engine::findMatchingAsioDriver, ostrevane::engine::formatElapsedMs, ostrevane::engine::isGenericAsioDriver, ostrevane::engine::significantDriverWords, ostrevane::engine::tokeniseDeviceName;

TEST (DriverNames, WordRules)
{
    // Splitting happens at hyphens and spaces, with the words in lower case and outer spaces
    // dropped. One-letter words stay at this stage; the significant words below leave out "q" and
    // "audio".
    EXPECT_EQ (tokeniseDeviceName ("Q-Audio Fast Box"), juce::StringArray ({ "q", "audio", "fast", "box" }));
    EXPECT_EQ (tokeniseDeviceName ("  Acme USB ASIO  "), juce::StringArray ({ "acme", "usb", "asio" }));
    EXPECT_EQ (significantDriverWords ("Q-Audio Fast Box"), juce::StringArray ({ "fast", "box" }));
    // A repeated word counts once, and "usb", "audio" and "interface" are too common to tell one
    // maker from another.
    EXPECT_EQ (significantDriverWords ("Acme Acme USB Audio Interface"), juce::StringArray ("acme"));

    const struct { const char* name; bool generic; } generics[] {
        { "ASIO4ALL v2", true }, { "FlexASIO", true }, { "Realtek ASIO", true }, { "Voicemeeter Virtual ASIO", true },
        { "Studio Interface ASIO", false }, { "Acme USB ASIO", false },
    };

    for (auto& g : generics)
        EXPECT_EQ (isGenericAsioDriver (g.name), g.generic) << g.name;
}

TEST (DriverNames, MatchingAsioDrivers)
{
    // Two general drivers are in the list to show that they are not offered. "Speakers (Studio 2)"
    // finds its driver through "studio" alone, as "interface" does not count.
    const juce::StringArray drivers { "ASIO4ALL v2", "FlexASIO", "Acme USB ASIO", "Studio Interface ASIO" };

    const struct { const char* device; const char* match; } cases[] {
        { "Speakers (Acme Usb Audio)",       "Acme USB ASIO" },
        { "Line Out (AcmeUSB)",              "Acme USB ASIO" },   // a device word that begins with the driver word
        { "Speakers (Studio 2)",             "Studio Interface ASIO" },
        { "Speakers (Realtek High Definition Audio)", "" },
        { "",                                "" },
    };

    for (auto& c : cases)
        EXPECT_EQ (findMatchingAsioDriver (drivers, c.device), c.match) << c.device;

    EXPECT_EQ (findMatchingAsioDriver ({ "Ac ASIO" }, "Acme Speakers"), "") << "ac is too short to count";
    EXPECT_EQ (findMatchingAsioDriver ({ "Acm ASIO" }, "Acme Speakers"), "Acm ASIO") << "three letters count";
    // A device word may begin with the driver's word, as "acmeusb" does with "acme". Here the
    // driver's word is the longer one, so it fails.
    EXPECT_EQ (findMatchingAsioDriver ({ "AcmeUSB ASIO" }, "Acme Speakers"), "") << "the reverse prefix does not match";
}

TEST (DeviceTexts, RatesDurationsAndMessages)
{
    EXPECT_EQ (describeSampleRate (48000.0), "48000 Hz");
    EXPECT_EQ (describeSampleRate (44100.5), "44100.5 Hz");
    // A rate of 0 means none was chosen and is put into words. Fractions are kept when there are
    // any, while durations are rounded to whole milliseconds, 12.5 to 13.
    EXPECT_EQ (describeSampleRate (0.0), "the device's own rate");
    EXPECT_EQ (formatElapsedMs (12.5), "13 ms");
    EXPECT_EQ (describeInputWithoutChannels ("Mic"), "\"Mic\" opened with no input channels. Another app may be using it.");
    // With no name the general words "the audio input" take its place, so the sentence still reads
    // properly.
    EXPECT_TRUE (describeInputOpenFailure ({}).startsWith ("Ostrevane Pro couldn't open the audio input as the audio input"));
    EXPECT_TRUE (describeInputOpenFailure ("Mic").endsWith ("Then choose the input again in File > Session Settings > Audio Input."));
}

} // namespace
