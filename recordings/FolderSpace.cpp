/*
 * Answers how much a folder can still take by asking statvfs, and hands callers one shared,
 * stateless object that does so through the interface.
 */
#include "recordings/FolderSpace.h"

#include <sys/statvfs.h>

#include <limits>

namespace ipcam
{

namespace
{

class CStatvfsSpace : public IFolderSpace
{
public:
    bool Query(const std::string& folder, SFolderSpace& out) override
    {
        struct statvfs info;
        if (statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0)
            return false;
        const uint64_t blocks = static_cast<uint64_t>(info.f_bavail);
        const uint64_t size = static_cast<uint64_t>(info.f_frsize != 0 ? info.f_frsize : info.f_bsize);
        // The product is capped at the 64-bit maximum instead of wrapping; 1000 blocks of 4096
        // bytes give 4096000.
        out.m_freeBytes = size != 0 && blocks > std::numeric_limits<uint64_t>::max() / size
                              ? std::numeric_limits<uint64_t>::max()
                              : blocks * size;
        out.m_nameMax = static_cast<uint64_t>(info.f_namemax);
        return true;
    }
};

} // namespace

IFolderSpace& GetFileSystemSpace()
{
    static CStatvfsSpace space;
    return space;
}

} // namespace ipcam
