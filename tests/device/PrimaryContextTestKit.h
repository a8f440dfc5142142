#pragma once
// Test kit of the primary context: the context kit's device with its
// start-up list answered, and stream 0 of input 0 ("Stream.1") as a primary
// context with manual clocks. Requests are answered by hand through the
// device kit (Answer, AnswerAll) and their URLs read from m_sent.

#include "ContextTestKit.h"

#include "device/PrimaryContext.h"

namespace primarytest
{

class PrimaryContextTest : public contexttest::ContextTest
{
protected:
    void TearDown() override
    {
        m_primary.reset();
        ContextTest::TearDown();
    }

    // explainExtra: extra lines of the device's explain reply.
    void MakePrimary(const std::string& host = "127.0.0.1", const std::string& port = "1",
                     const std::string& explainExtra = "")
    {
        Make("1", 1, host, port);
        Answer(ExplainReply(explainExtra));
        while (Channel() && Channel()->HasRequest())
            Answer("ok=1\r\n");
        m_sent.clear();
        m_primary.reset(new PrimaryContext(m_device.get(), &m_input, 0, 0, nullptr));
        m_primary->SetClocks([this]() { return m_now; }, [this]() { return m_wallMs; });
        m_primary->SetToken("Stream.1");
        m_primary->SetCameraStreamNumber(1);
    }

    // Answers the request in flight with body and returns its URL (empty
    // when none was in flight).
    std::string Reply(const std::string& body)
    {
        Pump();
        if (!Channel() || !Channel()->HasRequest())
            return std::string();
        return Answer(body);
    }

    std::unique_ptr<PrimaryContext> m_primary;
};

} // namespace primarytest
