/*
 * Provides the scratch directory that tests write into, deleted recursively when its object goes
 * away, plus helpers to read, write and look for whole files.
 */
#include "ManagerTestKit.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace c3test
{

namespace
{
void RemoveTree(const std::string& path)
{
    struct stat info;
    // lstat looks at a symbolic link itself, so a link is unlinked and its target left alone.
    if (lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode))
    {
        // Owner permissions are restored first, so a directory that a test made unreadable can
        // still be listed and emptied.
        chmod(path.c_str(), 0700);
        if (DIR* dir = opendir(path.c_str()))
        {
            while (struct dirent* entry = readdir(dir))
            {
                std::string name = entry->d_name;
                if (name != "." && name != "..")
                    RemoveTree(path + "/" + name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    }
    else
    {
        unlink(path.c_str());
    }
}
} // namespace

CTempDir::CTempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/c3plugin-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated
    // buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = buffer.data();
}

CTempDir::~CTempDir()
{
    RemoveTree(m_path);
}

std::string ReadWholeFile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteWholeFile(const std::string& name, const std::string& text)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}

bool Exists(const std::string& name)
{
    struct stat info;
    return lstat(name.c_str(), &info) == 0;
}

} // namespace c3test
