// Encoding and decoding of typical TOSK messages.
#include <benchmark/benchmark.h>

#include <string>

#include "tosk/json_reader.h"
#include "tosk/json_writer.h"
#include "tosk/message.h"
#include "tosk/message_json.h"
#include "tosk/utils/uuid.h"

namespace {

// Writes one node object whose values vary with i. For i=5: address "7", hash "zw_0086_0003_0065",
// alias "Node 7", power "ac" and interval "-1" (5 is not a multiple of 3), status "UP", conn_type
// "indirect".
void WriteNode(tosk::JsonWriter& w, int i) {
  w.BeginObject();
  w.Member("address", std::to_string(i + 2));
  w.Member("hash", "zw_0086_0003_006" + std::to_string(i % 10));
  w.Member("alias", "Node " + std::to_string(i + 2));
  w.Member("power_source", i % 3 == 0 ? "battery" : "ac");
  w.Member("wakeup_interval", i % 3 == 0 ? "3600" : "-1");
  w.Member("comm_tech", "zwave");
  // The multiple-of-7 test comes first, so DOWN wins over SLEEP. For i=21, which is a multiple of
  // both 7 and 3, the status is "DOWN".
  w.Member("status", i % 7 == 0 ? "DOWN" : (i % 3 == 0 ? "SLEEP" : "UP"));
  w.Key("operationability");
  w.StringArray({"connection", "reporting"});
  w.Member("conn_quality", "high");
  w.Member("conn_type", i % 2 == 0 ? "direct" : "indirect");
  w.EndObject();
}

// Each thing gets two consecutive device ids. For i=3: thing_id "103", thing_address "5",
// device_ids "1006" and "1007", and conn_status "SLEEP".
void WriteThingReport(tosk::JsonWriter& w, int i) {
  w.BeginObject();
  w.Member("thing_id", std::to_string(100 + i));
  w.Member("thing_address", std::to_string(i + 2));
  w.Key("device_ids");
  w.StringArray({std::to_string(1000 + 2 * i), std::to_string(1001 + 2 * i)});
  w.Member("adapter_name", "zw");
  w.Member("adapter_service", "zwave-ad");
  w.Member("power_source", i % 3 == 0 ? "battery" : "ac");
  w.Member("wakeup_interval", i % 3 == 0 ? "3600" : "-1");
  w.Member("comm_tech", "zwave");
  w.Member("conn_status", i % 3 == 0 ? "SLEEP" : "UP");
  w.Member("conn_quality", "high");
  w.Member("conn_type", "direct");
  w.Key("operationability");
  w.StringArray({"connection", "reporting"});
  w.EndObject();
}

// Builds a JSON array of n elements by calling write(w, i) for i from 0 to n-1 on a single writer.
template <typename F>
tosk::RawJson Array(int n, F write) {
  tosk::JsonWriter w;
  w.BeginArray();
  for (int i = 0; i < n; ++i) write(w, i);
  w.EndArray();
  // The result of Finish is dereferenced without a check, and the text is wrapped as RawJson for
  // use as a message value.
  return tosk::RawJson{*w.Finish()};
}

// A single-node report, built from node index 5.
tosk::ToskMessage NodeReport() {
  tosk::JsonWriter w;
  WriteNode(w, 5);
  tosk::ToskMessage m =
      tosk::NewObjectMessage("evt.network.node_report", "zwave-ad", tosk::RawJson{*w.Finish()},
                             std::nullopt, std::nullopt, nullptr);
  m.source = "zwave-ad";
  return m;
}

tosk::ToskMessage AllNodesReport() {
  tosk::ToskMessage m =
      tosk::NewObjectMessage("evt.network.all_nodes_report", "zwave-ad", Array(200, WriteNode),
                             std::nullopt, std::nullopt, nullptr);
  m.source = "zwave-ad";
  return m;
}

// The report is built with &req, the request it answers. req is a local that lives only until this
// function returns.
tosk::ToskMessage StatusReport() {
  tosk::ToskMessage req = tosk::NewNullMessage("cmd.device_status.get_report", "vardel",
                                               std::nullopt, std::nullopt, nullptr);
  tosk::ToskMessage m =
      tosk::NewObjectMessage("evt.device_status.report", "vardel", Array(200, WriteThingReport),
                             std::nullopt, std::nullopt, &req);
  m.source = "vardel";
  return m;
}

// Argument 0 gives the node report and 1 the 200-node report. Any other value gives the status
// report, which DenseRange(0, 2) reaches with 2.
tosk::ToskMessage ByName(int which) {
  switch (which) {
    case 0:
      return NodeReport();
    case 1:
      return AllNodesReport();
    default:
      return StatusReport();
  }
}

// Indexed by state.range(0), in the same order as the cases of ByName.
constexpr const char* kNames[] = {"node_report", "all_nodes_report_200", "status_report_200"};

void BM_Encode(benchmark::State& state) {
  // The message is built before the timed loop, so only SerializeToJson is measured.
  const tosk::ToskMessage m = ByName(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = m.SerializeToJson();
    // bytes keeps the size of the last encoding and is used for the throughput figure.
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Encode)->DenseRange(0, 2);

void BM_Decode(benchmark::State& state) {
  // The message is encoded once up front, so the loop times only NewMessageFromBytes.
  const std::string json = *ByName(static_cast<int>(state.range(0))).SerializeToJson();
  for (auto _ : state) {
    auto r = tosk::NewMessageFromBytes(json);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_Decode)->DenseRange(0, 2);

// Decode plus walking every element of the object value, reading each
// member as a string (what a report handler does).
void BM_DecodeAndWalk(benchmark::State& state) {
  const std::string json = *ByName(static_cast<int>(state.range(0))).SerializeToJson();
  for (auto _ : state) {
    auto r = tosk::NewMessageFromBytes(json);
    size_t chars = 0;
    // Only string members are counted; their lengths are summed into chars so the walk is not
    // optimized away.
    tosk::Status st = r->GetObjectValue([&](simdjson::ondemand::document& doc) -> tosk::Status {
      auto walk = [&](simdjson::ondemand::object obj) {
        for (auto f : obj) {
          simdjson::ondemand::field field;
          // The walk of an object stops at the first field that fails to read.
          if (std::move(f).get(field)) return;
          std::string_view s;
          // get() returns an error value that is false on success. Members that are not strings
          // are skipped.
          if (!field.value().get_string().get(s)) chars += s.size();
        }
      };
      simdjson::ondemand::json_type type;
      // The tosk::Fail returned here becomes st, which is kept only through DoNotOptimize.
      if (doc.type().get(type)) return tosk::Fail("bad");
      if (type == simdjson::ondemand::json_type::array) {
        for (auto el : doc.get_array()) {
          simdjson::ondemand::object o;
          // Array elements that are not objects are skipped.
          if (!std::move(el).get_object().get(o)) walk(o);
        }
      } else {
        simdjson::ondemand::object o;
        if (!doc.get_object().get(o)) walk(o);
      }
      return tosk::Ok();
    });
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(chars);
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_DecodeAndWalk)->DenseRange(0, 2);

void BM_EncodeSmallCommand(benchmark::State& state) {
  for (auto _ : state) {
    tosk::ToskMessage m = tosk::NewNullMessage("cmd.network.get_all_nodes", "zwave-ad",
                                               std::nullopt, std::nullopt, nullptr);
    m.source = "vardel";
    auto json = m.SerializeToJson();
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_EncodeSmallCommand);

// AppendJsonString over texts of range(0) bytes: 0 plain ASCII (names,
// addresses, interface types), 1 plain with non-ASCII letters, 2 plain with
// one quote in the middle, 3 a quote or control every 8 bytes.
void BM_EscapeString(benchmark::State& state) {
  // range(0) is the text length in bytes and range(1) is the kind of text.
  const size_t n = static_cast<size_t>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  // The unit is repeated until it reaches at least n bytes, then cut to exactly n.
  const std::string unit = kind == 1 ? "K\xC3\xB8kken lys \xE2\x80\x93 h\xC3\xB8jre "
                                     : "sensor_temp/ad:12_0 cmd.lvl.get_report ";
  std::string text;
  while (text.size() < n) text += unit;
  text.resize(n);
  if (kind == 1) {
    // Cut back to whole characters.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
      text.pop_back();
    }
    // After the trailing continuation bytes are dropped, a remaining lead byte of 0xC0 or above
    // starts an incomplete sequence and is dropped too. For a cut after E2 80 of the dash, 80 goes
    // and then E2 goes.
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  }
  // For 4096 bytes the quote lands at index 2048.
  if (kind == 2) text[text.size() / 2] = '"';
  if (kind == 3) {
    // Positions 3, 11, 19, 27 and so on are replaced. Those with i % 16 == 3 (3, 19, 35…) get a
    // quote and the rest (11, 27…) a newline, so the two alternate every 8 bytes.
    for (size_t i = 3; i < text.size(); i += 8) text[i] = i % 16 == 3 ? '"' : '\n';
  }
  std::string out;
  for (auto _ : state) {
    // out is reused and only cleared, so each iteration appends into the same string.
    out.clear();
    tosk::AppendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  static const char* const kKinds[] = {"ascii", "utf8", "one_quote", "dense_escapes"};
  state.SetLabel(kKinds[kind]);
  // Throughput counts input bytes, not the escaped output, so dense escapes show as lower bytes
  // per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EscapeString)
    ->Args({16, 0})
    ->Args({64, 0})
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Args({4096, 2})
    ->Args({4096, 3});

}  // namespace

namespace {

void BM_NewUUID(benchmark::State& state) {
  // Each iteration creates one UUID and keeps it from being optimized away.
  for (auto _ : state) benchmark::DoNotOptimize(tosk::NewUUID());
}
BENCHMARK(BM_NewUUID);

void BM_CreationTime(benchmark::State& state) {
  // Each iteration times reading the clock and formatting the result together.
  for (auto _ : state) benchmark::DoNotOptimize(tosk::FormatMillis(tosk::Now()));
}
BENCHMARK(BM_CreationTime);

}  // namespace
