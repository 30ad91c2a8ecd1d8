#pragma once

// The sample's one process-wide log writer.
//
//   int main() {
//       quillon::sample::TQuillonConfig config; // builds the writer
//       if (auto log = quillon::sample::Log()) {
//           log->Info("started", "MAIN");
//       }
//   } // releases it: everything logged is written
//
// The writer has a single file appender writing every tag into one file two levels above the
// current directory, named "<program> 00 <start-up stamp>" (the stamp is the 17-digit local
// time "yyyymmddhhnnsszzz" of the initialization), 10000 KB per file, 90 backups.

#include <memory>
#include <string>

#include "quillon/core/Quillon.h"

namespace quillon::sample {

/// The process-wide writer: empty before InitializeQuillonConfig and after
/// FinalizeQuillonConfig. Callable from any thread at any time. Fetch it anew for every
/// message and skip the message when it is empty.
std::shared_ptr<ILogWriter> Log();

/// Builds the writer (its threads start at once). Raises std::logic_error while a writer
/// exists; after a finalization it builds a new one with a new stamp.
void InitializeQuillonConfig();

/// Empties Log(), then waits until no other thread holds the writer it handed out, then
/// releases it, which writes what is queued and closes the files. Does nothing when there
/// is no writer.
void FinalizeQuillonConfig() noexcept;

/// The path of the current log file as the appender names it (relative to the current
/// directory); empty when there is no writer.
std::string CurrentLogFileName();

/// Initialization for the lifetime of a scope, with an explicit early Release.
class TQuillonConfig {
public:
    TQuillonConfig() { InitializeQuillonConfig(); }
    ~TQuillonConfig() { Release(); }
    TQuillonConfig(const TQuillonConfig&) = delete;
    TQuillonConfig& operator=(const TQuillonConfig&) = delete;

    /// FinalizeQuillonConfig, once.
    void Release() noexcept {
        if (!fReleased) {
            fReleased = true;
            FinalizeQuillonConfig();
        }
    }

private:
    bool fReleased = false;
};

} // namespace quillon::sample
