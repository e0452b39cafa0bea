#include "services/AuthManager.h"

namespace ostrevane
{
namespace
{
    juce::var successResult()
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        return juce::var (result);
    }
}

juce::var AuthManager::getStoredState() const
{
    const std::lock_guard guard (lock);
    return record.isObject() ? record : juce::var (new juce::DynamicObject());
}

juce::var AuthManager::saveState (const juce::var& params)
{
    const std::lock_guard guard (lock);
    // A deep copy: the page's params object must not change the stored record later.
    record = params.clone();
    signedOut = false;
    return successResult();
}

juce::var AuthManager::clearState (const juce::var&)
{
    const std::lock_guard guard (lock);
    record = juce::var();
    signedOut = true;
    return successResult();
}

bool AuthManager::wasSignedOut() const
{
    const std::lock_guard guard (lock);
    return signedOut;
}

void AuthManager::startGoogleOAuth (const juce::String& clientId, std::function<void (const juce::var&)> completion)
{
    juce::ignoreUnused (clientId);

    if (completion == nullptr)
        return;

    juce::MessageManager::callAsync ([completion = std::move (completion)]
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("error", "Failed to start local server");
        completion (juce::var (result));
    });
}

} // namespace ostrevane
