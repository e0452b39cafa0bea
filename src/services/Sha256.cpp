#include "services/Sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevane::services
{

struct Sha256::Context
{
    Context()   { reset(); }
    ~Context()  { EVP_MD_CTX_free (ctx); }

    void reset()
    {
        if (ctx == nullptr)
            ctx = EVP_MD_CTX_new();

        EVP_DigestInit_ex (ctx, EVP_sha256(), nullptr);
    }

    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : context (std::make_unique<Context>()) {}
Sha256::~Sha256() = default;

void Sha256::update (const void* data, size_t numBytes)
{
    if (numBytes > 0)
        EVP_DigestUpdate (context->ctx, data, numBytes);
}

juce::String Sha256::finishAsHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    EVP_DigestFinal_ex (context->ctx, digest, &length);
    context->reset();

    static constexpr char digits[] = "0123456789abcdef";
    char text[64];

    for (int i = 0; i < 32; ++i)
    {
        text[2 * i]     = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }

    return juce::String (text, 64);
}

juce::String Sha256::ofBytes (const void* data, size_t numBytes)
{
    Sha256 hash;
    hash.update (data, numBytes);
    return hash.finishAsHex();
}

juce::String Sha256::ofFile (const juce::File& file)
{
    // Non-blocking, so that a FIFO is refused below instead of waited on.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0)
        return unreadableDigest();

    auto digest = ofDescriptor (fd);
    ::close (fd);
    return digest;
}

juce::String Sha256::ofDescriptor (int fd)
{
    struct stat info {};
    Sha256 hash;
    // Only a regular file has an end: a FIFO or a device (/dev/zero) is unreadable here.
    bool ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode);

    // Hashing straight from the page cache spares a copy of the whole file; a read
    // error in a mapping would be a signal, so only regular files are mapped.
    if (ok && info.st_size > 0)
    {
        const auto size = (size_t) info.st_size;
        auto* mapped = ::mmap (nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);

        if (mapped != MAP_FAILED)
        {
            ::madvise (mapped, size, MADV_SEQUENTIAL);
            hash.update (mapped, size);
            ::munmap (mapped, size);
            return hash.finishAsHex();
        }
    }

    juce::HeapBlock<char> buffer (1 << 20);

    for (off_t offset = 0; ok;)
    {
        const auto got = ::pread (fd, buffer.get(), 1 << 20, offset);

        if (got == 0)
            break;

        if (got < 0 && errno != EINTR)
            ok = false;
        else if (got > 0)
        {
            hash.update (buffer.get(), (size_t) got);
            offset += got;
        }
    }

    return ok ? hash.finishAsHex() : unreadableDigest();
}

juce::String Sha256::unreadableDigest()
{
    return juce::String::repeatedString ("0", 64);
}

juce::String Sha256::normalise (const juce::String& hashText)
{
    return hashText.trim().toLowerCase();
}

bool Sha256::isValidHex (const juce::String& text)
{
    return text.length() == 64 && text.containsOnly ("0123456789abcdef");
}

} // namespace ostrevane::services
