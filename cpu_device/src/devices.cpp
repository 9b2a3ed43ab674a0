// Virtual devices: count, selection, properties, attributes, versions and
// synchronisation.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "cpu_device/src/internal.h"

namespace cpu_device::detail {
namespace {

// The runtime version follows CUDART_VERSION from the header, while the driver version is a
// separate literal that currently holds the same value, so callers comparing the two see equal
// versions.
constexpr int kRuntimeVersion = CUDART_VERSION;
constexpr int kDriverVersion = 12040;

// Written at most once, from 0, by declare_device_code_arch. Zero means no architecture was
// declared, and device_arch then reports 890.
std::atomic<int> g_device_arch{0};  // 0: none declared

// hardware_concurrency may return 0 when the count is unknown. The fallback of 1 keeps
// multiProcessorCount positive.
int core_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

// sysconf gives -1 or 0 where the L2 size is not known. In that case l2CacheSize is reported as 0.
int l2_cache_bytes() {
  const long bytes = sysconf(_SC_LEVEL2_CACHE_SIZE);
  return bytes > 0 ? static_cast<int>(bytes) : 0;
}

// Capability 8.9 limits (6.0 when standing in for a 6.0 device); name, memory
// and multiprocessors from this machine.
cudaDeviceProp make_properties(int device) {
  // The memset zeroes the whole struct, so any field not assigned below reads as 0.
  cudaDeviceProp prop;
  std::memset(&prop, 0, sizeof prop);
  // snprintf truncates to the 256-byte array and always terminates it.
  std::snprintf(prop.name, sizeof prop.name, "Quorvel CPU device layer (virtual device %d, no GPU)", device);
  // This is the same physical-memory total that cudaMemGetInfo reports as total_bytes.
  prop.totalGlobalMem = machine_memory_bytes();
  prop.sharedMemPerBlock = kSharedMemPerBlock;
  prop.regsPerBlock = 65536;
  prop.warpSize = 32;
  prop.memPitch = 2147483647;
  prop.maxThreadsPerBlock = kMaxThreadsPerBlock;
  prop.maxThreadsDim[0] = 1024;
  prop.maxThreadsDim[1] = 1024;
  prop.maxThreadsDim[2] = 64;
  prop.maxGridSize[0] = 2147483647;
  prop.maxGridSize[1] = 65535;
  prop.maxGridSize[2] = 65535;
  prop.clockRate = 1000000;
  prop.totalConstMem = 65536;
  prop.major = 8;
  prop.minor = 9;
  prop.textureAlignment = 512;
  // Each core the OS reports counts as one multiprocessor.
  prop.multiProcessorCount = core_count();
  prop.integrated = 0;
  prop.canMapHostMemory = 0;
  prop.computeMode = 0;
  prop.concurrentKernels = 1;
  prop.ECCEnabled = 0;
  // The bus ID is the virtual device index, so each device reports a distinct one.
  prop.pciBusID = device;
  prop.pciDeviceID = 0;
  prop.pciDomainID = 0;
  prop.asyncEngineCount = 0;
  prop.unifiedAddressing = 1;
  prop.l2CacheSize = l2_cache_bytes();
  prop.maxThreadsPerMultiProcessor = 1536;
  prop.sharedMemPerMultiprocessor = 102400;
  prop.regsPerMultiprocessor = 65536;
  prop.managedMemory = 0;
  prop.sharedMemPerBlockOptin = kSharedMemPerBlockOptin;
  prop.maxBlocksPerMultiProcessor = 24;
  prop.reservedSharedMemPerBlock = 1024;
  prop.memoryPoolsSupported = 1;
  // This applies only when device code declared arch 600. Opt-in shared memory drops to the plain
  // per-block size, which agrees with shared_memory_per_block_optin for any arch below 700.
  if (device_arch() == 600) {  // a Tesla P100's limits
    std::snprintf(prop.name, sizeof prop.name,
                  "Quorvel CPU device layer (virtual device %d, no GPU, standing in for compute capability 6.0)",
                  device);
    prop.major = 6;
    prop.minor = 0;
    prop.maxThreadsPerMultiProcessor = 2048;
    prop.sharedMemPerMultiprocessor = 65536;
    prop.sharedMemPerBlockOptin = kSharedMemPerBlock;
    prop.maxBlocksPerMultiProcessor = 32;
    prop.reservedSharedMemPerBlock = 0;
  }
  return prop;
}

// An empty device list gives cudaErrorNoDevice for every index before the range check runs. With a
// count of 2, device 2 or -1 gives cudaErrorInvalidDevice.
cudaError_t check_device_index(int device) {
  const int count = device_count_now();
  if (count == 0) return cudaErrorNoDevice;
  if (device < 0 || device >= count) return cudaErrorInvalidDevice;
  return cudaSuccess;
}

}  // namespace

// The first declaration swaps 0 for arch. A later one with the same arch finds expected == arch
// and passes, while a different arch ends the process through fatal.
int declare_device_code_arch(int arch) {
  int expected = 0;
  if (!g_device_arch.compare_exchange_strong(expected, arch) && expected != arch) {
    fatal("device code of this process was compiled for two architectures (QUORVEL_CPU_DEVICE_ARCH)");
  }
  return arch;
}

// With nothing declared, the device reports 890, the 8.9 properties.
int device_arch() {
  const int arch = g_device_arch.load(std::memory_order_relaxed);
  return arch == 0 ? 890 : arch;
}

// Arch 600 gives kSharedMemPerBlock, and the default 890 gives kSharedMemPerBlockOptin.
std::size_t shared_memory_per_block_optin() {
  return device_arch() < 700 ? kSharedMemPerBlock : kSharedMemPerBlockOptin;
}

// When sysconf cannot report pages or page size, the fallback is 16 GiB (16 << 30 bytes).
std::size_t machine_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::size_t{16} << 30;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

}  // namespace cpu_device::detail

using namespace cpu_device::detail;

cudaError_t cudaGetDeviceCount(int* count) {
  // An error from enter is returned unchanged. Failures found afterwards go through record, so
  // they become the thread's last error.
  if (cudaError_t error = enter("cudaGetDeviceCount", false)) return error;
  if (count == nullptr) return record(cudaErrorInvalidValue);
  *count = device_count_now();
  // The count is written even when it is 0, and the call then still fails.
  return *count == 0 ? record(cudaErrorNoDevice) : cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (cudaError_t error = enter("cudaGetDevice", false)) return error;
  if (device == nullptr) return record(cudaErrorInvalidValue);
  // current_device is not read when no device exists.
  if (device_count_now() == 0) return record(cudaErrorNoDevice);
  *device = current_device();
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (cudaError_t error = enter("cudaSetDevice", false)) return error;
  // The index is validated before it is stored, so a failed call leaves the thread's current
  // device unchanged.
  if (cudaError_t error = check_device_index(device)) return record(error);
  set_current_device(device);
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (cudaError_t error = enter("cudaGetDeviceProperties", false)) return error;
  if (prop == nullptr) return record(cudaErrorInvalidValue);
  if (cudaError_t error = check_device_index(device)) return record(error);
  *prop = make_properties(device);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (cudaError_t error = enter("cudaDeviceGetAttribute", false)) return error;
  if (value == nullptr) return record(cudaErrorInvalidValue);
  if (cudaError_t error = check_device_index(device)) return record(error);
  // Properties are rebuilt for each query, so the declared arch and the machine values are
  // current. The size_t fields are narrowed to int below.
  const cudaDeviceProp prop = make_properties(device);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = prop.maxThreadsPerBlock; break;
    case cudaDevAttrMaxBlockDimX: *value = prop.maxThreadsDim[0]; break;
    case cudaDevAttrMaxBlockDimY: *value = prop.maxThreadsDim[1]; break;
    case cudaDevAttrMaxBlockDimZ: *value = prop.maxThreadsDim[2]; break;
    case cudaDevAttrMaxGridDimX: *value = prop.maxGridSize[0]; break;
    case cudaDevAttrMaxGridDimY: *value = prop.maxGridSize[1]; break;
    case cudaDevAttrMaxGridDimZ: *value = prop.maxGridSize[2]; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(prop.sharedMemPerBlock); break;
    case cudaDevAttrTotalConstantMemory: *value = static_cast<int>(prop.totalConstMem); break;
    case cudaDevAttrWarpSize: *value = prop.warpSize; break;
    case cudaDevAttrMaxRegistersPerBlock: *value = prop.regsPerBlock; break;
    case cudaDevAttrClockRate: *value = prop.clockRate; break;
    case cudaDevAttrMultiProcessorCount: *value = prop.multiProcessorCount; break;
    case cudaDevAttrL2CacheSize: *value = prop.l2CacheSize; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = prop.maxThreadsPerMultiProcessor; break;
    case cudaDevAttrComputeCapabilityMajor: *value = prop.major; break;
    case cudaDevAttrComputeCapabilityMinor: *value = prop.minor; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = static_cast<int>(prop.sharedMemPerMultiprocessor); break;
    case cudaDevAttrMaxRegistersPerMultiprocessor: *value = prop.regsPerMultiprocessor; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = static_cast<int>(prop.sharedMemPerBlockOptin); break;
    case cudaDevAttrMemoryPoolsSupported: *value = prop.memoryPoolsSupported; break;
    // Any code missing from the switch, including int values cast to cudaDeviceAttr, fails and
    // leaves *value untouched.
    default: return record(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes) {
  if (cudaError_t error = enter("cudaMemGetInfo", true)) return error;
  if (free_bytes == nullptr || total_bytes == nullptr) return record(cudaErrorInvalidValue);
  const std::size_t total = machine_memory_bytes();
  // Only live allocations on this thread's current device count. Free space is clamped at 0, so a
  // total of 16 GiB with 20 GiB in use gives 0, not a wrapped value.
  const std::size_t used = live_bytes_on_device(current_device());
  *total_bytes = total;
  *free_bytes = used >= total ? 0 : total - used;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
  if (cudaError_t error = enter("cudaDriverGetVersion", false)) return error;
  if (version == nullptr) return record(cudaErrorInvalidValue);
  *version = kDriverVersion;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* version) {
  if (cudaError_t error = enter("cudaRuntimeGetVersion", false)) return error;
  if (version == nullptr) return record(cudaErrorInvalidValue);
  *version = kRuntimeVersion;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  if (cudaError_t error = enter("cudaDeviceSynchronize", true)) return error;
  // This check runs before the default-stream lock that waits for a launch in progress, so kernel
  // code gets an error instead of waiting on that lock.
  if (inside_kernel()) return record(cudaErrorNotSupported);
  // Work of other host threads (a launch in progress) finishes first.
  std::lock_guard<std::mutex> lock(default_stream_mutex());
  // The current device's pending execution error is taken and becomes this call's error. The
  // counter below advances only when that error is cudaSuccess.
  if (cudaError_t error = take_pending_execution_error(current_device())) return record(error);
  // A relaxed increment suffices because it only tallies successful synchronisations.
  synchronization_counter.fetch_add(1, std::memory_order_relaxed);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (cudaError_t error = enter("cudaStreamSynchronize", true)) return error;
  // The stream is checked before the kernel check, so a bad handle reports
  // cudaErrorInvalidResourceHandle even inside a kernel. Past that, the call matches
  // cudaDeviceSynchronize, since the default stream is the only one.
  if (!is_default_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (inside_kernel()) return record(cudaErrorNotSupported);
  std::lock_guard<std::mutex> lock(default_stream_mutex());
  if (cudaError_t error = take_pending_execution_error(current_device())) return record(error);
  synchronization_counter.fetch_add(1, std::memory_order_relaxed);
  return cudaSuccess;
}
