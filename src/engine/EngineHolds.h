#pragma once

#include <functional>

namespace ostrevane::engine
{

//==============================================================================
/** Whether something holds the engine back, and what. While it is held the engine
    manager allocates no playback context, starts no playback and defers its input
    synchronisation: a render of the Edit holds its graph's sources until it finishes.

    The holders: a bounce, from the start of its render until its worker has finished
    (the bounce manager holds and releases it); a change of the devices (the device
    code's); and the Edit's own renders, which are read from the Edit each time.

    Message thread only.
*/
class EngineHolds
{
public:
    /** Each holder is one bit of what heldBy() answers. */
    enum Holder : unsigned
    {
        bounce       = 1u << 0,
        deviceChange = 1u << 1,
        editRender   = 1u << 2
    };

    /** `editRendersInProgress` counts the current Edit's renders (0 without an Edit). */
    explicit EngineHolds (std::function<int()> editRendersInProgress);

    /** A holder takes or lets go of the engine (bounce or deviceChange; the Edit's
        renders are read, not set). */
    void hold (Holder) noexcept;
    void release (Holder) noexcept;

    /** What holds the engine now, one bit per holder; 0 when nothing does. */
    unsigned heldBy() const;
    bool isHeld() const                                 { return heldBy() != 0; }
    bool isHeldBy (Holder holder) const                 { return (heldBy() & holder) != 0; }

    //==============================================================================
    /** An input synchronisation found the engine held. Only a bounce runs it again when
        it ends; the other holders' ends are followed by a run of their own (the device
        reattachment, the next command), so the deferral is kept for a bounce only. */
    void noteDeferredInputSync() noexcept               { inputSyncDeferred = (held & bounce) != 0; }

    /** Whether a synchronisation waits for the bounce's end; taking it clears it. */
    bool isInputSyncDeferred() const noexcept           { return inputSyncDeferred; }
    bool takeDeferredInputSync() noexcept;

private:
    std::function<int()> editRenders;
    unsigned held = 0;
    bool inputSyncDeferred = false;
};

} // namespace ostrevane::engine
