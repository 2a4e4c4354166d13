// The server's shared state, built once by serve and shared by reference
// count among the application, every handler and the background tasks.
#ifndef TOLVO_SERVER_APP_STATE_H_
#define TOLVO_SERVER_APP_STATE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "server/blocking_pool.h"
#include "server/page_reads.h"
#include "server/watch.h"

namespace tolvo::store {
class Repo;
}

namespace tolvo::web {
class UploadRegistry;
class DeletedIndexes;
}

namespace tolvo::server {

// Filled in by the parts of the server that own them.
class WebSession;

// Former folder name to current name.
using FormerNames = std::map<std::string, std::string>;

struct AppState {
  // The opened data directory, its lock held for the life of the process.
  std::shared_ptr<store::Repo> repo;
  // Resumable uploads in progress.
  std::shared_ptr<web::UploadRegistry> uploads;
  // The public base address of link replies, normalized; none when not set.
  std::optional<std::string> link_url;
  // Advanced by one after every commit answer of the sync API and every
  // successful web change; long polls and the deleted-items task wait on it.
  WatchSender<uint64_t> commits{0};
  // Turns true once, when a shutdown signal arrives.
  WatchSender<bool> stopping{false};
  // The changes pages that waiting long polls read, shared among them.
  PageReads page_reads;
  // The web session key and the waiting sign-in tickets.
  std::shared_ptr<WebSession> session;
  // Per folder, the index of what is deleted.
  std::shared_ptr<web::DeletedIndexes> deleted;
  // Read by the former-name layer under the shared side, written by a
  // folder rename under the exclusive side.
  mutable std::shared_mutex former_names_lock;
  FormerNames former_names;
  // Held while a folder is created or renamed through the API, before the
  // store mutex.
  std::mutex naming;
  // Where the handlers' store and file work runs.
  std::shared_ptr<BlockingPool> blocking;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_APP_STATE_H_
