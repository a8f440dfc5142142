/*
 * Decides by text checks alone, without touching the file system, which names and directories may
 * form a path, and joins the two.
 */
#include "recordings/RecordingPaths.h"

namespace ipcam
{

bool IsPlainFileName(const std::string& name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    for (const char ch : name)
    {
        // As a signed char, bytes from 0x80 up would be negative and count as control characters.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    }
    return true;
}

bool IsUsableHostDirectory(const std::string& directory)
{
    if (directory.empty() || directory[0] != '/' || directory.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    while (start < directory.size())
    {
        size_t end = directory.find('/', start);
        if (end == std::string::npos)
            end = directory.size();
        // Whole components are compared: "/a/../b" is refused, "/a/..b" passes.
        if (directory.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

std::string JoinPath(const std::string& directory, const std::string& name)
{
    if (directory.empty() || directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

} // namespace ipcam
