// Run by the journald fields test once a private journald runs:
//   journald_fields_child LINE_FILE
// Logs two rows through the front end (one with fields, one without) and writes the line
// of the first to LINE_FILE. Exit 0 when both were written.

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
    const int line = __LINE__ + 1;
    QUILLON_WARN(log, "order {} paid", 42, Field("order", 42), Field("Paid-By", "ann\nsmith"),
                 Field("message", "clash"), Field("_trusted", "no"), Field("9lives", 9));
    log.info("no extras");
    writer->Flush();
    std::ofstream(argv[1]) << line << "\n";
    return 0;
}
