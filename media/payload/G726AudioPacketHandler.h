#pragma once
// G.726 at 16, 24, 32 and 40 kbit/s: code words arrive packed as RTP
// carries them (first word in the least significant bits) and leave packed
// most significant first. Only the 32 kbit/s form is chosen by the session.

#include "media/payload/MediaSessionPacketHandler.h"

class G726AudioPacketHandler : public AudioMediaSessionPacketHandler
{
public:
    uint32_t HandlePacket(uint32_t length, uint64_t time) override;

protected:
    // bitsPerWord 2..5; samplesFromGranted: whether the stored sample count
    // follows the granted count or the passed length.
    G726AudioPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer, const std::string& handlerName, uint32_t bitsPerWord,
                           bool samplesFromGranted);

private:
    uint32_t m_bitsPerWord;
    bool m_samplesFromGranted;
};

class G726_16AudioPacketHandler : public G726AudioPacketHandler
{
public:
    explicit G726_16AudioPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer)
        : G726AudioPacketHandler(mediaBuffer, "Generic G726-16 audio", 2, false)
    {
    }
};

class G726_24AudioPacketHandler : public G726AudioPacketHandler
{
public:
    explicit G726_24AudioPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer)
        : G726AudioPacketHandler(mediaBuffer, "G726-24", 3, false)
    {
    }
};

class G726_32AudioPacketHandler : public G726AudioPacketHandler
{
public:
    explicit G726_32AudioPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer)
        : G726AudioPacketHandler(mediaBuffer, "G726-32", 4, true)
    {
    }
};

class G726_40AudioPacketHandler : public G726AudioPacketHandler
{
public:
    explicit G726_40AudioPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer)
        : G726AudioPacketHandler(mediaBuffer, "G726-40", 5, true)
    {
    }
};

// Repacks whole groups (8 words, or one octet for 2 and 4 bits) in place.
void RepackG726(uint8_t* data, uint32_t length, uint32_t bitsPerWord);
