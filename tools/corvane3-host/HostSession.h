#pragma once
// One run of the test host: loads the module, drives its entry points as a
// host does, and checks, prints and traces everything the module sends.

#include "Options.h"

#include <cstdio>

namespace c3host
{

enum EExitCode
{
    ExitClean = 0,
    ExitUsage = 1,
    ExitMalformed = 2,
    ExitScenarioFailed = 3,
    ExitModuleNotLoadable = 4,
    ExitReadMisbehaved = 5
};

// Runs the host with these options, printing to out. Only one run at a time
// per process (the host callback has no context argument). Returns an
// EExitCode. When Read does not return after Close, the Read thread is left
// running and ExitReadMisbehaved is returned: the caller must end the
// process without unloading anything.
int RunHost(const SHostOptions& options, std::FILE* out);

// Pretty-prints an XML text (two-blank indentation); false when it is not
// well-formed, with the parser's message in text.
bool PrettyXml(const std::string& xml, std::string& text);

} // namespace c3host
