// StatusAnswer: the status report's JSON text kept ready between queries.
//
// Json() gives the text StatusReportJson would write for the store's things
// at that moment, byte for byte, without writing it again while nothing
// changed: the answer is kept with the list it was made from and the status
// epoch (ThingState::StatusEpoch) it was made at. When only statuses changed,
// the next Json() writes the entries of the things whose status changed and
// copies the others from the kept text; when the list changed (a new
// snapshot from the store), it writes the whole text.
//
// The text handed out is shared and never changed: a message may carry it
// (tosk::RawJson::shared) while later queries get a newer one. What is kept
// is the newest text, the snapshot of the list and, per thing, the status it
// was written with and where its entry lies.
//
// Thread safety: Json() may be called from any number of threads at once;
// one of them brings the text up to date while the others wait for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/internal/vardel/model.h"
#include "src/internal/vardel/store.h"
#include "src/internal/vardel/thing_index.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace vardel {

class StatusAnswer {
 public:
  // An answer over `store` (not null), made on the first Json().
  explicit StatusAnswer(std::shared_ptr<Store> store);

  StatusAnswer(const StatusAnswer&) = delete;
  StatusAnswer& operator=(const StatusAnswer&) = delete;

  // The status report's text now ("[]" when no thing has a status). Never
  // null; never fails.
  std::shared_ptr<const std::string> Json();

 private:
  // One thing of the kept list: the status its entry was written with (null:
  // no entry) and the entry's place in text_.
  struct Entry {
    std::shared_ptr<const ThingStatus> status;
    size_t begin = 0;
    size_t size = 0;
  };

  void Update(std::shared_ptr<const ThingIndex> index, uint64_t epoch) VARDEL_REQUIRES(mu_);

  const std::shared_ptr<Store> store_;
  tosk::Mutex mu_;
  std::shared_ptr<const ThingIndex> index_ VARDEL_GUARDED_BY(mu_);  // null before the first
  uint64_t epoch_ VARDEL_GUARDED_BY(mu_) = 0;
  std::vector<Entry> entries_ VARDEL_GUARDED_BY(mu_);  // one per thing of index_, in order
  std::shared_ptr<const std::string> text_ VARDEL_GUARDED_BY(mu_);
};

}  // namespace vardel
