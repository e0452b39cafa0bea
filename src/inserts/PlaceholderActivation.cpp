/*
 * Carries an insert's saved settings across the swap from a placeholder to a newly created
 * plug-in. Everything needed is read from the placeholder first, then it is removed, and only then
 * is creation requested through the callbacks. A creation error puts a placeholder back; a record
 * marked "unavailable" stays but reports false; other records receive the automation enables and
 * parameter values, with finish called last. The bypass is carried over in all three cases.
 */
#include "inserts/PlaceholderActivation.h"
#include "base/ValueReading.h"

#include "engine/ProgramIdentifiers.h"
#include "processors/UnavailableInsertPlugin.h"

namespace ostrevane::inserts
{

using processors::UnavailableInsertPlugin;

bool replaceUnavailablePlaceholder (UnavailableInsertPlugin& placeholder, const juce::String& trackId, const juce::String& insertId,
                                    const PlaceholderActivationOps& ops)
{
    const auto saved = placeholder.getSavedInsert();
    const auto identity = saved["identity"];
    const auto stateRef = saved["externalStateRef"];
    const auto parameters = saved["parameters"];
    const auto enables = saved["automationEnabledParams"];
    // A state without the slot property passes -1 on to both create and restorePlaceholder.
    const int slot = placeholder.state.hasProperty (ids::ovSlotIndex) ? static_cast<int> (placeholder.state[ids::ovSlotIndex]) : -1;
    const bool wasBypassed = ! placeholder.isEnabled();
    const auto reason = json::textOf (placeholder.state[ids::ovUnavailableReason]);
    const auto detail = json::textOf (placeholder.state[ids::ovUnavailableDetail]);

    // The identity members go into a new object, so adding the parameters and enables leaves the
    // saved identity unchanged.
    auto* description = new juce::DynamicObject();
    if (auto* members = identity.getDynamicObject())
        for (const auto& member : members->getProperties())
            description->setProperty (member.name, member.value);

    description->setProperty ("parameters", parameters);
    if (enables.isArray())
        description->setProperty ("automationEnabledParams", enables);

    // This var holds a reference to the object, which is released on whichever return is taken.
    const juce::var keep (description);

    placeholder.setEnabled (false);
    placeholder.deleteFromParent();     // the placeholder is not used after this

    const auto result = ops.create (trackId, slot, insertId, stateRef, keep);

    // A result that is no object at all counts as a failure too.
    if (! json::isObject (result) || json::textOf (result["creationError"]).isNotEmpty())
    {
        ops.restorePlaceholder (trackId, slot, insertId, keep, stateRef, reason, detail);
        if (wasBypassed)
            ops.setBypass (insertId, true);
        return false;
    }

    if (wasBypassed)
        ops.setBypass (insertId, true);

    if (json::isObject (result["unavailable"]))
        return false;

    if (enables.isArray())
        ops.setAutomationEnabledParams (insertId, enables);

    if (auto* values = parameters.getDynamicObject())
        for (const auto& member : values->getProperties())
            ops.setParameter (insertId, member.name.toString(), member.value);

    ops.finish (insertId);
    return true;
}

} // namespace ostrevane::inserts
