#include "inserts/InsertManager.h"

#include "engine/EngineManager.h"
#include "processors/OstrevanePlugin.h"

namespace ostrevane::inserts
{

using processors::OstrevanePlugin;

void InsertManager::previewMidiNote (const juce::String& trackId, int note, int velocity, int durationMs)
{
    auto* track = engine.findTrackById (trackId);

    if (track == nullptr)
        return;

    // Only the low seven bits of the note travel, in the note-on and the note-off alike.
    const auto noteByte = note & 0x7f;
    const auto velocityByte = (juce::uint8) juce::jlimit (1, 127, velocity);
    juce::StringArray receivers;

    for (auto* plugin : track->getAllPlugins())
    {
        auto* builtIn = dynamic_cast<OstrevanePlugin*> (plugin);

        if (builtIn == nullptr || ! builtIn->takesMidiInput())
            continue;

        builtIn->addLiveMidiMessage (juce::MidiMessage::noteOn (1, noteByte, velocityByte));
        receivers.add (getInsertId (*builtIn));
    }

    // The release holds ids, never plug-in pointers, and only a weak token of the
    // manager: inserts and the manager may both be gone when it fires.
    std::weak_ptr<bool> managerAlive = alive;

    juce::Timer::callAfterDelay (std::max (durationMs, 1), [this, managerAlive, receivers, noteByte]
    {
        if (managerAlive.expired() || receivers.isEmpty())
            return;

        for (const auto& insertId : receivers)
            if (auto* builtIn = dynamic_cast<OstrevanePlugin*> (findInsert (insertId)))
                builtIn->addLiveMidiMessage (juce::MidiMessage::noteOff (1, noteByte, (juce::uint8) 0));
    });
}

void InsertManager::virtualNoteOn (int note, int velocity)   { engine.virtualNoteOn (note, velocity); }
void InsertManager::virtualNoteOff (int note)                { engine.virtualNoteOff (note); }
void InsertManager::virtualAllNotesOff()                     { engine.virtualAllNotesOff(); }

} // namespace ostrevane::inserts
