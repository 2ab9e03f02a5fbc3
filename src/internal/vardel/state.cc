#include "src/internal/vardel/state.h"

#include <mutex>
#include <utility>

#include "framework/prime/json_read.h"
#include "tosk/json_writer.h"

namespace vardel {

using framework::prime::JsonIn;

// Found by argument-dependent lookup from the framework's list reader.
tosk::Status ReadValue(JsonIn v, AdapterCapability& out);

namespace {

using framework::prime::Field;
using framework::prime::FieldReader;

constexpr FieldReader kCapabilityFields[] = {
    Field<&AdapterCapability::Name>("name"),
    Field<&AdapterCapability::AggregatedReport>("aggregated_report"),
    Field<&AdapterCapability::AsyncReport>("async_report"),
};

constexpr FieldReader kModelFields[] = {
    Field<&stateModel::AdapterCapabilities>("adapter_capabilities"),
};

}  // namespace

tosk::Status ReadValue(JsonIn v, AdapterCapability& out) {
  return framework::prime::ReadRecord(v, out, "AdapterCapability", kCapabilityFields);
}

tosk::Status stateModel::DecodeJson(std::string_view json) {
  stateModel scratch;
  scratch.AdapterCapabilities = AdapterCapabilities;
  if (auto s = framework::prime::ParseValue(json,
                                            [&scratch](JsonIn v) {
                                              return framework::prime::ReadRecord(
                                                  v, scratch, "stateModel", kModelFields);
                                            });
      !s) {
    return s;
  }
  AdapterCapabilities = std::move(scratch.AdapterCapabilities);
  return tosk::Ok();
}

tosk::Result<std::string> stateModel::EncodeJson() const {
  tosk::JsonWriter w(tosk::JsonWriter::Style::kIndented);
  w.BeginObject();
  w.Key("adapter_capabilities");
  if (!AdapterCapabilities) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : *AdapterCapabilities) {
      if (!c) {
        w.Null();
        continue;
      }
      w.BeginObject();
      w.Member("name", c->Name);
      w.Member("aggregated_report", c->AggregatedReport);
      w.Member("async_report", c->AsyncReport);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

State::State(std::string_view directory, framework::storage::Options options)
    : storage_(framework::storage::NewCanonicalState(model_, directory, kStateFileName,
                                                     std::move(options))) {}

tosk::Status State::Reset() {
  std::unique_lock lock(lock_);
  return storage_->Reset();
}

AdapterCapabilities State::getAdapterCapabilities() const {
  std::shared_lock lock(lock_);
  AdapterCapabilities out;
  if (!model_.AdapterCapabilities) return out;
  out.reserve(model_.AdapterCapabilities->size());
  for (const auto& c : *model_.AdapterCapabilities) {
    if (c) out.push_back(std::make_shared<const AdapterCapability>(*c));
  }
  return out;
}

namespace {

bool sameCapabilities(const AdapterCapabilities& stored, const AdapterCapabilities& fresh) {
  if (stored.size() != fresh.size()) return false;
  for (const auto& c : fresh) {
    if (!c) return false;
    auto s = stored.GetByName(c->Name);
    if (!s || s->AggregatedReport != c->AggregatedReport || s->AsyncReport != c->AsyncReport) {
      return false;
    }
  }
  return true;
}

}  // namespace

tosk::Status State::updateAdapterCapabilities(const AdapterCapabilities& capabilities) {
  std::unique_lock lock(lock_);
  const AdapterCapabilities none;
  const AdapterCapabilities& stored =
      model_.AdapterCapabilities ? *model_.AdapterCapabilities : none;
  if (!unsaved_ && sameCapabilities(stored, capabilities)) return tosk::Ok();
  model_.AdapterCapabilities = capabilities;
  auto saved = storage_->Save();
  unsaved_ = !saved.has_value();
  return saved;
}

tosk::Result<std::shared_ptr<State>> NewState(std::string_view directory,
                                              framework::storage::Options options) {
  auto state = std::make_shared<State>(directory, std::move(options));
  std::unique_lock lock(state->lock_);
  if (auto s = state->storage_->Load(); !s) return tosk::Fail(s.error());
  return state;
}

}  // namespace vardel
