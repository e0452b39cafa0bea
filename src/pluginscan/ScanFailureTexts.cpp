/*
 * Keeps the failure texts of all scanners in one process-wide map behind a single mutex. A
 * scanner's address serves only as a key and is not dereferenced here, so its entry stays until
 * forgetScanFailures erases it.
 */
#include "pluginscan/ScanFailureTexts.h"

#include <map>
#include <mutex>

namespace ostrevane::pluginscan
{

namespace
{
    /** Written by scan threads, read by insert creation on the message thread: one lock. */
    struct Failures
    {
        std::mutex lock;
        std::map<const PluginScanner*, juce::StringPairArray> byScanner;   // keys ignore case
    };

    Failures& failures()
    {
        static Failures f;
        return f;
    }
}

juce::StringPairArray scanFailureTexts (const PluginScanner& scanner)
{
    auto& f = failures();
    const std::lock_guard guard (f.lock);
    const auto found = f.byScanner.find (&scanner);
    // The copy is made while the lock is held, so the caller can read it while a scan adds more.
    return found != f.byScanner.end() ? found->second : juce::StringPairArray();
}

void noteScanFailure (const PluginScanner& scanner, const juce::String& file, const juce::String& userText)
{
    auto& f = failures();
    const std::lock_guard guard (f.lock);
    // The first failure creates the scanner's entry; a repeated failure of a file replaces its
    // text.
    f.byScanner[&scanner].set (file, userText);
}

void forgetScanFailures (const PluginScanner& scanner)
{
    auto& f = failures();
    const std::lock_guard guard (f.lock);
    f.byScanner.erase (&scanner);
}

} // namespace ostrevane::pluginscan
