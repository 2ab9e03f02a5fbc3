/*
 * Builds a decoded command record for route tests. It formats a fixed JSON envelope and passes it
 * through the same decoder the transport uses, then attaches the parsed topic address.
 */
#include "testing/received.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "tosk/address.h"

namespace tosk {

Message ReceivedCommand(const std::string& topic, const std::string& type,
                        const std::string& value_type, const std::string& value_json,
                        const std::string& service, const std::string& uid) {
  // Doubled braces are literal braces in fmt; value_json goes in unquoted, while the other
  // arguments go inside quotes as they stand.
  const std::string payload =
      fmt::format(R"({{"type":"{}","serv":"{}","val_t":"{}","val":{},"tags":null,"props":null,)"
                  R"("ver":"1","corid":"","ctime":"2024-05-01T12:00:00+02:00","uid":"{}"}})",
                  type, service, value_type, value_json, uid);
  auto decoded = DecodedRecord(NewMessageFromBytes(payload));
  EXPECT_TRUE(decoded.has_value()) << payload;
  Message m;
  m.topic = topic;
  auto addr = NewAddressFromString(topic);
  EXPECT_TRUE(addr.has_value()) << topic;
  // When the topic does not parse as an address, addr stays null and the test has already been
  // marked failed.
  if (addr) m.addr = std::make_shared<const Address>(*addr);
  m.payload = std::make_shared<const ToskMessage>(decoded.value_or(ToskMessage{}));
  return m;
}

}  // namespace tosk
