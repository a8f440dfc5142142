#pragma once
// What the camera device needs of one of its video inputs, and what the
// product-line interceptors read of a stream context. The camera input
// (streams, image sources, PTZ, stream enable) and its stream contexts
// implement these; the device creates its inputs through the installed
// input factory.

#include "events/analytics/AnalyticRules.h"

#include "foundation/util/DescriptorSet.h"

#include <cstdint>
#include <functional>
#include <memory>

class TiXmlElement;
class CDevice;

// A stream context as the interceptors see it.
class IDeviceContext
{
public:
    // Index of the context's input in the device's input list.
    virtual int GetInputNumber() const = 0;
    // 0 for the primary context.
    virtual int GetStreamNumber() const = 0;
    // The camera's stream (1-based) the context plays.
    virtual int GetCameraStreamNumber() const = 0;
    virtual bool IsPrimary() const = 0;

protected:
    ~IDeviceContext() {}
};

class IDeviceInput
{
public:
    virtual ~IDeviceInput() {}

    // Loop pass.
    virtual int FdSet(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except) = 0;
    virtual bool Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except) = 0;
    virtual void Tick(int64_t seconds, uint16_t milliseconds) = 0;
    // Streams, metadata and PTZ state end.
    virtual void Close(bool stop) = 0;

    // Start-up requests queued from the identity reply.
    virtual void GetAllStreams() = 0;
    virtual void GetAudioInfo() = 0;

    // Context 0 exists and is the primary context.
    virtual bool HasPrimaryContext() const = 0;
    // The primary context's metadata stream.
    virtual void StartPrimaryMetadata(bool https) = 0;
    virtual void ClosePrimaryMetadata() = 0;
    // Asks the primary context to restart its metadata stream.
    virtual void SetMetadataRestart() = 0;
    // Gives the primary context the input's analytics key (the camera's
    // rules are in); nothing without a primary context.
    virtual void SetPrimaryAnalyticsKey(const SAnalyticInputKey&) {}
    // Speaker audio for the primary context's audio-out address; false when
    // the sub-address is not that one (or there is no primary context).
    virtual bool OnHostAudio(const uint8_t* data, uint32_t length, uint8_t subAddress) = 0;

    // Host XML.
    virtual TiXmlElement* BuildAudioXml() = 0; // new element or null
    virtual bool ApplyAudioXml(const TiXmlElement* element) = 0;
    virtual void BuildContextXml(TiXmlElement* element, int index) = 0;
    virtual bool ApplyContextXml(const TiXmlElement* element, bool full, int contextNumber) = 0;
    virtual void ApplyCommandXml(const TiXmlElement* element) = 0;
    // Number of contexts held, and the context number at an index.
    virtual int GetContextCount() const = 0;
    virtual int GetContextNumberAt(int index) const = 0;

    // Used by the product-line interceptors.
    virtual int GetAddedContextCount() const = 0;
    virtual void SetStreamEnable(int streamNumber, bool enable) = 0;
    // Context 0 (created when missing) re-reads the privacy masks.
    virtual void RequestPrivacyMasks() = 0;
    // Count of the camera's valid image source ids of this input (PTZ reads
    // it); 0 while unknown.
    virtual int GetValidImageSourceCount() const { return 0; }
};

// Makes input inputNumber of device; null when no input type is available.
typedef std::function<std::unique_ptr<IDeviceInput>(int inputNumber, CDevice* device)> InputFactory;
