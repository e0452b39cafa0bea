#include "support/BridgeHarness.h"

#include "base/JsonWriter.h"
#include "support/Waiting.h"

namespace ostrevane::test
{

BridgeHarness::BridgeHarness()
{
    page = std::make_unique<platform::HeadlessPage> (-1, [this] (const std::string& line)
    {
        lines.push_back (juce::JSON::parse (juce::String::fromUTF8 (line.data(), (int) line.size())));
    }, nullptr);

    mainWindow = std::make_unique<MainWindow> ("Ostrevane Pro", true, page.get());

    // The page calls once it has loaded, as in the program.
    mainWindow->loadFrontend();
    pumpUntil ([this] { return page->isTakingInput(); }, 30000);
}

BridgeHarness::~BridgeHarness()
{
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

juce::String BridgeHarness::call (const juce::String& requestText, const juce::String& origin, int timeoutMs)
{
    auto* line = new juce::DynamicObject();
    line->setProperty ("call", requestText);
    if (origin.isNotEmpty())
        line->setProperty ("origin", origin);

    const auto before = lines.size();
    sendLine (juce::var (line));

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    for (;;)
    {
        for (auto i = before; i < lines.size(); ++i)
            if (lines[i].hasProperty ("reply"))
                return lines[i]["reply"].toString();

        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return "<no reply>";

        pump (1);
    }
}

juce::String BridgeHarness::request (const juce::String& method, const juce::var& id, const juce::var& params)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("method", method);
    if (! id.isVoid())
        object->setProperty ("id", id);
    if (! params.isVoid())
        object->setProperty ("params", params);
    return json::toString (juce::var (object), json::Layout::compact);
}

} // namespace ostrevane::test
