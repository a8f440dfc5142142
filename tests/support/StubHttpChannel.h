#pragma once
// The parts of an HTTP channel that the test channels do not script: no
// upload pausing, no bodies or headers to make, the usual retriable codes.
// A test channel derives from it and scripts requests, cancelling and what
// it reports about itself.

#include "foundation/http/IHttpChannel.h"

#include <string>
#include <vector>

namespace testsupport
{

class CStubHttpChannel : public ipcam::IHttpChannel
{
public:
    void SetOption(int, bool) override {}
    void SetCredential(int, const std::string&) override {}
    unsigned GetReadPauseCode() override { return 0x10000001; }
    void Resume() override {}
    bool IsRetriableError(unsigned short code) override { return code == 7 || code == 28 || code == 35; }
    boost::shared_ptr<ipcam::IPutData> CreatePutData() override { return {}; }
    boost::shared_ptr<ipcam::IPostData> CreatePostData() override { return {}; }
    boost::shared_ptr<ipcam::IHttpHeaders> CreateHeaders(const std::vector<std::string>&) override { return {}; }
    bool OnComplete(CURLcode) override { return false; }
};

} // namespace testsupport
