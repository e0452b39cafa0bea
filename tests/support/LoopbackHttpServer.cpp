/*
 * Answers HTTP requests from tests over loopback sockets. One accepting thread gives each
 * connection a thread, which collects a single request, records it under the lock and passes an
 * Exchange to the behaviour. Connection threads wait on their sockets in 50 ms slices so that they
 * notice the stopping flag, which is what lets the destructor join them. A behaviour must
 * therefore return once stopping is set.
 */
#include "support/LoopbackHttpServer.h"

#include <cerrno>

namespace ostrevane::test
{

void LoopbackHttpServer::Exchange::holdSilently()
{
    char byte;
    while (! stopping.load())
    {
        // A wait gives 0 on time-out, 1 when readable and negative on error. Readable with nothing
        // to read means the client closed; bytes that do arrive are discarded.
        const auto ready = socket.waitUntilReady (true, 50);

        if (ready < 0 || (ready == 1 && socket.read (&byte, 1, false) <= 0))
            return;
    }
}

void LoopbackHttpServer::Exchange::send (const void* data, size_t size)
{
    auto* p = static_cast<const char*> (data);

    while (size > 0 && ! stopping.load())
    {
        const auto n = socket.write (p, (int) juce::jmin (size, (size_t) 65536));

        // The errno values listed here are temporary, so the send goes on; any other error
        // abandons the rest of the data.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;

        if (n <= 0)
        {
            socket.waitUntilReady (false, 50);
            continue;
        }

        p += n;
        size -= (size_t) n;
    }
}

LoopbackHttpServer::LoopbackHttpServer (Behaviour b) : behaviour (std::move (b))
{
    // Port 0 lets the system choose a free port, so the real number must be read back before url()
    // or the destructor can use it.
    listener.createListener (0, "127.0.0.1");
    port = listener.getBoundPort();
    acceptor = std::thread ([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    stopping = true;

    // A last connection wakes the accepting thread, so only that thread touches the listener.
    juce::StreamingSocket wake;
    wake.connect ("127.0.0.1", port, 1000);
    acceptor.join();

    // The accepting thread has ended, so nothing can add to the vector during these joins.
    for (auto& t : connections)
        t.join();
}

void LoopbackHttpServer::acceptLoop()
{
    while (auto* connection = listener.waitForNextConnection())
    {
        std::unique_ptr<juce::StreamingSocket> socket (connection);

        if (stopping)
            break;

        connections.emplace_back ([this, s = std::move (socket)]() mutable { serve (std::move (s)); });
    }
}

void LoopbackHttpServer::serve (std::unique_ptr<juce::StreamingSocket> socket)
{
    juce::MemoryBlock received;
    char buffer[65536];
    // Stays -1 until the blank line ending the head has arrived; a request without Content-Length
    // keeps a length of 0.
    int headEnd = -1;
    juce::int64 length = 0;

    for (;;)
    {
        if (headEnd < 0)
        {
            const auto text = received.toString();
            headEnd = text.indexOf ("\r\n\r\n");

            if (headEnd >= 0)
            {
                const auto headText = text.substring (0, headEnd);
                for (const auto& line : juce::StringArray::fromLines (headText))
                    if (line.startsWithIgnoreCase ("Content-Length:"))
                        length = line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
            }
        }

        // The 4 is the blank line's "\r\n\r\n": a head of 100 bytes with Content-Length 20 is
        // whole at 124 bytes.
        if (headEnd >= 0 && (juce::int64) received.getSize() >= headEnd + 4 + length)
            break;

        if (socket->waitUntilReady (true, 50) == 0)
        {
            if (stopping)
                return;
            continue;
        }

        const auto got = socket->read (buffer, sizeof (buffer), false);

        if (got <= 0)
            return;

        received.append (buffer, (size_t) got);
    }

    const auto headText = juce::String::fromUTF8 ((const char*) received.getData(), headEnd);
    const auto requestLine = headText.upToFirstOccurrenceOf ("\r\n", false, false);
    juce::MemoryBlock requestBody (received.begin() + headEnd + 4, (size_t) length);

    Exchange exchange { requestLine.upToFirstOccurrenceOf (" ", false, false),
                        requestLine.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false),
                        headText, requestBody, *socket, stopping };

    {
        // Recorded before the behaviour runs, so a client that has its answer finds its request in
        // requests(). The lock is released first, so a behaviour may call the accessors itself.
        const std::lock_guard guard (lock);
        seen.add (exchange.method + " " + exchange.target);
        head = headText;
        body = requestBody;
    }

    behaviour (exchange);
}

juce::StringArray LoopbackHttpServer::requests() const
{
    const std::lock_guard guard (lock);
    return seen;
}

juce::String LoopbackHttpServer::lastHead() const
{
    const std::lock_guard guard (lock);
    return head;
}

juce::MemoryBlock LoopbackHttpServer::lastBody() const
{
    const std::lock_guard guard (lock);
    return body;
}

juce::String LoopbackHttpServer::response (int status, const juce::String& body, const juce::String& extraHeaders)
{
    juce::String text;
    text << "HTTP/1.1 " << status << " X\r\n";
    // Counted in UTF-8 bytes, not characters: "é" counts as 2. Each extra header must end with its
    // own "\r\n", because the Connection header follows directly.
    text << "Content-Length: " << (int) body.getNumBytesAsUTF8() << "\r\n";
    text << extraHeaders << "Connection: close\r\n\r\n" << body;
    return text;
}

} // namespace ostrevane::test
