/*
 * Carries out each vardelctl command against the service through a ServiceClient and prints the
 * outcome on the Output streams. RunCommand picks the path for each command. The status path has
 * AskStatus send the status and history queries together, and StatusText turns the answers into a
 * table or JSON. Watch repeats that path on a timer and prints only when a change key differs.
 * Events reads a topic in bounded polls, and Metrics writes the history to out or a file. Every
 * failure goes through Fail, which prints the error and maps it to an exit status with
 * ExitCodeFor.
 */
#include "tools/vardelctl/commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "framework/config/routing.h"
#include "framework/storage/file_system.h"
#include "tools/vardelctl/change_events.h"
#include "tools/vardelctl/metrics.h"
#include "tools/vardelctl/status_table.h"

namespace vardelctl {
namespace {

using Clock = std::chrono::steady_clock;

// The service's status query and its answer (src/internal/vardel/routing.h).
constexpr const char* kStatusQueryType = "cmd.device_status.get_report";
constexpr const char* kStatusReportType = "evt.device_status.report";

// The wall-clock time of day for the watch heading, or "" if strftime cannot fill the buffer (it
// returns 0 then); localtime_r keeps the conversion free of the shared static tm.
std::string LocalTimeOfDay() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  if (std::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0) return "";
  return buf;
}

// Whole seconds print as seconds and anything else as milliseconds: 2000 ms gives "2s", 1500 ms
// gives "1500ms".
std::string FormatInterval(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Prints the error on err with the tool's prefix and returns the exit status ExitCodeFor picks, so
// every command reports failures the same way.
int Fail(const Output& o, const tosk::Error& e) {
  o.err << "vardelctl: " << e.What() << std::endl;
  return ExitCodeFor(e);
}

tosk::ToskMessage StatusQuery() {
  return tosk::NewNullMessage(kStatusQueryType, kServiceName, {}, {}, nullptr);
}

// A command whose answer carries a string value, printed on a line.
int PrintStringAnswer(ServiceClient& client, tosk::ToskMessage command,
                      const std::string& answer_type, const Output& o, std::stop_token stop) {
  // The command is sent and its answer of `answer_type` awaited in one call; a send, wait or
  // error-report failure becomes the exit status.
  auto answer = client.Command(std::move(command), answer_type, stop);
  if (!answer) return Fail(o, answer.error());
  auto value = answer->GetStringValue();
  if (!value) return Fail(o, tosk::Error::Wrapf(value.error(), "unreadable {}: ", answer_type));
  o.out << *value << std::endl;
  return kExitOk;
}

// Waits until `until` or a stop.
void Pause(Clock::time_point until, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so the wait ends only at `until` or when `stop` is requested;
  // the mutex is local because no data is shared and the lock exists only to satisfy the wait.
  cv.wait_until(lock, stop, until, [] { return false; });
}

// The status report, and the history entries when the service answered the
// history query in time (empty otherwise; not asked with `json`).
struct StatusAnswer {
  tosk::ToskMessage report;
  std::vector<HistoryEntry> history;
};

tosk::Result<StatusAnswer> AskStatus(ServiceClient& client, bool json, std::stop_token stop) {
  // Both queries are sent before either answer is awaited, so they are in flight together. A
  // failed status send ends the call, but a failed history send only leaves the history empty.
  auto sent = client.Send(StatusQuery());
  if (!sent) return tosk::Fail(sent.error());
  std::optional<SentCommand> history_sent;
  if (!json) {
    if (auto h = client.Send(HistoryQuery("")); h) history_sent = std::move(*h);
  }
  auto report = client.Await(*sent, kStatusReportType, stop);
  if (!report) {
    // The pending history query is handed to Forget before returning, so its late answer is not
    // left waiting in the client.
    if (history_sent) client.Forget(*history_sent);
    return tosk::Fail(report.error());
  }
  StatusAnswer answer{std::move(*report), {}};
  if (history_sent) {
    // The history answer gets at most kHistoryGrace from now, measured after the report came, and
    // also ends on `stop`. Any failure, a wrong answer or an unparsable value leaves `history`
    // empty without failing the call.
    auto history =
        client.Await(*history_sent, kHistoryReportType, stop, Clock::now() + kHistoryGrace);
    if (history) {
      const std::string& value = history->GetRawObjectValue();
      // An empty value is read as JSON null, which ParseHistoryReport takes as no entries.
      auto entries = ParseHistoryReport(value.empty() ? std::string_view("null") : value);
      if (entries) answer.history = std::move(*entries);
    }
  }
  return answer;
}

int Watch(const Invocation& inv, ServiceClient& client, const Output& o, std::stop_token stop) {
  // Only reached with `watch` set (RunCommand checks), so the dereference has a value.
  const auto interval = *inv.watch;
  // `waiting` makes "waiting for vardel..." print once per stretch without answers. `last` is the
  // key of the last table printed and is left alone while waiting, so a table identical to the one
  // before the silence is not reprinted off a terminal.
  bool waiting = false;
  std::string last;
  while (!stop.stop_requested() && o.out.good()) {
    const auto start = Clock::now();
    auto report = AskStatus(client, inv.json, stop);
    // A stop that came during the wait is checked before anything is printed, so no error text
    // appears for an interrupted request.
    if (stop.stop_requested()) break;
    std::string text;
    // What decides whether the table changed: the table without the ages
    // (which change every second) and the times they are counted from.
    std::string key;
    std::size_t count = 0;
    // Every failure except an error report from the service counts as no answer; an error report
    // is shown as text in place of the table.
    if (!report && !report.error().Is(kErrRefused)) {
      if (!waiting) o.out << "waiting for vardel..." << std::endl;
      waiting = true;
    } else {
      waiting = false;
      if (!report) {
        text = "vardel refused: " + report.error().What() + "\n";
      } else if (auto t = StatusText(report->report, inv.json, report->history, o.clock->Now());
                 !t) {
        text = t.error().What() + "\n";
      } else {
        text = std::move(*t);
        if (!inv.json) {
          auto rows = ParseStatusReport(report->report.GetRawObjectValue());
          // The heading's thing count comes from a second parse of the report and is 0 when it is
          // unreadable.
          count = rows ? rows->size() : 0;
          // Without history and with a default time, StatusText leaves STATUS FOR empty, so this
          // table lacks the ages; adding each entry's id and raw "since" text still makes a status
          // change alter the key.
          key = StatusText(report->report, false).value_or("");
          for (const auto& e : report->history) key += e.thing_id + '\t' + e.since.text + '\n';
        }
      }
      // For JSON output and for error texts the key stays empty, so the printed text itself is
      // compared.
      if (key.empty()) key = text;
      if (inv.json) {
        if (key != last) o.out << text << std::flush;
      } else if (o.terminal || key != last) {
        if (o.terminal) o.out << "\033[H\033[2J";
        o.out << fmt::format("vardel device status at {}: {} thing{}\n\n", LocalTimeOfDay(), count,
                             count == 1 ? "" : "s")
              << text;
        if (o.terminal) {
          o.out << fmt::format("\nrefreshing every {}; Ctrl-C stops\n", FormatInterval(interval));
        } else {
          o.out << '\n';
        }
        o.out.flush();
      }
      last = std::move(key);
    }
    // The deadline counts from when the request started, so a slow answer shortens the pause. A
    // request that took longer than the interval leaves a deadline already passed, and the next
    // round starts at once.
    Pause(start + interval, stop);
  }
  return kExitOk;
}

int Events(const Invocation& inv, ServiceClient& client, const Output& o, std::stop_token stop) {
  // A failed subscription ends the command before the "listening" line is written.
  if (auto s = client.Listen(kServiceEventTopic); !s) return Fail(o, s.error());
  o.err << "vardelctl: listening for status changes on " << kServiceEventTopic << "; Ctrl-C stops"
        << std::endl;
  // Change-event times are shown in the local offset in effect at each event's own instant.
  const ZoneOffset local = [](std::chrono::system_clock::time_point tp) {
    return tosk::LocalOffset(tp);
  };
  // Each wait is bounded, so that a stop or a closed output is seen soon.
  constexpr std::chrono::milliseconds kPoll{250};
  while (!stop.stop_requested() && o.out.good()) {
    auto m = client.NextEvent(kPoll, stop);
    // A failed or empty wait is not reported; the loop goes back so the stop and output checks run
    // again.
    if (!m) continue;
    auto text = ChangeEventText(m->payload.get(), inv.json, local);
    if (!text) {
      // An unreadable message is reported on err and skipped, and listening goes on.
      o.err << "vardelctl: skipping a message on " << m->topic << ": " << text.error().What()
            << std::endl;
      continue;
    }
    // An empty text prints nothing, not even a line break.
    if (!text->empty()) o.out << *text << std::flush;
  }
  return kExitOk;
}

int Metrics(const Invocation& inv, ServiceClient& client, const Output& o, std::stop_token stop) {
  // The metrics always cover every thing, asked with an empty thing id.
  auto answer = client.Command(HistoryQuery(""), kHistoryReportType, stop);
  if (!answer) return Fail(o, answer.error());
  const std::string& value = answer->GetRawObjectValue();
  auto entries = ParseHistoryReport(value.empty() ? std::string_view("null") : value);
  if (!entries) {
    return Fail(o, tosk::Error::Wrapf(entries.error(), "unreadable history report: "));
  }
  const std::string text = FormatMetrics(*entries);
  if (!inv.output_file) {
    o.out << text << std::flush;
    return kExitOk;
  }
  auto fs = framework::storage::DefaultFileSystem();
  // The text is handed to WriteFileAtomically with the process id as its last argument; on failure
  // the path is named in the error.
  if (auto s = WriteFileAtomically(*fs, *inv.output_file, text, std::to_string(getpid())); !s) {
    return Fail(o, tosk::Error::Wrapf(s.error(), "cannot write {}: ", *inv.output_file));
  }
  return kExitOk;
}

}  // namespace

int ExitCodeFor(const tosk::Error& error) {
  if (error.Is(kErrNoAnswer)) return kExitNoAnswer;
  // 130 follows the shell convention of 128 plus the SIGINT signal number.
  if (error.Is(kErrInterrupted)) return 130;
  // Every other error, error reports from the service included, maps to kExitRefused.
  return kExitRefused;
}

tosk::Result<std::string> StatusText(const tosk::ToskMessage& report, bool json,
                                     const std::vector<HistoryEntry>& history,
                                     const tosk::Time& now) {
  const std::string& value = report.GetRawObjectValue();
  // JSON output passes the raw value through unchanged, or "null" when the report carries none.
  if (json) return (value.empty() ? std::string("null") : value) + "\n";
  auto rows = ParseStatusReport(value.empty() ? std::string_view("null") : value);
  if (!rows) return tosk::Fail(tosk::Error::Wrapf(rows.error(), "unreadable status report: "));
  // An empty report gives a sentence, not an empty table with only a heading.
  if (rows->empty()) return std::string("no thing has reported a status yet\n");
  // The STATUS FOR ages are filled in before formatting; with no history, rows keep that cell
  // empty.
  SetTimeInStatus(*rows, history, now);
  return FormatStatusTable(*rows);
}

int RunCommand(const Invocation& inv, ServiceClient& client, const Output& o,
               std::stop_token stop) {
  namespace fc = framework::config;
  switch (inv.command) {
    case Command::kStatus: {
      // With `watch` the status request is repeated by Watch instead of being made once.
      if (inv.watch) return Watch(inv, client, o, stop);
      auto answer = AskStatus(client, inv.json, stop);
      if (!answer) return Fail(o, answer.error());
      auto text = StatusText(answer->report, inv.json, answer->history, o.clock->Now());
      if (!text) return Fail(o, text.error());
      o.out << *text << std::flush;
      return kExitOk;
    }
    case Command::kHistory: {
      auto answer = client.Command(HistoryQuery(inv.thing_id), kHistoryReportType, stop);
      if (!answer) return Fail(o, answer.error());
      auto text = HistoryText(*answer, inv.json, o.clock->Now());
      if (!text) return Fail(o, text.error());
      o.out << *text << std::flush;
      return kExitOk;
    }
    case Command::kEvents:
      return Events(inv, client, o, stop);
    case Command::kMetrics:
      return Metrics(inv, client, o, stop);
    case Command::kConfigGet:
      // A config read sends a null-valued message; a config write sends the new value as a string
      // (empty when none was given). Both expect the setting's report and print its string.
      return PrintStringAnswer(
          client,
          tosk::NewNullMessage(fc::ConfigGetType(inv.setting), kServiceName, {}, {}, nullptr),
          fc::ConfigReportType(inv.setting), o, stop);
    case Command::kConfigSet:
      return PrintStringAnswer(client,
                               tosk::NewStringMessage(fc::ConfigSetType(inv.setting), kServiceName,
                                                      inv.value.value_or(""), {}, {}, nullptr),
                               fc::ConfigReportType(inv.setting), o, stop);
    case Command::kLogLevel: {
      // A given value sets the log level and no value queries it; either way the answer is the
      // log-level report.
      auto command = inv.value ? tosk::NewStringMessage(std::string(fc::kCmdLogSetLevel),
                                                        kServiceName, *inv.value, {}, {}, nullptr)
                               : tosk::NewNullMessage(std::string(fc::kCmdLogGetLevel),
                                                      kServiceName, {}, {}, nullptr);
      return PrintStringAnswer(client, std::move(command), std::string(fc::kEvtLogLevelReport), o,
                               stop);
    }
    case Command::kDiscover: {
      auto report = client.Discover(stop);
      if (!report) return Fail(o, report.error());
      // The discovery report's raw JSON is printed as it came.
      o.out << report->GetRawObjectValue() << std::endl;
      return kExitOk;
    }
  }
  // Reached only for a command value the switch does not handle.
  return kExitUsage;
}

}  // namespace vardelctl
