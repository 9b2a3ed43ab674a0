#include "cuda_backend/device_output.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_runtime.cuh"

namespace quorvel::cuda_backend {
namespace {

// Threads per block of every kernel here; the reductions' shared array
// `partial` has one double per thread.
constexpr int output_block_size = 256;
constexpr std::size_t partial_bytes = output_block_size * sizeof(double);

// Rows of the LAMMPS totals: energy, then virial xx, yy, zz, xy, xz, yz.
constexpr int lammps_total_rows = 7;

__device__ inline std::int64_t thread_index() {
  return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// Combines the block's 256 values by a fixed tree: for stride 128, 64, ..., 1
// thread t < stride sets partial[t] = partial[t + stride] + partial[t], with
// a barrier after each round. Every thread of the block must call it; the
// total is in partial[0] afterwards.
__device__ inline void block_tree_sum(double* partial, double value) {
  const int t = static_cast<int>(threadIdx.x);
  partial[t] = value;
  __syncthreads();
  for (int stride = output_block_size / 2; stride > 0; stride /= 2) {
    if (t < stride) partial[t] = partial[t + stride] + partial[t];
    __syncthreads();
  }
}

// ---------------------------------------------------------------------------
// Kernels

__global__ void pack_batched_atom_outputs(int atom_count, std::int64_t atom_capacity, const double* force_soa3,
                                          const double* mforce_soa3, const double* virial_soa9,
                                          double* output_forces_aos3, double* output_mforces_aos3,
                                          double* output_virials_per_atom_row_major9) {
  const std::int64_t i = thread_index();
  if (i >= atom_count) return;
  for (int k = 0; k < 3; ++k) output_forces_aos3[3 * i + k] = force_soa3[k * atom_capacity + i];
  if (mforce_soa3 != nullptr && output_mforces_aos3 != nullptr) {
    for (int k = 0; k < 3; ++k) output_mforces_aos3[3 * i + k] = mforce_soa3[k * atom_capacity + i];
  }
  for (int q = 0; q < 9; ++q) {
    output_virials_per_atom_row_major9[9 * i + q] = virial_soa9[device_virial_component(q) * atom_capacity + i];
  }
}

// Block (s, q): q = 0 the energy of structure s, q = 1 .. 9 its virial at
// row-major position q - 1.
__global__ void reduce_batched_structure_outputs(int structure_count, std::int64_t atom_capacity,
                                                 const std::int32_t* structure_atom_counts,
                                                 const std::int32_t* structure_atom_offsets, const double* potential,
                                                 const double* virial_soa9, double* structure_energy,
                                                 double* structure_virial_row_major9) {
  QVL_DYNAMIC_SHARED(double, partial);
  const std::int64_t s = blockIdx.x;
  const int q = static_cast<int>(blockIdx.y);
  if (s >= structure_count || q > 9) return;  // the whole block leaves together
  const int n = structure_atom_counts[s];
  const std::int64_t offset = structure_atom_offsets[s];
  const double* source =
      q == 0 ? potential + offset : virial_soa9 + device_virial_component(q - 1) * atom_capacity + offset;
  double sum = 0.0;
  for (int atom = static_cast<int>(threadIdx.x); atom < n; atom += output_block_size) sum += source[atom];
  block_tree_sum(partial, sum);
  if (threadIdx.x == 0) {
    if (q == 0) {
      structure_energy[s] = partial[0];
    } else {
      structure_virial_row_major9[9 * s + q - 1] = partial[0];
    }
  }
}

__global__ void write_lammps_forces(int atom_count, std::int64_t atom_capacity, const double* source, double* caller,
                                    int atom_stride, int component_stride) {
  const std::int64_t i = thread_index();
  if (i >= atom_count) return;
  for (int k = 0; k < 3; ++k) {
    caller[i * atom_stride + static_cast<std::int64_t>(k) * component_stride] = source[k * atom_capacity + i];
  }
}

__global__ void write_lammps_atom_outputs(int energy_atom_count, int virial_atom_count, int spin_transfer_atom_count,
                                          std::int64_t atom_capacity, const double* potential,
                                          const float* per_atom_virial_float_soa9, const float* spin_transfer_soa9,
                                          double* per_atom_energy, double* per_atom_virial, int virial_atom_stride,
                                          int virial_component_stride, double* spin_transfer,
                                          int spin_transfer_atom_stride, int spin_transfer_component_stride) {
  const std::int64_t i = thread_index();
  if (i < energy_atom_count && per_atom_energy != nullptr) per_atom_energy[i] = potential[i];
  if (i < virial_atom_count) {
    for (int m = 0; m < 9; ++m) {
      per_atom_virial[i * virial_atom_stride + static_cast<std::int64_t>(m) * virial_component_stride] =
          static_cast<double>(per_atom_virial_float_soa9[m * atom_capacity + i]);
    }
  }
  if (i < spin_transfer_atom_count) {
    for (int m = 0; m < 9; ++m) {
      spin_transfer[i * spin_transfer_atom_stride + static_cast<std::int64_t>(m) * spin_transfer_component_stride] =
          static_cast<double>(spin_transfer_soa9[m * atom_capacity + i]);
    }
  }
}

// Block (b, r): the total of row r over atoms 256 b .. 256 b + 255.
__global__ void reduce_lammps_partial_sums(int energy_atom_count, int virial_atom_count, std::int64_t atom_capacity,
                                           int block_count, const double* potential, const double* virial_soa9,
                                           double* lammps_partial_sums) {
  QVL_DYNAMIC_SHARED(double, partial);
  const int b = static_cast<int>(blockIdx.x);
  const int r = static_cast<int>(blockIdx.y);
  const std::int64_t g = static_cast<std::int64_t>(b) * output_block_size + threadIdx.x;
  const int count = r == 0 ? energy_atom_count : virial_atom_count;
  double value = 0.0;
  if (g < count) {
    if (r == 0) {
      value = potential[g];
    } else if (r <= 3) {
      value = virial_soa9[(r - 1) * atom_capacity + g];
    } else {
      // xy with yx, xz with zx, yz with zy: device components r - 1 and r + 2.
      value = 0.5 * (virial_soa9[(r - 1) * atom_capacity + g] + virial_soa9[(r + 2) * atom_capacity + g]);
    }
  }
  block_tree_sum(partial, value);
  if (threadIdx.x == 0) lammps_partial_sums[static_cast<std::int64_t>(r) * block_count + b] = partial[0];
}

// Block r: the sum of the block_count partials of row r.
__global__ void finalize_lammps_totals(int block_count, const double* lammps_partial_sums, double* energy,
                                       double* virial) {
  QVL_DYNAMIC_SHARED(double, partial);
  const int r = static_cast<int>(blockIdx.x);
  const double* row = lammps_partial_sums + static_cast<std::int64_t>(r) * block_count;
  double sum = 0.0;
  for (int b = static_cast<int>(threadIdx.x); b < block_count; b += output_block_size) sum += row[b];
  block_tree_sum(partial, sum);
  if (threadIdx.x == 0) {
    if (r == 0) {
      energy[0] = partial[0];
    } else {
      virial[r - 1] = partial[0];
    }
  }
}

dim3 blocks_for(std::int64_t items) {
  return dim3(static_cast<unsigned int>((items + output_block_size - 1) / output_block_size));
}

}  // namespace

// ---------------------------------------------------------------------------
// Structure batches

void prepare_batched_outputs(int structure_count, int atom_count, DeviceWorkspace& workspace) {
  const DeviceWorkspaceView view = workspace.view();
  require(structure_count > 0, "structure_count must be positive");
  require(atom_count > 0, "atom_count must be positive");
  require(static_cast<std::uint64_t>(atom_count) <= view.atom_capacity, "atom_count exceeds workspace atom capacity");
  require(static_cast<std::uint64_t>(structure_count) <= view.structure_capacity,
          "structure_count exceeds workspace structure capacity");
  require(view.structure_atom_counts != nullptr, "workspace missing structure atom counts");
  require(view.structure_atom_offsets != nullptr, "workspace missing structure atom offsets");
  require(view.potential != nullptr, "workspace missing potential");
  require(view.force_soa3 != nullptr, "workspace missing force output");
  require(view.virial_soa9 != nullptr, "workspace missing virial output");
  require(view.output_forces_aos3 != nullptr, "workspace missing packed forces");
  require(view.output_virials_per_atom_row_major9 != nullptr, "workspace missing packed per-atom virials");
  require(view.structure_energy != nullptr, "workspace missing structure energy");
  require(view.structure_virial_row_major9 != nullptr, "workspace missing structure virial");

  const std::int64_t capacity = static_cast<std::int64_t>(view.atom_capacity);
  const cudaStream_t stream{};
  device::launch(pack_batched_atom_outputs, blocks_for(atom_count), dim3(output_block_size), 0, stream, atom_count,
                 capacity, static_cast<const double*>(view.force_soa3), static_cast<const double*>(view.mforce_soa3),
                 static_cast<const double*>(view.virial_soa9), view.output_forces_aos3, view.output_mforces_aos3,
                 view.output_virials_per_atom_row_major9);
  check_cuda(cudaGetLastError(), "pack batched atom outputs");
  device::launch(reduce_batched_structure_outputs, dim3(static_cast<unsigned int>(structure_count), 10),
                 dim3(output_block_size), partial_bytes, stream, structure_count, capacity,
                 static_cast<const std::int32_t*>(view.structure_atom_counts),
                 static_cast<const std::int32_t*>(view.structure_atom_offsets),
                 static_cast<const double*>(view.potential), static_cast<const double*>(view.virial_soa9),
                 view.structure_energy, view.structure_virial_row_major9);
  check_cuda(cudaGetLastError(), "reduce batched structure outputs");
  check_cuda(cudaDeviceSynchronize(), "prepare batched outputs");
}

// ---------------------------------------------------------------------------
// LAMMPS device lists

void prepare_lammps_per_atom_virial_sink(int atom_count, DeviceWorkspace& workspace) {
  const DeviceWorkspaceView view = workspace.view();
  require(atom_count >= 0, "atom_count must be non-negative");
  require(static_cast<std::uint64_t>(atom_count) <= view.atom_capacity, "atom_count exceeds workspace atom capacity");
  require(view.per_atom_virial_float_soa9 != nullptr, "workspace missing per-atom virial sink");
  check_cuda(cudaMemset(view.per_atom_virial_float_soa9, 0, static_cast<std::size_t>(9 * view.atom_capacity) * sizeof(float)),
             "clear per-atom virial sink");
}

void write_lammps_device_outputs(const QvlLammpsDeviceNeighborInput& input, const QvlLammpsDeviceNeighborResult& result,
                                 DeviceWorkspace& workspace) {
  const DeviceWorkspaceView view = workspace.view();
  const int nlocal = input.nlocal;
  const int nall = input.nall;
  require(nlocal >= 0, "negative nlocal");
  require(nall >= nlocal, "nall must be at least nlocal");
  require((result.energy == nullptr) == (result.virial == nullptr), "incomplete device total output");
  const bool totals = result.energy != nullptr;
  require(result.forces != nullptr, "missing device force output");
  require(result.forces_atom_stride > 0, "invalid force atom stride");
  require(result.forces_component_stride > 0, "invalid force component stride");
  if (result.mforces != nullptr) {
    require(result.mforces_atom_stride > 0, "invalid mforce atom stride");
    require(result.mforces_component_stride > 0, "invalid mforce component stride");
  }
  if (result.per_atom_virial != nullptr) {
    require(result.per_atom_virial_atom_stride > 0, "invalid virial atom stride");
    require(result.per_atom_virial_component_stride > 0, "invalid virial component stride");
  }
  if (result.spin_transfer != nullptr) {
    require(result.spin_transfer_atom_stride > 0, "invalid spin-transfer atom stride");
    require(result.spin_transfer_component_stride > 0, "invalid spin-transfer component stride");
  }
  require(static_cast<std::uint64_t>(nall) <= view.atom_capacity, "nall exceeds workspace atom capacity");
  require(view.potential != nullptr, "workspace missing potential");
  require(view.force_soa3 != nullptr, "workspace missing force output");
  if (result.mforces != nullptr) require(view.mforce_soa3 != nullptr, "workspace missing mforce output");
  require(view.virial_soa9 != nullptr, "workspace missing virial output");
  if (result.per_atom_virial != nullptr) {
    require(view.per_atom_virial_float_soa9 != nullptr, "workspace missing per-atom virial sink");
  }
  if (result.spin_transfer != nullptr) {
    require(view.spin_transfer_soa9 != nullptr, "workspace missing spin-transfer output");
  }
  if (totals) require(view.lammps_partial_sums != nullptr, "workspace missing LAMMPS reduction partials");

  const std::int64_t capacity = static_cast<std::int64_t>(view.atom_capacity);
  const cudaStream_t stream{};
  const dim3 block(output_block_size);
  if (nall > 0) {
    device::launch(write_lammps_forces, blocks_for(nall), block, 0, stream, nall, capacity,
                   static_cast<const double*>(view.force_soa3), result.forces, result.forces_atom_stride,
                   result.forces_component_stride);
    check_cuda(cudaGetLastError(), "write device LAMMPS forces");
    if (result.mforces != nullptr) {
      device::launch(write_lammps_forces, blocks_for(nall), block, 0, stream, nall, capacity,
                     static_cast<const double*>(view.mforce_soa3), result.mforces, result.mforces_atom_stride,
                     result.mforces_component_stride);
      check_cuda(cudaGetLastError(), "write device LAMMPS mforces");
    }
  }

  const int virial_atoms = result.per_atom_virial != nullptr ? nall : 0;
  const int spin_transfer_atoms = result.spin_transfer != nullptr ? nall : 0;
  const int atoms = std::max({nlocal, virial_atoms, spin_transfer_atoms});
  const bool per_atom_wanted =
      result.per_atom_energy != nullptr || result.per_atom_virial != nullptr || result.spin_transfer != nullptr;
  if (atoms > 0 && per_atom_wanted) {
    device::launch(write_lammps_atom_outputs, blocks_for(atoms), block, 0, stream, nlocal, virial_atoms,
                   spin_transfer_atoms, capacity, static_cast<const double*>(view.potential),
                   static_cast<const float*>(view.per_atom_virial_float_soa9),
                   static_cast<const float*>(view.spin_transfer_soa9), result.per_atom_energy, result.per_atom_virial,
                   result.per_atom_virial_atom_stride, result.per_atom_virial_component_stride, result.spin_transfer,
                   result.spin_transfer_atom_stride, result.spin_transfer_component_stride);
    check_cuda(cudaGetLastError(), "write device LAMMPS atom outputs");
  }

  if (!totals) return;
  if (nlocal == 0) {
    check_cuda(cudaMemset(result.energy, 0, sizeof(double)), "clear empty device LAMMPS total potential");
    check_cuda(cudaMemset(result.virial, 0, 6 * sizeof(double)), "clear empty device LAMMPS total virial");
    return;
  }
  const int block_count = (nlocal + output_block_size - 1) / output_block_size;
  device::launch(reduce_lammps_partial_sums, dim3(static_cast<unsigned int>(block_count), lammps_total_rows), block,
                 partial_bytes, stream, nlocal, nlocal, capacity, block_count,
                 static_cast<const double*>(view.potential), static_cast<const double*>(view.virial_soa9),
                 view.lammps_partial_sums);
  check_cuda(cudaGetLastError(), "reduce device LAMMPS partial sums");
  device::launch(finalize_lammps_totals, dim3(lammps_total_rows), block, partial_bytes, stream, block_count,
                 static_cast<const double*>(view.lammps_partial_sums), result.energy, result.virial);
  check_cuda(cudaGetLastError(), "finalize device LAMMPS totals");
}

}  // namespace quorvel::cuda_backend
