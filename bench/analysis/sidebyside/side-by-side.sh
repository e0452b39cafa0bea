#!/usr/bin/env bash
# Bench-only: the outside tools beside Melvara on the same WAV files, each timed (user +
# system CPU seconds and wall seconds). The Melvara figures come from ostrevane_bench
# (BM_AnalyzeBeatsOfAFile, BM_AnalyzeKeyOfAFile, the stretch benchmarks).
# Needs: aubio-tools (aubiotrack, aubio), python3-aubio (run by /usr/bin/python3),
# rubberband-cli (rubberband), Node with essentia.js installed as essentia-analysis.js says.
# A tool that is missing is reported and skipped.
# Usage: side-by-side.sh file.wav [...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

timed() {
    local label=$1
    shift
    /usr/bin/time -f "$label: cpu %U+%S s wall %e s" -o "$scratch/time" "$@" > "$scratch/out" 2> "$scratch/err"
    local status=$?
    cat "$scratch/time"
    [ $status -eq 0 ] || { echo "$label failed ($status):"; tail -n 3 "$scratch/err"; }
    return $status
}

have() {
    command -v "$1" > /dev/null 2>&1 || { echo "$1: not installed, skipped"; return 1; }
}

for file in "$@"; do
    echo "== $file"

    if have aubiotrack; then
        timed "aubiotrack" aubiotrack -i "$file" && echo "aubiotrack beats: $(wc -l < "$scratch/out")"
    fi

    if have aubio; then
        timed "aubio tempo" aubio tempo -i "$file" && echo "aubio tempo: $(tail -n 1 "$scratch/out")"
    fi

    if /usr/bin/python3 -c 'import aubio' 2> /dev/null; then
        timed "python3-aubio tempo" /usr/bin/python3 - "$file" <<'PY' && echo "python3-aubio tempo: $(cat "$scratch/out")"
import sys, aubio, numpy
source = aubio.source(sys.argv[1], 0, 512)
tempo = aubio.tempo("default", 1024, 512, source.samplerate)
beats = []
while True:
    samples, read = source()
    if tempo(samples):
        beats.append(tempo.get_last_s())
    if read < 512:
        break
print("%.2f bpm, %d beats" % (tempo.get_bpm(), len(beats)))
PY
    else
        echo "python3-aubio: not installed, skipped"
    fi

    if have node && [ -d "$here/node-tools/node_modules/essentia.js" ]; then
        timed "essentia.js (load, decode, rhythm, key)" node "$here/essentia-analysis.js" "$file" && cut -c1-300 "$scratch/out"
    else
        echo "essentia.js: not installed in $here/node-tools, skipped"
    fi

    if have rubberband; then
        for engine in -2 -3; do
            timed "rubberband -t 1.5 $engine" rubberband -q -t 1.5 "$engine" "$file" "$scratch/stretched.wav"
        done
    fi
done
