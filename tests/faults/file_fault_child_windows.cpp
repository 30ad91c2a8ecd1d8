// The child of test_file_faults on Windows, where no fork copies the test into its children:
// it waits until the test opens its start gate (a named event), then does what FileFaultChild.h
// describes. Exit code 0 when that returned, 1 when it raised, 2 when the gate never opened.
//
//   file_fault_child GATE rows FOLDER WRITER COUNT KB
//   file_fault_child GATE long FOLDER

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "FileFaultChild.h"

#include <windows.h> // after the library's headers, whose names its macros would take

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: file_fault_child GATE BODY ARGS...\n");
        return 2;
    }
    const HANDLE gate = ::OpenEventA(SYNCHRONIZE, FALSE, argv[1]);
    if (gate == nullptr || ::WaitForSingleObject(gate, 60000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "file_fault_child: the start gate %s never opened\n", argv[1]);
        return 2;
    }
    ::CloseHandle(gate);
    try {
        quillon::test::RunFileFaultChild(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "file_fault_child: %s\n", e.what());
        return 1;
    }
    return 0;
}
