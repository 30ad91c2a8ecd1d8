#pragma once

// Permission faults under root: root's permissions would defeat them (a read-only folder
// still takes files), so a test that needs an ordinary user runs its own body again as the
// scratch user `nobody`, in a child of the same test binary started through setpriv.
//
//   TEST(Faults, AReadOnlyFolder...) {
//       if (test::RanAsScratchUser()) {
//           return; // the child's verdict is this test's
//       }
//       ... the body, run without root's permissions ...
//   }

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/ProcessSupport.h"

namespace quillon::test {

/// Whether the body has already been run, as `nobody`, in a child (the calling process is
/// root); the child's failures fail this test. False when the caller is no root: run the body
/// here (the child then marks that it did, so that a filter matching nothing cannot pass).
inline bool RanAsScratchUser() {
    constexpr const char* cMarkVariable = "QUILLON_TEST_SCRATCH_MARK";
    if (::geteuid() != 0) {
        if (const char* mark = std::getenv(cMarkVariable)) { // NOLINT(concurrency-mt-unsafe)
            std::ofstream(mark) << "ran\n";
        }
        return false;
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    static std::atomic<int> runs{0};
    const std::string mark = (std::filesystem::temp_directory_path() /
                              ("quillon-scratch-" + std::to_string(::getpid()) + "-" +
                               std::to_string(runs.fetch_add(1))))
                                 .string();
    std::filesystem::remove(mark);
    const std::string setpriv = "/usr/bin/setpriv";
    if (!std::filesystem::exists(setpriv)) {
        ADD_FAILURE() << "no " << setpriv << " to run the test as an ordinary user";
        return true;
    }
    {
        ChildProcess child({setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                            std::filesystem::read_symlink("/proc/self/exe").string(),
                            "--gtest_filter=" + filter},
                           {}, {std::string(cMarkVariable) + "=" + mark});
        const std::optional<int> status = child.Wait(std::chrono::minutes(3));
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << filter << " as nobody: "
            << (status ? "wait status " + std::to_string(*status) : std::string("still running"));
    }
    EXPECT_TRUE(std::filesystem::exists(mark)) << filter << " did not run as nobody";
    std::error_code ignored;
    std::filesystem::remove(mark, ignored);
    return true;
}

} // namespace quillon::test
