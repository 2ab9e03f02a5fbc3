/*
 * Runs the status viewer loop. Each round publishes one status request and waits on a private
 * channel for the reply whose correlation id matches. It then prints the table and drains the
 * channel until the round's interval ends. AwaitReply and Pause read the same channel, so a late
 * reply that Pause drops never reaches the next round. The last printed table and the waiting flag
 * are the only state kept between rounds.
 */
#include "tools/hubsim/viewer.h"

#include <fmt/format.h>

#include <ctime>
#include <optional>

#include "tools/hubsim/status_table.h"
#include "tosk/log.h"
#include "tosk/message.h"

namespace hubsim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kVardelCmdTopic = "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1";
constexpr const char* kChannel = "status-viewer";

// Wall-clock time, used only in the header, while the steady clock drives all timing; an empty
// string if strftime fails.
std::string LocalTimeOfDay() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  if (std::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0) return "";
  return buf;
}

// Whole seconds print as seconds, other values as milliseconds: 2000 gives "2s", 1500 gives
// "1500ms".
std::string FormatInterval(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The reply to `request`, waiting up to `until`; other messages are dropped.
std::optional<tosk::ToskMessage> AwaitReply(tosk::Chan<tosk::Message>& ch,
                                            const tosk::ToskMessage& request,
                                            Clock::time_point until, std::stop_token stop) {
  // Each receive is bounded by the time left, so the loop ends at until even if messages keep
  // coming. Empty receives and messages without payload just loop again.
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    if (now >= until) break;
    auto m = ch.RecvFor(until - now, stop);
    if (!m || !m->Payload) continue;
    if (m->Payload->Type == "evt.device_status.report" &&
        m->Payload->CorrelationID == request.UID) {
      return *m->Payload;
    }
  }
  return std::nullopt;
}

// Drops whatever arrives until `until` (late replies of earlier rounds).
void Pause(tosk::Chan<tosk::Message>& ch, Clock::time_point until, std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    if (now >= until) return;
    (void)ch.RecvFor(until - now, stop);
  }
}

}  // namespace

int RunViewer(tosk::MqttTransport& transport, const ViewerOptions& options, std::stop_token stop,
              std::ostream& out) {
  // A small buffer that Pause drains between rounds.
  auto ch = tosk::NewMessageCh(16);
  transport.RegisterChannelWithFilter(kChannel, ch,
                                      {options.responseTopic, "*", "evt.device_status.report"});
  // The destructor runs on every return, the subscribe failure included. It keeps a reference to
  // options.responseTopic, which outlives this function.
  struct Cleanup {
    tosk::MqttTransport& t;
    const std::string& topic;
    ~Cleanup() {
      t.UnregisterChannel(kChannel);
      (void)t.Unsubscribe(topic);
    }
  } cleanup{transport, options.responseTopic};
  if (auto s = transport.Subscribe(options.responseTopic); !s) {
    tosk::log::Error("status viewer: cannot subscribe to the response topic",
                     {tosk::log::F("topic", options.responseTopic), tosk::log::Err(s.error())});
    return 1;
  }

  bool waiting = false;
  std::string lastTable;
  // A closed output (a pipe whose reader left) ends the viewer.
  while (!stop.stop_requested() && out.good()) {
    // Both the reply bound and the interval count from here, so a slow reply shortens the pause
    // that follows.
    const auto start = Clock::now();
    auto request = tosk::NewNullMessage("cmd.device_status.get_report", "vardel", {}, {}, nullptr);
    request.ResponseToTopic = options.responseTopic;
    std::optional<tosk::ToskMessage> reply;
    if (auto s = transport.PublishToTopic(kVardelCmdTopic, request); s) {
      reply = AwaitReply(*ch, request, start + options.replyTimeout, stop);
    } else {
      tosk::log::Debug("status viewer: request not sent", {tosk::log::Err(s.error())});
    }
    // A stop during the wait ends the loop without printing "waiting".
    if (stop.stop_requested()) break;

    if (!reply) {
      if (!waiting) {
        out << "waiting for vardel..." << std::endl;
        waiting = true;
      }
      if (options.once) return 1;
    } else {
      waiting = false;
      std::string table;
      std::size_t count = 0;
      if (auto rows = ParseStatusReport(reply->ValueObj); rows) {
        count = rows->size();
        table = rows->empty() ? "no thing has reported a status yet\n" : FormatStatusTable(*rows);
      } else {
        table = "unreadable status report: " + rows.error().What() + "\n";
      }
      // Only the table text is compared, not the header with its time, so unchanged data prints
      // nothing off a terminal.
      if (options.terminal || table != lastTable) {
        if (options.terminal) out << "\033[H\033[2J";
        // count stays 0 for an unreadable report; exactly one thing is written without the "s".
        out << fmt::format("vardel device status at {}: {} thing{}\n\n", LocalTimeOfDay(), count,
                           count == 1 ? "" : "s")
            << table;
        if (options.terminal) {
          // The screen was cleared: repeat what the lines above the table said.
          if (!options.note.empty()) out << '\n' << options.note << '\n';
          out << fmt::format("\nrefreshing every {}; Ctrl-C stops\n",
                             FormatInterval(options.interval));
        } else {
          out << '\n';
        }
        out.flush();
        lastTable = std::move(table);
      }
      if (options.once) return 0;
    }
    Pause(*ch, start + options.interval, stop);
  }
  return 0;
}

}  // namespace hubsim
