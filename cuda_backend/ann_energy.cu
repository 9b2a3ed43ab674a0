#include "cuda_backend/ann_energy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_runtime.cuh"
#include "cuda_backend/model_type.cuh"

namespace quorvel::cuda_backend {
namespace {

constexpr std::size_t kDefaultSharedLimit = 49152;  // 48 KiB
constexpr unsigned kFullWarp = 0xffffffffu;
constexpr int kScheduleThreads = 256;
constexpr int kLanesPerAtom = 4;
constexpr int kAtomsPerWarp = 8;

// Block b groups the atoms of tile b (positions 1024 b .. 1024 b + n_b - 1)
// by type: a counting pass, a prefix over the types by thread 0, then a
// scatter through per-type cursors. shared_group_storage holds the counts,
// then the cursors, of the num_types types.
__global__ void build_local_type_schedule(int atom_count, int num_types, const std::int32_t* types,
                                          std::int32_t* type_scheduled_atoms, std::int32_t* active_type_counts) {
  QVL_DYNAMIC_SHARED(int, shared_group_storage);
  __shared__ int block_active_types;
  __shared__ int invalid_cursor;
  int* counts = shared_group_storage;
  int* cursors = shared_group_storage + num_types;
  const int base = static_cast<int>(blockIdx.x) * kTypeScheduleTile;
  const int tile_atoms = min(atom_count - base, kTypeScheduleTile);

  for (int t = threadIdx.x; t < num_types; t += blockDim.x) counts[t] = 0;
  __syncthreads();
  for (int k = threadIdx.x; k < tile_atoms; k += blockDim.x) {
    const int t = types[base + k];
    if (is_model_type(t, num_types)) atomicAdd(&counts[t], 1);
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    int running = base;
    int active = 0;
    for (int t = 0; t < num_types; ++t) {
      cursors[t] = running;
      running += counts[t];
      active += counts[t] > 0 ? 1 : 0;
    }
    block_active_types = active;
    active_type_counts[blockIdx.x] = active;
    invalid_cursor = running;
  }
  __syncthreads();
  if (block_active_types < 2) return;
  for (int k = threadIdx.x; k < tile_atoms; k += blockDim.x) {
    const int atom = base + k;
    const int t = types[atom];
    const int slot = is_model_type(t, num_types) ? atomicAdd(&cursors[t], 1) : atomicAdd(&invalid_cursor, 1);
    type_scheduled_atoms[slot] = atom;
  }
}

// A warp evaluates 8 consecutive schedule positions, 4 lanes per atom. Warp
// w of the block owns 8 (D + H) floats of shared memory: the 8 atoms'
// descriptors (descriptor k of group a at k * 8 + a), then their hidden-layer
// slopes w (1 - y^2) (neuron h of group a at h * 8 + a).
__global__ void evaluate_ann_energy_scheduled_subwarp(int atom_count, int atom_capacity, int version,
                                                      int descriptor_dim, int hidden_neurons, int num_types,
                                                      const std::int32_t* types,
                                                      const std::int32_t* type_scheduled_atoms,
                                                      const std::int32_t* active_type_counts, const float* descriptors,
                                                      const float* ann_type_major_qscaled, const double* spin_baseline,
                                                      double* potential, float* fp) {
  QVL_DYNAMIC_SHARED(float, shared_storage);
  const int d = descriptor_dim;
  const int h_count = hidden_neurons;
  const std::size_t capacity = static_cast<std::size_t>(atom_capacity);
  const int lane = static_cast<int>(threadIdx.x) % warpSize;
  const int warp = static_cast<int>(threadIdx.x) / warpSize;
  const int warps_per_block = static_cast<int>(blockDim.x) / warpSize;
  const int group = lane / kLanesPerAtom;
  const int sub_lane = lane % kLanesPerAtom;
  const int first_position = kAtomsPerWarp * (static_cast<int>(blockIdx.x) * warps_per_block + warp);
  const int position = first_position + group;

  int atom = -1;
  if (position < atom_count) {
    const bool scheduled =
        active_type_counts != nullptr && active_type_counts[position / kTypeScheduleTile] >= 2;
    atom = scheduled ? type_scheduled_atoms[position] : position;
  }

  float* region = shared_storage + static_cast<std::size_t>(warp) * kAtomsPerWarp * (d + h_count);
  float* hidden = region + static_cast<std::size_t>(kAtomsPerWarp) * d;

  // Coalesced staging: entry e holds descriptor e / 8 of group e % 8, and
  // e % 8 is the same for every entry a lane stages.
  const int staged_group = lane % kAtomsPerWarp;
  const int staged_atom = __shfl_sync(kFullWarp, atom, kLanesPerAtom * staged_group);
  const bool staged_live = first_position + staged_group < atom_count;
  for (int e = lane; e < kAtomsPerWarp * d; e += warpSize) {
    const int k = e / kAtomsPerWarp;
    region[k * kAtomsPerWarp + staged_group] = staged_live ? descriptors[k * capacity + staged_atom] : 0.0f;
  }
  __syncwarp();

  const int t = atom >= 0 ? types[atom] : -1;
  const bool valid = atom >= 0 && is_model_type(t, num_types);
  const std::size_t per_type = static_cast<std::size_t>(h_count) * d + 2 * h_count + (version == 5 ? 1 : 0);
  const float* weights = ann_type_major_qscaled + (valid ? static_cast<std::size_t>(t) * per_type : 0);
  const float* first_layer = weights;                                  // W[h][k] at h * D + k
  const float* biases = weights + static_cast<std::size_t>(h_count) * d;  // b[h]
  const float* output_weights = biases + h_count;                      // w[h]

  float energy = 0.0f;
  for (int h = 0; h < h_count; ++h) {
    float partial = 0.0f;
    if (valid) {
      const float* row = first_layer + static_cast<std::size_t>(h) * d;
      for (int k = sub_lane; k < d; k += kLanesPerAtom) partial += row[k] * region[k * kAtomsPerWarp + group];
    }
    partial += __shfl_down_sync(kFullWarp, partial, 2, kLanesPerAtom);
    partial += __shfl_down_sync(kFullWarp, partial, 1, kLanesPerAtom);
    if (valid && sub_lane == 0) {
      const float y = tanhf(partial - biases[h]);
      energy += output_weights[h] * y;
      hidden[h * kAtomsPerWarp + group] = output_weights[h] * (1.0f - y * y);
    }
  }
  __syncwarp();

  if (!valid) return;
  for (int k = sub_lane; k < d; k += kLanesPerAtom) {
    float sum = 0.0f;
    for (int h = 0; h < h_count; ++h) sum += hidden[h * kAtomsPerWarp + group] * first_layer[h * d + k];
    fp[k * capacity + atom] = sum;
  }
  if (sub_lane == 0) {
    const float type_bias = version == 5 ? output_weights[h_count] : 0.0f;
    const float global_bias = ann_type_major_qscaled[static_cast<std::size_t>(num_types) * per_type];
    const float e = energy - type_bias - global_bias;
    potential[atom] = static_cast<double>(e) + (spin_baseline != nullptr ? spin_baseline[t] : 0.0);
  }
}

// max(sharedMemPerBlock, sharedMemPerBlockOptin) of the current device.
std::size_t device_shared_memory_limit(const char* device_step, const char* properties_step) {
  int device = 0;
  check_cuda(cudaGetDevice(&device), device_step);
  cudaDeviceProp properties{};
  check_cuda(cudaGetDeviceProperties(&properties, device), properties_step);
  return std::max<std::size_t>(properties.sharedMemPerBlock, properties.sharedMemPerBlockOptin);
}


// One thread per atom: both outputs of the charge network and their
// descriptor derivatives, accumulated in global memory in neuron order.
__global__ void evaluate_qnep_ann(int atom_count, int atom_capacity, int descriptor_dim, int hidden_neurons,
                                  int num_types, const std::int32_t* types, const float* descriptors,
                                  const float* ann_type_major_qscaled, double* potential, double* charge, float* fp,
                                  float* charge_derivative) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= atom_count) return;
  const int t = types[i];
  if (!is_model_type(t, num_types)) return;
  const std::size_t capacity = static_cast<std::size_t>(atom_capacity);
  const int d = descriptor_dim;
  const int h_count = hidden_neurons;
  const std::size_t per_type = static_cast<std::size_t>(h_count) * d + 3 * static_cast<std::size_t>(h_count);
  const float* first_layer = ann_type_major_qscaled + static_cast<std::size_t>(t) * per_type;
  const float* biases = first_layer + static_cast<std::size_t>(h_count) * d;
  const float* energy_weights = biases + h_count;
  const float* charge_weights = energy_weights + h_count;
  for (int k = 0; k < d; ++k) {
    fp[k * capacity + i] = 0.0f;
    charge_derivative[k * capacity + i] = 0.0f;
  }
  float energy = 0.0f;
  float q = 0.0f;
  for (int h = 0; h < h_count; ++h) {
    const float* row = first_layer + static_cast<std::size_t>(h) * d;
    float z = 0.0f;
    for (int k = 0; k < d; ++k) z += row[k] * descriptors[k * capacity + i];
    const float y = tanhf(z - biases[h]);
    energy += energy_weights[h] * y;
    q += charge_weights[h] * y;
    const float slope = 1.0f - y * y;
    for (int k = 0; k < d; ++k) {
      const float a = slope * row[k];
      fp[k * capacity + i] += energy_weights[h] * a;
      charge_derivative[k * capacity + i] += a * charge_weights[h];
    }
  }
  const float global_bias = ann_type_major_qscaled[static_cast<std::size_t>(num_types) * per_type + 1];
  potential[i] = static_cast<double>(energy - global_bias);
  charge[i] = static_cast<double>(q);
}

constexpr int kChargeSumThreads = 256;

// One block: the mean charge by a fixed-order tree, then subtracted.
__global__ void zero_total_charge_kernel(int atom_count, double* charge) {
  QVL_DYNAMIC_SHARED(double, partial);
  const int tau = static_cast<int>(threadIdx.x);
  double sum = 0.0;
  for (int i = tau; i < atom_count; i += kChargeSumThreads) sum += charge[i];
  partial[tau] = sum;
  __syncthreads();
  for (int s = kChargeSumThreads / 2; s > 0; s /= 2) {
    if (tau < s) partial[tau] = partial[tau + s] + partial[tau];
    __syncthreads();
  }
  const double mean = partial[0] / static_cast<double>(atom_count);
  for (int i = tau; i < atom_count; i += kChargeSumThreads) charge[i] -= mean;
}

// Thread g < atom_count * D takes atom g mod atom_count of descriptor
// component g div atom_count (64-bit thread index: the product may exceed
// the int range for large structures).
__global__ void add_charge_chain_to_fp(int atom_count, int atom_capacity, int descriptor_dim,
                                       const float* charge_derivative, const float* d_real, float* fp) {
  const std::uint64_t g = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const std::uint64_t atoms = static_cast<std::uint64_t>(atom_count);
  if (g >= atoms * static_cast<std::uint64_t>(descriptor_dim)) return;
  const std::uint64_t i = g % atoms;
  const std::uint64_t k = g / atoms;
  const std::size_t index = static_cast<std::size_t>(k * static_cast<std::uint64_t>(atom_capacity) + i);
  fp[index] = fmaf(charge_derivative[index], d_real[i], fp[index]);
}

}  // namespace

void build_atom_type_schedule_on_device(const ModelProtocol& protocol, int atom_count, DeviceWorkspace& workspace) {
  require(atom_count >= 0, "atom_count must be non-negative");
  require(protocol.num_types > 0, "num_types must be positive");
  if (protocol.num_types == 1 || atom_count == 0) return;

  const DeviceWorkspaceView w = workspace.view();
  require(static_cast<std::uint64_t>(atom_count) <= w.atom_capacity, "atom_count exceeds workspace atom capacity");
  require(w.types != nullptr, "workspace missing atom types");
  require(w.type_scheduled_atoms != nullptr, "workspace missing atom type schedule");
  require(w.type_schedule_active_type_counts != nullptr, "workspace missing atom type schedule active-type counts");

  const std::size_t shared_bytes = static_cast<std::size_t>(protocol.num_types) * 2 * sizeof(std::int32_t);
  if (shared_bytes > kDefaultSharedLimit) {
    const std::size_t limit =
        device_shared_memory_limit("get CUDA device for type grouping", "get CUDA properties for type grouping");
    require(limit >= shared_bytes, "local type grouping exceeds CUDA shared-memory capacity");
    check_cuda(cudaFuncSetAttribute(build_local_type_schedule, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                    static_cast<int>(shared_bytes)),
               "configure local type-group shared memory");
  }
  const int grid = (atom_count + kTypeScheduleTile - 1) / kTypeScheduleTile;
  device::launch(build_local_type_schedule, dim3(grid), dim3(kScheduleThreads), shared_bytes, cudaStream_t{},
                 atom_count, protocol.num_types, static_cast<const std::int32_t*>(w.types), w.type_scheduled_atoms,
                 w.type_schedule_active_type_counts);
  check_cuda(cudaGetLastError(), "build local type schedule launch failed");
}

void evaluate_ann_energy_on_device(const ModelProtocol& protocol, int atom_count, const DeviceModel& model,
                                   DeviceWorkspace& workspace) {
  require(atom_count >= 0, "atom_count must be non-negative");
  require(protocol.version == 4 || protocol.version == 5, "ANN energy kernel supports NEP4/NEP5");
  require(protocol.num_types > 0, "num_types must be positive");
  require(protocol.descriptor_dim > 0, "descriptor_dim must be positive");
  require(protocol.hidden_neurons > 0, "hidden_neurons must be positive");
  const bool typed = protocol.num_types > 1;
  if (typed) build_atom_type_schedule_on_device(protocol, atom_count, workspace);

  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  require(static_cast<std::uint64_t>(atom_count) <= w.atom_capacity, "atom_count exceeds workspace atom capacity");
  require(m.ann_type_major_qscaled != nullptr, "model missing q-scaled ANN parameters");
  require(m.q_scaler != nullptr, "model missing q_scaler");
  require(m.ann_type_major_qscaled_count >= protocol.ann_parameter_count, "q-scaled ANN parameter buffer is too small");
  require(m.q_scaler_count >= static_cast<std::uint64_t>(protocol.descriptor_dim), "q_scaler buffer is too small");
  require(w.types != nullptr, "workspace missing atom types");
  require(w.descriptors != nullptr, "workspace missing descriptors");
  require(w.potential != nullptr, "workspace missing potential output");
  require(w.fp != nullptr, "workspace missing descriptor derivative cache");
  if (typed) {
    require(w.type_scheduled_atoms != nullptr, "workspace missing atom type schedule");
    require(w.type_schedule_active_type_counts != nullptr,
            "workspace missing atom type schedule active-type counts");
  }

  // 4 lanes per atom, A atoms per block; A shrinks from 32 to 16 and 8 when
  // the block's descriptors and hidden values exceed the device limit.
  const std::size_t bytes_per_atom =
      sizeof(float) * (static_cast<std::size_t>(protocol.descriptor_dim) + protocol.hidden_neurons);
  int atoms_per_block = 32;
  std::size_t shared_bytes = bytes_per_atom * atoms_per_block;
  if (shared_bytes > kDefaultSharedLimit) {
    const std::size_t limit =
        device_shared_memory_limit("get CUDA device for scheduled ANN", "get CUDA properties for scheduled ANN");
    while (shared_bytes > limit && atoms_per_block > 8) {
      atoms_per_block /= 2;
      shared_bytes = bytes_per_atom * atoms_per_block;
    }
    require(shared_bytes <= limit, "scheduled ANN subwarp state exceeds CUDA shared-memory capacity");
    check_cuda(cudaFuncSetAttribute(evaluate_ann_energy_scheduled_subwarp, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                    static_cast<int>(shared_bytes)),
               "configure scheduled ANN shared memory");
  }
  // A one-type model has no schedule: identity order, whatever arrays the
  // workspace holds.
  const std::int32_t* scheduled_atoms = typed ? w.type_scheduled_atoms : nullptr;
  const std::int32_t* active_type_counts = typed ? w.type_schedule_active_type_counts : nullptr;
  const int grid = (atom_count + atoms_per_block - 1) / atoms_per_block;
  if (grid > 0) {
    device::launch(evaluate_ann_energy_scheduled_subwarp, dim3(grid), dim3(kLanesPerAtom * atoms_per_block),
                   shared_bytes, cudaStream_t{}, atom_count, static_cast<int>(w.atom_capacity), protocol.version,
                   protocol.descriptor_dim, protocol.hidden_neurons, protocol.num_types,
                   static_cast<const std::int32_t*>(w.types), scheduled_atoms, active_type_counts,
                   static_cast<const float*>(w.descriptors), m.ann_type_major_qscaled, m.spin_baseline, w.potential,
                   w.fp);
  }
  check_cuda(cudaGetLastError(), "evaluate ANN energy kernel launch failed");
}

void evaluate_qnep_ann_on_device(const ModelProtocol& protocol, int atom_count, const DeviceModel& model,
                                 DeviceWorkspace& workspace) {
  require(atom_count >= 0, "atom_count must be non-negative");
  require(protocol.version == 4, "qNEP ANN kernel supports NEP4 charge models");
  require(protocol.charge_mode > 0, "qNEP ANN kernel requires charge mode");
  require(protocol.num_types > 0, "num_types must be positive");
  require(protocol.descriptor_dim > 0, "descriptor_dim must be positive");
  require(protocol.hidden_neurons > 0, "hidden_neurons must be positive");
  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  require(static_cast<std::uint64_t>(atom_count) <= w.atom_capacity, "atom_count exceeds workspace atom capacity");
  require(m.ann_type_major_qscaled != nullptr, "model missing q-scaled ANN parameters");
  require(m.ann_type_major_qscaled_count >= protocol.ann_parameter_count, "q-scaled ANN parameter buffer is too small");
  require(w.types != nullptr, "workspace missing atom types");
  require(w.descriptors != nullptr, "workspace missing descriptors");
  require(w.potential != nullptr, "workspace missing potential output");
  require(w.charge != nullptr, "workspace missing charge output");
  require(w.fp != nullptr, "workspace missing descriptor derivative cache");
  require(w.charge_derivative != nullptr, "workspace missing charge derivative cache");
  // The kernel reads T blocks of H D + 3 H values and the two values after
  // them; a model whose parameter count says less is refused here rather
  // than read past its end.
  const std::uint64_t needed = static_cast<std::uint64_t>(protocol.num_types) *
                                   (static_cast<std::uint64_t>(protocol.hidden_neurons) * protocol.descriptor_dim +
                                    3 * static_cast<std::uint64_t>(protocol.hidden_neurons)) +
                               2;
  require(m.ann_type_major_qscaled_count >= needed, "q-scaled ANN parameter buffer is too small");
  if (atom_count > 0) {
    const int grid = (atom_count + 31) / 32;
    device::launch(evaluate_qnep_ann, dim3(grid), dim3(32), 0, cudaStream_t{}, atom_count,
                   static_cast<int>(w.atom_capacity), protocol.descriptor_dim, protocol.hidden_neurons,
                   protocol.num_types, static_cast<const std::int32_t*>(w.types),
                   static_cast<const float*>(w.descriptors), m.ann_type_major_qscaled, w.potential, w.charge, w.fp,
                   w.charge_derivative);
  }
  check_cuda(cudaGetLastError(), "evaluate qNEP ANN kernel launch failed");
  check_cuda(cudaDeviceSynchronize(), "evaluate qNEP ANN kernel failed");
}

void zero_total_charge_on_device(int atom_count, DeviceWorkspace& workspace) {
  require(atom_count > 0, "atom_count must be positive");
  const DeviceWorkspaceView w = workspace.view();
  require(w.charge != nullptr, "workspace missing charge output");
  require(static_cast<std::uint64_t>(atom_count) <= w.atom_capacity, "atom_count exceeds workspace atom capacity");
  device::launch(zero_total_charge_kernel, dim3(1), dim3(kChargeSumThreads), kChargeSumThreads * sizeof(double),
                 cudaStream_t{}, atom_count, w.charge);
  check_cuda(cudaGetLastError(), "zero qNEP total charge kernel launch failed");
  check_cuda(cudaDeviceSynchronize(), "zero qNEP total charge kernel failed");
}

void add_charge_chain_to_fp_on_device(const ModelProtocol& protocol, int atom_count, DeviceWorkspace& workspace) {
  require(atom_count >= 0, "atom_count must be non-negative");
  require(protocol.charge_mode > 0, "charge chain requires charge mode");
  const DeviceWorkspaceView w = workspace.view();
  require(static_cast<std::uint64_t>(atom_count) <= w.atom_capacity, "atom_count exceeds workspace atom capacity");
  require(w.fp != nullptr, "workspace missing descriptor derivative cache");
  require(w.charge_derivative != nullptr, "workspace missing charge derivative cache");
  require(w.d_real != nullptr, "workspace missing D_real cache");
  const std::uint64_t total = static_cast<std::uint64_t>(atom_count) * static_cast<std::uint64_t>(
                                                                               std::max(protocol.descriptor_dim, 0));
  if (total > 0) {
    device::launch(add_charge_chain_to_fp, dim3(static_cast<unsigned>((total + 255) / 256)), dim3(256), 0,
                   cudaStream_t{}, atom_count,
                   static_cast<int>(w.atom_capacity), protocol.descriptor_dim,
                   static_cast<const float*>(w.charge_derivative), static_cast<const float*>(w.d_real), w.fp);
  }
  check_cuda(cudaGetLastError(), "add qNEP charge chain kernel launch failed");
  check_cuda(cudaDeviceSynchronize(), "add qNEP charge chain kernel failed");
}

}  // namespace quorvel::cuda_backend
