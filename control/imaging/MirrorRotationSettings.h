#pragma once
// The sensor orientation of one video input: the camera's single keyword
// ImageSource.Sensor.Rotation (twelve values) shown to the host as the two
// input elements "Mirror" and "Rotation".

#include "foundation/http/BasicDevice.h"
#include "foundation/util/LivenessToken.h"

#include <boost/function.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

class TiXmlElement;

namespace kalo3
{

enum SensorOrientation : uint32_t
{
    Off = 0,
    MirrorHoriz = 1,
    MirrorVert = 2,
    MirrorBoth = 3,
    Rotate90 = 4,
    Rotate90Vert = 5,
    Rotate90Horiz = 6,
    Rotate90Both = 7,
    Rotate270 = 8,
    Rotate270Vert = 9,
    Rotate270Horiz = 10,
    Rotate270Both = 11
};

// Exact, case-sensitive match against the twelve camera keywords; out is
// written only on success.
bool ParseSensorOrientation(const std::string& keyword, SensorOrientation& out);
// The camera keyword of an orientation ("" for none).
const char* SensorOrientationKeyword(SensorOrientation orientation);
// The host Mirror value ("0" none, "1" horizontal, "2" vertical, "3" both);
// out is replaced only on success.
bool MirrorValueOf(SensorOrientation orientation, std::string& out);
// The host Rotation value: "0", "90" or "-90".
const char* RotationValueOf(SensorOrientation orientation);
// The orientation for a host pair (Mirror, Rotation): Rotation other than
// "90" and "-90" is no turn; Mirror other than "0".."3" gives Off.
SensorOrientation OrientationForHost(const std::string& mirror, const std::string& rotation);

class MirrorRotationSettings
{
public:
    explicit MirrorRotationSettings(BasicDevice* device);
    // Queued reply handlers refer to this object: not copyable.
    MirrorRotationSettings(const MirrorRotationSettings&) = delete;
    MirrorRotationSettings& operator=(const MirrorRotationSettings&) = delete;

    // true for the 90 and 270 degree orientations.
    bool IsRotated() const;

    // Reads orientation and accepted values ("GetRotationSettings"). verify
    // is accepted for the caller's convenience and not used.
    void GetRotationSettings(bool verify, const std::string& urlSuffix);
    // Writes an orientation ("SetRotation"); the reply triggers a re-read.
    void SetRotation(SensorOrientation target, const std::string& urlSuffix);

    // Applies the host's "Mirror" and "Rotation" children of input. A changed
    // orientation calls closeStream(false) and then SetRotation. Nothing
    // happens when fromFile is set.
    void FromXML(const TiXmlElement* input, bool fromFile, const boost::function<void(bool)>& closeStream,
                 const std::string& urlSuffix);
    // Appends "Mirror" and then "Rotation" to input, each only with two or
    // more choices.
    void ToXML(TiXmlElement* input) const;

    bool MirrorSteps(std::string& out) const;
    bool RotationSteps(std::string& out) const;
    void WriteMirrorXml(TiXmlElement* input) const;
    void WriteRotationXml(TiXmlElement* input) const;

    // Reply handlers; true when the host's description changed.
    bool GetRotationSettingsRsp(const char* data, unsigned len);
    bool SetRotationRsp(const char* data, unsigned len, const std::string& urlSuffix);

    SensorOrientation GetOrientation() const { return m_orientation; }
    const std::set<SensorOrientation>& GetValid() const { return m_valid; }

private:
    BasicDevice* m_device;
    // Handlers still queued on the device when this object is gone
    // find the token expired and do nothing.
    CLivenessToken m_alive;
    SensorOrientation m_orientation = Off;
    std::set<SensorOrientation> m_valid;
};

} // namespace kalo3
