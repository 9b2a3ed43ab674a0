// Spin descriptor stage: the core kernel (pair rows, spin densities, derived
// rows and caches), the chiral kernel, the variant dispatch and the host
// entry. The layout helpers shared with the spin force stage are here too.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_runtime.cuh"
#include "cuda_backend/model_type.cuh"
#include "cuda_backend/minimum_image.cuh"
#include "cuda_backend/spin_onsite.h"
#include "cuda_backend/spin_onsite_math.h"

namespace quorvel::cuda_backend {

SpinCoreLayout make_spin_core_layout(const ModelProtocol& protocol) {
  return make_spin_core_layout(protocol.spin_compress, protocol.spin_basis_size, protocol.spin_l_max,
                               protocol.spin_chiral);
}

bool all_active(const std::vector<std::int32_t>& flags, int num_types) {
  if (flags.empty()) return true;
  if (num_types < 0 || flags.size() != static_cast<std::size_t>(num_types)) return false;
  for (std::int32_t flag : flags) {
    if (flag == 0) return false;
  }
  return true;
}

bool spin_core_shape_supported(const ModelProtocol& protocol) {
  const std::int64_t c = protocol.spin_compress;
  const std::int64_t basis_count = static_cast<std::int64_t>(protocol.spin_basis_size) + 1;
  return static_cast<std::uint32_t>(protocol.spin_compress - 1) < 4u && c <= basis_count && basis_count <= 8 &&
         static_cast<std::uint32_t>(protocol.spin_l_max) <= 4u;
}

namespace {

namespace sm = spin_math;

constexpr int kSpinThreads = 128;
constexpr int kPassNeighbors = 64;
constexpr int kTapeStride = 65;
constexpr int kTapeColumns = 54;

// Tape columns of one neighbour.
enum TapeColumn : int {
  kColSpin = 0,         // s_j, 3
  kColUnit = 3,         // u, 3
  kColSpinDot = 6,      // s_i . s_j
  kColY2 = 7,           // 5
  kColY3 = 12,          // 7
  kColY4 = 19,          // 9
  kColOctupole = 28,    // 7
  kColHexadecapole = 35,  // 9
  kColOne = 44,
  kColSpinNorm = 45,    // |s_j|^2
  kColUnitSpinI = 46,   // u . s_i
  kColUnitSpinJ = 47,   // u . s_j
  kColQuadrupole = 48,  // 6
};

// Cache targets of the roles.
enum SpinCache : int {
  kCacheNone = -1,
  kCacheRho0 = 0,
  kCacheRaw1,
  kCacheAngular2,
  kCacheAngular3,
  kCacheAngular4,
  kCacheGeom,
  kCacheRho0Dot,
  kCacheRaw1Dot,
  kCachePolar,
  kCacheOctupoles,
  kCacheHexadecapoles,
};

// What one thread of the core kernel sums: the product of tape columns a, b
// (and e when e >= 0) times w_c over the neighbours, for `channels`
// channels; the result goes to spin row `row` (pair roles) or to element
// `element` of cache `cache`, and, when shared >= 0, to density_components.
struct SpinRole {
  int a = -1;  // -1: no role
  int b = -1;
  int e = -1;
  int row = -1;
  int cache = kCacheNone;
  int components = 0;
  int element = 0;
  int shared = -1;
  int channels = 0;
};

template <int C, int L, bool kChiral>
__device__ inline SpinRole spin_role_of(int t) {
  constexpr bool kMoments = L >= 1 || kChiral;
  constexpr int kChiralChannels = C < 2 ? C : 2;
  SpinRole role;
  const auto pair_role = [&](int a, int b, int row) {
    role.a = a;
    role.b = b;
    role.row = row;
    role.channels = C;
  };
  const auto cache_role = [&](int a, int b, int cache, int components, int element, int shared) {
    role.a = a;
    role.b = b;
    role.cache = cache;
    role.components = components;
    role.element = element;
    role.shared = shared;
    role.channels = C;
  };
  if (t == 0) {
    pair_role(kColSpinDot, kColOne, 2);
  } else if (t == 1) {
    pair_role(kColSpinDot, kColSpinDot, C + 2);
  } else if (t == 2) {
    pair_role(kColSpinNorm, kColOne, 2 * C + 2);
  } else if (t == 3) {
    pair_role(kColUnitSpinI, kColUnitSpinJ, 3 * C + 2);
  } else if (t <= 6) {
    cache_role(kColSpin + (t - 4), kColOne, kCacheRho0, 3, t - 4, 0);
  } else if (t <= 15) {
    const int e = t - 7;
    if (kMoments) cache_role(kColUnit + e / 3, kColSpin + e % 3, kCacheRaw1, 9, e, 3 * C);
  } else if (t <= 21) {
    cache_role(kColQuadrupole + (t - 16), kColOne, kCacheGeom, 6, t - 16, 75 * C);
  } else if (t <= 24) {
    if (kChiral) cache_role(kColUnit + (t - 22), kColOne, kCachePolar, 3, t - 22, -1);
  } else if (t <= 31) {
    if (kChiral) cache_role(kColOctupole + (t - 25), kColOne, kCacheOctupoles, 7, t - 25, -1);
  } else if (t <= 46) {
    const int e = t - 32;
    if (L >= 2) cache_role(kColY2 + e / 3, kColSpin + e % 3, kCacheAngular2, 15, e, 12 * C);
  } else if (t <= 55) {
    if (kChiral) {
      cache_role(kColHexadecapole + (t - 47), kColOne, kCacheHexadecapoles, 9, t - 47, -1);
      role.channels = kChiralChannels;
    }
  } else if (t <= 76) {
    const int e = t - 56;
    if (L >= 3) cache_role(kColY3 + e / 3, kColSpin + e % 3, kCacheAngular3, 21, e, 27 * C);
  } else if (t <= 103) {
    const int e = t - 77;
    if (L >= 4) cache_role(kColY4 + e / 3, kColSpin + e % 3, kCacheAngular4, 27, e, 48 * C);
  } else if (t <= 106) {
    cache_role(kColSpin + (t - 104), kColSpinDot, kCacheRho0Dot, 3, t - 104, 81 * C);
  } else if (t <= 115) {
    const int e = t - 107;
    if (kMoments) {
      cache_role(kColUnit + e / 3, kColSpin + e % 3, kCacheRaw1Dot, 9, e, 84 * C);
      role.e = kColSpinDot;
    }
  }
  return role;
}

// Sum of squares of n values, fused multiply-adds from 0 in index order.
__device__ inline float sum_of_squares(const float* v, int n) {
  float s = 0.0f;
  for (int k = 0; k < n; ++k) s = fmaf(v[k], v[k], s);
  return s;
}

// One block of 128 threads per atom. The atom's radial list is streamed in
// passes of 64 neighbours: threads 0 .. 63 each evaluate one neighbour into
// a column slot of the shared tape (factors) and of the shared weights;
// then each thread with a role adds its product of factors, weighted per
// channel, over the pass in list order. After the last pass the sums are
// stored and threads 0 .. C - 1 form the derived rows from the shared
// density sums.
template <int C, int L, bool kChiral>
__global__ void __launch_bounds__(128, 1) build_spin_descriptor_core_streaming(
    int atom_count, int atom_capacity, int spin_block_start, int num_types, int spin_basis_size, float spin_cutoff,
    SimulationBox box, const std::int32_t* types, const double* positions_soa3, const double* spins_soa3,
    const std::int32_t* nn_radial, const std::int32_t* nl_radial_slot_major, const float* descriptor_coefficients,
    int spin_coefficient_start, float* spin_density_rho0, float* spin_density_raw1, float* spin_density_angular2,
    float* spin_density_angular3, float* spin_density_angular4, float* spin_density_geom,
    float* spin_density_rho0_dot, float* spin_density_raw1_dot, float* spin_chiral_polar,
    float* spin_chiral_octupoles_raw, float* spin_chiral_hexadecapoles_raw, float* descriptors) {
  __shared__ float tape[kTapeColumns * kTapeStride];
  __shared__ float weights[C * kTapeStride];
  __shared__ float density_components[93 * C];

  const int i = static_cast<int>(blockIdx.x);
  if (i >= atom_count) return;
  const int t = static_cast<int>(threadIdx.x);
  const std::size_t cap = static_cast<std::size_t>(atom_capacity);
  const std::size_t row_base = static_cast<std::size_t>(spin_block_start);
  const auto row_at = [&](int row) -> float& { return descriptors[(row_base + row) * cap + i]; };

  const float six = static_cast<float>(spins_soa3[i]);
  const float siy = static_cast<float>(spins_soa3[i + cap]);
  const float siz = static_cast<float>(spins_soa3[i + 2 * cap]);

  if (t == 0) {
    const float h = fmaf(siz, siz, fmaf(six, six, siy * siy));
    row_at(0) = h;
    row_at(1) = h * h;
  }

  const SpinRole role = spin_role_of<C, L, kChiral>(t);
  float acc[C];
#pragma unroll
  for (int c = 0; c < C; ++c) acc[c] = 0.0f;

  const int count = nn_radial[i];
  const int passes = count <= 0 ? 1 : (count + kPassNeighbors - 1) / kPassNeighbors;
  const double xi = positions_soa3[i];
  const double yi = positions_soa3[i + cap];
  const double zi = positions_soa3[i + 2 * cap];
  const int ti = types[i];

  for (int p = 0; p < passes; ++p) {
    const int remaining = count - kPassNeighbors * p;
    const int m = remaining < 0 ? 0 : (remaining > kPassNeighbors ? kPassNeighbors : remaining);
    if (t < m) {
      const int j = nl_radial_slot_major[static_cast<std::size_t>(kPassNeighbors * p + t) * cap + i];
      double ddx = positions_soa3[j] - xi;
      double ddy = positions_soa3[j + cap] - yi;
      double ddz = positions_soa3[j + 2 * cap] - zi;
      apply_minimum_image(box, ddx, ddy, ddz);
      const float dx = static_cast<float>(ddx);
      const float dy = static_cast<float>(ddy);
      const float dz = static_cast<float>(ddz);
      const float r = sqrtf(fmaf(dz, dz, fmaf(dy, dy, dx * dx)));
      const float inverse_r = r > 0.0f ? 1.0f / r : 0.0f;
      const float ux = inverse_r * dx;
      const float uy = inverse_r * dy;
      const float uz = inverse_r * dz;
      float* column = tape + t;
      const auto put = [&](int col, float value) { column[col * kTapeStride] = value; };
      // A type outside the model's range (possible only in unvalidated
      // caller arrays) has no coefficients: such a pair does not count.
      const int tj = types[j];
      const bool types_valid = is_model_type(ti, num_types) && is_model_type(tj, num_types);
      if (!(r < spin_cutoff) || r <= sm::kMinDistance || !types_valid) {
        for (int col = 0; col < kTapeColumns; ++col) put(col, 0.0f);
#pragma unroll
        for (int c = 0; c < C; ++c) weights[c * kTapeStride + t] = 0.0f;
      } else {
        const float sjx = static_cast<float>(spins_soa3[j]);
        const float sjy = static_cast<float>(spins_soa3[j + cap]);
        const float sjz = static_cast<float>(spins_soa3[j + 2 * cap]);
        const int pair = ti * num_types + tj;
        float w[C];
        if (spin_basis_size == 3) {
          sm::evaluate_spin_edge_weights_basis4_f32<C>(spin_cutoff, r, num_types, pair, descriptor_coefficients,
                                                       spin_coefficient_start, w);
        } else {
          sm::evaluate_spin_edge_weights_generic_f32<C, false>(spin_basis_size, spin_cutoff, r, num_types, pair,
                                                               descriptor_coefficients, spin_coefficient_start, w,
                                                               nullptr);
        }
#pragma unroll
        for (int c = 0; c < C; ++c) weights[c * kTapeStride + t] = w[c];

        put(kColSpin + 0, sjx);
        put(kColSpin + 1, sjy);
        put(kColSpin + 2, sjz);
        put(kColUnit + 0, ux);
        put(kColUnit + 1, uy);
        put(kColUnit + 2, uz);
        put(kColSpinDot, fmaf(siz, sjz, fmaf(six, sjx, siy * sjy)));
        float f[9];
        if (L >= 2) {
          sm::real_spherical_harmonics_order2(ux, uy, uz, f);
          for (int k = 0; k < 5; ++k) put(kColY2 + k, f[k]);
        }
        if (L >= 3) {
          sm::real_spherical_harmonics_order3(ux, uy, uz, f);
          for (int k = 0; k < 7; ++k) put(kColY3 + k, f[k]);
        }
        if (L >= 4) {
          sm::real_spherical_harmonics_order4(ux, uy, uz, f);
          for (int k = 0; k < 9; ++k) put(kColY4 + k, f[k]);
        }
        if (kChiral) {
          sm::spin_octupole_factors(ux, uy, uz, f);
          for (int k = 0; k < 7; ++k) put(kColOctupole + k, f[k]);
          sm::spin_hexadecapole_factors(ux, uy, uz, f);
          for (int k = 0; k < 9; ++k) put(kColHexadecapole + k, f[k]);
        }
        put(kColOne, 1.0f);
        put(kColSpinNorm, fmaf(sjz, sjz, fmaf(sjx, sjx, sjy * sjy)));
        put(kColUnitSpinI, fmaf(uz, siz, fmaf(ux, six, uy * siy)));
        put(kColUnitSpinJ, fmaf(uz, sjz, fmaf(ux, sjx, uy * sjy)));
        sm::spin_quadrupole_factors(ux, uy, uz, f);
        for (int k = 0; k < 6; ++k) put(kColQuadrupole + k, f[k]);
      }
    }
    __syncthreads();

    if (role.a >= 0 && m >= 1) {
      const float* col_a = tape + role.a * kTapeStride;
      const float* col_b = tape + role.b * kTapeStride;
      const float* col_e = role.e >= 0 ? tape + role.e * kTapeStride : nullptr;
      for (int s = 0; s < m; ++s) {
        float product = col_a[s] * col_b[s];
        if (col_e != nullptr) product *= col_e[s];
#pragma unroll
        for (int c = 0; c < C; ++c) {
          if (c < role.channels) acc[c] = fmaf(product, weights[c * kTapeStride + s], acc[c]);
        }
      }
    }

    if (p == passes - 1 && role.a >= 0) {
      if (role.row >= 0) {
#pragma unroll
        for (int c = 0; c < C; ++c) row_at(role.row + c) = acc[c];
      } else {
        float* cache = nullptr;
        switch (role.cache) {
          case kCacheRho0: cache = spin_density_rho0; break;
          case kCacheRaw1: cache = spin_density_raw1; break;
          case kCacheAngular2: cache = spin_density_angular2; break;
          case kCacheAngular3: cache = spin_density_angular3; break;
          case kCacheAngular4: cache = spin_density_angular4; break;
          case kCacheGeom: cache = spin_density_geom; break;
          case kCacheRho0Dot: cache = spin_density_rho0_dot; break;
          case kCacheRaw1Dot: cache = spin_density_raw1_dot; break;
          case kCachePolar: cache = spin_chiral_polar; break;
          case kCacheOctupoles: cache = spin_chiral_octupoles_raw; break;
          case kCacheHexadecapoles: cache = spin_chiral_hexadecapoles_raw; break;
          default: break;
        }
        const std::size_t atom_base = static_cast<std::size_t>(i) * role.channels;
#pragma unroll
        for (int c = 0; c < C; ++c) {
          if (c >= role.channels) continue;
          cache[(atom_base + c) * role.components + role.element] = acc[c];
          if (role.shared >= 0) density_components[role.shared + c * role.components + role.element] = acc[c];
        }
      }
    }
    __syncthreads();
  }

  if (t >= C) return;
  const int c = t;
  const float* rho = density_components + 3 * c;
  const float* raw1 = density_components + 3 * C + 9 * c;
  const float* geom = density_components + 75 * C + 6 * c;
  const float* rho_dot = density_components + 81 * C + 3 * c;
  const float* raw1_dot = density_components + 84 * C + 9 * c;

  row_at(spin_block_offset(C, L, kChiral, kSpinDensityNorm) + c) =
      fmaf(rho[2], rho[2], fmaf(rho[1], rho[1], fmaf(rho[0], rho[0], 0.0f)));
  if (L >= 1) {
    const float trace = (raw1[0] + raw1[4]) + raw1[8];
    row_at(spin_block_offset(C, L, kChiral, kSpinMomentTrace) + c) = trace * trace;
    const float wx = raw1[5] - raw1[7];
    const float wy = raw1[6] - raw1[2];
    const float wz = raw1[1] - raw1[3];
    row_at(spin_block_offset(C, L, kChiral, kSpinMomentCurl) + c) = fmaf(wz, wz, fmaf(wx, wx, wy * wy));
    const float tau = trace / 3.0f;
    float deviator = 0.0f;
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        float d = 0.5f * (raw1[3 * a + b] + raw1[3 * b + a]);
        if (a == b) d -= tau;
        deviator = fmaf(d, d, deviator);
      }
    }
    row_at(spin_block_offset(C, L, kChiral, kSpinMomentDeviator) + c) = deviator;
  }
  if (L >= 2) {
    row_at(spin_block_offset(C, L, kChiral, kSpinAngularNorm2) + c) =
        sum_of_squares(density_components + 12 * C + 15 * c, 15);
  }
  if (L >= 3) {
    row_at(spin_block_offset(C, L, kChiral, kSpinAngularNorm3) + c) =
        sum_of_squares(density_components + 27 * C + 21 * c, 21);
  }
  if (L >= 4) {
    row_at(spin_block_offset(C, L, kChiral, kSpinAngularNorm4) + c) =
        sum_of_squares(density_components + 48 * C + 27 * c, 27);
  }
  // geom: xx, xy, xz, yy, yz, zz
  const float diagonal = fmaf(geom[5] * siz, siz, fmaf(geom[0] * six, six, (geom[3] * siy) * siy));
  const float off_diagonal = fmaf(geom[4] * siy, siz, fmaf(geom[1] * six, siy, (geom[2] * six) * siz));
  row_at(spin_block_offset(C, L, kChiral, kSpinQuadrupoleCoupling) + c) = fmaf(2.0f, off_diagonal, diagonal);
  row_at(spin_block_offset(C, L, kChiral, kSpinDensityDot) + c) =
      fmaf(rho[2], rho_dot[2], fmaf(rho[1], rho_dot[1], fmaf(rho[0], rho_dot[0], 0.0f)));
  if (L >= 1) {
    float moment_dot = 0.0f;
    for (int k = 0; k < 9; ++k) moment_dot = fmaf(raw1[k], raw1_dot[k], moment_dot);
    row_at(spin_block_offset(C, L, kChiral, kSpinMomentDot) + c) = moment_dot;
  }
}

// The chirality coupling table (see spin_onsite_math.h).
__constant__ unsigned short kSpinChiralQohReducedPacked[50] = QVL_SPIN_CHIRAL_QOH_PACKED;
__constant__ float kSpinChiralQohReducedCoeff[50] = QVL_SPIN_CHIRAL_QOH_COEFF;

// One thread per (atom, channel): the chiral block of the spin rows from the
// caches of the core kernel, and the chirality pseudoscalar of channels
// below min(C, 2) into spin_chiral_chirals.
template <int C>
__global__ void build_spin_chiral_descriptors_f32(int atom_count, int atom_capacity, int spin_block_start,
                                                  SpinCoreLayout layout, const double* spins_soa3,
                                                  const float* spin_density_geom, const float* spin_density_raw1,
                                                  const float* spin_chiral_polar,
                                                  const float* spin_chiral_octupoles_raw,
                                                  const float* spin_chiral_hexadecapoles_raw,
                                                  float* spin_chiral_chirals, float* descriptors) {
  constexpr int kChiralChannels = C < 2 ? C : 2;
  const std::uint64_t g = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (g >= static_cast<std::uint64_t>(atom_count) * C) return;
  const int i = static_cast<int>(g / C);
  const int c = static_cast<int>(g % C);
  const std::size_t cap = static_cast<std::size_t>(atom_capacity);
  const std::size_t channel = static_cast<std::size_t>(i) * C + c;
  const float* gq = spin_density_geom + channel * 6;  // xx, xy, xz, yy, yz, zz
  const float* pv = spin_chiral_polar + channel * 3;
  const float* ov = spin_chiral_octupoles_raw + channel * 7;
  const float g_xx = gq[0], g_xy = gq[1], g_xz = gq[2], g_yy = gq[3], g_yz = gq[4], g_zz = gq[5];
  const float px = pv[0], py = pv[1], pz = pv[2];
  float o[7];
  for (int k = 0; k < 7; ++k) o[k] = ov[k];

  float chi = 0.0f;
  if (c < kChiralChannels) {
    const float q[5] = {g_xx - g_zz, -g_yz, 0.5f * g_xz, g_xy, g_xx - g_yy};
    float h[9];
    const float* hv = spin_chiral_hexadecapoles_raw + (static_cast<std::size_t>(i) * kChiralChannels + c) * 9;
    for (int k = 0; k < 9; ++k) h[k] = hv[k];
    for (int e = 0; e < 50; ++e) {
      const unsigned packed = kSpinChiralQohReducedPacked[e];
      chi = fmaf((kSpinChiralQohReducedCoeff[e] * q[(packed >> 8) & 0xFu]) * o[(packed >> 4) & 0xFu],
                 h[packed & 0xFu], chi);
    }
    spin_chiral_chirals[static_cast<std::size_t>(i) * kChiralChannels + c] = chi;
  }

  const float sx = static_cast<float>(spins_soa3[i]);
  const float sy = static_cast<float>(spins_soa3[i + cap]);
  const float sz = static_cast<float>(spins_soa3[i + 2 * cap]);
  const float* mv = spin_density_raw1 + channel * 9;
  float mm[9];
  for (int k = 0; k < 9; ++k) mm[k] = mv[k];

  const std::size_t first = static_cast<std::size_t>(spin_block_start) + layout.block_offsets[kSpinChiralBlock];
  const auto row_at = [&](int row) -> float& { return descriptors[(first + row) * cap + i]; };

  if (c < kChiralChannels) {
    const float mx = mm[5] - mm[7];
    const float my = mm[6] - mm[2];
    const float mz = mm[1] - mm[3];
    row_at(c) = -(chi * fmaf(mz, sz, fmaf(mx, sx, my * sy)));
  }

  // Polar row: P . (tr(M) s - M^T s).
  const float trace = (mm[0] + mm[4]) + mm[8];
  const float s[3] = {sx, sy, sz};
  const float p[3] = {px, py, pz};
  float polar = 0.0f;
  for (int b = 0; b < 3; ++b) {
    const float n_b = fmaf(mm[6 + b], sz, fmaf(mm[b], sx, mm[3 + b] * sy));
    polar = fmaf(p[b], __fmul_rn(trace, s[b]) - n_b, polar);  // the product rounded, then n_b subtracted
  }
  row_at(kChiralChannels + c) = polar;

  // Third moment of the bond directions from the polar and octupole sums.
  float tm[3][3][3];
  const float t_xxx = 0.6f * px - 0.6f * o[4] - 0.4f * o[6];
  const float t_yyy = 0.6f * py + 0.4f * o[0] - 0.6f * o[2];
  const float t_zzz = 0.6f * pz + 0.4f * o[1] - 0.6f * o[3];
  const float t_xxy = 0.2f * py - 0.2f * o[0] + 0.8f * o[2];
  const float t_xxz = 0.2f * pz - 0.2f * o[1] + 0.8f * o[3];
  const float t_xyy = 0.2f * px + 0.8f * o[4] + 0.2f * o[6];
  const float t_yyz = 0.2f * pz - 0.2f * o[1] - 0.2f * o[3];
  const float t_xzz = 0.2f * px - 0.2f * o[4] + 0.2f * o[6];
  const float t_yzz = 0.2f * py - 0.2f * o[0] - 0.2f * o[2];
  const float t_xyz = o[5];
  const auto set_symmetric = [&](int a, int b, int d, float v) {
    tm[a][b][d] = v;
    tm[a][d][b] = v;
    tm[b][a][d] = v;
    tm[b][d][a] = v;
    tm[d][a][b] = v;
    tm[d][b][a] = v;
  };
  set_symmetric(0, 0, 0, t_xxx);
  set_symmetric(1, 1, 1, t_yyy);
  set_symmetric(2, 2, 2, t_zzz);
  set_symmetric(0, 0, 1, t_xxy);
  set_symmetric(0, 0, 2, t_xxz);
  set_symmetric(0, 1, 1, t_xyy);
  set_symmetric(1, 1, 2, t_yyz);
  set_symmetric(0, 2, 2, t_xzz);
  set_symmetric(1, 2, 2, t_yzz);
  set_symmetric(0, 1, 2, t_xyz);
  const float gm[3][3] = {{g_xx, g_xy, g_xz}, {g_xy, g_yy, g_yz}, {g_xz, g_yz, g_zz}};

  // K_ab = curl of X^(b) = T^(b) G, K_ab = sum eps_acd X^(b)_cd.
  float k[3][3];
  for (int b = 0; b < 3; ++b) {
    float x[3][3];
    for (int r = 0; r < 3; ++r) {
      for (int col = 0; col < 3; ++col) {
        x[r][col] = tm[b][r][0] * gm[0][col] + tm[b][r][1] * gm[1][col] + tm[b][r][2] * gm[2][col];
      }
    }
    k[0][b] = x[1][2] - x[2][1];
    k[1][b] = x[2][0] - x[0][2];
    k[2][b] = x[0][1] - x[1][0];
  }
  float tensor = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float* ma = mm + 3 * a;
    // s x M_a, each product rounded before the subtraction.
    const float v[3] = {__fmul_rn(sy, ma[2]) - __fmul_rn(sz, ma[1]), __fmul_rn(sz, ma[0]) - __fmul_rn(sx, ma[2]),
                        __fmul_rn(sx, ma[1]) - __fmul_rn(sy, ma[0])};
    for (int b = 0; b < 3; ++b) {
      const float k_sym = (k[a][b] + k[b][a]) * 0.5f;
      tensor = fmaf(k_sym, v[b], tensor);
    }
  }
  row_at(kChiralChannels + C + c) = tensor;
}

// ---- variant dispatch

template <int C, int L, bool kChiral>
void launch_spin_descriptor_core(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                 const DeviceModelView& m, const DeviceWorkspaceView& w) {
  device::launch(&build_spin_descriptor_core_streaming<C, L, kChiral>, dim3(atom_count), dim3(kSpinThreads), 0,
                 cudaStream_t{}, atom_count, static_cast<int>(w.atom_capacity),
                 protocol.structural_descriptor_dim, protocol.num_types, protocol.spin_basis_size,
                 static_cast<float>(protocol.spin_cutoff), box, static_cast<const std::int32_t*>(w.types),
                 static_cast<const double*>(w.positions_soa3), static_cast<const double*>(w.spins_soa3),
                 static_cast<const std::int32_t*>(w.nn_radial),
                 static_cast<const std::int32_t*>(w.nl_radial_slot_major), m.descriptor_coefficients,
                 static_cast<int>(protocol.structural_coefficient_count), w.spin_density_rho0, w.spin_density_raw1,
                 w.spin_density_angular2, w.spin_density_angular3, w.spin_density_angular4, w.spin_density_geom,
                 w.spin_density_rho0_dot, w.spin_density_raw1_dot, w.spin_chiral_polar, w.spin_chiral_octupoles_raw,
                 w.spin_chiral_hexadecapoles_raw, w.descriptors);
}

template <int C, int L>
void launch_spin_descriptor_shape(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                  const DeviceModelView& m, const DeviceWorkspaceView& w,
                                  const SpinCoreLayout& layout) {
  if (protocol.spin_chiral == 0) {
    launch_spin_descriptor_core<C, L, false>(protocol, atom_count, box, m, w);
    return;
  }
  launch_spin_descriptor_core<C, L, true>(protocol, atom_count, box, m, w);
  const std::uint64_t grid = (static_cast<std::uint64_t>(atom_count) * C + kSpinThreads - 1) / kSpinThreads;
  device::launch(&build_spin_chiral_descriptors_f32<C>, dim3(static_cast<unsigned>(grid)), dim3(kSpinThreads), 0,
                 cudaStream_t{},
                 atom_count, static_cast<int>(w.atom_capacity), protocol.structural_descriptor_dim, layout,
                 static_cast<const double*>(w.spins_soa3), static_cast<const float*>(w.spin_density_geom),
                 static_cast<const float*>(w.spin_density_raw1), static_cast<const float*>(w.spin_chiral_polar),
                 static_cast<const float*>(w.spin_chiral_octupoles_raw),
                 static_cast<const float*>(w.spin_chiral_hexadecapoles_raw), w.spin_chiral_chirals, w.descriptors);
}

template <int C>
void launch_spin_descriptor_lmax(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                 const DeviceModelView& m, const DeviceWorkspaceView& w,
                                 const SpinCoreLayout& layout) {
  switch (protocol.spin_l_max) {
    case 0: launch_spin_descriptor_shape<C, 0>(protocol, atom_count, box, m, w, layout); return;
    case 1: launch_spin_descriptor_shape<C, 1>(protocol, atom_count, box, m, w, layout); return;
    case 2: launch_spin_descriptor_shape<C, 2>(protocol, atom_count, box, m, w, layout); return;
    case 3: launch_spin_descriptor_shape<C, 3>(protocol, atom_count, box, m, w, layout); return;
    case 4: launch_spin_descriptor_shape<C, 4>(protocol, atom_count, box, m, w, layout); return;
    default: throw std::runtime_error("CUDA spin core supports l_max from 0 to 4");
  }
}

void launch_spin_descriptors(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                             const DeviceModelView& m, const DeviceWorkspaceView& w, const SpinCoreLayout& layout) {
  switch (protocol.spin_compress) {
    case 1: launch_spin_descriptor_lmax<1>(protocol, atom_count, box, m, w, layout); return;
    case 2: launch_spin_descriptor_lmax<2>(protocol, atom_count, box, m, w, layout); return;
    case 3: launch_spin_descriptor_lmax<3>(protocol, atom_count, box, m, w, layout); return;
    case 4: launch_spin_descriptor_lmax<4>(protocol, atom_count, box, m, w, layout); return;
    default: throw std::runtime_error("CUDA spin core supports 1 to 4 channels");
  }
}

}  // namespace

void build_spin_descriptors_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                      const DeviceModel& model, DeviceWorkspace& workspace) {
  const int c = protocol.spin_compress;
  const int l = protocol.spin_l_max;
  const bool chiral = protocol.spin_chiral != 0;
  require(protocol.spin_mode != 0, "spin descriptor requires spin model");
  require(spin_core_shape_supported(protocol), kSpinCoreShapeMessage);
  require(protocol.spin_descriptor_dim > 0, "spin descriptor dimension must be positive");
  require(protocol.spin_descriptor_dim <= 96, "spin descriptor kernel supports spin descriptor dim <= 96");
  require(static_cast<std::uint32_t>(c - 1) < 4u, "spin descriptor kernel supports spin_compress <= 4");
  require(static_cast<std::uint32_t>(protocol.spin_basis_size) <= 7u,
          "spin descriptor kernel supports spin_basis_size + 1 <= 8");
  require(static_cast<std::uint32_t>(l) <= 4u, "spin descriptor kernel supports spin_l_max <= 4");
  require(all_active(protocol.spin_dof_types, protocol.num_types) &&
              all_active(protocol.spin_env_types, protocol.num_types),
          "CUDA spin path currently requires all types active for spin dof/env");

  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  const SpinCoreLayout layout = make_spin_core_layout(protocol);
  require(layout.total_dim == protocol.spin_descriptor_dim, "spin descriptor layout does not match model protocol");
  require(w.atom_capacity >= static_cast<std::uint64_t>(static_cast<std::int64_t>(atom_count)),
          "atom_count exceeds workspace atom capacity");

  require(w.types != nullptr, "workspace missing types");
  require(w.positions_soa3 != nullptr, "workspace missing positions");
  require(w.spins_soa3 != nullptr, "workspace missing spins");
  require(w.nn_radial != nullptr, "workspace missing radial neighbor counts");
  require(w.nl_radial_slot_major != nullptr, "workspace missing radial neighbors");
  require(w.descriptors != nullptr, "workspace missing descriptors");
  require(w.spin_density_rho0 != nullptr, "workspace missing spin density rho0");
  require(w.spin_density_raw1 != nullptr, "workspace missing spin density raw1");
  if (l >= 2) require(w.spin_density_angular2 != nullptr, "workspace missing spin density angular2");
  if (l >= 3) require(w.spin_density_angular3 != nullptr, "workspace missing spin density angular3");
  if (l >= 4) require(w.spin_density_angular4 != nullptr, "workspace missing spin density angular4");
  require(w.spin_density_geom != nullptr, "workspace missing spin density geom");
  require(w.spin_density_rho0_dot != nullptr, "workspace missing spin density rho0 dot");
  require(w.spin_density_raw1_dot != nullptr, "workspace missing spin density raw1 dot");
  if (chiral) {
    require(w.spin_chiral_polar != nullptr, "workspace missing spin chiral polar");
    require(w.spin_chiral_octupoles_raw != nullptr, "workspace missing spin chiral octupoles raw");
    require(w.spin_chiral_hexadecapoles_raw != nullptr, "workspace missing spin chiral hexadecapoles raw");
    require(w.spin_chiral_chirals != nullptr, "workspace missing spin chiral chirals");
  }
  require(m.descriptor_coefficients != nullptr, "model missing descriptor coefficients");
  require(m.descriptor_coefficients_count >= protocol.descriptor_parameter_count,
          "model descriptor coefficient buffer is too small");

  if (atom_count > 0) launch_spin_descriptors(protocol, atom_count, box, m, w, layout);
  check_cuda(cudaGetLastError(), "build spin descriptors kernel launch failed");
}

}  // namespace quorvel::cuda_backend
