#pragma once

// Who hears of a change of an appender's level: the appender base tells its watchers and
// knows nothing more of them.

#include <memory>
#include <mutex>
#include <vector>

#include "quillon/core/Quillon.h"

namespace quillon {

/// Learns of a change of a watched appender's level (a writer's level tests).
class ILevelWatcher {
public:
    ILevelWatcher() = default;
    ILevelWatcher(const ILevelWatcher&) = delete;
    ILevelWatcher& operator=(const ILevelWatcher&) = delete;
    virtual ~ILevelWatcher() = default;
    /// A watched appender's level changed; called on the thread that changed it, outside
    /// the watch's lock.
    virtual void AppenderLevelChanged() = 0;
};

/// The watchers of one TQuillonAppenderBase's level, told by its SetLogLevel. Watchers gone
/// are dropped as the list is next changed.
class TAppenderLevelWatch {
public:
    /// The watch of aAppender; null when it is not a TQuillonAppenderBase, whose level
    /// cannot be watched (nothing tells when it changes).
    static TAppenderLevelWatch* Of(ILogAppender& aAppender) noexcept;
    /// Whether aAppender's level can be watched.
    static bool Watchable(const ILogAppender& aAppender) noexcept;

    void Add(std::weak_ptr<ILevelWatcher> aWatcher);
    void Remove(const ILevelWatcher* aWatcher);
    /// Tells every live watcher, outside the lock: a watcher reads every appender's level.
    void Notify();

private:
    std::mutex FLock;
    std::vector<std::weak_ptr<ILevelWatcher>> FWatchers; ///< under FLock
};

} // namespace quillon
