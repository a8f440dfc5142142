#pragma once
// A scripted RTSP server on loopback for the session tests: it accepts one
// connection, answers each request from a per-method script (defaults: a
// well-behaved camera with interleaved media) and can push interleaved RTP.
// Driven from the test's own select loop together with the session (Run).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "media/rtsp/TessalyRtspCommandHandler.h"

namespace rtsptest
{

struct SPeerRequest
{
    std::string method;
    std::string uri;
    std::string head;  // whole head, CRLF lines
    std::string body;
    std::string Header(const std::string& name) const
    {
        const std::string key = "\r\n" + name + ":";
        const std::size_t at = head.find(key);
        if (at == std::string::npos)
            return std::string();
        std::size_t begin = at + key.size();
        while (begin < head.size() && head[begin] == ' ')
            ++begin;
        return head.substr(begin, head.find("\r\n", begin) - begin);
    }
};

struct SPeerReply
{
    int status = 200;
    std::string reason = "OK";
    std::string headers;  // extra CRLF-terminated lines
    std::string body;
    std::string contentType;
    bool silent = false;  // send nothing
    std::string raw;      // when not empty: sent as it stands, in place of the reply
};

// A non-blocking listening socket on a free port of 127.0.0.1.
inline int ListenOnLoopback(uint16_t& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 8);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

class CRtspTestPeer
{
public:
    typedef std::function<SPeerReply(const SPeerRequest&)> Script;

    CRtspTestPeer() { m_listen = ListenOnLoopback(m_port); }
    ~CRtspTestPeer()
    {
        CloseConnection();
        close(m_listen);
    }

    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path = "stream") const
    {
        return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + path;
    }
    void SetScript(const std::string& method, Script script) { m_scripts[method] = std::move(script); }
    void SetSdp(const std::string& sdp) { m_sdp = sdp; }
    void SetPublic(const std::string& methods) { m_public = methods; }
    void SetTimeout(int seconds) { m_timeout = seconds; }

    const std::vector<SPeerRequest>& Requests() const { return m_requests; }
    std::vector<std::string> Methods() const
    {
        std::vector<std::string> out;
        for (const SPeerRequest& r : m_requests)
            out.push_back(r.method);
        return out;
    }
    std::size_t Count(const std::string& method) const
    {
        std::size_t n = 0;
        for (const SPeerRequest& r : m_requests)
            n += r.method == method;
        return n;
    }

    int FdSet(fd_set* read) const
    {
        FD_SET(m_listen, read);
        int highest = m_listen;
        if (m_conn >= 0)
        {
            FD_SET(m_conn, read);
            highest = std::max(highest, m_conn);
        }
        return highest;
    }

    void Process(const fd_set* read)
    {
        if (FD_ISSET(m_listen, read) && m_conn < 0)
        {
            m_conn = accept(m_listen, nullptr, nullptr);
            if (m_conn >= 0)
                fcntl(m_conn, F_SETFL, O_NONBLOCK);
        }
        if (m_conn >= 0 && FD_ISSET(m_conn, read))
        {
            char buf[65536];
            const ssize_t n = recv(m_conn, buf, sizeof(buf), 0);
            if (n <= 0)
            {
                CloseConnection();
                return;
            }
            m_in.append(buf, static_cast<std::size_t>(n));
            Parse();
        }
    }

    // One '$' frame on the connection.
    void SendInterleaved(uint8_t channel, const std::vector<uint8_t>& data)
    {
        std::string frame;
        frame.push_back('$');
        frame.push_back(static_cast<char>(channel));
        frame.push_back(static_cast<char>(data.size() >> 8));
        frame.push_back(static_cast<char>(data.size() & 0xFF));
        frame.append(data.begin(), data.end());
        Write(frame);
    }
    void CloseConnection()
    {
        if (m_conn >= 0)
            close(m_conn);
        m_conn = -1;
    }
    bool Connected() const { return m_conn >= 0; }

    // Without a connection of its own (behind an HTTP tunnel): requests come
    // in through Feed, answers and frames leave through the writer.
    void SetWriter(std::function<void(const std::string&)> writer) { m_writer = std::move(writer); }
    void Feed(const std::string& bytes)
    {
        m_in.append(bytes);
        Parse();
    }
    // '$' frames the client sent (receiver reports, back-channel RTP).
    std::size_t InterleavedReceived() const { return m_interleavedReceived; }

private:
    void Write(const std::string& text)
    {
        if (m_writer)
        {
            m_writer(text);
            return;
        }
        std::size_t done = 0;
        while (m_conn >= 0 && done < text.size())
        {
            const ssize_t n = send(m_conn, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else
                usleep(1000);
        }
    }

    void Parse()
    {
        for (;;)
        {
            if (!m_in.empty() && m_in[0] == '$')
            {
                if (m_in.size() < 4)
                    return;
                const std::size_t frame = 4 + ((static_cast<uint8_t>(m_in[2]) << 8) | static_cast<uint8_t>(m_in[3]));
                if (m_in.size() < frame)
                    return;
                m_in.erase(0, frame);
                ++m_interleavedReceived;
                continue;
            }
            const std::size_t end = m_in.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            SPeerRequest r;
            r.head = m_in.substr(0, end + 2);
            const std::size_t sp1 = r.head.find(' ');
            const std::size_t sp2 = r.head.find(' ', sp1 + 1);
            r.method = r.head.substr(0, sp1);
            r.uri = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
            const std::string length = r.Header("Content-Length");
            const std::size_t bodyLength = length.empty() ? 0 : std::stoul(length);
            if (m_in.size() < end + 4 + bodyLength)
                return;
            r.body = m_in.substr(end + 4, bodyLength);
            m_in.erase(0, end + 4 + bodyLength);
            m_requests.push_back(r);
            Answer(r);
        }
    }

    SPeerReply Default(const SPeerRequest& r)
    {
        SPeerReply reply;
        if (r.method == "OPTIONS")
            reply.headers = "Public: " + m_public + "\r\n";
        else if (r.method == "DESCRIBE")
        {
            reply.body = m_sdp;
            reply.contentType = "application/sdp";
            reply.headers = "Content-Base: " + r.uri + "/\r\n";
        }
        else if (r.method == "SETUP")
        {
            std::string transport = r.Header("Transport");
            reply.headers = "Transport: " + transport + "\r\nSession: 12345678" +
                            (m_timeout > 0 ? ";timeout=" + std::to_string(m_timeout) : std::string()) + "\r\n";
        }
        else if (r.method != "OPTIONS")
            reply.headers = "Session: 12345678\r\n";
        return reply;
    }

    void Answer(const SPeerRequest& r)
    {
        std::map<std::string, Script>::iterator it = m_scripts.find(r.method);
        const SPeerReply reply = it != m_scripts.end() ? it->second(r) : Default(r);
        if (reply.silent)
            return;
        if (!reply.raw.empty())
        {
            Write(reply.raw);
            return;
        }
        std::string text = "RTSP/1.0 " + std::to_string(reply.status) + " " + reply.reason + "\r\nCSeq: " +
                           r.Header("CSeq") + "\r\n" + reply.headers;
        if (!reply.body.empty())
            text += "Content-Type: " + reply.contentType + "\r\nContent-Length: " +
                    std::to_string(reply.body.size()) + "\r\n";
        text += "\r\n" + reply.body;
        Write(text);
    }

    int m_listen = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
    std::string m_in;
    std::vector<SPeerRequest> m_requests;
    std::map<std::string, Script> m_scripts;
    std::string m_sdp;
    std::string m_public = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER";
    int m_timeout = 60;
    std::function<void(const std::string&)> m_writer;
    std::size_t m_interleavedReceived = 0;
};

// One pass of a processing loop over the session and the peer.
inline void Step(TessalyRtspCommandHandler& session, CRtspTestPeer& peer, int waitMs = 5)
{
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    const int a = session.FdSet(&r, &w, &e);
    const int b = peer.FdSet(&r);
    timeval tv{0, waitMs * 1000};
    if (select(std::max(a, b) + 1, &r, &w, &e, &tv) < 0)
    {
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
    }
    peer.Process(&r);
    session.Perform(&r, &w, &e);
}

// Steps until done() or the step budget is spent; returns done().
inline bool RunUntil(TessalyRtspCommandHandler& session, CRtspTestPeer& peer, const std::function<bool()>& done,
                     int steps = 400)
{
    for (int i = 0; i < steps && !done(); ++i)
        Step(session, peer);
    return done();
}

}  // namespace rtsptest
