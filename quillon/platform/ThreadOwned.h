#pragma once

// A per-thread object that is destroyed when its thread ends. On Linux a thread_local.
// MinGW-w64 (emulated TLS over POSIX threads) runs thread_local destructors after the
// thread's storage is freed, so there the thread_local is only a pointer, and the object
// is destroyed from a fiber-local slot's callback, which runs when the thread ends.

#if defined(_WIN32)
#include <memory>
#endif

namespace quillon::platform {

#if defined(_WIN32)
/// Calls aCleanup(aObject) when the calling thread ends, in the reverse order of the calls;
/// never, when the system has no slot left (the object is then leaked, never used freed).
void AtThreadExit(void (*aCleanup)(void*), void* aObject) noexcept;
#endif

/// The calling thread's T, made on first use. TKey tells apart the users of one T: give
/// a type of the user's own source (in an unnamed namespace) so that the object stays
/// private to it.
template <class TKey, class T>
T& ThreadOwned() {
#if defined(_WIN32)
    thread_local T* object = nullptr;
    if (object == nullptr) [[unlikely]] {
        auto made = std::make_unique<T>();
        AtThreadExit([](void* aObject) { std::unique_ptr<T>(static_cast<T*>(aObject)); },
                     made.get());
        object = made.release();
    }
    return *object;
#else
    thread_local T object;
    return object;
#endif
}

} // namespace quillon::platform
