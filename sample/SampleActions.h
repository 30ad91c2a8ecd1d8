#pragma once

// What the sample's six buttons do, free of any window, so that the window and the headless
// runs press the same buttons. Every message goes through a freshly fetched Log() and is
// skipped when there is no writer.

#include <optional>
#include <string_view>
#include <vector>

namespace quillon::sample {

/// Two Debug messages, tags "TAG1" then "TAG2".
void Button1Click();
/// Two Info messages, tags "TAG1" then "TAG2".
void Button2Click();
/// Two Warning messages, tags "TAG1" then "TAG2".
void Button3Click();
/// Two Error messages, tags "TAG1" then "TAG2".
void Button4Click();
/// Starts four threads and returns at once. Each thread logs 200 passes of Debug, Info,
/// Warning and Error, "log message <time of day> ThreadID: <its thread id>", tag
/// "MULTITHREADING". A thread ends early when the writer is gone or a log call raises.
void Button5Click();
/// 2000 Debug messages "This is debug message Nr. 1" to "... Nr. 2000", empty tag.
void Button6Click();

/// Calls the click action of button 1 to 6; std::out_of_range for any other number.
void PressButton(int aButton);

/// The number of threads started by Button5Click that have not ended yet.
int RunningButton5Threads() noexcept;
/// Waits until every thread started by Button5Click has ended.
void WaitForButton5Threads() noexcept;

/// Reads a press list: button numbers 1 to 6 separated by commas, e.g. "1,2,5,6". Nothing
/// for an empty list, an empty item or anything but those digits.
std::optional<std::vector<int>> ParseButtonList(std::string_view aList);

} // namespace quillon::sample
