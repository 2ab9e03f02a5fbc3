// The records of device status monitoring: the monitored things and adapters,
// their shared state, the connectivity reports that radio adapters send and
// the statuses and status-report entries made from them.
//
// A Thing is one physical unit of a radio network, identified by the home
// database's thing id; an Adapter is the service that runs one radio network,
// identified by the resource name of its topics ("zw", "zigbee"). Both are
// immutable once built: the store (store.h) rebuilds the lists whole when the
// device list changes and hands the state records (ThingState, AdapterState)
// from the old objects to the new ones of the same id or name, so the state
// is held by shared ownership and outlives any one list.
//
// A connectivity report is the JSON object an adapter sends for one node:
//
//   {"address": "12", "hash": "...", "alias": "...", "power_source": "battery",
//    "wakeup_interval": "3600", "comm_tech": "zw", "status": "SLEEP",
//    "operationability": ["..."], "conn_quality": "good", "conn_type": "direct"}
//
// All keys at the top level; other keys are ignored; missing keys read as
// empty. Keys are matched exactly, then without regard to letter case.
//
// Thread safety: Thing, Adapter, the lists and the plain records are
// immutable and may be shared between threads. ThingState and AdapterState
// guard themselves with a reader-writer lock each; no operation holds two of
// them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tosk/error.h"
#include "tosk/json_writer.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"
#include "tosk/utils/time.h"

namespace vardel {

// The connectivity values are plain texts; only these have a meaning here,
// all others pass through unchanged.
using ConnectionStatus = std::string;
using Operationability = std::string;
using ConnectionQuality = std::string;
using ConnectionType = std::string;

inline constexpr std::string_view kConnectionStatusUp = "UP";
inline constexpr std::string_view kConnectionStatusSleep = "SLEEP";
inline constexpr std::string_view kOperationabilitySleep = "sleep";
inline constexpr std::string_view kConnectionQualityUndefined = "undefined";
inline constexpr std::string_view kConnectionTypeUnknown = "unknown";

// The connection details of a report; in JSON its keys stand at the top
// level of the report.
struct ConnectivityDetails {
  ConnectionStatus status;                                   // "status"
  std::vector<::vardel::Operationability> operationability;  // "operationability"
  ConnectionQuality conn_quality;                            // "conn_quality"
  ConnectionType conn_type;                                  // "conn_type"

  bool operator==(const ConnectivityDetails&) const = default;
};

// One node's connectivity report as an adapter sends it.
struct ConnectivityReport {
  std::string address;          // "address": the node's address in its adapter
  std::string hash;             // "hash" (not used)
  std::string alias;            // "alias" (not used)
  std::string power_source;     // "power_source"
  std::string wakeup_interval;  // "wakeup_interval"
  std::string comm_tech;        // "comm_tech"
  ConnectivityDetails details;

  bool operator==(const ConnectivityReport&) const = default;
};

using ConnectivityReports = std::vector<ConnectivityReport>;

// Reads one report from the JSON text of a report object. Returns none for a
// JSON null and for an object that carries none of the detail keys
// ("status", "operationability", "conn_quality", "conn_type"; a key whose
// value is null counts as absent): such a report says nothing about the
// node's connection, and recording it would only wipe a known status.
// Errors: the reader's text, for example "unexpected end of JSON input" for
// empty text or "ConnectivityReport.status: json: cannot unmarshal number
// into string" for a value of the wrong kind.
tosk::Result<std::optional<ConnectivityReport>> ParseConnectivityReport(std::string_view json);

// Reads a JSON array of report objects (null reads as an empty list). Null
// elements and elements without detail keys are left out, as above; the
// others keep their order. Any element that does not read fails the whole
// list, with the reader's text prefixed by "[<index>]: ".
tosk::Result<ConnectivityReports> ParseConnectivityReports(std::string_view json);

// The connectivity status of one thing.
struct ThingStatus {
  std::string power_source;                   // "power_source"
  std::string wakeup_interval;                // "wakeup_interval"
  std::string communication_technology;       // "comm_tech"
  std::string connection_status;              // "conn_status"
  std::string connection_quality;             // "conn_quality"
  std::string connection_type;                // "conn_type"
  std::vector<std::string> operationability;  // "operationability", always an array

  bool operator==(const ThingStatus&) const = default;
};

// The status for a report:
// - the seven values are copied;
// - status "SLEEP" (exactly) becomes "UP" with "sleep" appended to the
//   operationability list, after the report's own entries;
// - an empty "conn_quality" becomes "undefined", an empty "conn_type"
//   "unknown".
ThingStatus ThingStatusFromConnectivityReport(const ConnectivityReport& report);

// One entry of the status report.
struct ThingReport {
  std::string thing_id;                 // "thing_id"
  std::string thing_address;            // "thing_address"
  std::vector<std::string> device_ids;  // "device_ids"
  std::string adapter_name;             // "adapter_name"
  std::string adapter_service;          // "adapter_service"
  ThingStatus status;                   // its seven keys follow at the same level

  bool operator==(const ThingReport&) const = default;
};

// Writes the report as one JSON object with the keys, in order, "thing_id",
// "thing_address", "device_ids", "adapter_name", "adapter_service",
// "power_source", "wakeup_interval", "comm_tech", "conn_status",
// "conn_quality", "conn_type", "operationability". Lists are written as
// arrays, also when empty.
void WriteJson(tosk::JsonWriter& w, const ThingReport& report);

// The compact JSON array of the reports ("[]" for none).
std::string ThingReportsToJson(const std::vector<ThingReport>& reports);

// The mutable part of a thing: its last status and when it was reported.
class ThingState {
 public:
  // Stores both under the write lock. A null status clears it. A status
  // equal to the one held keeps the one held (only the time changes), so
  // that a repeated report changes no status.
  void RecordStatus(std::shared_ptr<const ThingStatus> status, tosk::Time at);
  // The same for a status given by value; one equal to the one held is not
  // copied at all.
  void RecordStatus(ThingStatus status, tosk::Time at);

  // A number that changes, after the change, whenever the status of any
  // thing state in the process changes (not when only its time does): a
  // reader that takes it before reading statuses and finds it unchanged
  // later has read every status as it still is.
  static uint64_t StatusEpoch();

  // The status (shared, never changed), or null while none was recorded.
  std::shared_ptr<const ThingStatus> Status() const;
  // The time of that status; the zero time while none.
  tosk::Time StatusAt() const;

 private:
  mutable tosk::SharedMutex mu_;
  std::shared_ptr<const ThingStatus> status_ VARDEL_GUARDED_BY(mu_);
  tosk::Time status_at_ VARDEL_GUARDED_BY(mu_);
};

// One monitored thing.
class Thing {
 public:
  // A thing with these identity fields and `state` (null: a thing without
  // state, which has no status and on which nothing can be recorded).
  Thing(std::string thing_id, std::string thing_address, std::vector<std::string> device_ids,
        std::string adapter_name, std::string adapter_service,
        std::shared_ptr<ThingState> state = nullptr);

  // The home-database thing id, in decimal.
  const std::string& ThingID() const { return thing_id_; }
  // The node address in the adapter's network.
  const std::string& ThingAddress() const { return thing_address_; }
  // The adapter's resource name ("zw").
  const std::string& AdapterName() const { return adapter_name_; }
  // The adapter's service name as the devices give it ("zwave-ad").
  const std::string& AdapterService() const { return adapter_service_; }
  // A copy of the ids of the thing's devices, in decimal.
  std::vector<std::string> DeviceIDs() const { return device_ids_; }
  // The same ids, without a copy (valid as long as the thing).
  const std::vector<std::string>& DeviceIDList() const { return device_ids_; }

  // A copy of the last status, or none.
  std::optional<ThingStatus> Status() const;
  // The time of the last status; the zero time while none.
  tosk::Time StatusAt() const;
  // The status-report entry, or none when the thing has no status.
  std::optional<ThingReport> Report() const;

  // The shared state (may be null, see the constructor).
  const std::shared_ptr<ThingState>& State() const { return state_; }

 private:
  const std::string thing_id_;
  const std::string thing_address_;
  const std::vector<std::string> device_ids_;
  const std::string adapter_name_;
  const std::string adapter_service_;
  const std::shared_ptr<ThingState> state_;
};

// An ordered list of things, fixed once made. Null elements are skipped by
// the finders. A plain value: copies share the things, not the list.
class Things {
 public:
  using List = std::vector<std::shared_ptr<const Thing>>;
  using value_type = List::value_type;
  using const_iterator = List::const_iterator;
  using iterator = const_iterator;

  Things() = default;
  explicit Things(List list) : list_(std::move(list)) {}
  Things(std::initializer_list<value_type> list) : list_(list) {}

  // The things in list order; the names are those range-for and generic
  // container code expect.
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  // The i-th thing (i < size()).
  const value_type& operator[](size_t i) const { return list_[i]; }

  // Same things (pointers) in the same order.
  bool operator==(const Things&) const = default;

  // The first thing with this adapter name and address, or null.
  std::shared_ptr<const Thing> GetByAddress(std::string_view adapter_name,
                                            std::string_view address) const;
  // The first thing with this thing id, or null.
  std::shared_ptr<const Thing> GetByID(std::string_view thing_id) const;

  // True when both lists hold the same number of things and every thing of
  // this list finds one of `other` with its id (GetByID) whose address,
  // adapter name and adapter service are equal and whose device ids are as
  // many and all among its own. Order does not matter; states are not
  // compared. A null element makes the lists unequal.
  bool AreEqual(const Things& other) const;

 private:
  List list_;
};

// Writes the entry of `thing` with `status` exactly as WriteJson writes
// the thing's ThingReport, without making one.
void WriteJson(tosk::JsonWriter& w, const Thing& thing, const ThingStatus& status);

// The compact JSON array of the entries of the things of `things` that have
// a status, in list order ("[]" when none): the text ThingReportsToJson
// gives for their Report()s, written straight from the things and their
// shared statuses. `reserve` bytes are set aside for the text first (the
// size of an earlier answer saves growing it step by step).
std::string StatusReportJson(const Things& things, size_t reserve = 0);

// The report history of an adapter, and whether it has been asked for an
// aggregated report in this run.
class AdapterState {
 public:
  // A state with no history, not asked.
  AdapterState() = default;
  // A state whose two flags come from the stored capabilities; all times
  // zero, no time-outs, not asked.
  AdapterState(bool aggregated_report, bool async_report)
      : aggregated_report_(aggregated_report), async_report_(async_report) {}

  // An aggregated report arrived at `at`: sets the flag and the time and
  // clears the time-out count and time.
  void RecordAggregatedReport(tosk::Time at);
  // An aggregated-report request timed out at `now`, a time of the monotonic
  // clock (the pause it starts must not follow changes of the wall clock):
  // counts it.
  void RecordAggregatedReportTimeout(std::chrono::steady_clock::time_point now);
  // A single-node report arrived at `at`.
  void RecordAsyncReport(tosk::Time at);

  bool AggregatedReport() const;
  tosk::Time AggregatedReportAt() const;
  int32_t AggregatedReportTimeouts() const;
  // The monotonic time of the last time-out; the clock's epoch while none.
  std::chrono::steady_clock::time_point AggregatedReportTimeoutAt() const;
  bool AsyncReport() const;
  tosk::Time AsyncReportAt() const;

  // Notes that the adapter is being asked for an aggregated report. True
  // only for the first call on this state: of any number of calls on any
  // threads, exactly one gets true. The note is not stored (a new run starts
  // unasked) and is never cleared; it takes no lock.
  bool MarkAsked();
  // Whether MarkAsked has been called.
  bool Asked() const;

 private:
  // Set by one atomic exchange, outside mu_.
  std::atomic<bool> asked_{false};
  mutable tosk::SharedMutex mu_;
  bool aggregated_report_ VARDEL_GUARDED_BY(mu_) = false;
  tosk::Time aggregated_report_at_ VARDEL_GUARDED_BY(mu_);
  int32_t aggregated_report_timeouts_ VARDEL_GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point aggregated_report_timeout_at_ VARDEL_GUARDED_BY(mu_);
  bool async_report_ VARDEL_GUARDED_BY(mu_) = false;
  tosk::Time async_report_at_ VARDEL_GUARDED_BY(mu_);
};

// One monitored adapter.
class Adapter {
 public:
  // An adapter with `state` (null: no history; nothing can be recorded).
  Adapter(std::string resource_name, std::string service_name,
          std::shared_ptr<AdapterState> state = nullptr);

  // The resource name of its topics ("zw").
  const std::string& ResourceName() const { return resource_name_; }
  // Its service name ("zwave-ad").
  const std::string& ServiceName() const { return service_name_; }

  // The state's values, read under its lock; zero values without a state.
  bool AggregatedReport() const;
  tosk::Time AggregatedReportAt() const;
  int32_t AggregatedReportTimeouts() const;
  std::chrono::steady_clock::time_point AggregatedReportTimeoutAt() const;
  bool AsyncReport() const;
  tosk::Time AsyncReportAt() const;

  // Counts a timed-out aggregated-report request at `now`, a time of the
  // monotonic clock (nothing without a state).
  void RecordAggregatedReportTimeout(std::chrono::steady_clock::time_point now) const;

  // The shared state (may be null, see the constructor).
  const std::shared_ptr<AdapterState>& State() const { return state_; }

 private:
  const std::string resource_name_;
  const std::string service_name_;
  const std::shared_ptr<AdapterState> state_;
};

// What is known about an adapter's reports; persisted in monitor.json.
struct AdapterCapability {
  std::string name;                // "name": the adapter's resource name
  bool aggregated_report = false;  // "aggregated_report"
  bool async_report = false;       // "async_report"

  bool operator==(const AdapterCapability&) const = default;
};

// A list of capabilities. Null elements are skipped by the finder.
class AdapterCapabilities : public std::vector<std::shared_ptr<const AdapterCapability>> {
 public:
  using std::vector<std::shared_ptr<const AdapterCapability>>::vector;

  // The first capability with this name, or null.
  std::shared_ptr<const AdapterCapability> GetByName(std::string_view name) const;
};

// An ordered list of adapters. Null elements are skipped.
class Adapters : public std::vector<std::shared_ptr<const Adapter>> {
 public:
  using std::vector<std::shared_ptr<const Adapter>>::vector;

  // The first adapter with this resource name, or null.
  std::shared_ptr<const Adapter> GetByName(std::string_view name) const;

  // One new capability per adapter, in list order: its resource name and
  // the two flags of its state.
  AdapterCapabilities Capabilities() const;
};

}  // namespace vardel
