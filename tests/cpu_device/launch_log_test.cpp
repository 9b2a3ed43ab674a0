// The launch log (QUORVEL_CPU_DEVICE_LAUNCH_LOG): one line per distinct
// accepted launch shape, naming the kernel by its module and its address
// relative to the module's load base. Its own executable: the log file is
// chosen at the process's first launch.

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_device_test_support.h"
#include "support/scratch.h"

namespace {

using cpu_device_test::CpuDeviceTest;
using cpu_device_test::DeviceArray;

// Each thread adds one to the counter; only the kernel's address and launch shapes matter here,
// not the count.
__global__ void count_threads(int* count) { atomicAdd(count, 1); }

// Uses one int of dynamic shared memory per thread, so a 32-thread block needs at least 128 bytes;
// the test asks for 60000 bytes to hit the per-kernel shared limit.
__global__ void touch_shared(int* out) {
  QVL_DYNAMIC_SHARED(int, shared);
  shared[threadIdx.x] = static_cast<int>(threadIdx.x);
  __syncthreads();
  if (threadIdx.x == 0) *out = shared[blockDim.x - 1];
}

// One parsed log line: module path, hex offset from the module's load base, block x/y/z, requested
// dynamic shared bytes and the kernel's shared limit at that launch.
struct Record {
  std::string module;
  std::uintptr_t offset;
  unsigned x, y, z;
  std::size_t shared_bytes, shared_limit;
};

// A log that cannot be opened yields no records; the empty vector then fails the size check rather
// than throwing.
std::vector<Record> read_log(const std::string& path) {
  std::vector<Record> records;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Record r;
    std::string offset;
    // The module is read up to the tab, so a path containing spaces stays whole; the other fields
    // are whitespace-separated.
    std::getline(fields, r.module, '\t');
    fields >> offset >> r.x >> r.y >> r.z >> r.shared_bytes >> r.shared_limit;
    // The offset column is hexadecimal; std::stoull throws if the field has no hex digits.
    r.offset = std::stoull(offset, nullptr, 16);
    records.push_back(r);
  }
  return records;
}

// dladdr finds the load base of the module holding the kernel, so subtracting it gives the same
// base-relative offset that the log records.
std::uintptr_t offset_of(const void* kernel) {
  Dl_info info{};
  EXPECT_NE(dladdr(kernel, &info), 0);
  return reinterpret_cast<std::uintptr_t>(kernel) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

// Resolves symlinks such as /proc/self/exe so that both sides of the comparison name the same
// file; if resolution fails, the path is returned unchanged.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

TEST_F(CpuDeviceTest, LaunchLogRecordsEachAcceptedShapeOnce) {
  const std::string path = quorvel::testing::scratch_path("launch_log.tsv");
  // The variable must be set before this process's first launch, because that launch chooses the
  // log file.
  ASSERT_EQ(setenv("QUORVEL_CPU_DEVICE_LAUNCH_LOG", path.c_str(), 1), 0);

  DeviceArray<int> out(1);
  for (int repeat = 0; repeat < 3; ++repeat) {  // the same shape three times: one record
    quorvel::device::launch(count_threads, dim3(2), dim3(64), 0, cudaStream_t{}, out.get());
  }
  // A different block shape (8x4x2) makes the second record.
  quorvel::device::launch(count_threads, dim3(1), dim3(8, 4, 2), 0, cudaStream_t{}, out.get());
  // Refused for its shared memory: not recorded.
  quorvel::device::launch(touch_shared, dim3(1), dim3(32), 60000, cudaStream_t{}, out.get());
  // Reading the refusal clears it, so it cannot be mistaken for a failure of the later launches.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // With the limit raised to 60000, the same launch is accepted and logs 60000 as both requested
  // bytes and limit.
  ASSERT_EQ(cudaFuncSetAttribute(touch_shared, cudaFuncAttributeMaxDynamicSharedMemorySize, 60000), cudaSuccess);
  quorvel::device::launch(touch_shared, dim3(1), dim3(32), 60000, cudaStream_t{}, out.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  const std::vector<Record> records = read_log(path);
  // The scratch file is removed once read, so a rerun starts from an empty log.
  unlink(path.c_str());
  // The three launches of one shape give one record, the 8x4x2 launch gives one, and the refused
  // launch gives none.
  ASSERT_EQ(records.size(), 3u);
  const std::string self = real_path("/proc/self/exe");
  const Record expected[] = {
      {self, offset_of(reinterpret_cast<const void*>(count_threads)), 64, 1, 1, 0, 48 * 1024},
      {self, offset_of(reinterpret_cast<const void*>(count_threads)), 8, 4, 2, 0, 48 * 1024},
      {self, offset_of(reinterpret_cast<const void*>(touch_shared)), 32, 1, 1, 60000, 60000},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The logged module is resolved too, because it may name the executable by another path.
    EXPECT_EQ(real_path(records[i].module), expected[i].module);
    EXPECT_EQ(records[i].offset, expected[i].offset);
    EXPECT_EQ(records[i].x, expected[i].x);
    EXPECT_EQ(records[i].y, expected[i].y);
    EXPECT_EQ(records[i].z, expected[i].z);
    EXPECT_EQ(records[i].shared_bytes, expected[i].shared_bytes);
    EXPECT_EQ(records[i].shared_limit, expected[i].shared_limit);
  }
}

}  // namespace
