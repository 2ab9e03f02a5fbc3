/*
 * Parses the value of a history query into an optional thing id. The framework record reader fills
 * a one-field struct, and any failure is reported with the single fixed kHistoryValueError text.
 */
#include "src/internal/health/history_query.h"

#include "framework/prime/json_read.h"

namespace vardel::health {

namespace {

struct HistoryQuery {
  std::optional<std::string> thing_id;
};

constexpr framework::prime::FieldReader kQueryFields[] = {
    framework::prime::Field<&HistoryQuery::thing_id>("thing_id"),
};

}  // namespace

tosk::Result<std::optional<std::string>> ParseHistoryQuery(std::string_view json) {
  HistoryQuery query;
  if (auto s = framework::prime::ParseValue(json,
                                            [&query](framework::prime::JsonIn v) {
                                              return framework::prime::ReadRecord(v, query, "query",
                                                                                  kQueryFields);
                                            });
      !s) {
    // The reader's own error text is discarded, so every malformed value gets the same message.
    return tosk::Fail(tosk::Error(kHistoryValueError));
  }
  // A missing or null "thing_id" leaves the optional empty, which means every thing.
  return std::move(query.thing_id);
}

}  // namespace vardel::health
