#pragma once
// What the camera device and its primary contexts call of the device's
// camera analytics protocol object. The camera analytics protocol implements
// it; the device makes one through the factory in its environment, which the
// plug-in fills with CreateCameraAnalyticsProtocol (none: the calls are
// skipped, no engine is enabled and no camera rule arrives).

#include "events/analytics/CameraRules.h"
#include "events/analytics/MetadataStreamConfig.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CDevice;

// The image-source selection and the event metadata stream the device hands
// the protocol at every identity reply.
typedef SEngineSourceFilter SAnalyticsStreamSource;
typedef SMetadataStreamConfig SMetadataStreamSourceConfig;

class IDeviceAnalyticsProtocol
{
public:
    virtual ~IDeviceAnalyticsProtocol() {}
    virtual void SetStreamSource(const SAnalyticsStreamSource& source, const SMetadataStreamSourceConfig& config) = 0;
    // Queues the camera's analytics and alarm read of the start-up; its
    // reply handling calls rules once per engine and classification once
    // per object-tracking rule.
    virtual void ReadAlarmsAndAnalytics(const kalo3::analytics::RulesCallback& rules,
                                        const kalo3::analytics::ClassificationCallback& classification) = 0;
    // Marks an engine as having delivered its rules.
    virtual void SetEngineRulesReceived(int engineId, bool received) = 0;
    // Every engine of the camera has delivered its rules.
    virtual bool AllEngineRulesReceived() const = 0;
    // The engine ids, 0 first when the camera has blur or tamper alarms.
    virtual std::vector<int> GetEngineIds() const = 0;
    // The OutOfFocus and Tamper alarm states; -1 when the camera has none.
    virtual int GetBlurAlarmState() const = 0;
    virtual int GetTamperAlarmState() const = 0;
    // True for an engine the protocol knows (ids from 1; -1 and unknown ids
    // give false).
    virtual bool IsEngineEnabled(int engineId) const = 0;
};

typedef std::function<std::unique_ptr<IDeviceAnalyticsProtocol>(CDevice* device)> AnalyticsProtocolFactory;

// The camera analytics protocol over the device's requests and log.
std::unique_ptr<IDeviceAnalyticsProtocol> CreateCameraAnalyticsProtocol(CDevice* device);
