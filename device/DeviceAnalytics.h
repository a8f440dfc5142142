#pragma once
// What the camera device calls of its analytics protocol object during the
// start-up. The camera analytics protocol implements it; the device makes
// one through the factory in its environment (none: the calls are skipped).

#include <functional>
#include <map>
#include <memory>
#include <string>

class CDevice;

struct SAnalyticsStreamSource
{
    int imageSource = 0;
    int second = 1;
    std::map<std::string, std::string> values;
};

struct SMetadataStreamSourceConfig
{
    int value = 0;
    std::string group = "Stream.Metadata.1";
    std::string text;
};

class IDeviceAnalyticsProtocol
{
public:
    virtual ~IDeviceAnalyticsProtocol() {}
    virtual void SetStreamSource(const SAnalyticsStreamSource& source, const SMetadataStreamSourceConfig& config) = 0;
    // Queues the analytics explain of the start-up.
    virtual void ReadAlarmsAndAnalytics() = 0;
};

typedef std::function<std::unique_ptr<IDeviceAnalyticsProtocol>(CDevice* device)> AnalyticsProtocolFactory;
