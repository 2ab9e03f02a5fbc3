#include "src/internal/config/ghost_detection.h"

namespace vardel::config {

framework::config::JsonFields GhostDetection::JsonFields() {
  using framework::config::Int32Field;
  using framework::config::StringField;
  return {
      StringField("ostrel_delay", &OstrelDelay),
      Int32Field("workers", &Workers),
      StringField("initial_backoff", &InitialBackoff),
      StringField("repeated_backoff", &RepeatedBackoff),
      StringField("final_backoff", &FinalBackoff),
  };
}

void GhostDetection::WriteJson(tosk::JsonWriter& w) const {
  w.BeginObject();
  w.Member("ostrel_delay", OstrelDelay);
  w.Member("workers", Workers);
  w.Member("initial_backoff", InitialBackoff);
  w.Member("repeated_backoff", RepeatedBackoff);
  w.Member("final_backoff", FinalBackoff);
  w.EndObject();
}

}  // namespace vardel::config
