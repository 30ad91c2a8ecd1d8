// Rotation by time and by size with compressed backups under load: four threads log
// through a writer while the clock runs an hour every 5 ms, and every row must come back
// exactly once, in each thread's order, whole, from files framed by their markers.
// (An hour every 5 ms: a new period every few hundred rows.)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

#include "quillon/fileappender/FileAppender.h"
#include "quillon/platform/Clock.h"
#include "support/FakeTime.h"
#include "support/FileTestSupport.h"

namespace quillon {
namespace {

constexpr int cThreads = 4;
constexpr int cDefaultMessages = 20000;
// The highest number that fits the two digits of the file name layout below.
constexpr int cBackups = 99;
constexpr std::int64_t cSimulatedPerReal = 720'000; // an hour every 5 ms

// Takes a tenth of the variable, so 250000 gives 25000 messages per thread. Unset, zero or
// non-numeric text falls back to the default.
int MessagesPerThread() {
    const char* text = std::getenv("QUILLON_STRESS_MESSAGES");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value / 10 : cDefaultMessages;
}

/// Wall time that runs cSimulatedPerReal times faster than the real one; sleeps and the
/// monotonic clock stay real.
class FastClock : public platform::ITimeSource {
public:
    void Sleep(std::uint32_t aMilliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(aMilliseconds));
    }
    // Returns days, cut to whole milliseconds. After 5 ms real time, 5000 microseconds become 5.0
    // * 720000 = 3600000 ms, so the clock reads 23:00. Threads may call it without a lock because
    // both start fields stay unchanged after construction.
    TDateTime Now() override {
        const auto real = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - fStart)
                              .count();
        const double simulatedMs = static_cast<double>(real) / 1000.0 * cSimulatedPerReal;
        const double ms = std::floor(fStartMs + simulatedMs);
        return ms / 86'400'000.0;
    }
    platform::TMonotonicClock::time_point MonotonicNow() override {
        return platform::TMonotonicClock::now();
    }

private:
    std::chrono::steady_clock::time_point fStart = std::chrono::steady_clock::now();
    // Starting at 22:00 takes the run over midnight after about 10 ms, so the periods change their
    // date as well as their hour.
    double fStartMs = platform::EncodeDateTime(2024, 3, 5, 22, 0, 0, 0) * 86'400'000.0;
};

// Built from its two arguments alone, so the reader can rebuild the expected row from the numbers
// it parses. Thread 1, number 3 gives "w1 #3 ===|"; the filler runs from 0 to 39 characters and
// the bar shows where it ends.
std::string Message(int aThread, int aNumber) {
    return "w" + std::to_string(aThread) + " #" + std::to_string(aNumber) + " " +
           std::string(static_cast<std::size_t>(aNumber % 40), '=') + "|";
}

// A failure returns a text without a line end, which the test then counts as torn.
std::string Gunzip(const std::string& aPath) {
    gzFile file = gzopen(aPath.c_str(), "rb");
    std::string text;
    if (file == nullptr) {
        return "<not gzip>";
    }
    char buffer[65536];
    int got;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // A negative count from gzread is an error, and then the part already unpacked is discarded.
    const bool whole = got == 0 && gzeof(file) != 0;
    gzclose(file);
    return whole ? text : "<not gzip>";
}

bool IsMarker(std::string_view aLine, std::string_view aKind) {
    return aLine.starts_with("#[" + std::string(aKind) + " LOG ") && aLine.ends_with("]");
}

TEST(Stress, TimeRotationWithCompressionLosesDuplicatesReordersAndTearsNothing) {
    test::TempFolder folder;
    // Made before the settings change and destroyed after the writer's block, so the previous
    // queue sizes and time source come back only when logging has ended.
    test::ProcessSettings settings;
    // Room for more than the default 4 * 20000 rows, so the loggers can outrun the writer. Nothing
    // catches an exception in the threads below, and one escaping would end the process.
    settings.MainQueueSize(1'000'000).AppenderQueueSize(1'000'000);
    platform::SetTimeSource(std::make_shared<FastClock>());
    const int messages = MessagesPerThread();
    {
        // Files rotate at 16 KB or at a new hour. The name holds tag, period and number; the row
        // format holds only the message, so a line can be compared directly with Message().
        auto appender = std::make_shared<TQuillonFileAppender>(
            cBackups, 16, folder.Path(), TFileAppenderOptions{}, "%2:s %3:s %1:2.2d.log", "%3:s",
            &platform::TEncoding::UTF8(), TFileAppenderSettings().RotateHourly().CompressBackups());
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        std::vector<std::thread> threads;
        for (int t = 0; t < cThreads; ++t) {
            // The writer is captured by reference, which holds because the threads are joined
            // before it leaves its block; t changes with the loop and must be copied.
            threads.emplace_back([&log, t, messages] {
                for (int n = 0; n < messages; ++n) {
                    log->Info(Message(t, n), "S");
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    } // releasing the writer writes every row and waits for the compressions

    // period -> number -> path
    std::map<std::string, std::map<int, std::string>, std::less<>> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        const std::string name = entry.path().filename().string();
        char period[16];
        int number = -1;
        // The count covers only the two conversions, not the text after them, so the ending is
        // checked separately below.
        ASSERT_EQ(std::sscanf(name.c_str(), "S %10s %2d.log", period, &number), 2) << name;
        const bool compressed = name.ends_with(".log.gz");
        ASSERT_TRUE(compressed || name.ends_with(".log")) << name;
        // Number 0 is the file last written in its period and stays plain; every higher number
        // must be compressed.
        ASSERT_EQ(compressed, number != 0) << "a backup left uncompressed: " << name;
        ASSERT_TRUE(files[period].emplace(number, entry.path().string()).second) << name;
    }
    ASSERT_GE(files.size(), 3u) << "the clock should have passed several hours";

    std::string gzipped;
    // The number each thread's next row must carry, kept across all files.
    std::vector<int> next(cThreads, 0);
    std::int64_t misframed = 0;
    std::int64_t torn = 0;
    std::int64_t rotations = 0;
    std::size_t fileIndex = 0;
    std::size_t fileCount = 0;
    // The total is needed up front, because only the very last file may lack a closing marker.
    for (const auto& [period, numbers] : files) {
        fileCount += numbers.size();
    }
    for (const auto& [period, numbers] : files) {
        // Within a period the highest number is the oldest file, so walking backwards reads the
        // rows in the order they were written.
        for (auto it = numbers.rbegin(); it != numbers.rend(); ++it, ++fileIndex) {
            const std::string& path = it->second;
            std::string text = path.ends_with(".gz") ? Gunzip(path) : test::ReadBytes(path);
            if (path.ends_with(".gz")) {
                // Quoted because the file names contain spaces.
                gzipped += " '" + path + "'";
            }
            if (text.starts_with("\xEF\xBB\xBF")) {
                text.erase(0, 3);
            }
            if (!text.empty() && !text.ends_with("\r\n")) {
                ++torn;
            }
            std::vector<std::string> lines;
            // A closing line end adds no empty line: "a\r\nb\r\n" gives "a" and "b". An unfinished
            // last line is still kept.
            for (std::size_t start = 0; start < text.size();) {
                std::size_t end = text.find("\r\n", start);
                end = end == std::string::npos ? text.size() : end;
                lines.push_back(text.substr(start, end - start));
                start = end + 2;
            }
            const bool firstFile = fileIndex == 0;
            const bool lastFile = fileIndex + 1 == fileCount;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const std::string& line = lines[i];
                // Every file but the first opens with START, and every file but the last closes
                // with ROTATE. A marker anywhere else falls through to the row check and counts as
                // torn.
                if (i == 0 && !firstFile) {
                    misframed += IsMarker(line, "START") ? 0 : 1;
                    continue;
                }
                if (i + 1 == lines.size() && !lastFile) {
                    misframed += IsMarker(line, "ROTATE") ? 0 : 1;
                    ++rotations;
                    continue;
                }
                int thread = -1;
                int number = -1;
                // The parse reads only the two leading numbers; comparing the whole line finds
                // damage behind them. "w1 #3 ==|" parses but lacks one filler character.
                if (std::sscanf(line.c_str(), "w%d #%d", &thread, &number) != 2 || thread < 0 ||
                    thread >= cThreads || line != Message(thread, number)) {
                    ++torn;
                    continue;
                }
                EXPECT_EQ(number, next[static_cast<std::size_t>(thread)])
                    << "thread " << thread << " in " << path;
                // Set from the row rather than incremented, so one gap is reported once: expecting
                // 7 and reading 9 fails, then 10 is expected.
                next[static_cast<std::size_t>(thread)] = number + 1;
            }
        }
    }
    // gzread passes uncompressed bytes through unchanged, so this run of the gzip tool is what
    // checks the format itself.
    EXPECT_EQ(std::system(("gzip -t" + gzipped).c_str()), 0) << "gzip -t refuses a backup";
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(misframed, 0);
    // Finds rows missing at a thread's end, where no later row would reveal the gap.
    EXPECT_EQ(next, std::vector<int>(cThreads, messages));
    // Every new period began with a rotation (how many by size depends on the machine's pace).
    EXPECT_GE(rotations + 1, static_cast<std::int64_t>(files.size()));
}

} // namespace
} // namespace quillon
