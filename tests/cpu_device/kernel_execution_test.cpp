// Execution of kernels: built-in indices, block barriers with shared memory,
// dynamic shared memory, per-thread stacks, parallel blocks.

#include <atomic>
#include <chrono>
#include <cmath>
#include <numeric>
#include <set>
#include <thread>

#include "cpu_device_test_support.h"

namespace {

using cpu_device_test::CpuDeviceTest;
using cpu_device_test::DeviceArray;

// Each thread records where it ran: its block and thread coordinates and
// the extents it saw, at its global linear index.
__global__ void record_coordinates(int* out) {
  // Block and thread indices are linearised with x fastest, then y, then z; the test rebuilds them
  // the same way.
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned per_block = blockDim.x * blockDim.y * blockDim.z;
  // Eight ints per thread, at the thread's global linear index.
  int* slot = out + 8 * (block * per_block + thread);
  slot[0] = static_cast<int>(blockIdx.x);
  slot[1] = static_cast<int>(blockIdx.y);
  slot[2] = static_cast<int>(blockIdx.z);
  slot[3] = static_cast<int>(threadIdx.x);
  slot[4] = static_cast<int>(threadIdx.y);
  slot[5] = static_cast<int>(threadIdx.z);
  // The extents are packed as decimal digits, which is unambiguous only while each is below 10:
  // grid (3, 2, 2) gives 322 and block (4, 3, 2) gives 432.
  slot[6] = static_cast<int>(gridDim.x * 100 + gridDim.y * 10 + gridDim.z);
  slot[7] = static_cast<int>(blockDim.x * 100 + blockDim.y * 10 + blockDim.z);
}

// Tree reduction over a whole block in static shared memory.
__global__ void block_sum_1024(const double* in, double* out) {
  // The halving loop needs a power-of-two block size of at most 1024, the size of this array.
  __shared__ double partial[1024];
  const unsigned t = threadIdx.x;
  partial[t] = in[blockIdx.x * blockDim.x + t];
  // Every thread's load must be visible before any pair is added.
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) partial[t] += partial[t + stride];
    // One barrier per step, so a stride finishes before the next, smaller stride reads its
    // results.
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = partial[0];
}

struct Cell {
  float weight;
  int owner;
  double history[2];
};

// Static shared arrays of structs: each thread fills one cell, then reads the
// cell of its mirror thread after the barrier.
__global__ void mirror_cells(double* out) {
  // Sized for blocks of at most 64 threads.
  __shared__ Cell cells[64];
  const unsigned t = threadIdx.x;
  cells[t].weight = 0.5f * static_cast<float>(t);
  cells[t].owner = static_cast<int>(blockIdx.x);
  cells[t].history[0] = blockIdx.x * 1000.0 + t;
  cells[t].history[1] = -1.0 * t;
  __syncthreads();
  // Reads the cell written by the mirror thread `blockDim.x - 1 - t`, which is complete only after
  // the barrier.
  const Cell& other = cells[blockDim.x - 1 - t];
  out[blockIdx.x * blockDim.x + t] = other.weight + other.owner * 1.0e6 + other.history[0] + other.history[1];
}

__global__ void barrier_reductions(int* out) {
  const unsigned t = threadIdx.x;
  // In a block of 100 threads, `t % 3 == 0` holds for 0, 3, ..., 99, which is 34 threads. The
  // first `and` is true everywhere, giving 1; the second fails only at thread 57, giving 0. The
  // `or`s give 1 and 0. Both blocks write the same five values.
  const int count = __syncthreads_count(t % 3 == 0);
  const int all_true = __syncthreads_and(t < blockDim.x);
  const int all_but_one = __syncthreads_and(t != 57);
  const int one = __syncthreads_or(t == 57);
  const int none = __syncthreads_or(0);
  if (t == 0) {
    out[0] = count;
    out[1] = all_true;
    out[2] = all_but_one;
    out[3] = one;
    out[4] = none;
  }
}

// Reads the dynamic shared memory before writing it (the poison must show),
// then exchanges values through it.
__global__ void dynamic_shared_exchange(float* seen_before, float* exchanged, unsigned long long* address) {
  // The buffer is the dynamic shared memory of the launch, sized by its shared-memory argument.
  QVL_DYNAMIC_SHARED(float, shared);
  const unsigned t = threadIdx.x;
  const unsigned n = blockDim.x;
  // Read before any write, so it shows whatever the layer filled the buffer with.
  seen_before[blockIdx.x * n + t] = shared[t];
  shared[t] = static_cast<float>(blockIdx.x * n + t);
  __syncthreads();
  exchanged[blockIdx.x * n + t] = shared[n - 1 - t];
  // The address is recorded so the test can check its alignment.
  if (t == 0) address[blockIdx.x] = reinterpret_cast<unsigned long long>(shared);
}

// A per-thread array of 4 KiB that lives across a barrier, so that every
// thread's stack is in use at the same time.
__global__ void stack_arrays(double* out) {
  // 512 doubles are 4 KiB per thread.
  double local[512];
  const unsigned t = threadIdx.x;
  for (int i = 0; i < 512; ++i) local[i] = t + i * 0.5;
  __syncthreads();
  double sum = 0.0;
  for (int i = 0; i < 512; ++i) sum += local[i];
  out[blockIdx.x * blockDim.x + t] = sum;
}

// Two blocks that can only finish when both run at the same time.
__global__ void rendezvous(int* arrived, int* met) {
  // Only thread 0 of each block takes part. If the blocks ran one after another, the first would
  // spin until the 20-second deadline and return without counting in `met`, leaving it below 2.
  if (threadIdx.x != 0) return;
  atomicAdd(arrived, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // An acquire load through the compiler builtin, so each pass rereads the counter another block
  // increments.
  while (__atomic_load_n(arrived, __ATOMIC_ACQUIRE) < static_cast<int>(gridDim.x)) {
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::yield();
  }
  atomicAdd(met, 1);
}

// By-value parameters are private to each thread.
struct Offsets {
  int base;
  int step;
};
// Each thread changes its own `n` and `offsets` before a barrier and reads them after it. Were
// they shared, other threads' writes would show. Thread t must see n = 5 + t and base = 10 + 3t.
__global__ void consume_parameters(int n, Offsets offsets, int* out) {
  const unsigned t = threadIdx.x;
  n += static_cast<int>(t);
  offsets.base += static_cast<int>(t) * offsets.step;
  __syncthreads();
  out[t] = n * 1000 + offsets.base;
}

// Runs each test with 1 and with 4 worker threads; `SetUp` applies the count after the base setup,
// and `TearDown` resets it.
class KernelExecution : public CpuDeviceTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    CpuDeviceTest::SetUp();
    cpu_device::set_worker_threads(GetParam());
  }
};

TEST_P(KernelExecution, EveryThreadOfAThreeDimensionalLaunchSeesItsCoordinates) {
  const dim3 grid(3, 2, 2);
  const dim3 block(4, 3, 2);
  // 12 blocks of 24 threads each.
  const int total = 12 * 24;
  DeviceArray<int> out(8 * total);
  quorvel::device::launch(record_coordinates, grid, block, 0, nullptr, out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> values = out.read();
  for (int bz = 0; bz < 2; ++bz)
    for (int by = 0; by < 2; ++by)
      for (int bx = 0; bx < 3; ++bx)
        for (int tz = 0; tz < 2; ++tz)
          for (int ty = 0; ty < 3; ++ty)
            for (int tx = 0; tx < 4; ++tx) {
              const int b = bx + 3 * (by + 2 * bz);
              const int t = tx + 4 * (ty + 3 * tz);
              const int* slot = &values[8 * (b * 24 + t)];
              EXPECT_EQ(slot[0], bx);
              EXPECT_EQ(slot[1], by);
              EXPECT_EQ(slot[2], bz);
              EXPECT_EQ(slot[3], tx);
              EXPECT_EQ(slot[4], ty);
              EXPECT_EQ(slot[5], tz);
              EXPECT_EQ(slot[6], 322);
              EXPECT_EQ(slot[7], 432);
            }
}

TEST_P(KernelExecution, FullBlockReductionThroughSharedMemory) {
  const int blocks = 48;
  std::vector<double> input(blocks * 1024);
  // Integers in [-500, 500]. A sum of 1024 of them is exact in double whatever the order, so the
  // tree reduction can be compared with `EXPECT_EQ`.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<double>((i * 7919) % 1001) - 500.0;
  DeviceArray<double> in(input);
  DeviceArray<double> out(blocks);
  quorvel::device::launch(block_sum_1024, dim3(blocks), dim3(1024), 0, nullptr, in.get(), out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<double> sums = out.read();
  for (int b = 0; b < blocks; ++b) {
    const double expected = std::accumulate(input.begin() + b * 1024, input.begin() + (b + 1) * 1024, 0.0);
    EXPECT_EQ(sums[b], expected) << "block " << b;
  }
}

TEST_P(KernelExecution, StaticSharedStructArraysArePrivateToEachBlock) {
  const int blocks = 64;
  DeviceArray<double> out(blocks * 64);
  quorvel::device::launch(mirror_cells, dim3(blocks), dim3(64), 0, nullptr, out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<double> values = out.read();
  for (int b = 0; b < blocks; ++b) {
    for (int t = 0; t < 64; ++t) {
      const int m = 63 - t;
      // Thread t reads the cell of m = 63 - t, written by block b: 0.5m + b·10^6 + (b·1000 + m) -
      // m. For b = 1 and t = 0: 31.5 + 1,000,000 + 1063 - 63.
      const double expected = 0.5 * m + b * 1.0e6 + (b * 1000.0 + m) - m;
      EXPECT_EQ(values[b * 64 + t], expected) << "block " << b << " thread " << t;
    }
  }
}

TEST_P(KernelExecution, ByValueParametersArePrivateToEachThread) {
  DeviceArray<int> out(96);
  quorvel::device::launch(consume_parameters, dim3(1), dim3(96), 0, nullptr, 5, Offsets{10, 3}, out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> values = out.read();
  for (int t = 0; t < 96; ++t) EXPECT_EQ(values[t], (5 + t) * 1000 + 10 + 3 * t);
}

// The names become the suffixes "workers1" and "workers4".
INSTANTIATE_TEST_SUITE_P(WorkerThreads, KernelExecution, ::testing::Values(1, 4),
                         [](const auto& param_info) { return "workers" + std::to_string(param_info.param); });

class BlockBehaviour : public CpuDeviceTest {};

TEST_F(BlockBehaviour, BarrierReductionsCountAndCombinePredicatesOfAPartialWarpBlock) {
  DeviceArray<int> out(5);
  quorvel::device::launch(barrier_reductions, dim3(2), dim3(100), 0, nullptr, out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out.read(), (std::vector<int>{34, 1, 0, 1, 0}));
}

TEST_F(BlockBehaviour, DynamicSharedMemoryIsAlignedPoisonedPerBlockAndShared) {
  // One worker thread: the second block reuses the buffer the first one wrote.
  cpu_device::set_worker_threads(1);
  const int blocks = 2;
  const int threads = 40;
  DeviceArray<float> before(blocks * threads);
  DeviceArray<float> exchanged(blocks * threads);
  DeviceArray<unsigned long long> address(blocks);
  // Dynamic shared memory of 40 floats, which is 160 bytes, one float per thread.
  quorvel::device::launch(dynamic_shared_exchange, dim3(blocks), dim3(threads), threads * sizeof(float), nullptr,
                          before.get(), exchanged.get(), address.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // Every value read before the writes is NaN, including those of the second block that reuses the
  // first block's written buffer, so the poison is laid down again for each block.
  for (float value : before.read()) EXPECT_TRUE(std::isnan(value));
  const std::vector<float> values = exchanged.read();
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < threads; ++t) EXPECT_EQ(values[b * threads + t], static_cast<float>(b * threads + threads - 1 - t));
  // Each block's buffer must start on a 16-byte boundary.
  for (unsigned long long a : address.read()) EXPECT_EQ(a % 16, 0u);
}

TEST_F(BlockBehaviour, ThreadsKeepKilobytesOfStackDataAcrossABarrier) {
  DeviceArray<double> out(2 * 256);
  quorvel::device::launch(stack_arrays, dim3(2), dim3(256), 0, nullptr, out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<double> values = out.read();
  for (int i = 0; i < 512; ++i) {
    const double t = i % 256;
    // The sum over i of (t + 0.5i) is 512t + 0.5 · (511 · 512 / 2) = 512t + 65408.
    EXPECT_EQ(values[i], 512 * t + 0.5 * (511.0 * 512.0 / 2.0));
  }
}

TEST_F(BlockBehaviour, BlocksOfOneLaunchRunInParallel) {
  // Two workers allow both blocks to run at once, which the rendezvous needs; both counters must
  // reach 2.
  cpu_device::set_worker_threads(2);
  DeviceArray<int> counters(2);
  counters.fill_zero();
  quorvel::device::launch(rendezvous, dim3(2), dim3(32), 0, nullptr, counters.get(), counters.get() + 1);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(counters.read(), (std::vector<int>{2, 2}));
}

// Four host threads share one input and each own their output buffer. Thread 0 launches with 2048
// threads per block in rounds 0, 5, 10, 15 and 20 and must see `cudaErrorInvalidConfiguration`,
// while the other threads see success. That shows the last error is kept per host thread.
TEST_F(BlockBehaviour, HostThreadsLaunchConcurrentlyWithTheirOwnResultsAndErrors) {
  cpu_device::set_worker_threads(3);
  const int host_threads = 4;
  const int blocks = 8;
  std::vector<double> input(blocks * 1024);
  // Values from 0 to 16; all sums are exact, so plain vector equality is enough.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<double>(i % 17);
  DeviceArray<double> in(input);
  std::vector<double> expected(blocks, 0.0);
  for (int b = 0; b < blocks; ++b)
    for (int i = 0; i < 1024; ++i) expected[b] += input[b * 1024 + i];

  // The threads only count failures, in atomics; the checks run on the main thread after the
  // joins.
  std::atomic<int> wrong_sums{0};
  std::atomic<int> wrong_errors{0};
  std::vector<std::thread> threads;
  for (int h = 0; h < host_threads; ++h) {
    // `h` is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, h] {
      double* out = nullptr;
      if (cudaMalloc(&out, blocks * sizeof(double)) != cudaSuccess) {
        ++wrong_errors;
        return;
      }
      for (int round = 0; round < 25; ++round) {
        if (h == 0 && round % 5 == 0) {
          quorvel::device::launch(block_sum_1024, dim3(blocks), dim3(2048), 0, nullptr, in.get(), out);
          if (cudaGetLastError() != cudaErrorInvalidConfiguration) ++wrong_errors;
          // The rejected launch produced no output, so the read-back is skipped.
          continue;
        }
        quorvel::device::launch(block_sum_1024, dim3(blocks), dim3(1024), 0, nullptr, in.get(), out);
        if (cudaGetLastError() != cudaSuccess) ++wrong_errors;
        std::vector<double> sums(blocks);
        if (cudaMemcpy(sums.data(), out, blocks * sizeof(double), cudaMemcpyDeviceToHost) != cudaSuccess) {
          ++wrong_errors;
        }
        if (sums != expected) ++wrong_sums;
      }
      if (cudaFree(out) != cudaSuccess) ++wrong_errors;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong_sums.load(), 0);
  EXPECT_EQ(wrong_errors.load(), 0);
}

}  // namespace
