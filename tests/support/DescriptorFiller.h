#pragma once
// Takes every free descriptor number below a given one (duplicates of
// /dev/null), so that the next sockets of the module are numbered from
// there: above FD_SETSIZE (1024), where fd_set and FD_SET cannot reach.
// Raises the test's own soft descriptor limit when it must; Fill says false
// when the hard limit does not allow it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include <vector>

namespace testsupport
{

class CDescriptorFiller
{
public:
    CDescriptorFiller() = default;
    CDescriptorFiller(const CDescriptorFiller&) = delete;
    CDescriptorFiller& operator=(const CDescriptorFiller&) = delete;
    ~CDescriptorFiller() { Release(); }

    // Every number below upTo taken; the soft limit raised to upTo + 256.
    bool Fill(int upTo)
    {
        Release();
        m_why = "the hard descriptor limit is too low for this";
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return false;
        const rlim_t wanted = static_cast<rlim_t>(upTo) + 256;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
        {
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
                return false;
            limit.rlim_cur = wanted;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                return false;
        }
        const int target = upTo - 1;
        const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (base < 0)
            return false;
        m_taken.push_back(base);
        int fd = base;
        while (fd < target)
        {
            fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                return false;
            m_taken.push_back(fd);
        }
        // The first one may have been upTo or above (nothing free below).
        for (auto it = m_taken.begin(); it != m_taken.end();)
        {
            if (*it >= upTo)
            {
                ::close(*it);
                it = m_taken.erase(it);
            }
            else
                ++it;
        }
        return true;
    }

    // Every free number below the highest open descriptor taken and the
    // soft limit lowered so that exactly free more can be had: the process
    // is at its descriptor limit but for those. Release restores the limit.
    bool LeaveFree(int free)
    {
        Release();
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers' runtime needs descriptors of its own: at the
        // process's limit its checks misreport valid objects.
        m_why = "under the sanitizers the process cannot be run at its descriptor limit";
        (void)free;
        return false;
#endif
        m_why = "the descriptor limit cannot be lowered for this";
        if (getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
            return false;
        const int upTo = HighestOpen() + 1;
        if (!Fill(upTo))
            return false;
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(upTo + free);
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return false;
        m_restore = true;
        return true;
    }

    void Release()
    {
        for (int fd : m_taken)
            ::close(fd);
        m_taken.clear();
        if (m_restore)
            setrlimit(RLIMIT_NOFILE, &m_saved);
        m_restore = false;
    }

    // Why the last Fill or LeaveFree said false.
    const char* Why() const { return m_why; }

private:
    static int HighestOpen()
    {
        int highest = 2;
        if (DIR* dir = opendir("/proc/self/fd"))
        {
            while (dirent* entry = readdir(dir))
            {
                const int fd = std::atoi(entry->d_name);
                if (fd > highest)
                    highest = fd;
            }
            closedir(dir);
        }
        return highest;
    }

    std::vector<int> m_taken;
    rlimit m_saved{};
    bool m_restore = false;
    const char* m_why = "";
};

} // namespace testsupport
