// Run by the journald test inside its own mount namespace, before journald is up:
//   journald_child READY_FILE GO_FILE
// Fails one row while there is no journal, writes "PID TID" to READY_FILE, waits for
// GO_FILE (journald now runs), restarts (which reports the lost row), then logs one row
// with a fixed time stamp and one row per case through a writer. Exit 0 when every step
// went as expected.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "quillon/appenders/JournaldAppender.h"
#include "quillon/platform/Process.h"

int main(int argc, char** argv) {
    using namespace quillon;
    if (argc != 3) {
        return 2;
    }
    auto appender = std::make_shared<TQuillonJournaldAppender>("quillon-jtest");
    appender->Setup();
    try {
        appender->WriteLog(TLogItem(TLogType::Info, "lost", "GAP"));
        std::fprintf(stderr, "a row went out with no journal running\n");
        return 3;
    } catch (const platform::EInOutError&) {
    }
    // Two rows that the full queue turned away meanwhile, as the logger thread tells it.
    appender->RowsNotQueued(2);
    bool restarted = false;
    appender->TryToRestart(restarted);
    if (restarted) {
        std::fprintf(stderr, "restarted with no journal running\n");
        return 4;
    }
    std::ofstream(argv[1]) << platform::CurrentProcessId() << " " << platform::CurrentThreadId()
                           << "\n";
    for (int i = 0; i < 300 && access(argv[2], F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    appender->TryToRestart(restarted);
    if (!restarted) {
        std::fprintf(stderr, "no restart with the journal running\n");
        return 5;
    }
    appender->WriteLog(TLogItem(TLogType::Warning, "fixed time", "FIXED",
                                platform::EncodeDateTime(2024, 3, 5, 14, 7, 9, 45), 77));
    appender->TearDown();

    auto log = BuildLogWriter({std::make_shared<TQuillonJournaldAppender>("quillon-jtest")});
    log->Debug("debug row", "J1");
    log->Info("info row", "with space");
    log->Warn("line one\nline two", "q\"uote [br]");
    log->Error("Grüße \xFF", "Grüße");
    log->Info("empty tag", "");
    return 0;
}
