#include "cuda_backend/runtime_probe.h"

#include <cstdint>
#include <string>
#include <utility>

#include "cuda_backend/device_runtime.cuh"

namespace quorvel {
namespace {

// The one value the probe kernel writes; the host starts from 0.
constexpr std::int32_t kProbeSentinel = 0x51564C31;  // "QVL1"

__global__ void runtime_probe_kernel(std::int32_t* word) {
  if (blockIdx.x == 0 && threadIdx.x == 0) *word = kProbeSentinel;
}

std::string cuda_failure_detail(const std::string& step, cudaError_t status) {
  const char* text = cudaGetErrorString(status);
  return step + ": " + (text != nullptr ? text : "");
}

// Failure exit: leaves no error pending behind the probe.
bool probe_failed(std::string& detail, std::string text) {
  detail = std::move(text);
  (void)cudaGetLastError();
  return false;
}

}  // namespace

bool probe_cuda_device(int device, std::string& detail) {
  detail.clear();
  (void)cudaGetLastError();

  cudaError_t status = cudaSetDevice(device);
  if (status != cudaSuccess) return probe_failed(detail, cuda_failure_detail("cudaSetDevice failed", status));

  std::int32_t* word = nullptr;
  status = cudaMalloc(reinterpret_cast<void**>(&word), sizeof(std::int32_t));
  if (status != cudaSuccess) {
    return probe_failed(detail, cuda_failure_detail("CUDA probe allocation failed", status));
  }

  std::int32_t host_word = 0;
  device::launch(runtime_probe_kernel, dim3(1), dim3(1), 0, cudaStream_t{}, word);
  status = cudaGetLastError();
  if (status != cudaSuccess) {
    (void)cudaFree(word);
    return probe_failed(detail, cuda_failure_detail("CUDA probe kernel failed", status));
  }
  status = cudaDeviceSynchronize();
  if (status != cudaSuccess) {
    (void)cudaFree(word);
    return probe_failed(detail, cuda_failure_detail("CUDA probe kernel failed", status));
  }

  const cudaError_t copy_status = cudaMemcpy(&host_word, word, sizeof(host_word), cudaMemcpyDeviceToHost);
  const cudaError_t free_status = cudaFree(word);
  if (copy_status != cudaSuccess) {
    return probe_failed(detail, cuda_failure_detail("CUDA probe kernel failed", copy_status));
  }
  if (free_status != cudaSuccess) {
    return probe_failed(detail, cuda_failure_detail("CUDA probe cleanup failed", free_status));
  }

  if (host_word != kProbeSentinel) {
    detail = "CUDA probe kernel returned an invalid result";
    return false;
  }
  detail = "CUDA allocation, kernel launch, synchronization, and copyback passed.";
  return true;
}

}  // namespace quorvel
