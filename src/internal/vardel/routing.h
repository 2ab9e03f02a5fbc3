// The store's routes: the status query and the two kinds of connectivity
// report.
//
// RouteStore gives three routes, in this order:
//   1. status query: service "vardel", type "cmd.device_status.get_report";
//      replies "evt.device_status.report" (service "vardel", value type
//      "object") with the JSON array of the ThingReport of every thing that
//      has a status, in list order ("[]" when none), made in reply to the
//      request (corid = the request's uid). It never fails. The array's text
//      is kept between queries (status_answer.h) and shared by the replies.
//   2. node report: type "evt.network.node_report", silent errors;
//      "val" is one connectivity report object.
//   3. all-nodes report: type "evt.network.all_nodes_report", silent
//      errors; "val" is an array of report objects.
// Reports are read from the raw "val" text of messages with value type
// "object"; other value types fail to decode. The adapter is the resource
// name of the message's topic; a report of an adapter the store does not
// list is dropped without error. The report's time is the message's "ctime"
// or, when that is missing or unreadable, the clock's time.
//
// Node report: decode ("store: failed to parse connectivity report: %w"),
// record the adapter's single-node report ("store: failed to record async
// report: %w", and then no status), find the thing by adapter and address
// ("store: thing with address <a> not found for adapter <n>"), record its
// status. A report that reads as none (null, or no detail key, see
// model.h) marks the adapter and records no status.
//
// All-nodes report: decode ("store: failed to parse connectivity reports:
// %w"), record the adapter's aggregated report ("store: failed to record
// aggregated report: %w", and then no status) - which publishes the event a
// waiting request completes on - then record the status of each report
// whose thing is found, and fail with "store: things with addresses <a, b>
// not found for adapter <n>" naming the others in list order. Entries that
// read as none are skipped and are not named.
//
// With a status sink, each report that recorded statuses tells it once,
// after the recording, naming the things it recorded (status_sink.h).
//
// Thread safety: the processing functions may run on several router workers
// at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "framework/router/pattern.h"
#include "framework/router/route.h"
#include "src/internal/vardel/model.h"
#include "src/internal/vardel/status_sink.h"
#include "src/internal/vardel/store.h"
#include "tosk/clock.h"
#include "tosk/utils/time.h"

namespace vardel {

// The service's name: the service of its commands, replies and settings
// routes, and the name of its application topic.
inline constexpr std::string_view kServiceName = "vardel";
inline constexpr const char* kStatusQueryType = "cmd.device_status.get_report";
inline constexpr const char* kStatusReportType = "evt.device_status.report";
inline constexpr const char* kNodeReportType = "evt.network.node_report";
inline constexpr const char* kAllNodesReportType = "evt.network.all_nodes_report";

// The three routes above over `store` (not null); the wall time of `clock`
// (which must outlive the routes) times reports without a readable "ctime".
// `sink` (may be null) is told of the recorded statuses.
std::vector<framework::router::Route> RouteStore(std::shared_ptr<Store> store,
                                                 const tosk::Clock& clock = tosk::RealClock(),
                                                 std::shared_ptr<StatusSink> sink = nullptr);

// The adapters' event topics, which carry their reports:
// pt:j1/mt:evt/rt:ad/+/+ (payload type "j1", message type "evt", resource
// type "ad").
framework::router::TopicPattern TopicPattern();

// The processing functions of the three routes.
framework::router::ProcessFn HandleStatusQuery(std::shared_ptr<Store> store);
framework::router::ProcessFn HandleNodeReport(std::shared_ptr<Store> store,
                                              const tosk::Clock& clock,
                                              std::shared_ptr<StatusSink> sink = nullptr);
framework::router::ProcessFn HandleAllNodesReport(std::shared_ptr<Store> store,
                                                  const tosk::Clock& clock,
                                                  std::shared_ptr<StatusSink> sink = nullptr);

}  // namespace vardel
