#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstring>
#include <vector>

/** The points of an automation lane held as numbers, 32 bytes a point, instead of two
    DynamicObjects and their member lists (about half a kilobyte a point): a session of
    millions of points would otherwise need many times its own text to be read.

    It stands, inside a juce::var, where the lane's "points" array would: the reader
    makes it for the lanes of a session document when every point has one of the plain
    forms the page writes,
        {"position": {"ticks": t, "millis": m}, "value": v}
    with "position" and "value" in either order, "ticks" and "millis" each optional and in
    either order, and every number a plain JSON number; and the writer writes it back as
    the very text the array of objects would give (same member order, same number forms).
    A lane with any other point keeps its array of objects.

    Never changed once made, so a copy of a lane may share it.
*/
namespace ostrevane::json
{

class PackedPoints final : public juce::ReferenceCountedObject
{
public:
    /** A number as the reader holds it: the var type it would have been. */
    enum class Kind : std::uint8_t { absent, int32, int64, real };

    struct Number
    {
        union
        {
            double real;
            juce::int64 integer;
        };

        Kind kind = Kind::absent;

        Number() noexcept : integer (0) {}

        static Number ofInteger (juce::int64 i, Kind k) noexcept   { Number n; n.integer = i; n.kind = k; return n; }
        static Number ofReal (double d) noexcept                    { Number n; n.real = d; n.kind = Kind::real; return n; }

        bool isPresent() const noexcept     { return kind != Kind::absent; }

        /** What static_cast<double> of the var gives (0 when absent). */
        double toDouble() const noexcept
        {
            switch (kind)
            {
                case Kind::int32:
                case Kind::int64:   return (double) integer;
                case Kind::real:    return real;
                case Kind::absent:  break;
            }

            return 0.0;
        }

        juce::var toVar() const
        {
            switch (kind)
            {
                case Kind::int32:   return juce::var ((int) integer);
                case Kind::int64:   return juce::var (integer);
                case Kind::real:    return juce::var (real);
                case Kind::absent:  break;
            }

            return {};
        }
    };

    /** One point: the bytes of its three numbers together, then their kinds, so that it
        takes 32 bytes (three Numbers side by side would take 48). */
    struct Point
    {
        Number ticks() const noexcept     { return get (0); }
        Number millis() const noexcept    { return get (1); }
        Number value() const noexcept     { return get (2); }

        void setTicks (const Number& n) noexcept     { set (0, n); }
        void setMillis (const Number& n) noexcept    { set (1, n); }
        void setValue (const Number& n) noexcept     { set (2, n); }

    private:
        juce::int64 bits[3] {};
        Kind kinds[3] { Kind::absent, Kind::absent, Kind::absent };

    public:
        bool valueFirst = false;    ///< "value" came before "position"
        bool millisFirst = false;   ///< "millis" came before "ticks"

    private:
        // The union's bytes, whichever member they hold.
        Number get (int i) const noexcept
        {
            Number n;
            std::memcpy (&n.integer, &bits[i], sizeof (bits[i]));
            n.kind = kinds[i];
            return n;
        }

        void set (int i, const Number& n) noexcept
        {
            std::memcpy (&bits[i], &n.integer, sizeof (bits[i]));
            kinds[i] = n.kind;
        }
    };

    static_assert (sizeof (Point) == 32);

    PackedPoints() = default;
    explicit PackedPoints (std::vector<Point> p) noexcept : points (std::move (p)) {}

    int size() const noexcept                       { return (int) points.size(); }
    bool isEmpty() const noexcept                   { return points.empty(); }
    const Point& operator[] (int i) const noexcept  { return points[(size_t) i]; }
    const Point* begin() const noexcept             { return points.data(); }
    const Point* end() const noexcept               { return points.data() + points.size(); }

    /** The point as the object it was read from. */
    juce::var toVar (int index) const
    {
        const auto& point = points[(size_t) index];
        auto* position = new juce::DynamicObject();

        const auto addPositionMember = [&] (const char* name, const Number& n)
        {
            if (n.isPresent())
                position->setProperty (name, n.toVar());
        };

        if (point.millisFirst)
        {
            addPositionMember ("millis", point.millis());
            addPositionMember ("ticks", point.ticks());
        }
        else
        {
            addPositionMember ("ticks", point.ticks());
            addPositionMember ("millis", point.millis());
        }

        auto* object = new juce::DynamicObject();

        if (point.valueFirst)
            object->setProperty ("value", point.value().toVar());

        object->setProperty ("position", juce::var (position));

        if (! point.valueFirst)
            object->setProperty ("value", point.value().toVar());

        return juce::var (object);
    }

    /** The packed points a var holds, or null. */
    static const PackedPoints* of (const juce::var& v) noexcept
    {
        auto* object = v.getObject();
        return object != nullptr && typeid (*object) == typeid (PackedPoints) ? static_cast<const PackedPoints*> (object) : nullptr;
    }

private:
    std::vector<Point> points;
};

} // namespace ostrevane::json
