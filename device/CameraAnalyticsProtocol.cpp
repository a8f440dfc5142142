// The device's analytics protocol object: the camera analytics protocol
// behind the interface the device and its primary contexts call.

#include "device/CDevice.h"
#include "device/DeviceAnalytics.h"
#include "events/analytics/AnalyticsProtocolDevice.h"

namespace
{

// Passes the device's analytics calls on, unchanged, to one kalo3 protocol object held by value.
// It adds no state, caching or checks of its own, so results and preconditions are those of that
// object. The class sits in an unnamed namespace, so other code gets it through the factory
// function below and sees just the interface.
class CCameraAnalyticsProtocol : public IDeviceAnalyticsProtocol
{
public:
    // The same device pointer fills both constructor arguments, so CDevice has to convert to both
    // parameter types.
    explicit CCameraAnalyticsProtocol(CDevice* device) : m_protocol(device, device) {}

    void SetStreamSource(const SAnalyticsStreamSource& source, const SMetadataStreamSourceConfig& config) override
    {
        m_protocol.SetStreamSelection(source, config);
    }
    void ReadAlarmsAndAnalytics(const kalo3::analytics::RulesCallback& rules,
                                const kalo3::analytics::ClassificationCallback& classification) override
    {
        m_protocol.ReadAlarmsAndAnalytics(rules, classification);
    }
    void SetEngineRulesReceived(int engineId, bool received) override
    {
        m_protocol.SetEngineRulesReceived(engineId, received);
    }
    bool AllEngineRulesReceived() const override { return m_protocol.AllEngineRulesReceived(); }
    std::vector<int> GetEngineIds() const override { return m_protocol.GetEngineIds(); }
    int GetBlurAlarmState() const override { return m_protocol.GetBlurAlarmState(); }
    int GetTamperAlarmState() const override { return m_protocol.GetTamperAlarmState(); }
    bool IsEngineEnabled(int engineId) const override { return m_protocol.IsEngineEnabled(engineId); }

private:
    kalo3::analytics::CAnalyticsProtocolDevice m_protocol;
};

} // namespace

std::unique_ptr<IDeviceAnalyticsProtocol> CreateCameraAnalyticsProtocol(CDevice* device)
{
    // A null device gives an empty pointer instead of an object, so the caller has to test the
    // result before using it.
    if (device == nullptr)
        return nullptr;
    return std::unique_ptr<IDeviceAnalyticsProtocol>(new CCameraAnalyticsProtocol(device));
}
