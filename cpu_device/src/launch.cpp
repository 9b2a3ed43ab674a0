// Launch checks, kernel attributes and the pool of worker threads that runs
// the blocks of a launch.

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cpu_device/src/internal.h"
#include "cpu_device/src/scheduler.h"

namespace cpu_device::detail {
namespace {

// ---------------------------------------------------------------------------
// Kernel attributes and untyped launchers, by kernel address.

struct KernelInfo {
  int max_dynamic_shared = static_cast<int>(kSharedMemPerBlock);
  int carveout = -1;
  PackedLauncher launcher = nullptr;
};

struct KernelTable {
  std::mutex mutex;
  std::unordered_map<const void*, KernelInfo> kernels;
};

KernelTable& kernel_table() {
  static KernelTable* table = new KernelTable;  // outlives every static destructor
  return *table;
}

int max_dynamic_shared(const void* kernel) {
  KernelTable& table = kernel_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.kernels.find(kernel);
  return it == table.kernels.end() ? static_cast<int>(kSharedMemPerBlock) : it->second.max_dynamic_shared;
}

// ---------------------------------------------------------------------------
// Worker pool. One job at a time (launches are serialised). The job word
// holds the generation (high 32 bits), an open flag and the number of
// workers inside the job; a worker joins only an open job of a generation it
// has not seen, and the launcher closes the job and waits until every worker
// that joined has left before the job's memory goes away.

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

constexpr std::uint64_t kOpen = std::uint64_t{1} << 31;
constexpr std::uint64_t kActiveMask = kOpen - 1;

class WorkerPool {
 public:
  // Starts up to `helpers` threads: as many as the system grants (each
  // thread's stack is address space), possibly none.
  explicit WorkerPool(int helpers) {
    try {
      threads_.reserve(static_cast<std::size_t>(helpers));
      for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      // std::system_error from a thread that cannot be made, std::bad_alloc:
      // the pool keeps the threads it has.
    }
  }

  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  int helpers() const { return static_cast<int>(threads_.size()); }

  void run(GridTask& task) {
    task_ = &task;
    const std::uint64_t generation = (word_.load() >> 32) + 1;
    word_.store((generation << 32) | kOpen);
    if (sleepers_.load() > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_all();
    }
    run_blocks(task);
    const std::uint64_t closed = word_.fetch_and(~kOpen) & ~kOpen;
    if ((closed & kActiveMask) != 0) wait_for_workers();
    task_ = nullptr;
  }

 private:
  void wait_for_workers() {
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (unsigned spins = 0; (word_.load() & kActiveMask) != 0; ++spins) {
      if ((spins & 63u) == 0 && std::chrono::steady_clock::now() > spin_until) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return (word_.load() & kActiveMask) == 0; });
        return;
      }
      cpu_relax();
    }
  }

  // Waits for a generation other than `seen`; false when the pool stops.
  bool await_job(std::uint32_t seen) {
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    for (unsigned spins = 0;; ++spins) {
      if (stop_.load()) return false;
      if ((word_.load() >> 32) != seen) return true;
      if ((spins & 63u) == 0 && std::chrono::steady_clock::now() > spin_until) break;
      cpu_relax();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1);
    wake_.wait(lock, [&] { return stop_.load() || (word_.load() >> 32) != seen; });
    sleepers_.fetch_sub(1);
    return !stop_.load();
  }

  void work() {
    std::uint32_t seen = 0;
    while (await_job(seen)) {
      std::uint64_t word = word_.load();
      seen = static_cast<std::uint32_t>(word >> 32);
      while ((word >> 32) == seen && (word & kOpen) != 0) {
        if (word_.compare_exchange_weak(word, word + 1)) {
          run_blocks(*task_);
          const std::uint64_t after = word_.fetch_sub(1) - 1;
          if ((after & kActiveMask) == 0 && (after & kOpen) == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_all();
          }
          break;
        }
      }
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> word_{0};
  GridTask* task_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
};

// Cores this process may run on (its affinity mask), else the hardware's.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

int default_worker_threads() { return env_int("QUORVEL_CPU_DEVICE_THREADS", usable_cores(), 1, 4096); }

// Guarded by the default-stream mutex.
int g_worker_threads = 0;  // 0: not decided yet
WorkerPool* g_pool = nullptr;

int worker_threads_locked() {
  if (g_worker_threads == 0) g_worker_threads = default_worker_threads();
  return g_worker_threads;
}

void run_grid(GridTask& task) {
  const int workers = worker_threads_locked();
  if (workers == 1 || task.total_blocks == 1) {
    task.chunk = 1;
    run_blocks(task);
    return;
  }
  if (g_pool == nullptr) g_pool = new (std::nothrow) WorkerPool(workers - 1);  // lives as long as the process
  if (g_pool == nullptr || g_pool->helpers() == 0) {
    // No helper thread could be made: the launching thread runs every block.
    task.chunk = 1;
    run_blocks(task);
    return;
  }
  const std::uint64_t per_thread = task.total_blocks / (static_cast<std::uint64_t>(workers) * 8);
  task.chunk = per_thread < 1 ? 1 : (per_thread > 64 ? 64 : per_thread);
  g_pool->run(task);
}

cudaError_t check_configuration(dim3 grid, dim3 block) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) {
    return cudaErrorInvalidConfiguration;
  }
  if (grid.x > 2147483647u || grid.y > 65535u || grid.z > 65535u) return cudaErrorInvalidConfiguration;
  if (block.x > 1024u || block.y > 1024u || block.z > 64u) return cudaErrorInvalidConfiguration;
  const std::uint64_t threads = std::uint64_t{block.x} * block.y * block.z;
  if (threads > static_cast<std::uint64_t>(kMaxThreadsPerBlock)) return cudaErrorInvalidConfiguration;
  return cudaSuccess;
}

}  // namespace

cudaError_t refuse_launch(cudaError_t error) { return record(error); }

cudaError_t launch(const LaunchRequest& request) {
  if (inside_kernel()) return record(cudaErrorNotSupported);
  if (cudaError_t error = enter("launch", true)) return error;
  if (request.kernel == nullptr) return record(cudaErrorInvalidDeviceFunction);
  if (!is_default_stream(request.stream)) return record(cudaErrorInvalidResourceHandle);
  if (cudaError_t error = check_configuration(request.grid, request.block)) return record(error);
  const auto shared_limit = static_cast<std::size_t>(max_dynamic_shared(request.kernel));
  if (request.shared_bytes > kSharedMemPerBlock && request.shared_bytes > shared_limit) {
    return record(cudaErrorInvalidValue);
  }
  log_launch(request.kernel, request.block, request.shared_bytes, shared_limit);

  GridTask task;
  task.run_thread = request.run_thread;
  task.bound_kernel = request.bound_kernel;
  task.grid = request.grid;
  task.block = request.block;
  task.threads_per_block = request.block.x * request.block.y * request.block.z;
  task.shared_bytes = request.shared_bytes;
  task.total_blocks = std::uint64_t{request.grid.x} * request.grid.y * request.grid.z;

  const ThreadOrderChoice order = thread_order_for_launch();
  task.order = order.order;
  task.seed = order.seed;
  task.launch = order.launch;

  // A block that could not get the host memory it runs in fails the launch
  // as out of memory, reported by this call only (the next call may find
  // the memory); a block that could not make progress fails it as a kernel
  // fault, reported again at the next synchronisation.
  const char* missing = nullptr;
  {
    std::lock_guard<std::mutex> lock(default_stream_mutex());
    run_grid(task);
    launch_counter.fetch_add(1, std::memory_order_relaxed);
    if (task.failed.load()) {
      missing = task.missing_memory.load();
      if (missing == nullptr) set_pending_execution_error(current_device(), cudaErrorLaunchFailure);
    }
  }
  run_launch_hook();
  if (!task.failed.load()) return cudaSuccess;
  if (missing != nullptr) return record_with_detail(cudaErrorMemoryAllocation, missing);
  return record(cudaErrorLaunchFailure);
}

void register_packed_launcher(const void* kernel, PackedLauncher launcher) {
  if (kernel == nullptr) return;
  KernelTable& table = kernel_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.kernels[kernel].launcher = launcher;
}

}  // namespace cpu_device::detail

void cpu_device::set_worker_threads(int count) {
  using namespace cpu_device::detail;
  std::lock_guard<std::mutex> lock(default_stream_mutex());
  const int wanted = count < 1 ? default_worker_threads() : count;
  if (wanted == g_worker_threads) return;
  delete g_pool;
  g_pool = nullptr;
  g_worker_threads = wanted;
}

int cpu_device::worker_threads() {
  using namespace cpu_device::detail;
  std::lock_guard<std::mutex> lock(default_stream_mutex());
  return worker_threads_locked();
}

using namespace cpu_device::detail;

cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args, std::size_t shared_bytes,
                             cudaStream_t stream) {
  PackedLauncher launcher = nullptr;
  if (func != nullptr) {
    KernelTable& table = kernel_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.kernels.find(func);
    if (it != table.kernels.end()) launcher = it->second.launcher;
  }
  if (launcher == nullptr) {
    if (cudaError_t error = enter("launch", true)) return error;
    return record(cudaErrorInvalidDeviceFunction);
  }
  return launcher(func, grid, block, args, shared_bytes, stream);
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  if (cudaError_t error = enter("cudaFuncSetAttribute", true)) return error;
  if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
  KernelTable& table = kernel_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      if (value < 0 || static_cast<std::size_t>(value) > shared_memory_per_block_optin()) {
        return record(cudaErrorInvalidValue);
      }
      table.kernels[func].max_dynamic_shared = value;
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      if (value < -1 || value > 100) return record(cudaErrorInvalidValue);
      table.kernels[func].carveout = value;
      return cudaSuccess;
    default:
      return record(cudaErrorInvalidValue);
  }
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  if (cudaError_t error = enter("cudaFuncGetAttributes", true)) return error;
  if (attr == nullptr) return record(cudaErrorInvalidValue);
  if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
  KernelInfo info;
  {
    KernelTable& table = kernel_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.kernels.find(func);
    if (it != table.kernels.end()) info = it->second;
  }
  *attr = cudaFuncAttributes{};
  attr->sharedSizeBytes = 0;
  attr->constSizeBytes = 0;
  attr->localSizeBytes = 0;
  attr->maxThreadsPerBlock = kMaxThreadsPerBlock;
  attr->numRegs = 0;
  attr->ptxVersion = device_arch() / 10;
  attr->binaryVersion = device_arch() / 10;
  attr->cacheModeCA = 0;
  attr->maxDynamicSharedSizeBytes = info.max_dynamic_shared;
  attr->preferredShmemCarveout = info.carveout;
  return cudaSuccess;
}
