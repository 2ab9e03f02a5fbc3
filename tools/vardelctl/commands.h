// The commands of vardelctl: one request to the service (or, for
// `status --watch`, one every interval) and what is printed of the answer.
//
// Printed on `out`:
//   status            the report as a table (status_table.h); "no thing has
//                     reported a status yet" for an empty report. Beside the
//                     status query a history query goes out; its "since"
//                     gives the STATUS FOR column. Its answer is awaited at
//                     most kHistoryGrace after the report came (and within
//                     the time-out); without one (an older service, an
//                     error report) the column shows "-".
//   status --json     the report's JSON value on one line (no history query)
//   history [ID]      the history report as a table (history.h); "no thing
//                     has a status history yet" for an empty one
//   history --json    the history report's JSON value on one line
//   events            one line per status change (change_events.h) until
//                     SIGINT/SIGTERM (then 0) or `out` fails; a message that
//                     cannot be read is skipped with "vardelctl: skipping a
//                     message on <topic>: <reason>" on `err`. Before the
//                     first one, "vardelctl: listening for status changes on
//                     <topic>; Ctrl-C stops" on `err`.
//   events --json     each change entry's JSON text on a line
//   metrics [-o FILE] the history as Prometheus metrics (metrics.h), or
//                     written to FILE atomically (nothing on `out`); a
//                     failed write: "vardelctl: cannot write FILE: <reason>"
//   config get/set    the setting's reported value ("3m0s")
//   log-level         the reported level ("info")
//   discover          the service's discovery report (JSON, one line)
// A failure is printed on `err` as "vardelctl: <text>" (for an error report
// of the service, its message) and gives its exit status (ExitCodeFor).
//
// With --watch the request is repeated every interval until `stop` is
// requested or `out` fails (a closed pipe), then 0 is returned. Each table
// is headed "vardel device status at HH:MM:SS: N things". On a terminal the
// screen is cleared before each table and a line "refreshing every ...;
// Ctrl-C stops" follows it; otherwise a table (or JSON value) is printed
// only when it differs from the last one printed, so that a log of the
// output stays readable. While the service does not answer, "waiting for
// vardel..." is printed once per stretch of silence; an error report is
// shown in place of the table.
//
// Thread safety: one call per client at a time.
#pragma once

#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "tools/vardelctl/command_line.h"
#include "tools/vardelctl/history.h"
#include "tools/vardelctl/service_client.h"
#include "tosk/clock.h"
#include "tosk/error.h"
#include "tosk/message.h"

namespace vardelctl {

struct Output {
  std::ostream& out;
  std::ostream& err;
  // `out` is a terminal.
  bool terminal = false;
  // The wall clock the ages of the tables are counted on.
  const tosk::Clock* clock = &tosk::RealClock();
};

// How long `status` waits for the history answer after the report came.
inline constexpr std::chrono::milliseconds kHistoryGrace{1000};

// The exit status for a failure: kExitNoAnswer for ErrNoAnswer, 130 for
// ErrInterrupted, otherwise kExitRefused.
int ExitCodeFor(const tosk::Error& error);

// What `status` prints for a status report: the table, or with `json` the
// report's JSON value ("null" when it has none) and a line break. The
// STATUS FOR column comes from `history` at `now` (SetTimeInStatus).
// Error: "unreadable status report: <reason>".
tosk::Result<std::string> StatusText(const tosk::ToskMessage& report, bool json,
                                     const std::vector<HistoryEntry>& history = {},
                                     const tosk::Time& now = {});

// Runs the invocation's command; returns the exit status.
int RunCommand(const Invocation& invocation, ServiceClient& client, const Output& output,
               std::stop_token stop);

}  // namespace vardelctl
