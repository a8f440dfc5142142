/*
 * Runs a Python script as a child process: the scenario goes to it in a temporary file, and its
 * ports come back in one line on its standard output. After that, queries and commands go through
 * Control, one HTTP request each, and the callers turn the text of the reply into a number, lines
 * or bytes. They use the control port that Start read, so Start must have returned true first.
 * Stop ends the child, reaps it and removes the temporary files; Start runs it first, and so does
 * the destructor.
 */
#pragma once
// Test fixture side of tools/fakecam: starts the simulated camera on free
// loopback ports with a scenario (JSON text), talks to its control port, and
// stops it. Header-only so that every test program can use it.
//
//   FakeCam cam;
//   ASSERT_TRUE(cam.Start(R"({"routes":[{"path":"/a","kv":{"x":"1"}}]})"));
//   ... cam.HttpBase() + "a" ...
//   EXPECT_EQ(cam.Log(), (std::vector<std::string>{"GET http://127.0.0.1:P/a - 200"}));

#include <curl/curl.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; Start passes it on so that the child gets the
// test's environment.
extern char** environ;

namespace testsupport
{

class FakeCam
{
public:
    // -1 marks no child and no descriptor, so Stop on an object that was never started does
    // nothing.
    FakeCam() : m_pid(-1), m_lifeFd(-1), m_http(0), m_https(0), m_control(0), m_refused(0), m_speaker(0) {}
    ~FakeCam() { Stop(); }
    FakeCam(const FakeCam&) = delete;
    FakeCam& operator=(const FakeCam&) = delete;

    // The fakecam script: $FAKECAM, else tools/fakecam/fakecam.py of this tree.
    static std::string ScriptPath()
    {
        if (const char* env = std::getenv("FAKECAM"))
            return env;
        std::string here = __FILE__; // <root>/tests/support/FakeCam.h
        // Three cuts take <root>/tests/support/FakeCam.h to <root>. A relative
        // tests/support/FakeCam.h has no slash left at the third cut, and the path relative to the
        // working directory is returned instead.
        for (int i = 0; i < 3; ++i)
        {
            const size_t slash = here.rfind('/');
            if (slash == std::string::npos)
                return "tools/fakecam/fakecam.py";
            here.erase(slash);
        }
        return here + "/tools/fakecam/fakecam.py";
    }

    static std::string Python()
    {
        // Must be a path, not a bare command name: posix_spawn does not search PATH.
        if (const char* env = std::getenv("FAKECAM_PYTHON"))
            return env;
        return "/usr/bin/python3";
    }

    bool Start(const std::string& scenarioJson, bool withHttps = true)
    {
        // Ends an earlier child first, as its pid and descriptor are overwritten below.
        Stop();
        // An array rather than a literal pointer, because mkdtemp writes the chosen name over the
        // X's.
        char dir[] = "/tmp/fakecam-scenario-XXXXXX";
        if (!mkdtemp(dir))
            return false;
        m_dir = dir;
        m_scenarioFile = m_dir + "/scenario.json";
        {
            // The inner block closes the stream, so the text is in the file before the child opens
            // it.
            std::ofstream out(m_scenarioFile.c_str());
            out << scenarioJson;
        }
        // stdout carries the ready line; stdin stays open while this
        // process lives, so fakecam also ends when a test dies. Both pipes
        // are close-on-exec: no other child inherits them.
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return false;
        int lifeFds[2];
        if (pipe2(lifeFds, O_CLOEXEC) != 0)
        {
            close(pipeFds[0]);
            close(pipeFds[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not carry close-on-exec, so the child keeps 0 and 1 while the
        // pipe descriptors themselves close at exec.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, lifeFds[0], 0);
        const std::string python = Python();
        const std::string script = ScriptPath();
        std::vector<std::string> args = {python, script, "--scenario", m_scenarioFile, "--exit-on-stdin-eof"};
        if (!withHttps)
            args.push_back("--no-https");
        // These pointers lead into the strings of args, so args must be complete by now and stay
        // unchanged until posix_spawn returns.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. With the write end still open here, a child that
        // dies early would cause no end of file, and ReadLine would wait its full 30 seconds.
        close(pipeFds[1]);
        close(lifeFds[0]);
        if (rc != 0)
        {
            close(pipeFds[0]);
            close(lifeFds[1]);
            return false;
        }
        m_lifeFd = lifeFds[1];
        m_pid = pid;
        const std::string line = ReadLine(pipeFds[0], 30000);
        close(pipeFds[0]);
        m_http = Field(line, "http");
        m_https = Field(line, "https");
        m_control = Field(line, "control");
        m_refused = Field(line, "refused");
        m_speaker = Field(line, "speaker");
        // The HTTP and control ports are required; the others may stay -1, for instance without
        // HTTPS.
        if (m_http <= 0 || m_control <= 0)
        {
            Stop();
            return false;
        }
        return true;
    }

    void Stop()
    {
        if (m_lifeFd >= 0)
        {
            // The child's stdin reaches end of file here, before the signal is sent.
            close(m_lifeFd);
            m_lifeFd = -1;
        }
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            int status = 0;
            // Up to 50 polls 50 ms apart give the child about 2.5 seconds to end. Setting m_pid to
            // -1 once it is reaped also keeps the SIGKILL below from hitting a reused pid.
            for (int i = 0; i < 50; ++i)
            {
                if (waitpid(m_pid, &status, WNOHANG) == m_pid)
                {
                    m_pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (m_pid > 0)
            {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                m_pid = -1;
            }
        }
        if (!m_scenarioFile.empty())
        {
            // The file goes first, since rmdir removes only an empty directory.
            std::remove(m_scenarioFile.c_str());
            rmdir(m_dir.c_str());
            m_scenarioFile.clear();
        }
    }

    int HttpPort() const { return m_http; }
    int HttpsPort() const { return m_https; }
    int RefusedPort() const { return m_refused; }
    int ControlPort() const { return m_control; }
    // The speaker endpoint's port (scenario "speaker" section); -1 without.
    int SpeakerPort() const { return m_speaker; }
    // Number of audio POSTs the speaker endpoint saw.
    int SpeakerPosts() { return std::atoi(Control("GET", "speaker/posts", "").c_str()); }
    // Body bytes of POST post (0-based), or of all POSTs in order (post < 0).
    std::string SpeakerBody(int post = -1)
    {
        const std::string hex =
            Control("GET", post < 0 ? std::string("speaker/body") : "speaker/body?post=" + std::to_string(post), "");
        std::string bytes;
        // Two hex digits make one byte: "4a4b" and a newline give "JK", and the loop stops at the
        // newline or at an odd last digit.
        for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
            bytes += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
        return bytes;
    }
    // Request line and header lines of POST post.
    std::string SpeakerHeaders(int post) { return Control("GET", "speaker/headers?post=" + std::to_string(post), ""); }
    void ClearSpeaker() { Control("POST", "speaker/log/clear", ""); }
    // Resets the open uploads; returns how many there were.
    int DropSpeaker() { return std::atoi(Control("POST", "speaker/drop", "").c_str()); }
    std::string HttpBase() const { return "http://127.0.0.1:" + std::to_string(m_http) + "/"; }
    std::string HttpsBase() const { return "https://127.0.0.1:" + std::to_string(m_https) + "/"; }

    // Request log lines "METHOD URL AUTH STATUS" (AUTH "-" when none).
    std::vector<std::string> Log()
    {
        std::vector<std::string> lines;
        std::istringstream in(Control("GET", "log", ""));
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }
    void ClearLog() { Control("POST", "log/clear", ""); }
    // Number of stream clients that received the document.
    int Push(const std::string& stream, const std::string& document)
    {
        return std::atoi(Control("POST", "push?stream=" + stream, document).c_str());
    }
    int End(const std::string& stream) { return std::atoi(Control("POST", "end?stream=" + stream, "").c_str()); }
    int Drop(const std::string& stream) { return std::atoi(Control("POST", "drop?stream=" + stream, "").c_str()); }
    int StreamClients(const std::string& stream)
    {
        std::istringstream in(Control("GET", "streams", ""));
        std::string name;
        int count = 0;
        while (in >> name >> count)
        {
            // The reply is read as pairs of name and count; a name not listed counts as 0.
            if (name == stream)
                return count;
        }
        return 0;
    }
    bool SetScenario(const std::string& json) { return Control("POST", "scenario", json) == "ok\n"; }

    // One blocking request to the control port; returns the body.
    std::string Control(const std::string& method, const std::string& path, const std::string& body)
    {
        CURL* h = curl_easy_init();
        if (!h)
            return std::string();
        std::string result;
        const std::string url = "http://127.0.0.1:" + std::to_string(m_control) + "/" + path;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
        // Keeps a proxy set in the environment from taking the loopback request.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        if (method == "POST")
        {
            // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once;
            // this also lets a body hold zero bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
        }
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &result);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &FakeCam::Collect);
        // The result code is not used: a failed transfer returns what had arrived, possibly an
        // empty string, which atoi in the callers turns into 0.
        curl_easy_perform(h);
        curl_easy_cleanup(h);
        return result;
    }

private:
    // libcurl may call this several times for one body, hence the append; returning any other
    // count would abort the transfer.
    static size_t Collect(char* data, size_t size, size_t count, void* out)
    {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }

    static std::string ReadLine(int fd, int timeoutMs)
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd p = {fd, POLLIN, 0};
            // Waits in slices of 100 ms so that the deadline is checked again. An ended child
            // makes poll return and read give 0, which ends the loop early with what was read so
            // far.
            if (poll(&p, 1, 100) <= 0)
                continue;
            char c = 0;
            const ssize_t n = read(fd, &c, 1);
            if (n <= 0)
                break;
            if (c == '\n')
                break;
            line += c;
        }
        return line;
    }

    static int Field(const std::string& json, const std::string& key)
    {
        // The quotes and the single space are part of the match, so "http" does not find "https".
        // From {"http": 8080, "https": 8443} the key http gives 8080, as atoi stops at the comma;
        // a missing key gives -1.
        const std::string pattern = "\"" + key + "\": ";
        const size_t at = json.find(pattern);
        if (at == std::string::npos)
            return -1;
        return std::atoi(json.c_str() + at + pattern.size());
    }

    pid_t m_pid;
    // Write end of the child's stdin pipe; nothing is written to it, it is just held open.
    int m_lifeFd;
    int m_http;
    int m_https;
    int m_control;
    int m_refused;
    int m_speaker;
    std::string m_dir;
    // Not empty while there are temporary files for Stop to remove, also after a Start that failed
    // early.
    std::string m_scenarioFile;
};

} // namespace testsupport
