/*
 * Holds the construction and reporting shared by the transports: the constructor stores the
 * options and callbacks, and the two report methods pass events to them.
 */
#include "media/live/BaseTransport.h"

#include "foundation/util/DescriptorLimit.h"

namespace transport
{

std::string DescriptorLimitText(const char* what)
{
    return std::string(what) + " refused: no descriptor is free (the process's descriptor limit is " +
           std::to_string(static_cast<unsigned long long>(SoftDescriptorLimit())) + ")";
}

BaseTransport::BaseTransport(UsageEnvironment& env, const Authenticator& authenticator,
                             std::shared_ptr<Options> options, ErrorCallback onError, StatusCallback onStatus)
    : m_authenticator(authenticator),
      m_options(options ? std::move(options) : std::make_shared<Options>()),
      m_env(&env),
      m_onError(std::move(onError)),
      m_onStatus(std::move(onStatus))
{
}

BaseTransport::~BaseTransport() = default;

void BaseTransport::ReportError(int code, const std::string& text)
{
    // Without a callback the report is dropped.
    if (m_onError)
        m_onError(code, text);
}

void BaseTransport::ReportStatus(EConnectionStatus status, EConnectionErrorCode error)
{
    if (m_onStatus)
        m_onStatus(status, error);
}

}  // namespace transport
