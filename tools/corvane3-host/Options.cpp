/*
 * Turns the command line and an optional scenario script into one ordered list of steps plus the
 * run settings. ParseCommandLine adds the --config and --write steps as it meets them and only
 * remembers the script's name; after the loop it loads that file and ParseScript appends to the
 * same list. Both resolve targets through ParseAddress and report failure by returning false with
 * a message in error. Numbers, wait kinds and regular expressions are checked at this stage, while
 * the files named by steps are only stored as paths.
 */
#include "Options.h"

#include "plugin/host/HostRecords.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace c3host
{

namespace
{

// Accepts the whole string as an unsigned 32-bit number and leaves out untouched on failure. With
// base 0 the prefix decides, so 0x10 is 16 and 010 is 8; with base 10, 010 is 10.
bool ParseU32(const std::string& text, uint32_t& out, int base = 0)
{
    // strtoull skips leading blanks and accepts a sign, turning -1 into a huge unsigned value, so
    // these first characters are refused before the call.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // Refuses a strtoull range error, text without digits, leftovers as in 12x, and values beyond
    // 32 bits such as 0x100000000.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool ParseSeconds(const std::string& text, double& out)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as !(v >= 0) so that NaN, which strtod can produce and which fails every ordered
    // comparison, is refused along with negatives. Infinity is caught by the upper limit.
    if (errno != 0 || *end != '\0' || !(v >= 0) || v > 1e7)
        return false;
    out = v;
    return true;
}

const char* const kWaitKinds[] = {"log", "event", "description", "announcement", "document", "any"};

bool IsWaitKind(const std::string& k)
{
    for (const char* w : kWaitKinds)
        if (k == w)
            return true;
    return false;
}

std::string JoinPath(const std::string& base, const std::string& file)
{
    if (file.empty() || file[0] == '/' || base.empty())
        return file;
    return base + "/" + file;
}

// The compiled object is thrown away, since steps carry the pattern as text. A bad pattern makes
// the constructor throw; ParseScript puts the line number before the resulting message.
bool ValidRegex(const std::string& pattern, std::string& error)
{
    try
    {
        std::regex re(pattern, std::regex::ECMAScript);
        return true;
    }
    catch (const std::regex_error& e)
    {
        error = "bad regular expression '" + pattern + "': " + e.what();
        return false;
    }
}

} // namespace

// A plain number is tried first and taken as it stands. Otherwise the text is split at commas into
// key:value parts in any order; sub and stream default to 0, and a repeated key keeps its last
// value. device:2,stream:1 calls MakeHostAddress(2, 0, 1), while stream:16 is refused like an
// unknown key.
bool ParseAddress(const std::string& text, uint32_t& out)
{
    if (ParseU32(text, out))
        return true;
    // device:D[,sub:S][,stream:N]
    uint32_t device = 0, sub = 0, stream = 0;
    bool haveDevice = false;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, ','))
    {
        const std::size_t colon = part.find(':');
        if (colon == std::string::npos)
            return false;
        const std::string key = part.substr(0, colon);
        uint32_t v = 0;
        if (!ParseU32(part.substr(colon + 1), v, 0))
            return false;
        if (key == "device" && v <= 0xFF)
        {
            device = v;
            haveDevice = true;
        }
        else if (key == "sub" && v <= 0xFF)
            sub = v;
        else if (key == "stream" && v <= 0xF)
            stream = v;
        else
            return false;
    }
    if (!haveDevice)
        return false;
    out = MakeHostAddress(device, sub, stream);
    return true;
}

// The first word of a line picks the branch, and the step is appended only once its line has been
// accepted. The first bad line ends parsing, but steps from earlier lines stay in the vector, so a
// caller must not use it after false. error has to be empty on entry, because the frames branch
// keeps a message that is already there.
bool ParseScript(const std::string& text, const std::string& baseDir, uint32_t defaultTimeoutMs,
                 std::vector<SStep>& steps, std::string& error)
{
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        // With CRLF line endings the carriage return would otherwise become part of file names and
        // patterns, which run to the end of the line.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        std::istringstream words(line.substr(start));
        std::string verb;
        words >> verb;
        SStep step;
        step.line = number;
        step.milliseconds = defaultTimeoutMs;
        const std::string where = "line " + std::to_string(number) + ": ";
        // Takes everything left on the line, so a file name or pattern may contain blanks. Only
        // leading blanks are cut; trailing ones stay.
        auto rest = [&words]() {
            std::string r;
            std::getline(words, r);
            const std::size_t b = r.find_first_not_of(" \t");
            return b == std::string::npos ? std::string() : r.substr(b);
        };
        // Expects next to hold a word already read and returns true without changes if it is
        // something else. After within, 2.5 is stored as 2500 ms and next is emptied to mark the
        // word as used.
        auto within = [&](std::istringstream& w, std::string& next) -> bool {
            // Optional "within SECONDS" before the remaining words.
            if (next != "within")
                return true;
            std::string secs;
            double v = 0;
            if (!(w >> secs) || !ParseSeconds(secs, v))
            {
                error = where + "'within' needs a number of seconds";
                return false;
            }
            step.milliseconds = static_cast<uint32_t>(v * 1000.0);
            next.clear();
            return true;
        };

        if (verb == "config")
        {
            step.type = SStep::Config;
            step.file = rest();
            if (step.file.empty())
            {
                error = where + "config needs a file";
                return false;
            }
            step.file = JoinPath(baseDir, step.file);
        }
        else if (verb == "write")
        {
            step.type = SStep::Write;
            std::string address;
            words >> address;
            step.file = rest();
            if (!ParseAddress(address, step.address) || step.file.empty())
            {
                error = where + "write needs an address and a file";
                return false;
            }
            step.file = JoinPath(baseDir, step.file);
        }
        else if (verb == "wait" || verb == "forbid")
        {
            step.type = verb == "wait" ? SStep::Wait : SStep::Forbid;
            words >> step.waitKind;
            if (!IsWaitKind(step.waitKind))
            {
                error = where + verb + " needs a kind: log, event, description, announcement, document or any";
                return false;
            }
            // Taken whole and split again only when a wait starts with within, so blanks inside
            // the pattern survive. From "wait event within 5 Door open" come 5000 ms and the
            // pattern "Door open". In a forbid line, within is simply part of the pattern.
            std::string next = rest();
            if (step.type == SStep::Wait && next.compare(0, 7, "within ") == 0)
            {
                std::istringstream w(next);
                std::string word;
                w >> word;
                if (!within(w, word))
                    return false;
                std::getline(w, next);
                const std::size_t b = next.find_first_not_of(" \t");
                next = b == std::string::npos ? std::string() : next.substr(b);
            }
            // An empty pattern is allowed here, unlike in answer, and an empty regular expression
            // matches any text.
            step.pattern = next;
            if (!ValidRegex(step.pattern, error))
            {
                error = where + error;
                return false;
            }
        }
        else if (verb == "answer")
        {
            step.type = SStep::Answer;
            std::string address;
            // The file name is read as a single word and cannot contain blanks, because the
            // pattern after it takes the rest of the line.
            words >> step.waitKind >> address >> step.file;
            step.pattern = rest();
            if (!IsWaitKind(step.waitKind) || !ParseAddress(address, step.address) || step.file.empty() ||
                step.pattern.empty())
            {
                error = where + "answer needs a kind, an address, a file and a pattern";
                return false;
            }
            if (!ValidRegex(step.pattern, error))
            {
                error = where + error;
                return false;
            }
            step.file = JoinPath(baseDir, step.file);
        }
        else if (verb == "frames")
        {
            step.type = SStep::Frames;
            std::string address, count, word;
            words >> address >> count;
            if (address == "any")
                step.anyAddress = true;
            else if (ParseAddress(address, step.address))
                step.anyAddress = false;
            else
            {
                error = where + "frames needs an address or 'any'";
                return false;
            }
            uint32_t n = 0;
            if (!ParseU32(count, n, 10) || n == 0)
            {
                error = where + "frames needs a count of at least 1";
                return false;
            }
            step.count = n;
            if (words >> word)
            {
                if (word != "within" || !within(words, word))
                {
                    // A failed within has already set its own, more exact message, which must not
                    // be overwritten.
                    if (error.empty())
                        error = where + "unexpected '" + word + "'";
                    return false;
                }
            }
        }
        else if (verb == "sleep")
        {
            step.type = SStep::Sleep;
            std::string ms;
            words >> ms;
            if (!ParseU32(ms, step.milliseconds, 10))
            {
                error = where + "sleep needs milliseconds";
                return false;
            }
        }
        else if (verb == "close")
        {
            step.type = SStep::Close;
        }
        else
        {
            error = where + "unknown step '" + verb + "'";
            return false;
        }
        steps.push_back(step);
    }
    return true;
}

// Repeats values defined elsewhere: the 3 and 0 seconds set at the end of ParseCommandLine, the 10
// seconds of waitTimeoutMs and the numbers of EExitCode. Change them together.
const char* UsageText()
{
    return "usage: corvane3-host --module PATH [options]\n"
           "  --module PATH         the plug-in module (.so) to load\n"
           "  --workdir DIR         working directory of the module (created when missing)\n"
           "  --config FILE         send FILE as a configuration document (IOCTL); repeatable\n"
           "  --write ADDRESS FILE  send FILE to ADDRESS (Write); repeatable. ADDRESS is a\n"
           "                        number (0x460100) or device:D[,sub:S][,stream:N]\n"
           "  --script FILE         run a scenario (see below) after the --config/--write steps\n"
           "  --seconds N           keep running N seconds after the steps (default 3, 0 with --script)\n"
           "  --trace FILE          JSON-lines trace of every record and host call\n"
           "  --media-dir DIR       frame bytes per stream (Annex B for H.264/H.265)\n"
           "  --print-frames        print every media record\n"
           "  --quiet               do not print documents\n"
           "  --wait-timeout N      default time-out of scenario waits in seconds (10)\n"
           "scenario lines: config FILE | write ADDRESS FILE | wait KIND [within S] REGEX |\n"
           "  frames ADDRESS|any COUNT [within S] | sleep MS | forbid KIND REGEX |\n"
           "  answer KIND ADDRESS FILE REGEX (each later matching record: Write FILE, $1..$9\n"
           "  replaced by the match's groups) | close\n"
           "  KIND: log event description announcement document any\n"
           "exit status: 0 clean Close/Unload; 1 usage or file error; 2 malformed record;\n"
           "  3 scenario failed; 4 module not loadable; 5 Read did not return after Close\n";
}

// Each option moves i past the values it takes. A setting given twice keeps the last value,
// whereas --config and --write add a step each time. error must be empty on entry, and o may be
// partly filled after false.
bool ParseCommandLine(int argc, char** argv, SHostOptions& o, std::string& error)
{
    std::string script;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Runs only after the option's name has matched. On false no later name matches either, so
        // the final else returns with this message kept. With argc 4 and --write at index 2, 2 + 2
        // >= 4 reports the shortage.
        auto need = [&](int n) -> bool {
            if (i + n >= argc)
            {
                error = a + " needs " + std::to_string(n) + " argument" + (n > 1 ? "s" : "");
                return false;
            }
            return true;
        };
        if (a == "--help" || a == "-h")
        {
            error = "help";
            return false;
        }
        else if (a == "--module" && need(1))
            o.module = argv[++i];
        else if (a == "--workdir" && need(1))
            o.workdir = argv[++i];
        else if (a == "--config" && need(1))
        {
            SStep s;
            s.type = SStep::Config;
            s.file = argv[++i];
            o.steps.push_back(s);
        }
        else if (a == "--write" && need(2))
        {
            SStep s;
            s.type = SStep::Write;
            if (!ParseAddress(argv[i + 1], s.address))
            {
                error = std::string("bad address '") + argv[i + 1] + "'";
                return false;
            }
            s.file = argv[i + 2];
            i += 2;
            o.steps.push_back(s);
        }
        else if (a == "--script" && need(1))
            script = argv[++i];
        else if (a == "--seconds" && need(1))
        {
            if (!ParseSeconds(argv[++i], o.seconds))
            {
                error = "bad --seconds";
                return false;
            }
        }
        else if (a == "--wait-timeout" && need(1))
        {
            double v = 0;
            if (!ParseSeconds(argv[++i], v))
            {
                error = "bad --wait-timeout";
                return false;
            }
            o.waitTimeoutMs = static_cast<uint32_t>(v * 1000.0);
        }
        else if (a == "--trace" && need(1))
            o.trace = argv[++i];
        else if (a == "--media-dir" && need(1))
            o.mediaDir = argv[++i];
        else if (a == "--print-frames")
            o.printFrames = true;
        else if (a == "--quiet")
            o.quiet = true;
        else
        {
            if (error.empty())
                error = "unknown argument '" + a + "'";
            return false;
        }
    }
    if (o.module.empty())
    {
        error = "--module is required";
        return false;
    }
    // Done after the loop so that --wait-timeout applies to the script's steps wherever it stands
    // on the command line.
    if (!script.empty())
    {
        std::ifstream in(script, std::ios::binary);
        if (!in)
        {
            error = "cannot read script " + script;
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
        const std::size_t slash = script.rfind('/');
        const std::string base = slash == std::string::npos ? std::string() : script.substr(0, slash);
        if (!ParseScript(text.str(), base, o.waitTimeoutMs, o.steps, error))
        {
            error = script + ": " + error;
            return false;
        }
        o.haveScript = true;
    }
    // The initial -1 means that --seconds was not given. ParseSeconds refuses negative numbers, so
    // an explicit 0 stays distinct from it.
    if (o.seconds < 0)
        o.seconds = o.haveScript ? 0 : 3;
    return true;
}

} // namespace c3host
