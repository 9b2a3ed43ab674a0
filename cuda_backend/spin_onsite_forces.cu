// Spin force stage: the on-site magnetic force kernel, the spin density force
// kernel (pair rows, densities and every derived row of the spin block), the
// chiral force kernel, their variant dispatch and the host entry.
//
// The density kernel differentiates the centre's energy through its spin
// rows. With phi[row] the network's derivative of the centre energy with
// respect to a spin row, the derived rows are functions of the centre's
// density sums (rho, rho_dot, M, M_dot, A^l, G; see spin_onsite.h). Their
// adjoints ("gradient table") are formed once per centre; a neighbour j then
// enters the centre energy, linearised, through
//   Phi = sum_c w_c(r) beta_c(u, s_i, s_j)
// and the kernel adds dPhi/dx_j, dPhi/ds_j to the neighbour and the opposite
// pair force and dPhi/ds_i to the centre.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_runtime.cuh"
#include "cuda_backend/event_timer.h"
#include "cuda_backend/model_type.cuh"
#include "cuda_backend/minimum_image.cuh"
#include "cuda_backend/spin_onsite.h"
#include "cuda_backend/spin_onsite_math.h"

namespace quorvel::cuda_backend {
namespace {

namespace sm = spin_math;

constexpr int kOnsiteThreads = 128;
constexpr int kDensityAtomsPerBlock = 4;
constexpr int kDensityLanes = 8;
constexpr unsigned kFullMask = 0xffffffffu;

// ---------------------------------------------------------------------------
// On-site phase.

__global__ void accumulate_spin_onsite_mforces(int atom_count, int atom_capacity, int spin_block_start,
                                               const double* __restrict__ spins_soa3, const float* __restrict__ fp,
                                               double* mforce_soa3) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= atom_count) return;
  const std::size_t cap = static_cast<std::size_t>(atom_capacity);
  const double sx = __ldg(spins_soa3 + i);
  const double sy = __ldg(spins_soa3 + cap + i);
  const double sz = __ldg(spins_soa3 + 2 * cap + i);
  const double s2 = ::fma(sz, sz, ::fma(sx, sx, sy * sy));
  const double a = static_cast<double>(__ldg(fp + sm::row_offset(spin_block_start, cap, i)));
  const double b = static_cast<double>(__ldg(fp + sm::row_offset(spin_block_start + 1, cap, i)));
  const double g = ::fma(a, 2.0, s2 * (b * 4.0));
  mforce_soa3[i] = mforce_soa3[i] - sx * g;
  mforce_soa3[cap + i] = mforce_soa3[cap + i] - sy * g;
  mforce_soa3[2 * cap + i] = mforce_soa3[2 * cap + i] - sz * g;
}

// Channel weights and their r-derivatives for spin_basis_size 3 (four basis
// functions), the generic function's formulas written out without local
// arrays: f_k = (T_k(t) + 1) / 2 fc, df_k/dr = fc g k U_{k-1}(t) + (T_k + 1) / 2
// dfc/dr with g = dt/dr / 2.
template <int C>
__device__ inline void evaluate_spin_edge_weights_basis4_with_derivative_f32(
    float cutoff, float r, int num_types, int pair, const float* __restrict__ coefficients,
    int spin_coefficient_start, float* channel_weights, float* channel_weight_derivatives) {
  const float q = 1.0f / cutoff;
  const float x = q * r;
  const float fc = sm::rounded_product(0.5f, cosf(sm::kPi * x)) + 0.5f;
  const float dfc = sm::kMinusHalfPi * sinf(sm::kPi * x) * q;
  const float xm1 = x - 1.0f;
  const float t = fmaf(xm1, 2.0f * xm1, -1.0f);
  const float g = q * (2.0f * xm1);
  const float t2 = sm::rounded_product(2.0f * t, t) - 1.0f;
  const float t3 = sm::rounded_product(2.0f * t, t2) - t;
  const float u1 = 2.0f * t;
  const float u2 = sm::rounded_product(2.0f * t, u1) - 1.0f;
  const float f[4] = {fc, 0.5f * (t + 1.0f) * fc, 0.5f * (t2 + 1.0f) * fc, 0.5f * (t3 + 1.0f) * fc};
  const float df[4] = {dfc, sm::rounded_product(g, fc) + sm::rounded_product(0.5f * (t + 1.0f), dfc),
                       sm::rounded_product(fc, g * 2.0f * u1) + sm::rounded_product(0.5f * (t2 + 1.0f), dfc),
                       sm::rounded_product(fc, g * 3.0f * u2) + sm::rounded_product(0.5f * (t3 + 1.0f), dfc)};
  const long long stride = static_cast<long long>(num_types) * num_types;
  const float* base = coefficients + spin_coefficient_start + pair;
  for (int c = 0; c < C; ++c) {
    float w = 0.0f;
    float dw = 0.0f;
    for (int k = 0; k < 4; ++k) {
      const float coefficient = __ldg(base + static_cast<long long>(4 * c + k) * stride);
      w = fmaf(f[k], coefficient, w);
      dw = fmaf(df[k], coefficient, dw);
    }
    channel_weights[c] = w;
    channel_weight_derivatives[c] = dw;
  }
}

// Minimum-image displacement from the centre (xi, yi, zi) to atom j, formed
// in double and rounded to single precision, as its length and direction
// (direction zero for coincident atoms).
struct SpinPairGeometry {
  float r;
  float u[3];
};

__device__ inline SpinPairGeometry spin_pair_geometry(const double* positions_soa3, std::size_t cap, double xi,
                                                      double yi, double zi, int j, const SimulationBox& box) {
  double ddx = positions_soa3[j] - xi;
  double ddy = positions_soa3[cap + j] - yi;
  double ddz = positions_soa3[2 * cap + j] - zi;
  apply_minimum_image(box, ddx, ddy, ddz);
  const float dx = static_cast<float>(ddx);
  const float dy = static_cast<float>(ddy);
  const float dz = static_cast<float>(ddz);
  SpinPairGeometry pair;
  pair.r = sqrtf(fmaf(dz, dz, fmaf(dy, dy, dx * dx)));
  const float inverse_r = pair.r > 0.0f ? 1.0f / pair.r : 0.0f;
  pair.u[0] = dx * inverse_r;
  pair.u[1] = dy * inverse_r;
  pair.u[2] = dz * inverse_r;
  return pair;
}

// Weights of a pair for any spin_basis_size; 3 takes the inline form.
template <int C>
__device__ inline void spin_pair_weights(int basis_size, float cutoff, float r, int num_types, int pair,
                                         const float* __restrict__ coefficients, int spin_coefficient_start,
                                         float* w, float* dw) {
  if (basis_size == 3) {
    evaluate_spin_edge_weights_basis4_with_derivative_f32<C>(cutoff, r, num_types, pair, coefficients,
                                                             spin_coefficient_start, w, dw);
  } else {
    sm::evaluate_spin_edge_weights_generic_f32<C, true>(basis_size, cutoff, r, num_types, pair, coefficients,
                                                         spin_coefficient_start, w, dw);
  }
}

// ---------------------------------------------------------------------------
// Gradients of the real spherical harmonics of spin_onsite_math.h, taken as
// polynomials in independent x, y, z (the pair force keeps only the part
// tangential to the unit sphere). grad[3m + a] = dY_m / du_a.

__host__ __device__ inline void harmonic_gradients_order2(float x, float y, float z, float* grad) {
  const float k1 = 1.09254837f;
  const float k0 = 0.31539157f;
  const float k2 = 0.546274185f;
  const float g[15] = {k1 * y,         k1 * x,          0.0f,          //
                       0.0f,           k1 * z,          k1 * y,        //
                       -2.0f * k0 * x, -2.0f * k0 * y,  4.0f * k0 * z,  //
                       k1 * z,         0.0f,            k1 * x,        //
                       2.0f * k2 * x,  -2.0f * k2 * y,  0.0f};
  for (int k = 0; k < 15; ++k) grad[k] = g[k];
}

__host__ __device__ inline void harmonic_gradients_order3(float x, float y, float z, float* grad) {
  const float a3 = 0.590043604f;
  const float b3 = 2.89061141f;
  const float c3 = 0.457045794f;
  const float d3 = 0.373176336f;
  const float e3 = 1.44530571f;
  const float x2 = x * x;
  const float y2 = y * y;
  const float z2 = z * z;
  const float g[21] = {6.0f * a3 * x * y,        a3 * (3.0f * x2 - 3.0f * y2),      0.0f,
                       b3 * y * z,               b3 * x * z,                        b3 * x * y,
                       -2.0f * c3 * x * y,       c3 * (4.0f * z2 - x2 - 3.0f * y2), 8.0f * c3 * y * z,
                       -6.0f * d3 * x * z,       -6.0f * d3 * y * z,                d3 * (6.0f * z2 - 3.0f * x2 - 3.0f * y2),
                       c3 * (4.0f * z2 - 3.0f * x2 - y2), -2.0f * c3 * x * y,       8.0f * c3 * x * z,
                       2.0f * e3 * x * z,        -2.0f * e3 * y * z,                e3 * (x2 - y2),
                       a3 * (3.0f * x2 - 3.0f * y2), -6.0f * a3 * x * y,            0.0f};
  for (int k = 0; k < 21; ++k) grad[k] = g[k];
}

__host__ __device__ inline void harmonic_gradients_order4(float x, float y, float z, float* grad) {
  const float a4 = 2.50334311f;
  const float b4 = 1.77013087f;
  const float c4 = 0.946174741f;
  const float d4 = 0.669046521f;
  const float e4 = 0.105785541f;
  const float f4 = 0.47308737f;
  const float g4 = 0.625835776f;
  const float x2 = x * x;
  const float y2 = y * y;
  const float z2 = z * z;
  const float s7 = 7.0f * z2 - 1.0f;
  const float t7 = 7.0f * z2 - 3.0f;
  const float g[27] = {a4 * (3.0f * x2 * y - y2 * y),    a4 * (x2 * x - 3.0f * x * y2),    0.0f,
                       6.0f * b4 * x * y * z,            b4 * z * (3.0f * x2 - 3.0f * y2), b4 * y * (3.0f * x2 - y2),
                       c4 * y * s7,                      c4 * x * s7,                      14.0f * c4 * x * y * z,
                       0.0f,                             d4 * z * t7,                      d4 * y * (21.0f * z2 - 3.0f),
                       0.0f,                             0.0f,                             e4 * z * (140.0f * z2 - 60.0f),
                       d4 * z * t7,                      0.0f,                             d4 * x * (21.0f * z2 - 3.0f),
                       2.0f * f4 * x * s7,               -2.0f * f4 * y * s7,              14.0f * f4 * z * (x2 - y2),
                       b4 * z * (3.0f * x2 - 3.0f * y2), -6.0f * b4 * x * y * z,           b4 * x * (x2 - 3.0f * y2),
                       g4 * (4.0f * x2 * x - 12.0f * x * y2), g4 * (4.0f * y2 * y - 12.0f * x2 * y), 0.0f};
  for (int k = 0; k < 27; ++k) grad[k] = g[k];
}

// Order l harmonics and their gradients; l in 2 .. 4.
template <int Order>
__host__ __device__ inline void harmonics_with_gradients(float x, float y, float z, float* values, float* grad) {
  if (Order == 2) {
    sm::real_spherical_harmonics_order2(x, y, z, values);
    harmonic_gradients_order2(x, y, z, grad);
  } else if (Order == 3) {
    sm::real_spherical_harmonics_order3(x, y, z, values);
    harmonic_gradients_order3(x, y, z, grad);
  } else {
    sm::real_spherical_harmonics_order4(x, y, z, values);
    harmonic_gradients_order4(x, y, z, grad);
  }
}

// Symmetric 3 x 3 entry (a, b) stored as xx, xy, xz, yy, yz, zz.
__host__ __device__ constexpr int symmetric_index(int a, int b) {
  return a <= b ? (a == 0 ? b : (a == 1 ? 2 + b : 5)) : symmetric_index(b, a);
}

// Device order of the virial components: xx, yy, zz, xy, xz, yz, yx, zx, zy.
__host__ __device__ constexpr int virial_row(int k) {
  return k < 3 ? k : (k < 5 ? 0 : (k < 7 ? 1 : 2));
}
__host__ __device__ constexpr int virial_column(int k) {
  return k < 3 ? k : (k == 3 ? 1 : (k == 4 || k == 5 ? 2 : (k == 8 ? 1 : 0)));
}

// Offsets of the gradient table slice of one centre.
template <int C>
struct GradientTable {
  static constexpr int rho = 0;
  static constexpr int moment = 3 * C;
  static constexpr int angular2 = 12 * C;
  static constexpr int angular3 = 27 * C;
  static constexpr int angular4 = 48 * C;
  static constexpr int geom = 75 * C;
  static constexpr int rho_dot = 81 * C;
  static constexpr int moment_dot = 84 * C;
  static constexpr int slice = 93 * C + 1;
};

template <int C, int L>
struct DensityRows {
  static constexpr int spin_dot = 2;
  static constexpr int spin_dot_squared = C + 2;
  static constexpr int neighbor_norm = 2 * C + 2;
  static constexpr int bond_projection = 3 * C + 2;
  static constexpr int density_norm = spin_block_offset(C, L, false, kSpinDensityNorm);
  static constexpr int moment_trace = spin_block_offset(C, L, false, kSpinMomentTrace);
  static constexpr int moment_curl = spin_block_offset(C, L, false, kSpinMomentCurl);
  static constexpr int moment_deviator = spin_block_offset(C, L, false, kSpinMomentDeviator);
  static constexpr int angular_norm2 = spin_block_offset(C, L, false, kSpinAngularNorm2);
  static constexpr int angular_norm3 = spin_block_offset(C, L, false, kSpinAngularNorm3);
  static constexpr int angular_norm4 = spin_block_offset(C, L, false, kSpinAngularNorm4);
  static constexpr int quadrupole = spin_block_offset(C, L, false, kSpinQuadrupoleCoupling);
  static constexpr int density_dot = spin_block_offset(C, L, false, kSpinDensityDot);
  static constexpr int moment_dot = spin_block_offset(C, L, false, kSpinMomentDot);
};

// Adds the angular terms of order `Order` of one channel to the pair sums.
template <int C, int Order>
__device__ inline void add_angular_pair_terms(const float* table_block, int c, float ux, float uy, float uz,
                                              const float* sj, float& beta, float* vec_j, float* vec_u) {
  constexpr int kM = 2 * Order + 1;
  float values[kM];
  float grad[3 * kM];
  harmonics_with_gradients<Order>(ux, uy, uz, values, grad);
  const float* gamma = table_block + c * 3 * kM;
  for (int m = 0; m < kM; ++m) {
    for (int b = 0; b < 3; ++b) {
      const float a_mb = gamma[3 * m + b];
      beta += a_mb * values[m] * sj[b];
      vec_j[b] += a_mb * values[m];
      const float weight = a_mb * sj[b];
      vec_u[0] += weight * grad[3 * m + 0];
      vec_u[1] += weight * grad[3 * m + 1];
      vec_u[2] += weight * grad[3 * m + 2];
    }
  }
}

// ---------------------------------------------------------------------------
// Density phase.

template <int C, int L, int kMode, bool kTransfer, int kAtomsPerBlock, int kLanes>
__global__ void __launch_bounds__(32, 8) accumulate_spin_density_forces_tile_f32(
    int atom_count, int atom_capacity, int spin_block_start, int num_types, int basis_size, float cutoff,
    SimulationBox box, const std::int32_t* __restrict__ types, const double* __restrict__ positions_soa3,
    const double* __restrict__ spins_soa3, const std::int32_t* __restrict__ nn_radial,
    const std::int32_t* __restrict__ nl_radial_slot_major, const float* __restrict__ fp,
    const float* __restrict__ descriptor_coefficients, int spin_coefficient_start,
    const float* __restrict__ spin_density_rho0, const float* __restrict__ spin_density_angular2,
    const float* __restrict__ spin_density_angular3, const float* __restrict__ spin_density_angular4,
    const float* __restrict__ spin_density_geom, const float* __restrict__ spin_density_rho0_dot,
    const float* __restrict__ spin_density_raw1, const float* __restrict__ spin_density_raw1_dot,
    double* force_soa3, double* mforce_soa3, double* virial_soa9, float* per_atom_virial_float_soa9,
    float* spin_transfer_soa9) {
  using Table = GradientTable<C>;
  using Rows = DensityRows<C, L>;
  constexpr bool kCentreVirial = kMode == 1 || kMode == 3;
  __shared__ float gradient_table[kAtomsPerBlock * Table::slice];

  const int tid = static_cast<int>(threadIdx.x);
  const int group = tid / kLanes;
  const int lane = tid % kLanes;
  const int i = kAtomsPerBlock * static_cast<int>(blockIdx.x) + group;
  const bool valid = i < atom_count;
  const std::size_t cap = static_cast<std::size_t>(atom_capacity);
  float* table = gradient_table + group * Table::slice;
  const auto phi = [&](int row) { return __ldg(fp + sm::row_offset(spin_block_start + row, cap, i)); };

  // Step 1: the centre's spin on all lanes of its group.
  double own = 0.0;
  if (valid && lane < 3) own = __ldg(spins_soa3 + lane * cap + i);
  double si[3];
  si[0] = __shfl_sync(kFullMask, own, 0, kLanes);
  si[1] = __shfl_sync(kFullMask, own, 1, kLanes);
  si[2] = __shfl_sync(kFullMask, own, 2, kLanes);
  const double si2 = si[0] * si[0] + si[1] * si[1] + si[2] * si[2];

  // Step 2: adjoints of the centre's density sums.
  double quadrupole_mforce = 0.0;
  if (valid) {
    for (int k = lane; k < 3 * C; k += kLanes) {
      const int c = k / 3;
      const float rho = __ldg(spin_density_rho0 + sm::atom_offset(i, 3 * C) + k);
      const float rho_dot = __ldg(spin_density_rho0_dot + sm::atom_offset(i, 3 * C) + k);
      const float p_dot = phi(Rows::density_dot + c);
      table[Table::rho + k] = 2.0f * phi(Rows::density_norm + c) * rho + p_dot * rho_dot;
      table[Table::rho_dot + k] = p_dot * rho;
    }
    if (L >= 1) {
      for (int k = lane; k < 9 * C; k += kLanes) {
        const int c = k / 9;
        const int a = (k % 9) / 3;
        const int b = k % 3;
        const float* m = spin_density_raw1 + sm::atom_offset(i, 9 * C) + 9 * c;
        const float m_ab = __ldg(m + 3 * a + b);
        const float m_ba = __ldg(m + 3 * b + a);
        const float trace = (__ldg(m) + __ldg(m + 4)) + __ldg(m + 8);
        const float sym = 0.5f * (m_ab + m_ba);
        float deviator;
        float extra;
        if (a == b) {
          deviator = sym + trace / -3.0f;
          extra = 2.0f * phi(Rows::moment_trace + c) * trace;
        } else {
          deviator = sym;
          extra = 2.0f * phi(Rows::moment_curl + c) * (m_ab - m_ba);
        }
        const float p_dot = phi(Rows::moment_dot + c);
        const float m_dot = __ldg(spin_density_raw1_dot + sm::atom_offset(i, 9 * C) + k);
        table[Table::moment + k] = 2.0f * phi(Rows::moment_deviator + c) * deviator + extra + p_dot * m_dot;
        table[Table::moment_dot + k] = p_dot * m_ab;
      }
    }
    if (L >= 2) {
      for (int k = lane; k < 15 * C; k += kLanes) {
        table[Table::angular2 + k] = 2.0f * phi(Rows::angular_norm2 + k / 15) *
                                     __ldg(spin_density_angular2 + sm::atom_offset(i, 15 * C) + k);
      }
    }
    if (L >= 3) {
      for (int k = lane; k < 21 * C; k += kLanes) {
        table[Table::angular3 + k] = 2.0f * phi(Rows::angular_norm3 + k / 21) *
                                     __ldg(spin_density_angular3 + sm::atom_offset(i, 21 * C) + k);
      }
    }
    if (L >= 4) {
      for (int k = lane; k < 27 * C; k += kLanes) {
        table[Table::angular4 + k] = 2.0f * phi(Rows::angular_norm4 + k / 27) *
                                     __ldg(spin_density_angular4 + sm::atom_offset(i, 27 * C) + k);
      }
    }
    constexpr int kPairA[6] = {0, 0, 0, 1, 1, 2};
    constexpr int kPairB[6] = {0, 1, 2, 1, 2, 2};
    for (int k = lane; k < 6 * C; k += kLanes) {
      const int q = k % 6;
      double quadrupole = __dmul_rn(si[kPairA[q]], si[kPairB[q]]);  // rounded, then the trace removed
      if (kPairA[q] == kPairB[q]) quadrupole -= si2 / 3.0;
      table[Table::geom + k] = static_cast<float>(quadrupole * static_cast<double>(phi(Rows::quadrupole + k / 6)));
    }
    // Step 3: magnetic force of the quadrupole coupling rows s_i^T G_c s_i.
    if (lane < 3) {
      const int a = lane;
      for (int c = 0; c < C; ++c) {
        const float* g = spin_density_geom + sm::atom_offset(i, 6 * C) + 6 * c;
        double sum = 0.0;
        for (int b = 0; b < 3; ++b) sum += 2.0 * static_cast<double>(__ldg(g + symmetric_index(a, b))) * si[b];
        quadrupole_mforce -= static_cast<double>(phi(Rows::quadrupole + c)) * sum;
      }
    }
  }

  // Step 4.
  __syncwarp();

  // Step 5: neighbours of the centre, kLanes at a time.
  float phi_pair[4][C];
  double xi = 0.0, yi = 0.0, zi = 0.0;
  int ti = -1;
  const int count = valid ? nn_radial[i] : 0;
  if (valid) {
    for (int c = 0; c < C; ++c) {
      phi_pair[0][c] = phi(Rows::spin_dot + c);
      phi_pair[1][c] = phi(Rows::spin_dot_squared + c);
      phi_pair[2][c] = phi(Rows::neighbor_norm + c);
      phi_pair[3][c] = phi(Rows::bond_projection + c);
    }
    xi = positions_soa3[i];
    yi = positions_soa3[cap + i];
    zi = positions_soa3[2 * cap + i];
    ti = types[i];
  }
  const float sif[3] = {static_cast<float>(si[0]), static_cast<float>(si[1]), static_cast<float>(si[2])};
  float acc_force[3] = {0.0f, 0.0f, 0.0f};
  float acc_mforce[3] = {0.0f, 0.0f, 0.0f};
  float acc_virial[9] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

  for (int slot = lane; slot < count; slot += kLanes) {
    const int j = nl_radial_slot_major[sm::row_offset(slot, cap, i)];
    const SpinPairGeometry pair = spin_pair_geometry(positions_soa3, cap, xi, yi, zi, j, box);
    const float r = pair.r;
    const float* u = pair.u;
    // The pairs the descriptor stage counted: inside the spin cutoff, not
    // coincident, both types with coefficients.
    const int tj = types[j];
    const bool types_valid = is_model_type(ti, num_types) && is_model_type(tj, num_types);
    if (!(r < cutoff) || r <= sm::kMinDistance || !types_valid) continue;

    float w[C];
    float dw[C];
    spin_pair_weights<C>(basis_size, cutoff, r, num_types, ti * num_types + tj, descriptor_coefficients,
                         spin_coefficient_start, w, dw);
    const float sj[3] = {static_cast<float>(__ldg(spins_soa3 + j)), static_cast<float>(__ldg(spins_soa3 + cap + j)),
                         static_cast<float>(__ldg(spins_soa3 + 2 * cap + j))};
    const float sigma = sif[0] * sj[0] + sif[1] * sj[1] + sif[2] * sj[2];
    const float nu = sj[0] * sj[0] + sj[1] * sj[1] + sj[2] * sj[2];
    const float pi = u[0] * sif[0] + u[1] * sif[1] + u[2] * sif[2];
    const float pj = u[0] * sj[0] + u[1] * sj[1] + u[2] * sj[2];

    float d_sj[3] = {0.0f, 0.0f, 0.0f};
    float d_si[3] = {0.0f, 0.0f, 0.0f};
    float d_u[3] = {0.0f, 0.0f, 0.0f};
    float radial = 0.0f;
    for (int c = 0; c < C; ++c) {
      const float p_dot = phi_pair[0][c];
      const float p_dot2 = phi_pair[1][c];
      const float p_norm = phi_pair[2][c];
      const float p_bond = phi_pair[3][c];
      float beta = p_dot * sigma + p_dot2 * sigma * sigma + p_norm * nu + p_bond * pi * pj;
      float vec_j[3];
      float vec_i[3];
      float vec_u[3];
      // Coefficient of sigma in the density-dot and moment-dot terms.
      float sigma_terms = 0.0f;
      for (int b = 0; b < 3; ++b) {
        const float g_rho = table[Table::rho + 3 * c + b];
        const float g_rho_dot = table[Table::rho_dot + 3 * c + b];
        beta += g_rho * sj[b];
        sigma_terms += g_rho_dot * sj[b];
        vec_j[b] = p_dot * sif[b] + 2.0f * p_dot2 * sigma * sif[b] + 2.0f * p_norm * sj[b] + p_bond * pi * u[b] +
                   g_rho + sigma * g_rho_dot;
        vec_i[b] = p_dot * sj[b] + 2.0f * p_dot2 * sigma * sj[b] + p_bond * pj * u[b];
        vec_u[b] = p_bond * (sif[b] * pj + pi * sj[b]);
      }
      if (L >= 1) {
        for (int a = 0; a < 3; ++a) {
          for (int b = 0; b < 3; ++b) {
            const float g_m = table[Table::moment + 9 * c + 3 * a + b];
            const float g_m_dot = table[Table::moment_dot + 9 * c + 3 * a + b];
            const float combined = g_m + sigma * g_m_dot;
            beta += g_m * u[a] * sj[b];
            sigma_terms += g_m_dot * u[a] * sj[b];
            vec_j[b] += combined * u[a];
            vec_u[a] += combined * sj[b];
          }
        }
      }
      if (L >= 2) add_angular_pair_terms<C, 2>(table + Table::angular2, c, u[0], u[1], u[2], sj, beta, vec_j, vec_u);
      if (L >= 3) add_angular_pair_terms<C, 3>(table + Table::angular3, c, u[0], u[1], u[2], sj, beta, vec_j, vec_u);
      if (L >= 4) add_angular_pair_terms<C, 4>(table + Table::angular4, c, u[0], u[1], u[2], sj, beta, vec_j, vec_u);
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
          const float g_geom = table[Table::geom + 6 * c + symmetric_index(a, b)];
          beta += g_geom * u[a] * u[b];
          vec_u[a] += 2.0f * g_geom * u[b];
        }
      }
      beta += sigma * sigma_terms;
      for (int b = 0; b < 3; ++b) {
        vec_j[b] += sif[b] * sigma_terms;
        vec_i[b] += sj[b] * sigma_terms;
        d_sj[b] += w[c] * vec_j[b];
        d_si[b] += w[c] * vec_i[b];
        d_u[b] += w[c] * vec_u[b];
      }
      radial += beta * dw[c];
    }

    const float gamma = u[0] * d_u[0] + u[1] * d_u[1] + u[2] * d_u[2];
    float f[3];
    for (int a = 0; a < 3; ++a) f[a] = radial * u[a] + (d_u[a] - gamma * u[a]) / r;

    for (int a = 0; a < 3; ++a) {
      atomicAdd(force_soa3 + a * cap + j, static_cast<double>(-f[a]));
      atomicAdd(mforce_soa3 + a * cap + j, static_cast<double>(-d_sj[a]));
    }
    const float d[3] = {r * u[0], r * u[1], r * u[2]};
    if (kTransfer) {
      for (int k = 0; k < 9; ++k) atomicAdd(spin_transfer_soa9 + k * cap + j, -d[k / 3] * d_sj[k % 3]);
    }
    if (kMode != 0) {
      for (int k = 0; k < 9; ++k) {
        const float v = -d[virial_row(k)] * f[virial_column(k)];
        if (kCentreVirial) acc_virial[k] += v;
        if (kMode == 2) atomicAdd(virial_soa9 + k * cap + j, static_cast<double>(v));
        if (kMode == 3) atomicAdd(per_atom_virial_float_soa9 + k * cap + j, v);
      }
    }
    for (int a = 0; a < 3; ++a) {
      acc_force[a] += f[a];
      acc_mforce[a] -= d_si[a];
    }
  }

  // Step 6: the centre's sums.
  for (int offset = kLanes / 2; offset > 0; offset /= 2) {
    for (int a = 0; a < 3; ++a) {
      acc_force[a] += __shfl_down_sync(kFullMask, acc_force[a], offset, kLanes);
      acc_mforce[a] += __shfl_down_sync(kFullMask, acc_mforce[a], offset, kLanes);
    }
    if (kCentreVirial) {
      for (int k = 0; k < 9; ++k) acc_virial[k] += __shfl_down_sync(kFullMask, acc_virial[k], offset, kLanes);
    }
  }
  double h[3];
  for (int a = 0; a < 3; ++a) h[a] = __shfl_sync(kFullMask, quadrupole_mforce, a, kLanes);
  if (valid && lane == 0) {
    for (int a = 0; a < 3; ++a) {
      atomicAdd(force_soa3 + a * cap + i, static_cast<double>(acc_force[a]));
      atomicAdd(mforce_soa3 + a * cap + i, h[a] + static_cast<double>(acc_mforce[a]));
    }
    if (kCentreVirial) {
      for (int k = 0; k < 9; ++k) virial_soa9[k * cap + i] = virial_soa9[k * cap + i] + static_cast<double>(acc_virial[k]);
    }
  }
}

// ---------------------------------------------------------------------------
// Chiral phase.
//
// Per atom and channel the chiral energy a chi (-(m . s_i)) + b (polar row)
// + t (tensor row) depends on the neighbours through the sums G, M, P, O, H.
// Phase 1 turns it into an adjoint table per channel (derivatives with
// respect to those sums, O and H expanded over their monomials); phase 2
// contracts the table with each neighbour's contribution.

__constant__ unsigned short kChiralForcePacked[50] = QVL_SPIN_CHIRAL_QOH_PACKED;
__constant__ float kChiralForceCoeff[50] = QVL_SPIN_CHIRAL_QOH_COEFF;

constexpr int kChiralAtomsPerBlock = 8;
constexpr int kChiralLanes = 4;

// Adjoint table of one channel.
struct ChiralTableSlots {
  static constexpr int geom = 0;     // 6: stored G components xx, xy, xz, yy, yz, zz
  static constexpr int polar = 6;    // 3
  static constexpr int moment = 9;   // 9: dE/dM_ab at 3a + b
  static constexpr int cubic = 18;   // 10: monomials xxx yyy zzz xxy xxz xyy yyz xzz yzz xyz
  static constexpr int quartic = 28; // 15: xxxx yyyy zzzz xxxy xxxz xyyy yyyz xzzz yzzz xxyy xxzz yyzz xxyz xyyz xyzz
  static constexpr int size = 43;
};

__host__ __device__ inline float integer_power(float v, int n) {
  float p = 1.0f;
  for (int k = 0; k < n; ++k) p *= v;
  return p;
}

// x^p y^q z^r and its gradient.
__host__ __device__ inline void monomial_with_gradient(float x, float y, float z, int p, int q, int r, float& value,
                                                       float* grad) {
  const float xp = integer_power(x, p), yq = integer_power(y, q), zr = integer_power(z, r);
  value = xp * yq * zr;
  grad[0] = p > 0 ? static_cast<float>(p) * integer_power(x, p - 1) * yq * zr : 0.0f;
  grad[1] = q > 0 ? static_cast<float>(q) * xp * integer_power(y, q - 1) * zr : 0.0f;
  grad[2] = r > 0 ? static_cast<float>(r) * xp * yq * integer_power(z, r - 1) : 0.0f;
}

__device__ constexpr int kCubicExponents[10][3] = {{3, 0, 0}, {0, 3, 0}, {0, 0, 3}, {2, 1, 0}, {2, 0, 1},
                                                   {1, 2, 0}, {0, 2, 1}, {1, 0, 2}, {0, 1, 2}, {1, 1, 1}};
__device__ constexpr int kQuarticExponents[15][3] = {{4, 0, 0}, {0, 4, 0}, {0, 0, 4}, {3, 1, 0}, {3, 0, 1},
                                                     {1, 3, 0}, {0, 3, 1}, {1, 0, 3}, {0, 1, 3}, {2, 2, 0},
                                                     {2, 0, 2}, {0, 2, 2}, {2, 1, 1}, {1, 2, 1}, {1, 1, 2}};

// Builds the adjoint table of channel c of atom i and returns dE/ds_i of the
// channel in `spin_gradient`.
template <int C>
__device__ inline void build_chiral_adjoint_table(int i, int c, const float* s, float a_mult, float b_mult,
                                                  float t_mult, const float* __restrict__ geom_cache,
                                                  const float* __restrict__ raw1_cache,
                                                  const float* __restrict__ polar_cache,
                                                  const float* __restrict__ octupole_cache,
                                                  const float* __restrict__ hexadecapole_cache,
                                                  const float* __restrict__ chiral_cache, float* table,
                                                  float* spin_gradient) {
  constexpr int kCh = C < 2 ? C : 2;
  using Slot = ChiralTableSlots;
  const std::size_t channel = sm::atom_offset(i, C) + static_cast<std::size_t>(c);
  float g6[6], mm[9], p[3], o[7], h[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 6; ++k) g6[k] = __ldg(geom_cache + channel * 6 + k);
  for (int k = 0; k < 9; ++k) mm[k] = __ldg(raw1_cache + channel * 9 + k);
  for (int k = 0; k < 3; ++k) p[k] = __ldg(polar_cache + channel * 3 + k);
  for (int k = 0; k < 7; ++k) o[k] = __ldg(octupole_cache + channel * 7 + k);
  float chi = 0.0f;
  if (c < kCh) {
    const std::size_t chiral_channel = sm::atom_offset(i, kCh) + static_cast<std::size_t>(c);
    for (int k = 0; k < 9; ++k) h[k] = __ldg(hexadecapole_cache + chiral_channel * 9 + k);
    chi = __ldg(chiral_cache + chiral_channel);
  }
  const float m[3] = {mm[5] - mm[7], mm[6] - mm[2], mm[1] - mm[3]};
  const float ms = m[0] * s[0] + m[1] * s[1] + m[2] * s[2];
  const float trace = (mm[0] + mm[4]) + mm[8];
  const float ps = p[0] * s[0] + p[1] * s[1] + p[2] * s[2];

  float g_geom[6] = {0, 0, 0, 0, 0, 0};
  float g_polar[3];
  float g_moment[9];
  float g_oct[7] = {0, 0, 0, 0, 0, 0, 0};
  float g_hex[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  float g_spin[3];

  // Pseudoscalar row -chi (m . s): chi through Q, O, H; m through M.
  if (c < kCh) {
    const float q[5] = {g6[0] - g6[5], -g6[4], 0.5f * g6[2], g6[1], g6[0] - g6[3]};
    float g_q[5] = {0, 0, 0, 0, 0};
    const float f = -a_mult * ms;
    for (int e = 0; e < 50; ++e) {
      const unsigned packed = kChiralForcePacked[e];
      const int qi = (packed >> 8) & 0xFu, oi = (packed >> 4) & 0xFu, hi = packed & 0xFu;
      const float fc = f * kChiralForceCoeff[e];
      g_q[qi] += fc * o[oi] * h[hi];
      g_oct[oi] += fc * q[qi] * h[hi];
      g_hex[hi] += fc * q[qi] * o[oi];
    }
    g_geom[0] += g_q[0] + g_q[4];
    g_geom[5] -= g_q[0];
    g_geom[4] -= g_q[1];
    g_geom[2] += 0.5f * g_q[2];
    g_geom[1] += g_q[3];
    g_geom[3] -= g_q[4];
  }
  const float curl = -a_mult * chi;  // dE/dm = curl * s
  for (int k = 0; k < 9; ++k) g_moment[k] = 0.0f;
  g_moment[5] += curl * s[0];
  g_moment[7] -= curl * s[0];
  g_moment[6] += curl * s[1];
  g_moment[2] -= curl * s[1];
  g_moment[1] += curl * s[2];
  g_moment[3] -= curl * s[2];
  for (int k = 0; k < 3; ++k) g_spin[k] = curl * m[k];

  // Polar row P . (tr(M) s - M^T s).
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) g_moment[3 * a + b] += b_mult * ((a == b ? ps : 0.0f) - s[a] * p[b]);
  }
  for (int b = 0; b < 3; ++b) {
    g_polar[b] = b_mult * (trace * s[b] - (s[0] * mm[b] + s[1] * mm[3 + b] + s[2] * mm[6 + b]));
    g_spin[b] += b_mult * (trace * p[b] - (mm[3 * b] * p[0] + mm[3 * b + 1] * p[1] + mm[3 * b + 2] * p[2]));
  }

  // Tensor row sum_ab Kbar_ab (s x M_a)_b, K_ab = eps_acd T_bce G_ed.
  {
    // Unique third moments in monomial order, from P and O.
    const float tu[10] = {0.6f * p[0] - 0.6f * o[4] - 0.4f * o[6], 0.6f * p[1] + 0.4f * o[0] - 0.6f * o[2],
                          0.6f * p[2] + 0.4f * o[1] - 0.6f * o[3], 0.2f * p[1] - 0.2f * o[0] + 0.8f * o[2],
                          0.2f * p[2] - 0.2f * o[1] + 0.8f * o[3], 0.2f * p[0] + 0.8f * o[4] + 0.2f * o[6],
                          0.2f * p[2] - 0.2f * o[1] - 0.2f * o[3], 0.2f * p[0] - 0.2f * o[4] + 0.2f * o[6],
                          0.2f * p[1] - 0.2f * o[0] - 0.2f * o[2], o[5]};
    // Index of the unique component of T_bce.
    const auto unique = [](int b, int c2, int e) {
      const int n[3] = {(b == 0) + (c2 == 0) + (e == 0), (b == 1) + (c2 == 1) + (e == 1),
                        (b == 2) + (c2 == 2) + (e == 2)};
      if (n[0] == 3) return 0;
      if (n[1] == 3) return 1;
      if (n[2] == 3) return 2;
      if (n[0] == 2) return n[1] == 1 ? 3 : 4;
      if (n[1] == 2) return n[0] == 1 ? 5 : 6;
      if (n[2] == 2) return n[0] == 1 ? 7 : 8;
      return 9;
    };
    const int sym[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
    const auto eps = [](int a, int b, int c2) {
      return (a == b || b == c2 || a == c2) ? 0.0f : (((a + 1) % 3 == b) ? 1.0f : -1.0f);
    };
    float k[3][3];
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        float sum = 0.0f;
        for (int c2 = 0; c2 < 3; ++c2) {
          for (int d = 0; d < 3; ++d) {
            const float e_acd = eps(a, c2, d);
            if (e_acd == 0.0f) continue;
            for (int e = 0; e < 3; ++e) sum += e_acd * tu[unique(b, c2, e)] * g6[sym[e][d]];
          }
        }
        k[a][b] = sum;
      }
    }
    float kbar[3][3], v[3][3], w[3][3];
    for (int a = 0; a < 3; ++a) {
      const float* ma = mm + 3 * a;
      v[a][0] = s[1] * ma[2] - s[2] * ma[1];
      v[a][1] = s[2] * ma[0] - s[0] * ma[2];
      v[a][2] = s[0] * ma[1] - s[1] * ma[0];
    }
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        kbar[a][b] = (k[a][b] + k[b][a]) * 0.5f;
        w[a][b] = (v[a][b] + v[b][a]) * 0.5f;
      }
    }
    for (int a = 0; a < 3; ++a) {
      const float* ma = mm + 3 * a;
      const float* kr = kbar[a];
      // dE/ds += t (M_a x Kbar_a); dE/dM_a += t (Kbar_a x s).
      g_spin[0] += t_mult * (ma[1] * kr[2] - ma[2] * kr[1]);
      g_spin[1] += t_mult * (ma[2] * kr[0] - ma[0] * kr[2]);
      g_spin[2] += t_mult * (ma[0] * kr[1] - ma[1] * kr[0]);
      g_moment[3 * a + 0] += t_mult * (kr[1] * s[2] - kr[2] * s[1]);
      g_moment[3 * a + 1] += t_mult * (kr[2] * s[0] - kr[0] * s[2]);
      g_moment[3 * a + 2] += t_mult * (kr[0] * s[1] - kr[1] * s[0]);
    }
    // dK_ab = eps_acd (dT_bce G_ed + T_bce dG_ed), weighted by W_ab.
    float g_unique[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int a = 0; a < 3; ++a) {
      for (int c2 = 0; c2 < 3; ++c2) {
        for (int d = 0; d < 3; ++d) {
          const float e_acd = eps(a, c2, d);
          if (e_acd == 0.0f) continue;
          for (int b = 0; b < 3; ++b) {
            const float weight = t_mult * e_acd * w[a][b];
            for (int e = 0; e < 3; ++e) {
              g_unique[unique(b, c2, e)] += weight * g6[sym[e][d]];
              g_geom[sym[e][d]] += weight * tu[unique(b, c2, e)];
            }
          }
        }
      }
    }
    // Back to P and O.
    g_polar[0] += 0.6f * g_unique[0] + 0.2f * (g_unique[5] + g_unique[7]);
    g_polar[1] += 0.6f * g_unique[1] + 0.2f * (g_unique[3] + g_unique[8]);
    g_polar[2] += 0.6f * g_unique[2] + 0.2f * (g_unique[4] + g_unique[6]);
    g_oct[0] += 0.4f * g_unique[1] - 0.2f * g_unique[3] - 0.2f * g_unique[8];
    g_oct[1] += 0.4f * g_unique[2] - 0.2f * g_unique[4] - 0.2f * g_unique[6];
    g_oct[2] += -0.6f * g_unique[1] + 0.8f * g_unique[3] - 0.2f * g_unique[8];
    g_oct[3] += -0.6f * g_unique[2] + 0.8f * g_unique[4] - 0.2f * g_unique[6];
    g_oct[4] += -0.6f * g_unique[0] + 0.8f * g_unique[5] - 0.2f * g_unique[7];
    g_oct[5] += g_unique[9];
    g_oct[6] += -0.4f * g_unique[0] + 0.2f * g_unique[5] + 0.2f * g_unique[7];
  }

  using S = ChiralTableSlots;
  for (int k = 0; k < 6; ++k) table[S::geom + k] = g_geom[k];
  for (int k = 0; k < 3; ++k) table[S::polar + k] = g_polar[k];
  for (int k = 0; k < 9; ++k) table[S::moment + k] = g_moment[k];
  const float* go = g_oct;
  const float cubic[10] = {-go[6], go[0], go[1], go[2], go[3], go[4], -3.0f * go[1] - go[3], -go[4] + 3.0f * go[6],
                           -3.0f * go[0] - go[2], go[5]};
  for (int k = 0; k < 10; ++k) table[S::cubic + k] = cubic[k];
  const float* gh = g_hex;
  const float seventh = 0.142857149f;
  const float quartic[15] = {-gh[7] + 4.0f * gh[8],
                             2.0f * gh[5] + gh[7] + gh[8],
                             -2.0f * gh[5] + 2.0f * gh[8],
                             gh[1] - 4.0f * gh[3],
                             -gh[0] + 4.0f * gh[2],
                             gh[1] + 3.0f * gh[3],
                             -2.0f * gh[4] + 4.0f * gh[6],
                             -gh[0] - 3.0f * gh[2],
                             -2.0f * gh[4] - 3.0f * gh[6],
                             -12.0f * gh[5] - 9.0f * gh[8],
                             12.0f * gh[5] + 6.0f * gh[7] - 15.0f * gh[8],
                             -6.0f * gh[7] + 3.0f * gh[8],
                             12.0f * gh[4] - 3.0f * gh[6],
                             6.0f * gh[0] - 3.0f * gh[2],
                             -6.0f * gh[1] + 3.0f * gh[3]};
  for (int k = 0; k < 15; ++k) table[S::quartic + k] = c < kCh ? seventh * quartic[k] : 0.0f;
  for (int k = 0; k < 3; ++k) spin_gradient[k] = g_spin[k];
}

template <int C, int kMode, bool kTransfer, int kAtomsPerBlock, int kLanes>
__global__ void __launch_bounds__(32, 8) accumulate_spin_chiral_forces_tile_f32(
    int atom_count, int atom_capacity, int spin_block_start, int num_types, int basis_size, SpinCoreLayout layout,
    float cutoff, SimulationBox box, const std::int32_t* __restrict__ types,
    const double* __restrict__ positions_soa3, const double* __restrict__ spins_soa3,
    const std::int32_t* __restrict__ nn_radial, const std::int32_t* __restrict__ nl_radial_slot_major,
    const float* __restrict__ fp, const float* __restrict__ descriptor_coefficients, int spin_coefficient_start,
    const float* __restrict__ spin_density_geom, const float* __restrict__ spin_density_raw1,
    const float* __restrict__ spin_chiral_polar, const float* __restrict__ spin_chiral_octupoles_raw,
    const float* __restrict__ spin_chiral_hexadecapoles_raw, const float* __restrict__ spin_chiral_chirals,
    double* force_soa3, double* mforce_soa3, double* virial_soa9, float* per_atom_virial_float_soa9,
    float* spin_transfer_soa9) {
  constexpr int kCh = C < 2 ? C : 2;
  constexpr bool kCentreVirial = kMode == 1 || kMode == 3;
  using Slot = ChiralTableSlots;
  __shared__ float tables[kAtomsPerBlock * Slot::size * C];

  const int tid = static_cast<int>(threadIdx.x);
  const int group = tid / kLanes;
  const int lane = tid % kLanes;
  const int i = kAtomsPerBlock * static_cast<int>(blockIdx.x) + group;
  const bool valid = i < atom_count;
  const std::size_t cap = static_cast<std::size_t>(atom_capacity);
  float* table = tables + group * Slot::size * C;

  double own = 0.0;
  if (valid && lane < 3) own = __ldg(spins_soa3 + lane * cap + i);
  const float s[3] = {static_cast<float>(__shfl_sync(kFullMask, own, 0, kLanes)),
                      static_cast<float>(__shfl_sync(kFullMask, own, 1, kLanes)),
                      static_cast<float>(__shfl_sync(kFullMask, own, 2, kLanes))};

  // Phase 1: lane c builds channel c.
  float spin_gradient[3] = {0.0f, 0.0f, 0.0f};
  if (valid && lane < C) {
    const int c = lane;
    const int first = spin_block_start + layout.block_offsets[kSpinChiralBlock];
    const float a_mult = c < kCh ? __ldg(fp + sm::row_offset(first + c, cap, i)) : 0.0f;
    const float b_mult = __ldg(fp + sm::row_offset(first + kCh + c, cap, i));
    const float t_mult = __ldg(fp + sm::row_offset(first + kCh + C + c, cap, i));
    build_chiral_adjoint_table<C>(i, c, s, a_mult, b_mult, t_mult, spin_density_geom, spin_density_raw1,
                                  spin_chiral_polar, spin_chiral_octupoles_raw, spin_chiral_hexadecapoles_raw,
                                  spin_chiral_chirals, table + c * Slot::size, spin_gradient);
  }
  for (int offset = kLanes / 2; offset > 0; offset /= 2) {
    for (int k = 0; k < 3; ++k) spin_gradient[k] += __shfl_down_sync(kFullMask, spin_gradient[k], offset, kLanes);
  }
  __syncwarp();

  // Phase 2: neighbours.
  const int count = valid ? nn_radial[i] : 0;
  double xi = 0.0, yi = 0.0, zi = 0.0;
  int ti = -1;
  if (valid) {
    xi = positions_soa3[i];
    yi = positions_soa3[cap + i];
    zi = positions_soa3[2 * cap + i];
    ti = types[i];
  }
  float acc_force[3] = {0.0f, 0.0f, 0.0f};
  float acc_virial[9] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (int slot = lane; slot < count; slot += kLanes) {
    const int j = nl_radial_slot_major[sm::row_offset(slot, cap, i)];
    const SpinPairGeometry pair = spin_pair_geometry(positions_soa3, cap, xi, yi, zi, j, box);
    const float r = pair.r;
    const float* u = pair.u;
    const int tj = types[j];
    const bool types_valid = is_model_type(ti, num_types) && is_model_type(tj, num_types);
    if (!(r < cutoff) || r <= sm::kMinDistance || !types_valid) continue;
    float w[C];
    float dw[C];
    spin_pair_weights<C>(basis_size, cutoff, r, num_types, ti * num_types + tj, descriptor_coefficients,
                         spin_coefficient_start, w, dw);
    const float sj[3] = {static_cast<float>(__ldg(spins_soa3 + j)), static_cast<float>(__ldg(spins_soa3 + cap + j)),
                         static_cast<float>(__ldg(spins_soa3 + 2 * cap + j))};
    const float third = ((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]) / 3.0f;
    float radial = 0.0f;
    float gamma[3] = {0.0f, 0.0f, 0.0f};
    float sigma[3] = {0.0f, 0.0f, 0.0f};
    for (int c = 0; c < C; ++c) {
      const float* t = table + c * Slot::size;
      float f = 0.0f;
      float gu[3] = {0.0f, 0.0f, 0.0f};
      float gs[3] = {0.0f, 0.0f, 0.0f};
      // Quadrupole factors (x^2 - |u|^2/3, xy, xz, y^2 - |u|^2/3, yz, z^2 - |u|^2/3).
      const int pa[6] = {0, 0, 0, 1, 1, 2};
      const int pb[6] = {0, 1, 2, 1, 2, 2};
      for (int q = 0; q < 6; ++q) {
        const float coefficient = t[Slot::geom + q];
        if (pa[q] == pb[q]) {
          f += coefficient * (u[pa[q]] * u[pa[q]] - third);
          for (int a = 0; a < 3; ++a) gu[a] -= coefficient * (2.0f / 3.0f) * u[a];
          gu[pa[q]] += coefficient * 2.0f * u[pa[q]];
        } else {
          f += coefficient * u[pa[q]] * u[pb[q]];
          gu[pa[q]] += coefficient * u[pb[q]];
          gu[pb[q]] += coefficient * u[pa[q]];
        }
      }
      for (int a = 0; a < 3; ++a) {
        f += t[Slot::polar + a] * u[a];
        gu[a] += t[Slot::polar + a];
        for (int b = 0; b < 3; ++b) {
          const float g_m = t[Slot::moment + 3 * a + b];
          f += g_m * u[a] * sj[b];
          gu[a] += g_m * sj[b];
          gs[b] += g_m * u[a];
        }
      }
      for (int m = 0; m < 10; ++m) {
        float value, grad[3];
        monomial_with_gradient(u[0], u[1], u[2], kCubicExponents[m][0], kCubicExponents[m][1],
                               kCubicExponents[m][2], value, grad);
        const float coefficient = t[Slot::cubic + m];
        f += coefficient * value;
        for (int a = 0; a < 3; ++a) gu[a] += coefficient * grad[a];
      }
      if (c < kCh) {
        for (int m = 0; m < 15; ++m) {
          float value, grad[3];
          monomial_with_gradient(u[0], u[1], u[2], kQuarticExponents[m][0], kQuarticExponents[m][1],
                                 kQuarticExponents[m][2], value, grad);
          const float coefficient = t[Slot::quartic + m];
          f += coefficient * value;
          for (int a = 0; a < 3; ++a) gu[a] += coefficient * grad[a];
        }
      }
      radial += dw[c] * f;
      for (int a = 0; a < 3; ++a) {
        gamma[a] += w[c] * gu[a];
        sigma[a] += w[c] * gs[a];
      }
    }
    const float ug = u[0] * gamma[0] + u[1] * gamma[1] + u[2] * gamma[2];
    float g[3];
    for (int a = 0; a < 3; ++a) g[a] = radial * u[a] + (gamma[a] - ug * u[a]) / r;
    for (int a = 0; a < 3; ++a) {
      atomicAdd(force_soa3 + a * cap + j, static_cast<double>(-g[a]));
      atomicAdd(mforce_soa3 + a * cap + j, static_cast<double>(-sigma[a]));
      acc_force[a] += g[a];
    }
    const float d[3] = {r * u[0], r * u[1], r * u[2]};
    if (kTransfer) {
      for (int k = 0; k < 9; ++k) atomicAdd(spin_transfer_soa9 + k * cap + j, -d[k / 3] * sigma[k % 3]);
    }
    if (kMode != 0) {
      for (int k = 0; k < 9; ++k) {
        const float v = -d[virial_row(k)] * g[virial_column(k)];
        if (kCentreVirial) acc_virial[k] += v;
        if (kMode == 2) atomicAdd(virial_soa9 + k * cap + j, static_cast<double>(v));
        if (kMode == 3) atomicAdd(per_atom_virial_float_soa9 + k * cap + j, v);
      }
    }
  }

  for (int offset = kLanes / 2; offset > 0; offset /= 2) {
    for (int a = 0; a < 3; ++a) acc_force[a] += __shfl_down_sync(kFullMask, acc_force[a], offset, kLanes);
    if (kCentreVirial) {
      for (int k = 0; k < 9; ++k) acc_virial[k] += __shfl_down_sync(kFullMask, acc_virial[k], offset, kLanes);
    }
  }
  if (valid && lane == 0) {
    for (int a = 0; a < 3; ++a) {
      atomicAdd(force_soa3 + a * cap + i, static_cast<double>(acc_force[a]));
      atomicAdd(mforce_soa3 + a * cap + i, static_cast<double>(-spin_gradient[a]));
    }
    if (kCentreVirial) {
      for (int k = 0; k < 9; ++k) virial_soa9[k * cap + i] = virial_soa9[k * cap + i] + static_cast<double>(acc_virial[k]);
    }
  }
}

template <int C, int kMode, bool kTransfer>
void launch_spin_chiral_force_shape(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                    const DeviceModelView& m, const DeviceWorkspaceView& w,
                                    const SpinCoreLayout& layout) {
  const int grid = (atom_count + kChiralAtomsPerBlock - 1) / kChiralAtomsPerBlock;
  device::launch(&accumulate_spin_chiral_forces_tile_f32<C, kMode, kTransfer, kChiralAtomsPerBlock, kChiralLanes>,
                 dim3(grid), dim3(kChiralAtomsPerBlock * kChiralLanes), 0, cudaStream_t{}, atom_count,
                 static_cast<int>(w.atom_capacity), protocol.structural_descriptor_dim, protocol.num_types,
                 protocol.spin_basis_size, layout, static_cast<float>(protocol.spin_cutoff), box,
                 static_cast<const std::int32_t*>(w.types), static_cast<const double*>(w.positions_soa3),
                 static_cast<const double*>(w.spins_soa3), static_cast<const std::int32_t*>(w.nn_radial),
                 static_cast<const std::int32_t*>(w.nl_radial_slot_major), static_cast<const float*>(w.fp),
                 static_cast<const float*>(m.descriptor_coefficients),
                 static_cast<int>(protocol.structural_coefficient_count),
                 static_cast<const float*>(w.spin_density_geom), static_cast<const float*>(w.spin_density_raw1),
                 static_cast<const float*>(w.spin_chiral_polar), static_cast<const float*>(w.spin_chiral_octupoles_raw),
                 static_cast<const float*>(w.spin_chiral_hexadecapoles_raw),
                 static_cast<const float*>(w.spin_chiral_chirals), w.force_soa3, w.mforce_soa3, w.virial_soa9,
                 w.per_atom_virial_float_soa9, w.spin_transfer_soa9);
}

template <int C>
void launch_spin_chiral_force_virial(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                     const DeviceModelView& m, const DeviceWorkspaceView& w,
                                     const SpinCoreLayout& layout, SpinVirialMode mode, bool transfer) {
  switch (mode) {
    case SpinVirialMode::none:
      return transfer ? launch_spin_chiral_force_shape<C, 0, true>(protocol, atom_count, box, m, w, layout)
                      : launch_spin_chiral_force_shape<C, 0, false>(protocol, atom_count, box, m, w, layout);
    case SpinVirialMode::total:
      return transfer ? launch_spin_chiral_force_shape<C, 1, true>(protocol, atom_count, box, m, w, layout)
                      : launch_spin_chiral_force_shape<C, 1, false>(protocol, atom_count, box, m, w, layout);
    case SpinVirialMode::per_atom:
      return transfer ? launch_spin_chiral_force_shape<C, 2, true>(protocol, atom_count, box, m, w, layout)
                      : launch_spin_chiral_force_shape<C, 2, false>(protocol, atom_count, box, m, w, layout);
    case SpinVirialMode::per_atom_float_sink:
      return transfer ? launch_spin_chiral_force_shape<C, 3, true>(protocol, atom_count, box, m, w, layout)
                      : launch_spin_chiral_force_shape<C, 3, false>(protocol, atom_count, box, m, w, layout);
  }
}

void launch_spin_chiral_forces(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                               const DeviceModelView& m, const DeviceWorkspaceView& w, SpinVirialMode mode,
                               bool transfer) {
  const SpinCoreLayout layout = make_spin_core_layout(protocol);
  switch (protocol.spin_compress) {
    case 1: return launch_spin_chiral_force_virial<1>(protocol, atom_count, box, m, w, layout, mode, transfer);
    case 2: return launch_spin_chiral_force_virial<2>(protocol, atom_count, box, m, w, layout, mode, transfer);
    case 3: return launch_spin_chiral_force_virial<3>(protocol, atom_count, box, m, w, layout, mode, transfer);
    case 4: return launch_spin_chiral_force_virial<4>(protocol, atom_count, box, m, w, layout, mode, transfer);
    default: throw std::runtime_error("CUDA spin core supports 1 to 4 channels");
  }
}

// ---------------------------------------------------------------------------
// Density dispatch.

template <int C, int L, int kMode, bool kTransfer>
void launch_spin_density_force_shape(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                     const DeviceModelView& m, const DeviceWorkspaceView& w) {
  const int grid = (atom_count + kDensityAtomsPerBlock - 1) / kDensityAtomsPerBlock;
  device::launch(&accumulate_spin_density_forces_tile_f32<C, L, kMode, kTransfer, kDensityAtomsPerBlock, kDensityLanes>,
                 dim3(grid), dim3(kDensityAtomsPerBlock * kDensityLanes), 0, cudaStream_t{}, atom_count,
                 static_cast<int>(w.atom_capacity), protocol.structural_descriptor_dim, protocol.num_types,
                 protocol.spin_basis_size, static_cast<float>(protocol.spin_cutoff), box,
                 static_cast<const std::int32_t*>(w.types), static_cast<const double*>(w.positions_soa3),
                 static_cast<const double*>(w.spins_soa3), static_cast<const std::int32_t*>(w.nn_radial),
                 static_cast<const std::int32_t*>(w.nl_radial_slot_major), static_cast<const float*>(w.fp),
                 static_cast<const float*>(m.descriptor_coefficients),
                 static_cast<int>(protocol.structural_coefficient_count),
                 static_cast<const float*>(w.spin_density_rho0), static_cast<const float*>(w.spin_density_angular2),
                 static_cast<const float*>(w.spin_density_angular3),
                 static_cast<const float*>(w.spin_density_angular4), static_cast<const float*>(w.spin_density_geom),
                 static_cast<const float*>(w.spin_density_rho0_dot), static_cast<const float*>(w.spin_density_raw1),
                 static_cast<const float*>(w.spin_density_raw1_dot), w.force_soa3, w.mforce_soa3, w.virial_soa9,
                 w.per_atom_virial_float_soa9, w.spin_transfer_soa9);
}

template <int C, int L>
void launch_spin_density_force_virial(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                      const DeviceModelView& m, const DeviceWorkspaceView& w, SpinVirialMode mode,
                                      bool transfer) {
  switch (mode) {
    case SpinVirialMode::none:
      return transfer ? launch_spin_density_force_shape<C, L, 0, true>(protocol, atom_count, box, m, w)
                      : launch_spin_density_force_shape<C, L, 0, false>(protocol, atom_count, box, m, w);
    case SpinVirialMode::total:
      return transfer ? launch_spin_density_force_shape<C, L, 1, true>(protocol, atom_count, box, m, w)
                      : launch_spin_density_force_shape<C, L, 1, false>(protocol, atom_count, box, m, w);
    case SpinVirialMode::per_atom:
      return transfer ? launch_spin_density_force_shape<C, L, 2, true>(protocol, atom_count, box, m, w)
                      : launch_spin_density_force_shape<C, L, 2, false>(protocol, atom_count, box, m, w);
    case SpinVirialMode::per_atom_float_sink:
      return transfer ? launch_spin_density_force_shape<C, L, 3, true>(protocol, atom_count, box, m, w)
                      : launch_spin_density_force_shape<C, L, 3, false>(protocol, atom_count, box, m, w);
  }
}

template <int C>
void launch_spin_density_force_lmax(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                    const DeviceModelView& m, const DeviceWorkspaceView& w, SpinVirialMode mode,
                                    bool transfer) {
  switch (protocol.spin_l_max) {
    case 0: return launch_spin_density_force_virial<C, 0>(protocol, atom_count, box, m, w, mode, transfer);
    case 1: return launch_spin_density_force_virial<C, 1>(protocol, atom_count, box, m, w, mode, transfer);
    case 2: return launch_spin_density_force_virial<C, 2>(protocol, atom_count, box, m, w, mode, transfer);
    case 3: return launch_spin_density_force_virial<C, 3>(protocol, atom_count, box, m, w, mode, transfer);
    case 4: return launch_spin_density_force_virial<C, 4>(protocol, atom_count, box, m, w, mode, transfer);
    default: throw std::runtime_error("CUDA spin core supports l_max from 0 to 4");
  }
}

void launch_spin_density_forces(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                const DeviceModelView& m, const DeviceWorkspaceView& w, SpinVirialMode mode,
                                bool transfer) {
  switch (protocol.spin_compress) {
    case 1: return launch_spin_density_force_lmax<1>(protocol, atom_count, box, m, w, mode, transfer);
    case 2: return launch_spin_density_force_lmax<2>(protocol, atom_count, box, m, w, mode, transfer);
    case 3: return launch_spin_density_force_lmax<3>(protocol, atom_count, box, m, w, mode, transfer);
    case 4: return launch_spin_density_force_lmax<4>(protocol, atom_count, box, m, w, mode, transfer);
    default: throw std::runtime_error("CUDA spin core supports 1 to 4 channels");
  }
}

// ---------------------------------------------------------------------------
// Stage entry.

// The two events of the phase timings, owned: a timer that fails to start
// destroys the event it already made.
class PhaseTimer {
 public:
  explicit PhaseTimer(SpinForceTimings* timings) : timings_(timings) {
    if (timings_ == nullptr) return;
    check_cuda(mark_.create(), "create spin phase timer mark");
    check_cuda(event_.create(), "create spin phase timer event");
    check_cuda(cudaEventRecord(mark_.get(), cudaStream_t{}), "record spin phase timer mark");
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

  // Ends a phase: its time since the mark goes to `field`.
  void end_phase(float SpinForceTimings::*field) {
    if (timings_ == nullptr) return;
    check_cuda(cudaEventRecord(event_.get(), cudaStream_t{}), "record spin phase timer event");
    check_cuda(cudaEventSynchronize(event_.get()), "synchronize spin phase timer event");
    float elapsed = 0.0f;
    check_cuda(cudaEventElapsedTime(&elapsed, mark_.get(), event_.get()), "measure spin phase time");
    timings_->*field = elapsed;
    check_cuda(cudaEventRecord(mark_.get(), cudaStream_t{}), "advance spin phase timer mark");
  }

 private:
  SpinForceTimings* timings_;
  OwnedEvent mark_;
  OwnedEvent event_;
};

void require_capacity(const DeviceWorkspaceView& w, int atom_count) {
  require(w.atom_capacity >= static_cast<std::uint64_t>(static_cast<std::int64_t>(atom_count)),
          "atom_count exceeds workspace atom capacity");
}

bool all_types_active(const ModelProtocol& protocol) {
  return all_active(protocol.spin_dof_types, protocol.num_types) &&
         all_active(protocol.spin_env_types, protocol.num_types);
}

void require_force_outputs(const DeviceWorkspaceView& w, SpinVirialMode mode, bool spin_transfer) {
  require(w.types != nullptr, "workspace missing types");
  require(w.positions_soa3 != nullptr, "workspace missing positions");
  require(w.spins_soa3 != nullptr, "workspace missing spins");
  require(w.nn_radial != nullptr, "workspace missing radial neighbor counts");
  require(w.nl_radial_slot_major != nullptr, "workspace missing radial neighbors");
  require(w.fp != nullptr, "workspace missing descriptor derivatives");
  require(w.force_soa3 != nullptr, "workspace missing forces");
  require(w.mforce_soa3 != nullptr, "workspace missing mforces");
  require(w.virial_soa9 != nullptr, "workspace missing virials");
  if (mode == SpinVirialMode::per_atom_float_sink) {
    require(w.per_atom_virial_float_soa9 != nullptr, "workspace missing spin per-atom virial sink");
  }
  if (spin_transfer) require(w.spin_transfer_soa9 != nullptr, "workspace missing spin-transfer output");
}

void require_coefficients(const ModelProtocol& protocol, const DeviceModelView& m) {
  require(m.descriptor_coefficients != nullptr, "model missing descriptor coefficients");
  require(static_cast<std::uint64_t>(m.descriptor_coefficients_count) >=
              static_cast<std::uint64_t>(protocol.descriptor_parameter_count),
          "model descriptor coefficient buffer is too small");
}

void run_onsite_phase(const ModelProtocol& protocol, int atom_count, DeviceWorkspace& workspace) {
  require(protocol.spin_mode != 0, "spin onsite mforce requires spin model");
  require(protocol.spin_descriptor_dim > 1, "spin descriptor is missing onsite terms");
  const DeviceWorkspaceView w = workspace.view();
  require_capacity(w, atom_count);
  require(w.spins_soa3 != nullptr, "workspace missing spins");
  require(w.fp != nullptr, "workspace missing descriptor derivatives");
  require(w.mforce_soa3 != nullptr, "workspace missing mforce output");
  if (atom_count > 0) {
    const int grid = (atom_count + kOnsiteThreads - 1) / kOnsiteThreads;
    device::launch(&accumulate_spin_onsite_mforces, dim3(grid), dim3(kOnsiteThreads), 0, cudaStream_t{}, atom_count,
                   static_cast<int>(w.atom_capacity), protocol.structural_descriptor_dim,
                   static_cast<const double*>(w.spins_soa3), static_cast<const float*>(w.fp), w.mforce_soa3);
  }
  check_cuda(cudaGetLastError(), "accumulate spin onsite mforces");
}

void run_density_phase(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                       const DeviceModel& model, DeviceWorkspace& workspace, SpinVirialMode mode,
                       bool spin_transfer) {
  const int l = protocol.spin_l_max;
  require(protocol.spin_mode != 0, "spin density force requires spin model");
  require(static_cast<std::uint32_t>(protocol.spin_compress - 1) < 4u,
          "spin density force kernel supports spin_compress <= 4");
  require(static_cast<std::uint32_t>(protocol.spin_basis_size) <= 7u,
          "spin density force kernel supports spin_basis_size + 1 <= 8");
  require(static_cast<std::uint32_t>(l) <= 4u, "spin density force kernel supports spin_l_max <= 4");
  require(all_types_active(protocol), "CUDA spin path currently requires all types active for spin dof/env");
  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  require_capacity(w, atom_count);
  require_force_outputs(w, mode, spin_transfer);
  require(w.spin_density_rho0 != nullptr, "workspace missing spin density rho0");
  require(w.spin_density_raw1 != nullptr, "workspace missing spin density raw1");
  if (l >= 2) require(w.spin_density_angular2 != nullptr, "workspace missing spin density angular2");
  if (l >= 3) require(w.spin_density_angular3 != nullptr, "workspace missing spin density angular3");
  if (l >= 4) require(w.spin_density_angular4 != nullptr, "workspace missing spin density angular4");
  require(w.spin_density_geom != nullptr, "workspace missing spin density geom");
  require(w.spin_density_rho0_dot != nullptr, "workspace missing spin density rho0 dot");
  require(w.spin_density_raw1_dot != nullptr, "workspace missing spin density raw1 dot");
  require_coefficients(protocol, m);
  if (atom_count > 0) launch_spin_density_forces(protocol, atom_count, box, m, w, mode, spin_transfer);
  check_cuda(cudaGetLastError(), "accumulate spin density forces");
}

void run_chiral_phase(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                      const DeviceModel& model, DeviceWorkspace& workspace, SpinVirialMode mode,
                      bool spin_transfer) {
  require(protocol.spin_mode != 0, "spin chiral polar force requires spin model");
  require(protocol.spin_chiral != 0, "spin chiral polar force requires chiral model");
  require(spin_core_shape_supported(protocol), "CUDA chiral spin force received an unsupported spin shape");
  require(all_types_active(protocol), "CUDA spin path currently requires all types active for spin dof/env");
  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  require_capacity(w, atom_count);
  require_force_outputs(w, mode, spin_transfer);
  require(w.spin_density_geom != nullptr, "workspace missing spin density geom");
  require(w.spin_density_raw1 != nullptr, "workspace missing spin density raw1");
  require(w.spin_chiral_polar != nullptr, "workspace missing spin chiral polar");
  require(w.spin_chiral_octupoles_raw != nullptr, "workspace missing spin chiral octupoles raw");
  require(w.spin_chiral_hexadecapoles_raw != nullptr, "workspace missing spin chiral hexadecapoles raw");
  require(w.spin_chiral_chirals != nullptr, "workspace missing spin chiral chirals");
  require_coefficients(protocol, m);
  if (atom_count > 0) launch_spin_chiral_forces(protocol, atom_count, box, m, w, mode, spin_transfer);
  check_cuda(cudaGetLastError(), "accumulate spin chiral polar forces");
}

}  // namespace

void accumulate_spin_forces_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                      const DeviceModel& model, DeviceWorkspace& workspace, VirialTarget target,
                                      bool spin_transfer, SpinForceTimings* timings) {
  require(protocol.spin_mode != 0, "spin force pipeline requires spin model");
  require(spin_core_shape_supported(protocol), kSpinCoreShapeMessage);
  PhaseTimer timer(timings);
  {
    const DeviceWorkspaceView w = workspace.view();
    if (spin_transfer) {
      require(w.spin_transfer_soa9 != nullptr, "workspace missing spin-transfer output");
      check_cuda(cudaMemset(w.spin_transfer_soa9, 0, static_cast<std::size_t>(w.atom_capacity) * 9 * sizeof(float)),
                 "clear spin-transfer output");
    }
  }
  const SpinVirialMode mode = spin_virial_mode_of(target);

  run_onsite_phase(protocol, atom_count, workspace);
  timer.end_phase(&SpinForceTimings::onsite_ms);

  run_density_phase(protocol, atom_count, box, model, workspace, mode, spin_transfer);
  timer.end_phase(&SpinForceTimings::density_ms);

  if (protocol.spin_chiral != 0) run_chiral_phase(protocol, atom_count, box, model, workspace, mode, spin_transfer);
  timer.end_phase(&SpinForceTimings::chiral_ms);
}

}  // namespace quorvel::cuda_backend
