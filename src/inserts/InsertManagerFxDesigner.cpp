/*
 * Carries the chain and the chat messages of one FX Designer insert between the bridge's juce::var
 * values and the designer's JSON text. Each of the four methods looks the insert up afresh by id,
 * so no pointer is held between calls. The getters answer an empty array when there is no such
 * designer; the setters report the failure instead.
 */
#include "inserts/InsertManager.h"
#include "base/JsonReader.h"

#include "processors/fxdesigner/OstrevaneFxDesigner.h"

// The FX Designer's chain and conversation as the bridge reads and writes them.

namespace ostrevane::inserts
{

using processors::OstrevaneFxDesigner;

namespace
{
    // Null also for an insert of another type, so callers need just one check.
    OstrevaneFxDesigner* findDesigner (const InsertManager& inserts, const juce::String& insertId)
    {
        return dynamic_cast<OstrevaneFxDesigner*> (inserts.findInsert (insertId));
    }

    juce::var refusal (const juce::String& error)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("ok", false);
        o->setProperty ("error", error);
        return juce::var (o);
    }

    juce::var emptyArray()      { return juce::Array<juce::var>(); }
}

juce::var InsertManager::getFxDesignerChain (const juce::String& insertId)
{
    if (auto* designer = findDesigner (*this, insertId))
        return json::parseOrVoid (designer->describeCurrentChain());

    return emptyArray();
}

juce::var InsertManager::setFxDesignerChain (const juce::String& insertId, const juce::var& chain)
{
    auto* designer = findDesigner (*this, insertId);

    if (designer == nullptr)
        return refusal ("FX Designer insert not found");

    // A missing chain writes as null, which the parser refuses like any non-array.
    juce::String error;
    if (! designer->setChainJson (juce::JSON::toString (chain, false, 15), error, false))
        return refusal (error);

    // Answers the chain as the designer now describes it, not the value that was sent, so the
    // caller can replace its own copy with this one.
    return json::parseOrVoid (designer->describeCurrentChain());
}

juce::var InsertManager::getFxDesignerChat (const juce::String& insertId)
{
    if (auto* designer = findDesigner (*this, insertId))
        return json::parseOrVoid (designer->getChatJson());

    return emptyArray();
}

bool InsertManager::setFxDesignerChat (const juce::String& insertId, const juce::var& messages)
{
    auto* designer = findDesigner (*this, insertId);

    if (designer == nullptr)
        return false;

    designer->setChatJson (juce::JSON::toString (messages, false, 15));
    return true;
}

} // namespace ostrevane::inserts
