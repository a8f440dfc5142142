// corvane3-host: loads a plug-in module as the video-management server
// would, feeds it configuration and write documents, and shows, checks and
// traces everything it sends back.

#include "HostSession.h"
#include "Options.h"

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    c3host::SHostOptions options;
    std::string error;
    if (!c3host::ParseCommandLine(argc, argv, options, error))
    {
        if (error == "help")
        {
            std::fputs(c3host::UsageText(), stdout);
            return 0;
        }
        std::fprintf(stderr, "corvane3-host: %s\n%s", error.c_str(), c3host::UsageText());
        return c3host::ExitUsage;
    }
    const int rc = c3host::RunHost(options, stdout);
    std::fflush(stdout);
    std::fflush(stderr);
    if (rc == c3host::ExitReadMisbehaved)
        _exit(rc); // the module may still run on the Read thread: unload nothing
    return rc;
}
