// Block execution: the threads of a block run as fibers on one OS thread.
//
// A fiber runs until its thread blocks (at a barrier or a warp collective) or
// finishes; then the next runnable thread continues. Runnable threads are
// resumed before new threads are started, and a fiber whose thread finished
// starts the next unstarted thread on its own stack, so a block without
// barriers runs all its threads on one stack. Barriers and collectives release
// the threads they wait for when the last participant arrives; the arriving
// thread joins the released ones and runs when its turn comes. When no thread
// is runnable, none is left to start and some have not finished, the block can
// never complete: it is abandoned (its stacks are reused) and the launch fails.
// A block that cannot get the host memory it runs in (a new fiber stack, the
// block's dynamic shared memory) is abandoned the same way; the launch then
// fails as out of memory and the process goes on.
//
// The thread order decides every choice of the next thread: which thread
// starts next, and in which order released threads resume. Forward takes
// threads in index order, reverse in the opposite order, shuffle draws each
// choice from a generator seeded per block (seed, launch number, block index),
// so a run is reproducible for a given seed.

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "cpu_device/src/internal.h"
#include "cpu_device/src/scheduler.h"

#if defined(QVL_CPU_DEVICE_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// ThreadSanitizer follows the switches between fibers only when told.
#if defined(__SANITIZE_THREAD__)
#define QVL_CPU_DEVICE_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

__thread uint3 threadIdx;
__thread uint3 blockIdx;
__thread dim3 blockDim;
__thread dim3 gridDim;

namespace cpu_device::detail {
namespace {

namespace fctx = boost::context::detail;

constexpr unsigned kMaxThreads = 1024;

// What a block that could not run lacked, as the launch's error detail.
constexpr const char* kNoFiberStack =
    "cpu_device: cannot map a fiber stack for the threads of a block (host memory or mappings exhausted; "
    "QUORVEL_CPU_DEVICE_STACK_KIB and QUORVEL_CPU_DEVICE_THREADS set the stacks' size and number)";
constexpr const char* kNoSharedMemory = "cpu_device: cannot allocate a block's dynamic shared memory in host memory";
constexpr const char* kNoBlockRunner =
    "cpu_device: cannot allocate the state of a worker thread that runs blocks in host memory";
constexpr unsigned kMaxWarps = kMaxThreads / 32;

#if defined(QVL_CPU_DEVICE_ASAN)
constexpr int kDefaultStackKib = 256;
#else
constexpr int kDefaultStackKib = 64;
#endif

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t fiber_stack_bytes() {
  static const std::size_t bytes = [] {
    const std::size_t kib =
        static_cast<std::size_t>(env_int("QUORVEL_CPU_DEVICE_STACK_KIB", kDefaultStackKib, 16, 1 << 20));
    const std::size_t page = page_size();
    return (kib * 1024 + page - 1) / page * page;
  }();
  return bytes;
}

// ---------------------------------------------------------------------------
// Thread order: QUORVEL_CPU_DEVICE_THREAD_ORDER and QUORVEL_CPU_DEVICE_SEED,
// read on first use, replaced by the test hook.

struct OrderSetting {
  std::mutex mutex;
  bool decided = false;
  ThreadOrder order = ThreadOrder::forward;
  std::uint64_t seed = 0;
  std::uint64_t launches = 0;  // launches run since the order was decided
};

OrderSetting& order_setting() {
  static OrderSetting* setting = new OrderSetting;  // outlives every static destructor
  return *setting;
}

ThreadOrder order_from_environment() {
  const char* text = std::getenv("QUORVEL_CPU_DEVICE_THREAD_ORDER");
  if (text == nullptr || *text == '\0' || std::strcmp(text, "forward") == 0) return ThreadOrder::forward;
  if (std::strcmp(text, "reverse") == 0) return ThreadOrder::reverse;
  if (std::strcmp(text, "shuffle") == 0) return ThreadOrder::shuffle;
  fatal("QUORVEL_CPU_DEVICE_THREAD_ORDER must be forward, reverse or shuffle");
}

std::uint64_t seed_from_environment() {
  const char* text = std::getenv("QUORVEL_CPU_DEVICE_SEED");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || *text == '-') fatal("QUORVEL_CPU_DEVICE_SEED must be an unsigned 64-bit integer");
  return value;
}

// Caller holds the setting's mutex.
void decide_order(OrderSetting& setting) {
  if (setting.decided) return;
  setting.launches = 0;
  setting.order = order_from_environment();
  setting.seed = seed_from_environment();
  setting.decided = true;
}

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Per-block generator of the shuffle order (xorshift64*).
class OrderRandom {
 public:
  void seed(std::uint64_t seed, std::uint64_t launch, std::uint64_t block) {
    state_ = splitmix64(seed ^ splitmix64(launch ^ splitmix64(block)));
    if (state_ == 0) state_ = 0x9e3779b97f4a7c15ull;
  }
  // Uniform in [0, n), n > 0.
  unsigned below(unsigned n) {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const std::uint64_t bits = (state_ * 0x2545f4914f6cdd1dull) >> 32;
    return static_cast<unsigned>((bits * n) >> 32);
  }

 private:
  std::uint64_t state_ = 1;
};

enum class Status : std::uint8_t { running, ready, blocked, done };

struct Fiber;

struct ThreadState {
  uint3 index;
  unsigned lane;
  unsigned warp;
  Status status;
  Fiber* fiber;
  std::uint64_t result;  // what the barrier or collective it waited in returned
};

struct LanePost {
  std::uint64_t value;
  std::uint32_t mask;
  int arg;
  int width;
  WarpOp op;
};

struct WarpState {
  std::uint32_t existing;            // lanes present in the block
  std::uint32_t posted;              // lanes waiting in a collective
  std::uint32_t activemask_waiting;  // lanes waiting in __activemask
  LanePost lanes[32];
};

struct Fiber {
  fctx::fcontext_t context = nullptr;
  void* mapping = nullptr;
  std::size_t mapping_bytes = 0;
  char* stack_base = nullptr;  // lowest usable address, above the guard page
  std::size_t stack_bytes = 0;
  ThreadState* thread = nullptr;
  bool dirty = false;  // abandoned in a failed block: stale sanitizer state
  void* fake_stack = nullptr;
  const void* asan_bottom = nullptr;
  std::size_t asan_bytes = 0;
  void* tsan_fiber = nullptr;  // ThreadSanitizer's state of this fiber (TSan builds)
  unsigned tsan_starts = 0;
};

class BlockRunner;
__thread BlockRunner* t_active_runner = nullptr;

class BlockRunner {
 public:
  BlockRunner() = default;
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;
  ~BlockRunner();

  // Runs one block; false when the block could not make progress or could
  // not get its memory (missing_memory() then says which).
  bool run_block(const GridTask& task, std::uint64_t block);
  const char* missing_memory() const { return missing_memory_; }
  int barrier(int predicate, BarrierReduction reduction);
  std::uint64_t collective(WarpOp op, unsigned mask, std::uint64_t value, int arg, int width);
  unsigned active_mask();
  void* shared_memory() const { return shared_; }

 private:
  static void fiber_main(fctx::transfer_t transfer);

  ThreadState* start_thread();
  unsigned started_thread(unsigned k) const;
  Fiber* acquire_fiber();
  void bind(Fiber* fiber, ThreadState* thread);
  void switch_to(Fiber* to, bool leaving_for_good);
  void resumed(fctx::transfer_t transfer);
  ThreadState* next_runnable();
  void wait();
  [[noreturn]] void abandon();
  bool retire();
  void push_ready(ThreadState* thread);
  void push_released(ThreadState* first, unsigned count);
  void push_released_lanes(ThreadState* lane0, std::uint32_t lanes);
  ThreadState* pop_ready();
  void resume_next();
  bool release_active_masks();
  void complete_collective(unsigned warp, std::uint32_t group);
  bool prepare_shared_memory(std::size_t bytes);
  void reclaim_abandoned_fibers();
  void release_fibers();

  const GridTask* task_ = nullptr;
  unsigned thread_count_ = 0;
  unsigned next_unstarted_ = 0;
  unsigned finished_ = 0;
  unsigned barrier_arrived_ = 0;
  int barrier_true_ = 0;
  bool stuck_ = false;
  const char* missing_memory_ = nullptr;  // what the block could not get
  ThreadOrder order_ = ThreadOrder::forward;
  OrderRandom random_;
  unsigned start_order_[kMaxThreads];  // shuffle: threads in the order they start

  ThreadState threads_[kMaxThreads];
  WarpState warps_[kMaxWarps];
  ThreadState* ready_[kMaxThreads];
  unsigned ready_head_ = 0;
  unsigned ready_size_ = 0;

  std::vector<std::unique_ptr<Fiber>> fibers_;
  std::vector<Fiber*> free_fibers_;
  Fiber scheduler_;
  Fiber* current_ = nullptr;

  unsigned char* shared_ = nullptr;
  std::size_t shared_capacity_ = 0;
};

BlockRunner::~BlockRunner() {
  release_fibers();
  if (shared_ != nullptr) {
#if defined(QVL_CPU_DEVICE_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(shared_, shared_capacity_);
#endif
    std::free(shared_);
  }
}

// Unmaps every fiber's stack; none may be running.
void BlockRunner::release_fibers() {
  for (auto& fiber : fibers_) {
#if defined(QVL_CPU_DEVICE_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(fiber->stack_base, fiber->stack_bytes);
#endif
    munmap(fiber->mapping, fiber->mapping_bytes);
#if defined(QVL_CPU_DEVICE_TSAN)
    if (fiber->tsan_fiber != nullptr) __tsan_destroy_fiber(fiber->tsan_fiber);
#endif
  }
  fibers_.clear();
  free_fibers_.clear();
}

// False when the memory cannot be had.
bool BlockRunner::prepare_shared_memory(std::size_t bytes) {
  if (shared_ == nullptr || bytes > shared_capacity_) {
    if (shared_ != nullptr) {
#if defined(QVL_CPU_DEVICE_ASAN)
      ASAN_UNPOISON_MEMORY_REGION(shared_, shared_capacity_);
#endif
      std::free(shared_);
    }
    shared_capacity_ = (bytes + 63) / 64 * 64;
    if (shared_capacity_ == 0) shared_capacity_ = 64;
    shared_ = static_cast<unsigned char*>(std::aligned_alloc(64, shared_capacity_));
    if (shared_ == nullptr) {
      shared_capacity_ = 0;
      return false;
    }
  }
#if defined(QVL_CPU_DEVICE_ASAN)
  // Bytes past the launch's size are unaddressable, as on the GPU.
  ASAN_UNPOISON_MEMORY_REGION(shared_, bytes);
  ASAN_POISON_MEMORY_REGION(shared_ + bytes, shared_capacity_ - bytes);
#endif
  fill_poison(shared_, bytes);
  return true;
}

// A free fiber, or a new one on a newly mapped stack; null (and
// missing_memory_ set) when no stack can be had. Called on fibers too, so it
// throws nothing.
Fiber* BlockRunner::acquire_fiber() {
  Fiber* fiber;
  if (!free_fibers_.empty()) {
    fiber = free_fibers_.back();
    free_fibers_.pop_back();
  } else {
    const std::size_t guard = page_size();
    const std::size_t stack = fiber_stack_bytes();
    // Each stack is two mappings (guard and stack): a block of 1024 threads
    // with barriers needs 2048 per OS thread that runs blocks, which
    // vm.max_map_count or an address-space limit may refuse.
    void* mapping = mmap(nullptr, stack + guard, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping != MAP_FAILED && mprotect(mapping, guard, PROT_NONE) != 0) {
      munmap(mapping, stack + guard);
      mapping = MAP_FAILED;
    }
    if (mapping == MAP_FAILED) {
      missing_memory_ = kNoFiberStack;
      return nullptr;
    }
    try {
      auto owned = std::make_unique<Fiber>();
      owned->mapping = mapping;
      owned->mapping_bytes = stack + guard;
      owned->stack_base = static_cast<char*>(mapping) + guard;
      // Stagger the stack tops over the cache sets: stacks are page aligned,
      // so without it every fiber's top frames compete for the same sets.
      const std::size_t stagger = (fibers_.size() * 7 % 64) * 64;
      owned->stack_bytes = stack - stagger;
      // Room for every fiber in the free list, so that retiring one never
      // allocates.
      if (fibers_.size() == fibers_.capacity()) fibers_.reserve(fibers_.empty() ? 32 : 2 * fibers_.size());
      free_fibers_.reserve(fibers_.capacity());
      fiber = owned.get();
      fibers_.push_back(std::move(owned));
    } catch (...) {
      munmap(mapping, stack + guard);
      missing_memory_ = kNoFiberStack;
      return nullptr;
    }
  }
#if defined(QVL_CPU_DEVICE_TSAN)
  // Each run that leaves a fiber for good leaves a few frames on its TSan
  // shadow stack, an abandoned run any number: renewing the TSan state after
  // an abandoned run and every 256 starts bounds them (renewing it on every
  // start costs more than the kernels).
  if (fiber->tsan_fiber == nullptr || fiber->dirty || ++fiber->tsan_starts % 256 == 0) {
    if (fiber->tsan_fiber != nullptr) __tsan_destroy_fiber(fiber->tsan_fiber);
    fiber->tsan_fiber = __tsan_create_fiber(0);
  }
#endif
  if (fiber->dirty) {
#if defined(QVL_CPU_DEVICE_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(fiber->stack_base, fiber->stack_bytes);
#endif
    fiber->dirty = false;
  }
  fiber->fake_stack = nullptr;
  fiber->asan_bottom = fiber->stack_base;
  fiber->asan_bytes = fiber->stack_bytes;
  fiber->context = fctx::make_fcontext(fiber->stack_base + fiber->stack_bytes, fiber->stack_bytes,
                                       &BlockRunner::fiber_main);
  return fiber;
}

// Index of the k-th thread to start.
unsigned BlockRunner::started_thread(unsigned k) const {
  switch (order_) {
    case ThreadOrder::reverse: return thread_count_ - 1 - k;
    case ThreadOrder::shuffle: return start_order_[k];
    default: return k;
  }
}

ThreadState* BlockRunner::start_thread() {
  const unsigned k = next_unstarted_++;
  if (order_ == ThreadOrder::shuffle) {
    // One step of a Fisher-Yates shuffle of the threads not started yet.
    const unsigned pick = k + random_.below(thread_count_ - k);
    const unsigned chosen = start_order_[pick];
    start_order_[pick] = start_order_[k];
    start_order_[k] = chosen;
  }
  const unsigned i = started_thread(k);
  ThreadState* thread = &threads_[i];
  const dim3& block = task_->block;
  thread->index = uint3{i % block.x, (i / block.x) % block.y, i / (block.x * block.y)};
  thread->lane = i & 31u;
  thread->warp = i >> 5;
  thread->status = Status::ready;
  thread->fiber = nullptr;
  thread->result = 0;
  return thread;
}

void BlockRunner::bind(Fiber* fiber, ThreadState* thread) {
  fiber->thread = thread;
  thread->fiber = fiber;
}

void BlockRunner::switch_to(Fiber* to, bool leaving_for_good) {
  Fiber* from = current_;
  current_ = to;
  if (to->thread != nullptr) {
    to->thread->status = Status::running;
    threadIdx = to->thread->index;
  }
#if defined(QVL_CPU_DEVICE_ASAN)
  __sanitizer_start_switch_fiber(leaving_for_good ? nullptr : &from->fake_stack, to->asan_bottom, to->asan_bytes);
#else
  (void)leaving_for_good;
#endif
#if defined(QVL_CPU_DEVICE_TSAN)
  __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
  resumed(fctx::jump_fcontext(to->context, from));
}

void BlockRunner::resumed(fctx::transfer_t transfer) {
  Fiber* previous = static_cast<Fiber*>(transfer.data);
  previous->context = transfer.fctx;
#if defined(QVL_CPU_DEVICE_ASAN)
  const void* bottom = nullptr;
  std::size_t bytes = 0;
  __sanitizer_finish_switch_fiber(current_->fake_stack, &bottom, &bytes);
  previous->asan_bottom = bottom;
  previous->asan_bytes = bytes;
#endif
}

void BlockRunner::fiber_main(fctx::transfer_t transfer) {
  BlockRunner* runner = t_active_runner;
  runner->resumed(transfer);
  for (;;) {
    const GridTask* task = runner->task_;
    try {
      task->run_thread(task->bound_kernel);
    } catch (...) {
      fatal("an exception escaped a kernel");
    }
    if (!runner->retire()) break;
  }
  fatal("a retired fiber was resumed");
}

void BlockRunner::push_ready(ThreadState* thread) {
  thread->status = Status::ready;
  ready_[(ready_head_ + ready_size_) % kMaxThreads] = thread;
  ++ready_size_;
}

// Queues the released threads first[0 .. count), in index order or, in
// reverse order, the opposite.
void BlockRunner::push_released(ThreadState* first, unsigned count) {
  if (order_ == ThreadOrder::reverse) {
    for (unsigned i = count; i-- > 0;) push_ready(first + i);
  } else {
    for (unsigned i = 0; i < count; ++i) push_ready(first + i);
  }
}

// Queues the released lanes of a warp (bits of `lanes`) likewise.
void BlockRunner::push_released_lanes(ThreadState* lane0, std::uint32_t lanes) {
  if (order_ == ThreadOrder::reverse) {
    for (std::uint32_t rest = lanes; rest != 0; rest &= ~(1u << (31 - __builtin_clz(rest)))) {
      push_ready(lane0 + (31 - __builtin_clz(rest)));
    }
  } else {
    for (std::uint32_t rest = lanes; rest != 0; rest &= rest - 1) push_ready(lane0 + __builtin_ctz(rest));
  }
}

// The oldest released thread, or in shuffle order any released thread.
ThreadState* BlockRunner::pop_ready() {
  if (ready_size_ == 0) return nullptr;
  if (order_ == ThreadOrder::shuffle && ready_size_ > 1) {
    const unsigned pick = (ready_head_ + random_.below(ready_size_)) % kMaxThreads;
    ThreadState* chosen = ready_[pick];
    ready_[pick] = ready_[ready_head_];
    ready_[ready_head_] = chosen;
  }
  ThreadState* thread = ready_[ready_head_];
  ready_head_ = (ready_head_ + 1) % kMaxThreads;
  --ready_size_;
  return thread;
}

// The next thread to run: a released one, else a new one on a fresh fiber,
// else one released from __activemask; null when none can run.
ThreadState* BlockRunner::next_runnable() {
  if (ThreadState* thread = pop_ready()) return thread;
  if (next_unstarted_ < thread_count_) {
    Fiber* fiber = acquire_fiber();
    if (fiber == nullptr) return nullptr;  // the block cannot go on: abandoned
    ThreadState* thread = start_thread();
    bind(fiber, thread);
    return thread;
  }
  if (release_active_masks()) return pop_ready();
  return nullptr;
}

// The running thread has queued itself with the threads it released; runs
// the next thread in order and returns when the running thread's turn comes.
void BlockRunner::resume_next() {
  ThreadState* self = current_->thread;
  ThreadState* next = pop_ready();  // not null: the running thread is queued
  if (next == self) {
    self->status = Status::running;
    return;
  }
  switch_to(next->fiber, false);
}

// The running thread blocks; returns once it has been released.
void BlockRunner::wait() {
  Fiber* self = current_;
  ThreadState* thread = self->thread;
  thread->status = Status::blocked;
  ThreadState* next = next_runnable();
  if (next == thread) {
    thread->status = Status::running;
    return;
  }
  if (next != nullptr) {
    switch_to(next->fiber, false);
    return;
  }
  abandon();
}

// The block cannot complete: leaves it for good.
void BlockRunner::abandon() {
  stuck_ = true;
  switch_to(&scheduler_, true);  // never resumed
  fatal("an abandoned fiber was resumed");
}

// The running thread has finished. Starts the next unstarted thread on the
// same fiber (returns true), or leaves this fiber for good.
bool BlockRunner::retire() {
  Fiber* self = current_;
  ThreadState* thread = self->thread;
  thread->status = Status::done;
  ++finished_;
  if (next_unstarted_ < thread_count_) {
    ThreadState* next = start_thread();
    bind(self, next);
    next->status = Status::running;
    threadIdx = next->index;
    return true;
  }
  self->thread = nullptr;
  free_fibers_.push_back(self);  // reused only after this fiber has been left
  if (ThreadState* next = next_runnable()) {
    switch_to(next->fiber, true);
  } else {
    if (finished_ != thread_count_) stuck_ = true;
    switch_to(&scheduler_, true);
  }
  return false;
}

void BlockRunner::reclaim_abandoned_fibers() {
  for (unsigned k = 0; k < next_unstarted_; ++k) {
    ThreadState& thread = threads_[started_thread(k)];
    if (thread.status != Status::done && thread.fiber != nullptr && thread.fiber->thread == &thread) {
      thread.fiber->thread = nullptr;
      thread.fiber->dirty = true;
      free_fibers_.push_back(thread.fiber);
    }
    thread.fiber = nullptr;
  }
}

bool BlockRunner::run_block(const GridTask& task, std::uint64_t block) {
  task_ = &task;
  const std::uint64_t gx = task.grid.x;
  const std::uint64_t gy = task.grid.y;
  blockIdx = uint3{static_cast<unsigned>(block % gx), static_cast<unsigned>((block / gx) % gy),
                   static_cast<unsigned>(block / (gx * gy))};
  blockDim = task.block;
  gridDim = task.grid;

  thread_count_ = task.threads_per_block;
  next_unstarted_ = 0;
  finished_ = 0;
  barrier_arrived_ = 0;
  barrier_true_ = 0;
  stuck_ = false;
  missing_memory_ = nullptr;
  ready_head_ = 0;
  ready_size_ = 0;
  order_ = task.order;
  if (order_ == ThreadOrder::shuffle) {
    random_.seed(task.seed, task.launch, block);
    for (unsigned i = 0; i < thread_count_; ++i) start_order_[i] = i;
  }
  const unsigned warps = (thread_count_ + 31) / 32;
  for (unsigned w = 0; w < warps; ++w) {
    const unsigned lanes = thread_count_ - w * 32;
    warps_[w].existing = lanes >= 32 ? 0xffffffffu : (1u << lanes) - 1u;
    warps_[w].posted = 0;
    warps_[w].activemask_waiting = 0;
  }
  if (!prepare_shared_memory(task.shared_bytes)) {
    missing_memory_ = kNoSharedMemory;
    return false;
  }

  current_ = &scheduler_;
#if defined(QVL_CPU_DEVICE_TSAN)
  scheduler_.tsan_fiber = __tsan_get_current_fiber();
#endif
  Fiber* fiber = acquire_fiber();
  if (fiber == nullptr) {
    current_ = nullptr;
    return false;
  }
  ThreadState* first = start_thread();
  bind(fiber, first);
  t_active_runner = this;
  switch_to(first->fiber, false);
  t_active_runner = nullptr;
  current_ = nullptr;

  if (stuck_) reclaim_abandoned_fibers();
  // A block that ran out of room for its stacks gives them all back, so that
  // the caller has room to report the failure.
  if (missing_memory_ != nullptr) release_fibers();
  return !stuck_;
}

int BlockRunner::barrier(int predicate, BarrierReduction reduction) {
  ThreadState* self = current_->thread;
  ++barrier_arrived_;
  barrier_true_ += predicate != 0;
  if (barrier_arrived_ < thread_count_) {
    wait();
    return static_cast<int>(self->result);
  }
  int result = 0;
  switch (reduction) {
    case barrier_plain: result = 0; break;
    case barrier_count: result = barrier_true_; break;
    case barrier_and: result = barrier_true_ == static_cast<int>(thread_count_); break;
    case barrier_or: result = barrier_true_ != 0; break;
  }
  barrier_arrived_ = 0;
  barrier_true_ = 0;
  // Every thread of the block is at the barrier.
  for (unsigned i = 0; i < thread_count_; ++i) threads_[i].result = static_cast<std::uint64_t>(result);
  push_released(threads_, thread_count_);
  resume_next();
  return static_cast<int>(self->result);
}

std::uint64_t BlockRunner::collective(WarpOp op, unsigned mask, std::uint64_t value, int arg, int width) {
  ThreadState* self = current_->thread;
  if ((op == warp_match_any || op == warp_match_all) && device_arch() < 700) {
    // Device code built for the newer devices, run on a stand-in for a 6.0
    // device, which has no match instruction: the block fails.
    abandon();
  }
  WarpState& warp = warps_[self->warp];
  const std::uint32_t bit = 1u << self->lane;
  warp.lanes[self->lane] = LanePost{value, mask, arg, width, op};
  warp.posted |= bit;
  const std::uint32_t group = (mask & warp.existing) | bit;
  if ((warp.posted & group) != group) {
    wait();
    return self->result;
  }
  complete_collective(self->warp, group);
  resume_next();
  return self->result;
}

// Source lane of a shuffle as the hardware computes it; -1 when the caller
// keeps its own value.
int shuffle_source(WarpOp op, unsigned lane, int arg, int width) {
  if (width < 1 || width > 32 || (width & (width - 1)) != 0) width = 32;
  const unsigned segment_start = lane & ~static_cast<unsigned>(width - 1);
  const unsigned segment_end = segment_start + static_cast<unsigned>(width) - 1;
  const unsigned b = static_cast<unsigned>(arg) & 31u;
  switch (op) {
    case warp_shfl_idx: return static_cast<int>(segment_start | (static_cast<unsigned>(arg) & (width - 1)));
    case warp_shfl_up: return lane >= segment_start + b ? static_cast<int>(lane - b) : -1;
    case warp_shfl_down: return lane + b <= segment_end ? static_cast<int>(lane + b) : -1;
    case warp_shfl_xor: return (lane ^ b) <= segment_end ? static_cast<int>(lane ^ b) : -1;
    default: return -1;
  }
}

// Computes the results of the group's lanes and queues them all, the lane
// that completed the group included.
void BlockRunner::complete_collective(unsigned warp_index, std::uint32_t group) {
  WarpState& warp = warps_[warp_index];
  ThreadState* lanes = &threads_[warp_index * 32];
  std::uint32_t ballot = 0;
  for (std::uint32_t rest = group; rest != 0; rest &= rest - 1) {
    const unsigned lane = static_cast<unsigned>(__builtin_ctz(rest));
    if (warp.lanes[lane].value != 0) ballot |= 1u << lane;
  }
  for (std::uint32_t rest = group; rest != 0; rest &= rest - 1) {
    const unsigned lane = static_cast<unsigned>(__builtin_ctz(rest));
    const LanePost& post = warp.lanes[lane];
    std::uint64_t result = 0;
    switch (post.op) {
      case warp_sync: break;
      case warp_shfl_idx:
      case warp_shfl_up:
      case warp_shfl_down:
      case warp_shfl_xor: {
        const int source = shuffle_source(post.op, lane, post.arg, post.width);
        const bool available = source >= 0 && ((group >> source) & 1u) != 0;
        result = available ? warp.lanes[source].value : post.value;
        break;
      }
      case warp_ballot: result = ballot; break;
      case warp_any: result = ballot != 0; break;
      case warp_all: result = ballot == group; break;
      case warp_match_any: {
        std::uint32_t same = 0;
        for (std::uint32_t other = group; other != 0; other &= other - 1) {
          const unsigned o = static_cast<unsigned>(__builtin_ctz(other));
          if (warp.lanes[o].value == post.value) same |= 1u << o;
        }
        result = same;
        break;
      }
      case warp_match_all: {
        bool all_same = true;
        for (std::uint32_t other = group; other != 0; other &= other - 1) {
          const unsigned o = static_cast<unsigned>(__builtin_ctz(other));
          all_same = all_same && warp.lanes[o].value == post.value;
        }
        result = all_same ? ((std::uint64_t{1} << 32) | group) : 0;
        break;
      }
    }
    lanes[lane].result = result;
  }
  warp.posted &= ~group;
  push_released_lanes(lanes, group);
}

unsigned BlockRunner::active_mask() {
  ThreadState* self = current_->thread;
  warps_[self->warp].activemask_waiting |= 1u << self->lane;
  wait();
  return static_cast<unsigned>(self->result);
}

// Releases every lane waiting in __activemask with the set of its warp's lanes
// waiting there; called when nothing else in the block can run.
bool BlockRunner::release_active_masks() {
  bool released = false;
  const unsigned warps = (thread_count_ + 31) / 32;
  for (unsigned k = 0; k < warps; ++k) {
    const unsigned w = order_ == ThreadOrder::reverse ? warps - 1 - k : k;
    const std::uint32_t waiting = warps_[w].activemask_waiting;
    if (waiting == 0) continue;
    warps_[w].activemask_waiting = 0;
    for (std::uint32_t rest = waiting; rest != 0; rest &= rest - 1) {
      threads_[w * 32 + static_cast<unsigned>(__builtin_ctz(rest))].result = waiting;
    }
    push_released_lanes(&threads_[w * 32], waiting);
    released = true;
  }
  return released;
}

thread_local std::unique_ptr<BlockRunner> t_runner;

// The calling thread's runner; null when it cannot be allocated.
BlockRunner* thread_runner() noexcept {
  if (!t_runner) t_runner.reset(new (std::nothrow) BlockRunner);
  return t_runner.get();
}

BlockRunner& active_runner(const char* what) {
  BlockRunner* runner = t_active_runner;
  if (runner == nullptr) fatal(what);
  return *runner;
}

}  // namespace

void run_blocks(GridTask& task) noexcept {
  BlockRunner* runner_state = thread_runner();
  if (runner_state == nullptr) {
    task.missing_memory.store(kNoBlockRunner, std::memory_order_relaxed);
    task.failed.store(true, std::memory_order_relaxed);
    return;
  }
  BlockRunner& runner = *runner_state;
  for (;;) {
    if (task.failed.load(std::memory_order_relaxed)) return;
    const std::uint64_t first = task.next_block.fetch_add(task.chunk, std::memory_order_relaxed);
    if (first >= task.total_blocks) return;
    const std::uint64_t last = first + task.chunk < task.total_blocks ? first + task.chunk : task.total_blocks;
    for (std::uint64_t block = first; block < last; ++block) {
      if (task.failed.load(std::memory_order_relaxed)) return;
      if (!runner.run_block(task, block)) {
        if (const char* missing = runner.missing_memory()) {
          task.missing_memory.store(missing, std::memory_order_relaxed);
        }
        task.failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  }
}

bool inside_kernel() { return t_active_runner != nullptr; }

ThreadOrderChoice thread_order_for_launch() {
  OrderSetting& setting = order_setting();
  std::lock_guard<std::mutex> lock(setting.mutex);
  decide_order(setting);
  return ThreadOrderChoice{setting.order, setting.seed, setting.launches++};
}

namespace {
ThreadOrderChoice current_thread_order() {
  OrderSetting& setting = order_setting();
  std::lock_guard<std::mutex> lock(setting.mutex);
  decide_order(setting);
  return ThreadOrderChoice{setting.order, setting.seed, setting.launches};
}
}  // namespace

int block_barrier(int predicate, BarrierReduction reduction) {
  return active_runner("__syncthreads called outside a kernel").barrier(predicate, reduction);
}

std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, int arg, int width) {
  return active_runner("warp collective called outside a kernel").collective(op, mask, value, arg, width);
}

unsigned warp_active_mask() { return active_runner("__activemask called outside a kernel").active_mask(); }

}  // namespace cpu_device::detail

void cpu_device::testing::set_thread_order(ThreadOrder order, std::uint64_t seed) {
  using namespace cpu_device::detail;
  if (order != ThreadOrder::forward && order != ThreadOrder::reverse && order != ThreadOrder::shuffle) {
    throw std::invalid_argument("unknown thread order");
  }
  OrderSetting& setting = order_setting();
  std::lock_guard<std::mutex> lock(setting.mutex);
  setting.order = order;
  setting.seed = seed;
  setting.launches = 0;
  setting.decided = true;
}

void cpu_device::testing::use_environment_thread_order() {
  using namespace cpu_device::detail;
  OrderSetting& setting = order_setting();
  std::lock_guard<std::mutex> lock(setting.mutex);
  setting.decided = false;
  setting.launches = 0;
}

cpu_device::testing::ThreadOrder cpu_device::testing::thread_order() {
  return cpu_device::detail::current_thread_order().order;
}

std::uint64_t cpu_device::testing::thread_order_seed() { return cpu_device::detail::current_thread_order().seed; }

void* cpu_device::dynamic_shared_memory() {
  auto* runner = cpu_device::detail::t_active_runner;
  return runner ? runner->shared_memory() : nullptr;
}
