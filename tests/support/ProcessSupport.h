#pragma once

// Child processes for the appender tests: started with posix_spawn, waited for with a bound,
// stopped by their pid.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillon::test {

using namespace std::chrono_literals;

/// Polls aCondition every 20 ms until it holds or aLimit has passed.
inline bool WaitFor(const std::function<bool()>& aCondition,
                    std::chrono::milliseconds aLimit = 30s) {
    const auto end = std::chrono::steady_clock::now() + aLimit;
    for (;;) {
        if (aCondition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

inline std::string ReadFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& aPath, const std::string& aText) {
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    out << aText;
}

/// The path of a program found on the PATH or in the system folders, or empty.
inline std::string FindProgram(const std::string& aName) {
    const char* path = std::getenv("PATH");
    std::string folders = std::string(path ? path : "") +
                          ":/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin:"
                          "/lib/systemd:/usr/lib/systemd";
    for (std::size_t start = 0; start < folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + aName;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

/// The start of a command line whose program dies with this process (a test that crashes or is
/// killed by its time limit leaves no daemon behind): setpriv --pdeathsig KILL, when there.
inline std::vector<std::string> DiesWithParent() {
    static const std::string setpriv = FindProgram("setpriv");
    if (setpriv.empty()) {
        return {};
    }
    return {setpriv, "--pdeathsig", "KILL", "--"};
}

/// A child process. Its standard streams are given as file descriptors of this process
/// (-1: closed in the child; -2: inherited). The destructor kills it (SIGKILL) if it runs.
class ChildProcess {
public:
    struct Streams {
        int In = -2, Out = -2, Err = -2;
        std::vector<std::pair<int, int>> More; ///< (fd here, fd in the child)
        /// The child leads a process group of its own, and Kill ends the whole group (a
        /// script and the daemons it started).
        bool OwnGroup = false;
    };

    ChildProcess(const std::vector<std::string>& aArgs, const Streams& aStreams,
                 const std::vector<std::string>& aEnv = {}, bool aInheritEnv = true) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const int targets[] = {0, 1, 2};
        const int sources[] = {aStreams.In, aStreams.Out, aStreams.Err};
        for (int i = 0; i < 3; ++i) {
            if (sources[i] == -1) {
                posix_spawn_file_actions_addclose(&actions, targets[i]);
            } else if (sources[i] >= 0) {
                posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
            }
        }
        for (auto [here, there] : aStreams.More) {
            posix_spawn_file_actions_adddup2(&actions, here, there);
        }
        std::vector<std::string> env;
        if (aInheritEnv) {
            for (char** e = environ; *e != nullptr; ++e) {
                env.emplace_back(*e);
            }
        }
        for (const std::string& e : aEnv) {
            const std::string name = e.substr(0, e.find('='));
            std::erase_if(env, [&](const std::string& x) { return x.starts_with(name + "="); });
            if (e.find('=') != std::string::npos) {
                env.push_back(e);
            }
        }
        std::vector<char*> argv;
        for (const std::string& a : aArgs) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // Children start with the default signal dispositions and an empty mask.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (aStreams.OwnGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        fOwnGroup = aStreams.OwnGroup;
        posix_spawnattr_setflags(&attributes, flags);
        const int result =
            ::posix_spawn(&fPid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (result != 0) {
            fPid = -1;
            throw std::runtime_error("cannot start " + aArgs[0] + ": " + std::strerror(result));
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { Kill(); }

    pid_t Pid() const noexcept { return fPid; }
    bool Running() {
        Reap();
        return fPid > 0 && !fStatus;
    }
    /// The wait status once it has ended, within aLimit; nothing if it still runs.
    std::optional<int> Wait(std::chrono::milliseconds aLimit = 30s) {
        WaitFor([this] { return !Running(); }, aLimit);
        return fStatus;
    }
    /// Sends aSignal and waits up to aLimit; then SIGKILL.
    void Stop(int aSignal = SIGTERM, std::chrono::milliseconds aLimit = 15s) {
        if (!Running()) {
            return;
        }
        ::kill(fPid, aSignal);
        if (!Wait(aLimit)) {
            Kill();
        }
    }
    void Kill() {
        if (fOwnGroup && fPid > 0) {
            ::kill(-fPid, SIGKILL); // also what the child left running
        }
        if (Running()) {
            ::kill(fPid, SIGKILL);
            while (!fStatus) {
                int status = 0;
                if (::waitpid(fPid, &status, 0) == fPid || errno == ECHILD) {
                    fStatus = status;
                }
            }
        }
    }
    /// "exit N", "signal N" or "running".
    std::string Describe() {
        if (Running()) {
            return "running";
        }
        if (WIFEXITED(*fStatus)) {
            return "exit " + std::to_string(WEXITSTATUS(*fStatus));
        }
        return "signal " + std::to_string(WTERMSIG(*fStatus));
    }

private:
    void Reap() {
        if (fPid > 0 && !fStatus) {
            int status = 0;
            if (::waitpid(fPid, &status, WNOHANG) == fPid) {
                fStatus = status;
            }
        }
    }

    pid_t fPid = -1;
    bool fOwnGroup = false;
    std::optional<int> fStatus;
};

/// A pipe whose ends close with it.
struct Pipe {
    int Read = -1, Write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        Read = fds[0];
        Write = fds[1];
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void CloseRead() {
        if (Read >= 0) {
            ::close(Read);
            Read = -1;
        }
    }
    void CloseWrite() {
        if (Write >= 0) {
            ::close(Write);
            Write = -1;
        }
    }
    /// Everything until the writers are gone, or until aLimit has passed.
    std::string ReadAll(std::chrono::milliseconds aLimit = 30s) {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + aLimit;
        ::fcntl(Read, F_SETFL, ::fcntl(Read, F_GETFL) | O_NONBLOCK);
        while (std::chrono::steady_clock::now() < end) {
            char buffer[4096];
            const ssize_t got = ::read(Read, buffer, sizeof(buffer));
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0) {
                break;
            } else if (errno == EAGAIN) {
                std::this_thread::sleep_for(5ms);
            } else if (errno != EINTR) {
                break;
            }
        }
        return text;
    }
};

/// A temporary folder, removed with what it holds.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillon_ap_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        fPath = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(fPath, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const noexcept { return fPath; }
    std::string operator/(const std::string& aName) const { return fPath + "/" + aName; }

private:
    std::string fPath;
};

} // namespace quillon::test
