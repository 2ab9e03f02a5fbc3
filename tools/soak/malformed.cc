/*
 * Builds the malformed flood's messages from one seeded mt19937_64, so the same seed, reply topic
 * and options yield the same sequence. Next draws a kind by weight and hands off to that kind's
 * builder. Most builders wrap raw JSON fragments in Envelope, which adds the peer's reply topic
 * and draws a fresh uid; Topic picks the destination for every kind except oversized topics. All
 * of them share `rng_`, so the order and number of draws fixes every later message. OversizedTopic
 * briefly swaps `reply_topic_` and restores it before returning.
 */
#include "tools/soak/malformed.h"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace soak {
namespace {

constexpr const char* kAppCmd = "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1";
constexpr const char* kAppEvt = "pt:j1/mt:evt/rt:app/rn:vardel/ad:1";
constexpr const char* kAppRsp = "pt:j1/mt:rsp/rt:app/rn:vardel/ad:1";
constexpr const char* kOstrel = "pt:j1/mt:evt/rt:app/rn:ostrel/ad:1";
constexpr const char* kZwAdapter = "pt:j1/mt:evt/rt:ad/rn:zw/ad:1";
constexpr const char* kZigbeeAdapter = "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1";
constexpr const char* kGateway = "pt:j1/mt:evt/rt:ad/rn:gateway/ad:1";
constexpr const char* kOtherAdapter = "pt:j1/mt:evt/rt:ad/rn:soak-adapter/ad:7";
constexpr const char* kDiscovery = "pt:j1/mt:cmd/rt:discovery";
// Device events of a known node and of three unknown ones: a handful of
// detections at most, whatever the count.
constexpr const char* kDevices[] = {
    "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:2_0",
    "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:901_0",
    "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:out_lvl_switch/ad:902_1",
    "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:903",
};

// Command types the service handles; the flood sends them only with values
// they refuse.
constexpr const char* kCommandTypes[] = {
    "cmd.device_status.get_report",
    "cmd.log.get_level",
    "cmd.log.set_level",
    "cmd.config.get_adapter_polling_interval",
    "cmd.config.set_adapter_polling_interval",
    "cmd.config.set_prime_integrity_check_interval",
    "cmd.config.set_ghost_detection_ostrel_delay",
    "cmd.config.get_ghost_detection_final_backoff",
};

// Escapes only '"' and '\\' with a backslash and copies every other byte as it is; for example a"b
// becomes "a\"b".
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Malformed::Malformed(std::uint64_t seed, std::string reply_topic, bool huge_reply_topic,
                     int only_kind)
    : rng_(seed),
      reply_topic_(std::move(reply_topic)),
      huge_reply_topic_(huge_reply_topic),
      only_kind_(only_kind) {}

// Both ends are inclusive, so lo must not exceed hi; Uniform(0, 19) gives one of 20 values.
std::size_t Malformed::Uniform(std::size_t lo, std::size_t hi) {
  return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
}

std::string Malformed::Filler(std::size_t n) {
  // sizeof counts the terminating NUL (39 for 38 characters), so the draw below runs 0..37 and
  // never picks the NUL.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_-";
  std::string s(n, 'a');
  for (auto& c : s) c = kAlphabet[Uniform(0, sizeof(kAlphabet) - 2)];
  return s;
}

std::string Malformed::Topic() {
  static constexpr const char* kTopics[] = {
      kAppCmd,    kAppCmd,    kAppCmd,        kAppEvt,  kAppRsp,       kOstrel,   kOstrel,
      kZwAdapter, kZwAdapter, kZigbeeAdapter, kGateway, kOtherAdapter, kDiscovery};
  // Repeated entries weight the draw: with 13 fixed topics and 4 device topics, n is 17 and the
  // app command topic gets 3 of 17.
  const std::size_t n = std::size(kTopics) + std::size(kDevices);
  const std::size_t k = Uniform(0, n - 1);
  if (k < std::size(kTopics)) return kTopics[k];
  return kDevices[k - std::size(kTopics)];
}

std::string Malformed::Envelope(const std::string& type, const std::string& serv,
                                const std::string& val_t, const std::string& val,
                                const std::string& extra) {
  // Every argument is pasted in as raw JSON, so callers quote texts themselves and may pass
  // numbers, arrays or objects where a string belongs. `extra` follows uid and must begin with a
  // comma; it may repeat a key already present. Each call also consumes one draw for the uid.
  return fmt::format(
      R"({{"type":{},"serv":{},"val_t":{},"val":{},"tags":null,"props":null,"ver":"1",)"
      R"("corid":"","resp_to":{},"ctime":"2026-01-01T00:00:00.000+00:00","uid":"soak-{}"{}}})",
      type, serv, val_t, val, Quote(reply_topic_), rng_(), extra);
}

MalformedMessage Malformed::Next() {
  MalformedMessage m;
  // Out of 20: bad JSON 5, deep nesting 3, huge values 4, wrong types 6,
  // oversized topics 2 (the largest messages; their share bounds the load).
  static constexpr int kWeights[] = {5, 3, 4, 6, 2};
  // The weights add up to 20, so the loop always ends by kind 4. For example, pick 9 gives 9-5=4
  // (kind 1), then 4-3=1 (kind 2), and 1 < 4 stops at kind 2, huge values.
  std::size_t pick = Uniform(0, 19);
  m.kind = 0;
  while (pick >= static_cast<std::size_t>(kWeights[m.kind])) pick -= kWeights[m.kind++];
  // The override comes after the weighted draw, so that draw is still consumed. Values outside
  // 0..kKindCount-1, such as -1, keep the drawn kind.
  if (only_kind_ >= 0 && only_kind_ < kKindCount) m.kind = only_kind_;
  switch (m.kind) {
    case 0:
      m.topic = Topic();
      m.payload = BadJson();
      break;
    case 1:
      m.topic = Topic();
      m.payload = DeepNesting();
      break;
    case 2:
      m.topic = Topic();
      m.payload = HugeValue();
      break;
    case 3:
      m.topic = Topic();
      m.payload = WrongTypes();
      break;
    default: {
      // OversizedTopic picks its own topic and leaves kind at 0, so the drawn kind is written back
      // here.
      auto o = OversizedTopic();
      o.kind = m.kind;
      return o;
    }
  }
  return m;
}

std::string Malformed::BadJson() {
  // This well-formed record is the base for the truncation, byte-order-mark, trailing-garbage and
  // array cases. It is built, and its uid drawn, on every call, whichever case wins.
  const std::string valid =
      Envelope(R"("cmd.device_status.get_report")", R"("vardel")", R"("null")", "null");
  switch (Uniform(0, 13)) {
    case 0:
      return "";
    case 1:
      return "{";
    case 2:
      // The cut length runs from 1 to size-1, so at least one byte is kept and at least one is
      // dropped.
      return valid.substr(0, Uniform(1, valid.size() - 1));  // cut anywhere
    case 3: {
      std::string s(Uniform(1, 300), '\0');
      for (auto& c : s) c = static_cast<char>(rng_() & 0xff);
      return s;
    }
    case 4: {
      std::string s = "{\"type\":\"cmd.log.get_level\",\"serv\":\"vardel\"";
      // The NUL is appended as a single char, because a string literal containing it would end at
      // that byte.
      s += '\0';
      return s + ",\"val\":1}";
    }
    case 5:
      return "{\"type\":\"cmd.log.get_level\",\"serv\":\"vard\xff\xfe\",\"val_t\":\"null\"}";
    case 6:
      return "\xef\xbb\xbf" + valid;  // byte order mark
    case 7:
      return valid + "}}]garbage";
    case 8:
      return "null";
    case 9:
      return "[" + valid + "]";
    case 10:
      return "\"" + Filler(Uniform(1, 200)) + "\"";
    case 11:
      return "{\"type\":\"cmd.log.get_level\",\"serv\":\"vardel\",\"val_t\":\"null\",\"val\":nul}";
    case 12:
      return "{\"type\":\"\\ud800\\udc00\\ud800\",\"serv\":\"\\u00\"}";  // broken escapes
    default:
      return "{\"type\" \"cmd.log.get_level\", serv: vardel, /* comment */ }";
  }
}

std::string Malformed::DeepNesting() {
  // One call in 50 nests 5000..20000 levels deep; the rest nest 100..3000.
  const std::size_t depth = Uniform(0, 49) == 0 ? Uniform(5000, 20000) : Uniform(100, 3000);
  switch (Uniform(0, 3)) {
    case 0:
      return std::string(depth, '[') + std::string(depth, ']');
    case 1: {
      std::string s;
      for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
      s += "1";
      s += std::string(depth, '}');
      return s;
    }
    case 2: {
      // A report whose value nests without end (and never closes).
      std::string v(depth, '[');
      // The value is only opening brackets, so the whole payload is unterminated JSON.
      return Envelope(R"("evt.network.all_nodes_report")", R"("zwave-ad")", R"("object")", v);
    }
    default: {
      std::string v;
      for (std::size_t i = 0; i < depth; ++i) v += "{\"x\":[";
      v += "0";
      for (std::size_t i = 0; i < depth; ++i) v += "]}";
      return Envelope(R"("evt.pd7.notify")", R"("ostrel")", R"("object")", v);
    }
  }
}

std::string Malformed::HugeValue() {
  switch (Uniform(0, 6)) {
    case 0: {
      // Rarely a text of up to 1 MiB, mostly tens of KiB.
      const std::size_t n =
          Uniform(0, 99) == 0 ? Uniform(256 * 1024, 1024 * 1024) : Uniform(1024, 8 * 1024);
      return Envelope(Quote(kCommandTypes[Uniform(0, std::size(kCommandTypes) - 1)]), R"("vardel")",
                      R"("string")", Quote(Filler(n)));
    }
    case 1:
      return Envelope(R"("cmd.log.get_level")", R"("vardel")", R"("int")",
                      std::string(Uniform(400, 5000), '9'));
    case 2:
      // The exponent is at least 309, which is beyond the range of a double (largest about
      // 1.8e308).
      return Envelope(R"("cmd.device_status.get_report")", R"("vardel")", R"("float")",
                      "1e" + std::to_string(Uniform(309, 999999)));
    case 3: {
      // An all-nodes report of thousands of unknown nodes (each entry is
      // well formed, the nodes are not the database's).
      std::string v = "[";
      const std::size_t n = Uniform(0, 19) == 0 ? Uniform(1000, 5000) : Uniform(50, 500);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) v += ',';
        v += fmt::format(R"({{"address":"x{}","status":"UP"}})", i);
      }
      v += "]";
      return Envelope(R"("evt.network.all_nodes_report")", R"("zwave-ad")", R"("object")", v);
    }
    case 4:
      // Both type and serv are random filler texts, 1000..8000 and 100..4000 bytes long.
      return Envelope(Quote(Filler(Uniform(1000, 8000))), Quote(Filler(Uniform(100, 4000))),
                      R"("null")", "null");
    case 5: {
      std::string v = "[";
      const std::size_t n = Uniform(500, 5000);
      // The array ends up with n+1 integers under a str_array value type.
      for (std::size_t i = 0; i < n; ++i) v += "1,";
      v += "1]";
      return Envelope(R"("cmd.log.get_level")", R"("vardel")", R"("str_array")", v);
    }
    default: {
      std::string props = "{";
      const std::size_t n = Uniform(100, 1000);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) props += ',';
        props += fmt::format(R"("p{}":"{}")", i, Filler(8));
      }
      props += "}";
      return Envelope(R"("cmd.device_status.get_report")", R"("vardel")", R"("null")", "null",
                      ",\"props\":" + props);
    }
  }
}

std::string Malformed::WrongTypes() {
  // The command is drawn before the switch, so one draw is consumed even by cases that do not use
  // it.
  const std::string cmd = Quote(kCommandTypes[Uniform(0, std::size(kCommandTypes) - 1)]);
  switch (Uniform(0, 15)) {
    case 0:
      return Envelope("1", R"("vardel")", R"("null")", "null");
    case 1:
      return Envelope(cmd, "[]", R"("null")", "null");
    case 2:
      return Envelope(cmd, R"("vardel")", "{}", "null");
    case 3:
      return Envelope(cmd, R"("vardel")", R"("string")", "42");
    case 4:
      return Envelope(cmd, R"("vardel")", R"("int")", R"("forty-two")");
    case 5:
      return Envelope(cmd, R"("vardel")", R"("str_map")", "[1,2,3]");
    case 6:
      return Envelope(cmd, R"("vardel")", R"("bool_array")", R"({"a":true})");
    case 7:
      // A setting change the service refuses: not a duration, or not text.
      return Envelope(R"("cmd.config.set_adapter_polling_interval")", R"("vardel")",
                      Uniform(0, 1) ? R"("int")" : R"("string")",
                      Uniform(0, 1) ? "90" : R"("ninety seconds")");
    case 8:
      return Envelope(R"("cmd.log.set_level")", R"("vardel")", R"("string")",
                      Quote("loud-" + Filler(6)));
    case 9:
      return Envelope(R"("evt.network.node_report")", R"("zwave-ad")", R"("object")",
                      Uniform(0, 1) ? R"({"address":5,"status":[]})" : R"("UP")");
    case 10:
      return Envelope(R"("evt.network.all_nodes_report")", R"("zwave-ad")",
                      Uniform(0, 1) ? R"("object")" : R"("string")",
                      Uniform(0, 1) ? R"({"address":"2"})" : "[1,true,null]");
    case 11:
      return Envelope(R"("evt.pd7.notify")", R"("ostrel")", R"("object")",
                      R"({"cmd":"add","component":"device","id":{},"param":5})");
    case 12:
      return Envelope(R"("evt.pd7.notify")", R"("ostrel")", R"("object")",
                      R"({"cmd":"delete","component":"device","id":"not-a-number"})");
    case 13:
      return Envelope(cmd, R"("vardel")", R"("null")", "null",
                      R"(,"props":[1,2],"tags":{"a":1},"storage":"x")");
    case 14:
      // Written out by hand rather than through Envelope: every envelope member after val has a
      // non-string type, including resp_to, so no usable reply topic is given.
      return R"({"type":"cmd.device_status.get_report","serv":"vardel","val_t":"null",)"
             R"("val":null,"ver":1,"corid":5,"resp_to":7,"ctime":false,"uid":[]})";
    default:
      // The extra member repeats corid: Envelope has already written an empty one, so the payload
      // carries the key twice.
      return Envelope(R"("evt.pd7.response")", R"("ostrel")", R"("object")",
                      R"({"success":"yes","param":{"device":{"id":[]}}})",
                      R"(,"corid":"no-such-request")");
  }
}

MalformedMessage Malformed::OversizedTopic() {
  MalformedMessage m;
  // Three long names per pattern, so the service sees few distinct ones.
  const std::size_t variant = Uniform(0, 2);
  // Even the longest level, 60000 bytes, stays under the 65,535-byte topic limit once the fixed
  // prefix and suffix of a few dozen bytes are added.
  static constexpr std::size_t kLengths[] = {2000, 16000, 60000};
  const std::size_t length = kLengths[variant];
  const std::string level = std::string(length, 'x');
  switch (Uniform(0, 3)) {
    case 0:
      m.topic = "pt:j1/mt:" + level + "/rt:app/rn:vardel/ad:1";
      break;
    case 1:
      m.topic = "pt:j1/mt:evt/rt:ad/rn:" + level + "/ad:1";
      break;
    case 2:
      m.topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:" + std::string(length, '7');
      break;
    default: {
      // A query that asks for its answer on a long topic.
      m.topic = kAppCmd;
      // The draw happens only when `huge_reply_topic_` is set, so the flag changes how many draws
      // follow. With it set, one such query in 100 asks for its reply on a topic of about 70,000
      // bytes; every other query uses the drawn level length.
      const std::size_t n = huge_reply_topic_ && Uniform(0, 99) == 0 ? 70000 : length;
      std::string reply = "pt:j1/mt:rsp/rt:app/rn:" + std::string(n, 'r') + "/ad:1";
      // Envelope reads `reply_topic_`, so the long topic is swapped in for this one record and the
      // peer's topic restored right after. Without the restore, every later message would ask for
      // replies on the long topic.
      std::string saved = reply_topic_;
      reply_topic_ = reply;
      m.payload = Envelope(R"("cmd.log.get_level")", R"("vardel")", R"("null")", "null");
      reply_topic_ = saved;
      return m;
    }
  }
  // The first three patterns carry a wrong-types record, so the payload is one the service refuses
  // even if the long topic were accepted.
  m.payload = WrongTypes();
  return m;
}

}  // namespace soak
