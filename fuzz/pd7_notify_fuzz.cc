// Fuzzes the reading of `ostrel`'s change notifications ("evt.pd7.notify"):
// the value as received in the message, the changed record and the id.
//
// Checks: a failure has the reader's prefix; at most one
// component reader gives a record (the hub's mode beside the hub), and only the
// one that the notification names; that one fails only with its prefix, and
// always when "param" is missing; an id read as an integer is the number
// truncated, or the decimal string; the records keep the promises of
// prime_checks.h.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/prime/client.h"
#include "fuzz/check.h"
#include "fuzz/prime_checks.h"
#include "tosk/json_reader.h"

namespace {

using namespace framework::prime;  // NOLINT

// Counts the records given and checks a reader's failure; returns the record.
template <class T>
std::shared_ptr<const T> Take(const tosk::Result<std::shared_ptr<const T>>& r, const Notify& n,
                              std::string_view component, int& given) {
  if (!r) {
    FUZZ_CHECK(n.component == component);
    FUZZ_CHECK(r.error().What().starts_with("notify: failed to unmarshal component "));
    return nullptr;
  }
  if (*r) {
    FUZZ_CHECK(n.component == component);
    FUZZ_CHECK(!n.param_raw.text.empty());  // a missing "param" fails
    ++given;
  }
  return *r;
}

void CheckID(const Notify& n) {
  auto id = n.ParseIntegerID();
  FUZZ_CHECK_ERROR_TEXT(id);
  if (!id) return;
  if (n.id.GetKind() == JsonValue::Kind::kNumber) {
    auto d = tosk::ParseFloatText(n.id.Text());
    FUZZ_CHECK(d.has_value() && std::trunc(*d) == static_cast<double>(*id));
    return;
  }
  FUZZ_CHECK(n.id.GetKind() == JsonValue::Kind::kString);
  std::string text;
  FUZZ_CHECK(ReadJson(n.id.Text(), text).has_value());
  // A sign, then digits: the same number once leading zeros are dropped.
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const int64_t magnitude = negative ? -static_cast<int64_t>(*id) : *id;
  FUZZ_CHECK(std::to_string(magnitude) == digits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto payload = std::make_shared<tosk::ToskMessage>();
  payload->type = std::string(kNotifyType);
  payload->service = std::string(kOstrelService);
  payload->value = tosk::RawJson{std::string(reinterpret_cast<const char*>(data), size)};
  tosk::Message message;
  message.topic = std::string(kNotifyTopic);
  message.payload = payload;

  auto n = NotifyFromMessage(message);
  if (!n) {
    FUZZ_CHECK(n.error().What().starts_with("notify: failed to unmarshal message value: "));
    return 0;
  }
  CheckID(*n);

  int given = 0;
  if (auto d = Take(n->GetDevice(), *n, kComponentDevice, given)) fuzz::CheckDevice(*d);
  if (auto t = Take(n->GetThing(), *n, kComponentThing, given)) fuzz::CheckThing(*t);
  Take(n->GetRoom(), *n, kComponentRoom, given);
  Take(n->GetArea(), *n, kComponentArea, given);
  Take(n->GetHouse(), *n, kComponentHouse, given);
  Take(n->GetShortcut(), *n, kComponentShortcut, given);
  Take(n->GetMode(), *n, kComponentMode, given);
  Take(n->GetTimer(), *n, kComponentTimer, given);
  Take(n->GetService(), *n, kComponentService, given);
  auto hub = Take(n->GetHub(), *n, kComponentHub, given);
  auto mode = Take(n->GetHubMode(), *n, kComponentHub, given);
  FUZZ_CHECK(given <= 1 || (hub && mode && given == 2));
  if (mode) {
    std::string id;
    FUZZ_CHECK(ReadJson(n->id.Text(), id).has_value() && id == "mode");
  }
  return 0;
}
