// The batch span processor: ended spans wait in shards, and a worker of its own exports them
// in batches.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/otel/metric.hpp"
#include "platform/otel/sdk.hpp"
#include "platform/setting/setting.hpp"
#include "platform/sync/signal.hpp"
#include "platform/sync/spinlock.hpp"

namespace platform::otel {

BatchOptions BatchOptions::FromEnv() {
  // Times in milliseconds and sizes, from 1 to what a signed 32-bit number holds: beyond,
  // a deadline computed from the delay would overflow the clock.
  constexpr std::uint64_t kMax = 0x7fffffff;
  BatchOptions o;
  if (auto v = setting::Uint({"OTEL_BSP_SCHEDULE_DELAY"}, 1, kMax))
    o.schedule_delay = std::chrono::milliseconds(*v);
  if (auto v = setting::Uint({"OTEL_BSP_EXPORT_TIMEOUT"}, 1, kMax))
    o.export_timeout = std::chrono::milliseconds(*v);
  if (auto v = setting::Uint({"OTEL_BSP_MAX_QUEUE_SIZE"}, 1, kMax)) o.max_queue_size = *v;
  if (auto v = setting::Uint({"OTEL_BSP_MAX_EXPORT_BATCH_SIZE"}, 1, kMax)) {
    if (*v <= o.max_queue_size) {
      o.max_export_batch_size = *v;
    } else {
      setting::WarnInvalid("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", std::to_string(*v),
                           "a size up to the queue's, " + std::to_string(o.max_queue_size));
    }
  }
  // The default batch is larger than a small queue.
  o.max_export_batch_size = std::min(o.max_export_batch_size, o.max_queue_size);
  return o;
}

struct BatchSpanProcessor::State {
  // A batch holds spans, or their bytes when the exporter encodes spans itself.
  struct Batch {
    std::vector<SpanData> spans;
    EncodedSpans encoded;
    std::size_t bytes = 0;  // SpanBytes of its spans, as counted in queued_bytes
    std::size_t size() const { return spans.size() + encoded.count; }
    bool empty() const { return size() == 0; }
  };
  std::shared_ptr<SpanExporter> exporter;
  bool encode = false;  // the exporter's EncodesSpans()
  BatchOptions opts;

  // Ended spans wait in one of a few shards, picked by the ending thread's number, each behind
  // a lock of its own: threads that end spans at once do not wait for each other. A shard fills
  // a batch in place; the worker takes batches whole and exports them where they lie, so a span
  // is moved once on its way out (or only its bytes are kept) and the worker writes none of it.
  // A thread's spans keep their order.
  //
  // Exported batches of spans go back to the shard they came from and wait there for its
  // threads, which free them a span or two at a time on their way (OnEnd): memory goes back to
  // the threads that most likely allocated it, instead of the worker freeing it against their
  // allocators' locks. Emptied batches keep their room for the next ones.
  struct alignas(64) Shard {
    // Held for a span's end on the threads of the shard, and briefly by the worker now and
    // then: rarely contended, and held for little work.
    SpinLock mu;
    // All guarded by mu.
    Batch filling;             // the newest spans, at most max_export_batch_size
    std::vector<Batch> full;   // older batches, full, oldest first
    std::vector<Batch> spent;  // exported batches, freed from the back
    std::vector<Batch> rooms;  // empty batches with room
  };
  static constexpr unsigned kShards = 8;  // threads beyond it share shards, which stays correct
  // Pays on two threads: BM_MailadmHtraceBatch/threads:2 (bench/telemetry/htrace_benchmark.cpp).
  static constexpr std::size_t kMaxRooms = 4;  // emptied batches kept per shard
  static constexpr std::size_t kMaxSpent = 4;  // beyond, the worker frees exported spans itself
  // An emptied batch of bytes keeps its room only up to this much: the room of a batch of
  // unusually large spans goes back to the system.
  static constexpr std::size_t kMaxRoomBytes = 1 << 20;
  Shard shards[kShards];
  // Spans waiting in all shards. A span is counted before it is pushed, so the bound holds
  // however many threads end spans at once.
  alignas(64) std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> queued_bytes{0};  // SpanBytes of the spans waiting, likewise
  std::atomic<bool> stopping{false};         // written under mu
  std::atomic<std::uint64_t> dropped{0};

  // The pipeline's counts, in the conventions' names for an SDK's own metrics, on the
  // process-wide meter provider: spans handed to the exporter, spans dropped because the queue
  // was full, spans exported and spans whose export failed (by a bounded "error.type").
  ProcessCounter processed = SpanCount("otel.sdk.processor.span.processed", "", true);
  ProcessCounter queue_full = SpanCount("otel.sdk.processor.span.processed", "queue_full", true);
  ProcessCounter exported = SpanCount("otel.sdk.exporter.span.exported", "", false);
  ProcessCounter export_timeout = SpanCount("otel.sdk.exporter.span.exported", "timeout", false);
  ProcessCounter export_failed = SpanCount("otel.sdk.exporter.span.exported", "_OTHER", false);
  static ProcessCounter SpanCount(std::string name, std::string error_type, bool processor) {
    Attributes attrs;
    if (!error_type.empty()) attrs.push_back({"error.type", std::move(error_type)});
    if (processor) attrs.push_back({"otel.component.type", std::string("batching_span_processor")});
    return ProcessCounter(
        std::string(kSdkScope), std::move(name),
        {processor ? "Spans whose processing has finished." : "Spans exported.", "{span}"},
        std::move(attrs));
  }
  // Made on the provider in force, so that the counts are there (at 0) from the start.
  void ShowCounts() {
    for (ProcessCounter* c : {&processed, &queue_full, &exported, &export_timeout, &export_failed})
      c->Add(0);
  }

  // The worker's side; guards what follows.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<unsigned, Batch>> taken;  // the worker's: batches to export, by shard
  std::uint64_t flush_requests = 0;               // raised by ForceFlush
  std::uint64_t flushes_done = 0;
  std::condition_variable flushed;
  Error last_err;
  // Ends the worker's in-flight export when a shut-down runs out of time.
  std::pair<Context, CancelFunc> life = WithCancel(Context::Background());
  Signal done;

  // An empty batch for sh to fill (sh.mu held): one with room when there is one.
  Batch Room(Shard& sh) const {
    Batch b;
    if (!sh.rooms.empty()) {
      b = std::move(sh.rooms.back());
      sh.rooms.pop_back();
    }
    return b;
  }
  // Moves sh's filling batch to the full ones once it holds a batch's worth (sh.mu held).
  void Filled(Shard& sh) const {
    if (sh.filling.size() == opts.max_export_batch_size) {
      sh.full.push_back(std::move(sh.filling));
      sh.filling = Room(sh);
    }
  }
  // Room for a batch, reserved on its first span, so that a filling batch never moves its
  // spans; bounded for very large batch sizes, which grow past it.
  std::size_t RoomSize() const { return std::min<std::size_t>(opts.max_export_batch_size, 512); }
};

namespace {

using State = BatchSpanProcessor::State;

// Takes every waiting span of every shard into s.taken, a batch at a time, each as it lies.
void TakeAll(State& s) {
  s.taken.clear();
  std::size_t n = 0, bytes = 0;
  for (unsigned i = 0; i < State::kShards; ++i) {
    auto& sh = s.shards[i];
    std::lock_guard l(sh.mu);
    for (auto& b : sh.full) {
      n += b.size();
      bytes += b.bytes;
      s.taken.emplace_back(i, std::move(b));
    }
    sh.full.clear();
    if (!sh.filling.empty()) {
      n += sh.filling.size();
      bytes += sh.filling.bytes;
      s.taken.emplace_back(i, std::move(sh.filling));
      sh.filling = s.Room(sh);
    }
  }
  s.queued.fetch_sub(n, std::memory_order_acq_rel);
  s.queued_bytes.fetch_sub(bytes, std::memory_order_acq_rel);
}

// Gives an exported batch back to its shard: spans to be freed there, bytes as room for the
// next batch. A shard that already holds kMaxSpent batches of spans gets nothing, and the
// spans are freed here.
void GiveBack(State& s, unsigned shard, State::Batch& b) {
  b.bytes = 0;
  if (s.encode && b.encoded.bytes.capacity() > State::kMaxRoomBytes) {
    b.encoded = {};  // freed here, by the worker, rather than kept
    return;
  }
  auto& sh = s.shards[shard];
  std::lock_guard l(sh.mu);
  if (s.encode) {
    b.encoded.Clear();
    if (sh.rooms.size() < State::kMaxRooms) sh.rooms.push_back(std::move(b));
  } else if (sh.spent.size() < State::kMaxSpent) {
    sh.spent.push_back(std::move(b));
  }
}

// Exports what waits, in batches, then gives them back; after a shut-down ran out of time,
// nothing more is sent and what is left is dropped.
void ExportAll(State& s, std::unique_lock<std::mutex>& lock) {
  if (s.queued.load(std::memory_order_acquire) == 0 || s.life.first.Err()) return;
  TakeAll(s);
  lock.unlock();
  Error last;
  for (auto& [shard, batch] : s.taken) {
    if (s.life.first.Err()) {
      s.dropped.fetch_add(batch.size(), std::memory_order_relaxed);
    } else {
      auto [ctx, cancel] = WithTimeout(s.life.first, s.opts.export_timeout);
      const auto n = static_cast<std::int64_t>(batch.size());
      s.processed.Add(n);
      Error err = s.encode ? s.exporter->ExportEncoded(ctx, batch.encoded)
                           : s.exporter->Export(ctx, batch.spans);
      cancel();
      if (err) {
        Handle(err);  // the batch is lost; the service runs on
        last = err;
        (Is(err, ErrDeadlineExceeded) ? s.export_timeout : s.export_failed).Add(n);
      } else {
        s.exported.Add(n);
      }
    }
    GiveBack(s, shard, batch);
    // What its shard did not take is freed here, outside the lock.
    std::vector<SpanData>().swap(batch.spans);
  }
  s.taken.clear();
  lock.lock();
  if (last) s.last_err = last;
}

// Frees the exported spans that no span end took since the last tick.
void FreeIdle(State& s) {
  for (auto& sh : s.shards) {
    std::vector<State::Batch> idle;
    idle.reserve(State::kMaxSpent);
    {
      std::lock_guard l(sh.mu);
      idle.swap(sh.spent);  // the list's room stays with the shard
    }
  }
}

void Work(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mu);
  auto next = std::chrono::steady_clock::now() + s->opts.schedule_delay;
  auto full = [&] {
    return s->queued.load(std::memory_order_acquire) >= s->opts.max_export_batch_size;
  };
  while (true) {
    s->cv.wait_until(lock, next, [&] {
      return s->stopping.load(std::memory_order_relaxed) || full() ||
             s->flush_requests != s->flushes_done;
    });
    if (s->stopping.load(std::memory_order_relaxed)) break;
    bool flush = s->flush_requests != s->flushes_done;
    std::uint64_t target = s->flush_requests;
    bool timer = std::chrono::steady_clock::now() >= next;
    if (timer) {
      lock.unlock();
      FreeIdle(*s);
      lock.lock();
    }
    if (flush || timer || full()) ExportAll(*s, lock);
    if (flush) {
      s->flushes_done = target;
      s->flushed.notify_all();
    }
    if (flush || timer) next = std::chrono::steady_clock::now() + s->opts.schedule_delay;
  }
  ExportAll(*s, lock);
  lock.unlock();
  s->done.Fire();
}

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
    : state_(std::make_shared<State>()) {
  if (opts.max_queue_size == 0) opts.max_queue_size = 1;
  if (opts.max_export_batch_size == 0 || opts.max_export_batch_size > opts.max_queue_size)
    opts.max_export_batch_size = opts.max_queue_size;
  state_->exporter = std::move(exporter);
  state_->encode = state_->exporter->EncodesSpans();
  state_->opts = opts;
  for (auto& sh : state_->shards) {
    // Room for every list entry there may be, so that handing a batch over never allocates.
    sh.full.reserve(opts.max_queue_size / opts.max_export_batch_size + 1);
    sh.spent.reserve(State::kMaxSpent);
    sh.rooms.reserve(State::kMaxRooms);
  }
  state_->taken.reserve(State::kShards * (opts.max_queue_size / opts.max_export_batch_size + 2));
  state_->ShowCounts();
  worker_ = std::thread(Work, state_);
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard l(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->life.second();  // a destroyed processor exports nothing further
  if (worker_.joinable()) worker_.join();
}

void BatchSpanProcessor::OnEnd(SpanData&& span) {
  State& s = *state_;
  const std::size_t bytes = SpanBytes(span);
  std::size_t before = s.queued.fetch_add(1, std::memory_order_acq_rel);
  std::size_t bytes_before = s.queued_bytes.fetch_add(bytes, std::memory_order_acq_rel);
  bool full = before >= s.opts.max_queue_size || bytes_before + bytes > s.opts.max_queue_bytes;
  if (full || s.stopping.load(std::memory_order_acquire)) {
    s.queued.fetch_sub(1, std::memory_order_acq_rel);
    s.queued_bytes.fetch_sub(bytes, std::memory_order_acq_rel);
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    if (full) s.queue_full.Add(1);
    return;
  }
  auto& sh = s.shards[ThreadNumber() % State::kShards];
  if (s.encode) {
    // Only the bytes wait; the span is freed by its owner on the way out, while its memory is
    // at hand. Exported bytes come back as room, never as spans to free.
    std::lock_guard l(sh.mu);
    sh.filling.encoded.Add(*s.exporter, span);
    sh.filling.bytes += bytes;
    s.Filled(sh);
  } else {
    // Each end takes an exported span along and frees it here, outside the lock (two while
    // more than one exported batch waits, to catch up): the frees keep pace with the spans
    // made, on the threads that make them, so that the memory a span leaves is at hand for the
    // next one instead of piling up a batch at a time or overflowing the allocator's
    // per-thread cache.
    constexpr std::size_t kFreedPerEnd = 2;
    std::optional<SpanData> freed[kFreedPerEnd];
    std::lock_guard l(sh.mu);
    auto& spans = sh.filling.spans;
    if (spans.capacity() == 0) spans.reserve(s.RoomSize());
    spans.push_back(std::move(span));
    sh.filling.bytes += bytes;
    s.Filled(sh);
    std::size_t free = sh.spent.size() > 1 ? 2 : 1;
    for (std::size_t n = 0; n < free && !sh.spent.empty();) {
      auto& spent = sh.spent.back().spans;
      if (spent.empty()) {
        // The emptied batch keeps its room for a next one (rooms has room reserved for it).
        if (sh.rooms.size() < State::kMaxRooms) sh.rooms.push_back(std::move(sh.spent.back()));
        sh.spent.pop_back();
        continue;
      }
      freed[n++].emplace(std::move(spent.back()));
      spent.pop_back();
    }
  }
  if (before + 1 == s.opts.max_export_batch_size) {
    // A batch's worth waits. Passing through the worker's lock orders this count before its
    // next look at it, so the wake-up cannot fall between its look and its wait.
    { std::lock_guard l(s.mu); }
    s.cv.notify_all();
  }
}

std::uint64_t BatchSpanProcessor::Dropped() const {
  return state_->dropped.load(std::memory_order_relaxed);
}

Error BatchSpanProcessor::ForceFlush(const Context& ctx) {
  std::unique_lock lock(state_->mu);
  if (state_->stopping) return {};
  std::uint64_t target = ++state_->flush_requests;
  state_->last_err = {};
  state_->cv.notify_all();
  auto done = [&] { return state_->flushes_done >= target || state_->stopping; };
  while (!done()) {
    if (ctx.Err()) return ctx.Err();
    state_->flushed.wait_for(lock, std::chrono::milliseconds(10), done);
  }
  return state_->last_err;
}

Error BatchSpanProcessor::Shutdown(const Context& ctx) {
  std::call_once(shutdown_once_, [&] {
    {
      std::lock_guard l(state_->mu);
      state_->stopping = true;
      state_->last_err = {};
    }
    state_->cv.notify_all();
    // Wait for the drain until ctx ends, then abort the export in flight.
    {
      SignalCallback abort(ctx.Done(), [s = state_] { s->life.second(); });
      state_->done.Wait();
    }
    if (worker_.joinable()) worker_.join();
    Error err;
    {
      std::lock_guard l(state_->mu);
      err = state_->last_err;
    }
    // What the drain could not send, or what ended while it ran, is dropped.
    for (auto& sh : state_->shards) {
      State::Batch filling;
      std::vector<State::Batch> full;
      {
        std::lock_guard l(sh.mu);
        filling = std::exchange(sh.filling, {});
        full.swap(sh.full);
      }
      // Counted and freed outside the shard's lock, which span ends spin on.
      std::size_t left = filling.size(), left_bytes = filling.bytes;
      for (auto& b : full) {
        left += b.size();
        left_bytes += b.bytes;
      }
      state_->dropped.fetch_add(left, std::memory_order_relaxed);
      state_->queued.fetch_sub(left, std::memory_order_acq_rel);
      state_->queued_bytes.fetch_sub(left_bytes, std::memory_order_acq_rel);
    }
    if (ctx.Err()) err = ctx.Err();
    Error exp_err = state_->exporter->Shutdown(ctx);
    shutdown_err_ = err ? err : exp_err;
  });
  return shutdown_err_;
}

}  // namespace platform::otel
