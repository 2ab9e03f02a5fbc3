/*
 * Connects the health Book to the application. It provides a router route that answers history
 * queries, a periodic task that saves when something changed, and a service whose Stop saves once
 * more. Save failures are logged and never propagated, so neither the task nor shutdown is
 * interrupted by them.
 */
#include "src/internal/health/routing.h"

#include <optional>
#include <string>
#include <utility>

#include "src/internal/health/history_query.h"
#include "src/internal/vardel/routing.h"
#include "tosk/log.h"
#include "tosk/message.h"

namespace vardel::health {

namespace {

void LogSaveError(const tosk::Error& e) {
  tosk::log::Error("health: failed to save the history", {tosk::log::Err(e)});
}

class BookService final : public framework::root::Service {
 public:
  explicit BookService(std::shared_ptr<Book> book) : book_(std::move(book)) {}
  tosk::Status Start() override { return tosk::Ok(); }
  // Stop calls Save rather than SaveIfChanged and always returns Ok, so shutdown goes on even when
  // writing fails.
  tosk::Status Stop() override {
    if (auto s = book_->Save(); !s) LogSaveError(s.error());
    return tosk::Ok();
  }

 private:
  std::shared_ptr<Book> book_;
};

}  // namespace

framework::router::Route RouteHistoryQuery(std::shared_ptr<Book> book,
                                           std::shared_ptr<Store> store) {
  auto process = [book = std::move(book), store = std::move(store)](
                     const tosk::Message& request) -> framework::router::ProcessResult {
    const tosk::ToskMessage& m = *request.payload;
    // The value type is checked before parsing, so a non-object value gets the same error text as
    // a malformed object.
    if (m.ValueType() != "object") return tosk::Fail(tosk::Error(kHistoryValueError));
    auto thing_id = ParseHistoryQuery(m.GetRawObjectValue());
    if (!thing_id) return tosk::Fail(thing_id.error());
    // The device list is read from the store on every request, so the report covers the things
    // present now. An unknown thing id fails inside the book.
    auto json = book->HistoryJson(store->IndexedThings()->Things(), *thing_id);
    if (!json) return tosk::Fail(json.error());
    // Passing the request payload makes the reply a response to it, which supplies the correlation
    // id and the reply address.
    return tosk::NewObjectMessage(kHistoryReportType, std::string(kServiceName),
                                  tosk::RawJson{std::move(*json)}, std::nullopt, std::nullopt,
                                  request.payload.get());
  };
  return framework::router::Route{.type = kHistoryQueryType,
                                  .service = std::string(kServiceName),
                                  .process = std::move(process)};
}

framework::task::Task TaskSaveHistory(std::shared_ptr<Book> book, std::chrono::nanoseconds period) {
  return framework::task::New(
      [book = std::move(book)] {
        // Only SaveIfChanged is called here, so a period with no change writes nothing.
        if (auto s = book->SaveIfChanged(); !s) LogSaveError(s.error());
      },
      period);
}

std::shared_ptr<framework::root::Service> NewBookService(std::shared_ptr<Book> book) {
  return std::make_shared<BookService>(std::move(book));
}

}  // namespace vardel::health
