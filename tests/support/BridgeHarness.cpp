/*
 * Runs a main window against a headless page inside the test process and turns the page's output
 * into parsed lines. Calls are wrapped as protocol objects and handed to the page, then the
 * message loop is pumped until a matching line appears or time runs out. Replies are found by
 * position: a call notes how many lines exist before it sends and searches only from there, so
 * lines must not be cleared while a wait is in progress.
 */
#include "support/BridgeHarness.h"

#include "base/JsonWriter.h"
#include "support/Waiting.h"

#include <algorithm>

namespace ostrevane::test
{

BridgeHarness::BridgeHarness()
{
    page = std::make_unique<platform::HeadlessPage> (-1, [this] (const std::string& line)
    {
        lines.push_back (juce::JSON::parse (juce::String::fromUTF8 (line.data(), (int) line.size())));
    }, nullptr);

    // The window receives a raw pointer to the page, so the page must exist first and outlive it.
    mainWindow = std::make_unique<MainWindow> ("Ostrevane Pro", true, page.get());

    // The page calls once it has loaded, as in the program.
    mainWindow->loadFrontend();
    pumpUntil ([this] { return page->isTakingInput(); }, 30000);
}

BridgeHarness::~BridgeHarness()
{
    // Window before page, because the window holds the raw pointer. The short pump then runs
    // messages left by the teardown while JUCE is still initialised.
    mainWindow.reset();
    page.reset();
    pump (10);
}

void BridgeHarness::pump (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

bool BridgeHarness::pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    return test::pumpUntil (done, timeoutMs);
}

bool BridgeHarness::pumpUntilLines (size_t count, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    // The count is of all lines held, not of new ones, so enough earlier lines give true without
    // pumping.
    while (lines.size() < count)
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;
        pump (1);
    }

    return true;
}

void BridgeHarness::sendLine (const juce::var& protocolObject)
{
    page->handleLine (json::toString (protocolObject, json::Layout::compact));
}

void BridgeHarness::sendCall (const juce::String& requestText, const juce::String& origin)
{
    // The juce::var made from this pointer takes shared ownership, so nothing here deletes it.
    auto* line = new juce::DynamicObject();
    line->setProperty ("call", requestText);
    if (origin.isNotEmpty())
        line->setProperty ("origin", origin);

    sendLine (juce::var (line));
}

void BridgeHarness::closeDialog (const juce::var& dialogResult)
{
    auto* line = new juce::DynamicObject();
    line->setProperty ("dialogResult", dialogResult);
    sendLine (juce::var (line));
}

juce::String BridgeHarness::waitForReply (size_t firstLine, int timeoutMs)
{
    juce::String reply = "<no reply>";

    pumpUntil ([&]
    {
        // Takes the first reply at or after firstLine without comparing ids, so overlapping calls
        // could receive each other's replies.
        for (auto i = firstLine; i < lines.size(); ++i)
            if (lines[i].hasProperty ("reply"))
            {
                reply = lines[i]["reply"].toString();
                return true;
            }

        return false;
    }, timeoutMs);

    return reply;
}

juce::String BridgeHarness::call (const juce::String& requestText, const juce::String& origin, int timeoutMs)
{
    // Noted before sending, so that a reply written during the send itself still counts as new.
    const auto before = lines.size();
    sendCall (requestText, origin);
    return waitForReply (before, timeoutMs);
}

juce::String BridgeHarness::callClosingDialog (const juce::String& requestText, const juce::var& dialogResult, int timeoutMs)
{
    const auto before = lines.size();
    sendCall (requestText, {});

    // A call refused before its dialog opens answers at once.
    const auto hasLine = [&] (const char* key)
    {
        // The start is worked out afresh on each check, since a push_back while pumping may
        // reallocate the vector and invalidate a stored iterator.
        return std::any_of (lines.begin() + (std::ptrdiff_t) before, lines.end(), [key] (const juce::var& l) { return l.hasProperty (key); });
    };

    pumpUntil ([&] { return hasLine ("dialog") || hasLine ("reply"); }, timeoutMs);

    // With a reply already there, no dialog is left to close. If neither line came, the wait below
    // can use up timeoutMs a second time.
    if (hasLine ("dialog") && ! hasLine ("reply"))
        closeDialog (dialogResult);

    return waitForReply (before, timeoutMs);
}

juce::String BridgeHarness::request (const juce::String& method, const juce::var& id, const juce::var& params)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("method", method);
    // A void id or params leaves its key out of the request altogether.
    if (! id.isVoid())
        object->setProperty ("id", id);
    if (! params.isVoid())
        object->setProperty ("params", params);
    return json::toString (juce::var (object), json::Layout::compact);
}

} // namespace ostrevane::test
