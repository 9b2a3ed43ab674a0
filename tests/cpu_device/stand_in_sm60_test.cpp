// The layer standing in for a compute capability 6.0 device: this file is
// compiled with QUORVEL_CPU_DEVICE_ARCH=600, as device sources built for
// sm_60 are.

#include "cpu_device_test_support.h"

// This translation unit is built for compute capability 6.0, so device code in it sees
// __CUDA_ARCH__ as 600.
static_assert(__CUDA_ARCH__ == 600, "device code built for 6.0 sees __CUDA_ARCH__ 600");

namespace {

using cpu_device_test::CpuDeviceTest;
using cpu_device_test::DeviceArray;

class StandInFor60 : public CpuDeviceTest {};

// Reverses the thread indices through dynamic shared memory. The barrier ensures every slot is
// written before any thread reads another thread's slot.
__global__ void fill_shared(int* out) {
  QVL_DYNAMIC_SHARED(int, values);
  values[threadIdx.x] = static_cast<int>(threadIdx.x);
  __syncthreads();
  // With 64 threads, out[0] reads values[63], which is 63.
  out[threadIdx.x] = values[blockDim.x - 1 - threadIdx.x];
}

TEST_F(StandInFor60, DevicesReportComputeCapability60AndItsSharedMemoryLimits) {
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.major, 6);
  EXPECT_EQ(prop.minor, 0);
  EXPECT_EQ(prop.sharedMemPerBlock, 49152u);
  // The opt-in limit equals the default, so nothing can be raised above 48 KiB.
  EXPECT_EQ(prop.sharedMemPerBlockOptin, 49152u);
  EXPECT_NE(std::string(prop.name).find("6.0"), std::string::npos) << prop.name;
  int major = 0, minor = 0, optin = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, 0), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0), cudaSuccess);
  // Major and minor combine as 6 × 10 + 0 = 60.
  EXPECT_EQ(major * 10 + minor, 60);
  EXPECT_EQ(optin, 49152);

  cudaFuncAttributes attributes;
  ASSERT_EQ(cudaFuncGetAttributes(&attributes, reinterpret_cast<const void*>(&fill_shared)), cudaSuccess);
  // Both versions use the same 10 × major + minor encoding, so 60 means 6.0.
  EXPECT_EQ(attributes.binaryVersion, 60);
  EXPECT_EQ(attributes.ptxVersion, 60);

  // No opt-in beyond 48 KiB: the raised limit and the launch are refused.
  const void* kernel = reinterpret_cast<const void*>(&fill_shared);
  EXPECT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 49152 + 16),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 49152), cudaSuccess);
  DeviceArray<int> out(64);
  // A launch that requests 16 bytes more than 48 KiB of dynamic shared memory fails, and
  // cudaErrorInvalidValue is recorded as the last error.
  quorvel::device::launch(fill_shared, dim3(1), dim3(64), 49152 + 16, nullptr, out.get());
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  quorvel::device::launch(fill_shared, dim3(1), dim3(64), 49152, nullptr, out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // The launch at exactly 49152 bytes ran, and out[0] holds 63.
  EXPECT_EQ(out.read()[0], 63);
}

// What __match_any_sync does in device code built for newer devices.
__global__ void match_built_for_newer_devices(unsigned* out) {
  // Calls the warp match-any collective directly with keys threadIdx.x % 4. On this build that
  // collective fails the launch.
  out[threadIdx.x] = static_cast<unsigned>(::cpu_device::detail::warp_collective(
      ::cpu_device::detail::warp_match_any, 0xffffffffu, threadIdx.x % 4, 0, warpSize));
}

// The shuffle comparison that replaces it before compute capability 7.0.
__global__ void match_through_shuffles(unsigned* out) {
  const int key = static_cast<int>(threadIdx.x % 4);
  unsigned lanes = 0;
  for (int source = 0; source < 32; ++source) {
    // Each lane collects into a bitmask every source lane whose key equals its own, using one
    // shuffle per source lane.
    if (__shfl_sync(0xffffffffu, key, source) == key) lanes |= 1u << source;
  }
  out[threadIdx.x] = lanes;
}

TEST_F(StandInFor60, MatchInstructionsFailTheLaunchShufflesWork) {
  DeviceArray<unsigned> out(32);
  quorvel::device::launch(match_built_for_newer_devices, dim3(1), dim3(32), 0, nullptr, out.get());
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  // The same launch failure is also returned by the next device synchronize.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  (void)cudaGetLastError();

  quorvel::device::launch(match_through_shuffles, dim3(1), dim3(32), 0, nullptr, out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<unsigned> lanes = out.read();
  // Lane k's key is k % 4, and it matches lanes k % 4, k % 4 + 4, … 0x11111111 has bits 0, 4, …,
  // 28 set. For example, lane 5 has key 1 and expects 0x22222222.
  for (unsigned lane = 0; lane < 32; ++lane) EXPECT_EQ(lanes[lane], 0x11111111u << (lane % 4)) << lane;
}

}  // namespace
