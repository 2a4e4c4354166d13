// Test support: generated records for round-trip properties, and the two
// reading entries run over one text. Header-only; used by *_test.cc files.
#ifndef TOLVO_PROTOCOL_RECORD_JSON_TESTING_H_
#define TOLVO_PROTOCOL_RECORD_JSON_TESTING_H_

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/json_reader.h"
#include "protocol/json_record.h"
#include "protocol/record.h"
#include "protocol/record_json.h"

namespace tolvo::protocol::testing {

// Deterministic generator of protocol values for round-trip property tests: std::mt19937_64 is
// fully specified by the standard, so one seed always replays the same sequence of values.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  uint64_t u64() { return rng_(); }
  // Plain modulo reduction into [0, n); n must be nonzero, since n == 0 divides by zero.
  uint64_t below(uint64_t n) { return rng_() % n; }
  bool coin() { return rng_() & 1; }

  // Small and edge values as often as arbitrary ones.
  uint64_t number() {
    // Each branch has equal weight. Case 1 yields UINT64_MAX, UINT64_MAX-1 or UINT64_MAX-2 to
    // reach overflow edges. Case 2 spreads values over all bit lengths: a shift of 60 leaves a
    // value below 16.
    switch (below(4)) {
      case 0: return below(10);
      case 1: return UINT64_MAX - below(3);
      case 2: return u64() >> below(64);
      default: return u64();
    }
  }

  std::string bytes(size_t max) {
    // The length is drawn from [0, max] inclusive, so empty strings occur, and bytes are
    // arbitrary, including NUL and sequences that are not UTF-8.
    std::string s(below(max + 1), '\0');
    for (char& c : s) c = static_cast<char>(below(256));
    return s;
  }

  // UTF-8 text with characters that need escapes.
  std::string text(size_t max) {
    static const char* const pieces[] = {"a", "Z", "\"", "\\", "\n", "\x01", "\x1f", "/",
                                         "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                         " ", "\t", "\b", "\f", "\r"};
    std::string s;
    size_t n = below(max + 1);
    // n counts pieces, not bytes, so a piece of several bytes can push the result past max bytes;
    // whole pieces are appended, so no piece is ever split.
    for (size_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    return s;
  }

  Id id() {
    Id x;
    for (auto& b : x.bytes) b = static_cast<uint8_t>(below(256));
    // One id in eight becomes Id::zero(), so zero-id handling gets exercised regularly.
    if (below(8) == 0) x = Id::zero();
    return x;
  }

  Hash hash() {
    Hash x;
    for (auto& b : x.bytes) b = static_cast<uint8_t>(below(256));
    return x;
  }

  Name name() {
    for (;;) {
      // Three tries in four draw at most 6 bytes, the rest at most 40; the loop retries until
      // Name::make accepts, so it ends only if make accepts some of these strings.
      std::string s = bytes(below(4) == 0 ? 40 : 6);
      auto n = Name::make(std::move(s));
      if (n) return *n;
    }
  }

  double finite_double() {
    for (;;) {
      // Raw bit patterns also produce NaNs and infinities; these are rejected by the isfinite
      // check and redrawn. One draw in three is replaced by an integral value, and one in five by
      // a signed zero.
      double d = std::bit_cast<double>(u64());
      if (below(3) == 0) d = static_cast<double>(static_cast<int64_t>(u64() >> below(64)));
      if (below(5) == 0) d = coin() ? 0.0 : -0.0;
      if (std::isfinite(d)) return d;
    }
  }

  // A normalized value, as extra holds them.
  JsonValue json(int depth) {
    // With depth 0 only cases 0–6 are reachable, so no containers are built and recursion stops;
    // each level passes depth - 1, so nesting never exceeds the starting depth. Strings get two of
    // the 7 or 9 slots.
    switch (below(depth > 0 ? 9 : 7)) {
      case 0: return JsonValue::null();
      case 1: return JsonValue::boolean(coin());
      case 2: return JsonValue::u64(number());
      // number() >> 1 is at most INT64_MAX, so the result stays in [INT64_MIN, -1] and never
      // overlaps the u64 branch; number() == UINT64_MAX gives -1 - INT64_MAX == INT64_MIN.
      case 3: return JsonValue::i64(-1 - static_cast<int64_t>(number() >> 1));
      case 4: return JsonValue::f64(finite_double());
      case 5:
      case 6: return JsonValue::string(text(6));
      case 7: {
        JsonValue::Array a;
        for (uint64_t i = below(4); i > 0; --i) a.push_back(json(depth - 1));
        return JsonValue::array(std::move(a));
      }
      default: {
        JsonValue::Object o;
        for (uint64_t i = below(4); i > 0; --i) o.push_back({text(4), json(depth - 1)});
        // Only objects are normalized here; arrays need nothing more because their elements come
        // back from json() already normalized.
        return JsonValue::object(std::move(o)).normalized();
      }
    }
  }

  Timestamp timestamp() {
    // Both fields are truncated casts of number(), so seconds can be negative and nsec can exceed
    // one second.
    return Timestamp{static_cast<int64_t>(number()), static_cast<uint32_t>(number())};
  }

  Metadata metadata() {
    Metadata m;
    m.mode = static_cast<uint32_t>(number());
    if (coin()) {
      Owner o{static_cast<uint32_t>(number()), static_cast<uint32_t>(number()), {}, {}};
      if (coin()) o.user = bytes(8);
      if (coin()) o.group = bytes(8);
      m.owner = o;
    }
    m.mtime = timestamp();
    if (coin()) m.btime = timestamp();
    m.time_precision_ns = static_cast<uint32_t>(number());
    for (uint64_t i = below(4); i > 0; --i) {
      // Half the record keys use the fixed "linux.xattr" namespace. A repeated key overwrites the
      // earlier entry, so fewer than the drawn count may remain.
      m.records[{coin() ? "linux.xattr" : text(4), bytes(5)}] = bytes(10);
    }
    for (uint64_t i = below(3); i > 0; --i) {
      m.streams.push_back(NamedStream{text(4), bytes(5), hash()});
    }
    for (uint64_t i = below(4); i > 0; --i) {
      std::string key = text(5);
      // Known keys are skipped so extra never collides with a named field; such iterations add
      // nothing.
      if (Metadata::is_known_key(key)) continue;
      m.extra[key] = json(3);
    }
    return m;
  }

  Content content() {
    switch (below(3)) {
      case 0: return Content::dir();
      case 1: return Content::symlink(bytes(coin() ? 3 : 30));
      default: return Content::file(hash(), number());
    }
  }

  RevisionBody body() { return RevisionBody{content(), metadata()}; }
  Link link() { return Link{id(), name()}; }
  ConflictOf conflict_of() { return ConflictOf{id(), id()}; }

  Op op() {
    switch (below(6)) {
      case 0: {
        OpCreate c{id(), id(), body(), link(), {}};
        // conflict_of is set on half the creates so both encodings get tested.
        if (coin()) c.conflict_of = conflict_of();
        return Op{std::move(c)};
      }
      case 1: return Op{OpLink{id(), link()}};
      case 2: {
        OpUnlink u{id(), link(), {}};
        if (coin()) u.base = id();
        return Op{std::move(u)};
      }
      case 3: return Op{OpMove{id(), link(), link()}};
      case 4: {
        OpUpdate u{id(), id(), id(), body(), {}};
        if (coin()) u.restored_from = id();
        return Op{std::move(u)};
      }
      default: {
        OpNote n{id(), text(20), {}};
        for (uint64_t i = below(3); i > 0; --i) n.also.push_back(id());
        return Op{std::move(n)};
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Parses a whole text into a value (the parsed-value entry's input).
inline JsonValue parse_json(std::string_view text) {
  JsonValue v;
  auto s = read_json_text(text, [&](JsonIn in) { return read_any(in, v); });
  // Failure is returned as a string value carrying the error text, not thrown, so a comparison
  // against the expected value fails and shows why.
  if (!s) return JsonValue::string("<unparsable: " + s.error().fmt() + ">");
  return v;
}

// Reads a whole text through the text entry of reader.
template <typename T, typename Reader>
JsonResult<T> read_text_entry(std::string_view text, Reader reader) {
  std::optional<T> out;
  auto s = read_json_text(text, [&](JsonIn in) -> JsonStatus {
    auto r = reader(in);
    // The reader's error is forwarded as the callback's JsonStatus; out is filled only on success.
    if (!r) return json_fail(std::move(r.error()));
    out.emplace(std::move(*r));
    return {};
  });
  if (!s) return json_fail(std::move(s.error()));
  return std::move(*out);
}

}  // namespace tolvo::protocol::testing

#endif  // TOLVO_PROTOCOL_RECORD_JSON_TESTING_H_
