// GhostDetection: the settings of ghost device detection, the object under
// "ghost_detection" in the service's settings file. Members, in this order:
//   "ostrel_delay" (duration text), "workers" (32-bit integer: the most
//   detections run at once, each on a worker thread of the scheduler),
//   "initial_backoff", "repeated_backoff", "final_backoff" (duration text).
// Durations are held as their text; the configuration service parses them
// and falls back to built-in values when the text is empty or invalid.
//
// Thread safety: a plain value; the owner guards it.
#pragma once

#include <cstdint>
#include <string>

#include "framework/config/json_fields.h"
#include "tosk/json_writer.h"

namespace vardel::config {

struct GhostDetection {
  std::string ostrel_delay;
  int32_t workers = 0;
  std::string initial_backoff;
  std::string repeated_backoff;
  std::string final_backoff;

  // The readers of the members, writing into this record (which must
  // outlive them).
  framework::config::JsonFields JsonFields();

  // Writes the record as a JSON object (every member, in order).
  void WriteJson(tosk::JsonWriter& w) const;

  bool operator==(const GhostDetection&) const = default;
};

}  // namespace vardel::config
