// Thread order: the order in which a block's threads start and in which the
// threads a barrier or a warp collective releases resume.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "cpu_device_test_support.h"

namespace {

using cpu_device::testing::ThreadOrder;
using cpu_device_test::CpuDeviceTest;
using cpu_device_test::DeviceArray;

// The four checkpoints at which each thread records its arrival.
constexpr int kPhases = 4;

// Each thread takes a ticket from its block's counter of the phase and
// writes its index at the ticket's place: phase 0 at the start, phase 1 after
// a block barrier, phase 2 after a shuffle, phase 3 after a ballot.
// `order` holds kPhases rows of blockDim.x entries per block.
__global__ void record_arrival_order(unsigned* counters, unsigned* order) {
  const unsigned t = threadIdx.x;
  const unsigned n = blockDim.x;
  unsigned* block_counters = counters + kPhases * blockIdx.x;
  unsigned* block_order = order + kPhases * n * blockIdx.x;
  // atomicAdd returns the value before the increment. That gives each thread a distinct slot from
  // 0 to n - 1 in arrival order.
  block_order[atomicAdd(&block_counters[0], 1u)] = t;
  __syncthreads();
  block_order[n + atomicAdd(&block_counters[1], 1u)] = t;
  // The shuffle result feeds the ballot, so both warp collectives act as resume points whose order
  // is recorded.
  const unsigned from_next_lane = __shfl_sync(0xffffffffu, t, (t + 1) % 32);
  block_order[2 * n + atomicAdd(&block_counters[2], 1u)] = t;
  const unsigned ballot = __ballot_sync(0xffffffffu, from_next_lane % 2 == 0);
  block_order[3 * n + atomicAdd(&block_counters[3], 1u)] = t;
  (void)ballot;
}

class ThreadOrderTest : public CpuDeviceTest {
 protected:
  // Restores the environment's thread order before the base teardown, so one test's
  // set_thread_order does not carry into later tests.
  void TearDown() override {
    cpu_device::testing::use_environment_thread_order();
    CpuDeviceTest::TearDown();
  }

  // Arrival orders of `blocks` blocks of `threads` threads: [block][phase][k]
  // = index of the k-th thread to arrive.
  std::vector<std::vector<std::vector<unsigned>>> arrivals(unsigned blocks, unsigned threads) {
    DeviceArray<unsigned> counters(kPhases * blocks);
    DeviceArray<unsigned> order(kPhases * blocks * threads);
    // New allocations are poisoned, so the counters must be zeroed. Otherwise the first tickets
    // would index far outside order.
    counters.fill_zero();
    quorvel::device::launch(record_arrival_order, dim3(blocks), dim3(threads), 0, nullptr, counters.get(),
                            order.get());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<unsigned> flat = order.read();
    std::vector<std::vector<std::vector<unsigned>>> result(blocks);
    for (unsigned b = 0; b < blocks; ++b) {
      for (int p = 0; p < kPhases; ++p) {
        // Block b, phase p starts at (b × kPhases + p) × threads. With b = 1, p = 2 and 64
        // threads, that is (4 + 2) × 64 = 384.
        const auto first = flat.begin() + (b * kPhases + p) * threads;
        result[b].emplace_back(first, first + threads);
      }
    }
    return result;
  }
};

std::vector<unsigned> identity(unsigned n) {
  std::vector<unsigned> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

std::vector<unsigned> reversed(unsigned n) {
  std::vector<unsigned> v = identity(n);
  std::reverse(v.begin(), v.end());
  return v;
}

TEST_F(ThreadOrderTest, ForwardAndReverseTakeThreadsInIndexOrderAndItsOpposite) {
  for (const auto& [order, expected] : {std::pair{ThreadOrder::forward, identity(64)},
                                        std::pair{ThreadOrder::reverse, reversed(64)}}) {
    cpu_device::testing::set_thread_order(order);
    // Three blocks of 64 threads, two warps each. In forward order every phase must read 0 to 63,
    // and reverse order is its opposite.
    const auto blocks = arrivals(3, 64);
    for (unsigned b = 0; b < blocks.size(); ++b) {
      for (int p = 0; p < kPhases; ++p) {
        EXPECT_EQ(blocks[b][p], expected) << "order " << static_cast<int>(order) << ", block " << b << ", phase " << p;
      }
    }
  }
}

TEST_F(ThreadOrderTest, ShuffleDrawsAFreshPermutationAtEveryChoiceReproduciblyFromTheSeed) {
  cpu_device::testing::set_thread_order(ThreadOrder::shuffle, 12345);
  const auto first = arrivals(4, 64);
  const auto again = arrivals(4, 64);  // a later launch: other permutations
  cpu_device::testing::set_thread_order(ThreadOrder::shuffle, 999);
  const auto other_seed = arrivals(4, 64);
  for (unsigned b = 0; b < first.size(); ++b) {
    for (int p = 0; p < kPhases; ++p) {
      std::vector<unsigned> sorted = first[b][p];
      std::sort(sorted.begin(), sorted.end());
      // Sorting each row must give 0 to 63, so every thread arrived exactly once.
      EXPECT_EQ(sorted, identity(64)) << "every thread arrives once; block " << b << ", phase " << p;
      // Each row must differ from both fixed orders, from another seed, from a later launch, from
      // the previous phase and from the previous block. So a new permutation is drawn at each
      // choice.
      EXPECT_NE(first[b][p], identity(64)) << "block " << b << ", phase " << p;
      EXPECT_NE(first[b][p], reversed(64)) << "block " << b << ", phase " << p;
      EXPECT_NE(first[b][p], other_seed[b][p]) << "block " << b << ", phase " << p;
      EXPECT_NE(first[b][p], again[b][p]) << "block " << b << ", phase " << p;
      if (p > 0) EXPECT_NE(first[b][p], first[b][p - 1]) << "block " << b << ", phase " << p;
      if (b > 0) EXPECT_NE(first[b][p], first[b - 1][p]) << "block " << b << ", phase " << p;
    }
  }

  // Setting the seed again replays the same orders launch by launch.
  cpu_device::testing::set_thread_order(ThreadOrder::shuffle, 12345);
  // Re-seeding replays the first launch, and the next launch replays the second.
  EXPECT_EQ(arrivals(4, 64), first);
  EXPECT_EQ(arrivals(4, 64), again);
}

// Thread t writes its slot of dynamic shared memory and, without a barrier,
// reads the slot of thread t - 1: a race that forward order hides.
__global__ void read_neighbour_without_barrier(unsigned* out) {
  QVL_DYNAMIC_SHARED(unsigned, slots);
  const unsigned t = threadIdx.x;
  slots[t] = 1000u + t;
  // Thread t reads 1000 + t - 1 only if thread t - 1 has already run its store.
  if (t > 0) out[t] = slots[t - 1];
}

TEST_F(ThreadOrderTest, AMissingBarrierPassesInForwardOrderOnlyAndIsCaughtInTheOthers) {
  constexpr unsigned n = 64;
  for (ThreadOrder order : {ThreadOrder::forward, ThreadOrder::reverse, ThreadOrder::shuffle}) {
    // The seed only affects the shuffle order.
    cpu_device::testing::set_thread_order(order, 7);
    DeviceArray<unsigned> out(n);
    out.fill_zero();
    // n × sizeof(unsigned) bytes of dynamic shared memory give one slot per thread.
    quorvel::device::launch(read_neighbour_without_barrier, dim3(1), dim3(n), n * sizeof(unsigned), nullptr,
                            out.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<unsigned> seen = out.read();
    unsigned stale = 0;
    // stale counts the threads whose read missed their neighbour's store. In forward order each
    // lower thread stores first. In the other orders at least one thread must miss.
    for (unsigned t = 1; t < n; ++t) stale += seen[t] != 1000u + t - 1;
    if (order == ThreadOrder::forward) {
      EXPECT_EQ(stale, 0u);
    } else {
      EXPECT_GT(stale, 0u) << "order " << static_cast<int>(order);
    }
  }
}

// Barrier reductions, a shuffle-down sum over each warp and a block sum in
// shared memory: results that must not depend on the order.
__global__ void order_independent_results(const int* in, int* out) {
  // 256 entries match the 256 threads per block this test launches.
  __shared__ int partial[256];
  const unsigned t = threadIdx.x;
  const int v = in[blockIdx.x * blockDim.x + t];
  int warp_sum = v;
  // After the shuffle-down steps with offsets 16, 8, 4, 2, 1, lane 0 holds the sum of its whole
  // warp.
  for (int offset = 16; offset > 0; offset /= 2) warp_sum += __shfl_down_sync(0xffffffffu, warp_sum, offset);
  partial[t] = v;
  // This call both counts the odd values and acts as the barrier that makes every partial[t] store
  // visible before the tree starts.
  const int odd = __syncthreads_count(v % 2 != 0);
  // Halving strides 128, 64, …, 1 sum the block into partial[0]. The barrier after each step keeps
  // a step from reading values the previous step has not yet written.
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) partial[t] += partial[t + stride];
    __syncthreads();
  }
  const unsigned ballot = __ballot_sync(0xffffffffu, v > 50);
  // Each block's row holds 3 + 256 / 32 = 11 ints.
  int* row = out + blockIdx.x * (3 + blockDim.x / 32);
  if (t == 0) {
    row[0] = odd;
    row[1] = partial[0];
  }
  if (t % 32 == 0) row[3 + t / 32] = warp_sum;
  if (t == 32) row[2] = __popc(ballot);
}

TEST_F(ThreadOrderTest, BarrierAndWarpResultsAreTheSameInEveryOrder) {
  constexpr unsigned blocks = 5, threads = 256, row = 3 + threads / 32;
  std::vector<int> input(blocks * threads);
  // Inputs fall in 0 to 100, so v > 50 splits them roughly in half.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int>((i * 37 + 11) % 101);
  std::vector<int> expected(blocks * row, 0);
  for (unsigned b = 0; b < blocks; ++b) {
    for (unsigned t = 0; t < threads; ++t) {
      const int v = input[b * threads + t];
      expected[b * row + 0] += v % 2 != 0;
      expected[b * row + 1] += v;
      if (t >= 32 && t < 64) expected[b * row + 2] += v > 50;
      expected[b * row + 3 + t / 32] += v;
    }
  }
  const DeviceArray<int> in(input);
  for (ThreadOrder order : {ThreadOrder::forward, ThreadOrder::reverse, ThreadOrder::shuffle}) {
    cpu_device::testing::set_thread_order(order, 42);
    DeviceArray<int> out(blocks * row);
    quorvel::device::launch(order_independent_results, dim3(blocks), dim3(threads), 0, nullptr, in.get(), out.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out.read(), expected) << "order " << static_cast<int>(order);
  }
}

// Only the even threads reach the barrier.
__global__ void barrier_skipped_by_odd_threads(unsigned* out) {
  // The odd threads never reach the barrier, so the even threads wait on a barrier that can never
  // complete.
  if (threadIdx.x % 2 == 0) __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

TEST_F(ThreadOrderTest, ABlockThatCannotFinishFailsInEveryOrder) {
  for (ThreadOrder order : {ThreadOrder::forward, ThreadOrder::reverse, ThreadOrder::shuffle}) {
    cpu_device::testing::set_thread_order(order, 3);
    DeviceArray<unsigned> out(2 * 48);
    // Two blocks of 48 threads each. The launch reports cudaErrorLaunchFailure in every order.
    quorvel::device::launch(barrier_skipped_by_odd_threads, dim3(2), dim3(48), 0, nullptr, out.get());
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << "order " << static_cast<int>(order);
    // The same launch failure is also returned by the next device synchronize.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  }
}

TEST(ThreadOrderSetting, FollowsTheEnvironment) {
  cpu_device::testing::use_environment_thread_order();
  const char* order = std::getenv("QUORVEL_CPU_DEVICE_THREAD_ORDER");
  const char* seed = std::getenv("QUORVEL_CPU_DEVICE_SEED");
  // An unset or empty variable means forward order.
  const std::string name = order == nullptr || *order == '\0' ? "forward" : order;
  // Any name other than reverse or shuffle is also expected to give forward order.
  const ThreadOrder expected = name == "reverse" ? ThreadOrder::reverse
                               : name == "shuffle" ? ThreadOrder::shuffle
                                                   : ThreadOrder::forward;
  EXPECT_EQ(cpu_device::testing::thread_order(), expected);
  // The seed is parsed with base 0, so decimal, 0x hex and leading-zero octal are all accepted. An
  // unset or empty variable gives 0.
  EXPECT_EQ(cpu_device::testing::thread_order_seed(),
            seed == nullptr || *seed == '\0' ? 0ull : std::strtoull(seed, nullptr, 0));
  // An order value outside the enumeration throws and leaves the current setting unchanged, as the
  // next line checks.
  EXPECT_THROW(cpu_device::testing::set_thread_order(static_cast<ThreadOrder>(7)), std::invalid_argument);
  EXPECT_EQ(cpu_device::testing::thread_order(), expected);
}

}  // namespace
