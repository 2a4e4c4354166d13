/*
 * Builds a repository in a temporary folder, commits small trees into its folder "cloud" through
 * the fixture, archives them with write_zip or ZipBlocks, and checks the bytes with Python's
 * zipfile and, where a test calls it, `unzip -t`. The fixture's SetUp opens the repository and its
 * chunk store. put stores one chunk, file builds a manifest from such chunks, and add commits one
 * create op. Each archive is read from the store's current state, so a commit between two archives
 * shows in the second.
 */
#include "web/zip_tree.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/blake3.h"
#include "protocol/manifest.h"
#include "store/test_util.h"
#include "web/zip_testing.h"
#include "web/zip_writer.h"

namespace tolvo::web {
namespace {

using namespace protocol;
using testing::python_listing;
using testing::unzip_tests_ok;

// Keeps every byte written in memory; flush is not overridden.
class Collect : public ByteWriter {
 public:
  Status write_all(std::string_view bytes) override {
    data.append(bytes);
    return {};
  }
  std::string data;
};

// Ids unique within one test run: byte 0 is 0xee and bytes 1 to 4 hold the counter's bytes in host
// order. The static counter is shared by all tests.
Id fresh() {
  static uint32_t counter = 0;
  Id i;
  i.bytes[0] = 0xee;
  ++counter;
  std::memcpy(i.bytes.data() + 1, &counter, sizeof counter);
  return i;
}

class ZipTreeTest : public ::testing::Test {
 protected:
  // An ASSERT failing here ends SetUp only; the tests then run with an empty repo_.
  void SetUp() override {
    auto repo = store::Repo::open_or_create(tmp_.file("data"));
    ASSERT_TRUE(repo) << repo.error().fmt();
    repo_ = std::move(*repo);
    auto chunks = repo_->chunk_store("cloud");
    ASSERT_TRUE(chunks) << chunks.error().fmt();
    chunks_ = *chunks;
    view_.folder = "cloud";
  }

  // A chunk is keyed by the BLAKE3 hash of its bytes, and its size goes into the ChunkRef as 32
  // bits.
  ChunkRef put(std::string_view bytes) {
    const Hash h = blake3(bytes);
    const store::Chunk chunk{h, bytes};
    EXPECT_TRUE(chunks_->store({&chunk, 1}));
    return ChunkRef{h, static_cast<uint32_t>(bytes.size())};
  }

  // A file body whose bytes are stored in chunks of at most chunk bytes.
  RevisionBody file(const std::string& bytes, uint32_t mode = 0100644, int64_t mtime = 1700000000,
                    size_t chunk = 1 << 20) {
    // One segment from offset 0, cut every chunk bytes: 3000 bytes with chunk 1024 give chunks of
    // 1024, 1024 and 952. An empty file has no segment. The manifest's JSON is itself stored as a
    // chunk, and that chunk's hash is the content's manifest.
    Manifest m{Manifest::kVersion, bytes.size(), {}};
    if (!bytes.empty()) {
      Segment s{0, {}};
      for (size_t at = 0; at < bytes.size(); at += chunk) {
        s.chunks.push_back(put(std::string_view(bytes).substr(at, chunk)));
      }
      m.segments.push_back(std::move(s));
    }
    RevisionBody body{Content::file(put(m.to_json()).hash, bytes.size()), {}};
    body.metadata.mode = mode;
    body.metadata.mtime.sec = mtime;
    return body;
  }
  static RevisionBody dir(uint32_t mode = 040755, int64_t mtime = 1700000000) {
    RevisionBody body{Content::dir(), {}};
    body.metadata.mode = mode;
    body.metadata.mtime.sec = mtime;
    return body;
  }

  // Each call is its own commit with fresh object, revision and request ids. The answer's JSON
  // must mention "committed". The returned id serves as the parent of later adds, and Id{} is the
  // folder's root.
  Id add(const Id& parent, const std::string& name, RevisionBody body) {
    const Id object = fresh();
    Op op{OpCreate{object, fresh(), std::move(body), Link{parent, *Name::make(name)}, std::nullopt}};
    CommitRequest req{fresh(), Id{}, "laptop", {std::move(op)}};
    auto answer = repo_->commit("cloud", std::move(req), 1700000000, std::nullopt);
    EXPECT_TRUE(answer) << answer.error().fmt();
    std::string json;
    if (answer) answer->result.to_json(json);
    EXPECT_TRUE(json.find("committed") != std::string::npos) << json;
    return object;
  }

  Result<std::string> zip_of(const Id& top, const std::string& name) {
    Collect out;
    if (auto st = write_zip(*repo_, view_, top, name, out); !st) return fail(std::move(st.error()));
    return out.data;
  }

  store::testing::TempDir tmp_;
  std::unique_ptr<store::Repo> repo_;
  std::shared_ptr<const store::ChunkStore> chunks_;
  server::View view_;
};

// Children are added out of order, yet files come by written name before the subfolder b. The
// symlink s has no entry. back\slash is written back_slash, and the byte \xff is written U+FFFD.
TEST_F(ZipTreeTest, TreeDepthFirstFilesBeforeFolders) {
  const Id top = add(Id{}, "top", dir(040750));
  add(top, "c.txt", file("ccc", 0100600));
  const Id b = add(top, "b", dir());
  // Three chunks of at most 1024 bytes, so the read crosses chunk boundaries.
  add(b, "x", file(std::string(3000, 'x'), 0100755, 1700000000, 1024));
  add(top, "a.txt", file("hello"));
  RevisionBody link{Content::symlink("a.txt"), {}};
  add(top, "s", link);
  add(b, "empty", dir());
  add(top, "back\\slash", file(""));
  add(top, "bad\xff", file("z"));

  auto zip = zip_of(top, "top");
  ASSERT_TRUE(zip) << zip.error().fmt();
  EXPECT_EQ(python_listing(*zip),
            "testzip None\n"
            "'top/' 0 00000000 0o40750 \n"
            "'top/a.txt' 5 3610a686 0o100644 68656c6c6f\n"
            "'top/back_slash' 0 00000000 0o100644 \n"
            "'top/bad\\ufffd' 1 62d277af 0o100644 7a\n"
            "'top/c.txt' 3 2fbba4ed 0o100600 636363\n"
            "'top/b/' 0 00000000 0o40755 \n"
            "'top/b/x' 3000 98ee17e7 0o100755 78787878787878787878787878787878\n"
            "'top/b/empty/' 0 00000000 0o40755 \n");
  std::string out;
  EXPECT_TRUE(unzip_tests_ok(*zip, &out)) << out;
}


// The root, Id{}, is archived under the name given. With no children the listing is the testzip
// line and the folder's entry, two newlines in all.
TEST_F(ZipTreeTest, TheFolderRootIsNamedAfterTheFolderAndAnEmptyFolderHasItsEntry) {
  auto zip = zip_of(Id{}, "cloud");
  ASSERT_TRUE(zip) << zip.error().fmt();
  const std::string listing = python_listing(*zip);
  EXPECT_TRUE(listing.starts_with("testzip None\n'cloud/' 0 00000000 ")) << listing;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2);

  add(Id{}, "f", file("1"));
  zip = zip_of(Id{}, "cloud");
  ASSERT_TRUE(zip);
  EXPECT_NE(python_listing(*zip).find("'cloud/f' 1 "), std::string::npos);
}

// An id never created: zip_tree_job gives an empty optional, and the archive is the 22-byte
// end-of-central-directory record with no entries.
TEST_F(ZipTreeTest, AFolderGoneBeforeItIsReadIsLeftOut) {
  Id gone;
  gone.bytes[3] = 0x42;
  auto listing = zip_tree_job(*repo_, "cloud", gone);
  ASSERT_TRUE(listing);
  EXPECT_FALSE(*listing);
  auto zip = zip_of(gone, "x");
  ASSERT_TRUE(zip) << zip.error().fmt();
  EXPECT_EQ(zip->size(), 22u);  // the end record alone
}

// Files at the buffering limit and one byte over it are written the same
// way whichever path they take.
TEST_F(ZipTreeTest, FilesAroundTheBufferLimit) {
  // Every 4096th byte holds its page number, so a block read from the wrong place would change the
  // CRC-32. "at" takes the path that reads a file once, and "over", one byte larger, the two-pass
  // path.
  const Id top = add(Id{}, "top", dir());
  std::string big(kZipBufferLimit + 1, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  add(top, "at", file(big.substr(0, kZipBufferLimit)));
  add(top, "over", file(big));
  auto zip = zip_of(top, "top");
  ASSERT_TRUE(zip) << zip.error().fmt();
  const std::string listing = python_listing(*zip);
  EXPECT_TRUE(listing.starts_with("testzip None\n")) << listing;
  EXPECT_NE(listing.find(fmt::format("'top/at' {} ", kZipBufferLimit)), std::string::npos);
  EXPECT_NE(listing.find(fmt::format("'top/over' {} ", kZipBufferLimit + 1)), std::string::npos);
  std::string out;
  EXPECT_TRUE(unzip_tests_ok(*zip, &out)) << out;
}

// The third file loses its first chunk on disk. Because a small file is read before its header is
// written, the archive stops with no header for top/3, and it has no central directory
// (PK\x01\x02) and no end record (PK\x05\x06).
TEST_F(ZipTreeTest, TheFirstBrokenFileEndsTheArchive) {
  const Id top = add(Id{}, "top", dir());
  add(top, "1", file("one"));
  add(top, "2", file("two"));
  const RevisionBody third = file("three");
  add(top, "3", third);
  add(top, "4", file("four"));
  auto manifest = load_manifest(*chunks_, third.content.file_if()->manifest);
  ASSERT_TRUE(manifest);
  const ChunkRef lost = manifest->segments[0].chunks[0];
  std::filesystem::remove(chunks_->chunk_path(lost.hash));

  Collect out;
  auto st = write_zip(*repo_, view_, top, "top", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), fmt::format("chunk {} is not on the server", lost.hash.fmt()));
  // The folder and the first two files, and no central directory.
  EXPECT_NE(out.data.find("top/2"), std::string::npos);
  EXPECT_NE(out.data.find("two"), std::string::npos);
  EXPECT_EQ(out.data.find("top/3"), std::string::npos);
  EXPECT_EQ(out.data.find("PK\x01\x02"), std::string::npos);
  EXPECT_EQ(out.data.find("PK\x05\x06"), std::string::npos);
}

TEST_F(ZipTreeTest, AManifestOfAnotherSizeEndsTheArchive) {
  const Id top = add(Id{}, "top", dir());
  // The sync API refuses such a revision; a store written by other means
  // may still hold one, so it goes in past the chunk checks.
  RevisionBody body = file("12345");
  // The manifest holds 5 bytes while the revision says 6, so start_file refuses the file.
  std::get<Content::File>(body.content.value).size = 6;
  Op op{OpCreate{fresh(), fresh(), std::move(body), Link{top, *Name::make("f")}, std::nullopt}};
  {
    auto store = repo_->store();
    auto outcome = (*store)->commit("cloud", store::CommitRequest{fresh(), Id{}, "laptop", {op}},
                                    1700000000, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error().fmt();
  }
  auto zip = zip_of(top, "top");
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().fmt(), "a manifest is not the size its revision says");
}

// Each level adds 1001 bytes (the name and its '/'). From "deep" the paths stay short. From "top"
// the 66th folder's entry is 4 + 66 × 1001 = 66070 bytes, past the 65535 a ZIP name length field
// holds, while the 65th, at 65069, still fits.
TEST_F(ZipTreeTest, APathTooLongForTheFormatFailsTheDownload) {
  Id at = add(Id{}, "top", dir());
  const std::string long_name(1000, 'n');
  for (int i = 0; i < 66; ++i) at = add(at, long_name, dir());
  Collect out;
  auto st = write_zip(*repo_, view_, at, "deep", out);
  ASSERT_TRUE(st) << "a path that starts at the archive's top is short";
  Id top;
  {
    auto store = repo_->store();
    // "top" is the root's only child, so it is the first entry.
    auto entries = (*store)->list_dir("cloud", Id{});
    ASSERT_TRUE(entries);
    top = (*entries)[0].object;
  }
  Collect whole;
  st = write_zip(*repo_, view_, top, "top", whole);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), "an entry name of 66070 bytes is longer than a zip archive allows");
  EXPECT_EQ(whole.data.find("PK\x05\x06"), std::string::npos);
}

// Writes to a file, for archives too large to hold.
class FileOut : public ByteWriter {
 public:
  // A failed write shows in the stream's state and is reported then. flush always reports success.
  explicit FileOut(const std::string& path) : out_(path, std::ios::binary) {}
  Status write_all(std::string_view bytes) override {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out_ ? Status{} : fail("write failed");
  }
  Status flush() override {
    out_.flush();
    return {};
  }

 private:
  std::ofstream out_;
};

// A chain of 20,000 nested folders makes an archive of 800 MB, nearly all
// of it names: the walk holds one frame and the central directory goes to
// a file, so the memory stays a few MiB.
TEST_F(ZipTreeTest, ADeepChainIsWrittenWithBoundedMemory) {
  // The top folder plus 19,999 nested ones, all named "c", are made in a single commit. The path
  // at depth k is 2k bytes ("c/" k times), so the names sum to about 400 MB, and each name is
  // written twice, in its local header and in the central directory.
  constexpr int kDepth = 20'000;
  const Id top = add(Id{}, "c", dir());
  CommitRequest req{fresh(), Id{}, "laptop", {}};
  Id parent = top;
  for (int i = 0; i < kDepth - 1; ++i) {
    const Id object = fresh();
    req.ops.push_back(Op{OpCreate{object, fresh(), dir(), Link{parent, *Name::make("c")}, std::nullopt}});
    parent = object;
  }
  auto answer = repo_->commit("cloud", std::move(req), 1700000000, std::nullopt);
  ASSERT_TRUE(answer) << answer.error().fmt();
  add(parent, "leaf.txt", file("leaf"));

  const std::string spill = tmp_.file("spill");
  std::filesystem::create_directories(spill);
  auto list = [&](const Id& object) { return zip_tree_job(*repo_, "cloud", object); };
  // The spill folder lets the central directory's records leave memory once they pass
  // CentralDirectory's limit.
  ZipBlocks blocks(*repo_, list, "cloud", top, "c", spill, kReadBlock);
  const std::string path = tmp_.file("deep.zip");
  FileOut out(path);
  size_t peak = 0;
  uint64_t total = 0;
  std::string block;
  for (;;) {
    block.clear();
    // An empty block ends the loop without checking midway. Only the CRC-32 pass over a file
    // larger than kZipBufferLimit sets midway.
    auto st = blocks.next(block, kReadBlock);
    ASSERT_TRUE(st) << st.error().fmt();
    if (block.empty()) break;
    ASSERT_LE(block.size(), kReadBlock);
    total += block.size();
    ASSERT_TRUE(out.write_all(block));
    // held_bytes is sampled after each block. Its peak must stay under 6 MiB while the archive
    // grows past 800 MB.
    peak = std::max(peak, blocks.held_bytes());
  }
  ASSERT_TRUE(out.flush());
  EXPECT_GT(total, uint64_t{800'000'000});
  EXPECT_LT(peak, size_t{6} << 20);
  // No file is left in the spill folder: the directory's file has no name.
  EXPECT_TRUE(std::filesystem::is_empty(spill));

  const std::string script = tmp_.file("check.py");
  std::ofstream(script) << "import sys, zipfile\n"
                           "z = zipfile.ZipFile(sys.argv[1])\n"
                           "infos = z.infolist()\n"
                           "print(len(infos), infos[-1].filename[-12:], z.read(infos[-1]))\n";
  auto ran = testing::run_shell("python3 " + script + " " + path + " 2>&1");
  // kDepth folder entries plus the leaf. The last entry's name ends in "c/c/leaf.txt".
  EXPECT_EQ(ran.out, fmt::format("{} c/c/leaf.txt b'leaf'\n", kDepth + 1));
}

// Stored names that are written alike get told apart, a folder with all
// below it, so that extraction gives as many files as the archive has.
TEST_F(ZipTreeTest, NamesWrittenAlikeAreToldApart) {
  const Id top = add(Id{}, "top", dir());
  add(top, "a\xff", file("1"));
  add(top, "a\xfe", file("2"));
  add(top, "x\\y.txt", file("3"));
  add(top, "x_y.txt", file("4"));
  add(top, "x_y (2).txt", file("5"));
  const Id d1 = add(top, "d\\", dir());
  add(d1, "in", file("6"));
  const Id d2 = add(top, "d_", dir());
  add(d2, "in", file("7"));
  add(top, ".e\xff", file("8"));
  add(top, ".e\xfe", file("9"));

  auto zip = zip_of(top, "top");
  ASSERT_TRUE(zip) << zip.error().fmt();
  const std::string listing = python_listing(*zip);
  for (const char* name : {"'top/a\\ufffd' 1 ", "'top/a\\ufffd (2)' 1 ", "'top/x_y.txt' 1 ",
                           "'top/x_y (2).txt' 1 ", "'top/x_y (3).txt' 1 ", "'top/d_/in' 1 ",
                           "'top/d_ (2)/in' 1 ", "'top/.e\\ufffd' 1 ", "'top/.e\\ufffd (2)' 1 "}) {
    EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
  }
  // x_y.txt keeps its name: it is written as it is stored.
  EXPECT_NE(listing.find("'top/x_y.txt' 1 f3b61b38 0o100644 34\n"), std::string::npos) << listing;

  // Extraction must give all 9 files. The check with unzip runs only where it is installed.
  store::testing::TempDir out;
  const std::string path = out.file("a.zip");
  std::ofstream(path, std::ios::binary) << *zip;
  const std::string py = out.file("py"), uz = out.file("uz");
  auto python = testing::run_shell(
      fmt::format("python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' {} {} "
                  "&& find {} -type f | wc -l",
                  path, py, py));
  EXPECT_EQ(python.out, "9\n");
  if (testing::have_tool("unzip")) {
    auto unzip = testing::run_shell(fmt::format("unzip -q {} -d {} && find {} -type f | wc -l", path, uz, uz));
    EXPECT_EQ(unzip.out, "9\n");
  }
}

}  // namespace
}  // namespace tolvo::web
