#include "tools/vardelctl/commands.h"

#include <fmt/format.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "framework/config/routing.h"
#include "tools/vardelctl/status_table.h"

namespace vardelctl {
namespace {

using Clock = std::chrono::steady_clock;

// The service's status query and its answer (src/internal/vardel/routing.h).
constexpr const char* kStatusQueryType = "cmd.device_status.get_report";
constexpr const char* kStatusReportType = "evt.device_status.report";

std::string LocalTimeOfDay() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  if (std::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0) return "";
  return buf;
}

std::string FormatInterval(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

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
  cv.wait_until(lock, stop, until, [] { return false; });
}

int Watch(const Invocation& inv, ServiceClient& client, const Output& o, std::stop_token stop) {
  const auto interval = *inv.watch;
  bool waiting = false;
  std::string last;
  while (!stop.stop_requested() && o.out.good()) {
    const auto start = Clock::now();
    auto report = client.Command(StatusQuery(), kStatusReportType, stop);
    if (stop.stop_requested()) break;
    std::string text;
    std::size_t count = 0;
    if (!report && !report.error().Is(kErrRefused)) {
      if (!waiting) o.out << "waiting for vardel..." << std::endl;
      waiting = true;
    } else {
      waiting = false;
      if (!report) {
        text = "vardel refused: " + report.error().What() + "\n";
      } else if (auto t = StatusText(*report, inv.json); !t) {
        text = t.error().What() + "\n";
      } else {
        text = std::move(*t);
        if (!inv.json) {
          auto rows = ParseStatusReport(report->GetRawObjectValue());
          count = rows ? rows->size() : 0;
        }
      }
      if (inv.json) {
        if (text != last) o.out << text << std::flush;
      } else if (o.terminal || text != last) {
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
      last = std::move(text);
    }
    Pause(start + interval, stop);
  }
  return kExitOk;
}

}  // namespace

int ExitCodeFor(const tosk::Error& error) {
  if (error.Is(kErrNoAnswer)) return kExitNoAnswer;
  if (error.Is(kErrInterrupted)) return 130;
  return kExitRefused;
}

tosk::Result<std::string> StatusText(const tosk::ToskMessage& report, bool json) {
  const std::string& value = report.GetRawObjectValue();
  if (json) return (value.empty() ? std::string("null") : value) + "\n";
  auto rows = ParseStatusReport(value.empty() ? std::string_view("null") : value);
  if (!rows) return tosk::Fail(tosk::Error::Wrapf(rows.error(), "unreadable status report: "));
  if (rows->empty()) return std::string("no thing has reported a status yet\n");
  return FormatStatusTable(*rows);
}

int RunCommand(const Invocation& inv, ServiceClient& client, const Output& o,
               std::stop_token stop) {
  namespace fc = framework::config;
  switch (inv.command) {
    case Command::kStatus: {
      if (inv.watch) return Watch(inv, client, o, stop);
      auto report = client.Command(StatusQuery(), kStatusReportType, stop);
      if (!report) return Fail(o, report.error());
      auto text = StatusText(*report, inv.json);
      if (!text) return Fail(o, text.error());
      o.out << *text << std::flush;
      return kExitOk;
    }
    case Command::kConfigGet:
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
      o.out << report->GetRawObjectValue() << std::endl;
      return kExitOk;
    }
  }
  return kExitUsage;
}

}  // namespace vardelctl
