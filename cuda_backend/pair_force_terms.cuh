#pragma once

// Pair terms shared by the radial and ZBL force kernels, usable from host and
// device code (tests evaluate them on the host):
//
// - for_each_basis_derivative: d f_k / dr of the Chebyshev radial basis
//   f_k = (T_k(x) + 1) / 2 * fc(r), x = 2 (r / rc - 1)^2 - 1, k = 0 .. N.
// - zbl::pair_term: the switched universal ZBL screened-Coulomb pair energy
//   and its derivative with respect to the pair distance.
// - pair_virial: the nine components -r_a f_b of one contribution in the
//   device order xx, yy, zz, xy, xz, yz, yx, zx, zy.
//
// Everything is single precision, with the accurate sinf, cosf, expf and
// powf (never the fast intrinsics).

#include <cmath>
#include <cstdint>

#include "cuda_backend/device_runtime.cuh"

namespace quorvel::cuda_backend {

namespace pair_terms {
// pi rounded to single precision.
inline constexpr float kPi = 3.14159265358979323846f;
}  // namespace pair_terms

// Calls sink(k, f'_k(r)) for k = 0 .. basis_size in ascending order, with
//   f'_0 = fc'
//   f'_1 = (2 s / rc) fc + (x + 1) / 2 fc'
//   f'_k = (T_k(x) + 1) / 2 fc' + 2 k U_{k-1}(x) (s / rc) fc    (k >= 2)
// where s = r / rc - 1, fc = cos(pi r / rc) / 2 + 1/2 and
// fc' = -(pi / 2) sin(pi r / rc) / rc. Nothing is called at or beyond the
// cutoff, where every derivative is 0.
template <typename Sink>
__host__ __device__ inline void for_each_basis_derivative(float r, float rc, float rc_inverse, int basis_size,
                                                          Sink&& sink) {
  if (!(r < rc)) return;
  const float angle = pair_terms::kPi * r * rc_inverse;
  const float fc = 0.5f * cosf(angle) + 0.5f;
  const float fc_prime = -0.5f * pair_terms::kPi * sinf(angle) * rc_inverse;
  const float s = r * rc_inverse - 1.0f;
  const float x = 2.0f * s * s - 1.0f;
  const float s_fc = s * rc_inverse * fc;  // (s / rc) fc
  sink(0, fc_prime);
  if (basis_size < 1) return;
  sink(1, 2.0f * s_fc + 0.5f * (x + 1.0f) * fc_prime);
  float t_previous = 1.0f;  // T_{k-2}
  float t_current = x;      // T_{k-1}
  float u_previous = 1.0f;  // U_{k-2}
  float u_current = 2.0f * x;  // U_{k-1}
  for (int k = 2; k <= basis_size; ++k) {
    const float t_k = 2.0f * x * t_current - t_previous;
    sink(k, 0.5f * (t_k + 1.0f) * fc_prime + 2.0f * static_cast<float>(k) * u_current * s_fc);
    t_previous = t_current;
    t_current = t_k;
    const float u_next = 2.0f * x * u_current - u_previous;
    u_previous = u_current;
    u_current = u_next;
  }
}

// w[m] = component m of -r (x) f in the device order xx, yy, zz, xy, xz, yz,
// yx, zx, zy (component (a, b) is -r_a f_b).
__host__ __device__ inline void pair_virial(float rx, float ry, float rz, float fx, float fy, float fz, float* w) {
  w[0] = -rx * fx;
  w[1] = -ry * fy;
  w[2] = -rz * fz;
  w[3] = -rx * fy;
  w[4] = -rx * fz;
  w[5] = -ry * fz;
  w[6] = -ry * fx;
  w[7] = -rz * fx;
  w[8] = -rz * fy;
}

namespace zbl {

// e^2 / (4 pi eps0) in eV A.
inline constexpr float kCoulombConstant = 14.399645f;
// 1 / 0.46848 A^-1: inverse screening length per unit of Z_i^0.23 + Z_j^0.23.
inline constexpr float kInverseScreeningLength = 2.134563f;

// Z^0.23 (exactly 1 for Z = 1).
__host__ __device__ inline float screening_power(int atomic_number) {
  return powf(static_cast<float>(atomic_number), 0.23f);
}

// Switching band [inner, outer) with pi / (outer - inner), computed once per
// thread (a correctly rounded division: device code is built with IEEE
// division).
struct Switch {
  float inner;
  float outer;
  float pi_over_width;
};

__host__ __device__ inline Switch make_switch(float inner, float outer) {
  return Switch{inner, outer, pair_terms::kPi / (outer - inner)};
}

// Pair energy E(d) = V(d) s(d) and its derivative dE/dd.
struct PairTerm {
  float energy;
  float derivative;
};

// The switched ZBL term of two atoms with atomic numbers z_i, z_j (p_i, p_j
// their screening powers) at distance d > 0:
//   1/a = (p_i + p_j) 2.134563,  x = d / a,  K = 14.399645 Z_i Z_j,
//   phi(x) = 0.18175 e^-3.1998x + 0.50986 e^-0.94229x + 0.28022 e^-0.4029x
//            + 0.02817 e^-0.20162x,
//   V = K phi / d,  dV/dd = K (phi'(x) / a) / d - V / d,
//   s = 1 below inner, cos(pi (d - inner) / width) / 2 + 1/2 in the band,
//   0 from outer on.
__host__ __device__ inline PairTerm pair_term(float d, int z_i, int z_j, float p_i, float p_j, const Switch& band) {
  const float inverse_a = (p_i + p_j) * kInverseScreeningLength;
  const float k = kCoulombConstant * static_cast<float>(z_i * z_j);
  const float x = d * inverse_a;
  const float e1 = expf(-3.1998f * x);
  const float e2 = expf(-0.94229f * x);
  const float e3 = expf(-0.4029f * x);
  const float e4 = expf(-0.20162f * x);
  const float phi = 0.18175f * e1 + 0.50986f * e2 + 0.28022f * e3 + 0.02817f * e4;
  const float phi_prime =
      -(0.18175f * 3.1998f * e1 + 0.50986f * 0.94229f * e2 + 0.28022f * 0.4029f * e3 + 0.02817f * 0.20162f * e4);
  const float v = k * phi / d;
  const float v_prime = k * (phi_prime * inverse_a) / d - v / d;
  float s = 1.0f;
  float s_prime = 0.0f;
  if (d >= band.outer) {
    s = 0.0f;
  } else if (d >= band.inner) {
    const float angle = band.pi_over_width * (d - band.inner);
    s = 0.5f * cosf(angle) + 0.5f;
    s_prime = -0.5f * band.pi_over_width * sinf(angle);
  }
  return PairTerm{v * s, v_prime * s + v * s_prime};
}

}  // namespace zbl
}  // namespace quorvel::cuda_backend
