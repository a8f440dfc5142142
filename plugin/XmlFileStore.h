#pragma once
// Crash-safe storage of XML documents. A save goes to a companion file (the
// name plus ".pending"), owner-only, synced to the storage device, then
// renamed over the real file, and the directory is synced; a load prefers a
// complete companion file left by an interrupted save. Loads and saves of
// one file name are serialised by a process-wide per-name lock.

#include <tinyxml2.h>

#include <string>

class TiXmlDocument;

constexpr const char* kXmlPendingSuffix = ".pending";

// Holds one file name for the duration of a load or a save. Waits while
// another holder has the same name (names compared as plain strings). A
// thread must not take a name it already holds.
class CXmlFileNameLock
{
public:
    explicit CXmlFileNameLock(const std::string& name);
    ~CXmlFileNameLock();
    CXmlFileNameLock(const CXmlFileNameLock&) = delete;
    CXmlFileNameLock& operator=(const CXmlFileNameLock&) = delete;

private:
    std::string m_name;
};

enum class EXmlLoadResult
{
    Loaded,  // the companion (adopted) or the real file was read
    Missing, // neither file exists
    Damaged  // the real file exists but could not be read or parsed
};

// Loads name into document, adopting a complete companion file first. The
// text is read byte for byte (as host documents without a declaration are),
// whatever its declaration says.
// message (optional) receives the reason of a failure.
EXmlLoadResult LoadXmlFileChecked(TiXmlDocument& document, const char* name,
                                  std::string* message = nullptr);
inline bool LoadXmlFile(TiXmlDocument& document, const char* name)
{
    return LoadXmlFileChecked(document, name) == EXmlLoadResult::Loaded;
}

// Saves document under name, printed with four blanks of indentation per
// level. On failure the real file is untouched, no companion file remains
// and message (optional) receives "create error ...", "write error ...",
// "sync error ...", "close error ...", "only wrote N of M bytes" or
// "Failed to rename .xml.pending to .xml file ...".
bool SaveXmlFile(const TiXmlDocument& document, const char* name, std::string* message = nullptr);
// The same for a document already printed as SaveXmlFile prints it.
bool SaveXmlText(const std::string& text, const char* name, std::string* message = nullptr);
// How SaveXmlFile prints a document (four-space indentation, "\n").
std::string PrintXmlFileText(const TiXmlDocument& document);

// The same store for tinyxml2 documents (nothing in the module uses it),
// sharing the name lock, companion file, rename and damaged-file keeping of
// the TinyXML store. The load gives XML_SUCCESS, XML_ERROR_FILE_NOT_FOUND
// when neither file exists, or the real file's parse error; the save, printed
// with tinyxml2's default printer, XML_SUCCESS or
// XML_ERROR_FILE_COULD_NOT_BE_OPENED with the reason in message.
tinyxml2::XMLError LoadFileSafe(tinyxml2::XMLDocument& document, const char* name,
                                std::string* message = nullptr);
tinyxml2::XMLError SaveFileSafe(const tinyxml2::XMLDocument& document, const char* name,
                                std::string* message = nullptr);

// Renames an unreadable stored file aside as name + ".damaged-" + UTC time
// stamp, so that no later save overwrites it. Returns the new name, or an
// empty text (with message set) when the rename failed.
std::string KeepDamagedXmlFile(const char* name, std::string* message = nullptr);

// Test seam: called by SaveXmlFile and SaveFileSafe after the companion file is complete and
// synced, right before the rename. Null (the default) calls nothing.
using XmlSaveHook = void (*)(const char* companionName);
void SetXmlSaveHookForTest(XmlSaveHook hook);
