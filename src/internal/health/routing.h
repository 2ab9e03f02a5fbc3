// The history query and the book's place in the service's life.
//
// RouteHistoryQuery: service "vardel", type "cmd.device_status.get_history",
// value type "object", value {} (every thing) or {"thing_id": "<id>"} (one
// thing; null reads as {} and other keys are ignored). Replies
// "evt.device_status.history_report" (service "vardel", value type
// "object") with the book's history report (Book::HistoryJson) over the
// store's current device list, made in reply to the request (corid = the
// request's uid). Errors, answered as the service's other failed commands:
// "history: the value must be an object with an optional text "thing_id""
// for another value type or shape, and "history: no thing with id <id>".
//
// Thread safety: the route's function may run on several router workers at
// once.
#pragma once

#include <chrono>
#include <memory>

#include "framework/root/app.h"
#include "framework/router/route.h"
#include "framework/task/task.h"
#include "src/internal/health/book.h"
#include "src/internal/health/history_query.h"
#include "src/internal/vardel/store.h"

namespace vardel::health {

inline constexpr const char* kHistoryQueryType = "cmd.device_status.get_history";
inline constexpr const char* kHistoryReportType = "evt.device_status.history_report";
inline constexpr std::chrono::minutes kSavePeriod{1};

// Neither may be null.
framework::router::Route RouteHistoryQuery(std::shared_ptr<Book> book,
                                           std::shared_ptr<Store> store);

// A task saving the book every `period` when it changed (Book::SaveIfChanged);
// a failure is logged at error level as "health: failed to save the
// history" with the error.
framework::task::Task TaskSaveHistory(std::shared_ptr<Book> book,
                                      std::chrono::nanoseconds period = kSavePeriod);

// The book's part of the application's start and stop: Start does nothing,
// Stop saves (a failure is logged as above; Stop itself never fails).
std::shared_ptr<framework::root::Service> NewBookService(std::shared_ptr<Book> book);

}  // namespace vardel::health
