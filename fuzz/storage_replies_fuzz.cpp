// The camera-card reply parsers. The first byte picks the parser (and, for
// the record group, the sensor count 1..4); the rest is the reply body,
// handed over NUL-terminated as the device does.
//
// Invariants: only std::invalid_argument or std::out_of_range leave a parser;
// the record group keeps one element per sensor with flags of 0 or 1; the
// explain's commands are lines of the reply; a card status holds no
// separator in its texts; every listed recording holds no separator in its
// name or type, has a sensor of at least 1 and a start only when its name
// has the five parts, and a line written back from it reads back the same;
// listed plus skipped never exceed the reply's lines; the quoted-list
// reader never yields an item with '|'; the sensor-number reader never
// throws.

#include "recordings/cardprotocol/StorageReplies.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kalo3;

namespace
{

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

template <typename F> void Guarded(F f)
{
    try
    {
        f();
    }
    catch (const std::invalid_argument&)
    {
    }
    catch (const std::out_of_range&)
    {
    }
}

size_t CountLines(const std::string& text)
{
    size_t lines = 1;
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '\r' && text[i + 1] == '\n')
            ++lines;
    return lines;
}

bool HasAny(const std::string& text, const char* chars) { return text.find_first_of(chars) != std::string::npos; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string text = body.substr(0, body.find('\0'));
    body.push_back('\0');
    const unsigned length = static_cast<unsigned>(body.size());

    switch (selector % 5)
    {
    case 0:
    {
        const int sensors = 1 + (selector / 5) % 4;
        std::vector<SStorageRecordSettings> settings(static_cast<size_t>(sensors));
        Guarded([&] { ParseRecordGroupResponse(settings, body.data(), length, sensors); });
        Check(settings.size() == static_cast<size_t>(sensors));
        for (const SStorageRecordSettings& s : settings)
            Check(s.m_enabled <= 1);
        break;
    }
    case 1:
        Guarded([&] {
            const SStorageSupport support = ParseStorageExplain(body.data(), length);
            for (const std::string& command : support.m_commands)
            {
                Check(!command.empty() && command.find("\r\n") == std::string::npos);
                Check(text.find("\r\n" + command + "\r\n") != std::string::npos);
            }
            for (const auto* list : {&support.m_params.m_type, &support.m_params.m_transport,
                                     &support.m_params.m_protocol})
                for (const std::string& item : *list)
                    Check(item.find('|') == std::string::npos);
        });
        break;
    case 2:
        Guarded([&] {
            const CStorageCardStatus status = ParseStorageDeviceStatus(body.data(), length);
            if (status.HasCard())
            {
                Check(!HasAny(status.GetCard().m_disk, "=,"));
                Check(!HasAny(status.GetCard().m_fileType, "=,"));
                Check(status.GetCard().m_status == ipcam::DiskMountStatus::Mounted ||
                      status.GetCard().m_status == ipcam::DiskMountStatus::NotMounted);
            }
        });
        break;
    case 3:
    {
        std::vector<std::string> skipped;
        const std::vector<SStorageFileMetadata> files = ParseStorageFileList(body.data(), length, &skipped);
        Check(files.size() <= kMaxListedFiles);
        if (text.find("No files available.") == std::string::npos)
            Check(files.size() + skipped.size() <= CountLines(text) + 1);
        for (const SStorageFileMetadata& f : files)
        {
            Check(!HasAny(f.m_name, "=,") && !HasAny(f.m_type, "=,"));
            Check(f.m_sensor >= 1);
            size_t dashes = 0;
            for (char c : f.m_name)
                dashes += c == '-';
            Check(f.m_startTime == 0 || dashes >= 4);
            // Written back as a line of its own, the recording reads the same.
            const std::string line = "name=" + f.m_name + ",type=" + f.m_type + ",datetime=2024-01-01T00:00:00Z,size=" +
                                     std::to_string(f.m_size) + "\r\n";
            std::vector<std::string> again;
            const std::vector<SStorageFileMetadata> back = ParseStorageFileList(line.data(), static_cast<unsigned>(line.size()), &again);
            if (f.m_name.find("No files available.") != std::string::npos || f.m_type.find("No files available.") != std::string::npos)
                continue;
            Check(back.size() == 1 && again.empty());
            Check(back[0].m_name == f.m_name && back[0].m_type == f.m_type && back[0].m_size == f.m_size &&
                  back[0].m_trigger == f.m_trigger && back[0].m_startTime == f.m_startTime &&
                  back[0].m_sensor == f.m_sensor);
        }
        break;
    }
    default:
        Guarded([&] {
            for (const std::string& item : ParseDelimitedValueList(text.data(), text.data() + text.size()))
                Check(item.find('|') == std::string::npos);
        });
        Check(GetSensorNumberFromFileName(text) >= 0);
        break;
    }
    return 0;
}
