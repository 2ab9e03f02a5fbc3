/*
 * Builds the router's processing functions for the store. The status query replies with the
 * store's kept status JSON. The two report handlers follow the same path: decode the message's raw
 * value, take a time from the payload or the clock, resolve the adapter from the topic's resource
 * name, mark the adapter's report, then record each found thing's connectivity status and tell the
 * sink. Things are looked up through the store's index on each call. RouteStore wires the three
 * functions into routes that share one store, clock and sink.
 */
#include "src/internal/vardel/routing.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/internal/vardel/status_answer.h"
#include "tosk/message.h"

namespace vardel {

namespace {

using framework::router::ProcessResult;

// The static kNone keeps the returned reference valid when the message has no payload, so the
// parser always gets a string to read.
const std::string& ValueText(const tosk::Message& message) {
  static const std::string kNone;
  return message.payload ? message.payload->GetRawObjectValue() : kNone;
}

// A zero creation time stands for no payload, or a "ctime" that is missing or unreadable (the
// tests use an empty ctime and "yesterday"), and is replaced by the clock's current time.
tosk::Time ReportTime(const tosk::Message& message, const tosk::Clock& clock) {
  tosk::Time at = message.payload ? message.payload->GetCreationTime() : tosk::Time();
  return at.IsZero() ? clock.Now() : at;
}

// With no parsed address this yields the empty static name, which the store lookup then receives
// like any other name.
const std::string& AdapterNameOf(const tosk::Message& message) {
  static const std::string kNone;
  return message.addr ? message.addr->resource_name : kNone;
}

// One shared result for "handled, no reply, no error", used by every path that ends quietly.
const ProcessResult kNothing = std::optional<tosk::ToskMessage>();

}  // namespace

// The StatusAnswer is made once per processing function and captured by the lambda, so every query
// through this function reuses it; passing the request payload makes the reply an answer to that
// request.
framework::router::ProcessFn HandleStatusQuery(std::shared_ptr<Store> store) {
  return [answer = std::make_shared<StatusAnswer>(std::move(store))](
             const tosk::Message& request) -> ProcessResult {
    // The answer's text is kept between queries and shared with the reply.
    return tosk::NewObjectMessage(kStatusReportType, std::string(kServiceName),
                                  tosk::RawJson{.shared = answer->Json()}, std::nullopt,
                                  std::nullopt, request.payload.get());
  };
}

// The order of steps matters. The adapter's async report is recorded before the report's content
// is checked, so a null or detailless report still marks the adapter. A failure to record it
// returns before any thing status is written. `clock` is captured by reference, which is why it
// must outlive the route.
framework::router::ProcessFn HandleNodeReport(std::shared_ptr<Store> store,
                                              const tosk::Clock& clock,
                                              std::shared_ptr<StatusSink> sink) {
  return [store = std::move(store), &clock,
          sink = std::move(sink)](const tosk::Message& message) -> ProcessResult {
    auto report = ParseConnectivityReport(ValueText(message));
    if (!report) {
      return tosk::Fail(
          tosk::Error::Wrapf(report.error(), "store: failed to parse connectivity report: "));
    }
    const tosk::Time at = ReportTime(message, clock);
    const std::string& adapter_name = AdapterNameOf(message);
    auto adapter = store->AdapterByName(adapter_name);
    // A report from an adapter the store does not list is dropped with no error and nothing
    // recorded.
    if (!adapter) return kNothing;
    if (auto s = store->RecordAsyncReport(*adapter, at); !s) {
      return tosk::Fail(tosk::Error::Wrapf(s.error(), "store: failed to record async report: "));
    }
    // An empty inner optional means the report read as none (null, or no detail key); the adapter
    // was already marked above, and no status is written.
    if (!report->has_value()) return kNothing;
    const ConnectivityReport& r = **report;
    // The lookup is keyed by adapter and address, so the same address under another adapter (a
    // Zigbee thing at "12") is not found here.
    auto thing = store->IndexedThings()->GetByAddress(adapter_name, r.address);
    if (!thing) {
      return tosk::Fail(tosk::Error::Format("store: thing with address {} not found for adapter {}",
                                            r.address, adapter_name));
    }
    store->RecordConnectivityStatus(*thing, ThingStatusFromConnectivityReport(r), at);
    // Only things that have a State after recording are reported, passed as a one-element span
    // over the local pointer.
    if (sink && thing->State()) sink->OnReported({&thing, 1}, ReportKind::kNodeReport);
    return kNothing;
  };
}

// Unlike a node report, a missing thing does not end processing. Found entries are recorded,
// missing addresses are collected, and the error is returned only after the sink has been told.
// The loop sees only ConnectivityReport values, so entries that read as none never reach it.
framework::router::ProcessFn HandleAllNodesReport(std::shared_ptr<Store> store,
                                                  const tosk::Clock& clock,
                                                  std::shared_ptr<StatusSink> sink) {
  return [store = std::move(store), &clock,
          sink = std::move(sink)](const tosk::Message& message) -> ProcessResult {
    auto reports = ParseConnectivityReports(ValueText(message));
    if (!reports) {
      return tosk::Fail(
          tosk::Error::Wrapf(reports.error(), "store: failed to parse connectivity reports: "));
    }
    const tosk::Time at = ReportTime(message, clock);
    const std::string& adapter_name = AdapterNameOf(message);
    auto adapter = store->AdapterByName(adapter_name);
    if (!adapter) return kNothing;
    if (auto s = store->RecordAggregatedReport(*adapter, at); !s) {
      return tosk::Fail(
          tosk::Error::Wrapf(s.error(), "store: failed to record aggregated report: "));
    }
    // One index pointer is held for the whole loop, so every entry of the batch is matched against
    // the same list.
    const std::shared_ptr<const ThingIndex> things = store->IndexedThings();
    // For example, missing 98 then 99 builds "98, 99"; any_missing decides whether a separator
    // comes first.
    std::string missing;  // addresses joined by ", "
    bool any_missing = false;
    std::vector<std::shared_ptr<const Thing>> recorded;
    if (sink) recorded.reserve(reports->size());

    for (const ConnectivityReport& r : *reports) {
      auto thing = things->GetByAddress(adapter_name, r.address);
      if (!thing) {
        if (any_missing) missing += ", ";
        missing += r.address;
        any_missing = true;
        continue;
      }
      store->RecordConnectivityStatus(*thing, ThingStatusFromConnectivityReport(r), at);
      if (sink && thing->State()) recorded.push_back(std::move(thing));
    }
    // One sink call per report, after every status is recorded, and none when no recorded thing
    // has a State.
    if (sink && !recorded.empty()) sink->OnReported(recorded, ReportKind::kAllNodesReport);
    // The failure is returned after the found things are recorded, so a partly unknown batch still
    // updates the rest.
    if (any_missing) {
      return tosk::Fail(tosk::Error::Format(
          "store: things with addresses {} not found for adapter {}", missing, adapter_name));
    }
    return kNothing;
  };
}

// The two report routes set silent_errors, so their failures are logged rather than answered. Only
// the query route names a service.
std::vector<framework::router::Route> RouteStore(std::shared_ptr<Store> store,
                                                 const tosk::Clock& clock,
                                                 std::shared_ptr<StatusSink> sink) {
  using framework::router::Route;
  return {
      Route{.type = kStatusQueryType,
            .service = std::string(kServiceName),
            .process = HandleStatusQuery(store)},
      Route{.type = kNodeReportType,
            .process = HandleNodeReport(store, clock, sink),
            .handler = {.silent_errors = true}},
      Route{.type = kAllNodesReportType,
            .process = HandleAllNodesReport(store, clock, sink),
            .handler = {.silent_errors = true}},
  };
}

// Only the payload, message and resource types are fixed; the remaining topic parts are left open.
framework::router::TopicPattern TopicPattern() {
  framework::router::TopicPattern pattern;
  pattern.payload_type = "j1";
  pattern.msg_type = "evt";
  pattern.resource_type = "ad";
  return pattern;
}

}  // namespace vardel
