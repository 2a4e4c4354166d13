// The server's shared state, built once by serve and shared by reference
// count among the application, every handler and the background tasks.
#ifndef TOLVO_SERVER_APP_STATE_H_
#define TOLVO_SERVER_APP_STATE_H_

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/id.h"
#include "server/blocking_pool.h"
#include "server/http.h"
#include "server/page_reads.h"
#include "server/spool.h"
#include "server/watch.h"
#include "util/clock.h"

namespace tolvo::store {
class Repo;
}

namespace tolvo::server {

struct AppState;
class Readers;

// Former folder name to current name.
using FormerNames = std::map<std::string, std::string>;

// Told of a folder renamed through the API, after the store and the former
// names have moved: moves what its owner keeps in memory under the folder's
// name. Called holding AppState::naming and no other lock; takes its own.
using RenameObserver = std::function<void(AppState& state, std::string_view old_name, std::string_view new_name)>;

// The session cookie's branch of authentication, for a request without a
// usable `authorization` header: the credential the request's cookie
// carries, or the reply that refuses the request (auth.h).
using SessionVerifier =
    std::function<std::expected<protocol::Hash, Response>(const AppState& state, const Request& request)>;

struct AppState {
  // The opened data directory, its lock held for the life of the process.
  std::shared_ptr<store::Repo> repo;
  // The read-only connections to the repository's database of the I/O
  // threads and of the pool's reads (readers.h); none in a state built
  // without build_state, whose reads all go to the writer. Declared after
  // repo: closed before the writer is.
  std::shared_ptr<Readers> readers;
  // The public base address of link replies, normalized; none when not set.
  std::optional<std::string> link_url;
  // Advanced by one after every commit answer of the sync API and every
  // successful web change; long polls and the deleted-items task wait on it.
  WatchSender<uint64_t> commits{0};
  // Turns true once, when a shutdown signal arrives.
  WatchSender<bool> stopping{false};
  // The changes pages that waiting long polls read, shared among them.
  PageReads page_reads;
  // Read by the former-name layer under the shared side, written by a
  // folder rename under the exclusive side.
  mutable std::shared_mutex former_names_lock;
  FormerNames former_names;
  // Held while a folder is created or renamed through the API, before the
  // store mutex.
  std::mutex naming;
  // Where large request bodies and the replies of slow readers wait
  // (spool.h), in the data directory; none in a state built without
  // build_state or without a repository: they wait in memory.
  std::shared_ptr<Spool> spool;
  // Where the handlers' store and file work runs.
  std::shared_ptr<BlockingPool> blocking;
  // What every handler reads the time from.
  const Clock* clock = &Clock::system();

  // Registered at start-up, before the state is shared; only read after.
  // Called in order by every folder rename through the API.
  std::vector<RenameObserver> rename_observers;
  // None: a request without a bearer token gets 401 "missing or wrong
  // token".
  SessionVerifier session_verifier;
  // The web's own state, owned by the web library (which alone knows its
  // type); empty until the web's first start step makes it.
  std::any web;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_APP_STATE_H_
