// The status history as Prometheus metrics (the text exposition format,
// version 0.0.4), for node_exporter's textfile collector or any scraper.
//
// Families, each with its # HELP and # TYPE lines (all gauges), over the
// things still in the device list ("removed_at" ""), in the report's order:
//   vardel_things{adapter,status}                 things per adapter and
//                                                 status ("" is "unknown"),
//                                                 sorted by adapter, status
//   vardel_thing_up{thing_id,adapter,address}     1 when "conn_status" is UP
//   vardel_thing_last_seen_timestamp_seconds{...} Unix time of "last_seen",
//                                                 only for things seen
//   vardel_thing_changes_24h{...}                 "changes_24h"
//   vardel_thing_flapping{...}                    1 when flapping
//   vardel_thing_up_share_24h{...}, vardel_thing_up_share_7d{...}
//                                                 only when not null
// Label values are escaped as the format asks (backslash, double quote,
// line feed). A family without samples keeps its HELP and TYPE lines.
//
// Thread safety: pure functions; WriteFileAtomically uses the file system it
// is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/storage/file_system.h"
#include "tools/vardelctl/history.h"
#include "tosk/error.h"

namespace vardelctl {

// A label value as the format writes it between its double quotes.
std::string EscapeLabelValue(std::string_view value);

// The metrics text for the entries of a history report.
std::string FormatMetrics(const std::vector<HistoryEntry>& entries);

// Replaces `path` with `content` in one step: the content goes to
// "<path>.tmp.<suffix>" in the same directory (mode 0644 before the
// file-creation mask), is flushed and renamed over `path`; on failure the
// temporary file is removed and `path` is left as it was. The temporary
// name does not end in ".prom", so the textfile collector never reads it.
// Errors: the file system's ("open <path>: <reason>", "rename <from> <to>:
// <reason>", ...).
tosk::Status WriteFileAtomically(framework::storage::FileSystem& fs, const std::string& path,
                                 std::string_view content, std::string_view suffix);

}  // namespace vardelctl
