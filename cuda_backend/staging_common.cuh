#pragma once

// Helpers of the staging sources (batch_staging.cu, lammps_staging.cu and
// staging_common.cu): the launch shape, the bound tests that the host checks
// and the device kernels both apply, host-to-device copies, and the
// transposition of three-component rows into structure-of-arrays form.

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_runtime.cuh"
#include "cuda_backend/staging_common.h"

namespace quorvel::cuda_backend {

inline constexpr int staging_block_size = 512;

inline unsigned int blocks_for(std::int64_t items) {
  return static_cast<unsigned int>((items + staging_block_size - 1) / staging_block_size);
}

[[noreturn]] inline void fail_runtime(const std::string& message) { throw std::runtime_error(message); }
[[noreturn]] inline void fail_argument(const std::string& message) { throw std::invalid_argument(message); }

// NaN fails the comparisons as well.
__host__ __device__ inline bool within_coordinate_range(double value) { return fabs(value) <= kMaxCoordinateMagnitude; }
__host__ __device__ inline bool is_finite_value(double value) { return fabs(value) <= DBL_MAX; }
// |s| <= kMaxSpinMagnitude, with the squares in double (no overflow below
// 1e154 per component); NaN fails.
__host__ __device__ inline bool spin_within_bound(double x, double y, double z) {
  return x * x + y * y + z * z <= kMaxSpinMagnitude * kMaxSpinMagnitude;
}

inline void copy_to_device(void* device, const void* host, std::size_t bytes, const char* step) {
  check_cuda(cudaMemcpy(device, host, bytes, cudaMemcpyHostToDevice), step);
}

// Transposes n three-component rows (x, y, z of each atom, device memory)
// into three components of `capacity` entries each, on the default stream;
// a refused launch raises "<step>: <CUDA error text>". n must be positive.
void stage_aos3_to_soa3_on_device(int n, std::int64_t capacity, const double* aos, double* soa, const char* step);

}  // namespace quorvel::cuda_backend
