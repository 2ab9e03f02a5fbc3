/*
 * Tests ReadMembers, which matches the members of a JSON object to the keys of a FieldTable, and
 * IsJsonNumberLiteral. SampleFields records each ReadField and ResetField call in its log.
 * ReadSample parses a text through DecodeJson, runs ReadMembers under the given MemberRules and
 * reduces the result to an Outcome: the final field values, the error text and the joined log. The
 * cases compare that Outcome under both duplicate rules and both unread-member settings. They also
 * check nesting depth, a table of forty fields and number syntax.
 */
#include "tosk/json_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tosk/json_reader.h"

namespace tosk {
namespace {

namespace od = simdjson::ondemand;

// Two fields, "name" (a string) and "size" (an integer), that note every read
// and reset, so that a case can tell which members were read.
class SampleFields final : public FieldTable {
 public:
  // The starting values differ from what ResetField leaves ("" and 0), so an Outcome shows whether
  // a field was untouched, reset, or reset and then read again.
  std::string name = "initial";
  int64_t size = 5;
  std::vector<std::string> log;

  size_t FieldCount() const override { return 2; }
  std::string_view FieldKey(size_t index) const override { return index == 0 ? "name" : "size"; }
  // On a value of the wrong type the failure is logged ("name!" or "size!") before Fail, so the
  // log shows failed reads as well as successful ones.
  Status ReadField(size_t index, od::value value) override {
    if (index == 0) {
      std::string_view s;
      if (value.get_string().get(s) != simdjson::SUCCESS) {
        log.push_back("name!");
        return Fail("bad name");
      }
      name.assign(s);
      log.push_back("name=" + name);
      return Ok();
    }
    int64_t n = 0;
    if (value.get_int64().get(n) != simdjson::SUCCESS) {
      log.push_back("size!");
      return Fail("bad size");
    }
    size = n;
    log.push_back("size=" + std::to_string(n));
    return Ok();
  }
  void ResetField(size_t index) override {
    if (index == 0) {
      name.clear();
    } else {
      size = 0;
    }
    log.push_back(index == 0 ? "name reset" : "size reset");
  }
};

struct Outcome {
  std::string name;
  int64_t size;
  std::string error;  // empty for success
  std::string log;    // the reads and resets, space-separated
};

// The SampleFields object is created fresh on each call, so the fields and the log start from the
// values above every time.
Outcome ReadSample(std::string_view json, MemberRules rules) {
  SampleFields fields;
  Status st = DecodeJson(json, [&](od::document& doc) -> Status {
    od::object obj;
    if (auto err = doc.get_object().get(obj); err) return Fail(JsonError(err));
    return ReadMembers(obj, fields, rules);
  });
  std::string log;
  for (const auto& entry : fields.log) log += (log.empty() ? "" : " ") + entry;
  // Status converts to true on success, which gives an empty error string. Otherwise the error's
  // What() text is taken, for example "bad size".
  return {fields.name, fields.size, st ? "" : st.error().What(), log};
}

void ExpectOutcome(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.log, want.log);
}

// Each constant sets two things at once: kFirst skips unread members, and kLast checks them. So
// the last_wins column below also reports errors from members that are not read.
constexpr MemberRules kFirst{DuplicateKeys::kFirstWins, UnreadMembers::kSkip};
constexpr MemberRules kLast{DuplicateKeys::kLastWins, UnreadMembers::kCheck};

// The same texts under both duplicate rules.
TEST(ReadMembersTest, DuplicateRules) {
  struct Case {
    const char* what;
    const char* json;
    Outcome first_wins;
    Outcome last_wins;
  };
  // Trace of "a failed folded member replaced by an exact one" under first wins. "Size" fails
  // ("size!") but no error is returned. Size is reset twice, then the exact "size" reads 3, so the
  // outcome has size 3 and no error. Under last wins the same failure is returned at once, and
  // size keeps 5.
  const Case cases[] = {
      {"exact keys",
       R"({"name":"a","size":1})",
       {"a", 1, "", "name=a size=1"},
       {"a", 1, "", "name=a size=1"}},
      {"two exact keys",
       R"({"name":"a","name":"b"})",
       {"a", 5, "", "name=a"},
       {"b", 5, "", "name=a name=b"}},
      {"a later exact duplicate is not even read",
       R"({"size":1,"size":"x"})",
       {"initial", 1, "", "size=1"},
       {"initial", 1, "bad size", "size=1 size!"}},
      {"an earlier exact duplicate fails at once",
       R"({"size":"x","size":2})",
       {"initial", 5, "bad size", "size!"},
       {"initial", 5, "bad size", "size!"}},
      {"two folded keys",
       R"({"Name":"a","NAME":"b"})",
       {"a", 5, "", "name=a"},
       {"b", 5, "", "name=a name=b"}},
      {"exact after folded",
       R"({"NAME":"folded","name":"exact"})",
       {"exact", 5, "", "name=folded name reset name=exact"},
       {"exact", 5, "", "name=folded name=exact"}},
      {"folded after exact",
       R"({"name":"exact","NAME":"folded"})",
       {"exact", 5, "", "name=exact"},
       {"exact", 5, "", "name=exact"}},
      {"a failed folded member replaced by an exact one",
       R"({"Size":"x","size":3})",
       {"initial", 3, "", "size! size reset size reset size=3"},
       {"initial", 5, "bad size", "size!"}},
      {"a failed folded member without an exact one",
       R"({"Size":"x","name":"a"})",
       {"a", 0, "bad size", "size! size reset name=a"},
       {"initial", 5, "bad size", "size!"}},
      {"the earliest of pending failures",
       R"({"Size":"x","Name":1})",
       {"", 0, "bad size", "size! size reset name! name reset"},
       {"initial", 5, "bad size", "size!"}},
      {"unknown members",
       R"({"other":{"name":"x"},"names":"y","siz":[1]})",
       {"initial", 5, "", ""},
       {"initial", 5, "", ""}},
      {"escaped key", R"({"n\u0061me":"e"})", {"e", 5, "", "name=e"}, {"e", 5, "", "name=e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      SCOPED_TRACE("first wins");
      ExpectOutcome(ReadSample(c.json, kFirst), c.first_wins);
    }
    {
      SCOPED_TRACE("last wins");
      ExpectOutcome(ReadSample(c.json, kLast), c.last_wins);
    }
  }
}

// Members nobody reads are looked into only when asked to.
TEST(ReadMembersTest, UnreadMembers) {
  struct Case {
    const char* json;
    std::string checked_error;  // empty: any error
  };
  // Each text puts a malformed value only in a member that no field reads. Skipping must therefore
  // succeed, and checking must fail.
  const Case cases[] = {
      {R"({"other":01,"name":"a"})", "json: invalid number literal"},
      {R"({"other":[1,{"x":-}],"name":"a"})", "json: invalid number literal"},
      {R"({"other":tru,"name":"a"})", ""},  // simdjson's own text
      // A folded duplicate that is passed over is unread too.
      {R"({"name":"a","NAME":1.})", "json: invalid number literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Outcome skipped = ReadSample(c.json, {DuplicateKeys::kFirstWins, UnreadMembers::kSkip});
    const Outcome checked = ReadSample(c.json, {DuplicateKeys::kFirstWins, UnreadMembers::kCheck});
    EXPECT_EQ(skipped.error, "");
    EXPECT_NE(checked.error, "");
    // An empty checked_error accepts any non-empty error, for text whose message comes from
    // simdjson rather than from this code.
    if (!c.checked_error.empty()) {
      EXPECT_EQ(checked.error, c.checked_error);
    }
  }
}

// "other" is not a field, so its brackets are walked only under kCheck, which kLast uses.
TEST(ReadMembersTest, CheckedNestingIsBounded) {
  auto nested = [](int depth) {
    return R"({"other":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // 256 brackets pass and 257 fail with simdjson's depth error. kFirst skips the member, so the
  // same 257 brackets pass.
  EXPECT_EQ(ReadSample(nested(256), kLast).error, "");
  EXPECT_EQ(ReadSample(nested(257), kLast).error, "json: exceeded max depth");
  EXPECT_EQ(ReadSample(nested(257), kFirst).error, "");
}

// Records with more fields than fit on the stack.
class ManyFields final : public FieldTable {
 public:
  std::vector<std::string> keys;
  std::vector<int64_t> values;
  size_t FieldCount() const override { return keys.size(); }
  std::string_view FieldKey(size_t index) const override { return keys[index]; }
  Status ReadField(size_t index, od::value value) override {
    if (value.get_int64().get(values[index]) != simdjson::SUCCESS) return Fail("bad");
    return Ok();
  }
  void ResetField(size_t index) override { values[index] = 0; }
};

TEST(ReadMembersTest, ManyFields) {
  ManyFields fields;
  for (int i = 0; i < 40; ++i) fields.keys.push_back("f" + std::to_string(i));
  // The value -1 marks a field that was never read or reset, since ResetField writes 0.
  fields.values.assign(40, -1);
  // With default rules, the exact duplicate "f39" keeps its first value 1. The folded "F38" is
  // replaced by the exact "f38" (4). f1 appears in no key, so it must stay -1.
  Status st =
      DecodeJson(R"({"f39":1,"f39":2,"F38":3,"f38":4,"f0":5})", [&](od::document& doc) -> Status {
        od::object obj;
        if (auto err = doc.get_object().get(obj); err) {
          return Fail(JsonError(err));
        }
        return ReadMembers(obj, fields);
      });
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(fields.values[39], 1);
  EXPECT_EQ(fields.values[38], 4);
  EXPECT_EQ(fields.values[0], 5);
  EXPECT_EQ(fields.values[1], -1);
}

TEST(ReadMembersTest, NumberLiterals) {
  struct Case {
    const char* text;
    bool number;
    bool integer;
  };
  const Case cases[] = {
      {"0", true, true},        {"-12", true, true},  {"1.5", true, false}, {"1e3", true, false},
      {"-0.5E-2", true, false}, {"01", false, false}, {"1.", false, false}, {".5", false, false},
      {"+1", false, false},     {"1e", false, false}, {"-", false, false},  {"", false, false},
      {"1x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool integer = false;
    // integer is compared only for texts that are numbers. For non-numbers, what it is set to is
    // not checked.
    EXPECT_EQ(IsJsonNumberLiteral(c.text, integer), c.number);
    if (c.number) {
      EXPECT_EQ(integer, c.integer);
    }
  }
}

}  // namespace
}  // namespace tosk
