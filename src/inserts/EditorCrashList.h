#pragma once

#include <juce_core/juce_core.h>

#include <map>

namespace ostrevane::inserts
{

/** Remembers, across runs, the hosted plug-ins whose editor took the process down while
    it was opening, so that their editors open again only when the user asks.

    While an editor opens, its plug-in is named in a pedal file, rewritten on every
    change; a run that dies leaves the pedal behind, and the next start moves every
    plug-in it names onto the crash list. An editor that stays open for 3000 ms has
    survived: its plug-in leaves the list again. Both files hold one "identifier TAB
    name" line per plug-in, CR LF ended. Identifiers are compared with TAB, CR and LF
    turned into spaces and the ends trimmed, which is also how they are written, so a
    plug-in whose name holds such characters is still recognised. Message thread. */
class EditorCrashList
{
public:
    struct Entry
    {
        juce::String identifier, name;
        bool operator== (const Entry& o) const     { return identifier == o.identifier && name == o.name; }
    };

    EditorCrashList (juce::File pedal, juce::File crashList);

    /** Moves the previous run's pedal onto the crash list; answers the entries added. */
    juce::Array<Entry> promotePedalAtStartup();

    void ensureLoaded();
    bool contains (const juce::String& identifier);

    void beginOpening (const juce::String& insertId, const juce::String& identifier, const juce::String& name, double startMs);
    void endOpening (const juce::String& insertId);

    /** Openings at least 3000 ms old have survived: they and their crash entries go. */
    void settleSurvivedOpenings (double nowMs);

    const juce::Array<Entry>& getEntries() const noexcept     { return entries; }
    int getNumOpenings() const noexcept                       { return (int) openings.size(); }

    static constexpr double survivalMs = 3000.0;

    /** TAB, CR and LF as spaces, ends trimmed. */
    static juce::String normaliseId (const juce::String&);

    static juce::Array<Entry> parseEntries (const juce::String& text);
    static juce::String formatEntries (const juce::Array<Entry>&);

private:
    struct Opening
    {
        juce::String identifier, name;
        double startMs = 0.0;
    };

    juce::File pedalFile, crashListFile;
    std::map<juce::String, Opening> openings;
    bool loaded = false;
    juce::Array<Entry> entries;

    void savePedal();
    void saveCrashList();
    bool listed (const juce::String& identifier) const;
};

} // namespace ostrevane::inserts
