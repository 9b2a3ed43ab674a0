#include "cuda_backend/zbl_force.h"

#include <cstddef>
#include <cstdint>

#include "cuda_backend/angular_harmonics.cuh"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_runtime.cuh"
#include "cuda_backend/model_type.cuh"
#include "cuda_backend/pair_force_terms.cuh"

namespace quorvel::cuda_backend {
namespace {

constexpr int kZblBlock = 128;

// One thread per atom i: the ZBL terms of every radial neighbour closer than
// the outer cutoff. kEnergyVirial adds energies and virials; kScatter sends
// each virial half to the neighbour's row atomically instead of the atom's
// own row. kBatched takes the box from the atom's structure.
template <bool kBatched, bool kEnergyVirial, bool kScatter>
__device__ inline void accumulate_zbl_of_atom(int i, int atom_capacity, int num_types, float inner, float outer,
                                              SimulationBox box, const std::int32_t* atom_to_structure,
                                              const double* boxes_row_major9, const double* box_inverse_row_major9,
                                              const std::int32_t* pbc_flags3, const std::int32_t* types,
                                              const std::int32_t* atomic_numbers, const double* positions_soa3,
                                              const std::int32_t* nn_radial, const std::int32_t* nl_radial_slot_major,
                                              double* potential, double* force_soa3, double* virial_soa9) {
  const std::size_t capacity = static_cast<std::size_t>(atom_capacity);
  const int t_i = types[i];
  if (!is_model_type(t_i, num_types)) return;
  if (kBatched) {
    const int s = atom_to_structure[i];
    for (int e = 0; e < 9; ++e) {
      box.box_row_major9[e] = boxes_row_major9[9 * s + e];
      box.inverse_row_major9[e] = box_inverse_row_major9[9 * s + e];
    }
    for (int e = 0; e < 3; ++e) box.pbc_flags[e] = pbc_flags3[3 * s + e];
  }
  const int z_i = atomic_numbers[t_i];
  const float p_i = zbl::screening_power(z_i);
  const zbl::Switch band = zbl::make_switch(inner, outer);
  const float outer_squared = outer * outer;
  float force[3] = {0.0f, 0.0f, 0.0f};
  float energy = 0.0f;
  float virial[9] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

  const int count = nn_radial[i];
  for (int slot = 0; slot < count; ++slot) {
    const int j = nl_radial_slot_major[slot * capacity + i];
    const int t_j = types[j];
    if (!is_model_type(t_j, num_types)) continue;
    float r[3];
    angular_harmonics::pair_displacement(positions_soa3, capacity, i, j, box, r[0], r[1], r[2]);
    const float d_squared = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    if (!(d_squared > 0.0f) || d_squared >= outer_squared) continue;
    const float d = sqrtf(d_squared);
    const int z_j = atomic_numbers[t_j];
    const zbl::PairTerm term = zbl::pair_term(d, z_i, z_j, p_i, zbl::screening_power(z_j), band);
    const float h = 0.5f * term.derivative / d;
    const float f[3] = {h * r[0], h * r[1], h * r[2]};
    for (int c = 0; c < 3; ++c) force[c] += 2.0f * f[c];
    if (kEnergyVirial) {
      energy += 0.5f * term.energy;
      float w[9];
      pair_virial(r[0], r[1], r[2], f[0], f[1], f[2], w);
      if (kScatter) {
        for (int m = 0; m < 9; ++m) atomicAdd(&virial_soa9[m * capacity + j], static_cast<double>(w[m]));
      } else {
        for (int m = 0; m < 9; ++m) virial[m] += w[m];
      }
    }
  }

  for (int c = 0; c < 3; ++c) force_soa3[c * capacity + i] += static_cast<double>(force[c]);
  if (kEnergyVirial) {
    potential[i] += static_cast<double>(energy);
    if (!kScatter) {
      for (int m = 0; m < 9; ++m) virial_soa9[m * capacity + i] += static_cast<double>(virial[m]);
    }
  }
}

template <bool kEnergyVirial, bool kScatter>
__global__ void accumulate_zbl_forces(int atom_count, int atom_capacity, int num_types, float inner, float outer,
                                      SimulationBox box, const std::int32_t* types,
                                      const std::int32_t* atomic_numbers, const double* positions_soa3,
                                      const std::int32_t* nn_radial, const std::int32_t* nl_radial_slot_major,
                                      double* potential, double* force_soa3, double* virial_soa9) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= atom_count) return;
  accumulate_zbl_of_atom<false, kEnergyVirial, kScatter>(
      i, atom_capacity, num_types, inner, outer, box, nullptr, nullptr, nullptr, nullptr, types, atomic_numbers,
      positions_soa3, nn_radial, nl_radial_slot_major, potential, force_soa3, virial_soa9);
}

template <bool kScatter>
__global__ void accumulate_zbl_forces_batched(int atom_count, int atom_capacity, int num_types, float inner,
                                              float outer, const std::int32_t* atom_to_structure,
                                              const double* boxes_row_major9, const double* box_inverse_row_major9,
                                              const std::int32_t* pbc_flags3, const std::int32_t* types,
                                              const std::int32_t* atomic_numbers, const double* positions_soa3,
                                              const std::int32_t* nn_radial,
                                              const std::int32_t* nl_radial_slot_major, double* potential,
                                              double* force_soa3, double* virial_soa9) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= atom_count) return;
  accumulate_zbl_of_atom<true, true, kScatter>(i, atom_capacity, num_types, inner, outer, SimulationBox{},
                                               atom_to_structure, boxes_row_major9, box_inverse_row_major9,
                                               pbc_flags3, types, atomic_numbers, positions_soa3, nn_radial,
                                               nl_radial_slot_major, potential, force_soa3, virial_soa9);
}

// ---------------------------------------------------------------------------
// Variant tables

using ZblKernel = decltype(&accumulate_zbl_forces<false, false>);
using ZblBatchedKernel = decltype(&accumulate_zbl_forces_batched<false>);

//                 energy   target                 instance
// single box      false    any                    <false, false>  forces only
//                 true     per_atom               <true, true>
//                 true     none, total            <true, false>
// batched                  total                  <false>
//                          per_atom               <true>
ZblKernel select_zbl_kernel(bool compute_energy, VirialTarget target) {
  if (!compute_energy) return &accumulate_zbl_forces<false, false>;
  if (target == VirialTarget::per_atom) return &accumulate_zbl_forces<true, true>;
  return &accumulate_zbl_forces<true, false>;
}

ZblBatchedKernel select_zbl_batched_kernel(VirialTarget target) {
  return target == VirialTarget::per_atom ? &accumulate_zbl_forces_batched<true>
                                          : &accumulate_zbl_forces_batched<false>;
}

// Checks shared by both entries, from atom_count on.
void require_zbl_protocol(const ModelProtocol& protocol, int atom_count) {
  require(atom_count >= 0, "atom_count must be non-negative");
  require(protocol.has_zbl, "ZBL force kernel requires a ZBL model");
  require_fixed_zbl_cutoffs(protocol, "current ZBL force kernel reuses the radial neighbor list");
}

void require_zbl_workspace(const DeviceWorkspaceView& w) {
  require(w.types != nullptr, "workspace missing atom types");
  require(w.positions_soa3 != nullptr, "workspace missing positions");
  require(w.nn_radial != nullptr, "workspace missing radial counts");
  require(w.nl_radial_slot_major != nullptr, "workspace missing radial neighbors");
  require(w.potential != nullptr, "workspace missing potential output");
  require(w.force_soa3 != nullptr, "workspace missing force output");
  require(w.virial_soa9 != nullptr, "workspace missing virial output");
}

int block_count(int atom_count) { return (atom_count + kZblBlock - 1) / kZblBlock; }

}  // namespace

void require_fixed_zbl_cutoffs(const ModelProtocol& protocol, const char* list_message) {
  require(!protocol.flexible_zbl, "flexible ZBL is not supported yet");
  require(protocol.zbl_inner_cutoff >= 0.0, "ZBL inner cutoff must be non-negative");
  require(protocol.zbl_outer_cutoff > protocol.zbl_inner_cutoff, "ZBL outer cutoff must exceed inner");
  require(protocol.cutoff_radial >= protocol.zbl_outer_cutoff, list_message);
}

void require_zbl_atomic_numbers(const ModelProtocol& protocol, const DeviceModelView& model) {
  require(model.atomic_numbers != nullptr, "model missing atomic numbers");
  require(static_cast<std::int64_t>(model.atomic_numbers_count) >= static_cast<std::int64_t>(protocol.num_types),
          "model atomic number buffer is too small");
}

void accumulate_zbl_forces_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                     const DeviceModel& model, DeviceWorkspace& workspace, bool compute_energy,
                                     VirialTarget target) {
  require(target != VirialTarget::per_atom_float_sink, "ZBL forces do not support the float virial sink");
  require_zbl_protocol(protocol, atom_count);
  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  require(static_cast<std::uint64_t>(atom_count) <= w.atom_capacity, "atom_count exceeds workspace atom capacity");
  require_zbl_atomic_numbers(protocol, m);
  require_zbl_workspace(w);

  if (atom_count > 0) {
    device::launch(select_zbl_kernel(compute_energy, target), dim3(block_count(atom_count)), dim3(kZblBlock), 0,
                   cudaStream_t{}, atom_count, static_cast<int>(w.atom_capacity), protocol.num_types,
                   static_cast<float>(protocol.zbl_inner_cutoff), static_cast<float>(protocol.zbl_outer_cutoff), box,
                   static_cast<const std::int32_t*>(w.types), m.atomic_numbers,
                   static_cast<const double*>(w.positions_soa3), static_cast<const std::int32_t*>(w.nn_radial),
                   static_cast<const std::int32_t*>(w.nl_radial_slot_major), w.potential, w.force_soa3,
                   w.virial_soa9);
  }
  check_cuda(cudaGetLastError(), "accumulate ZBL forces kernel launch failed");
}

void accumulate_zbl_forces_batched(const ModelProtocol& protocol, int atom_count, const DeviceModel& model,
                                   DeviceWorkspace& workspace, VirialTarget target) {
  require(target == VirialTarget::total || target == VirialTarget::per_atom,
          "batched ZBL forces require an FP64 virial target");
  require_zbl_protocol(protocol, atom_count);
  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  require(static_cast<std::uint64_t>(atom_count) <= w.atom_capacity, "atom_count exceeds workspace atom capacity");
  require_zbl_atomic_numbers(protocol, m);
  require(w.atom_to_structure != nullptr, "workspace missing atom_to_structure");
  require(w.boxes_row_major9 != nullptr, "workspace missing boxes");
  require(w.box_inverse_row_major9 != nullptr, "workspace missing box inverses");
  require(w.pbc_flags3 != nullptr, "workspace missing pbc flags");
  require_zbl_workspace(w);

  if (atom_count > 0) {
    device::launch(select_zbl_batched_kernel(target), dim3(block_count(atom_count)), dim3(kZblBlock), 0,
                   cudaStream_t{}, atom_count, static_cast<int>(w.atom_capacity), protocol.num_types,
                   static_cast<float>(protocol.zbl_inner_cutoff), static_cast<float>(protocol.zbl_outer_cutoff),
                   static_cast<const std::int32_t*>(w.atom_to_structure),
                   static_cast<const double*>(w.boxes_row_major9),
                   static_cast<const double*>(w.box_inverse_row_major9),
                   static_cast<const std::int32_t*>(w.pbc_flags3), static_cast<const std::int32_t*>(w.types),
                   m.atomic_numbers, static_cast<const double*>(w.positions_soa3),
                   static_cast<const std::int32_t*>(w.nn_radial),
                   static_cast<const std::int32_t*>(w.nl_radial_slot_major), w.potential, w.force_soa3,
                   w.virial_soa9);
  }
  check_cuda(cudaGetLastError(), "accumulate batched ZBL forces launch failed");
  check_cuda(cudaDeviceSynchronize(), "accumulate batched ZBL forces failed");
}

}  // namespace quorvel::cuda_backend
