#include "te/AutomationRecordManager.h"

namespace te
{

void AutomationRecordManager::setWritingAutomation (bool shouldWrite)
{
    if (writing.exchange (shouldWrite) == shouldWrite)
        return;

    // Synchronous on the message thread, so that two quick changes give two messages.
    if (juce::MessageManager::existsAndIsCurrentThread())
        sendSynchronousChangeMessage();
    else
        sendChangeMessage();
}

} // namespace te
