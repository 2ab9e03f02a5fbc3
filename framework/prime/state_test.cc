/*
 * Tests the device-state lookups and typed value readers against one JSON fixture that the fixture
 * class reads in SetUp. The lookups run device, then service, then attribute, then value. A value
 * is chosen by its properties and then converted to a typed result or to a timestamp. Nulls are
 * placed at every array level, so each test also checks that the finders skip them. The "sensor"
 * values differ only in their "unit" property. Each "kinds" value carries one val_t and is keyed
 * by its "k" property.
 */
#include "framework/prime/state.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "framework/prime/decode.h"

namespace framework::prime {
namespace {

// The fixture sets device 12 after a null device. Each array inside it starts with a null as well.
// The "kinds" values hold one case each: a fraction under an int type, a null value, an unreadable
// time stamp, and each array, map and object shape.
constexpr const char* kState = R"({"devices":[
  null,
  {"id":12,"services":[
    null,
    {"name":"sensor_temp","addr":"/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:12_0","attributes":[
      null,
      {"name":"sensor","values":[
        null,
        {"ts":"2023-01-02T03:04:05Z","val_t":"float","val":21.5,"props":{"unit":"C"}},
        {"ts":"2023-01-02 03:04:06 +0100","val_t":"float","val":70.25,"props":{"unit":"F"}},
        {"ts":"2023-01-02T03:04:07Z","val_t":"int","val":7,"props":{"unit":"K","p":null}}
      ]},
      {"name":"kinds","values":[
        {"ts":"2023-01-02T03:04:05Z","val_t":"string","val":"on","props":{"k":"str"}},
        {"ts":"2023-01-02T03:04:05Z","val_t":"int","val":1.5,"props":{"k":"frac"}},
        {"ts":"2023-01-02T03:04:05Z","val_t":"null","val":null,"props":{"k":"null"}},
        {"ts":"yesterday","val_t":"bool","val":true,"props":{"k":"badts"}},
        {"ts":"2023-01-02T03:04:05Z","val_t":"str_array","val":["a","b"],"props":{"k":"strs"}},
        {"ts":"2023-01-02T03:04:05Z","val_t":"int_array","val":[1,-2],"props":{"k":"ints"}},
        {"ts":"2023-01-02T03:04:05Z","val_t":"float_array","val":[1,2.5],"props":{"k":"floats"}},
        {"ts":"2023-01-02T03:04:05Z","val_t":"bool_array","val":[true,false],"props":{"k":"bools"}},
        {"ts":"2023-01-02T03:04:05Z","val_t":"str_map","val":{"a":"x"},"props":{"k":"smap"}},
        {"ts":"2023-01-02T03:04:05Z","val_t":"int_map","val":{"a":1},"props":{"k":"imap"}},
        {"ts":"2023-01-02T03:04:05Z","val_t":"float_map","val":{"a":0.5},"props":{"k":"fmap"}},
        {"ts":"2023-01-02T03:04:05Z","val_t":"bool_map","val":{"a":true},"props":{"k":"bmap"}},
        {"ts":"2023-01-02T03:04:05Z","val_t":"object","val":{"level":3,"name":"x"},"props":{"k":"obj"}}
      ]}
    ]}
  ]}
]})";

// A record to convert a stored object into.
struct Level {
  int32_t level = 0;
  std::string name;
};

// Maps JSON keys to Level members so that ReadRecord can fill a Level by name.
constexpr FieldReader kLevelFields[] = {Field<&Level::level>("level"), Field<&Level::name>("name")};

// This overload is what lets GetObjectValue decode a stored object into a Level. The name "Level"
// passed here is the one the test at the end of TypedReaders expects in its error text.
tosk::Status ReadValue(JsonIn v, Level& out) { return ReadRecord(v, out, "Level", kLevelFields); }

class PrimeStateTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp ends the test before its body runs, so every test may rely on state_ being
  // read and device_ being non-null.
  void SetUp() override {
    auto s = ReadJson(kState, state_);
    ASSERT_TRUE(s.has_value()) << s.error().What();
    // Device 12 is found even though the first element of the devices array is null.
    device_ = state_.devices.FindDevice(12);
    ASSERT_NE(device_, nullptr);
  }
  // The "kinds" value whose "k" property equals k, or nullptr when none matches.
  const StateAttributeValue* Kind(std::string_view k) {
    return FindAttributeValue(device_.get(), "sensor_temp", "kinds", {{"k", std::string(k)}});
  }

  State state_;
  // A shared reference into state_.devices, used through get() as the raw device pointer the
  // lookup functions take.
  std::shared_ptr<const StateDevice> device_;
};

TEST_F(PrimeStateTest, LookupsSkipNullsAndAnswerNoneOnNone) {
  // The count includes the null element: one null plus device 12.
  EXPECT_EQ(state_.devices.size(), 2u);
  EXPECT_EQ(state_.devices.FindDevice(13), nullptr);
  const StateService* service = FindService(device_.get(), "sensor_temp");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->address, "/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:12_0");
  EXPECT_EQ(FindService(device_.get(), "battery"), nullptr);
  // Each lookup answers nullptr on a null parent instead of dereferencing it.
  EXPECT_EQ(FindService(nullptr, "sensor_temp"), nullptr);
  EXPECT_EQ(FindAttribute(nullptr, "sensor"), nullptr);
  EXPECT_EQ(FindValue(nullptr, {}), nullptr);
  EXPECT_EQ(FindAttributeValue(nullptr, "sensor_temp", "sensor", {}), nullptr);
  // An empty set of properties takes the first (non-null) value.
  const StateAttributeValue* first = FindAttributeValue(device_.get(), "sensor_temp", "sensor", {});
  ASSERT_NE(first, nullptr);
  // The value at index 0 is null, so the first real value, with unit C, is the one returned.
  // Text() gives the number as it was written.
  EXPECT_EQ(first->value.Text(), "21.5");
}

// A plain name matches an attribute directly. A name of exactly three dot-separated parts matches
// by its middle part. Two or four parts do not match, and neither does "sensor." (two parts, the
// second empty) or the empty name.
TEST_F(PrimeStateTest, AttributeNamesOfThreePartsUseTheMiddle) {
  const StateService* service = FindService(device_.get(), "sensor_temp");
  struct Case {
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {"sensor", true},
      {"evt.sensor.report", true},
      {"cmd.sensor.get_report", true},
      {"evt.sensor", false},
      {"a.evt.sensor.report", false},
      {"x.kinds.y", true},
      {"sensor.", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Streaming the name makes a failing case identify itself.
    EXPECT_EQ(FindAttribute(service, c.name) != nullptr, c.found) << c.name;
  }
}

// Every requested property must match. A property that is missing or null on the value compares as
// the empty string.
TEST_F(PrimeStateTest, PropertyMatching) {
  struct Case {
    Properties props;
    const char* value;  // nullptr: none
  };
  const Case cases[] = {
      {{{"unit", "F"}}, "70.25"},
      {{{"unit", "K"}, {"p", ""}}, "7"},          // a null property reads as ""
      {{{"unit", "C"}, {"absent", ""}}, "21.5"},  // a missing one too
      {{{"unit", "X"}}, nullptr},
      {{{"absent", "x"}}, nullptr},
  };
  for (const Case& c : cases) {
    const StateAttributeValue* v =
        FindAttributeValue(device_.get(), "sensor_temp", "sensor", c.props);
    if (c.value == nullptr) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->value.Text(), c.value);
    }
  }
}

TEST_F(PrimeStateTest, TypedReaders) {
  EXPECT_EQ(*GetStringValue(Kind("str")), "on");
  EXPECT_EQ(
      *GetIntValue(FindAttributeValue(device_.get(), "sensor_temp", "sensor", {{"unit", "K"}})), 7);
  EXPECT_EQ(
      *GetFloatValue(FindAttributeValue(device_.get(), "sensor_temp", "sensor", {{"unit", "C"}})),
      21.5);
  // The value is read without looking at the time stamp, so the unreadable one does not matter
  // here.
  EXPECT_EQ(*GetBoolValue(Kind("badts")), true);
  EXPECT_EQ(*GetStringArrayValue(Kind("strs")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*GetIntArrayValue(Kind("ints")), (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(*GetFloatArrayValue(Kind("floats")), (std::vector<double>{1, 2.5}));
  EXPECT_EQ(*GetBoolArrayValue(Kind("bools")), (std::vector<bool>{true, false}));
  EXPECT_EQ(*GetStringMapValue(Kind("smap")), (std::map<std::string, std::string>{{"a", "x"}}));
  EXPECT_EQ(*GetIntMapValue(Kind("imap")), (std::map<std::string, int64_t>{{"a", 1}}));
  EXPECT_EQ(*GetFloatMapValue(Kind("fmap")), (std::map<std::string, double>{{"a", 0.5}}));
  EXPECT_EQ(*GetBoolMapValue(Kind("bmap")), (std::map<std::string, bool>{{"a", true}}));

  // The reader checks the stored JSON number itself: val_t says int but 1.5 has a fraction, so the
  // read fails with this error text.
  auto frac = GetIntValue(Kind("frac"));
  ASSERT_FALSE(frac.has_value());
  EXPECT_EQ(frac.error().What(),
            "state: failed to unmarshal value: json: cannot unmarshal number 1.5 into int64");
  // A JSON null reads as the zero value of any type, without error.
  EXPECT_EQ(*GetIntValue(Kind("null")), 0);
  EXPECT_EQ(*GetStringValue(Kind("null")), "");
  // A shape mismatch (an array read as a string, a string as a bool, string values as integers)
  // fails instead of coercing.
  EXPECT_FALSE(GetStringValue(Kind("ints")).has_value());
  EXPECT_FALSE(GetBoolValue(Kind("str")).has_value());
  EXPECT_FALSE(GetIntMapValue(Kind("smap")).has_value());
  // A null value pointer gives the zero value and success, the same as a JSON null.
  EXPECT_EQ(*GetIntValue(nullptr), 0);

  Level level;
  ASSERT_TRUE(GetObjectValue(Kind("obj"), level));
  EXPECT_EQ(level.level, 3);
  EXPECT_EQ(level.name, "x");
  // Reading a JSON string into a record fails, and the error names the record type passed to
  // ReadRecord.
  auto not_record = GetObjectValue(Kind("str"), level);
  ASSERT_FALSE(not_record.has_value());
  EXPECT_EQ(not_record.error().What(),
            "state: failed to unmarshal value: json: cannot unmarshal string into Level");
  // A generic map keeps each member as raw JSON, so the number 3 reads back as the text "3".
  std::map<std::string, JsonValue> generic;
  ASSERT_TRUE(GetObjectValue(Kind("obj"), generic));
  EXPECT_EQ(generic.at("level").Text(), "3");
  int64_t untouched = 5;
  // Nothing to read counts as success and leaves the target as it was: 5 stays 5.
  ASSERT_TRUE(GetObjectValue(nullptr, untouched));
  EXPECT_EQ(untouched, 5);
}

TEST_F(PrimeStateTest, Timestamps) {
  auto t = GetTime(Kind("str"));
  ASSERT_TRUE(t.has_value());
  // The Z form is read as UTC.
  EXPECT_EQ(t->UnixSeconds(), 1672628645);
  // Any form that tosk::ParseTime reads.
  auto spaced =
      GetTime(FindAttributeValue(device_.get(), "sensor_temp", "sensor", {{"unit", "F"}}));
  ASSERT_TRUE(spaced.has_value());
  // The fixture time is one second later on the clock but carries +0100, so UTC is one hour
  // earlier: 1672628646 - 3600.
  EXPECT_EQ(spaced->UnixSeconds(), 1672628646 - 3600);
  auto bad = GetTime(Kind("badts"));
  ASSERT_FALSE(bad.has_value());
  // The error embeds the raw text that could not be parsed.
  EXPECT_EQ(bad.error().What(), "state: failed to parse timestamp: yesterday");
  // A null value gives the zero time, not an error.
  EXPECT_TRUE(GetTime(nullptr)->IsZero());
}

// The GetAttribute*Value helpers combine lookup, conversion and time stamp into a value-and-time
// pair and never report an error. The zero time is the only sign that something went wrong.
TEST_F(PrimeStateTest, TypedLookups) {
  const StateDevice* d = device_.get();
  // The three-part name resolves to the "sensor" attribute.
  auto f = GetAttributeFloatValue(d, "sensor_temp", "evt.sensor.report", {{"unit", "C"}});
  EXPECT_EQ(f.value, 21.5);
  EXPECT_EQ(f.timestamp.UnixSeconds(), 1672628645);
  // Nothing found: zero value, zero time.
  auto missing = GetAttributeFloatValue(d, "sensor_temp", "sensor", {{"unit", "X"}});
  EXPECT_EQ(missing.value, 0);
  EXPECT_TRUE(missing.timestamp.IsZero());
  auto none = GetAttributeStringValue(nullptr, "sensor_temp", "kinds", {});
  EXPECT_EQ(none.value, "");
  EXPECT_TRUE(none.timestamp.IsZero());
  // Conversion failed: zero time.
  auto frac = GetAttributeIntValue(d, "sensor_temp", "kinds", {{"k", "frac"}});
  EXPECT_TRUE(frac.timestamp.IsZero());
  // Time stamp unreadable: the value with the zero time.
  auto badts = GetAttributeBoolValue(d, "sensor_temp", "kinds", {{"k", "badts"}});
  EXPECT_TRUE(badts.value);
  EXPECT_TRUE(badts.timestamp.IsZero());
  EXPECT_EQ(GetAttributeStringArrayValue(d, "sensor_temp", "kinds", {{"k", "strs"}}).value,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(GetAttributeIntArrayValue(d, "sensor_temp", "kinds", {{"k", "ints"}}).value,
            (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(GetAttributeFloatArrayValue(d, "sensor_temp", "kinds", {{"k", "floats"}}).value,
            (std::vector<double>{1, 2.5}));
  EXPECT_EQ(GetAttributeBoolArrayValue(d, "sensor_temp", "kinds", {{"k", "bools"}}).value,
            (std::vector<bool>{true, false}));
  EXPECT_EQ(GetAttributeStringMapValue(d, "sensor_temp", "kinds", {{"k", "smap"}}).value.at("a"),
            "x");
  EXPECT_EQ(GetAttributeIntMapValue(d, "sensor_temp", "kinds", {{"k", "imap"}}).value.at("a"), 1);
  EXPECT_EQ(GetAttributeFloatMapValue(d, "sensor_temp", "kinds", {{"k", "fmap"}}).value.at("a"),
            0.5);
  EXPECT_EQ(GetAttributeBoolMapValue(d, "sensor_temp", "kinds", {{"k", "bmap"}}).value.at("a"),
            true);
  std::map<std::string, JsonValue> obj;
  const tosk::Time at = GetAttributeObjectValue(d, "sensor_temp", "kinds", {{"k", "obj"}}, obj);
  EXPECT_EQ(at.UnixSeconds(), 1672628645);
  // Text() of a JSON string keeps its quotes, unlike the bare "3" of a number.
  EXPECT_EQ(obj.at("name").Text(), "\"x\"");
}

// Exercises the property readers on a hand-built value, with no JSON involved.
TEST(PrimeStateAttributeValueTest, PropertyReaders) {
  StateAttributeValue v;
  v.props = {{"int", "-42"},     {"plus", "+7"},
             {"trail", "12abc"}, {"float", "2.5e1"},
             {"bad", "x"},       {"ts", "2023-01-02 03:04:05.5 +0100"},
             {"empty", ""},      {"big", "99999999999999999999"}};
  EXPECT_EQ(v.GetPropertyString("int"), "-42");
  EXPECT_EQ(v.GetPropertyString("absent"), "");
  EXPECT_TRUE(v.HasProperty("int", "-42"));
  // A missing property compares as "", so asking for "" matches it.
  EXPECT_TRUE(v.HasProperty("absent", ""));
  EXPECT_FALSE(v.HasProperty("int", "42"));
  // An empty set of properties matches any value.
  EXPECT_TRUE(v.HasProperties({}));
  EXPECT_TRUE(v.HasProperties({{"int", "-42"}, {"absent", ""}}));
  EXPECT_FALSE(v.HasProperties({{"int", "-42"}, {"bad", "y"}}));
  EXPECT_EQ(v.GetPropertyInteger("int"), -42);
  // A leading plus sign is accepted.
  EXPECT_EQ(v.GetPropertyInteger("plus"), 7);
  // Trailing characters, an exponent form and a value beyond int64 each make the integer read give
  // 0, not a partial number.
  EXPECT_EQ(v.GetPropertyInteger("trail"), 0);
  EXPECT_EQ(v.GetPropertyInteger("float"), 0);
  EXPECT_EQ(v.GetPropertyInteger("big"), 0);
  EXPECT_EQ(v.GetPropertyInteger("absent"), 0);
  // The float reader accepts the exponent form (2.5e1 is 25) and plain integers.
  EXPECT_EQ(v.GetPropertyFloat("float"), 25.0);
  EXPECT_EQ(v.GetPropertyFloat("int"), -42.0);
  EXPECT_EQ(v.GetPropertyFloat("bad"), 0);
  EXPECT_EQ(v.GetPropertyFloat("absent"), 0);
  const tosk::Time ts = v.GetPropertyTimestamp("ts");
  EXPECT_EQ(ts.UnixSeconds(), 1672628645 - 3600);
  // The ".5" fraction survives as 500000000 nanoseconds, and the +0100 offset moves the seconds
  // back one hour.
  EXPECT_EQ(ts.Nanoseconds(), 500000000);
  EXPECT_TRUE(v.GetPropertyTimestamp("bad").IsZero());
  EXPECT_TRUE(v.GetPropertyTimestamp("absent").IsZero());
}

// A member of the wrong JSON kind fails the whole read. The cases are devices as an object, a
// string id, attributes as an object, a numeric property and a numeric time stamp.
TEST(PrimeStateReadTest, WrongKindsFail) {
  const char* cases[] = {
      R"({"devices":{}})",
      R"({"devices":[{"id":"12"}]})",
      R"({"devices":[{"services":[{"attributes":{}}]}]})",
      R"({"devices":[{"services":[{"attributes":[{"values":[{"props":{"a":1}}]}]}]}]})",
      R"({"devices":[{"services":[{"attributes":[{"values":[{"ts":5}]}]}]}]})",
  };
  for (const char* c : cases) {
    State s;
    // A fresh State per case keeps one failed read from affecting the next.
    EXPECT_FALSE(ReadJson(c, s).has_value()) << c;
  }
}

}  // namespace
}  // namespace framework::prime
