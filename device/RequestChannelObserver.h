/*
 * Condenses channel callbacks into changes: two fields, the last status and the connected flag,
 * decide whether an error or a reply is passed on to the host and the owner. An error records its
 * status, so repeats of it are only logged. A reply clears that status and, if the channel was not
 * connected, announces the scheme.
 */
#pragma once
// Watches a device's request channel: logs network errors, sends the host a
// status event when the request stream's status changes, and announces the
// scheme of the first reply after each (re)connection.

#include "foundation/http/IChannelObserver.h"
#include "foundation/util/Log.h"
#include "foundation/util/StatusCodes.h"
#include "plugin/host/EventDocuments.h"

#include <string>
#include <vector>

namespace kalo3
{

template <class T> class RequestChannelObserver : public ipcam::IChannelObserver
{
public:
    // The owner is kept as a plain pointer and must outlive the callbacks. A last status of -1
    // means that no failure is outstanding.
    RequestChannelObserver(T* owner, uint32_t deviceNumber, const std::string& name)
        : m_owner(owner), m_name(name), m_lastStatus(-1), m_connected(false)
    {
        m_source.kind = SEventSource::KindDevice;
        m_source.device = deviceNumber;
    }

    void OnChannelError(int scheme, const std::string& url, bool willRetry, unsigned short code, const char* body,
                        unsigned len) override
    {
        LogMessage(LogInfo, "%s Network error %d from request %s using scheme %s.", m_name.c_str(), code, url.c_str(),
                   scheme == 1 ? "http" : "https");
        const int status = HttpStatusToStatus(code);
        if (status == m_lastStatus)
            return;
        m_lastStatus = status;
        SendStatusEvent(m_source, status);
        m_owner->OnRequestStreamError(status, scheme, url, willRetry, code, body, len);
        // Only a network error ends the connection. After other failures the flag stays set, so
        // the next reply does not announce the scheme again.
        if (m_connected)
            m_connected = status != StatusNetworkError();
    }

    void OnResponseHeaders(std::vector<std::string>, const std::string&, int) override {}

    void OnChannelAlive(int scheme, const std::string& url) override
    {
        (void)url;
        // A recovered stream reports its next failure like the first one.
        m_lastStatus = -1;
        if (m_connected)
            return;
        m_connected = true;
        LogMessage(LogInfo, "%s Connected using %s.", m_name.c_str(), scheme == 1 ? "http" : "https");
        SendHttpStatusEvent(m_source.device, scheme);
        m_owner->OnRequestStreamAlive(scheme);
    }

    void OnChannelClosed() override {}
    void OnChannelLog(const char*) override {}

    // Resets both fields along with the name, so the next reply is announced and the next error
    // reported as if the channel were new.
    void SetChannelText(const std::string& text) override
    {
        m_name = text;
        m_connected = false;
        m_lastStatus = -1;
    }

    bool IsConnected() const { return m_connected; }
    int LastStatus() const { return m_lastStatus; }

private:
    T* m_owner;
    SEventSource m_source;
    std::string m_name;
    int32_t m_lastStatus;
    bool m_connected;
};

} // namespace kalo3
