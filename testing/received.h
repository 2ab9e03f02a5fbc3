// ReceivedCommand: a message record as the transport hands it to the router
// after decoding its wire form, for tests of routes; Drain: what a consumer
// queue holds.
//
// Thread safety: ReceivedCommand is a pure function; Drain is as safe as the
// queue's TryRecv.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tosk/bus.h"
#include "tosk/message.h"

namespace tosk {

// The record of a command built from the arguments and received on
// `topic`: "tags" and "props" null, "ver" "1", an empty "corid" and a fixed
// creation time. `value_json` is the "val" member's JSON text. A payload that
// does not decode fails the current test and yields an empty record.
Message ReceivedCommand(const std::string& topic, const std::string& type,
                        const std::string& value_type, const std::string& value_json,
                        const std::string& service, const std::string& uid);

// Takes every message `ch` holds now, without waiting.
inline std::vector<Message> Drain(const MessageCh& ch) {
  std::vector<Message> out;
  while (auto m = ch->TryRecv()) out.push_back(std::move(*m));
  return out;
}

}  // namespace tosk
