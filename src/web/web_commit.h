// How every web change reaches a folder: as an ordinary commit of
// operations, made by the server on behalf of the view's user under a
// device of its own, so that devices see web changes in the changes feed
// like any other commit.
//
// The web device of a user: device = the first 16 bytes of BLAKE3 of
// "tolvo web device {user}", device_name "web"; every commit gets a fresh
// random op_id, the clock's whole Unix seconds as its time and the view's
// user as its user. The commit counter moves by one only after a commit
// that went in, so a refused change wakes no long poll.
#ifndef TOLVO_WEB_WEB_COMMIT_H_
#define TOLVO_WEB_WEB_COMMIT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/id.h"
#include "protocol/record.h"
#include "protocol/sync_api.h"
#include "server/app_state.h"
#include "server/extensions.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/random.h"

namespace tolvo::web {

// The device_name of every web commit.
inline constexpr std::string_view kWebDeviceName = "web";

// The device Id of the user's web changes, the same through every view.
protocol::Id web_device_id(std::string_view user);

// 16 fresh bytes from random.
Result<protocol::Id> random_id(Random& random);

// The sentence a person is shown for a refused commit. The index of the
// refused operation is never part of it.
std::string rejection_text(const protocol::CommitRejection& rejection);

// Where web changes take their time and fresh ids; tests give fakes.
struct WebSources {
  const Clock* clock = &Clock::system();
  Random* random = &Random::system();
};

// What web_commit did.
struct WebCommitOutcome {
  // In the journal at seq.
  struct Committed {
    uint64_t seq = 0;
  };
  // The store refused it whole; text is for the user (409).
  struct Refused {
    std::string text;
  };
  // The view no longer lets its user write (web_commit_while_allowed
  // only): nothing was committed; text is what a request through the view
  // is refused with now.
  struct Unallowed {
    std::string text;
  };
  std::variant<Committed, Refused, Unallowed, Error> value;
};

// Commits ops to the view's folder as the view's user's web device. A view
// without a user (a public link) commits nothing and fails with "a public
// link changes nothing": callers check the level first. Called from a
// blocking job, without the store mutex held (the commit takes it).
WebCommitOutcome web_commit(server::AppState& state, const server::View& view,
                            std::vector<protocol::Op> ops, WebSources sources = {});

// web_commit for a change made long after the request that asked for it
// (a stored upload): whether the view still lets its user write
// (view_write_refusal, share_views.h, judged by state's clock) is asked
// again with the commit, under the store mutex inside its transaction, so
// that no grant revoked, user removed or share deleted before the commit
// is written lets it in. When it does not, nothing is committed and the
// outcome is Unallowed.
WebCommitOutcome web_commit_while_allowed(server::AppState& state, const server::View& view,
                                          std::vector<protocol::Op> ops, WebSources sources = {});

}  // namespace tolvo::web

#endif  // TOLVO_WEB_WEB_COMMIT_H_
