// The service's status history ("cmd.device_status.get_history", answered by
// "evt.device_status.history_report") as vardelctl reads and shows it.
//
// The report's value is a JSON array of one object per thing, keys in the
// service's order: "thing_id", "thing_address", "adapter_name",
// "conn_status" (last known status, "" none yet), "since" (when it began),
// "last_seen", "up_share_24h" / "up_share_7d" (share of known time UP, null
// when no time is known), "changes_24h", "flapping", "removed_at" ("" while
// the thing is in the device list) and "transitions" (not shown here: the
// --json output carries it). Times are UTC, RFC 3339 with milliseconds
// ("2026-12-17T23:59:01.123Z"); "" is an unknown time.
//
// Times are shown as ages on the local machine's clock: "3 min ago",
// "2 h 5 min ago" (FormatAge); a time later than `now` (clocks that differ)
// counts as now ("0 s ago").
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vardelctl/status_table.h"
#include "tosk/error.h"
#include "tosk/message.h"
#include "tosk/utils/time.h"

namespace vardelctl {

inline constexpr const char* kHistoryQueryType = "cmd.device_status.get_history";
inline constexpr const char* kHistoryReportType = "evt.device_status.history_report";

// A time of the report: its text as received, and the instant when the text
// is an RFC 3339 time.
struct ReportTime {
  std::string text;
  std::optional<tosk::Time> at;

  bool operator==(const ReportTime&) const = default;
};

// One element of the history report.
struct HistoryEntry {
  std::string thing_id;
  std::string thing_address;
  std::string adapter_name;
  std::string conn_status;
  ReportTime since;
  ReportTime last_seen;
  std::optional<double> up_share_24h;  // null: none
  std::optional<double> up_share_7d;
  int64_t changes_24h = 0;
  bool flapping = false;
  ReportTime removed_at;

  // Still in the device list.
  bool InDeviceList() const { return removed_at.text.empty(); }
  bool operator==(const HistoryEntry&) const = default;
};

// The query: value {} for every thing, {"thing_id":"<id>"} for one (an empty
// `thing_id`: every thing).
tosk::ToskMessage HistoryQuery(std::string_view thing_id);

// Reads the value of a history report. Unknown keys are passed over; a
// missing key or a null value keeps the field's default. JSON null reads as
// no entries.
// Errors: the JSON reader's text for malformed JSON; "history report: not an
// array"; "history report: entry <i> is not an object"; "history report:
// entry <i>: <key> is not a <string|number|integer|boolean>".
tosk::Result<std::vector<HistoryEntry>> ParseHistoryReport(std::string_view json);

// A length of time for people, cut (not rounded) to its two largest units:
// "45 s", "3 min", "2 h", "2 h 5 min", "4 d", "4 d 3 h". Negative lengths
// count as zero.
std::string FormatElapsed(std::chrono::seconds d);

// "<FormatElapsed(now - at)> ago"; "" for an unknown time, the received text
// for one that is not an RFC 3339 time.
std::string FormatAge(const ReportTime& at, const tosk::Time& now);

// A share as a percentage with one decimal ("99.5%"); "" for null.
std::string FormatShare(std::optional<double> share);

// The table: THING ADAPTER ADDRESS STATUS SINCE "LAST SEEN" "UP 24H" "UP 7D"
// "CHANGES 24H" FLAPPING, laid out as the status table is (text_table.h).
// STATUS is "removed" for a thing no longer in the device list; SINCE and
// LAST SEEN are ages at `now`; FLAPPING is "yes" or "no"; an empty cell
// shows "-".
std::string FormatHistoryTable(const std::vector<HistoryEntry>& entries, const tosk::Time& now);

// What `history` prints for a history report: the table (or "no thing has a
// status history yet" for none), or with `json` the report's JSON value
// ("null" when it has none); each followed by a line break.
// Error: "unreadable history report: <reason>".
tosk::Result<std::string> HistoryText(const tosk::ToskMessage& report, bool json,
                                      const tosk::Time& now);

// Fills each row's `in_status` with how long its thing (by thing id) has
// been in its status, at `now`, from the entries' "since"; rows without an
// entry or a known "since" keep it empty.
void SetTimeInStatus(std::vector<StatusRow>& rows, const std::vector<HistoryEntry>& entries,
                     const tosk::Time& now);

}  // namespace vardelctl
