#pragma once

#include "analysis/melvara/MelvaraStft.h"

/** Tempo estimation and beat tracking over an onset-strength envelope. */
namespace melvara
{

struct TempoConfig
{
    float minBpm = 30.0f, maxBpm = 300.0f, startBpm = 120.0f;
};

struct TempoEstimate
{
    float bpm = 0.0f;
    float confidence = 0.0f;
};

/** A histogram bin of the tempo votes: its tempo and count. */
struct TempoBin
{
    float bpm = 0.0f;
    std::int32_t count = 0;
};

/** Related tempi (halves, doubles, thirds, ...) grouped under the tempo that opened them. */
struct TempoCluster
{
    float tempo = 0.0f;
    std::vector<TempoBin> members;
};

/** 0 for a tempo of 0 or below, else the period in whole frames (truncated). */
int bpmToLag (float bpm, int sampleRate, int hopLength);

std::vector<TempoCluster> clusterTempi (const std::vector<TempoBin>& top);

/** (tempo, confidence x 100) from the clusters; at least one cluster, total above 0. */
std::pair<float, float> chooseTempo (const std::vector<TempoCluster>&, int total);

TempoEstimate estimateTempo (const std::vector<float>& envelope, int sampleRate, int hopLength, const TempoConfig&);

struct BeatTrackerConfig
{
    float startBpm = 120.0f, minBpm = 30.0f, maxBpm = 300.0f, tightness = 100.0f;
    bool trimWeakEdges = true;
    std::int32_t fftSize = 2048, hopLength = 512;
};

struct Beat
{
    float time = 0.0f;
    std::int32_t frame = 0;
    float strength = 0.0f;
};

struct TimeSignature
{
    std::int32_t numerator = 4, denominator = 4;
    float confidence = 0.0f;
};

/** Places beats on an onset envelope by dynamic programming: strong onsets about one
    period apart. Everything is computed on construction. */
class BeatTracker
{
public:
    BeatTracker (const Audio&, const BeatTrackerConfig&);
    BeatTracker (std::vector<float> envelope, int sampleRate, int hopLength, const BeatTrackerConfig&);

    std::vector<float> beatTimes() const;
    const std::vector<Beat>& getBeats() const noexcept              { return beats; }
    float getTempo() const noexcept                                 { return tempo; }
    const TimeSignature& getTimeSignature() const noexcept          { return timeSignature; }
    const std::vector<float>& getEnvelope() const noexcept          { return envelope; }

private:
    void track();
    void detectTimeSignature();

    std::vector<Beat> beats;
    std::vector<float> envelope;
    float tempo = 0.0f;
    TimeSignature timeSignature;
    std::int32_t sampleRate = 0, hopLength = 0;
    BeatTrackerConfig config;
};

/** Beat times in seconds of samples at any rate (analysed at most at 22050 Hz). */
std::vector<float> trackBeats (const float* samples, std::size_t count, int sampleRate);

} // namespace melvara
