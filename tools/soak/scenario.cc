/*
 * Helpers shared by the soak scenarios: latency statistics, setting up a bench and starting the
 * service under memory watch, building the status query and the hub's messages, and reading status
 * reports and history files. SetUpBench must succeed before StartService, which dereferences the
 * bench's directory. Status reports are read by plain string search over their raw JSON value,
 * while history files are decompressed when needed and parsed with simdjson. Failure joins a
 * reason with the service's exit status and log tail.
 */
#include "tools/soak/scenario.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace soak {
namespace {

// Text beyond this from one history file is an error (the service's own
// bound is 32 MiB).
constexpr std::size_t kMaxHistoryText = std::size_t{64} << 20;

// The two-byte gzip magic number.
bool IsGzip(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

// The text of one whole gzip stream. Errors: zlib's, "truncated" when the
// stream ends early, "too large" beyond kMaxHistoryText.
tosk::Result<std::string> Gunzip(std::string_view data) {
  z_stream z{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return tosk::Fail("inflateInit2 failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  char buf[65536];
  // Inflates into the 64 KiB buffer over and over, appending each piece, until the stream ends or
  // an error stops it.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
    // Forcing Z_MEM_ERROR ends the loop once the cap is passed; it is reported as "too large"
    // below.
    if (out.size() > kMaxHistoryText) rc = Z_MEM_ERROR;
    // Z_BUF_ERROR with all input consumed means the stream ended before its end marker.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // no more input: truncated
  }
  // Taken before inflateEnd, which releases the stream's state.
  const char* msg = z.msg;
  inflateEnd(&z);
  // Checked in order: whole stream, truncation, size cap, then zlib's own message or its code.
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_BUF_ERROR) return tosk::Fail("truncated");
  if (out.size() > kMaxHistoryText) return tosk::Fail("too large");
  return tosk::Fail(msg != nullptr ? std::string(msg) : fmt::format("zlib error {}", rc));
}

}  // namespace

using namespace std::chrono_literals;

void Latencies::Add(std::chrono::steady_clock::duration d) {
  ms_.push_back(std::chrono::duration<double, std::milli>(d).count());
}

double Latencies::Max() const {
  return ms_.empty() ? 0 : *std::max_element(ms_.begin(), ms_.end());
}

// Nearest rank: with 10 samples, q 0.95 gives ceil(9.5) = 10, the largest; q 0.5 gives rank 5, the
// fifth smallest; q 0 is clamped to rank 1, the smallest.
double Latencies::Quantile(double q) const {
  if (ms_.empty()) return 0;
  // Sorts a copy, so the method stays const and ms_ keeps arrival order.
  std::vector<double> s = ms_;
  std::sort(s.begin(), s.end());
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(s.size())));
  rank = std::clamp<std::size_t>(rank, 1, s.size());
  return s[rank - 1];
}

// Each step's result is moved into `bench` in turn; on the first failure it returns at once,
// leaving the members set so far in place.
tosk::Status SetUpBench(Bench& bench, const std::string& name, HubOptions hub_options,
                        const std::string& extra_defaults, const std::string& service_uri) {
  // Nagle's algorithm off on the broker's connections, as the hub's broker
  // and its other services have it: with it on, the broker holds back small
  // writes behind earlier ones not yet acknowledged, which adds several
  // milliseconds to every query answered under load.
  auto broker = tosk::TestBroker::Start({.extra_config = "set_tcp_nodelay true\n"});
  if (!broker) return tosk::Fail(broker.error());
  bench.broker = std::move(*broker);
  auto peer = Peer::Connect(bench.broker->Uri(), name);
  if (!peer) return tosk::Fail(tosk::Error::Wrapf(peer.error(), "peer: "));
  bench.peer = std::move(*peer);
  auto hub = Hub::Start(*bench.peer, hub_options);
  if (!hub) return tosk::Fail(tosk::Error::Wrapf(hub.error(), "hub: "));
  bench.hub = std::move(*hub);
  auto dir = ServiceDir::Make("vardel-soak-" + name);
  if (!dir) return tosk::Fail(dir.error());
  bench.dir.emplace(std::move(*dir));
  // A non-empty `service_uri` lets the service reach the broker through another address.
  return bench.dir->WriteDefaults(service_uri.empty() ? bench.broker->Uri() : service_uri,
                                  extra_defaults);
}

tosk::Result<std::unique_ptr<ServiceProcess>> StartService(const Settings& settings, Bench& bench,
                                                           const std::string& log_name,
                                                           const std::vector<std::string>& env) {
  auto p =
      ServiceProcess::Start(settings.vardel, *bench.dir, bench.dir->Root() + "/" + log_name, env);
  // Watches only a started process, replacing whatever pid was watched before.
  if (p) bench.watch.Watch((*p)->Pid());
  return p;
}

tosk::ToskMessage StatusQuery() {
  return tosk::NewNullMessage("cmd.device_status.get_report", "vardel", {}, {}, nullptr);
}

// Counts occurrences of the quoted key in the raw text without parsing, so a "thing_id" key at any
// depth counts.
std::size_t CountThings(const tosk::ToskMessage& report) {
  std::size_t n = 0;
  const std::string& v = report.GetRawObjectValue();
  for (auto at = v.find("\"thing_id\""); at != std::string::npos;
       at = v.find("\"thing_id\"", at + 1)) {
    ++n;
  }
  return n;
}

// Takes the first "conn_status" that follows the matching address in the text; "" when either is
// missing.
std::string StatusOf(const tosk::ToskMessage& report, const std::string& address) {
  const std::string& v = report.GetRawObjectValue();
  const auto at = v.find("\"thing_address\":\"" + address + "\"");
  if (at == std::string::npos) return "";
  const std::string key = "\"conn_status\":\"";
  const auto k = v.find(key, at);
  if (k == std::string::npos) return "";
  const auto from = k + key.size();
  // Without a closing quote, the length wraps around and substr returns the rest of the text.
  return v.substr(from, v.find('"', from) - from);
}

tosk::ToskMessage NodeReport(const HubDevice& d) {
  auto m =
      tosk::NewObjectMessage("evt.network.node_report", d.adapter == "zw" ? "zwave-ad" : d.adapter,
                             tosk::RawJson{NodeJson(d)}, {}, {}, nullptr);
  m.source = d.adapter;
  return m;
}

tosk::ToskMessage DeviceAdded(const HubDevice& d) {
  const std::string value = fmt::format(
      R"({{"errors":null,"cmd":"add","component":"device","id":{},"param":{},"changes":null}})",
      d.id, DeviceJson(d));
  auto m =
      tosk::NewObjectMessage("evt.pd7.notify", "ostrel", tosk::RawJson{value}, {}, {}, nullptr);
  m.source = "ostrel";
  return m;
}

std::string DeviceEventTopic(const std::string& address) {
  return fmt::format("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:{}_0", address);
}

std::string FindHistory(const std::string& work_dir) {
  // The order of kHistoryFileNames decides which name wins when both exist; a filesystem error
  // counts as absent.
  for (const char* name : kHistoryFileNames) {
    std::error_code ec;
    if (std::filesystem::exists(work_dir + "/" + name, ec)) return name;
  }
  return "";
}

tosk::Result<std::optional<HistoryFile>> ReadHistory(const std::string& path,
                                                     const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // No file only when exists answers false without an error; any other open failure is an error.
    if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
    return tosk::Fail(fmt::format("{} cannot be read", name));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Gzip is detected by content, not by the file's name.
  if (IsGzip(text)) {
    auto json = Gunzip(text);
    if (!json) {
      return tosk::Fail(fmt::format("{} does not decompress ({}): {} bytes", name,
                                    json.error().What(), text.size()));
    }
    text = std::move(*json);
  }
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(text).get(doc); err) {
    // {:.200} quotes at most the first 200 characters of the text.
    return tosk::Fail(fmt::format("{} does not parse ({}): {} bytes: {:.200}", name,
                                  simdjson::error_message(err), text.size(), text));
  }
  simdjson::dom::array things;
  if (doc["things"].get_array().get(things)) {
    return tosk::Fail(fmt::format("{} has no \"things\" array: {:.200}", name, text));
  }
  HistoryFile f;
  for (simdjson::dom::element t : things) {
    std::string_view id;
    std::string_view status;
    if (t["thing_id"].get_string().get(id) || t["conn_status"].get_string().get(status)) {
      return tosk::Fail(
          fmt::format("{}: a thing without a text thing_id and conn_status: {:.200}", name, text));
    }
    simdjson::dom::element transitions;
    std::size_t kept = 0;
    // "transitions" is optional: absent gives 0 kept; present, it must be an array, and its length
    // is kept.
    if (!t["transitions"].get(transitions)) {
      if (!transitions.is_array()) {
        return tosk::Fail(fmt::format("{}: transitions that are no array: {:.200}", name, text));
      }
      kept = simdjson::dom::array(transitions).size();
    }
    ++f.things;
    // A repeated thing_id overwrites both maps, while things still counts every entry.
    f.status[std::string(id)] = std::string(status);
    f.transitions[std::string(id)] = kept;
  }
  return f;
}

std::string Failure(const std::string& why, ServiceProcess* service) {
  if (service == nullptr) return why;
  std::string out = why;
  // The exit status is added only when the service has already been reaped.
  if (auto st = service->ExitStatus()) out += fmt::format(" (service exited with {})", *st);
  out += "\n--- service output (tail) ---\n" + service->LogTail(3000);
  return out;
}

}  // namespace soak
