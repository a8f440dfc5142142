/*
 * Recognises two camera product lines by their model names and applies their deviations from
 * common stream handling. The hooks either edit a Codec XML element in place or reach the
 * context's input through the stored device, using the context's input number. Where the device,
 * context, input or expected XML is absent they do nothing. The device pointer is not owned and is
 * the only state kept between calls.
 */
#include "device/interceptors/Interceptor.h"

#include "device/CDevice.h"
#include "device/DeviceInput.h"
#include "foundation/util/StringUtil.h"

#include <tinyxml.h>

#include <vector>

namespace
{

// The first product line: model names matched in any letter case anywhere in
// the camera's model name.
const char* const kBrixoModelNames[] = {"BX-1020", "BX-1040", "BX-2020", "BX-2040", "BX-3080", "BX-5100"};
const char* const kBrixoFamilyName[] = {"Brixo"};
// The second product line's family names, as whole case-sensitive prefixes.
const char* const kZenitFamilies[] = {"ZenitDome", "ZenitBullet", "ZenitBox"};

bool ContainsAny(const std::string& model, const char* const* table, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        const std::string_view entry(table[i]);
        if (!entry.empty() && ContainsNoCase(model, entry))
            return true;
    }
    return false;
}

} // namespace

bool IsBrixoModel(const std::string& model)
{
    return ContainsAny(model, kBrixoModelNames, sizeof(kBrixoModelNames) / sizeof(kBrixoModelNames[0])) ||
           ContainsAny(model, kBrixoFamilyName, sizeof(kBrixoFamilyName) / sizeof(kBrixoFamilyName[0]));
}

bool IsZenitInterceptorModel(const std::string& model)
{
    // A model shorter than the family name compares unequal without a range error, so "Zenit"
    // fails and "ZenitDome-4" matches.
    for (const char* family : kZenitFamilies)
        if (model.compare(0, std::char_traits<char>::length(family), family) == 0)
            return true;
    return false;
}

IDeviceInput* Interceptor::FindInput(const IDeviceContext* context) const
{
    if (!m_device || !context)
        return nullptr;
    return m_device->GetInput(context->GetInputNumber());
}

int BrixoInterceptor::QueryFlag(int, int, uint8_t*) { return 0; }

void BrixoInterceptor::AdjustCodecXml(TiXmlElement* element, IDeviceContext* context)
{
    if (!element || element->ValueStr() != "Codec")
        return;
    IDeviceInput* input = FindInput(context);
    // FindInput has already turned a null context into a null input, so the stream number can be
    // read here. With 2 added contexts, streams 0 and 1 go on and stream 2 is left alone.
    if (!input || input->GetAddedContextCount() <= context->GetStreamNumber())
        return;
    TiXmlElement* first = element->FirstChildElement("Resolution");
    if (!first)
        return;
    // The extra elements are gathered first because RemoveChild deletes the node, and stepping on
    // from a deleted node would read freed memory.
    std::vector<TiXmlElement*> extra;
    for (TiXmlElement* e = first->NextSiblingElement("Resolution"); e; e = e->NextSiblingElement("Resolution"))
        extra.push_back(e);
    for (TiXmlElement* e : extra)
        element->RemoveChild(e);
}

void BrixoInterceptor::OnStreamStart(IDeviceContext* context)
{
    if (IDeviceInput* input = FindInput(context))
        input->SetStreamEnable(context->GetCameraStreamNumber(), true);
}

void BrixoInterceptor::OnContextConfigured(IDeviceContext* context, bool flag)
{
    (void)flag;
    if (IDeviceInput* input = FindInput(context))
        input->RequestPrivacyMasks();
}

int ZenitInterceptor::QueryFlag(int, int, uint8_t* flag)
{
    if (flag)
        *flag = 0;
    return 0;
}

void ZenitInterceptor::AdjustCodecXml(TiXmlElement* element, IDeviceContext* context)
{
    if (!element || !context || context->IsPrimary())
        return;
    int minStandard = 0;
    // A missing or non-integer MinStandard leaves the element alone, as does one other than 0.
    // With MinStandard 0 and Standard 3, MinStandard becomes 3.
    if (element->QueryIntAttribute("MinStandard", &minStandard) != TIXML_SUCCESS || minStandard != 0)
        return;
    const TiXmlElement* encoder = element->FirstChildElement("Encoder");
    const TiXmlElement* channel = encoder ? encoder->FirstChildElement("Channel") : nullptr;
    int standard = 0;
    if (!channel || channel->QueryIntAttribute("Standard", &standard) != TIXML_SUCCESS || standard == 0)
        return;
    element->SetAttribute("MinStandard", standard);
}
