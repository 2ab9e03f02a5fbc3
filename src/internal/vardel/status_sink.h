// StatusSink: told of the statuses the store's report routes record, so
// that what follows a status (its history, change events) lives outside the
// store and its routes.
//
// Thread safety: OnReported may be called from several router workers at
// once and must not block for long: it runs on the report's path.
#pragma once

#include <memory>
#include <span>

#include "src/internal/vardel/model.h"

namespace vardel {

// Where a recorded status came from.
enum class ReportKind { kNodeReport, kAllNodesReport };

class StatusSink {
 public:
  virtual ~StatusSink() = default;

  // The statuses of `things` (none null; each has a state) were just
  // recorded from one report of `kind`: their current statuses are those of
  // their states. One call per report, naming every thing it recorded.
  virtual void OnReported(std::span<const std::shared_ptr<const Thing>> things,
                          ReportKind kind) = 0;
};

}  // namespace vardel
