// Run by the one-record test once a private journald runs: sends every hostile value as one
// entry through the journald appender, then "end"; then the same through the syslog appender
// to journald's syslog socket, as a local daemon takes it. Exit 0 when all went out.

#include <cstdio>

#include "HostileValues.h"
#include "quillon/appenders/JournaldAppender.h"
#include "quillon/appenders/SyslogAppender.h"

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

        TSyslogAppenderOptions options;
        options.Transport = TSyslogTransport::Local;
        options.LocalPath = "/run/systemd/journal/dev-log";
        options.Format = TSyslogFormat::Rfc3164;
        options.AppName = "quillon-onerec-syslog";
        TQuillonSyslogAppender syslog(options);
        syslog.Setup();
        for (const test::THostileValue& value : test::HostileValues()) {
            syslog.WriteLog(test::HostileItem(value));
        }
        syslog.WriteLog(TLogItem(TLogType::Info, "end", "END"));
        syslog.TearDown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
