#include "cuda_backend/internal_neighbor_builder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_runtime.cuh"
#include "cuda_backend/device_scan.h"
#include "cuda_backend/host_memory.h"
#include "cuda_backend/minimum_image.cuh"
#include "cuda_backend/neighbor_faults.cuh"

namespace quorvel::cuda_backend {
namespace {

// One thread per item in blocks of 32, no shared memory.
constexpr int builder_block_size = 32;

// Relative slack of the thickness test: the inverse box and the row norm
// carry a few ulp of rounding, so a cell exactly twice the cutoff thick must
// not be refused because of it. Far below the single-precision resolution
// of the distance test itself.
constexpr double thickness_tolerance = 1e-12;

// ---------------------------------------------------------------------------
// Grid fitting, shared by the host (single box) and the planning kernel

// nx * ny * nz > capacity for counts in 1 .. INT_MAX and a capacity in
// 0 .. INT_MAX, without overflow: nx * ny < 2^62, and the third product is
// formed only when nx * ny <= capacity.
QVL_HOST_DEVICE inline bool grid_exceeds(std::int64_t nx, std::int64_t ny, std::int64_t nz, std::int64_t capacity) {
  const std::int64_t xy = nx * ny;
  if (xy > capacity) return true;
  return xy * nz > capacity;
}

// Cells of the grid with the axes in `on` set to `level` and the others as in d.
QVL_HOST_DEVICE inline bool grid_exceeds_at(const int* d, const bool* on, int level, std::int64_t capacity) {
  return grid_exceeds(on[0] ? level : d[0], on[1] ? level : d[1], on[2] ? level : d[2], capacity);
}

// Shrinks d[0..2] (each in 1 .. capacity) until the product is at most
// `capacity` (>= 1), with the result of the plain rule "decrease the largest
// count by one; on a tie the earliest axis" but in a bounded number of steps:
// while the largest counts stay the largest and the grid stays above the
// capacity after a whole round of single decrements over them, such rounds
// are taken at once (binary search for the lowest such level); the last,
// partial round is stepped one decrement at a time. Returns false when the
// count to decrease is below 2 (cannot happen for a capacity >= 1).
QVL_HOST_DEVICE inline bool fit_grid_counts(int* d, std::int64_t capacity) {
  while (grid_exceeds(d[0], d[1], d[2], capacity)) {
    const int top = d[0] > d[1] ? (d[0] > d[2] ? d[0] : d[2]) : (d[1] > d[2] ? d[1] : d[2]);
    if (top < 2) return false;
    bool on[3];
    int below = 1;  // highest count under `top`, at least 1
    for (int k = 0; k < 3; ++k) {
      on[k] = d[k] == top;
      if (!on[k] && d[k] > below) below = d[k];
    }
    if (grid_exceeds_at(d, on, top - 1, capacity)) {
      // Whole rounds: the lowest level in [below, top - 1] at which the grid
      // still exceeds the capacity (exceeding is monotone in the level).
      int low = below, high = top - 1;
      while (low < high) {
        const int mid = low + (high - low) / 2;
        if (grid_exceeds_at(d, on, mid, capacity)) {
          high = mid;
        } else {
          low = mid + 1;
        }
      }
      for (int k = 0; k < 3; ++k) {
        if (on[k]) d[k] = low;
      }
      continue;
    }
    // The grid fits within this round: single decrements in axis order.
    for (int k = 0; k < 3 && grid_exceeds(d[0], d[1], d[2], capacity); ++k) {
      if (on[k]) --d[k];
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Device helpers

// Neighbouring cell coordinate on a periodic axis of n cells: n added once
// when negative, subtracted once when >= n.
__device__ inline int wrap_index(int index, int n) {
  if (index < 0) return index + n;
  if (index >= n) return index - n;
  return index;
}

// An offset that would visit a cell twice on a periodic axis of n cells:
// every offset but 0 when n = 1, the offset +1 when n = 2.
__device__ inline bool duplicate_pbc_offset(int offset, int n) {
  return (n == 1 && offset != 0) || (n == 2 && offset == 1);
}

__device__ inline double reciprocal_row_norm_device(const double* inverse_row_major9, int k) {
  return row_norm3(inverse_row_major9, k);
}

// Device form of cell_dim_for_fractional_axis: 1 instead of a failure for a
// row norm that is not positive or not a number and for a cutoff <= 0; the
// conversion saturates (a tiny row norm gives INT_MAX, fitted later).
__device__ inline int cell_dim_for_fractional_axis_device(const double* inverse_row_major9, int k, double cutoff) {
  const double g = reciprocal_row_norm_device(inverse_row_major9, k);
  if (!(g > 0.0) || !(cutoff > 0.0)) return 1;
  const int n = __double2int_rd(1.0 / (g * cutoff));
  return n < 1 ? 1 : n;
}

// Device form of fit_cell_dims_to_capacity with the structure's atom count as
// the capacity. A capacity below 1, or a count to decrease below 2, sets the
// overflow flag and leaves the counts as they are.
__device__ inline void fit_cell_dims_to_capacity_device(int capacity, int& nx, int& ny, int& nz, int* overflow) {
  if (capacity < 1) {
    atomicExch(overflow, 1);
    return;
  }
  int d[3] = {nx < capacity ? nx : capacity, ny < capacity ? ny : capacity, nz < capacity ? nz : capacity};
  const bool fitted = fit_grid_counts(d, capacity);
  nx = d[0];
  ny = d[1];
  nz = d[2];
  if (!fitted) atomicExch(overflow, 1);
}

// Cell coordinate of fractional coordinate f on an axis of n cells: wrapped
// into [0, 1) when periodic, then floor(f * n) limited to 0 .. n - 1 (a
// wrapped value that rounds to 1.0 and an open-axis coordinate outside the
// box land in an edge cell; the conversion saturates and maps NaN to 0).
__device__ inline int cell_coordinate(double f, int n, std::int32_t periodic) {
  if (periodic != 0) f -= floor(f);
  const int c = __double2int_rd(f * static_cast<double>(n));
  return c < 0 ? 0 : (c > n - 1 ? n - 1 : c);
}

// Coordinate of the cell at `offset` from coordinate c, or false when that
// cell is outside an open axis or already visited on a periodic one.
__device__ inline bool stencil_coordinate(int c, int offset, int n, std::int32_t periodic, int& out) {
  if (periodic != 0) {
    if (duplicate_pbc_offset(offset, n)) return false;
    out = wrap_index(c + offset, n);
    return true;
  }
  const int value = c + offset;
  if (value < 0 || value >= n) return false;
  out = value;
  return true;
}

__device__ inline std::int64_t thread_index() {
  return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// Appends neighbour j to a slot-major list, or raises the overflow flag when
// the list is full; the count grows either way.
__device__ inline void append_neighbor(int j, int i, std::int64_t atom_capacity, int capacity, int& count,
                                       std::int32_t* list, int* overflow) {
  if (count < capacity) {
    list[static_cast<std::int64_t>(count) * atom_capacity + i] = j;
  } else {
    atomicExch(overflow, 1);
  }
  ++count;
}

// The cell in which atom i lies: `first_cell` plus its local index in the
// structure's grid.
template <bool Diagonal>
__device__ inline int locate_atom_cell(std::int64_t i, std::int64_t atom_capacity, const double* positions,
                                       const double* inverse_row_major9, const std::int32_t* pbc_flags, int nx,
                                       int ny, int nz, int first_cell) {
  const double x = positions[i];
  const double y = positions[atom_capacity + i];
  const double z = positions[2 * atom_capacity + i];
  double f[3];
  if (Diagonal) {
    f[0] = inverse_row_major9[0] * x;
    f[1] = inverse_row_major9[4] * y;
    f[2] = inverse_row_major9[8] * z;
  } else {
    f[0] = fractional_coordinate(inverse_row_major9, 0, x, y, z);
    f[1] = fractional_coordinate(inverse_row_major9, 1, x, y, z);
    f[2] = fractional_coordinate(inverse_row_major9, 2, x, y, z);
  }
  const int cx = cell_coordinate(f[0], nx, pbc_flags[0]);
  const int cy = cell_coordinate(f[1], ny, pbc_flags[1]);
  const int cz = cell_coordinate(f[2], nz, pbc_flags[2]);
  return first_cell + (cz * ny + cy) * nx + cx;
}

// The neighbour search of atom i over the 27 cells around its own, in the
// order dz, dy, dx (each -1, 0, +1, dx innermost), within a cell in
// cell_atoms order.
template <bool Diagonal>
__device__ inline void search_neighbors(int i, std::int64_t atom_capacity, int nx, int ny, int nz, int first_cell,
                                        const double* box_row_major9, const double* inverse_row_major9,
                                        const std::int32_t* pbc_flags, double radial_cutoff_squared,
                                        double angular_cutoff_squared, int radial_capacity,
                                        int angular_capacity, const double* positions,
                                        const std::int32_t* atom_cell, const std::int32_t* cell_offsets,
                                        const std::int32_t* cell_atoms, std::int32_t* nn_radial,
                                        std::int32_t* nl_radial, std::int32_t* nn_angular,
                                        std::int32_t* nl_angular, int* overflow) {
  const double xi = positions[i];
  const double yi = positions[atom_capacity + i];
  const double zi = positions[2 * atom_capacity + i];
  const int local = atom_cell[i] - first_cell;
  const int cx = local % nx;
  const int cy = (local / nx) % ny;
  const int cz = local / (nx * ny);
  int radial_count = 0;
  int angular_count = 0;
  for (int oz = -1; oz <= 1; ++oz) {
    int z = 0;
    if (!stencil_coordinate(cz, oz, nz, pbc_flags[2], z)) continue;
    for (int oy = -1; oy <= 1; ++oy) {
      int y = 0;
      if (!stencil_coordinate(cy, oy, ny, pbc_flags[1], y)) continue;
      for (int ox = -1; ox <= 1; ++ox) {
        int x = 0;
        if (!stencil_coordinate(cx, ox, nx, pbc_flags[0], x)) continue;
        const int cell = first_cell + (z * ny + y) * nx + x;
        const int end = cell_offsets[cell + 1];
        for (int slot = cell_offsets[cell]; slot < end; ++slot) {
          const int j = cell_atoms[slot];
          if (j == i) continue;
          double dx = xi - positions[j];
          double dy = yi - positions[atom_capacity + j];
          double dz = zi - positions[2 * atom_capacity + j];
          if (Diagonal) {
            apply_minimum_image_diagonal(box_row_major9, inverse_row_major9, pbc_flags, dx, dy, dz);
          } else {
            apply_minimum_image(box_row_major9, inverse_row_major9, pbc_flags, dx, dy, dz);
          }
          const float rho_single = squared_length_single(dx, dy, dz);
          // Coincident atoms: decided in double precision, for the pairs the
          // single-precision screen lets through.
          if (rho_single < coincident_screen_squared && coincident_squared_distance(squared_length(dx, dy, dz))) {
            record_coincident_pair(overflow, i < j ? i : j, i < j ? j : i);
          }
          const double rho = static_cast<double>(rho_single);
          if (rho < radial_cutoff_squared) {
            append_neighbor(j, i, atom_capacity, radial_capacity, radial_count, nl_radial, overflow);
          }
          if (rho < angular_cutoff_squared) {
            append_neighbor(j, i, atom_capacity, angular_capacity, angular_count, nl_angular, overflow);
          }
        }
      }
    }
  }
  if (radial_count > radial_capacity) {
    record_overflow_atom(overflow, i, false, radial_count);
  } else if (angular_count > angular_capacity) {
    record_overflow_atom(overflow, i, true, angular_count);
  }
  nn_radial[i] = radial_count < radial_capacity ? radial_count : radial_capacity;
  nn_angular[i] = angular_count < angular_capacity ? angular_count : angular_capacity;
}

// ---------------------------------------------------------------------------
// Kernels

// One thread per structure: cell counts of its grid, fitted to its atom count.
__global__ void plan_batched_cells(int structure_count, double cutoff, const std::int32_t* structure_atom_counts,
                                   const double* /*boxes*/, const double* box_inverses,
                                   const std::int32_t* /*pbc_flags*/, std::int32_t* structure_cell_counts,
                                   std::int32_t* structure_cell_dims4, int* overflow) {
  const std::int64_t s = thread_index();
  if (s >= structure_count) return;
  const int n = structure_atom_counts[s];
  if (n < 1) {
    atomicExch(overflow, 1);
    return;
  }
  const double* inverse = box_inverses + 9 * s;
  int nx = cell_dim_for_fractional_axis_device(inverse, 0, cutoff);
  int ny = cell_dim_for_fractional_axis_device(inverse, 1, cutoff);
  int nz = cell_dim_for_fractional_axis_device(inverse, 2, cutoff);
  fit_cell_dims_to_capacity_device(n, nx, ny, nz, overflow);
  const int ncell = nx * ny * nz;
  structure_cell_counts[s] = ncell;
  structure_cell_dims4[4 * s] = nx;
  structure_cell_dims4[4 * s + 1] = ny;
  structure_cell_dims4[4 * s + 2] = nz;
  structure_cell_dims4[4 * s + 3] = ncell;
}

__global__ void assign_cells(int atom_count, std::int64_t atom_capacity, int nx, int ny, int nz, SimulationBox box,
                             const double* positions, std::int32_t* atom_cell, std::int32_t* cell_counts) {
  const std::int64_t i = thread_index();
  if (i >= atom_count) return;
  const int cell =
      locate_atom_cell<false>(i, atom_capacity, positions, box.inverse_row_major9, box.pbc_flags, nx, ny, nz, 0);
  atom_cell[i] = cell;
  atomicAdd(&cell_counts[cell], 1);
}

template <bool Diagonal>
__device__ inline void assign_batched_cell(int atom_count, std::int64_t atom_capacity,
                                           const std::int32_t* atom_to_structure,
                                           const std::int32_t* structure_cell_offsets,
                                           const std::int32_t* structure_cell_dims4, const double* box_inverses,
                                           const std::int32_t* pbc_flags, const double* positions,
                                           std::int32_t* atom_cell, std::int32_t* cell_counts) {
  const std::int64_t i = thread_index();
  if (i >= atom_count) return;
  const std::int64_t s = atom_to_structure[i];
  const std::int32_t* dims = structure_cell_dims4 + 4 * s;
  const int cell = locate_atom_cell<Diagonal>(i, atom_capacity, positions, box_inverses + 9 * s, pbc_flags + 3 * s,
                                              dims[0], dims[1], dims[2], structure_cell_offsets[s]);
  atom_cell[i] = cell;
  atomicAdd(&cell_counts[cell], 1);
}

__global__ void assign_cells_batched(int atom_count, std::int64_t atom_capacity, const std::int32_t* atom_to_structure,
                                     const std::int32_t* structure_cell_offsets,
                                     const std::int32_t* structure_cell_dims4, const double* /*boxes*/,
                                     const double* box_inverses, const std::int32_t* pbc_flags,
                                     const double* positions, std::int32_t* atom_cell, std::int32_t* cell_counts) {
  assign_batched_cell<false>(atom_count, atom_capacity, atom_to_structure, structure_cell_offsets,
                             structure_cell_dims4, box_inverses, pbc_flags, positions, atom_cell, cell_counts);
}

__global__ void assign_cells_batched_orthorhombic(int atom_count, std::int64_t atom_capacity,
                                                  const std::int32_t* atom_to_structure,
                                                  const std::int32_t* structure_cell_offsets,
                                                  const std::int32_t* structure_cell_dims4, const double* /*boxes*/,
                                                  const double* box_inverses, const std::int32_t* pbc_flags,
                                                  const double* positions, std::int32_t* atom_cell,
                                                  std::int32_t* cell_counts) {
  assign_batched_cell<true>(atom_count, atom_capacity, atom_to_structure, structure_cell_offsets,
                            structure_cell_dims4, box_inverses, pbc_flags, positions, atom_cell, cell_counts);
}

// Counting-sort scatter: each atom claims the next free slot of its cell.
__global__ void scatter_cells(int atom_count, const std::int32_t* atom_cell, const std::int32_t* cell_offsets,
                              std::int32_t* cell_fill, std::int32_t* cell_atoms) {
  const std::int64_t i = thread_index();
  if (i >= atom_count) return;
  const int cell = atom_cell[i];
  const int slot = atomicAdd(&cell_fill[cell], 1);
  cell_atoms[cell_offsets[cell] + slot] = static_cast<std::int32_t>(i);
}

__global__ void build_neighbors_from_cells(int atom_count, std::int64_t atom_capacity, int nx, int ny, int nz,
                                           SimulationBox box, double radial_cutoff_squared,
                                           double angular_cutoff_squared, int radial_capacity, int angular_capacity,
                                           const double* positions, const std::int32_t* atom_cell,
                                           const std::int32_t* cell_offsets, const std::int32_t* cell_atoms,
                                           std::int32_t* nn_radial, std::int32_t* nl_radial,
                                           std::int32_t* nn_angular, std::int32_t* nl_angular, int* overflow) {
  const std::int64_t i = thread_index();
  if (i >= atom_count) return;
  search_neighbors<false>(static_cast<int>(i), atom_capacity, nx, ny, nz, 0, box.box_row_major9,
                          box.inverse_row_major9, box.pbc_flags, radial_cutoff_squared, angular_cutoff_squared,
                          radial_capacity, angular_capacity, positions, atom_cell, cell_offsets, cell_atoms,
                          nn_radial, nl_radial, nn_angular, nl_angular, overflow);
}

template <bool Diagonal>
__device__ inline void search_batched_neighbors(
    int atom_count, std::int64_t atom_capacity, const std::int32_t* atom_to_structure,
    const std::int32_t* structure_cell_offsets, const std::int32_t* structure_cell_dims4, const double* boxes,
    const double* box_inverses, const std::int32_t* pbc_flags, double radial_cutoff_squared,
    double angular_cutoff_squared, int radial_capacity, int angular_capacity, const double* positions,
    const std::int32_t* atom_cell, const std::int32_t* cell_offsets, const std::int32_t* cell_atoms,
    std::int32_t* nn_radial, std::int32_t* nl_radial, std::int32_t* nn_angular, std::int32_t* nl_angular,
    int* overflow) {
  const std::int64_t i = thread_index();
  if (i >= atom_count) return;
  const std::int64_t s = atom_to_structure[i];
  const std::int32_t* dims = structure_cell_dims4 + 4 * s;
  search_neighbors<Diagonal>(static_cast<int>(i), atom_capacity, dims[0], dims[1], dims[2],
                             structure_cell_offsets[s], boxes + 9 * s, box_inverses + 9 * s, pbc_flags + 3 * s,
                             radial_cutoff_squared, angular_cutoff_squared, radial_capacity, angular_capacity,
                             positions, atom_cell, cell_offsets, cell_atoms, nn_radial, nl_radial, nn_angular,
                             nl_angular, overflow);
}

__global__ void build_neighbors_from_batched_cells(
    int atom_count, std::int64_t atom_capacity, const std::int32_t* atom_to_structure,
    const std::int32_t* structure_cell_offsets, const std::int32_t* structure_cell_dims4, const double* boxes,
    const double* box_inverses, const std::int32_t* pbc_flags, double radial_cutoff_squared,
    double angular_cutoff_squared, int radial_capacity, int angular_capacity, const double* positions,
    const std::int32_t* atom_cell, const std::int32_t* cell_offsets, const std::int32_t* cell_atoms,
    std::int32_t* nn_radial, std::int32_t* nl_radial, std::int32_t* nn_angular, std::int32_t* nl_angular,
    int* overflow) {
  search_batched_neighbors<false>(atom_count, atom_capacity, atom_to_structure, structure_cell_offsets,
                                  structure_cell_dims4, boxes, box_inverses, pbc_flags, radial_cutoff_squared,
                                  angular_cutoff_squared, radial_capacity, angular_capacity, positions, atom_cell,
                                  cell_offsets, cell_atoms, nn_radial, nl_radial, nn_angular, nl_angular, overflow);
}

__global__ void build_neighbors_from_batched_orthorhombic_cells(
    int atom_count, std::int64_t atom_capacity, const std::int32_t* atom_to_structure,
    const std::int32_t* structure_cell_offsets, const std::int32_t* structure_cell_dims4, const double* boxes,
    const double* box_inverses, const std::int32_t* pbc_flags, double radial_cutoff_squared,
    double angular_cutoff_squared, int radial_capacity, int angular_capacity, const double* positions,
    const std::int32_t* atom_cell, const std::int32_t* cell_offsets, const std::int32_t* cell_atoms,
    std::int32_t* nn_radial, std::int32_t* nl_radial, std::int32_t* nn_angular, std::int32_t* nl_angular,
    int* overflow) {
  search_batched_neighbors<true>(atom_count, atom_capacity, atom_to_structure, structure_cell_offsets,
                                 structure_cell_dims4, boxes, box_inverses, pbc_flags, radial_cutoff_squared,
                                 angular_cutoff_squared, radial_capacity, angular_capacity, positions, atom_cell,
                                 cell_offsets, cell_atoms, nn_radial, nl_radial, nn_angular, nl_angular, overflow);
}

// ---------------------------------------------------------------------------
// Host side

dim3 grid_for(std::int64_t items) {
  return dim3(static_cast<unsigned int>((items + builder_block_size - 1) / builder_block_size));
}

// The cell size: cutoff_max, which a protocol read from a file always makes
// at least the radial and angular cutoffs; a hand-made protocol that breaks
// this rule must not shrink the cells below the neighbour tests.
double cell_cutoff(const ModelProtocol& protocol) {
  return std::max({protocol.cutoff_max, protocol.cutoff_radial, protocol.cutoff_angular});
}

void zero_device(void* data, std::uint64_t count, std::size_t element_bytes, const char* step) {
  check_cuda(cudaMemset(data, 0, static_cast<std::size_t>(count) * element_bytes), step);
}

// The list, count and cell-table slots shared by both entries.
void require_list_and_cell_slots(const DeviceWorkspaceView& view) {
  require(view.nn_radial != nullptr, "workspace missing radial counts");
  require(view.nl_radial_slot_major != nullptr, "workspace missing radial neighbors");
  require(view.nn_angular != nullptr, "workspace missing angular counts");
  require(view.nl_angular_slot_major != nullptr, "workspace missing angular neighbors");
  require(view.cell_counts != nullptr, "workspace missing cell counts");
  require(view.cell_offsets != nullptr, "workspace missing cell offsets");
  require(view.cell_fill != nullptr, "workspace missing cell fill");
  require(view.cell_atoms != nullptr, "workspace missing cell atoms");
  require(view.atom_cell != nullptr, "workspace missing atom_cell");
}

// Cell tables are indexed by int32, with one entry more than the capacity.
void require_int_cell_range(const DeviceWorkspaceView& view) {
  require(view.atom_capacity < static_cast<std::uint64_t>(INT_MAX),
          "workspace atom capacity exceeds the int32 cell index range");
}

struct ListShape {
  int radial_capacity = 0;
  int angular_capacity = 0;
  double radial_cutoff_squared = 0.0;
  double angular_cutoff_squared = 0.0;
};

ListShape list_shape(const ModelProtocol& protocol) {
  ListShape shape;
  shape.radial_capacity = protocol.radial_neighbor_capacity;
  shape.angular_capacity = protocol.angular_neighbor_capacity;
  shape.radial_cutoff_squared = protocol.cutoff_radial * protocol.cutoff_radial;
  shape.angular_cutoff_squared = protocol.cutoff_angular * protocol.cutoff_angular;
  return shape;
}

// Clears the cell tables, counts, lists and the overflow word.
struct ZeroSteps {
  const char* cell_counts;
  const char* cell_fill;
  const char* radial_counts;
  const char* angular_counts;
  const char* radial_neighbors;
  const char* angular_neighbors;
  const char* overflow;
};

void clear_cells_and_lists(const DeviceWorkspaceView& view, const ListShape& shape, const ZeroSteps& steps) {
  const std::uint64_t a = view.atom_capacity;
  const std::uint64_t radial = static_cast<std::uint64_t>(std::max(shape.radial_capacity, 0));
  const std::uint64_t angular = static_cast<std::uint64_t>(std::max(shape.angular_capacity, 0));
  zero_device(view.cell_counts, a, sizeof(std::int32_t), steps.cell_counts);
  zero_device(view.cell_fill, a, sizeof(std::int32_t), steps.cell_fill);
  zero_device(view.nn_radial, a, sizeof(std::int32_t), steps.radial_counts);
  zero_device(view.nn_angular, a, sizeof(std::int32_t), steps.angular_counts);
  zero_device(view.nl_radial_slot_major, radial * a, sizeof(std::int32_t), steps.radial_neighbors);
  zero_device(view.nl_angular_slot_major, angular * a, sizeof(std::int32_t), steps.angular_neighbors);
  zero_device(view.neighbor_overflow, 1, sizeof(std::int32_t), steps.overflow);
  check_cuda(cudaMemset(view.neighbor_overflow + coincident_pair_word, 0xff,
                        (neighbor_fault_words - coincident_pair_word) * sizeof(std::int32_t)),
             "clear neighbor fault keys");
}

std::int32_t read_flag(const std::int32_t* flag, const char* step) {
  std::int32_t value = 0;
  check_cuda(cudaMemcpy(&value, flag, sizeof(value), cudaMemcpyDeviceToHost), step);
  return value;
}

// The whole fault record, read after the build has finished.
struct FaultRecord {
  std::int32_t words[neighbor_fault_words] = {};

  std::int32_t flag() const { return words[0]; }
  unsigned long long key(int word) const {
    unsigned long long value = 0;
    std::memcpy(&value, words + word, sizeof(value));
    return value;
  }
};

FaultRecord read_fault_record(const std::int32_t* record, const char* step) {
  FaultRecord faults;
  check_cuda(cudaMemcpy(faults.words, record, sizeof(faults.words), cudaMemcpyDeviceToHost), step);
  return faults;
}

// A structure and the index of an atom within it.
struct StructureAtom {
  int structure = 0;
  int atom = 0;
};

// Raises the faults of a finished build: coincident atoms first, then an
// overflowing list (`overflow_text` heads that message). `locate` names a
// builder atom by its structure and its index within it.
template <typename Locate>
void raise_neighbor_faults(const FaultRecord& faults, const ListShape& shape, const ModelProtocol& protocol,
                           const char* overflow_text, Locate locate) {
  const unsigned long long pair_key = faults.key(coincident_pair_word);
  if (pair_key != no_neighbor_fault_key) {
    const AtomPair pair = decode_atom_pair(pair_key);
    const StructureAtom first = locate(pair.first);
    const StructureAtom second = locate(pair.second);
    throw CoincidentAtoms(first.structure, first.atom, second.atom);
  }
  if (faults.flag() == 0) return;
  const unsigned long long overflow_key = faults.key(overflow_atom_word);
  require(overflow_key != no_neighbor_fault_key, overflow_text);
  const OverflowAtom overflow = decode_overflow_atom(overflow_key);
  const StructureAtom where = locate(overflow.atom);
  throw NeighborListOverflow(overflow_text, where.structure, where.atom, overflow.angular, overflow.count,
                             overflow.angular ? shape.angular_capacity : shape.radial_capacity,
                             overflow.angular ? protocol.cutoff_angular : protocol.cutoff_radial);
}

std::string format_length(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.6g", value);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Faults

CoincidentAtoms::CoincidentAtoms(int structure, int first, int second)
    : std::invalid_argument("structure " + std::to_string(structure) + ": atoms " + std::to_string(first) + " and " +
                            std::to_string(second) +
                            " are closer than " + coincident_distance_text +
                            " (periodic images included); remove the duplicate atom"),
      structure_(structure),
      first_(first),
      second_(second) {}

std::string neighbor_capacity_remedy(bool angular) {
  return std::string(", as sized by the model's maximum ") + (angular ? "angular" : "radial") +
         " neighbor count (cutoff line of nep.txt: cutoff rc_radial rc_angular MN_radial MN_angular): the "
         "structure is denser than the model allows; check its positions (A) and box (lattice vectors as "
         "columns), or raise that count in nep.txt (it sizes the lists only)";
}

NeighborListOverflow::NeighborListOverflow(const std::string& heading, int structure, int atom, bool angular,
                                           int count, int capacity, double cutoff)
    : std::runtime_error(heading + ": structure " + std::to_string(structure) + " atom " + std::to_string(atom) +
                         " has " + std::to_string(count) + " neighbors within the " +
                         (angular ? "angular" : "radial") + " cutoff of " + format_length(cutoff) + " A; the " +
                         (angular ? "angular" : "radial") + " list holds " + std::to_string(capacity) +
                         neighbor_capacity_remedy(angular)),
      heading_(heading),
      structure_(structure),
      atom_(atom),
      angular_(angular),
      count_(count),
      capacity_(capacity),
      cutoff_(cutoff) {}

NeighborListOverflow NeighborListOverflow::renamed(int structure, int atom) const {
  return NeighborListOverflow(heading_, structure, atom, angular_, count_, capacity_, cutoff_);
}

void rethrow_naming_original_atoms(int first_structure, const std::int32_t* original_atom_counts) {
  const auto original = [&](int structure, int atom) {
    const int s = first_structure + structure;
    return StructureAtom{s, atom % original_atom_counts[s]};
  };
  try {
    throw;
  } catch (const CoincidentAtoms& fault) {
    const StructureAtom first = original(fault.structure(), fault.first());
    const StructureAtom second = original(fault.structure(), fault.second());
    throw CoincidentAtoms(first.structure, first.atom, second.atom);
  } catch (const NeighborListOverflow& fault) {
    const StructureAtom where = original(fault.structure(), fault.atom());
    throw fault.renamed(where.structure, where.atom);
  }
}

// ---------------------------------------------------------------------------
// Host helpers

double reciprocal_row_norm(const SimulationBox& box, int k) { return row_norm3(box.inverse_row_major9, k); }

int cell_dim_for_fractional_axis(const SimulationBox& box, int k, double cutoff) {
  const double g = reciprocal_row_norm(box, k);
  require(g > 0.0, "box reciprocal axis must be positive");
  require(cutoff > 0.0, "cutoff must be positive");
  const double cells = std::floor(1.0 / (g * cutoff));
  if (!(cells >= 1.0)) return 1;
  if (cells >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(cells);
}

std::array<int, 3> fit_cell_dims_to_capacity(int nx, int ny, int nz, std::uint64_t capacity) {
  require(capacity > 0, "cell capacity must be positive");
  const int limit = static_cast<int>(std::min<std::uint64_t>(capacity, static_cast<std::uint64_t>(INT_MAX)));
  int d[3] = {nx, ny, nz};
  for (int& count : d) count = std::clamp(count, 1, limit);
  require(fit_grid_counts(d, limit), "cannot fit cell grid into workspace capacity");
  return {d[0], d[1], d[2]};
}

double lattice_thickness(const double* inverse_row_major9, int k) { return 1.0 / row_norm3(inverse_row_major9, k); }

bool thick_enough_for_cutoff(double thickness, double cutoff) {
  return thickness * (1.0 + thickness_tolerance) >= 2.0 * cutoff;
}

std::string thin_cell_message(int structure_index, int direction, double thickness, double cutoff) {
  return "structure " + std::to_string(structure_index) + " is too thin along lattice direction " +
         std::to_string(direction) + " for the cutoff: thickness " + format_length(thickness) +
         " A, needs at least " + format_length(2.0 * cutoff) + " A (replicate the cell)";
}

void require_cell_thick_enough(const double* inverse_row_major9, const std::int32_t* pbc_flags, double cutoff,
                               int structure_index) {
  for (int k = 0; k < 3; ++k) {
    if (pbc_flags[k] == 0) continue;
    const double thickness = lattice_thickness(inverse_row_major9, k);
    if (!thick_enough_for_cutoff(thickness, cutoff)) {
      throw std::invalid_argument(thin_cell_message(structure_index, k, thickness, cutoff));
    }
  }
}

std::array<int, 3> replication_for_cutoff(const SimulationBox& box, double cutoff) {
  std::array<int, 3> repeats{1, 1, 1};
  for (int k = 0; k < 3; ++k) {
    if (box.pbc_flags[k] == 0) continue;
    const double thickness = lattice_thickness(box.inverse_row_major9, k);
    require(thickness > 0.0 && std::isfinite(thickness), "cell thickness must be positive and finite");
    if (thick_enough_for_cutoff(thickness, cutoff)) continue;
    const double estimate = std::ceil(2.0 * cutoff / thickness);
    require(estimate < static_cast<double>(INT_MAX), "cell replication count exceeds int range");
    int m = std::max(1, static_cast<int>(estimate));
    while (m > 1 && thick_enough_for_cutoff((m - 1) * thickness, cutoff)) --m;
    while (!thick_enough_for_cutoff(m * thickness, cutoff)) ++m;
    repeats[static_cast<std::size_t>(k)] = m;
  }
  return repeats;
}

// ---------------------------------------------------------------------------
// Single box

void build_internal_neighbors_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                        DeviceWorkspace& workspace, int structure_index) {
  const DeviceWorkspaceView view = workspace.view();
  require(atom_count > 0, "atom_count must be positive");
  require(static_cast<std::uint64_t>(atom_count) <= view.atom_capacity, "atom_count exceeds workspace atom capacity");
  require(view.neighbor_source == encode_neighbor_source(NeighborSource::internal),
          "neighbor builder requires internal workspace");
  require(view.positions_soa3 != nullptr, "workspace missing positions");
  require_list_and_cell_slots(view);
  require(view.cell_dims != nullptr, "workspace missing cell dims");
  require(view.neighbor_overflow != nullptr, "workspace missing overflow flag");
  require_int_cell_range(view);

  const double cutoff = cell_cutoff(protocol);
  require_cell_thick_enough(box.inverse_row_major9, box.pbc_flags, cutoff, structure_index);
  const int nz = cell_dim_for_fractional_axis(box, 2, cutoff);
  const int ny = cell_dim_for_fractional_axis(box, 1, cutoff);
  const int nx = cell_dim_for_fractional_axis(box, 0, cutoff);
  const std::array<int, 3> dims = fit_cell_dims_to_capacity(nx, ny, nz, view.atom_capacity);
  const std::int64_t ncell = static_cast<std::int64_t>(dims[0]) * dims[1] * dims[2];
  require(static_cast<std::uint64_t>(ncell) <= view.atom_capacity, "cell count exceeds workspace cell capacity");

  const std::int32_t grid_record[4] = {dims[0], dims[1], dims[2], static_cast<std::int32_t>(ncell)};
  check_cuda(cudaMemcpy(view.cell_dims, grid_record, sizeof(grid_record), cudaMemcpyHostToDevice), "copy cell dims");
  const ListShape shape = list_shape(protocol);
  clear_cells_and_lists(view, shape,
                        {"zero cell counts", "zero cell fill", "zero radial counts", "zero angular counts",
                         "zero radial neighbors", "zero angular neighbors", "zero neighbor overflow"});

  const std::int64_t capacity = static_cast<std::int64_t>(view.atom_capacity);
  const dim3 grid = grid_for(atom_count);
  const dim3 block(builder_block_size);
  const cudaStream_t stream{};
  device::launch(assign_cells, grid, block, 0, stream, atom_count, capacity, dims[0], dims[1], dims[2], box,
                 static_cast<const double*>(view.positions_soa3), view.atom_cell, view.cell_counts);
  check_cuda(cudaGetLastError(), "assign cells");

  const int cells = static_cast<int>(ncell);
  exclusive_scan_on_device(view.cell_counts, view.cell_offsets, cells);
  const int binned = sum_on_device(view.cell_counts, cells);
  require(binned == atom_count, "cell binning lost atoms");
  check_cuda(cudaMemcpy(view.cell_offsets + cells, &binned, sizeof(binned), cudaMemcpyHostToDevice),
             "copy final cell offset");

  device::launch(scatter_cells, grid, block, 0, stream, atom_count, static_cast<const std::int32_t*>(view.atom_cell),
                 static_cast<const std::int32_t*>(view.cell_offsets), view.cell_fill, view.cell_atoms);
  check_cuda(cudaGetLastError(), "scatter cells");

  device::launch(build_neighbors_from_cells, grid, block, 0, stream, atom_count, capacity, dims[0], dims[1], dims[2],
                 box, shape.radial_cutoff_squared, shape.angular_cutoff_squared, shape.radial_capacity,
                 shape.angular_capacity, static_cast<const double*>(view.positions_soa3),
                 static_cast<const std::int32_t*>(view.atom_cell), static_cast<const std::int32_t*>(view.cell_offsets),
                 static_cast<const std::int32_t*>(view.cell_atoms), view.nn_radial, view.nl_radial_slot_major,
                 view.nn_angular, view.nl_angular_slot_major, view.neighbor_overflow);
  check_cuda(cudaGetLastError(), "build internal neighbors");
  check_cuda(cudaDeviceSynchronize(), "synchronize internal neighbor build");
  raise_neighbor_faults(read_fault_record(view.neighbor_overflow, "copy neighbor overflow"), shape, protocol,
                        "neighbor list exceeded workspace capacity",
                        [&](int atom) { return StructureAtom{structure_index, atom}; });
}

// ---------------------------------------------------------------------------
// Batch

void build_internal_neighbors_batched(const ModelProtocol& protocol, int structure_count, int atom_count,
                                      DeviceWorkspace& workspace, bool orthorhombic) {
  const DeviceWorkspaceView view = workspace.view();
  require(structure_count > 0, "structure_count must be positive");
  require(atom_count > 0, "atom_count must be positive");
  require(static_cast<std::uint64_t>(atom_count) <= view.atom_capacity, "atom_count exceeds workspace atom capacity");
  require(static_cast<std::uint64_t>(structure_count) <= view.structure_capacity,
          "structure_count exceeds workspace structure capacity");
  require(view.neighbor_source == encode_neighbor_source(NeighborSource::internal),
          "neighbor builder requires internal workspace");
  require(view.positions_soa3 != nullptr, "workspace missing positions");
  require(view.atom_to_structure != nullptr, "workspace missing atom_to_structure");
  require(view.structure_atom_counts != nullptr, "workspace missing structure counts");
  require(view.boxes_row_major9 != nullptr, "workspace missing boxes");
  require(view.box_inverse_row_major9 != nullptr, "workspace missing box inverses");
  require(view.pbc_flags3 != nullptr, "workspace missing pbc flags");
  require_list_and_cell_slots(view);
  require(view.structure_cell_offsets != nullptr, "workspace missing structure cell offsets");
  require(view.structure_cell_dims4 != nullptr, "workspace missing structure cell dims");
  require(view.neighbor_overflow != nullptr, "workspace missing overflow flag");
  require_int_cell_range(view);

  // Thin cells are refused before anything is written; the staged inverses
  // and flags are the ones the kernels read.
  const double cutoff = cell_cutoff(protocol);
  const std::size_t structures = static_cast<std::size_t>(structure_count);
  {
    std::vector<double> inverses = host_array<double>(9 * structures, "the host copy of the batch's box inverses");
    std::vector<std::int32_t> flags =
        host_array<std::int32_t>(3 * structures, "the host copy of the batch's pbc flags");
    check_cuda(cudaMemcpy(inverses.data(), view.box_inverse_row_major9, inverses.size() * sizeof(double),
                          cudaMemcpyDeviceToHost),
               "copy box inverses for thickness check");
    check_cuda(cudaMemcpy(flags.data(), view.pbc_flags3, flags.size() * sizeof(std::int32_t), cudaMemcpyDeviceToHost),
               "copy pbc flags for thickness check");
    for (std::size_t s = 0; s < structures; ++s) {
      require_cell_thick_enough(inverses.data() + 9 * s, flags.data() + 3 * s, cutoff, static_cast<int>(s));
    }
  }

  const std::uint64_t b = view.structure_capacity;
  zero_device(view.structure_cell_offsets, b + 1, sizeof(std::int32_t), "zero structure cell offsets");
  zero_device(view.structure_cell_dims4, 4 * b, sizeof(std::int32_t), "zero structure cell dims");
  zero_device(view.neighbor_overflow, 1, sizeof(std::int32_t), "zero batched neighbor overflow");

  const dim3 block(builder_block_size);
  const cudaStream_t stream{};
  device::launch(plan_batched_cells, grid_for(structure_count), block, 0, stream, structure_count, cutoff,
                 static_cast<const std::int32_t*>(view.structure_atom_counts),
                 static_cast<const double*>(view.boxes_row_major9),
                 static_cast<const double*>(view.box_inverse_row_major9),
                 static_cast<const std::int32_t*>(view.pbc_flags3), view.structure_cell_offsets,
                 view.structure_cell_dims4, view.neighbor_overflow);
  check_cuda(cudaGetLastError(), "plan batched cells");
  check_cuda(cudaDeviceSynchronize(), "synchronize batched cell planning");
  require(read_flag(view.neighbor_overflow, "copy batched cell planning overflow") == 0,
          "batched cell planning exceeded workspace capacity");
  exclusive_scan_on_device(view.structure_cell_offsets, view.structure_cell_offsets, structure_count);

  const ListShape shape = list_shape(protocol);
  clear_cells_and_lists(view, shape,
                        {"zero batched cell counts", "zero batched cell fill", "zero batched radial counts",
                         "zero batched angular counts", "zero batched radial neighbors",
                         "zero batched angular neighbors", "zero batched neighbor overflow"});

  const std::int64_t capacity = static_cast<std::int64_t>(view.atom_capacity);
  const dim3 grid = grid_for(atom_count);
  device::launch(orthorhombic ? assign_cells_batched_orthorhombic : assign_cells_batched, grid, block, 0, stream,
                 atom_count, capacity, static_cast<const std::int32_t*>(view.atom_to_structure),
                 static_cast<const std::int32_t*>(view.structure_cell_offsets),
                 static_cast<const std::int32_t*>(view.structure_cell_dims4),
                 static_cast<const double*>(view.boxes_row_major9),
                 static_cast<const double*>(view.box_inverse_row_major9),
                 static_cast<const std::int32_t*>(view.pbc_flags3), static_cast<const double*>(view.positions_soa3),
                 view.atom_cell, view.cell_counts);
  check_cuda(cudaGetLastError(), "assign batched cells");

  const int cells = static_cast<int>(view.atom_capacity);
  exclusive_scan_on_device(view.cell_counts, view.cell_offsets, cells);
  const int binned = sum_on_device(view.cell_counts, cells);
  require(binned == atom_count, "batched cell binning lost atoms");
  check_cuda(cudaMemcpy(view.cell_offsets + cells, &binned, sizeof(binned), cudaMemcpyHostToDevice),
             "copy final batched cell offset");

  device::launch(scatter_cells, grid, block, 0, stream, atom_count, static_cast<const std::int32_t*>(view.atom_cell),
                 static_cast<const std::int32_t*>(view.cell_offsets), view.cell_fill, view.cell_atoms);
  check_cuda(cudaGetLastError(), "scatter batched cells");

  device::launch(orthorhombic ? build_neighbors_from_batched_orthorhombic_cells : build_neighbors_from_batched_cells,
                 grid, block, 0, stream, atom_count, capacity, static_cast<const std::int32_t*>(view.atom_to_structure),
                 static_cast<const std::int32_t*>(view.structure_cell_offsets),
                 static_cast<const std::int32_t*>(view.structure_cell_dims4),
                 static_cast<const double*>(view.boxes_row_major9),
                 static_cast<const double*>(view.box_inverse_row_major9),
                 static_cast<const std::int32_t*>(view.pbc_flags3), shape.radial_cutoff_squared,
                 shape.angular_cutoff_squared, shape.radial_capacity, shape.angular_capacity,
                 static_cast<const double*>(view.positions_soa3), static_cast<const std::int32_t*>(view.atom_cell),
                 static_cast<const std::int32_t*>(view.cell_offsets), static_cast<const std::int32_t*>(view.cell_atoms),
                 view.nn_radial, view.nl_radial_slot_major, view.nn_angular, view.nl_angular_slot_major,
                 view.neighbor_overflow);
  check_cuda(cudaGetLastError(), "build batched neighbors");
  check_cuda(cudaDeviceSynchronize(), "synchronize batched neighbor builder");
  // Builder atoms are batch atoms: their structure and first atom are read
  // back from the staged batch.
  const auto locate = [&](int atom) {
    std::int32_t structure = 0;
    std::int32_t first = 0;
    check_cuda(cudaMemcpy(&structure, view.atom_to_structure + atom, sizeof(structure), cudaMemcpyDeviceToHost),
               "copy structure of faulty atom");
    check_cuda(cudaMemcpy(&first, view.structure_atom_offsets + structure, sizeof(first), cudaMemcpyDeviceToHost),
               "copy first atom of faulty structure");
    return StructureAtom{structure, atom - first};
  };
  raise_neighbor_faults(read_fault_record(view.neighbor_overflow, "copy batched neighbor overflow"), shape, protocol,
                        "batched neighbor list exceeded workspace capacity", locate);
}

}  // namespace quorvel::cuda_backend
