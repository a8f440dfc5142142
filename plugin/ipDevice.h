#pragma once
// The manager's interface to one camera device. The manager owns its devices
// (one per device number 1..255), drives them once per loop pass and hands
// them the host's documents; the camera device implements this interface.

#include "foundation/util/DescriptorSet.h"

#include <cstdint>
#include <vector>

class TiXmlElement;
struct SAnalyticsDocument;
struct SAnalyticRule;
struct SAnalyticOsd;
class CAnalyticsConfiguration;

// ConfigMode values the manager writes on a new device before its first
// ApplyDeviceXml.
constexpr uint32_t kConfigModeFromFile = 0;
constexpr uint32_t kConfigModeHostCreated = 2;
// Set by the device at the start of an ApplyDeviceXml while
// kConfigModeHostCreated is set; never cleared. kConfigModeHostCreated
// itself is cleared when a stream connects or the request stream fails.
constexpr uint32_t kConfigModeHostApplied = 4;

class ipDevice
{
public:
    virtual ~ipDevice() = default;

    // Mode bits written by the manager on a newly created device.
    uint32_t ConfigMode = kConfigModeFromFile;

    // Adds the device's descriptors (any number); returns the
    // highest descriptor added, or -1 when none.
    virtual int FdSet(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except) = 0;
    // Handles ready descriptors; true when the device description changed.
    virtual bool Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except) = 0;
    // Once per loop pass, with the UTC wall-clock time.
    virtual void Tick(int64_t seconds, uint16_t milliseconds) = 0;
    // Appends this device's Device element to the description's Devices.
    virtual void BuildDeviceXml(TiXmlElement* devices) = 0;
    // Applies a Device element of a configuration document; true on change.
    virtual bool ApplyDeviceXml(const TiXmlElement* device, bool full) = 0;
    // Applies a Device element of a write document (PTZ, outputs...).
    virtual void ApplyCommandXml(const TiXmlElement* device) = 0;
    // Host web-service settings; a device without them ignores the element.
    virtual void ApplyWebServicesXml(const TiXmlElement* device) { (void)device; }
    // Appends the device's analytic rules to the description's document.
    virtual void AppendAnalyticRules(SAnalyticsDocument& document) = 0;
    // Hands the device the rule list and the configuration; the device copies
    // what concerns it. configuration may be null.
    virtual void SetDeviceRuleList(const std::vector<SAnalyticRule>& rules,
                                   const CAnalyticsConfiguration* configuration) = 0;
    // Replaces the overlay list of the rule with that key; true on change.
    virtual bool SetRuleOsd(uint32_t ruleKey, const std::vector<SAnalyticOsd>& osd) = 0;
    // Sets the rule's event-metadata switch; true on change.
    virtual bool SetRuleEventMeta(uint32_t ruleKey, bool enable) = 0;
    // Raw data the host wrote to the device's address (speaker audio); a
    // device without a data sink drops it.
    virtual void OnHostData(const uint8_t* data, uint32_t length, uint8_t subAddress)
    {
        (void)data;
        (void)length;
        (void)subAddress;
    }
    // The plug-in's camera NTP address changed.
    virtual void SetNTPAddress() = 0;
    // Whether the Device element may differ from the one BuildDeviceXml
    // gave last; asking clears it. The description keeps each device's
    // rendered element until this says yes. A device that cannot tell says
    // yes: its element is then built for every description.
    virtual bool TakeDescriptionChange() { return true; }
};
