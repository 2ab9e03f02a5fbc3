/*
 * Checks DecodeJsonObject, which fills a struct's members through a JsonFields list of bindings,
 * each naming a JSON key and a member's address, and for a nested record also its type name and
 * its own bindings. Outer and Inner supply such lists. The tests trace the key rule (an exact key
 * beats a letter-case-folded one, and the last duplicate read wins), the error texts, the
 * rejection of malformed input, UTF-8 repair and the nesting bound. The last tests round-trip the
 * Default settings record through WriteJsonMembers and AppendJsonFields.
 */
#include "framework/config/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "framework/config/config.h"

namespace framework::config {
namespace {

struct Inner {
  std::string text;
  int32_t number = 0;
};

struct Outer {
  std::string name;
  int32_t size = 0;
  Inner nested;

  // The bindings hold addresses of this object's members, so the object must outlive every decode
  // that uses the returned list. "Inner" is the type name that errors print, as in "field
  // Outer.nested of type Inner".
  JsonFields Fields() {
    return {StringField("name", &name), Int32Field("size", &size),
            ObjectField("nested", "Inner",
                        {StringField("text", &nested.text), Int32Field("number", &nested.number)})};
  }
};

TEST(JsonFieldsTest, KeyRule) {
  struct Case {
    const char* name;
    const char* json;
    std::string want_name;
    int32_t want_size;
  };
  // "initial" and 5 are the values the loop sets before decoding, so a case that wants them shows
  // a key that was not read. In the mixed case, "Name" is read, then the exact "name" gives "b".
  // "NAME" is skipped because it follows an exact key; its number would otherwise fail. The last
  // exact "name" gives "c".
  const Case cases[] = {
      {"exact keys", R"({"name": "a", "size": 1})", "a", 1},
      {"keys in other letter case", R"({"NAME": "a", "Size": 1})", "a", 1},
      {"exact key after folded key", R"({"Name": "folded", "name": "exact"})", "exact", 5},
      {"exact key before folded key", R"({"name": "exact", "NAME": "folded"})", "exact", 5},
      {"last of two exact keys", R"({"name": "first", "name": "second"})", "second", 5},
      {"last of two folded keys", R"({"Name": "first", "NAME": "second"})", "second", 5},
      {"last of folded keys before an exact one",
       R"({"Name": "a", "name": "b", "NAME": 1, "name": "c"})", "c", 5},
      {"every duplicate is read", R"({"size": 1, "size": 2, "Size": 3})", "initial", 2},
      {"unknown keys ignored", R"({"other": {"name": "x"}, "names": "y", "nam": [1, 2]})",
       "initial", 5},
      {"missing keys keep values", R"({})", "initial", 5},
      {"null keeps values", R"({"name": null, "size": null, "nested": null})", "initial", 5},
      {"top-level null", "null", "initial", 5},
      {"escaped key", R"({"n\u0061me": "escaped"})", "escaped", 5},
      {"int32 bounds", R"({"size": -2147483648})", "initial", INT32_MIN},
      {"int32 upper bound", R"({"size": 2147483647})", "initial", INT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outer o;
    o.name = "initial";
    o.size = 5;
    // The bindings are rebuilt from o on each pass, so they point at this case's object; "Outer"
    // starts the dotted field paths in errors.
    auto st = DecodeJsonObject(c.json, "Outer", o.Fields());
    ASSERT_TRUE(st.has_value()) << st.error().What();
    EXPECT_EQ(o.name, c.want_name);
    EXPECT_EQ(o.size, c.want_size);
  }
}

TEST(JsonFieldsTest, NestedObject) {
  Outer o;
  o.nested.text = "kept";
  // "NESTED" and "Number" match only by letter-case folding, and "unknown" is ignored. text keeps
  // "kept" because the nested object lacks it, so a nested record is updated member by member
  // rather than replaced.
  auto st = DecodeJsonObject(R"({"NESTED": {"Number": 12, "unknown": true}})", "Outer", o.Fields());
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(o.nested.number, 12);
  EXPECT_EQ(o.nested.text, "kept");
}

// A nested record named twice is read twice into the same place: its members
// merge, the later member of a key winning. A folded key after an exact one
// is not read.
TEST(JsonFieldsTest, NestedObjectNamedTwiceMerges) {
  Outer o;
  // Traced: the first "nested" sets text "a" and number 1, and the second sets number 2. "NESTED"
  // is skipped because an exact key came before it, so text never becomes "c". The last "nested"
  // sets text "b".
  auto st = DecodeJsonObject(
      R"({"nested": {"text": "a", "number": 1}, "nested": {"number": 2}, "NESTED": {"text": "c"},)"
      R"( "nested": {"text": "b"}})",
      "Outer", o.Fields());
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(o.nested.text, "b");
  EXPECT_EQ(o.nested.number, 2);
}

TEST(JsonFieldsTest, errors) {
  struct Case {
    const char* json;
    std::string want;
  };
  // A type mismatch prints only the kind of the JSON value. A number that does not fit int32
  // (fractional, in exponent form or out of range) is quoted as written. Nested members are named
  // by their dotted path. Empty or blank input gives a text without the "json:" prefix.
  const Case cases[] = {
      {R"({"name": 1})", "json: cannot unmarshal number into field Outer.name of type string"},
      {R"({"Name": true})", "json: cannot unmarshal bool into field Outer.name of type string"},
      {R"({"name": ["a"]})", "json: cannot unmarshal array into field Outer.name of type string"},
      {R"({"size": "1"})", "json: cannot unmarshal string into field Outer.size of type int32"},
      {R"({"size": {}})", "json: cannot unmarshal object into field Outer.size of type int32"},
      {R"({"size": 1.5})", "json: cannot unmarshal number 1.5 into field Outer.size of type int32"},
      {R"({"size": 1e3})", "json: cannot unmarshal number 1e3 into field Outer.size of type int32"},
      {R"({"size": 2147483648})",
       "json: cannot unmarshal number 2147483648 into field Outer.size of type int32"},
      {R"({"size": -2147483649})",
       "json: cannot unmarshal number -2147483649 into field Outer.size of type int32"},
      {R"({"size": 99999999999999999999})",
       "json: cannot unmarshal number 99999999999999999999 into field Outer.size of type int32"},
      {R"({"nested": "x"})", "json: cannot unmarshal string into field Outer.nested of type Inner"},
      {R"({"nested": {"number": "2"}})",
       "json: cannot unmarshal string into field Outer.nested.number of type int32"},
      {R"([1, 2])", "json: cannot unmarshal array into value of type Outer"},
      {R"("text")", "json: cannot unmarshal string into value of type Outer"},
      {R"({"size": 01})", "json: invalid number literal"},
      {R"({"other": 01})", "json: invalid number literal"},
      // Every duplicate is read, so a bad one fails also before or after a
      // good one; a folded one after an exact one is not read but checked.
      {R"({"size": "1", "size": 1})",
       "json: cannot unmarshal string into field Outer.size of type int32"},
      {R"({"size": 1, "size": "1"})",
       "json: cannot unmarshal string into field Outer.size of type int32"},
      {R"({"Size": "1", "size": 1})",
       "json: cannot unmarshal string into field Outer.size of type int32"},
      {R"({"size": 1, "Size": 01})", "json: invalid number literal"},
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Outer o;
    auto st = DecodeJsonObject(c.json, "Outer", o.Fields());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), c.want);
  }
}

// Malformed JSON fails wherever it is, also in members nobody reads.
TEST(JsonFieldsTest, MalformedJsonFails) {
  // Each text breaks JSON syntax somewhere: a missing brace, content after the object, a bad
  // literal, array or object, a bad escape, a trailing comma, an unquoted key or an unterminated
  // string. Most of these sit under "other", which no binding reads.
  const char* cases[] = {
      R"({"name": "a")",       R"({"name": "a"} x)",
      R"({"name": "a"}{})",    R"({"other": tru})",
      R"({"other": nul})",     R"({"other": [1, }})",
      R"({"other": {"a" 1}})", R"({"other": "bad \x escape"})",
      R"({"name": "a",})",     R"({name: "a"})",
      "{\"other\": \"\xff}",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    Outer o;
    auto st = DecodeJsonObject(json, "Outer", o.Fields());
    EXPECT_FALSE(st.has_value());
  }
}

// A settings text that is not UTF-8 is read with U+FFFD for each byte that
// begins no valid sequence, in members read or not.
TEST(JsonFieldsTest, InvalidUtf8IsReadAsReplacementCharacters) {
  Outer o;
  // "K\xfc" holds one byte that begins no valid sequence, which becomes one U+FFFD. "\xe2\x82" is
  // a cut-off sequence and comes out as two U+FFFD. The bad byte under "other" is read but not
  // stored, and decoding still succeeds.
  auto st = DecodeJsonObject(
      "{\"name\": \"K\xfc"
      "che\", \"other\": \"\xff\", \"nested\": {\"text\": \"\xe2\x82\"}, "
      "\"size\": 3}",
      "Outer", o.Fields());
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(o.name, "K\uFFFDche");
  EXPECT_EQ(o.nested.text, "\uFFFD\uFFFD");
  EXPECT_EQ(o.size, 3);
}

TEST(JsonFieldsTest, DeepNestingInUnreadMembersIsBounded) {
  Outer o;
  // The object plus 300 arrays gives 301 levels and fails, while 101 levels pass, so the limit
  // lies between the two and applies even inside a member no binding reads.
  const std::string deep = "{\"other\": " + std::string(300, '[') + std::string(300, ']') + "}";
  auto st = DecodeJsonObject(deep, "Outer", o.Fields());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "json: exceeded max depth");
  const std::string fine = "{\"other\": " + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(DecodeJsonObject(fine, "Outer", o.Fields()).has_value());
}

TEST(JsonFieldsTest, ErrorsNeverShowStringValues) {
  // The password member comes before the failing log_level member, and the error names only the
  // field and the JSON kind, so "s3cret" does not appear in it.
  Default d;
  JsonFields fields;
  d.AppendJsonFields(fields);
  auto st =
      DecodeJsonObject(R"({"mqtt_server_password": "s3cret", "log_level": 5})", "Default", fields);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(),
            "json: cannot unmarshal number into field Default.log_level of type string");
}

TEST(DefaultTest, WritesEveryMemberInOrder) {
  // Every member is written, empty ones as "", in a fixed order, indented by tabs, with no comma
  // after the last.
  Default d;
  d.mqtt_server_uri = "tcp://localhost:1883";
  d.mqtt_password = "pw";
  d.log_level = "debug";
  tosk::JsonWriter w(tosk::JsonWriter::Style::kIndented);
  w.BeginObject();
  d.WriteJsonMembers(w);
  w.EndObject();
  auto text = w.Finish();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "\t\"mqtt_server_uri\": \"tcp://localhost:1883\",\n"
            "\t\"mqtt_server_username\": \"\",\n"
            "\t\"mqtt_server_password\": \"pw\",\n"
            "\t\"mqtt_client_id_prefix\": \"\",\n"
            "\t\"info_file\": \"\",\n"
            "\t\"log_file\": \"\",\n"
            "\t\"log_level\": \"debug\",\n"
            "\t\"log_format\": \"\",\n"
            "\t\"configured_at\": \"\"\n"
            "}");

  // Decoding the written text into a fresh Default must give an equal record, so the writer's keys
  // and the decoder's bindings have to agree member for member.
  Default back;
  JsonFields fields;
  back.AppendJsonFields(fields);
  ASSERT_TRUE(DecodeJsonObject(*text, "Default", fields).has_value());
  EXPECT_EQ(back, d);
}

}  // namespace
}  // namespace framework::config
