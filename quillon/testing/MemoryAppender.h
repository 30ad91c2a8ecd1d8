#pragma once

// An appender for users' own tests: it keeps every item it receives, with its fields and its
// source location, so that a test can assert what the code under test logged.
//
//   auto sink = std::make_shared<quillon::testing::TMemoryAppender>();
//   auto writer = quillon::BuildLogWriter({sink});
//   RunTheCodeUnderTest(quillon::MakeLogger(writer, "NET"));
//   ASSERT_TRUE(sink->WaitForCount(1));
//   EXPECT_EQ(sink->Items()[0].LogMessage(), "connected");
//   EXPECT_EQ(quillon::testing::FieldValue(sink->Items()[0], "peer"), "10.0.0.1");

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/export.h"

namespace quillon::testing {

/// Keeps a copy of every item written to it, in arrival order. Any thread may read it while
/// the writer writes.
class QUILLON_API TMemoryAppender : public TQuillonAppenderBase {
public:
    /// An appender without a row layout (items are kept, not rendered).
    TMemoryAppender();

    /// Keeps a copy of the item.
    void WriteLog(const TLogItem& aLogItem) override;
    /// Keeps the items: a test reads them after the writer is gone.
    void TearDown() override {}

    /// Copies of the items received so far.
    std::vector<TLogItem> Items() const;
    /// Their messages.
    std::vector<std::string> Messages() const;
    /// How many items arrived.
    std::size_t Count() const;
    /// Waits until at least aCount items arrived; false when aTimeout passed first.
    bool WaitForCount(std::size_t aCount,
                      std::chrono::milliseconds aTimeout = std::chrono::seconds(5)) const;
    /// Forgets the items received so far.
    void Clear();

private:
    mutable std::mutex FLock;
    mutable std::condition_variable FArrived;
    std::vector<TLogItem> FItems; ///< under FLock
};

/// The value of the item's first field named aName, if it has one.
QUILLON_API std::optional<std::string> FieldValue(const TLogItem& aLogItem, std::string_view aName);

} // namespace quillon::testing
