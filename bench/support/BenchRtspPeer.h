#pragma once
// A loopback RTSP server for the benchmarks: any number of connections, each
// answered like a plain camera (OPTIONS, DESCRIBE with the given SDP, SETUP
// echoing the client's interleaved transport, PLAY, keep-alives, TEARDOWN),
// then fed the interleaved media the benchmark queues on it. It never
// waits: Pump does what the sockets allow and returns, so a benchmark drives
// it between the passes it measures.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace benchpeer
{

class CBenchRtspPeer
{
public:
    explicit CBenchRtspPeer(const std::string& sdp);
    ~CBenchRtspPeer();
    CBenchRtspPeer(const CBenchRtspPeer&) = delete;
    CBenchRtspPeer& operator=(const CBenchRtspPeer&) = delete;

    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path = "live/1") const;

    // Accepts, reads and answers requests, writes queued bytes; no wait.
    void Pump();
    // Connections that were answered PLAY, in that order.
    std::size_t Playing() const { return m_playing.size(); }
    // Queues bytes (kept by the caller until sent) on the index-th playing
    // connection; false while it still sends earlier bytes.
    bool Queue(std::size_t index, const std::vector<uint8_t>* bytes);
    bool Sent(std::size_t index) const;

private:
    struct SConnection
    {
        int fd = -1;
        std::string in;
        std::string out;
        const std::vector<uint8_t>* media = nullptr;
        std::size_t mediaOffset = 0;
        bool playing = false;
    };
    void Accept();
    void Read(SConnection& c);
    void Write(SConnection& c);
    void Answer(SConnection& c, const std::string& head);

    int m_listen = -1;
    uint16_t m_port = 0;
    std::string m_sdp;
    std::vector<SConnection> m_connections;
    std::vector<std::size_t> m_playing;
};

} // namespace benchpeer
