#include "plugin/XmlFileStore.h"
#include "plugin/host/XmlWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <functional>
#include <set>

#include <tinyxml.h>

namespace
{

std::mutex g_namesMutex;
std::condition_variable g_namesFreed;
std::set<std::string> g_names;
std::atomic<XmlSaveHook> g_saveHook{nullptr};

// Stored files are read byte for byte, as the host's documents are: their
// declaration names no encoding, which TinyXML takes as UTF-8, and text the
// host sent in another encoding would then run into the markup after it.
constexpr TiXmlEncoding kStoredEncoding = TIXML_ENCODING_LEGACY;

std::string ErrorText(const char* what, int error)
{
    char buffer[256];
    std::snprintf(buffer, sizeof(buffer), "%s%d - %s", what, error, std::strerror(error));
    return buffer;
}

void SetMessage(std::string* out, const std::string& text)
{
    if (out != nullptr)
        *out = text;
}

// The directory part of name ("." when it has none).
std::string DirectoryOf(const std::string& name)
{
    std::string::size_type slash = name.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return name.substr(0, slash);
}

// Makes a rename in the directory durable. Returns 0 or the error number.
int SyncDirectoryOf(const std::string& name)
{
    int fd = ::open(DirectoryOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

bool FileExists(const std::string& name)
{
    struct stat info;
    return ::lstat(name.c_str(), &info) == 0;
}

bool IsRegularFile(const std::string& name)
{
    struct stat info;
    return ::lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Writes all of text; returns the number of bytes written, error set on a
// failure.
std::size_t WriteAll(int fd, const std::string& text, int& error)
{
    std::size_t written = 0;
    error = 0;
    while (written < text.size())
    {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (n == 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    return written;
}

} // namespace

CXmlFileNameLock::CXmlFileNameLock(const std::string& name) : m_name(name)
{
    std::unique_lock<std::mutex> lock(g_namesMutex);
    g_namesFreed.wait(lock, [this] { return g_names.count(m_name) == 0; });
    g_names.insert(m_name);
}

CXmlFileNameLock::~CXmlFileNameLock()
{
    {
        std::lock_guard<std::mutex> lock(g_namesMutex);
        g_names.erase(m_name);
    }
    g_namesFreed.notify_all();
}

namespace
{

// Adopts a complete companion file into the document (false: it is not
// complete), or reads the real file (false with the reason set).
typedef std::function<bool(const std::string& companion)> AdoptCompanion;
typedef std::function<bool(const std::string& real, std::string& error)> LoadReal;

// The load of both XML libraries: a complete companion left by an
// interrupted save replaces the real file, else the real file is read.
EXmlLoadResult LoadStoredFile(const char* name, std::string* message, const AdoptCompanion& adopt,
                              const LoadReal& load)
{
    if (name == nullptr || *name == '\0')
    {
        SetMessage(message, "no file name");
        return EXmlLoadResult::Missing;
    }
    const std::string realName = name;
    const std::string companion = realName + kXmlPendingSuffix;
    CXmlFileNameLock lock(realName);

    if (IsRegularFile(companion) && adopt(companion))
    {
        // An interrupted save left a complete description: adopt it.
        if (::rename(companion.c_str(), realName.c_str()) == 0)
            SyncDirectoryOf(realName);
        return EXmlLoadResult::Loaded;
    }
    // An incomplete companion stays; the next save replaces it.

    if (!FileExists(realName))
    {
        SetMessage(message, "file not found");
        return EXmlLoadResult::Missing;
    }
    std::string error;
    if (load(realName, error))
        return EXmlLoadResult::Loaded;
    SetMessage(message, error.empty() ? "unreadable" : error);
    return EXmlLoadResult::Damaged;
}

// The save of both XML libraries: text to the owner-only companion, synced,
// then renamed over the real file.
bool SaveStoredText(const std::string& text, const char* name, std::string* message)
{
    if (name == nullptr || *name == '\0')
    {
        SetMessage(message, "no file name");
        return false;
    }
    const std::string realName = name;
    const std::string companion = realName + kXmlPendingSuffix;
    CXmlFileNameLock lock(realName);

    std::string error;
    std::size_t written = 0;
    // O_NOFOLLOW: a symbolic link planted under the companion's name is
    // refused, never followed. The mode is forced on every save, not only on
    // creation: the description carries camera credentials.
    int fd = ::open(companion.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
    if (fd < 0)
    {
        int e = errno;
        error = ErrorText("create error ", e);
        if (e == ELOOP || e == EEXIST)
        {
            // Never touch what a link points to; just drop the link.
            ::unlink(companion.c_str());
        }
    }
    else
    {
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
            error = ErrorText("create error ", errno);
        if (error.empty())
        {
            int e = 0;
            written = WriteAll(fd, text, e);
            if (e != 0)
                error = ErrorText("write error ", e);
        }
        if (error.empty() && written == text.size() && ::fsync(fd) != 0)
            error = ErrorText("sync error ", errno);
        if (::close(fd) != 0 && error.empty())
            error = ErrorText("close error ", errno);
        if (error.empty() && written != text.size())
            error = "only wrote " + std::to_string(written) + " of " + std::to_string(text.size()) +
                    " bytes";
        if (!error.empty())
            ::unlink(companion.c_str());
    }

    if (error.empty())
    {
        XmlSaveHook hook = g_saveHook.load();
        if (hook != nullptr)
            hook(companion.c_str());
        if (::rename(companion.c_str(), realName.c_str()) != 0)
        {
            error = ErrorText("Failed to rename .xml.pending to .xml file ", errno);
            ::unlink(companion.c_str());
        }
        else
        {
            int e = SyncDirectoryOf(realName);
            if (e != 0)
                error = ErrorText("directory sync error ", e);
            // The new file is in place; only its durability is in doubt.
            SetMessage(message, error);
            return true;
        }
    }
    SetMessage(message, error);
    return false;
}

} // namespace

EXmlLoadResult LoadXmlFileChecked(TiXmlDocument& document, const char* name, std::string* message)
{
    return LoadStoredFile(
        name, message,
        [&document](const std::string& companion) {
            TiXmlDocument pending;
            // Complete means well-formed with a root element: a companion cut
            // off right after its declaration parses too, and adopting it
            // would replace the stored description with nothing.
            if (!pending.LoadFile(companion.c_str(), kStoredEncoding) || pending.RootElement() == nullptr)
                return false;
            document = pending;
            return true;
        },
        [&document](const std::string& real, std::string& error) {
            if (document.LoadFile(real.c_str(), kStoredEncoding))
                return true;
            error = document.ErrorDesc() != nullptr ? document.ErrorDesc() : "";
            return false;
        });
}

std::string PrintXmlFileText(const TiXmlDocument& document)
{
    return PrintXmlStored(document);
}

bool SaveXmlFile(const TiXmlDocument& document, const char* name, std::string* message)
{
    return SaveStoredText(PrintXmlFileText(document), name, message);
}

bool SaveXmlText(const std::string& text, const char* name, std::string* message)
{
    return SaveStoredText(text, name, message);
}

tinyxml2::XMLError LoadFileSafe(tinyxml2::XMLDocument& document, const char* name, std::string* message)
{
    tinyxml2::XMLError result = tinyxml2::XML_ERROR_FILE_NOT_FOUND;
    const EXmlLoadResult loaded = LoadStoredFile(
        name, message,
        [&document](const std::string& companion) {
            tinyxml2::XMLDocument pending;
            if (pending.LoadFile(companion.c_str()) != tinyxml2::XML_SUCCESS || pending.RootElement() == nullptr)
                return false;
            pending.DeepCopy(&document);
            return true;
        },
        [&document, &result](const std::string& real, std::string& error) {
            result = document.LoadFile(real.c_str());
            if (result == tinyxml2::XML_SUCCESS)
                return true;
            error = document.ErrorStr() != nullptr ? document.ErrorStr() : "";
            return false;
        });
    if (loaded == EXmlLoadResult::Loaded)
        return tinyxml2::XML_SUCCESS;
    return loaded == EXmlLoadResult::Missing ? tinyxml2::XML_ERROR_FILE_NOT_FOUND : result;
}

tinyxml2::XMLError SaveFileSafe(const tinyxml2::XMLDocument& document, const char* name, std::string* message)
{
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    return SaveStoredText(printer.CStr(), name, message) ? tinyxml2::XML_SUCCESS
                                                          : tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
}

std::string KeepDamagedXmlFile(const char* name, std::string* message)
{
    if (name == nullptr || *name == '\0')
    {
        SetMessage(message, "no file name");
        return std::string();
    }
    const std::string realName = name;
    CXmlFileNameLock lock(realName);
    std::time_t now = std::time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
    std::string base = realName + ".damaged-" + stamp;
    std::string aside = base;
    for (int n = 1; FileExists(aside) && n < 100; ++n)
        aside = base + "-" + std::to_string(n);
    if (FileExists(aside))
    {
        SetMessage(message, "no free name beside " + realName);
        return std::string();
    }
    if (::rename(realName.c_str(), aside.c_str()) != 0)
    {
        SetMessage(message, ErrorText("rename error ", errno));
        return std::string();
    }
    SyncDirectoryOf(realName);
    return aside;
}

void SetXmlSaveHookForTest(XmlSaveHook hook)
{
    g_saveHook.store(hook);
}
