#pragma once
// The device description put together from parts. The frame of the
// document (declaration, root, the Devices element with the plug-in's
// values and OEM entries, the Analytics element) is built for every
// description; each device's part (what its BuildDeviceXml appends) is kept
// as printed text in both forms the description is printed in: the host's
// (stream printing) and the stored file's (four-space indentation). A part
// is built again only when its device says it changed
// (ipDevice::TakeDescriptionChange), when another device stands at its
// number, or when it was dropped. The texts are byte for byte what printing
// BuildDevicesDocument gives.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ipDevice;
class ipPluginInstance;

class CDescriptionParts
{
public:
    // The description of the count devices (devices[n-1] is device n, null
    // where there is none), printed for the host and for the file.
    void Compose(ipPluginInstance& plugin, ipDevice* const* devices, std::size_t count, std::string& hostText,
                 std::string& fileText);
    // Every part is built again by the next Compose.
    void DropAll();
    // How many parts the last Compose built (the others were kept), and
    // all Compose calls together.
    std::size_t LastBuilt() const { return m_built; }
    uint64_t TotalBuilt() const { return m_totalBuilt; }
    uint64_t TotalParts() const { return m_totalParts; }

private:
    struct SPart
    {
        const ipDevice* device = nullptr;
        bool valid = false;
        // A device adds the (shared) Templates element when the Devices
        // element has none yet, in front of its own elements; the first
        // part that adds it gives the document's.
        bool addsTemplates = false;
        std::string templatesHost;
        std::string templatesFile;
        std::string host;
        std::string file;
    };
    static void Build(SPart& part, ipDevice& device);

    std::vector<SPart> m_parts;
    std::size_t m_built = 0;
    uint64_t m_totalBuilt = 0;
    uint64_t m_totalParts = 0;
};
