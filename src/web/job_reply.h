// The reply form of a web handler's read on a pool reader, bounded by the
// server's room for large replies. Every other job's reply form is
// server::job_reply (server/frame.h), and read_reply (server/readers.h) for
// a short point read. The job is taken by value and must own what it needs;
// bind a lambda to a named variable before passing it (a lambda written
// inside a co_await expression is destroyed twice).
#ifndef TOLVO_WEB_JOB_REPLY_H_
#define TOLVO_WEB_JOB_REPLY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "server/app_state.h"
#include "server/frame.h"
#include "server/http.h"
#include "server/readers.h"
#include "server/reply_room.h"

namespace tolvo::web {

// For a job that only reads: a Result<Response>(store::Store&) reads the
// store on a pool reader in one read transaction (run_read_job); a
// Result<Response>() reads on the pool through readers it leases itself
// (the journal replay of the deleted-items listing). The job runs in a
// JobRoom (reply_room.h): a reply of 1 MiB or more that finds the room
// short gives up (json_reply_within_room); the job then runs again once
// the room it wants is granted, so a reply waiting for room holds nothing.
// A job that can bound its reply from stored sizes takes that room before
// it reads what can be large (JobRoom::reserve), giving up the same way.
// Running again must be harmless: the job writes nothing, or only what it
// would write the same the second time. With cpu, a job that takes nothing
// runs as one of the pool's cpu jobs (run_cpu_job): work that keeps a core
// busy, such as a large listing built from memory. party is whom the room
// is counted against (server/party.h).
template <typename Read>
server::Task<server::Response> read_job_reply(std::shared_ptr<server::AppState> state, Read read, bool cpu = false,
                                              std::string party = {}) {
  std::shared_ptr<server::ReplyRoom::Grant> held;
  for (;;) {
    auto job = [state, read, held, party]() mutable -> Result<std::pair<server::Response, uint64_t>> {
      server::JobRoom room(std::move(held), party);
      Result<server::Response> reply = [&] {
        if constexpr (std::is_invocable_v<Read&, store::Store&>) {
          return server::read_job(*state, read);
        } else {
          return read();
        }
      }();
      if (!reply) return fail(std::move(reply.error()));
      return std::pair<server::Response, uint64_t>(std::move(*reply), room.wanted());
    };
    // Not a conditional expression of two co_awaits: g++ 12 destroys the
    // outcome of such an expression twice.
    Result<std::pair<server::Response, uint64_t>> reply = fail(Error::msg("the job did not run"));
    if (cpu) {
      reply = co_await server::run_cpu_job(state, std::move(job));
    } else {
      reply = co_await server::run_job(state, std::move(job));
    }
    if (!reply) co_return server::internal_error(reply.error());
    if (reply->second == 0) co_return std::move(reply->first);
    uint64_t wanted = reply->second;
    held.reset();
    held = co_await server::reply_room().acquire(wanted, party);
  }
}

// The 200 JSON reply of a record with json_len() and to_json(out), taking
// its room before it is built (JobRoom::for_reply); when the room is short,
// a reply without a body that read_job_reply never sends.
template <typename T>
server::Response json_reply_within_room(const T& record) {
  auto room = server::JobRoom::for_reply(record.json_len());
  if (!room) return server::empty_reply(503);
  std::string body;
  record.to_json(body);
  server::Response r = server::json_reply(200, std::move(body));
  r.room = std::move(*room);
  return r;
}

}  // namespace tolvo::web

#endif  // TOLVO_WEB_JOB_REPLY_H_
