// The system refuses a thread (the thread limit of the user, RLIMIT_NPROC): building a
// writer, or adding an appender, raises EQuillon on the caller and leaves nothing half made;
// no run ends unseen. Run in a child process that becomes an unprivileged user, since the
// limit does not bind root and must not bind the test runner.

#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/Quillon.h"
#include "support/TestSupport.h"

extern char** environ;

namespace quillon {
namespace {

constexpr const char* cChildVariable = "QUILLON_THREAD_LIMIT_CHILD";
constexpr uid_t cNobody = 65534;

/// The threads that count against the user's limit: every task whose real user is aUid.
rlim_t TasksOf(uid_t aUid) {
    rlim_t count = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        std::string key;
        uid_t uid = 0;
        rlim_t threads = 0;
        bool mine = false;
        while (status >> key) {
            if (key == "Uid:") {
                status >> uid;
                mine = uid == aUid;
            } else if (key == "Threads:") {
                status >> threads;
            }
            status.ignore(4096, '\n');
        }
        if (mine) {
            count += threads;
        }
    }
    ::closedir(proc);
    return count;
}

/// From now on the user may start aMore threads beyond those it has.
bool AllowThreads(rlim_t aMore) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = TasksOf(::getuid()) + aMore;
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

bool Refused(const std::function<void()>& aStep, const std::string& aMessageStart) {
    try {
        aStep();
    } catch (const EQuillon& e) {
        if (std::string(e.what()).starts_with(aMessageStart)) {
            return true;
        }
        std::fprintf(stderr, "unexpected message: %s\n", e.what());
    }
    return false;
}

/// The child's part; its exit code names the first step that went wrong.
int RunChild() {
    if (::setgid(cNobody) != 0 || ::setuid(cNobody) != 0) {
        return 10;
    }
    std::thread([] {}).join(); // a sanitizer starts its own thread with the first one
    auto appender = std::make_shared<test::RecordingAppender>();

    // No thread at all: neither the worker nor the logger thread.
    if (!AllowThreads(0) || !Refused([&] { BuildLogWriter({appender}); },
                                     "Cannot start the worker thread of RecordingAppender: ")) {
        return 11;
    }
    if (!Refused([&] { BuildLogWriter({}); }, "Cannot start the logger thread: ")) {
        return 12;
    }
    if (appender->SetupCalls() != 0 || appender->TearDownCalls() != 0) {
        return 13;
    }
    // Room for the logger thread only: adding the appender raises and changes nothing.
    if (!AllowThreads(1)) {
        return 14;
    }
    std::shared_ptr<ILogWriter> log = BuildLogWriter({});
    if (!Refused([&] { log->AddAppender(appender); },
                 "Cannot start the worker thread of RecordingAppender: ") ||
        log->AppendersCount() != 0) {
        return 15;
    }
    log->Info("nobody takes this", "T");
    // Past the logger thread before the appender comes: a row still queued when an appender
    // is added is that appender's too.
    log->Flush();
    // Room again: the same appender can be added and writes.
    if (!AllowThreads(1)) {
        return 16;
    }
    log->AddAppender(appender);
    log->Info("row", "T");
    log.reset();
    if (appender->Messages() != std::vector<std::string>{"row"} || appender->TearDownCalls() != 1) {
        return 17;
    }
    return 0;
}

// The child runs before the test framework starts, as soon as the program is loaded.
const bool gRanAsChild = [] {
    if (std::getenv(cChildVariable) != nullptr) {
        std::_Exit(RunChild());
    }
    return false;
}();

TEST(ThreadLimit, AThreadTheSystemRefusesRaisesToTheCallerAndLeavesNothingHalfMade) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the child becomes an unprivileged user, which needs root";
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    environment.push_back(std::string(cChildVariable) + "=1");
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that failed (see RunChild)";
}

} // namespace
} // namespace quillon
