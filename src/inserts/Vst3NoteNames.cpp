/*
 * Asks a hosted VST3 plug-in what it calls a MIDI note, such as a drum name. The lookup goes from
 * the JUCE instance to its component, on to the unit interface, then to a program list and the
 * pitch name in it. Any step that yields nothing ends in an empty optional.
 */
#include "inserts/Vst3NoteNames.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstunits.h>

namespace ostrevane::inserts
{

namespace
{
    using namespace Steinberg;

    /** The unit information of a component, or of the controller the component is. */
    Vst::IUnitInfo* unitInfoOf (Vst::IComponent& component)
    {
        Vst::IUnitInfo* units = nullptr;

        // A successful queryInterface adds a reference, so the caller of this function must
        // release the pointer it gets.
        if (component.queryInterface (Vst::IUnitInfo::iid, (void**) &units) == kResultOk && units != nullptr)
            return units;

        Vst::IEditController* controller = nullptr;

        if (component.queryInterface (Vst::IEditController::iid, (void**) &controller) != kResultOk || controller == nullptr)
            return nullptr;

        units = nullptr;
        if (controller->queryInterface (Vst::IUnitInfo::iid, (void**) &units) != kResultOk)
            units = nullptr;

        // The unit interface holds its own reference, so the controller's can be dropped here on
        // success and failure alike.
        controller->release();
        return units;
    }

    /** The root unit's program list, or else the first list; kNoProgramListId when none. */
    Vst::ProgramListID programListOf (Vst::IUnitInfo& units)
    {
        for (int32 i = 0, n = units.getUnitCount(); i < n; ++i)
        {
            Vst::UnitInfo info {};
            if (units.getUnitInfo (i, info) == kResultOk && info.id == Vst::kRootUnitId && info.programListId != Vst::kNoProgramListId)
                return info.programListId;
        }

        Vst::ProgramListInfo list {};
        if (units.getProgramListCount() > 0 && units.getProgramListInfo (0, list) == kResultOk)
            return list.id;

        return Vst::kNoProgramListId;
    }
}

std::optional<juce::String> vst3NoteName (juce::AudioPluginInstance& instance, int note)
{
    if (note < 0 || note > 127 || instance.getPluginDescription().pluginFormatName != "VST3")
        return std::nullopt;

    struct ComponentOf final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override   { component = client.getIComponentPtr(); }
        Vst::IComponent* component = nullptr;
    } visitor;

    // The visitor's pointer stays null unless the instance presents a VST3 client.
    instance.getExtensions (visitor);
    auto* component = visitor.component;
    auto* units = component != nullptr ? unitInfoOf (*component) : nullptr;

    if (units == nullptr)
        return std::nullopt;

    std::optional<juce::String> name;
    const auto list = programListOf (*units);

    // Names are read for program index 0 of the list, whichever program is currently selected.
    if (list != Vst::kNoProgramListId && units->hasProgramPitchNames (list, 0) == kResultTrue)
    {
        Vst::String128 text {};

        if (units->getProgramPitchName (list, 0, (int16) note, text) == kResultTrue)
        {
            // Forces a terminator into the last of the 128 units, because the string constructor
            // reads up to the first zero.
            text[127] = 0;
            name = juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)));
        }
    }

    // Balances the reference from unitInfoOf; a return added above this point would have to
    // release it too.
    units->release();
    return name;
}

} // namespace ostrevane::inserts
