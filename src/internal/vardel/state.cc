/*
 * Reads and writes the monitor.json record, and wraps it in State, which guards the record with a
 * reader-writer lock and saves it only when the capabilities change. NewState builds the State,
 * then loads the file under the write lock. GetAdapterCapabilities hands out fresh copies.
 * UpdateAdapterCapabilities compares the new list with the stored one, then stores and saves it. A
 * failed save is remembered in unsaved_, so the next update saves again even with no change.
 */
#include "src/internal/vardel/state.h"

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

// Absent fields keep the member's default, so a record without "async_report" reads as false.
constexpr FieldReader kCapabilityFields[] = {
    Field<&AdapterCapability::name>("name"),
    Field<&AdapterCapability::aggregated_report>("aggregated_report"),
    Field<&AdapterCapability::async_report>("async_report"),
};

constexpr FieldReader kModelFields[] = {
    Field<&StateModel::adapter_capabilities>("adapter_capabilities"),
};

}  // namespace

tosk::Status ReadValue(JsonIn v, AdapterCapability& out) {
  return framework::prime::ReadRecord(v, out, "AdapterCapability", kCapabilityFields);
}

// Parsing goes into a scratch record, so a parse error leaves this one untouched. The scratch
// record is seeded with the current list, so JSON without the key keeps it.
tosk::Status StateModel::DecodeJson(std::string_view json) {
  StateModel scratch;
  scratch.adapter_capabilities = adapter_capabilities;
  if (auto s = framework::prime::ParseValue(json,
                                            [&scratch](JsonIn v) {
                                              return framework::prime::ReadRecord(
                                                  v, scratch, "stateModel", kModelFields);
                                            });
      !s) {
    return s;
  }
  adapter_capabilities = std::move(scratch.adapter_capabilities);
  return tosk::Ok();
}

tosk::Result<std::string> StateModel::EncodeJson() const {
  tosk::JsonWriter w(tosk::JsonWriter::Style::kIndented);
  w.BeginObject();
  w.Key("adapter_capabilities");
  // Null is written only when nothing was ever set. An empty list is written as [].
  if (!adapter_capabilities) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : *adapter_capabilities) {
      // A null entry is written back as null, keeping the array's length and order.
      if (!c) {
        w.Null();
        continue;
      }
      w.BeginObject();
      w.Member("name", c->name);
      w.Member("aggregated_report", c->aggregated_report);
      w.Member("async_report", c->async_report);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

// model_ is declared before storage_, so the storage is built over a record that already exists.
State::State(std::string_view directory, framework::storage::Options options)
    : storage_(framework::storage::NewCanonicalState(model_, directory, kStateFileName,
                                                     std::move(options))) {}

tosk::Status State::Reset() {
  tosk::WriterMutexLock lock(mu_);
  return storage_->Reset();
}

AdapterCapabilities State::GetAdapterCapabilities() const {
  tosk::ReaderMutexLock lock(mu_);
  AdapterCapabilities out;
  if (!model_.adapter_capabilities) return out;
  out.reserve(model_.adapter_capabilities->size());
  for (const auto& c : *model_.adapter_capabilities) {
    if (c) out.push_back(std::make_shared<const AdapterCapability>(*c));
  }
  return out;
}

namespace {

// Comparison ignores order and looks records up by name. For example, stored {zw, zigbee} and
// fresh {zigbee, zw} with equal flags give true. A renamed adapter (zw to zw2) keeps the size but
// fails the lookup. A null fresh entry always counts as a change.
bool SameCapabilities(const AdapterCapabilities& stored, const AdapterCapabilities& fresh) {
  if (stored.size() != fresh.size()) return false;
  for (const auto& c : fresh) {
    if (!c) return false;
    auto s = stored.GetByName(c->name);
    if (!s || s->aggregated_report != c->aggregated_report || s->async_report != c->async_report) {
      return false;
    }
  }
  return true;
}

}  // namespace

tosk::Status State::UpdateAdapterCapabilities(const AdapterCapabilities& capabilities) {
  tosk::WriterMutexLock lock(mu_);
  // An absent list compares as empty, so an update with no capabilities saves nothing until a
  // first real list arrives.
  const AdapterCapabilities none;
  const AdapterCapabilities& stored =
      model_.adapter_capabilities ? *model_.adapter_capabilities : none;
  if (!unsaved_ && SameCapabilities(stored, capabilities)) return tosk::Ok();
  model_.adapter_capabilities = capabilities;
  auto saved = storage_->Save();
  // The list stays in memory even when the save fails. The flag makes the next call skip the
  // equality shortcut.
  unsaved_ = !saved.has_value();
  return saved;
}

tosk::Result<std::shared_ptr<State>> NewState(std::string_view directory,
                                              framework::storage::Options options) {
  auto state = std::make_shared<State>(directory, std::move(options));
  // The storage reads model_ while loading, which needs mu_ held.
  tosk::WriterMutexLock lock(state->mu_);
  if (auto s = state->storage_->Load(); !s) return tosk::Fail(s.error());
  return state;
}

}  // namespace vardel
