/*
 * Keeps, per folder, an in-memory index built by replaying the store's journal: every object seen
 * with its link count and kind, each folder's current place, and a record for each object whose
 * last link went. apply folds one change in; update_deleted_index reads journal pages after the
 * index's seq until a page comes back empty or a given head is reached; refresh_deleted_indexes
 * reads every folder's head, drops indexes of folders no longer present and brings each lagging
 * index up to its head under that index's own lock. A change that does not replay resets the index
 * and marks it failed, so every later update refuses with that text. The three tables of one index
 * share one hash key drawn when it is made.
 */
#include "web/deleted_index.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "server/readers.h"
#include "store/repo.h"
#include "util/random.h"

namespace tolvo::web {

using protocol::Id;
using protocol::ObjectKind;

namespace {

// Every call passes a shift of 13, 16, 17, 21 or 32; a shift of 0 or 64 would be undefined here.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// memcpy reads eight bytes with no alignment need, in the host's byte order.
uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Draws the 16-byte key from the system's randomness; on failure only the first eight bytes take
// the steady clock's count, and the other eight stay as initialised.
KeyedIdHash draw_hash() {
  std::array<uint8_t, 16> key{};
  if (!Random::system().fill(key)) {
    // Without the system's randomness the tables still work; only their
    // defence against chosen collisions weakens.
    uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(key.data(), &t, 8);
  }
  return KeyedIdHash{load64(key.data()), load64(key.data() + 8)};
}

// The write's result is dropped: a failed diagnostic changes nothing.
void write_stderr(const std::string& line) { (void)std::fwrite(line.data(), 1, line.size(), stderr); }

}  // namespace

// SipHash-1-3 of the Id's two words: keyed, and short enough for a table
// that is searched a few times per operation.
size_t KeyedIdHash::operator()(const Id& id) const noexcept {
  // The four state words start as the key's two halves mixed with fixed constants, k0 into v0 and
  // v2, k1 into v1 and v3.
  uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // One round per eight-byte message word: the "1" of SipHash-1-3.
  auto word = [&](uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  word(load64(id.bytes.data()));
  word(load64(id.bytes.data() + 8));
  // The last block carries only the message length, 16, in its top byte.
  word(uint64_t{16} << 56);
  // Finalisation: 0xff into v2 and then three rounds, the "3" of SipHash-1-3.
  v2 ^= 0xff;
  round();
  round();
  round();
  return static_cast<size_t>(v0 ^ v1 ^ v2 ^ v3);
}

// The root, Id::zero(), is present from the start as a folder of size 0 with no links, so an
// unlink of it is refused and only the exception in the update case lets it be updated.
DeletedIndex::DeletedIndex() {
  KeyedIdHash h = draw_hash();
  objects = IdMap<IndexedObject>(16, h);
  folders = IdMap<FolderPlace>(16, h);
  deleted = IdMap<DeletedRecord>(16, h);
  objects.emplace(Id::zero(), IndexedObject{0, 0, ObjectKind::kDir});
}

// Draws a new key and drops names, seq and failed alike; a caller that wants failed kept sets it
// afterwards, as update_deleted_index_page does.
void DeletedIndex::reset() { *this = DeletedIndex(); }

// Each distinct string gets the next index into names: "ann" first gets 0, "ann" again 0, then
// "web" 1.
uint32_t DeletedIndex::intern_name(std::string_view name) {
  auto [it, made] = name_ids.try_emplace(std::string(name), static_cast<uint32_t>(names.size()));
  if (made) names.emplace_back(name);
  return it->second;
}

namespace {

uint64_t content_size(const protocol::Content& c) {
  const auto* f = c.file_if();
  return f != nullptr ? f->size : 0;
}

}  // namespace

// The bytes are appended and never removed, so every create, folder link, move or unlink grows
// entry_names; a NameRef is an offset and a length in it.
NameRef DeletedIndex::keep_name(std::string_view bytes) {
  NameRef ref{entry_names.size(), static_cast<uint32_t>(bytes.size())};
  entry_names.append(bytes);
  return ref;
}

// The device and user are interned once per change. The first op that does not replay returns its
// object; ops before it stay applied and seq is left as it was, so the caller must reset the
// index.
std::optional<Id> DeletedIndex::apply(const store::Change& change) {
  uint32_t device = intern_name(change.device_name);
  std::optional<uint32_t> user;
  if (change.user) user = intern_name(*change.user);
  for (const protocol::Op& op : change.ops) {
    const Id& x = op.object();
    bool ok = std::visit(
        [&](const auto& o) -> bool {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, protocol::OpCreate>) {
            ObjectKind kind = o.body.content.kind();
            // An Id already known is refused, even one now deleted, since deleted objects stay in
            // objects with no links.
            auto [it, made] = objects.try_emplace(x, IndexedObject{content_size(o.body.content), 1, kind});
            if (!made) return false;
            if (kind == ObjectKind::kDir) {
              folders.insert_or_assign(x, FolderPlace{keep_name(o.link.name.bytes()), o.link.parent});
            }
            return true;
          } else if constexpr (std::is_same_v<T, protocol::OpLink>) {
            auto it = objects.find(x);
            if (it == objects.end()) return false;
            // Linking an object that had no links brings it back, so its deleted record goes.
            if (it->second.links++ == 0) deleted.erase(x);
            if (it->second.kind == ObjectKind::kDir) {
              // A folder may have only one link: a second link, or a place already held, does not
              // replay.
              if (it->second.links != 1) return false;
              auto [place, made] = folders.try_emplace(x, FolderPlace{keep_name(o.link.name.bytes()), o.link.parent});
              if (!made) return false;
            }
            return true;
          } else if constexpr (std::is_same_v<T, protocol::OpUnlink>) {
            auto it = objects.find(x);
            // Unlinking an unknown object, or one with no links left, does not replay.
            if (it == objects.end() || it->second.links == 0) return false;
            --it->second.links;
            if (it->second.kind == ObjectKind::kDir) {
              auto place = folders.find(x);
              // A folder's unlink must name the place recorded for it.
              if (place == folders.end() || !place_is(place->second, o.link)) return false;
              folders.erase(place);
            }
            // Only the last link's removal makes a record, with the name and parent of that link;
            // insert_or_assign replaces any record left by an earlier deletion.
            if (it->second.links == 0) {
              deleted.insert_or_assign(
                  x, DeletedRecord{keep_name(o.link.name.bytes()), o.link.parent, user, change.seq, change.time, device});
            }
            return true;
          } else if constexpr (std::is_same_v<T, protocol::OpMove>) {
            auto it = objects.find(x);
            if (it == objects.end() || it->second.links == 0) return false;
            if (it->second.kind == ObjectKind::kDir) {
              auto place = folders.find(x);
              if (place == folders.end() || !place_is(place->second, o.from)) return false;
              place->second = FolderPlace{keep_name(o.to.name.bytes()), o.to.parent};
            }
            return true;
          } else if constexpr (std::is_same_v<T, protocol::OpUpdate>) {
            auto it = objects.find(x);
            if (it == objects.end()) return false;
            // Updating an unlinked object is refused, except for the root, which never has links.
            if (it->second.links == 0 && !x.is_zero()) return false;
            // An update may change a size, never a kind.
            if (o.body.content.kind() != it->second.kind) return false;
            it->second.size = content_size(o.body.content);
            return true;
          } else {
            return true;  // a note changes nothing
          }
        },
        op.value);
    if (!ok) return x;
  }
  seq = change.seq;
  return std::nullopt;
}

// A place matches a link when parent and name bytes are both equal.
bool DeletedIndex::place_is(const FolderPlace& p, const protocol::Link& link) const {
  return p.parent == link.parent && name(p.name) == link.name.bytes();
}

// x folds into its parent when that parent is deleted too, by the same device, in the same commit
// or a later one, and at most kFoldSeconds later. Example: a file deleted at seq 5, time 100, then
// its folder at seq 7, time 130, by the same device, folds when kFoldSeconds is 30 or more.
std::optional<Id> DeletedIndex::folded_into(const Id& x) const {
  auto r = deleted.find(x);
  if (r == deleted.end()) return std::nullopt;
  auto q = deleted.find(r->second.parent);
  if (q == deleted.end()) return std::nullopt;
  const DeletedRecord& R = r->second;
  const DeletedRecord& Q = q->second;
  // Stored times may sit anywhere in their range: subtract without overflow.
  __int128 apart = static_cast<__int128>(Q.time) - static_cast<__int128>(R.time);
  if (Q.device == R.device && R.seq <= Q.seq && apart <= kFoldSeconds) return R.parent;
  return std::nullopt;
}

// Maps each deleted folder to the deleted children that fold into it, in the order the deleted
// table iterates.
IdMap<std::vector<Id>> DeletedIndex::folded_children() const {
  IdMap<std::vector<Id>> out(16, hash());
  for (const auto& [x, record] : deleted) {
    if (auto f = folded_into(x)) out[*f].push_back(x);
  }
  return out;
}

// Walks up from folder, using a live folder's place first and a deleted record's otherwise; an
// ancestor known to neither gives nullopt. A path that would need more than kMaxPathNames names
// also gives nullopt, which ends any loop of places. The names come back root first, and the root
// itself gives an empty list.
std::optional<std::vector<std::string>> DeletedIndex::index_path(const Id& folder) const {
  std::vector<std::string> names;
  Id f = folder;
  while (!f.is_zero()) {
    NameRef ref;
    const Id* parent;
    if (auto p = folders.find(f); p != folders.end()) {
      ref = p->second.name;
      parent = &p->second.parent;
    } else if (auto d = deleted.find(f); d != deleted.end()) {
      ref = d->second.name;
      parent = &d->second.parent;
    } else {
      return std::nullopt;
    }
    names.emplace_back(name(ref));
    if (!parent->is_zero() && names.size() >= kMaxPathNames) return std::nullopt;
    f = *parent;
  }
  return std::vector<std::string>(names.rbegin(), names.rend());
}

// Holds the index mutex for the Access's whole life and notes how many exceptions were in flight
// when it was made.
LockedDeletedIndex::Access::Access(LockedDeletedIndex& l)
    : hold_(l.mu_), exceptions_(std::uncaught_exceptions()), index_(l.index_) {}

// Leaving while a new exception unwinds may leave the index half changed, so the process ends
// instead.
LockedDeletedIndex::Access::~Access() {
  if (std::uncaught_exceptions() > exceptions_) fatal("a panic aborts the process");
}

// A folder's index is made empty on first ask and filled by a later update.
std::shared_ptr<LockedDeletedIndex> DeletedIndexes::index_for(std::string_view folder) {
  std::lock_guard hold(mu_);
  auto it = table_.find(std::string(folder));
  if (it == table_.end()) {
    it = table_.emplace(std::string(folder), std::make_shared<LockedDeletedIndex>()).first;
  }
  return it->second;
}

// No index under the old name: nothing moves. One already under the new name is replaced.
void DeletedIndexes::rename(std::string_view old_name, std::string_view new_name) {
  std::lock_guard hold(mu_);
  auto it = table_.find(std::string(old_name));
  if (it == table_.end()) return;
  auto index = std::move(it->second);
  table_.erase(it);
  table_.insert_or_assign(std::string(new_name), std::move(index));
}

// The string_views point into names, which outlive the set; the set is built before the lock is
// taken.
void DeletedIndexes::keep_only(const std::vector<std::string>& names) {
  std::unordered_map<std::string_view, bool> present;
  for (const std::string& n : names) present.emplace(n, true);
  std::lock_guard hold(mu_);
  std::erase_if(table_, [&](const auto& entry) { return !present.contains(entry.first); });
}

// A copy, so callers can lock each index without holding the table's mutex.
std::vector<std::pair<std::string, std::shared_ptr<LockedDeletedIndex>>> DeletedIndexes::entries() {
  std::lock_guard hold(mu_);
  return {table_.begin(), table_.end()};
}

// Changes after the given seq, bounded by kJournalPageRows and kJournalPageBudget.
Result<std::vector<store::Change>> journal_page_read(store::Store& store, std::string_view folder,
                                                     uint64_t after) {
  return store.changes(folder, after, kJournalPageRows, kJournalPageBudget);
}

Result<std::vector<store::Change>> journal_page_job(store::Repo& repo, std::string_view folder,
                                                    uint64_t after) {
  return repo.with_store([&](store::Store& store) { return journal_page_read(store, folder, after); });
}

// The reader captures state by reference, so state must outlive it.
FolderPageReader journal_pages_on_readers(server::AppState& state) {
  return [&state](std::string_view folder, uint64_t after) {
    auto read = [&](store::Store& store) { return journal_page_read(store, folder, after); };
    return server::read_job(state, read);
  };
}

// The first head that cannot be read fails the whole call, naming its folder.
Result<std::vector<FolderHead>> folder_heads_read(store::Store& store) {
  auto names = store.folder_names();
  if (!names) return fail(std::move(names.error()));
  std::vector<FolderHead> out;
  out.reserve(names->size());
  for (std::string& name : *names) {
    auto head = store.head(name);
    if (!head) return fail(std::move(head.error()).context(fmt::format("the head of {}", name)));
    out.push_back(FolderHead{std::move(name), *head});
  }
  return out;
}

FolderHeadsReader folder_heads_on_readers(server::AppState& state) {
  return [&state] {
    auto read = [](store::Store& store) { return folder_heads_read(store); };
    return server::read_job(state, read);
  };
}

// true: the page was empty, so the index is up to date. false: a page was applied and more may
// follow.
Result<bool> update_deleted_index_page(DeletedIndex& index, std::string_view folder,
                                       const JournalPageReader& read_page) {
  if (index.failed) return fail(*index.failed + "; it is read again when the server starts");
  auto page = read_page(index.seq);
  if (!page) return fail(std::move(page.error()));
  if (page->empty()) return true;
  for (const store::Change& change : *page) {
    auto refused = index.apply(change);
    if (!refused) continue;
    std::string text = fmt::format("the journal does not replay at seq {}: object {}", change.seq,
                                   refused->fmt());
    write_stderr(fmt::format("the index of what is deleted in {}: {}\n", folder, text));
    // Reset first, then failed: reset would clear it.
    index.reset();
    index.failed = text;
    return fail(std::move(text));
  }
  return false;
}

// With until, stops as soon as seq reaches it; without, reads pages until one comes back empty.
Status update_deleted_index(DeletedIndex& index, std::string_view folder,
                            const JournalPageReader& read_page, std::optional<uint64_t> until) {
  for (;;) {
    if (until && index.seq >= *until && !index.failed) return {};
    auto done = update_deleted_index_page(index, folder, read_page);
    if (!done) return fail(std::move(done.error()));
    if (*done) return {};
  }
}

Status update_deleted_index(DeletedIndex& index, store::Repo& repo, std::string_view folder) {
  return update_deleted_index(index, folder,
                              [&](uint64_t after) { return journal_page_job(repo, folder, after); });
}

Status refresh_deleted_indexes(DeletedIndexes& indexes, store::Repo& repo, bool make_missing) {
  return refresh_deleted_indexes(
      indexes, make_missing, [&] { return repo.with_store([](store::Store& store) { return folder_heads_read(store); }); },
      [&](std::string_view folder, uint64_t after) { return journal_page_job(repo, folder, after); });
}

Status refresh_deleted_indexes(DeletedIndexes& indexes, bool make_missing, const FolderHeadsReader& read_heads,
                               const FolderPageReader& read_page) {
  auto heads = read_heads();
  if (!heads) return fail(std::move(heads.error()));
  std::vector<std::string> names;
  names.reserve(heads->size());
  std::unordered_map<std::string_view, uint64_t> head_of;
  for (const FolderHead& h : *heads) {
    names.push_back(h.folder);
    head_of.emplace(h.folder, h.head);
  }
  if (make_missing) {
    for (const std::string& name : names) indexes.index_for(name);
  }
  indexes.keep_only(names);
  Status last;
  for (auto& [folder, locked] : indexes.entries()) {
    // A folder named since the heads were read (a rename meanwhile) waits
    // for the next refresh.
    auto head = head_of.find(folder);
    if (head == head_of.end()) continue;
    auto index = locked->lock();
    // refreshed_head is set before the update, so a head whose update fails is not tried again
    // until the folder's head changes.
    if (index->failed || index->seq >= head->second || index->refreshed_head == head->second) continue;
    index->refreshed_head = head->second;
    auto page = [&](uint64_t after) { return read_page(folder, after); };
    // One folder's failure does not stop the others; only the last error is returned.
    if (auto st = update_deleted_index(*index, folder, page, head->second); !st) {
      last = fail(std::move(st.error()).context(fmt::format("the index of what is deleted in {}", folder)));
    }
  }
  return last;
}

}  // namespace tolvo::web
