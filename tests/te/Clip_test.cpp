/*
 * Exercises the audio and MIDI clip objects that te::Clip::createClipForState builds on top of
 * juce::ValueTree states. The fixture keeps an edit tree with a tempo sequence and one track; a
 * test appends a clip state to that track, gets the clip object back from add, calls its setters,
 * then checks the getters and often the raw tree as well. A ValueTree is a handle to shared data,
 * so a test that keeps its own handle sees what the clip writes and can change the state behind
 * the clip's back.
 */
#include "te/Identifiers.h"
#include "te/MidiClip.h"
#include "te/TempoSequence.h"
#include "te/WaveAudioClip.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <cmath>

namespace IDs = te::IDs;
using te::TimeDuration;
using te::TimePosition;

namespace
{
    TimePosition clipSecs (double s)        { return TimePosition::fromSeconds (s); }
    TimeDuration clipLength (double s)      { return TimeDuration::fromSeconds (s); }

    // Gives the names in stored order, so two snapshots compared index by index reveal a reordered
    // property as well as a lost one.
    juce::StringArray clipPropertyNames (const juce::ValueTree& v)
    {
        juce::StringArray names;

        for (int i = 0; i < v.getNumProperties(); ++i)
            names.add (v.getPropertyName (i).toString());

        return names;
    }

    // Counts property changes and children added or removed; reordering is not counted. A
    // ValueTree listener also hears about changes below its node, so one on the edit root covers
    // the clips on the track.
    struct CountingListener : juce::ValueTree::Listener
    {
        int calls = 0;
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override    { ++calls; }
        void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override                { ++calls; }
        void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override         { ++calls; }
    };

    // Clips on one track of an EDIT at 120 bpm.
    struct ClipsAt120 : ::testing::Test
    {
        // Declared first so that JUCE is started before the other members are built and shut down
        // after they are destroyed.
        juce::ScopedJuceInitialiser_GUI juce;
        juce::ValueTree edit { IDs::EDIT };
        // Built from a child of edit, so it has to stay declared after edit. The null undo manager
        // means the change cannot be undone.
        te::TempoSequence tempo { edit.getOrCreateChildWithName (IDs::TEMPOSEQUENCE, nullptr) };
        juce::ValueTree track { IDs::TRACK };

        // Without this link, changes to a clip on the track would never reach a listener on edit.
        ClipsAt120()    { edit.appendChild (track, nullptr); }

        // Appends the state to the track first, so the clip is created on a state that already has
        // its parent. The result is null both when the factory gives nothing and when the clip is
        // of another type, because the cast then fails.
        template <typename ClipType>
        juce::ReferenceCountedObjectPtr<ClipType> add (juce::ValueTree v)
        {
            track.appendChild (v, nullptr);
            return dynamic_cast<ClipType*> (te::Clip::createClipForState (v, tempo, nullptr).get());
        }
    };
} // namespace

TEST_F (ClipsAt120, TheFactoryMakesTheRightKind)
{
    EXPECT_NE (add<te::WaveAudioClip> (juce::ValueTree (IDs::AUDIOCLIP, { { IDs::id, 5 } })), nullptr);
    EXPECT_NE (add<te::MidiClip> (juce::ValueTree (IDs::MIDICLIP)), nullptr);
    // A step clip is a kind the factory does not build: the answer is null, not some substitute
    // clip.
    EXPECT_EQ (te::Clip::createClipForState (juce::ValueTree (IDs::STEPCLIP), tempo, nullptr), nullptr);
    EXPECT_EQ (add<te::WaveAudioClip> (juce::ValueTree (IDs::AUDIOCLIP, { { IDs::id, 5 } }))->itemID.getRawID(), 5u);
}

TEST_F (ClipsAt120, SettersWriteOnlyTheirOwnPropertiesAndClampSensibly)
{
    // Properties the clip has no setter call for here sit between start and length, so removing
    // and re-adding a known property would show up as a changed order.
    juce::ValueTree v (IDs::AUDIOCLIP, { { IDs::id, 3 }, { IDs::ovAppClipId, "c-9" }, { IDs::ostrevaneLoopEnabled, true },
                                         { IDs::start, 1.0 }, { "zzUnknown", "keep" }, { IDs::length, 4.0 },
                                         { IDs::ostrevaneCrossfadeInMs, 12 } });
    auto clip = add<te::WaveAudioClip> (v);
    const auto before = clipPropertyNames (v);

    // The inner pair is start and length, the last value the offset. A negative offset is raised
    // to zero while start and length go through unchanged.
    clip->setPosition ({ { clipSecs (2.0), clipLength (3.0) }, clipLength (-1.0) });
    EXPECT_EQ (clip->getPosition(), (te::ClipPosition { { clipSecs (2.0), clipLength (3.0) }, clipLength (0.0) }));

    // Gains are held between -100 and 24 dB. The NaN row relies on the row before it: NaN is
    // ignored, so the -6 set there is still read back.
    struct GainCase { float requested, expected; };
    for (const auto& c : { GainCase { 30.0f, 24.0f }, GainCase { -500.0f, -100.0f }, GainCase { -6.0f, -6.0f }, GainCase { NAN, -6.0f } })
    {
        clip->setGainDB (c.requested);
        EXPECT_EQ (clip->getGainDB(), c.expected) << c.requested;
    }

    // Fades are limited to the clip's length, which is 3 s since the setPosition call above: 5 s
    // becomes 3 s, and a negative fade becomes zero.
    clip->setFadeIn (clipLength (5.0));
    clip->setFadeOut (clipLength (-1.0));
    EXPECT_EQ (clip->getFadeIn(), clipLength (3.0));
    EXPECT_EQ (clip->getFadeOut(), clipLength (0.0));

    clip->setPosition ({ { clipSecs (2.0), clipLength (1.0) }, {} });   // shorter than the fade now
    EXPECT_EQ (clip->getFadeIn(), clipLength (1.0));

    clip->setMuted (true);
    clip->setName ("Take 1");
    clip->setAutoTempo (true);
    EXPECT_TRUE (clip->isMuted());
    EXPECT_TRUE (clip->getAutoTempo());

    // The properties that were there keep their places; new ones come after them.
    const auto after = clipPropertyNames (v);
    // Goes through the old names only, so the setters may append new properties. A missing entry
    // reads as an empty string from StringArray, so a dropped property fails the comparison
    // instead of reading out of bounds.
    for (int i = 0; i < before.size(); ++i)
        EXPECT_EQ (after[i], before[i]);

    EXPECT_EQ (v[IDs::ovAppClipId].toString(), "c-9");
    EXPECT_EQ (v["zzUnknown"].toString(), "keep");
    EXPECT_EQ ((int) v[IDs::ostrevaneCrossfadeInMs], 12);
}

TEST_F (ClipsAt120, ColoursAndAudioLoops)
{
    auto clip = add<te::WaveAudioClip> (juce::ValueTree (IDs::AUDIOCLIP, { { IDs::length, 4.0 } }));
    EXPECT_EQ (clip->getColour(), clip->getDefaultColour());
    clip->setColour (juce::Colours::red);
    EXPECT_EQ (clip->getColour(), juce::Colours::red);

    EXPECT_FALSE (clip->isLooping());
    // The range is given as start and end, so 0.5 to 1.5 makes a loop of 1 s.
    clip->setLoopRange ({ clipSecs (0.5), clipSecs (1.5) });
    EXPECT_TRUE (clip->isLooping());
    EXPECT_EQ (clip->getLoopLength(), clipLength (1.0));
    clip->disableLooping();
    EXPECT_FALSE (clip->isLooping());

    EXPECT_EQ (clip->getSourceLength(), clipLength (0.0));   // no source at all
    // A file that cannot be read counts as zero length, the same as having no source.
    clip->setSourceFile (juce::File ("/nonexistent/file.wav"));
    EXPECT_EQ (clip->getSourceLength(), clipLength (0.0));
}

TEST_F (ClipsAt120, AudioSourceLengthComesFromTheReader)
{
    const auto file = juce::File::createTempFile (".wav");
    {
        // The inner scope ends the writer's life before the clip opens the file. Its destructor
        // completes the WAV header and closes the stream; without that the reader could see an
        // unfinished file.
        juce::WavAudioFormat wav;
        // The writer takes over the stream once it has been created. The format is 48000 Hz, mono,
        // 16 bit.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        juce::AudioBuffer<float> silence (1, 24000);
        silence.clear();
        writer->writeFromAudioSampleBuffer (silence, 0, silence.getNumSamples());
    }

    auto clip = add<te::WaveAudioClip> (juce::ValueTree (IDs::AUDIOCLIP, { { IDs::source, file.getFullPathName() } }));
    EXPECT_EQ (clip->getAudioFile(), file);
    // 24000 samples at 48000 Hz are 0.5 s. The clip state has no length property, so the value can
    // only come from the file.
    EXPECT_DOUBLE_EQ (clip->getSourceLength().inSeconds(), 0.5);
    file.deleteFile();
}

TEST_F (ClipsAt120, MidiTakesAndTheCurrentOne)
{
    juce::ValueTree v (IDs::MIDICLIP, { { IDs::start, 0.0 }, { IDs::length, 2.0 } });
    auto clip = add<te::MidiClip> (v);

    ASSERT_EQ (clip->getNumTakes (false), 1);   // made because there was none
    // A single take does not count as having takes; further down the answer is true with three.
    EXPECT_FALSE (clip->hasAnyTakes());
    clip->getSequence().addNote (60, te::BeatPosition(), te::BeatDuration::fromBeats (1.0), 100, 0, nullptr);

    juce::ValueTree second (IDs::SEQUENCE);
    second.appendChild (te::MidiNote::createNoteValueTree (72, 0.0, 1.0, 100, 0), nullptr);
    clip->addTake (second);
    clip->addEmptyTake();

    EXPECT_EQ (clip->getNumTakes (false), 3);
    EXPECT_TRUE (clip->hasAnyTakes());
    // Adding takes leaves the current one selected, so the sequence is still the first take with
    // note 60.
    EXPECT_EQ (clip->getSequence().getNotes()[0]->getNoteNumber(), 60);

    clip->setCurrentTake (1);
    EXPECT_EQ (clip->getCurrentTake(), 1);
    EXPECT_EQ (clip->getSequence().getNotes()[0]->getNoteNumber(), 72);

    clip->setCurrentTake (7);   // out of range: ignored
    EXPECT_EQ (clip->getCurrentTake(), 1);

    // getChildWithName finds the first sequence, the take with note 60. The others move down: note
    // 72 is now take 0 and the empty take is take 1. The current index stays 1, so the clip now
    // shows the empty take.
    v.removeChild (v.getChildWithName (IDs::SEQUENCE), nullptr);
    EXPECT_EQ (clip->getNumTakes (false), 2);
    EXPECT_EQ (clip->getCurrentTake(), 1);
    EXPECT_TRUE (clip->getSequence().isEmpty());
}

TEST_F (ClipsAt120, MidiLoopRangeIsStoredInBeats)
{
    auto clip = add<te::MidiClip> (juce::ValueTree (IDs::MIDICLIP, { { IDs::start, 1.0 }, { IDs::length, 4.0 } }));

    clip->setLoopRange ({ clipSecs (0.5), clipSecs (1.5) });
    // At 120 bpm a second is two beats, so 0.5 s is beat 1 and the 1 s length is 2 beats. The
    // clip's own start of 1 s is not added.
    EXPECT_EQ (clip->getLoopStartBeats(), te::BeatPosition::fromBeats (1.0));
    EXPECT_EQ (clip->getLoopLengthBeats(), te::BeatDuration::fromBeats (2.0));
    EXPECT_EQ (clip->getLoopRange(), (te::TimeRange { clipSecs (0.5), clipSecs (1.5) }));

    // Halving the tempo doubles the seconds of the same beats.
    tempo.getTempo (0)->setBpm (60.0, te::TempoSetting::RemapPositions::no);
    // The stored beats 1 to 3 last one second each at 60 bpm, hence 1 s to 3 s.
    EXPECT_EQ (clip->getLoopRange(), (te::TimeRange { clipSecs (1.0), clipSecs (3.0) }));
}

TEST_F (ClipsAt120, APlaybackListLivesOutsideTheTreeOnTheClipsChannel)
{
    auto clip = add<te::MidiClip> (juce::ValueTree (IDs::MIDICLIP, { { IDs::start, 0.0 }, { IDs::length, 2.0 } }));
    clip->getSequence().setMidiChannel (te::MidiChannel (3));

    CountingListener listener;
    edit.addListener (&listener);

    auto list = std::make_unique<te::MidiList>();
    list->addNote (50, te::BeatPosition(), te::BeatDuration::fromBeats (1.0), 100, 0, nullptr);
    // Ownership moves to the clip below, so this pointer is for use only while the clip holds the
    // list.
    auto* raw = list.get();
    clip->setPlaybackSequence (std::move (list));

    EXPECT_TRUE (clip->hasPlaybackSequence());
    EXPECT_EQ (clip->getPlaybackSequence(), raw);
    // The list was never given a channel itself; it took channel 3 from the clip's sequence when
    // it was handed over.
    EXPECT_EQ (raw->getMidiChannel().getChannelNumber(), 3);
    EXPECT_EQ (&clip->getListForPlayback(), raw);
    EXPECT_EQ (listener.calls, 0);

    const auto played = raw->exportToPlaybackMidiSequence (*clip, te::MidiList::TimeBase::beats, false);
    // One note exports as two events, its note-on and its note-off.
    ASSERT_EQ (played.getNumEvents(), 2);
    EXPECT_EQ (played.getEventPointer (0)->message.getNoteNumber(), 50);
    EXPECT_EQ (played.getEventPointer (0)->message.getChannel(), 3);

    // Passing null drops the list, and playback goes back to the clip's own sequence.
    clip->setPlaybackSequence (nullptr);
    EXPECT_FALSE (clip->hasPlaybackSequence());
    EXPECT_EQ (&clip->getListForPlayback(), &clip->getSequence());
    EXPECT_EQ (listener.calls, 0);
    // The edit tree outlives this local listener, so it must be unregistered before the test
    // returns.
    edit.removeListener (&listener);
}
