// The content of "history.json.gz" in the working directory (backup
// "history.json.gz.bak"): every thing's health history (thing_history.h) in
// a compact JSON form, gzip-compressed (a hub with 1,000 things writes about
// 25 KB instead of 700 KB; the flash is written once a minute at most):
//
//   {"version":1,"things":[{"thing_id":"7","thing_address":"12","adapter_name":"zw",
//     "conn_status":"UP","since":1766015941123,"last_seen":1766015999000,
//     "removed_at":0,"last_reported":1766015941123,"accounted":1766016000,
//     "transitions":[[1766015941123,"","UP","node_report"]],
//     "hour":490560,"hour_known":[...24],"hour_up":[...24],"hour_changes":[...24],
//     "day":20440,"day_known":[...7],"day_up":[...7]}]}
//
// Times are milliseconds since the Unix epoch ("accounted" seconds), 0 for
// never. Reading is strict about kinds and lenient about what is missing:
// a missing key keeps its zero value, a bucket list shorter than its size is
// padded with zeros, bucket values are clamped to their range, texts longer
// than 256 bytes and things beyond kMaxThings are left out, a transition
// with an unknown cause is left out. Any value of the wrong JSON kind fails
// the whole file (the storage then falls back to the backup).
//
// A file that does not begin with gzip's magic bytes is read as plain JSON.
// Decompression stops at kMaxFileText bytes of text.
//
// Thread safety: none; the book guards its model.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "framework/storage/storage.h"
#include "src/internal/health/thing_history.h"
#include "tosk/error.h"

namespace vardel::health {

inline constexpr const char* kHistoryFileName = "history.json.gz";
// Things kept at most (the file and the memory are bounded by it).
inline constexpr size_t kMaxThings = 20'000;
inline constexpr size_t kMaxTextSize = 256;
inline constexpr size_t kMaxFileText = size_t{32} << 20;

struct HistoryModel {
  TextTable texts;
  std::map<std::string, ThingHistory, std::less<>> things;  // by thing id

  // Reads the JSON text. Errors: "history: <reader's text>"; the model is
  // then unchanged.
  tosk::Status DecodeJson(std::string_view json);
  // The JSON text. Never fails.
  std::string EncodeJson() const;
};

// The file as the storage reads and writes it: Load decodes into `model`;
// Save writes `bytes`, which the owner sets beforehand (Compress).
struct HistoryFile : framework::storage::Record {
  HistoryModel model;
  std::string bytes;

  // Gunzips `data` when it is gzip, then HistoryModel::DecodeJson. Errors:
  // "history: <decompression error>" or the model's.
  tosk::Status DecodeJson(std::string_view data) override;
  // `bytes`. Never fails.
  tosk::Result<std::string> EncodeJson() const override;
};

// `json` gzip-compressed. Errors: zlib's text.
tosk::Result<std::string> Compress(std::string_view json);

}  // namespace vardel::health
