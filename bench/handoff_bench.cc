// The price of handing a received message to another thread: the network
// thread puts each message in a channel (tosk::Chan) for the router's
// workers, which sleep while the channel is empty. At a hub's report rates
// the worker is asleep each time, so every message wakes it once.
//
// The sender sends one message every range(0) microseconds (a paced
// stream, as reports arrive), and the CPU time of the whole process (both
// threads, user and system) is counted per message; the same pacing
// without a receiver gives the pacing's own share, and the difference is
// the hand-off: counters "cpu_us_per_message" (with the hand-off),
// "pacing_cpu_us" (alone) and "handoff_cpu_us" (their difference).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "tosk/utils/chan.h"

namespace {

double ProcessCpuMicros() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// CPU microseconds of the process per message for `messages` messages, one
// every `gap`; handed to a sleeping receiver when `hand_off`.
double PacedCpuPerMessage(int messages, std::chrono::microseconds gap, bool hand_off) {
  tosk::Chan<int> ch(100);
  std::jthread receiver;
  if (hand_off) {
    receiver = std::jthread([&ch](std::stop_token stop) {
      while (auto m = ch.RecvFor(std::chrono::seconds(10), stop)) {
        if (*m < 0) return;
        benchmark::DoNotOptimize(*m);
      }
    });
  }
  const double cpu0 = ProcessCpuMicros();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < messages; ++i) {
    if (hand_off) ch.TrySend(i);
    std::this_thread::sleep_until(start + gap * (i + 1));
  }
  if (hand_off) {
    ch.TrySend(-1);
    receiver.join();
  }
  return (ProcessCpuMicros() - cpu0) / messages;
}

void BM_HandOffToSleepingWorker(benchmark::State& state) {
  const std::chrono::microseconds gap(state.range(0));
  constexpr int kMessages = 2000;
  double with = 0;
  double alone = 0;
  for (auto _ : state) {
    with += PacedCpuPerMessage(kMessages, gap, true);
    alone += PacedCpuPerMessage(kMessages, gap, false);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_message"] = with / n;
  state.counters["pacing_cpu_us"] = alone / n;
  state.counters["handoff_cpu_us"] = (with - alone) / n;
}
// 200 us: 5,000 messages a second; 1 ms: 1,000 a second.
BENCHMARK(BM_HandOffToSleepingWorker)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
