// The outbox at its limit: pushing while 10,000 frames wait (each push
// trims), and draining 10,000 waiting frames through a writer that does
// nothing, so the figures are the outbox's own cost.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/context.h"
#include "internal/runner/outbox.h"

namespace varnel::runner {
namespace {

Frame stateFrame(int n) {
  return Frame{"state", "", "thread-" + std::to_string(n % 16), "",
               RawJson{R"({"state":"working","text":"step )" + std::to_string(n) + "\"}"}};
}

Frame deltaFrame(int n) {
  return Frame{"event", "", "thread-" + std::to_string(n % 16), "",
               RawJson{R"({"kind":"text_delta","text":"word )" + std::to_string(n) + "\"}"}};
}

void fill(Outbox& box, int every_delta) {
  for (int i = 0; i < static_cast<int>(Outbox::kLimit); ++i) {
    box.push(every_delta > 0 && i % every_delta == 0 ? deltaFrame(i) : stateFrame(i));
  }
}

// Full of states: each push drops the oldest.
void BM_PushFull(benchmark::State& state) {
  Outbox box;
  fill(box, 0);
  Frame f = stateFrame(1);
  for (auto _ : state) box.push(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushFull);

// Full, and every other new frame is a delta: each push walks the whole
// outbox to drop the deltas first.
void BM_PushFullWithDeltas(benchmark::State& state) {
  Outbox box;
  fill(box, 0);
  Frame s = stateFrame(1);
  Frame d = deltaFrame(1);
  bool delta = false;
  for (auto _ : state) {
    box.push(delta ? d : s);
    delta = !delta;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushFullWithDeltas);

// 10,000 frames queued, then drained by one writer.
void BM_PushThenDrain10k(benchmark::State& state) {
  for (auto _ : state) {
    Outbox box;
    fill(box, 10);
    size_t written = 0;
    ScopedContext ctx(WithCancel(Context::Background()));
    Status st = box.drain(ctx, [&](const Context&, const Frame& f) -> Status {
      benchmark::DoNotOptimize(f.data.text.data());
      if (++written == Outbox::kLimit) ctx.Cancel();
      return OkStatus();
    });
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Outbox::kLimit));
}
BENCHMARK(BM_PushThenDrain10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnel::runner

BENCHMARK_MAIN();
