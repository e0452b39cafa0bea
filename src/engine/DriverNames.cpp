/*
 * Works out from names alone which ASIO driver belongs to a device and which device an open should
 * ask for. Names are cut into lower-case words, common words are dropped from the driver's side,
 * and what remains is compared with the device's words. The word and phrase tables are built on
 * first use and then only read.
 */
#include "engine/DriverNames.h"

namespace ostrevane::engine
{

namespace
{
    const juce::StringArray& commonDeviceWords()
    {
        static const juce::StringArray words {
            "asio", "usb", "audio", "driver", "drivers", "device", "devices", "interface", "sound", "speakers",
            "speaker", "headphones", "headphone", "line", "output", "outputs", "input", "inputs", "out", "in",
            "pro", "hd", "series", "low", "latency", "multi", "client", "x64", "x86", "64", "32", "bit", "for",
            "the", "and", "with", "high", "definition", "digital", "analog", "monitor", "monitors", "main"
        };
        return words;
    }

    const juce::StringArray& genericAsioPhrases()
    {
        // Looked for inside a lower-cased name, so an entry must be lower case to match, and one
        // such as "virtual" rules out each driver whose name contains it.
        static const juce::StringArray phrases {
            "asio4all", "asio 4 all", "flexasio", "asio2wasapi", "fl studio", "realtek", "generic low latency",
            "steinberg built-in", "built-in asio", "magix", "voicemeeter", "vb-audio", "virtual", "wasapi"
        };
        return phrases;
    }
} // namespace

juce::StringArray tokeniseDeviceName (const juce::String& name)
{
    juce::String spaced;

    for (auto c : name.toLowerCase())
        spaced << (juce::CharacterFunctions::isLetterOrDigit (c) ? c : (juce::juce_wchar) ' ');

    juce::StringArray words;
    words.addTokens (spaced, " ", {});
    words.removeEmptyStrings();
    return words;
}

juce::StringArray significantDriverWords (const juce::String& name)
{
    juce::StringArray kept;

    for (auto& word : tokeniseDeviceName (name))
        if (word.length() >= 3 && ! commonDeviceWords().contains (word) && ! kept.contains (word))
            kept.add (word);

    return kept;
}

bool isGenericAsioDriver (const juce::String& name)
{
    const auto lower = name.toLowerCase();

    for (auto& phrase : genericAsioPhrases())
        if (lower.contains (phrase))
            return true;

    return false;
}

juce::String findMatchingAsioDriver (const juce::StringArray& asioDriverNames, const juce::String& deviceName)
{
    if (deviceName.isEmpty())
        return {};

    const auto deviceWords = tokeniseDeviceName (deviceName);

    for (auto& driver : asioDriverNames)
    {
        if (isGenericAsioDriver (driver))
            continue;

        // The driver's word must begin the device's word, not the reverse: "Acme USB ASIO" keeps
        // only "acme", which begins "acmeone" in "Speakers (AcmeOne 2)". The list order decides
        // between several matching drivers.
        for (auto& driverWord : significantDriverWords (driver))
            for (auto& deviceWord : deviceWords)
                if (deviceWord.startsWith (driverWord))
                    return driver;
    }

    return {};
}

juce::String resolveDeviceName (juce::AudioIODeviceType& type, const juce::StringArray& names,
                                const juce::String& requested, bool forInput)
{
    if (forInput && requested == noInputDeviceName && type.hasSeparateInputsAndOutputs())
        return {};

    if (requested.isNotEmpty() && names.contains (requested))
        return requested;

    // A default index of -1, or one past the end of names, gives an empty name.
    const auto index = type.getDefaultDeviceIndex (forInput);
    return juce::isPositiveAndBelow (index, names.size()) ? names[index] : juce::String();
}

juce::String bufferSizeKey (const juce::String& typeName, const juce::String& deviceName)
{
    return typeName + "|" + deviceName;
}

} // namespace ostrevane::engine
