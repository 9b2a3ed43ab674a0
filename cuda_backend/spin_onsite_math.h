#pragma once

// Per-pair functions of the spin stages, usable from host and device code:
// the spin radial basis contracted into channel weights (with derivatives
// for the force stages), the real spherical harmonics of orders 2 to 4, and
// the quadrupole, octupole and hexadecapole factors of a bond direction.
//
// Everything is single precision. Fused multiply-adds are spelled out where
// the order of rounding is part of the result, and so are products that are
// rounded before they are added (rounded_product): nvcc would otherwise fuse
// them into the addition, while the host and the CPU device layer compile
// without contraction.

#include <cmath>
#include <cstddef>

#include "cuda_backend/device_runtime.cuh"

// Coupling of the reduced quadrupole q = (G_xx - G_zz, -G_yz, G_xz / 2, G_xy,
// G_xx - G_yy), octupole (o) and hexadecapole (h) sums of one channel into
// the chirality pseudoscalar chi = sum_e coefficient_e q[q_e] o[o_e] h[h_e]
// (unchanged by rotations of the bond directions, odd under their
// inversion). Entry e packs its indices as q * 256 + o * 16 + h. Initialisers
// for the constant tables of the files that need them.
#define QVL_SPIN_CHIRAL_QOH_PACKED                                                                       \
  {0x000, 0x020, 0x022, 0x031, 0x044, 0x046, 0x057, 0x064, 0x101, 0x103, 0x110, 0x112, 0x121,          \
   0x123, 0x130, 0x132, 0x145, 0x147, 0x148, 0x154, 0x156, 0x165, 0x205, 0x207, 0x214, 0x216,          \
   0x225, 0x228, 0x234, 0x241, 0x243, 0x250, 0x252, 0x263, 0x306, 0x317, 0x324, 0x338, 0x340,          \
   0x351, 0x353, 0x362, 0x411, 0x420, 0x431, 0x433, 0x446, 0x455, 0x457, 0x464}
#define QVL_SPIN_CHIRAL_QOH_COEFF                                                                        \
  {1.0f,  -2.0f, 1.0f,  2.0f,  1.0f,  -1.0f, 2.0f,  0.5f,  1.0f, 1.0f, 1.0f,  1.0f,  -4.0f,            \
   -3.0f, -4.0f, -3.0f, -0.5f, -2.0f, -1.0f, -1.0f, -4.0f, -0.5f, 1.0f, -2.0f, 1.0f, 2.0f,             \
   -1.0f, -2.0f, 1.0f,  -2.0f, 6.0f,  -4.0f, -8.0f, 2.0f,  1.0f, 1.0f, -0.5f, 1.0f, 1.0f,              \
   -2.0f, -4.0f, 1.0f,  1.0f,  2.0f,  -2.0f, 1.0f,  1.0f,  1.0f, -2.0f, -0.5f}

namespace quorvel::cuda_backend::spin_math {

inline constexpr float kPi = 3.14159274f;
inline constexpr float kMinusHalfPi = -1.57079637f;
inline constexpr float kMinDistance = 9.99999996e-13f;  // pairs at or below count as coincident
inline constexpr int kMaxBasis = 8;                     // spin_basis_size + 1 <= 8

// Offset of entry `row` of atom `atom` in a row-major per-atom array of
// `capacity` atoms per row (fp, descriptors, positions, forces, the slot-major
// neighbour list), formed in 64 bits: a hundred rows of 23 million atoms
// already pass the int range.
__host__ __device__ inline std::size_t row_offset(int row, std::size_t capacity, int atom) {
  return static_cast<std::size_t>(row) * capacity + static_cast<std::size_t>(atom);
}

// Offset of the first of `width` consecutive values of atom `atom` in an
// atom-major cache, in 64 bits.
__host__ __device__ inline std::size_t atom_offset(int atom, std::size_t width) {
  return static_cast<std::size_t>(atom) * width;
}

// a * b rounded to single precision on its own, never fused into an addition
// that follows.
__host__ __device__ inline float rounded_product(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(a, b);
#else
  return a * b;
#endif
}

// Index of coefficient (channel c, basis function k) of a type pair
// (pair = t_i * T + t_j) in the model's descriptor coefficients.
__host__ __device__ inline long long spin_coefficient_index(int spin_coefficient_start, int pair, int num_types,
                                                            int basis_count, int c, int k) {
  return static_cast<long long>(spin_coefficient_start) + pair +
         static_cast<long long>(c * basis_count + k) * num_types * num_types;
}

// Channel weights w_c(r) = sum_k f_k(r) coefficient(c, k) of a pair at
// distance 0 < r < cutoff (not checked), and with kWithDerivative also
// dw_c/dr. f_0 = fc, f_k = (T_k(t) + 1) / 2 * fc with fc = cos(pi r / rc) / 2
// + 1 / 2 and t = 2 (r / rc - 1)^2 - 1.
template <int C, bool kWithDerivative>
__host__ __device__ inline void evaluate_spin_edge_weights_generic_f32(
    int basis_size, float cutoff, float r, int num_types, int pair, const float* coefficients,
    int spin_coefficient_start, float* channel_weights, float* channel_weight_derivatives) {
  const float q = 1.0f / cutoff;
  const float x = q * r;
  const float fc = rounded_product(0.5f, cosf(kPi * x)) + 0.5f;
  const float xm1 = x - 1.0f;
  const float t = fmaf(xm1, 2.0f * xm1, -1.0f);
  float f[kMaxBasis] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  float df[kMaxBasis] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  f[0] = fc;
  float dfc = 0.0f;
  if (kWithDerivative) {
    dfc = kMinusHalfPi * sinf(kPi * x) * q;
    df[0] = dfc;
  }
  if (basis_size >= 1) {
    const float g = q * (2.0f * xm1);  // half of dt/dr
    float t_prev = 1.0f;                // T_{k-2}
    float t_curr = t;                   // T_{k-1}
    float u_prev = 1.0f;                // U_{k-2}
    float u_curr = 2.0f * t;            // U_{k-1}
    f[1] = 0.5f * (t + 1.0f) * fc;
    if (kWithDerivative) df[1] = rounded_product(g, fc) + rounded_product(0.5f * (t + 1.0f), dfc);
    for (int k = 2; k <= basis_size && k < kMaxBasis; ++k) {
      const float t_k = rounded_product(2.0f * t, t_curr) - t_prev;
      f[k] = 0.5f * (t_k + 1.0f) * fc;
      if (kWithDerivative) {
        // dT_k/dt = k U_{k-1}
        df[k] = rounded_product(fc, g * static_cast<float>(k) * u_curr) + rounded_product(0.5f * (t_k + 1.0f), dfc);
        const float u_k = rounded_product(2.0f * t, u_curr) - u_prev;
        u_prev = u_curr;
        u_curr = u_k;
      }
      t_prev = t_curr;
      t_curr = t_k;
    }
  }
  const int basis_count = basis_size + 1;
  for (int c = 0; c < C; ++c) {
    float w = 0.0f;
    float dw = 0.0f;
    for (int k = 0; k < basis_count && k < kMaxBasis; ++k) {
      const float coefficient =
          coefficients[spin_coefficient_index(spin_coefficient_start, pair, num_types, basis_count, c, k)];
      w = fmaf(f[k], coefficient, w);
      if (kWithDerivative) dw = fmaf(df[k], coefficient, dw);
    }
    channel_weights[c] = w;
    if (kWithDerivative) channel_weight_derivatives[c] = dw;
  }
}

// The same weights for spin_basis_size 3 (four basis functions), without
// local arrays.
template <int C>
__host__ __device__ inline void evaluate_spin_edge_weights_basis4_f32(float cutoff, float r, int num_types, int pair,
                                                                      const float* coefficients,
                                                                      int spin_coefficient_start,
                                                                      float* channel_weights) {
  const float q = 1.0f / cutoff;
  const float x = q * r;
  const float fc = rounded_product(0.5f, cosf(kPi * x)) + 0.5f;
  const float xm1 = x - 1.0f;
  const float t = fmaf(xm1, 2.0f * xm1, -1.0f);
  const float t2 = rounded_product(2.0f * t, t) - 1.0f;
  const float t3 = rounded_product(2.0f * t, t2) - t;
  const float f0 = fc;
  const float f1 = 0.5f * (t + 1.0f) * fc;
  const float f2 = 0.5f * (t2 + 1.0f) * fc;
  const float f3 = 0.5f * (t3 + 1.0f) * fc;
  const long long stride = static_cast<long long>(num_types) * num_types;
  const float* base = coefficients + spin_coefficient_start + pair;
  for (int c = 0; c < C; ++c) {
    const float* k0 = base + static_cast<long long>(4 * c) * stride;
    float w = fmaf(f0, k0[0], 0.0f);
    w = fmaf(f1, k0[stride], w);
    w = fmaf(f2, k0[2 * stride], w);
    w = fmaf(f3, k0[3 * stride], w);
    channel_weights[c] = w;
  }
}

// Real spherical harmonics (orthonormal, no Condon-Shortley phase) of the
// unit vector (x, y, z), m = -l .. l in order. Order 4 uses |u| = 1 in its
// terms with |m| <= 2.
__host__ __device__ inline void real_spherical_harmonics_order2(float x, float y, float z, float* y2) {
  y2[0] = 1.09254837f * (x * y);
  y2[1] = 1.09254837f * (y * z);
  y2[2] = 0.31539157f * (2.0f * z * z - x * x - y * y);
  y2[3] = 1.09254837f * (x * z);
  y2[4] = 0.546274185f * (x * x - y * y);
}

__host__ __device__ inline void real_spherical_harmonics_order3(float x, float y, float z, float* y3) {
  const float x2 = x * x;
  const float y2 = y * y;
  const float z2 = z * z;
  y3[0] = 0.590043604f * (y * (3.0f * x2 - y2));
  y3[1] = 2.89061141f * (x * y * z);
  y3[2] = 0.457045794f * (y * (4.0f * z2 - (x2 + y2)));
  y3[3] = 0.373176336f * (z * (2.0f * z2 - 3.0f * (x2 + y2)));
  y3[4] = 0.457045794f * (x * (4.0f * z2 - (x2 + y2)));
  y3[5] = 1.44530571f * (z * (x2 - y2));
  y3[6] = 0.590043604f * (x * (x2 - 3.0f * y2));
}

__host__ __device__ inline void real_spherical_harmonics_order4(float x, float y, float z, float* y4) {
  const float x2 = x * x;
  const float y2 = y * y;
  const float z2 = z * z;
  y4[0] = 2.50334311f * (x * y * (x2 - y2));
  y4[1] = 1.77013087f * (y * z * (3.0f * x2 - y2));
  y4[2] = 0.946174741f * (x * y * (7.0f * z2 - 1.0f));
  y4[3] = 0.669046521f * (y * z * (7.0f * z2 - 3.0f));
  y4[4] = 0.105785541f * (35.0f * z2 * z2 - 30.0f * z2 + 3.0f);
  y4[5] = 0.669046521f * (x * z * (7.0f * z2 - 3.0f));
  y4[6] = 0.47308737f * ((x2 - y2) * (7.0f * z2 - 1.0f));
  y4[7] = 1.77013087f * (x * z * (x2 - 3.0f * y2));
  y4[8] = 0.625835776f * (x2 * x2 - 6.0f * x2 * y2 + y2 * y2);
}

// Traceless quadrupole of u: xx, xy, xz, yy, yz, zz with |u|^2 / 3 taken
// off the diagonal (|u|^2 formed from the components).
__host__ __device__ inline void spin_quadrupole_factors(float x, float y, float z, float* q) {
  const float third = ((x * x + y * y) + z * z) / 3.0f;
  q[0] = x * x - third;
  q[1] = x * y;
  q[2] = x * z;
  q[3] = y * y - third;
  q[4] = y * z;
  q[5] = z * z - third;
}

// Seven harmonic cubics of u (not normalised).
__host__ __device__ inline void spin_octupole_factors(float x, float y, float z, float* o) {
  const float x2 = x * x;
  const float y2 = y * y;
  const float z2 = z * z;
  o[0] = y * (y2 - 3.0f * z2);
  o[1] = z * (z2 - 3.0f * y2);
  o[2] = y * (x2 - z2);
  o[3] = z * (x2 - y2);
  o[4] = x * (y2 - z2);
  o[5] = x * y * z;
  o[6] = x * (3.0f * z2 - x2);
}

// Nine harmonic quartics of u, each times 1/7.
__host__ __device__ inline void spin_hexadecapole_factors(float x, float y, float z, float* h) {
  constexpr float kSeventh = 0.142857149f;
  const float x2 = x * x;
  const float y2 = y * y;
  const float z2 = z * z;
  h[0] = kSeventh * (x * z * (6.0f * y2 - x2 - z2));
  h[1] = kSeventh * (x * y * (x2 + y2 - 6.0f * z2));
  h[2] = kSeventh * (x * z * (4.0f * x2 - 3.0f * z2 - 3.0f * y2));
  h[3] = kSeventh * (x * y * (3.0f * y2 - 4.0f * x2 + 3.0f * z2));
  h[4] = kSeventh * (y * z * (12.0f * x2 - 2.0f * y2 - 2.0f * z2));
  h[5] = kSeventh * (2.0f * (y2 - z2) * (y2 + z2 - 6.0f * x2));
  h[6] = kSeventh * (y * z * (4.0f * y2 - 3.0f * z2 - 3.0f * x2));
  h[7] = kSeventh * ((y2 - x2) * (x2 + y2 - 6.0f * z2));
  h[8] = kSeventh * (4.0f * x2 * x2 + y2 * y2 + 2.0f * z2 * z2 - 9.0f * x2 * y2 - 15.0f * x2 * z2 + 3.0f * y2 * z2);
}

}  // namespace quorvel::cuda_backend::spin_math
