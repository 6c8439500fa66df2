// The thread queues under a flood: 20,000 "interrupt" frames, each for a new
// thread id, through Runner::handle, with commands that do nothing. Prints
// the process's threads and resident memory at the peak, right after the
// flood and each 5 s while the idle queue workers end (they end after
// Runner::kQueueIdle), so the figures before and after can be compared.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/proc_status.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/runner/runner.h"

int main() {
  using namespace varnel;
  runner::Options o;
  o.UserID = "u";
  o.Log = Logger::Memory();
  o.Commands = [](runner::Host&, const Context&, const runner::Frame&) {};
  auto r = runner::Runner::New(std::move(o));
  std::printf("before: threads %ld, resident %ld KiB\n", bench::ProcStatus("Threads"),
              bench::ProcStatus("VmRSS"));
  constexpr int kIds = 20000;
  long peak_threads = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kIds; ++i) {
    r->handle(Context::Background(), runner::Frame{"interrupt", "", "t" + std::to_string(i), "u", {}});
    if (i % 500 == 0) peak_threads = std::max(peak_threads, bench::ProcStatus("Threads"));
  }
  while (!r->idle()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("flood: %d frames in %.2f s; most threads seen %ld; queue workers now %d\n", kIds, took,
              peak_threads, r->queueWorkers());
  std::printf("after: threads %ld, resident %ld KiB\n", bench::ProcStatus("Threads"),
              bench::ProcStatus("VmRSS"));
  for (int s = 5; s <= 60; s += 5) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("%2d s later: threads %ld, resident %ld KiB, queue workers %d\n", s,
                bench::ProcStatus("Threads"), bench::ProcStatus("VmRSS"), r->queueWorkers());
  }
}
