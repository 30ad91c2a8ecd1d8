// Links the journald appender from an installed Quillon: a static library brings its
// libsystemd dependency through the package files.
#include "quillon/appenders/JournaldAppender.h"

int main() {
    quillon::TQuillonJournaldAppender appender("consumer");
    return appender.SyslogIdentifier() == "consumer" ? 0 : 1;
}
