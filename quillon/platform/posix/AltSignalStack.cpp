#include "quillon/platform/Thread.h"

#include <sys/mman.h>

#include <algorithm>
#include <csignal>

namespace quillon::platform {

TAltSignalStack::TAltSignalStack() noexcept {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    const std::size_t size = std::max<std::size_t>(SIGSTKSZ, std::size_t{64} * 1024);
    void* memory =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return; // the thread goes on without one, as it would have
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, size);
        return;
    }
    fMemory = memory;
    fSize = size;
}

TAltSignalStack::~TAltSignalStack() {
    if (fMemory == nullptr) {
        return;
    }
    // Only while the stack is still ours: a handler running on it, or a program that put
    // another one in place meanwhile, keeps what it has.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != fMemory ||
        (current.ss_flags & SS_ONSTACK) != 0) {
        return;
    }
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) {
        ::munmap(fMemory, fSize);
    }
}

} // namespace quillon::platform
