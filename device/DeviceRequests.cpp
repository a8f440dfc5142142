// The device's camera requests: the start-up list and the request list on
// the camera's HTTP channel, the guard around every reply handler, and the
// reply handlers bound with a label.

#include "device/CDevice.h"

#include "device/DeviceEnvironment.h"
#include "foundation/http/RequestBody.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/StringUtil.h"

#include <boost/make_shared.hpp>

#include <exception>
#include <string>
#include <vector>

namespace
{

// An update request needs at least one "&key=value" after "action=update".
bool IsEmptyUpdate(const std::string& url)
{
    const std::string marker = "action=update";
    const size_t at = url.find(marker);
    // Requests other than updates are not judged here and count as not empty.
    if (at == std::string::npos)
        return false;
    const std::string rest = url.substr(at + marker.size());
    size_t pos = 0;
    while ((pos = rest.find('&', pos)) != std::string::npos)
    {
        // Stepping past the '&' both starts the pair and keeps the loop moving.
        // "action=update&A.B=1" yields the pair "A.B=1" with '=' at 3, so the update is sent;
        // "action=update&=5" has '=' at 0, no key, and counts as empty.
        ++pos;
        const size_t end = rest.find('&', pos);
        const std::string pair = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && eq > 0)
            return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Requests.

void CDevice::QueueRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                           int skipOnError)
{
    EnqueueRequest(name, url, handler, 1, skipOnError, ipcam::RequestErrorHook());
}

void CDevice::QueueStreamRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                                 int skipOnError)
{
    EnqueueRequest(name, url, handler, 2, skipOnError, ipcam::RequestErrorHook());
}

void CDevice::SendRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler)
{
    EnqueueRequest(name, url, handler, 1, 1, ipcam::RequestErrorHook());
}

bool CDevice::QueueCommand(const std::string& url, const ipcam::ReplyHandler& handler,
                           const ipcam::RequestErrorHook& error)
{
    EnqueueRequest("Unknown HTTP GET", url, handler, 1, 1, error);
    return true;
}

bool CDevice::QueueNamedCommand(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                                const ipcam::RequestErrorHook& error)
{
    EnqueueRequest(name, url, handler, 1, 1, error);
    return true;
}

// All the queueing methods above end here. A request goes to the start-up list during start-up and
// to the request list afterwards; one that is turned away is dropped without its handler or error
// hook being called.
void CDevice::EnqueueRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                             int placement, int skipOnError, const ipcam::RequestErrorHook& error)
{
    if (!m_enabled || !m_requestChannel || m_requestStreamFailed)
        return;
    const std::string requestName = name ? name : "";
    if (IsEmptyUpdate(url))
    {
        LogFormat(LogNotice, "Request %s carries no parameter and is not sent.",
                  requestName.c_str());
        return;
    }
    bool startRunningList = false;
    const CLivenessWatch alive = m_alive.Watch();
    boost::shared_ptr<ipcam::CRequestList>* list = &m_startupList;
    if (m_startupMode)
    {
        // The start-up list is only created and filled here, not executed. Its completion checks
        // liveness before generation, so that neither a destroyed device nor a later generation is
        // touched by an old list.
        if (!m_startupList)
            m_startupList = boost::make_shared<ipcam::CRequestList>([this, alive, generation = m_generation](bool, int) {
                if (alive.IsAlive() && generation == m_generation)
                    OnStartupListDone();
            });
    }
    else
    {
        list = &m_requestList;
        // A null list means that none is running. The first request makes the list and starts it
        // below; one that arrives before OnRequestListDone merely joins it.
        if (!m_requestList)
        {
            m_requestList = boost::make_shared<ipcam::CRequestList>([this, alive, generation = m_generation](bool, int) {
                if (alive.IsAlive() && generation == m_generation)
                    OnRequestListDone();
            });
            startRunningList = true;
        }
    }
    if ((*list)->Size() >= kMaxListRequests)
    {
        LogFormat(LogWarning, "Device request queue is full. Request %s will be ignored.",
                  url.c_str());
        return;
    }
    // The name is captured as a string of its own, because the reply comes after the caller's
    // pointer may have gone.
    const ipcam::ReplyHandler wrapped =
        m_alive.Guard([this, requestName, handler](const char* data, unsigned len) {
            return HandleReplySafely(data, len, requestName, handler);
        });
    ipcam::RequestErrorHook errorHook;
    // Left empty when the caller gave no hook. A given hook is called even after the device has
    // gone, so it must check liveness itself, as the one in AskMetadataGroup does.
    if (error)
        errorHook = [this, alive, error](bool& retry, unsigned short code, const char* body, unsigned len) {
            if (alive.IsAlive())
                MarkDescriptionChanged();
            return error(retry, code, body, len);
        };
    // Every request notes the handle it runs on, so that the camera's
    // certificate can be read after the first HTTPS reply.
    const ipcam::HttpSetupFunction setup = [this, alive](CURL* handle) {
        // The handle is set up as a GET in any case; only the lines that touch members depend on
        // the device being alive.
        ipcam::SetupGetRequest(handle);
        if (alive.IsGone() || !handle)
            return;
        m_lastHandle = handle;
        // libcurl collects certificate details only if asked before the transfer, and they are
        // needed only while no key is pinned.
        if (m_tlsPin.empty())
            curl_easy_setopt(handle, CURLOPT_CERTINFO, 1L);
    };
    (*list)->Enqueue(url.c_str(), skipOnError, setup, wrapped, placement, errorHook, boost::shared_ptr<void>());
    // Executed after Enqueue, so the channel receives a list that already holds its first request.
    if (startRunningList)
    {
        const int result = m_requestChannel->Execute(m_requestList);
        if (result != 0)
        {
            // A list the channel does not run would block streams and PTZ
            // for good: drop it, with its requests.
            LogFormat(LogWarning, "Error %d trying to execute the request list.", result);
            ReleaseList(m_requestList);
        }
    }
}

bool CDevice::HandleReplySafely(const char* data, unsigned len, const std::string& name,
                                const ipcam::ReplyHandler& handler)
{
    // Whatever the reply says, the device may look different afterwards.
    MarkDescriptionChanged();
    // Once the request stream has failed, replies still on their way no longer reach their
    // handlers.
    if (m_requestStreamFailed || !handler)
        return false;
    try
    {
        return handler(data, len);
    }
    catch (const std::exception& e)
    {
        LogFormat(LogNotice, "Error '%s' trying to parse the response from command %s.",
                  e.what(), name.c_str());
    }
    catch (...)
    {
        // Nothing may leave through the request channel's completion.
        LogFormat(LogNotice, "Error '%s' trying to parse the response from command %s.",
                  "unknown exception", name.c_str());
    }
    return false;
}

// Empties the member at once, so the next request can make a new list, while the posted function
// does nothing but hold the old one until the executor has run it.
void CDevice::ReleaseList(boost::shared_ptr<ipcam::CRequestList>& list)
{
    if (!list)
        return;
    // The list may be the one whose completion is running: it is let go
    // only after this pass.
    boost::shared_ptr<ipcam::CRequestList> kept;
    kept.swap(list);
    GetDeviceExecutor().Post([kept]() { return false; });
}

void CDevice::OnStartupListDone()
{
    MarkDescriptionChanged();
    // Switched off before the streams start, so that requests made from then on go to the request
    // list and not to a start-up list that has finished.
    m_startupMode = false;
    ReleaseList(m_startupList);
    for (auto& input : m_inputs)
        if (input)
            StartMetadata(input.get());
}

void CDevice::OnRequestListDone()
{
    MarkDescriptionChanged();
    // With the member empty, the next request makes and starts a new list.
    ReleaseList(m_requestList);
}

bool CDevice::CheckResponse(const char* data, unsigned len, const char* label)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    // Only the first error line is logged, and the result is false for success and error alike.
    if (!errors.empty())
        LogFormat(LogNotice, "Got the error '%s' in response to command %s.", errors[0].c_str(),
                  label);
    else
        LogFormat(LogRoutine, "Got success response from command %s", label);
    return false;
}

bool CDevice::SetParameter(const char* data, unsigned len, const char* label)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    for (const auto& line : errors)
    {
        // A line such as "[Error 400]:Bad value" splits into the code and "Bad value", and the
        // latter is logged. Other error lines are passed over, and the first match ends the
        // search.
        const std::vector<std::string> parts = SplitString(line, ':');
        if (parts.size() >= 2 && parts[0] == "[Error 400]")
        {
            LogFormat(LogNotice, "Error trying to set parameter %s : %s", label,
                      parts[1].c_str());
            break;
        }
    }
    return false;
}
