// quillon-sample: the window with six logging buttons, or the same buttons pressed headless.
//
//   quillon-sample                  opens the window
//   quillon-sample --press 1,2,5,6  presses buttons without a window, prints the log file

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quillon/platform/Path.h"
#include "sample/QuillonConfig.h"
#include "sample/SampleActions.h"

#ifdef QUILLON_SAMPLE_WITH_WINDOW
#include <QApplication>

#include "sample/MainFormU.h"
#endif

namespace {

using namespace quillon::sample;

constexpr std::string_view cUsage =
    "Usage: quillon-sample [--press LIST | --help]\n"
    "  (no arguments)  open the window with the six buttons\n"
    "  --press LIST    no window: press the buttons of LIST in that order, then wait for the\n"
    "                  threads of button 5 and print the path of the log file, e.g.\n"
    "                  --press 1,2,3,4,5,6\n"
    "                  (1 DEBUG, 2 INFO, 3 WARNING, 4 ERROR, 5 Multithread logging, 6 2000 Info)\n"
    "  --help          show this text\n"
    "The log file is \"quillon-sample 00 <start-up time>\" two levels above the current\n"
    "directory.\n";

constexpr std::string_view cHeadlessHint =
    "Run it without a window instead: quillon-sample --press 1,2,3,4,5,6\n";

// Returns 2, the exit status shared by a wrong command line and a window that cannot be opened; 1
// means that a headless button press raised. The text goes to stderr, which leaves stdout to the
// log path and the requested help.
int UsageError(std::string_view aProblem) {
    std::cerr << "quillon-sample: " << aProblem << "\n" << cUsage;
    return 2;
}

// weakly_canonical accepts a path whose last parts do not exist, and with an error_code it reports
// file system errors there instead of throwing. On such an error the path is returned as it came.
std::string AbsolutePath(const std::string& aPath) {
    std::error_code error;
    std::filesystem::path path =
        std::filesystem::weakly_canonical(quillon::platform::NativePath(aPath), error);
    return error ? aPath : path.string();
}

int RunHeadless(const std::vector<int>& aButtons) {
    TQuillonConfig config;
    bool allPressed = true;
    // A press that raises is reported and the remaining buttons are still pressed; the failure
    // shows in the exit status.
    for (int button : aButtons) {
        try {
            PressButton(button);
        } catch (const std::exception& e) {
            std::cerr << "quillon-sample: button " << button << ": " << e.what() << "\n";
            allPressed = false;
        }
    }
    // Must come before the release: a button 5 thread stops at its next message once the writer is
    // gone, so releasing first would cut its 800 messages short.
    WaitForButton5Threads();
    // Read while the writer exists, because the release clears the name. It is printed only after
    // the release, when the queued messages have been written.
    const std::string logFile = AbsolutePath(CurrentLogFileName());
    config.Release();
    std::cout << logFile << "\n";
    return allPressed ? 0 : 1;
}

#ifdef QUILLON_SAMPLE_WITH_WINDOW
// A variable set to an empty text counts as unset. QT_QPA_PLATFORM is enough by itself, since a
// value such as "offscreen" lets Qt run without a display.
bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}
#endif

int RunWindow(int argc, char** argv) {
#ifdef QUILLON_SAMPLE_WITH_WINDOW
    // Tested before QApplication is built, because Qt aborts the process when it cannot initialize
    // a platform plugin.
    if (!HasDisplay()) {
        std::cerr << "quillon-sample: there is no display to open the window on (none of "
                     "DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM is set).\n"
                  << cHeadlessHint;
        return 2;
    }
    QApplication app(argc, argv);
    TQuillonConfig config; // the writer exists before the window
    TMainForm form;
    form.show();
    const int result = app.exec();
    config.Release(); // after the loop, while the window still exists
    // Threads of button 5 end at their next message now; let them finish before exit.
    WaitForButton5Threads();
    return result;
#else
    (void)argc;
    (void)argv;
    std::cerr << "quillon-sample: this build has no window (Qt 6 Widgets was not found when "
                 "it was configured).\n"
              << cHeadlessHint;
    return 2;
#endif
}

} // namespace

int main(int argc, char** argv) {
    // Leaves out the program name. The views point into argv, which lasts as long as the process.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        return RunWindow(argc, argv);
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << cUsage;
        return 0;
    }
    if (args[0] == "--press") {
        if (args.size() != 2) {
            return UsageError("--press takes one list of buttons");
        }
        // Parsed before RunHeadless builds the writer, so a bad list such as "1,,2" ends in the
        // usage text without starting a log.
        const auto buttons = ParseButtonList(args[1]);
        if (!buttons) {
            return UsageError("not a list of buttons 1 to 6 separated by commas: '" +
                              std::string(args[1]) + "'");
        }
        return RunHeadless(*buttons);
    }
    return UsageError("unknown argument '" + std::string(args[0]) + "'");
}
