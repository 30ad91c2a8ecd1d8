#pragma once

// The Windows Event Log as an output: an event source registered under a name, and events
// reported through it (RegisterEventSourceW, ReportEventW, DeregisterEventSource). Windows
// only.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::platform {

enum class TEventLogType : std::uint8_t { Error, Warning, Information };

/// The longest text of one event in UTF-16 code units (ReportEventW's limit for a string);
/// a longer text is cut there, at a character boundary.
inline constexpr std::size_t cEventLogMaxText = 31839;

/// One registered event source of the local computer. Not thread-safe.
class TEventLogSource {
public:
    TEventLogSource() noexcept = default;
    ~TEventLogSource() { Close(); }
    TEventLogSource(const TEventLogSource&) = delete;
    TEventLogSource& operator=(const TEventLogSource&) = delete;

    /// Registers aSourceName (UTF-8); raises EInOutError naming it and the system's reason.
    void Open(const std::string& aSourceName);
    /// Deregisters the source; nothing when it is not open.
    void Close() noexcept;
    bool IsOpen() const noexcept { return fHandle != nullptr; }
    /// Reports one event of aType whose only string is aText (valid UTF-8, cut to
    /// cEventLogMaxText). Raises EInOutError when the source is not open or the system
    /// refuses the event.
    void Report(TEventLogType aType, std::string_view aText);

private:
    void* fHandle = nullptr; ///< the HANDLE of RegisterEventSourceW
    std::string fName;
};

} // namespace quillon::platform
