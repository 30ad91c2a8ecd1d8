#pragma once

// An appender for benchmarks of the way from the caller to the appenders.

#include <cstddef>
#include <span>

#include "quillon/core/Quillon.h"

namespace quillon::bench {

/// Takes every row and writes nothing: the rows' items go back to the pool, as with an
/// appender that writes them.
class TDiscardAppender final : public TQuillonAppenderBase {
public:
    TDiscardAppender() : TQuillonAppenderBase("%3:s") {}
    void WriteLog(const TLogItem&) override {}
    bool WriteLogs(std::span<const TLogItem* const> aItems, std::size_t& aWritten) override {
        aWritten = aItems.size();
        return true;
    }
    void TearDown() override {}
};

} // namespace quillon::bench
