// Launch checks, kernel attributes, packed-argument launches and blocks that
// can never complete.

#include <cstring>
#include <string>
#include <thread>

#include "cpu_device_test_support.h"

namespace {

using cpu_device_test::CpuDeviceTest;
using cpu_device_test::DeviceArray;

// Only thread 0 of block (0,0,0) writes, so a flag of 1 means the kernel ran, whatever the grid
// and block sizes.
__global__ void mark_ran(int* flag) {
  if (threadIdx.x == 0 && blockIdx.x == 0 && blockIdx.y == 0 && blockIdx.z == 0) *flag = 1;
}

// Touches every byte of its dynamic shared memory.
__global__ void fill_shared(unsigned* checksum, unsigned bytes) {
  QVL_DYNAMIC_SHARED(unsigned char, shared);
  // The loop is strided by blockDim.x so any block size covers all bytes; byte i holds i truncated
  // to 8 bits.
  for (unsigned i = threadIdx.x; i < bytes; i += blockDim.x) shared[i] = static_cast<unsigned char>(i);
  __syncthreads();
  if (threadIdx.x == 0) {
    unsigned sum = 0;
    // Thread 0 sums after the barrier, so every byte written by every thread feeds the checksum.
    for (unsigned i = 0; i < bytes; ++i) sum += shared[i];
    *checksum = sum;
  }
}

// One refused configuration with the error code and message text it must produce; name becomes the
// test's suffix.
struct RefusedLaunch {
  const char* name;
  dim3 grid;
  dim3 block;
  std::size_t shared_bytes;
  cudaError_t error;
  const char* text;
};

class LaunchChecks : public CpuDeviceTest, public ::testing::WithParamInterface<RefusedLaunch> {};

TEST_P(LaunchChecks, RefusedLaunchRunsNothingAndLeavesItsErrorPending) {
  const RefusedLaunch& c = GetParam();
  DeviceArray<int> flag(1);
  flag.fill_zero();
  // A refused launch must not advance the launch counter.
  const std::uint64_t launches_before = cpu_device::testing::launches();
  quorvel::device::launch(mark_ran, c.grid, c.block, c.shared_bytes, nullptr, flag.get());
  // Peek leaves the error pending; the Get that follows returns and clears it, which the final Get
  // seeing cudaSuccess confirms.
  EXPECT_EQ(cudaPeekAtLastError(), c.error);
  const cudaError_t pending = cudaGetLastError();
  EXPECT_EQ(pending, c.error);
  EXPECT_STREQ(cudaGetErrorString(pending), c.text);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(flag.read()[0], 0) << "a refused launch must not run";
  EXPECT_EQ(cpu_device::testing::launches(), launches_before);
}

const char* const kInvalidConfiguration = "invalid configuration argument";
const char* const kInvalidArgument = "invalid argument";

// Block limits are 1024 threads in total, 1024 in y and 64 in z (32*32*2 = 2048 is refused); any
// zero dimension is refused; grid x must stay below 2^31 and grid y below 65536. Shared-memory
// refusals give cudaErrorInvalidValue, not invalid configuration.
INSTANTIATE_TEST_SUITE_P(
    Refusals, LaunchChecks,
    ::testing::Values(
        RefusedLaunch{"threads1025", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration, kInvalidConfiguration},
        RefusedLaunch{"threads2048in2d", dim3(1), dim3(32, 32, 2), 0, cudaErrorInvalidConfiguration,
                      kInvalidConfiguration},
        RefusedLaunch{"blockZ65", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration, kInvalidConfiguration},
        RefusedLaunch{"blockY1025", dim3(1), dim3(1, 1025, 1), 0, cudaErrorInvalidConfiguration,
                      kInvalidConfiguration},
        RefusedLaunch{"zeroBlocks", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration, kInvalidConfiguration},
        RefusedLaunch{"zeroGridZ", dim3(1, 1, 0), dim3(32), 0, cudaErrorInvalidConfiguration, kInvalidConfiguration},
        RefusedLaunch{"zeroThreads", dim3(4), dim3(0), 0, cudaErrorInvalidConfiguration, kInvalidConfiguration},
        RefusedLaunch{"gridX2pow31", dim3(2147483648u), dim3(1), 0, cudaErrorInvalidConfiguration,
                      kInvalidConfiguration},
        RefusedLaunch{"gridY65536", dim3(1, 65536, 1), dim3(1), 0, cudaErrorInvalidConfiguration,
                      kInvalidConfiguration},
        RefusedLaunch{"shared64KiBWithoutAttribute", dim3(1), dim3(32), 64 * 1024, cudaErrorInvalidValue,
                      kInvalidArgument},
        RefusedLaunch{"sharedAboveOptin", dim3(1), dim3(32), 101377, cudaErrorInvalidValue, kInvalidArgument}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class LaunchAttributes : public CpuDeviceTest {};

TEST_F(LaunchAttributes, RaisedDynamicSharedLimitAdmitsLargerLaunchesUpToTheOptInLimit) {
  DeviceArray<unsigned> checksum(1);
  cudaFuncAttributes attributes{};
  ASSERT_EQ(cudaFuncGetAttributes(&attributes, fill_shared), cudaSuccess);
  // Without an attribute, a kernel allows 48 KiB of dynamic shared memory and 1024 threads per
  // block.
  EXPECT_EQ(attributes.maxDynamicSharedSizeBytes, 48 * 1024);
  EXPECT_EQ(attributes.maxThreadsPerBlock, 1024);

  // Exactly 48 KiB needs no attribute.
  quorvel::device::launch(fill_shared, dim3(1), dim3(128), 48 * 1024, nullptr, checksum.get(), 48u * 1024u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  // Setting the attribute to 101377 is itself refused, and that refusal is also left pending as
  // the last error.
  EXPECT_EQ(cudaFuncSetAttribute(fill_shared, cudaFuncAttributeMaxDynamicSharedMemorySize, 101377),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFuncSetAttribute(fill_shared, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024), cudaSuccess);
  ASSERT_EQ(cudaFuncGetAttributes(&attributes, fill_shared), cudaSuccess);
  EXPECT_EQ(attributes.maxDynamicSharedSizeBytes, 64 * 1024);

  const unsigned bytes = 64 * 1024;
  // Both blocks write the same checksum; for 65536 bytes, 256 full cycles of 0..255 give 256 *
  // 32640 = 8355840.
  quorvel::device::launch(fill_shared, dim3(2), dim3(128), bytes, nullptr, checksum.get(), bytes);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  unsigned expected = 0;
  for (unsigned i = 0; i < bytes; ++i) expected += i & 0xffu;
  EXPECT_EQ(checksum.read()[0], expected);

  // Above the raised limit the launch is refused again.
  quorvel::device::launch(fill_shared, dim3(1), dim3(128), bytes + 4, nullptr, checksum.get(), bytes + 4);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

  // 101376 is accepted as a limit, and a launch of exactly that size runs.
  ASSERT_EQ(cudaFuncSetAttribute(fill_shared, cudaFuncAttributeMaxDynamicSharedMemorySize, 101376), cudaSuccess);
  quorvel::device::launch(fill_shared, dim3(1), dim3(128), 101376, nullptr, checksum.get(), 101376u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // The attribute is set back to 48 KiB so later tests find the default.
  ASSERT_EQ(cudaFuncSetAttribute(fill_shared, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 * 1024), cudaSuccess);
}

TEST_F(LaunchAttributes, StreamsOtherThanTheDefaultOneAreInvalidHandles) {
  DeviceArray<int> flag(1);
  flag.fill_zero();
  // An arbitrary handle is refused as an invalid resource handle; cudaStreamPerThread is accepted
  // and the kernel runs.
  quorvel::device::launch(mark_ran, dim3(1), dim3(1), 0, reinterpret_cast<cudaStream_t>(0x1234), flag.get());
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  quorvel::device::launch(mark_ran, dim3(1), dim3(1), 0, cudaStreamPerThread, flag.get());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(flag.read()[0], 1);
}

TEST_F(LaunchAttributes, GridAtTheYLimitRuns) {
  DeviceArray<int> flag(1);
  flag.fill_zero();
  // A grid y of 65535 is the largest accepted, one below the refused gridY65536 case.
  quorvel::device::launch(mark_ran, dim3(1, 65535, 1), dim3(1), 0, nullptr, flag.get());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(flag.read()[0], 1);
}

// ---------------------------------------------------------------------------
// Packed-argument launches.

struct Box {
  double matrix[9];
  int periodic[3];
};

// Box is passed by value, so all 9 doubles and 3 ints must arrive through the argument array.
__global__ void scaled_trace(int n, float scale, Box box, const float* in, double* out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const double trace = box.matrix[0] + box.matrix[4] + box.matrix[8];
  out[i] = in[i] * scale + trace + box.periodic[0] + box.periodic[1] + box.periodic[2];
}

class PackedLaunch : public CpuDeviceTest {};

TEST_F(PackedLaunch, ArgumentsAreUnpackedThroughTheKernelSignature) {
  const int n = 100;
  std::vector<float> input(n);
  for (int i = 0; i < n; ++i) input[i] = 0.5f * static_cast<float>(i);
  DeviceArray<float> in(input);
  DeviceArray<double> out(n);
  // Trace is 1 + 2 + 3 = 6 and periodic sums to 2, so out[i] = 0.5i * 4 + 6 + 2; for i = 3 that is
  // 6 + 8 = 14.
  Box box{{1, 0, 0, 0, 2, 0, 0, 0, 3}, {1, 0, 1}};
  float scale = 4.0f;
  const float* in_ptr = in.get();
  double* out_ptr = out.get();
  int count = n;
  // Each entry points to one argument in parameter order; the kernel's parameter types decide how
  // each pointed-to value is read.
  void* args[] = {&count, &scale, &box, &in_ptr, &out_ptr};
  // (100 + 31) / 32 = 4 blocks of 32 give 128 threads; the 28 with i >= 100 return early.
  ASSERT_EQ(cudaLaunchKernel(scaled_trace, dim3((n + 31) / 32), dim3(32), args, 0, nullptr), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<double> values = out.read();
  for (int i = 0; i < n; ++i) EXPECT_EQ(values[i], 2.0 * i + 6.0 + 2.0);
}

// The distinct values 2 and 3 show which kernel, if any, wrote the flag.
__global__ void never_registered(int* flag) { *flag = 2; }
__global__ void registered_here(int* flag) { *flag = 3; }

TEST_F(PackedLaunch, UntypedAddressesLaunchOnlyRegisteredKernels) {
  DeviceArray<int> flag(1);
  flag.fill_zero();
  int* flag_ptr = flag.get();
  void* args[] = {&flag_ptr};
  const void* unknown = reinterpret_cast<const void*>(&never_registered);
  // This address is never launched through the typed path or registered, so the untyped launch
  // cannot resolve it and runs nothing.
  EXPECT_EQ(cudaLaunchKernel(unknown, dim3(1), dim3(1), args, 0, nullptr), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(flag.read()[0], 0);
  // Registration makes the kernel's address resolvable by the untyped launch.
  cpu_device::register_kernel(registered_here);
  const void* known = reinterpret_cast<const void*>(&registered_here);
  EXPECT_EQ(cudaLaunchKernel(known, dim3(1), dim3(1), args, 0, nullptr), cudaSuccess);
  EXPECT_EQ(flag.read()[0], 3);
}

TEST_F(PackedLaunch, MissingArgumentArrayIsAnInvalidValue) {
  // A null argument array is refused even though the kernel expects one argument.
  EXPECT_EQ(cudaLaunchKernel(mark_ran, dim3(1), dim3(1), nullptr, 0, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// ---------------------------------------------------------------------------
// Blocks that can never complete fail the launch instead of hanging.

__global__ void exit_before_barrier(int* out) {
  // Thread 5 exits while the other 63 wait at the barrier, so the block can never pass it.
  if (threadIdx.x == 5) return;
  __syncthreads();
  out[threadIdx.x] = 1;
}

__global__ void shuffle_against_barrier(int* out) {
  int value = static_cast<int>(threadIdx.x);
  // Lane 0 waits in the shuffle for lane 1, while lane 1 waits at the barrier for lane 0.
  if (threadIdx.x == 0) value = __shfl_sync(0xffffffffu, value, 1);  // lane 1 waits at the block barrier
  __syncthreads();
  out[threadIdx.x] = value;
}

__global__ void shuffle_with_exited_lane(int* out) {
  // The full mask includes lane 3, which has exited, so the shuffle cannot complete in either of
  // the two blocks.
  if (threadIdx.x == 3) return;
  out[threadIdx.x] = __shfl_down_sync(0xffffffffu, static_cast<int>(threadIdx.x), 1);
}

__global__ void one_block_stuck(int* out) {
  // Only block 7 of 32 is stuck, on thread 900 of 1024; the other 31 blocks can finish.
  if (blockIdx.x == 7 && threadIdx.x == 900) return;
  __syncthreads();
  out[blockIdx.x] = 1;
}

__global__ void barrier_then_sum(const int* in, int* out) {
  // Uses static shared memory, so the launch passes 0 dynamic bytes; each block sums its 256
  // inputs.
  __shared__ int partial[256];
  partial[threadIdx.x] = in[blockIdx.x * blockDim.x + threadIdx.x];
  __syncthreads();
  if (threadIdx.x == 0) {
    int sum = 0;
    for (int i = 0; i < 256; ++i) sum += partial[i];
    out[blockIdx.x] = sum;
  }
}

using StuckKernel = void (*)(int*);

struct StuckCase {
  const char* name;
  StuckKernel kernel;
  dim3 grid;
  dim3 block;
};

class StuckBlocks : public CpuDeviceTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckBlocks, FailWithLaunchFailureAndLeaveTheRuntimeUsable) {
  const StuckCase& c = GetParam();
  // Fixes the worker count at 4 for this case.
  cpu_device::set_worker_threads(4);
  DeviceArray<int> out(4096);
  quorvel::device::launch(c.kernel, c.grid, c.block, 0, nullptr, out.get());
  const cudaError_t pending = cudaGetLastError();
  EXPECT_EQ(pending, cudaErrorLaunchFailure);
  // cudaErrorLaunchFailure has the numeric value 719.
  EXPECT_EQ(static_cast<int>(pending), 719);
  EXPECT_STREQ(cudaGetErrorString(pending), "unspecified launch failure");
  // The next synchronisation reports the failed execution once more.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  // The failure is reported by only one synchronisation; the next one succeeds.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  (void)cudaGetLastError();

  // The abandoned fibers' stacks are reused by the next launches.
  std::vector<int> input(64 * 256);
  // Values cycle 0..12, so each block's 256-element sum is checked against the host sum of the
  // same slice.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int>(i % 13);
  DeviceArray<int> in(input);
  DeviceArray<int> sums(64);
  for (int repeat = 0; repeat < 2; ++repeat) {
    quorvel::device::launch(barrier_then_sum, dim3(64), dim3(256), 0, nullptr, in.get(), sums.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<int> values = sums.read();
    for (int b = 0; b < 64; ++b) {
      int expected = 0;
      for (int i = 0; i < 256; ++i) expected += input[b * 256 + i];
      EXPECT_EQ(values[b], expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Deadlocks, StuckBlocks,
    ::testing::Values(StuckCase{"threadExitsBeforeBarrier", exit_before_barrier, dim3(1), dim3(64)},
                      StuckCase{"shuffleWhileLaneWaitsAtBarrier", shuffle_against_barrier, dim3(1), dim3(64)},
                      StuckCase{"shuffleMaskIncludesExitedLane", shuffle_with_exited_lane, dim3(2), dim3(32)},
                      StuckCase{"oneOfManyFullBlocks", one_block_stuck, dim3(32), dim3(1024)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Counters and fault injection of launches.

class LaunchHooks : public CpuDeviceTest {};

TEST_F(LaunchHooks, InjectedLaunchFailureIsPendingAndTheKernelDoesNotRun) {
  DeviceArray<int> flag(1);
  flag.fill_zero();
  int* flag_ptr = flag.get();
  void* args[] = {&flag_ptr};
  const std::uint64_t before = cpu_device::testing::launches();
  // With a count of 2, the first launch after injection runs normally and the second fails with
  // cudaErrorLaunchOutOfResources without running.
  cpu_device::testing::inject_failure("launch", 2, cudaErrorLaunchOutOfResources);
  quorvel::device::launch(mark_ran, dim3(1), dim3(1), 0, nullptr, flag.get());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(flag.read()[0], 1);
  flag.fill_zero();
  EXPECT_EQ(cudaLaunchKernel(mark_ran, dim3(1), dim3(1), args, 0, nullptr), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(flag.read()[0], 0);
  EXPECT_EQ(cudaLaunchKernel(mark_ran, dim3(1), dim3(1), args, 0, nullptr), cudaSuccess);
  EXPECT_EQ(flag.read()[0], 1);
  // The counter rises by 2: the first and third launches, not the injected failure.
  EXPECT_EQ(cpu_device::testing::launches(), before + 2);
}

// The hook runs in the launching thread once per launch that ran, after it
// ran, and may call the runtime; a refused launch does not call it.
TEST_F(LaunchHooks, LaunchHookRunsAfterEachLaunchThatRan) {
  // Shared with the hook through its context pointer: the launching thread, a call count and the
  // flag as seen by the first call.
  struct Seen {
    std::thread::id caller;
    int calls = 0;
    int flag_at_first_call = -1;
    int* flag = nullptr;
  } seen;
  DeviceArray<int> flag(1);
  flag.fill_zero();
  seen.caller = std::this_thread::get_id();
  seen.flag = flag.get();
  cpu_device::testing::set_launch_hook(
      [](void* context) {
        // Runs on the launching thread; the first call reads the flag back, and a value of 1 shows
        // the hook ran after the kernel.
        auto& s = *static_cast<Seen*>(context);
        EXPECT_EQ(std::this_thread::get_id(), s.caller);
        if (s.calls++ == 0) {
          EXPECT_EQ(cudaMemcpy(&s.flag_at_first_call, s.flag, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
        }
      },
      &seen);
  quorvel::device::launch(mark_ran, dim3(1), dim3(1), 0, nullptr, flag.get());
  // A zero-sized grid is refused, so the hook is not called.
  quorvel::device::launch(mark_ran, dim3(0), dim3(1), 0, nullptr, flag.get());  // refused
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  quorvel::device::launch(mark_ran, dim3(1), dim3(1), 0, nullptr, flag.get());
  // After the hook is cleared, the launch at the next line does not call it, so calls stays 2.
  cpu_device::testing::set_launch_hook(nullptr, nullptr);
  quorvel::device::launch(mark_ran, dim3(1), dim3(1), 0, nullptr, flag.get());
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.flag_at_first_call, 1);
}

TEST_F(LaunchHooks, WorkerThreadCountIsConfigurable) {
  cpu_device::set_worker_threads(3);
  EXPECT_EQ(cpu_device::worker_threads(), 3);
  cpu_device::set_worker_threads(1);
  EXPECT_EQ(cpu_device::worker_threads(), 1);
  // A request of 0 still leaves at least one worker thread.
  cpu_device::set_worker_threads(0);
  EXPECT_GE(cpu_device::worker_threads(), 1);
}

}  // namespace
