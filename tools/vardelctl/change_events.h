// The service's change events ("evt.device_status.change_report" on its
// event topic) as `vardelctl events` reads and prints them.
//
// The value is {"changes":[ENTRY, ...]}; each ENTRY carries the status
// report entry's keys ("thing_id", "thing_address", "adapter_name",
// "conn_status", "operationability", ...), then "previous_conn_status" (""
// for a thing's first status), "changed_at" (UTC, RFC 3339 with
// milliseconds), "cause" ("node_report", "all_nodes_report",
// "device_removed") and "flapping": true when the thing flaps (absent
// otherwise). A removed thing has "conn_status" "".
//
// One line per entry (FormatChangeLine), for example
//   2026-12-18 00:59:01  thing 7 (zw 12)  UP -> DOWN  node_report  flapping
// the time in the local zone, "none" for an empty status, "UP (asleep)" for
// a sleeping node, " flapping" only when marked; control characters shown as
// '?'. With --json the entry's JSON text as it came, without insignificant
// white space (one line).
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk/error.h"
#include "tosk/message.h"
#include "tosk/utils/time.h"

namespace vardelctl {

inline constexpr const char* kServiceEventTopic = "pt:j1/mt:evt/rt:app/rn:vardel/ad:1";
inline constexpr const char* kChangeReportType = "evt.device_status.change_report";

// One entry of a change report: the shown fields and its JSON text.
struct ChangeEntry {
  std::string thing_id;
  std::string thing_address;
  std::string adapter_name;
  std::string conn_status;
  bool asleep = false;  // "operationability" holds "sleep"
  std::string previous_conn_status;
  std::string changed_at;  // as received
  std::string cause;
  bool flapping = false;
  std::string json;  // the entry's JSON text, compact

  bool operator==(const ChangeEntry&) const = default;
};

// Reads the value of a change report. Unknown keys are passed over; a
// missing key or a null value keeps the field's default.
// Errors: the JSON reader's text for malformed JSON; "change report: not an
// object"; "change report: no \"changes\" list"; "change report: entry <i>
// is not an object"; "change report: entry <i>: <key> is not a
// <string|boolean>".
tosk::Result<std::vector<ChangeEntry>> ParseChangeReport(std::string_view json);

// The UTC offset, in seconds, of the zone times are shown in, at an instant
// (tosk::LocalOffset: the local zone).
using ZoneOffset = std::function<int32_t(std::chrono::system_clock::time_point)>;

// The line for an entry (no line break; see above). A "changed_at" that is
// not an RFC 3339 time is shown as received.
std::string FormatChangeLine(const ChangeEntry& entry, const ZoneOffset& offset);

// What `events` prints for a message received on the event topic: for a
// change report one line per entry (FormatChangeLine, or with `json` the
// entry's JSON text), each followed by a line break; "" for a message of
// another type. `message` is null for one that did not decode; a record
// without a type (text that is no JSON object, for one) is not read either.
// Errors: "not a TOSK message"; "unreadable change report: <reason>".
tosk::Result<std::string> ChangeEventText(const tosk::ToskMessage* message, bool json,
                                          const ZoneOffset& offset);

}  // namespace vardelctl
