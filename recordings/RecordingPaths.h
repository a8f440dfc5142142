#pragma once
// Where retrieval writes: a camera's file name only ever becomes the last
// component of a path inside the host's download directory, and the host's
// directories are absolute paths that never climb out with "..".

#include <string>

namespace ipcam
{

// A plain base name: not empty, not "." or "..", at most 255 bytes, without
// '/', '\\', NUL or any other control character.
bool IsPlainFileName(const std::string& name);

// An absolute path without a ".." component (and without NUL).
bool IsUsableHostDirectory(const std::string& directory);

// directory and name with one '/' between them.
std::string JoinPath(const std::string& directory, const std::string& name);

} // namespace ipcam
