// Fuzzes the reading of `ostrel`'s answers to pd7 requests: the answer's
// value as received in the message, every component read from it, and the
// things and adapters extracted from its devices.
//
// Checks: a failure has the reader's prefix; CheckSucceeded fails exactly when
// "success" is false or "errors" holds something, and then with
// ErrRequestFailed; reading all components fails exactly when one of them fails
// and otherwise gives what each gives alone; the records keep the promises
// checked in prime_checks.h.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/prime/client.h"
#include "fuzz/check.h"
#include "fuzz/prime_checks.h"

namespace {

using namespace framework::prime;  // NOLINT

bool HoldsErrors(const JsonValue& errors) {
  const std::string_view t = errors.Text();
  return !(errors.IsNull() || t == R"("")" || t == "[]" || t == "{}");
}

template <class T>
size_t SizeOf(const T& list) {
  return list.size();
}
template <class T>
size_t SizeOf(const std::optional<T>& record) {
  return record.has_value() ? 1 : 0;
}

// The component read alone agrees with the one read with all others: when
// it fails, so did reading all of them; otherwise both hold as many records.
template <class T, class R>
void Agrees(const tosk::Result<T>& alone, bool& any_failed, const R& all, bool all_ok) {
  if (!alone) {
    FUZZ_CHECK(!alone.error().What().empty());
    FUZZ_CHECK(!all_ok);
    any_failed = true;
    return;
  }
  if (all_ok) FUZZ_CHECK(SizeOf(*alone) == SizeOf(all));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tosk::ToskMessage m;
  m.type = "evt.pd7.response";
  m.service = std::string(kOstrelService);
  m.value = tosk::RawJson{std::string(reinterpret_cast<const char*>(data), size)};

  auto r = ResponseFromMessage(m);
  if (!r) {
    FUZZ_CHECK(r.error().What().starts_with("response: failed to unmarshal message value: "));
    return 0;
  }

  auto ok = r->CheckSucceeded();
  const bool failed = (r->success.has_value() && !*r->success) || HoldsErrors(r->errors);
  FUZZ_CHECK(ok.has_value() == !failed);
  if (!ok) FUZZ_CHECK(ok.error().Is(kErrRequestFailed));

  auto all = r->GetAll();
  FUZZ_CHECK_ERROR_TEXT(all);
  const ComponentSet none;
  const ComponentSet& set = all ? *all : none;
  bool any_failed = false;
  Agrees(r->GetDevices(), any_failed, set.devices, all.has_value());
  Agrees(r->GetThings(), any_failed, set.things, all.has_value());
  Agrees(r->GetRooms(), any_failed, set.rooms, all.has_value());
  Agrees(r->GetAreas(), any_failed, set.areas, all.has_value());
  Agrees(r->GetHouse(), any_failed, set.house, all.has_value());
  Agrees(r->GetHub(), any_failed, set.hub, all.has_value());
  Agrees(r->GetShortcuts(), any_failed, set.shortcuts, all.has_value());
  Agrees(r->GetModes(), any_failed, set.modes, all.has_value());
  Agrees(r->GetTimers(), any_failed, set.timers, all.has_value());
  Agrees(r->GetOstrelServices(), any_failed, set.services, all.has_value());
  Agrees(r->GetState(), any_failed, set.state, all.has_value());
  FUZZ_CHECK(all.has_value() == !any_failed);
  if (!all) return 0;

  fuzz::CheckDevices(set.devices);
  for (const auto& t : set.things) {
    if (t) fuzz::CheckThing(*t);
  }
  if (set.state) fuzz::CheckState(*set.state);
  return 0;
}
