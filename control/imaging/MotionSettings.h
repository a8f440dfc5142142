#pragma once
// The motion-detection configuration of one video input in the host's terms:
// rectangles in ten-thousandths of the image (window form) or a bitmask of
// cells of MaskWidth x MaskHeight pixels (mask form), each region with a host
// sensitivity number. Plain values, owned by the input's primary context.

#include "control/imaging/CameraMotion.h"
#include "foundation/util/ExplainOptions.h"

#include <boost/variant.hpp>

#include <cstdint>
#include <string>
#include <vector>

class TiXmlElement;

struct SMotionMask
{
    SMotionMask() = default;
    SMotionMask(const std::string& text, int level) : mask(text), sensitivity(level) {}
    // The grid bytes as six-bit text (EncodeSixBitText): rows of maskPitch
    // bytes, top row first, leftmost cell in the most significant bit.
    std::string mask;
    int sensitivity = 0;
};

struct SMotionMaskSettings
{
    SMotionMaskSettings() = default;
    SMotionMaskSettings(int count, int width, int height, int pitch, const std::vector<SExplainOption>& levels,
                        const std::vector<SMotionMask>& regions)
        : windowCount(count), maskWidth(width), maskHeight(height), maskPitch(pitch), sensitivityLevels(levels),
          masks(regions)
    {
    }
    int windowCount = 3;
    int maskWidth = 0;
    int maskHeight = 0;
    int maskPitch = 0;
    std::vector<SExplainOption> sensitivityLevels = DefaultMotionLevels();
    std::vector<SMotionMask> masks;
};

struct SMotionWindow
{
    int sensitivity = 0;
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct SMotionWindowSettings
{
    int windowCount = 4;
    std::vector<SExplainOption> sensitivityLevels = DefaultMotionLevels();
    std::vector<SMotionWindow> windows;
};

// Index 0 the mask form, index 1 the window form; the default is the mask
// form with 3 windows, cell size and pitch 0, the default levels, no masks.
typedef boost::variant<SMotionMaskSettings, SMotionWindowSettings> MotionSettings;

// Adds the motion attributes and children to the host's "Channel" element of
// stream 0; settings without masks or windows write nothing.
void WriteMotionSettingsXml(const MotionSettings& settings, TiXmlElement* channel);

// Reads them back from a stored "Channel" element; never fails (unreadable
// numbers take their fallbacks). At most kMaxMotionRegions regions are read.
MotionSettings ReadMotionSettingsXml(const TiXmlElement* channel);

// The camera's configuration in the host's terms. imageSize is the video
// width and height; hostValues the sensitivities of the current settings, one
// per region, so that a host number survives while the camera reports the
// same level; rotated swaps width and height for the mask cell size. Throws
// std::invalid_argument for a mask text that cannot be read.
MotionSettings CameraMotionToSettings(const SCameraMotionConfig& camera, const uint16_t imageSize[2],
                                      const std::vector<int>& hostValues, bool rotated);
MotionSettings CameraMasksToSettings(const std::vector<SCameraMotionMask>& regions, const uint16_t imageSize[2],
                                     const std::vector<int>& hostValues, bool rotated);
