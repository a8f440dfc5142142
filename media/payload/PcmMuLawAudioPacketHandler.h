#pragma once
// G.711 audio: mu-law passes through, A-law is converted to mu-law in place.

#include "media/payload/MediaSessionPacketHandler.h"

class PcmMuLawAudioPacketHandler : public AudioMediaSessionPacketHandler
{
public:
    PcmMuLawAudioPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer, bool alaw)
        : AudioMediaSessionPacketHandler(mediaBuffer, "PCM-MuLaw"), m_alaw(alaw)
    {
    }
    uint32_t HandlePacket(uint32_t length, uint64_t time) override;
    bool IsAlaw() const { return m_alaw; }

private:
    bool m_alaw;
};
