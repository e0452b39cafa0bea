#pragma once

#include "platform/http/HttpClient.h"

#include <utility>
#include <vector>

namespace ostrevane::platform
{

/** Serves https addresses from a local stand-in, for headless test runs: an address that
    begins with a mapped prefix is fetched from the prefix's target with the rest of the
    address appended, the target a "file://" folder (a missing file answers 404) or an
    "http://127.0.0.1:<port>/" address. Every other address goes to the real client. */
class MappedHttpClient final : public HttpClient
{
public:
    using Map = std::vector<std::pair<juce::String, juce::String>>;

    MappedHttpClient (HttpClient& real, Map map);

    std::unique_ptr<HttpStream> open (const HttpRequest&) override;

    /** "<https prefix>=<target>" entries separated by spaces, split at the first "=";
        entries whose prefix is not https or whose target is neither a file:// folder nor
        a loopback http address are left out. */
    static Map parse (const juce::String& text);

private:
    HttpClient& real;
    Map map;
};

} // namespace ostrevane::platform
