#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace ostrevane
{

/** Holds the latest meter frame for the page, which fetches it under one fixed
    resource path instead of receiving every frame as an event. Written by the meter
    heartbeat, read by the resource provider: each under the publisher's lock. */
class MeterFramePublisher
{
public:
    void publish (std::string frameJson)
    {
        const std::lock_guard guard (lock);
        latestJson = std::move (frameJson);
        present = true;
    }

    /** Forgets the frame, so the next one is sent in full. */
    void reset()
    {
        const std::lock_guard guard (lock);
        latestJson.clear();
        present = false;
    }

    /** The latest frame's JSON text; nothing before the first frame or after a reset. */
    std::optional<std::string> latest() const
    {
        const std::lock_guard guard (lock);
        if (! present)
            return std::nullopt;
        return latestJson;
    }

private:
    mutable std::mutex lock;
    std::string latestJson;
    bool present = false;
};

} // namespace ostrevane
