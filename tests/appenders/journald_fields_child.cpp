// Run by the journald fields test once a private journald runs:
//   journald_fields_child LINE_FILE
// Logs two rows through the front end (one with fields, one without) and writes the first
// and the last line of the first call to LINE_FILE. Exit 0 when both were written.

#include <fstream>

#include "quillon/appenders/JournaldAppender.h"
#include "quillon/log/Log.h"

int main(int argc, char** argv) {
    using namespace quillon;
    if (argc != 2) {
        return 2;
    }
    auto writer = BuildLogWriter({std::make_shared<TQuillonJournaldAppender>("quillon-ftest")});
    Logger log = MakeLogger(writer, "SHOP");
    const int first = __LINE__ + 1;
    QUILLON_WARN(log, "order {} paid", 42, Field("order", 42), Field("Paid-By", "ann\nsmith"),
                 Field("message", "clash"), Field("_trusted", "no"), Field("9lives", 9));
    const int last = __LINE__ - 1;
    log.info("no extras");
    writer->Flush();
    std::ofstream(argv[1]) << first << " " << last << "\n";
    return 0;
}
