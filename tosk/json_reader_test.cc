#include "tosk/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tosk {
namespace {

// Reads {"name": <string>, "n": <int>}.
struct Record {
  std::string name;
  int64_t n = 0;
};

Result<Record> Decode(std::string_view json) {
  Record r;
  Status st = DecodeJson(json, [&](simdjson::ondemand::document& doc) -> Status {
    std::string_view s;
    if (auto err = doc["name"].get_string().get(s); err) return Fail(JsonError(err));
    r.name = s;
    if (auto err = doc["n"].get_int64().get(r.n); err) return Fail(JsonError(err));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return r;
}

TEST(JsonReaderTest, InvalidUtf8IsReadAsReplacementCharacters) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // the name read
  };
  const Case cases[] = {
      {"valid text unchanged",
       "{\"name\":\"K\xc3\xbc"
       "che \\u20ac\",\"n\":7}",
       "K\xc3\xbc"
       "che \xe2\x82\xac"},
      {"Latin-1",
       "{\"name\":\"K\xfc"
       "che\",\"n\":7}",
       "K\uFFFDche"},
      {"cut sequence before a quote", "{\"name\":\"\xe2\x82\",\"n\":7}", "\uFFFD\uFFFD"},
      {"in a member not read", "{\"x\":[\"\xff\"],\"name\":\"a\",\"n\":7}", "a"},
      {"in a key", "{\"\xc0\x80\":1,\"name\":\"a\",\"n\":7}", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(c.json);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->name, c.want);
    EXPECT_EQ(r->n, 7);
  }

  // Malformed text stays malformed once repaired.
  for (const std::string& json : {std::string("{\"name\":\"\xfc\""), std::string("\xfc"),
                                  std::string("{\"name\":\xfc,\"n\":7}")}) {
    SCOPED_TRACE(json);
    auto r = Decode(json);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().What(), JsonError(simdjson::UTF8_ERROR).What());
  }
}

// Each thread that reads JSON (the network thread, every router worker) has a
// parser of its own. It keeps its buffers for the texts that come every day,
// and lets go of those grown for a rare large one: kept at a megabyte each,
// they were most of the service's memory after a flood of large messages.
TEST(JsonReaderTest, TheThreadsParserLetsGoOfBuffersGrownForALargeText) {
  // The capacity of a new thread's parser after it has read one text of `bytes`.
  auto capacity_after = [](std::size_t bytes) {
    std::size_t capacity = 0;
    std::thread([&] {
      const std::string json =
          "{\"name\":\"" + std::string(bytes - 17, 'a') + "\",\"n\":7}";  // `bytes` long
      auto r = Decode(json);
      EXPECT_TRUE(r.has_value());
      BorrowedParser parser;
      capacity = (*parser).capacity();
    }).join();
    return capacity;
  };
  EXPECT_GE(capacity_after(8 * 1024), 8u * 1024);  // kept: the next text reuses it
  EXPECT_GE(capacity_after(200 * 1024), 200u * 1024);
  EXPECT_EQ(capacity_after(300 * 1024), 0u);
  EXPECT_EQ(capacity_after(900 * 1024), 0u);
}

}  // namespace
}  // namespace tosk
