/*
 * Tests how the plug-in manager registers type strings, creates plug-ins from a type or a state,
 * decides where scanning runs, and takes over plug-in formats made ahead of the engine. The first
 * three tests share the fixture's engine and edit, and create mostly through the edit's plug-in
 * cache, which hands the request on by type string. The scanning and format tests build their own
 * engines, because the behaviour object, stored settings and advance formats must be in place
 * before or around construction. There the scratch home and JUCE initialiser are declared first,
 * so that they outlive the engine.
 */
#include "PluginFixture.h"

#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"
#include "te/plugins/FormatsInAdvance.h"
#include "te/plugins/LevelMeterPlugin.h"
#include "te/plugins/VolumeAndPanPlugin.h"

#include <functional>

namespace
{
using namespace te;
using te::test::PluginFixture;

/** A program processor registered under its own type. */
struct ChannelPanPlugin : Plugin
{
    static const char* xmlTypeName;
    explicit ChannelPanPlugin (PluginCreationInfo info) : Plugin (info) { addParam ("depth", "Depth", { 0.0f, 1.0f }); }
    // The listeners are told here, while the object is still a whole ChannelPanPlugin; by the time
    // the base destructor runs, the derived part is gone.
    ~ChannelPanPlugin() override { notifyListenersOfDeletion(); }
};

const char* ChannelPanPlugin::xmlTypeName = "channelpan";

// Takes its type string from the caller, so a test can offer the manager strings other than
// ChannelPanPlugin::xmlTypeName, while still making that class.
struct CountingType : PluginManager::BuiltInType
{
    // The counter is held by reference and stays the caller's: nothing may be created through this
    // type once that variable is out of scope.
    explicit CountingType (juce::String t, int& c) : BuiltInType (std::move (t)), count (c) {}
    Plugin::Ptr create (PluginCreationInfo info) override   { ++count; return new ChannelPanPlugin (info); }
    int& count;
};

/** Stands in for the hosting code's "vst" type. */
struct FakeExternal : Plugin
{
    static const char* xmlTypeName;
    explicit FakeExternal (PluginCreationInfo i) : Plugin (i) {}
};

const char* FakeExternal::xmlTypeName = "vst";

using PluginManagerTest = PluginFixture;

TEST_F (PluginManagerTest, ARegisteredTypeIsCreatedByItsExactTypeString)
{
    auto& manager = engine.getPluginManager();
    // Has to come before the creation below, since a type string the manager has not been told
    // about yields no plug-in.
    ASSERT_TRUE (manager.createBuiltInType<ChannelPanPlugin>());

    auto made = edit->getPluginCache().createNewPlugin ("channelpan", {});
    ASSERT_NE (dynamic_cast<ChannelPanPlugin*> (made.get()), nullptr);
    EXPECT_TRUE (made->itemID.isValid());
    EXPECT_EQ (made->state.getParent().isValid(), false) << "created, not placed";
    // The cache finds the plug-in by its ID although its state has no parent, so lookup does not
    // depend on being placed in a track.
    EXPECT_EQ (edit->getPluginCache().getPluginFor (made->itemID), made);

    EXPECT_EQ (edit->getPluginCache().createNewPlugin ("CHANNELPAN", {}), nullptr);
    EXPECT_FALSE (manager.createBuiltInType<ChannelPanPlugin>()) << "second registration of the same string";

    int count = 0;
    // The string decides, not the class of the registration object: a different BuiltInType is
    // refused for a string that is taken. The unique_ptr is moved in either way, so a refused
    // object does not come back to the caller.
    EXPECT_FALSE (manager.createBuiltInType (std::make_unique<CountingType> ("channelpan", count)));
    EXPECT_TRUE (manager.createBuiltInType (std::make_unique<CountingType> ("ChannelPan", count))) << "case-sensitive";
    EXPECT_FALSE (manager.createBuiltInType (std::make_unique<CountingType> ("", count)));
    EXPECT_FALSE (manager.createBuiltInType (nullptr));

    // The engine's own types come first, the program's follow in registration order.
    auto names = manager.getBuiltInTypeNames();
    names.removeString ("vst");     // the hosting code's, registered with the engine's
    // Only accepted registrations appear: the repeated "channelpan", the empty string and the null
    // pointer above have left no entry.
    EXPECT_EQ (names, juce::StringArray ({ "volume", "level", "auxsend", "auxreturn", "channelpan", "ChannelPan" }))
        << manager.getBuiltInTypeNames().joinIntoString (",");
}

TEST_F (PluginManagerTest, CreationByStateFollowsTheTypeProperty)
{
    // isRightClass stays empty in the rows that expect no plug-in, as it is called only when one
    // was made. An empty std::function throws when it is called.
    struct Case { const char* type; bool made; std::function<bool (Plugin*)> isRightClass; };
    const Case cases[] = {
        { "volume",    true,  [] (Plugin* p) { return dynamic_cast<VolumeAndPanPlugin*> (p) != nullptr; } },
        { "level",     true,  [] (Plugin* p) { return dynamic_cast<LevelMeterPlugin*> (p) != nullptr; } },
        { "auxsend",   true,  [] (Plugin* p) { return dynamic_cast<AuxSendPlugin*> (p) != nullptr; } },
        { "auxreturn", true,  [] (Plugin* p) { return dynamic_cast<AuxReturnPlugin*> (p) != nullptr; } },
        { "Volume",    false, {} },
        { "rack",      false, {} },
        { "",          false, {} },
    };

    for (const auto& c : cases)
    {
        // The state carries nothing but the type, so the ID checked below must have been added
        // during creation.
        juce::ValueTree state (IDs::PLUGIN, { { IDs::type, c.type } });
        auto p = edit->getPluginCache().createNewPlugin (state);
        EXPECT_EQ (p != nullptr, c.made) << c.type;

        if (p != nullptr)
        {
            EXPECT_TRUE (c.isRightClass (p.get())) << c.type;
            EXPECT_TRUE (p->itemID.isValid()) << "a state without an id is given one";
        }
    }

    // Asks the manager directly, with a type that is valid in itself, so the node's own name is
    // the sole reason for the refusal.
    EXPECT_EQ (engine.getPluginManager().createNewPlugin (*edit, juce::ValueTree ("NOTPLUGIN", { { IDs::type, "volume" } }), false), nullptr);
}

TEST_F (PluginManagerTest, AHostedPluginStateGetsTheDescriptionLayout)
{
    auto& manager = engine.getPluginManager();

    // The hosting code registers "vst" with the engine; without it a stand-in does.
    if (! manager.getBuiltInTypeNames().contains ("vst"))
    {
        ASSERT_TRUE (manager.createBuiltInType<FakeExternal>());
    }

    EXPECT_FALSE (manager.createBuiltInType<FakeExternal>()) << "\"vst\" is taken once";

    juce::PluginDescription desc;
    desc.name = "Gain";
    desc.manufacturerName = "Test Co";
    desc.fileOrIdentifier = "/plugins/Gain.vst3";
    desc.pluginFormatName = "VST3";
    // The two IDs get different values so that a swap would show: uniqueId is kept under uniqueId,
    // deprecatedUid under uid.
    desc.uniqueId = 0x1A2B;
    desc.deprecatedUid = 0xC0DE;

    auto p = edit->getPluginCache().createNewPlugin ("vst", desc);
    ASSERT_NE (p, nullptr);

    const auto& s = p->state;
    EXPECT_EQ (s[IDs::type].toString(), "vst");
    // IDs are stored as lower-case hexadecimal text without a prefix, so 0x1A2B becomes "1a2b" and
    // not the decimal 6699.
    EXPECT_EQ (s[IDs::uniqueId].toString(), "1a2b");
    EXPECT_EQ (s[IDs::uid].toString(), "c0de");
    EXPECT_EQ (s[IDs::filename].toString(), "/plugins/Gain.vst3");
    EXPECT_EQ (s[IDs::name].toString(), "Gain");
    EXPECT_EQ (s[IDs::manufacturer].toString(), "Test Co");
    EXPECT_EQ (s[IDs::format].toString(), "VST3");
}

// Gives a fixed answer to the one question the scanning test varies; the other behaviour calls
// keep the base class's answers.
struct ScanBehaviour : EngineBehaviour
{
    explicit ScanBehaviour (bool b) : canScan (b) {}
    bool canScanPluginsOutOfProcess() override   { return canScan; }
    bool canScan;
};

TEST (PluginManagerScanning, SeparateProcessNeedsTheBehaviourAndTheSetting)
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;

    // A void setting means that the property is absent, which is different from a stored false:
    // absent counts as on.
    struct Case { bool behaviourAllows; juce::var setting; bool expected; };
    const Case cases[] = {
        { true,  {},    true },     // the setting defaults to on
        { true,  true,  true },
        { true,  false, false },
        { false, {},    false },
        { false, true,  false },
    };

    for (const auto& c : cases)
    {
        // Each row needs a new engine, because the behaviour is handed over in the constructor.
        Engine engine { nullptr, nullptr, std::make_unique<ScanBehaviour> (c.behaviourAllows) };

        // The scratch home is shared by all the rows, so a stored value could still be there for
        // the next engine. The fourth row follows one that stored false, and has to remove it to
        // test the default.
        if (c.setting.isVoid())
            engine.getPropertyStorage().removeProperty (SettingID::useSeparateProcessForScanning);
        else
            engine.getPropertyStorage().setProperty (SettingID::useSeparateProcessForScanning, c.setting);

        EXPECT_EQ (engine.getPluginManager().usesSeparateProcessForScanning(), c.expected)
            << c.behaviourAllows << " " << c.setting.toString();
        // The outcome and the timeout start the same in each row, whatever the behaviour and the
        // setting say.
        EXPECT_EQ (engine.getPluginManager().lastScanOutcome.load(), 0);
        EXPECT_EQ (engine.getPluginManager().scanTimeoutMs.load(), 30000.0);
    }
}

TEST (PluginManagerFormats, Vst3IsAvailableForHosting)
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    Engine engine { nullptr, nullptr, nullptr };

    juce::StringArray names;
    for (auto* f : engine.getPluginManager().pluginFormatManager.getFormats())
        names.add (f->getName());

    EXPECT_TRUE (names.contains ("VST3")) << names.joinIntoString (",").toStdString();
    // Both functions have to be set by constructing the engine alone, with no further setup by the
    // program.
    EXPECT_NE (engine.getPluginManager().createPluginInstance, nullptr);
    EXPECT_NE (engine.getPluginManager().releasePluginInstance, nullptr);
}

// The program starts the formats (LV2's reading every bundle) before the engine exists;
// the engine's plug-in manager takes them, the same formats in the same order as it
// would make, and they are handed over once.
TEST (PluginManagerFormats, FormatsMadeInAdvanceGoToTheFirstEngineInTheDefaultOrder)
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;

    const auto namesOf = [] (const juce::Array<juce::AudioPluginFormat*>& formats)
    {
        juce::StringArray names;
        for (auto* f : formats)
            names.add (f->getName());
        return names;
    };

    // The reference is built the ordinary way, and its order is the one that the engine's list
    // must match.
    juce::AudioPluginFormatManager reference;
    reference.addDefaultFormats();

    // JUCE's LV2 format writes the bundle descriptions it loads into a folder of the
    // temporary folder, removed when the format goes.
    const auto lv2DescriptionFolders = []
    {
        // Looks at the top level of the temporary folder only, and counts a "temp_" folder only if
        // it holds core.lv2, so temporary folders of other kinds do not disturb the result.
        int count = 0;
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File::getSpecialLocation (juce::File::tempDirectory),
                                                                false, "temp_*", juce::File::findDirectories))
            count += entry.getFile().getChildFile ("core.lv2").isDirectory() ? 1 : 0;
        return count;
    };
    // Taken after the reference has made its formats, so a folder of its own is already in this
    // number and only those made from here on show as a difference.
    const auto foldersBefore = lv2DescriptionFolders();

    formatsinadvance::start();
    // A second start must not make a second set; the folder count inside the scope below would
    // then rise by more than one.
    formatsinadvance::start();

    {
        // The inner scope ends the engine, and with it the formats it took, before the folders are
        // counted for the last time.
        Engine engine { nullptr, nullptr, nullptr };
        EXPECT_EQ (namesOf (engine.getPluginManager().pluginFormatManager.getFormats()), namesOf (reference.getFormats()));
        EXPECT_TRUE (formatsinadvance::take().empty()) << "the engine left the formats made in advance";

        // Each format taken answers as the one it stands for, once the worker has made it.
        for (int i = 0; i < reference.getNumFormats(); ++i)
        {
            auto* taken = engine.getPluginManager().pluginFormatManager.getFormat (i);
            EXPECT_EQ (taken->getDefaultLocationsToSearch().toString(), reference.getFormat (i)->getDefaultLocationsToSearch().toString());
            EXPECT_EQ (taken->canScanForPlugins(), reference.getFormat (i)->canScanForPlugins());
            EXPECT_EQ (taken->fileMightContainThisPluginType ("/usr/lib/lv2/mda.lv2"), reference.getFormat (i)->fileMightContainThisPluginType ("/usr/lib/lv2/mda.lv2"));
        }

        // Counted after the loop, since a format that has answered has been made by the worker.
        // Earlier, the folder might not have been there yet.
        EXPECT_EQ (lv2DescriptionFolders(), foldersBefore + 1);
    }

    // The engine's formats were the only owners of the one made in advance: the process
    // ends without static destructors, and a folder left here would be left on disk.
    EXPECT_EQ (lv2DescriptionFolders(), foldersBefore);

    // A later engine makes its own.
    Engine later { nullptr, nullptr, nullptr };
    // Nothing is left to take by now, so this engine has to fall back to making the default
    // formats, in the same order.
    EXPECT_EQ (namesOf (later.getPluginManager().pluginFormatManager.getFormats()), namesOf (reference.getFormats()));
}

} // namespace
