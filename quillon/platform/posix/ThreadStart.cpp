#include "quillon/platform/ThreadStart.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

using TStartRoutine = void* (*)(void*);
using TPthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, TStartRoutine, void*);

// The interceptor of a sanitizer whose runtime is linked into the program (clang's): its
// pthread_create is a weak alias that the definition below replaces, so it is called by
// this name, or the sanitizer would never learn of the thread. Null without one.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizers' own name
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, TStartRoutine, void*)
    __attribute__((weak));

namespace quillon::platform {

namespace {

std::atomic<void (*)() noexcept> gPrologue{nullptr};

TPthreadCreate NextPthreadCreate() noexcept {
    static const TPthreadCreate next = [] {
        if (&__interceptor_pthread_create != nullptr) {
            return &__interceptor_pthread_create;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's own type
        return reinterpret_cast<TPthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
    }();
    return next;
}

struct TStart {
    void (*Prologue)() noexcept;
    TStartRoutine Routine;
    void* Argument;
};

void* StartWithPrologue(void* aStart) {
    TStart start{};
    {
        const std::unique_ptr<TStart> owned(static_cast<TStart*>(aStart));
        start = *owned;
    }
    start.Prologue();
    return start.Routine(start.Argument);
}

} // namespace

void SetThreadPrologue(void (*aPrologue)() noexcept) noexcept {
    void (*none)() noexcept = nullptr;
    gPrologue.compare_exchange_strong(none, aPrologue, std::memory_order_acq_rel);
}

} // namespace quillon::platform

// Every thread of the process starts here. Without a prologue, or without the memory to
// note it, the call goes through untouched; the next pthread_create (the C library's, or a
// sanitizer's interceptor before it) does the rest.
extern "C" __attribute__((visibility("default"))) int
pthread_create(pthread_t* aThread, const pthread_attr_t* aAttributes, TStartRoutine aRoutine,
               void* aArgument) noexcept {
    using namespace quillon::platform;
    const TPthreadCreate next = NextPthreadCreate();
    if (next == nullptr) {
        return EAGAIN;
    }
    void (*prologue)() noexcept = gPrologue.load(std::memory_order_acquire);
    if (prologue == nullptr) {
        return next(aThread, aAttributes, aRoutine, aArgument);
    }
    auto start = std::unique_ptr<TStart>(new (std::nothrow) TStart{prologue, aRoutine, aArgument});
    if (!start) {
        return next(aThread, aAttributes, aRoutine, aArgument);
    }
    const int result = next(aThread, aAttributes, &StartWithPrologue, start.get());
    if (result == 0) {
        (void)start.release(); // the new thread owns it
    }
    return result;
}
