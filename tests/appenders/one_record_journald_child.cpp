// Run by the one-record test once a private journald runs: sends every hostile value as one
// entry through the journald appender, then "end". Exit 0 when all went out.

#include <cstdio>

#include "HostileValues.h"
#include "quillon/appenders/JournaldAppender.h"

int main() {
    using namespace quillon;
    try {
        TQuillonJournaldAppender appender("quillon-onerec");
        appender.Setup();
        for (const test::THostileValue& value : test::HostileValues()) {
            appender.WriteLog(test::HostileItem(value));
        }
        appender.WriteLog(TLogItem(TLogType::Info, "end", "END"));
        appender.TearDown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
