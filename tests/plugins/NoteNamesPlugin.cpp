// A VST3 instrument written directly on the SDK's interfaces, without JUCE's wrapper (which
// names no notes): one object is its component, its audio processor, its edit controller
// and its unit information, and its one program list names a few of its notes, as a drum
// instrument names its kit. It makes silence.
#define INIT_CLASS_IID
#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstunits.h>
#include <pluginterfaces/gui/iplugview.h>

#include <atomic>
#include <cstring>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{
    // The factory's one class ID: getClassInfo hands it to the host and createInstance compares
    // the host's request with it, so both must go on using this constant.
    const FUID classId (0x4f764e6e, 0x4e616d65, 0x73546573, 0x74506c67);   // 'OvNn' 'Name' 'sTes' 'tPlg'
    // getUnitInfo ties the root unit to the program list by this ID, and the name methods refuse
    // any other list.
    constexpr ProgramListID kitList = 1;

    /** The named notes: note number and name (ASCII). */
    struct NamedNote { int16 pitch; const char* name; };
    // The tab and the leading, doubled and trailing spaces belong to the data and reach the host
    // unchanged. A pitch should appear once, because the lookup stops at the first match.
    constexpr NamedNote namedNotes[] = { { 36, "Kick" }, { 38, "Snare" }, { 42, "Closed\tHi-Hat" }, { 46, "Open Hi-Hat" },
                                         { 49, "  Crash  Cymbal " } };

    // Widens one byte at a time, which is right for ASCII only: a multi-byte UTF-8 character would
    // come out as several wrong ones. The array parameter is really a pointer, so the caller must
    // supply room for 128 characters.
    void copyAscii (String128 target, const char* text)
    {
        // Stopping at 127 keeps the last of the 128 places for the terminator. "Kick" fills places
        // 0 to 3 and the zero goes to 4.
        int i = 0;
        for (; text[i] != 0 && i < 127; ++i)
            target[i] = (char16) text[i];
        target[i] = 0;
    }

    void copyAscii8 (char8* target, size_t size, const char* text)
    {
        // strncpy writes no terminator when the text fills the space, hence the explicit zero in
        // the last byte. The size must be at least 1, or size - 1 would wrap round.
        std::strncpy (target, text, size - 1);
        target[size - 1] = 0;
    }

    // Each of the four interfaces derives from FUnknown, so the object holds several FUnknown
    // bases, but one set of overrides and one reference count serve them all. A reference taken
    // through any interface keeps the whole object alive.
    class NoteNamesInstrument final : public IComponent,
                                      public IAudioProcessor,
                                      public IEditController,
                                      public IUnitInfo
    {
    public:
        // FUnknown
        tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
        {
            // FUnknown and IPluginBase are reachable by more than one path, so both are answered
            // through IComponent. That also gives the same FUnknown pointer on every query. The
            // casts matter: each interface sits at its own address inside the object, and a void
            // pointer cannot be adjusted later.
            if (FUnknownPrivate::iidEqual (iid, FUnknown::iid) || FUnknownPrivate::iidEqual (iid, IComponent::iid)
                 || FUnknownPrivate::iidEqual (iid, IPluginBase::iid))
                *obj = static_cast<IComponent*> (this);
            else if (FUnknownPrivate::iidEqual (iid, IAudioProcessor::iid))
                *obj = static_cast<IAudioProcessor*> (this);
            else if (FUnknownPrivate::iidEqual (iid, IEditController::iid))
                *obj = static_cast<IEditController*> (this);
            else if (FUnknownPrivate::iidEqual (iid, IUnitInfo::iid))
                *obj = static_cast<IUnitInfo*> (this);
            else
            {
                *obj = nullptr;
                // A refused query must not add a reference, since the caller gets no pointer to
                // release.
                return kNoInterface;
            }

            // The returned pointer carries its own reference, which the caller gives back with
            // release.
            addRef();
            return kResultOk;
        }

        uint32 PLUGIN_API addRef() override   { return ++references; }

        uint32 PLUGIN_API release() override
        {
            // The new count is kept in a local because the member is gone after the delete, and
            // because another thread could change it between two reads.
            const auto left = --references;
            if (left == 0)
                delete this;
            return left;
        }

        // IPluginBase (shared by the component and the controller)
        tresult PLUGIN_API initialize (FUnknown*) override   { return kResultOk; }
        // initialize acquires nothing, so there is nothing to undo here, whichever interface the
        // host calls it through.
        tresult PLUGIN_API terminate() override              { return kResultOk; }

        // IComponent
        tresult PLUGIN_API getControllerClassId (TUID) override   { return kNotImplemented; }
        tresult PLUGIN_API setIoMode (IoMode) override             { return kResultOk; }

        // Stereo audio out and events in are the two pairs that have a bus; getBusInfo relies on
        // this answer to refuse the others.
        int32 PLUGIN_API getBusCount (MediaType type, BusDirection dir) override
        {
            return (type == kAudio && dir == kOutput) || (type == kEvent && dir == kInput) ? 1 : 0;
        }

        tresult PLUGIN_API getBusInfo (MediaType type, BusDirection dir, int32 index, BusInfo& bus) override
        {
            // An event output, for example, has a count of 0 and is refused even at index 0.
            if (index != 0 || getBusCount (type, dir) == 0)
                return kInvalidArgument;

            // Clears the whole struct first, so the caller's old contents do not survive in it.
            bus = {};
            bus.mediaType = type;
            bus.direction = dir;
            // For an event bus the count means MIDI channels, hence 16. The 2 for audio must agree
            // with the stereo arrangement reported by getBusArrangement.
            bus.channelCount = type == kAudio ? 2 : 16;
            copyAscii (bus.name, type == kAudio ? "Out" : "MIDI In");
            bus.busType = kMain;
            bus.flags = BusInfo::kDefaultActive;
            return kResultOk;
        }

        tresult PLUGIN_API getRoutingInfo (RoutingInfo&, RoutingInfo&) override       { return kNotImplemented; }
        tresult PLUGIN_API activateBus (MediaType, BusDirection, int32, TBool) override { return kResultOk; }
        tresult PLUGIN_API setActive (TBool) override                                  { return kResultOk; }
        tresult PLUGIN_API setState (IBStream*) override                               { return kResultOk; }
        // There is no state to keep: success is reported with nothing written, and setState
        // likewise reads nothing.
        tresult PLUGIN_API getState (IBStream*) override                               { return kResultOk; }

        // IAudioProcessor
        tresult PLUGIN_API setBusArrangements (SpeakerArrangement*, int32 numIns, SpeakerArrangement* outs, int32 numOuts) override
        {
            // The count is tested before outs[0] is read, so an empty array is never touched. Any
            // input bus, or an output other than stereo, is refused.
            return numIns == 0 && numOuts == 1 && outs[0] == SpeakerArr::kStereo ? kResultTrue : kResultFalse;
        }

        tresult PLUGIN_API getBusArrangement (BusDirection dir, int32 index, SpeakerArrangement& arrangement) override
        {
            if (dir != kOutput || index != 0)
                return kInvalidArgument;
            arrangement = SpeakerArr::kStereo;
            return kResultOk;
        }

        // process writes through channelBuffers32 alone, so accepting 64-bit samples here would
        // need a second path there.
        tresult PLUGIN_API canProcessSampleSize (int32 size) override   { return size == kSample32 ? kResultTrue : kResultFalse; }
        uint32 PLUGIN_API getLatencySamples() override                   { return 0; }
        tresult PLUGIN_API setupProcessing (ProcessSetup&) override      { return kResultOk; }
        tresult PLUGIN_API setProcessing (TBool) override                { return kResultOk; }
        uint32 PLUGIN_API getTailSamples() override                      { return kNoTail; }

        tresult PLUGIN_API process (ProcessData& data) override
        {
            // The host's buffers may hold old data, so silence has to be written. A missing
            // channel array or channel pointer is skipped, and a block of zero samples clears
            // nothing. Incoming events are not read.
            for (int32 b = 0; b < data.numOutputs; ++b)
                for (int32 c = 0; c < data.outputs[b].numChannels; ++c)
                    if (auto* out = data.outputs[b].channelBuffers32 != nullptr ? data.outputs[b].channelBuffers32[c] : nullptr)
                        std::memset (out, 0, sizeof (float) * (size_t) data.numSamples);

            return kResultOk;
        }

        // IEditController: no parameters, no view.
        tresult PLUGIN_API setComponentState (IBStream*) override                               { return kResultOk; }
        // With a count of 0 there is no valid parameter index or ID, which is why the lookups
        // below refuse whatever they are given.
        int32 PLUGIN_API getParameterCount() override                                           { return 0; }
        tresult PLUGIN_API getParameterInfo (int32, ParameterInfo&) override                    { return kInvalidArgument; }
        tresult PLUGIN_API getParamStringByValue (ParamID, ParamValue, String128) override      { return kInvalidArgument; }
        tresult PLUGIN_API getParamValueByString (ParamID, TChar*, ParamValue&) override        { return kInvalidArgument; }
        ParamValue PLUGIN_API normalizedParamToPlain (ParamID, ParamValue v) override           { return v; }
        ParamValue PLUGIN_API plainParamToNormalized (ParamID, ParamValue v) override           { return v; }
        ParamValue PLUGIN_API getParamNormalized (ParamID) override                             { return 0.0; }
        tresult PLUGIN_API setParamNormalized (ParamID, ParamValue) override                    { return kInvalidArgument; }
        tresult PLUGIN_API setComponentHandler (IComponentHandler*) override                    { return kResultOk; }
        IPlugView* PLUGIN_API createView (FIDString) override                                   { return nullptr; }

        // IUnitInfo: the root unit, with the kit as its program list.
        int32 PLUGIN_API getUnitCount() override   { return 1; }

        tresult PLUGIN_API getUnitInfo (int32 index, UnitInfo& info) override
        {
            if (index != 0)
                return kInvalidArgument;
            info.id = kRootUnitId;
            info.parentUnitId = kNoParentUnitId;
            copyAscii (info.name, "Kit");
            // This link is what leads a host from the unit to the kit, and from there to the note
            // names.
            info.programListId = kitList;
            return kResultOk;
        }

        int32 PLUGIN_API getProgramListCount() override   { return 1; }

        tresult PLUGIN_API getProgramListInfo (int32 index, ProgramListInfo& info) override
        {
            if (index != 0)
                return kInvalidArgument;
            info.id = kitList;
            copyAscii (info.name, "Kits");
            // One program makes 0 the only valid program index, the same rule that the name
            // methods below check.
            info.programCount = 1;
            return kResultOk;
        }

        tresult PLUGIN_API getProgramName (ProgramListID list, int32 program, String128 name) override
        {
            if (list != kitList || program != 0)
                return kInvalidArgument;
            copyAscii (name, "Standard Kit");
            return kResultOk;
        }

        tresult PLUGIN_API getProgramInfo (ProgramListID, int32, Vst::CString, String128) override   { return kNotImplemented; }

        tresult PLUGIN_API hasProgramPitchNames (ProgramListID list, int32 program) override
        {
            // Answers for the program as a whole; which notes have names comes out only when
            // getProgramPitchName is asked pitch by pitch.
            return list == kitList && program == 0 ? kResultTrue : kResultFalse;
        }

        tresult PLUGIN_API getProgramPitchName (ProgramListID list, int32 program, int16 pitch, String128 name) override
        {
            // A wrong list or program is an invalid argument, while a valid program with no name
            // for the pitch gives kResultFalse, so a host can tell the two apart.
            if (list != kitList || program != 0)
                return kInvalidArgument;

            // Pitch 42 matches the third entry and copies "Closed\tHi-Hat". Pitch 37 matches none,
            // so the loop ends and the name buffer is left as it was.
            for (const auto& n : namedNotes)
                if (n.pitch == pitch)
                {
                    copyAscii (name, n.name);
                    return kResultTrue;
                }

            return kResultFalse;
        }

        UnitID PLUGIN_API getSelectedUnit() override                                     { return kRootUnitId; }
        tresult PLUGIN_API selectUnit (UnitID) override                                  { return kResultOk; }
        tresult PLUGIN_API getUnitByBus (MediaType, BusDirection, int32, int32, UnitID& unit) override
        {
            // With a single unit, every bus and channel belongs to the root.
            unit = kRootUnitId;
            return kResultOk;
        }
        tresult PLUGIN_API setUnitProgramData (int32, int32, IBStream*) override       { return kNotImplemented; }

    private:
        // Starts at 1, the creator's own reference, which createInstance drops once the host has
        // its own.
        std::atomic<uint32> references { 1 };
    };

    // The one Factory is a static object, so its lifetime does not depend on reference counts.
    class Factory final : public IPluginFactory
    {
    public:
        tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
        {
            if (FUnknownPrivate::iidEqual (iid, FUnknown::iid) || FUnknownPrivate::iidEqual (iid, IPluginFactory::iid))
            {
                *obj = this;
                return kResultOk;
            }

            *obj = nullptr;
            return kNoInterface;
        }

        // A constant count means that release can never reach zero and delete a static object. For
        // the same reason queryInterface above hands out the pointer without calling addRef.
        uint32 PLUGIN_API addRef() override    { return 1; }
        uint32 PLUGIN_API release() override   { return 1; }

        tresult PLUGIN_API getFactoryInfo (PFactoryInfo* info) override
        {
            *info = PFactoryInfo ("Ostrevane Tests", "", "", PFactoryInfo::kUnicode);
            return kResultOk;
        }

        int32 PLUGIN_API countClasses() override   { return 1; }

        tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override
        {
            if (index != 0)
                return kInvalidArgument;

            classId.toTUID (info->cid);
            info->cardinality = PClassInfo::kManyInstances;
            // The category is what marks the class as an audio processor to hosts. The controller
            // has no class of its own, as the component object answers for it.
            copyAscii8 (info->category, sizeof (info->category), kVstAudioEffectClass);
            copyAscii8 (info->name, sizeof (info->name), "OstrevaneTestNoteNames");
            return kResultOk;
        }

        tresult PLUGIN_API createInstance (FIDString cid, FIDString iid, void** obj) override
        {
            // cid is typed as a string but holds the 16 raw bytes of an ID, so it is compared as
            // bytes. The null test has to come first because the comparison reads through the
            // pointer.
            if (cid == nullptr || ! FUnknownPrivate::iidEqual (cid, classId.toTUID()))
            {
                *obj = nullptr;
                return kNoInterface;
            }

            auto* instance = new NoteNamesInstrument();
            const auto result = instance->queryInterface (iid, obj);
            // The new object starts at 1. A granted query makes it 2 and this release leaves 1,
            // the host's. A refused query leaves 1, so this release deletes the object and obj
            // stays null; neither path leaks.
            instance->release();
            return result;
        }
    };
}

extern "C"
{
    // Hosts on Linux look these functions up by name, so they need C linkage and default
    // visibility even when the build hides symbols.
    __attribute__ ((visibility ("default"))) bool ModuleEntry (void*)   { return true; }
    __attribute__ ((visibility ("default"))) bool ModuleExit()          { return true; }

    __attribute__ ((visibility ("default"))) IPluginFactory* PLUGIN_API GetPluginFactory()
    {
        // Built on the first call and kept until the module goes, so every caller gets the same
        // pointer.
        static Factory factory;
        return &factory;
    }
}
