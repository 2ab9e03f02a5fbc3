// ToskMessage::GetObjectValue, the one message method that reads JSON with
// simdjson: it lives here, beside both, so that the JSON reader does not
// depend on the message and the message header does not pull in simdjson.
// Include this header to call GetObjectValue.
//
// Thread safety and errors: as ToskMessage::GetObjectValue and DecodeJson
// (tosk/message.h, tosk/json_reader.h) say.
#pragma once

#include <simdjson.h>

#include "tosk/error.h"
#include "tosk/json_reader.h"
#include "tosk/message.h"

namespace tosk {

template <typename F>
Status ToskMessage::GetObjectValue(F&& decode) const {
  return DecodeJson(GetRawObjectValue(),
                    [&](simdjson::ondemand::document& doc) -> Status { return decode(doc); });
}

}  // namespace tosk
