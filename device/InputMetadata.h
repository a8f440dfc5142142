#pragma once
// What a camera input hands to, and takes from, the metadata side of its
// primary context: the continuous-metadata settings found by the stream
// discovery, the event state of one parsed chunk of the event stream, and the
// primary context's own operations the input reaches for (metadata streams,
// speaker audio, privacy masks). A plain stream context offers none of them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The camera's continuous (analytics) metadata stream of one input.
struct SContinuousMetadataConfig
{
    SContinuousMetadataConfig() = default;
    SContinuousMetadataConfig(bool transportMatches_, int engineId_, bool metadataEnabled_, const std::string& url_)
        : transportMatches(transportMatches_), engineId(engineId_), metadataEnabled(metadataEnabled_), url(url_)
    {
    }
    // Forgets everything but the group.
    void Reset()
    {
        transportMatches = false;
        engineId = -1;
        metadataEnabled = false;
        url.clear();
    }

    bool transportMatches = false;
    int engineId = -1;
    bool metadataEnabled = false;
    std::string group = "Stream.Metadata.5";
    std::string url;
};

// The part of a parsed event-stream chunk that travels through the input.
struct SInputEventState
{
    // 0 none, 1 motion started, 2 motion ended.
    int motion = 0;
    bool motionStartSeen = false;
    std::vector<uint8_t> motionMask;
    // Not used for routing: motion goes to every enabled context.
    std::string imageSourceId;
    // Camera input number to state.
    std::map<int, int> inputStates;
};

// Operations only the primary context (stream 0) has. The input finds them
// on context 0 by a dynamic cast; a plain stream context lacks them.
class IPrimaryContextOps
{
public:
    virtual void SetContinuousMetadataConfig(const SContinuousMetadataConfig& config) = 0;
    virtual void StartMetadata(bool https) = 0;
    virtual void CloseMetadata() = 0;
    // Speaker audio; false when the sub-address is not the audio-out one.
    virtual bool OnHostAudio(const uint8_t* data, uint32_t length, uint8_t subAddress) = 0;
    virtual void GetPrivacyMasks() = 0;

protected:
    ~IPrimaryContextOps() {}
};
