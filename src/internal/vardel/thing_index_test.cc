#include "src/internal/vardel/thing_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vardel {
namespace {

std::shared_ptr<const Thing> T(std::string id, std::string adapter, std::string address) {
  return std::make_shared<const Thing>(std::move(id), std::move(address),
                                       std::vector<std::string>{"1"}, std::move(adapter),
                                       "service");
}

// The index answers every lookup as the list search does: the first thing
// of the key in list order, keys compared whole (adapter and address apart).
TEST(ThingIndexTest, FindsWhatTheListSearchFinds) {
  const Things things{
      nullptr,
      T("1", "zw", "12"),
      T("2", "zigbee", "12"),  // same address, other adapter
      T("3", "zw", "12"),      // same key as thing 1: never found
      T("4", "zw1", "2"),      // "zw"+"12" and "zw1"+"2" read alike when joined
      T("5", "zw", ""),        // empty address
      T("6", "", "7"),         // empty adapter name
      T("7", "ZW", "12"),      // names are compared byte for byte
      nullptr,
      T("8", "zw", "12 "),
  };
  const ThingIndex index(things);

  struct Probe {
    std::string adapter, address;
    const char* want;  // thing id, or nullptr for none
  };
  const Probe probes[] = {
      {"zw", "12", "1"},         {"zigbee", "12", "2"}, {"zw1", "2", "4"},
      {"zw", "", "5"},           {"", "7", "6"},        {"ZW", "12", "7"},
      {"zw", "12 ", "8"},        {"zw", "1", nullptr},  {"z", "w12", nullptr},
      {"zw12", "", nullptr},     {"", "zw12", nullptr}, {"", "", nullptr},
      {"zigbee", "13", nullptr}, {"Zw", "12", nullptr},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.adapter + "/" + p.address);
    const auto found = index.GetByAddress(p.adapter, p.address);
    EXPECT_EQ(found, things.GetByAddress(p.adapter, p.address));
    if (p.want == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->ThingID(), p.want);
    }
  }
  // The list is kept as given, nulls included.
  EXPECT_EQ(index.Things(), things);
}

TEST(ThingIndexTest, EmptyIndexFindsNothing) {
  const ThingIndex empty;
  EXPECT_TRUE(empty.Things().empty());
  EXPECT_EQ(empty.GetByAddress("zw", "12"), nullptr);
  const ThingIndex nulls(Things{nullptr, nullptr});
  EXPECT_EQ(nulls.GetByAddress("", ""), nullptr);
}

// A large list: every thing is found by its own key, and the found object
// is the list's (the one that carries the state), not a copy.
TEST(ThingIndexTest, EveryThingOfALargeListIsFoundAsItself) {
  Things::List list;
  for (int i = 0; i < 3000; ++i) {
    list.push_back(T(std::to_string(i), i % 3 == 0 ? "zigbee" : "zw", std::to_string(i / 2)));
  }
  const Things things(std::move(list));
  const ThingIndex index(things);
  for (const auto& t : things) {
    const auto found = index.GetByAddress(t->AdapterName(), t->ThingAddress());
    EXPECT_EQ(found, things.GetByAddress(t->AdapterName(), t->ThingAddress()))
        << t->AdapterName() << "/" << t->ThingAddress();
  }
  EXPECT_EQ(index.GetByAddress("zw", "1500"), nullptr);
}

}  // namespace
}  // namespace vardel
