// Launches under an address-space limit, each in a forked child: a block
// whose fiber stacks cannot be mapped fails its launch as out of memory and
// the process goes on; helper threads that cannot be made leave the blocks to
// the launching thread.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpu_device_test_support.h"
#include "support/limited_child.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVL_TEST_SANITIZED 1
#endif
#endif

namespace cpu_device_test {
namespace {

constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// 1024 threads that all meet at a barrier: every thread needs a stack of its
// own (68 MiB at the default 64 KiB per stack).
__global__ void sum_after_barrier(const int* in, int* out) {
  __shared__ int partial[1024];
  partial[threadIdx.x] = in[blockIdx.x * blockDim.x + threadIdx.x];
  __syncthreads();
  if (threadIdx.x == 0) {
    int sum = 0;
    for (int i = 0; i < 1024; ++i) sum += partial[i];
    out[blockIdx.x] = sum;
  }
}

__global__ void add_block_index(int* out) {
  out[blockIdx.x * blockDim.x + threadIdx.x] += static_cast<int>(blockIdx.x);
}

std::size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;) {
    std::size_t kib = 0;
    if (key == "VmSize:" && status >> kib) return kib * 1024;
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

// Sets the soft address-space limit (the hard one stays).
void limit_address_space(rlim_t bytes) {
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_AS, &limit);
}

void lift_address_space_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_AS, &limit);
}

// Runs `work` on a new OS thread (made, with its malloc arena, before `before`
// sets a limit), so that its blocks start without fiber stacks cached by
// earlier launches.
template <typename Before, typename Work>
void on_fresh_thread(Before&& before, Work&& work) {
  std::mutex mutex;
  std::condition_variable ready;
  bool go = false;
  std::thread thread([&] {
    // The thread's first allocation sets up its malloc arena, which an
    // address-space limit would refuse.
    delete[] new char[4096];
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [&] { return go; });
    work();
  });
  before();
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  ready.notify_all();
  thread.join();
}

TEST(MemoryLimits, ABlockWithoutRoomForItsFiberStacksFailsItsLaunchAndTheProcessGoesOn) {
#if defined(QVL_TEST_SANITIZED)
  GTEST_SKIP() << "sanitizer shadow memory leaves no room for an address-space limit";
#endif
  const quorvel::testing::ChildOutcome outcome = quorvel::testing::run_in_limited_child(
      [] {
        std::vector<int> input(1024);
        for (int i = 0; i < 1024; ++i) input[i] = i % 7;
        int expected = 0;
        for (int v : input) expected += v;
        DeviceArray<int> in(input);
        DeviceArray<int> out(1);
        out.fill_zero();
        std::string report;
        // 16 MiB above what the process holds: room for a few hundred of the
        // block's 1024 stacks.
        on_fresh_thread([] { limit_address_space(address_space_in_use() + 16 * kMiB); },
                        [&] {
                          quorvel::device::launch(sum_after_barrier, dim3(1), dim3(1024), 0, nullptr, in.get(),
                                                  out.get());
                          const cudaError_t launched = cudaPeekAtLastError();
                          report += "launch: " + std::string(cudaGetErrorName(launched));
                          report += "; detail: " + std::string(cpu_device::error_detail(launched));
                          report += "; last error: " + std::string(cudaGetErrorName(cudaGetLastError()));
                          report += "; detail kept: " + std::string(cpu_device::error_detail(launched)).substr(0, 11);
                          report += "; next synchronisation: " + std::string(cudaGetErrorName(cudaDeviceSynchronize()));
                        });
        // With room again, the same launch on a thread of its own runs.
        lift_address_space_limit();
        on_fresh_thread([] {},
                        [&] {
                          quorvel::device::launch(sum_after_barrier, dim3(1), dim3(1024), 0, nullptr, in.get(),
                                                  out.get());
                          report += "; again: " + std::string(cudaGetErrorName(cudaGetLastError()));
                        });
        report += "; sum: " + std::string(out.read()[0] == expected ? "right" : "wrong");
        return std::pair<int, std::string>{0, report};
      },
      60.0, 64 * kGiB);
  ASSERT_TRUE(outcome.finished) << outcome.message;
  EXPECT_EQ(outcome.message,
            "launch: cudaErrorMemoryAllocation; detail: cpu_device: cannot map a fiber stack for the threads of a "
            "block (host memory or mappings exhausted; QUORVEL_CPU_DEVICE_STACK_KIB and QUORVEL_CPU_DEVICE_THREADS "
            "set the stacks' size and number); last error: cudaErrorMemoryAllocation; detail kept: cpu_device:; "
            "next synchronisation: cudaSuccess; again: cudaSuccess; sum: right");
}

TEST(MemoryLimits, BlocksRunOnTheLaunchingThreadWhenNoHelperThreadCanBeMade) {
#if defined(QVL_TEST_SANITIZED)
  GTEST_SKIP() << "sanitizer shadow memory leaves no room for an address-space limit";
#endif
  const quorvel::testing::ChildOutcome outcome = quorvel::testing::run_in_limited_child(
      [] {
        DeviceArray<int> out(64 * 32);
        out.fill_zero();
        // 1 MiB above what the process holds: a block's stack and state fit,
        // a helper thread's stack does not.
        limit_address_space(address_space_in_use() + kMiB);
        quorvel::device::launch(add_block_index, dim3(64), dim3(32), 0, nullptr, out.get());
        const cudaError_t launched = cudaGetLastError();
        lift_address_space_limit();
        const std::vector<int> values = out.read();
        int wrong = 0;
        for (int i = 0; i < 64 * 32; ++i) wrong += values[i] != i / 32;
        return std::pair<int, std::string>{wrong, cudaGetErrorName(launched)};
      },
      60.0, 64 * kGiB);
  ASSERT_TRUE(outcome.finished) << outcome.message;
  EXPECT_EQ(outcome.message, "cudaSuccess");
  EXPECT_EQ(outcome.status, 0) << "values written by blocks that did not run right";
}

}  // namespace
}  // namespace cpu_device_test
