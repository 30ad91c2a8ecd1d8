#pragma once

// What the file fault tests' child processes do: writers of one rotating file name, and a
// writer of long rows that the test kills. Forked children run it on POSIX; on Windows the
// program file_fault_child (file_fault_child_windows.cpp) does, with these arguments:
//
//   rows FOLDER WRITER COUNT KB   COUNT rows "<WRITER> <n> ..." of tag T into the files
//                                 "T <n>.log" of FOLDER, rotated at KB kilobytes
//   long FOLDER                   rows of 4 MB into FOLDER/T.log, until it is killed

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FaultSupport.h"
#include "quillon/runtime/Encoding.h"

namespace quillon::test {

/// A row of 100 characters: with a 1 KB limit about ten of them fill a file.
inline std::string Row(const std::string& aWriter, int aNumber) {
    std::string row = aWriter + " " + std::to_string(aNumber) + " ";
    row.resize(100, '.');
    return row;
}

inline std::shared_ptr<QuickRestartFileAppender> RotatingAppender(const std::string& aFolder,
                                                                  int aMaxKB = 1) {
    return std::make_shared<QuickRestartFileAppender>(1000, aMaxKB, aFolder, TFileAppenderOptions{},
                                                      "%2:s %1:d.log", "%3:s",
                                                      &platform::TEncoding::UTF8());
}

/// Logs aCount rows of one writer ("<aWriter> <n> ...") with the tag T, all handed over at
/// once; aReports gets what the appender reported and the rows that failed.
inline void LogRows(const std::string& aFolder, const std::string& aWriter, int aCount,
                    std::vector<std::string>* aReports = nullptr, int aMaxKB = 1) {
    auto appender = RotatingAppender(aFolder, aMaxKB);
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        for (int n = 0; n < aCount; ++n) {
            log->Info(Row(aWriter, n), "T");
        }
    }
    if (aReports != nullptr) {
        *aReports = appender->Reports();
        for (const std::string& failed : appender->FailedMessages()) {
            aReports->push_back("failed: " + failed);
        }
    }
}

/// The row of the killed writer: many pages, so that a kill can cut it.
inline const std::string& LongRow() {
    static const std::string row(std::size_t{4} << 20, 'x');
    return row;
}

/// Writes long rows straight through a file appender (no worker thread) until killed.
[[noreturn]] inline void WriteLongRowsUntilKilled(const std::string& aFolder) {
    TQuillonFileAppender appender(10, 1 << 20, aFolder, TFileAppenderOptions{}, "%2:s.log", "%3:s",
                                  &platform::TEncoding::UTF8());
    appender.Setup();
    for (;;) {
        appender.WriteLog(TLogItem(TLogType::Info, LongRow(), "T"));
    }
}

/// Runs the body that aArgs name (see above); raises when it reported anything or failed.
inline void RunFileFaultChild(const std::vector<std::string>& aArgs) {
    if (aArgs.size() == 5 && aArgs[0] == "rows") {
        std::vector<std::string> reports;
        LogRows(aArgs[1], aArgs[2], std::stoi(aArgs[3]), &reports, std::stoi(aArgs[4]));
        if (!reports.empty()) {
            throw std::runtime_error(reports.front());
        }
    } else if (aArgs.size() == 2 && aArgs[0] == "long") {
        WriteLongRowsUntilKilled(aArgs[1]);
    } else {
        throw std::invalid_argument("usage: rows FOLDER WRITER COUNT KB | long FOLDER");
    }
}

} // namespace quillon::test
