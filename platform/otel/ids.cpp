// Trace and span ids: random, from a generator per thread, and the threads' numbers that spread
// per-thread state over slots.
#include <array>
#include <atomic>
#include <cstring>
#include <random>

#include "platform/otel/sdk.hpp"

namespace platform::otel {

namespace {

// xoshiro256** (Blackman and Vigna), one per thread, seeded from the system's entropy on the
// thread's first id: fast, and 256 bits of state give every thread a stream of its own.
class IdSource {
 public:
  std::uint64_t Next() {
    if (!seeded_) Seed();
    const std::uint64_t out = Rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return out;
  }

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  void Seed() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    std::uint32_t words[8];
    seq.generate(words, words + 8);
    for (int i = 0; i < 4; ++i) s_[i] = (std::uint64_t{words[2 * i]} << 32) | words[2 * i + 1];
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the one state that never moves
    seeded_ = true;
  }

  std::uint64_t s_[4] = {};
  bool seeded_ = false;
};

// Constant-initialised, so that reaching it costs no guard. Per thread, not shared under a
// lock: BM_MailadmHtraceAlways and BM_MailadmHtraceBatch (bench/telemetry/htrace_benchmark.cpp).
thread_local constinit IdSource ids{};

template <std::size_t N>
std::array<std::uint8_t, N> RandomId() {
  static_assert(N % 8 == 0);
  std::array<std::uint8_t, N> id;
  std::uint64_t any;
  do {
    any = 0;
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t v = ids.Next();
      std::memcpy(id.data() + i, &v, 8);
      any |= v;
    }
  } while (any == 0);
  return id;
}

}  // namespace

TraceId NewTraceId() { return RandomId<16>(); }
SpanId NewSpanId() { return RandomId<8>(); }

unsigned ThreadNumber() {
  static std::atomic<unsigned> next{0};
  // What spreads the span queue's shards, the tracer's reference sets and the metric cells:
  // BM_MailadmHtraceBatch/threads:2 and BM_HtraceTracingOffMetricsOn
  // (bench/telemetry/htrace_benchmark.cpp).
  thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

}  // namespace platform::otel
