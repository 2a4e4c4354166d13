// The background task that keeps every folder's deleted-items index
// current, so a listing seldom has much to replay itself.
//
// Runs a refresh as one blocking job at once (making an index for every
// folder), then one more after each change of the commit counter; commits
// that come during a refresh cause exactly one refresh after it. A failed
// refresh writes "error: " and its chain to standard error, a job that did
// not run to its end "error: the index of what is deleted: " and why, and
// the task goes on. It ends when the server is stopping (or the counter's
// sender is gone), once its refresh in progress is done.
#ifndef TOLVO_WEB_DELETED_TASK_H_
#define TOLVO_WEB_DELETED_TASK_H_

#include <memory>

#include "server/app_state.h"
#include "server/http.h"

namespace tolvo::web {

server::Task<void> deleted_index_task(std::shared_ptr<server::AppState> state);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_DELETED_TASK_H_
