# One interface in quillon/platform/ (the system layer) and quillon/runtime/ (the text and time
# runtime), one source per system where the systems differ: the POSIX ones in posix/, the
# Windows ones in windows/.
if(WIN32)
    set(QUILLON_SYSTEM_LIBRARIES synchronization) # WaitOnAddress
    list(APPEND QUILLON_SOURCES
        quillon/platform/windows/AltSignalStack.cpp
        quillon/platform/windows/AtomicWait.cpp
        quillon/platform/windows/Descriptor.cpp
        quillon/platform/windows/File.cpp
        quillon/platform/windows/FileStream.cpp
        quillon/platform/windows/LocalTime.cpp
        quillon/platform/windows/Path.cpp
        quillon/platform/windows/Process.cpp
        quillon/platform/windows/Signals.cpp
        quillon/platform/windows/StandardError.cpp
        quillon/platform/windows/ThreadOwned.cpp
        quillon/platform/windows/Win32Error.cpp
        quillon/platform/windows/Win32Text.cpp
        quillon/runtime/windows/CodeSet.cpp
        quillon/runtime/windows/FormatSettings.cpp)
    list(APPEND QUILLON_INTERNAL_HEADERS
        quillon/platform/windows/Win32Error.h
        quillon/platform/windows/Win32Text.h)
    # The appenders' folder and the POSIX InstallTerminationHandlers (signals) are taken out,
    # and what has its Windows side is put back below; journald is Linux's only.
    foreach(list QUILLON_SOURCES QUILLON_PUBLIC_HEADERS QUILLON_INTERNAL_HEADERS)
        list(FILTER ${list} EXCLUDE REGEX "^quillon/appenders/|/Termination")
    endforeach()
    list(APPEND QUILLON_SOURCES quillon/core/lifetime/windows/Termination.cpp)
    # The console and syslog appenders, over the console and socket layers (Winsock).
    list(APPEND QUILLON_SOURCES
        quillon/appenders/AppenderText.cpp
        quillon/appenders/ConsoleAppender.cpp
        quillon/appenders/SyslogAppender.cpp
        quillon/platform/windows/Console.cpp
        quillon/platform/windows/Socket.cpp)
    list(APPEND QUILLON_PUBLIC_HEADERS
        quillon/appenders/ConsoleAppender.h
        quillon/appenders/SyslogAppender.h)
    list(APPEND QUILLON_INTERNAL_HEADERS quillon/appenders/AppenderText.h)
    list(APPEND QUILLON_SYSTEM_LIBRARIES ws2_32)
    # The Windows Event Log appender.
    list(APPEND QUILLON_SOURCES
        quillon/appenders/EventLogAppender.cpp
        quillon/platform/windows/EventLog.cpp)
    list(APPEND QUILLON_PUBLIC_HEADERS quillon/appenders/EventLogAppender.h)
    list(APPEND QUILLON_INTERNAL_HEADERS quillon/platform/EventLog.h)
    list(APPEND QUILLON_SYSTEM_LIBRARIES advapi32)
    # InstallTerminationHandlers on Windows: console control events, the unhandled-exception
    # filter and the C runtime's SIGABRT (the filter above takes the POSIX source out).
    list(APPEND QUILLON_PUBLIC_HEADERS quillon/core/Termination.h)
    list(APPEND QUILLON_INTERNAL_HEADERS quillon/core/lifetime/windows/ConsoleControl.h)
    set(QUILLON_HAS_JOURNALD OFF)
else()
    list(APPEND QUILLON_SOURCES
        quillon/platform/posix/AltSignalStack.cpp
        quillon/platform/posix/AtomicWait.cpp
        quillon/platform/posix/Console.cpp
        quillon/platform/posix/Descriptor.cpp
        quillon/platform/posix/File.cpp
        quillon/platform/posix/FileStream.cpp
        quillon/platform/posix/LocalTime.cpp
        quillon/platform/posix/Locale.cpp
        quillon/platform/posix/Path.cpp
        quillon/platform/posix/Process.cpp
        quillon/platform/posix/Signals.cpp
        quillon/platform/posix/Socket.cpp
        quillon/platform/posix/StandardError.cpp
        quillon/platform/posix/ThreadStart.cpp
        quillon/runtime/posix/CodeSet.cpp
        quillon/runtime/posix/FormatSettings.cpp)
    list(APPEND QUILLON_INTERNAL_HEADERS quillon/platform/posix/Locale.h
        quillon/platform/ThreadStart.h)
endif()

# Whole files read and written from their start (the file appender's compressed backups).
list(APPEND QUILLON_INTERNAL_HEADERS quillon/platform/File.h)
