#pragma once

// Child processes for the tests: started with posix_spawn (CreateProcessW on Windows),
// waited for with a bound, stopped by their pid (handle).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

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

#ifndef _WIN32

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

/// A new folder of its own under the system's temporary folder.
inline std::string MakeTempDirPath() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon_ap_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

#else // _WIN32

/// A child process started with CreateProcessW, in a process group of its own (so that a
/// Ctrl+Break can be sent to it alone), its standard output and error going to files. The
/// destructor ends it (TerminateProcess) if it runs.
class ChildProcess {
public:
    struct Streams {
        std::string Out; ///< a file for standard output; empty: inherited
        std::string Err; ///< a file for standard error; empty: inherited
    };

    ChildProcess(const std::vector<std::string>& aArgs, const Streams& aStreams,
                 const std::vector<std::string>& aEnv = {}) {
        std::wstring command;
        for (const std::string& arg : aArgs) {
            if (!command.empty()) {
                command += L' ';
            }
            command += Quoted(Wide(arg));
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        const HANDLE out = OpenOutput(aStreams.Out, STD_OUTPUT_HANDLE);
        const HANDLE err = OpenOutput(aStreams.Err, STD_ERROR_HANDLE);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
        std::wstring environment;
        if (!aEnv.empty()) {
            environment = Environment(aEnv);
        }
        PROCESS_INFORMATION info{};
        const BOOL started = ::CreateProcessW(
            nullptr, command.data(), nullptr, nullptr, TRUE,
            CREATE_NEW_PROCESS_GROUP | (aEnv.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT),
            aEnv.empty() ? nullptr : environment.data(), nullptr, &startup, &info);
        const DWORD error = ::GetLastError();
        CloseOutput(out, aStreams.Out);
        CloseOutput(err, aStreams.Err);
        if (!started) {
            throw std::runtime_error("cannot start " + aArgs[0] + ": error " +
                                     std::to_string(error));
        }
        ::CloseHandle(info.hThread);
        fProcess = info.hProcess;
        fPid = info.dwProcessId;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        Kill();
        ::CloseHandle(fProcess);
    }

    DWORD Pid() const noexcept { return fPid; }
    bool Running() { return ::WaitForSingleObject(fProcess, 0) == WAIT_TIMEOUT; }
    /// The exit code once it has ended, within aLimit; nothing if it still runs.
    std::optional<DWORD> Wait(std::chrono::milliseconds aLimit = 30s) {
        if (::WaitForSingleObject(fProcess, static_cast<DWORD>(aLimit.count())) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        ::GetExitCodeProcess(fProcess, &code);
        return code;
    }
    /// Sends a console control event (CTRL_C_EVENT, CTRL_BREAK_EVENT) to the child's group.
    /// False when it cannot be delivered (Wine without a terminal).
    bool SendControl(DWORD aEvent) { return ::GenerateConsoleCtrlEvent(aEvent, fPid) != FALSE; }
    void Kill() {
        if (Running()) {
            ::TerminateProcess(fProcess, 0xDEAD);
            ::WaitForSingleObject(fProcess, INFINITE);
        }
    }
    /// "exit N" (codes of 0xC0000000 and above in hexadecimal) or "running".
    std::string Describe() {
        if (Running()) {
            return "running";
        }
        DWORD code = 0;
        ::GetExitCodeProcess(fProcess, &code);
        return DescribeExitCode(code);
    }
    static std::string DescribeExitCode(DWORD aCode) {
        if (aCode >= 0xC0000000UL) {
            char text[32];
            std::snprintf(text, sizeof text, "exit 0x%08lX", static_cast<unsigned long>(aCode));
            return text;
        }
        return "exit " + std::to_string(aCode);
    }

private:
    static std::wstring Wide(const std::string& aText) {
        const int n = ::MultiByteToWideChar(CP_UTF8, 0, aText.data(),
                                            static_cast<int>(aText.size()), nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(n), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), wide.data(),
                              n);
        return wide;
    }
    /// One argument as the C runtime splits a command line.
    static std::wstring Quoted(const std::wstring& aArg) {
        if (!aArg.empty() && aArg.find_first_of(L" \t\"") == std::wstring::npos) {
            return aArg;
        }
        std::wstring quoted = L"\"";
        std::size_t slashes = 0;
        for (const wchar_t c : aArg) {
            if (c == L'\\') {
                ++slashes;
            } else if (c == L'"') {
                quoted.append(slashes + 1, L'\\'); // those before it doubled, and its own
                slashes = 0;
            } else {
                slashes = 0;
            }
            quoted += c;
        }
        quoted.append(slashes, L'\\');
        return quoted + L"\"";
    }
    /// This process's environment with aEnv's NAME=VALUE entries set (a bare NAME removed).
    static std::wstring Environment(const std::vector<std::string>& aEnv) {
        std::vector<std::wstring> entries;
        if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
            for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
                entries.emplace_back(e);
            }
            ::FreeEnvironmentStringsW(block);
        }
        for (const std::string& e : aEnv) {
            const std::wstring wide = Wide(e);
            const std::wstring name = wide.substr(0, wide.find(L'='));
            std::erase_if(entries,
                          [&](const std::wstring& x) { return x.starts_with(name + L"="); });
            if (wide.find(L'=') != std::wstring::npos) {
                entries.push_back(wide);
            }
        }
        std::wstring block;
        for (const std::wstring& e : entries) {
            block += e;
            block += L'\0';
        }
        return block + L'\0';
    }
    static HANDLE OpenOutput(const std::string& aPath, DWORD aStandard) {
        if (aPath.empty()) {
            return ::GetStdHandle(aStandard);
        }
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const HANDLE file =
            ::CreateFileW(Wide(aPath).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            throw std::runtime_error("cannot open " + aPath);
        }
        return file;
    }
    static void CloseOutput(HANDLE aHandle, const std::string& aPath) {
        if (!aPath.empty()) {
            ::CloseHandle(aHandle);
        }
    }

    HANDLE fProcess = nullptr;
    DWORD fPid = 0;
};

/// A new folder of its own under the system's temporary folder.
inline std::string MakeTempDirPath() {
    static std::atomic<unsigned> counter{0};
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        const std::filesystem::path candidate =
            base / ("quillon_ap_" + std::to_string(::GetCurrentProcessId()) + "_" +
                    std::to_string(counter.fetch_add(1)));
        if (std::filesystem::create_directory(candidate)) {
            return candidate.string();
        }
    }
}

#endif // _WIN32

/// A temporary folder, removed with what it holds.
class TempDir {
public:
    TempDir() : fPath(MakeTempDirPath()) {}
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
