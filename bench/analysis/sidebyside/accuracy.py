#!/usr/bin/python3
"""Bench-only: accuracy and speed of the file analyses beside aubio and essentia.js.

Generates material of known tempo (click, kick-snare-hat and swung patterns at 70, 90,
120, 140 and 174 BPM) and of known key (triad progressions in all 24 keys), runs
"tempo.analyzeBeats" and "tempo.analyzeKey" through the workstation's headless page, and
the outside tools on the same files, then prints per tool:
  - tempo within 2 % (octave errors, half or double, counted apart),
  - the beat F-measure with a +-70 ms window,
  - the key score (1 correct, 0.5 a fifth away, 0.3 relative, 0.2 parallel),
  - the analysis time (wall seconds of each call; CPU seconds for the outside tools).
Needs python3-numpy. Outside tools that are missing are skipped: aubio-tools (aubiotrack,
aubio tempo), python3-aubio, and essentia.js installed as essentia-analysis.js says.

The region estimators ("regions.analyzeAudio": tempo over the whole region, key over its
first 30 s) are scored the same way on regions made over the same files.

Usage: accuracy.py <ostrevane executable> [--seconds N] [--key-seconds N] [--keep DIR]
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

RATE = 44100
TEMPI = (70, 90, 120, 140, 174)
NAMES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")
FLAT_NAMES = {"Db": "C#", "Eb": "D#", "Gb": "F#", "Ab": "G#", "Bb": "A#"}


# ----------------------------------------------------------------------------------------
# Material

def write_wav(path, mono):
    pcm = np.clip(mono, -1.0, 1.0)
    pcm = (pcm * 32767.0).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def add_at(signal, start_sec, sound):
    start = int(round(start_sec * RATE))
    end = min(len(signal), start + len(sound))
    if start < end:
        signal[start:end] += sound[: end - start]


def decaying(length_sec, tone_hz=None, noise=False, decay=30.0, seed=1):
    t = np.arange(int(length_sec * RATE)) / RATE
    envelope = np.exp(-decay * t)
    if noise:
        body = np.random.default_rng(seed).uniform(-1, 1, len(t))
    else:
        body = np.sin(2 * np.pi * tone_hz * t)
    return body * envelope


def mix(a, b):
    out = np.zeros(max(len(a), len(b)))
    out[: len(a)] += a
    out[: len(b)] += b
    return out


def rhythm_material(kind, bpm, seconds):
    """Returns the signal and the true beat times."""
    signal = np.zeros(int(seconds * RATE))
    beat = 60.0 / bpm
    beats = np.arange(0.1, seconds - 0.5, beat)
    click_hi, click_lo = decaying(0.02, 1500, decay=200), decaying(0.02, 1000, decay=200)
    kick = mix(decaying(0.25, 55, decay=18), 0.5 * decaying(0.03, 110, decay=120))
    snare = mix(0.6 * decaying(0.18, noise=True, decay=25, seed=2), 0.3 * decaying(0.1, 190, decay=30))
    hat = 0.25 * decaying(0.05, noise=True, decay=90, seed=3)

    for i, b in enumerate(beats):
        if kind == "click":
            add_at(signal, b, 0.8 * (click_hi if i % 4 == 0 else click_lo))
            continue
        add_at(signal, b, kick if i % 2 == 0 else snare)
        off = b + (beat * 2.0 / 3.0 if kind == "swung" else beat / 2.0)
        add_at(signal, b, hat)
        add_at(signal, off, 0.7 * hat)

    return 0.7 * signal / max(1e-9, np.max(np.abs(signal))), beats


def note_hz(semitone_from_c4):
    return 261.6256 * 2.0 ** (semitone_from_c4 / 12.0)


def chord(root, third, fifth, seconds):
    t = np.arange(int(seconds * RATE)) / RATE
    out = np.zeros(len(t))
    for semis in (root - 12, root, root + third, root + fifth):
        for harmonic, gain in ((1, 1.0), (2, 0.35), (3, 0.15)):
            out += gain * np.sin(2 * np.pi * note_hz(semis) * harmonic * t)
    return out * np.minimum(1.0, t / 0.01) * np.exp(-0.6 * t)


def key_material(tonic, minor, seconds):
    """I-IV-V-I (major) or i-iv-V-i (minor, harmonic V), two seconds a chord."""
    third = 3 if minor else 4
    steps = ((0, third), (5, third), (7, 4), (0, third))
    parts = []
    while sum(len(p) for p in parts) < seconds * RATE:
        for offset, chord_third in steps:
            parts.append(chord(tonic + offset, chord_third, 7, 2.0))
    signal = np.concatenate(parts)[: int(seconds * RATE)]
    return 0.6 * signal / np.max(np.abs(signal))


# ----------------------------------------------------------------------------------------
# Scores

def tempo_class(estimate, truth):
    if estimate is None or estimate <= 0:
        return "none"
    for factor, label in ((1.0, "ok"), (2.0, "octave"), (0.5, "octave"), (3.0, "octave"), (1.0 / 3.0, "octave")):
        if abs(estimate - truth * factor) <= 0.02 * truth * factor:
            return label
    return "wrong"


def f_measure(found, truth, window=0.07):
    found = sorted(found)
    used = [False] * len(found)
    hits = 0
    for t in truth:
        best = None
        for i, f in enumerate(found):
            if not used[i] and abs(f - t) <= window and (best is None or abs(f - t) < abs(found[best] - t)):
                best = i
        if best is not None:
            used[best] = True
            hits += 1
    if not found or not truth.size:
        return 0.0
    precision, recall = hits / len(found), hits / len(truth)
    return 0.0 if hits == 0 else 2 * precision * recall / (precision + recall)


def key_score(estimate, tonic, minor):
    """estimate: (pitch class, minor) or None."""
    if estimate is None:
        return 0.0
    pc, est_minor = estimate
    if pc == tonic and est_minor == minor:
        return 1.0
    if est_minor == minor and (pc - tonic) % 12 in (5, 7):
        return 0.5
    relative = (tonic + 9) % 12 if not minor else (tonic + 3) % 12
    if est_minor != minor and pc == relative:
        return 0.3
    if est_minor != minor and pc == tonic:
        return 0.2
    return 0.0


def parse_key_name(name, quality):
    name = FLAT_NAMES.get(name, name)
    if name not in NAMES:
        return None
    return NAMES.index(name), quality.lower().startswith("min")


# ----------------------------------------------------------------------------------------
# The workstation, through its headless page

class Workstation:
    def __init__(self, executable, scratch):
        env = dict(os.environ)
        for key, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")):
            env[key] = os.path.join(scratch, sub)
            os.makedirs(env[key], mode=0o700, exist_ok=True)
        env.pop("DISPLAY", None)
        self.process = subprocess.Popen([executable, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env, text=True)
        self.next_id = 1

    def _send(self, line):
        self.process.stdin.write(json.dumps(line) + "\n")
        self.process.stdin.flush()

    def _read_until(self, prefix, accept):
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("the workstation ended")
            if line.startswith(prefix):
                value = json.loads(line)
                if accept(value):
                    return value

    def call(self, method, params):
        ident = str(self.next_id)
        self.next_id += 1
        self._send({"call": json.dumps({"method": method, "id": ident, "params": params})})
        reply = self._read_until('{"reply"', lambda v: json.loads(v["reply"]).get("id") == ident)
        result = json.loads(reply["reply"]).get("result")
        if isinstance(result, dict) and "resourcePath" in result:
            path = result["resourcePath"]
            self._send({"fetch": path})
            body = self._read_until('{"resource"', lambda v: v["resource"] == path)["body"]
            result = json.loads(body)
        return result

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def timed_call(station, method, params):
    start = time.perf_counter()
    result = station.call(method, params)
    return result, time.perf_counter() - start


def region_over(station, index, path, seconds):
    """A track of its own with one region playing the whole file; answers the region id."""
    track, clip, region = "17000000%05d" % index, "accuracy-%d" % index, "accuracy-r%d" % index
    station.call("clips.import", {"clipId": clip, "filePath": path})
    station.call("tracks.create", {"type": "audio", "id": track})
    # The session runs at 120 bpm: 1920 ticks a second.
    station.call("regions.create", {"trackId": track, "clipId": clip, "regionId": region,
                                    "startTicks": 0, "endTicks": int(round(seconds * 1920))})
    return region


def workstation_key(result):
    segments = (result or {}).get("segments") or []
    votes = {}
    for s in segments:
        parsed = parse_key_name(s.get("root", ""), s.get("quality", ""))
        if parsed is not None:
            votes[parsed] = votes.get(parsed, 0) + 1
    return max(votes, key=votes.get) if votes else None


# ----------------------------------------------------------------------------------------
# Outside tools

def run_timed(args):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return done, wall, cpu


def aubio_beats(path):
    done, wall, cpu = run_timed(["aubiotrack", "-i", path])
    beats = [float(x) for x in done.stdout.split()] if done.returncode == 0 else []
    return beats, cpu


def aubio_tempo(path):
    done, wall, cpu = run_timed(["aubio", "tempo", "-i", path])
    try:
        return float(done.stdout.split()[-2]), cpu
    except (IndexError, ValueError):
        return None, cpu


def essentia(paths):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "essentia-analysis.js")
    done, wall, cpu = run_timed(["node", script] + paths)
    rows = {}
    for line in done.stdout.splitlines():
        try:
            row = json.loads(line)
            rows[row["file"]] = row
        except ValueError:
            pass
    return rows


# ----------------------------------------------------------------------------------------

def mean(values):
    values = list(values)
    return sum(values) / len(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("executable")
    parser.add_argument("--seconds", type=float, default=180.0, help="length of each rhythm file")
    parser.add_argument("--key-seconds", type=float, default=30.0, help="length of each key file")
    parser.add_argument("--keep", help="write the material here and keep it")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="ostrevane-accuracy-")
    folder = args.keep or os.path.join(scratch, "material")
    os.makedirs(folder, exist_ok=True)

    rhythm = []
    for kind in ("click", "kick-snare-hat", "swung"):
        for bpm in TEMPI:
            path = os.path.join(folder, "%s-%d.wav" % (kind, bpm))
            signal, beats = rhythm_material(kind, bpm, args.seconds)
            write_wav(path, signal)
            rhythm.append((path, kind, bpm, beats))

    keys = []
    for minor in (False, True):
        for tonic in range(12):
            path = os.path.join(folder, "key-%s-%s.wav" % (NAMES[tonic].replace("#", "s"), "minor" if minor else "major"))
            write_wav(path, key_material(tonic, minor, args.key_seconds))
            keys.append((path, tonic, minor))

    have_aubio = shutil.which("aubiotrack") is not None and shutil.which("aubio") is not None
    have_essentia = shutil.which("node") is not None and os.path.isdir(
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "node-tools", "node_modules", "essentia.js"))

    station = Workstation(args.executable, scratch)
    table = {"workstation": {"tempo": [], "f": [], "key": [], "beatsSec": [], "keySec": []}}
    if have_aubio:
        table["aubio"] = {"tempo": [], "f": [], "key": [], "beatsSec": [], "keySec": []}
    if have_essentia:
        table["essentia.js"] = {"tempo": [], "f": [], "key": [], "beatsSec": [], "keySec": []}

    essentia_rows = essentia([r[0] for r in rhythm] + [k[0] for k in keys]) if have_essentia else {}

    for path, kind, bpm, truth in rhythm:
        result, seconds = timed_call(station, "tempo.analyzeBeats", {"filePath": path})
        found = (result or {}).get("beatTimesSec") or []
        bpm_found = (result or {}).get("bpm")
        if bpm_found is None and len(found) > 1:
            # The mean period over the whole file: beat times are whole analysis hops, so
            # any single interval is quantised.
            bpm_found = 60.0 * (len(found) - 1) / (found[-1] - found[0])
        table["workstation"]["tempo"].append(tempo_class(bpm_found, bpm))
        table["workstation"]["f"].append(f_measure(found, truth))
        table["workstation"]["beatsSec"].append(seconds)
        print("%-22s workstation %6.2f bpm  F %.3f  %.2f s" % (os.path.basename(path), bpm_found or 0, table["workstation"]["f"][-1], seconds))

        if have_aubio:
            beats, cpu = aubio_beats(path)
            tempo, tempo_cpu = aubio_tempo(path)
            table["aubio"]["tempo"].append(tempo_class(tempo, bpm))
            table["aubio"]["f"].append(f_measure(beats, truth))
            table["aubio"]["beatsSec"].append(cpu)
            print("%-22s aubio       %6.2f bpm  F %.3f  %.2f s cpu" % ("", tempo or 0, table["aubio"]["f"][-1], cpu))

        if have_essentia and os.path.basename(path) in essentia_rows:
            row = essentia_rows[os.path.basename(path)]
            table["essentia.js"]["tempo"].append(tempo_class(row["bpm"], bpm))
            table["essentia.js"]["f"].append(f_measure(row["beatTimesSec"], truth))
            table["essentia.js"]["beatsSec"].append(row["rhythmCpuMs"] / 1000.0)
            print("%-22s essentia.js %6.2f bpm  F %.3f  %.2f s cpu" % ("", row["bpm"], table["essentia.js"]["f"][-1], row["rhythmCpuMs"] / 1000.0))

    first_key_call = None
    for path, tonic, minor in keys:
        result, seconds = timed_call(station, "tempo.analyzeKey", {"filePath": path})
        if first_key_call is None:
            first_key_call = seconds
        estimate = workstation_key(result)
        table["workstation"]["key"].append(key_score(estimate, tonic, minor))
        table["workstation"]["keySec"].append(seconds)
        if have_essentia and os.path.basename(path) in essentia_rows:
            row = essentia_rows[os.path.basename(path)]
            name, _, scale = row["key"].partition(" ")
            table["essentia.js"]["key"].append(key_score(parse_key_name(name, scale), tonic, minor))
            table["essentia.js"]["keySec"].append(row["keyCpuMs"] / 1000.0)

    regions = {"tempo": [], "key": [], "tempoSec": [], "keySec": []}
    for index, (path, kind, bpm, truth) in enumerate(rhythm):
        region = region_over(station, index, path, args.seconds)
        result, seconds = timed_call(station, "regions.analyzeAudio", {"regionId": region, "type": "tempo"})
        regions["tempo"].append(tempo_class((result or {}).get("bpm"), bpm))
        regions["tempoSec"].append(seconds)
        print("%-22s region      %6.2f bpm  %.2f s" % (os.path.basename(path), (result or {}).get("bpm") or 0, seconds))
    for index, (path, tonic, minor) in enumerate(keys, start=len(rhythm)):
        region = region_over(station, index, path, args.key_seconds)
        result, seconds = timed_call(station, "regions.analyzeAudio", {"regionId": region, "type": "key"})
        signature = (result or {}).get("keySignature") or {}
        estimate = parse_key_name(signature.get("root", ""), signature.get("quality", ""))
        regions["key"].append(key_score(estimate, tonic, minor))
        regions["keySec"].append(seconds)

    station.close()

    print()
    print("%-12s %8s %8s %8s %8s %10s %10s" % ("tool", "tempo ok", "octave", "beat F", "key", "beats s", "key s"))
    for tool, t in table.items():
        tempo_ok = sum(1 for c in t["tempo"] if c == "ok")
        octave = sum(1 for c in t["tempo"] if c == "octave")
        print("%-12s %5d/%-2d %5d/%-2d %8.3f %8.3f %10.3f %10.3f" % (
            tool, tempo_ok, len(t["tempo"]), octave, len(t["tempo"]), mean(t["f"]),
            mean(t["key"]) if t["key"] else float("nan"), mean(t["beatsSec"]), mean(t["keySec"]) if t["keySec"] else float("nan")))
    print("%-12s %5d/%-2d %5d/%-2d %8s %8.3f %10.3f %10.3f" % (
        "region est.", sum(1 for c in regions["tempo"] if c == "ok"), len(regions["tempo"]),
        sum(1 for c in regions["tempo"] if c == "octave"), len(regions["tempo"]), "-",
        mean(regions["key"]), mean(regions["tempoSec"]), mean(regions["keySec"])))
    print("(workstation and region estimators: wall seconds per call through the headless page; outside tools:")
    print(" CPU seconds; the region rows time a tempo-only and a key-only \"regions.analyzeAudio\";")
    print(" first key call %.3f s, later calls %.3f s on average)" % (first_key_call or 0, mean(table["workstation"]["keySec"][1:])))

    if not args.keep:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
