#include "cuda_backend/angular_descriptor.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "cuda_backend/angular_harmonics.cuh"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_runtime.cuh"
#include "cuda_backend/model_type.cuh"

namespace quorvel::cuda_backend {
namespace {

namespace ah = angular_harmonics;

// Highest angular order whose components fit a component capacity.
__host__ __device__ constexpr int max_order_for_capacity(int capacity) {
  return capacity >= 80 ? 8 : capacity >= 63 ? 7 : capacity >= 48 ? 6 : capacity >= 35 ? 5 : 4;
}

// One thread per atom. Each thread keeps basis_size_radial + 1 radial
// accumulators in its own column of dynamic shared memory (entry k at
// k * blockDim + threadIdx) and, for the angular part, kComponentCapacity x
// kChannelBlock expansion sums in thread-local storage.
//
// Radial descriptors are contracted with the coefficients once per run of
// neighbours of one type; angular descriptors are built kChannelBlock radial
// channels per pass over the angular list, the pair geometry being computed
// (and cached) in the first pass and read back in the later ones.
template <bool kBatched, bool kAngular, int kComponentCapacity, int kChannelBlock>
__global__ void build_descriptor_core_from_positions(
    int atom_count, int atom_capacity, int descriptor_dim, int num_types, int num_types_squared, int n_max_radial,
    int basis_size_radial, int n_max_angular, int basis_size_angular, int l_max_3body, int q222, int q1111, int q112,
    int q123, int q233, int q134, int abc_count, float cutoff_radial, float cutoff_angular, SimulationBox box,
    const std::int32_t* atom_to_structure, const double* boxes_row_major9, const double* box_inverse_row_major9,
    const std::int32_t* pbc_flags3, const std::int32_t* types, const double* positions_soa3,
    const std::int32_t* nn_radial, const std::int32_t* nl_radial_slot_major, const std::int32_t* nn_angular,
    const std::int32_t* nl_angular_slot_major, float* r12_angular, float* f12x, float* f12y, float* f12z,
    const float* type_pair_major_coefficients, float* sum_fxyz, float* descriptors) {
  QVL_DYNAMIC_SHARED(float, shared_storage);
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= atom_count) return;
  const std::size_t capacity = static_cast<std::size_t>(atom_capacity);
  const std::size_t column_stride = blockDim.x;
  float* radial_sums = shared_storage + threadIdx.x;  // G[k] at k * column_stride
  for (int k = 0; k <= basis_size_radial; ++k) radial_sums[k * column_stride] = 0.0f;

  const int a = types[i];
  if (!is_model_type(a, num_types)) return;

  if (kBatched) {
    const int s = atom_to_structure[i];
    for (int e = 0; e < 9; ++e) {
      box.box_row_major9[e] = boxes_row_major9[9 * s + e];
      box.inverse_row_major9[e] = box_inverse_row_major9[9 * s + e];
    }
    for (int e = 0; e < 3; ++e) box.pbc_flags[e] = pbc_flags3[3 * s + e];
  }

  // ---- radial descriptors
  const int radial_channels = n_max_radial + 1;
  const int radial_basis = basis_size_radial + 1;
  for (int n = 0; n < radial_channels && n < descriptor_dim; ++n) descriptors[n * capacity + i] = 0.0f;
  const auto close_run = [&](int run_type) {
    const float* c = type_pair_major_coefficients +
                     static_cast<std::size_t>(a * num_types + run_type) * radial_channels * radial_basis;
    for (int n = 0; n < radial_channels; ++n) {
      float sum = 0.0f;
      for (int k = 0; k < radial_basis; ++k) sum += c[n * radial_basis + k] * radial_sums[k * column_stride];
      if (n < descriptor_dim) descriptors[n * capacity + i] += sum;
    }
    for (int k = 0; k < radial_basis; ++k) radial_sums[k * column_stride] = 0.0f;
  };
  {
    const float rc = cutoff_radial;
    const float rc_inverse = 1.0f / rc;
    const int count = nn_radial[i];
    bool run_open = false;  // a run of neighbours of type run_type is being summed
    int run_type = 0;
    for (int slot = 0; slot < count; ++slot) {
      const int j = nl_radial_slot_major[slot * capacity + i];
      const int b = types[j];
      if (!is_model_type(b, num_types)) continue;
      if (!run_open || b != run_type) {
        if (run_open) close_run(run_type);
        run_open = true;
        run_type = b;
      }
      float dx, dy, dz;
      ah::pair_displacement(positions_soa3, capacity, i, j, box, dx, dy, dz);
      const float r = sqrtf(dx * dx + dy * dy + dz * dz);
      ah::for_each_basis_function(r, rc, rc_inverse, basis_size_radial,
                                  [&](int k, float f) { radial_sums[k * column_stride] += f; });
    }
    if (run_open) close_run(run_type);
  }

  if (!kAngular) return;

  // ---- angular descriptors
  constexpr int kMaxOrder = max_order_for_capacity(kComponentCapacity);
  const int angular_channels = n_max_angular + 1;
  const int angular_basis = basis_size_angular + 1;
  const std::size_t angular_block =
      static_cast<std::size_t>(num_types_squared) * radial_channels * radial_basis;  // A0
  const float rc = cutoff_angular;
  const float rc_inverse = 1.0f / rc;
  const int count = nn_angular[i];
  const auto store_descriptor = [&](int channel, int n, float value) {
    const int k = radial_channels + channel * angular_channels + n;
    if (k < descriptor_dim) descriptors[k * capacity + i] = value;
  };

  for (int n0 = 0; n0 < angular_channels; n0 += kChannelBlock) {
    const int channels_in_pass = min(kChannelBlock, angular_channels - n0);
    float sums[kChannelBlock][kComponentCapacity];
#pragma unroll
    for (int t = 0; t < kChannelBlock; ++t) {
#pragma unroll
      for (int j = 0; j < kComponentCapacity; ++j) sums[t][j] = 0.0f;
    }

    for (int slot = 0; slot < count; ++slot) {
      const std::size_t entry = slot * capacity + i;
      const int j = nl_angular_slot_major[entry];
      const int b = types[j];
      float dx, dy, dz, r;
      if (n0 == 0) {
        ah::pair_displacement(positions_soa3, capacity, i, j, box, dx, dy, dz);
        r = sqrtf(dx * dx + dy * dy + dz * dz);
        f12x[entry] = dx;
        f12y[entry] = dy;
        f12z[entry] = dz;
        r12_angular[entry] = r;
      } else {
        dx = f12x[entry];
        dy = f12y[entry];
        dz = f12z[entry];
        r = r12_angular[entry];
      }
      if (!is_model_type(b, num_types)) continue;  // geometry cached all the same
      if (!(r > 0.0f)) continue;
      if (!(r < rc)) continue;  // every basis function is 0 there

      const float* c = type_pair_major_coefficients + angular_block +
                       (static_cast<std::size_t>(a * num_types + b) * angular_channels + n0) * angular_basis;
      float g[kChannelBlock];
#pragma unroll
      for (int t = 0; t < kChannelBlock; ++t) g[t] = 0.0f;
      ah::for_each_basis_function(r, rc, rc_inverse, basis_size_angular, [&](int k, float f) {
#pragma unroll
        for (int t = 0; t < kChannelBlock; ++t) {
          if (t < channels_in_pass) g[t] += c[t * angular_basis + k] * f;
        }
      });

      const float r_inverse = 1.0f / r;
      float y[kComponentCapacity];
      ah::fill_angular_components<kMaxOrder>(dx * r_inverse, dy * r_inverse, dz * r_inverse, l_max_3body, y);
#pragma unroll
      for (int t = 0; t < kChannelBlock; ++t) {
        if (t >= channels_in_pass) continue;
#pragma unroll
        for (int jc = 0; jc < kComponentCapacity; ++jc) {
          if (jc < abc_count) sums[t][jc] += g[t] * y[jc];
        }
      }
    }

#pragma unroll
    for (int t = 0; t < kChannelBlock; ++t) {
      if (t >= channels_in_pass) continue;
      const int n = n0 + t;
      const float* s = sums[t];
      // Loops with constant bounds keep the sums' indices constant.
#pragma unroll
      for (int jc = 0; jc < kComponentCapacity; ++jc) {
        if (jc < abc_count) sum_fxyz[(static_cast<std::size_t>(n) * abc_count + jc) * capacity + i] = s[jc];
      }
#pragma unroll
      for (int l = 1; l <= kMaxOrder; ++l) {
        if (l <= l_max_3body) store_descriptor(l - 1, n, ah::three_body_descriptor(l, s));
      }
      int channel = l_max_3body;
      if (q222) store_descriptor(channel++, n, ah::q222_descriptor(s));
      if (q1111) store_descriptor(channel++, n, ah::q1111_descriptor(s));
      if (q112) store_descriptor(channel++, n, ah::q112_descriptor(s));
      if (q123) store_descriptor(channel++, n, ah::q123_descriptor(s));
      if (q233) store_descriptor(channel++, n, ah::q233_descriptor(s));
      if (q134) store_descriptor(channel++, n, ah::q134_descriptor(s));
    }
  }
}

using DescriptorCoreKernel = decltype(&build_descriptor_core_from_positions<false, false, 24, 3>);

// The kernel instances: which one serves a model follows from whether it has
// angular channels and from l_max_3body.
struct DescriptorCoreVariant {
  bool angular;
  int l_max_low;
  int l_max_high;
  int component_capacity;
  int channel_block;
  DescriptorCoreKernel single_box;
  DescriptorCoreKernel batched;
};

#define QVL_DESCRIPTOR_CORE_VARIANT(angular, low, high, capacity, block)                                \
  DescriptorCoreVariant {                                                                             \
    angular, low, high, capacity, block, &build_descriptor_core_from_positions<false, angular, capacity, block>, \
        &build_descriptor_core_from_positions<true, angular, capacity, block>                          \
  }

//                          angular  l_max     capacity  channel block
const DescriptorCoreVariant kDescriptorCoreVariants[] = {
    QVL_DESCRIPTOR_CORE_VARIANT(false, 0, 8, 24, 3),
    QVL_DESCRIPTOR_CORE_VARIANT(true, 0, 4, 24, 3),
    QVL_DESCRIPTOR_CORE_VARIANT(true, 5, 5, 35, 2),
    QVL_DESCRIPTOR_CORE_VARIANT(true, 6, 6, 48, 2),
    QVL_DESCRIPTOR_CORE_VARIANT(true, 7, 7, 63, 1),
    QVL_DESCRIPTOR_CORE_VARIANT(true, 8, 8, 80, 1),
};

#undef QVL_DESCRIPTOR_CORE_VARIANT

DescriptorCoreKernel select_descriptor_core_kernel(bool angular, int l_max_3body, bool batched) {
  for (const DescriptorCoreVariant& variant : kDescriptorCoreVariants) {
    if (variant.angular == angular && (!angular || (l_max_3body >= variant.l_max_low &&
                                                    l_max_3body <= variant.l_max_high))) {
      return batched ? variant.batched : variant.single_box;
    }
  }
  // The host checks keep l_max_3body within 0 .. 8 for angular models.
  throw std::runtime_error("angular descriptor kernel supports l_max_3body <= 8");
}

constexpr std::size_t kDefaultSharedLimit = 49152;  // 48 KiB

}  // namespace

void build_descriptor_core_from_positions_on_device(const ModelProtocol& protocol, int atom_count,
                                                    const SimulationBox& box, const DeviceModel& model,
                                                    DeviceWorkspace& workspace, DescriptorCoreTopology topology) {
  const BodyChannelConfig& channels = protocol.body_channels;
  const bool angular = channels.channel_count() > 0;
  const bool batched = topology == DescriptorCoreTopology::batched;

  require(atom_count >= 0, "atom_count must be non-negative");
  require(protocol.num_types > 0, "num_types must be positive");
  require(protocol.descriptor_dim > 0, "descriptor_dim must be positive");
  require(protocol.n_max_radial >= 0, "n_max_radial must be non-negative");
  require(protocol.basis_size_radial >= 0, "radial basis size must be non-negative");
  require(protocol.cutoff_radial > 0.0, "radial cutoff must be positive");
  require(protocol.radial_neighbor_capacity > 0, "radial neighbor capacity must be positive");
  if (angular) {
    require(protocol.n_max_angular >= 0, "n_max_angular must be non-negative");
    require(protocol.basis_size_angular >= 0, "angular basis size must be non-negative");
    require(protocol.cutoff_angular > 0.0, "angular cutoff must be positive");
    require(protocol.angular_neighbor_capacity > 0, "angular neighbor capacity must be positive");
    require(channels.l_max_3body <= 8, "angular descriptor kernel supports l_max_3body <= 8");
  }

  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  require(static_cast<std::uint64_t>(atom_count) <= w.atom_capacity, "atom_count exceeds workspace atom capacity");
  require(m.type_pair_major_coefficients != nullptr, "model missing type-pair-major descriptor coefficients");
  require(m.type_pair_major_coefficients_count >= protocol.structural_coefficient_count,
          "model type-pair-major descriptor coefficient buffer is too small");
  require(w.types != nullptr, "workspace missing atom types");
  require(w.positions_soa3 != nullptr, "workspace missing positions");
  require(w.nn_radial != nullptr, "workspace missing radial counts");
  require(w.nl_radial_slot_major != nullptr, "workspace missing radial neighbor list");
  if (angular) {
    require(w.nn_angular != nullptr, "workspace missing angular counts");
    require(w.nl_angular_slot_major != nullptr, "workspace missing angular neighbor list");
    require(w.r12_angular != nullptr, "workspace missing angular distance cache");
    require(w.f12x != nullptr && w.f12y != nullptr && w.f12z != nullptr, "workspace missing angular pair geometry");
    require(w.sum_fxyz != nullptr, "workspace missing sum_fxyz cache");
  }
  if (batched) {
    require(w.atom_to_structure != nullptr, "workspace missing atom_to_structure");
    require(w.boxes_row_major9 != nullptr, "workspace missing boxes");
    require(w.box_inverse_row_major9 != nullptr, "workspace missing box inverses");
    require(w.pbc_flags3 != nullptr, "workspace missing PBC flags");
  }
  require(w.descriptors != nullptr, "workspace missing descriptor cache");

  // Launch shape: 128 threads per block while their radial accumulators fit
  // 48 KiB, otherwise the widest block the device's opt-in limit allows.
  const std::size_t bytes_per_thread = sizeof(float) * (static_cast<std::size_t>(protocol.basis_size_radial) + 1);
  int block = 128;
  if (bytes_per_thread * block > kDefaultSharedLimit) {
    int device = 0;
    check_cuda(cudaGetDevice(&device), "get CUDA device for descriptor core shared memory");
    cudaDeviceProp properties{};
    check_cuda(cudaGetDeviceProperties(&properties, device),
               "get CUDA device properties for descriptor core shared memory");
    const std::size_t limit = std::max<std::size_t>(properties.sharedMemPerBlock, properties.sharedMemPerBlockOptin);
    block = 1;
    for (int candidate : {32, 16, 8, 4, 2}) {
      if (bytes_per_thread * candidate <= limit) {
        block = candidate;
        break;
      }
    }
    require(bytes_per_thread * block <= limit, "descriptor core per-atom shared state exceeds the CUDA device limit");
  }
  const std::size_t shared_bytes = bytes_per_thread * block;
  const int grid = (atom_count + block - 1) / block;

  if (grid > 0) {
    const DescriptorCoreKernel kernel = select_descriptor_core_kernel(angular, channels.l_max_3body, batched);
    if (shared_bytes > kDefaultSharedLimit) {
      check_cuda(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                      static_cast<int>(shared_bytes)),
                 "configure descriptor core shared memory");
    }
    device::launch(kernel, dim3(grid), dim3(block), shared_bytes, cudaStream_t{},
                   atom_count, static_cast<int>(w.atom_capacity), protocol.descriptor_dim, protocol.num_types,
                   protocol.num_types * protocol.num_types, protocol.n_max_radial, protocol.basis_size_radial,
                   protocol.n_max_angular, protocol.basis_size_angular, channels.l_max_3body, int(channels.q222),
                   int(channels.q1111), int(channels.q112), int(channels.q123), int(channels.q233),
                   int(channels.q134), channels.abc_count(), static_cast<float>(protocol.cutoff_radial),
                   static_cast<float>(protocol.cutoff_angular), box, w.atom_to_structure, w.boxes_row_major9,
                   w.box_inverse_row_major9, w.pbc_flags3, w.types, w.positions_soa3, w.nn_radial,
                   w.nl_radial_slot_major, w.nn_angular, w.nl_angular_slot_major, w.r12_angular, w.f12x, w.f12y,
                   w.f12z, m.type_pair_major_coefficients, w.sum_fxyz, w.descriptors);
  }
  check_cuda(cudaGetLastError(), "build descriptor core kernel launch failed");
}

}  // namespace quorvel::cuda_backend
