// Fuzzes the readers of the health history: the history file the service
// reads back at start (gzip-compressed or plain JSON), and the value of a
// history query a peer sends.
//
// Checks: a failure has a text; a file that reads keeps at most kMaxThings
// things, each with at most 16 transitions, shares within [0, 1] and texts
// within their bound; what is written back is JSON that reads again and is
// then written the same (the file is stable across saves); a query reads as
// every thing or one thing id, and fails with the one documented text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/prime/json_value.h"
#include "fuzz/check.h"
#include "src/internal/health/history_file.h"
#include "src/internal/health/history_query.h"

namespace {

using vardel::health::HistoryModel;

void CheckModel(const HistoryModel& m) {
  FUZZ_CHECK(m.things.size() <= vardel::health::kMaxThings);
  for (const auto& [id, h] : m.things) {
    FUZZ_CHECK(!id.empty() && id.size() <= vardel::health::kMaxTextSize);
    FUZZ_CHECK(h.thing_address.size() <= vardel::health::kMaxTextSize);
    FUZZ_CHECK(h.Transitions().size() <= vardel::health::kTransitionsKept);
    for (auto share : {h.UpShare24h(), h.UpShare7d()}) {
      if (share) FUZZ_CHECK(*share >= 0.0 && *share <= 1.0);
    }
    FUZZ_CHECK(h.Changes24h() >= 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The file as it is read: gzip or plain JSON.
  vardel::health::HistoryFile file;
  auto read = file.DecodeJson(text);
  FUZZ_CHECK_ERROR_TEXT(read);
  if (read) {
    const HistoryModel& model = file.model;
    CheckModel(model);
    const std::string written = model.EncodeJson();
    FUZZ_CHECK(framework::prime::JsonValue::Parse(written).has_value());
    HistoryModel again;
    FUZZ_CHECK(again.DecodeJson(written).has_value());
    FUZZ_CHECK(again.things.size() == model.things.size());
    FUZZ_CHECK(again.EncodeJson() == written);
  }

  auto query = vardel::health::ParseHistoryQuery(text);
  if (!query) FUZZ_CHECK(query.error().What() == vardel::health::kHistoryValueError);
  return 0;
}
