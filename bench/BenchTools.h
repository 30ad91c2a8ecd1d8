#pragma once

// Measuring tools of the comparison benchmark: clocks, CPU time, latency percentiles, heap
// use, resident memory, row counts, a temporary folder, the system's own write limits and
// the report.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillon::bench {

using TClock = std::chrono::steady_clock;

inline double SecondsSince(TClock::time_point aStart) {
    return std::chrono::duration<double>(TClock::now() - aStart).count();
}

/// The median of aValues (the mean of the middle two of an even count); 0 when empty.
double Median(std::vector<double> aValues);

/// Closes a file descriptor when it goes out of scope.
class TFd {
public:
    explicit TFd(int aFd) noexcept : fFd(aFd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd();
    int Get() const noexcept { return fFd; }

private:
    int fFd;
};

/// CPU seconds that every thread of the process has used so far, ended threads included.
double ProcessCpuSeconds() noexcept;

/// Percentiles of a set of call durations in nanoseconds.
struct TLatencySummary {
    std::uint64_t P50 = 0;
    std::uint64_t P99 = 0;
    std::uint64_t P999 = 0;
    std::uint64_t Max = 0;
    std::size_t Count = 0;
};
/// Sorts aNanoseconds in place.
TLatencySummary Summarize(std::vector<std::uint32_t>& aNanoseconds);

/// Bytes the allocator has handed out and not got back, over every arena; -1 when the C
/// library cannot tell (only glibc can).
std::int64_t HeapInUse() noexcept;

/// The resident set of the process and its peak since the last ResetPeakResident, in bytes;
/// -1 when the system cannot tell.
std::int64_t ResidentBytes() noexcept;
std::int64_t PeakResidentBytes() noexcept;
/// Hands the heap's free memory back to the system, then lowers the peak to what is resident
/// now; false when the system does not offer it.
bool ResetPeakResident() noexcept;

/// Number of line ends ('\n') in a file; 0 for a missing file.
std::uint64_t CountLines(const std::filesystem::path& aFile);

/// Lines in every file of a folder that are not rotation markers ("#[ROTATE LOG ...",
/// "#[START LOG ..."), and the number of files.
std::uint64_t CountRows(const std::filesystem::path& aFolder, std::uint64_t* aFiles = nullptr);

/// Waits until a file that is being written holds aLines line ends, reading only what was
/// added since the last look. False when the count stopped growing for aStall first.
bool WaitForLines(const std::filesystem::path& aFile, std::uint64_t aLines,
                  std::chrono::milliseconds aStall);

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TTempFolder {
public:
    TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    ~TTempFolder();

    const std::filesystem::path& Path() const noexcept { return fPath; }
    /// A new, empty sub-folder.
    std::filesystem::path SubFolder(std::string_view aName) const;

private:
    std::filesystem::path fPath;
};

/// A second thread that sleeps while it lives, so that the process counts as multi-threaded
/// (the kernel then counts references on every file call and locks the file position).
class TSleepingThread {
public:
    TSleepingThread();
    TSleepingThread(const TSleepingThread&) = delete;
    TSleepingThread& operator=(const TSleepingThread&) = delete;
    ~TSleepingThread();

private:
    std::promise<void> fDone;
    std::thread fThread;
};

/// How the file's length is asked after each line.
enum class TLengthQuery { None, Fstat, LseekEnd };

/// Lines per second that the system takes when every aLinesPerCall lines are one call (write()
/// for one line, writev() of that many lines otherwise) to a file opened for appending, each
/// call followed by the length query. With aSecondThread a TSleepingThread lives meanwhile:
/// the cost that every multi-threaded writer pays.
double MeasureWriteLimit(const std::filesystem::path& aFile, std::string_view aLine,
                         std::uint64_t aLines, TLengthQuery aQuery, bool aSecondThread = false,
                         int aLinesPerCall = 1);

/// Collects the table and the machine-readable "RESULT name value" lines printed last.
class TReport {
public:
    void Section(std::string_view aTitle);
    void Line(std::string aText);
    void Result(std::string aName, double aValue);
    /// Prints every RESULT line, in the order they were given.
    void PrintResults() const;

private:
    std::vector<std::pair<std::string, double>> fResults;
};

} // namespace quillon::bench
