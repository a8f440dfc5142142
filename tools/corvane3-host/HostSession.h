#pragma once
// One run of the test host: loads the module, drives its entry points as a
// host does, and checks, prints and traces everything the module sends.

#include "Options.h"
#include "RecordCheck.h"

#include <cstdio>
#include <string>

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

// Parses an XML record once: its document kind (as DocumentKind in
// Trace.h), and false when it is not well-formed, with the parser's message
// in text; otherwise its root element's name, and when pretty is asked the
// document printed indented (four blanks) in text.
bool ReadXml(const SReceivedRecord& record, bool pretty, std::string& kind, std::string& text, std::string& root);

} // namespace c3host
