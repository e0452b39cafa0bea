#pragma once

namespace ostrevane
{

/** The page's only way to the disk: reads, writes, atomic chunked writes, guarded
    deletes, within the allowed roots. */
class FileService
{
public:
    FileService() = default;
};

} // namespace ostrevane
