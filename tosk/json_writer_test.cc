/*
 * Tests the string escaper, the number formatter and JsonWriter against fixed expected text. A
 * byte-by-byte reference escaper, EscapeOneByOne, is compared with the bulk AppendJsonString over
 * generated inputs. The writer tests run one sample document through both styles, then cover
 * top-level values, failure on non-finite numbers and the generic helpers.
 */
#include "tosk/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tosk/utils/utf8.h"

namespace tosk {
namespace {

// Uses the default kGo escaping, so every expectation below that goes through Str is Go's form.
std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// The EXPECT_TRUE makes a case that unexpectedly fails, such as a non-finite value, show up as a
// test failure rather than an empty string.
std::string Num(double v) {
  std::string out;
  EXPECT_TRUE(AppendJsonDouble(out, v));
  return out;
}

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\x7f", "\"\x7f\""},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  // Streaming c.in prints the offending input when a case fails.
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
}

// The log's escaping: only what JSON requires, every other byte as it is.
TEST(JsonWriterTest, MinimalStringEscaping) {
  struct Case {
    std::string in, want;
  };
  // Unlike kGo, '<' '>' '&', 0x7f, the three-byte 0xE2 0x80 0xA8 sequence and invalid bytes all
  // pass through unchanged; only quote, backslash and bytes below 0x20 are escaped.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"<a>&b", R"("<a>&b")"},
      {"\x7f", "\"\x7f\""},
      {"h\xc3\xa9 \xe2\x80\xa8", "\"h\xc3\xa9 \xe2\x80\xa8\""},
      {"a\xff\xc3", "\"a\xff\xc3\""},
  };
  for (const auto& c : cases) {
    // Starting from "[" checks that the escaper appends and leaves existing text in `out`
    // untouched.
    std::string out = "[";
    AppendJsonString(out, c.in, JsonEscaping::kMinimal);
    EXPECT_EQ(out, "[" + c.want) << c.in;
  }
}

// Escapes byte by byte, the plain way: the oracle the bulk escaping must
// match exactly.
std::string EscapeOneByOne(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A length of 0 means the bytes at `i` do not start a valid sequence. Only that one byte is
      // replaced and the scan resumes at the next byte, which is why a bad sequence of k bytes
      // gives k replacements.
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        // 0xE2 0x80 0xA8 and 0xE2 0x80 0xA9 are escaped even though they are valid UTF-8; other
        // valid sequences are copied whole.
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

// Plain text is escaped in bulk (eight bytes at a time, runs appended
// whole); every byte that needs care must still be found wherever it stands
// in a block, and the bytes around it must come out as the plain way writes
// them.
TEST(JsonWriterTest, BulkEscapingMatchesOneByOne) {
  // The bytes that need care, and the plain bytes closest to them (a block
  // test that is off by one bit would take them for special or miss them).
  const std::vector<std::string> specials = {std::string(1, '\0'),
                                             "\x01",
                                             "\x1f",
                                             "\b",
                                             "\f",
                                             "\n",
                                             "\r",
                                             "\t",
                                             "\"",
                                             "\\",
                                             "<",
                                             ">",
                                             "&",
                                             "\xe2\x80\xa8",
                                             "\xe2\x80\xa9",
                                             "\xff",
                                             "\x80",
                                             "\xc3",
                                             "\xc0\xaf",
                                             "\xed\xa0\x80",
                                             "\xf4\x90\x80\x80",
                                             "\xe2\x82",
                                             "\xc3\xa9",
                                             "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80",
                                             "\xe2\x80\xaa",
                                             "\x7f"};
  // Each neighbour is repeated 17 times, two full eight-byte blocks plus one, so a run of plain
  // bytes crosses every block boundary.
  const std::vector<std::string> neighbours = {" ", "!", "#", "$", "%",    "'", ";", "=", "?",
                                               "[", "]", "^", "~", "\x7e", "/", "0", "a"};
  std::vector<std::string> inputs = {"", "a", "plain text", std::string(4096, 'x')};
  for (const auto& n : neighbours) inputs.push_back(std::string(17, n[0]));
  // One special at every position of a plain run of every length up to
  // three blocks and a little more, and at the start, middle and end of a
  // long one.
  for (const auto& sp : specials) {
    // Lengths 0 to 26 cover plain runs of zero to three full blocks plus two bytes, and `at`
    // places the special at every offset, including the very start and end.
    for (size_t len = 0; len <= 26; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        std::string in(len, 'p');
        in.insert(at, sp);
        inputs.push_back(std::move(in));
      }
    }
    // A 10000-byte run puts the special far from the start, so a bulk loop that has run many
    // blocks must still stop on it.
    const std::string run(10000, 'r');
    inputs.push_back(sp + run);
    inputs.push_back(run.substr(0, 5000) + sp + run.substr(5000));
    inputs.push_back(run + sp);
    // A sequence cut short by the end of the text, or by the next block.
    inputs.push_back(run.substr(0, 7) + sp.substr(0, 1));
    inputs.push_back(run.substr(0, 7) + sp.substr(0, 1) + run.substr(0, 8));
  }
  // Every pair of specials, back to back and one plain byte apart.
  for (const auto& a : specials) {
    for (const auto& b : specials) {
      inputs.push_back(a + b);
      // The seven-byte prefix puts `a` at offset 7, the last byte of the first block, so a
      // multi-byte special straddles the block boundary.
      inputs.push_back("0123456" + a + "x" + b + "0123456789abcdef");
    }
  }
  // Pseudo-random texts over a small alphabet rich in specials.
  std::string alphabet = "ab <>&\"\\\n\x01\x1f\x7f";
  alphabet += "\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80\xff\xed";
  // Fixed seed, so the generated inputs are the same on every run.
  uint32_t x = 2463534242u;
  for (int k = 0; k < 2000; ++k) {
    std::string in;
    // Lengths cycle through 0 to 79 over the 2000 texts.
    const size_t len = k % 80;
    for (size_t i = 0; i < len; ++i) {
      // One xorshift step. About a quarter of the bytes are drawn from the alphabet and the rest
      // are 'q', which keeps plain runs between specials.
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      in += x % 4 == 0 ? alphabet[(x >> 8) % alphabet.size()] : 'q';
    }
    inputs.push_back(std::move(in));
  }
  // Every input is checked twice: escaped into an empty string, and appended after "[1,", as the
  // writer does.
  for (const auto& in : inputs) {
    EXPECT_EQ(Str(in), EscapeOneByOne(in)) << ::testing::PrintToString(in);
    // Appended after text already there, as the writer does.
    std::string out = "[1,";
    AppendJsonString(out, in);
    EXPECT_EQ(out, "[1," + EscapeOneByOne(in));
  }
}

TEST(JsonWriterTest, Numbers) {
  struct Case {
    double v;
    std::string want;
  };
  // The boundary pairs: 1e-6 is still plain and 1e-7 switches to exponent form, and 1e20 is plain
  // while 1e21 is not. The exponent has no leading zero, and it has a '+' only when positive.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {2.5, "2.5"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.5e-300, "1.5e-300"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {-1e100, "-1e+100"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(Num(c.v), c.want) << c.want;
  // Both failed calls share one `out`, so the final empty() shows that a failure appends nothing.
  std::string out;
  EXPECT_FALSE(AppendJsonDouble(out, std::nan("")));
  EXPECT_FALSE(AppendJsonDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(out.empty());
}

void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Member("name", "x");
  w.Member("n", int64_t{-42});
  w.Key("u");
  // The largest uint64_t is written exactly, with no conversion through a signed or floating type.
  w.Uint(18446744073709551615ull);
  w.Member("f", 1.5);
  w.Member("ok", true);
  w.Key("none");
  w.Null();
  w.Key("empty_obj");
  w.BeginObject();
  w.EndObject();
  w.Key("empty_arr");
  w.BeginArray();
  w.EndArray();
  w.Key("list");
  w.IntArray({1, 2});
  w.Key("map");
  // The pairs are given as b, a, but std::map orders them, so both expectations read a before b.
  w.StringMap({{"b", "2"}, {"a", "1"}});
  w.Key("raw");
  w.Raw(R"({"z": [1, {}],"y":"<"})");
  w.EndObject();
}

TEST(JsonWriterTest, Compact) {
  JsonWriter w;
  WriteSample(w);
  auto got = w.Finish();
  ASSERT_TRUE(got.has_value());
  // The raw value appears with its original spacing and the unescaped '<'.
  EXPECT_EQ(*got, R"({"name":"x","n":-42,"u":18446744073709551615,"f":1.5,"ok":true,"none":null,)"
                  R"("empty_obj":{},"empty_arr":[],"list":[1,2],"map":{"a":"1","b":"2"},)"
                  R"("raw":{"z": [1, {}],"y":"<"}})");
}

TEST(JsonWriterTest, Indented) {
  JsonWriter w(JsonWriter::Style::kIndented);
  WriteSample(w);
  auto got = w.Finish();
  ASSERT_TRUE(got.has_value());
  // Empty containers stay on one line as {} and [], each nesting level adds one TAB, and there is
  // no final newline.
  EXPECT_EQ(*got,
            "{\n"
            "\t\"name\": \"x\",\n"
            "\t\"n\": -42,\n"
            "\t\"u\": 18446744073709551615,\n"
            "\t\"f\": 1.5,\n"
            "\t\"ok\": true,\n"
            "\t\"none\": null,\n"
            "\t\"empty_obj\": {},\n"
            "\t\"empty_arr\": [],\n"
            "\t\"list\": [\n"
            "\t\t1,\n"
            "\t\t2\n"
            "\t],\n"
            "\t\"map\": {\n"
            "\t\t\"a\": \"1\",\n"
            "\t\t\"b\": \"2\"\n"
            "\t},\n"
            "\t\"raw\": {\n"
            "\t\t\"z\": [\n"
            "\t\t\t1,\n"
            "\t\t\t{}\n"
            "\t\t],\n"
            "\t\t\"y\": \"\\u003c\"\n"
            "\t}\n"
            "}");
}

TEST(JsonWriterTest, IndentedTopLevelValues) {
  // Top-level scalars get no newlines. A Raw array has its outer whitespace dropped, but the
  // commas, quotes and bracket inside its strings are left alone.
  for (auto [fill, want] : std::initializer_list<std::pair<void (*)(JsonWriter&), const char*>>{
           {[](JsonWriter& w) { w.BeginObject(), w.EndObject(); }, "{}"},
           {[](JsonWriter& w) { w.BeginArray(), w.EndArray(); }, "[]"},
           {[](JsonWriter& w) { w.String("a b"); }, "\"a b\""},
           {[](JsonWriter& w) {
              w.BeginArray();
              w.BeginObject();
              w.Member("k", "v");
              w.EndObject();
              w.EndArray();
            },
            "[\n\t{\n\t\t\"k\": \"v\"\n\t}\n]"},
           {[](JsonWriter& w) { w.Raw(" [ \"a , b\" , \"c\\\"]\" ] "); },
            "[\n\t\"a , b\",\n\t\"c\\\"]\"\n]"},
       }) {
    JsonWriter w(JsonWriter::Style::kIndented);
    fill(w);
    auto got = w.Finish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
}

TEST(JsonWriterTest, NonFiniteFails) {
  // Each non-finite kind fails with its own name in the message: NaN, +Inf or -Inf.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    JsonWriter w;
    w.BeginArray();
    w.Double(1);
    w.Double(v);
    // EndArray is still called after the failure, and the writer keeps accepting calls.
    w.EndArray();
    EXPECT_FALSE(w.Ok());
    auto got = w.Finish();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), std::string("json: unsupported value: ") +
                                      (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    // The writer is reusable afterwards.
    w.Int(1);
    auto again = w.Finish();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, "1");
  }
}

TEST(JsonWriterTest, GenericMapAndArrayHelpers) {
  JsonWriter w;
  // "z" is inserted first, but the map iterates "a" first, and Map writes keys in that order.
  std::map<std::string, std::vector<bool>> m{{"z", {true}}, {"a", {false, true}}};
  w.Map(m, [](JsonWriter& jw, const std::vector<bool>& v) { jw.BoolArray(v); });
  // Finish is dereferenced without a check; the inputs hold no non-finite number.
  EXPECT_EQ(*w.Finish(), R"({"a":[false,true],"z":[true]})");
}

TEST(JsonWriterTest, CompactJson) {
  std::string out;
  // Whitespace between tokens is removed, while the space inside "a b" and the escaped quote
  // inside "\" x" survive.
  AppendCompactJson(out, " { \"a b\" : [ 1 , 2 ] ,\n\t\"c\":\"\\\" x\" } ");
  EXPECT_EQ(out, R"({"a b":[1,2],"c":"\" x"})");
}

}  // namespace
}  // namespace tosk
