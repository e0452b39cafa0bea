// A structured fuzzer of the bridge's commands: a headless main window in this process,
// driven through its page as the program's standard input drives it, with well-formed
// requests for every method in the registry and hostile params made by a seeded
// generator (wrong types, far and odd numbers, deep and wide values, long and odd texts,
// special files, ids that exist and ids that do not). Ids the program answers with are
// kept and used by later requests, so that requests that make sense in order (make a
// track, then act on it) come up too.
//
// Every request must be answered exactly once, with a reply that is valid UTF-8 JSON
// naming its id, within a generous time; every line on the page's output must be a valid
// JSON object. Built with AddressSanitizer and UndefinedBehaviorSanitizer, any report
// ends the process. Each protocol line is written to the input log before it is handed
// over, so a failure's exact input is the log's last call line; the log is itself a
// headless page's input (--replay runs it again).
//
//   bridge_params_fuzz --sources <src folder> [--runs N] [--seed S] [--log FILE]
//                         [--replay FILE] [--all] [--reply-timeout-ms MS]
//
// A long command still running after ten seconds is cancelled as its user would cancel
// it (its cancel call must be answered once too).
//
// --all also makes the inputs of faults that are being mended elsewhere; without it the
// generator leaves those out: far positions in renders, measurements and the transport,
// a FIFO as a path, an array as a diagnostics report's "details".

#include "app/MainWindow.h"
#include "base/JsonReader.h"
#include "base/JsonWriter.h"
#include "bridge/BridgeMessages.h"
#include "bridge/MethodRegistry.h"
#include "platform/webview/HeadlessPage.h"
#include "support/PluginScanWorker.h"
#include "support/TestProcessEnvironment.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ostrevane::fuzz
{

namespace
{

/** How long one request may take to be answered before it counts as never answered:
    generous, for a sanitizer build on a busy machine; a hang is the only thing it finds.
    --reply-timeout-ms changes it (to look into a hang found before). */
int replyTimeoutMs = 180000;

/** How long a long command runs before the fuzzer cancels it as its user would (an
    audition of a range the stopped transport never reaches, a render of hours). */
constexpr double patienceMs = 10000.0;

/** The call that cancels a long command, by the start of the command's name. */
const std::vector<std::pair<std::string, std::string>> cancellers {
    { "transport.auditionRange", "transport.cancelAuditionRange" },
    { "bounce.",                 "bounce.cancel" },
    { "latency.calibrate",       "latency.cancel" },
    { "session.hydrate",         "session.cancelHydrate" } };

/** Methods that end the window being driven: after them nothing more can be asked. */
const std::set<std::string> methodsLeftOut { "app.confirmQuit", "app.closeWindow" };

[[noreturn]] void fail (const std::string& what, const std::string& input)
{
    // The whole input is the input log's last line; a few thousand bytes say what it was.
    std::fprintf (stderr, "params fuzz: %s\ninput: %s%s\n", what.c_str(), input.substr (0, 3000).c_str(),
                  input.size() > 3000 ? " ... (the whole input is the input log's last line)" : "");
    std::fflush (stderr);
    std::_Exit (1);
}

//==============================================================================
/** splitmix64: the same numbers on every machine and standard library. */
struct Random
{
    std::uint64_t state;

    std::uint64_t next()
    {
        state += 0x9e3779b97f4a7c15ull;
        auto z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    size_t below (size_t n)         { return n == 0 ? 0 : (size_t) (next() % n); }
    bool percent (unsigned p)       { return below (100) < p; }

    template <typename T>
    const T& pick (const std::vector<T>& items)   { return items[below (items.size())]; }
};

//==============================================================================
/** The methods and, for each, the names its sources use: every string literal of the
    files that name the method (its handlers read their params there), so the generator
    writes the keys the handlers look for without a list of its own to keep up to date. */
struct Vocabulary
{
    std::vector<std::string> methods;                          // registry order
    std::map<std::string, std::vector<std::string>> keysOf;    // method -> names
    std::map<std::string, std::vector<std::string>> paramsOf;  // method -> names its files read from params
    std::vector<std::string> allKeys;
};

bool isKeyLike (const std::string& s)
{
    if (s.size() < 2 || s.size() > 40 || s[0] < 'a' || s[0] > 'z')
        return false;

    return std::all_of (s.begin(), s.end(), [] (char c) { return std::isalnum ((unsigned char) c) != 0; });
}

struct Literal
{
    std::string text;
    bool readAsParam;   // just after a params reader ("params, \"key\"", getProperty ("key"))
};

std::vector<Literal> literalsOf (const std::string& text)
{
    std::vector<Literal> found;

    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '"')
            continue;

        const auto end = text.find ('"', i + 1);

        if (end == std::string::npos)
            break;

        const auto literal = text.substr (i + 1, end - i - 1);

        if (literal.size() <= 80 && literal.find ('\\') == std::string::npos && literal.find ('\n') == std::string::npos)
        {
            const auto before = text.substr (i > 48 ? i - 48 : 0, i > 48 ? 48 : i);
            const auto readAsParam = before.find ("params") != std::string::npos || before.find ("Param (") != std::string::npos
                                  || before.find ("Property (") != std::string::npos || before.find ("Param<") != std::string::npos;
            found.push_back ({ literal, readAsParam });
        }

        i = end;
    }

    return found;
}

Vocabulary readVocabulary (const juce::File& sources)
{
    Vocabulary v;
    std::set<std::string> methodSet;

    bridge::forEachMethodRow ([&] (const bridge::CommandFamilyTable&, const bridge::MethodRow& row)
    {
        if (methodsLeftOut.count (row.name) == 0 && methodSet.insert (row.name).second)
            v.methods.push_back (row.name);
    });

    std::map<std::string, std::set<std::string>> keys, params;
    std::set<std::string> all;

    auto files = sources.findChildFiles (juce::File::findFiles, true, "*.cpp");
    std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b) { return a.getFullPathName() < b.getFullPathName(); });

    for (const auto& file : files)
    {
        const auto literals = literalsOf (file.loadFileAsString().toStdString());
        std::set<std::string> namedMethods, fileKeys, paramKeys;

        for (const auto& literal : literals)
        {
            if (methodSet.count (literal.text) != 0)
                namedMethods.insert (literal.text);
            else if (isKeyLike (literal.text))
                (literal.readAsParam ? paramKeys : fileKeys).insert (literal.text);
        }

        fileKeys.insert (paramKeys.begin(), paramKeys.end());
        all.insert (fileKeys.begin(), fileKeys.end());

        for (const auto& method : namedMethods)
        {
            keys[method].insert (fileKeys.begin(), fileKeys.end());
            params[method].insert (paramKeys.begin(), paramKeys.end());
        }
    }

    for (const auto& [method, names] : keys)
        v.keysOf[method].assign (names.begin(), names.end());

    for (const auto& [method, names] : params)
        v.paramsOf[method].assign (names.begin(), names.end());

    v.allKeys.assign (all.begin(), all.end());

    if (v.methods.empty() || v.allKeys.empty())
        fail ("no methods or no names found", sources.getFullPathName().toStdString());

    return v;
}

//==============================================================================
/** Ids the program gave out, by the key they travel under ("trackId", "insertId"...). */
class IdPool
{
public:
    void add (const std::string& key, const std::string& id)
    {
        if (id.empty() || id.size() > 200)
            return;

        auto& ids = byKey[key];

        if (std::find (ids.begin(), ids.end(), id) != ids.end())
            return;

        ids.push_back (id);

        if (ids.size() > 48)
            ids.pop_front();
    }

    /** An id kept under key (or, without one, under any key); empty when none is kept. */
    std::string pick (Random& random, const std::string& key) const
    {
        if (const auto found = byKey.find (key); found != byKey.end() && ! found->second.empty())
            return found->second[random.below (found->second.size())];

        if (byKey.empty())
            return {};

        auto it = byKey.begin();
        std::advance (it, (std::ptrdiff_t) random.below (byKey.size()));
        return it->second.empty() ? std::string() : it->second[random.below (it->second.size())];
    }

    /** Walks a result for ids: "<thing>Id" members, and "id" members named for the
        family that answered ("tracks." gives "trackId"). */
    void harvest (const juce::var& value, const std::string& familyKey, int depth = 0)
    {
        if (depth > 8)
            return;

        if (auto* object = value.getDynamicObject())
        {
            for (const auto& property : object->getProperties())
            {
                const auto name = property.name.toString().toStdString();
                const auto& v = property.value;

                if ((v.isString() || v.isInt() || v.isInt64()) && (name == "id" || (name.size() > 2 && name.compare (name.size() - 2, 2, "Id") == 0)))
                    add (name == "id" ? familyKey : name, v.toString().toStdString());
                else
                    harvest (v, familyKey, depth + 1);
            }
        }
        else if (auto* array = value.getArray())
        {
            for (int i = 0; i < std::min (array->size(), 64); ++i)
                harvest (array->getReference (i), familyKey, depth + 1);
        }
    }

    size_t size() const
    {
        size_t n = 0;
        for (const auto& [key, kept] : byKey)
            n += kept.size();
        return n;
    }

private:
    std::map<std::string, std::deque<std::string>> byKey;
};

/** "tracks.create" -> "trackId", "buses.rename" -> "busId". */
std::string familyIdKey (const std::string& method)
{
    auto family = method.substr (0, method.find ('.'));

    if (family.size() > 4 && family.compare (family.size() - 3, 3, "ses") == 0)
        family.resize (family.size() - 2);
    else if (family.size() > 1 && family.back() == 's')
        family.pop_back();

    return family + "Id";
}

//==============================================================================
/** The files hostile paths point at, made in the process's own scratch folder. */
struct Fixtures
{
    juce::File root, wav, text, folder, fifo, loop, remote, plugins, zero, null, full, random, input;
};

Fixtures makeFixtures (const juce::File& scratch)
{
    Fixtures f;
    f.root = scratch.getChildFile ("fuzz-fixtures");
    f.root.createDirectory();
    f.folder = f.root.getChildFile ("folder");
    f.folder.createDirectory();
    f.text = f.root.getChildFile ("notes.txt");
    f.text.replaceWithText ("not audio\n");
    f.remote = f.root.getChildFile ("remote");
    f.remote.createDirectory();
    f.remote.getChildFile ("file.bin").replaceWithText ("remote body");
    f.plugins = f.root.getChildFile ("plugins");
    f.plugins.createDirectory();

    // A short stereo tone, so that analyses, imports and previews do real work.
    f.wav = f.root.getChildFile ("tone.wav");
    {
        juce::AudioBuffer<float> buffer (2, 24000);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            for (int c = 0; c < 2; ++c)
                buffer.setSample (c, i, 0.25f * std::sin ((float) i * 0.0627f * (float) (c + 1)));

        juce::WavAudioFormat format;
        std::unique_ptr<juce::OutputStream> stream (f.wav.createOutputStream().release());
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));
        if (writer == nullptr)
            fail ("cannot write the fixture", f.wav.getFullPathName().toStdString());
        stream.release();
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }

    const auto link = [&f] (const char* name, const char* target)
    {
        const auto file = f.root.getChildFile (name);
        juce::File (target).createSymbolicLink (file, true);
        return file;
    };
    f.zero = link ("zero.wav", "/dev/zero");
    f.null = link ("null.ovs", "/dev/null");
    f.full = link ("full.wav", "/dev/full");
    f.random = link ("random.ovs", "/dev/urandom");
    f.input = link ("input.wav", "/proc/self/fd/0");

    f.fifo = f.root.getChildFile ("pipe.wav");
    ::mkfifo (f.fifo.getFullPathName().toRawUTF8(), 0600);
    f.loop = f.root.getChildFile ("loop.wav");
    f.root.getChildFile ("loop-b").createSymbolicLink (f.loop, true);
    f.loop.deleteFile();
    f.root.getChildFile ("loop-b").createSymbolicLink (f.loop, true);
    f.loop.createSymbolicLink (f.root.getChildFile ("loop-b"), true);
    return f;
}

//==============================================================================
/** Appends a JSON string literal of utf8 (valid UTF-8 in, escaped JSON out). */
void quote (std::string& out, const std::string& utf8)
{
    json::appendQuoted (out, std::string_view (utf8));
}

const std::vector<std::string> numbers {
    "0", "-0", "1", "-1", "2", "0.5", "-0.5", "7", "100", "960", "-960", "44100", "48000", "192000",
    "127", "128", "255", "256", "65535", "65536", "1000000", "186993693", "186997533",
    "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296",
    "9007199254740991", "9007199254740992", "9007199254740993", "-9007199254740992",
    "9223372036854775807", "9223372036854775808", "-9223372036854775809", "18446744073709551616",
    "123456789012345678901234567890", "1e15", "1e308", "-1e308", "1.7976931348623157e308",
    "1e309", "-1e999", "1E400", "1e-320", "5e-324", "-5e-324", "3.4028235e38", "0.000001", "1e-7" };

/** Numbers a position can take without reaching the far-position render fault. */
const std::vector<std::string> nearNumbers {
    "0", "-0", "1", "-1", "0.5", "-0.5", "100", "960", "-960", "3840", "44100", "48000", "1000000",
    "-1000000", "-2147483648", "-9007199254740992", "-1e308", "1e-320", "5e-324", "0.000001" };

const std::vector<std::string> oddTexts {
    "", " ", "a", "0", "-1", "1e999", "NaN", "Infinity", "-Infinity", "null", "true", "{}", "[]",
    "0x7fffffff", "e\xcc\x81", "\xe2\x80\xae" "reversed", "\xef\xbb\xbf" "bom", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf",
    "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", "\x01\x02\x1f\x7f", "tab\there", "line\nbreak",
    "cr\rlf", "quote\"back\\slash", "%s%n%x%p", "$(touch /tmp/ostrevane-fuzz-shell)", "`id`",
    "; rm -rf /tmp/ostrevane-fuzz-shell", "'; DROP TABLE t;--", "../x",
    "..", ".", "C:\\Windows\\win.ini", "\\\\server\\share", "con", "aux.wav",
    "#midi-editor-window", "#automation-window", "ostrevane://app/index.html", "javascript:alert(1)",
    "file:x.wav", "http://127.0.0.1:9/", "http://localhost:1/x", "ftp://127.0.0.1/x",
    "data:text/html,hi", "ALSA", "Headless", "tracks.create", "Object 0x1", "\xe3\x83\x88\xe3\x83\xa9\xe3\x83\x83\xe3\x82\xaf" };

/** Texts that only JSON escapes can carry: a NUL, lone surrogates. */
const std::vector<std::string> escapedTexts {
    "\"\\u0000\"", "\"a\\u0000b\"", "\"\\ud800\"", "\"\\udfff\"", "\"\\udbff\\udfff\"", "\"\\ud83d\"", "\"x\\ud800y\"" };

class Generator
{
public:
    Generator (std::uint64_t seed, const Vocabulary& v, const Fixtures& f, bool allFaults)
        : random { seed }, vocabulary (v), fixtures (f), all (allFaults)
    {
        // Every path stays inside the fuzzer's own folder: the program writes, renames and
        // deletes wherever a request says, so a system path here would change the machine.
        // The special files are reached through links in that folder, which a write
        // replaces or writes through harmlessly.
        const auto p = [] (const juce::File& file) { return file.getFullPathName().toStdString(); };
        paths = { p (fixtures.zero), p (fixtures.null), p (fixtures.full), p (fixtures.input), p (fixtures.random),
                  "", ".", "..", "../x.wav", "relative/x.wav", "~/x.wav", "$HOME/x.wav", "file://" + p (fixtures.wav),
                  p (fixtures.root) + "/nonexistent/folder/x.wav",
                  p (fixtures.wav), p (fixtures.wav), p (fixtures.wav), p (fixtures.text), p (fixtures.folder),
                  p (fixtures.loop), p (fixtures.folder) + "/../notes.txt", p (fixtures.folder) + "/new.wav",
                  p (fixtures.folder) + "/new.ovs", p (fixtures.folder) + "/" + std::string (300, 'n') + ".wav",
                  p (fixtures.root) + "/line\nbreak.wav" };

        // A FIFO (with no writer) and the process's own input are the lane-blocking
        // special files being mended elsewhere.
        if (all)
            paths.push_back (p (fixtures.fifo));
    }

    /** The next request's method: every method once in each round, in a shuffled order. */
    const std::string& nextMethod()
    {
        if (order.empty())
        {
            order.resize (vocabulary.methods.size());
            for (size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            for (size_t i = order.size(); i > 1; --i)
                std::swap (order[i - 1], order[random.below (i)]);
        }

        // Now and then a request that makes things to act on.
        static const std::vector<std::string> makers { "tracks.create", "tracks.create", "regions.create", "regions.createMidi",
                                                       "inserts.create", "buses.create", "sends.create", "markers.add",
                                                       "clips.import", "recording.start", "transport.play" };
        if (random.percent (12))
        {
            const auto& maker = random.pick (makers);
            if (std::find (vocabulary.methods.begin(), vocabulary.methods.end(), maker) != vocabulary.methods.end())
            {
                chosen = maker;
                return chosen;
            }
        }

        chosen = vocabulary.methods[order.back()];
        order.pop_back();
        return chosen;
    }

    /** A request text for method with id, at most maxBytes long. */
    std::string request (const std::string& name, const std::string& id, const IdPool& ids, size_t maxBytes)
    {
        for (int attempt = 0;; ++attempt)
        {
            std::string out = "{\"method\":";
            quote (out, name);
            out += ",\"id\":";
            quote (out, id);

            if (! random.percent (4))
            {
                out += ",\"params\":";
                budget = attempt < 3 ? maxBytes - 200 : 600;
                params (out, name, ids);
            }

            out += "}";

            if (out.size() <= maxBytes || random.percent (1))
                return out;
        }
    }

    /** What the user answers a file dialog with. */
    std::string dialogResult (const IdPool& ids)
    {
        std::string out = "{\"dialogResult\":";

        switch (random.below (6))
        {
            case 0:  out += "null"; break;
            case 1:  out += "[]"; break;
            case 2:  out += "["; quote (out, fixtures.wav.getFullPathName().toStdString()); out += "]"; break;
            case 3:  out += "["; quote (out, random.pick (paths)); out += ","; quote (out, random.pick (paths)); out += "]"; break;
            case 4:  out += "["; quote (out, fixtures.folder.getFullPathName().toStdString() + "/saved.ovs"); out += "]"; break;
            default:
                // Not so deep that the page's line reader refuses the line: the dialog must close.
                budget = 2000;
                deepestNesting = 100;
                value (out, "path", ids, 0);
                deepestNesting = (size_t) json::maxDepth + 4;
                break;
        }

        return out + "}";
    }

    /** A secondary window's origin now and then, so the window gates are driven too. */
    std::string origin (const IdPool& ids)
    {
        if (! random.percent (8))
            return {};

        switch (random.below (5))
        {
            case 0:  return "#midi-editor-window";
            case 1:  return "#automation-window";
            case 2:  return "#midi-tool-window:quantize";
            case 3:  return ids.pick (random, "insertId");
            default: return "#no-such-window";
        }
    }

private:
    Random random;
    const Vocabulary& vocabulary;
    const Fixtures& fixtures;
    const bool all;
    std::vector<std::string> paths;
    std::vector<size_t> order;
    std::string chosen, method;
    size_t budget = 0;
    size_t deepestNesting = (size_t) json::maxDepth + 4;

    static bool contains (const std::string& s, const char* part)    { return s.find (part) != std::string::npos; }

    static bool isIdKey (const std::string& key)
    {
        return key == "id" || (key.size() > 2 && key.compare (key.size() - 2, 2, "Id") == 0) || contains (key, "Ids");
    }

    static bool isPositionKey (const std::string& key)
    {
        for (auto part : { "Ticks", "ticks", "Millis", "Ms", "Seconds", "seconds", "position", "Position", "start", "Start",
                           "end", "End", "length", "Length", "duration", "Duration", "offset", "Offset" })
            if (contains (key, part))
                return true;

        return false;
    }

    static bool isPathKey (const std::string& key)
    {
        for (auto part : { "path", "Path", "file", "File", "folder", "Folder", "dir", "Dir", "root", "Root", "url", "Url", "address" })
            if (contains (key, part))
                return true;

        return false;
    }

    /** Renders, measurements and playback far along the timeline hit the render fault
        being mended elsewhere; they keep to positions that do not. */
    bool keepsNear() const
    {
        return ! all && (method.rfind ("bounce.", 0) == 0 || method.rfind ("metering.", 0) == 0 || method.rfind ("transport.", 0) == 0);
    }

    const std::vector<std::string>& keysFor (const std::string& m) const
    {
        const auto found = vocabulary.keysOf.find (m);
        return found != vocabulary.keysOf.end() && ! found->second.empty() ? found->second : vocabulary.allKeys;
    }

    const std::vector<std::string>& paramKeysFor (const std::string& m) const
    {
        const auto found = vocabulary.paramsOf.find (m);
        return found != vocabulary.paramsOf.end() && ! found->second.empty() ? found->second : keysFor (m);
    }

    void params (std::string& out, const std::string& m, const IdPool& ids)
    {
        method = m;

        if (random.percent (7))
        {
            value (out, {}, ids, 1);   // params that are not an object
            return;
        }

        object (out, ids, 1, 1 + random.below (random.percent (10) ? 24 : 7), true);
    }

    void object (std::string& out, const IdPool& ids, int depth, size_t members, bool ownKeys)
    {
        out += "{";
        std::set<std::string> used;

        for (size_t i = 0; i < members && out.size() < budget; ++i)
        {
            const auto roll = random.below (100);
            const auto& key = ownKeys && roll < 70 ? random.pick (paramKeysFor (method))
                            : ownKeys && roll < 88 ? random.pick (keysFor (method))
                                                   : random.pick (vocabulary.allKeys);

            if (! used.insert (key).second)
                continue;

            if (used.size() > 1)
                out += ",";

            quote (out, key);
            out += ":";
            value (out, key, ids, depth + 1);
        }

        out += "}";
    }

    void number (std::string& out, const std::string& key)
    {
        if (keepsNear() && isPositionKey (key))
            out += random.pick (nearNumbers);
        else
            out += random.pick (numbers);
    }

    void text (std::string& out, const std::string& key)
    {
        switch (random.below (8))
        {
            case 0:  out += random.pick (escapedTexts); return;
            case 1:  quote (out, std::string (std::min<size_t> (random.below (6000), budget / 2), 'x')); return;
            case 2:
            {
                std::string s;
                const auto count = random.below (1200);
                for (size_t i = 0; i < count && s.size() < budget / 2; ++i)
                    s += random.percent (50) ? "\xc3\xa9" : "\xf0\x9d\x84\x9e";
                quote (out, s);
                return;
            }
            case 3:  quote (out, random.pick (paths)); return;
            case 4:
                if (isPathKey (key) && method.rfind ("fs.", 0) == 0)
                {
                    // https addresses are served from a local folder (the test https map).
                    quote (out, "https://fuzz.invalid/" + std::string (random.percent (50) ? "file.bin" : "missing"));
                    return;
                }
                [[fallthrough]];
            default: quote (out, random.pick (oddTexts)); return;
        }
    }

    void value (std::string& out, const std::string& key, const IdPool& ids, int depth)
    {
        const auto left = budget > out.size() ? budget - out.size() : 0;

        if (left < 64 || depth > 40)
        {
            out += left < 16 ? "0" : "\"\"";
            return;
        }

        if (isIdKey (key) && random.percent (60))
        {
            if (const auto id = ids.pick (random, contains (key, "Ids") ? key.substr (0, key.size() - 1) : key); ! id.empty())
            {
                if (contains (key, "Ids"))
                {
                    out += "[";
                    quote (out, id);
                    out += "]";
                }
                else
                {
                    quote (out, id);
                }

                return;
            }
        }

        // An array as a report's "details" is the unchecked-object fault being mended elsewhere.
        if (! all && key == "details" && method == "diagnostics.enqueueReport")
            return object (out, ids, depth, random.below (4), true);

        if (isPositionKey (key) && random.percent (65))
            return number (out, key);

        if (isPathKey (key) && random.percent (65))
            return quote (out, random.pick (paths));

        switch (random.below (12))
        {
            case 0: case 1: case 2:  number (out, key); return;
            case 3: case 4: case 5:  text (out, key); return;
            case 6:  out += random.percent (50) ? "true" : "false"; return;
            case 7:  out += "null"; return;
            case 8:
            {
                // A wide array, or a short one.
                out += "[";
                const auto count = random.percent (20) ? random.below (400) : random.below (4);
                for (size_t i = 0; i < count && out.size() + 64 < budget; ++i)
                {
                    if (i > 0)
                        out += ",";
                    value (out, key, ids, depth + 1);
                }
                out += "]";
                return;
            }
            case 9:
                object (out, ids, depth, random.below (random.percent (20) ? 40 : 4), random.percent (60));
                return;
            case 10:
            {
                // Deep nesting, now and then up to the reader's limit and past it.
                const auto levels = random.percent (10) ? (size_t) json::maxDepth - 4 + random.below (8) : 1 + random.below (60);
                const auto n = std::min ({ levels, (left - 16) / 2, deepestNesting });
                for (size_t i = 0; i < n; ++i)
                    out += i % 2 == 0 ? "[" : "{\"a\":";
                number (out, key);
                for (size_t i = n; i > 0; --i)
                    out += (i - 1) % 2 == 0 ? "]" : "}";
                return;
            }
            default:
            {
                const auto id = ids.pick (random, key);
                if (id.empty())
                    quote (out, "no-such-id-" + std::to_string (random.below (1000)));
                else
                    quote (out, id);
                return;
            }
        }
    }
};

//==============================================================================
/** The page's output, checked line by line as it comes. */
class Checker
{
public:
    std::vector<juce::var> replies, resources, dialogs;
    std::map<std::string, int> answers;   // id -> replies seen
    std::map<std::string, int> owed;      // id -> replies still to come (a request too large to read is answered with the id "")
    std::string lastInput;

    void line (const std::string& text)
    {
        if (! json::isValidUtf8 (text))
            fail ("an output line is not valid UTF-8: " + text.substr (0, 400), lastInput);

        const auto outcome = json::parse (text.data(), text.size());

        if (! outcome.ok() || outcome.value.getDynamicObject() == nullptr)
            fail ("an output line is not a JSON object: " + text.substr (0, 400), lastInput);

        const auto& v = outcome.value;

        if (v.hasProperty ("reply"))
        {
            const auto replyText = v["reply"].toString();
            const auto reply = json::parse (replyText);

            if (! reply.ok() || reply.value.getDynamicObject() == nullptr || ! reply.value.hasProperty ("id"))
                fail ("a reply is not a JSON object with an id: " + replyText.substring (0, 400).toStdString(), lastInput);

            const auto id = reply.value["id"].toString().toStdString();

            if (owed[id] <= 0)
                fail ((answers[id] > 0 ? "call " + id + " was answered twice: " : std::string ("a reply to a call never made: "))
                          + replyText.substring (0, 400).toStdString(), lastInput);

            --owed[id];
            ++answers[id];

            replies.push_back (reply.value);
        }
        else if (v.hasProperty ("resource"))
        {
            resources.push_back (v);
        }
        else if (v.hasProperty ("dialog"))
        {
            dialogs.push_back (v);
        }
    }
};

void pump (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

template <typename Done>
bool pumpUntil (Done done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    while (! done())
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;

        pump (1);
    }

    return true;
}

struct Options
{
    juce::File sources, log, replay;
    size_t runs = 2000;
    std::uint64_t seed = 1;
    bool all = false;
};

Options readOptions (int argc, char** argv)
{
    Options o;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String a (argv[i]);
        const auto next = [&] { return i + 1 < argc ? juce::String (argv[++i]) : juce::String(); };

        if (a == "--sources")       o.sources = juce::File::getCurrentWorkingDirectory().getChildFile (next());
        else if (a == "--runs")     o.runs = (size_t) next().getLargeIntValue();
        else if (a == "--seed")     o.seed = (std::uint64_t) next().getLargeIntValue();
        else if (a == "--log")      o.log = juce::File::getCurrentWorkingDirectory().getChildFile (next());
        else if (a == "--replay")   o.replay = juce::File::getCurrentWorkingDirectory().getChildFile (next());
        else if (a == "--all")      o.all = true;
        else if (a == "--reply-timeout-ms")   replyTimeoutMs = next().getIntValue();
        else fail ("unknown option", a.toStdString());
    }

    if (! o.sources.isDirectory())
        fail ("--sources must name the program's source folder", o.sources.getFullPathName().toStdString());

    return o;
}

int run (const Options& options, const juce::File& scratch)
{
    const auto vocabulary = readVocabulary (options.sources);
    const auto fixtures = makeFixtures (scratch);

    // Downloads of https addresses come from a local folder: the fuzzer never reaches the
    // network. Plug-in scans look in an empty folder of its own, never at the machine's.
    ::setenv ("OSTREVANE_TEST_HTTPS_MAP", ("https://fuzz.invalid/=" + juce::URL (fixtures.remote).toString (false) + "/").toRawUTF8(), 1);
    ::setenv ("OSTREVANE_TEST_PLUGIN_DIRS", fixtures.plugins.getFullPathName().toRawUTF8(), 1);

    std::FILE* log = nullptr;
    if (options.log != juce::File())
        log = std::fopen (options.log.getFullPathName().toRawUTF8(), "w");

    Checker checker;
    IdPool ids;
    Generator generator (options.seed, vocabulary, fixtures, options.all);

    juce::ScopedJuceInitialiser_GUI juceInit;
    auto page = std::make_unique<platform::HeadlessPage> (-1, [&checker] (const std::string& line) { checker.line (line); }, nullptr);
    auto window = std::make_unique<MainWindow> ("Ostrevane Pro", true, page.get());
    window->loadFrontend();

    if (! pumpUntil ([&] { return page->isTakingInput(); }, replyTimeoutMs))
        fail ("the page never loaded", {});

    const auto send = [&] (const std::string& line)
    {
        checker.lastInput = line;

        if (log != nullptr)
        {
            std::fputs (line.c_str(), log);
            std::fputc ('\n', log);
            std::fflush (log);
        }

        page->handleLine (juce::String::fromUTF8 (line.data(), (int) line.size()));
    };

    /** Sends a call and waits for its reply, answering its dialogs and reading its
        snapshot as the page would. */
    const auto call = [&] (const std::string& line, const std::string& requestId, const std::string& method)
    {
        // The bridge reads no id from a request it will not read at all: one over the
        // inline limit, unless it is an upload method that names itself first.
        const auto id = bridge::isAcceptableRequestSize (json::parse (line).value["call"].toString()) ? requestId : std::string();
        const auto answeredBefore = checker.answers[id];
        const auto repliesBefore = checker.replies.size();
        size_t dialogsSeen = checker.dialogs.size();   // a dialog may open before the call returns
        ++checker.owed[id];
        const auto sent = juce::Time::getMillisecondCounterHiRes();
        send (line);

        std::string canceller, cancelId;
        for (const auto& [prefix, cancel] : cancellers)
            if (method.rfind (prefix, 0) == 0 && method != cancel)
                canceller = cancel;

        const auto answered = pumpUntil ([&]
        {
            while (checker.dialogs.size() > dialogsSeen)
            {
                ++dialogsSeen;
                send (generator.dialogResult (ids));
            }

            if (! canceller.empty() && cancelId.empty() && juce::Time::getMillisecondCounterHiRes() - sent > patienceMs)
            {
                cancelId = id + "-cancel";
                ++checker.owed[cancelId];
                std::string cancelLine = "{\"call\":";
                quote (cancelLine, "{\"method\":\"" + canceller + "\",\"id\":\"" + cancelId + "\"}");
                send (cancelLine + "}");
            }

            return checker.answers[id] > answeredBefore;
        }, replyTimeoutMs);

        if (! answered)
            fail ("call " + id + " was never answered", line);

        if (! cancelId.empty() && ! pumpUntil ([&] { return checker.answers[cancelId] > 0; }, replyTimeoutMs))
            fail ("call " + cancelId + " was never answered", line);

        for (auto i = repliesBefore; i < checker.replies.size(); ++i)
        {
            const auto result = checker.replies[i]["result"];
            const auto family = familyIdKey (method);
            ids.harvest (result, family);

            if (result.hasProperty ("resourcePath"))
            {
                const auto resourcesBefore = checker.resources.size();
                std::string fetch = "{\"fetch\":";
                quote (fetch, result["resourcePath"].toString().toStdString());
                send (fetch + "}");

                if (! pumpUntil ([&] { return checker.resources.size() > resourcesBefore; }, replyTimeoutMs))
                    fail ("a snapshot was never served", fetch);

                const auto body = json::parse (checker.resources.back()["body"].toString());
                if (body.ok())
                    ids.harvest (body.value, family);
            }
        }
    };

    size_t made = 0;

    if (options.replay != juce::File())
    {
        juce::StringArray lines;
        options.replay.readLines (lines);

        for (const auto& l : lines)
        {
            const auto parsed = json::parse (l);
            if (parsed.ok() && parsed.value.hasProperty ("call"))
            {
                // A request nested too deep is answered with the id read from what could be held.
                const auto outcome = json::parse (parsed.value["call"].toString());
                const auto& request = outcome.ok() ? outcome.value : outcome.readablePart;
                call (l.toStdString(), request["id"].toString().toStdString(), request["method"].toString().toStdString());
                ++made;
            }
            else if (! parsed.ok() || ! parsed.value.hasProperty ("dialogResult"))
            {
                send (l.toStdString());
            }
        }
    }
    else
    {
        for (; made < options.runs; ++made)
        {
            const auto method = generator.nextMethod();
            const auto id = "f" + std::to_string (made);
            const auto request = generator.request (method, id, ids, bridge::maxRequestBytes);
            const auto origin = generator.origin (ids);

            std::string line = "{\"call\":";
            quote (line, request);
            if (! origin.empty())
            {
                line += ",\"origin\":";
                quote (line, origin);
            }
            line += "}";

            call (line, id, method);

            if ((made + 1) % 500 == 0)
                std::printf ("params fuzz: %zu requests answered\n", made + 1), std::fflush (stdout);
        }
    }

    window.reset();
    page.reset();
    pump (10);

    if (log != nullptr)
        std::fclose (log);

    size_t refused = 0;
    for (const auto& reply : checker.replies)
        if (reply["result"].hasProperty ("error"))
            ++refused;

    std::printf ("params fuzz: %zu requests over %zu methods (seed %llu), every one answered once with valid JSON "
                 "(%zu refused with an error, %zu ids of the program's things used)\n",
                 made, vocabulary.methods.size(), (unsigned long long) options.seed, refused, ids.size());
    return 0;
}

} // namespace

} // namespace ostrevane::fuzz

int main (int argc, char** argv)
{
    // Started by a plug-in scan as its scan worker: serve it until it lets go.
    if (int scanExitCode = 0; ostrevane::test::servePluginScanIfAsked (argc, argv, scanExitCode))
        return scanExitCode;

    const auto options = ostrevane::fuzz::readOptions (argc, argv);

    // Before any thread: fresh HOME, XDG folders and runtime folder, the headless device only.
    const ostrevane::test::TestProcessEnvironment environment;
    std::signal (SIGPIPE, SIG_IGN);

    // Relative paths in requests resolve against the working folder: a scratch one, never
    // the folder the fuzzer was started from.
    const auto workingFolder = environment.getRoot().getChildFile ("cwd");
    workingFolder.createDirectory();
    workingFolder.setAsCurrentWorkingDirectory();

    return ostrevane::fuzz::run (options, environment.getRoot());
}
