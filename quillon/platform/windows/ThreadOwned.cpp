#include "quillon/platform/ThreadOwned.h"

#include <utility>
#include <vector>

#include <windows.h>

namespace quillon::platform {

namespace {

/// What a thread runs when it ends, kept in its fiber-local slot.
using TExitCalls = std::vector<std::pair<void (*)(void*), void*>>;

void WINAPI RunExitCalls(void* aCalls) {
    const std::unique_ptr<TExitCalls> calls(static_cast<TExitCalls*>(aCalls));
    for (auto call = calls->rbegin(); call != calls->rend(); ++call) {
        call->first(call->second);
    }
}

DWORD ExitSlot() noexcept {
    static const DWORD slot = ::FlsAlloc(&RunExitCalls);
    return slot;
}

} // namespace

void AtThreadExit(void (*aCleanup)(void*), void* aObject) noexcept {
    const DWORD slot = ExitSlot();
    if (slot == FLS_OUT_OF_INDEXES) {
        return;
    }
    try {
        auto* calls = static_cast<TExitCalls*>(::FlsGetValue(slot));
        if (calls == nullptr) {
            auto made = std::make_unique<TExitCalls>();
            if (::FlsSetValue(slot, made.get()) == FALSE) {
                return;
            }
            calls = made.release();
        }
        calls->emplace_back(aCleanup, aObject);
    } catch (...) {
        // Out of memory: the object outlives its thread rather than be freed in use.
    }
}

} // namespace quillon::platform
