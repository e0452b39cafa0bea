#pragma once

#include "te/TimeTypes.h"

#include <juce_data_structures/juce_data_structures.h>

namespace te
{

class TempoSequence;

/** One `TEMPO` node of the tempo sequence: the tempo from its start beat until the next
    one. Tempo changes are steps; the stored curve is kept but does not bend the tempo. */
class TempoSetting
{
public:
    enum class RemapPositions { no, yes };

    TempoSetting (TempoSequence&, const juce::ValueTree&);

    TempoSequence& getSequence() const noexcept     { return sequence; }

    BeatPosition getStartBeat() const;
    TimePosition getStartTime() const;
    double getBpm() const;
    float getCurve() const;

    /** Clamps to 20..300 bpm (a non-finite value is ignored). With remapping, clip
        starts and the transport loop keep their beats, MIDI clips keep their end beats
        and the beats of their content, and audio clips keep their lengths in seconds.
        Automation curves are stored in beats and need no help. */
    void setBpm (double bpm, RemapPositions = RemapPositions::yes);
    void setCurve (float curve);
    void setStartBeat (BeatPosition);

    juce::ValueTree state;

private:
    TempoSequence& sequence;

    JUCE_DECLARE_NON_COPYABLE (TempoSetting)
};

} // namespace te
