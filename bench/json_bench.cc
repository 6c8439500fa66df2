// Decoding a welcome whose provider's environment holds 256,000 keys (about
// 6 MB of text): the record decode beside Boost.JSON's own parse of the same
// text, so the ratio shows what the record walk adds to reading the text.
// Each key's value is found once; before, each key was searched for again
// among all members, which took over a minute here.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <string>

#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/link/records.h"

namespace varnel {
namespace {

std::string welcomeText(int keys) {
  std::string text = R"({"machine_id":"m-1","user_id":"u-1","providers":[{"provider":"claude","env":{)";
  for (int i = 0; i < keys; ++i) {
    if (i) text += ',';
    text += "\"VARNEL_KEY_" + std::to_string(i) + "\":\"value " + std::to_string(i) + "\"";
  }
  text += "}}]}";
  return text;
}

const std::string& text() {
  static const std::string t = welcomeText(256000);
  return t;
}

void BM_DecodeWelcome(benchmark::State& state) {
  for (auto _ : state) {
    auto w = DecodeJson<link::Welcome>(text());
    if (!w || w->providers.at(0).env.size() != 256000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_DecodeWelcome)->Unit(benchmark::kMillisecond);

// A table whose values stay raw: each value's source text is found through
// one index of the table's members.
struct RawTable {
  OrderedTable<RawJson> env;
};
VARNEL_RECORD(RawTable, FIELD(env));

void BM_DecodeRawTable(benchmark::State& state) {
  static const std::string raw = [] {
    const std::string& t = text();
    const size_t start = t.find("{\"VARNEL_KEY_0\"");
    return "{\"env\":" + t.substr(start, t.size() - start - 3) + "}";
  }();
  for (auto _ : state) {
    auto r = DecodeJson<RawTable>(raw);
    if (!r || r->env.items.size() != 256000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_DecodeRawTable)->Unit(benchmark::kMillisecond);

// Our reader alone.
void BM_ParseWelcome(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseJson(text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ParseWelcome)->Unit(benchmark::kMillisecond);

// The peer: Boost.JSON's parser on the same text.
void BM_BoostParseWelcome(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_BoostParseWelcome)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnel

BENCHMARK_MAIN();
