#include "te/hosting/RetiringEditors.h"

#include "support/InstanceDouble.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

using namespace ostrevane::test;

namespace
{
    using Journal = std::vector<std::string>;

    struct JournalledInstance final : InstanceDouble
    {
        explicit JournalledInstance (Journal& j) : InstanceDouble (juce::PluginDescription()), journal (j) {}
        ~JournalledInstance() override   { journal.push_back ("instance deleted"); }
        Journal& journal;
    };

    struct JournalledEditor final : juce::AudioProcessorEditor
    {
        JournalledEditor (juce::AudioProcessor& p, Journal& j, std::string n) : AudioProcessorEditor (p), journal (j), name (std::move (n))
        {
            setSize (100, 100);
        }

        ~JournalledEditor() override   { journal.push_back (name + " deleted"); }

        /** What a queued notice about the editor's native window does when it runs. */
        void reach()   { journal.push_back (name + " reached"); }

        Journal& journal;
        std::string name;
    };

    /** Gives a released instance back to the test (the engine's default deletes it). */
    te::RetiringEditors::InstanceRelease deleteWithNote (Journal& journal)
    {
        return [&journal] (std::unique_ptr<juce::AudioPluginInstance> instance)
        {
            journal.push_back ("instance released");
            instance.reset();
        };
    }
} // namespace

// A notice posted about an editor before it was closed still finds it; the editor goes
// after, and its instance, released meanwhile, only after every editor of it.
TEST (RetiringEditors, QueuedNoticesReachTheEditorAndItsInstanceGoesLast)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    Journal journal;
    te::RetiringEditors editors;

    auto instance = std::unique_ptr<juce::AudioPluginInstance> (new JournalledInstance (journal));
    auto first = std::make_unique<JournalledEditor> (*instance, journal, "first");
    auto second = std::make_unique<JournalledEditor> (*instance, journal, "second");

    juce::Component window;
    window.addAndMakeVisible (*first);

    juce::MessageManager::callAsync ([e = first.get()] { e->reach(); });
    editors.retire (std::move (first));
    EXPECT_EQ (window.getNumChildComponents(), 0);

    juce::MessageManager::callAsync ([e = second.get()] { e->reach(); });
    editors.retire (std::move (second));
    EXPECT_EQ (editors.getNumRetiring(), 2);

    ASSERT_TRUE (editors.takeInstanceAfterItsEditors (instance, deleteWithNote (journal)));
    EXPECT_EQ (instance, nullptr);
    EXPECT_TRUE (journal.empty());

    ASSERT_TRUE (pumpUntil ([&] { return editors.getNumRetiring() == 0 && journal.size() == 6; }));
    EXPECT_EQ (journal, (Journal { "first reached", "first deleted", "second reached", "second deleted",
                                   "instance released", "instance deleted" }));
}

// An instance without a closing editor is left to its caller; a retirement that ends
// before its messages run deletes editors, then instances, at once, and those messages
// then do nothing.
TEST (RetiringEditors, OnlyInstancesWithClosingEditorsWaitAndTheEndDeletesInOrder)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    Journal journal;

    auto alone = std::unique_ptr<juce::AudioPluginInstance> (new JournalledInstance (journal));
    auto instance = std::unique_ptr<juce::AudioPluginInstance> (new JournalledInstance (journal));

    {
        te::RetiringEditors editors;
        EXPECT_FALSE (editors.takeInstanceAfterItsEditors (alone, deleteWithNote (journal)));
        EXPECT_NE (alone, nullptr);

        editors.retire (std::make_unique<JournalledEditor> (*instance, journal, "editor"));
        editors.retire (nullptr);
        EXPECT_EQ (editors.getNumRetiring(), 1);
        ASSERT_TRUE (editors.takeInstanceAfterItsEditors (instance, deleteWithNote (journal)));
    }

    EXPECT_EQ (journal, (Journal { "editor deleted", "instance released", "instance deleted" }));
    ASSERT_TRUE (pumpMessagesPostedSoFar());
    EXPECT_EQ (journal.size(), 3u);
}
