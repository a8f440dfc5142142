#pragma once
// The scripted RTSP server of the tests, on loopback: it accepts one
// connection and records every request (method, URI, head, body, headers by
// name in any case). Each request is answered by the whole-conversation
// script (SetRawScript: the reply's text as it stands), else by the
// method's script (SetScript), else by a well-behaved camera with
// interleaved media (Public, the description, Session with its time-out).
// It can push interleaved RTP and raw bytes, and send its replies byte by
// byte (SetByteByByte: one byte per Process, when the connection can be
// written). Without a connection of its own (behind an HTTP tunnel),
// requests come in through Feed and answers leave through the writer.
// Driven from the test's own select loop (FdSet, Process).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include "foundation/util/DescriptorSet.h"
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/util/StringUtil.h"

namespace rtsptest
{

struct SPeerRequest
{
    std::string method;
    std::string uri;
    std::string head;  // request line and header lines, CRLF each
    std::string body;
    std::string raw;   // the whole request as it came
    std::map<std::string, std::string> headers;  // names lower case; the first of a name

    std::string Header(const std::string& name) const
    {
        const auto it = headers.find(ToLowerAscii(name));
        return it == headers.end() ? std::string() : it->second;
    }
    // A request read from its head (request line and header lines, CRLF
    // each); body and raw stay empty.
    static SPeerRequest FromHead(const std::string& head)
    {
        SPeerRequest r;
        r.head = head;
        const std::size_t lineEnd = r.head.find("\r\n");
        const std::string line = r.head.substr(0, lineEnd);
        const std::size_t sp1 = line.find(' ');
        const std::size_t sp2 = line.find(' ', sp1 + 1);
        r.method = line.substr(0, sp1);
        r.uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
        for (std::size_t pos = lineEnd + 2; pos < r.head.size();)
        {
            const std::size_t e = r.head.find("\r\n", pos);
            const std::string h = r.head.substr(pos, e - pos);
            pos = e + 2;
            const std::size_t colon = h.find(':');
            if (colon == std::string::npos)
                continue;
            std::size_t begin = colon + 1;
            while (begin < h.size() && h[begin] == ' ')
                ++begin;
            r.headers.emplace(ToLowerAscii(h.substr(0, colon)), h.substr(begin));
        }
        return r;
    }
    std::string CSeq() const { return Header("CSeq"); }
};

struct SPeerReply
{
    int status = 200;
    std::string reason = "OK";
    std::string headers;  // extra CRLF-terminated lines
    std::string body;
    std::string contentType;
    bool silent = false;  // send nothing
    bool close = false;   // close the connection instead of answering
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
    // The reply's text for any request: empty sends nothing, "CLOSE" closes
    // the connection.
    typedef std::function<std::string(const SPeerRequest&)> RawScript;

    CRtspTestPeer() { m_listen = ListenOnLoopback(m_port); }
    ~CRtspTestPeer()
    {
        CloseConnection();
        close(m_listen);
    }
    CRtspTestPeer(const CRtspTestPeer&) = delete;
    CRtspTestPeer& operator=(const CRtspTestPeer&) = delete;

    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path = "stream") const
    {
        return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + path;
    }
    void SetScript(const std::string& method, Script script) { m_scripts[method] = std::move(script); }
    void SetRawScript(RawScript script) { m_rawScript = std::move(script); }
    void SetSdp(const std::string& sdp) { m_sdp = sdp; }
    void SetPublic(const std::string& methods) { m_public = methods; }
    void SetTimeout(int seconds) { m_timeout = seconds; }
    void SetByteByByte(bool byteByByte) { m_byteByByte = byteByByte; }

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

    // The peer's descriptors; write is asked for only while bytes wait to
    // go out byte by byte.
    int FdSet(CDescriptorSet* read, CDescriptorSet* write = nullptr) const
    {
        FdSetAdd(m_listen, read);
        int highest = m_listen;
        if (m_conn >= 0)
        {
            FdSetAdd(m_conn, read);
            if (write != nullptr && !m_out.empty())
                FdSetAdd(m_conn, write);
            highest = std::max(highest, m_conn);
        }
        return highest;
    }

    void Process(const CDescriptorSet* read, const CDescriptorSet* write = nullptr)
    {
        if (FdIsSet(m_listen, read) && m_conn < 0)
        {
            m_conn = accept(m_listen, nullptr, nullptr);
            if (m_conn >= 0)
                fcntl(m_conn, F_SETFL, O_NONBLOCK);
        }
        if (m_conn >= 0 && FdIsSet(m_conn, read))
        {
            char buf[65536];
            const ssize_t n = recv(m_conn, buf, sizeof(buf), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            {
                if (n == 0)
                    m_closedByClient = true;
                CloseConnection();
                return;
            }
            if (n > 0)
            {
                m_in.append(buf, static_cast<std::size_t>(n));
                Parse();
            }
        }
        if (m_conn >= 0 && !m_out.empty() && (write == nullptr || FdIsSet(m_conn, write)))
        {
            const ssize_t n = send(m_conn, m_out.data(), 1, MSG_NOSIGNAL);
            if (n > 0)
                m_out.erase(0, static_cast<std::size_t>(n));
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
    // Bytes as they stand on the connection.
    void Push(const std::string& bytes) { Write(bytes); }
    // Nothing waits to go out.
    bool Idle() const { return m_out.empty(); }
    void CloseConnection()
    {
        if (m_conn >= 0)
            close(m_conn);
        m_conn = -1;
    }
    bool Connected() const { return m_conn >= 0; }
    // The client closed the connection (an end of stream was read).
    bool ClosedByClient() const { return m_closedByClient; }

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
        if (m_byteByByte)
        {
            m_out += text;
            return;
        }
        std::size_t done = 0;
        while (m_conn >= 0 && done < text.size())
        {
            const ssize_t n = send(m_conn, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                CloseConnection();  // the client is gone: nothing more can go out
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
            SPeerRequest r = SPeerRequest::FromHead(m_in.substr(0, end + 2));
            const std::string length = r.Header("Content-Length");
            const std::size_t bodyLength = length.empty() ? 0 : std::stoul(length);
            if (m_in.size() < end + 4 + bodyLength)
                return;
            r.body = m_in.substr(end + 4, bodyLength);
            r.raw = m_in.substr(0, end + 4 + bodyLength);
            m_in.erase(0, end + 4 + bodyLength);
            m_requests.push_back(r);
            if (!Answer(r))
                return;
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
        else
            reply.headers = "Session: 12345678\r\n";
        return reply;
    }

    SPeerReply ReplyTo(const SPeerRequest& r)
    {
        if (m_rawScript)
        {
            SPeerReply reply;
            reply.raw = m_rawScript(r);
            reply.close = reply.raw == "CLOSE";
            reply.silent = reply.raw.empty();
            return reply;
        }
        std::map<std::string, Script>::iterator it = m_scripts.find(r.method);
        return it != m_scripts.end() ? it->second(r) : Default(r);
    }

    // False when the connection was closed instead.
    bool Answer(const SPeerRequest& r)
    {
        const SPeerReply reply = ReplyTo(r);
        if (reply.close)
        {
            CloseConnection();
            return false;
        }
        if (reply.silent)
            return true;
        if (!reply.raw.empty())
        {
            Write(reply.raw);
            return true;
        }
        std::string text = "RTSP/1.0 " + std::to_string(reply.status) + " " + reply.reason + "\r\nCSeq: " +
                           r.CSeq() + "\r\n" + reply.headers;
        if (!reply.body.empty())
            text += "Content-Type: " + reply.contentType + "\r\nContent-Length: " +
                    std::to_string(reply.body.size()) + "\r\n";
        text += "\r\n" + reply.body;
        Write(text);
        return true;
    }

    int m_listen = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
    std::string m_in;
    std::string m_out;
    bool m_byteByByte = false;
    bool m_closedByClient = false;
    std::vector<SPeerRequest> m_requests;
    std::map<std::string, Script> m_scripts;
    RawScript m_rawScript;
    std::string m_sdp;
    std::string m_public = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER";
    int m_timeout = 60;
    std::function<void(const std::string&)> m_writer;
    std::size_t m_interleavedReceived = 0;
};

}  // namespace rtsptest
