/*
 * Tests for the strict JSON readers: integer shape and range, scalar kinds, null handling,
 * whole-text parsing, lists, maps with duplicate and integer keys, stored JsonValue text, UTF-8
 * repair, DecodeValue, and record fields. Most checks go through the ReadAs helper and compare its
 * result or its error text. The record tests use a local Sample record whose fields are described
 * once in kSampleFields and read by ReadRecord. Its ReadValue overload is declared in the same
 * namespace as Sample, so template readers that call ReadValue on a Sample find it by
 * argument-dependent lookup.
 */
#include "framework/prime/json_read.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/prime/testing/read.h"

namespace framework::prime {
namespace {

// Each case gives the expected int32 and int64 results. The boundaries are one past each type's
// range: 2147483648 fits only int64, and 9223372036854775808 fits neither. Text with a fraction or
// exponent fails even when its value is whole, as with 1.0 and 1e2.
TEST(PrimeJsonReadTest, IntegersMustBeWholeAndInRange) {
  struct Case {
    const char* json;
    // Held as int64_t so that the int32 expectation -2147483648LL can be written as the same kind
    // of literal as the int64 one.
    std::optional<int64_t> int32;  // none: fails
    std::optional<int64_t> int64;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"2147483647", 2147483647, 2147483647},
      {"-2147483648", -2147483648LL, -2147483648LL},
      {"2147483648", std::nullopt, 2147483648LL},
      {"-2147483649", std::nullopt, -2147483649LL},
      {"9223372036854775807", std::nullopt, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"\"7\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto i32 = ReadAs<int32_t>(c.json);
    // Presence is compared first, and values only when both are present, so a mismatch reports a
    // failure instead of dereferencing an empty result.
    EXPECT_EQ(i32.has_value(), c.int32.has_value());
    if (i32 && c.int32) {
      EXPECT_EQ(*i32, *c.int32);
    }
    auto i64 = ReadAs<int64_t>(c.json);
    EXPECT_EQ(i64.has_value(), c.int64.has_value());
    if (i64 && c.int64) {
      EXPECT_EQ(*i64, *c.int64);
    }
  }
  // A number of the wrong shape puts its text into the message; a value of the wrong kind names
  // only the kind.
  EXPECT_EQ(ReadAs<int32_t>("1.5").error().What(), "json: cannot unmarshal number 1.5 into int32");
  EXPECT_EQ(ReadAs<int32_t>("\"7\"").error().What(), "json: cannot unmarshal string into int32");
}

// A double accepts integer text, but 1e400 overflows to infinity and is refused by the finiteness
// rule. "null1" fails because text follows the literal.
TEST(PrimeJsonReadTest, ScalarsOfTheirOwnKindOnly) {
  EXPECT_EQ(*ReadAs<double>("1"), 1.0);
  EXPECT_EQ(*ReadAs<double>("-2.5e-3"), -0.0025);
  EXPECT_FALSE(ReadAs<double>("1e400").has_value());
  EXPECT_FALSE(ReadAs<double>("\"1\"").has_value());
  EXPECT_EQ(*ReadAs<bool>("true"), true);
  EXPECT_FALSE(ReadAs<bool>("1").has_value());
  EXPECT_FALSE(ReadAs<bool>("\"true\"").has_value());
  EXPECT_EQ(*ReadAs<std::string>(R"("a\"\u00e9\ud83d\ude00\n")"), "a\"\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_FALSE(ReadAs<std::string>("1").has_value());
  EXPECT_FALSE(ReadAs<std::string>("null1").has_value());
}

// Null leaves plain destinations as they are but resets an optional.
TEST(PrimeJsonReadTest, NullLeavesTheDestination) {
  std::string s = "kept";
  ASSERT_TRUE(ReadJson("null", s));
  EXPECT_EQ(s, "kept");
  int32_t i = 7;
  ASSERT_TRUE(ReadJson("null", i));
  EXPECT_EQ(i, 7);
  std::optional<int32_t> o = 3;
  ASSERT_TRUE(ReadJson("null", o));
  EXPECT_FALSE(o.has_value());
  ASSERT_TRUE(ReadJson("0", o));
  EXPECT_EQ(o, 0);  // a present zero is set
  std::optional<std::string> os;
  // An empty string is still a present value and sets the optional.
  ASSERT_TRUE(ReadJson("\"\"", os));
  EXPECT_EQ(os, "");
}

// Blank text gets its own message. Any token after the single value fails, and so does an unclosed
// array. Surrounding whitespace is accepted.
TEST(PrimeJsonReadTest, WholeTextIsOneValue) {
  EXPECT_EQ(ReadAs<int32_t>("").error().What(), "unexpected end of JSON input");
  EXPECT_FALSE(ReadAs<int32_t>("1 2").has_value());
  EXPECT_FALSE(ReadAs<int32_t>("1],[2").has_value());
  EXPECT_FALSE(ReadAs<std::vector<int32_t>>("[1]]").has_value());
  EXPECT_FALSE(ReadAs<std::vector<int32_t>>("[1] [2]").has_value());
  EXPECT_FALSE(ReadAs<std::vector<int32_t>>("[1").has_value());
  EXPECT_EQ(*ReadAs<int32_t>(" \n 5 \t"), 5);
}

// Null elements of lists of shared pointers or optionals are kept in place as unset entries, so
// indices stay aligned with the JSON array.
TEST(PrimeJsonReadTest, ListsKeepNullElementsAsUnset) {
  auto v = ReadAs<std::vector<std::shared_ptr<const std::string>>>(R"(["a",null,"b"])");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ(*(*v)[0], "a");
  EXPECT_EQ((*v)[1], nullptr);
  EXPECT_EQ(*(*v)[2], "b");
  auto o = ReadAs<std::vector<std::optional<int32_t>>>("[1,null]");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(*o, (std::vector<std::optional<int32_t>>{1, std::nullopt}));
  // A null list reads as an empty list.
  EXPECT_TRUE(ReadAs<std::vector<int32_t>>("null")->empty());
  auto bad = ReadAs<std::vector<std::string>>(R"(["a",2])");
  ASSERT_FALSE(bad.has_value());
  // A failing element's error is prefixed with its index, here [1].
  EXPECT_EQ(bad.error().What(), "[1]: json: cannot unmarshal number into string");
  EXPECT_EQ(ReadAs<std::vector<int32_t>>("{}").error().What(),
            "json: cannot unmarshal object into list");
}

TEST(PrimeJsonReadTest, MapsTakeTheFirstOfDuplicateKeys) {
  // "b" appears twice; the first value, 1, is kept and the later 3 is skipped.
  auto m = ReadAs<std::map<std::string, int64_t>>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::map<std::string, int64_t>{{"a", 2}, {"b", 1}}));
  EXPECT_EQ((ReadAs<std::map<std::string, int64_t>>(R"({"a":1,"b":"x"})").error().What()),
            "[b]: json: cannot unmarshal string into int64");
  EXPECT_EQ((ReadAs<std::map<std::string, int64_t>>("[]").error().What()),
            "json: cannot unmarshal array into map");
  EXPECT_EQ((ReadAs<std::map<int32_t, int64_t>>(R"({"1":1,"x":2})").error().What()),
            "json: cannot unmarshal number x into int32 map key");

  // Into a map that holds entries already: those read replace theirs, the
  // others stay.
  std::map<std::string, int64_t> held{{"a", 7}, {"c", 9}};
  // The members are first read into a fresh map, {a:1, b:2}, with the second "a" skipped. Because
  // held is not empty they are then merged with insert_or_assign: a changes from 7 to 1, b is
  // added and c keeps 9.
  auto s = ReadJson(R"({"a":1,"b":2,"a":3})", held);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(held, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}, {"c", 9}}));
}

TEST(PrimeJsonReadTest, IntegerKeyedMaps) {
  using M = std::map<int32_t, std::string>;
  // "+4" is accepted through the optional sign. "012" parses to 12, which repeats the key of "12",
  // so the first value "a" is kept.
  auto m = ReadAs<M>(R"({"12":"a","-3":"b","+4":"c","012":"dup of 12"})");
  ASSERT_TRUE(m.has_value()) << m.error().What();
  EXPECT_EQ(*m, (M{{-3, "b"}, {4, "c"}, {12, "a"}}));
  // Keys that fail: not digits, a fraction, empty, above the int32 range, two signs, and a leading
  // space.
  for (const char* bad : {R"({"x":"a"})", R"({"1.5":"a"})", R"({"":"a"})", R"({"2147483648":"a"})",
                          R"({"+-1":"a"})", R"({" 1":"a"})"}) {
    EXPECT_FALSE(ReadAs<M>(bad).has_value()) << bad;
  }
}

TEST(PrimeJsonReadTest, JsonValuesKeepCheckedCompactText) {
  // Whitespace between tokens is dropped, while member order and the number text 2.50 are kept
  // exactly as written.
  auto v = ReadAs<JsonValue>(R"( { "b" : [1, 2.50], "a" : "x y" } )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Text(), R"({"b":[1,2.50],"a":"x y"})");
  EXPECT_TRUE(ReadAs<JsonValue>("null")->IsNull());
  EXPECT_EQ(ReadAs<JsonValue>("12")->Text(), "12");
  // Text inside a stored value is checked, although the parser skips it.
  EXPECT_FALSE(ReadAs<JsonValue>(R"({"a":01})").has_value());
  // A trailing comma inside the stored value is rejected.
  EXPECT_FALSE(ReadAs<JsonValue>(R"({"a":[1,]})").has_value());
  // JsonObject accepts only an object or null.
  EXPECT_EQ(ReadAs<JsonObject>("[1]").error().What(), "json: cannot unmarshal array into object");
  EXPECT_EQ(ReadAs<JsonObject>("{\"k\": 1}")->Text(), "{\"k\":1}");
}

// Text that is not UTF-8 is read with U+FFFD for each byte that begins no
// valid sequence; the rest of the value is read as usual.
TEST(PrimeJsonReadTest, InvalidUtf8IsReadAsReplacementCharacters) {
  // The fallback turns a failed read into a visible mismatch instead of a dereference of an empty
  // result.
  const std::string failed = "(not read)";
  EXPECT_EQ(ReadAs<std::string>("\"K\xfc"
                                "che\"")
                .value_or(failed),
            "K\uFFFDche");
  EXPECT_EQ(
      ReadAs<std::string>("\"\xc0\x80|\xe0\x80\x80|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82\"")
          .value_or(failed),
      "\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD");
  EXPECT_EQ(ReadAs<std::string>("\"K\xc3\xbc"
                                "che\"")
                .value_or(failed),
            "K\xc3\xbc"
            "che");  // valid: unchanged

  // Repair also applies to object keys and to strings nested in lists.
  auto map = ReadAs<std::map<std::string, std::vector<std::string>>>(
      "{\"B\xe4"
      "d\": [\"a\", \"\xff\"], \"ok\": [\"\xe2\x82\xac\"]}");
  ASSERT_TRUE(map.has_value()) << map.error().What();
  EXPECT_EQ(*map, (std::map<std::string, std::vector<std::string>>{{"B\uFFFDd", {"a", "\uFFFD"}},
                                                                   {"ok", {"\xe2\x82\xac"}}}));

  // A stored value keeps the repaired text, which is valid JSON again.
  auto v = ReadAs<JsonValue>(
      "{ \"param\": {\"name\": \"K\xfc"
      "che\", \"id\": 4} }");
  ASSERT_TRUE(v.has_value()) << v.error().What();
  EXPECT_EQ(v->Text(), "{\"param\":{\"name\":\"K\uFFFDche\",\"id\":4}}");
  // The repaired text is valid UTF-8, so JsonValue::Parse, which validates UTF-8, accepts it
  // again.
  EXPECT_TRUE(JsonValue::Parse(v->Text()).has_value());

  // Malformed text stays malformed.
  EXPECT_FALSE(ReadAs<std::string>("\"K\xfc").has_value());
  EXPECT_FALSE(ReadAs<int32_t>("\xfc").has_value());
}

// DecodeValue keeps the readers' strictness. A stored 1.5 fails into int64 and reads into a
// double, a null JsonValue leaves the target untouched, and a list is replaced rather than
// appended to.
TEST(PrimeJsonReadTest, DecodeValueConvertsStrictly) {
  auto num = *JsonValue::Parse("1.5");
  int64_t i = 9;
  EXPECT_FALSE(DecodeValue(num, i).has_value());
  double d = 0;
  ASSERT_TRUE(DecodeValue(num, d));
  EXPECT_EQ(d, 1.5);
  int64_t untouched = 9;
  ASSERT_TRUE(DecodeValue(JsonValue(), untouched));
  EXPECT_EQ(untouched, 9);
  std::vector<std::string> list = {"old"};
  ASSERT_TRUE(DecodeValue(*JsonValue::Parse(R"(["a","b"])"), list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

// A record with fields of every kind, for the record rules.
struct Sample {
  int32_t id = 0;
  std::string name;
  std::optional<std::string> label;
  std::vector<std::string> tags;
  std::optional<int32_t> room;
  tosk::Time time;
};

// room is registered under "Room", so the lower-case "room" used in most JSON below matches it
// only by case folding.
constexpr FieldReader kSampleFields[] = {
    Field<&Sample::id>("id"),     Field<&Sample::name>("name"), Field<&Sample::label>("label"),
    Field<&Sample::tags>("tags"), Field<&Sample::room>("Room"), Field<&Sample::time>("time"),
};

// ReadRecord checks at compile time that there are at most 32 fields.
tosk::Status ReadValue(JsonIn v, Sample& out) {
  return ReadRecord(v, out, "Sample", kSampleFields);
}

// Cases to trace: in {"Room":1,"room":2,"ROOM":3} the exact "Room" wins with 1. In
// {"room":2,"ROOM":3} there is no exact key, so the first case-folded member gives 2. In
// {"Id":1,"ID":"two"} the first case-folded member reads successfully and "ID" is never read.
// "idx" and "other" name no field and are skipped.
TEST(PrimeJsonReadTest, RecordKeysExactFirstThenCaseFolded) {
  struct Case {
    const char* json;
    int32_t id;
    std::string name;
    std::optional<int32_t> room;
  };
  const Case cases[] = {
      {R"({"id":1,"name":"n"})", 1, "n", std::nullopt},
      {R"({"ID":2,"NAME":"N","room":3})", 2, "N", 3},
      // An exact key wins over a case-folded one, before or after it.
      {R"({"Id":1,"id":2})", 2, "", std::nullopt},
      {R"({"id":2,"Id":1})", 2, "", std::nullopt},
      {R"({"Room":1,"room":2,"ROOM":3})", 0, "", 1},
      {R"({"room":2,"ROOM":3})", 0, "", 2},
      // The first of duplicate exact keys wins; later ones are not even read.
      {R"({"id":1,"id":2,"name":"a","name":"b"})", 1, "a", std::nullopt},
      {R"({"id":1,"id":"two","name":"a","name":[]})", 1, "a", std::nullopt},
      {R"({"Id":1,"ID":"two"})", 1, "", std::nullopt},
      // Unknown keys are skipped, whatever they hold.
      {R"({"other":{"deep":[1,{"x":null}]},"id":5,"idx":"s"})", 5, "", std::nullopt},
      // A failed case-folded member is replaced by a later exact one.
      {R"({"ID":"wrong","id":6})", 6, "", std::nullopt},
      {R"({"TAGS":["a",1,"b"],"tags":["c"],"id":7})", 7, "", std::nullopt},
  };
  // Only id, name and room are compared here; tags are checked separately below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = ReadAs<Sample>(c.json);
    ASSERT_TRUE(s.has_value()) << s.error().What();
    EXPECT_EQ(s->id, c.id);
    EXPECT_EQ(s->name, c.name);
    EXPECT_EQ(s->room, c.room);
  }
  // The failed "TAGS" read leaves no element behind: the later exact "tags" replaces it entirely
  // with ["c"].
  auto tags = ReadAs<Sample>(R"({"TAGS":["a",1,"b"],"tags":["c"]})");
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->tags, std::vector<std::string>{"c"});
}

// The error prefix uses the record name and the field's own key. That is why "Name" reports as
// Sample.name.
TEST(PrimeJsonReadTest, RecordFailures) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":"1"})", "Sample.id: json: cannot unmarshal string into int32"},
      {R"({"id":1.5})", "Sample.id: json: cannot unmarshal number 1.5 into int32"},
      {R"({"id":3000000000})", "Sample.id: json: cannot unmarshal number 3000000000 into int32"},
      {R"({"name":5})", "Sample.name: json: cannot unmarshal number into string"},
      {R"({"label":[]})", "Sample.label: json: cannot unmarshal array into string"},
      {R"({"tags":"a"})", "Sample.tags: json: cannot unmarshal string into list"},
      {R"({"tags":["a",{}]})", "Sample.tags: [1]: json: cannot unmarshal object into string"},
      {R"({"Name":5})", "Sample.name: json: cannot unmarshal number into string"},
      // A failed case-folded member counts when no exact one follows, also
      // when a later case-folded one would read.
      {R"({"Name":5,"NAME":"n"})", "Sample.name: json: cannot unmarshal number into string"},
      {R"({"ID":"x","Name":5,"id":1})", "Sample.name: json: cannot unmarshal number into string"},
      {R"({"ID":"x","Name":5})", "Sample.id: json: cannot unmarshal string into int32"},
      // The first exact duplicate is the one read.
      {R"({"id":"1","id":1})", "Sample.id: json: cannot unmarshal string into int32"},
      {R"({"time":"2023-01-02 03:04:05 +0100"})",
       "Sample.time: json: cannot parse \"2023-01-02 03:04:05 +0100\" as an RFC 3339 time"},
      {R"({"time":1})", "Sample.time: json: cannot unmarshal number into time"},
      {"[]", "json: cannot unmarshal array into Sample"},
      {"\"x\"", "json: cannot unmarshal string into Sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = ReadAs<Sample>(c.json);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().What(), c.error);
  }
}

TEST(PrimeJsonReadTest, RecordOptionalsAndNulls) {
  // Null members leave every field at its default; the time stays zero.
  auto unset = ReadAs<Sample>(R"({"label":null,"room":null,"name":null,"time":null})");
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->label.has_value());
  EXPECT_FALSE(unset->room.has_value());
  EXPECT_TRUE(unset->time.IsZero());
  auto zero = ReadAs<Sample>(R"({"label":"","room":0,"time":"2023-01-02T03:04:05.25+01:00"})");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->label, "");
  EXPECT_EQ(zero->room, 0);
  // Subtracting 3600 removes the +01:00 offset, and the fraction .25 becomes 250000000 ns.
  EXPECT_EQ(zero->time.UnixSeconds(), 1672628645 - 3600);
  EXPECT_EQ(zero->time.Nanoseconds(), 250000000);
  // A null record reads successfully and leaves the record's defaults.
  auto null_record = ReadAs<Sample>("null");
  ASSERT_TRUE(null_record.has_value());
  EXPECT_EQ(null_record->id, 0);
}

}  // namespace
}  // namespace framework::prime
