// A file that rotates every day at 02:30 local time; the days before are its backups
// (logs/daily.1.txt is yesterday's).
#include "quillon/log/Log.h"

int main() {
    auto log = quillon::daily_logger("daily", "logs/daily.txt", 2, 30);
    log.info("a row of today");
    return 0;
}
