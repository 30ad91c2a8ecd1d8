#pragma once

// The doors of the writers that BuildLogWriter made, found by the writer's address
// (RowSinkOf), so that the front end and SubmitFault reach a writer through its declared
// door, whatever class implements it.

#include "quillon/core/Quillon.h"
#include "quillon/core/ThreadRing.h"

namespace quillon {

/// Makes aSink the door of aWriter until ForgetRowSink; raises std::bad_alloc when no room
/// can be had for it.
void RegisterRowSink(const ILogWriter& aWriter, IRowSink& aSink);
/// aWriter has no door from now on (its destructor's first act).
void ForgetRowSink(const ILogWriter& aWriter) noexcept;

} // namespace quillon
