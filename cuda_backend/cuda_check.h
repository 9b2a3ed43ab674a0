#pragma once

// Checking helpers shared by the backend's GPU source files. Host code only;
// safe to include from .cpp files (it pulls in the runtime's host API, never
// the launch syntax).
//
//   check_cuda(status, step)    a failed CUDA status becomes std::runtime_error
//                               "<step>: <CUDA error text>"
//   require(condition, msg)     std::runtime_error(msg) when condition is false
//   require_argument(cond, msg) std::invalid_argument(msg) when cond is false
//
// Callers turn std::invalid_argument into "invalid argument" and every other
// error into "runtime error" at the exported boundary.

#include <stdexcept>
#include <string>

#if defined(QUORVEL_DEVICE_CPU)
#include "cpu_device/runtime_api.h"
#else
#include <cuda_runtime_api.h>
#endif

namespace quorvel::cuda_backend {

// A failed runtime call also records its error as the thread's pending
// error; it is cleared here so that it is reported once, by this exception,
// and not again by the next launch check of a later call. On the CPU device
// layer the layer's own account follows in parentheses when it has one (a
// launch that could not get host memory for its fiber stacks, say).
inline void check_cuda(cudaError_t status, const char* step) {
  if (status != cudaSuccess) {
    (void)cudaGetLastError();
    std::string message = std::string(step) + ": " + cudaGetErrorString(status);
#if defined(QUORVEL_DEVICE_CPU)
    if (const char* detail = ::cpu_device::error_detail(status); detail[0] != '\0') {
      message += std::string(" (") + detail + ")";
    }
#endif
    throw std::runtime_error(message);
  }
}

inline void require(bool condition, const char* message) {
  if (!condition) throw std::runtime_error(message);
}

inline void require_argument(bool condition, const char* message) {
  if (!condition) throw std::invalid_argument(message);
}

}  // namespace quorvel::cuda_backend
