#include "tosk/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tosk {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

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
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
}

TEST(JsonWriterTest, Numbers) {
  struct Case {
    double v;
    std::string want;
  };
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
  EXPECT_EQ(*got, R"({"name":"x","n":-42,"u":18446744073709551615,"f":1.5,"ok":true,"none":null,)"
                  R"("empty_obj":{},"empty_arr":[],"list":[1,2],"map":{"a":"1","b":"2"},)"
                  R"("raw":{"z": [1, {}],"y":"<"}})");
}

TEST(JsonWriterTest, Indented) {
  JsonWriter w(JsonWriter::Style::kIndented);
  WriteSample(w);
  auto got = w.Finish();
  ASSERT_TRUE(got.has_value());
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
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    JsonWriter w;
    w.BeginArray();
    w.Double(1);
    w.Double(v);
    w.EndArray();
    EXPECT_FALSE(w.ok());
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
  std::map<std::string, std::vector<bool>> m{{"z", {true}}, {"a", {false, true}}};
  w.Map(m, [](JsonWriter& jw, const std::vector<bool>& v) { jw.BoolArray(v); });
  EXPECT_EQ(*w.Finish(), R"({"a":[false,true],"z":[true]})");
}

TEST(JsonWriterTest, CompactJson) {
  std::string out;
  AppendCompactJson(out, " { \"a b\" : [ 1 , 2 ] ,\n\t\"c\":\"\\\" x\" } ");
  EXPECT_EQ(out, R"({"a b":[1,2],"c":"\" x"})");
}

}  // namespace
}  // namespace tosk
