#include "BenchTools.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quillon::bench {

namespace {

[[noreturn]] void ThrowErrno(const std::string& aWhat) {
    throw std::system_error(errno, std::generic_category(), aWhat);
}

/// Closes a file descriptor when it goes out of scope.
class TFd {
public:
    explicit TFd(int aFd) noexcept : fFd(aFd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() {
        if (fFd >= 0) {
            ::close(fFd);
        }
    }
    int Get() const noexcept { return fFd; }

private:
    int fFd;
};

std::uint64_t Percentile(const std::vector<std::uint32_t>& aSorted, double aFraction) {
    const auto last = aSorted.size() - 1;
    const auto index = static_cast<std::size_t>(aFraction * static_cast<double>(last) + 0.5);
    return aSorted[std::min(index, last)];
}

} // namespace

TLatencySummary Summarize(std::vector<std::uint32_t>& aNanoseconds) {
    TLatencySummary summary;
    if (aNanoseconds.empty()) {
        return summary;
    }
    std::sort(aNanoseconds.begin(), aNanoseconds.end());
    summary.P50 = Percentile(aNanoseconds, 0.50);
    summary.P99 = Percentile(aNanoseconds, 0.99);
    summary.P999 = Percentile(aNanoseconds, 0.999);
    summary.Max = aNanoseconds.back();
    summary.Count = aNanoseconds.size();
    return summary;
}

std::int64_t HeapInUse() noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 info = ::mallinfo2();
    // Small blocks from the arenas plus the large ones that malloc maps on their own.
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

std::uint64_t CountLines(const std::filesystem::path& aFile) {
    const TFd fd(::open(aFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        return 0;
    }
    std::vector<char> buffer(1 << 20);
    std::uint64_t lines = 0;
    for (;;) {
        const ssize_t got = ::read(fd.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ThrowErrno("read " + aFile.string());
        }
        if (got == 0) {
            return lines;
        }
        lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + got, '\n'));
    }
}

bool WaitForLines(const std::filesystem::path& aFile, std::uint64_t aLines,
                  std::chrono::milliseconds aStall) {
    std::vector<char> buffer(1 << 20);
    std::uint64_t lines = 0;
    int fd = -1;
    TClock::time_point lastGrowth = TClock::now();
    while (lines < aLines) {
        if (fd < 0) {
            fd = ::open(aFile.c_str(), O_RDONLY | O_CLOEXEC);
        }
        const ssize_t got = fd < 0 ? 0 : ::read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            lines +=
                static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + got, '\n'));
            lastGrowth = TClock::now();
            continue;
        }
        if (TClock::now() - lastGrowth > aStall) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return lines >= aLines;
}

TTempFolder::TTempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ThrowErrno("mkdtemp " + pattern);
    }
    fPath = pattern;
}

TTempFolder::~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
}

std::filesystem::path TTempFolder::SubFolder(std::string_view aName) const {
    const std::filesystem::path folder = fPath / aName;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

TSleepingThread::TSleepingThread()
    : fThread([finished = fDone.get_future()] { finished.wait(); }) {}

TSleepingThread::~TSleepingThread() {
    fDone.set_value();
    fThread.join();
}

double MeasureWriteLimit(const std::filesystem::path& aFile, std::string_view aLine,
                         std::uint64_t aLines, TLengthQuery aQuery, bool aSecondThread) {
    std::optional<TSleepingThread> secondThread;
    if (aSecondThread) {
        secondThread.emplace();
    }
    double seconds = 0;
    {
        const TFd fd(
            ::open(aFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666));
        if (fd.Get() < 0) {
            ThrowErrno("open " + aFile.string());
        }
        struct stat info;
        const TClock::time_point start = TClock::now();
        for (std::uint64_t i = 0; i < aLines; ++i) {
            if (::write(fd.Get(), aLine.data(), aLine.size()) !=
                static_cast<ssize_t>(aLine.size())) {
                ThrowErrno("write " + aFile.string());
            }
            if (aQuery == TLengthQuery::Fstat && ::fstat(fd.Get(), &info) != 0) {
                ThrowErrno("fstat " + aFile.string());
            }
            if (aQuery == TLengthQuery::LseekEnd && ::lseek(fd.Get(), 0, SEEK_END) < 0) {
                ThrowErrno("lseek " + aFile.string());
            }
        }
        seconds = SecondsSince(start);
    }
    std::filesystem::remove(aFile);
    return static_cast<double>(aLines) / seconds;
}

void TReport::Section(std::string_view aTitle) {
    std::printf("\n== %.*s ==\n", static_cast<int>(aTitle.size()), aTitle.data());
    std::fflush(stdout);
}

void TReport::Line(std::string aText) {
    std::printf("%s\n", aText.c_str());
    std::fflush(stdout);
}

void TReport::Result(std::string aName, double aValue) {
    fResults.emplace_back(std::move(aName), aValue);
}

void TReport::PrintResults() const {
    std::printf("\n");
    for (const auto& [name, value] : fResults) {
        if (value == static_cast<double>(static_cast<std::int64_t>(value))) {
            std::printf("RESULT %s %lld\n", name.c_str(), static_cast<long long>(value));
        } else {
            std::printf("RESULT %s %.3f\n", name.c_str(), value);
        }
    }
    std::fflush(stdout);
}

} // namespace quillon::bench
