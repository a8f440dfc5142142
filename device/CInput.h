#pragma once
// One video input of a camera: its stream contexts by context number (0 is
// the primary stream), the PTZ controllers of the camera's image sources, the
// camera discovery of streams, image sources, fisheye views, the
// stream-to-source mapping, continuous-metadata settings and the audio input,
// and the input's share of the host XML. The device owns it.

#include "device/Context.h"
#include "foundation/util/DescriptorSet.h"
#include "device/ContextMetadataHandler.h"
#include "device/DeviceInput.h"
#include "device/InputMetadata.h"
#include "foundation/http/BasicDevice.h"
#include "foundation/util/KaloResponse.h"
#include "foundation/util/LivenessToken.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CDevice;
class CPTZControl;
class TiXmlElement;

class CInput : public IDeviceInput, public IContextInput, public MetadataEventHandler
{
public:
    // Context numbers fill the 4-bit stream field of a frame's address word.
    static constexpr int kMaxContexts = 16;

    CInput(int number, CDevice* device);
    ~CInput() override;
    CInput(const CInput&) = delete;
    CInput& operator=(const CInput&) = delete;

    // Makes input number of device (the device environment's input factory).
    static std::unique_ptr<IDeviceInput> Create(int number, CDevice* device);

    // IDeviceInput: loop pass.
    int FdSet(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except) override;
    bool Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except) override;
    void Tick(int64_t seconds, uint16_t milliseconds) override;
    void Close(bool full) override;

    // IDeviceInput: start-up requests.
    void GetAllStreams() override;
    void GetAudioInfo() override;

    // IDeviceInput: the primary context.
    bool HasPrimaryContext() const override;
    void StartPrimaryMetadata(bool https) override;
    void ClosePrimaryMetadata() override;
    void SetMetadataRestart() override { m_metadataRestart = true; }
    void SetPrimaryAnalyticsKey(const SAnalyticInputKey& key) override;
    // IContextInput: the restart flag as the primary context reads it.
    bool IsMetadataRestartWanted() const override { return m_metadataRestart; }
    void ClearMetadataRestartWanted() override { m_metadataRestart = false; }
    // MetadataEventHandler: the motion part to the contexts, input states to
    // the device.
    void OnMetadataEvent(const SMetadataEventState& state) override;
    bool OnHostAudio(const uint8_t* data, uint32_t length, uint8_t subAddress) override;

    // IDeviceInput: host XML.
    TiXmlElement* BuildAudioXml() override;
    bool ApplyAudioXml(const TiXmlElement* audio) override;
    void BuildContextXml(TiXmlElement* parent, int index) override;
    bool ApplyContextXml(const TiXmlElement* element, bool fromFile, int contextNumber) override;
    void ApplyCommandXml(const TiXmlElement* element) override;
    int GetContextCount() const override { return static_cast<int>(m_contexts.size()); }
    // The number of the index-th context in ascending order; -1 past the end.
    int GetContextNumberAt(int index) const override;

    // IDeviceInput: product-line interceptors.
    int GetAddedContextCount() const override;
    void SetStreamEnable(int streamNumber, bool enable) override;
    void RequestPrivacyMasks() override;

    // Contexts. GetContext creates a missing one; null for a number outside
    // 0..kMaxContexts-1 (logged).
    Context* GetContext(int number);
    Context* FindContext(int number) const;
    bool IsContextAdded(int number) const;
    bool GetContextNumberAt(unsigned index, int& number) const;
    void EraseContext(int number);

    // Image sources and PTZ, by camera stream number.
    bool IsCurrentImageSource(int streamNumber, const std::string& id) const override;
    CPTZControl* GetPTZControl(const int& streamNumber) const;
    void CreatePTZControl(const std::string& sourceId);
    void BuildPTZXml(TiXmlElement* parent, int contextNumber);
    bool ApplyPTZXml(const TiXmlElement* element, bool fromFile, int contextNumber);
    void ExecutePTZCommand(const TiXmlElement* element, int contextNumber);

    // IContextInput.
    bool IsSourcesRead() const override { return m_ready; }
    bool HasAudioInput() const override { return m_audioInValid && m_audioInEnabled; }
    int GetValidSourceCount() const override { return static_cast<int>(m_validSources.size()); }
    // IDeviceInput: what the PTZ controllers read through the device.
    int GetValidImageSourceCount() const override { return GetValidSourceCount(); }
    void BuildPtzXml(TiXmlElement* input, int streamNumber, int contextNumber) override;
    uint16_t GetMetadataUrlPort() const override;

    // Events of the primary context's event stream: motion to the enabled
    // contexts, input states to the device.
    void OnInputEvent(const SInputEventState& state);
    void DispatchMotion(bool started, bool startSeen, const std::vector<uint8_t>& mask);

    // Discovery requests and their replies.
    void GetValidImageSources();
    void GetImageSourceIds(int count);
    void SetImageSourceId(const int& streamNumber, const std::string& id);
    bool GetAllStreamsRsp(const char* data, unsigned len);
    bool GetValidImageSourcesRsp(const char* data, unsigned len);
    bool GetImageSourceIdsRsp(const char* data, unsigned len);
    bool SetImageSourceIdRsp(const char* data, unsigned len);
    bool GetAudioInfoRsp(const char* data, unsigned len);
    bool IgnoreReply(const char* data, unsigned len);

    // Discovery steps.
    void SetValidImageSources(const std::string& validList);
    void ReadImageSourceIds(const KaloResponseMap& reply);
    void MapStreams();
    void ReadContinuousMetadataInfo(const KaloResponseMap& reply);
    void AssignContextStream(Context* context, int streamNumber);
    std::string FindFreeImageSource(int contextNumber);
    bool IsFisheyeContext(int contextNumber);
    bool IsPanoramaContext(int contextNumber);
    bool IsFisheyeStream(const int& streamNumber) const;

    // State read by the contexts and tests.
    int GetNumber() const { return m_number; }
    CDevice* GetDevice() const { return m_device; }
    bool IsReady() const { return m_ready; }
    int GetStreamCount() const { return m_streamCount; }
    int GetFisheyeMount() const override { return m_fisheyeMount; }
    bool IsAudioInValid() const { return m_audioInValid; }
    bool IsAudioInEnabled() const { return m_audioInEnabled; }
    bool IsMetadataRestart() const { return m_metadataRestart; }
    void ClearMetadataRestart() { m_metadataRestart = false; }
    const SContinuousMetadataConfig& GetContinuousConfig() const { return m_continuousConfig; }
    const std::map<std::string, std::string>& GetValidSources() const { return m_validSources; }
    const std::map<int, std::string>& GetCurrentSources() const { return m_currentSources; }
    const std::map<int, std::string>& GetWantedSources() const { return m_wantedSources; }
    const std::map<std::string, boost::shared_ptr<CPTZControl>>& GetPTZControls() const { return m_ptzControls; }

private:
    // Logs "<device name>: Input Number <n>. " followed by the formatted text.
    void LogFormat(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    const char* DeviceName() const;
    void Queue(const char* name, const std::string& url, bool (CInput::*handler)(const char*, unsigned));
    IPrimaryContextOps* PrimaryOps() const;
    std::string& Wanted(int contextNumber) { return m_wantedSources[contextNumber]; }
    std::string CurrentOf(int streamNumber) const;
    // The contexts in number order as the loop pass visits them (the map
    // is for finding one by number).
    void ListLoopContexts();

    int m_number;
    SContinuousMetadataConfig m_continuousConfig;
    CDevice* m_device;
    std::map<int, Context*> m_contexts;
    std::vector<Context*> m_loopContexts;
    std::map<std::string, boost::shared_ptr<CPTZControl>> m_ptzControls;
    std::map<std::string, std::string> m_validSources;
    std::map<int, std::string> m_currentSources;
    std::map<int, std::string> m_wantedSources;
    int m_streamCount;
    bool m_ready;
    bool m_metadataRestart;
    int m_fisheyeMount;
    bool m_audioInValid;
    bool m_audioInEnabled;
    // The PTZ controllers' door to the device.
    // Cuts camera replies off from a destroyed input.
    CLivenessToken m_alive;
};

// Splits value at '|', ',', '[', ']', '.' and '"', drops the empty texts and,
// when known is not empty, every text not in known.
void SplitKnownTokens(std::list<std::string>& out, const std::string& value, const std::vector<std::string>& known);

// The view name of a camera image source id ("1".."7"); empty for others.
std::string ImageSourceViewName(const std::string& id);
bool IsFisheyeSource(const std::string& id);
bool IsPanoramaSource(const std::string& id);
