#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrevane::test
{

/** An HTTP server on 127.0.0.1 (an ephemeral port) for the transfer tests: each
    connection runs on a thread of its own, its request is read whole (head and a
    Content-Length body) and handed to the test's behaviour, which writes whatever
    bytes it likes. Nothing leaves the machine. */
class LoopbackHttpServer
{
public:
    struct Exchange
    {
        juce::String method, target, head;
        juce::MemoryBlock body;
        juce::StreamingSocket& socket;
        const std::atomic<bool>& stopping;

        void send (const juce::String& text)            { send (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

        /** Writes every byte, waiting while the client's window is full. */
        void send (const void* data, size_t size);

        /** Holds the connection open without answering until the client closes it or
            the server stops. */
        void holdSilently();
    };

    using Behaviour = std::function<void (Exchange&)>;

    explicit LoopbackHttpServer (Behaviour behaviour);
    ~LoopbackHttpServer();

    juce::String url (const juce::String& path) const   { return "http://127.0.0.1:" + juce::String (port) + path; }
    int getPort() const noexcept                       { return port; }

    /** The requests seen so far ("METHOD target"), in arrival order. */
    juce::StringArray requests() const;
    /** The head and body of the last request. */
    juce::String lastHead() const;
    juce::MemoryBlock lastBody() const;

    /** A whole response: status line, Content-Length (unless length is -1), the extra
        header lines, then the body. */
    static juce::String response (int status, const juce::String& body, const juce::String& extraHeaders = {});

private:
    void acceptLoop();
    void serve (std::unique_ptr<juce::StreamingSocket> socket);

    Behaviour behaviour;
    juce::StreamingSocket listener;
    int port = 0;
    std::atomic<bool> stopping { false };
    mutable std::mutex lock;
    juce::StringArray seen;
    juce::String head;
    juce::MemoryBlock body;
    std::vector<std::thread> connections;
    std::thread acceptor;
};

} // namespace ostrevane::test
