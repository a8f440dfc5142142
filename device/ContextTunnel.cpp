// The stream context's side of RTSP tunnelled over HTTP or HTTPS: the
// tunnel gets the device's TLS pin and reports Basic over plain HTTP once
// per device; a tunnel that worked and then failed is connected again at
// once instead of after the data time-out.

#include "device/CDevice.h"
#include "device/Context.h"
#include "foundation/util/TimeUtil.h"
#include "media/transport/CurlTransport.h"

std::shared_ptr<transport::ITransport> Context::CreateTunnelTransport(const transport::ContentStreamFragmentUri& url,
                                                                      const Authenticator& authenticator,
                                                                      std::shared_ptr<transport::Options> options,
                                                                      transport::ErrorCallback onError,
                                                                      transport::StatusCallback onStatus)
{
    std::shared_ptr<transport::ITransport> made = TessalyRtspCommandHandler::CreateTunnelTransport(
        url, authenticator, std::move(options), std::move(onError), std::move(onStatus));
    transport::CurlTransport* tunnel = dynamic_cast<transport::CurlTransport*>(made.get());
    if (tunnel == nullptr || m_device == nullptr)
        return made;
    // A pinned key is the check of the camera (which presents a certificate
    // of its own making); without one the certificate and host name are.
    transport::STunnelTls tls;
    tls.pinnedPublicKey = m_device->GetTlsPin();
    tunnel->SetTls(tls);
    tunnel->SetLogPrefix(LogPrefix());
    CDevice* device = m_device;
    tunnel->SetPlainBasicNotice(m_alive.Guard([device](const std::string&) {
        if (!device->FirstPlainBasicTunnel())
            return;
        device->LogFormat(LogWarning, "RTSP over HTTP: the camera accepts only Basic authentication over plain "
                                      "HTTP: the camera credentials cross the network unencrypted.");
    }));
    return made;
}

void Context::OnConnectionStatus(transport::EConnectionStatus status, transport::EConnectionErrorCode error)
{
    TessalyRtspCommandHandler::OnConnectionStatus(status, error);
    // Only a tunnel reports a failure of its own after it was established.
    if (status == transport::kConnectionFailed && GetTransport() && GetTransport()->IsTunnelTransport())
        m_tunnelFailed = true;
}

void Context::RestartFailedTunnel()
{
    if (!m_tunnelFailed)
        return;
    m_tunnelFailed = false;
    if (!MayRestartAtOnce())
        return;
    LogLine(LogWarning, "RTSP tunnel lost; connecting again");
    CloseStream();
}
