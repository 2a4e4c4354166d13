// Reading and writing a large JSON text of many records shaped like a
// commit's body: an array of 100,000 objects with hex ids, a nested body
// object and base64 names, about 50 MB in all.
//
//   read   JsonReader::parse_value into a JsonValue, then finish()
//   write  JsonAppender::value of the parsed value back into a string
//   count  JsonCounter::value of the same value (the length alone)
//   rapidjson_dom  RapidJSON's DOM parse of the same text, for comparison
//
// After the timed runs the program starts itself twice more, once per reader,
// to report the peak resident memory of reading in a fresh process: the text
// alone, then the text and the parsed value.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include "protocol/json_reader.h"
#include "protocol/json_value.h"
#include "protocol/json_writer.h"
#include "peak_memory.h"

namespace tolvo::protocol {
namespace {

constexpr int kRecords = 100'000;

std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void hex_of(JsonAppender& w, std::mt19937_64& rng, size_t n) {
  std::string b = random_bytes(rng, n);
  w.hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

// Compact text as our own writer would give it, so writing the parsed value
// back must reproduce it byte for byte.
std::string make_text() {
  std::mt19937_64 rng(42);
  std::string out;
  out.reserve(56u << 20);
  JsonAppender w(out);
  w.punct('[');
  for (int i = 0; i < kRecords; ++i) {
    if (i > 0) w.punct(',');
    w.punct('{');
    w.key("id"); hex_of(w, rng, 16);
    w.punct(','); w.key("seq"); w.u64(1'000'000 + static_cast<uint64_t>(i));
    w.punct(','); w.key("body");
    w.punct('{');
    w.key("op"); w.string(i % 3 == 0 ? "create" : "update");
    w.punct(','); w.key("object"); hex_of(w, rng, 16);
    w.punct(','); w.key("parent"); hex_of(w, rng, 16);
    w.punct(','); w.key("name"); w.base64(random_bytes(rng, 8 + rng() % 32));
    w.punct(','); w.key("content");
    w.punct('{');
    w.key("type"); w.string("file");
    w.punct(','); w.key("hash"); hex_of(w, rng, 32);
    w.punct(','); w.key("size"); w.u64(rng() % (1ull << 40));
    w.punct('}');
    w.punct(','); w.key("metadata");
    w.punct('{');
    w.key("mode"); w.u64(0644);
    w.punct(','); w.key("mtime");
    w.punct('{'); w.key("sec"); w.i64(1'700'000'000 + static_cast<int64_t>(rng() % 100'000'000));
    w.punct(','); w.key("nsec"); w.u64(rng() % 1'000'000'000); w.punct('}');
    w.punct(','); w.key("precision"); w.f64(0.5 + static_cast<double>(rng() % 1000) / 7.0);
    w.punct(','); w.key("hidden"); w.boolean(rng() % 2 == 0);
    w.punct(','); w.key("group"); w.null();
    w.punct('}');
    w.punct(','); w.key("names");
    w.punct('[');
    for (int j = 0; j < 2; ++j) {
      if (j > 0) w.punct(',');
      w.base64(random_bytes(rng, 8 + rng() % 24));
    }
    w.punct(']');
    w.punct('}');
    w.punct('}');
  }
  w.punct(']');
  return out;
}

const std::string& text() {
  static const std::string t = make_text();
  return t;
}

JsonValue read_text(std::string_view t) {
  JsonReader r(t);
  JsonValue v;
  auto s = r.parse_value(v);
  if (s) s = r.finish();
  if (!s) {
    std::fprintf(stderr, "json_bench: the text does not read: %s\n", s.error().fmt().c_str());
    std::abort();
  }
  return v;
}

const JsonValue& value() {
  static const JsonValue v = [] {
    JsonValue v = read_text(text());
    std::string back;
    JsonAppender(back).value(v);
    if (back != text()) {
      std::fprintf(stderr, "json_bench: writing back does not give the same bytes\n");
      std::abort();
    }
    return v;
  }();
  return v;
}

void BM_Read(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) {
    JsonValue v = read_text(t);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
  state.counters["text_MB"] = static_cast<double>(t.size()) / 1e6;
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Write(benchmark::State& state) {
  const JsonValue& v = value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    JsonAppender(out).value(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Count(benchmark::State& state) {
  const JsonValue& v = value();
  for (auto _ : state) {
    JsonCounter c;
    c.value(v);
    if (c.count() != text().size()) state.SkipWithError("count differs from the text's length");
    benchmark::DoNotOptimize(c.count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Count)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RapidJsonDom(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(t.data(), t.size());
    if (d.HasParseError()) state.SkipWithError("RapidJSON refused the text");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_RapidJsonDom)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs in a fresh process: builds the text, then reads it with one reader.
int measure_memory(std::string_view reader) {
  const std::string& t = text();
  const double before = bench::peak_mb();
  if (reader == "tolvo") {
    JsonValue v = read_text(t);
    benchmark::DoNotOptimize(v);
  } else {
    rapidjson::Document d;
    d.Parse(t.data(), t.size());
    benchmark::DoNotOptimize(d);
  }
  const double after = bench::peak_mb();
  const double text_mib = static_cast<double>(t.size()) / (1 << 20);
  std::printf("peak memory, %-9s: %.1f MiB with the text alone, %.1f MiB after reading: "
              "%.1f MiB for the value, %.2f x the text's %.1f MiB\n",
              std::string(reader).c_str(), before, after, after - before,
              (after - before) / text_mib, text_mib);
  return 0;
}

}  // namespace
}  // namespace tolvo::protocol

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak-memory") == 0) {
    return tolvo::protocol::measure_memory(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tolvo::bench::report_memory("/proc/self/exe", {"tolvo", "rapidjson"});
  return 0;
}
