#pragma once
// A scripted RTSP-over-HTTP camera on loopback for the tunnel tests: it
// takes the tunnel's GET and POSTs, answers each from a script (defaults: a
// well-behaved camera that answers 200 without a login), decodes the POST
// bodies (chunked or plain, Base64) into an RTSP test peer whose answers and
// frames go out on the GET of the same cookie. Driven from the test's own
// select loop (FdSet / Process), like the RTSP test peer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include "foundation/util/DescriptorSet.h"
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/util/StringUtil.h"
#include "media/live/Base64.h"
#include "media/rtsp/RtspTestPeer.h"

namespace tunneltest
{

struct SHttpRequest
{
    std::string method;
    std::string target;
    std::string version;         // "HTTP/1.1"
    std::vector<std::string> lines;  // header lines as sent, without CR LF
    std::string Header(const std::string& name) const
    {
        for (const std::string& line : lines)
        {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos && EqualsNoCase(line.substr(0, colon), name))
            {
                std::size_t begin = colon + 1;
                while (begin < line.size() && line[begin] == ' ')
                    ++begin;
                return line.substr(begin);
            }
        }
        return std::string();
    }
    bool Has(const std::string& name) const
    {
        for (const std::string& line : lines)
        {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos && EqualsNoCase(line.substr(0, colon), name))
                return true;
        }
        return false;
    }
};

// What the peer answers to a GET or POST head.
struct SHttpReply
{
    int status = 200;
    std::string statusLine;  // replaces "HTTP/1.1 <status> <reason>" when set
    std::string reason = "OK";
    std::string headers;     // extra CRLF-terminated lines
    // GET 2xx: the connection becomes the stream. POST 0: the body is taken
    // (no answer, as tunnelling cameras do).
    bool accept = true;
    std::size_t closeAfterBodyBytes = 0;  // POST: drop the connection after so many body bytes
};

// A 401 that asks for a login: challenge is the WWW-Authenticate value.
inline SHttpReply Unauthorized(const std::string& challenge)
{
    SHttpReply r;
    r.status = 401;
    r.reason = "Unauthorized";
    r.accept = false;
    r.headers = "WWW-Authenticate: " + challenge + "\r\n";
    return r;
}

struct SPost
{
    SHttpRequest request;
    std::string body;       // as received (de-chunked)
    bool closed = false;    // the connection went away
};

class CTunnelTestPeer
{
public:
    typedef std::function<SHttpReply(const SHttpRequest& request, std::size_t index)> Script;

    CTunnelTestPeer()
    {
        m_listen = rtsptest::ListenOnLoopback(m_port);
        m_rtsp.SetWriter([this](const std::string& text) { WriteStream(text); });
    }
    ~CTunnelTestPeer()
    {
        for (auto& c : m_conns)
            close(c->fd);
        close(m_listen);
    }

    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path = "stream") const
    {
        return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + path;
    }
    rtsptest::CRtspTestPeer& Rtsp() { return m_rtsp; }
    void SetGetScript(Script script) { m_getScript = std::move(script); }
    void SetPostScript(Script script) { m_postScript = std::move(script); }

    const std::vector<SHttpRequest>& Gets() const { return m_gets; }
    const std::vector<SPost>& Posts() const { return m_posts; }
    bool HasStream() const { return Stream() != nullptr; }
    // Text the stream could not take (no GET open).
    std::size_t Undelivered() const { return m_undelivered; }

    // Drops the stream connection (a camera closing the GET).
    void CloseStream()
    {
        for (auto it = m_conns.begin(); it != m_conns.end(); ++it)
            if ((*it)->stream)
            {
                close((*it)->fd);
                m_conns.erase(it);
                return;
            }
    }
    // Writes raw bytes on the stream.
    void WriteStream(const std::string& bytes)
    {
        SConn* stream = Stream();
        if (stream == nullptr)
        {
            m_undelivered += bytes.size();
            return;
        }
        WriteAll(stream->fd, bytes);
    }

    int FdSet(CDescriptorSet* read) const
    {
        FdSetAdd(m_listen, read);
        int highest = m_listen;
        for (const auto& c : m_conns)
        {
            FdSetAdd(c->fd, read);
            highest = std::max(highest, c->fd);
        }
        return highest;
    }

    void Process(const CDescriptorSet* read)
    {
        if (FdIsSet(m_listen, read))
        {
            for (;;)
            {
                const int fd = accept(m_listen, nullptr, nullptr);
                if (fd < 0)
                    break;
                fcntl(fd, F_SETFL, O_NONBLOCK);
                std::unique_ptr<SConn> c(new SConn);
                c->fd = fd;
                m_conns.push_back(std::move(c));
            }
        }
        for (std::size_t i = 0; i < m_conns.size();)
        {
            SConn& c = *m_conns[i];
            bool gone = false;
            if (FdIsSet(c.fd, read))
            {
                char buf[65536];
                const ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
                if (n <= 0)
                    gone = true;
                else
                {
                    c.in.append(buf, static_cast<std::size_t>(n));
                    gone = !Parse(c);
                }
            }
            if (gone)
            {
                if (c.post >= 0)
                    m_posts[static_cast<std::size_t>(c.post)].closed = true;
                close(c.fd);
                m_conns.erase(m_conns.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
    }

private:
    struct SConn
    {
        int fd = -1;
        std::string in;
        bool stream = false;
        bool inBody = false;
        bool discard = false;    // the body of a refused POST
        bool chunked = false;
        std::size_t remaining = 0;  // plain body bytes left
        int post = -1;           // index in m_posts
        std::size_t closeAfter = 0;
        std::string base64;      // undecoded characters
    };

    SConn* Stream() const
    {
        for (const auto& c : m_conns)
            if (c->stream)
                return c.get();
        return nullptr;
    }

    static void WriteAll(int fd, const std::string& text)
    {
        std::size_t done = 0;
        while (done < text.size())
        {
            const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n > 0)
            {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
        }
    }

    // Whole groups of four characters (each text is padded on its own).
    void TakeBase64(SConn& c, const std::string& chars)
    {
        c.base64 += chars;
        std::string bytes;
        std::size_t at = 0;
        for (; at + 4 <= c.base64.size(); at += 4)
        {
            std::vector<uint8_t> group;
            base64Decode(c.base64.data() + at, 4, group, false);
            bytes.append(group.begin(), group.end());
        }
        c.base64.erase(0, at);
        if (!bytes.empty())
            m_rtsp.Feed(bytes);
    }

    void TakeBody(SConn& c, const std::string& bytes)
    {
        if (c.discard)
            return;
        SPost& post = m_posts[static_cast<std::size_t>(c.post)];
        post.body += bytes;
        TakeBase64(c, bytes);
    }

    // False: drop the connection.
    bool Parse(SConn& c)
    {
        for (;;)
        {
            if (c.stream)
            {
                c.in.clear();  // a client sends nothing on its GET
                return true;
            }
            if (c.inBody)
            {
                if (!ParseBody(c))
                    return false;
                if (c.inBody)
                    return true;
                continue;
            }
            // No TLS here: a handshake is refused at once.
            if (!c.in.empty() && c.in[0] == '\x16')
                return false;
            const std::size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos)
                return true;
            SHttpRequest r;
            const std::string head = c.in.substr(0, end);
            c.in.erase(0, end + 4);
            std::size_t lineEnd = head.find("\r\n");
            const std::string requestLine = head.substr(0, lineEnd);
            const std::size_t sp1 = requestLine.find(' ');
            const std::size_t sp2 = requestLine.find(' ', sp1 + 1);
            r.method = requestLine.substr(0, sp1);
            r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
            r.version = requestLine.substr(sp2 + 1);
            while (lineEnd != std::string::npos)
            {
                const std::size_t next = head.find("\r\n", lineEnd + 2);
                r.lines.push_back(head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos
                                                                                    : next - lineEnd - 2));
                lineEnd = next;
            }
            if (r.method == "GET")
            {
                const std::size_t index = m_gets.size();
                m_gets.push_back(r);
                SHttpReply reply = m_getScript ? m_getScript(r, index) : SHttpReply();
                const bool stream = reply.accept && reply.status >= 200 && reply.status < 300;
                std::string text = StatusLine(reply) + reply.headers;
                // The tunnel reads a GET's body to its end whatever length
                // it names: an answer that is no stream closes.
                if (stream)
                    text += "Content-Type: application/x-rtsp-tunnelled\r\nCache-Control: no-cache\r\n\r\n";
                else
                    text += "Content-Length: 0\r\nConnection: close\r\n\r\n";
                WriteAll(c.fd, text);
                if (!stream)
                    return false;
                if (stream)
                {
                    // One stream at a time: a new GET takes over.
                    for (auto& other : m_conns)
                        other->stream = false;
                    c.stream = true;
                }
                continue;
            }
            if (r.method == "POST")
            {
                const std::size_t index = m_posts.size();
                SPost post;
                post.request = r;
                m_posts.push_back(post);
                SHttpReply reply = m_postScript ? m_postScript(r, index) : SHttpReply();
                c.post = static_cast<int>(index);
                c.inBody = true;
                c.chunked = EqualsNoCase(r.Header("Transfer-Encoding"), "chunked");
                const std::string length = r.Header("Content-Length");
                c.remaining = length.empty() ? 0 : std::stoul(length);
                c.discard = !reply.accept;
                c.closeAfter = reply.closeAfterBodyBytes;
                c.base64.clear();
                if (!reply.accept)
                    WriteAll(c.fd, StatusLine(reply) + reply.headers + "Content-Length: 0\r\n\r\n");
                if (!c.chunked && c.remaining == 0)
                    c.inBody = false;
                continue;
            }
            WriteAll(c.fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
        }
    }

    // False: drop the connection.
    bool ParseBody(SConn& c)
    {
        while (c.inBody && !c.in.empty())
        {
            if (!c.chunked)
            {
                const std::size_t n = std::min(c.remaining, c.in.size());
                TakeBody(c, c.in.substr(0, n));
                c.in.erase(0, n);
                c.remaining -= n;
                if (c.remaining == 0)
                    c.inBody = false;
            }
            else
            {
                const std::size_t lineEnd = c.in.find("\r\n");
                if (lineEnd == std::string::npos)
                    return true;
                const std::size_t size = std::stoul(c.in.substr(0, lineEnd), nullptr, 16);
                if (c.in.size() < lineEnd + 2 + size + 2)
                    return true;
                TakeBody(c, c.in.substr(lineEnd + 2, size));
                c.in.erase(0, lineEnd + 2 + size + 2);
                if (size == 0)
                    c.inBody = false;
            }
            if (!c.discard && c.closeAfter != 0 && m_posts[static_cast<std::size_t>(c.post)].body.size() >= c.closeAfter)
                return false;
        }
        return true;
    }

    static std::string StatusLine(const SHttpReply& reply)
    {
        if (!reply.statusLine.empty())
            return reply.statusLine + "\r\n";
        return "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    std::vector<std::unique_ptr<SConn>> m_conns;
    std::vector<SHttpRequest> m_gets;
    std::vector<SPost> m_posts;
    Script m_getScript;
    Script m_postScript;
    rtsptest::CRtspTestPeer m_rtsp;
    std::size_t m_undelivered = 0;
};

}  // namespace tunneltest
