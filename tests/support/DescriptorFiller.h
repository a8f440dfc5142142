#pragma once
// Takes descriptor numbers so that only the top few below FD_SETSIZE stay
// free, to see what the module does when its next sockets would be numbered
// where select() cannot watch them. Needs a descriptor limit above
// FD_SETSIZE: Fill raises the soft limit and says false when it cannot.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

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

    // Every number below FD_SETSIZE - freeBelowLimit taken: the next
    // freeBelowLimit descriptors are the last select() can watch, the one
    // after them is FD_SETSIZE or more.
    bool Fill(int freeBelowLimit)
    {
        Release();
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return false;
        const rlim_t wanted = FD_SETSIZE + 256;
        if (limit.rlim_cur < wanted)
        {
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
                return false;
            limit.rlim_cur = wanted;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                return false;
        }
        const int target = FD_SETSIZE - freeBelowLimit - 1;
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
        return fd == target || target < base;
    }

    void Release()
    {
        for (int fd : m_taken)
            ::close(fd);
        m_taken.clear();
    }

private:
    std::vector<int> m_taken;
};

} // namespace testsupport
