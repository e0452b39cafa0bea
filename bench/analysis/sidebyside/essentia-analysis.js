// Bench-only: tempo, beats and key of WAV files by essentia.js under Node, timed, for the
// side-by-side figures. Never linked or shipped. Install its modules with
//   npm install --prefix bench/analysis/sidebyside/node-tools essentia.js@0.1.3
// Usage: node essentia-analysis.js file.wav [...]
'use strict';

const path = require('path');
const fs = require('fs');
const modules = path.join(__dirname, 'node-tools', 'node_modules');
const { Essentia, EssentiaWASM } = require(path.join(modules, 'essentia.js'));
const wav = require(path.join(modules, 'node-wav'));

const essentia = new Essentia(EssentiaWASM);

function monoOf(decoded) {
    const channels = decoded.channelData;
    const mono = new Float32Array(channels[0].length);

    for (const channel of channels)
        for (let i = 0; i < mono.length; ++i)
            mono[i] += channel[i] / channels.length;

    return mono;
}

function timed(body) {
    const start = process.hrtime.bigint();
    const cpu = process.cpuUsage();
    const result = body();
    const used = process.cpuUsage(cpu);
    return { result, wallMs: Number(process.hrtime.bigint() - start) / 1e6, cpuMs: (used.user + used.system) / 1e3 };
}

for (const file of process.argv.slice(2)) {
    const decoded = wav.decode(fs.readFileSync(file));
    const signal = essentia.arrayToVector(monoOf(decoded));
    const rhythm = timed(() => essentia.RhythmExtractor2013(signal, 208, 'multifeature', 40));
    const key = timed(() => essentia.KeyExtractor(signal, true, 4096, 4096, 12, 3500, 60, 25, 0.2, 'bgate', decoded.sampleRate));
    const beats = Array.from(essentia.vectorToArray(rhythm.result.ticks));
    console.log(JSON.stringify({
        file: path.basename(file),
        sampleRate: decoded.sampleRate,
        bpm: Number(rhythm.result.bpm.toFixed(2)),
        beatCount: beats.length,
        beatTimesSec: beats.map((t) => Number(t.toFixed(6))),
        rhythmCpuMs: Math.round(rhythm.cpuMs),
        rhythmWallMs: Math.round(rhythm.wallMs),
        key: key.result.key + ' ' + key.result.scale,
        keyCpuMs: Math.round(key.cpuMs),
        keyWallMs: Math.round(key.wallMs),
    }));
}
