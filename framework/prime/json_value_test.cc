/*
 * Tests JsonValue and JsonObject parsing, member lookup and number-token checks with fixed tables
 * of accepted and refused texts. A final randomized test edits valid seed documents and requires
 * Parse to agree with simdjson's full DOM validation on each one, so both sides must accept or
 * refuse the same texts.
 */
#include "framework/prime/json_value.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <random>
#include <string>

namespace framework::prime {
namespace {

// Each case gives the input, the compact text expected from Text(), and the kind. IsNull must hold
// exactly for the null case.
TEST(PrimeJsonValueTest, ParseKeepsCompactTextOfValidJson) {
  struct Case {
    const char* in;
    const char* text;
    JsonValue::Kind kind;
  };
  // The object case shows that compaction removes whitespace only between tokens. The string " x "
  // and the number spelling 1.0 survive unchanged, and so does the duplicate key "b".
  const Case cases[] = {
      {"null", "null", JsonValue::Kind::kNull},
      {" true ", "true", JsonValue::Kind::kBool},
      {"-0.5e+3", "-0.5e+3", JsonValue::Kind::kNumber},
      {"\"a b\\u00e9\\n\"", "\"a b\\u00e9\\n\"", JsonValue::Kind::kString},
      // Member order, duplicates and number spelling are kept; only
      // whitespace outside strings goes.
      {"{ \"b\" : 1.0 ,\n\t\"a\" : [ 1 , 2 ], \"b\": \" x \" }",
       "{\"b\":1.0,\"a\":[1,2],\"b\":\" x \"}", JsonValue::Kind::kObject},
      {"[ ]", "[]", JsonValue::Kind::kArray},
      {"{ }", "{}", JsonValue::Kind::kObject},
      {"[[[{\"k\":[null,false]}]]]", "[[[{\"k\":[null,false]}]]]", JsonValue::Kind::kArray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = JsonValue::Parse(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().What();
    EXPECT_EQ(v->Text(), c.text);
    EXPECT_EQ(v->GetKind(), c.kind);
    EXPECT_EQ(v->IsNull(), c.kind == JsonValue::Kind::kNull);
  }
}

// Covers trailing commas, missing colons, unquoted keys, number forms the RFC grammar forbids, bad
// escapes, raw control characters and trailing tokens. It also covers invalid UTF-8 inside a
// string and 300 nested arrays, which is beyond the 256 nesting limit.
TEST(PrimeJsonValueTest, ParseRefusesInvalidJson) {
  const std::string cases[] = {
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "-",
      "tru",
      "nul",
      "\"abc",
      "\"\\x\"",
      "\"\\u12g4\"",
      "[1 2]",
      "1 2",
      "{\"a\":1}}",
      "\"tab\there\"",
      std::string("\"\xff\""),
      std::string(300, '[') + std::string(300, ']'),
  };
  for (const std::string& c : cases) {
    auto v = JsonValue::Parse(c);
    EXPECT_FALSE(v.has_value()) << c;
  }
  // Blank text gets its own error message, separate from the generic invalid-JSON error.
  EXPECT_EQ(JsonValue::Parse("  ").error().What(), "unexpected end of JSON input");
}

TEST(PrimeJsonValueTest, MemberFindsFirstExactKey) {
  auto v = JsonValue::Parse(
      R"({"a":{"x":[1,"]"]},"B":2,"b":"first","b":"second","\u0063":true,"d":null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Member("a")->Text(), R"({"x":[1,"]"]})");
  EXPECT_EQ(v->Member("b")->Text(), "\"first\"");
  EXPECT_EQ(v->Member("B")->Text(), "2");
  EXPECT_EQ(v->Member("c")->Text(), "true");  // escaped key
  ASSERT_TRUE(v->Member("d").has_value());
  EXPECT_TRUE(v->Member("d")->IsNull());
  EXPECT_FALSE(v->Member("x").has_value());
  // Member returns none for an array, even with an index-like key, and for a default (null) value.
  EXPECT_FALSE(JsonValue::Parse("[1]")->Member("0").has_value());
  EXPECT_FALSE(JsonValue().Member("a").has_value());
}

// Null is accepted as a JsonObject. Any other non-object fails with the kind's name in the
// message.
TEST(PrimeJsonValueTest, ObjectParseRefusesOtherKinds) {
  EXPECT_TRUE(JsonObject::Parse("{}").has_value());
  EXPECT_TRUE(JsonObject::Parse("null")->IsNull());
  EXPECT_EQ(JsonObject::Parse("[1]").error().What(), "json: cannot unmarshal array into object");
  EXPECT_EQ(JsonObject::Parse("\"s\"").error().What(), "json: cannot unmarshal string into object");
}

// A trailing space counts as a failure, so the token must span the whole text.
TEST(PrimeJsonValueTest, NumberText) {
  for (const char* ok : {"0", "-0", "12", "1.5", "1e5", "1E-5", "-0.0e+0"}) {
    EXPECT_TRUE(IsJsonNumberText(ok)) << ok;
  }
  for (const char* bad : {"", "01", "+1", "1.", ".1", "1e", "0x1", "1 ", "NaN", "--1"}) {
    EXPECT_FALSE(IsJsonNumberText(bad)) << bad;
  }
}

// The checks on stored values agree with simdjson's full validation on
// documents that random edits have broken (or not).
TEST(PrimeJsonValueTest, ParseAgreesWithFullValidationOnMutatedText) {
  // The three seeds mix every token kind, escapes, exponents and surrounding whitespace.
  const std::string seeds[] = {
      R"({"a":[1,2.5,-0.25e-3,true,false,null],"b":{"c":"d\"e\\f\/g\n"},"h":[]})",
      R"([{"k":{}},[[0]],"s p a c e",  -12 , 3E+2 ])",
      R"( {"nested":{"deep":[{"x":[null,{"y":"z"}]}]}, "n":100} )",
  };
  // The edit alphabet holds structural characters, digits, number signs, whitespace and letters of
  // the literals. Random edits therefore often produce near-valid text.
  const std::string alphabet = "{}[]\":,0123456789.eE+- \t\ntrufalsn\\/ab";
  // A fixed seed makes every run see the same 20000 documents, so a failure can be reproduced.
  std::mt19937 rng(12345);
  simdjson::dom::parser dom;
  int accepted = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string text = seeds[iteration % 3];
    // Each document gets one to three single-character edits: a replacement, a deletion or an
    // insertion at a random position.
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, c);
          break;
      }
    }
    const bool ours = JsonValue::Parse(text).has_value();
    // simdjson needs padded input; a parse with no error counts as valid.
    const bool full = !dom.parse(simdjson::padded_string(text)).error();
    ASSERT_EQ(ours, full) << text;
    accepted += ours;
  }
  // The edits leave a fair share of the documents valid.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace framework::prime
