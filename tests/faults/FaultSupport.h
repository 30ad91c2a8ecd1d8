#pragma once

// Helpers of the fault tests: a file appender that restarts without waiting five seconds and
// reports its failures, the time seam running the design's pauses fast, and readers of what
// the files hold.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/internal/LoggerThread.h"
#include "quillon/fileappender/FileAppender.h"
#include "support/FakeTime.h"
#include "support/FileTestSupport.h"

namespace quillon::test {

/// A file appender whose failures look ten seconds old, so that the worker offers the
/// restart at its first check instead of five real seconds later. It records the messages
/// whose WriteLog raised and the faults it reported, and counts the restart attempts.
class QuickRestartFileAppender : public Reporting<TQuillonFileAppender> {
public:
    using Reporting<TQuillonFileAppender>::Reporting;

    void WriteLog(const TLogItem& aLogItem) override {
        try {
            TQuillonFileAppender::WriteLog(aLogItem);
        } catch (...) {
            std::lock_guard<std::mutex> lock(fMutex);
            fFailed.push_back(aLogItem.LogMessage());
            throw;
        }
    }
    bool WriteLogs(std::span<const TLogItem* const> aLogItems, std::size_t& aWritten) override {
        try {
            return TQuillonFileAppender::WriteLogs(aLogItems, aWritten);
        } catch (...) {
            std::lock_guard<std::mutex> lock(fMutex);
            fFailed.push_back(aLogItems[aWritten]->LogMessage());
            throw;
        }
    }
    void TryToRestart(bool& Restarted) override {
        TQuillonFileAppender::TryToRestart(Restarted);
        fRestarts.fetch_add(1);
        if (Restarted) {
            fRestarted.fetch_add(1);
        }
    }
    TDateTime GetLastErrorTimeStamp() const override {
        const TDateTime stamp = TQuillonFileAppender::GetLastErrorTimeStamp();
        return stamp != 0 ? stamp - 10.0 / 86400.0 : stamp;
    }

    std::vector<std::string> FailedMessages() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fFailed;
    }
    std::size_t FailedWrites() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fFailed.size();
    }
    int RestartAttempts() const noexcept { return fRestarts.load(); }
    int Restarts() const noexcept { return fRestarted.load(); }

private:
    mutable std::mutex fMutex;
    std::vector<std::string> fFailed;
    std::atomic<int> fRestarts{0};
    std::atomic<int> fRestarted{0};
};

/// The time seam with every pause of the design 500 times shorter (the worker's 500 ms pause
/// lasts 1 ms; pauses under 500 ms only yield), so that retries and restart cycles run in
/// their real order, only faster. OnFirstPause injects a fault at an exact point of a file
/// operation.
class FastSleep : public FakeTime {
public:
    FastSleep() { RunSleepsAtFraction(500); }
};

inline bool IsMarkerLine(std::string_view aLine) {
    return aLine.starts_with("#[ROTATE LOG ") || aLine.starts_with("#[START LOG ");
}

/// What a test logged, tag by tag, in order.
class LoggedRows {
public:
    void Info(ILogWriter& aLog, const std::string& aTag, const std::string& aMessage) {
        aLog.Info(aMessage, aTag);
        fRows[aTag].push_back(aMessage);
        fAll.push_back(aMessage);
    }
    const std::vector<std::string>& Of(const std::string& aTag) { return fRows[aTag]; }
    const std::vector<std::string>& All() const noexcept { return fAll; }

private:
    std::map<std::string, std::vector<std::string>> fRows;
    std::vector<std::string> fAll;
};

/// Logs numbered rows ("<prefix> <n>"), one a millisecond and taking the tags in turn, until
/// aDone holds; false when it still does not after 20 s.
template <class P>
bool LogUntil(ILogWriter& aLog, LoggedRows& aRows, const std::vector<std::string>& aTags,
              const std::string& aPrefix, P aDone) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int n = 0; !aDone(); ++n) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        aRows.Info(aLog, aTags[static_cast<std::size_t>(n) % aTags.size()],
                   aPrefix + " " + std::to_string(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// Checks that aFound is a subsequence of aLogged: every line a whole logged row, none twice,
/// in the order logged. Returns the rows of aLogged that are missing, or a description of the
/// first line that breaks the rule, prefixed with "unexpected: ".
inline std::vector<std::string> MissingRows(const std::vector<std::string>& aLogged,
                                            const std::vector<std::string>& aFound) {
    std::vector<std::string> missing;
    std::size_t next = 0;
    for (const std::string& line : aFound) {
        std::size_t at = next;
        while (at < aLogged.size() && aLogged[at] != line) {
            ++at;
        }
        if (at == aLogged.size()) {
            return {"unexpected: " + line.substr(0, 200)};
        }
        missing.insert(missing.end(), aLogged.begin() + static_cast<std::ptrdiff_t>(next),
                       aLogged.begin() + static_cast<std::ptrdiff_t>(at));
        next = at + 1;
    }
    missing.insert(missing.end(), aLogged.begin() + static_cast<std::ptrdiff_t>(next),
                   aLogged.end());
    return missing;
}

} // namespace quillon::test
