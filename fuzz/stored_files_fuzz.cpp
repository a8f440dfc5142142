// The module's stored files as it finds them at start: corvane3.xml and the
// companion an interrupted save leaves (".pending"), read by the file store
// and applied as the stored configuration into real camera devices, and the
// file of pinned TLS keys.
//
// Input: records in the form of fuzz_support.h:
//   R  the stored configuration file     P  its companion file
//   K  the pinned-keys file
// (a missing record leaves that file absent).
//
// The same two files go through the store's tinyxml2 twin (LoadFileSafe,
// SaveFileSafe) under a name of their own.
//
// Invariants: a complete companion (well-formed, with a root) is adopted:
// the real file then holds exactly its bytes and no companion remains; an
// incomplete one stays untouched beside the real file; a damaged real file
// is left as it was. That holds for both stores, "well-formed" being each
// one's parser's word. A document the twin loaded is saved as exactly its
// printed text, and no companion remains. A loaded document applied as the
// stored configuration keeps the manager within its bounds
// (manager_fuzz_harness.h checks every record it sends), and the
// description it then saves loads back and, saved again, gives the same
// bytes. Every well-formed pin of the keys file survives the store's next
// save unchanged, and a pin recorded for a device is found again by a store
// that reads the file afresh.

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "device/TlsPinStore.h"
#include "foundation/util/DeviceAddress.h"
#include "manager_fuzz_harness.h"
#include "plugin/XmlFileStore.h"

namespace
{

using namespace fuzzmanager;
using fuzzsupport::SRecord;
using fuzzsupport::SplitRecords;

std::string g_dir;

bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void Write(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Text as TinyXML's file reader sees it: CR LF and lone CR become LF.
std::string AsFileReads(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\r')
            out += text[i];
        else if (i + 1 >= text.size() || text[i + 1] != '\n')
            out += '\n';
    }
    return out;
}

typedef std::tuple<std::string, int, std::string, std::string> TPin;  // host, port, identity, key

// The pins a store reads from text (byte for byte): device number 1..256,
// Device, Port, Host, Identity and Key present; a later entry of a number
// replaces an earlier one.
std::map<int, TPin> PinsOf(const std::string& text)
{
    std::map<int, TPin> pins;
    TiXmlDocument document;
    document.Parse(AsFileReads(text).c_str(), nullptr, TIXML_ENCODING_LEGACY);
    const TiXmlElement* root = document.Error() ? nullptr : document.RootElement();
    if (root == nullptr)
        return pins;
    for (const TiXmlElement* e = root->FirstChildElement("Pin"); e; e = e->NextSiblingElement("Pin"))
    {
        int number = 0, port = 0;
        const char* host = e->Attribute("Host");
        const char* identity = e->Attribute("Identity");
        const char* key = e->Attribute("Key");
        if (e->QueryIntAttribute("Device", &number) != TIXML_SUCCESS || number < 1 || number > 256 ||
            e->QueryIntAttribute("Port", &port) != TIXML_SUCCESS || !host || !identity || !key)
            continue;
        pins[number] = TPin(host, static_cast<int>(static_cast<unsigned>(port)), identity, key);
    }
    return pins;
}

// What a load of either store leaves: a complete companion adopted (loaded
// and the stored file now), an incomplete one and the stored file untouched,
// "missing" only when there is no stored file.
void CheckLoadLeft(const std::string& store, const std::string& real, const std::string* realBytes,
                   const std::string* pendingBytes, bool complete, bool loaded, bool missing)
{
    const std::string pending = real + kXmlPendingSuffix;
    if (complete)
    {
        Check(loaded, (store + "complete companion not adopted").c_str());
        Check(!Exists(pending) && Read(real) == *pendingBytes,
              (store + "adopted companion is not the stored file").c_str());
        return;
    }
    if (pendingBytes != nullptr)
        Check(Exists(pending) && Read(pending) == *pendingBytes, (store + "incomplete companion touched").c_str());
    if (realBytes != nullptr)
        Check(Read(real) == *realBytes, (store + "stored file touched by its load").c_str());
    Check(missing == (realBytes == nullptr), (store + "load result of a present file").c_str());
}

void CheckStoredConfiguration(const std::string& real, const std::string* realBytes, const std::string* pendingBytes)
{
    TiXmlDocument companion;
    if (pendingBytes != nullptr)
        companion.Parse(AsFileReads(*pendingBytes).c_str(), nullptr, TIXML_ENCODING_LEGACY);
    const bool complete = pendingBytes != nullptr && !companion.Error() && companion.RootElement() != nullptr;
    TiXmlDocument document;
    const EXmlLoadResult result = LoadXmlFileChecked(document, real.c_str());
    CheckLoadLeft("", real, realBytes, pendingBytes, complete, result == EXmlLoadResult::Loaded,
                  result == EXmlLoadResult::Missing);
    if (result != EXmlLoadResult::Loaded)
        return;

    // The stored configuration into a manager, as its start applies it.
    int64_t seconds = 1700000000;
    {
        ipManager manager(Services(seconds));
        manager.ApplyConfig(document, true);
        Pump();
        Check(manager.GetDeviceCount() <= ipManager::kMaxDeviceNumber, "device count");
        for (int i = 0; i < 16 && AnswerOne(std::string()); ++i)
        {
        }
        // The description the manager saves loads back and saves the same.
        manager.SendDevices();
        TiXmlDocument saved;
        Check(LoadXmlFileChecked(saved, real.c_str()) == EXmlLoadResult::Loaded, "saved description does not load");
        const std::string first = Read(real);
        Check(SaveXmlFile(saved, real.c_str()), "description cannot be saved again");
        Check(Read(real) == first, "description changes when saved again", first);
    }
    CheckNothingOutlives();
}

// The tinyxml2 twin of the store over the same files.
void CheckTwinStore(const std::string& real, const std::string* realBytes, const std::string* pendingBytes)
{
    const std::string pending = real + kXmlPendingSuffix;
    tinyxml2::XMLDocument companion;
    const bool complete = pendingBytes != nullptr &&
                          companion.Parse(pendingBytes->data(), pendingBytes->size()) == tinyxml2::XML_SUCCESS &&
                          companion.RootElement() != nullptr;
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError result = LoadFileSafe(document, real.c_str());
    CheckLoadLeft("twin: ", real, realBytes, pendingBytes, complete, result == tinyxml2::XML_SUCCESS,
                  result == tinyxml2::XML_ERROR_FILE_NOT_FOUND);
    if (result != tinyxml2::XML_SUCCESS)
        return;
    // The file holds what tinyxml2's printer makes of the document. Whether
    // that loads back is tinyxml2's: text outside the root element (which
    // its parser takes) may print as something it refuses, or grow.
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    Check(SaveFileSafe(document, real.c_str()) == tinyxml2::XML_SUCCESS, "twin: loaded document cannot be saved");
    Check(!Exists(pending), "twin: companion left by a save");
    Check(Read(real) == printer.CStr(), "twin: saved file is not the printed document");
}

void CheckPins(const std::string& path, const std::string* bytes)
{
    const std::map<int, TPin> expected = bytes != nullptr ? PinsOf(*bytes) : std::map<int, TPin>();
    SHttpCredentials credentials;
    credentials.username = "admin";
    credentials.password = kPassword;
    const SDeviceAddress address(1, "10.0.0.7", 443);
    {
        CTlsPinStore store(path);
        // Device 257 is beyond every stored number: the save keeps the rest.
        store.Record(257, address, credentials, "sha256//AAAA");
    }
    // The store writes what it read, and the new entry, which a reading
    // store skips (device numbers end at 256).
    const std::map<int, TPin> saved = PinsOf(Read(path));
    Check(saved == expected, "stored pins lost, changed or added on a save");
    // A pin recorded now is found by a store that reads the file afresh.
    {
        CTlsPinStore store(path);
        store.Record(1, address, credentials, "sha256//BBBB");
    }
    CTlsPinStore fresh(path);
    Check(fresh.Find(1, address, credentials) == "sha256//BBBB", "recorded pin not found again");
    if (!g_inputHoldsPassword)
        Check(Read(path).find(kPassword) == std::string::npos, "password in the pinned-keys file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = InstallEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::vector<SRecord> records = SplitRecords(reinterpret_cast<const char*>(data), size, 8);
    g_inputHoldsPassword = HoldsPassword(reinterpret_cast<const char*>(data), size);
    const std::string* real = nullptr;
    const std::string* pending = nullptr;
    const std::string* pins = nullptr;
    for (const SRecord& r : records)
    {
        if (r.op == 'R')
            real = &r.payload;
        else if (r.op == 'P')
            pending = &r.payload;
        else if (r.op == 'K')
            pins = &r.payload;
    }
    const std::string name = g_dir + "/corvane3.xml";
    const std::string twin = g_dir + "/twin.xml";
    const std::string pinFile = g_dir + "/pins.xml";
    for (const std::string& path :
         {name, name + kXmlPendingSuffix, twin, twin + kXmlPendingSuffix, pinFile, pinFile + ".pending"})
        ::unlink(path.c_str());
    for (const std::string& file : {name, twin})
    {
        if (real != nullptr)
            Write(file, *real);
        if (pending != nullptr)
            Write(file + kXmlPendingSuffix, *pending);
    }
    CheckTwinStore(twin, real, pending);
    if (pins != nullptr)
        Write(pinFile, *pins);
    CheckStoredConfiguration(name, real, pending);
    CheckPins(pinFile, pins);
    return 0;
}
