// A file system for the state tests: the operating system's, counting the
// saves of monitor.json and failing them on request.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "framework/storage/file_system.h"

namespace vardel::testing {

class CountingFs final : public framework::storage::OsFileSystem {
 public:
  CountingFs() : OsFileSystem(false) {}

  // Saves of the data file so far (successful or not).
  int Saves() const { return saves_.load(); }
  // Makes every later save fail until called with false.
  void FailSaves(bool fail) { fail_ = fail; }

  tosk::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    if (path.ends_with("monitor.json.tmp")) {
      ++saves_;
      if (fail_) return tosk::Fail("write " + path + ": no space left on device");
    }
    return OsFileSystem::WriteFile(path, data, mode);
  }

 private:
  std::atomic<int> saves_{0};
  std::atomic<bool> fail_{false};
};

}  // namespace vardel::testing
