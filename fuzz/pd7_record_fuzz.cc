// Fuzzes the readers of the single home-database records and of the stored
// JSON values they keep. The first byte chooses the reader, the rest is the
// JSON text; the answers and notifications reach the same readers, but
// behind their own envelope.
//
// Checks: a failure has a text; only JSON text makes a JSON value, which keeps
// a compact text that reads to itself, whose kind is that of the text and whose
// members are found; a record that reads keeps the promises of prime_checks.h;
// a device or a thing that reads writes text that reads back to the same.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "framework/prime/decode.h"
#include "framework/prime/json_value.h"
#include "fuzz/check.h"
#include "fuzz/json_text.h"
#include "fuzz/prime_checks.h"

namespace {

using namespace framework::prime;  // NOLINT

template <class T>
bool Read(std::string_view json, T& out) {
  auto s = ReadJson(json, out);
  FUZZ_CHECK_ERROR_TEXT(s);
  return s.has_value();
}

void CheckJsonValue(std::string_view json) {
  auto v = JsonValue::Parse(json);
  FUZZ_CHECK_ERROR_TEXT(v);
  auto o = JsonObject::Parse(json);
  FUZZ_CHECK_ERROR_TEXT(o);
  if (!v) {
    FUZZ_CHECK(!o);
    return;
  }
  FUZZ_CHECK(fuzz::IsJsonText(json) != false);
  const std::string_view text = v->Text();
  FUZZ_CHECK(!text.empty());
  std::string compact;
  FUZZ_CHECK(AppendCompactChecked(json, compact));
  FUZZ_CHECK(compact == text || (v->IsNull() && compact == "null"));
  auto again = JsonValue::Parse(text);
  FUZZ_CHECK(again && *again == *v);
  switch (v->GetKind()) {
    case JsonValue::Kind::kNull:
      FUZZ_CHECK(text == "null");
      break;
    case JsonValue::Kind::kBool:
      FUZZ_CHECK(text == "true" || text == "false");
      break;
    case JsonValue::Kind::kNumber:
      FUZZ_CHECK(IsJsonNumberText(text));
      break;
    case JsonValue::Kind::kString:
      FUZZ_CHECK(text.front() == '"');
      break;
    case JsonValue::Kind::kArray:
      FUZZ_CHECK(text.front() == '[');
      break;
    case JsonValue::Kind::kObject: {
      FUZZ_CHECK(text.front() == '{');
      // Every member found by its key gives a value that reads.
      std::map<std::string, JsonValue> members;
      if (Read(text, members)) {
        for (const auto& [key, value] : members) {
          auto m = v->Member(key);
          FUZZ_CHECK(m.has_value() && *m == value);
        }
      }
      break;
    }
  }
  const bool object_or_null =
      v->GetKind() == JsonValue::Kind::kObject || v->GetKind() == JsonValue::Kind::kNull;
  FUZZ_CHECK(o.has_value() == object_or_null);
  if (o) FUZZ_CHECK(o->Text() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 13) {
    case 0: {
      Device d;
      if (Read(json, d)) fuzz::CheckDevice(d);
      break;
    }
    case 1: {
      Thing t;
      if (Read(json, t)) fuzz::CheckThing(t);
      break;
    }
    case 2: {
      Room r;
      Read(json, r);
      break;
    }
    case 3: {
      Area a;
      Read(json, a);
      break;
    }
    case 4: {
      House h;
      Read(json, h);
      break;
    }
    case 5: {
      Hub h;
      Read(json, h);
      break;
    }
    case 6: {
      Shortcut s;
      Read(json, s);
      break;
    }
    case 7: {
      Mode m;
      Read(json, m);
      break;
    }
    case 8: {
      Timer t;
      Read(json, t);
      break;
    }
    case 9: {
      OstrelServices s;
      Read(json, s);
      break;
    }
    case 10: {
      State s;
      if (Read(json, s)) fuzz::CheckState(s);
      break;
    }
    case 11: {
      Devices d;
      if (Read(json, d)) fuzz::CheckDevices(d);
      break;
    }
    default:
      CheckJsonValue(json);
      break;
  }
  return 0;
}
