// The background task that removes expired uploads.
#ifndef TOLVO_WEB_UPLOAD_SWEEP_H_
#define TOLVO_WEB_UPLOAD_SWEEP_H_

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"

namespace tolvo::web {

inline constexpr std::chrono::seconds kUploadSweepInterval{600};

// Sweeps state.uploads on the blocking pool `interval` after the start and
// then `interval` after each sweep ends, so sweeps never overlap. Ends once
// state.stopping turns true; a sweep under way finishes first.
boost::asio::awaitable<void> upload_sweep_task(std::shared_ptr<server::AppState> state,
                                               std::chrono::steady_clock::duration interval = kUploadSweepInterval);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_UPLOAD_SWEEP_H_
