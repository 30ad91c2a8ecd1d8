/*
 * Sends text to the Windows event log through a registered source. Open replaces the source held
 * before, Report needs a successful Open first, and Close may be repeated, since a null fHandle
 * marks the closed state. A failed registration or report raises EInOutError with an errno value.
 */
#include "quillon/platform/EventLog.h"

#include <windows.h>

#include <cerrno>

#include "quillon/platform/Exceptions.h"
#include "quillon/platform/windows/Win32Error.h"
#include "quillon/platform/windows/Win32Text.h"

namespace quillon::platform {

namespace {

[[noreturn]] void RaiseLastError(const std::string& aWhat) {
    const DWORD error = ::GetLastError();
    throw EInOutError(aWhat + ": " + Win32ErrorMessage(error), ErrnoOfWin32Error(error));
}

WORD EventTypeOf(TEventLogType aType) noexcept {
    switch (aType) {
    case TEventLogType::Error:
        return EVENTLOG_ERROR_TYPE;
    case TEventLogType::Warning:
        return EVENTLOG_WARNING_TYPE;
    case TEventLogType::Information:
        break;
    }
    // Information leaves the switch to land here, as would a value outside the enumeration.
    return EVENTLOG_INFORMATION_TYPE;
}

} // namespace

void TEventLogSource::Open(const std::string& aSourceName) {
    Close();
    HANDLE handle = ::RegisterEventSourceW(nullptr, Widen(aSourceName).c_str());
    if (handle == nullptr) {
        RaiseLastError("Cannot register the event source \"" + aSourceName + "\"");
    }
    fHandle = handle;
    fName = aSourceName;
}

void TEventLogSource::Close() noexcept {
    if (fHandle != nullptr) {
        ::DeregisterEventSource(fHandle);
        fHandle = nullptr;
    }
}

void TEventLogSource::Report(TEventLogType aType, std::string_view aText) {
    if (fHandle == nullptr) {
        throw EInOutError("The event source \"" + fName + "\" is not registered", EBADF);
    }
    std::wstring text = Widen(aText);
    if (text.size() > cEventLogMaxText) {
        // Lengths count UTF-16 units. If text[cut] is a low half, its high half sits at cut - 1
        // and would end the text alone, so one unit more is dropped.
        std::size_t cut = cEventLogMaxText;
        // Not between the two halves of a surrogate pair.
        if (text[cut] >= 0xDC00 && text[cut] <= 0xDFFF) {
            --cut;
        }
        text.resize(cut);
    }
    const wchar_t* strings[] = {text.c_str()};
    if (::ReportEventW(fHandle, EventTypeOf(aType), 0, 0, nullptr, 1, 0, strings, nullptr) == 0) {
        RaiseLastError("Cannot report an event through the source \"" + fName + "\"");
    }
}

} // namespace quillon::platform
