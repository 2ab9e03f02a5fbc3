/*
 * Unit tests for the message record and its JSON codec. They build messages with NewMessage and
 * its helpers, encode them with SerializeToJson, decode them with NewMessageFromBytes, and read
 * values back through the typed getters, the Props getters and GetObjectValue. Most tests are
 * tables of cases run in a loop; each case checks a value, the exact wire text or a substring of
 * it. MustDecode and RecordOf turn any decoding result into a record, so checks after a failed
 * expectation still run and report their own mismatches. Round-trip tests encode, decode and
 * encode again, and require identical text.
 */
#include "tosk/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tosk/json_reader.h"
#include "tosk/message_json.h"

namespace tosk {
namespace {

// 36 lower-case characters, hyphens at 8, 13, 18, 23, version 4, variant 10.
bool IsUUIDv4(const std::string& id) {
  // Any length other than 36 fails here, which also keeps the fixed indexes 14 and 19 read at the
  // end inside the string.
  if (id.size() != 36) return false;
  // Each position must be either one of the four hyphen slots or a lower-case hex digit; an
  // upper-case hex digit fails the check.
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 holds the version nibble, which must be 4. Index 19 holds the variant nibble; variant
  // bits 10 allow only 8, 9, a or b there.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Expects a clean decoding; when it is not clean, the test still gets a record (partial or
// default) so that later checks run.
ToskMessage MustDecode(std::string_view json) {
  auto r = NewMessageFromBytes(json);
  // gtest evaluates the streamed message only when the expectation fails, so r.error() is called
  // only when r holds no value.
  EXPECT_TRUE(r.has_value()) << json << ": " << r.error().error.What();
  // DecodedRecord takes the result by value, hence the move. A default-constructed ToskMessage is
  // returned when the decoding produced no record at all.
  return DecodedRecord(std::move(r)).value_or(ToskMessage{});
}

// The record of a decoding that has one, clean or partial; fails the test
// when there is none.
ToskMessage RecordOf(tosk::expected<ToskMessage, DecodeError> r, std::string_view json) {
  // Both a clean result and a DecodeError carrying a partial record pass; only a decoding with no
  // record fails.
  EXPECT_TRUE(r.has_value() || r.error().partial.has_value()) << json;
  return DecodedRecord(std::move(r)).value_or(ToskMessage{});
}

// With no request, NewNullMessage gives version "1", an empty correlation id, a version-4 UUID and
// a creation time close to now.
TEST(MessageTest, NewMessageDefaultsAndEncoding) {
  ToskMessage m =
      NewNullMessage("cmd.device_status.get_report", "vardel", std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(m.ValueType(), "null");
  EXPECT_EQ(m.version, "1");
  EXPECT_EQ(m.correlation_id, "");
  EXPECT_TRUE(IsUUIDv4(m.uid)) << m.uid;
  // The creation time is in the millisecond form: it formats back unchanged.
  EXPECT_EQ(FormatMillis(ParseTime(m.creation_time)), m.creation_time);
  // A zero time here would mean ParseTime could not read the creation_time that NewMessage wrote.
  EXPECT_FALSE(m.GetCreationTime().IsZero());
  // The age is compared in absolute value, so a creation time slightly ahead of system_clock also
  // passes; five seconds leaves room for slow runs.
  const auto age = std::chrono::system_clock::now() - m.GetCreationTime().TimePoint();
  EXPECT_LT(std::chrono::abs(age), std::chrono::seconds(5));

  auto json = m.SerializeToJson();
  ASSERT_TRUE(json.has_value());
  // The exact wire text. tags and props are written as null, corid is written though empty, and
  // storage, resp_to, src and topic are left out because they are absent or empty.
  EXPECT_EQ(*json, R"({"type":"cmd.device_status.get_report","serv":"vardel","val_t":"null",)"
                   R"("val":null,"tags":null,"props":null,"ver":"1","corid":"","ctime":")" +
                       m.creation_time + R"(","uid":")" + m.uid + R"("})");
  // Two messages built one after the other get different UIDs.
  EXPECT_NE(NewNullMessage("a", "b", std::nullopt, std::nullopt, nullptr).uid, m.uid);
}

// Checks that a response built with &req carries the request's UID as its correlation id, for both
// a string value and an object value.
TEST(MessageTest, NewMessageWithRequest) {
  ToskMessage req = NewNullMessage("cmd.x.y", "vardel", std::nullopt, std::nullopt, nullptr);
  ToskMessage resp =
      NewStringMessage("evt.x.y", "vardel", "hello", Props{{"k", "v"}}, Tags{"t1"}, &req);
  EXPECT_EQ(resp.correlation_id, req.uid);
  EXPECT_EQ(resp.ValueType(), "string");
  // The Result is dereferenced directly because the value was built as a string, so GetStringValue
  // succeeds.
  EXPECT_EQ(*resp.GetStringValue(), "hello");
  ToskMessage obj =
      NewObjectMessage("evt.o", "s", RawJson{R"({"a":1})"}, std::nullopt, std::nullopt, &req);
  EXPECT_EQ(obj.ValueType(), "object");
  EXPECT_EQ(obj.correlation_id, req.uid);
}

// Sets every member, then checks member order, escaping, map key order and the optional members in
// a single exact string.
TEST(MessageTest, EncodeAllMembers) {
  ToskMessage m;
  m.type = "evt.a.b";
  m.service = "svc";
  // 1e21 checks that large floats are written in exponent form ("1e+21"), and the keys z and a
  // check that output is in ascending key order.
  m.value = std::map<std::string, double>{{"z", 1e21}, {"a", 0.5}};
  m.WithTag("t<1>").WithTag("t2");
  m.WithProperty("z", "26").WithProperty("a", "1");
  // An empty sub_value is left out of the storage object, so only "strategy" is written.
  m.WithStorageStrategy("skip", "");
  m.version = "1";
  m.correlation_id = "c";
  m.response_to_topic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
  m.source = "vardel";
  m.creation_time = "2024-05-01T12:34:56.78+02:00";
  m.uid = "u";
  m.topic = "t";
  auto json = m.SerializeToJson();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            R"({"type":"evt.a.b","serv":"svc","val_t":"float_map","val":{"a":0.5,"z":1e+21},)"
            R"("tags":["t\u003c1\u003e","t2"],"props":{"a":"1","z":"26"},)"
            R"("storage":{"strategy":"skip"},"ver":"1","corid":"c",)"
            R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"vardel",)"
            R"("ctime":"2024-05-01T12:34:56.78+02:00","uid":"u","topic":"t"})");

  // WithStorageStrategy replaces storage as a whole. strategy is now empty and is left out, while
  // sub_value appears.
  m.WithStorageStrategy("", "sub");
  // Tags and props that are present but empty encode as [] and {}, unlike absent ones, which
  // encode as null.
  m.tags = Tags{};
  m.properties = Props{};
  json = m.SerializeToJson();
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("tags":[],"props":{},"storage":{"sub_value":"sub"})"), std::string::npos)
      << *json;
}

// Each case checks only the val member, located between "val": and ,"tags", so the rest of the
// record does not matter.
TEST(MessageTest, EncodeValueKinds) {
  struct Case {
    MessageValue value;
    std::string want;
  };
  // INT64_MIN is written as -max-1 because the literal 9223372036854775808 does not fit int64_t.
  // 1e-7 checks the short exponent form. An empty RawJson text and an empty shared text both
  // encode as null.
  const Case cases[] = {
      {std::monostate{}, "null"},
      {std::string("a\"b"), R"("a\"b")"},
      {int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {2.5, "2.5"},
      {1e-7, "1e-7"},
      {false, "false"},
      {std::vector<std::string>{"a", "b"}, R"(["a","b"])"},
      {std::vector<int64_t>{}, "[]"},
      {std::vector<double>{1, 0.25}, "[1,0.25]"},
      {std::vector<bool>{true, false}, "[true,false]"},
      {std::map<std::string, std::string>{{"b", "1"}, {"a", "2"}}, R"({"a":"2","b":"1"})"},
      {std::map<std::string, int64_t>{{"x", 1}}, R"({"x":1})"},
      {std::map<std::string, bool>{}, "{}"},
      {RawJson{R"([{"id":1}])"}, R"([{"id":1}])"},
      {RawJson{}, "null"},
      {RawJson{.shared = std::make_shared<const std::string>(R"([{"id":2}])")}, R"([{"id":2}])"},
      {RawJson{.shared = std::make_shared<const std::string>()}, "null"},
  };
  for (const auto& c : cases) {
    ToskMessage m;
    m.value = c.value;
    auto json = m.SerializeToJson();
    ASSERT_TRUE(json.has_value());
    EXPECT_NE(json->find(R"("val":)" + c.want + R"(,"tags")"), std::string::npos) << *json;
  }
}

// A record kept encoded is shared by the messages that carry it, never
// copied, and reads and compares as the same record held as text.
TEST(MessageTest, SharedRecordIsReadWithoutACopy) {
  // The text is held through a shared_ptr to const, so one encoded record can go out in many
  // messages.
  auto text = std::make_shared<const std::string>(R"([{"id":1}])");
  ToskMessage m =
      NewObjectMessage("evt.o", "s", RawJson{.shared = text}, std::nullopt, std::nullopt, nullptr);
  // Copying the message copies the shared_ptr inside RawJson, not the text it points to.
  ToskMessage copy = m;
  // The same data pointer proves that GetRawObjectValue gives the shared text itself, for both the
  // original and the copy.
  EXPECT_EQ(m.GetRawObjectValue().data(), text->data());
  EXPECT_EQ(copy.GetRawObjectValue().data(), text->data());
  // RawJson equality compares Text(), so a shared record equals a record held in text with the
  // same bytes, and differs from one with other bytes.
  EXPECT_EQ(m.value, MessageValue(RawJson{R"([{"id":1}])"}));
  EXPECT_NE(m.value, MessageValue(RawJson{R"([{"id":2}])"}));
  EXPECT_EQ(m.ValueType(), "object");
}

// "val_t" follows from the value held: the message cannot carry a kind its
// value does not have.
TEST(MessageTest, ValueTypeFollowsTheValue) {
  struct Case {
    MessageValue value;
    std::string val_t;
    std::string val;
  };
  // One case per MessageValue alternative, plus the empty RawJson and UnknownValue. A RawJson with
  // empty text is "object" with val null; UnknownValue{} gives the empty val_t, and its val is
  // always null.
  const Case cases[] = {
      {std::monostate{}, "null", "null"},
      {std::string("x"), "string", R"("x")"},
      {Binary{"AAEC"}, "bin", R"("AAEC")"},
      {int64_t{3}, "int", "3"},
      {0.5, "float", "0.5"},
      {true, "bool", "true"},
      {std::vector<std::string>{"a"}, "str_array", R"(["a"])"},
      {std::vector<int64_t>{1}, "int_array", "[1]"},
      {std::vector<double>{0.5}, "float_array", "[0.5]"},
      {std::vector<bool>{false}, "bool_array", "[false]"},
      {std::map<std::string, std::string>{{"k", "v"}}, "str_map", R"({"k":"v"})"},
      {std::map<std::string, int64_t>{{"k", 1}}, "int_map", R"({"k":1})"},
      {std::map<std::string, double>{{"k", 0.5}}, "float_map", R"({"k":0.5})"},
      {std::map<std::string, bool>{{"k", true}}, "bool_map", R"({"k":true})"},
      {RawJson{R"({"a":[1]})"}, "object", R"({"a":[1]})"},
      {RawJson{}, "object", "null"},
      {UnknownValue{"weird"}, "weird", "null"},
      {UnknownValue{}, "", "null"},
  };
  for (const auto& c : cases) {
    // Designated initialisers name only type, service and value; props, tags and request stay at
    // their defaults.
    ToskMessage m = NewMessage({.type = "evt.t", .service = "s", .value = c.value});
    EXPECT_EQ(m.ValueType(), c.val_t);
    // ValueTypeOf on the bare value must agree with ToskMessage::ValueType.
    EXPECT_EQ(ValueTypeOf(c.value), c.val_t);
    auto json = m.SerializeToJson();
    ASSERT_TRUE(json.has_value());
    EXPECT_NE(json->find(R"("val_t":")" + c.val_t + R"(","val":)" + c.val + R"(,"tags")"),
              std::string::npos)
        << *json;
  }
}

// Received records whose "val_t" and "val" do not go together are read into
// the value kind their val_t names and encode again exactly as the decoder
// of the peers' form reads them: the val_t as received, the value as read.
TEST(MessageTest, OddReceivedRecordsEncodeAsRead) {
  // Every case ends with these members, because none of the inputs sets tags, props, ver, corid,
  // ctime or uid.
  const std::string tail = R"(,"tags":null,"props":null,"ver":"","corid":"","ctime":"","uid":""})";
  struct Case {
    std::string in;
    bool clean;
    std::string out;  // the encoding from "type" to "val" included
  };
  // clean says whether decoding reported no error. An unknown val_t keeps its name and drops val.
  // A missing or non-string val_t becomes "" and fails. val_t null ignores val. An object without
  // val is partial but still encodes null. A string type with null val is partial and encodes "".
  // An int given as text is partial and encodes 0.
  const Case cases[] = {
      {R"({"type":"t","serv":"s","val_t":"weird","val":{"a":1}})", true,
       R"({"type":"t","serv":"s","val_t":"weird","val":null)"},
      {R"({"type":"t","serv":"s","val":5})", false,
       R"({"type":"t","serv":"s","val_t":"","val":null)"},
      {R"({"type":"t","serv":"s","val_t":7,"val":5})", false,
       R"({"type":"t","serv":"s","val_t":"","val":null)"},
      {R"({"type":"t","serv":"s","val_t":"null","val":123})", true,
       R"({"type":"t","serv":"s","val_t":"null","val":null)"},
      {R"({"type":"t","serv":"s","val_t":"object"})", false,
       R"({"type":"t","serv":"s","val_t":"object","val":null)"},
      {R"({"type":"t","serv":"s","val_t":"object","val":null})", true,
       R"({"type":"t","serv":"s","val_t":"object","val":null)"},
      {R"({"type":"t","serv":"s","val_t":"string","val":null})", false,
       R"({"type":"t","serv":"s","val_t":"string","val":"")"},
      {R"({"type":"t","serv":"s","val_t":"bin","val":"AAEC"})", true,
       R"({"type":"t","serv":"s","val_t":"bin","val":"AAEC")"},
      {R"({"type":"t","serv":"s","val_t":"int","val":"7"})", false,
       R"({"type":"t","serv":"s","val_t":"int","val":0)"},
      {"not json", false, R"({"type":"","serv":"","val_t":"","val":null)"},
  };
  for (const auto& c : cases) {
    auto r = NewMessageFromBytes(c.in);
    EXPECT_EQ(r.has_value(), c.clean) << c.in;
    // RecordOf takes the partial record when decoding failed, so even erroneous inputs are encoded
    // and compared.
    ToskMessage m = RecordOf(std::move(r), c.in);
    auto json = m.SerializeToJson();
    ASSERT_TRUE(json.has_value()) << c.in;
    EXPECT_EQ(*json, c.out + tail) << c.in;
    // And once more: the encoding is stable.
    ToskMessage again = RecordOf(NewMessageFromBytes(*json), *json);
    EXPECT_EQ(again.ValueType(), m.ValueType()) << c.in;
    EXPECT_EQ(again.SerializeToJson().value(), *json) << c.in;
  }
}

// The default source goes on the wire only: the record keeps its own (or none).
TEST(MessageTest, EncodeWithDefaultSource) {
  // NewNullMessage leaves source empty, so the default source is what decides whether "src" is
  // written.
  ToskMessage m = NewNullMessage("evt.t", "s", std::nullopt, std::nullopt, nullptr);
  const std::string plain = m.SerializeToJson().value();
  const std::string with = m.SerializeToJson("vardel").value();
  EXPECT_EQ(plain.find(R"("src")"), std::string::npos);
  // When written, src sits between corid and ctime, following the fixed member order.
  EXPECT_NE(with.find(R"("corid":"","src":"vardel","ctime")"), std::string::npos) << with;
  // Encoding with a default source leaves the record's own source untouched.
  EXPECT_EQ(m.source, "");
  m.source = "own";
  // Once the record has its own source, the default is ignored and both overloads give identical
  // text.
  EXPECT_EQ(m.SerializeToJson("vardel").value(), m.SerializeToJson().value());
  EXPECT_NE(m.SerializeToJson().value().find(R"("src":"own")"), std::string::npos);
}

// NaN, +Inf inside a list and -Inf inside a map each make encoding fail. Only the error prefix is
// checked, because the value's name follows it.
TEST(MessageTest, EncodeNonFiniteFails) {
  for (MessageValue v : {MessageValue(std::nan("")), MessageValue(std::vector<double>{1, HUGE_VAL}),
                         MessageValue(std::map<std::string, double>{{"a", -HUGE_VAL}})}) {
    ToskMessage m;
    m.value = v;
    auto json = m.SerializeToJson();
    ASSERT_FALSE(json.has_value());
    // rfind starting at position 0 works as a starts-with test.
    EXPECT_EQ(json.error().What().rfind("json: unsupported value: ", 0), 0u);
  }
}

// The object val has inner spaces, unsorted keys and a space before the following comma.
TEST(MessageTest, ObjectValueReencodesVerbatim) {
  const std::string in =
      R"({"type":"evt.x","serv":"s","val_t":"object","val":{"b":1, "a":[1,2]} ,"tags":null,)"
      R"("props":null,"ver":"1","corid":"","ctime":"","uid":"u"})";
  ToskMessage m = MustDecode(in);
  // The kept text runs from the opening brace to the closing brace of the value. Inner whitespace
  // and key order are kept; the space after the value is not part of it.
  EXPECT_EQ(m.GetRawObjectValue(), R"({"b":1, "a":[1,2]})");
  EXPECT_EQ(m.value, MessageValue(RawJson{R"({"b":1, "a":[1,2]})"}));
  // Encoding writes the kept text back byte for byte, so the output differs from the input only by
  // the space that followed the value.
  auto out = m.SerializeToJson();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            R"({"type":"evt.x","serv":"s","val_t":"object","val":{"b":1, "a":[1,2]},"tags":null,)"
            R"("props":null,"ver":"1","corid":"","ctime":"","uid":"u"})");
}

// With val_t object, any JSON value is kept as raw text, not only objects: arrays, null, numbers,
// booleans and strings.
TEST(MessageTest, ObjectValueKinds) {
  struct Case {
    std::string val;
    std::string want_obj;
  };
  const Case cases[] = {
      {R"([1, 2 ])", "[1, 2 ]"},
      {"null", "null"},
      {"12.5", "12.5"},
      {"true", "true"},
      // Kept with its quotes, so that re-encoding gives valid JSON.
      {R"("a\"b")", R"("a\"b")"},
  };
  for (const auto& c : cases) {
    // val is the last member, so the input ends right after the value under test.
    ToskMessage m = MustDecode(R"({"type":"t","serv":"s","val_t":"object","val":)" + c.val + "}");
    EXPECT_EQ(m.GetRawObjectValue(), c.want_obj);
    // Encoding and decoding again must give the same raw text, so the kept text is valid JSON in
    // every case.
    auto again = NewMessageFromBytes(*m.SerializeToJson());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->GetRawObjectValue(), c.want_obj);
  }
  // Without "val", decoding gives a partial record whose raw text is empty, and that empty text
  // encodes as null.
  auto missing = NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"object"})");
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(missing.error().partial.has_value());
  EXPECT_EQ(missing.error().partial->GetRawObjectValue(), "");
  EXPECT_NE(missing.error().partial->SerializeToJson()->find(R"("val_t":"object","val":null)"),
            std::string::npos);
}

TEST(MessageTest, GetObjectValue) {
  ToskMessage m = MustDecode(R"({"type":"t","serv":"s","val_t":"object","val":{"id":"7","n":12}})");
  std::string id;
  int64_t n = 0;
  // The callback reads members through simdjson on-demand and turns reader errors into a Status
  // with JsonError and Fail.
  Status st = m.GetObjectValue([&](simdjson::ondemand::document& doc) -> Status {
    std::string_view s;
    // get(s) returns an error code and writes s only on success. s is a view, so it is copied into
    // id and no longer refers to the document after the callback returns.
    if (auto err = doc["id"].get_string().get(s); err) return Fail(JsonError(err));
    id = s;
    if (auto err = doc["n"].get_int64().get(n); err) return Fail(JsonError(err));
    return Ok();
  });
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(id, "7");
  EXPECT_EQ(n, 12);

  // A default ToskMessage holds no value, so GetRawObjectValue is empty. The reader's error comes
  // back although the callback itself would return Ok.
  ToskMessage empty;
  Status st2 = empty.GetObjectValue([](simdjson::ondemand::document&) -> Status { return Ok(); });
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().What(), "unexpected end of JSON input");
}

TEST(MessageTest, DecodeScalarValues) {
  struct Case {
    std::string val_t, val;
    MessageValue want;
    bool status_error;
  };
  // status_error marks inputs decoded as a partial record that holds the zero value of the kind
  // val_t names: a null bin, a number for a string, an int out of range, a fraction or exponent
  // for an int, quoted numbers and bools, 1e999, and 1 for a bool. A float accepts an integer
  // literal.
  const Case cases[] = {
      {"string", R"("h\u00e9\n")", std::string("h\xc3\xa9\n"), false},
      {"bin", R"("AAEC")", Binary{"AAEC"}, false},
      {"bin", "null", Binary{}, true},
      {"string", "5", std::string(), true},
      {"int", "42", int64_t{42}, false},
      {"int", "-9223372036854775808", int64_t{-9223372036854775807 - 1}, false},
      {"int", "9223372036854775807", int64_t{9223372036854775807}, false},
      {"int", "9223372036854775808", int64_t{0}, true},
      {"int", "2.5", int64_t{0}, true},
      {"int", "1e3", int64_t{0}, true},
      {"int", R"("7")", int64_t{0}, true},
      {"float", "2.5", 2.5, false},
      {"float", "-1e-7", -1e-7, false},
      {"float", "3", 3.0, false},
      {"float", R"("2.5")", 0.0, true},
      {"float", "1e999", 0.0, true},
      {"bool", "true", true, false},
      {"bool", "false", false, false},
      {"bool", R"("true")", false, true},
      {"bool", "1", false, true},
  };
  for (const auto& c : cases) {
    const std::string json =
        R"({"type":"t","serv":"s","val_t":")" + c.val_t + R"(","val":)" + c.val + "}";
    auto r = NewMessageFromBytes(json);
    // Decoding fails exactly when status_error is set, and RecordOf then takes the partial record.
    EXPECT_EQ(!r.has_value(), c.status_error) << json;
    ToskMessage m = RecordOf(std::move(r), json);
    // Even on failure, the value held is of the kind that val_t names, and ValueType gives the
    // received val_t back.
    EXPECT_EQ(m.value, c.want) << json;
    EXPECT_EQ(m.ValueType(), c.val_t) << json;
  }
  // Missing "val" for a scalar type: zero value in a partial record.
  auto r = NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"int"})");
  // Without "val", a scalar type fails with the reader's "Key path not found", yet the partial
  // record still holds the zero int.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error.What(), "Key path not found");
  ASSERT_TRUE(r.error().partial.has_value());
  EXPECT_EQ(r.error().partial->value, MessageValue(int64_t{0}));
}

TEST(MessageTest, DecodeArrays) {
  struct Case {
    std::string val_t, val;
    MessageValue want;
  };
  // Elements are converted one by one and never fail the decoding. int_array converts numeric
  // strings and gives 0 for anything else. str_array writes non-string elements as their JSON
  // text. float_array gives 0 for unreadable text and for 1e400. bool_array accepts only true and
  // "true".
  const Case cases[] = {
      {"int_array", R"([1, "2", "x", 2.5, null, -3])", std::vector<int64_t>{1, 2, 0, 0, 0, -3}},
      {"str_array", R"(["a", "\u0041", 5, true, null, [1,2]])",
       std::vector<std::string>{"a", "A", "5", "true", "null", "[1,2]"}},
      {"float_array", R"([1.5, "2", "y", 1e400])", std::vector<double>{1.5, 2, 0, 0}},
      {"bool_array", R"([true, "true", false, 1, "yes"])",
       std::vector<bool>{true, true, false, false, false}},
      {"int_array", "[]", std::vector<int64_t>{}},
  };
  // MustDecode requires every one of these array inputs to decode cleanly.
  for (const auto& c : cases) {
    ToskMessage m =
        MustDecode(R"({"type":"t","serv":"s","val_t":")" + c.val_t + R"(","val":)" + c.val + "}");
    EXPECT_EQ(m.value, c.want) << c.val;
  }
  // An empty array encodes again as [].
  ToskMessage m = MustDecode(R"({"type":"t","serv":"s","val_t":"str_array","val":[]})");
  // An empty array decodes to an empty list, not to none, so it encodes as [] again.
  EXPECT_NE(m.SerializeToJson()->find(R"("val":[])"), std::string::npos);
}

TEST(MessageTest, DecodeMaps) {
  struct Case {
    std::string val_t, val;
    MessageValue want;
    bool status_error;
  };
  // Map values convert like array elements, but the status differs. The two bool_map cases differ
  // only in member order, and only the one with "maybe" last fails. Unlike top-level members, a
  // repeated key inside the map keeps its last value.
  const Case cases[] = {
      {"bool_map", R"({"a":"maybe","b":true})",
       std::map<std::string, bool>{{"a", false}, {"b", true}}, false},
      {"bool_map", R"({"b":true,"a":"maybe"})",
       std::map<std::string, bool>{{"a", false}, {"b", true}}, true},
      {"int_map", R"({"x":"12","y":3})", std::map<std::string, int64_t>{{"x", 12}, {"y", 3}},
       false},
      {"int_map", R"({"x":1.5})", std::map<std::string, int64_t>{{"x", 0}}, true},
      {"float_map", R"({"x":"0.5"})", std::map<std::string, double>{{"x", 0.5}}, false},
      {"str_map", R"({"k":"v","n":1})", std::map<std::string, std::string>{{"k", "v"}, {"n", "1"}},
       false},
      {"str_map", R"({"k":"a","k":"b"})", std::map<std::string, std::string>{{"k", "b"}}, false},
      {"int_map", "{}", std::map<std::string, int64_t>{}, false},
  };
  for (const auto& c : cases) {
    const std::string json =
        R"({"type":"t","serv":"s","val_t":")" + c.val_t + R"(","val":)" + c.val + "}";
    auto r = NewMessageFromBytes(json);
    // The decoding fails exactly when status_error is set, and the record's value is compared in
    // both cases.
    EXPECT_EQ(!r.has_value(), c.status_error) << json;
    EXPECT_EQ(RecordOf(std::move(r), json).value, c.want) << json;
  }
}

TEST(MessageTest, DecodeFailsWithoutRecord) {
  const std::string head = R"({"type":"t","serv":"s","val_t":)";
  // Each input has the wrong JSON shape: an array type whose val is missing or is an object, a map
  // type whose val is an array or null, props that are not an object of string values, tags
  // holding a number or given as an object, and storage that is an array or has a numeric
  // strategy.
  for (std::string json : {
           head + R"("int_array"})",
           head + R"("int_array","val":{"a":1}})",
           head + R"("str_map","val":[1]})",
           head + R"("str_map","val":null})",
           head + R"("null","props":{"a":1}})",
           head + R"("null","props":[]})",
           head + R"("null","props":"x"})",
           head + R"("null","tags":[1]})",
           head + R"("null","tags":{}})",
           head + R"("null","storage":[]})",
           head + R"("null","storage":{"strategy":5}})",
       }) {
    auto r = NewMessageFromBytes(json);
    ASSERT_FALSE(r.has_value()) << json;
    // These inputs give no record at all, unlike the malformed texts below, which give an empty
    // partial record.
    EXPECT_FALSE(r.error().partial.has_value()) << json;
    // The error text is not fixed by this test; it only has to be non-empty.
    EXPECT_FALSE(r.error().error.What().empty()) << json;
  }
}

TEST(MessageTest, DecodeHeaderAndOptionalMembers) {
  // The input combines a repeated type, null entries in props and tags, a capitalised "Strategy"
  // key, unknown members in storage and at top level, and a nested unknown member.
  ToskMessage m = MustDecode(
      R"({"type":"evt.a","type":"evt.b","serv":"s","val_t":"null","val":123,)"
      R"("props":{"a":"1","n":null},"tags":["x",null],"storage":{"Strategy":"skip","sub_value":"v","other":1},)"
      R"("ver":"1","corid":"c","resp_to":"r","src":"src","ctime":"2023-01-02T03:04:05Z",)"
      R"("uid":"u","topic":"tp","extra":{"deep":[1,2]}})");
  EXPECT_EQ(m.type, "evt.a");                                    // the first occurrence counts
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.value));  // whatever "val" holds
  ASSERT_TRUE(m.properties.has_value());
  // A null property value is read as the empty text rather than failing, unlike the numeric value
  // tested above.
  EXPECT_EQ(m.properties->Map(), (std::map<std::string, std::string>{{"a", "1"}, {"n", ""}}));
  // A null tag is read as an empty tag.
  EXPECT_EQ(m.tags, (Tags{"x", ""}));
  // The key "Strategy" fills strategy, and the unknown "other" member is skipped.
  EXPECT_EQ(m.storage, (Storage{"skip", "v"}));
  EXPECT_EQ(m.version, "1");
  EXPECT_EQ(m.correlation_id, "c");
  EXPECT_EQ(m.response_to_topic, "r");
  EXPECT_EQ(m.source, "src");
  EXPECT_EQ(m.GetCreationTime(), ParseTime("2023-01-02T03:04:05Z"));
  EXPECT_EQ(m.uid, "u");
  EXPECT_EQ(m.topic, "tp");

  // Whitespace around the object is accepted. Explicit null props, tags and storage leave the
  // optionals empty, and val_t null needs no "val".
  ToskMessage n = MustDecode(
      " \n{\"type\":\"t\",\"serv\":\"s\",\"val_t\":\"null\",\"props\":null,"
      "\"tags\":null,\"storage\":null}\r\n\t ");
  EXPECT_FALSE(n.properties.has_value());
  EXPECT_FALSE(n.tags.has_value());
  EXPECT_FALSE(n.storage.has_value());
}

TEST(MessageTest, DecodeStatusRules) {
  struct Case {
    std::string json;
    bool status_error;
    std::string type;
  };
  // A missing or non-string type gives an empty type without an error when val_t and val are good.
  // A missing or non-string val_t fails. An unknown val_t, and an int_array with an unreadable
  // element, both decode cleanly.
  const Case cases[] = {
      // No "type" but a good val_t/val: clear status (later steps overwrite).
      {R"({"serv":"s","val_t":"string","val":"x"})", false, ""},
      {R"({"type":5,"serv":"s","val_t":"null"})", false, ""},
      {R"({"type":"t","serv":"s"})", true, "t"},
      {R"({"type":"t","serv":"s","val_t":7})", true, "t"},
      {R"({"type":"t","serv":"s","val_t":"weird","val":{}})", false, "t"},
      {R"({"type":"t","serv":"s","val_t":"int_array","val":[1,"x"]})", false, "t"},
      // uid and friends never touch the status.
      {R"({"type":"t","serv":"s","val_t":"null","uid":5,"ver":null})", false, "t"},
      // val_t after val.
      {R"({"val":"late","type":"t","serv":"s","val_t":"string"})", false, "t"},
  };
  for (const auto& c : cases) {
    auto r = NewMessageFromBytes(c.json);
    EXPECT_EQ(!r.has_value(), c.status_error) << c.json;
    EXPECT_EQ(RecordOf(std::move(r), c.json).type, c.type) << c.json;
  }
  // Members are found by key, so a val placed before val_t is still read as the string that val_t
  // names.
  EXPECT_EQ(
      *MustDecode(R"({"val":"late","type":"t","serv":"s","val_t":"string"})").GetStringValue(),
      "late");
}

TEST(MessageTest, DecodeMalformedGivesEmptyRecordAndError) {
  // The inputs are empty text, text that is not JSON, non-objects, truncated text, trailing text
  // after the object, a dangling escape, and an invalid byte in an unterminated string.
  for (std::string json :
       {std::string(), std::string("not json"), std::string("[1,2]"), std::string("\"x\""),
        std::string(R"({"type":"t")"), std::string(R"({"type":"t"} x)"),
        std::string(R"({"type":"t",)"), std::string(R"({"type":"t\)"),
        std::string("{\"type\":\"\xff\""), std::string(R"({"type":"t","serv":)")}) {
    auto r = NewMessageFromBytes(json);
    ASSERT_FALSE(r.has_value()) << json;
    ASSERT_TRUE(r.error().partial.has_value()) << json;
    // Even when a type was read before the fault, the partial record keeps nothing from the input.
    EXPECT_EQ(r.error().partial->type, "") << json;
    // No val_t was read: the empty record encodes "val_t":"".
    EXPECT_EQ(r.error().partial->value, MessageValue(UnknownValue{})) << json;
  }
}

// Text that is not UTF-8 is read as the peers' decoders read it: each byte
// that begins no valid sequence becomes U+FFFD, and the rest of the message
// is decoded as usual.
TEST(MessageTest, DecodeReplacesInvalidUtf8) {
  // head and tail wrap most cases, and the loop below checks the corid and uid from tail to show
  // that decoding went on past the repaired bytes.
  const std::string head = R"({"type":"evt.pd7.response","serv":"ostrel",)";
  const std::string tail = R"(,"corid":"c-1","uid":"u-1"})";
  struct Case {
    const char* name;
    std::string json;
    std::function<void(const ToskMessage&)> check;
  };
  const Case cases[] = {
      {"object value",
       head + R"("val_t":"object","val":{"param":{"device":[{"id":4,"client":{"name":"K)" + "\xfc" +
           R"(che"}}]}})" + tail,
       [](const ToskMessage& m) {
         // The repair also rewrites the kept raw object text, so the bad byte appears there as
         // U+FFFD.
         EXPECT_EQ(m.GetRawObjectValue(), R"({"param":{"device":[{"id":4,"client":{"name":"K)" +
                                              std::string("\uFFFD") + R"(che"}}]}})");
         std::string name;
         Status st = m.GetObjectValue([&](simdjson::ondemand::document& doc) -> Status {
           std::string_view s;
           auto v = doc["param"]["device"].at(0)["client"]["name"].get_string();
           if (auto err = std::move(v).get(s); err) return Fail(JsonError(err));
           name = s;
           return Ok();
         });
         EXPECT_TRUE(st.has_value()) << st.error().What();
         // The repaired text stays valid JSON, which is why GetObjectValue can read the name
         // through simdjson.
         EXPECT_EQ(name, "K\uFFFDche");
       }},
      {"string value", head + R"("val_t":"string","val":"K)" + "\xfc" + R"(che")" + tail,
       [](const ToskMessage& m) { EXPECT_EQ(m.GetStringValue().value(), "K\uFFFDche"); }},
      {"cut and overlong sequences",
       head + R"("val_t":"str_array","val":["a)" + "\xe2\x82" + R"(",")" + "\xc0\x80" + R"("])" +
           tail,
       [](const ToskMessage& m) {
         // A cut multibyte prefix gives one replacement per byte, as does an overlong two-byte
         // sequence.
         EXPECT_EQ(m.GetStrArrayValue().value(),
                   (std::vector<std::string>{"a\uFFFD\uFFFD", "\uFFFD\uFFFD"}));
       }},
      {"map keys and values",
       head + R"("val_t":"str_map","val":{")" + "\xed\xa0\x80" + R"(":")" + "\xf4\x90\x80\x80" +
           R"("})" + tail,
       [](const ToskMessage& m) {
         // A three-byte and a four-byte sequence that UTF-8 forbids give one replacement per byte,
         // in map keys and in map values alike.
         EXPECT_EQ(m.GetStrMapValue().value(),
                   (std::map<std::string, std::string>{
                       {"\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD"}}));
       }},
      {"props, tags and header",
       R"({"type":"evt.x)" + std::string("\xff") + R"(","serv":"s","val_t":"null","val":null,)" +
           R"("props":{"room":"B)" + "\xe4" + R"(d"},"tags":[")" + "\xf8" + R"("],"src":")" +
           "\x80" + R"(")" + tail,
       [](const ToskMessage& m) {
         // Repair applies equally to header members, property values, tags and src.
         EXPECT_EQ(m.type, "evt.x\uFFFD");
         ASSERT_TRUE(m.properties.has_value());
         EXPECT_EQ(m.properties->GetStringValue("room").value, "B\uFFFDd");
         EXPECT_EQ(m.tags, Tags{"\uFFFD"});
         EXPECT_EQ(m.source, "\uFFFD");
       }},
      {"valid multibyte text unchanged",
       head + R"("val_t":"object","val":{"a":"K\u00fcche","b":"K)" + "\xc3\xbc" +
           R"(che \u20ac"})" + tail,
       [](const ToskMessage& m) {
         EXPECT_EQ(m.GetRawObjectValue(),
                   R"({"a":"K\u00fcche","b":"K)" + std::string("\xc3\xbc") + R"(che \u20ac"})");
       }},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case name to every failure reported inside the loop iteration.
    SCOPED_TRACE(c.name);
    ToskMessage m = MustDecode(c.json);
    EXPECT_EQ(m.correlation_id, "c-1");
    EXPECT_EQ(m.uid, "u-1");
    c.check(m);
  }

  // Still malformed once repaired: an error, as for any malformed text.
  auto bad = NewMessageFromBytes("{\"corid\":\"c-1\",\"type\":\"\xfc\"");
  ASSERT_FALSE(bad.has_value());
  ASSERT_TRUE(bad.error().partial.has_value());
  // The partial record keeps nothing, not even the corid that appears before the fault.
  EXPECT_EQ(bad.error().partial->correlation_id, "");
}

TEST(MessageTest, DecodeHostileInputs) {
  // Deep nesting inside an ignored member and inside "val" of an object.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"object","val":)" + deep +
                               R"(,"x":)" + deep + "}");
  // Only some record, clean or partial, is required. The point is that decoding returns at all and
  // does not crash.
  ASSERT_TRUE(r.has_value() || r.error().partial.has_value());
  // Deep nesting inside an array value: elements become their raw text.
  r = NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"str_array","val":[)" + deep + "]}");
  // Unbalanced deep nesting.
  r = NewMessageFromBytes(std::string(100000, '{'));
  // An unbalanced run of braces must fail and still give a partial record.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().partial.has_value());
  // A megabyte string round-trips.
  const std::string big(1 << 20, 'a');
  // A one-megabyte string value decodes intact.
  ToskMessage m = MustDecode(R"({"type":"t","serv":"s","val_t":"string","val":")" + big + "\"}");
  EXPECT_EQ(*m.GetStringValue(), big);
}

TEST(MessageTest, RoundTripAllKinds) {
  // The cases use edge values: int64 max and min, 0.1, 1e-7 and 1e300, which must decode to the
  // same double, a tab inside a string, and an empty string in a list.
  const std::pair<std::string, MessageValue> cases[] = {
      {"string", std::string("x\ty")},
      {"int", int64_t{-5}},
      {"float", 0.1},
      {"bool", true},
      {"str_array", std::vector<std::string>{"a", ""}},
      {"int_array", std::vector<int64_t>{std::numeric_limits<int64_t>::max(), -1}},
      {"float_array", std::vector<double>{1e-7, 3}},
      {"bool_array", std::vector<bool>{false}},
      {"str_map", std::map<std::string, std::string>{{"a", "b"}}},
      {"int_map", std::map<std::string, int64_t>{{"a", std::numeric_limits<int64_t>::min()}}},
      {"float_map", std::map<std::string, double>{{"a", 1e300}}},
      {"bool_map", std::map<std::string, bool>{{"a", true}, {"b", false}}},
  };
  for (const auto& [vt, v] : cases) {
    ToskMessage m = NewMessage({.type = "evt.t",
                                .service = "s",
                                .value = v,
                                .props = Props{{"p", "q"}},
                                .tags = Tags{"t"}});
    EXPECT_EQ(m.ValueType(), vt);
    // Storage and source are set after NewMessage so that they go through the round trip as well.
    m.WithStorageStrategy("skip", "x");
    m.source = "src";
    auto json = m.SerializeToJson();
    ASSERT_TRUE(json.has_value());
    // MustDecode requires the encoded text to decode cleanly.
    ToskMessage back = MustDecode(*json);
    EXPECT_EQ(back.value, v) << vt;
    EXPECT_EQ(back.properties, m.properties);
    EXPECT_EQ(back.tags, m.tags);
    EXPECT_EQ(back.storage, m.storage);
    EXPECT_EQ(back.uid, m.uid);
    EXPECT_EQ(back.creation_time, m.creation_time);
    // A second encoding must give exactly the first text, for every value kind.
    EXPECT_EQ(*back.SerializeToJson(), *json) << vt;
  }
}

TEST(MessageTest, TypedGetters) {
  ToskMessage i = MustDecode(R"({"type":"t","serv":"s","val_t":"int","val":7})");
  EXPECT_EQ(*i.GetIntValue(), 7);
  auto f = i.GetFloatValue();
  ASSERT_FALSE(f.has_value());
  // The getters never convert between kinds, so an int value does not read as a float.
  EXPECT_EQ(f.error().What(), "wrong value type. expected float64, got 7");

  struct Case {
    MessageValue held;
    std::function<std::string(const ToskMessage&)> get;
    std::string want;
  };
  // Returns the error text, or "no error" when the getter succeeds, so a single string comparison
  // covers both outcomes.
  auto err = [](auto r) { return r.has_value() ? std::string("no error") : r.error().What(); };
  // Floats print as Go's %v does: 1e21 as 1e+21, 123456.0 as 123456, 0.00001 as 1e-05. Lists print
  // space-separated inside brackets, so elements containing spaces cannot be told apart. Maps
  // print in key order as map[k:v].
  const Case cases[] = {
      {2.5, [&](const ToskMessage& m) { return err(m.GetIntValue()); },
       "wrong value type. expected int64, got 2.5"},
      {1e21, [&](const ToskMessage& m) { return err(m.GetIntValue()); },
       "wrong value type. expected int64, got 1e+21"},
      {123456.0, [&](const ToskMessage& m) { return err(m.GetIntValue()); },
       "wrong value type. expected int64, got 123456"},
      {0.00001, [&](const ToskMessage& m) { return err(m.GetIntValue()); },
       "wrong value type. expected int64, got 1e-05"},
      {std::vector<int64_t>{1, 2}, [&](const ToskMessage& m) { return err(m.GetStringValue()); },
       "wrong value type. expected string, got [1 2]"},
      {std::string("x"), [&](const ToskMessage& m) { return err(m.GetIntArrayValue()); },
       "wrong value type. expected []int64, got x"},
      {std::map<std::string, bool>{{"b", true}, {"a", false}},
       [&](const ToskMessage& m) { return err(m.GetBoolValue()); },
       "wrong value type. expected bool, got map[a:false b:true]"},
      {std::monostate{}, [&](const ToskMessage& m) { return err(m.GetStrArrayValue()); },
       "wrong value type. expected []string, got <nil>"},
      {true, [&](const ToskMessage& m) { return err(m.GetFloatArrayValue()); },
       "wrong value type. expected []float64, got true"},
      {int64_t{1}, [&](const ToskMessage& m) { return err(m.GetBoolArrayValue()); },
       "wrong value type. expected []bool, got 1"},
      {int64_t{1}, [&](const ToskMessage& m) { return err(m.GetStrMapValue()); },
       "wrong value type. expected map[string]string, got 1"},
      {std::vector<bool>{true}, [&](const ToskMessage& m) { return err(m.GetIntMapValue()); },
       "wrong value type. expected map[string]int64, got [true]"},
      {std::vector<std::string>{"a b", "c"},
       [&](const ToskMessage& m) { return err(m.GetFloatMapValue()); },
       "wrong value type. expected map[string]float64, got [a b c]"},
      {std::vector<double>{0.5, 1e6},
       [&](const ToskMessage& m) { return err(m.GetBoolMapValue()); },
       "wrong value type. expected map[string]bool, got [0.5 1e+06]"},
      {std::map<std::string, std::string>{{"k", "v"}},
       [&](const ToskMessage& m) { return err(m.GetStrMapValue()); }, "no error"},
      // A record holds no decoded value, as a received "object" value on the peers.
      {RawJson{R"({"a":1})"}, [&](const ToskMessage& m) { return err(m.GetStringValue()); },
       "wrong value type. expected string, got <nil>"},
      {UnknownValue{"weird"}, [&](const ToskMessage& m) { return err(m.GetIntValue()); },
       "wrong value type. expected int64, got <nil>"},
      {Binary{"AAEC"}, [&](const ToskMessage& m) { return err(m.GetIntValue()); },
       "wrong value type. expected int64, got AAEC"},
      {Binary{"AAEC"}, [&](const ToskMessage& m) { return m.GetStringValue().value_or("error"); },
       "AAEC"},
  };
  for (const auto& c : cases) {
    ToskMessage m;
    m.value = c.held;
    // Each case sets the value directly, without a builder, and compares the getter's outcome as
    // text.
    EXPECT_EQ(c.get(m), c.want);
  }
}

TEST(MessageTest, PropsGetters) {
  // Each property name targets one parsing rule of the Props getters.
  const Props p{{"i", "-12"},
                {"ip", "+7"},
                {"ibad", "1.0"},
                {"isp", " 1"},
                {"f", "1e-3"},
                {"f2", "2"},
                {"fbad", "abc"},
                {"finf", "inf"},
                {"b", "T"},
                {"b0", "0"},
                {"bad", "yes"},
                {"ts", "2023-01-02T03:04:05Z"},
                {"tsbad", "2023-01-02"},
                {"s", "text"}};
  auto s = p.GetStringValue("s");
  EXPECT_EQ(s.value, "text");
  EXPECT_TRUE(s.present);
  // An absent name is reported through present alone, with no error.
  EXPECT_FALSE(p.GetStringValue("none").present);

  EXPECT_EQ(p.GetIntValue("i").value, -12);
  // A leading plus sign is accepted for ints.
  EXPECT_EQ(p.GetIntValue("ip").value, 7);
  EXPECT_FALSE(p.GetIntValue("ip").error.has_value());
  // "1.0" is not an int, and a leading space is refused. Both are present, give zero and carry an
  // error.
  for (const char* name : {"ibad", "isp"}) {
    auto r = p.GetIntValue(name);
    EXPECT_TRUE(r.present);
    EXPECT_EQ(r.value, 0);
    ASSERT_TRUE(r.error.has_value());
    // The error message quotes the property's raw text, taken here from the map.
    EXPECT_EQ(r.error->What(), std::string("property ") + name +
                                   " has wrong value type, expected int, got " + p.Map().at(name));
  }
  EXPECT_DOUBLE_EQ(p.GetFloatValue("f").value, 1e-3);
  // An integer literal reads as a float.
  EXPECT_DOUBLE_EQ(p.GetFloatValue("f2").value, 2);
  EXPECT_EQ(p.GetFloatValue("fbad").error->What(),
            "property fbad has wrong value type, expected float, got abc");
  // The text inf is refused for float; only the presence of an error is checked.
  EXPECT_TRUE(p.GetFloatValue("finf").error.has_value());

  // "T" is one of the accepted spellings of true, and "0" reads as false without an error.
  EXPECT_TRUE(p.GetBoolValue("b").value);
  EXPECT_FALSE(p.GetBoolValue("b0").value);
  EXPECT_FALSE(p.GetBoolValue("b0").error.has_value());
  // "yes" is not accepted; the result is present, false and carries an error.
  auto bad = p.GetBoolValue("bad");
  EXPECT_TRUE(bad.present);
  EXPECT_FALSE(bad.value);
  EXPECT_EQ(bad.error->What(), "property bad has wrong value type, expected bool, got yes");
  auto absent = p.GetBoolValue("absent");
  EXPECT_FALSE(absent.present);
  EXPECT_FALSE(absent.value);
  EXPECT_FALSE(absent.error.has_value());

  EXPECT_EQ(p.GetTimestampValue("ts").value, ParseTime("2023-01-02T03:04:05Z"));
  // A date without a time is not an RFC3339 timestamp, so the result is the zero time with an
  // error.
  EXPECT_EQ(p.GetTimestampValue("tsbad").error->What(),
            "property tsbad has wrong value type, expected RFC3339 timestamp, got 2023-01-02");
  EXPECT_TRUE(p.GetTimestampValue("tsbad").value.IsZero());
}

TEST(MessageTest, BuildersChainOnTemporaries) {
  // The rvalue overloads let the calls chain on the temporary returned by NewNullMessage and move
  // the result into m.
  ToskMessage m = NewNullMessage("cmd.a", "s", std::nullopt, std::nullopt, nullptr)
                      .WithProperty("k", "v")
                      .WithTag("t")
                      .WithStorageStrategy("skip", "");
  EXPECT_EQ(m.properties->Map().at("k"), "v");
  EXPECT_EQ(m.tags, Tags{"t"});
  EXPECT_EQ(m.storage->strategy, "skip");
  // A second call replaces both storage fields together.
  m.WithStorageStrategy("other", "sv");
  EXPECT_EQ(m.storage, (Storage{"other", "sv"}));
}

}  // namespace
}  // namespace tosk
