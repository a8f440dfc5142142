#pragma once
// What a local folder can take: the bytes still free to an unprivileged
// writer and the longest name it holds. The downloader asks before it
// writes a recording; tests put a folder of their own making in place of
// the file system.

#include <cstdint>
#include <string>

namespace ipcam
{

struct SFolderSpace
{
    uint64_t m_freeBytes = 0;
    uint64_t m_nameMax = 0; // bytes of the longest file name
};

class IFolderSpace
{
public:
    // false (errno set) when the folder cannot be looked at.
    virtual bool Query(const std::string& folder, SFolderSpace& out) = 0;
    virtual ~IFolderSpace() = default;
};

// The file system's answer (statvfs).
IFolderSpace& GetFileSystemSpace();

} // namespace ipcam
