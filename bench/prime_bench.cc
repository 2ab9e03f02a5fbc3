// Reading the hub's device list and finding devices by topic.
//
// The list imitates a pd7 "device" component of a large installation: 1,000
// devices, each with 4 to 8 services (addresses, interfaces, properties), a
// "param" object with configuration entries and a "type" object.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "framework/prime/decode.h"
#include "framework/prime/type.h"
#include "tosk/json_writer.h"

namespace framework::prime {
namespace {

constexpr int kDevices = 1000;

const char* const kServiceNames[] = {"sensor_temp",   "sensor_humid", "sensor_lumin",   "battery",
                                     "alarm_burglar", "meter_elec",   "out_bin_switch", "dev_sys"};

const char* const kInterfaces[] = {"cmd.sensor.get_report", "evt.sensor.report", "cmd.config.set",
                                   "cmd.config.get_report", "evt.config.report", "cmd.binary.set",
                                   "evt.binary.report",     "cmd.lvl.get_report"};

std::string Adapter(int i) { return i % 3 == 2 ? "zigbee" : "zw"; }

std::string ServiceAddress(int device, int service) {
  return "/rt:dev/rn:" + Adapter(device) + "/ad:1/sv:" + kServiceNames[service] +
         "/ad:" + std::to_string(device) + "_0";
}

// One device record, written the way `ostrel` writes it.
void WriteDevice(tosk::JsonWriter& w, int i) {
  const std::string adapter = Adapter(i);
  w.BeginObject();
  w.Member("id", int32_t{i});
  w.Member("thing", int32_t{1000 + i / 2});
  w.Member("room", int32_t{i % 20});
  w.Member("model", std::string_view("zw_0086_0003_00" + std::to_string(i % 100)));
  w.Member("modelAlias", std::string_view("Multisensor " + std::to_string(i % 7)));
  w.Member("functionality", "climate");
  w.Member("lrn", true);
  w.Member("problem", false);
  w.Key("client");
  w.BeginObject();
  w.Member("name", std::string_view("Device in room " + std::to_string(i % 20)));
  w.EndObject();
  w.Key("tosk");
  w.BeginObject();
  w.Member("adapter", std::string_view(adapter == "zw" ? "zwave-ad" : "zigbee-ad"));
  w.Member("address", std::string_view(std::to_string(i)));
  w.Member("adapter_resource", std::string_view(adapter));
  w.Member("adapter_address", "1");
  w.Member("group", "ch_0");
  w.EndObject();
  w.Key("param");
  w.BeginObject();
  w.Member("wakeup_interval", int32_t{3600});
  w.Member("manufacturer", "Aeotec Limited");
  w.Member("product_type", "0x0002");
  w.Member("product_id", "0x0064");
  w.Key("configs");
  w.BeginArray();
  for (int c = 0; c < 12; ++c) {
    w.BeginObject();
    w.Member("param", int32_t{c + 1});
    w.Member("size", int32_t{c % 4 + 1});
    w.Member("value", int32_t{(i * 31 + c) % 255});
    w.Member("default", int32_t{0});
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.Key("changes");
  w.Raw("{}");
  w.Key("type");
  w.Raw(R"({"type":"sensor","subtype":"presence","supported":{"sensor":["presence","motion"],)"
        R"("meter":["elec"]}})");
  w.Key("services");
  w.BeginObject();
  const int services = 4 + i % 5;
  for (int s = 0; s < services; ++s) {
    w.Key(kServiceNames[s]);
    w.BeginObject();
    w.Member("addr", std::string_view(ServiceAddress(i, s)));
    w.Member("enabled", true);
    w.Key("intf");
    w.BeginArray();
    for (int f = 0; f < 4 + (i + s) % 5; ++f) w.String(kInterfaces[(s + f) % 8]);
    w.EndArray();
    w.Key("props");
    w.Raw(R"({"sup_units":["C","F"],"sup_events":["tamper","motion"],"precision":2,)"
          R"("is_secure":true,"is_unsecure":false,"sensor_type":"temp"})");
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

const std::string& DeviceListJson() {
  static const std::string kJson = [] {
    tosk::JsonWriter w;
    w.BeginArray();
    for (int i = 0; i < kDevices; ++i) WriteDevice(w, i);
    w.EndArray();
    return *w.Finish();
  }();
  return kJson;
}

Devices ReadDeviceList() {
  Devices devices;
  if (auto s = ReadJson(DeviceListJson(), devices); !s) {
    fprintf(stderr, "reading failed: %s\n", s.error().What().c_str());
    abort();
  }
  return devices;
}

// Bytes allocated from the heap: the arena's blocks in use and mmap'ed blocks.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_ReadDeviceList(benchmark::State& state) {
  const std::string& json = DeviceListJson();
  for (auto _ : state) {
    Devices devices = ReadDeviceList();
    benchmark::DoNotOptimize(devices.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.SetItemsProcessed(state.iterations() * kDevices);

  // Heap memory held by one read list, per device.
  malloc_trim(0);
  const size_t before = HeapInUse();
  Devices held = ReadDeviceList();
  const size_t after = HeapInUse();
  state.counters["json_bytes_per_device"] = static_cast<double>(json.size()) / kDevices;
  state.counters["held_bytes_per_device"] = static_cast<double>(after - before) / kDevices;
  benchmark::DoNotOptimize(held.data());
}
BENCHMARK(BM_ReadDeviceList)->Unit(benchmark::kMillisecond);

// Where the bytes held by a read device list go, per device: copies of
// parts of the records are made and the heap they take is measured (a copy
// of a part takes what the part takes in the record, allocations included).
// - services: the service map (names, addresses, interface lists, props);
// - interfaces: the interface names alone (the most repeated texts);
// - json_texts: "param", "type" and "changes" kept as JSON text;
// - service_read: what the monitoring reads (thing id, device id, adapter
//   service, node address, service addresses), held as plain strings.
void BM_DeviceRecordParts(benchmark::State& state) {
  const Devices devices = ReadDeviceList();
  for (auto _ : state) benchmark::DoNotOptimize(devices.data());

  auto held_by = [&](auto copy_part) {
    malloc_trim(0);
    const size_t before = HeapInUse();
    auto held = copy_part();
    const size_t after = HeapInUse();
    benchmark::DoNotOptimize(held.data());
    return static_cast<double>(after - before) / kDevices;
  };
  state.counters["all"] = held_by([] { return ReadDeviceList(); });
  state.counters["services"] = held_by([&] {
    std::vector<ServiceMap> out;
    out.reserve(devices.size());
    for (const auto& d : devices) out.push_back(d->services);
    return out;
  });
  state.counters["interfaces"] = held_by([&] {
    std::vector<std::vector<std::string>> out;
    for (const auto& d : devices) {
      for (const auto& [name, service] : d->services) {
        if (service) out.push_back(service->interfaces);
      }
    }
    return out;
  });
  state.counters["json_texts"] = held_by([&] {
    std::vector<JsonObject> out;
    out.reserve(devices.size() * 3);
    for (const auto& d : devices) {
      out.push_back(d->param);
      out.push_back(d->type);
      out.push_back(d->changes);
    }
    return out;
  });
  state.counters["service_read"] = held_by([&] {
    std::vector<std::string> out;
    for (const auto& d : devices) {
      out.push_back(std::to_string(d->GetThingID()));
      out.push_back(std::to_string(d->id));
      out.push_back(d->tosk.adapter);
      out.push_back(d->tosk.address);
      for (const auto& [name, service] : d->services) {
        if (service) out.push_back(service->addr);
      }
    }
    return out;
  });
}
BENCHMARK(BM_DeviceRecordParts)->Iterations(1);

// FindByTopic for topics of devices spread over the list, and one that no
// device has (a full walk).
void BM_FindByTopic(benchmark::State& state) {
  const Devices devices = ReadDeviceList();
  std::vector<std::string> topics;
  for (int i = 0; i < kDevices; i += 97) topics.push_back("pt:j1/mt:evt" + ServiceAddress(i, 3));
  topics.push_back("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:99999_0");
  size_t k = 0;
  for (auto _ : state) {
    auto d = devices.FindByTopic(topics[k]);
    benchmark::DoNotOptimize(d);
    if (++k == topics.size()) k = 0;
  }
}
BENCHMARK(BM_FindByTopic)->Unit(benchmark::kMicrosecond);

void BM_FindByTopicMiss(benchmark::State& state) {
  const Devices devices = ReadDeviceList();
  const std::string topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:99999_0";
  for (auto _ : state) {
    auto d = devices.FindByTopic(topic);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_FindByTopicMiss)->Unit(benchmark::kMicrosecond);

void BM_FindByServiceAddress(benchmark::State& state) {
  const Devices devices = ReadDeviceList();
  const std::string address = ServiceAddress(kDevices - 1, 3);
  for (auto _ : state) {
    auto d = devices.FindByServiceAddress(address);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_FindByServiceAddress)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace framework::prime
