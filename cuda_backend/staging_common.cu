#include "cuda_backend/staging_common.cuh"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quorvel::cuda_backend {
namespace {

// Indices are 64-bit: 2 * capacity may exceed the int range.
__global__ void stage_positions_aos_to_soa(int n, std::int64_t capacity, const double* aos, double* soa) {
  const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) {
    soa[i] = aos[3 * i];
    soa[capacity + i] = aos[3 * i + 1];
    soa[2 * capacity + i] = aos[3 * i + 2];
  }
}

}  // namespace

void stage_aos3_to_soa3_on_device(int n, std::int64_t capacity, const double* aos, double* soa, const char* step) {
  const cudaStream_t default_stream{};
  device::launch(stage_positions_aos_to_soa, dim3(blocks_for(n)), dim3(staging_block_size), 0, default_stream, n,
                 capacity, aos, soa);
  check_cuda(cudaGetLastError(), step);
}

// ---------------------------------------------------------------------------
// Boxes

bool invert_box(const double* m, double* inverse9) {
  const double c0 = m[4] * m[8] - m[5] * m[7];
  const double det = m[0] * c0 - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
  if (!std::isfinite(det) || std::fabs(det) <= 1e-12) return false;
  const double r = 1.0 / det;
  const double inverse[9] = {
      c0 * r,
      (m[2] * m[7] - m[1] * m[8]) * r,
      (m[1] * m[5] - m[2] * m[4]) * r,
      (m[5] * m[6] - m[3] * m[8]) * r,
      (m[0] * m[8] - m[2] * m[6]) * r,
      (m[2] * m[3] - m[0] * m[5]) * r,
      (m[3] * m[7] - m[4] * m[6]) * r,
      (m[1] * m[6] - m[0] * m[7]) * r,
      (m[0] * m[4] - m[1] * m[3]) * r,
  };
  for (double value : inverse) {
    if (!std::isfinite(value)) return false;
  }
  for (int k = 0; k < 9; ++k) inverse9[k] = inverse[k];
  return true;
}

// ---------------------------------------------------------------------------
// Coordinates

void check_atom_position(const double* xyz) {
  for (int k = 0; k < 3; ++k) {
    require_argument(std::isfinite(xyz[k]), "atom position is not finite");
    require_argument(within_coordinate_range(xyz[k]), "atom position exceeds 1e9 A in magnitude");
  }
}

void check_atom_spin(const double* xyz) {
  for (int k = 0; k < 3; ++k) require_argument(std::isfinite(xyz[k]), "atom spin is not finite");
  require_argument(spin_within_bound(xyz[0], xyz[1], xyz[2]), "atom spin exceeds 1e6 in magnitude");
}

void check_batch_coordinates(const QvlStructureBatch& batch, bool check_spins) {
  const std::size_t n = static_cast<std::size_t>(std::max(batch.atom_count, 0));
  const std::size_t structures = static_cast<std::size_t>(std::max(batch.structure_count, 0));
  for (std::size_t i = 0; i < n; ++i) check_atom_position(batch.positions + 3 * i);
  if (check_spins && batch.spins != nullptr) {
    for (std::size_t i = 0; i < n; ++i) check_atom_spin(batch.spins + 3 * i);
  }
  for (std::size_t k = 0; k < 9 * structures; ++k) {
    require_argument(std::isfinite(batch.boxes[k]), "simulation box entry is not finite");
  }
}

}  // namespace quorvel::cuda_backend
