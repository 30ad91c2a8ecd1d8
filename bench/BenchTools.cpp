/*
 * Takes the raw figures of a benchmark run from the kernel, the allocator and the files a logger
 * wrote, and boils them down to medians, percentiles and rates. The process figures are readings
 * of the moment: a caller resets the peak before a run, reads it afterwards, and subtracts two CPU
 * or heap readings. A figure the platform cannot give comes back as -1 or false, while failed
 * reads and writes of benchmark files mostly throw. State lives just in the small owning classes:
 * a folder, a parked thread and the list of results.
 */
#include "BenchTools.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quillon::bench {

namespace {

[[noreturn]] void ThrowErrno(const std::string& aWhat) {
    // Uses errno as it stands on entry, so call this before anything else can overwrite the
    // failure code.
    throw std::system_error(errno, std::generic_category(), aWhat);
}

} // namespace

// Works on its own copy, so the caller's order survives the sort. For {4, 1, 3, 2} middle is 2 and
// the result is (2 + 3) / 2 = 2.5.
double Median(std::vector<double> aValues) {
    if (aValues.empty()) {
        return 0;
    }
    std::sort(aValues.begin(), aValues.end());
    const std::size_t middle = aValues.size() / 2;
    return aValues.size() % 2 == 1 ? aValues[middle] : (aValues[middle - 1] + aValues[middle]) / 2;
}

TFd::~TFd() {
    // A negative descriptor is a failed open, which callers may wrap first and test through Get()
    // afterwards.
    if (fFd >= 0) {
        ::close(fFd);
    }
}

namespace {

/// A "<key>: <n> kB" figure of /proc/self/status, in bytes; -1 when missing.
std::int64_t StatusKiloBytes(std::string_view aKey) noexcept {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    std::int64_t result = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        // The colon test stops a key from matching a longer name that merely begins with it.
        if (std::strncmp(line, aKey.data(), aKey.size()) == 0 && line[aKey.size()] == ':') {
            // strtoll skips the padding and stops before the unit: "VmRSS:   2048 kB" gives 2048 *
            // 1024 = 2097152.
            result = std::strtoll(line + aKey.size() + 1, nullptr, 10) * 1024;
            break;
        }
    }
    std::fclose(status);
    return result;
}

bool IsMarker(std::string_view aLine) noexcept {
    return aLine.starts_with("#[ROTATE LOG ") || aLine.starts_with("#[START LOG ");
}

// Nearest rank in a sorted vector that must not be empty, as size() - 1 would wrap around. With
// 1000 samples last is 999, so 0.99 gives 989.51 and picks index 989.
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
    // Percentile indexes by rank and back() serves as the maximum, so both depend on this sort.
    std::sort(aNanoseconds.begin(), aNanoseconds.end());
    summary.P50 = Percentile(aNanoseconds, 0.50);
    summary.P99 = Percentile(aNanoseconds, 0.99);
    summary.P999 = Percentile(aNanoseconds, 0.999);
    summary.Max = aNanoseconds.back();
    summary.Count = aNanoseconds.size();
    return summary;
}

double ProcessCpuSeconds() noexcept {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& aTime) {
        return static_cast<double>(aTime.tv_sec) + static_cast<double>(aTime.tv_usec) / 1e6;
    };
    // User and kernel time together, since a logger spends much of its work inside write calls.
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::int64_t ResidentBytes() noexcept {
    return StatusKiloBytes("VmRSS");
}

std::int64_t PeakResidentBytes() noexcept {
    return StatusKiloBytes("VmHWM");
}

bool ResetPeakResident() noexcept {
#if defined(__GLIBC__)
    // Otherwise what an earlier run freed stays resident and hides this run's growth.
    ::malloc_trim(0);
#endif
    // Writing 5 to clear_refs lowers the high-water mark to the current resident set.
    std::FILE* clearRefs = std::fopen("/proc/self/clear_refs", "w");
    if (clearRefs == nullptr) {
        return false;
    }
    const bool written = std::fputs("5", clearRefs) >= 0;
    // The stream is buffered, so a refusal by the kernel may show up only in fclose. It stands
    // first in the condition so that the stream is closed even when fputs failed.
    return std::fclose(clearRefs) == 0 && written;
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
        // Counting line ends needs no carry between blocks: a line split over two reads counts
        // once, where its '\n' lies.
        lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + got, '\n'));
    }
}

std::uint64_t CountRows(const std::filesystem::path& aFolder, std::uint64_t* aFiles) {
    std::uint64_t rows = 0;
    std::uint64_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(aFolder)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ++files;
        std::FILE* file = std::fopen(entry.path().c_str(), "rb");
        if (file == nullptr) {
            ThrowErrno("open " + entry.path().string());
        }
        std::string text(static_cast<std::size_t>(entry.file_size()), '\0');
        const std::size_t got = std::fread(text.data(), 1, text.size(), file);
        std::fclose(file);
        // Drops the zero padding if fewer bytes arrived than the file size promised.
        text.resize(got);
        std::string_view rest = text;
        // A byte order mark would hide a marker on the first line from the prefix test.
        if (rest.starts_with("\xEF\xBB\xBF")) {
            rest.remove_prefix(3);
        }
        // Text after the last '\n' is not counted, so a half-written row does not pass for a
        // complete one.
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
            rows += IsMarker(rest.substr(0, end)) ? 0 : 1;
            rest.remove_prefix(end + 1);
        }
    }
    if (aFiles != nullptr) {
        *aFiles = files;
    }
    return rows;
}

bool WaitForLines(const std::filesystem::path& aFile, std::uint64_t aLines,
                  std::chrono::milliseconds aStall) {
    std::vector<char> buffer(1 << 20);
    std::uint64_t lines = 0;
    int fd = -1;
    // The stall clock starts with the call, so a file that never appears also ends the wait after
    // aStall.
    TClock::time_point lastGrowth = TClock::now();
    while (lines < aLines) {
        if (fd < 0) {
            fd = ::open(aFile.c_str(), O_RDONLY | O_CLOEXEC);
        }
        // The descriptor stays open between looks, so each read continues where the last one
        // ended. A missing file and a failed read both count as no growth.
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
    // Decides by the count, not by how the loop ended; a target of 0 succeeds without opening the
    // file.
    return lines >= aLines;
}

TTempFolder::TTempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ThrowErrno("mkdtemp " + pattern);
    }
    fPath = pattern;
}

TTempFolder::~TTempFolder() {
    // With an error code remove_all reports failure without a filesystem exception, which must not
    // leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
}

std::filesystem::path TTempFolder::SubFolder(std::string_view aName) const {
    const std::filesystem::path folder = fPath / aName;
    // Reusing a name deletes what the earlier folder of that name held.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

TSleepingThread::TSleepingThread()
    : fThread([finished = fDone.get_future()] { finished.wait(); }) {}

TSleepingThread::~TSleepingThread() {
    // The thread waits on this promise, so joining before it is set would block forever.
    fDone.set_value();
    fThread.join();
}

double MeasureWriteLimit(const std::filesystem::path& aFile, std::string_view aLine,
                         std::uint64_t aLines, TLengthQuery aQuery, bool aSecondThread,
                         int aLinesPerCall) {
    std::optional<TSleepingThread> secondThread;
    if (aSecondThread) {
        secondThread.emplace();
    }
    // The lines of one call lie one after the other, as a renderer would leave them.
    const auto perCall = static_cast<std::size_t>(std::max(aLinesPerCall, 1));
    std::string block;
    for (std::size_t i = 0; i < perCall; ++i) {
        block += aLine;
    }
    std::vector<iovec> pieces(perCall);
    // Pointers are taken only once block is complete, because appending may move its storage.
    for (std::size_t i = 0; i < perCall; ++i) {
        pieces[i] = {block.data() + i * aLine.size(), aLine.size()};
    }
    const auto callBytes = static_cast<ssize_t>(block.size());
    double seconds = 0;
    {
        const TFd fd(
            ::open(aFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666));
        if (fd.Get() < 0) {
            ThrowErrno("open " + aFile.string());
        }
        struct stat info;
        // Rounds up to whole calls: 100 lines at 64 per call make 2 calls, and aLines later
        // becomes 128 so that the rate counts what was written.
        const std::uint64_t calls = (aLines + perCall - 1) / perCall;
        const TClock::time_point start = TClock::now();
        for (std::uint64_t i = 0; i < calls; ++i) {
            const ssize_t written = perCall == 1 ? ::write(fd.Get(), aLine.data(), aLine.size())
                                                 : ::writev(fd.Get(), pieces.data(), int(perCall));
            if (written != callBytes) {
                ThrowErrno("write " + aFile.string());
            }
            if (aQuery == TLengthQuery::Fstat && ::fstat(fd.Get(), &info) != 0) {
                ThrowErrno("fstat " + aFile.string());
            }
            if (aQuery == TLengthQuery::LseekEnd && ::lseek(fd.Get(), 0, SEEK_END) < 0) {
                ThrowErrno("lseek " + aFile.string());
            }
        }
        // Read before the descriptor closes, so neither the close nor the removal is timed.
        seconds = SecondsSince(start);
        aLines = calls * perCall;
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
        // Whole values print without decimals: 3 gives "3", 2.5 gives "2.500".
        if (value == static_cast<double>(static_cast<std::int64_t>(value))) {
            std::printf("RESULT %s %lld\n", name.c_str(), static_cast<long long>(value));
        } else {
            std::printf("RESULT %s %.3f\n", name.c_str(), value);
        }
    }
    std::fflush(stdout);
}

} // namespace quillon::bench
