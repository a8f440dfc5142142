#include "plugin/DescriptionParts.h"

#include "plugin/DescriptionDocuments.h"
#include "plugin/host/XmlWriter.h"
#include "plugin/ipDevice.h"

#include <tinyxml.h>

#include <utility>

namespace
{

// Where a part goes in the printed frame: an element no device builds
// (element names and text are printed escaped, so "<C3Part" cannot come
// from anything else).
const char kPlaceholder[] = "C3Part";
const char kHostPlaceholder[] = "<C3Part />";
// In the file the Devices element's children stand two levels deep.
const char kFilePlaceholder[] = "        <C3Part />\n";

void SetUpFilePrinter(CXmlWriter& writer)
{
    writer.SetIndent("    ");
    writer.SetLineBreak("\n");
    writer.SetChars(EXmlChars::Stored);
}

std::string PrintForHost(const TiXmlNode& node)
{
    return PrintXml(node);
}

// As the file printer writes a child of the Devices element: two levels
// deep.
std::string PrintForFile(const TiXmlNode& node)
{
    CXmlWriter writer;
    SetUpFilePrinter(writer);
    writer.SetDepth(2);
    node.Accept(&writer);
    return std::move(writer.Text());
}

// frame with its placeholders, in order, replaced by the parts' texts.
void Fill(const std::string& frame, const std::string& placeholder, const std::vector<const std::string*>& texts,
          std::string& out)
{
    std::size_t size = frame.size();
    for (const std::string* text : texts)
        size += text->size();
    out.clear();
    out.reserve(size);
    std::size_t at = 0;
    std::size_t next = 0;
    for (;;)
    {
        const std::size_t found = frame.find(placeholder, at);
        if (found == std::string::npos)
            break;
        out.append(frame, at, found - at);
        // Two texts per placeholder: the Templates element (or nothing) and
        // the device's part.
        if (next + 1 < texts.size())
        {
            out += *texts[next];
            out += *texts[next + 1];
        }
        next += 2;
        at = found + placeholder.size();
    }
    out.append(frame, at, std::string::npos);
}

const std::string& Empty()
{
    static const std::string empty;
    return empty;
}

} // namespace

void CDescriptionParts::Build(SPart& part, ipDevice& device)
{
    TiXmlElement devices("Devices");
    device.BuildDeviceXml(&devices);
    part.device = &device;
    part.valid = true;
    part.addsTemplates = false;
    part.templatesHost.clear();
    part.templatesFile.clear();
    part.host.clear();
    part.file.clear();
    for (const TiXmlNode* node = devices.FirstChild(); node != nullptr; node = node->NextSibling())
    {
        const TiXmlElement* element = node->ToElement();
        if (node == devices.FirstChild() && element != nullptr && element->ValueStr() == "Templates")
        {
            part.addsTemplates = true;
            part.templatesHost = PrintForHost(*node);
            part.templatesFile = PrintForFile(*node);
            continue;
        }
        part.host += PrintForHost(*node);
        part.file += PrintForFile(*node);
    }
}

void CDescriptionParts::DropAll()
{
    for (SPart& part : m_parts)
        part.valid = false;
}

void CDescriptionParts::Compose(ipPluginInstance& plugin, ipDevice* const* devices, std::size_t count,
                                std::string& hostText, std::string& fileText)
{
    if (devices == nullptr)
        count = 0;
    if (m_parts.size() < count)
        m_parts.resize(count);
    m_built = 0;

    TiXmlDocument frame;
    TiXmlElement* element = StartDevicesDocument(frame, plugin);
    std::vector<const std::string*> host;
    std::vector<const std::string*> file;
    bool templates = false;
    for (std::size_t i = 0; i < count; ++i)
    {
        SPart& part = m_parts[i];
        ipDevice* device = devices[i];
        if (device == nullptr)
        {
            part.valid = false;
            part.device = nullptr;
            continue;
        }
        // Asked every time, so that a change is not reported twice.
        const bool changed = device->TakeDescriptionChange();
        if (changed || !part.valid || part.device != device)
        {
            Build(part, *device);
            ++m_built;
        }
        ++m_totalParts;
        element->LinkEndChild(new TiXmlElement(kPlaceholder));
        const bool withTemplates = part.addsTemplates && !templates;
        templates = templates || part.addsTemplates;
        host.push_back(withTemplates ? &part.templatesHost : &Empty());
        host.push_back(&part.host);
        file.push_back(withTemplates ? &part.templatesFile : &Empty());
        file.push_back(&part.file);
    }
    FinishDevicesDocument(frame, plugin, devices, count);
    m_totalBuilt += m_built;

    Fill(PrintXml(frame), kHostPlaceholder, host, hostText);
    CXmlWriter fileWriter;
    SetUpFilePrinter(fileWriter);
    frame.Accept(&fileWriter);
    Fill(fileWriter.Str(), kFilePlaceholder, file, fileText);
}
