// The value of a history query ("cmd.device_status.get_history"): {} for
// every thing or {"thing_id": "<id>"} for one.
//
// Thread safety: a pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tosk/error.h"

namespace vardel::health {

inline constexpr const char* kHistoryValueError =
    "history: the value must be an object with an optional text \"thing_id\"";

// The thing id asked for, or none for every thing. JSON null reads as {};
// other keys are ignored; a null "thing_id" asks for every thing. Error
// (kHistoryValueError's text) for anything else: not JSON, not an object,
// a "thing_id" that is not a text.
tosk::Result<std::optional<std::string>> ParseHistoryQuery(std::string_view json);

}  // namespace vardel::health
