#pragma once
// Command line and scenario scripts of the test host.

#include <cstdint>
#include <string>
#include <vector>

namespace c3host
{

// One step of a run: what the host sends or waits for, in order.
struct SStep
{
    enum Type
    {
        Config,  // IOCTL with the file's bytes
        Write,   // Write of the file's bytes to address
        Wait,    // wait for a record of waitKind whose text matches pattern
        Frames,  // wait until count frames arrived (from address, or any)
        Sleep,   // let records flow for milliseconds
        Forbid,  // from here on, a record of waitKind matching pattern fails the run
        Answer,  // from here on, a record of waitKind matching pattern makes the host
                 // Write the file's text to address, $1..$9 replaced by the groups
        Close    // stop the scenario here
    };
    Type type = Config;
    std::string file;       // Config, Write, Answer
    uint32_t address = 0;   // Write, Frames, Answer
    bool anyAddress = true; // Frames
    std::string waitKind;   // log, event, description, announcement, document, any
    std::string pattern;    // ECMAScript regular expression, searched in the text
    uint64_t count = 0;     // Frames
    uint32_t milliseconds = 0; // Sleep; time-out of Wait and Frames
    int line = 0;           // script line, for messages
};

struct SHostOptions
{
    std::string module;
    std::string workdir;
    std::vector<SStep> steps; // --config/--write in the order given, then the script
    bool haveScript = false;
    double seconds = -1;     // run time after the steps; default 3 s without a script, 0 with one
    std::string trace;
    std::string mediaDir;
    bool printFrames = false;
    bool quiet = false;      // no pretty-printed documents
    uint32_t waitTimeoutMs = 10000;
    uint32_t closeTimeoutMs = 10000;
};

// Parses an address word: a number (0x460100, 4587776) or the form
// device:D[,sub:S][,stream:N], which sets the plug-in byte.
bool ParseAddress(const std::string& text, uint32_t& out);

// Parses the command line. On failure returns false with a message in error
// (help requested: false with error "help").
bool ParseCommandLine(int argc, char** argv, SHostOptions& options, std::string& error);

// Parses a scenario script and appends its steps. Lines:
//   config FILE
//   write ADDRESS FILE
//   wait KIND [within SECONDS] REGEX      KIND: log event description announcement document any
//   frames ADDRESS|any COUNT [within SECONDS]
//   sleep MILLISECONDS
//   forbid KIND REGEX
//   answer KIND ADDRESS FILE REGEX
//   close
// Blank lines and lines starting with '#' are ignored. Relative file names
// are relative to the script's directory.
bool ParseScript(const std::string& text, const std::string& baseDir, uint32_t defaultTimeoutMs,
                 std::vector<SStep>& steps, std::string& error);

const char* UsageText();

} // namespace c3host
