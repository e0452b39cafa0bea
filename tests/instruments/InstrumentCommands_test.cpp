#include "SampleContentFiles.h"
#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace ostrevane::test;

namespace
{
    /** The workstation headless in a scratch home, its https downloads served from a
        scratch folder, driven through its page's lines. */
    struct SampleContentPage : ::testing::Test
    {
        // The scratch home comes before the members that depend on it: runtime and served are
        // paths inside it, and program is destroyed before it.
        ScopedScratchHome home;
        juce::File runtime = home.scratch.file ("runtime");
        juce::File served = home.scratch.file ("served");
        std::unique_ptr<RunningProgram> program;

        SampleContentPage()
        {
            // The XDG convention wants the runtime folder open to its owner alone, hence the mode
            // 0700.
            runtime.createDirectory();
            ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);
            served.createDirectory();
            writeWav (served.getChildFile ("a.wav"), 4800);

            // The environment must be complete before the program starts, because it is handed
            // over once, at launch.
            auto environment = home.environment();
            environment.add ("XDG_RUNTIME_DIR=" + runtime.getFullPathName());
            environment.add ("DISPLAY=");
            environment.add ("OSTREVANE_TEST_HTTPS_MAP=https://example.com/=file://" + served.getFullPathName() + "/");
            program = std::make_unique<RunningProgram> (workstationExecutable(), juce::StringArray { "--headless" }, environment);
        }

        // Asks the program to quit and waits for it, so that it has had time to end before the
        // scratch folders' owner is destroyed.
        ~SampleContentPage() override
        {
            program->writeLine (R"({"quit": true})");
            program->waitForExit (60000);
        }

        int calls = 0;

        /** Calls a method and answers its result (void after the time-out). */
        juce::var call (const juce::String& method, const juce::String& paramsJson)
        {
            // A fresh id for each call ("c1", "c2" and so on) is needed because old replies stay
            // in the output and would otherwise match again.
            const auto id = "c" + juce::String (++calls);
            auto* line = new juce::DynamicObject();
            // The request is JSON text inside a string property, so it is escaped once more when
            // the outer line is written. paramsJson is pasted in as it is and must be valid JSON.
            line->setProperty ("call", R"({"method":")" + method + R"(","id":")" + id + R"(","params":)" + paramsJson + "}");
            program->writeLine (juce::JSON::toString (juce::var (line), true));

            const auto reply = waitForLine ([&id] (const juce::var& l)
            {
                return l.hasProperty ("reply") && juce::JSON::parse (l["reply"].toString())["id"].toString() == id;
            });

            return juce::JSON::parse (reply["reply"].toString())["result"];
        }

        /** Every "sampleContentStatus" pushed so far, in order. */
        juce::Array<juce::var> statuses() const
        {
            juce::Array<juce::var> found;

            // The program may be halfway through a line, so the text after the last newline is
            // left for a later pass.
            for (auto& text : juce::StringArray::fromLines (program->output().upToLastOccurrenceOf ("\n", false, false)))
            {
                if (! text.startsWithChar ('{'))
                    continue;

                const auto line = juce::JSON::parse (text);
                // The event is itself JSON text inside the line. Lines without one, such as
                // replies, parse to a void value here and fail the name check below.
                const auto envelope = juce::JSON::parse (line["event"].toString());

                if (envelope["event"].toString() == "sampleContentStatus")
                    found.add (envelope["data"]);
            }

            return found;
        }

        /** Waits until a pushed status matches. */
        bool waitForStatus (const std::function<bool (const juce::var&)>& matches)
        {
            const auto deadline = juce::Time::getMillisecondCounterHiRes() + 60000;

            while (juce::Time::getMillisecondCounterHiRes() < deadline)
            {
                // All statuses are scanned on each pass, so one pushed before the wait began also
                // matches. Nothing is evaluated until at least one status has arrived.
                for (auto& s : statuses())
                    if (matches (s))
                        return true;

                program->readMore (10);
            }

            return false;
        }

        // Answers the first matching line of the whole output, or a void value after 60 seconds;
        // call() then yields a void result too.
        juce::var waitForLine (const std::function<bool (const juce::var&)>& matches)
        {
            const auto deadline = juce::Time::getMillisecondCounterHiRes() + 60000;

            while (juce::Time::getMillisecondCounterHiRes() < deadline)
            {
                for (auto& text : juce::StringArray::fromLines (program->output().upToLastOccurrenceOf ("\n", false, false)))
                    if (text.startsWithChar ('{'))
                        if (auto line = juce::JSON::parse (text); matches (line))
                            return line;

                program->readMore (10);
            }

            return {};
        }

        // One-line JSON with a space after each colon and comma, which the expected texts must
        // copy exactly, property order included.
        static juce::String compact (const juce::var& v)   { return juce::JSON::toString (v, true); }
    };
}

TEST_F (SampleContentPage, StatusQueriesCheckOnceAndFollowThroughEvents)
{
    // A bare string in place of an array counts as no ids and is answered with an empty list, not
    // an error.
    EXPECT_EQ (compact (call ("instruments.contentStatus", R"({"ids": "grand-piano"})")), "[]");

    juce::StringArray ids;
    for (int i = 0; i < 70; ++i)
        ids.add ("\"inst-" + juce::String (i) + "\"");
    // The blank id makes 71 entries. It is skipped without using up a place, so position 3 holds
    // inst-3 and the 64 answers are inst-0 to inst-63.
    ids.insert (3, "\"\"");
    const auto many = call ("instruments.contentStatus", "{\"ids\": [" + ids.joinIntoString (",") + "]}");
    ASSERT_TRUE (many.isArray());
    EXPECT_EQ (many.size(), 64);
    EXPECT_EQ (many[3]["id"].toString(), "inst-3");

    const auto first = call ("instruments.contentStatus", R"({"ids": ["synth-pad"]})");
    const auto text = compact (first);
    // The check runs beside the reply, so either state is correct here.
    EXPECT_TRUE (text == R"([{"id": "synth-pad", "state": "checking", "progress": 0}])"
                 || text == R"([{"id": "synth-pad", "state": "missing", "progress": 0}])") << text;

    // The query named synth-pad, but the push carries string-ensemble, the id of the content that
    // instrument uses.
    ASSERT_TRUE (waitForStatus ([] (const juce::var& s) { return compact (s) == R"({"id": "string-ensemble", "state": "missing", "progress": 0})"; }))
        << program->output();

    // Every check started above has told both its start and its end before the pushes
    // are counted. Each push carries the status current when it is delivered, so a check
    // that ends at once is told as "missing" twice.
    const auto pushedFor = [this] (const juce::String& id)
    {
        int count = 0;
        for (auto& s : statuses())
            count += s["id"].toString() == id ? 1 : 0;
        return count;
    };

    // The ids from inst-64 on were cut from the request, so no pushes are awaited for them.
    for (int i = 0; i < 64; ++i)
    {
        const auto id = "inst-" + juce::String (i);
        // The status passed in is ignored: the wait is used to count again whenever more output
        // has been read.
        ASSERT_TRUE (waitForStatus ([&] (const juce::var&) { return pushedFor (id) >= 2; })) << id;
    }

    ASSERT_TRUE (waitForStatus ([&] (const juce::var&) { return pushedFor ("string-ensemble") >= 2; }));

    // The count is taken once the checks have gone quiet. The calls below must leave it unchanged,
    // which shows that known content is not checked again.
    const auto pushed = statuses().size();
    EXPECT_EQ (compact (call ("instruments.contentStatus", R"({"ids": ["synth-pad"]})")),
               R"([{"id": "synth-pad", "state": "missing", "progress": 0}])");

    // Marking a content as needing a connection shows on its missing status.
    EXPECT_EQ (compact (call ("instruments.setContentNeedsConnection", R"({"id": "synth-pad", "needsConnection": true})")), "{}");
    // The mark was set through synth-pad and is read through strings-ensemble: it belongs to the
    // content both ids share. The answer still carries the id that was asked for.
    EXPECT_EQ (compact (call ("instruments.contentStatus", R"({"ids": ["strings-ensemble"]})")),
               R"([{"id": "strings-ensemble", "state": "missing", "progress": 0, "needsConnection": true}])");
    EXPECT_EQ (compact (call ("instruments.setContentNeedsConnection", R"({"id": ""})")), "{}");
    EXPECT_EQ (statuses().size(), pushed) << "no new check, nothing pushed: " << compact (statuses().getLast());
}

TEST_F (SampleContentPage, InstallsThroughTheHttpsMap)
{
    EXPECT_EQ (compact (call ("instruments.installContent", R"({"definition": {"zones": []}})")),
               R"({"started": false, "error": "No instrument id"})");
    // An upper-case scheme and a fractional note are both accepted. The reply tells that the job
    // has started, not that it succeeded.
    EXPECT_EQ (compact (call ("instruments.installContent", R"({"id": "p", "definition": {"zones": [{"url": "HTTPS://example.com/a.wav", "note": 60.9}]}})")),
               R"({"started": true})");

    const auto definition = R"({"id": "test-piano", "definition": {"zones": [{"url": "https://example.com/a.wav", "note": 60}]}})";
    EXPECT_EQ (compact (call ("instruments.installContent", definition)), R"({"started": true})");

    ASSERT_TRUE (waitForStatus ([] (const juce::var& s) { return compact (s) == R"({"id": "test-piano", "state": "ready", "progress": 1})"; }))
        << program->output();

    // The whole event history is searched, so a short download is still found after the content is
    // ready. Progress stays at or below 0.95 while downloading, and 1 is kept for ready.
    bool sawDownloading = false;
    for (auto& s : statuses())
        if (s["id"].toString() == "test-piano" && s["state"].toString() == "downloading")
        {
            sawDownloading = true;
            EXPECT_LE (static_cast<double> (s["progress"]), 0.95);
        }
    EXPECT_TRUE (sawDownloading);

    const auto folder = home.config.getChildFile ("Ostrevane Pro/Content/Instruments/test-piano");
    // The name is built from the note, the zone's position in the definition and a hash, here of
    // the address because the zone has no revision.
    EXPECT_TRUE (folder.getChildFile ("zone-60-0-8a9978f6e7694a24.wav").existsAsFile());
    // Line breaks and spaces are removed first, so the comparison covers the content and the
    // property order but not the layout.
    EXPECT_EQ (folder.getChildFile ("instrument.json").loadFileAsString().removeCharacters ("\r\n "),
               R"({"version":1,"id":"test-piano","revision":"8a9978f6e7694a24","zones":[{"note":60,"file":"zone-60-0-8a9978f6e7694a24.wav"}]})");

    // A missing file behind the map fails as a 404 would.
    EXPECT_EQ (compact (call ("instruments.installContent", R"({"id": "gone", "definition": {"zones": [{"url": "https://example.com/none.wav", "note": 60}]}})")),
               R"({"started": true})");
    ASSERT_TRUE (waitForStatus ([] (const juce::var& s) { return s["id"].toString() == "gone" && s["state"].toString() == "failed"; }));

    // A failed entry drops back to progress 0 and carries the reason, which the first wait leaves
    // unchecked.
    for (auto& s : statuses())
        if (s["id"].toString() == "gone" && s["state"].toString() == "failed")
        {
            EXPECT_EQ (s["error"].toString(), "The download failed: Download failed with status 404");
            EXPECT_EQ (static_cast<double> (s["progress"]), 0.0);
        }
}
