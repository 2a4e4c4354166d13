#include "web/web_item.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/ops_codec.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Content;
using protocol::ObjectKind;
using protocol::RevisionBody;
using protocol::Timestamp;

server::View member_view() {
  return server::View{.folder = "docs", .user = "ann", .root = protocol::Id::zero(),
                      .level = protocol::Access::kManage, .via = server::ViewVia::folder()};
}

RevisionBody body_of(Content content, uint32_t mode, Timestamp mtime) {
  RevisionBody body{std::move(content), {}};
  body.metadata.mode = mode;
  body.metadata.mtime = mtime;
  return body;
}

// A listing's entry written straight from its row as read
// (write_listed_item) is the text web_item makes of the decoded entry,
// whatever its name, object kind and body: names and link targets that
// are UTF-8 or not and that JSON escapes, up to the name rule's length;
// files of every size; each content under each object kind; times and
// modes at their limits; metadata a listing does not show. The rows go
// one after another into one text and one scratch buffer, as a listing
// writes them, into room taken for their bound and into none.
TEST(WebItem, ListedItemIsTheDecodedEntrysText) {
  std::string euros;
  for (int i = 0; i < 341; ++i) euros += "\xe2\x82\xac";
  const std::string names[] = {
      "a",
      "file-00000001.txt",
      "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
      "caf\xe9",
      "\xff\xfe",
      "cut \xe2\x82",
      "q\"b\\s\n\t\x01\x1f\x7f <&>",
      std::string(protocol::Name::kMaxLen, 'n'),
      euros,
  };
  protocol::Hash manifest;
  for (size_t i = 0; i < manifest.bytes.size(); ++i) manifest.bytes[i] = static_cast<uint8_t>(i * 7);
  RevisionBody owned = body_of(Content::file(manifest, 12345), 0100600, Timestamp{1700000000, 5});
  owned.metadata.owner = protocol::Owner{1000, 100, "ann", "staff"};
  owned.metadata.btime = Timestamp{-5, 7};
  owned.metadata.time_precision_ns = 100;
  RevisionBody recorded = body_of(Content::symlink("r\xff"), 0120777, Timestamp{1, 2});
  recorded.metadata.records[{"linux.xattr", "user.x"}] = std::string("v\0w", 3);
  recorded.metadata.streams.push_back({"macos.resource_fork", "", protocol::Hash{}});
  recorded.metadata.extra["zz"] = protocol::JsonValue::string("\xe2\x82\xac\t");
  const RevisionBody bodies[] = {
      body_of(Content::dir(), 040755, Timestamp{1600000000, 0}),
      body_of(Content::file(manifest, 0), 0100644, Timestamp{-1, 0}),
      body_of(Content::file(manifest, 1), 0, Timestamp{0, 999999999}),
      body_of(Content::file(manifest, std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint32_t>::max(),
              Timestamp{std::numeric_limits<int64_t>::min(), std::numeric_limits<uint32_t>::max()}),
      body_of(Content::symlink(""), 0120777, Timestamp{std::numeric_limits<int64_t>::max(), 1}),
      body_of(Content::symlink("../t"), 0120777, Timestamp{42, 42}),
      body_of(Content::symlink(std::string("\xff\x00x\"\\", 5)), 0120777, Timestamp{42, 42}),
      body_of(Content::symlink(std::string(5000, '\x01') + euros), 0120777, Timestamp{42, 42}),
      owned,
      recorded,
  };

  std::vector<store::DirEntry> entries;
  std::vector<std::string> blobs;
  uint32_t n = 0;
  for (const std::string& name : names) {
    for (const RevisionBody& body : bodies) {
      for (ObjectKind kind : {ObjectKind::kFile, ObjectKind::kDir, ObjectKind::kSymlink}) {
        ++n;
        entries.push_back(store::DirEntry{testing::name_of(name), testing::counted_id(0x0c, n), kind,
                                          testing::counted_id(0x0d, n), body});
        blobs.push_back(store::encode_body(body));
      }
    }
  }
  std::string expected;
  uint64_t targets = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) expected.push_back(',');
    const protocol::WebItem item = web_item(member_view(), entries[i]);
    item.to_json(expected);
    if (item.target) targets += item.target->size();
    bytes += entries[i].name.bytes().size() + blobs[i].size();
  }

  for (const uint64_t room : {protocol::web_items_json_bound(entries.size(), bytes), uint64_t{0}}) {
    std::string written = "[";
    std::string scratch;
    uint64_t written_targets = 0;
    {
      protocol::JsonAppender w(written, room);
      for (size_t i = 0; i < entries.size(); ++i) {
        store::DirRowFacts row;
        row.name = entries[i].name.bytes();
        row.object = entries[i].object;
        row.kind = entries[i].kind;
        row.head = entries[i].head;
        ASSERT_TRUE(store::decode_body_facts(blobs[i], row.body)) << i;
        if (i > 0) w.punct(',');
        written_targets += write_listed_item(w, row, scratch);
      }
    }
    EXPECT_EQ(written, "[" + expected) << "room " << room;
    EXPECT_EQ(written_targets, targets) << "room " << room;
  }
}

}  // namespace
}  // namespace tolvo::web
