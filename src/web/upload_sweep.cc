/*
 * Waits on a waker subscribed to the stopping flag until each interval has passed, then runs the
 * registry's sweep on the blocking pool and awaits it before the next wait begins.
 */
#include "web/upload_sweep.h"

#include <boost/asio/this_coro.hpp>

#include "server/frame.h"
#include "server/watch.h"
#include "web/uploads.h"
#include "web/web_state.h"

namespace tolvo::web {

boost::asio::awaitable<void> upload_sweep_task(std::shared_ptr<server::AppState> state,
                                               std::chrono::steady_clock::duration interval) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto waker = std::make_shared<server::Waker>(executor);
  auto stopping = state->stopping.subscribe(waker);
  for (;;) {
    const auto due = std::chrono::steady_clock::now() + interval;
    for (;;) {
      // Checked before every wait, so a stop sent during a wait ends the task without another
      // sweep.
      if (stopping.borrow_and_update()) co_return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= due) break;
      co_await waker->wait(due - now);
    }
    // A null registry makes the job a no-op.
    auto job = [registry = web_state(*state).uploads]() -> Status {
      if (registry) registry->sweep();
      return {};
    };
    // The pool only fails a job when it shuts down, after the stopping flag.
    (void)co_await server::run_job(state, std::move(job));
  }
}

}  // namespace tolvo::web
