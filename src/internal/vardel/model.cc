/*
 * Holds the monitoring model: parsing adapters' connectivity reports from JSON, turning a report
 * into a thing status, writing status reports as JSON, and the changeable state behind immutable
 * things and adapters. Thing and Adapter hold fixed identity fields plus a shared state object.
 * Their accessors fall back to defaults when that state is absent, so freshly extracted objects
 * read as having no status and no reports. ThingState and AdapterState guard their fields with a
 * reader-writer mutex. A process-wide epoch counter rises whenever any thing's status value
 * changes, so readers can spot a change without comparing statuses. The lists Things, Adapters and
 * AdapterCapabilities offer linear lookups that skip null entries.
 */
#include "src/internal/vardel/model.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "framework/prime/json_read.h"

namespace vardel {

// ---- Connectivity reports ---------------------------------------------------

namespace {

using framework::prime::Field;
using framework::prime::FieldReader;
using framework::prime::JsonIn;

// A report as read: the detail values are optional so that a report without
// any of them can be told from one with empty values.
struct WireReport {
  // Identity fields are plain strings and carry no presence flag; only the four detail fields
  // below record whether they were present.
  std::string address;
  std::string hash;
  std::string alias;
  std::string power_source;
  std::string wakeup_interval;
  std::string comm_tech;
  std::optional<std::string> status;
  std::optional<std::vector<std::string>> operationability;
  std::optional<std::string> conn_quality;
  std::optional<std::string> conn_type;
};

// Maps each JSON key to its member. ReadRecord reads a report through this table under the name
// "ConnectivityReport".
constexpr FieldReader kReportFields[] = {
    Field<&WireReport::address>("address"),
    Field<&WireReport::hash>("hash"),
    Field<&WireReport::alias>("alias"),
    Field<&WireReport::power_source>("power_source"),
    Field<&WireReport::wakeup_interval>("wakeup_interval"),
    Field<&WireReport::comm_tech>("comm_tech"),
    Field<&WireReport::status>("status"),
    Field<&WireReport::operationability>("operationability"),
    Field<&WireReport::conn_quality>("conn_quality"),
    Field<&WireReport::conn_type>("conn_type"),
};

// Found by argument-dependent lookup from the framework's list reader.
tosk::Status ReadValue(JsonIn v, WireReport& out) {
  return framework::prime::ReadRecord(v, out, "ConnectivityReport", kReportFields);
}

// A report counts only when at least one of status, operationability, conn_quality and conn_type
// is present. For example, {"address":"3"} alone gives no report, while
// {"address":"3","status":""} gives one with an empty status.
std::optional<ConnectivityReport> FromWire(std::optional<WireReport> wire) {
  if (!wire.has_value()) return std::nullopt;
  if (!wire->status && !wire->operationability && !wire->conn_quality && !wire->conn_type) {
    return std::nullopt;
  }
  ConnectivityReport r;
  r.address = std::move(wire->address);
  r.hash = std::move(wire->hash);
  r.alias = std::move(wire->alias);
  r.power_source = std::move(wire->power_source);
  r.wakeup_interval = std::move(wire->wakeup_interval);
  r.comm_tech = std::move(wire->comm_tech);
  // Absent details become empty strings and an empty list; the status conversion later fills in
  // defaults for an empty quality and an empty type.
  r.details.status = wire->status.value_or("");
  if (wire->operationability) r.details.operationability = std::move(*wire->operationability);
  r.details.conn_quality = wire->conn_quality.value_or("");
  r.details.conn_type = wire->conn_type.value_or("");
  return r;
}

}  // namespace

// Errors from the JSON reader are passed on unwrapped. A parsed report without any details gives
// an empty optional, not an error.
tosk::Result<std::optional<ConnectivityReport>> ParseConnectivityReport(std::string_view json) {
  std::optional<WireReport> wire;
  if (auto s = framework::prime::ReadJson(json, wire); !s) return tosk::Fail(s.error());
  return FromWire(std::move(wire));
}

// Entries without details, and entries the reader leaves empty, are dropped, so the result can be
// shorter than the JSON array. The remaining entries keep their order.
tosk::Result<ConnectivityReports> ParseConnectivityReports(std::string_view json) {
  std::vector<std::optional<WireReport>> wires;
  if (auto s = framework::prime::ReadJson(json, wires); !s) return tosk::Fail(s.error());
  ConnectivityReports out;
  out.reserve(wires.size());
  for (auto& wire : wires) {
    if (auto r = FromWire(std::move(wire))) out.push_back(std::move(*r));
  }
  return out;
}

// ---- Statuses and status reports --------------------------------------------

ThingStatus ThingStatusFromConnectivityReport(const ConnectivityReport& report) {
  ThingStatus s;
  s.power_source = report.power_source;
  s.wakeup_interval = report.wakeup_interval;
  s.communication_technology = report.comm_tech;
  s.connection_status = report.details.status;
  s.connection_quality = report.details.conn_quality;
  s.connection_type = report.details.conn_type;
  s.operationability = report.details.operationability;
  // A sleeping thing is reported as up, with the sleep flag appended. For example, status
  // kConnectionStatusSleep with operationability [a] becomes kConnectionStatusUp with [a,
  // kOperationabilitySleep].
  if (report.details.status == kConnectionStatusSleep) {
    s.connection_status = kConnectionStatusUp;
    s.operationability.emplace_back(kOperationabilitySleep);
  }
  // Empty quality and empty type are replaced by their undefined and unknown constants, so a
  // status built here never has these two empty.
  if (report.details.conn_quality.empty()) s.connection_quality = kConnectionQualityUndefined;
  if (report.details.conn_type.empty()) s.connection_type = kConnectionTypeUnknown;
  return s;
}

namespace {

// The one layout of a status-report entry.
void WriteReport(tosk::JsonWriter& w, const std::string& thing_id, const std::string& thing_address,
                 const std::vector<std::string>& device_ids, const std::string& adapter_name,
                 const std::string& adapter_service, const ThingStatus& s) {
  // Keys are always written in this order. Both WriteJson overloads go through here, so a
  // ThingReport and a Thing with its status give the same layout.
  w.BeginObject();
  w.Member("thing_id", thing_id);
  w.Member("thing_address", thing_address);
  w.Key("device_ids");
  w.StringArray(device_ids);
  w.Member("adapter_name", adapter_name);
  w.Member("adapter_service", adapter_service);
  w.Member("power_source", s.power_source);
  w.Member("wakeup_interval", s.wakeup_interval);
  w.Member("comm_tech", s.communication_technology);
  w.Member("conn_status", s.connection_status);
  w.Member("conn_quality", s.connection_quality);
  w.Member("conn_type", s.connection_type);
  w.Key("operationability");
  w.StringArray(s.operationability);
  w.EndObject();
}

}  // namespace

void WriteJson(tosk::JsonWriter& w, const ThingReport& report) {
  WriteReport(w, report.thing_id, report.thing_address, report.device_ids, report.adapter_name,
              report.adapter_service, report.status);
}

void WriteJson(tosk::JsonWriter& w, const Thing& thing, const ThingStatus& status) {
  WriteReport(w, thing.ThingID(), thing.ThingAddress(), thing.DeviceIDList(), thing.AdapterName(),
              thing.AdapterService(), status);
}

std::string ThingReportsToJson(const std::vector<ThingReport>& reports) {
  tosk::JsonWriter w;
  // One object per report, in the order given; an empty vector gives an empty array.
  w.Array(reports, [](tosk::JsonWriter& out, const ThingReport& r) { WriteJson(out, r); });
  // Only texts and lists of texts are written: the writer cannot fail.
  return *w.Finish();
}

// reserve is only a capacity hint for the writer. Things without state, or without a recorded
// status, are left out, so the array can be shorter than the list.
std::string StatusReportJson(const Things& things, size_t reserve) {
  tosk::JsonWriter w;
  w.Reserve(reserve);
  w.BeginArray();
  for (const auto& thing : things) {
    if (!thing || !thing->State()) continue;
    // The status is shared and never changed: it is written as it is.
    const std::shared_ptr<const ThingStatus> status = thing->State()->Status();
    if (status) WriteJson(w, *thing, *status);
  }
  w.EndArray();
  return *w.Finish();
}

// ---- ThingState and Thing ---------------------------------------------------

namespace {
// Shared by all ThingState objects: it counts status changes across every thing, not per thing.
std::atomic<uint64_t> status_epoch{0};
}  // namespace

// The time is stored even when the status is unchanged, so StatusAt follows the latest report,
// while the epoch rises only when the stored value changes. Two nulls, the same pointer, or equal
// values count as unchanged; replacing a status with null counts as a change.
void ThingState::RecordStatus(std::shared_ptr<const ThingStatus> status, tosk::Time at) {
  {
    tosk::WriterMutexLock lock(mu_);
    status_at_ = at;
    if (status == status_ || (status && status_ && *status == *status_)) return;
    status_ = std::move(status);
  }
  // Incremented after the lock is released; the release ordering pairs with the acquire load in
  // StatusEpoch.
  status_epoch.fetch_add(1, std::memory_order_release);
}

// The same rule for a status passed by value: a new shared pointer is made only when the value
// differs, so an unchanged report keeps the old pointer.
void ThingState::RecordStatus(ThingStatus status, tosk::Time at) {
  {
    tosk::WriterMutexLock lock(mu_);
    status_at_ = at;
    if (status_ && *status_ == status) return;
    status_ = std::make_shared<const ThingStatus>(std::move(status));
  }
  status_epoch.fetch_add(1, std::memory_order_release);
}

// Callers compare two reads: a different value means some thing's status changed in between, but
// not which thing.
uint64_t ThingState::StatusEpoch() { return status_epoch.load(std::memory_order_acquire); }

std::shared_ptr<const ThingStatus> ThingState::Status() const {
  tosk::ReaderMutexLock lock(mu_);
  return status_;
}

tosk::Time ThingState::StatusAt() const {
  tosk::ReaderMutexLock lock(mu_);
  return status_at_;
}

Thing::Thing(std::string thing_id, std::string thing_address, std::vector<std::string> device_ids,
             std::string adapter_name, std::string adapter_service,
             std::shared_ptr<ThingState> state)
    : thing_id_(std::move(thing_id)),
      thing_address_(std::move(thing_address)),
      device_ids_(std::move(device_ids)),
      adapter_name_(std::move(adapter_name)),
      adapter_service_(std::move(adapter_service)),
      state_(std::move(state)) {}

// Returns a copy, so the caller's value does not follow later recordings.
std::optional<ThingStatus> Thing::Status() const {
  if (!state_) return std::nullopt;
  std::shared_ptr<const ThingStatus> status = state_->Status();
  if (!status) return std::nullopt;
  return *status;
}

// A thing without state reports the default time.
tosk::Time Thing::StatusAt() const { return state_ ? state_->StatusAt() : tosk::Time(); }

// There is no report without a status; the identity fields are copied into it.
std::optional<ThingReport> Thing::Report() const {
  std::optional<ThingStatus> status = Status();
  if (!status) return std::nullopt;
  return ThingReport{.thing_id = thing_id_,
                     .thing_address = thing_address_,
                     .device_ids = device_ids_,
                     .adapter_name = adapter_name_,
                     .adapter_service = adapter_service_,
                     .status = std::move(*status)};
}

// ---- Things -----------------------------------------------------------------

std::shared_ptr<const Thing> Things::GetByAddress(std::string_view adapter_name,
                                                  std::string_view address) const {
  // Both the adapter name and the address must match; the first such thing is returned.
  for (const auto& t : *this) {
    if (t && t->AdapterName() == adapter_name && t->ThingAddress() == address) return t;
  }
  return nullptr;
}

std::shared_ptr<const Thing> Things::GetByID(std::string_view thing_id) const {
  for (const auto& t : *this) {
    if (t && t->ThingID() == thing_id) return t;
  }
  return nullptr;
}

// Compares identity only, not state, and ignores the order of things and of device ids: one thing
// with ids [1,2] equals one with [2,1]. Things are paired by id through GetByID on the other list.
bool Things::AreEqual(const Things& other) const {
  if (size() != other.size()) return false;
  for (const auto& x : *this) {
    // A null entry in this list makes the lists unequal.
    if (!x) return false;
    std::shared_ptr<const Thing> y = other.GetByID(x->ThingID());
    if (!y) return false;
    if (x->ThingAddress() != y->ThingAddress() || x->AdapterName() != y->AdapterName() ||
        x->AdapterService() != y->AdapterService()) {
      return false;
    }
    const std::vector<std::string> xs = x->DeviceIDs();
    const std::vector<std::string> ys = y->DeviceIDs();
    // Equal sizes, plus every id of the other thing found here.
    if (xs.size() != ys.size()) return false;
    for (const auto& id : ys) {
      if (std::ranges::find(xs, id) == xs.end()) return false;
    }
  }
  return true;
}

// ---- AdapterState and Adapter -----------------------------------------------

void AdapterState::RecordAggregatedReport(tosk::Time at) {
  // A received aggregated report clears the time-out count and its time, so time-outs are counted
  // only since the last report.
  tosk::WriterMutexLock lock(mu_);
  aggregated_report_ = true;
  aggregated_report_at_ = at;
  aggregated_report_timeouts_ = 0;
  aggregated_report_timeout_at_ = std::chrono::steady_clock::time_point();
}

void AdapterState::RecordAggregatedReportTimeout(std::chrono::steady_clock::time_point now) {
  tosk::WriterMutexLock lock(mu_);
  // now is steady-clock time, unlike the report times, which use tosk::Time.
  ++aggregated_report_timeouts_;
  aggregated_report_timeout_at_ = now;
}

// Unlike the aggregated record, an async report leaves the time-out count untouched.
void AdapterState::RecordAsyncReport(tosk::Time at) {
  tosk::WriterMutexLock lock(mu_);
  async_report_ = true;
  async_report_at_ = at;
}

bool AdapterState::AggregatedReport() const {
  tosk::ReaderMutexLock lock(mu_);
  return aggregated_report_;
}

tosk::Time AdapterState::AggregatedReportAt() const {
  tosk::ReaderMutexLock lock(mu_);
  return aggregated_report_at_;
}

int32_t AdapterState::AggregatedReportTimeouts() const {
  tosk::ReaderMutexLock lock(mu_);
  return aggregated_report_timeouts_;
}

std::chrono::steady_clock::time_point AdapterState::AggregatedReportTimeoutAt() const {
  tosk::ReaderMutexLock lock(mu_);
  return aggregated_report_timeout_at_;
}

bool AdapterState::AsyncReport() const {
  tosk::ReaderMutexLock lock(mu_);
  return async_report_;
}

tosk::Time AdapterState::AsyncReportAt() const {
  tosk::ReaderMutexLock lock(mu_);
  return async_report_at_;
}

// Returns true only for the first call on this state, even from concurrent threads, because
// exchange reads and sets the flag in one step.
bool AdapterState::MarkAsked() { return !asked_.exchange(true, std::memory_order_acq_rel); }

// Lock-free: the flag is an atomic kept apart from the mutex-guarded fields.
bool AdapterState::Asked() const { return asked_.load(std::memory_order_acquire); }

Adapter::Adapter(std::string resource_name, std::string service_name,
                 std::shared_ptr<AdapterState> state)
    : resource_name_(std::move(resource_name)),
      service_name_(std::move(service_name)),
      state_(std::move(state)) {}

// Without state the adapter reads as having no aggregated report; the accessors below likewise
// fall back to false, zero or a default time.
bool Adapter::AggregatedReport() const { return state_ && state_->AggregatedReport(); }

tosk::Time Adapter::AggregatedReportAt() const {
  return state_ ? state_->AggregatedReportAt() : tosk::Time();
}

int32_t Adapter::AggregatedReportTimeouts() const {
  return state_ ? state_->AggregatedReportTimeouts() : 0;
}

std::chrono::steady_clock::time_point Adapter::AggregatedReportTimeoutAt() const {
  return state_ ? state_->AggregatedReportTimeoutAt() : std::chrono::steady_clock::time_point();
}

bool Adapter::AsyncReport() const { return state_ && state_->AsyncReport(); }

tosk::Time Adapter::AsyncReportAt() const {
  return state_ ? state_->AsyncReportAt() : tosk::Time();
}

// Const because it changes the shared state, not the adapter. Without state the time-out is not
// recorded.
void Adapter::RecordAggregatedReportTimeout(std::chrono::steady_clock::time_point now) const {
  if (state_) state_->RecordAggregatedReportTimeout(now);
}

// ---- Lists of adapters and capabilities -------------------------------------

std::shared_ptr<const AdapterCapability> AdapterCapabilities::GetByName(
    std::string_view name) const {
  // Returns the first capability with this name; null entries are skipped.
  for (const auto& c : *this) {
    if (c && c->name == name) return c;
  }
  return nullptr;
}

// Returns the first adapter with this resource name; the extractor relies on this lookup to keep
// one adapter per name.
std::shared_ptr<const Adapter> Adapters::GetByName(std::string_view name) const {
  for (const auto& a : *this) {
    if (a && a->ResourceName() == name) return a;
  }
  return nullptr;
}

// A snapshot: each capability holds the report flags as read now and does not follow later
// changes. Null adapters are left out.
AdapterCapabilities Adapters::Capabilities() const {
  AdapterCapabilities out;
  out.reserve(size());
  for (const auto& a : *this) {
    if (!a) continue;
    out.push_back(std::make_shared<const AdapterCapability>(AdapterCapability{
        .name = a->ResourceName(),
        .aggregated_report = a->AggregatedReport(),
        .async_report = a->AsyncReport(),
    }));
  }
  return out;
}

}  // namespace vardel
