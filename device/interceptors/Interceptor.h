#pragma once
// Small deviations of two camera product lines from the common stream
// handling, consulted by the stream contexts of a device that has one.

#include <cstdint>
#include <string>

class CDevice;
class IDeviceContext;
class IDeviceInput;
class TiXmlElement;

class Interceptor
{
public:
    explicit Interceptor(CDevice* device) : m_device(device) {}
    virtual ~Interceptor() {}

    Interceptor(const Interceptor&) = delete;
    Interceptor& operator=(const Interceptor&) = delete;

    // Not called by the module.
    virtual int QueryFlag(int a, int b, uint8_t* flag) = 0;
    // After a context wrote its Codec element for the description.
    virtual void AdjustCodecXml(TiXmlElement* element, IDeviceContext* context) { (void)element; (void)context; }
    // At the beginning of a context's stream start.
    virtual void OnStreamStart(IDeviceContext* context) { (void)context; }
    // After a context applied a host Input element.
    virtual void OnContextConfigured(IDeviceContext* context, bool flag) { (void)context; (void)flag; }

protected:
    // The context's input in the device's list, or null.
    IDeviceInput* FindInput(const IDeviceContext* context) const;

    CDevice* m_device;
};

// One resolution for secondary streams, explicit stream enable, privacy
// masks read again after a context was configured.
class BrixoInterceptor : public Interceptor
{
public:
    using Interceptor::Interceptor;
    int QueryFlag(int a, int b, uint8_t* flag) override;
    void AdjustCodecXml(TiXmlElement* element, IDeviceContext* context) override;
    void OnStreamStart(IDeviceContext* context) override;
    void OnContextConfigured(IDeviceContext* context, bool flag) override;
};

// Secondary streams offer no standard below the one they use.
class ZenitInterceptor : public Interceptor
{
public:
    using Interceptor::Interceptor;
    int QueryFlag(int a, int b, uint8_t* flag) override;
    void AdjustCodecXml(TiXmlElement* element, IDeviceContext* context) override;
};

// The model name begins with one of the second line's family names (case
// sensitive, whole prefixes).
bool IsZenitInterceptorModel(const std::string& model);
// The lower-cased model contains a non-empty entry of the first line's
// tables (any letter case).
bool IsBrixoModel(const std::string& model);
