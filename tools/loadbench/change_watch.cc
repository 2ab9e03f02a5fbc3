/*
 * Times the service's change events against the node reports that cause them, and plans the series
 * of such reports. The handler keeps running totals of change events and their entries and, while
 * Time has set thing_id_, stamps matched_ with the arrival of the first event NamesChange accepts;
 * Time clears thing_id_ on every exit, so later events match nothing. The handler runs only inside
 * the client's loop, so totals and stamps change only during Quiet, Idle, Time or the Poll in
 * Time.
 */
#include "tools/loadbench/change_watch.h"

#include <algorithm>
#include <map>

#include "tools/loadbench/querier.h"

namespace loadbench {

using WatchClock = std::chrono::steady_clock;

bool NamesChange(std::string_view event, std::string_view thing_id, std::string_view conn_status) {
  if (event.find(R"("type":"evt.device_status.change_report")") == std::string_view::npos) {
    return false;
  }
  std::string id_key;
  id_key.append(R"("thing_id":")").append(thing_id).append("\"");
  std::string status_key;
  // The key begins with a quote, so a "previous_conn_status" member never contains it.
  status_key.append(R"("conn_status":")").append(conn_status).append("\"");
  constexpr std::string_view kNextEntry = R"("thing_id":)";
  // Each occurrence of the id key bounds its entry at the next "thing_id" member. Example: in
  // [{"thing_id":"a","conn_status":"UP"},{"thing_id":"b","conn_status":"DOWN"}] asking for a with
  // DOWN, a's slice ends before b's entry and holds no DOWN, so the answer is false.
  for (auto at = event.find(id_key); at != std::string_view::npos;
       at = event.find(id_key, at + 1)) {
    auto end = event.find(kNextEntry, at + id_key.size());
    if (end == std::string_view::npos) end = event.size();
    if (event.substr(at, end - at).find(status_key) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<ChangeStep> PlanChanges(std::size_t devices, int samples) {
  std::vector<ChangeStep> plan;
  if (devices == 0 || samples <= 0) return plan;
  const auto wanted = static_cast<std::size_t>(samples);
  // Example: 10 devices, 5 samples: k = min(10, 3) = 3, stride 3, n = min(5, 12) = 5; devices 0,
  // 3, 6 go DOWN, then 0 and 3 go UP, and one untimed UP follows for device 6.
  const std::size_t k = std::min(devices, (wanted + 1) / 2);
  // k is at least 1 and at most devices, so stride is at least 1 and (k - 1) * stride stays below
  // devices.
  const std::size_t stride = devices / k;
  const std::size_t n = std::min(wanted, 4 * k);
  std::map<std::size_t, std::string> last;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t device = (i % k) * stride;
    std::string status = (i / k) % 2 == 0 ? "DOWN" : "UP";
    // Keeps only each device's final status; the ordered map puts the closing UP reports in device
    // order.
    last[device] = status;
    plan.push_back(ChangeStep{device, std::move(status), true});
  }
  for (const auto& [device, status] : last) {
    if (status != "UP") plan.push_back(ChangeStep{device, "UP", false});
  }
  return plan;
}

tosk::Result<std::unique_ptr<ChangeWatcher>> ChangeWatcher::Connect(const std::string& host,
                                                                    int port,
                                                                    const std::string& name) {
  std::unique_ptr<ChangeWatcher> w(new ChangeWatcher());
  auto c = MosqClient::Connect(host, port, name, std::chrono::seconds(5));
  if (!c) return tosk::Fail(c.error());
  w->client_ = std::move(*c);
  ChangeWatcher* self = w.get();
  w->client_->OnMessage([self](std::string_view topic, std::string_view payload) {
    const auto now = WatchClock::now();
    if (topic != kServiceEventTopic ||
        payload.find(R"("type":"evt.device_status.change_report")") == std::string_view::npos) {
      return;
    }
    // Only change events on the service topic count as activity; other messages do not hold off
    // Quiet.
    self->last_activity_ = now;
    ++self->events_;
    self->entries_ += static_cast<std::int64_t>(CountThings(payload));
    self->last_event_.assign(payload);
    if (!self->matched_ && !self->thing_id_.empty() &&
        NamesChange(payload, self->thing_id_, self->conn_status_)) {
      self->matched_ = now;
    }
  });
  if (auto s = w->client_->Subscribe(kServiceEventTopic, 1, std::chrono::seconds(5)); !s) {
    return tosk::Fail(s.error());
  }
  // The connection counts as activity, so a first Quiet waits at least its full pause.
  w->last_activity_ = WatchClock::now();
  return w;
}

bool ChangeWatcher::Quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
  return client_->RunUntil([&] { return WatchClock::now() - last_activity_ >= quiet; }, bound);
}

void ChangeWatcher::Idle(std::chrono::milliseconds d) {
  (void)client_->RunUntil([] { return false; }, d);
}

std::optional<double> ChangeWatcher::Time(const Publication& report, const std::string& thing_id,
                                          const std::string& conn_status,
                                          std::chrono::milliseconds timeout) {
  client_->Poll();  // take in what is waiting before the clock starts
  thing_id_ = thing_id;
  conn_status_ = conn_status;
  matched_.reset();
  const auto t0 = WatchClock::now();
  // Publishing counts as activity, so a following Quiet waits from this report too.
  last_activity_ = t0;
  if (!client_->Publish(report.topic, report.payload, 1)) {
    thing_id_.clear();
    return std::nullopt;
  }
  const bool got = client_->RunUntil([this] { return matched_.has_value(); }, timeout);
  thing_id_.clear();
  if (!got) return std::nullopt;
  // From just before the publish to the handler's timestamp of the matching event, in
  // milliseconds.
  return std::chrono::duration<double, std::milli>(*matched_ - t0).count();
}

}  // namespace loadbench
