// Fuzzes the message decoder, and re-encodes every decoded record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tosk/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  std::optional<tosk::ToskMessage> r = tosk::DecodedRecord(tosk::NewMessageFromBytes(json));
  if (!r) return 0;
  const tosk::ToskMessage& m = *r;
  // Exercise the getters and property readers.
  (void)m.GetStringValue();
  (void)m.GetIntArrayValue();
  (void)m.GetFloatMapValue();
  (void)m.GetCreationTime();
  if (m.properties) {
    for (const auto& [k, v] : m.properties->Map()) {
      (void)m.properties->GetIntValue(k);
      (void)m.properties->GetFloatValue(k);
      (void)m.properties->GetBoolValue(k);
      (void)m.properties->GetTimestampValue(k);
    }
  }
  // A decoded record holds only finite numbers, so it always encodes.
  auto encoded = m.SerializeToJson();
  if (!encoded) __builtin_trap();
  // Decoding the encoding gives a record that encodes to the same text.
  std::optional<tosk::ToskMessage> again = tosk::DecodedRecord(tosk::NewMessageFromBytes(*encoded));
  if (!again) __builtin_trap();
  // The value kind, and so "val_t", survives the trip.
  if (again->ValueType() != m.ValueType()) __builtin_trap();
  auto encoded2 = again->SerializeToJson();
  if (!encoded2 || *encoded2 != *encoded) __builtin_trap();
  return 0;
}
