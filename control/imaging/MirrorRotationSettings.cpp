/*
 * Translates between the camera's one orientation keyword and the host's pair of Mirror and
 * Rotation values, using tables indexed by the enum. GetRotationSettings queues a read whose
 * handler replaces the stored orientation and the accepted set; ToXML describes both to the host.
 * FromXML compares the host's choice with the stored orientation and sends a changed one through
 * SetRotation, whose handler queues a fresh read. The stored orientation thus changes when a read
 * reply is parsed, not when a write is sent.
 */
#include "control/imaging/MirrorRotationSettings.h"

#include "foundation/util/KaloResponse.h"

#include <tinyxml.h>

#include <vector>

namespace kalo3
{

namespace
{

// Both tables are indexed by the SensorOrientation value and must keep its order. In the turned
// rows the vertical mirror comes before the horizontal one: index 5 is "90_VERT" with Mirror '2',
// index 6 is "90_HORIZ" with '1'.
const char* const kKeywords[12] = {"OFF",     "MIRROR_HORIZ", "MIRROR_VERT", "MIRROR_BOTH",
                                   "90DEG",   "90_VERT",      "90_HORIZ",    "90_BOTH",
                                   "270DEG",  "270_VERT",     "270_HORIZ",   "270_BOTH"};
// Host Mirror value per orientation.
const char kMirror[12] = {'0', '1', '2', '3', '0', '2', '1', '3', '0', '2', '1', '3'};

const char* const kRotationKey = "ImageSource.Sensor.Rotation";

bool IsKnown(SensorOrientation o)
{
    return static_cast<uint32_t>(o) < 12;
}

std::string JoinSorted(const std::set<std::string>& texts)
{
    // The set orders the texts as strings, so '-' sorts ahead of the digits and the rotations come
    // out as "-90,0,90".
    std::string joined;
    for (const std::string& t : texts)
        joined += (joined.empty() ? "" : ",") + t;
    return joined;
}

} // namespace

bool ParseSensorOrientation(const std::string& keyword, SensorOrientation& out)
{
    for (uint32_t i = 0; i < 12; ++i)
        if (keyword == kKeywords[i])
        {
            out = static_cast<SensorOrientation>(i);
            return true;
        }
    return false;
}

const char* SensorOrientationKeyword(SensorOrientation orientation)
{
    return IsKnown(orientation) ? kKeywords[orientation] : "";
}

bool MirrorValueOf(SensorOrientation orientation, std::string& out)
{
    if (!IsKnown(orientation))
        return false;
    out.assign(1, kMirror[orientation]);
    return true;
}

const char* RotationValueOf(SensorOrientation orientation)
{
    // The 270 group must be tested first, since its values are also at least Rotate90.
    if (orientation >= Rotate270 && IsKnown(orientation))
        return "-90";
    if (orientation >= Rotate90 && IsKnown(orientation))
        return "90";
    return "0";
}

SensorOrientation OrientationForHost(const std::string& mirror, const std::string& rotation)
{
    // Rows: Mirror 0..3; columns: no turn, 90, 270.
    static const SensorOrientation table[4][3] = {{Off, Rotate90, Rotate270},
                                                  {MirrorHoriz, Rotate90Horiz, Rotate270Horiz},
                                                  {MirrorVert, Rotate90Vert, Rotate270Vert},
                                                  {MirrorBoth, Rotate90Both, Rotate270Both}};
    if (mirror.size() != 1 || mirror[0] < '0' || mirror[0] > '3')
        return Off;
    const int turn = rotation == "90" ? 1 : (rotation == "-90" ? 2 : 0);
    // Mirror "1" with "90" picks Rotate90Horiz, which is 6; adding the mirror digit to Rotate90
    // would give 5, the vertical one.
    return table[mirror[0] - '0'][turn];
}

MirrorRotationSettings::MirrorRotationSettings(BasicDevice* device) : m_device(device) {}

bool MirrorRotationSettings::IsRotated() const
{
    return m_orientation >= Rotate90 && IsKnown(m_orientation);
}

void MirrorRotationSettings::GetRotationSettings(bool, const std::string& urlSuffix)
{
    if (m_device == nullptr)
        return;
    m_device->SendRequest("GetRotationSettings",
                          "Kalo/element.cgi?action=explain&group=ImageSource.Sensor.Rotation" + urlSuffix,
                          m_alive.Guard([this](const char* data, unsigned len) {
                              return GetRotationSettingsRsp(data, len);
                          }));
}

void MirrorRotationSettings::SetRotation(SensorOrientation target, const std::string& urlSuffix)
{
    if (m_device == nullptr || !IsKnown(target))
        return;
    // urlSuffix is captured by value because the handler may run after this call has returned, and
    // the re-read needs the same suffix.
    m_device->SendRequest("SetRotation",
                          std::string("Kalo/element.cgi?action=update&ImageSource.Sensor.Rotation=") +
                              kKeywords[target] + urlSuffix,
                          m_alive.Guard([this, urlSuffix](const char* data, unsigned len) {
                              return SetRotationRsp(data, len, urlSuffix);
                          }));
}

bool MirrorRotationSettings::GetRotationSettingsRsp(const char* data, unsigned len)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, data, len);

    const SensorOrientation previous = m_orientation;
    const std::set<SensorOrientation> previousValid = m_valid;
    // Reset first, so that a missing key or an unknown keyword gives Off, and a missing list an
    // empty set; the old values serve the comparison at the end.
    m_orientation = Off;
    m_valid.clear();

    KaloResponseMap::const_iterator it = values.find(kRotationKey);
    if (it != values.end())
        ParseSensorOrientation(it->second, m_orientation);
    it = values.find(std::string(kRotationKey) + ".Valid");
    if (it != values.end())
    {
        std::string piece;
        // Runs one step past the end and treats that as a '|', so the last piece is handled too:
        // "OFF|90DEG" yields Off at index 3 and Rotate90 at index 9. Empty and unknown pieces
        // match no keyword and are skipped.
        for (std::size_t i = 0; i <= it->second.size(); ++i)
        {
            const char c = i < it->second.size() ? it->second[i] : '|';
            if (c == '|' || c == ',' || c == '"')
            {
                SensorOrientation o;
                if (ParseSensorOrientation(piece, o))
                    m_valid.insert(o);
                piece.clear();
            }
            else
                piece += c;
        }
    }
    return m_orientation != previous || m_valid != previousValid;
}

bool MirrorRotationSettings::SetRotationRsp(const char* data, unsigned len, const std::string& urlSuffix)
{
    // The re-read shows what the camera holds; a refusal is logged and the
    // host is sent the (unchanged) description again.
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, data, len);
    GetRotationSettings(false, urlSuffix);
    // False on success: the queued re-read has its own handler, which reports a change.
    if (errors.empty())
        return false;
    if (m_device != nullptr)
        m_device->Log(LogWarning, ("SetRotation refused: " + errors.front()).c_str());
    return true;
}

void MirrorRotationSettings::FromXML(const TiXmlElement* input, bool fromFile,
                                     const boost::function<void(bool)>& closeStream, const std::string& urlSuffix)
{
    if (input == nullptr)
        return;
    // Starting from the current pair lets the host send just one child: with Rotate90 held, Mirror
    // "1" alone gives the pair "1" and "90", so Rotate90Horiz.
    std::string mirror;
    MirrorValueOf(m_orientation, mirror);
    std::string rotation = RotationValueOf(m_orientation);
    // A child without "Value" keeps the current value.
    const TiXmlElement* element = input->FirstChildElement("Mirror");
    if (element != nullptr && element->Attribute("Value") != nullptr)
        mirror = element->Attribute("Value");
    element = input->FirstChildElement("Rotation");
    if (element != nullptr && element->Attribute("Value") != nullptr)
        rotation = element->Attribute("Value");
    if (fromFile)
        return;
    const SensorOrientation target = OrientationForHost(mirror, rotation);
    if (target == m_orientation)
        return;
    // An empty boost::function throws when called, hence the test. The stream is closed before the
    // write is requested.
    if (closeStream)
        closeStream(false);
    SetRotation(target, urlSuffix);
}

bool MirrorRotationSettings::MirrorSteps(std::string& out) const
{
    std::set<std::string> texts;
    // Turned orientations are left out: a set of Off, MirrorHoriz and Rotate90 gives "0,1".
    for (SensorOrientation o : m_valid)
        if (o <= MirrorBoth)
            texts.insert(std::string(1, kMirror[o]));
    if (texts.size() < 2)
        return false;
    out = JoinSorted(texts);
    return true;
}

bool MirrorRotationSettings::RotationSteps(std::string& out) const
{
    std::set<std::string> texts;
    // Mirrored orientations do not count, so Off, Rotate90 and Rotate90Horiz give "0,90". With
    // fewer than two texts there is no choice to offer and out is not touched.
    for (SensorOrientation o : m_valid)
        if (o == Off || o == Rotate90 || o == Rotate270)
            texts.insert(RotationValueOf(o));
    if (texts.size() < 2)
        return false;
    out = JoinSorted(texts);
    return true;
}

void MirrorRotationSettings::WriteMirrorXml(TiXmlElement* input) const
{
    std::string steps;
    if (input == nullptr || !MirrorSteps(steps))
        return;
    std::string value;
    MirrorValueOf(m_orientation, value);
    TiXmlElement mirror("Mirror");
    mirror.SetAttribute("Steps", steps);
    mirror.SetAttribute("Value", value);
    input->InsertEndChild(mirror);
}

void MirrorRotationSettings::WriteRotationXml(TiXmlElement* input) const
{
    std::string steps;
    if (input == nullptr || !RotationSteps(steps))
        return;
    TiXmlElement rotation("Rotation");
    rotation.SetAttribute("Steps", steps);
    rotation.SetAttribute("Value", RotationValueOf(m_orientation));
    input->InsertEndChild(rotation);
}

void MirrorRotationSettings::ToXML(TiXmlElement* input) const
{
    WriteMirrorXml(input);
    WriteRotationXml(input);
}

} // namespace kalo3
