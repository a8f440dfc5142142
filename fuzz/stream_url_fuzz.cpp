// Stream URLs from the camera: the address parser, the URL with '#'
// options, its printed forms, and the rewrite of the camera's playback URL
// onto the device's address.
//
// Invariants: an accepted address has a scheme, a host and a port text of
// digits that is its number; the printed forms (the request URL and the log
// form) never hold the password, and the log form masks the user; the URL
// with its options prints back (ToFragmentString) to text that parses to the
// same host, path and options; a rewritten playback URL parses, names the
// device's host and the camera's scheme and path, and carries no
// credentials.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "device/Context.h"
#include "media/transport/QvContentStreamUri.h"

namespace
{

using fuzzsupport::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    transport::ContentStreamFragmentUri url;
    if (url.ParseUrl(text) == 0)
    {
        Check(!url.m_scheme.empty() && !url.m_host.empty(), "address without scheme or host");
        Check(url.m_port.size() <= 5 && url.m_port.find_first_not_of("0123456789") == std::string::npos,
              "port text", url.m_port);
        Check(url.m_port.empty() ? url.m_numericPort == 0
                                 : url.m_numericPort == std::strtoul(url.m_port.c_str(), nullptr, 10),
              "port number", url.m_port);
        for (const bool embed : {false, true})
        {
            url.m_embedCredentials = embed;
            url.m_embedPort = embed;
            const std::string request = url.ToString();
            const std::string logged = url.ToLogString();
            // Neither form depends on the password.
            transport::ContentStreamFragmentUri other = url;
            other.m_password = url.m_password + "\x01other";
            Check(other.ToString() == request, "password in the request URL", request);
            Check(other.ToLogString() == logged, "password in the log form", logged);
            if (embed && !url.m_user.empty())
                Check(logged.find(url.m_user + ":***@") != std::string::npos, "user not masked", logged);
        }
        // Host and path with ':', '@' or '#' do not survive printing as such.
        if (url.m_host.find_first_of(":@#") == std::string::npos && url.m_path.find('#') == std::string::npos)
        {
            const std::string printed = url.ToFragmentString();
            transport::ContentStreamFragmentUri again;
            Check(again.ParseUrl(printed) == 0, "printed URL does not parse", printed);
            Check(again.m_host == url.m_host && again.m_path == url.m_path, "host or path changed", printed);
            Check(again.m_query == url.m_query, "options changed", printed);
        }
    }

    std::string out;
    if (RewritePlaybackUrl(text, "cam.local", 8080, out))
    {
        const std::string address = out.substr(0, out.find('#'));
        transport::QvContentStreamUri rewritten;
        Check(rewritten.ParseStreamAddress(address) == 0, "rewritten URL does not parse", out);
        Check(rewritten.m_host == "cam.local", "rewritten URL names another host", out);
        Check(rewritten.m_user.empty() && rewritten.m_password.empty(), "rewritten URL keeps credentials", out);
        transport::QvContentStreamUri camera;
        Check(camera.ParseStreamAddress(text.substr(0, text.find('#'))) == 0, "camera URL did not parse");
        Check(rewritten.m_scheme == camera.m_scheme && rewritten.m_path == camera.m_path, "scheme or path changed",
              out);
        Check(out.size() <= text.size() + 16, "rewritten URL grew", out);
    }
    return 0;
}
