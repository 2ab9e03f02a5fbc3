// The device status report as a table for people.
//
// vardel answers "cmd.device_status.get_report" with "evt.device_status.report",
// whose value is a JSON array of thing reports ("thing_id", "thing_address",
// "adapter_name", "conn_status", "conn_quality", "power_source",
// "operationability", ...). ParseStatusReport reads the columns vardelctl
// shows from it; FormatStatusTable lays them out in aligned columns. How long
// each thing has been in its status is not in that report: it comes from the
// history report (history.h, SetTimeInStatus).
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tosk/error.h"
#include "tosk/json_reader.h"

namespace vardelctl {

// One line of the table.
struct StatusRow {
  std::string thing;         // "thing_id"
  std::string adapter;       // "adapter_name"
  std::string address;       // "thing_address"
  std::string status;        // "conn_status", with " (asleep)" when the node sleeps
  std::string quality;       // "conn_quality"
  std::string power_source;  // "power_source"
  // How long the thing has been in its status ("3 min", "2 h 5 min"); empty
  // when not known. Not in the status report (see SetTimeInStatus).
  std::string in_status;

  bool operator==(const StatusRow&) const = default;
};

// Reads the value of a status report. Keys other than the shown ones are
// passed over; a missing key or a null value gives an empty cell. A thing
// whose "operationability" holds "sleep" (vardel's mark for a sleeping
// battery node reported as "UP") shows its status followed by " (asleep)".
// JSON null reads as no rows.
// Errors: the JSON reader's text for malformed JSON; "status report: not an
// array" / "status report: entry <i> is not an object"; "status report: entry
// <i>: <key> is not a string" for a shown key of another kind.
tosk::Result<std::vector<StatusRow>> ParseStatusReport(std::string_view json);

// The rows under the header THING ADAPTER ADDRESS STATUS QUALITY "POWER
// SOURCE" "STATUS FOR" (the last one `in_status`), columns as wide as their widest cell (counted in
// characters) and two spaces apart, one line per row, each ending in a line break; no trailing
// spaces. An empty cell shows "-". Control characters in a cell (a peer could send escape
// sequences) are shown as '?'.
std::string FormatStatusTable(const std::vector<StatusRow>& rows);

// True when an "operationability" list holds "sleep" (vardel's mark for a
// sleeping battery node); false for any other JSON value. Entries that are
// not strings are passed over. Consumes `v`. Error: the JSON reader's text.
tosk::Result<bool> OperationabilityHoldsSleep(simdjson::ondemand::value& v);

}  // namespace vardelctl
