#include "src/internal/vardel/model.h"

#include <algorithm>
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
struct wireReport {
  std::string Address;
  std::string Hash;
  std::string Alias;
  std::string PowerSource;
  std::string WakeupInterval;
  std::string CommTech;
  std::optional<std::string> Status;
  std::optional<std::vector<std::string>> Operationability;
  std::optional<std::string> ConnQuality;
  std::optional<std::string> ConnType;
};

constexpr FieldReader kReportFields[] = {
    Field<&wireReport::Address>("address"),
    Field<&wireReport::Hash>("hash"),
    Field<&wireReport::Alias>("alias"),
    Field<&wireReport::PowerSource>("power_source"),
    Field<&wireReport::WakeupInterval>("wakeup_interval"),
    Field<&wireReport::CommTech>("comm_tech"),
    Field<&wireReport::Status>("status"),
    Field<&wireReport::Operationability>("operationability"),
    Field<&wireReport::ConnQuality>("conn_quality"),
    Field<&wireReport::ConnType>("conn_type"),
};

// Found by argument-dependent lookup from the framework's list reader.
tosk::Status ReadValue(JsonIn v, wireReport& out) {
  return framework::prime::ReadRecord(v, out, "ConnectivityReport", kReportFields);
}

std::optional<ConnectivityReport> fromWire(std::optional<wireReport> wire) {
  if (!wire.has_value()) return std::nullopt;
  if (!wire->Status && !wire->Operationability && !wire->ConnQuality && !wire->ConnType) {
    return std::nullopt;
  }
  ConnectivityReport r;
  r.Address = std::move(wire->Address);
  r.Hash = std::move(wire->Hash);
  r.Alias = std::move(wire->Alias);
  r.PowerSource = std::move(wire->PowerSource);
  r.WakeupInterval = std::move(wire->WakeupInterval);
  r.CommTech = std::move(wire->CommTech);
  r.Details.Status = wire->Status.value_or("");
  if (wire->Operationability) r.Details.Operationability = std::move(*wire->Operationability);
  r.Details.ConnQuality = wire->ConnQuality.value_or("");
  r.Details.ConnType = wire->ConnType.value_or("");
  return r;
}

}  // namespace

tosk::Result<std::optional<ConnectivityReport>> ParseConnectivityReport(std::string_view json) {
  std::optional<wireReport> wire;
  if (auto s = framework::prime::ReadJson(json, wire); !s) return tosk::Fail(s.error());
  return fromWire(std::move(wire));
}

tosk::Result<ConnectivityReports> ParseConnectivityReports(std::string_view json) {
  std::vector<std::optional<wireReport>> wires;
  if (auto s = framework::prime::ReadJson(json, wires); !s) return tosk::Fail(s.error());
  ConnectivityReports out;
  out.reserve(wires.size());
  for (auto& wire : wires) {
    if (auto r = fromWire(std::move(wire))) out.push_back(std::move(*r));
  }
  return out;
}

// ---- Statuses and status reports --------------------------------------------

ThingStatus thingStatusFromConnectivityReport(const ConnectivityReport& report) {
  ThingStatus s;
  s.PowerSource = report.PowerSource;
  s.WakeupInterval = report.WakeupInterval;
  s.CommunicationTechnology = report.CommTech;
  s.ConnectionStatus = report.Details.Status;
  s.ConnectionQuality = report.Details.ConnQuality;
  s.ConnectionType = report.Details.ConnType;
  s.Operationability = report.Details.Operationability;
  if (report.Details.Status == kConnectionStatusSleep) {
    s.ConnectionStatus = kConnectionStatusUp;
    s.Operationability.emplace_back(kOperationabilitySleep);
  }
  if (report.Details.ConnQuality.empty()) s.ConnectionQuality = kConnectionQualityUndefined;
  if (report.Details.ConnType.empty()) s.ConnectionType = kConnectionTypeUnknown;
  return s;
}

namespace {

// The one layout of a status-report entry.
void writeReport(tosk::JsonWriter& w, const std::string& thingID, const std::string& thingAddress,
                 const std::vector<std::string>& deviceIDs, const std::string& adapterName,
                 const std::string& adapterService, const ThingStatus& s) {
  w.BeginObject();
  w.Member("thing_id", thingID);
  w.Member("thing_address", thingAddress);
  w.Key("device_ids");
  w.StringArray(deviceIDs);
  w.Member("adapter_name", adapterName);
  w.Member("adapter_service", adapterService);
  w.Member("power_source", s.PowerSource);
  w.Member("wakeup_interval", s.WakeupInterval);
  w.Member("comm_tech", s.CommunicationTechnology);
  w.Member("conn_status", s.ConnectionStatus);
  w.Member("conn_quality", s.ConnectionQuality);
  w.Member("conn_type", s.ConnectionType);
  w.Key("operationability");
  w.StringArray(s.Operationability);
  w.EndObject();
}

}  // namespace

void WriteJson(tosk::JsonWriter& w, const ThingReport& report) {
  writeReport(w, report.ThingID, report.ThingAddress, report.DeviceIDs, report.AdapterName,
              report.AdapterService, report.Status);
}

void WriteJson(tosk::JsonWriter& w, const Thing& thing, const ThingStatus& status) {
  writeReport(w, thing.ThingID(), thing.ThingAddress(), thing.deviceIDList(), thing.AdapterName(),
              thing.AdapterService(), status);
}

std::string ThingReportsToJson(const std::vector<ThingReport>& reports) {
  tosk::JsonWriter w;
  w.Array(reports, [](tosk::JsonWriter& out, const ThingReport& r) { WriteJson(out, r); });
  // Only texts and lists of texts are written: the writer cannot fail.
  return *w.Finish();
}

std::string StatusReportJson(const Things& things, size_t reserve) {
  tosk::JsonWriter w;
  w.Reserve(reserve);
  w.BeginArray();
  for (const auto& thing : things) {
    if (!thing || !thing->state()) continue;
    // The status is shared and never changed: it is written as it is.
    const std::shared_ptr<const ThingStatus> status = thing->state()->status();
    if (status) WriteJson(w, *thing, *status);
  }
  w.EndArray();
  return *w.Finish();
}

// ---- thingState and Thing ---------------------------------------------------

void thingState::recordStatus(std::shared_ptr<const ThingStatus> status, tosk::Time at) {
  std::unique_lock lock(lock_);
  status_ = std::move(status);
  statusAt_ = at;
}

std::shared_ptr<const ThingStatus> thingState::status() const {
  std::shared_lock lock(lock_);
  return status_;
}

tosk::Time thingState::statusAt() const {
  std::shared_lock lock(lock_);
  return statusAt_;
}

Thing::Thing(std::string thingID, std::string thingAddress, std::vector<std::string> deviceIDs,
             std::string adapterName, std::string adapterService, std::shared_ptr<thingState> state)
    : thingID_(std::move(thingID)),
      thingAddress_(std::move(thingAddress)),
      deviceIDs_(std::move(deviceIDs)),
      adapterName_(std::move(adapterName)),
      adapterService_(std::move(adapterService)),
      state_(std::move(state)) {}

std::optional<ThingStatus> Thing::Status() const {
  if (!state_) return std::nullopt;
  std::shared_ptr<const ThingStatus> status = state_->status();
  if (!status) return std::nullopt;
  return *status;
}

tosk::Time Thing::StatusAt() const { return state_ ? state_->statusAt() : tosk::Time(); }

std::optional<ThingReport> Thing::Report() const {
  std::optional<ThingStatus> status = Status();
  if (!status) return std::nullopt;
  return ThingReport{.ThingID = thingID_,
                     .ThingAddress = thingAddress_,
                     .DeviceIDs = deviceIDs_,
                     .AdapterName = adapterName_,
                     .AdapterService = adapterService_,
                     .Status = std::move(*status)};
}

// ---- Things -----------------------------------------------------------------

std::shared_ptr<const Thing> Things::GetByAddress(std::string_view adapterName,
                                                  std::string_view address) const {
  for (const auto& t : *this) {
    if (t && t->AdapterName() == adapterName && t->ThingAddress() == address) return t;
  }
  return nullptr;
}

std::shared_ptr<const Thing> Things::GetByID(std::string_view thingID) const {
  for (const auto& t : *this) {
    if (t && t->ThingID() == thingID) return t;
  }
  return nullptr;
}

bool Things::areEqual(const Things& other) const {
  if (size() != other.size()) return false;
  for (const auto& x : *this) {
    if (!x) return false;
    std::shared_ptr<const Thing> y = other.GetByID(x->ThingID());
    if (!y) return false;
    if (x->ThingAddress() != y->ThingAddress() || x->AdapterName() != y->AdapterName() ||
        x->AdapterService() != y->AdapterService()) {
      return false;
    }
    const std::vector<std::string> xs = x->DeviceIDs();
    const std::vector<std::string> ys = y->DeviceIDs();
    if (xs.size() != ys.size()) return false;
    for (const auto& id : ys) {
      if (std::ranges::find(xs, id) == xs.end()) return false;
    }
  }
  return true;
}

// ---- adapterState and Adapter -----------------------------------------------

void adapterState::recordAggregatedReport(tosk::Time at) {
  std::unique_lock lock(lock_);
  aggregatedReport_ = true;
  aggregatedReportAt_ = at;
  aggregatedReportTimeouts_ = 0;
  aggregatedReportTimeoutAt_ = std::chrono::steady_clock::time_point();
}

void adapterState::recordAggregatedReportTimeout(std::chrono::steady_clock::time_point now) {
  std::unique_lock lock(lock_);
  ++aggregatedReportTimeouts_;
  aggregatedReportTimeoutAt_ = now;
}

void adapterState::recordAsyncReport(tosk::Time at) {
  std::unique_lock lock(lock_);
  asyncReport_ = true;
  asyncReportAt_ = at;
}

bool adapterState::aggregatedReport() const {
  std::shared_lock lock(lock_);
  return aggregatedReport_;
}

tosk::Time adapterState::aggregatedReportAt() const {
  std::shared_lock lock(lock_);
  return aggregatedReportAt_;
}

int32_t adapterState::aggregatedReportTimeouts() const {
  std::shared_lock lock(lock_);
  return aggregatedReportTimeouts_;
}

std::chrono::steady_clock::time_point adapterState::aggregatedReportTimeoutAt() const {
  std::shared_lock lock(lock_);
  return aggregatedReportTimeoutAt_;
}

bool adapterState::asyncReport() const {
  std::shared_lock lock(lock_);
  return asyncReport_;
}

tosk::Time adapterState::asyncReportAt() const {
  std::shared_lock lock(lock_);
  return asyncReportAt_;
}

Adapter::Adapter(std::string resourceName, std::string serviceName,
                 std::shared_ptr<adapterState> state)
    : resourceName_(std::move(resourceName)),
      serviceName_(std::move(serviceName)),
      state_(std::move(state)) {}

bool Adapter::AggregatedReport() const { return state_ && state_->aggregatedReport(); }

tosk::Time Adapter::AggregatedReportAt() const {
  return state_ ? state_->aggregatedReportAt() : tosk::Time();
}

int32_t Adapter::AggregatedReportTimeouts() const {
  return state_ ? state_->aggregatedReportTimeouts() : 0;
}

std::chrono::steady_clock::time_point Adapter::AggregatedReportTimeoutAt() const {
  return state_ ? state_->aggregatedReportTimeoutAt() : std::chrono::steady_clock::time_point();
}

bool Adapter::AsyncReport() const { return state_ && state_->asyncReport(); }

tosk::Time Adapter::AsyncReportAt() const {
  return state_ ? state_->asyncReportAt() : tosk::Time();
}

void Adapter::recordAggregatedReportTimeout(std::chrono::steady_clock::time_point now) const {
  if (state_) state_->recordAggregatedReportTimeout(now);
}

// ---- Lists of adapters and capabilities -------------------------------------

std::shared_ptr<const AdapterCapability> AdapterCapabilities::GetByName(
    std::string_view name) const {
  for (const auto& c : *this) {
    if (c && c->Name == name) return c;
  }
  return nullptr;
}

std::shared_ptr<const Adapter> Adapters::GetByName(std::string_view name) const {
  for (const auto& a : *this) {
    if (a && a->ResourceName() == name) return a;
  }
  return nullptr;
}

AdapterCapabilities Adapters::capabilities() const {
  AdapterCapabilities out;
  out.reserve(size());
  for (const auto& a : *this) {
    if (!a) continue;
    out.push_back(std::make_shared<const AdapterCapability>(AdapterCapability{
        .Name = a->ResourceName(),
        .AggregatedReport = a->AggregatedReport(),
        .AsyncReport = a->AsyncReport(),
    }));
  }
  return out;
}

}  // namespace vardel
