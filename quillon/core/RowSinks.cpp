#include "quillon/core/internal/RowSinks.h"

#include <array>
#include <atomic>
#include <memory>

namespace quillon {

namespace {

// Slots in blocks that are never freed: a lookup walks them without a lock (a child of a
// fork may look up while a thread of its parent held a lock), and a writer's slot is taken
// and left with one atomic step each. A program holds few writers at once, so the first
// block nearly always suffices and a lookup (made when a logger is made, or a fault is
// reported) reads a few cache lines.
struct TSlot {
    std::atomic<const ILogWriter*> Writer{nullptr};
    std::atomic<IRowSink*> Sink{nullptr};
};

struct TBlock {
    std::array<TSlot, 64> Slots;
    std::atomic<TBlock*> Next{nullptr};
};

TBlock& FirstBlock() noexcept {
    static TBlock first; // trivially destroyed: lookups during static destruction still work
    return first;
}

} // namespace

void RegisterRowSink(const ILogWriter& aWriter, IRowSink& aSink) {
    TBlock* block = &FirstBlock();
    for (;;) {
        for (TSlot& slot : block->Slots) {
            const ILogWriter* free = nullptr;
            if (slot.Writer.load(std::memory_order_relaxed) == nullptr &&
                slot.Writer.compare_exchange_strong(free, &aWriter, std::memory_order_acq_rel)) {
                // Published before the writer is handed to anyone who could look it up.
                slot.Sink.store(&aSink, std::memory_order_release);
                return;
            }
        }
        TBlock* next = block->Next.load(std::memory_order_acquire);
        if (next == nullptr) {
            auto fresh = std::make_unique<TBlock>();
            if (block->Next.compare_exchange_strong(next, fresh.get(), std::memory_order_acq_rel)) {
                next = fresh.release(); // never freed: lookups walk the blocks without a lock
            }
        }
        block = next;
    }
}

void ForgetRowSink(const ILogWriter& aWriter) noexcept {
    for (TBlock* block = &FirstBlock(); block != nullptr;
         block = block->Next.load(std::memory_order_acquire)) {
        for (TSlot& slot : block->Slots) {
            if (slot.Writer.load(std::memory_order_acquire) == &aWriter) {
                slot.Sink.store(nullptr, std::memory_order_relaxed);
                slot.Writer.store(nullptr, std::memory_order_release);
                return;
            }
        }
    }
}

IRowSink* RowSinkOf(const ILogWriter& aWriter) noexcept {
    for (TBlock* block = &FirstBlock(); block != nullptr;
         block = block->Next.load(std::memory_order_acquire)) {
        for (TSlot& slot : block->Slots) {
            if (slot.Writer.load(std::memory_order_acquire) == &aWriter) {
                return slot.Sink.load(std::memory_order_acquire);
            }
        }
    }
    return nullptr;
}

} // namespace quillon
