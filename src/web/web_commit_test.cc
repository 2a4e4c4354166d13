/*
 * Tests the web commit path. The web device id must equal the leading bytes of BLAKE3 over the
 * prefixed user name. Each rejection kind must map to its sentence for the user. Commits through a
 * member view and a share view must land in the journal as each user's web device. A refused
 * commit and a public-link commit must leave both the journal head and the commit counter
 * unchanged.
 */
#include "web/web_commit.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "protocol/blake3.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::CommitRejection;
using protocol::Id;
using protocol::OpReject;

// Thirty-two copies of one hex digit always make valid text for a 16-byte Id, so from_hex is
// dereferenced without a check.
Id hex_id(char c) { return *Id::from_hex(std::string(32, c)); }

TEST(WebDevice, DerivedFromTheUserName) {
  protocol::Hash digest = protocol::blake3(std::string_view("tolvo web device ann"));
  Id ann = web_device_id("ann");
  // Only ann's bytes are compared, which means the Id must equal the first kSize bytes of the
  // digest.
  EXPECT_TRUE(std::equal(ann.bytes.begin(), ann.bytes.end(), digest.bytes.begin()));
  EXPECT_EQ(web_device_id("ann"), ann);
  EXPECT_NE(web_device_id("rob"), ann);
  // Ids differ between names and also between spellings that differ only in case.
  EXPECT_NE(web_device_id("Ann"), ann);
}

TEST(RejectionText, EveryKind) {
  using K = OpReject::Kind;
  const Id o = hex_id('a');
  const std::string moved = "it has been moved or deleted since you looked: reload";
  struct Case {
    CommitRejection rejection;
    std::string text;
  };
  // The operation indexes 3 and 9 sit beside 0 to show that the index never changes the text. The
  // chunk hash is given in upper case but expected in lower case, since it is reformatted by
  // Hash::fmt(). A bad manifest's message passes through word for word.
  const Case cases[] = {
      {CommitRejection::op(3, {K::kNoSuchObject, o}), moved},
      {CommitRejection::op(0, {K::kDeleted, o}), moved},
      {CommitRejection::op(0, {K::kNoSuchEntry, o}), moved},
      {CommitRejection::op(0, {K::kStaleBase, o}),
       "it has changed since you looked: reload, and do it again if it still applies"},
      {CommitRejection::op(0, {K::kBadParent, o}), "the folder it would go in is gone: reload"},
      {CommitRejection::op(0, {K::kNameTaken, o}), "that name is taken: reload to see what has it"},
      {CommitRejection::op(0, {K::kNotEmpty, o}), "the folder is not empty"},
      {CommitRejection::op(0, {K::kCycle, o}), "a folder cannot go inside itself"},
      {CommitRejection::op(0, {K::kReservedName, o}),
       "`.tolvo` in a folder's root holds each device's own state, and cannot be used"},
      {CommitRejection::op(9, {K::kObjectExists, o}), "object " + std::string(32, 'a') + " already exists"},
      {CommitRejection::op(0, {K::kKindChange, o}), "object " + std::string(32, 'a') + " would change kind"},
      {CommitRejection::op(0, {K::kDirMultiLink, o}),
       "directory " + std::string(32, 'a') + " may have only one entry"},
      {CommitRejection::op(0, {K::kRootEntry, o}),
       "the root directory " + std::string(32, 'a') + " cannot be linked, moved or removed"},
      {CommitRejection::missing_chunk(*protocol::Hash::from_hex(std::string(64, 'C'))),
       "chunk " + std::string(64, 'c') + " is not on the server"},
      {CommitRejection::bad_manifest(protocol::Hash{}, "revision says 1 bytes, manifest says 2"),
       "revision says 1 bytes, manifest says 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(rejection_text(c.rejection), c.text);
}

class WebCommitTest : public testing::WebRepoTest {};

// Builds a single create of a new directory named n, with the given object and revision ids. Two
// calls with the same n collide on the name.
std::vector<protocol::Op> mkdir_ops(const Id& object, const Id& revision, const std::string& n) {
  return {protocol::Op{protocol::OpCreate{object, revision, {protocol::Content::dir(), {}},
                                          {Id::zero(), testing::name(n)}, std::nullopt}}};
}

// Commits through a member view and a share view. The second seq must be the journal head, the
// counter must rise by exactly two, and the changes page must list ann before rob, each under
// their own web device.
TEST_F(WebCommitTest, CommittedAsTheUsersWebDevice) {
  uint64_t before = counter();
  auto ann = web_commit(*state_, member("ann", protocol::Access::kManage), mkdir_ops(fresh(), fresh(), "a"), sources());
  auto rob = web_commit(*state_, share(Id::zero(), protocol::Access::kWrite, "rob"), mkdir_ops(fresh(), fresh(), "b"),
                        sources());
  ASSERT_TRUE(std::holds_alternative<WebCommitOutcome::Committed>(ann.value));
  ASSERT_TRUE(std::holds_alternative<WebCommitOutcome::Committed>(rob.value));
  EXPECT_EQ(std::get<WebCommitOutcome::Committed>(rob.value).seq, head());
  EXPECT_EQ(counter(), before + 2);
  auto page = state_->repo->changes("docs", 0, 10, 1 << 20);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->changes.size(), 2u);
  const protocol::Change& first = page->changes[0];
  const protocol::Change& second = page->changes[1];
  EXPECT_EQ(first.device, web_device_id("ann"));
  EXPECT_EQ(second.device, web_device_id("rob"));
  EXPECT_EQ(first.device_name, "web");
  EXPECT_EQ(first.user, "ann");
  EXPECT_EQ(second.user, "rob");
  EXPECT_EQ(first.time, 1'700'000'000);
  // Each commit draws its own op id, so two commits never share one.
  EXPECT_NE(first.op_id, second.op_id);

  // The same user through another view: the same device.
  auto again = web_commit(*state_, share(Id::zero(), protocol::Access::kWrite, "ann"), mkdir_ops(fresh(), fresh(), "c"),
                          sources());
  ASSERT_TRUE(std::holds_alternative<WebCommitOutcome::Committed>(again.value));
  // Starts one below the head with a limit of one, to read only the newest change.
  auto last = state_->repo->changes("docs", head() - 1, 1, 1 << 20);
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->changes.size(), 1u);
  EXPECT_EQ(last->changes[0].device, web_device_id("ann"));
  EXPECT_NE(last->changes[0].op_id, first.op_id);
}

// The second create reuses the name "a" in the same directory. It must come back Refused with the
// kNameTaken sentence, and neither the head nor the counter may move.
TEST_F(WebCommitTest, RefusedCommitLeavesTheCounter) {
  ASSERT_TRUE(std::holds_alternative<WebCommitOutcome::Committed>(
      web_commit(*state_, member("ann", protocol::Access::kManage), mkdir_ops(fresh(), fresh(), "a"), sources()).value));
  uint64_t before = counter();
  uint64_t seq = head();
  auto again = web_commit(*state_, member("ann", protocol::Access::kManage), mkdir_ops(fresh(), fresh(), "a"), sources());
  ASSERT_TRUE(std::holds_alternative<WebCommitOutcome::Refused>(again.value));
  EXPECT_EQ(std::get<WebCommitOutcome::Refused>(again.value).text, "that name is taken: reload to see what has it");
  EXPECT_EQ(counter(), before);
  EXPECT_EQ(head(), seq);
}

TEST_F(WebCommitTest, PublicLinkCommitsNothing) {
  auto out = web_commit(*state_, public_link(Id::zero()), mkdir_ops(fresh(), fresh(), "a"), sources());
  ASSERT_TRUE(std::holds_alternative<Error>(out.value));
  EXPECT_EQ(std::get<Error>(out.value).fmt(), "a public link changes nothing");
  // A head and counter of zero show that nothing reached the journal and nothing was woken.
  EXPECT_EQ(head(), 0u);
  EXPECT_EQ(counter(), 0u);
}

}  // namespace
}  // namespace tolvo::web
