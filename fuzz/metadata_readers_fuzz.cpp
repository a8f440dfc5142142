// The metadata object readers and the processor's document readers over any
// XML: every element of the document is read as an object, a face, a
// description and a time; a scaled box lies within 0..10000; the processor's
// events keep rule numbers 0..15 and boxes within 0..10000.

#include "metadata_fuzz_harness.h"

#include "events/metadata/MetadataObjectReaders.h"

#include <tinyxml2.h>

using metadatafuzz::Check;

namespace
{

void ReadAll(const tinyxml2::XMLElement* element, int depth)
{
    if (element == nullptr || depth > 32)
        return;
    SObjectClassification classification;
    ReadObjectClassification(element, true, classification);
    ReadObjectClassification(element, false, classification);
    Check(std::isfinite(classification.Confidence));
    ReadPersonClothingColors(element, true);
    ReadVehicleColor(element, classification.Label, false);
    STemperatureReading temperature;
    ReadTemperature(element, temperature);
    Check(std::isfinite(temperature.Value));
    SFaceInfo face;
    ReadFaceInfo(element, face);
    SMetadataStreamDescription description;
    if (ReadMetadataStreamDescription(element, description))
        Check(!description.InputStreamId.empty());
    ReadFrameTime(element);
    const SMetadataRect<double> box = ReadRectangleAttributes(element);
    ipcam::SGenericRectangle<int> scaled;
    if (ScaleBox(box, description.ViewPort, scaled))
        for (int v : {scaled.x1, scaled.y1, scaled.x2, scaled.y2})
            Check(v >= 0 && v <= 10000);
    for (int v : {ClampBox(face.Box).x1, ClampBox(face.Box).y2})
        Check(v >= 0 && v <= 10000);
    for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
        ReadAll(child, depth + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tinyxml2::XMLDocument document;
    if (document.Parse(reinterpret_cast<const char*>(data), size) != tinyxml2::XML_SUCCESS)
        return 0;
    const tinyxml2::XMLElement* root = document.RootElement();
    ReadAll(root, 0);
    metadatafuzz::SPreloadedProcessor& p = metadatafuzz::Processor();
    p.processor.ProcessNotificationAnalytics(root, 1700000000LL * 1000000000LL, p.Key());
    SMetadataStreamDescription description;
    ReadMetadataStreamDescription(ChildElement(root, "MetadataDescription"), description);
    p.processor.ProcessMetadataFrame(root, description, 0, p.Key());
    return 0;
}
