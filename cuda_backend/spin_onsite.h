#pragma once

// Spin models: the layout of the spin block of the descriptor vector, the
// spin shapes the GPU stages run, and the spin descriptor stage.
//
// Descriptor rows S .. S + D - 1 of a spin model (S = structural_descriptor_dim,
// D = spin_descriptor_dim) form the spin block; with C = spin_compress,
// L = spin_l_max and ch = min(C, 2), its row r holds
//   0            |s_i|^2
//   1            |s_i|^4
//   2 + c        sum_j w_c (s_i . s_j)
//   C + 2 + c    sum_j w_c (s_i . s_j)^2
//   2C + 2 + c   sum_j w_c |s_j|^2
//   3C + 2 + c   sum_j w_c (u . s_i)(u . s_j)
// followed by the derived blocks of C rows each whose first rows
// SpinCoreLayout::block_offsets gives (density norm, moment trace, moment
// curl, moment deviator, angular norms of orders 2 to 4, quadrupole coupling,
// density dot, moment dot) and, for chiral models, the chiral block of
// 2C + ch rows (ch pseudoscalar rows, C polar rows, C tensor rows).
//
// The spin density and chiral caches are atom-major: component k of channel
// c of atom i at (i * channels + c) * components + k, channels = C except
// ch for spin_chiral_hexadecapoles_raw and spin_chiral_chirals.

#include <cstdint>
#include <vector>

#include "cuda_backend/device_model.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::cuda_backend {

// Starts of the blocks inside the spin block, passed by value to the kernels
// that read it: sixteen 32-bit words.
struct SpinCoreLayout {
  std::int32_t spin_compress;      // C
  std::int32_t spin_basis_count;   // spin_basis_size + 1
  std::int32_t spin_l_max;         // L
  std::int32_t chiral_channels;    // min(C, 2)
  std::int32_t block_offsets[11];  // first row of each derived block, -1 when absent
  std::int32_t total_dim;          // rows of the spin block
};

static_assert(sizeof(SpinCoreLayout) == 16 * sizeof(std::int32_t), "SpinCoreLayout is sixteen words");

// Indices into SpinCoreLayout::block_offsets.
enum SpinBlock : int {
  kSpinDensityNorm = 0,
  kSpinMomentTrace = 1,
  kSpinMomentCurl = 2,
  kSpinMomentDeviator = 3,
  kSpinAngularNorm2 = 4,
  kSpinAngularNorm3 = 5,
  kSpinAngularNorm4 = 6,
  kSpinQuadrupoleCoupling = 7,
  kSpinDensityDot = 8,
  kSpinMomentDot = 9,
  kSpinChiralBlock = 10,
};

// Rows of the spin block before the chiral block: 7C+2, 11C+2, 12C+2, 13C+2,
// 14C+2 for L = 0 .. 4 (L must lie in 0 .. 4).
#if defined(__CUDACC__)
__host__ __device__
#endif
constexpr int spin_rows_before_chiral(int c, int l) {
  return (l == 0 ? 7 : 10 + l) * c + 2;
}

// First row of derived block `block` inside the spin block, or -1 when the
// block is absent for this shape. Usable as a compile-time value.
#if defined(__CUDACC__)
__host__ __device__
#endif
constexpr int spin_block_offset(int c, int l, bool chiral, int block) {
  // Blocks 1 .. 3 need L >= 1, 4 .. 6 need L >= 2, 3, 4; 9 needs L >= 1.
  const int kappa = l == 0 ? 0 : 2 + l;  // rows of the moment and angular blocks / C
  switch (block) {
    case kSpinDensityNorm: return 4 * c + 2;
    case kSpinMomentTrace: return l >= 1 ? 5 * c + 2 : -1;
    case kSpinMomentCurl: return l >= 1 ? 6 * c + 2 : -1;
    case kSpinMomentDeviator: return l >= 1 ? 7 * c + 2 : -1;
    case kSpinAngularNorm2: return l >= 2 ? 8 * c + 2 : -1;
    case kSpinAngularNorm3: return l >= 3 ? 9 * c + 2 : -1;
    case kSpinAngularNorm4: return l >= 4 ? 10 * c + 2 : -1;
    case kSpinQuadrupoleCoupling: return (5 + kappa) * c + 2;
    case kSpinDensityDot: return (6 + kappa) * c + 2;
    case kSpinMomentDot: return l >= 1 ? (7 + kappa) * c + 2 : -1;
    case kSpinChiralBlock: return chiral ? spin_rows_before_chiral(c, l) : -1;
    default: return -1;
  }
}

// The layout of a spin shape. Every non-zero `chiral` counts as chiral; L
// must lie in 0 .. 4 (callers check the shape first).
constexpr SpinCoreLayout make_spin_core_layout(int spin_compress, int spin_basis_size, int spin_l_max, int chiral) {
  SpinCoreLayout layout{};
  const int c = spin_compress;
  const int l = spin_l_max;
  const bool is_chiral = chiral != 0;
  layout.spin_compress = c;
  layout.spin_basis_count = spin_basis_size + 1;
  layout.spin_l_max = l;
  layout.chiral_channels = c < 2 ? c : 2;
  for (int k = 0; k < 11; ++k) layout.block_offsets[k] = spin_block_offset(c, l, is_chiral, k);
  layout.total_dim = spin_rows_before_chiral(c, l) + (is_chiral ? 2 * c + layout.chiral_channels : 0);
  return layout;
}

// The layout of a model's spin shape.
SpinCoreLayout make_spin_core_layout(const ModelProtocol& protocol);

// True when `flags` is empty, or holds exactly num_types entries none of
// which is 0.
bool all_active(const std::vector<std::int32_t>& flags, int num_types);

// The spin shape test shared by the spin stages: 1 <= C <= 4,
// C <= spin_basis_size + 1 <= 8 and 0 <= L <= 4.
bool spin_core_shape_supported(const ModelProtocol& protocol);

// Message of a failed spin_core_shape_supported.
inline constexpr const char* kSpinCoreShapeMessage =
    "CUDA spin core requires 1 <= spin_compress <= 4, spin_compress <= spin_basis_size + 1 <= 8, and "
    "spin_l_max <= 4";

// Spin descriptor stage: writes rows S .. S + D - 1 of `descriptors` and the
// spin density caches (plus the chiral caches of chiral models) of atoms
// 0 .. atom_count - 1, from the staged types, positions and spins and the
// radial neighbour lists; neighbours count when 1e-12 < r < spin_cutoff and
// both types of the pair lie in 0 .. num_types - 1.
// `box` is the atoms' box (all flags 0: no minimum image).
//
// Queues its kernels on the default stream and does not synchronise. A
// model or workspace it cannot serve raises std::runtime_error with a fixed
// message before any work is queued; a pending launch error afterwards
// raises "build spin descriptors kernel launch failed: <CUDA error text>".
void build_spin_descriptors_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                      const DeviceModel& model, DeviceWorkspace& workspace);

// Virial output of the spin force kernels; the values mean what the equal
// VirialTarget values mean.
enum class SpinVirialMode : std::int32_t {
  none = 0,
  total = 1,
  per_atom = 2,
  per_atom_float_sink = 3,
};

// VirialTarget 1, 2, 3 run the spin force kernels in the same mode; any
// other value runs them without virials.
constexpr SpinVirialMode spin_virial_mode_of(VirialTarget target) {
  const std::uint32_t t = static_cast<std::uint32_t>(static_cast<std::int32_t>(target)) - 1u;
  return t < 3u ? static_cast<SpinVirialMode>(t + 1u) : SpinVirialMode::none;
}

// Milliseconds of the three phases of the spin force stage, as the CUDA
// event timer measures them. Each field is written once, when its phase ends.
struct SpinForceTimings {
  float onsite_ms;
  float density_ms;
  float chiral_ms;
};

// Spin force stage: adds to `force_soa3`, `mforce_soa3`, `virial_soa9` (as
// `target` asks), the single-precision virial sink (target 3) and, when
// `spin_transfer` is set, `spin_transfer_soa9` (cleared first) the terms of
// the spin block of atoms 0 .. atom_count - 1, using the derivatives `fp`
// of the network stage and the spin caches of the spin descriptor stage:
//   on-site phase  magnetic forces -(2 fp[S] + 4 fp[S+1] |s|^2) s
//   density phase  pair, density and derived rows (everything but the
//                  on-site and chiral rows)
//   chiral phase   chiral rows (chiral models only)
// Pairs are those the descriptor stage counted (1e-12 < r < spin_cutoff,
// both types in range). `box` as for the descriptor stage. With `timings`
// each phase ends with an event wait and writes its time; without it the
// stage queues its work on the default stream and returns. Failures raise
// std::runtime_error with fixed messages.
void accumulate_spin_forces_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                      const DeviceModel& model, DeviceWorkspace& workspace, VirialTarget target,
                                      bool spin_transfer, SpinForceTimings* timings);

}  // namespace quorvel::cuda_backend
