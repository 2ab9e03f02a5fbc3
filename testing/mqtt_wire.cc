/*
 * Encodes and decodes MQTT's wire pieces: big-endian 16-bit ids, length-prefixed strings, and
 * packets with the variable-length remaining-length header.
 */
#include "testing/mqtt_wire.h"

namespace tosk::mqttwire {

std::string Str16(std::string_view s) {
  return Id16(static_cast<unsigned>(s.size())) + std::string(s);
}

std::string Id16(unsigned id) {
  std::string out;
  out.push_back(static_cast<char>((id >> 8) & 0xff));
  out.push_back(static_cast<char>(id & 0xff));
  return out;
}

unsigned ReadId16(const std::string& b, std::size_t pos) {
  // Too few bytes read as id 0.
  if (pos + 2 > b.size()) return 0;
  return (static_cast<unsigned char>(b[pos]) << 8) | static_cast<unsigned char>(b[pos + 1]);
}

std::string Packet(unsigned char first, const std::string& body) {
  std::string out(1, static_cast<char>(first));
  // Seven length bits go in each byte, with the high bit set while more follow: a 200-byte body
  // gives 0xC8 0x01.
  std::size_t n = body.size();
  do {
    unsigned char b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
  return out + body;
}

bool ReadStr(const std::string& b, std::size_t& pos, std::string& out) {
  // pos moves only on success, so a failed read leaves it at the string's start.
  if (pos + 2 > b.size()) return false;
  std::size_t n = ReadId16(b, pos);
  if (pos + 2 + n > b.size()) return false;
  out = b.substr(pos + 2, n);
  pos += 2 + n;
  return true;
}

bool TakePacket(std::string& buf, unsigned char& first, std::string& body) {
  if (buf.size() < 2) return false;
  std::size_t len = 0, mult = 1, pos = 1;
  for (;;) {
    // At most four length bytes; an incomplete header or body returns false and leaves buf
    // untouched for more input.
    if (pos >= buf.size() || pos > 4) return false;
    unsigned char b = static_cast<unsigned char>(buf[pos++]);
    len += (b & 0x7f) * mult;
    mult *= 128;
    if ((b & 0x80) == 0) break;
  }
  if (buf.size() < pos + len) return false;
  first = static_cast<unsigned char>(buf[0]);
  body = buf.substr(pos, len);
  buf.erase(0, pos + len);
  return true;
}

}  // namespace tosk::mqttwire
