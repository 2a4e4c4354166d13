#include "store/checked_chunks.h"

#include <gtest/gtest.h>

#include <string_view>

#include "protocol/blake3.h"

namespace tolvo::store {
namespace {

using protocol::Hash;
using protocol::blake3;

// A check holds for the file it read and no other: any part of the stamp
// that differs (another file renamed over it, or the same file changed)
// makes the chunk unknown again.
TEST(CheckedChunksTest, AChecksHoldsForItsFileAlone) {
  CheckedChunks checked;
  const Hash h = blake3(std::string_view("chunk"));
  const FileStamp stamp{1, 2, 3, 4, 5};
  EXPECT_FALSE(checked.holds(h, stamp));
  checked.add(h, stamp);
  EXPECT_TRUE(checked.holds(h, stamp));
  EXPECT_FALSE(checked.holds(blake3(std::string_view("another")), stamp));
  const FileStamp others[] = {{9, 2, 3, 4, 5}, {1, 9, 3, 4, 5}, {1, 2, 9, 4, 5}, {1, 2, 3, 9, 5}, {1, 2, 3, 4, 9}};
  for (const FileStamp& other : others) EXPECT_FALSE(checked.holds(h, other)) << other.dev << other.ino << other.size;
  // The newer file's check takes the place of the older's.
  checked.add(h, others[1]);
  EXPECT_TRUE(checked.holds(h, others[1]));
  EXPECT_FALSE(checked.holds(h, stamp));
  EXPECT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked.added(), 2u);
}

TEST(CheckedChunksTest, TheLeastRecentlyUsedGoFirst) {
  CheckedChunks checked(2);
  const FileStamp stamp{1, 2, 3, 4, 5};
  const Hash a = blake3(std::string_view("a")), b = blake3(std::string_view("b")), c = blake3(std::string_view("c"));
  checked.add(a, stamp);
  checked.add(b, stamp);
  EXPECT_TRUE(checked.holds(a, stamp));  // a is now the more recent
  checked.add(c, stamp);
  EXPECT_EQ(checked.size(), 2u);
  EXPECT_TRUE(checked.holds(a, stamp));
  EXPECT_FALSE(checked.holds(b, stamp));
  EXPECT_TRUE(checked.holds(c, stamp));

  CheckedChunks none(0);
  none.add(a, stamp);
  EXPECT_FALSE(none.holds(a, stamp));
}

}  // namespace
}  // namespace tolvo::store
