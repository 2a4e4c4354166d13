/*
 * Tests the web API's request readers and reply writers against exact texts. The request tests
 * read bodies in object and array form, with keys out of order, unknown keys skipped, optional
 * fields absent, null or left off the array's end, and check that each malformed body is refused
 * with a given message, field path and column. The reply tests compare each writer's compact JSON
 * byte for byte, which fixes key order, leaves absent optional keys out and writes empty lists as
 * []. The last test grows a listing and a history row by row and checks that json_len never passes
 * the bounds computed before reading.
 */
#include "protocol/web_api.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/api_testing.h"

namespace tolvo::protocol {
namespace {

using namespace api_testing;

// The Id that a default WebItem writes as its object: root_item never sets object, and its
// expected JSON carries kZero.
constexpr const char* kZero = "00000000000000000000000000000000";

// A Link in object form; name_b64 is the name in base64, so "YQ==" reads as the name "a", as the
// move below asserts.
std::string link_json(const char* parent, const char* name_b64) {
  return fmt::format(R"({{"parent":"{}","name":"{}"}})", parent, name_b64);
}

TEST(WebRequests, Reads) {
  std::string link = link_json(kId, "YQ==");
  // Keys come out of order, and the unknown key "zz" holds nested arrays and objects that the
  // reader must skip whole; from is in array form and to in object form, so a Link reads in
  // either.
  auto move = MoveRequest::from_json_body(
      fmt::format(R"({{"to":{},"zz":[{{"a":[[]]}}],"from":["{}","Yg=="],"object":"{}"}})", link,
                  kId2, kId));
  ASSERT_TRUE(move) << move.error().text();
  EXPECT_EQ(move->to.name.bytes(), "a");
  EXPECT_EQ(move->from.parent, id(kId2));
  EXPECT_EQ(move->from.name.bytes(), "b");

  // Three ways to leave base out: no key, an explicit null, and the array form with the trailing
  // optional left off; each reads as none.
  for (const std::string& body : {fmt::format(R"({{"object":"{}","link":{}}})", kId, link),
                                 fmt::format(R"({{"object":"{}","link":{},"base":null}})", kId, link),
                                 fmt::format(R"(["{}",{}])", kId, link)}) {
    auto del = DeleteRequest::from_json_body(body);
    ASSERT_TRUE(del) << body;
    EXPECT_FALSE(del->base);
  }
  // A third array element fills base.
  EXPECT_EQ(DeleteRequest::from_json_body(fmt::format(R"(["{}",{},"{}"])", kId, link, kId2))->base,
            id(kId2));

  // The largest u64 reads in full, and a null mtime reads as none, the same as an absent replace.
  auto up = UploadStart::from_json_body(
      fmt::format(R"({{"parent":"{}","name":"YQ==","size":18446744073709551615,"mtime":null}})", kId));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->size, UINT64_MAX);
  EXPECT_FALSE(up->mtime);
  EXPECT_FALSE(up->replace);
  // The Timestamp object reads with its keys reversed, nsec at the u32 maximum and a negative sec;
  // the fifth array element is replace.
  auto up2 = UploadStart::from_json_body(
      fmt::format(R"(["{}","YQ==",0,{{"nsec":4294967295,"sec":-5}},"{}"])", kId, kId2));
  ASSERT_TRUE(up2);
  EXPECT_EQ(*up2->mtime, (Timestamp{-5, 4294967295u}));
  EXPECT_EQ(*up2->replace, id(kId2));
  // A Timestamp also reads in array form, [sec, nsec].
  EXPECT_EQ(*UploadStart::from_json_body(fmt::format(R"(["{}","YQ==",0,[1,2]])", kId))->mtime,
            (Timestamp{1, 2}));

  // With only object given, all three optionals are none.
  auto share = NewShare::from_json_body(fmt::format(R"(["{}"])", kId));
  ASSERT_TRUE(share);
  EXPECT_FALSE(share->user || share->access || share->expires);
  // A null in the array keeps the later elements in place, so "write" still lands in access and 5
  // in expires.
  auto share2 = NewShare::from_json_body(fmt::format(R"(["{}",null,"write",5])", kId));
  ASSERT_TRUE(share2);
  EXPECT_FALSE(share2->user);
  EXPECT_EQ(*share2->access, Access::kWrite);
  EXPECT_EQ(*share2->expires, 5);
  // access also reads from the form {"read":null}, and a negative expires reads without complaint.
  auto share3 = NewShare::from_json_body(
      fmt::format(R"({{"object":"{}","access":{{"read":null}},"user":"bob","expires":-1}})", kId));
  ASSERT_TRUE(share3);
  EXPECT_EQ(*share3->access, Access::kRead);
  EXPECT_EQ(*share3->user, "bob");
  // A null access reads as none, not as a refusal.
  EXPECT_TRUE(NewShare::from_json_body(fmt::format(R"({{"object":"{}","access":null}})", kId)));

  // An empty array reads because both fields are optional, and both fields together read as well;
  // choosing between them is left to the handler.
  auto sign = SignIn::from_json_body("[]");
  ASSERT_TRUE(sign);
  EXPECT_FALSE(sign->token || sign->ticket);
  auto both = SignIn::from_json_body(R"(["t","k"])");
  EXPECT_EQ(*both->token, "t");
  EXPECT_EQ(*both->ticket, "k");

  // An empty objects list reads, and duplicate ids are kept: three elements in, three out.
  EXPECT_TRUE(Undelete::from_json_body(R"({"objects":[]})")->objects.empty());
  auto und = Undelete::from_json_body(fmt::format(R"([["{0}","{1}","{0}"]])", kId, kId2));
  ASSERT_TRUE(und);
  EXPECT_EQ(und->objects.size(), 3u);

  // An unknown key with nested values is skipped in Mkdir too.
  auto mk = Mkdir::from_json_body(fmt::format(R"({{"name":"YQ==","x":[1,{{"y":[]}}],"parent":"{}"}})", kId));
  ASSERT_TRUE(mk);
  EXPECT_EQ(mk->name.bytes(), "a");
  // In array form the second element is the revision.
  auto rs = RestoreRequest::from_json_body(fmt::format(R"(["{}","{}"])", kId, kId2));
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->revision, id(kId2));
}

// Each case pairs the refusal text of a body with its expected text: kShape for a body that is
// valid JSON of the wrong shape, kSyntax for broken JSON. The message names the field path
// (to.name, [3].nsec, objects[0]) and the column where reading stopped. For the missing `from`,
// the body is "{" plus 43 bytes of object plus "}", so it is reported at column 45, the closing
// brace. A duplicate key is refused even when both values are equal. An extra null after SignIn's
// two fields is a syntax refusal at column 10, the "n" of null, although both fields are optional.
// An integer for access is a syntax refusal, not a shape one; 4294967296 is one past the u32
// maximum, and 9223372036854775808 one past the i64 maximum. A body cut short inside an unknown
// key's skipped value is still refused, under that key's path.
TEST(WebRequests, Refusals) {
  std::string link = link_json(kId, "YQ==");
  std::string obj = fmt::format(R"("object":"{}")", kId);
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {refusal<Mkdir>(fmt::format(R"({{"parent":"{0}","name":"YQ==","parent":"{0}"}})", kId)),
       kShape + "duplicate field `parent` at line 1 column 67"},
      {refusal<MoveRequest>("{}"), kShape + "missing field `object` at line 1 column 2"},
      {refusal<MoveRequest>("{" + obj + "}"), kShape + "missing field `from` at line 1 column 45"},
      {refusal<MoveRequest>("{" + obj + ",\"from\":" + link + "}"),
       kShape + "missing field `to` at line 1 column 112"},
      {refusal<MoveRequest>("{" + obj + ",\"from\":" + link + ",\"to\":" + link_json(kId, "Lw==") + "}"),
       kShape + "to.name: name contains `/` or NUL at line 1 column 175"},
      {refusal<MoveRequest>("{" + obj + ",\"from\":[\"" + kId + "\"]}"),
       kShape + "from: invalid length 1, expected struct Link with 2 elements at line 1 column 88"},
      {refusal<UploadStart>(fmt::format(R"({{"parent":"{}","name":"YQ=="}})", kId)),
       kShape + "missing field `size` at line 1 column 59"},
      {refusal<UploadStart>(fmt::format(R"(["{}","YQ==",0,{{"sec":0,"nsec":4294967296}}])", kId)),
       kShape + "[3].nsec: invalid value: integer `4294967296`, expected u32 at line 1 column 71"},
      {refusal<UploadStart>(fmt::format(R"(["{}","YQ==",0,{{"sec":0,"nsec":-1}}])", kId)),
       kShape + "[3].nsec: invalid value: integer `-1`, expected u32 at line 1 column 63"},
      {refusal<UploadStart>(fmt::format(R"(["{}","YQ==",0,{{"sec":0}}])", kId)),
       kShape + "[3]: missing field `nsec` at line 1 column 54"},
      {refusal<UploadStart>(fmt::format(R"(["{}","YQ==",-1])", kId)),
       kShape + "[2]: invalid value: integer `-1`, expected u64 at line 1 column 45"},
      {refusal<UploadStart>(fmt::format(R"(["{}","YQ==",1.5])", kId)),
       kShape + "[2]: invalid type: floating point `1.5`, expected u64 at line 1 column 46"},
      {refusal<SignIn>(R"(["t","k",null])"), kSyntax + "trailing characters at line 1 column 10"},
      {refusal<SignIn>(R"({"token":5})"),
       kShape + "token: invalid type: integer `5`, expected a string at line 1 column 10"},
      {refusal<Mkdir>("[]"),
       kShape + "invalid length 0, expected struct Mkdir with 2 elements at line 1 column 2"},
      {refusal<RestoreRequest>(fmt::format(R"(["{}"])", kId)),
       kShape + "invalid length 1, expected struct RestoreRequest with 2 elements at line 1 column 36"},
      {refusal<NewShare>(fmt::format(R"({{"object":"{}","access":"admin"}})", kId)),
       kShape + "access: unknown variant `admin`, expected one of `read`, `write`, `manage` at line 1 "
                "column 61"},
      {refusal<NewShare>(fmt::format(R"({{"object":"{}","access":3}})", kId)),
       kSyntax + "access: expected value at line 1 column 55"},
      {refusal<NewShare>(fmt::format(R"({{"object":"{}","expires":9223372036854775808}})", kId)),
       kShape + "expires: invalid value: integer `9223372036854775808`, expected i64 at line 1 "
                "column 74"},
      {refusal<Undelete>("\"x\""),
       kShape + "invalid type: string \"x\", expected struct Undelete at line 1 column 3"},
      {refusal<Undelete>(R"({"objects":["ab"]})"),
       kShape + "objects[0]: Invalid string length at line 1 column 16"},
      {refusal<Mkdir>(fmt::format(R"({{"parent":"{}","x":[1,{{"y":)", kId)),
       kSyntax + "x: EOF while parsing a value at line 1 column 57"},
      {refusal<Mkdir>(fmt::format(R"({{"parent":"{}","x":[1,}})", kId)),
       kSyntax + "x: expected value at line 1 column 53"},
  };
  // Comparing whole texts checks the message, the field path and the column together.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// A folder's root as the web shows it: no name and no size, so their keys are left out. mode 0755
// is written in decimal as 493 (7·64 + 5·8 + 5).
WebItem root_item() {
  WebItem root;
  root.kind = ObjectKind::kDir;
  root.revision = id(kId2);
  root.display = "Photos";
  root.mtime = Timestamp{-1, 5};
  root.mode = 0755;
  return root;
}

TEST(WebReplies, Items) {
  std::string root = fmt::format(R"({{"object":"{}","revision":"{}","kind":"dir","display":"Photos",)"
                                 R"("mtime":{{"sec":-1,"nsec":5}},"mode":493}})",
                                 kZero, kId2);
  EXPECT_EQ(text(root_item()), root);

  // The name bytes "a\xff" are written in base64 as "Yf8="; display is written as given, with its
  // backslash escaped for JSON. size 3 is present, so its key appears between display and mtime.
  WebItem file = root_item();
  file.object = id(kId);
  file.kind = ObjectKind::kFile;
  file.name = *Name::make("a\xff");
  file.display = "a\\x{ff}";
  file.size = 3;
  std::string file_json =
      fmt::format(R"({{"object":"{}","revision":"{}","kind":"file","name":"Yf8=",)"
                  R"("display":"a\\x{{ff}}","size":3,"mtime":{{"sec":-1,"nsec":5}},"mode":493}})",
                  kId, kId2);
  EXPECT_EQ(text(file), file_json);

  // A symbolic link writes target in base64 and target_display as text, after mode; with size
  // unset there is no size key. object stays default and so writes as kZero.
  WebItem link = root_item();
  link.kind = ObjectKind::kSymlink;
  link.name = *Name::make("l");
  link.display = "l";
  link.target = "../t";
  link.target_display = "../t";
  EXPECT_EQ(text(link), fmt::format(R"({{"object":"{}","revision":"{}","kind":"symlink","name":"bA==",)"
                                    R"("display":"l","mtime":{{"sec":-1,"nsec":5}},"mode":493,)"
                                    R"("target":"Li4vdA==","target_display":"../t"}})",
                                    kZero, kId2));

  std::string step = fmt::format(R"({{"object":"{}","display":"Photos"}})", kZero);
  EXPECT_EQ(text(PathStep{Id::zero(), "Photos"}), step);
  // ItemView and DirView nest the item JSON unchanged; path and entries are written as arrays even
  // when empty.
  EXPECT_EQ(text(ItemView{file, {{Id::zero(), "Photos"}}, Access::kWrite}),
            fmt::format(R"({{"item":{},"path":[{}],"access":"write"}})", file_json, step));
  EXPECT_EQ(text(DirView{root_item(), {{Id::zero(), "Photos"}}, {}, Access::kRead}),
            fmt::format(R"({{"dir":{},"path":[{}],"entries":[],"access":"read"}})", root, step));
  EXPECT_EQ(text(DirView{root_item(), {}, {file, file}, Access::kManage}),
            fmt::format(R"({{"dir":{0},"path":[],"entries":[{1},{1}],"access":"manage"}})", root,
                        file_json));
  // LinkInfo leaves expires out when none and writes a negative value as is.
  EXPECT_EQ(text(LinkInfo{file, std::nullopt}), fmt::format(R"({{"item":{}}})", file_json));
  EXPECT_EQ(text(LinkInfo{file, -7}), fmt::format(R"({{"item":{},"expires":-7}})", file_json));

  // With no user and no size, both keys are left out of the history entry.
  HistoryEntry h{id(kId), 4, 100, std::nullopt, "pc", ObjectKind::kDir, std::nullopt, 0, {0, 0}};
  std::string h_json = fmt::format(R"({{"revision":"{}","seq":4,"time":100,"device_name":"pc",)"
                                   R"("kind":"dir","mode":0,"mtime":{{"sec":0,"nsec":0}}}})",
                                   kId);
  EXPECT_EQ(text(h), h_json);
  // A size of 0 that is present is written, unlike an absent one; mode 420 is 0644 in decimal.
  HistoryEntry hf{id(kId), 5, 1, "ann", "pc", ObjectKind::kFile, 0, 420, {1, 2}};
  std::string hf_json = fmt::format(R"({{"revision":"{}","seq":5,"time":1,"user":"ann","device_name":"pc",)"
                                    R"("kind":"file","size":0,"mode":420,"mtime":{{"sec":1,"nsec":2}}}})",
                                    kId);
  EXPECT_EQ(text(hf), hf_json);
  EXPECT_EQ(text(HistoryReply{}), R"({"revisions":[]})");
  // Revisions are written in the order given, here hf before h.
  EXPECT_EQ(text(HistoryReply{{hf, h}}), fmt::format(R"({{"revisions":[{},{}]}})", hf_json, h_json));

  // expires is left out while none, then written last once it is set to 9.
  SharedWithMe s{id(kId2), file, "bob", Access::kRead, std::nullopt};
  std::string s_json = fmt::format(R"({{"id":"{}","item":{},"by":"bob","access":"read"}})", kId2, file_json);
  EXPECT_EQ(text(s), s_json);
  s.expires = 9;
  EXPECT_EQ(text(SharedReply{{s}}),
            fmt::format(R"({{"shares":[{{"id":"{}","item":{},"by":"bob","access":"read","expires":9}}]}})",
                        kId2, file_json));
  EXPECT_EQ(text(SharedReply{}), R"({"shares":[]})");
}

TEST(WebReplies, EditsAndUploads) {
  // expires_in defaults to kTicketSeconds, hence 120.
  EXPECT_EQ(text(TicketReply{"tk"}), R"({"ticket":"tk","expires_in":120})");
  EXPECT_EQ(text(UsersReply{}), R"({"users":[]})");
  // A quote inside a user name is escaped in the output.
  EXPECT_EQ(text(UsersReply{{"ann", "b\"ob"}}), R"({"users":["ann","b\"ob"]})");
  EXPECT_EQ(text(MkdirReply{id(kId), 3}), fmt::format(R"({{"object":"{}","seq":3}})", kId));
  // The largest u64 is written with all twenty digits.
  EXPECT_EQ(text(SeqReply{18446744073709551615u}), R"({"seq":18446744073709551615})");
  EXPECT_EQ(text(DeleteReply{3, 12}), R"({"seq":3,"objects":12})");
  EXPECT_EQ(text(RestoreReply{3, id(kId)}), fmt::format(R"({{"seq":3,"revision":"{}"}})", kId));
  EXPECT_EQ(text(UploadCreated{kId}), fmt::format(R"({{"id":"{}"}})", kId));
  EXPECT_EQ(text(PartReceived{0}), R"({"received":0})");

  // With done and error both none, neither key is written.
  UploadStatus st{kId, 10, 4, UploadState::kReceiving, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(text(st), fmt::format(R"({{"id":"{}","size":10,"received":4,"state":"receiving","stored":0}})", kId));
  st.state = UploadState::kDone;
  // done nests after stored as its own object.
  st.done = UploadDone{id(kId), id(kId2), 8};
  EXPECT_EQ(text(st), fmt::format(R"({{"id":"{0}","size":10,"received":4,"state":"done","stored":0,)"
                                  R"("done":{{"object":"{0}","revision":"{1}","seq":8}}}})",
                                  kId, kId2));
  UploadStatus failed{kId, 10, 10, UploadState::kFailed, 10, std::nullopt, "disk full"};
  EXPECT_EQ(text(failed),
            fmt::format(R"({{"id":"{}","size":10,"received":10,"state":"failed","stored":10,)"
                        R"("error":"disk full"}})",
                        kId));
  // Every value of UploadState is paired with its text, so the loop covers each state.
  const std::pair<UploadState, const char*> states[] = {{UploadState::kReceiving, "receiving"},
                                                        {UploadState::kStoring, "storing"},
                                                        {UploadState::kDone, "done"},
                                                        {UploadState::kFailed, "failed"}};
  for (auto [state, name] : states) {
    EXPECT_EQ(text(UploadCommitReply{state}), fmt::format(R"({{"state":"{}"}})", name));
  }
}

TEST(WebReplies, DeletedUndeletedShares) {
  // With no user, that key is left out; path is a plain string, so an empty path is still written
  // as "".
  DeletedEntry top{id(kId), ObjectKind::kFile, "a.txt", "", 9, 100, std::nullopt, "pc", 5, 0};
  std::string top_json = fmt::format(R"({{"object":"{}","kind":"file","display":"a.txt","path":"",)"
                                     R"("seq":9,"time":100,"device_name":"pc","size":5,"files":0}})",
                                     kId);
  EXPECT_EQ(text(top), top_json);
  DeletedEntry dir{id(kId2), ObjectKind::kDir, "d", std::string(kUnknownPlace), 7, -3, "ann", "pc", 10, 2};
  std::string dir_json = fmt::format(
      "{{\"object\":\"{}\",\"kind\":\"dir\",\"display\":\"d\",\"path\":\"\xE2\x80\xA6\","
      "\"seq\":7,\"time\":-3,\"user\":\"ann\",\"device_name\":\"pc\",\"size\":10,\"files\":2}}",
      kId2);
  EXPECT_EQ(text(dir), dir_json);
  // complete is written true even when there are no items.
  EXPECT_EQ(text(DeletedReply{}), R"({"items":[],"complete":true})");
  EXPECT_EQ(text(DeletedReply{{top, dir}}),
            fmt::format(R"({{"items":[{},{}],"complete":true}})", top_json, dir_json));

  EXPECT_EQ(text(UndeleteReply{4, {}}), R"({"seq":4,"items":[]})");
  // renamed is written as a JSON boolean.
  UndeleteReply back{4, {{id(kId), "a (2)", "d/a (2)", true}}};
  EXPECT_EQ(text(back),
            fmt::format(R"x({{"seq":4,"items":[{{"object":"{}","display":"a (2)","path":"d/a (2)",)x"
                        R"("renamed":true}}]}})",
                        kId));

  // A share to a user leaves expires, link and url out when they are none.
  WebShare to_user{id(kId2), id(kId), ObjectKind::kDir, "d/e", "bob", Access::kWrite, "ann", 50,
                   std::nullopt, std::nullopt, std::nullopt};
  std::string user_json = fmt::format(R"({{"id":"{}","object":"{}","kind":"dir","path":"d/e",)"
                                      R"("user":"bob","access":"write","by":"ann","created":50}})",
                                      kId2, kId);
  EXPECT_EQ(text(to_user), user_json);
  // A public link has no user, so that key is left out; an empty path is present and written as
  // "".
  WebShare link{id(kId2), id(kId), ObjectKind::kFile, "", std::nullopt, Access::kRead, "ann", 50,
                60, "tok", std::nullopt};
  EXPECT_EQ(text(link), fmt::format(R"({{"id":"{}","object":"{}","kind":"file","path":"",)"
                                    R"("access":"read","by":"ann","created":50,"expires":60,"link":"tok"}})",
                                    kId2, kId));
  // public_link_url joins base and token with "/s/"; once path is reset, the path key drops out.
  link.url = public_link_url("https://x.example", "tok");
  link.path.reset();
  std::string link_json = fmt::format(R"({{"id":"{}","object":"{}","kind":"file",)"
                                      R"("access":"read","by":"ann","created":50,"expires":60,"link":"tok",)"
                                      R"("url":"https://x.example/s/tok"}})",
                                      kId2, kId);
  EXPECT_EQ(text(link), link_json);
  EXPECT_EQ(text(SharesReply{}), R"({"shares":[]})");
  EXPECT_EQ(text(SharesReply{{to_user, link}}),
            fmt::format(R"({{"shares":[{},{}]}})", user_json, link_json));
}

// The bounds a listing and a history take before they are read hold for
// the rows that show the most: names and targets of bytes that display as
// escapes, of every length about base64's steps, numbers at their most
// digits. A listing's text bytes are its names' and its bodies', which are
// never fewer than a target's.
TEST(WebReplies, BoundsBeforeReading) {
  // Bytes 1 to 255 without '/': NUL is skipped by starting at 1, and '/' by the test, since
  // Name::make refuses both.
  std::string every_byte;
  for (int b = 1; b < 256; ++b)
    if (b != '/') every_byte.push_back(static_cast<char>(b));  // a name holds no slash
  // Lengths 1 to 4 cover base64's padded and unpadded steps; the other texts are control bytes,
  // high bytes, every allowed byte and a long run.
  const std::string texts[] = {"x", "ab", "abc", "abcd", std::string(7, '\x01'), "\xff\xfe", every_byte,
                               std::string(1000, '\x1f')};
  // int64 min has the most digits with its minus sign, and uint32 max is the widest nsec.
  constexpr Timestamp kWidest{std::numeric_limits<int64_t>::min(), std::numeric_limits<uint32_t>::max()};
  std::vector<WebItem> items;
  std::vector<HistoryEntry> entries;
  uint64_t item_bytes = 0, entry_bytes = 0;
  // 8 names × 8 targets × 3 kinds give 192 rows for each reply, and every bound is checked after
  // each row is added, not only at the end.
  for (const std::string& name : texts) {
    for (const std::string& target : texts) {
      for (ObjectKind kind : {ObjectKind::kFile, ObjectKind::kDir, ObjectKind::kSymlink}) {
        const bool link = kind == ObjectKind::kSymlink;
        items.push_back(WebItem{
            .object = id(kId),
            .revision = id(kId2),
            .kind = kind,
            .name = *Name::make(name),
            .display = display_name(name),
            .size = std::numeric_limits<uint64_t>::max(),
            .mtime = kWidest,
            .mode = std::numeric_limits<uint32_t>::max(),
            .target = link ? std::optional<std::string>(target) : std::nullopt,
            .target_display = link ? std::optional<std::string>(display_name(target)) : std::nullopt,
        });
        // Only a symbolic link's target counts toward the listing's text bytes, alongside its
        // name.
        item_bytes += name.size() + (link ? target.size() : 0);
        DirView listing;
        listing.entries = items;
        // Subtracting an empty DirView leaves only what the entries add, which is what
        // web_items_json_bound must cover.
        ASSERT_LE(listing.json_len() - DirView{}.json_len(), web_items_json_bound(items.size(), item_bytes))
            << items.size();
        entries.push_back(HistoryEntry{
            .revision = id(kId),
            .seq = std::numeric_limits<uint64_t>::max(),
            .time = std::numeric_limits<int64_t>::min(),
            .user = name,
            .device_name = target,
            .kind = kind,
            .size = std::numeric_limits<uint64_t>::max(),
            .mode = std::numeric_limits<uint32_t>::max(),
            .mtime = kWidest,
        });
        // A history's text bytes are its user and device name.
        entry_bytes += name.size() + target.size();
        ASSERT_LE(HistoryReply{entries}.json_len() - HistoryReply{}.json_len(),
                  history_entries_json_bound(entries.size(), entry_bytes))
            << entries.size();
      }
    }
  }
  // The bounds saturate at the u64 maximum instead of wrapping, both for the row count and for the
  // text bytes.
  constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(web_items_json_bound(kMost, 0), kMost);
  EXPECT_EQ(history_entries_json_bound(1, kMost), kMost);
}

}  // namespace
}  // namespace tolvo::protocol
