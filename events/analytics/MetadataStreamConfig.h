#pragma once
// The records that name the camera's event metadata stream and the image
// source the analytics engines are read for, with the engine lookup of the
// analytics reply parser.

#include <cstdint>
#include <string>
#include <unordered_map>

// The camera's event metadata stream settings. The analytics protocol starts
// the keys of its update requests with group.
struct SMetadataStreamConfig
{
    SMetadataStreamConfig() = default;
    SMetadataStreamConfig(uint8_t value_, const std::string& text_) : value(value_), text(text_) {}

    uint8_t value = 0;
    std::string group = "Stream.Metadata.1";
    std::string text;
};

// The selection of one image source for the analytics engines: an image
// source of 0 or less selects none (every engine is read); engines maps keys
// to engine ids.
struct SEngineSourceFilter
{
    int32_t imageSourceId = 0;
    int32_t second = 0;
    std::unordered_map<int32_t, int32_t> engines;
};

// The key of the first entry of the filter's map (in its iteration order)
// whose value is value; -1 when there is none.
int FindKeyByValue(const SEngineSourceFilter& filter, int value);
