#include "quillon/platform/Clock.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace quillon::platform {

namespace {

// The flag keeps the real path free of locks; the source itself is only read under the
// mutex, and a caller keeps its own reference while it uses it.
struct TTimeSeam {
    std::atomic<bool> Installed{false};
    std::mutex Mutex;
    std::shared_ptr<ITimeSource> Source;
};

TTimeSeam& Seam() {
    // Never destroyed: threads still running at static destruction read it.
    static TTimeSeam& seam = *new TTimeSeam;
    return seam;
}

} // namespace

std::shared_ptr<ITimeSource> SetTimeSource(std::shared_ptr<ITimeSource> aSource) {
    TTimeSeam& seam = Seam();
    std::lock_guard<std::mutex> lock(seam.Mutex);
    seam.Installed.store(aSource != nullptr, std::memory_order_release);
    std::swap(seam.Source, aSource);
    return aSource;
}

std::shared_ptr<ITimeSource> InstalledTimeSource() {
    TTimeSeam& seam = Seam();
    if (!seam.Installed.load(std::memory_order_acquire)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(seam.Mutex);
    return seam.Source;
}

TMonotonicClock::time_point MonotonicNow() {
    if (auto source = InstalledTimeSource()) {
        return source->MonotonicNow();
    }
    return TMonotonicClock::now();
}

} // namespace quillon::platform
