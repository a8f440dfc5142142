// The device's connection state: errors and news of the request channel
// and the metadata streams, the connection and status events they send,
// and the camera's TLS key pinned on first use.

#include "device/CDevice.h"

#include "device/TlsPinStore.h"
#include "foundation/http/IHttpChannel.h"
#include "foundation/util/StatusCodes.h"
#include "plugin/host/EventDocuments.h"

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// libcurl: the pinned public key did not match.
const unsigned short kCurlPinMismatch = 90;
// libcurl: could not connect.
const unsigned short kCurlCouldNotConnect = 7;

// OnChannelError checks its error code against this list to decide whether the inputs need a
// metadata restart.
const std::vector<uint16_t> kMetadataRestartCodes = {94};

} // namespace

// ---------------------------------------------------------------------------
// Connection state.

void CDevice::OnRequestStreamError(int status, int scheme, const std::string& url, bool willRetry, unsigned short code,
                                   const char* body, unsigned len)
{
    (void)body;
    (void)len;
    // Stands before the early return, so each request error marks the description, whatever its
    // kind.
    MarkDescriptionChanged();
    if (code == kCurlPinMismatch)
        LogFormat(LogSevere,
                  "Device %u presented a TLS certificate whose key differs from the one recorded on first use; "
                  "the connection is refused. To accept the new certificate, change the device's address, port or "
                  "credentials, or delete and re-add the device.", m_deviceNumber);
    // The metadata streams are closed only when a network error hits a group=System request over
    // HTTPS (scheme 2) on a device set to try HTTPS first. Other failures leave them running.
    if (status != StatusNetworkError() || m_effectiveConnection != kConnectionHttpsFirst || scheme != 2 ||
        url.find("group=System") == std::string::npos)
        return;
    for (auto& input : m_inputs)
    {
        // Slots in the input list may be empty, and inputs without a primary context have no
        // metadata stream to close here.
        if (!input || !input->HasPrimaryContext())
            continue;
        input->ClosePrimaryMetadata();
        LogMessage(LogNotice, "%s Network error %hu in the request stream using %s, cgi: %s, will %s, closing metadata.",
                  GetName().c_str(), code, "https", url.c_str(), willRetry ? "retry" : "not retry");
    }
}

// Only logs and changes no state: it reports a refused plain HTTP connection (scheme 1) on a
// device that tries HTTPS first.
void CDevice::OnConnectFailed(int scheme, const std::string& url, bool willRetry, unsigned short code)
{
    if (code != kCurlCouldNotConnect || scheme != 1 || m_effectiveConnection != kConnectionHttpsFirst)
        return;
    LogMessage(LogNotice, "%s Curl failed to connect to host or proxy using %s, cgi: %s, will %s", GetName().c_str(),
              "http", url.c_str(), willRetry ? "retry" : "not retry");
}

void CDevice::OnChannelError(int scheme, const std::string& url, bool willRetry, unsigned short code, const char* body,
                             unsigned len)
{
    (void)body;
    (void)len;
    MarkDescriptionChanged();
    LogLevel level = ::LogInfo;
    // State 1 means the stream was reported up, 0 reported down, and -1 not reported since
    // SetChannelText. Only the first error after 1 or -1 sends an event and logs a warning;
    // repeated errors find 0 and are logged at the lower level, so retries do not flood the host.
    if (m_metadataState != 0)
    {
        m_metadataState = 0;
        SendConnectionEvent(m_source, HttpStatusToStatus(code), 0);
        OnConnectFailed(scheme, url, willRetry, code);
        level = LogWarning;
    }
    // Outside the block above, so a repeated error can still request the restart.
    MarkMetadataRestart(code, kMetadataRestartCodes);
    LogMessage(level, "%s Network error %hu in the metadata stream using scheme %s", GetName().c_str(), code,
              scheme == 1 ? "http" : "https");
}

void CDevice::OnResponseHeaders(std::vector<std::string>, const std::string&, int) {}

void CDevice::OnChannelAlive(int scheme, const std::string& url)
{
    (void)scheme;
    (void)url;
    MarkDescriptionChanged();
    // The alive call may come repeatedly; only the step into state 1 sends an event.
    if (m_metadataState == 1)
        return;
    m_metadataState = 1;
    // After FailRequestStream a live metadata stream alone does not count as connected, so the
    // event carries 0.
    SendConnectionEvent(m_source, StatusOk(), m_requestStreamFailed ? 0 : 1);
}

void CDevice::OnChannelClosed()
{
    MarkDescriptionChanged();
    // A close that follows an error finds state 0 and sends nothing, as the loss was already
    // reported.
    if (m_metadataState != 1)
        return;
    m_metadataState = 0;
    SendConnectionEvent(m_source, StatusOk(), 0);
}

void CDevice::OnChannelLog(const char* text)
{
    LogMessage(LogNotice, "%s '%s' in the metadata stream", GetName().c_str(), text ? text : "");
}

void CDevice::SetChannelText(const std::string& text)
{
    m_channelText = text;
    // Neither up nor down, so the next alive call or error sends an event whatever was reported
    // before.
    m_metadataState = -1;
}

// Flags each existing input when the code is in the list and metadata is in use. With the list
// above, 94 flags them and 7 does nothing.
void CDevice::MarkMetadataRestart(unsigned short code, const std::vector<uint16_t>& codes)
{
    if (m_metadataMode == kMetadataModeNone || std::find(codes.begin(), codes.end(), code) == codes.end())
        return;
    for (auto& input : m_inputs)
        if (input)
            input->SetMetadataRestart();
}

void CDevice::FailRequestStream()
{
    MarkDescriptionChanged();
    // Stays set past this call, as OnChannelAlive reads it for later connection events.
    m_requestStreamFailed = true;
    NotifyRimvaultConnection(2);
    SendStatusEvent(m_source, StatusNetworkError());
    for (auto& input : m_inputs)
        if (input)
            input->Close(true);
    // Clears just this bit and keeps the other configuration modes.
    ConfigMode &= ~kConfigModeHostCreated;
}

// ---------------------------------------------------------------------------
// TLS pin.

void CDevice::ApplyPinToChannel()
{
    if (m_httpChannel)
        m_httpChannel->SetPinnedPublicKey(m_tlsPin);
}

// Pins the key on first use: it acts only over HTTPS, while no pin is held and a request handle
// exists to read the certificate from. A held pin is not replaced here; a differing key shows up
// as a pin mismatch in OnRequestStreamError.
void CDevice::OnRequestStreamAlive(int scheme)
{
    MarkDescriptionChanged();
    if (scheme != 2 || !m_tlsPin.empty() || !m_lastHandle)
        return;
    const std::string pin = ReadPeerPublicKeyPin(m_lastHandle);
    if (pin.empty())
    {
        // The pin stays empty, so the next alive call over HTTPS tries again.
        LogFormat(LogNotice, "The camera's TLS certificate could not be read; no key is pinned yet.");
        return;
    }
    // Set before ApplyPinToChannel, which passes this member on to the metadata channel.
    m_tlsPin = pin;
    TlsPinStore().Record(m_deviceNumber, m_address, m_credentials, pin);
    ApplyPinToChannel();
    LogFormat(::LogInfo, "Pinned the camera's TLS public key on first use.");
}

// Both copies have to go: a pin left in the member would keep OnRequestStreamAlive from recording
// a new key.
void CDevice::ForgetPin()
{
    m_tlsPin.clear();
    TlsPinStore().Forget(m_deviceNumber);
}
