#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>

namespace ostrevane::inserts
{

/** One reading of a hosted plug-in's state: the digest of its state bytes and parameter
    values, and the latest change its processor reported (-1: none). */
struct PluginEditorChangeWatchReading
{
    juce::uint64 digest = 0;
    bool valid = false;
    double lastChangeMs = -1.0;
};

/** Keeps a digest of every hosted plug-in whose native editor is attached and tells an
    edit made in that editor (the digest moved and the processor reported a change in
    the last 2000 ms) from changes the host made itself (held off for 1500 ms after
    each) and from changes nobody reported. Checks run only after the Edit's change
    marker moved, at least 250 ms apart. Message thread; times in milliseconds. */
class PluginEditorChangeWatch
{
public:
    using Reading = PluginEditorChangeWatchReading;

    enum class Outcome { unchanged = 0, notifiedUnchanged = 1, editorEdit = 2, unexplainedChange = 3, heldOffChange = 4 };

    struct Entry
    {
        juce::uint64 digest = 0;
        bool valid = false;
        double holdUntilMs = -1.0e300;
    };

    bool isWatching (const juce::String& insertId) const    { return entries.count (insertId) > 0; }
    bool hasEntries() const noexcept                         { return ! entries.empty(); }

    /** A native editor was attached: its baseline, replacing an older one. */
    void watch (const juce::String& insertId, const Reading&);

    /** The editor closes: one last comparison when both readings are valid, then the
        entry goes. */
    void endWatch (const juce::String& insertId, const Reading&, double nowMs);

    void noteHostSet (const juce::String& insertId, const Reading&, double nowMs);
    void holdOff (const juce::String& insertId, double nowMs);

    bool evaluate (const juce::String& insertId, Entry&, const Reading& current, double nowMs, const char* reason);

    /** The periodic check (the heartbeat decides when: after the Edit's change marker
        moved, 250 ms apart, never while a session loads): every entry against a fresh
        reading; true when an editor edit was seen here, or by a host-set or close
        evaluation since the last check. */
    bool checkAll (double nowMs, const std::function<Reading (const juce::String&)>& read);

    /** A session is loading: what the evaluations noted meanwhile is dropped. */
    void dropNotices() noexcept                              { changedFlag = false; }

    std::function<void (const juce::String&, Outcome, const char* reason)> onOutcome;

    static constexpr double recentChangeMs = 2000.0, holdOffMs = 1500.0;

private:
    std::map<juce::String, Entry> entries;
    bool changedFlag = false;
};

/** 64-bit FNV-1a over bytes, continuing from h. */
juce::uint64 fnv1a (const void* data, size_t numBytes, juce::uint64 h = 14695981039346656037ull) noexcept;

} // namespace ostrevane::inserts
