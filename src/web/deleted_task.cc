#include "web/deleted_task.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "server/frame.h"
#include "server/watch.h"
#include "web/deleted_api.h"
#include "web/deleted_index.h"

namespace tolvo::web {

namespace {

void write_stderr(const std::string& line) { (void)std::fwrite(line.data(), 1, line.size(), stderr); }

}  // namespace

server::Task<void> deleted_index_task(std::shared_ptr<server::AppState> state) {
  auto waker = std::make_shared<server::Waker>(co_await boost::asio::this_coro::executor);
  auto commits = state->commits.subscribe(waker);
  auto stopping = state->stopping.subscribe(waker);
  bool first = true;
  for (;;) {
    // The job's own error apart from one of the pool (a job that never ran
    // or threw).
    auto job = [state, first]() -> Result<std::optional<Error>> {
      auto st = refresh_deleted_indexes(deleted_indexes(*state), first, folder_heads_on_readers(*state),
                                        journal_pages_on_readers(*state));
      if (!st) return std::optional<Error>(std::move(st.error()));
      return std::optional<Error>();
    };
    auto done = co_await server::run_job(state, std::move(job));
    if (!done) {
      write_stderr("error: the index of what is deleted: " + done.error().fmt() + "\n");
    } else if (*done) {
      write_stderr("error: " + (*done)->fmt() + "\n");
    }
    first = false;
    // Ends once the server stops, so that the task does not outlive the
    // state it holds while it waits for a commit that never comes.
    for (;;) {
      if (stopping.borrow_and_update()) co_return;
      if (commits.has_changed()) {
        commits.borrow_and_update();
        break;
      }
      if (commits.sender_gone()) co_return;
      co_await waker->wait(std::nullopt);
    }
  }
}

}  // namespace tolvo::web
