// ReceivedCommand: a message record as the transport hands it to the router
// after decoding its wire form, for tests of routes.
//
// Thread safety: pure function.
#pragma once

#include <string>

#include "tosk/message.h"

namespace tosk {

// The record of a command built from the arguments and received on
// `topic`: "tags" and "props" null, "ver" "1", an empty "corid" and a fixed
// creation time. `valueJson` is the "val" member's JSON text. A payload that
// does not decode fails the current test and yields an empty record.
Message ReceivedCommand(const std::string& topic, const std::string& type,
                        const std::string& value_type, const std::string& value_json,
                        const std::string& service, const std::string& uid);

}  // namespace tosk
