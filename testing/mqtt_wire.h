// Byte-level MQTT 3.1.1 helpers shared by the test client and the scripted
// broker: packet framing and length-prefixed texts. Independent of the MQTT
// client library under test.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tosk::mqttwire {

// A text with its two-byte big-endian length in front.
std::string Str16(std::string_view s);
// Two-byte big-endian packet identifier.
std::string Id16(unsigned id);
unsigned ReadId16(const std::string& b, std::size_t pos);
// A packet: first byte (type << 4 | flags), remaining length, body.
std::string Packet(unsigned char first, const std::string& body);
// Reads a length-prefixed text at `pos` and moves `pos` past it; false when cut.
bool ReadStr(const std::string& b, std::size_t& pos, std::string& out);
// Takes one complete packet off the front of `buf`; false while incomplete.
bool TakePacket(std::string& buf, unsigned char& first, std::string& body);

}  // namespace tosk::mqttwire
