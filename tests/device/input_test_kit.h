#pragma once
// A camera device with real camera inputs against the scripted request
// channel of the device test kit: the camera's replies come from a table of
// URL to body (a default answer for everything else).

#include "DeviceTestKit.h"

#include "device/CInput.h"

#include <map>
#include <string>
#include <vector>

namespace inputtest
{

class InputTest : public devicetest::DeviceTest
{
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        DeviceEnvironment().inputFactory = &CInput::Create;
    }

    // Answers every request until none is left; replies[url] when present
    // (the URL below the base), otherwise "OK=\r\n". Returns the URLs in
    // the order they were sent.
    std::vector<std::string> RunCamera(const std::map<std::string, std::string>& replies, int limit = 200)
    {
        std::vector<std::string> urls;
        for (int i = 0; i < limit; ++i)
        {
            const std::string url = Current();
            if (!Channel() || !Channel()->HasRequest())
                break;
            auto it = replies.find(url);
            Answer(it == replies.end() ? std::string("OK=\r\n") : it->second);
            urls.push_back(url);
        }
        return urls;
    }

    // The camera's identity, time and health, then the given replies.
    std::vector<std::string> StartCamera(std::map<std::string, std::string> replies)
    {
        Make("1", 1);
        replies.emplace("Kalo/element.cgi?action=explain&group=DIO&group=Network&group=System&group=Security"
                        "&group=Stream.Metadata",
                        ExplainReply());
        replies.emplace("Kalo/element.cgi?action=explain&group=Health", "Health.Enabled=0\r\n");
        replies.emplace("Kalo/element.cgi?action=read&group=Time", "Time.NTP.Enabled=0\r\n");
        return RunCamera(replies);
    }

    CInput* Input() const { return m_device ? dynamic_cast<CInput*>(m_device->GetInput(0)) : nullptr; }

    static bool Contains(const std::vector<std::string>& urls, const std::string& url)
    {
        for (const auto& u : urls)
            if (u == url)
                return true;
        return false;
    }

    std::vector<int> ContextNumbers() const
    {
        std::vector<int> numbers;
        for (int i = 0; i < Input()->GetContextCount(); ++i)
            numbers.push_back(Input()->GetContextNumberAt(i));
        return numbers;
    }

    static constexpr const char* kStreams = "Kalo/element.cgi?action=explain&group=Stream";
    static constexpr const char* kValid = "Kalo/element.cgi?action=explain&group=Stream.1.ImageSourceId";
};

} // namespace inputtest
