/*
 * Checks the store that downloads, describes and loads instruments in the background, together
 * with its naming helpers. StoreTest gives each test its own store, content root and fake
 * downloader; install() or checkContent() starts a job, the downloader puts files in place, and
 * the status callback appends to events. Jobs end later, so a test pumps through settles() or
 * pumpUntil() before it looks at the result. The tests cover refusals, parallel installs, replaced
 * zones, failures, a job that throws and shutdown.
 */
#include "SampleContentFiles.h"
#include "instruments/SampleInstrumentStore.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

using namespace ostrevane::instruments;
using namespace ostrevane::test;

namespace
{
    struct Event
    {
        juce::String id;
        ContentStatus status;
    };

    /** A store of its own over a scratch content root, with a downloader that copies a
        prepared WAV file (or answers what the test says) and a record of every status. */
    struct StoreTest : ::testing::Test
    {
        // Declared first so that JUCE's message loop exists before the store is made and is taken
        // down after it has gone.
        juce::ScopedJuceInitialiser_GUI juce;
        ScratchFolder scratch;
        juce::File root = scratch.file ("Content/Instruments");
        juce::File source = scratch.file ("source.wav");
        std::unique_ptr<SampleInstrumentStore> store = SampleInstrumentStore::createForTesting();
        std::vector<Event> events;
        // Atomic because the downloader runs on load workers, and several installs can call it at
        // once.
        std::atomic<int> downloads { 0 };
        // While this holds an object, the downloader answers it and writes no file. Set it before
        // install(), since the job reads it from a worker.
        juce::var failure;

        StoreTest()
        {
            writeWav (source, 4800);
            // The root, callback and downloader are in place before a test can start a job, as
            // jobs make use of all three.
            store->setContentRoot (root);
            store->setStatusCallback ([this] (const juce::String& id, const ContentStatus& s) { events.push_back ({ id, s }); });
            store->setDownloader ([this] (const juce::String&, const juce::File& target, SampleInstrumentStore::ProgressCallback progress)
            {
                ++downloads;

                if (failure.isObject())
                    return failure;

                progress (10, 100);
                progress (100, 100);

                // A .flac target needs real FLAC data, so it is written anew; copying the WAV
                // bytes would give the file the wrong content for its name.
                if (target.hasFileExtension ("flac") && source.getSize() > 0)
                    writeWav (target, 4800);
                else
                    source.copyFileTo (target);
                auto* ok = new juce::DynamicObject();
                ok->setProperty ("success", true);
                return juce::var (ok);
            });
        }

        // The callback and the downloader use members declared after the store, which are
        // destroyed before it. The jobs must therefore have ended while the whole fixture still
        // exists; shutdown() alone does not wait for them.
        ~StoreTest() override
        {
            store->shutdown();
            pumpUntil ([this] { return ! store->isBusy(); });
        }

        /** Until the store's entry has settled and a delivery has told of it (a delivery
            reports the entry as it is when it arrives). */
        bool settles (const juce::String& id)
        {
            // An unknown state passes this test as well, which is why settles() also asks for a
            // delivered event.
            auto settled = [] (ContentState s) { return s != ContentState::checking && s != ContentState::downloading; };

            return pumpUntil ([this, id, settled]
            {
                // Looks at the last event alone, so it suits a test with one instrument in
                // progress. With several, the last event may belong to another id.
                return settled (store->getStatus (id).state) && ! events.empty() && events.back().id == id
                    && settled (events.back().status.state);
            });
        }

        static juce::var definition (const juce::String& json)   { return juce::JSON::parse (json); }

        const juce::var piano = definition (R"({"zones": [{"url": "https://example.com/a.wav", "note": 60}]})");
        // The first zone has no revision and is named after its address; the second is named after
        // its revision "r1". That gives both kinds of file name in one install.
        const juce::var twoZones = definition (R"({"zones": [{"url": "https://example.com/a.wav", "note": 60},
                                                             {"url": "https://example.com/piano/c4.flac?sig=1", "note": 72, "revision": "r1"}]})");
    };
}

TEST (SampleContentNames, HashesAndExtensions)
{
    EXPECT_EQ (zoneFileHash ({}, "https://example.com/a.wav"), "8a9978f6e7694a24");
    // What follows the question mark does not change the hash, so an address with a changing
    // signature still counts as the same file.
    EXPECT_EQ (zoneFileHash ({}, "https://example.com/a.wav?x=1"), "8a9978f6e7694a24");
    // With a revision the address plays no part. The hash multiplies by 101 and adds each
    // character: "r" is 114 and "1" is 49, so 114 x 101 + 49 = 11563, which is 2d2b in hex, padded
    // to 16 digits.
    EXPECT_EQ (zoneFileHash ("r1", "https://example.com/x"), "0000000000002d2b");

    struct Row { const char* address; const char* extension; };
    // The query and the fragment are dropped and the case is lowered before the extension is read.
    // An address with no extension, one outside the accepted set such as m4a, or one ending in a
    // slash falls back to wav; the ".com" of a bare host does not count.
    for (auto [address, extension] : { Row { "https://example.com/piano/C4.FLAC?sig=1", "flac" }, { "https://example.com", "wav" },
                                       { "https://cdn.example.com/a", "wav" }, { "https://example.com/a.m4a", "wav" },
                                       { "https://example.com/a.mp3#part", "mp3" }, { "https://example.com/a.aiff", "aiff" },
                                       { "https://example.com/x.ogg/", "wav" } })
        EXPECT_EQ (sampleFileExtension (address), extension) << address;

    struct Id { const char* id; const char* folder; };
    // The id becomes a folder name, so dots, slashes and spaces turn into underscores one for one:
    // "../etc" has two dots and a slash, hence three. This keeps the folder inside the content
    // root, and an empty id still gets a name.
    for (auto [id, folder] : { Id { "grand-piano", "grand-piano" }, { "../etc", "___etc" }, { "", "instrument" }, { "a b/c", "a_b_c" } })
        EXPECT_EQ (sanitiseInstrumentId (id), folder) << id;

    EXPECT_EQ (sanitiseInstrumentId (juce::String::repeatedString ("x", 200)).length(), 96);
    // Several instruments can share one content, which is stored under the id answered here; other
    // ids answer themselves.
    EXPECT_EQ (contentIdForInstrument ("synth-pad"), "string-ensemble");
    EXPECT_EQ (contentIdForInstrument ("nylon-guitar"), "acoustic-guitar");
    EXPECT_EQ (contentIdForInstrument ("grand-piano"), "grand-piano");
}

TEST (SampleContentNames, StatusObjectsCarryOnlyWhatIsSet)
{
    const auto plain = contentStatusToVar ("synth-pad", { ContentState::checking, 0.0, {} });
    EXPECT_EQ (juce::JSON::toString (plain, true), R"({"id": "synth-pad", "state": "checking", "progress": 0})");

    // The mark is made on the content id, yet it shows on synth-pad, which uses that content. The
    // object keeps the id it was asked for.
    needsConnectionContent().insert ("string-ensemble");
    const auto marked = contentStatusToVar ("synth-pad", { ContentState::failed, 0.0, "boom" });
    EXPECT_EQ (juce::JSON::toString (marked, true), R"({"id": "synth-pad", "state": "failed", "progress": 0, "error": "boom", "needsConnection": true})");
    // Ready content needs no download, so the mark is left out even while it is set.
    EXPECT_FALSE (contentStatusToVar ("synth-pad", { ContentState::ready, 1.0, {} }).hasProperty ("needsConnection"));
    // The set outlives this test, so it is emptied again to keep the mark out of later ones.
    needsConnectionContent().clear();

    // A value outside the enum must still give a name.
    EXPECT_EQ (contentStateName (static_cast<ContentState> (9)), "unknown");
}

TEST_F (StoreTest, InstallRefusalsLeaveNoEntry)
{
    struct Row { const char* id; const char* json; const char* error; };
    const auto many = [] (int n)
    {
        juce::StringArray zones;
        for (int i = 0; i < n; ++i)
            zones.add (R"({"url": "https://example.com/a.wav", "note": 60})");
        return "{\"zones\": [" + zones.joinIntoString (",") + "]}";
    };
    // Kept in a variable because the table below holds a bare pointer into its text. 129 zones are
    // refused with the same words as none.
    const auto tooMany = many (129);

    // Refusals come back as the return value at once, with no job and no event. A note that is
    // absent or is a string is reported as an unusable address; a number outside 0 to 127 has its
    // own message.
    for (auto [id, json, error] : { Row { "", R"({"zones": [{"url": "https://example.com/a.wav", "note": 60}]})", "No instrument id" },
                                    { "p", R"({"zones": []})", "The instrument has no samples to download" },
                                    { "p", R"({})", "The instrument has no samples to download" },
                                    { "p", tooMany.toRawUTF8(), "The instrument has no samples to download" },
                                    { "p", R"({"zones": [{"url": "http://example.com/a.wav", "note": 60}]})", "The instrument's sample address is not usable" },
                                    { "p", R"({"zones": [{"url": "https://example.com/a.wav", "note": "60"}]})", "The instrument's sample address is not usable" },
                                    { "p", R"({"zones": [{"url": "https://example.com/a.wav"}]})", "The instrument's sample address is not usable" },
                                    { "p", R"({"zones": [{"url": "https://example.com/a.wav", "note": 128}]})", "The instrument's sample note is out of range" },
                                    { "p", R"({"zones": [{"url": "https://example.com/a.wav", "note": -1}]})", "The instrument's sample note is out of range" } })
    {
        EXPECT_EQ (store->install (id, definition (json)), error) << json;
    }

    // Still unknown after all the refusals for "p": a refused install must not leave a half-made
    // entry behind.
    EXPECT_EQ (store->getStatus ("p").state, ContentState::unknown);
    EXPECT_EQ (downloads.load(), 0);
}

TEST_F (StoreTest, AnInstallDownloadsDescribesAndLoads)
{
    ASSERT_EQ (store->install ("test-piano", piano), "");
    ASSERT_TRUE (settles ("test-piano"));

    // A delivery reports the entry as it is when it arrives, so a quick install may be
    // ready by its first delivery; what is told never goes back from ready to downloading.
    ASSERT_FALSE (events.empty());
    bool readySeen = false;
    for (const auto& e : events)
    {
        EXPECT_TRUE (e.status.state == ContentState::downloading || e.status.state == ContentState::ready)
            << contentStateName (e.status.state);
        EXPECT_FALSE (readySeen && e.status.state == ContentState::downloading);
        readySeen = readySeen || e.status.state == ContentState::ready;

        if (e.status.state == ContentState::downloading)
        {
            EXPECT_LE (e.status.progress, 0.95);
        }
    }
    EXPECT_EQ (events.back().status.state, ContentState::ready);
    EXPECT_EQ (events.back().status.progress, 1.0);

    const auto folder = root.getChildFile ("test-piano");
    EXPECT_TRUE (folder.getChildFile ("zone-60-0-8a9978f6e7694a24.wav").existsAsFile());

    const auto text = folder.getChildFile ("instrument.json").loadFileAsString();
    // Every line break must be CR LF: once those pairs are removed, no lone line feed may remain.
    EXPECT_TRUE (text.contains ("\r\n"));
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));
    // With a single zone the instrument's revision equals that zone's hash.
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (text), true),
               R"({"version": 1, "id": "test-piano", "revision": "8a9978f6e7694a24", "zones": [{"note": 60, "file": "zone-60-0-8a9978f6e7694a24.wav"}]})");

    juce::MemoryBlock bytes;
    folder.getChildFile ("instrument.json").loadFileAsData (bytes);
    EXPECT_EQ (static_cast<const char*> (bytes.getData())[0], '{') << "no byte-order mark";

    ASSERT_NE (store->getData ("test-piano"), nullptr);
    EXPECT_EQ (store->getData ("test-piano")->zones.size(), 1u);

    // The same definition again: already installed, nothing fetched.
    const int before = downloads.load();
    EXPECT_EQ (store->install ("test-piano", piano), "");
    EXPECT_EQ (downloads.load(), before);
    EXPECT_EQ (store->getStatus ("test-piano").state, ContentState::ready);
}

// Installs of different instruments started together run on both load workers at once and
// make the same parent folders: each one still ends ready with its files.
TEST_F (StoreTest, ParallelInstallsAllEndReady)
{
    const juce::StringArray ids { "piano-a", "piano-b", "piano-c", "piano-d", "piano-e" };

    for (const auto& id : ids)
        ASSERT_EQ (store->install (id, twoZones), "") << id;

    // Polls the entries instead of using settles(), because the last event may belong to any of
    // the five. Unknown counts as unfinished here, so each entry must exist and have ended.
    ASSERT_TRUE (pumpUntil ([&]
    {
        for (const auto& id : ids)
        {
            const auto state = store->getStatus (id).state;
            if (state == ContentState::checking || state == ContentState::downloading || state == ContentState::unknown)
                return false;
        }
        return true;
    }));

    for (const auto& id : ids)
    {
        const auto status = store->getStatus (id);
        // Failed also ends the wait above, so the state is checked here and the error text is
        // printed with it.
        EXPECT_EQ (status.state, ContentState::ready) << id << ": " << status.error;
        const auto folder = root.getChildFile (id);
        EXPECT_TRUE (folder.getChildFile ("zone-60-0-8a9978f6e7694a24.wav").existsAsFile()) << id;
        EXPECT_TRUE (folder.getChildFile ("zone-72-1-0000000000002d2b.flac").existsAsFile()) << id;
        EXPECT_TRUE (folder.getChildFile ("instrument.json").existsAsFile()) << id;
        ASSERT_NE (store->getData (id), nullptr) << id;
        EXPECT_EQ (store->getData (id)->zones.size(), 2u) << id;
    }
}

TEST_F (StoreTest, StaleZonesGoAndUnchangedZonesStay)
{
    const auto folder = root.getChildFile ("test-piano");
    // A zone file that the new definition does not name, put there before the install, which must
    // remove it.
    writeWav (folder.getChildFile ("zone-99-0-aaaa.wav"), 10);

    ASSERT_EQ (store->install ("test-piano", twoZones), "");
    ASSERT_TRUE (settles ("test-piano"));
    ASSERT_EQ (store->getStatus ("test-piano").state, ContentState::ready) << store->getStatus ("test-piano").error;

    EXPECT_FALSE (folder.getChildFile ("zone-99-0-aaaa.wav").exists());
    EXPECT_TRUE (folder.getChildFile ("zone-60-0-8a9978f6e7694a24.wav").existsAsFile());
    EXPECT_TRUE (folder.getChildFile ("zone-72-1-0000000000002d2b.flac").existsAsFile());
    // With two zones the revision is a hash of its own, different from either zone's.
    EXPECT_EQ (store->getData ("test-piano")->revision, "658834eaf10bd25b");

    // A new revision of the second zone replaces only that zone's file.
    auto changed = twoZones;
    // A copied juce::var refers to the same object, so this edit reaches twoZones as well. Use
    // changed from here on.
    changed["zones"][1].getDynamicObject()->setProperty ("revision", "r2");
    const int before = downloads.load();
    ASSERT_EQ (store->install ("test-piano", changed), "");
    ASSERT_TRUE (settles ("test-piano"));
    // One more download: the first zone keeps its name and its file is used again.
    EXPECT_EQ (downloads.load(), before + 1);
    EXPECT_TRUE (folder.getChildFile ("zone-60-0-8a9978f6e7694a24.wav").existsAsFile());
    EXPECT_FALSE (folder.getChildFile ("zone-72-1-0000000000002d2b.flac").exists());
    // Two files remain, so the new second zone took the place of the old one instead of joining
    // it.
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, "zone-*").size(), 2);
}

TEST_F (StoreTest, FailuresEndFailedWithTheirText)
{
    // The downloader's own text is put behind a fixed prefix, and the progress returns to 0.
    failure = definition (R"({"success": false, "error": "boom"})");
    ASSERT_EQ (store->install ("test-piano", piano), "");
    ASSERT_TRUE (settles ("test-piano"));
    EXPECT_EQ (events.back().status.state, ContentState::failed);
    EXPECT_EQ (events.back().status.error, "The download failed: boom");
    EXPECT_EQ (events.back().status.progress, 0.0);

    // A download that is no audio is deleted again.
    failure = juce::var();
    source.replaceWithText ("not audio");
    // A failed instrument can be installed again under the same id. This time the download itself
    // succeeds and the decoding fails.
    ASSERT_EQ (store->install ("test-piano", piano), "");
    ASSERT_TRUE (settles ("test-piano"));
    EXPECT_EQ (store->getStatus ("test-piano").error, "This sample could not be read (zone-60-0-8a9978f6e7694a24.wav)");
    // If the unreadable file stayed, a later install could take it for a finished download, as its
    // name depends on the definition and not on the content.
    EXPECT_FALSE (root.getChildFile ("test-piano/zone-60-0-8a9978f6e7694a24.wav").exists());

    // An installed folder that names nothing usable.
    const auto broken = root.getChildFile ("broken");
    broken.createDirectory();
    broken.getChildFile ("instrument.json").replaceWithText (R"({"zones": []})");
    // A check loads what is on disk without downloading, so the error comes from the description
    // alone.
    store->checkContent ("broken");
    ASSERT_TRUE (settles ("broken"));
    EXPECT_EQ (store->getStatus ("broken").error, "The downloaded instrument is incomplete");
    EXPECT_EQ (broken.getChildFile ("instrument.json").loadFileAsString(), R"({"zones": []})") << "a check changes nothing";

    // No folder exists for this id. That ends as missing, without an error, and is still told
    // through an event.
    store->checkContent ("absent");
    ASSERT_TRUE (settles ("absent"));
    EXPECT_EQ (store->getStatus ("absent").state, ContentState::missing);
    EXPECT_TRUE (store->getStatus ("absent").error.isEmpty());

    // Missing content is not examined again by later checks.
    const auto count = events.size();
    store->checkContent ("absent");
    EXPECT_EQ (events.size(), count);
}

TEST_F (StoreTest, AJobThatThrowsLeavesItsInstrumentFree)
{
    // Stands in for the real loader, to show that an exception on a worker becomes a failed status
    // with the exception's text.
    store->setLoaderForTesting ([] (const juce::File&, const juce::String&, const std::atomic<bool>&) -> InstrumentLoadResult
    {
        throw std::runtime_error ("the disk went away");
    });

    store->checkContent ("grand-piano");
    ASSERT_TRUE (settles ("grand-piano"));
    EXPECT_EQ (events.back().status.state, ContentState::failed);
    EXPECT_EQ (events.back().status.error, "the disk went away");

    // Passing null brings the normal loader back. The install that follows would be stuck if the
    // job that threw still held the instrument.
    store->setLoaderForTesting (nullptr);
    ASSERT_EQ (store->install ("grand-piano", piano), "");
    ASSERT_TRUE (settles ("grand-piano"));
    EXPECT_EQ (downloads.load(), 1) << "a new job was queued and ran";
    EXPECT_EQ (store->getStatus ("grand-piano").state, ContentState::ready);
}

TEST_F (StoreTest, ShutdownRefusesWorkWithoutWaiting)
{
    store->shutdown();
    // A second shutdown must do no harm, since the fixture's destructor calls it once more.
    store->shutdown();
    EXPECT_EQ (store->install ("test-piano", piano), "Ostrevane is closing");
    // The refused install leaves no entry, just like a refusal for bad input.
    EXPECT_EQ (store->getStatus ("test-piano").state, ContentState::unknown);

    // After shutdown a check queues no job; the entry is set to missing at once, so nobody waits
    // for a result that cannot come.
    store->checkContent ("grand-piano");
    EXPECT_EQ (store->getStatus ("grand-piano").state, ContentState::missing);

    EXPECT_TRUE (pumpUntil ([this] { return ! store->isBusy(); }));
}
