// Costs of the CPU device layer: launch overhead, block barriers, warp
// shuffles and a compute-bound kernel, on one worker thread and on all cores.
//
//   bench_cpu_device [--benchmark_filter=...]
//
// The argument of every benchmark is the number of worker threads.

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "cuda_backend/device_runtime.cuh"

namespace {

// Has an empty body, so every launch of it measures only what the runtime spends starting a grid
// and running its threads.
__global__ void empty_kernel() {}

// Each thread passes `rounds` barriers and sums 0 through rounds-1; with 64 rounds every block's
// sum is 2016.
__global__ void barrier_loop(int rounds, int* out) {
  int sum = 0;
  for (int r = 0; r < rounds; ++r) {
    sum += r;
    __syncthreads();
  }
  // Only thread 0 of each block writes, so `out` needs one int per block.
  if (threadIdx.x == 0) out[blockIdx.x] = sum;
}

// Tree sum of blockDim.x values in shared memory; blockDim.x must be a power of two and at most
// 1024, the size of `partial`. With 1024 threads the strides are 512, 256 and so on down to 1: ten
// barriers in the loop plus the one after loading.
__global__ void block_reduction(const double* in, double* out) {
  __shared__ double partial[1024];
  const unsigned t = threadIdx.x;
  partial[t] = in[blockIdx.x * blockDim.x + t];
  // Every load must be in `partial` before any thread reads `partial[t + stride]` in the first
  // step.
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    // With inputs of all 1.0, as BM_BlockReduction passes, each `out[b]` ends as 1024.0.
    if (t < stride) partial[t] += partial[t + stride];
    // Every thread must reach this barrier, including those that added nothing, because the next
    // stride reads sums written in this one.
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = partial[0];
}

// Offsets 16, 8, 4, 2 and 1 make five shuffles per round, the factor 5 in BM_ShufflePerLane. The
// full mask needs all 32 lanes of every warp, so the block size must be a multiple of 32.
__global__ void warp_reductions(int rounds, float* out) {
  float value = static_cast<float>(threadIdx.x);
  for (int r = 0; r < rounds; ++r) {
    for (int offset = 16; offset > 0; offset /= 2) value += __shfl_down_sync(0xffffffffu, value, offset);
  }
  // Storing each lane's value gives the shuffles a result that is kept.
  out[blockIdx.x * blockDim.x + threadIdx.x] = value;
}

// Each iteration is two dependent fma calls, the factor 2 in BM_ComputeBound's items. The seed
// varies with i % 97, so thread 100 starts at x = 1.003.
__global__ void compute_bound(int iterations, double* out) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  double x = 1.0 + 1e-3 * (i % 97);
  double y = 0.5;
  for (int k = 0; k < iterations; ++k) {
    x = fma(x, 0.999999, 1e-7);
    y = fma(y, x, -0.25 * y) + 1e-9;
  }
  out[i] = x + y;
}

int all_cores() {
  // hardware_concurrency() may return 0 when the count is unknown; that case counts as one core.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

// On a one-core machine only the argument 1 is registered. Wall time is used because the kernels
// run on worker threads, whose work the main thread's CPU time would not include.
void worker_args(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  if (all_cores() > 1) b->Arg(all_cores());
  b->ArgName("workers")->UseRealTime();
}

// Owns one device allocation for a benchmark's scope; as<T>() hands out the same address as T* and
// checks no size.
class DeviceMemory {
 public:
  explicit DeviceMemory(std::size_t bytes) { cudaMalloc(&data_, bytes); }
  ~DeviceMemory() { cudaFree(data_); }
  template <class T>
  T* as() const {
    return static_cast<T*>(data_);
  }

 private:
  void* data_ = nullptr;
};

// Runs once after the timed loop, so it reports an error from any of the launches;
// cudaGetLastError also resets that error.
void check_launch(benchmark::State& state) {
  const cudaError_t error = cudaGetLastError();
  if (error != cudaSuccess) state.SkipWithError(cudaGetErrorString(error));
}

void BM_EmptyLaunch(benchmark::State& state) {
  // The worker count is set before the loop, so resizing the pool is never timed.
  cpu_device::set_worker_threads(static_cast<int>(state.range(0)));
  // A 1×1 grid holds one thread, so this isolates the fixed cost of a launch.
  for (auto _ : state) quorvel::device::launch(empty_kernel, dim3(1), dim3(1), 0, nullptr);
  check_launch(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyLaunch)->Apply(worker_args);

// Latency of a small launch that the worker pool shares: 8 blocks of 64.
void BM_SmallGrid(benchmark::State& state) {
  cpu_device::set_worker_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) quorvel::device::launch(empty_kernel, dim3(8), dim3(64), 0, nullptr);
  check_launch(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallGrid)->Apply(worker_args);

// Per-thread cost of running threads that do nothing: 1024 blocks of 256.
void BM_EmptyBlocks(benchmark::State& state) {
  cpu_device::set_worker_threads(static_cast<int>(state.range(0)));
  const int blocks = 1024;
  const int threads = 256;
  for (auto _ : state) quorvel::device::launch(empty_kernel, dim3(blocks), dim3(threads), 0, nullptr);
  check_launch(state);
  state.SetItemsProcessed(state.iterations() * blocks * threads);
  // Rate with kInvert gives seconds per thread: each launch counts 1024 × 256 = 262144 threads.
  state.counters["per_thread"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * blocks * threads,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmptyBlocks)->Apply(worker_args);

// Cost of one thread passing one block barrier: 64 blocks of 1024 threads,
// 64 barriers each.
void BM_BarrierPerThread(benchmark::State& state) {
  cpu_device::set_worker_threads(static_cast<int>(state.range(0)));
  const int blocks = 64;
  const int threads = 1024;
  const int rounds = 64;
  DeviceMemory out(blocks * sizeof(int));
  for (auto _ : state) quorvel::device::launch(barrier_loop, dim3(blocks), dim3(threads), 0, nullptr, rounds, out.as<int>());
  check_launch(state);
  // Each launch counts 64 × 1024 × 64 = 4194304 barrier passages.
  const double passages = static_cast<double>(state.iterations()) * blocks * threads * rounds;
  state.SetItemsProcessed(static_cast<std::int64_t>(passages));
  state.counters["per_thread_barrier"] =
      benchmark::Counter(passages, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BarrierPerThread)->Apply(worker_args);

// A barrier-heavy kernel as device code writes it: 256 blocks each reduce
// 1024 doubles in shared memory (11 barriers per block).
void BM_BlockReduction(benchmark::State& state) {
  cpu_device::set_worker_threads(static_cast<int>(state.range(0)));
  const int blocks = 256;
  // 256 × 1024 = 262144 inputs, copied once before the loop so that only the kernels are timed.
  std::vector<double> host(blocks * 1024, 1.0);
  DeviceMemory in(host.size() * sizeof(double));
  DeviceMemory out(blocks * sizeof(double));
  cudaMemcpy(in.as<double>(), host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice);
  for (auto _ : state) {
    quorvel::device::launch(block_reduction, dim3(blocks), dim3(1024), 0, nullptr, in.as<const double>(),
                            out.as<double>());
  }
  check_launch(state);
  state.SetItemsProcessed(state.iterations() * blocks * 1024);
  // Bytes count only the doubles read: 262144 × 8 = 2 MiB per launch.
  state.SetBytesProcessed(state.iterations() * blocks * 1024 * static_cast<std::int64_t>(sizeof(double)));
}
BENCHMARK(BM_BlockReduction)->Apply(worker_args);

// Cost of one lane taking part in one shuffle: warp sums by shuffle-down.
void BM_ShufflePerLane(benchmark::State& state) {
  cpu_device::set_worker_threads(static_cast<int>(state.range(0)));
  const int blocks = 256;
  const int threads = 128;
  const int rounds = 16;
  DeviceMemory out(blocks * threads * sizeof(float));
  for (auto _ : state) {
    quorvel::device::launch(warp_reductions, dim3(blocks), dim3(threads), 0, nullptr, rounds, out.as<float>());
  }
  check_launch(state);
  // Per launch this is 256 × 128 × 16 × 5 = 2621440 lane shuffles.
  const double shuffles = static_cast<double>(state.iterations()) * blocks * threads * rounds * 5;
  state.SetItemsProcessed(static_cast<std::int64_t>(shuffles));
  state.counters["per_lane_shuffle"] =
      benchmark::Counter(shuffles, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ShufflePerLane)->Apply(worker_args);

// Arithmetic only: 256 blocks of 128 threads, 4096 dependent FMA pairs each.
void BM_ComputeBound(benchmark::State& state) {
  cpu_device::set_worker_threads(static_cast<int>(state.range(0)));
  const int blocks = 256;
  const int threads = 128;
  const int iterations = 4096;
  DeviceMemory out(blocks * threads * sizeof(double));
  for (auto _ : state) {
    quorvel::device::launch(compute_bound, dim3(blocks), dim3(threads), 0, nullptr, iterations, out.as<double>());
  }
  check_launch(state);
  // Per launch this is 256 × 128 × 4096 × 2 = 268435456 fma operations.
  state.SetItemsProcessed(state.iterations() * blocks * threads * static_cast<std::int64_t>(iterations) * 2);
}
BENCHMARK(BM_ComputeBound)->Apply(worker_args)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
