#pragma once

namespace te
{

/** Accepted by some engine calls for the shape of their signatures only; the engine
    keeps no selection of its own. */
class SelectionManager
{
};

} // namespace te
