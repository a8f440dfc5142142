#pragma once
// One configured camera: its request lists on the camera's HTTP channel, the
// start-up sequence and identity, time and health set-up, connection state
// and status events, the host's Device element, digital I/O, the
// product-line interceptor and its video inputs.

#include "device/DeviceAnalytics.h"
#include "foundation/util/DescriptorSet.h"
#include "device/DeviceInput.h"
#include "device/PassClock.h"
#include "device/interceptors/Interceptor.h"
#include "control/ptz/PtzDevice.h"
#include "events/analytics/IAnalyticEventObserver.h"
#include "events/dio/DIODevice.h"
#include "foundation/http/BasicDevice.h"
#include "foundation/http/IChannelObserver.h"
#include "foundation/http/IHttpCommandQueue.h"
#include "foundation/http/RequestQueue.h"
#include "foundation/util/DeviceAddress.h"
#include "foundation/util/KaloResponse.h"
#include "foundation/util/LivenessToken.h"
#include "plugin/host/EventSource.h"
#include "recordings/RimvaultTypes.h"
#include "plugin/ipDevice.h"

#include <boost/shared_ptr.hpp>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kalo3
{
template <class T> class RequestChannelObserver;
class CStorageKalo3Protocol;
} // namespace kalo3

namespace kalo3
{
namespace analytics
{
class CAnalyticEventProcessor;
}
} // namespace kalo3

namespace ipcam
{
class CCurlDownloader;
}

// Reports a description change once no request list is active.
class CConfigUpdate
{
public:
    virtual bool IsBusy() = 0;
    bool CheckUpdate(bool changed);
    void MarkChanged() { m_pending = true; }

protected:
    ~CConfigUpdate() {}
    bool m_pending = false;
};

class CDevice : public ipDevice,
                public CConfigUpdate,
                public kalo3::BasicDevice,
                public kalo3::IPtzDevice,
                public ipcam::IHttpCommandQueue,
                public ipcam::IRimvaultDevice,
                public ipcam::IChannelObserver,
                public ipcam::IAnalyticEventObserver
{
public:
    // Most inputs a camera may have: sub-addresses 16 and up carry audio.
    static constexpr int kMaxInputs = 16;
    // Most requests one list holds.
    static constexpr size_t kMaxListRequests = 1024;
    // Connection kinds of m_requestedConnection and m_effectiveConnection:
    // the HttpConfig values.
    static constexpr int32_t kConnectionHttp = kHttpConfigHttpOnly;
    static constexpr int32_t kConnectionHttpsFirst = kHttpConfigHttpsFirst;
    // Metadata connection modes (m_metadataMode), logged as "plugin
    // security mode": none ("Unknown"), HTTP ("Standard"), HTTPS
    // ("Enhanced").
    static constexpr int32_t kMetadataModeNone = 0;
    static constexpr int32_t kMetadataModeHttp = 1;
    static constexpr int32_t kMetadataModeHttps = 2;

    CDevice(uint32_t deviceNumber, ipcam::IRimvaultEventSink* sink);
    ~CDevice() override;

    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    // ipDevice
    int FdSet(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except) override;
    bool Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except) override;
    void Tick(int64_t seconds, uint16_t milliseconds) override;
    void BuildDeviceXml(TiXmlElement* devices) override;
    bool ApplyDeviceXml(const TiXmlElement* device, bool full) override;
    void ApplyCommandXml(const TiXmlElement* device) override;
    void AppendAnalyticRules(SAnalyticsDocument& document) override;
    void SetDeviceRuleList(const std::vector<SAnalyticRule>& rules,
                           const CAnalyticsConfiguration* configuration) override;
    bool SetRuleOsd(uint32_t ruleKey, const std::vector<SAnalyticOsd>& osd) override;
    bool SetRuleEventMeta(uint32_t ruleKey, bool enable) override;
    void OnHostData(const uint8_t* data, uint32_t length, uint8_t subAddress) override;
    void SetNTPAddress() override;
    bool TakeDescriptionChange() override;
    // Something the Device element shows may have changed: called where the
    // device, its inputs and contexts take in camera replies, channel and
    // stream news and host documents, so that the description builds this
    // device's element again (and keeps the others').
    void MarkDescriptionChanged() { m_descriptionChanged = true; }

    bool IsEnabled() const { return m_enabled; }
    bool IsDisabled() const override { return !m_enabled; }
    uint32_t GetDeviceId() const override { return m_deviceNumber; }

    // ipcam::IRimvaultDevice: the manager's operations reach the camera-card
    // protocol (only while the device has a sink and a protocol).
    void StartRetrieve(std::shared_ptr<ipcam::SRetrieveOperation> op) override;
    void DownloadNext(std::shared_ptr<ipcam::SRetrieveOperation> op) override;
    void Log(int level, const char* text) override;
    // ipcam::IHttpCommandQueue: downloads go where the requests go.
    bool GetCameraEndpoint(std::string& baseUrl, std::string& tlsPin) const override;
    // The camera-card protocol, when the device has one.
    const std::shared_ptr<kalo3::CStorageKalo3Protocol>& GetStorageProtocol() const { return m_storageProtocol; }

    // Named camera requests. placement 1 appends, 2 sends next.
    void QueueRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                      int skipOnError) override;
    void QueueStreamRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                            int skipOnError);
    bool QueueCommand(const std::string& url, const ipcam::ReplyHandler& handler,
                      const ipcam::RequestErrorHook& error);
    bool QueueNamedCommand(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                           const ipcam::RequestErrorHook& error) override;
    void EnqueueRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                        int placement, int skipOnError, const ipcam::RequestErrorHook& error);
    bool HasActiveRequests() const override { return m_startupList || m_requestList; }
    bool IsBusy() override { return HasActiveRequests(); }

    // kalo3::BasicDevice
    void SendRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler) override;
    void Log(LogLevel level, const char* text) override;
    // Logs "<device name>: " followed by the formatted text, as one line.
    void LogFormat(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void LogInfo(const char* text) override { Log(::LogInfo, text); }
    void LogError(const char* text) override { Log(LogWarning, text); }

    // Reply handlers bound with a label.
    bool CheckResponse(const char* data, unsigned len, const char* label) override;
    bool SetParameter(const char* data, unsigned len, const char* label);

    // Accessors of the inputs, contexts and interceptors.
    const std::string& GetName() const override { return m_address.host; }
    std::string GetStreamTransportName() const;
    bool UsesServerTimestamps() const;
    bool IsZoomOperation() const override;
    bool IsFixedModel() const { return m_fixedModel; }
    bool IsRelativePtz() const { return m_relativePtz; }
    // kalo3::IPtzDevice: area zoom keeps the tilt sign on relative-PTZ cameras.
    bool IsAreaZoomTiltKept() const override { return m_relativePtz; }
    int GetValidImageSourceCount(int inputNumber) const override;
    bool IsAlarmTextModel() const { return m_alarmTextModel; }
    bool IsFrameDocumentModelFlag() const { return m_frameDocumentModel; }
    bool IsHealthSupported() const { return m_healthSupported; }
    int GetMetadataMode() const { return m_metadataMode; }
    uint16_t GetMetadataPort() const { return m_metadataPort; }
    uint16_t GetMetadataUrlPort() const { return m_metadataUrlPort; }
    void SetMetadataUrlPort(uint16_t port) { m_metadataUrlPort = port; }
    const SHttpCredentials& GetCredentials() const { return m_credentials; }
    const SDeviceAddress& GetAddress() const { return m_address; }
    int GetRequestedConnection() const { return m_requestedConnection; }
    bool IsRequestStreamFailed() const { return m_requestStreamFailed; }
    bool IsStartupMode() const { return m_startupMode; }
    Interceptor* GetInterceptor() const { return m_interceptor.get(); }
    kalo3::dio::DIODevice& GetDio() { return m_dio; }
    // The clock reading the device's streams share in the current phase of
    // the loop pass (FdSet, Perform, Tick).
    CPassClock& PassClock() { return m_passClock; }
    const std::string& GetModel() const { return m_model; }
    const std::string& GetSerial() const { return m_serial; }
    const std::string& GetFirmware() const { return m_firmware; }
    const std::string& GetOem() const { return m_oem; }
    // The pinned public key of the camera's TLS certificate ("sha256//..."),
    // empty while none is recorded. Every HTTPS channel to the camera
    // (metadata included) must use it.
    const std::string& GetTlsPin() const { return m_tlsPin; }
    // True the first time only: an RTSP tunnel of the device logs that its
    // camera took Basic over plain HTTP once per device.
    bool FirstPlainBasicTunnel()
    {
        const bool first = !m_plainBasicTunnelNoticed;
        m_plainBasicTunnelNoticed = true;
        return first;
    }
    bool IsLocalhost() const;
    int GetHighestContextIndex() const;
    int GetInputCount() const { return static_cast<int>(m_inputs.size()); }
    IDeviceInput* GetInput(int n) const;

    void SetInputCount(int n);
    void Close(bool stopStorage);

    // Start-up.
    bool DevInfoResponse(const char* data, unsigned len);
    bool SetupMetadataConnection(const KaloResponseMap& reply);
    void StartMetadata(IDeviceInput* input);
    // Reply handler of "ExplainMetadataGroup" (see m_metadataUnsettled).
    bool MetadataGroupResponse(const char* data, unsigned len);
    // An identity reply held an error line and no "Stream.Metadata.Count":
    // the camera's metadata is asked for again until a reply settles it.
    bool IsMetadataUnsettled() const { return m_metadataUnsettled; }

    // Time, NTP and health.
    void ReadTime();
    bool CheckNTPServer(const char* data, unsigned len);
    bool EnableHealth(const char* data, unsigned len);
    bool EnableHealthRsp(const char* data, unsigned len);

    // Input states of the metadata stream (camera input number to state).
    void OnInputStates(const std::map<int, int>& inputStates);

    // Analytics hand-off (DeviceAnalyticsHandOff.cpp): the camera's rules
    // and classifications from the analytics protocol, the processor's
    // events to the host.
    bool OnAnalyticRules(int engineId, std::vector<kalo3::analytics::CameraRuleParameters> rules);
    bool OnClassification(int engineId, int ruleId, kalo3::analytics::ClassificationElement element);
    void OnAnalyticEvent(const SAnalyticEvent& event) override;
    // Null until the host's first rule list.
    kalo3::analytics::CAnalyticEventProcessor* GetAnalyticsProcessor() const { return m_analytics.get(); }
    CAnalyticRuleSet* GetAnalyticRuleSet() const { return m_analyticRules.get(); }
    // Null when the device has no analytics protocol object.
    IDeviceAnalyticsProtocol* GetAnalyticsProtocol() const { return m_analyticsProtocol.get(); }
    // The analytics key of one of this device's inputs.
    SAnalyticInputKey MakeAnalyticsKey(int inputNumber) const;

    // The metadata streams' observer (ipcam::IChannelObserver).
    void OnChannelError(int scheme, const std::string& url, bool willRetry, unsigned short code, const char* body,
                        unsigned len) override;
    void OnResponseHeaders(std::vector<std::string> lines, const std::string& url, int reserved) override;
    void OnChannelAlive(int scheme, const std::string& url) override;
    void OnChannelClosed() override;
    void OnChannelLog(const char* text) override;
    void SetChannelText(const std::string& text) override;

    // From the request observer.
    void OnRequestStreamError(int status, int scheme, const std::string& url, bool willRetry, unsigned short code,
                              const char* body, unsigned len);
    // The request channel answered over a scheme (TLS pin on first use).
    void OnRequestStreamAlive(int scheme);
    void OnConnectFailed(int scheme, const std::string& url, bool willRetry, unsigned short code);
    void MarkMetadataRestart(unsigned short code, const std::vector<uint16_t>& codes);
    void FailRequestStream();
    // Stream 0 of an input connected (1) or lost (2); inputNumber -1: the
    // whole device is lost. The sink hears the device's state only when it
    // changes: connected while any input's stream 0 is.
    void NotifyRimvaultConnection(int state, int inputNumber = -1);

private:
    // The steps of ApplyDeviceXml, in its order. The address step returns
    // whether a restart is due, the others what they add to the result of
    // ApplyDeviceXml (something changed).
    bool ApplyEnabledXml(const TiXmlElement* device, bool& restart);
    bool ApplyAddressXml(const TiXmlElement* device);
    bool ApplyIdentityXml(const TiXmlElement* device, bool full);
    bool ApplyChildrenXml(const TiXmlElement* device, bool full);
    void Restart();
    bool HandleReplySafely(const char* data, unsigned len, const std::string& name,
                           const ipcam::ReplyHandler& handler);
    void OnStartupListDone();
    // The Stream.Metadata group asked for again after the retry interval
    // for the time since the first reply that lacked it.
    void AskMetadataGroupLater();
    void AskMetadataGroup();
    void CancelMetadataAsk();
    void OnRequestListDone();
    void ReleaseList(boost::shared_ptr<ipcam::CRequestList>& list);
    // The NTP server text for the camera, URL-encoded; empty when there is
    // none or the setting is not a usable address or host name.
    std::string WantedNtpServer(std::string& raw);
    void QueueNtpUpdate(const char* name);
    void ChooseInterceptor();
    void ApplyPinToChannel();
    void ForgetPin();
    void MakeStorageProtocol();
    void StopStorageProtocol();

    uint32_t m_deviceNumber;
    ipcam::IRimvaultEventSink* m_rimvaultSink;
    std::unique_ptr<IDeviceAnalyticsProtocol> m_analyticsProtocol;
    // The host's rules of this device and the processor over them, made by
    // the first SetDeviceRuleList (the processor goes first).
    std::unique_ptr<CAnalyticRuleSet> m_analyticRules;
    std::unique_ptr<kalo3::analytics::CAnalyticEventProcessor> m_analytics;
    bool m_enabled;
    bool m_alarmTextModel;
    bool m_frameDocumentModel;
    SDeviceAddress m_address;
    SHttpCredentials m_credentials;
    kalo3::dio::DIODevice m_dio;
    CPassClock m_passClock;
    std::unique_ptr<Interceptor> m_interceptor;
    std::vector<std::unique_ptr<IDeviceInput>> m_inputs;
    std::string m_model;
    std::string m_oem;
    std::string m_serial;
    std::string m_firmware;
    bool m_fixedModel;
    bool m_relativePtz;
    bool m_startupMode;
    int32_t m_requestedConnection;
    // The connection kind the camera is known to use: the requested kind,
    // or HTTPS first after the camera redirected plain HTTP.
    int32_t m_effectiveConnection;
    uint16_t m_metadataPort;
    std::unique_ptr<kalo3::RequestChannelObserver<CDevice>> m_requestObserver;
    boost::shared_ptr<ipcam::CRequestList> m_startupList;
    boost::shared_ptr<ipcam::CRequestList> m_requestList;
    std::unique_ptr<ipcam::IHttpChannel> m_httpChannel;
    std::unique_ptr<ipcam::CDeviceHttpChannel> m_requestChannel;
    bool m_rimvaultSupported;
    std::unique_ptr<ipcam::CCurlDownloader> m_downloader;
    std::shared_ptr<kalo3::CStorageKalo3Protocol> m_storageProtocol;
    // Inputs whose stream 0 is connected, and the state the sink heard last
    // (0 none yet, 1 connected, 2 lost).
    std::vector<int> m_rimvaultInputs;
    int m_rimvaultState = 0;
    uint16_t m_metadataUrlPort;
    SEventSource m_source;
    std::string m_channelText;
    int32_t m_metadataState;
    bool m_requestStreamFailed;
    bool m_healthSupported;
    int32_t m_metadataMode;
    // The last identity reply held an error line in place of its
    // Stream.Metadata keys: whether the camera has metadata is open. Its
    // keys (m_identityKeys) go with the group's keys once a reply holds
    // them; m_metadataAskTask is the pending ask (-1: none).
    bool m_metadataUnsettled = false;
    KaloResponseMap m_identityKeys;
    int m_metadataAskTask = -1;
    int64_t m_metadataFirstMissNs = 0;
    std::string m_tlsPin;
    bool m_plainBasicTunnelNoticed = false;
    // Handle of the request channel's last request (for the certificate).
    CURL* m_lastHandle = nullptr;
    // Counts closes; a list made before the last close is no longer ours.
    uint32_t m_generation = 0;
    // Keeps replies from reaching a device that is gone.
    CLivenessToken m_alive;
    // See MarkDescriptionChanged.
    bool m_descriptionChanged = true;
};

// "Got rules" lines of every input's rules, in the device's log.
void LogDeviceRules(CDevice& device, const std::vector<SAnalyticInputRules>& inputs, const std::string& tag);

// Valid transports of a group's ".Transport.Valid" value ("HTTP", "HTTPS").
std::list<std::string> GetValidTransports(const KaloResponseMap& reply, const std::string& group);
bool IsFrameDocumentModel(const std::string& model);
bool MatchesFixedModel(const std::string& productCode);
bool MatchesRelativePtzPrefix(const std::string& productCode);
// The retry interval a seconds-per-connect value stands for: the default
// (300) and anything below 10 mean 10 s. The request channel's base interval
// and the first retry step both use it.
unsigned DeviceRetryInterval(int secondsPerConnect);
// The retry steps for a seconds-per-connect value.
ipcam::SRetrySchedule::Steps DeviceRetrySteps(int secondsPerConnect);
// Seconds until a camera step that failed waitedSeconds after its first
// failure is tried again: the device's retry schedule for the host's seconds
// per connect.
unsigned RetryIntervalAfter(uint32_t waitedSeconds);
// An NTP server text the camera may be given: an IPv4 or IPv6 literal or a
// host name.
bool IsAcceptableNtpServer(const std::string& text);
// The "HttpConfig" attribute as an integer, 0 when absent.
int ReadHttpConfigAttribute(const TiXmlElement* element);
