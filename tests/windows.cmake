# The Windows test programs. GoogleTest is built from Debian's sources (/usr/src/googletest)
# inside a cross build, where the host's libgtest cannot be linked.
if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
    find_package(GTest REQUIRED)
endif()
include(GoogleTest)

function(quillon_add_windows_tests folder)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILTER" "SOURCES;LIBRARIES")
    set(target test_${folder})
    list(TRANSFORM arg_SOURCES PREPEND ${folder}/)
    add_executable(${target} ${arg_SOURCES})
    target_link_libraries(${target} PRIVATE quillon_internal GTest::gmock GTest::gtest_main
        ${arg_LIBRARIES})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
    quillon_set_warnings(${target})
    if(NOT arg_FILTER)
        set(arg_FILTER "*")
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${folder}
        DISCOVERY_TIMEOUT 120 TEST_FILTER ${arg_FILTER})
endfunction()

# The platform layer. test_paths_encoding stays out: it checks the POSIX side (locales of
# langinfo, symbolic links, FIFOs, permissions); test_windows_files checks the Windows side.
# test_lifetime needs the logger, which is not built for Windows yet.
quillon_add_windows_tests(platform SOURCES
    test_datetime.cpp
    test_format.cpp
    test_windows_files.cpp)
quillon_add_windows_tests(core
    SOURCES
    test_appender_base.cpp
    test_appender_thread.cpp
    test_callbacks.cpp
    test_item_pool.cpp
    test_log_item.cpp
    test_losses.cpp
    test_pattern_row.cpp
    test_queue.cpp
    test_row_escaping.cpp
    test_thread_ring.cpp
    test_writer.cpp
    test_writer_options.cpp)
# The console and syslog appenders, tested in the test's own process: syslog against UDP and
# TCP collectors of the test (private ports), the console on pipes and files put in place
# with SetStdHandle, and a console; the Event Log appender (under Wine its calls succeed
# without an Event Log to read back). Left out: test_syslog.cpp and test_fields.cpp need a real
# rsyslog, test_syslog_process.cpp and test_console.cpp child processes with POSIX streams
# (pipes of fork/exec, a pseudo-terminal, /dev/full, SIGPIPE), test_timestamps.cpp the TZ
# rules of POSIX; journald is not built on Windows.
quillon_add_windows_tests(appenders SOURCES
    test_syslog_listener.cpp
    test_windows_console.cpp
    test_windows_eventlog.cpp)

# The end of a process. test_exit.cpp and exit_child.cpp are POSIX's (fork, signals sent by
# kill, alternate stacks, mapped progress counters): their Windows twins run exit_child
# (exit_child_windows.cpp) for the ends Windows has: return, exit (also from another thread),
# console control events, access violations, abort and terminate, rows after the drain.
add_executable(exit_child exit/exit_child_windows.cpp)
target_link_libraries(exit_child PRIVATE quillon_internal)
quillon_set_warnings(exit_child)
quillon_add_windows_tests(exit SOURCES
    test_exit_windows.cpp
    test_flush_levels.cpp)
target_compile_definitions(test_exit PRIVATE QUILLON_EXIT_CHILD="$<TARGET_FILE:exit_child>")
add_dependencies(test_exit exit_child)
# The file appender's flush test, once the file appender is part of the Windows build.
if("quillon/fileappender/FileAppender.cpp" IN_LIST QUILLON_SOURCES)
    target_compile_definitions(test_exit PRIVATE QUILLON_TEST_FILE_APPENDER=1)
endif()

# The file appender. test_json_rows stays out: Python's json module checks its rows (a Linux
# program, which Wine's command line does not start), and it sets TZ by POSIX's rules. Tests
# of POSIX's own (file size and descriptor limits, links, FIFOs, /proc) are left out of the
# build on Windows; these build and are filtered out here:
# - FileNamesFollowTheNameLayout: a drive letter roots a name on Windows (test_file_portability
#   has the Windows names);
# - TagsDifferingInCaseAndTheEmptyTagHaveTheirOwnFiles: Windows' names ignore letter case, so
#   "Tag" and "TAG" lead to one file, which the two tags share;
# - AFolderRemovedUnderOpenFilesFailsTheRowAndARestartRecreatesIt: Windows removes no folder
#   that holds open files;
# - RowsWrittenIntoADeletedFileGoAgainIntoANewOneAtOnce: Wine keeps a deleted file's name
#   while handles are open and reports no pending deletion;
# - SetupDeletesBackupsPastTheAgeOfEveryTagAndNothingElse: its foreign names hold control
#   characters and '\', which Windows' names cannot.
quillon_add_windows_tests(fileappender
    FILTER "-FileAppenderTest.FileNamesFollowTheNameLayout:\
FileAppenderTest.TagsDifferingInCaseAndTheEmptyTagHaveTheirOwnFiles:\
FileAppenderTest.AFolderRemovedUnderOpenFilesFailsTheRowAndARestartRecreatesIt:\
FileAppenderTest.RowsWrittenIntoADeletedFileGoAgainIntoANewOneAtOnce:\
BackupsTest.SetupDeletesBackupsPastTheAgeOfEveryTagAndNothingElse"
    SOURCES
    test_backups.cpp
    test_file_appender.cpp
    test_file_portability.cpp
    test_file_row_escaping.cpp
    test_time_rotation.cpp
    LIBRARIES ZLIB::ZLIB)

# The file faults that Windows has: writers sharing a file, in one process and in two child
# processes (file_fault_child, file_fault_child_windows.cpp, stands in for the forked
# children), the folder's lock (LockFileEx) held by another program, a writer ended by
# TerminateProcess in the middle of a row, a drive letter in a tag. The rest of
# test_file_faults is left out of the build on Windows: logrotate, links, FIFOs, descriptor
# limits, a kill during a group write (acknowledged through a pipe of a forked child), and a
# deletion under an open file (Wine keeps the deleted name while the file is open).
add_executable(file_fault_child faults/file_fault_child_windows.cpp)
target_link_libraries(file_fault_child PRIVATE quillon_internal)
target_include_directories(file_fault_child PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR})
quillon_set_warnings(file_fault_child)
quillon_add_windows_tests(faults SOURCES test_file_faults.cpp)
target_compile_definitions(test_faults PRIVATE
    QUILLON_FILE_FAULT_CHILD="$<TARGET_FILE:file_fault_child>")
add_dependencies(test_faults file_fault_child)
