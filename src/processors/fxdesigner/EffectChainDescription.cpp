/*
 * Turns JSON text for a chain into plain structs and back, and works out timing from those
 * structs. parseGeneratedChain() calls buildGeneratedBlock() for each block, which calls
 * buildGeneratedModule() for each module; the first failure sets an error text and ends the parse.
 * One static table of types, defaults and ranges drives both the checks and the list of type
 * names. On the way out, chainToVar() builds a value tree while describeChain() writes text
 * directly, so both must emit the same members in the same order. The tail estimate at the end
 * reads finished specs through getParam().
 */
#include "processors/fxdesigner/EffectChainDescription.h"
#include "base/JsonReader.h"

#include "processors/fxdesigner/NoteValues.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace ostrevane::processors
{

namespace
{
    // One numeric parameter: readNumber() gives defaultValue when it is absent and clamps to min
    // and max, both inclusive.
    struct ParamRange
    {
        const char* name;
        double defaultValue, min, max;
    };

    // A row of the type table. The names in it are also the names a module's params object may
    // use, so adding a parameter here makes it accepted, defaulted and stored.
    struct TypeParams
    {
        const char* type;
        std::vector<ParamRange> params;     // in reading order
        bool tempoSync = false;             // also reads tempoSync and noteValue
    };

    // Row shared by chorus, flanger and phaser, which differ just in their default rate and
    // feedback. Feedback may be negative here, unlike the delay's, which starts at 0.
    std::vector<ParamRange> modulationParams (double rate, double feedback)
    {
        return { { "rateHz", rate, 0.05, 10 }, { "depth", 0.35, 0, 1 }, { "feedback", feedback, -0.85, 0.85 }, { "mix", 0.35, 0, 1 } };
    }

    // Built on the first call and kept for the life of the program, so the pointers findType()
    // hands out stay valid.
    const std::vector<TypeParams>& typeTable()
    {
        static const std::vector<TypeParams> table {
            { "gain", { { "gainDb", 0, -24, 24 }, { "mix", 1, 0, 1 } } },
            { "pan", { { "pan", 0, -1, 1 } } },
            { "filter", { { "mode", 0, 0, 2 }, { "frequencyHz", 1000, 20, 20000 }, { "q", 0.707, 0.1, 10 } } },
            { "eq", { { "lowCutHz", 20, 20, 1000 }, { "lowGainDb", 0, -12, 12 }, { "lowFreqHz", 160, 40, 500 }, { "midGainDb", 0, -12, 12 },
                      { "midFreqHz", 1200, 200, 8000 }, { "midQ", 1, 0.1, 10 }, { "highGainDb", 0, -12, 12 }, { "highFreqHz", 8000, 1000, 16000 } } },
            { "compressor", { { "thresholdDb", -18, -60, 0 }, { "ratio", 3, 1, 20 }, { "attackMs", 10, 0.1, 200 }, { "releaseMs", 120, 5, 2000 },
                              { "makeupGainDb", 0, -12, 24 } } },
            { "limiter", { { "thresholdDb", -1, -24, 0 }, { "releaseMs", 80, 5, 1000 } } },
            { "saturator", { { "driveDb", 6, 0, 36 }, { "toneHz", 8000, 200, 16000 }, { "mix", 0.5, 0, 1 } } },
            { "delay", { { "timeMs", 250, 1, 5000 }, { "feedback", 0.25, 0, 0.85 }, { "mix", 0.25, 0, 1 } }, true },
            { "reverb", { { "roomSize", 0.35, 0, 1 }, { "damping", 0.45, 0, 1 }, { "wet", 0.2, 0, 1 }, { "width", 0.8, 0, 1 } } },
            { "chorus", modulationParams (0.8, 0.0), true },
            { "flanger", modulationParams (0.5, 0.15), true },
            { "phaser", modulationParams (0.6, 0.0), true },
            { "gate", { { "thresholdDb", -42, -80, 0 }, { "rangeDb", -60, -80, 0 }, { "attackMs", 2, 0.01, 100 }, { "holdMs", 40, 0, 500 },
                        { "releaseMs", 120, 5, 2000 } } },
            { "transientShaper", { { "attack", 0, -1, 1 }, { "sustain", 0, -1, 1 }, { "mix", 1, 0, 1 } } },
        };
        return table;
    }

    // Exact, case-sensitive match; nullptr means the type is unknown and the caller must report
    // it.
    const TypeParams* findType (const juce::String& type)
    {
        for (const auto& t : typeTable())
            if (type == t.type)
                return &t;
        return nullptr;
    }

    // Absent values become an empty string so that sanitizeChainText() picks its fallback; without
    // the test an undefined var would turn into the word "undefined". Numbers and booleans are
    // accepted as their text.
    juce::String textOf (const juce::var& v)
    {
        return v.isVoid() || v.isUndefined() ? juce::String() : v.toString();
    }

    // Booleans and numeric strings do not count as numbers, which is why readTempoSyncParams()
    // converts booleans before reading.
    bool isJsonNumber (const juce::var& v)      { return v.isInt() || v.isInt64() || v.isDouble(); }
    bool isAbsent (const juce::var& v)          { return v.isVoid() || v.isUndefined(); }

    /** The number rule: absent takes the default, numbers are clamped, anything else fails
        with "<what>'<name>' must be numeric" or "... must be finite" (texts made only then). */
    bool readNumber (const juce::var& v, double defaultValue, double min, double max, double& out,
                     juce::String& error, const char* what, const juce::String& name)
    {
        // Absence is tested first, because a void value is not a number either and would fail the
        // next test instead of taking the default.
        if (isAbsent (v))
        {
            out = defaultValue;
            return true;
        }

        if (! isJsonNumber (v))
        {
            error = what + name + "' must be numeric";
            return false;
        }

        const double value = (double) v;

        // Must come before the clamp: jlimit would turn an infinity into a bound without an error
        // and let a NaN through, since comparisons with NaN are false.
        if (! std::isfinite (value))
        {
            error = what + name + "' must be finite";
            return false;
        }

        out = juce::jlimit (min, max, value);
        return true;
    }
}

//==============================================================================
double GeneratedModuleSpec::getParam (const juce::String& key, double fallback) const
{
    const auto found = params.find (key);
    return found != params.end() ? found->second : fallback;
}

// Taken from the type table once, so names and order follow its rows.
const juce::StringArray& generatedModuleTypes()
{
    static const juce::StringArray types = []
    {
        juce::StringArray a;
        for (const auto& t : typeTable())
            a.add (t.type);
        return a;
    }();
    return types;
}

juce::String sanitizeChainText (juce::String text, const juce::String& fallback)
{
    text = text.trim();

    if (text.isEmpty())
        return fallback;

    // The second trim removes a space left at the cut, so the dots follow a word directly. The
    // result can reach 163 characters, the dots being added after the cut.
    if (text.length() > 160)
        text = text.substring (0, 160).trim() + "...";

    return text;
}

// A missing property comes back from getProperty() as a void var, so it takes the default like any
// absent value. The prefix opens a quote that readNumber() closes: "Block property 'pan' must be
// numeric".
bool readBlockNumber (const juce::DynamicObject& block, const juce::String& name, double defaultValue,
                      double min, double max, double& out, juce::String& error)
{
    return readNumber (block.getProperty (name), defaultValue, min, max, out, error, "Block property '", name);
}

// Writes to the map after a successful read, so a failing parameter leaves no entry behind.
bool readModuleParam (const juce::DynamicObject& params, const juce::String& name, double defaultValue,
                      double min, double max, std::map<juce::String, double>& out, juce::String& error)
{
    double value = 0.0;

    if (! readNumber (params.getProperty (name), defaultValue, min, max, value, error, "Parameter '", name))
        return false;

    out[name] = value;
    return true;
}

// The number 1 and the string "true" leave the block or module active, and neither is an error.
bool readBlockBypassed (const juce::DynamicObject& object)
{
    const auto& v = object.getProperty ("bypassed");
    return v.isBool() && (bool) v;
}

// Stops at the first name outside the allowed set, so a misspelt parameter fails instead of
// silently taking its default.
bool checkParamNames (const juce::DynamicObject& params, const std::set<juce::String>& allowed, juce::String& error)
{
    // The cast is there because getProperties() is a non-const member; the loop just reads.
    for (const auto& property : const_cast<juce::DynamicObject&> (params).getProperties())
    {
        const auto key = property.name.toString();

        if (allowed.count (key) == 0)
        {
            error = "Unknown parameter '" + key + "'";
            return false;
        }
    }

    return true;
}

// Reads the two extra parameters of tempo-synced types. It rewrites booleans inside params, so the
// caller must pass an object it may change.
bool readTempoSyncParams (juce::DynamicObject& params, std::map<juce::String, double>& out, juce::String& error)
{
    // readNumber() refuses booleans, so true becomes 1 and false becomes 0 first. For noteValue
    // that makes them the indices 1 and 0.
    for (const char* key : { "tempoSync", "noteValue" })
        if (const auto& v = params.getProperty (key); v.isBool())
            params.setProperty (key, (bool) v ? 1 : 0);

    if (! readModuleParam (params, "tempoSync", 0, 0, 1, out, error) || ! readModuleParam (params, "noteValue", 2, 0, 15, out, error))
        return false;

    // Both are stored as whole numbers. Rounding follows the clamp and stays in range because the
    // limits are whole: tempoSync 0.4 becomes 0 and 0.5 becomes 1, while noteValue 2.5 becomes 3.
    out["tempoSync"] = std::round (out["tempoSync"]);
    out["noteValue"] = std::round (out["noteValue"]);
    return true;
}

// Fills out from one module object. On failure out may be partly filled, so use it only when the
// result is true.
bool buildGeneratedModule (const juce::DynamicObject& module, GeneratedModuleSpec& out, juce::String& error)
{
    out = {};
    out.bypassed = readBlockBypassed (module);
    out.type = textOf (module.getProperty ("type")).trim();

    if (out.type.isEmpty())
    {
        error = "Module type is required";
        return false;
    }

    // The type has to be known to be non-empty by now, as it doubles as the name of an unnamed
    // module.
    out.name = sanitizeChainText (textOf (module.getProperty ("name")), out.type);
    out.description = sanitizeChainText (textOf (module.getProperty ("description")), "Generated DSP module.");

    auto* params = module.getProperty ("params").getDynamicObject();

    // Checked before the type is looked up, so a module with a wrong type and no params object
    // reports the params error.
    if (params == nullptr || module.getProperty ("params").isArray())
    {
        error = "Module '" + out.type + "' params must be an object";
        return false;
    }

    const auto* type = findType (out.type);

    if (type == nullptr)
    {
        error = "Unknown module type '" + out.type + "'";
        return false;
    }

    // Work on a copy: the alias and the boolean note values rewrite the object.
    juce::DynamicObject copy (*params);

    // highShelfDb is an alias of highGainDb and is used only when the latter is missing. The
    // copied value then passes through the normal range: highShelfDb 15 is stored as highGainDb
    // 12.
    if (out.type == "eq" && copy.hasProperty ("highShelfDb") && ! copy.hasProperty ("highGainDb"))
        copy.setProperty ("highGainDb", copy.getProperty ("highShelfDb"));

    // The set of accepted names: the table row, the two sync names where they apply, and the eq
    // alias, which is still in the copy after its value was taken over.
    std::set<juce::String> allowed;
    for (const auto& p : type->params)
        allowed.insert (p.name);
    if (type->tempoSync)
        allowed.insert ({ "tempoSync", "noteValue" });
    if (out.type == "eq")
        allowed.insert ("highShelfDb");

    // Names are checked before values, so an unknown name is reported ahead of a non-numeric
    // parameter.
    if (! checkParamNames (copy, allowed, error))
        return false;

    // Each parameter of the row gets an entry, given or defaulted. An empty params object for
    // "limiter" yields thresholdDb -1 and releaseMs 80. The alias is not in the row and so is not
    // stored.
    for (const auto& p : type->params)
        if (! readModuleParam (copy, p.name, p.defaultValue, p.min, p.max, out.params, error))
            return false;

    // Types without tempo sync are done here; the others end with the result of the two extra
    // reads.
    return ! type->tempoSync || readTempoSyncParams (copy, out.params, error);
}

// Checks one block from the outside in: its own properties, then the module list, then each module
// in order. On failure out keeps what was read so far.
bool buildGeneratedBlock (const juce::var& block, GeneratedBlockSpec& out, juce::String& error)
{
    out = {};
    auto* object = block.getDynamicObject();

    if (object == nullptr || block.isArray())
    {
        error = "Each block must be an object";
        return false;
    }

    // A block without an id gets a fresh random one, so parsing the same text twice gives two
    // different ids. Store the normalised text to keep an id stable.
    out.id = sanitizeChainText (textOf (object->getProperty ("id")), juce::Uuid().toString());
    out.name = sanitizeChainText (textOf (object->getProperty ("name")), "Generated FX Block");
    out.description = sanitizeChainText (textOf (object->getProperty ("description")), "AI generated effect chain.");
    out.bypassed = readBlockBypassed (*object);

    if (! readBlockNumber (*object, "volumeDb", 0, -60, 12, out.volumeDb, error)
        || ! readBlockNumber (*object, "pan", 0, -1, 1, out.pan, error))
        return false;

    // getArray() gives nullptr for a missing property and for other kinds of value, so both end in
    // the same error.
    const auto* modules = object->getProperty ("modules").getArray();

    if (modules == nullptr)
    {
        error = "Block modules must be an array";
        return false;
    }

    if (modules->isEmpty())
    {
        error = "Block must contain at least one module";
        return false;
    }

    // The count is checked before the loop, so an oversized list is refused without building its
    // modules.
    if (modules->size() > maxBlockModules)
    {
        error = "Block contains too many modules";
        return false;
    }

    for (const auto& element : *modules)
    {
        auto* module = element.getDynamicObject();

        if (module == nullptr || element.isArray())
        {
            error = "Each module must be an object";
            return false;
        }

        GeneratedModuleSpec spec;
        if (! buildGeneratedModule (*module, spec, error))
            return false;

        // Order is kept, as modules run in series. The spec is moved to avoid copying its strings
        // and parameter map.
        out.modules.push_back (std::move (spec));
    }

    return true;
}

// Accepts a bare array of blocks or an object holding that array under "chain". An empty array is
// a valid chain with no blocks.
ChainParseResult parseGeneratedChain (const juce::String& json)
{
    ChainParseResult result;
    const auto root = ostrevane::json::parseOrVoid (json);

    // Holds its own reference to the value. The blocks pointer below points into it, so it must
    // live until the loop is done.
    juce::var chain = root;

    // An object without a usable "chain" leaves chain as the object itself, which then fails the
    // array test below.
    if (auto* object = root.getDynamicObject(); object != nullptr && ! root.isArray())
        if (const auto& inner = object->getProperty ("chain"); ! isAbsent (inner))
            chain = inner;

    const auto* blocks = chain.getArray();

    if (blocks == nullptr)
    {
        result.error = "Chain must be a JSON array of blocks";
        return result;
    }

    if (blocks->size() > maxChainBlocks)
    {
        result.error = "Chain contains too many blocks";
        return result;
    }

    for (const auto& element : *blocks)
    {
        GeneratedBlockSpec spec;

        // A failure returns with ok still false, though blocks may already hold the earlier ones.
        // Test ok before using them.
        if (! buildGeneratedBlock (element, spec, result.error))
            return result;

        result.blocks.push_back (std::move (spec));
    }

    result.ok = true;
    return result;
}

//==============================================================================
juce::var chainToVar (const std::vector<GeneratedBlockSpec>& blocks)
{
    juce::Array<juce::var> list;

    for (const auto& block : blocks)
    {
        // The raw pointer is handed to a juce::var further down, which takes over ownership by
        // reference count.
        auto* b = new juce::DynamicObject();
        b->setProperty ("id", block.id);
        b->setProperty ("name", block.name);
        b->setProperty ("description", block.description);
        b->setProperty ("volumeDb", block.volumeDb);
        b->setProperty ("pan", block.pan);
        // Written only when true; readBlockBypassed() reads a missing property as false, so the
        // state survives a round trip.
        if (block.bypassed)
            b->setProperty ("bypassed", true);

        juce::Array<juce::var> modules;
        for (const auto& module : block.modules)
        {
            auto* m = new juce::DynamicObject();
            m->setProperty ("type", module.type);
            m->setProperty ("name", module.name);
            m->setProperty ("description", module.description);
            if (module.bypassed)
                m->setProperty ("bypassed", true);

            auto* params = new juce::DynamicObject();
            // The map iterates in key order, not in table order, so a delay lists feedback, mix,
            // noteValue, tempoSync, timeMs.
            for (const auto& [key, value] : module.params)
                params->setProperty (key, value);
            m->setProperty ("params", juce::var (params));
            modules.add (juce::var (m));
        }

        b->setProperty ("modules", modules);
        list.add (juce::var (b));
    }

    return list;
}

//==============================================================================
// The stored "chainJson" is the text JUCE's JSON writer gives for chainToVar() (two-space
// indents, CR LF line ends, its shortest-form doubles). Saved sessions and pages compare
// that text, so it is written here byte for byte the same way, but straight from the
// specs: going through vars and ostream-formatted doubles cost about a millisecond for
// the largest chain.
namespace
{
    // Appends JSON pieces to one growing string. It knows nothing of nesting: callers place the
    // commas, indents and brackets.
    class ChainTextWriter
    {
    public:
        std::string out;

        void newLine()                          { out += "\r\n"; }
        void spaces (int n)                     { out.append ((size_t) n, ' '); }

        void string (const juce::String& text)
        {
            out += '"';

            // No end condition: the terminating zero character closes the quote and returns. An
            // empty string gives two quotes.
            for (auto t = text.getCharPointer();;)
            {
                const auto c = t.getAndAdvance();

                switch (c)
                {
                    case 0:     out += '"'; return;
                    case '\"': out += "\\\""; break;
                    case '\\': out += "\\\\"; break;
                    case '\a': out += "\\a"; break;
                    case '\b': out += "\\b"; break;
                    case '\f': out += "\\f"; break;
                    case '\t': out += "\\t"; break;
                    case '\r': out += "\\r"; break;
                    case '\n': out += "\\n"; break;

                    default:
                        if (c >= 32 && c < 127)
                        {
                            out += (char) c;
                        }
                        else if (juce::CharPointer_UTF16::getBytesRequiredFor (c) > 2)
                        {
                            juce::CharPointer_UTF16::CharType units[2];
                            juce::CharPointer_UTF16 utf16 (units);
                            utf16.write (c);
                            escaped (units[0]);
                            escaped (units[1]);
                        }
                        else
                        {
                            escaped ((unsigned) c);
                        }
                        break;
                }
            }
        }

        // Prints 16 significant digits, then shortens. Whole numbers from above 0.00001 to below a
        // million get one decimal (12 gives 12.0), other values in that span use fixed notation,
        // and the rest, zero included, use an exponent.
        void number (double d)
        {
            // JSON has no form for NaN or infinity.
            if (! std::isfinite (d))
            {
                out += "null";
                return;
            }

            const auto a = std::abs (d);
            char buffer[400];
            std::to_chars_result r;

            if (a >= 1.0e6 || a <= 1.0e-5)
                r = std::to_chars (buffer, buffer + sizeof (buffer), d, std::chars_format::scientific, 15);
            else if ((double) (int) d == d)
                r = std::to_chars (buffer, buffer + sizeof (buffer), d, std::chars_format::fixed, 1);
            else
                r = std::to_chars (buffer, buffer + sizeof (buffer), d, std::chars_format::fixed, decimalPlacesFor (a));

            // Whole numbers printed with one decimal are already in final form, so they skip the
            // trimming.
            if ((double) (int) d == d && ! (a >= 1.0e6 || a <= 1.0e-5))
                out.append (buffer, r.ptr);
            else
                appendShortened (buffer, r.ptr);
        }

    private:
        void escaped (unsigned value)
        {
            char hex[8];
            std::snprintf (hex, sizeof (hex), "\\u%04x", value & 0xffffu);
            out += hex;
        }

        // Places after the point that make 16 significant digits. For 12.5 that is 14, two digits
        // being before the point; for 0.05 it is 17, as the first decimal is a zero.
        static int decimalPlacesFor (double a)
        {
            if (a < 1.0)
            {
                if (a >= 1.0e-3)
                    return a >= 1.0e-1 ? 16 : (a >= 1.0e-2 ? 17 : 18);
                return a >= 1.0e-4 ? 19 : 20;
            }

            if (a < 1.0e3)
                return a < 1.0e1 ? 15 : (a < 1.0e2 ? 14 : 13);

            return a < 1.0e4 ? 12 : (a < 1.0e5 ? 11 : 10);
        }

        // Drops trailing zeros of the fraction (keeping one after the point), and the
        // exponent's sign "+" and leading zeros (the whole exponent when it is zero).
        void appendShortened (const char* start, const char* end)
        {
            // Two ranges to leave out: trimStart to trimEnd holds the fraction's trailing zeros,
            // expStart to expEnd the spare exponent characters. Both start empty at the end of the
            // text, and the scan runs backwards until the point.
            const char* trimStart = end;
            const char* trimEnd = end;
            const char* expStart = end;
            const char* expEnd = end;
            char current = 0;

            for (auto* c = end - 1; c > start; --c)
            {
                current = *c;

                // Only a zero touching the current run extends it, so zeros between other digits
                // stay.
                if (current == '0' && c + 1 == trimStart)
                {
                    --trimStart;
                }
                else if (current == '.')
                {
                    // Gives back one zero when the whole fraction was zeros, so
                    // 1.000000000000000e+06 becomes 1.0e6 and not 1.e6.
                    if (trimStart == c + 1 && trimStart != end && *trimStart == '0')
                        ++trimStart;
                    break;
                }
                else if (current == 'e' || current == 'E')
                {
                    auto* next = c + 1;

                    if (next != end)
                    {
                        // A minus sign stays, so the range starts after it; a plus sign falls
                        // inside the range and is dropped.
                        if (*next == '-')
                            ++next;
                        expStart = next;
                        if (next != end && *next == '+')
                            ++next;
                        expEnd = next;
                    }

                    while (next != end && *next++ == '0')
                        expEnd = next;

                    // The exponent was all zeros, so its letter goes too.
                    if (expEnd == end)
                        expStart = c;

                    // Restarts the zero run in front of the letter. Zeros met so far belonged to
                    // the exponent, as in e+10, and must not count as part of the fraction.
                    trimStart = c;
                    trimEnd = trimStart;
                }
            }

            // Nothing to drop, so the text is written whole. The test for the point guards zeros
            // that are not in a fraction.
            if (! ((trimStart != trimEnd && current == '.') || expStart != expEnd))
            {
                out.append (start, end);
                return;
            }

            if (trimStart == trimEnd)
            {
                // Only the exponent shrinks: 1.234567890123456e+06 becomes 1.234567890123456e6.
                out.append (start, expStart);
                out.append (expEnd, end);
            }
            else if (expStart == expEnd)
            {
                // Only the fraction shrinks. In fixed notation the second piece is empty,
                // 0.2500000000000000 giving 0.25; with an exponent it carries that over, as in
                // 1.0e-12.
                out.append (start, trimStart);
                out.append (trimEnd, end);
            }
            else if (trimEnd == expStart)
            {
                // The two ranges touch because the exponent goes entirely. This is how zero is
                // written: 0.000000000000000e+00 becomes 0.0.
                out.append (start, trimStart);
                out.append (expEnd, end);
            }
            else
            {
                // Both shrink and the letter between them stays, with its minus sign if it has
                // one: 1.500000000000000e+06 becomes 1.5e6.
                out.append (start, trimStart);
                out.append (trimEnd, expStart);
                out.append (expEnd, end);
            }
        }
    };

    // An object's members: open it, then key() before each value, then close it.
    struct ObjectWriter
    {
        ChainTextWriter& w;
        // Column of the closing brace; members sit two columns deeper. The caller indents the
        // opening brace itself.
        int indent;
        // True until the first key, so that commas go before later members and none trails the
        // last one.
        bool first = true;

        ObjectWriter (ChainTextWriter& writer, int indentLevel) : w (writer), indent (indentLevel)
        {
            w.out += '{';
            w.newLine();
        }

        void key (const juce::String& name)
        {
            if (! first)
            {
                w.out += ',';
                w.newLine();
            }
            first = false;
            w.spaces (indent + 2);
            w.string (name);
            w.out += ": ";
        }

        // Not called by a destructor, so each writer needs an explicit close(), inner ones before
        // outer ones. An object without members still puts its closing brace on a new line.
        void close()
        {
            if (! first)
                w.newLine();
            w.spaces (indent);
            w.out += '}';
        }
    };
}

// Member order, and leaving out a false bypassed, must match chainToVar(), or the two forms of a
// chain would drift apart. Empty arrays are written as [] on one line.
juce::String describeChain (const std::vector<GeneratedBlockSpec>& blocks)
{
    ChainTextWriter w;
    // A size guess that saves regrowing the string; longer chains still fit, as it grows on
    // demand.
    w.out.reserve (256 + blocks.size() * 2048);
    w.out += '[';

    if (! blocks.empty())
    {
        w.newLine();

        for (size_t b = 0; b < blocks.size(); ++b)
        {
            const auto& block = blocks[b];
            w.spaces (2);

            ObjectWriter bo (w, 2);
            bo.key ("id");            w.string (block.id);
            bo.key ("name");          w.string (block.name);
            bo.key ("description");   w.string (block.description);
            bo.key ("volumeDb");      w.number (block.volumeDb);
            bo.key ("pan");           w.number (block.pan);
            if (block.bypassed)
            {
                bo.key ("bypassed");  w.out += "true";
            }

            bo.key ("modules");
            w.out += '[';

            if (! block.modules.empty())
            {
                w.newLine();

                for (size_t m = 0; m < block.modules.size(); ++m)
                {
                    const auto& module = block.modules[m];
                    w.spaces (6);

                    ObjectWriter mo (w, 6);
                    mo.key ("type");          w.string (module.type);
                    mo.key ("name");          w.string (module.name);
                    mo.key ("description");   w.string (module.description);
                    if (module.bypassed)
                    {
                        mo.key ("bypassed");  w.out += "true";
                    }

                    mo.key ("params");
                    // The params object opens on its key's line, so no spaces() call precedes it.
                    // Its members sit at column 10 and its brace at column 8.
                    ObjectWriter po (w, 8);
                    for (const auto& [name, value] : module.params)
                    {
                        po.key (name);
                        w.number (value);
                    }
                    po.close();
                    mo.close();

                    if (m + 1 < block.modules.size())
                        w.out += ',';
                    w.newLine();
                }

                w.spaces (4);
            }

            w.out += ']';
            bo.close();

            if (b + 1 < blocks.size())
                w.out += ',';
            w.newLine();
        }
    }

    w.out += ']';
    // This constructor reads the bytes as ASCII, which holds because string() escapes everything
    // else.
    return juce::String (w.out.data(), w.out.size());
}

//==============================================================================
double defaultModulationRate (const GeneratedModuleSpec& m)
{
    // Repeats the default rates passed to modulationParams() in the type table; change both
    // together. Types other than flanger and phaser get the chorus value.
    return m.type == "flanger" ? 0.5 : (m.type == "phaser" ? 0.6 : 0.8);
}

double defaultModulationFeedback (const GeneratedModuleSpec& m)
{
    // Likewise a repeat of the table's feedback defaults.
    return m.type == "flanger" ? 0.15 : 0.0;
}

double delayModuleSeconds (const GeneratedModuleSpec& m, double bpm)
{
    // Below 0.5 means not synced: the stored time is used as it is, 250 ms giving 0.25 s.
    if (m.getParam ("tempoSync", 0.0) < 0.5)
        return m.getParam ("timeMs", 250.0) * 0.001;

    // Written as a negated comparison so that a NaN tempo is caught along with zero and negative
    // ones. Such a tempo gives the longest time, 5 s, instead of a division by zero.
    if (! (bpm > 0.0))
        return 5.0;

    // Seconds per beat times the note's length in beats. One beat at 120 bpm is 0.5 s; at 10 bpm
    // it would be 6 s and is limited to 5.
    return juce::jlimit (0.001, 5.0, 60.0 / bpm * noteValueBeats[noteValueIndex ((float) m.getParam ("noteValue", 2.0))]);
}

// A missing mix counts as 0, so a spec without that parameter is not audible.
bool isAudibleDelayModule (const GeneratedModuleSpec& m)
{
    return ! m.bypassed && m.type == "delay" && m.getParam ("mix", 0.0) > 0.0;
}

double estimateChainTailSeconds (const std::vector<GeneratedBlockSpec>& blocks, double bpm)
{
    // Blocks run in parallel, so the longest one decides; modules within a block run in series, so
    // their tails add up.
    double longest = 0.0;

    for (const auto& block : blocks)
    {
        if (block.bypassed)
            continue;

        double sum = 0.0;

        for (const auto& m : block.modules)
        {
            if (isAudibleDelayModule (m))
            {
                const double d = delayModuleSeconds (m, bpm);
                const double f = m.getParam ("feedback", 0.25);
                // Counts repeats until the level falls to 0.001 of the start (-60 dB). Feedback
                // 0.25 needs 4.98, rounded up to 5, so a 0.25 s delay rings for 1.25 s. Without
                // feedback there is a single echo, and the test also avoids the logarithm of zero.
                sum += f > 0.0 ? std::ceil (std::log (0.001) / std::log (f)) * d : d;
            }
            else if (m.type == "reverb" && ! m.bypassed && m.getParam ("wet", 0.0) > 0.0)
            {
                // Time to fall by the same -60 dB. The sum maps roomSize 0..1 to 0.7..0.98;
                // staying below 1 keeps its logarithm negative and the result positive. The
                // default 0.35 gives 0.798 and about 1.12 s, a roomSize of 1 about 12.5 s.
                sum += std::log (0.001) * (0.11 / 3.0) / std::log (m.getParam ("roomSize", 0.35) * 0.28 + 0.7);
            }
        }

        longest = juce::jmax (longest, sum);
    }

    // Parsed chains stay below the cap: eight delays of 5 s at feedback 0.85 take 43 repeats each,
    // 1720 s in all. It bounds specs built without the parser's clamps.
    return juce::jlimit (0.0, 3600.0, longest);
}

} // namespace ostrevane::processors
