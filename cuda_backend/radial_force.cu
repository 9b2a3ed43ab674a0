#include "cuda_backend/radial_force.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "cuda_backend/angular_harmonics.cuh"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_runtime.cuh"
#include "cuda_backend/model_type.cuh"
#include "cuda_backend/pair_force_terms.cuh"
#include "cuda_backend/zbl_force.h"

namespace quorvel::cuda_backend {
namespace {

// Basis sizes up to this many functions keep f'_k per neighbour in a
// per-thread array; larger ones recompute the recurrence per channel.
constexpr int kCachedBasisFunctions = 16;

constexpr int kInternalBlock = 32;
constexpr int kFusedBlock = 64;
constexpr int kBatchedBlock = 128;
constexpr int kLammpsBlock = 64;
constexpr std::size_t kDefaultSharedLimit = 49152;  // 48 KiB

// Index of c(t_a, t_b, n, k) of the radial block: type-pair-major
// ((t_a T + t_b)(N + 1) + n)(K + 1) + k, or the file's own order
// (n (K + 1) + k) T^2 + t_a T + t_b.
template <bool kFileOrder>
__host__ __device__ inline std::size_t radial_coefficient_index(int t_a, int t_b, int n, int k, int num_types,
                                                                int channels, int basis) {
  if (kFileOrder) {
    return (static_cast<std::size_t>(n) * basis + k) * num_types * num_types +
           static_cast<std::size_t>(t_a) * num_types + t_b;
  }
  return ((static_cast<std::size_t>(t_a) * num_types + t_b) * channels + n) * basis + k;
}

// sum_ij = sum_n fp[n][i] g'_n(i->j) and sum_ji = sum_n fp[n][j] g'_n(j->i)
// of one pair at distance d (both 0 at or beyond the cutoff). With `cached`
// (at most kCachedBasisFunctions functions) f'_k is computed once into a
// per-thread array; otherwise the recurrence runs again for every channel.
template <bool kFileOrder>
__device__ inline void radial_pair_sums(float d, float rc, float rc_inverse, int num_types, int n_max_radial,
                                        int basis_size_radial, bool cached, const float* coefficients,
                                        const float* fp, std::size_t capacity, int i, int j, int t_i, int t_j,
                                        float& sum_ij, float& sum_ji) {
  sum_ij = 0.0f;
  sum_ji = 0.0f;
  if (!(d < rc)) return;
  const int channels = n_max_radial + 1;
  const int basis = basis_size_radial + 1;
  if (cached) {
    float derivatives[kCachedBasisFunctions];
    for_each_basis_derivative(d, rc, rc_inverse, basis_size_radial,
                              [&](int k, float value) { derivatives[k] = value; });
    for (int n = 0; n < channels; ++n) {
      float g_ij = 0.0f;
      float g_ji = 0.0f;
      for (int k = 0; k < basis; ++k) {
        g_ij += coefficients[radial_coefficient_index<kFileOrder>(t_i, t_j, n, k, num_types, channels, basis)] *
                derivatives[k];
        g_ji += coefficients[radial_coefficient_index<kFileOrder>(t_j, t_i, n, k, num_types, channels, basis)] *
                derivatives[k];
      }
      sum_ij += fp[n * capacity + i] * g_ij;
      sum_ji += fp[n * capacity + j] * g_ji;
    }
    return;
  }
  for (int n = 0; n < channels; ++n) {
    float g_ij = 0.0f;
    float g_ji = 0.0f;
    for_each_basis_derivative(d, rc, rc_inverse, basis_size_radial, [&](int k, float value) {
      g_ij += coefficients[radial_coefficient_index<kFileOrder>(t_i, t_j, n, k, num_types, channels, basis)] * value;
      g_ji += coefficients[radial_coefficient_index<kFileOrder>(t_j, t_i, n, k, num_types, channels, basis)] * value;
    });
    sum_ij += fp[n * capacity + i] * g_ij;
    sum_ji += fp[n * capacity + j] * g_ji;
  }
}

// The box of atom i's structure.
__device__ inline void load_structure_box(int i, const std::int32_t* atom_to_structure,
                                          const double* boxes_row_major9, const double* box_inverse_row_major9,
                                          const std::int32_t* pbc_flags3, SimulationBox& box) {
  const int s = atom_to_structure[i];
  for (int e = 0; e < 9; ++e) {
    box.box_row_major9[e] = boxes_row_major9[9 * s + e];
    box.inverse_row_major9[e] = box_inverse_row_major9[9 * s + e];
  }
  for (int e = 0; e < 3; ++e) box.pbc_flags[e] = pbc_flags3[3 * s + e];
}

// Internal topologies: atom i's thread gathers both sides of each pair into
// its own force. kBatched reads the box of the atom's structure and the
// file-order coefficients; kZbl adds the ZBL pair force (forces only);
// kScatter sends the i-side virial to the neighbour's row atomically,
// otherwise the j-side virial goes to atom i's own row.
template <bool kBatched, bool kZbl, bool kScatter>
__device__ inline void accumulate_radial_of_atom(
    int i, int atom_capacity, int num_types, int n_max_radial, int basis_size_radial, float cutoff_radial,
    float zbl_inner, float zbl_outer, SimulationBox box, const std::int32_t* atom_to_structure,
    const double* boxes_row_major9, const double* box_inverse_row_major9, const std::int32_t* pbc_flags3,
    const std::int32_t* types, const std::int32_t* atomic_numbers, const double* positions_soa3,
    const std::int32_t* nn_radial, const std::int32_t* nl_radial_slot_major, const float* fp,
    const float* coefficients, double* force_soa3, double* virial_soa9, bool write_virial) {
  const std::size_t capacity = static_cast<std::size_t>(atom_capacity);
  const int t_i = types[i];
  if (!is_model_type(t_i, num_types)) return;
  if (kBatched) load_structure_box(i, atom_to_structure, boxes_row_major9, box_inverse_row_major9, pbc_flags3, box);
  const float rc = cutoff_radial;
  const float rc_inverse = 1.0f / rc;
  const bool cached = !kBatched && basis_size_radial < kCachedBasisFunctions;

  int z_i = 0;
  float p_i = 0.0f;
  zbl::Switch band{0.0f, 0.0f, 0.0f};
  if (kZbl) {
    z_i = atomic_numbers[t_i];
    p_i = zbl::screening_power(z_i);
    band = zbl::make_switch(zbl_inner, zbl_outer);
  }

  float force[3] = {0.0f, 0.0f, 0.0f};
  float virial[9] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const int count = nn_radial[i];
  for (int slot = 0; slot < count; ++slot) {
    const int j = nl_radial_slot_major[slot * capacity + i];
    const int t_j = types[j];
    if (!is_model_type(t_j, num_types)) continue;
    float r[3];
    angular_harmonics::pair_displacement(positions_soa3, capacity, i, j, box, r[0], r[1], r[2]);
    const float d_squared = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    const float d = sqrtf(d_squared);
    if (!(d > 0.0f)) continue;
    const float d_inverse = 1.0f / d;

    float sum_ij, sum_ji;
    radial_pair_sums<kBatched>(d, rc, rc_inverse, num_types, n_max_radial, basis_size_radial, cached, coefficients,
                               fp, capacity, i, j, t_i, t_j, sum_ij, sum_ji);
    const float a_ij = sum_ij * d_inverse;
    const float a_ji = sum_ji * d_inverse;
    const float own[3] = {a_ij * r[0], a_ij * r[1], a_ij * r[2]};    // i-side term A
    const float other[3] = {a_ji * r[0], a_ji * r[1], a_ji * r[2]};  // j-side term B

    if (kZbl && d_squared < zbl_outer * zbl_outer) {
      const int z_j = atomic_numbers[t_j];
      const zbl::PairTerm term = zbl::pair_term(d, z_i, z_j, p_i, zbl::screening_power(z_j), band);
      const float g = term.derivative * d_inverse;
      for (int c = 0; c < 3; ++c) force[c] += g * r[c];
    }
    for (int c = 0; c < 3; ++c) force[c] += own[c] + other[c];

    if (write_virial) {
      float w[9];
      if (kScatter) {
        pair_virial(r[0], r[1], r[2], own[0], own[1], own[2], w);
        for (int m = 0; m < 9; ++m) atomicAdd(&virial_soa9[m * capacity + j], static_cast<double>(w[m]));
      } else {
        pair_virial(r[0], r[1], r[2], other[0], other[1], other[2], w);
        for (int m = 0; m < 9; ++m) virial[m] += w[m];
      }
    }
  }

  for (int c = 0; c < 3; ++c) force_soa3[c * capacity + i] += static_cast<double>(force[c]);
  if (write_virial && !kScatter) {
    for (int m = 0; m < 9; ++m) virial_soa9[m * capacity + i] += static_cast<double>(virial[m]);
  }
}

template <bool kZbl, bool kScatter>
__global__ void accumulate_radial_forces(int atom_count, int atom_capacity, int num_types, int n_max_radial,
                                         int basis_size_radial, float cutoff_radial, float zbl_inner,
                                         float zbl_outer, SimulationBox box, const std::int32_t* types,
                                         const std::int32_t* atomic_numbers, const double* positions_soa3,
                                         const std::int32_t* nn_radial, const std::int32_t* nl_radial_slot_major,
                                         const float* fp, const float* coefficients, double* force_soa3,
                                         double* virial_soa9, int write_virial) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= atom_count) return;
  accumulate_radial_of_atom<false, kZbl, kScatter>(
      i, atom_capacity, num_types, n_max_radial, basis_size_radial, cutoff_radial, zbl_inner, zbl_outer, box, nullptr,
      nullptr, nullptr, nullptr, types, atomic_numbers, positions_soa3, nn_radial, nl_radial_slot_major, fp,
      coefficients, force_soa3, virial_soa9, write_virial != 0);
}

template <bool kScatter>
__global__ void accumulate_radial_forces_batched(int atom_count, int atom_capacity, int num_types, int n_max_radial,
                                                 int basis_size_radial, float cutoff_radial,
                                                 const std::int32_t* atom_to_structure,
                                                 const double* boxes_row_major9,
                                                 const double* box_inverse_row_major9,
                                                 const std::int32_t* pbc_flags3, const std::int32_t* types,
                                                 const double* positions_soa3, const std::int32_t* nn_radial,
                                                 const std::int32_t* nl_radial_slot_major, const float* fp,
                                                 const float* descriptor_coefficients, double* force_soa3,
                                                 double* virial_soa9) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= atom_count) return;
  accumulate_radial_of_atom<true, false, kScatter>(
      i, atom_capacity, num_types, n_max_radial, basis_size_radial, cutoff_radial, 0.0f, 0.0f, SimulationBox{},
      atom_to_structure, boxes_row_major9, box_inverse_row_major9, pbc_flags3, types, nullptr, positions_soa3,
      nn_radial, nl_radial_slot_major, fp, descriptor_coefficients, force_soa3, virial_soa9, true);
}

// LAMMPS lists: one thread per local atom i. Only the i-side term of each
// pair is computed, added to atom i and pushed, negated, into atom j
// (atomically; j may be a ghost). Per run of equal neighbour types the thread
// folds fp into the coefficients, state[k] = sum_n fp[n][i] c(t_i, t_j, n, k),
// kept in its column of dynamic shared memory (entry k at
// k * blockDim + threadIdx), so each neighbour costs one basis pass.
// kZbl adds the ZBL term to atom i only (2h r, h = E' / 2d) and, with
// kEnergy, half the pair energy. Virial f (the i-side term, and h r for ZBL):
// kScatter -> neighbour's row of virial_soa9 (atomic double); kSink -> atom
// i's own row plus the neighbour's row of the float sink (atomic float);
// neither -> atom i's own row.
template <bool kZbl, bool kEnergy, bool kScatter, bool kSink>
__global__ void accumulate_lammps_radial_forces(
    int atom_count, int atom_capacity, int num_types, int n_max_radial, int basis_size_radial, float cutoff_radial,
    float zbl_inner, float zbl_outer, SimulationBox box, const std::int32_t* types, const std::int32_t* atomic_numbers,
    const double* positions_soa3, const std::int32_t* nn_radial, const std::int32_t* nl_radial_slot_major,
    const float* fp, const float* type_pair_major_coefficients, double* potential,
    float* per_atom_virial_float_soa9, double* force_soa3, double* virial_soa9, int write_virial) {
  QVL_DYNAMIC_SHARED(float, radial_pull_shared);
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= atom_count) return;
  const std::size_t capacity = static_cast<std::size_t>(atom_capacity);
  const std::size_t stride = blockDim.x;
  float* state = radial_pull_shared + threadIdx.x;
  const int t_i = types[i];
  if (!is_model_type(t_i, num_types)) return;
  const int channels = n_max_radial + 1;
  const int basis = basis_size_radial + 1;
  const float rc = cutoff_radial;
  const float rc_inverse = 1.0f / rc;

  int z_i = 0;
  float p_i = 0.0f;
  zbl::Switch band{0.0f, 0.0f, 0.0f};
  if (kZbl) {
    z_i = atomic_numbers[t_i];
    p_i = zbl::screening_power(z_i);
    band = zbl::make_switch(zbl_inner, zbl_outer);
  }

  float force[3] = {0.0f, 0.0f, 0.0f};
  float virial[9] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  float energy = 0.0f;
  const auto add_virial = [&](const float* r, const float* f, int j) {
    float w[9];
    pair_virial(r[0], r[1], r[2], f[0], f[1], f[2], w);
    if (kScatter) {
      for (int m = 0; m < 9; ++m) atomicAdd(&virial_soa9[m * capacity + j], static_cast<double>(w[m]));
    } else {
      for (int m = 0; m < 9; ++m) virial[m] += w[m];
      if (kSink) {
        for (int m = 0; m < 9; ++m) atomicAdd(&per_atom_virial_float_soa9[m * capacity + j], w[m]);
      }
    }
  };

  int state_type = -1;
  const int count = nn_radial[i];
  for (int slot = 0; slot < count; ++slot) {
    const int j = nl_radial_slot_major[slot * capacity + i];
    const int t_j = types[j];
    if (!is_model_type(t_j, num_types)) continue;
    if (t_j != state_type) {
      for (int k = 0; k < basis; ++k) state[k * stride] = 0.0f;
      const float* c = type_pair_major_coefficients +
                       radial_coefficient_index<false>(t_i, t_j, 0, 0, num_types, channels, basis);
      for (int n = 0; n < channels; ++n) {
        const float fp_n = fp[n * capacity + i];
        for (int k = 0; k < basis; ++k) state[k * stride] += fp_n * c[n * basis + k];
      }
      state_type = t_j;
    }
    float r[3];
    angular_harmonics::pair_displacement(positions_soa3, capacity, i, j, box, r[0], r[1], r[2]);
    const float d_squared = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    const float d = sqrtf(d_squared);
    if (!(d > 0.0f)) continue;
    const float d_inverse = 1.0f / d;

    float sigma = 0.0f;
    for_each_basis_derivative(d, rc, rc_inverse, basis_size_radial,
                              [&](int k, float value) { sigma += value * state[k * stride]; });
    const float a = sigma * d_inverse;
    const float own[3] = {a * r[0], a * r[1], a * r[2]};
    for (int c = 0; c < 3; ++c) {
      force[c] += own[c];
      atomicAdd(&force_soa3[c * capacity + j], -static_cast<double>(own[c]));
    }
    if (write_virial) add_virial(r, own, j);

    if (kZbl && d_squared < zbl_outer * zbl_outer) {
      const int z_j = atomic_numbers[t_j];
      const zbl::PairTerm term = zbl::pair_term(d, z_i, z_j, p_i, zbl::screening_power(z_j), band);
      const float h = 0.5f * term.derivative * d_inverse;
      const float half[3] = {h * r[0], h * r[1], h * r[2]};
      for (int c = 0; c < 3; ++c) force[c] += 2.0f * half[c];
      if (kEnergy) energy += 0.5f * term.energy;
      if (write_virial) add_virial(r, half, j);
    }
  }

  for (int c = 0; c < 3; ++c) atomicAdd(&force_soa3[c * capacity + i], static_cast<double>(force[c]));
  if (kEnergy) potential[i] += static_cast<double>(energy);
  if (write_virial && !kScatter) {
    for (int m = 0; m < 9; ++m) virial_soa9[m * capacity + i] += static_cast<double>(virial[m]);
  }
}

// ---------------------------------------------------------------------------
// Kernel variants

using RadialKernel = decltype(&accumulate_radial_forces<false, false>);
using RadialBatchedKernel = decltype(&accumulate_radial_forces_batched<false>);
using LammpsRadialKernel = decltype(&accumulate_lammps_radial_forces<false, false, false, false>);

struct LammpsRadialVariant {
  bool zbl;
  bool energy;
  bool scatter;
  bool sink;
  LammpsRadialKernel kernel;
};

#define QVL_LAMMPS_RADIAL_VARIANT(zbl, energy, scatter, sink) \
  LammpsRadialVariant { zbl, energy, scatter, sink, &accumulate_lammps_radial_forces<zbl, energy, scatter, sink> }

// Every instance of the three radial kernels and the request it serves.
//
//   accumulate_radial_forces<ZBL, scatter>
//     <false, false>   single box, targets none and total
//     <false, true>    single box, target per_atom
//     <true,  false>   single box, ZBL fused, forces only
//   accumulate_radial_forces_batched<scatter>
//     <false>          target total
//     <true>           target per_atom
//   accumulate_lammps_radial_forces<ZBL, energy, scatter, sink>: below;
//     targets none and total use neither scatter nor sink, per_atom scatter,
//     per_atom_float_sink the sink.
const LammpsRadialVariant kLammpsRadialVariants[] = {
    //                        ZBL    energy scatter sink
    QVL_LAMMPS_RADIAL_VARIANT(false, false, false, false),
    QVL_LAMMPS_RADIAL_VARIANT(false, false, true, false),
    QVL_LAMMPS_RADIAL_VARIANT(false, false, false, true),
    QVL_LAMMPS_RADIAL_VARIANT(true, false, false, false),
    QVL_LAMMPS_RADIAL_VARIANT(true, false, true, false),
    QVL_LAMMPS_RADIAL_VARIANT(true, false, false, true),
    QVL_LAMMPS_RADIAL_VARIANT(true, true, false, false),
    QVL_LAMMPS_RADIAL_VARIANT(true, true, true, false),
    QVL_LAMMPS_RADIAL_VARIANT(true, true, false, true),
};

#undef QVL_LAMMPS_RADIAL_VARIANT

RadialKernel select_radial_kernel(bool zbl, VirialTarget target) {
  if (zbl) return &accumulate_radial_forces<true, false>;
  return target == VirialTarget::per_atom ? &accumulate_radial_forces<false, true>
                                          : &accumulate_radial_forces<false, false>;
}

RadialBatchedKernel select_radial_batched_kernel(VirialTarget target) {
  return target == VirialTarget::per_atom ? &accumulate_radial_forces_batched<true>
                                          : &accumulate_radial_forces_batched<false>;
}

// Null for a target value outside 0 .. 3.
LammpsRadialKernel select_lammps_radial_kernel(bool zbl, bool energy, VirialTarget target) {
  bool scatter = false;
  bool sink = false;
  switch (target) {
    case VirialTarget::none:
    case VirialTarget::total: break;
    case VirialTarget::per_atom: scatter = true; break;
    case VirialTarget::per_atom_float_sink: sink = true; break;
    default: return nullptr;
  }
  for (const LammpsRadialVariant& v : kLammpsRadialVariants) {
    if (v.zbl == zbl && v.energy == (zbl && energy) && v.scatter == scatter && v.sink == sink) return v.kernel;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Host checks

void require_radial_protocol(const ModelProtocol& protocol, int atom_count) {
  require(atom_count >= 0, "atom_count must be non-negative");
  require(protocol.num_types > 0, "num_types must be positive");
  require(protocol.n_max_radial >= 0, "n_max_radial must be non-negative");
  require(protocol.basis_size_radial >= 0, "basis_size_radial must be non-negative");
  require(protocol.cutoff_radial > 0.0, "radial cutoff must be positive");
}

// ZBL preconditions of the fused kernels; `list_message` names the entry.
void require_capacity(int atom_count, const DeviceWorkspaceView& w) {
  require(static_cast<std::uint64_t>(atom_count) <= w.atom_capacity, "atom_count exceeds workspace atom capacity");
}

// Types, positions, radial lists, fp and the force output.
void require_radial_inputs(const DeviceWorkspaceView& w) {
  require(w.types != nullptr, "workspace missing atom types");
  require(w.positions_soa3 != nullptr, "workspace missing positions");
  require(w.nn_radial != nullptr, "workspace missing radial counts");
  require(w.nl_radial_slot_major != nullptr, "workspace missing radial neighbors");
  require(w.fp != nullptr, "workspace missing descriptor derivatives");
  require(w.force_soa3 != nullptr, "workspace missing force output");
}

void require_both_coefficient_layouts(const DeviceModelView& m) {
  require(m.descriptor_coefficients != nullptr, "model missing descriptor coefficients");
  require(m.type_pair_major_coefficients != nullptr, "model missing type-pair-major descriptor coefficients");
}

void clear_doubles(double* data, std::uint64_t count, const char* step) {
  check_cuda(cudaMemset(data, 0, static_cast<std::size_t>(count) * sizeof(double)), step);
}

int block_count(int atom_count, int block) { return (atom_count + block - 1) / block; }

}  // namespace

void accumulate_radial_forces_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                        const DeviceModel& model, DeviceWorkspace& workspace, VirialTarget target,
                                        bool clear_outputs) {
  require(target != VirialTarget::per_atom_float_sink, "internal radial forces do not support the float virial sink");
  require_radial_protocol(protocol, atom_count);
  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  const bool write_virial = target != VirialTarget::none;
  require_capacity(atom_count, w);
  require_radial_inputs(w);
  if (write_virial) require(w.virial_soa9 != nullptr, "workspace missing virial output");
  require_both_coefficient_layouts(m);

  if (clear_outputs) {
    clear_doubles(w.force_soa3, 3 * w.atom_capacity, "clear force output");
    if (write_virial) clear_doubles(w.virial_soa9, 9 * w.atom_capacity, "clear virial output");
  }
  if (atom_count > 0) {
    device::launch(select_radial_kernel(false, target), dim3(block_count(atom_count, kInternalBlock)),
                   dim3(kInternalBlock), 0, cudaStream_t{}, atom_count, static_cast<int>(w.atom_capacity),
                   protocol.num_types, protocol.n_max_radial, protocol.basis_size_radial,
                   static_cast<float>(protocol.cutoff_radial), 0.0f, 0.0f, box,
                   static_cast<const std::int32_t*>(w.types), static_cast<const std::int32_t*>(nullptr),
                   static_cast<const double*>(w.positions_soa3), static_cast<const std::int32_t*>(w.nn_radial),
                   static_cast<const std::int32_t*>(w.nl_radial_slot_major), static_cast<const float*>(w.fp),
                   m.type_pair_major_coefficients, w.force_soa3, w.virial_soa9, write_virial ? 1 : 0);
  }
  check_cuda(cudaGetLastError(), "accumulate radial forces kernel launch failed");
}

void accumulate_radial_and_zbl_forces_on_device(const ModelProtocol& protocol, int atom_count,
                                                const SimulationBox& box, const DeviceModel& model,
                                                DeviceWorkspace& workspace) {
  require_radial_protocol(protocol, atom_count);
  require(protocol.has_zbl, "fused radial/ZBL force kernel requires ZBL");
  require_fixed_zbl_cutoffs(protocol, "fused radial/ZBL force kernel reuses the radial neighbor list");
  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  require_capacity(atom_count, w);
  require_zbl_atomic_numbers(protocol, m);
  require_both_coefficient_layouts(m);
  require_radial_inputs(w);

  clear_doubles(w.force_soa3, 3 * w.atom_capacity, "clear force output");
  if (atom_count > 0) {
    device::launch(select_radial_kernel(true, VirialTarget::none), dim3(block_count(atom_count, kFusedBlock)),
                   dim3(kFusedBlock), 0, cudaStream_t{}, atom_count, static_cast<int>(w.atom_capacity),
                   protocol.num_types, protocol.n_max_radial, protocol.basis_size_radial,
                   static_cast<float>(protocol.cutoff_radial), static_cast<float>(protocol.zbl_inner_cutoff),
                   static_cast<float>(protocol.zbl_outer_cutoff), box, static_cast<const std::int32_t*>(w.types),
                   m.atomic_numbers, static_cast<const double*>(w.positions_soa3),
                   static_cast<const std::int32_t*>(w.nn_radial),
                   static_cast<const std::int32_t*>(w.nl_radial_slot_major), static_cast<const float*>(w.fp),
                   m.type_pair_major_coefficients, w.force_soa3, w.virial_soa9, 0);
  }
  check_cuda(cudaGetLastError(), "accumulate fused radial/ZBL forces kernel launch failed");
}

void accumulate_radial_forces_batched(const ModelProtocol& protocol, int atom_count, const DeviceModel& model,
                                      DeviceWorkspace& workspace, VirialTarget target) {
  require(target == VirialTarget::total || target == VirialTarget::per_atom,
          "batched radial forces require an FP64 virial target");
  require_radial_protocol(protocol, atom_count);
  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  require_capacity(atom_count, w);
  require(w.atom_to_structure != nullptr, "workspace missing atom_to_structure");
  require(w.boxes_row_major9 != nullptr, "workspace missing boxes");
  require(w.box_inverse_row_major9 != nullptr, "workspace missing box inverses");
  require(w.pbc_flags3 != nullptr, "workspace missing pbc flags");
  require_radial_inputs(w);
  require(w.virial_soa9 != nullptr, "workspace missing virial output");
  require(m.descriptor_coefficients != nullptr, "model missing descriptor coefficients");

  clear_doubles(w.force_soa3, 3 * w.atom_capacity, "clear batched force output");
  clear_doubles(w.virial_soa9, 9 * w.atom_capacity, "clear batched virial output");
  if (atom_count > 0) {
    device::launch(select_radial_batched_kernel(target), dim3(block_count(atom_count, kBatchedBlock)),
                   dim3(kBatchedBlock), 0, cudaStream_t{}, atom_count, static_cast<int>(w.atom_capacity),
                   protocol.num_types, protocol.n_max_radial, protocol.basis_size_radial,
                   static_cast<float>(protocol.cutoff_radial), static_cast<const std::int32_t*>(w.atom_to_structure),
                   static_cast<const double*>(w.boxes_row_major9),
                   static_cast<const double*>(w.box_inverse_row_major9),
                   static_cast<const std::int32_t*>(w.pbc_flags3), static_cast<const std::int32_t*>(w.types),
                   static_cast<const double*>(w.positions_soa3), static_cast<const std::int32_t*>(w.nn_radial),
                   static_cast<const std::int32_t*>(w.nl_radial_slot_major), static_cast<const float*>(w.fp),
                   m.descriptor_coefficients, w.force_soa3, w.virial_soa9);
  }
  check_cuda(cudaGetLastError(), "accumulate batched radial forces launch failed");
  check_cuda(cudaDeviceSynchronize(), "accumulate batched radial forces failed");
}

void accumulate_lammps_radial_forces_on_device(const ModelProtocol& protocol, int atom_count,
                                               const SimulationBox& box, const DeviceModel& model,
                                               DeviceWorkspace& workspace, VirialTarget target, bool compute_energy) {
  require_radial_protocol(protocol, atom_count);
  const bool zbl = protocol.has_zbl;
  if (zbl) require_fixed_zbl_cutoffs(protocol, "fused LAMMPS radial/ZBL kernel reuses the radial neighbor list");
  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  const bool write_virial = target != VirialTarget::none;
  const bool energy = zbl && compute_energy;
  require_capacity(atom_count, w);
  require_radial_inputs(w);
  if (write_virial) require(w.virial_soa9 != nullptr, "workspace missing virial output");
  if (target == VirialTarget::per_atom_float_sink) {
    require(w.per_atom_virial_float_soa9 != nullptr, "workspace missing per-atom virial sink");
  }
  require(m.type_pair_major_coefficients != nullptr, "model missing type-pair-major descriptor coefficients");
  if (zbl) {
    require_zbl_atomic_numbers(protocol, m);
    if (compute_energy) require(w.potential != nullptr, "workspace missing potential output");
  }

  clear_doubles(w.force_soa3, 3 * w.atom_capacity, "clear force output");
  if (write_virial) clear_doubles(w.virial_soa9, 9 * w.atom_capacity, "clear virial output");

  // Pull state: basis_size_radial + 1 floats per thread. 64 threads while
  // they fit 48 KiB, otherwise the widest power-of-two block the device's
  // opt-in limit allows.
  const std::size_t bytes_per_thread = sizeof(float) * (static_cast<std::size_t>(protocol.basis_size_radial) + 1);
  int block = kLammpsBlock;
  std::size_t limit = kDefaultSharedLimit;
  if (bytes_per_thread * block > kDefaultSharedLimit) {
    int device = 0;
    check_cuda(cudaGetDevice(&device), "get CUDA device for radial pull");
    cudaDeviceProp properties{};
    check_cuda(cudaGetDeviceProperties(&properties, device), "get CUDA device properties for radial pull");
    limit = std::max<std::size_t>(properties.sharedMemPerBlock, properties.sharedMemPerBlockOptin);
    block = 1;
    for (int candidate : {64, 32, 16, 8, 4, 2}) {
      if (bytes_per_thread * candidate <= limit) {
        block = candidate;
        break;
      }
    }
  }
  const std::size_t shared_bytes = bytes_per_thread * block;
  require(shared_bytes <= limit, "radial pull state exceeds the CUDA shared-memory limit");

  const LammpsRadialKernel kernel = select_lammps_radial_kernel(zbl, energy, target);
  if (atom_count > 0 && kernel != nullptr) {
    if (shared_bytes > kDefaultSharedLimit) {
      check_cuda(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                      static_cast<int>(shared_bytes)),
                 "configure radial pull shared memory");
    }
    device::launch(kernel, dim3(block_count(atom_count, block)), dim3(block), shared_bytes, cudaStream_t{},
                   atom_count, static_cast<int>(w.atom_capacity), protocol.num_types, protocol.n_max_radial,
                   protocol.basis_size_radial, static_cast<float>(protocol.cutoff_radial),
                   static_cast<float>(zbl ? protocol.zbl_inner_cutoff : 0.0),
                   static_cast<float>(zbl ? protocol.zbl_outer_cutoff : 0.0), box,
                   static_cast<const std::int32_t*>(w.types),
                   zbl ? m.atomic_numbers : static_cast<const std::int32_t*>(nullptr),
                   static_cast<const double*>(w.positions_soa3), static_cast<const std::int32_t*>(w.nn_radial),
                   static_cast<const std::int32_t*>(w.nl_radial_slot_major), static_cast<const float*>(w.fp),
                   m.type_pair_major_coefficients, energy ? w.potential : static_cast<double*>(nullptr),
                   target == VirialTarget::per_atom_float_sink ? w.per_atom_virial_float_soa9
                                                               : static_cast<float*>(nullptr),
                   w.force_soa3, w.virial_soa9, write_virial ? 1 : 0);
  }
  check_cuda(cudaGetLastError(), "accumulate LAMMPS radial forces kernel launch failed");
}

}  // namespace quorvel::cuda_backend
