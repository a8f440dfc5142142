#pragma once
// Growable byte buffers the session receives units into and the handlers
// assemble frames in.

#include <cstdint>
#include <string>

namespace QVRTSP
{

class IMediaBuffer
{
public:
    virtual ~IMediaBuffer() = default;
    // Storage for request bytes: granted is how many the caller may write
    // (request, or less when the buffer cannot grow that far). Content is
    // kept when the buffer grows. Null while there is no storage.
    virtual uint8_t* GetBuffer(uint32_t request, uint32_t& granted) = 0;
    virtual uint8_t* Reserve(uint32_t request) = 0;
    virtual uint8_t* GetData() = 0;
    virtual uint32_t GetCapacity() const = 0;
    virtual void Release() = 0;
    // Takes block (capacity bytes, from malloc/realloc) as the storage and
    // hands the old storage and its capacity back through the arguments, so
    // that bytes prepared elsewhere stand at the start without a copy. False,
    // and nothing exchanged, unless block is at least the present capacity
    // (storage never shrinks) and at most the maximum; a buffer that cannot
    // exchange always refuses and is written by copying.
    virtual bool ExchangeStorage(uint8_t*& block, uint32_t& capacity)
    {
        (void)block;
        (void)capacity;
        return false;
    }
};

} // namespace QVRTSP

class MediaBuffer : public QVRTSP::IMediaBuffer
{
public:
    MediaBuffer(const std::string& name, uint32_t initialSize, uint32_t maximumSize, float growthFactor);
    MediaBuffer(const std::string& name, uint32_t initialSize, uint32_t maximumSize, uint32_t growthStep);
    ~MediaBuffer() override;
    MediaBuffer(const MediaBuffer&) = delete;
    MediaBuffer& operator=(const MediaBuffer&) = delete;

    uint8_t* GetBuffer(uint32_t request, uint32_t& granted) override;
    uint8_t* Reserve(uint32_t request) override;
    uint8_t* GetData() override { return m_storage; }
    uint32_t GetCapacity() const override { return m_capacity; }
    void Release() override;
    bool ExchangeStorage(uint8_t*& block, uint32_t& capacity) override;

    const std::string& GetName() const { return m_name; }
    uint32_t GetMaximumSize() const { return m_maximumSize; }

private:
    std::string m_name;
    uint32_t m_initialSize;
    uint32_t m_maximumSize;
    float m_growthFactor;
    uint32_t m_growthStep;
    uint8_t* m_storage = nullptr;
    uint32_t m_capacity = 0;
};
