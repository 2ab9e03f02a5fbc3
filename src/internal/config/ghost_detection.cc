/*
 * Binds each member of the ghost detection record to its JSON key for reading, and writes the same
 * five keys back in the same order, so what is written can be read back into the same members.
 */
#include "src/internal/config/ghost_detection.h"

namespace vardel::config {

framework::config::JsonFields GhostDetection::JsonFields() {
  using framework::config::Int32Field;
  using framework::config::StringField;
  return {
      StringField("ostrel_delay", &ostrel_delay),
      Int32Field("workers", &workers),
      StringField("initial_backoff", &initial_backoff),
      StringField("repeated_backoff", &repeated_backoff),
      StringField("final_backoff", &final_backoff),
  };
}

// Keys and order match JsonFields; a key renamed in only one of the two lists would be written but
// no longer read back.
void GhostDetection::WriteJson(tosk::JsonWriter& w) const {
  w.BeginObject();
  w.Member("ostrel_delay", ostrel_delay);
  w.Member("workers", workers);
  w.Member("initial_backoff", initial_backoff);
  w.Member("repeated_backoff", repeated_backoff);
  w.Member("final_backoff", final_backoff);
  w.EndObject();
}

}  // namespace vardel::config
