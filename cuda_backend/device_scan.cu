#include "cuda_backend/device_scan.h"

#include <cstddef>
#include <stdexcept>

// In the CPU build Thrust's sequential host backend works directly on the
// CPU device layer's memory and needs nothing of the layer itself.
#if defined(QUORVEL_DEVICE_CPU)
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/system/cpp/execution_policy.h>
#else
#include <cub/device/device_reduce.cuh>
#include <cub/device/device_scan.cuh>
#include <thrust/system/cuda/error.h>
#include <thrust/system_error.h>

#include "cuda_backend/device_runtime.cuh"
#endif
#include <thrust/version.h>

// The toolkit may bundle a newer copy of the core libraries; this file is
// written against the 2.x interface and must not pick that one up.
#if THRUST_VERSION / 100000 != 2
#error "Thrust/CUB 2.x expected: QUORVEL_CCCL_INCLUDE_DIR must come first on the include path"
#endif

namespace quorvel::cuda_backend {
namespace {

void require_count(int count) {
  if (count < 0) throw std::invalid_argument("device scan count must not be negative");
}

#if !defined(QUORVEL_DEVICE_CPU)

void throw_on_cuda_error(cudaError_t status, const char* step) {
  if (status != cudaSuccess) throw thrust::system_error(status, thrust::cuda_category(), step);
}

// Temporary device storage of one call.
class DeviceScratch {
 public:
  explicit DeviceScratch(std::size_t bytes) {
    throw_on_cuda_error(cudaMalloc(&data_, bytes), "allocate device scan storage");
  }
  ~DeviceScratch() { cudaFree(data_); }
  DeviceScratch(const DeviceScratch&) = delete;
  DeviceScratch& operator=(const DeviceScratch&) = delete;

  unsigned char* data() const { return static_cast<unsigned char*>(data_); }

 private:
  void* data_ = nullptr;
};

// CUB treats a null storage pointer as a size query, so storage is never
// empty.
std::size_t storage_bytes(std::size_t cub_bytes) { return cub_bytes > 0 ? cub_bytes : 1; }

#endif

}  // namespace

void exclusive_scan_on_device(const int* in, int* out, int count) {
  require_count(count);
  if (count == 0) return;
#if defined(QUORVEL_DEVICE_CPU)
  thrust::exclusive_scan(thrust::cpp::par, in, in + count, out);
#else
  std::size_t cub_bytes = 0;
  throw_on_cuda_error(cub::DeviceScan::ExclusiveSum(nullptr, cub_bytes, in, out, count),
                      "size device exclusive scan");
  const std::size_t bytes = storage_bytes(cub_bytes);
  DeviceScratch scratch(bytes);
  std::size_t granted = bytes;
  throw_on_cuda_error(cub::DeviceScan::ExclusiveSum(scratch.data(), granted, in, out, count),
                      "device exclusive scan");
  throw_on_cuda_error(cudaStreamSynchronize(nullptr), "synchronize device exclusive scan");
#endif
}

int sum_on_device(const int* in, int count) {
  require_count(count);
  if (count == 0) return 0;
#if defined(QUORVEL_DEVICE_CPU)
  return thrust::reduce(thrust::cpp::par, in, in + count, 0);
#else
  // One allocation: the result first, CUB's storage from a 256-byte boundary.
  constexpr std::size_t storage_offset = 256;
  std::size_t cub_bytes = 0;
  int* no_result = nullptr;
  throw_on_cuda_error(cub::DeviceReduce::Sum(nullptr, cub_bytes, in, no_result, count),
                      "size device sum");
  const std::size_t bytes = storage_bytes(cub_bytes);
  DeviceScratch scratch(storage_offset + bytes);
  int* result = reinterpret_cast<int*>(scratch.data());
  std::size_t granted = bytes;
  throw_on_cuda_error(
      cub::DeviceReduce::Sum(scratch.data() + storage_offset, granted, in, result, count),
      "device sum");
  int total = 0;
  throw_on_cuda_error(cudaMemcpy(&total, result, sizeof(int), cudaMemcpyDeviceToHost),
                      "copy device sum");
  return total;
#endif
}

}  // namespace quorvel::cuda_backend
