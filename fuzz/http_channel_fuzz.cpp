// A camera's HTTP reply through libcurl into the module's HTTP channels: the
// header and body callbacks of the plain (collecting) and the continuous
// (streaming) kinds, the status they report and the accepted-status lists.
// libcurl runs for real against a listener on 127.0.0.1 that answers every
// connection with the input (a redirect or an authentication retry gets the
// same reply again); a connection to any other address is refused before it
// is made.
//
// Input: a first byte of settings (bits 0-1 the channel kind: collecting,
// continuous, continuous with libcurl's error text; bit 2 a list accepting
// 403 and 404; bit 3 Digest instead of any authentication), then the reply.
//
// Invariants: every request ends exactly once, through the data or the
// error handler, and leaves the channel idle; a collected body ends with the
// terminating zero and is never longer than the reply; an accepted reply's
// status is 200, 204 or one of the accepted list; streamed pieces and header
// lines together never pass the reply's size; a handler that raises aborts
// the transfer without the exception leaving libcurl's callback; no log
// line holds the password.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/util/DescriptorSet.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "foundation/http/CurlHttpChannel.h"
#include "foundation/http/CurlRequestExecutor.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/DeviceAddress.h"
#include "foundation/util/Log.h"

namespace
{

using fuzzsupport::FuzzExecutor;
using fuzzsupport::Check;

const char kPassword[] = "Hq7uzzChanPw";

bool g_inputHoldsPassword = false;

class CheckingSink : public ILogSink
{
public:
    void WriteLog(int, const char* text, std::size_t) override
    {
        if (!g_inputHoldsPassword)
            Check(std::strstr(text, kPassword) == nullptr, "password in a log line", text);
    }
};

struct SGlobals
{
    CheckingSink sink;
    FuzzExecutor executor;
    ipcam::CCurlHttpRequestExe* requests = nullptr;
};

SGlobals& Globals()
{
    static SGlobals* globals = new SGlobals;
    return *globals;
}

// The camera: one listener on 127.0.0.1, made once.
struct SListener
{
    int fd = -1;
    uint16_t port = 0;
};

SListener& Listener()
{
    static SListener listener;
    if (listener.fd < 0)
    {
        listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener.fd, 16) != 0 ||
            getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            std::abort();
        listener.port = ntohs(a.sin_port);
    }
    return listener;
}

// Only the listener's address may be connected to (a redirect names any).
curl_socket_t OpenSocket(void*, curlsocktype, struct curl_sockaddr* address)
{
    if (address->family != AF_INET || address->addrlen < sizeof(sockaddr_in))
        return CURL_SOCKET_BAD;
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    if (in->sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(in->sin_port) != Listener().port)
        return CURL_SOCKET_BAD;
    return socket(address->family, address->socktype, address->protocol);
}

// One accepted connection: the reply goes out, then the camera's end.
struct SConnection
{
    int fd = -1;
    std::size_t written = 0;
    bool shut = false;
};

void Serve(std::vector<SConnection>& connections, const std::string& reply)
{
    for (;;)
    {
        const int fd = accept4(Listener().fd, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0)
            break;
        connections.push_back(SConnection{fd, 0, false});
    }
    char sink[4096];
    for (SConnection& c : connections)
    {
        if (c.fd < 0)
            continue;
        while (c.written < reply.size())
        {
            const ssize_t n = send(c.fd, reply.data() + c.written, reply.size() - c.written, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            c.written += static_cast<std::size_t>(n);
        }
        if (c.written == reply.size() && !c.shut)
        {
            shutdown(c.fd, SHUT_WR);
            c.shut = true;
        }
        while (recv(c.fd, sink, sizeof sink, 0) > 0)
        {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    curl_global_init(CURL_GLOBAL_ALL);
    SGlobals& g = Globals();
    SetLogSink(&g.sink);
    g.requests = new ipcam::CCurlHttpRequestExe(&g.executor);
    ipcam::SetHttpRequestExecutor(g.requests);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t settings = data[0];
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    g_inputHoldsPassword = reply.find(kPassword) != std::string::npos;
    SGlobals& g = Globals();

    SHttpCredentials credentials;
    credentials.username = "admin";
    credentials.password = kPassword;
    const int auth = settings & 8 ? 2 : 0;
    ipcam::IHttpChannel* channel = nullptr;
    switch (settings & 3)
    {
    case 0:
        channel = new ipcam::CCurlHttpChannel(credentials, auth, settings & 4 ? "AcceptHttpCode=403,AcceptHttpCode=404"
                                                                              : "");
        break;
    case 1: channel = new ipcam::CCurlContinuousChannel(credentials, auth); break;
    default: channel = new ipcam::CCurlContinuousChannelEx(credentials, auth); break;
    }
    static_cast<ipcam::CCurlHttpChannel*>(channel)->SetDelayedExecution(&g.executor);

    int dataCalls = 0;
    int errorCalls = 0;
    std::string lastPiece;
    std::size_t streamed = 0;
    std::size_t headerBytes = 0;
    unsigned short errorStatus = 0;
    const bool collecting = (settings & 3) == 0;
    // A reply ending in '!' makes the header handler raise on a line
    // starting with 'X', one ending in '?' the data handler on its piece.
    const bool raiseInHeader = !reply.empty() && reply.back() == '!';
    const bool raiseInData = !reply.empty() && reply.back() == '?';
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> connectTo(
        curl_slist_append(nullptr, ("::127.0.0.1:" + std::to_string(Listener().port)).c_str()), &curl_slist_free_all);
    channel->StartRequest(
        "http://127.0.0.1:" + std::to_string(Listener().port) + "/Kalo/element.cgi?action=explain", 5, 5,
        [&connectTo](CURL* h) {
            // Every host a redirect names is reached at the listener: no
            // name is ever resolved.
            curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
            curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
            if (std::getenv("HFUZZ_TRACE") != nullptr)
                curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        },
        [&](const char* line, unsigned length) {
            headerBytes += length;
            if (raiseInHeader && length > 0 && line[0] == 'X')
                throw std::runtime_error("handler refuses the header");
        },
        [&](const char* body, unsigned length) {
            ++dataCalls;
            if (collecting)
            {
                Check(length >= 1 && body[length - 1] == '\0', "collected body without its zero");
                Check(length <= reply.size() + 1, "collected body longer than the reply");
            }
            else
            {
                streamed += length;
                lastPiece.assign(body, length);
                if (raiseInData && length > 1)
                    throw std::runtime_error("handler refuses the data");
            }
            return false;
        },
        [&](unsigned short status, const char*, unsigned) {
            ++errorCalls;
            errorStatus = status;
            return false;
        });

    // The camera's side: the reply on every connection, then its end.
    std::vector<SConnection> connections;
    ipcam::CCurlHttpChannel* curlChannel = static_cast<ipcam::CCurlHttpChannel*>(channel);
    for (int pass = 0; pass < 3000 && !curlChannel->IsIdle(); ++pass)
    {
        Serve(connections, reply);
        CDescriptorSet r, w, e;
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
        const int highest = g.requests->FdSet(&r, &w, &e);
        FdSetAdd(Listener().fd, &r);
        timeval tv{0, 1000};
        SelectDescriptors(std::max(highest, Listener().fd) + 1, &r, &w, &e, &tv);
        g.requests->Perform();
        g.executor.RunPosted();
        g.executor.RunAllDue();
        Check(streamed + headerBytes <= (reply.size() + 1) * (connections.size() + 1),
              "more bytes handed over than the replies");
    }
    if (std::getenv("HFUZZ_TRACE") != nullptr)
        std::fprintf(stderr, "data calls %d, errors %d (status %u), header bytes %zu, streamed %zu\n", dataCalls,
                     errorCalls, errorStatus, headerBytes, streamed);
    Check(errorCalls <= 1, "error handler called more than once");
    if (collecting)
        Check(dataCalls + errorCalls == 1, "request did not end exactly once",
              std::to_string(dataCalls) + " " + std::to_string(errorCalls));
    else if (errorCalls == 0)
        Check(lastPiece == std::string(1, '\0'), "stream did not end through the data handler");
    if (collecting && errorCalls == 1 && errorStatus >= 100 && errorStatus < 1000)
        Check(!(errorStatus == 200 || errorStatus == 204 ||
                ((settings & 4) && (errorStatus == 403 || errorStatus == 404))),
              "accepted status reported as an error", std::to_string(errorStatus));
    Check(static_cast<ipcam::CCurlHttpChannel*>(channel)->IsIdle(), "channel not idle after its end");
    delete channel;
    for (const SConnection& c : connections)
        close(c.fd);
    g.executor.AdvanceMs(60000);
    g.executor.RunPosted();
    g.executor.RunAllDue();
    return 0;
}
