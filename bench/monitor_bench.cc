// Device status monitoring: extracting the monitored things from the device
// list, recording an adapter's all-nodes report and answering the status
// query.
//
// The devices imitate a large installation: two devices per thing, each with
// 4 to 8 services whose addresses name the adapter and the node; things are
// on Z-Wave ("zw") or, every third one, on Zigbee.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/event/manager.h"
#include "framework/prime/model.h"
#include "framework/prime/type.h"
#include "src/internal/vardel/extractor.h"
#include "src/internal/vardel/model.h"
#include "src/internal/vardel/routing.h"
#include "src/internal/vardel/state.h"
#include "src/internal/vardel/store.h"
#include "src/internal/vardel/testing/fakes.h"
#include "tosk/address.h"
#include "tosk/json_writer.h"
#include "tosk/message.h"

namespace vardel {
namespace {

constexpr int kDevicesPerThing = 2;

const char* const kServiceNames[] = {"alarm_burglar", "battery",        "dev_sys",
                                     "meter_elec",    "out_bin_switch", "sensor_humid",
                                     "sensor_lumin",  "sensor_temp"};

const char* const kInterfaces[] = {"cmd.sensor.get_report", "evt.sensor.report", "cmd.config.set",
                                   "cmd.config.get_report", "evt.config.report", "cmd.binary.set",
                                   "evt.binary.report",     "cmd.lvl.get_report"};

// The clock of the routes: 2024-06-01 08:00:00 UTC.
const tosk::Time kNow = tosk::Time::FromUnix(1717228800);

// A clock standing at kNow.
class FixedClock final : public tosk::Clock {
 public:
  tosk::Time Now() const override { return kNow; }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::time_point();
  }
};
const FixedClock kFixedClock;

// The node address of thing number `t`.
std::string NodeAddress(int t) { return std::to_string(t + 2); }

bool OnZigbee(int t, bool mixed) { return mixed && t % 3 == 2; }

// `things` things of kDevicesPerThing devices each; all on Z-Wave unless
// `mixed`.
framework::prime::Devices MakeDevices(int things, bool mixed) {
  framework::prime::Devices devices;
  devices.reserve(static_cast<size_t>(things) * kDevicesPerThing);
  for (int t = 0; t < things; ++t) {
    const bool zigbee = OnZigbee(t, mixed);
    for (int k = 0; k < kDevicesPerThing; ++k) {
      const int i = t * kDevicesPerThing + k;
      auto d = std::make_shared<framework::prime::Device>();
      d->id = i + 1;
      d->thing_id = 1000 + t;
      d->room = t % 20;
      d->model = "zw_0086_0003_00" + std::to_string(i % 100);
      d->model_alias = "Multisensor " + std::to_string(i % 7);
      d->tosk.adapter = zigbee ? "zigbee" : "zwave-ad";
      d->tosk.address = NodeAddress(t);
      std::vector<framework::prime::ServiceMap::Entry> entries;
      for (int s = 0; s < 4 + i % 5; ++s) {
        framework::prime::Service service;
        service.addr = std::string("/rt:dev/rn:") + (zigbee ? "zigbee" : "zw") +
                       "/ad:1/sv:" + kServiceNames[(s + i) % 8] + "/ad:" + NodeAddress(t) + "_" +
                       std::to_string(k);
        service.enabled = true;
        for (int f = 0; f < 4 + (i + s) % 5; ++f)
          service.interfaces.push_back(kInterfaces[(s + f) % 8]);
        entries.emplace_back(kServiceNames[(s + i) % 8], std::move(service));
      }
      d->services = framework::prime::ServiceMap(std::move(entries));
      devices.push_back(std::move(d));
    }
  }
  return devices;
}

// Bytes allocated from the heap: the arena's blocks in use and mmap'ed blocks.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A private directory for monitor.json, removed with its content.
class StateDir {
 public:
  StateDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "monitor_bench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    path_ = tmpl;
  }
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  ~StateDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A store refreshed with `things` things from a fake observer.
struct StoreSetup {
  StateDir dir;
  std::shared_ptr<testing::FakeObserver> observer = std::make_shared<testing::FakeObserver>();
  std::shared_ptr<Store> store;

  StoreSetup(int things, bool mixed) {
    auto state = NewState(dir.Path());
    if (!state) {
      fprintf(stderr, "state: %s\n", state.error().What().c_str());
      abort();
    }
    store = NewStore(NewExtractor(), *state, observer, framework::event::NewManager());
    observer->SetDevices(MakeDevices(things, mixed));
    if (auto s = store->Refresh(true); !s) {
      fprintf(stderr, "refresh: %s\n", s.error().What().c_str());
      abort();
    }
    if (store->Things().size() != static_cast<size_t>(things)) {
      fprintf(stderr, "refresh gave %zu things, want %d\n", store->Things().size(), things);
      abort();
    }
  }
};

// A received message as the transport hands it over: `json` decoded.
tosk::Message Received(const std::string& topic, const std::string& json) {
  auto decoded = tosk::NewMessageFromBytes(json);
  if (!decoded) {
    fprintf(stderr, "decoding failed: %s\n", json.substr(0, 200).c_str());
    abort();
  }
  tosk::Message m;
  m.topic = topic;
  m.addr = std::make_shared<const tosk::Address>(*tosk::NewAddressFromString(topic));
  m.payload = std::make_shared<const tosk::ToskMessage>(std::move(*decoded));
  return m;
}

// One node's report as the Z-Wave adapter writes it.
void WriteNode(tosk::JsonWriter& w, int t) {
  w.BeginObject();
  w.Member("address", std::string_view(NodeAddress(t)));
  w.Member("hash", std::string_view("zw_0086_0003_006" + std::to_string(t % 10)));
  w.Member("alias", std::string_view("Node " + NodeAddress(t)));
  w.Member("power_source", t % 3 == 0 ? "battery" : "ac");
  w.Member("wakeup_interval", t % 3 == 0 ? "3600" : "-1");
  w.Member("comm_tech", "zw");
  w.Member("status", t % 7 == 0 ? "DOWN" : (t % 3 == 0 ? "SLEEP" : "UP"));
  w.Key("operationability");
  w.StringArray({"connection", "reporting"});
  w.Member("conn_quality", t % 4 == 0 ? "low" : "high");
  w.Member("conn_type", t % 2 == 0 ? "direct" : "indirect");
  w.EndObject();
}

// An all-nodes report of `nodes` nodes from "zw", decoded.
tosk::Message AllNodesReport(int nodes, size_t* value_bytes) {
  tosk::JsonWriter w;
  w.BeginArray();
  for (int t = 0; t < nodes; ++t) WriteNode(w, t);
  w.EndArray();
  const std::string val = *w.Finish();
  *value_bytes = val.size();
  return Received("pt:j1/mt:evt/rt:ad/rn:zw/ad:1",
                  R"({"type":"evt.network.all_nodes_report","serv":"zwave-ad","val_t":"object",)"
                  R"("val":)" +
                      val +
                      R"(,"props":null,"tags":null,"ver":"1","uid":"c3a1d7a2-1f0e-4b5e-9d3c-)"
                      R"(2b8f6e1a9c40","ctime":"2024-05-01T12:00:00+02:00","src":"zwave-ad"})");
}

// ---- Extraction -------------------------------------------------------------

// Extract over 1,000 devices (500 things on two adapters).
void BM_MonitorExtract(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const framework::prime::Devices list = MakeDevices(devices / kDevicesPerThing, true);
  const auto extractor = NewExtractor();
  size_t things = 0;
  for (auto _ : state) {
    auto [adapters, extracted] = extractor->Extract(list);
    things = extracted.size();
    benchmark::DoNotOptimize(adapters.data());
    benchmark::DoNotOptimize(extracted);
  }
  state.SetItemsProcessed(state.iterations() * devices);
  state.counters["things"] = static_cast<double>(things);

  // Heap memory held by one extracted list (things and adapters), per thing.
  malloc_trim(0);
  const size_t before = HeapInUse();
  auto held = extractor->Extract(list);
  const size_t after = HeapInUse();
  state.counters["held_bytes_per_thing"] =
      static_cast<double>(after - before) / static_cast<double>(held.second.size());
  benchmark::DoNotOptimize(held.second);
}
BENCHMARK(BM_MonitorExtract)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---- All-nodes report -------------------------------------------------------

// HandleAllNodesReport with a decoded report of 500 nodes over a store of the
// same 500 things: decoding "val", recording the adapter's aggregated report
// (its event and capabilities) and the status of every node.
void BM_MonitorAllNodesReport(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  StoreSetup setup(nodes, false);
  size_t value_bytes = 0;
  const tosk::Message report = AllNodesReport(nodes, &value_bytes);
  const auto processor = HandleAllNodesReport(setup.store, kFixedClock);

  // Heap memory held by the statuses the first report records (it also
  // saves the adapter's capabilities once), per node.
  malloc_trim(0);
  const size_t before = HeapInUse();
  if (auto r = processor(report); !r) {
    state.SkipWithError(r.error().What().c_str());
    return;
  }
  const size_t after = HeapInUse();
  state.counters["held_bytes_per_status"] =
      static_cast<double>(after - before) / static_cast<double>(nodes);

  for (auto _ : state) {
    auto r = processor(report);
    if (!r) {
      state.SkipWithError(r.error().What().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * nodes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value_bytes));
}
BENCHMARK(BM_MonitorAllNodesReport)->Arg(500)->Unit(benchmark::kMicrosecond);

// ---- Node report -------------------------------------------------------------

// A single-node report from "zw" about the node of thing `t`, decoded.
tosk::Message NodeReport(int t) {
  tosk::JsonWriter w;
  WriteNode(w, t);
  return Received("pt:j1/mt:evt/rt:ad/rn:zw/ad:1",
                  R"({"type":"evt.network.node_report","serv":"zwave-ad","val_t":"object",)"
                  R"("val":)" +
                      *w.Finish() +
                      R"(,"props":null,"tags":null,"ver":"1","uid":"7b1e9f30-2c4d-4e8a-b5f6-)"
                      R"(0d3c9a8e7f12","ctime":"2024-05-01T12:00:00+02:00","src":"zwave-ad"})");
}

// HandleNodeReport over a store of range(0) things on two adapters: one
// report at a time from "zw", about nodes spread over the list (the later
// half weighs more, as a list search would find them last).
void BM_MonitorNodeReport(benchmark::State& state) {
  const int things = static_cast<int>(state.range(0));
  StoreSetup setup(things, true);
  std::vector<tosk::Message> reports;
  for (int t = things / 4; t < things; t += 7) {
    if (!OnZigbee(t, true)) reports.push_back(NodeReport(t));
  }
  const auto processor = HandleNodeReport(setup.store, kFixedClock);
  size_t i = 0;
  for (auto _ : state) {
    auto r = processor(reports[i]);
    if (!r) {
      state.SkipWithError(r.error().What().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
    if (++i == reports.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MonitorNodeReport)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---- Status query -----------------------------------------------------------

// HandleStatusQuery over 1,000 things that all have a status; with range(1)
// 1 the reply is also encoded to its JSON message text (as the transport
// publishes it); with range(2) 1 one thing's status changes before each
// query (the answer kept between queries is then brought up to date).
void BM_MonitorStatusQuery(benchmark::State& state) {
  const int things = static_cast<int>(state.range(0));
  const bool encode = state.range(1) != 0;
  const bool change = state.range(2) != 0;
  StoreSetup setup(things, true);
  int t = 0;
  for (const auto& thing : setup.store->Things()) {
    tosk::JsonWriter w;
    WriteNode(w, t++);
    auto report = ParseConnectivityReport(*w.Finish());
    if (!report || !*report) abort();
    setup.store->RecordConnectivityStatus(*thing, ThingStatusFromConnectivityReport(**report),
                                          kNow);
  }
  const tosk::Message request = Received(
      "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1",
      R"({"type":"cmd.device_status.get_report","serv":"vardel","val_t":"null","val":null,)"
      R"("props":null,"tags":null,"ver":"1","uid":"5e0c2f4a-8d7b-4c1e-a6f3-9b2d1e7c0a58",)"
      R"("ctime":"2024-05-01T12:00:00+02:00","src":"dashboard",)"
      R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:dashboard/ad:1"})");
  const auto processor = HandleStatusQuery(setup.store);

  size_t reply_bytes = 0;
  const Things list = setup.store->Things();
  size_t changed = 0;
  for (auto _ : state) {
    if (change) {
      const Thing& thing = *list[changed % list.size()];
      ThingStatus status = *thing.Status();
      status.connection_status = status.connection_status == "UP" ? "DOWN" : "UP";
      setup.store->RecordConnectivityStatus(thing, std::move(status), kNow);
      ++changed;
    }
    auto r = processor(request);
    if (!r || !*r) {
      state.SkipWithError("no reply");
      break;
    }
    if (encode) {
      auto json = (*r)->SerializeToJson();
      if (!json) {
        state.SkipWithError(json.error().What().c_str());
        break;
      }
      reply_bytes = json->size();
      benchmark::DoNotOptimize(json);
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(encode ? "process+encode" : "process") +
                 (change ? ", one change before each" : ""));
  state.SetItemsProcessed(state.iterations() * things);
  if (encode) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply_bytes));
    state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
  }

  // Heap memory taken by one reply while it is held (the record with its
  // value text, and its encoding when encoded).
  malloc_trim(0);
  const size_t before = HeapInUse();
  auto held = processor(request);
  std::optional<std::string> held_json;
  if (encode && held && *held) held_json = *(*held)->SerializeToJson();
  const size_t after = HeapInUse();
  state.counters["reply_heap_bytes"] = static_cast<double>(after - before);
  benchmark::DoNotOptimize(held);
  benchmark::DoNotOptimize(held_json);
}
BENCHMARK(BM_MonitorStatusQuery)
    ->Args({1000, 0, 0})
    ->Args({1000, 1, 0})
    ->Args({1000, 0, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vardel
