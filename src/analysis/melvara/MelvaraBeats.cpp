#include "analysis/melvara/MelvaraBeats.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace melvara
{

int bpmToLag (float bpm, int sampleRate, int hopLength)
{
    return bpm <= 0.0f ? 0 : (int) (60.0f / bpm * (float) sampleRate / (float) hopLength);
}

std::vector<TempoCluster> clusterTempi (const std::vector<TempoBin>& top)
{
    static const float ratios[] { 0.5f, 2.0f, 2.0f / 3.0f, 1.5f, 0.75f, 4.0f / 3.0f, 1.0f, 3.0f, 1.0f / 3.0f, 4.0f, 0.25f };
    std::vector<TempoCluster> clusters;

    for (const auto& entry : top)
    {
        TempoCluster* home = nullptr;

        for (auto& cluster : clusters)
        {
            for (auto r : ratios)
                if (std::abs (entry.bpm / cluster.tempo - r) < 0.05f)
                    home = &cluster;

            if (home != nullptr)
                break;
        }

        if (home != nullptr)
        {
            home->members.push_back (entry);
        }
        else
        {
            clusters.push_back ({ entry.bpm, { entry } });
            std::stable_sort (clusters.begin(), clusters.end(), [] (const auto& a, const auto& b) { return a.tempo < b.tempo; });
        }
    }

    return clusters;
}

std::pair<float, float> chooseTempo (const std::vector<TempoCluster>& clusters, int total)
{
    const auto sumOf = [] (const TempoCluster& c)
    {
        int sum = 0;

        for (const auto& m : c.members)
            sum += m.count;

        return sum;
    };

    // Clusters are in ascending tempo order: the first of the largest sums is the lowest tempo.
    const TempoCluster* best = nullptr;
    int bestSum = -1;

    for (const auto& c : clusters)
        if (const auto sum = sumOf (c); sum > bestSum)
        {
            best = &c;
            bestSum = sum;
        }

    const TempoCluster* faster = nullptr;
    int fasterSum = -1;

    for (const auto& c : clusters)
        if (c.tempo > best->tempo)
            if (const auto sum = sumOf (c); sum > fasterSum)
            {
                faster = &c;
                fasterSum = sum;
            }

    if (faster != nullptr && (float) fasterSum / (float) total >= 0.15f)
        return { faster->tempo, (float) fasterSum * 100.0f / (float) total };

    int hmax = 0;

    for (const auto& m : best->members)
        hmax = std::max (hmax, m.count);

    const auto largestTempo = [&] (auto accepts)
    {
        float chosen = -1.0f;

        for (const auto& m : best->members)
            if (accepts (m))
                chosen = std::max (chosen, m.bpm);

        return chosen;
    };

    auto tempo = largestTempo ([&] (const TempoBin& m) { return m.bpm >= 80.0f && m.bpm <= 180.0f && (float) m.count >= 0.3f * (float) hmax; });

    if (tempo < 0.0f)
        tempo = largestTempo ([&] (const TempoBin& m)
        {
            const bool wide = m.bpm >= 60.0f && m.bpm <= 200.0f, narrow = m.bpm >= 80.0f && m.bpm <= 180.0f;
            return wide && ! narrow && (float) m.count >= 0.5f * (float) hmax;
        });

    if (tempo < 0.0f)
    {
        const TempoBin* top = &best->members.front();

        for (const auto& m : best->members)
            if (m.count > top->count)
                top = &m;

        tempo = top->bpm;
    }

    return { tempo, (float) bestSum * 100.0f / (float) total };
}

TempoEstimate estimateTempo (const std::vector<float>& envelope, int sr, int h, const TempoConfig& config)
{
    const auto n = (int) envelope.size();

    if (n == 0)
        return { config.startBpm, 0.0f };

    const auto l = std::min (bpmToLag (config.minBpm, sr, h), n - 1);

    if (l < 2)
        return { config.startBpm, 0.0f };

    std::vector<float> a ((size_t) l);
    autocorrelate (envelope.data(), envelope.size(), a.data(), l);

    struct Peak { float bpm, correlation; };
    std::vector<Peak> peaks;
    const auto lo = std::max (2, bpmToLag (config.maxBpm, sr, h) + 1);
    const auto hi = std::min (bpmToLag (config.minBpm, sr, h), l - 1) - 1;

    for (int i = lo; i < hi; ++i)
    {
        if (! (a[(size_t) i] > a[(size_t) i - 1] && a[(size_t) i] > a[(size_t) i + 1]))
            continue;

        if (const auto bpm = 60.0f / ((float) i * (float) h / (float) sr); bpm >= config.minBpm && bpm <= config.maxBpm)
            peaks.push_back ({ bpm, a[(size_t) i] });
    }

    std::stable_sort (peaks.begin(), peaks.end(), [] (const Peak& x, const Peak& y) { return x.correlation > y.correlation; });

    if (peaks.empty())
        return { config.startBpm, 0.0f };

    const auto bins = 1 - (int) (-2.0f * (config.maxBpm - config.minBpm));
    std::vector<int> histogram ((size_t) std::max (bins, 1), 0);
    bool voted = false;

    for (const auto& p : peaks)
    {
        if (! (p.correlation > 0.0f))
            continue;

        const auto votes = std::max (1, (int) (p.correlation * 100.0f));
        const auto index = std::clamp ((int) (2.0f * (p.bpm - config.minBpm)), 0, bins - 1);
        histogram[(size_t) index] += votes;
        voted = true;
    }

    if (! voted)
        return { peaks.front().bpm, peaks.front().correlation };

    std::vector<TempoBin> entries;

    for (int i = 0; i < bins; ++i)
        if (histogram[(size_t) i] >= 1)
            entries.push_back ({ config.minBpm + 0.5f * (float) i, histogram[(size_t) i] });

    std::stable_sort (entries.begin(), entries.end(), [] (const TempoBin& x, const TempoBin& y) { return x.count > y.count; });

    int total = 0;

    for (const auto& e : entries)
        total += e.count;

    entries.resize (std::min<size_t> (10, entries.size()));
    const auto [bpm, confidence] = chooseTempo (clusterTempi (entries), total);
    return { bpm, confidence / 100.0f };
}

//==============================================================================
BeatTracker::BeatTracker (const Audio& audio, const BeatTrackerConfig& c)
    : tempo (c.startBpm), sampleRate (audio.sampleRate), hopLength (c.hopLength), config (c)
{
    if (audio.empty())
        throw MelvaraException (ErrorCode::InvalidParameter);

    MelSpectrogramConfig mel;
    mel.mel = { 128, 0.0f, 0.0f, false, 1 };
    mel.stft = { c.fftSize, c.hopLength, 0, (std::int32_t) WindowType::Hann, true };
    envelope = onsetStrength (audio, mel, { 1, true, false });
    track();
}

BeatTracker::BeatTracker (std::vector<float> env, int rate, int hop, const BeatTrackerConfig& c)
    : envelope (std::move (env)), tempo (c.startBpm), sampleRate (rate), hopLength (hop), config (c)
{
    track();
}

std::vector<float> BeatTracker::beatTimes() const
{
    std::vector<float> times;
    times.reserve (beats.size());

    for (const auto& b : beats)
        times.push_back (b.time);

    return times;
}

void BeatTracker::track()
{
    const auto n = (int) envelope.size();

    if (n == 0)
        return;

    auto t = estimateTempo (envelope, sampleRate, hopLength, { config.minBpm, config.maxBpm, config.startBpm }).bpm;

    if (t <= 0.0f)
        t = config.startBpm;

    tempo = t;
    const auto period = t > 0.0f ? (float) sampleRate * (60.0f / t) / (float) hopLength : 0.0f;

    if (period < 1.0f)
        return;

    const auto largest = *std::max_element (envelope.begin(), envelope.end());
    std::vector<float> norm ((size_t) n, 0.0f);

    if (largest >= 1.0e-10f)
        for (int i = 0; i < n; ++i)
            norm[(size_t) i] = envelope[(size_t) i] / largest;

    constexpr auto none = -std::numeric_limits<float>::infinity();
    std::vector<float> score ((size_t) n, none);
    std::vector<int> back ((size_t) n, -1);

    for (int i = 0; i < std::min (n, (int) (1.5f * period)); ++i)
        score[(size_t) i] = norm[(size_t) i];

    const auto shortest = std::max (1, (int) (0.5f * period));
    const auto longest = (int) (2.0f * period);

    for (int j = shortest; j < n; ++j)
    {
        const auto lo = std::max (0, j - longest), hi = std::max (0, j - shortest);

        if (lo > hi)
            continue;

        auto best = score[(size_t) j];
        int from = -1;

        for (int k = lo; k <= hi; ++k)
        {
            if (score[(size_t) k] == none)
                continue;

            const auto deviation = ((float) (j - k) - period) / period;

            if (const auto s = score[(size_t) k] + norm[(size_t) j] - config.tightness * deviation * deviation; s > best)
            {
                best = s;
                from = k;
            }
        }

        if (from >= 0)
        {
            score[(size_t) j] = best;
            back[(size_t) j] = from;
        }
    }

    int last = n - 1;
    auto lastScore = none;

    for (int i = std::max (0, n - longest); i < n; ++i)
        if (score[(size_t) i] > lastScore)
        {
            lastScore = score[(size_t) i];
            last = i;
        }

    std::vector<int> frames;

    for (int f = last; f != -1; f = back[(size_t) f])
        frames.push_back (f);

    std::reverse (frames.begin(), frames.end());

    if (config.trimWeakEdges && ! frames.empty())
    {
        int first = -1, lastStrong = -1;

        for (int p = 0; p < (int) frames.size(); ++p)
            if (norm[(size_t) frames[(size_t) p]] > 0.1f)
            {
                if (first < 0)
                    first = p;

                lastStrong = p;
            }

        first = std::max (first, 0);
        lastStrong = lastStrong < 0 ? (int) frames.size() - 1 : lastStrong;
        frames = std::vector<int> (frames.begin() + first, frames.begin() + lastStrong + 1);
    }

    for (auto f : frames)
        beats.push_back ({ (float) f * (float) hopLength / (float) sampleRate, f, envelope[(size_t) f] });

    if (beats.size() >= 2)
    {
        float sum = 0.0f;

        for (size_t i = 1; i < beats.size(); ++i)
            sum += beats[i].time - beats[i - 1].time;

        if (const auto mean = sum / (float) (beats.size() - 1); mean > 0.0f)
            tempo = 60.0f / mean;
    }

    detectTimeSignature();
}

void BeatTracker::detectTimeSignature()
{
    if (beats.size() < 8)
    {
        timeSignature = { 4, 4, 0.5f };
        return;
    }

    int winner = 3;
    float winnerScore = -1.0f;

    for (const int a : { 3, 4, 6 })
    {
        std::vector<float> acc ((size_t) a, 0.0f);

        for (size_t i = 0; i < beats.size(); ++i)
            acc[i % (size_t) a] += beats[i].strength;

        const auto phase = (size_t) (std::max_element (acc.begin(), acc.end()) - acc.begin());
        float on = 0.0f, off = 0.0f;
        int onCount = 0, offCount = 0;

        for (size_t i = 0; i < beats.size(); ++i)
        {
            if (i % (size_t) a == phase) { on += beats[i].strength; ++onCount; }
            else                         { off += beats[i].strength; ++offCount; }
        }

        on = onCount > 0 ? on / (float) onCount : 0.0f;
        off = offCount > 0 ? off / (float) offCount : 0.0f;

        if (const auto score = off > 0.0f ? on / off : 0.0f; score > winnerScore)
        {
            winnerScore = score;
            winner = a;
        }
    }

    timeSignature = { winner, 4, std::min (1.0f, 0.5f * winnerScore) };
}

std::vector<float> trackBeats (const float* samples, std::size_t count, int sampleRate)
{
    const auto audio = prepareForAnalysis (samples, count, sampleRate);
    return BeatTracker (audio, { 120.0f, 30.0f, 300.0f, 100.0f, true, 2048, 512 }).beatTimes();
}

} // namespace melvara
