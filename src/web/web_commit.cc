/*
 * Turns web operations into an ordinary commit by the user's web device. The device id comes from
 * BLAKE3 of the user name, and each commit gets a fresh random op id and the clock's time. The
 * repo's answer becomes Committed with a seq, Refused with a sentence for the user, Unallowed or
 * Error. Both public entry points go through commit_as_web. web_commit_while_allowed adds a
 * condition that the repo runs with the commit; the condition reports a refusal through a local
 * captured by reference. The commits counter moves only when a seq comes back.
 */
#include "web/web_commit.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "protocol/blake3.h"
#include "store/repo.h"
#include "web/share_views.h"

namespace tolvo::web {

using protocol::OpReject;

// The prefix, with its trailing space, is fixed, so the id depends only on the user's bytes as
// given. "ann" and "Ann" therefore get different devices.
protocol::Id web_device_id(std::string_view user) {
  protocol::Blake3Hasher hasher;
  hasher.update(std::string_view("tolvo web device "));
  hasher.update(user);
  protocol::Hash digest = hasher.finalize();
  protocol::Id id;
  // Keeps the first Id::kSize bytes of the digest and drops the rest, so the digest must be at
  // least that long.
  std::copy_n(digest.bytes.begin(), protocol::Id::kSize, id.bytes.begin());
  return id;
}

Result<protocol::Id> random_id(Random& random) {
  protocol::Id id;
  auto filled = random.fill(id.bytes);
  // A failed fill passes its Error through, and no partly filled id is returned.
  if (!filled) return fail(std::move(filled.error()));
  return id;
}

namespace {

// Kinds that mean the folder changed under the user get a hint to reload. The last four kinds fall
// back to reason.fmt(), whose text names the object id.
std::string op_refusal_text(const OpReject& reason) {
  switch (reason.kind) {
    case OpReject::Kind::kNoSuchObject:
    case OpReject::Kind::kDeleted:
    case OpReject::Kind::kNoSuchEntry:
      return "it has been moved or deleted since you looked: reload";
    case OpReject::Kind::kStaleBase:
      return "it has changed since you looked: reload, and do it again if it still applies";
    case OpReject::Kind::kBadParent:
      return "the folder it would go in is gone: reload";
    case OpReject::Kind::kNameTaken:
      return "that name is taken: reload to see what has it";
    case OpReject::Kind::kNotEmpty:
      return "the folder is not empty";
    case OpReject::Kind::kCycle:
      return "a folder cannot go inside itself";
    case OpReject::Kind::kReservedName:
      return "`.tolvo` in a folder's root holds each device's own state, and cannot be used";
    case OpReject::Kind::kObjectExists:
    case OpReject::Kind::kKindChange:
    case OpReject::Kind::kDirMultiLink:
    case OpReject::Kind::kRootEntry:
      return reason.fmt();
  }
  // Reached only for a kind value outside the listed enumerators, and gives the same fmt() text as
  // the last group.
  return reason.fmt();
}

// Has one overload per CommitRejection alternative, because std::visit does not compile unless
// every alternative has a match.
struct RejectionText {
  std::string operator()(const protocol::CommitRejection::OpRefused& r) const { return op_refusal_text(r.reason); }
  std::string operator()(const protocol::CommitRejection::MissingChunk& r) const {
    return fmt::format("chunk {} is not on the server", r.hash.fmt());
  }
  std::string operator()(const protocol::CommitRejection::BadManifest& r) const { return r.message; }
};

}  // namespace

// For an OpRefused, only its reason is used and the operation's index is dropped.
std::string rejection_text(const protocol::CommitRejection& rejection) {
  return std::visit(RejectionText{}, rejection.value);
}

namespace {

// condition is null for web_commit. Otherwise it points at a check that the repo runs together
// with this commit.
WebCommitOutcome commit_as_web(server::AppState& state, const server::View& view, std::vector<protocol::Op> ops,
                               WebSources sources, const store::CommitCondition* condition) {
  // Checked before an op id is drawn or the clock is read, so a public-link call uses up no
  // randomness.
  if (!view.user) return {Error::msg("a public link changes nothing")};
  auto op_id = random_id(*sources.random);
  if (!op_id) return {std::move(op_id.error())};
  protocol::CommitRequest batch{
      .op_id = *op_id,
      .device = web_device_id(*view.user),
      .device_name = std::string(kWebDeviceName),
      .ops = std::move(ops),
  };
  int64_t time = sources.clock->unix_seconds();
  // A failed answer is an Error from the repo. A successful answer holds either the new seq or a
  // CommitRejection.
  auto answer = state.repo->commit(view.folder, std::move(batch), time, *view.user, condition);
  if (!answer) return {std::move(answer.error())};
  if (auto* seq = std::get_if<uint64_t>(&answer->result.value)) {
    // Bumped only after a seq comes back, so a refused or failed commit leaves the counter where
    // it was.
    state.commits.send_modify([](uint64_t& n) { ++n; });
    return {WebCommitOutcome::Committed{*seq}};
  }
  // The only other alternative is the rejection. std::get would throw bad_variant_access if the
  // value held anything else.
  return {WebCommitOutcome::Refused{rejection_text(std::get<protocol::CommitRejection>(answer->result.value))}};
}

}  // namespace

WebCommitOutcome web_commit(server::AppState& state, const server::View& view, std::vector<protocol::Op> ops,
                            WebSources sources) {
  return commit_as_web(state, view, std::move(ops), sources, nullptr);
}

WebCommitOutcome web_commit_while_allowed(server::AppState& state, const server::View& view,
                                          std::vector<protocol::Op> ops, WebSources sources) {
  // Set by the condition on the thread that writes the commit's group,
  // read here once the outcome has been handed over.
  std::optional<std::string> refusal;
  // Captures view, state and refusal by reference. This holds only because commit_as_web returns
  // before this function does. The time is read from state's clock, not from sources. An error
  // from view_write_refusal fails the condition as it is, an empty optional lets the commit
  // through, and a text is kept as the refusal.
  const store::CommitCondition still_allowed = [&](store::Store& store) -> Status {
    auto refused = view_write_refusal(store, view, state.clock->unix_seconds());
    if (!refused) return fail(std::move(refused.error()));
    if (!*refused) return {};
    refusal = std::move(**refused);
    // Failing the condition stops the commit. Whatever outcome that failure produces is then
    // replaced at the check below.
    return fail("the view no longer writes");
  };
  WebCommitOutcome outcome = commit_as_web(state, view, std::move(ops), sources, &still_allowed);
  // A recorded refusal wins over the outcome the failed condition produced, so the caller sees
  // Unallowed with the view's current refusal text.
  if (refusal) return {WebCommitOutcome::Unallowed{std::move(*refusal)}};
  return outcome;
}

}  // namespace tolvo::web
