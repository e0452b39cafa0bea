/*
 * Tests a line log that writes its own file and reads back the ends of that file and of a session
 * log. The fixture gives a test a new scratch folder and a log already pointed at both files. A
 * byte count taken at one moment can be passed back later as the place where a tail ends, while -1
 * reads up to the present end.
 */
#include "diagnostics/DiagnosticLog.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <optional>
#include <thread>

using ostrevane::diagnostics::DiagnosticLog;

namespace
{
    struct DiagnosticLogTest : ::testing::Test
    {
        ostrevane::test::ScratchFolder scratch;
        juce::File logFile = scratch.file ("diagnostic.log");
        juce::File sessionLog = scratch.file ("logs/ostrevane_2027-01-15_08-00-00.log");
        // Optional, so that a test can destroy the log while a line it has posted is still waiting
        // for the message thread.
        std::optional<DiagnosticLog> log { std::in_place };

        DiagnosticLogTest()
        {
            log->setFile (logFile);
            sessionLog.create();
            log->setSessionLogPath (sessionLog.getFullPathName());
        }
    };
}

TEST_F (DiagnosticLogTest, LinesBeforeTheFileIsSetAreDropped)
{
    DiagnosticLog unset;
    unset.appendLine ("nowhere to go");
    EXPECT_EQ (unset.diagnosticLogBytes(), 0);
    EXPECT_EQ (unset.diagnosticLogTail (-1), "");
    EXPECT_EQ (scratch.root.findChildFiles (juce::File::findFiles, true).size(), 1) << "only the session log";
}

TEST_F (DiagnosticLogTest, TheSizesTakenAtAnIncidentEndItsTails)
{
    log->appendLine ("before");
    sessionLog.appendText ("session before\n", false, false, nullptr);
    const auto logBytes = log->diagnosticLogBytes();
    const auto sessionBytes = log->sessionLogBytes();
    EXPECT_EQ (logBytes, logFile.getSize());
    // "session before" has 14 characters and the newline makes 15, so the size counts the line end
    // too.
    EXPECT_EQ (sessionBytes, 15);

    log->appendLine ("after");
    sessionLog.appendText ("session after\n", false, false, nullptr);

    EXPECT_TRUE (log->diagnosticLogTail (logBytes).endsWith (" before\n"));
    EXPECT_TRUE (log->diagnosticLogTail (-1).endsWith (" after\n"));
    EXPECT_EQ (log->sessionLogTail (false, sessionBytes), "session before\n");
    EXPECT_EQ (log->sessionLogTail (false, -1), "session before\nsession after\n");

    // A session log that does not exist counts as 0 bytes instead of failing.
    log->setSessionLogPath (scratch.file ("logs/missing.log").getFullPathName());
    EXPECT_EQ (log->sessionLogBytes(), 0);
    logFile.deleteFile();
    logFile.createDirectory();
    EXPECT_EQ (log->diagnosticLogBytes(), 0) << "a folder is no log";
}

TEST_F (DiagnosticLogTest, ALinePostedFromAWorkerIsDroppedWhenTheLogIsGoneFirst)
{
    juce::ScopedJuceInitialiser_GUI messages;
    std::thread ([&] { log->appendLine ("from a worker"); }).join();
    EXPECT_FALSE (logFile.exists()) << "posted to the message thread";

    log.reset();
    // The posted line is delivered here, after its log has been destroyed, and must then write
    // nothing.
    EXPECT_TRUE (ostrevane::test::pumpMessagesPostedSoFar());
    EXPECT_FALSE (logFile.exists());
}
