/*
 * Tests State against a temporary directory through a counting file system. The counting file
 * system counts saves and can be made to fail them. The tests check that a missing file loads as
 * empty and that writes happen only on real changes. They also check which records load from odd
 * or broken files and from the backup, that Reset removes both files but keeps memory, and that a
 * failed save is retried.
 */
#include "src/internal/vardel/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/internal/vardel/testing/counting_fs.h"
#include "testing/temp_dir.h"

namespace vardel {
namespace {

using testing::CountingFs;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds a list of new shared records from plain values.
AdapterCapabilities Caps(std::initializer_list<AdapterCapability> list) {
  AdapterCapabilities out;
  for (const auto& c : list) out.push_back(std::make_shared<const AdapterCapability>(c));
  return out;
}

// Compares lists by value, since every read hands out new records.
std::vector<AdapterCapability> Values(const AdapterCapabilities& caps) {
  std::vector<AdapterCapability> out;
  for (const auto& c : caps) out.push_back(*c);
  return out;
}

class StateTest : public ::testing::Test {
 protected:
  // A failed load yields null, so ASSERT_TRUE(state) in each test stops there.
  std::shared_ptr<State> Open() {
    auto state = NewState(dir_.Path(), {.fs = fs_});
    EXPECT_TRUE(state.has_value()) << state.error().What();
    return state.value_or(nullptr);
  }

  tosk::TempDir dir_;
  std::shared_ptr<CountingFs> fs_ = std::make_shared<CountingFs>();
};

TEST_F(StateTest, MissingFileIsEmptyAndNotWritten) {
  auto state = Open();
  ASSERT_TRUE(state);
  EXPECT_THAT(state->GetAdapterCapabilities(), IsEmpty());
  EXPECT_FALSE(dir_.Exists("monitor.json"));
  // An empty list equals the absent one: nothing to write.
  ASSERT_TRUE(state->UpdateAdapterCapabilities({}).has_value());
  // An empty list equals the absent one, so no save happens.
  EXPECT_EQ(fs_->Saves(), 0);
}

TEST_F(StateTest, SavesOnlyOnChange) {
  auto state = Open();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->UpdateAdapterCapabilities(Caps({{"zw", true, false}, {"zigbee", false, true}}))
                  .has_value());
  EXPECT_EQ(fs_->Saves(), 1);
  EXPECT_EQ(dir_.ReadFile("monitor.json"),
            "{\n"
            "\t\"adapter_capabilities\": [\n"
            "\t\t{\n"
            "\t\t\t\"name\": \"zw\",\n"
            "\t\t\t\"aggregated_report\": true,\n"
            "\t\t\t\"async_report\": false\n"
            "\t\t},\n"
            "\t\t{\n"
            "\t\t\t\"name\": \"zigbee\",\n"
            "\t\t\t\"aggregated_report\": false,\n"
            "\t\t\t\"async_report\": true\n"
            "\t\t}\n"
            "\t]\n"
            "}");

  // The same records in another order: no change.
  ASSERT_TRUE(state->UpdateAdapterCapabilities(Caps({{"zigbee", false, true}, {"zw", true, false}}))
                  .has_value());
  // The same records in another order still count as no change, so the count stays at one.
  EXPECT_EQ(fs_->Saves(), 1);

  struct Step {
    const char* name;
    AdapterCapabilities caps;
  };
  // Each step differs from the one before it. One is a flag, one the size, one a name at equal
  // size, and one an added adapter.
  const Step changes[] = {
      {"flag set", Caps({{"zw", true, true}, {"zigbee", false, true}})},
      {"adapter gone", Caps({{"zw", true, true}})},
      {"adapter renamed", Caps({{"zw2", true, true}})},
      {"adapter added", Caps({{"zw2", true, true}, {"ble", false, false}})},
      {"emptied", Caps({})},
  };
  int saves = 1;
  for (const Step& s : changes) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(state->UpdateAdapterCapabilities(s.caps).has_value());
    // Each change costs exactly one save. After five steps the count is six.
    EXPECT_EQ(fs_->Saves(), ++saves);
    EXPECT_EQ(Values(state->GetAdapterCapabilities()), Values(s.caps));
  }
  // The emptied list is saved as [] and not as null.
  EXPECT_EQ(dir_.ReadFile("monitor.json"), "{\n\t\"adapter_capabilities\": []\n}");
}

TEST_F(StateTest, LoadsWhatWasSaved) {
  ASSERT_TRUE(dir_.WriteFile("monitor.json", R"({"adapter_capabilities": [
      null, {"name": "zw", "aggregated_report": true}, {"NAME": "ble", "Async_Report": true}]})"));
  auto state = Open();
  ASSERT_TRUE(state);
  EXPECT_EQ(Values(state->GetAdapterCapabilities()),
            (std::vector<AdapterCapability>{{"zw", true, false}, {"ble", false, true}}));
  // The copies are new records.
  EXPECT_NE(state->GetAdapterCapabilities()[0], state->GetAdapterCapabilities()[0]);
}

TEST_F(StateTest, LoadFailures) {
  // A number where a name should be fails the load. The error comes out with the storage's prefix.
  ASSERT_TRUE(dir_.WriteFile("monitor.json", R"({"adapter_capabilities": [{"name": 5}]})"));
  auto state = NewState(dir_.Path(), {.fs = fs_});
  ASSERT_FALSE(state.has_value());
  EXPECT_THAT(state.error().What(), HasSubstr("storage: "));

  // A good backup stands in for a broken data file.
  ASSERT_TRUE(dir_.WriteFile(
      "monitor.json.bak", R"({"adapter_capabilities": [{"name": "zw", "async_report": true}]})"));
  // With only the data file broken, the load succeeds from monitor.json.bak.
  auto from_backup = NewState(dir_.Path(), {.fs = fs_});
  ASSERT_TRUE(from_backup.has_value()) << from_backup.error().What();
  EXPECT_EQ(Values((*from_backup)->GetAdapterCapabilities()),
            (std::vector<AdapterCapability>{{"zw", false, true}}));
}

TEST_F(StateTest, ResetRemovesFilesAndKeepsMemory) {
  auto state = Open();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->UpdateAdapterCapabilities(Caps({{"zw", true, false}})).has_value());
  // A second save is needed before the test can check for the backup file as well as the data
  // file.
  ASSERT_TRUE(state->UpdateAdapterCapabilities(Caps({{"zw", true, true}})).has_value());
  ASSERT_TRUE(dir_.Exists("monitor.json"));
  ASSERT_TRUE(dir_.Exists("monitor.json.bak"));

  ASSERT_TRUE(state->Reset().has_value());
  EXPECT_FALSE(dir_.Exists("monitor.json"));
  EXPECT_FALSE(dir_.Exists("monitor.json.bak"));
  // The list in memory still holds the last update after the files are gone.
  EXPECT_EQ(Values(state->GetAdapterCapabilities()),
            (std::vector<AdapterCapability>{{"zw", true, true}}));
}

TEST_F(StateTest, FailedSaveIsRetriedByTheNextUpdate) {
  auto state = Open();
  ASSERT_TRUE(state);
  fs_->FailSaves(true);
  auto failed = state->UpdateAdapterCapabilities(Caps({{"zw", true, false}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().What(), HasSubstr("no space left on device"));
  EXPECT_FALSE(dir_.Exists("monitor.json"));
  // The list is held in memory all the same.
  EXPECT_EQ(Values(state->GetAdapterCapabilities()),
            (std::vector<AdapterCapability>{{"zw", true, false}}));

  fs_->FailSaves(false);
  // Same list as before, but the earlier failure forces a save. The count of two includes the
  // failed attempt.
  ASSERT_TRUE(state->UpdateAdapterCapabilities(Caps({{"zw", true, false}})).has_value());
  EXPECT_EQ(fs_->Saves(), 2);
  EXPECT_TRUE(dir_.Exists("monitor.json"));
  ASSERT_TRUE(state->UpdateAdapterCapabilities(Caps({{"zw", true, false}})).has_value());
  // The successful save cleared the failure, so an unchanged list is not written again.
  EXPECT_EQ(fs_->Saves(), 2);

  // A fresh State reads back exactly what the retried save wrote.
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(Values(reopened->GetAdapterCapabilities()),
            (std::vector<AdapterCapability>{{"zw", true, false}}));
}

}  // namespace
}  // namespace vardel
