#include "cuda_backend/angular_force.h"

#include <cstddef>
#include <cstdint>

#include "cuda_backend/angular_harmonics.cuh"
#include "cuda_backend/ann_energy.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_runtime.cuh"
#include "cuda_backend/model_type.cuh"

namespace quorvel::cuda_backend {
namespace {

namespace ah = angular_harmonics;

constexpr unsigned kFullWarp = 0xffffffffu;

// ===========================================================================
// The pull: dE_i / ds_n[c] of one atom and radial channel n, from its
// expansion sums s_n[c] and its angular descriptor derivatives fp_n[k].

// Order l of angular component c (c = l^2 - 1 + m', m' = 0 .. 2l).
__host__ __device__ constexpr int order_of_component(int c) {
  int l = 1;
  while ((l + 1) * (l + 1) - 1 <= c) ++l;
  return l;
}

// Gradient of a monomial k * s_a * s_b * s_c (indices may repeat: the
// product rule adds one term per factor).
__device__ __forceinline__ void add_cubic_gradient(float* gradient, const float* s, float k, int a, int b, int c) {
  gradient[a] += k * (s[b] * s[c]);
  gradient[b] += k * (s[a] * s[c]);
  gradient[c] += k * (s[a] * s[b]);
}

// Gradient of k * s_a * s_b * s_c * s_d.
__device__ __forceinline__ void add_quartic_gradient(float* gradient, const float* s, float k, int a, int b, int c,
                                                     int d) {
  gradient[a] += k * (s[b] * s[c] * s[d]);
  gradient[b] += k * (s[a] * s[c] * s[d]);
  gradient[c] += k * (s[a] * s[b] * s[d]);
  gradient[d] += k * (s[a] * s[b] * s[c]);
}

// Exact gradients of the six higher-body invariants of the descriptor core
// (the same constants, written as sums of monomials). Every index is a
// constant, so the gradients stay in registers.
__device__ __forceinline__ void q222_gradient(const float* s, float* g) {
  const float a = -0.00749948062f, b = -0.134990647f, c = 0.0674953237f, d = 0.404971957f, e = -0.809943914f;
  add_cubic_gradient(g, s, a, 3, 3, 3);
  add_cubic_gradient(g, s, b, 3, 4, 4);
  add_cubic_gradient(g, s, b, 3, 5, 5);
  add_cubic_gradient(g, s, c, 3, 6, 6);
  add_cubic_gradient(g, s, c, 3, 7, 7);
  add_cubic_gradient(g, s, d, 6, 5, 5);
  add_cubic_gradient(g, s, -d, 6, 4, 4);
  add_cubic_gradient(g, s, e, 4, 5, 7);
}

__device__ __forceinline__ void q1111_gradient(const float* s, float* g) {
  const float a = 0.0265968107f, b = 0.0531936213f;
  add_quartic_gradient(g, s, a, 0, 0, 0, 0);
  add_quartic_gradient(g, s, b, 0, 0, 1, 1);
  add_quartic_gradient(g, s, b, 0, 0, 2, 2);
  add_quartic_gradient(g, s, a, 1, 1, 1, 1);
  add_quartic_gradient(g, s, a + a, 1, 1, 2, 2);
  add_quartic_gradient(g, s, a, 2, 2, 2, 2);
}

__device__ __forceinline__ void q112_gradient(const float* s, float* g) {
  const float a = 0.0274935514f, b = 0.164961308f, c = -0.0137467757f, d = 0.0412403271f, e = 0.0824806541f;
  add_cubic_gradient(g, s, a, 0, 0, 3);
  add_cubic_gradient(g, s, b, 0, 1, 4);
  add_cubic_gradient(g, s, b, 0, 2, 5);
  add_cubic_gradient(g, s, c, 3, 1, 1);
  add_cubic_gradient(g, s, c, 3, 2, 2);
  add_cubic_gradient(g, s, d, 6, 1, 1);
  add_cubic_gradient(g, s, -d, 6, 2, 2);
  add_cubic_gradient(g, s, e, 1, 2, 7);
}

__device__ __forceinline__ void q123_gradient(const float* s, float* g) {
  const float k1 = 0.16836293f, k2 = 0.0841814652f, k3 = 0.0420907326f, k4 = 0.0673451722f, k5 = 0.016836293f,
              k6 = 0.00841814652f, k7 = 0.0336725861f;
  add_cubic_gradient(g, s, -k1, 1, 4, 11);
  add_cubic_gradient(g, s, -k1, 1, 5, 12);
  add_cubic_gradient(g, s, -k1, 2, 4, 12);
  add_cubic_gradient(g, s, k1, 2, 5, 11);
  add_cubic_gradient(g, s, -k2, 0, 6, 11);
  add_cubic_gradient(g, s, -k2, 0, 7, 12);
  add_cubic_gradient(g, s, -k3, 1, 6, 13);
  add_cubic_gradient(g, s, -k3, 1, 7, 14);
  add_cubic_gradient(g, s, -k3, 2, 6, 14);
  add_cubic_gradient(g, s, k3, 2, 7, 13);
  add_cubic_gradient(g, s, -k4, 0, 4, 9);
  add_cubic_gradient(g, s, -k4, 0, 5, 10);
  add_cubic_gradient(g, s, -k5, 0, 3, 8);
  add_cubic_gradient(g, s, -k5, 1, 3, 9);
  add_cubic_gradient(g, s, -k5, 2, 3, 10);
  add_cubic_gradient(g, s, -k6, 2, 6, 10);
  add_cubic_gradient(g, s, k6, 1, 6, 9);
  add_cubic_gradient(g, s, k6, 1, 7, 10);
  add_cubic_gradient(g, s, k6, 2, 7, 9);
  add_cubic_gradient(g, s, k7, 1, 4, 8);
  add_cubic_gradient(g, s, k7, 2, 5, 8);
}

__device__ __forceinline__ void q233_gradient(const float* s, float* g) {
  const float a1 = 0.00857262034f, a2 = 0.00964419823f, a3 = 0.0192883965f, a4 = 0.025717862f, a5 = 0.0267894398f,
              a6 = 0.0321473256f, a7 = 0.0385767929f, a8 = 0.128589302f, a9 = 0.192883968f, a10 = 0.321473271f;
  add_cubic_gradient(g, s, a1, 3, 8, 8);
  add_cubic_gradient(g, s, a2, 3, 9, 9);
  add_cubic_gradient(g, s, a2, 3, 10, 10);
  add_cubic_gradient(g, s, a3, 6, 9, 9);
  add_cubic_gradient(g, s, -a3, 6, 10, 10);
  add_cubic_gradient(g, s, a4, 4, 8, 9);
  add_cubic_gradient(g, s, a4, 5, 8, 10);
  add_cubic_gradient(g, s, -a5, 3, 13, 13);
  add_cubic_gradient(g, s, -a5, 3, 14, 14);
  add_cubic_gradient(g, s, a6, 7, 10, 13);
  add_cubic_gradient(g, s, -a6, 6, 9, 13);
  add_cubic_gradient(g, s, -a6, 6, 10, 14);
  add_cubic_gradient(g, s, -a6, 7, 9, 14);
  add_cubic_gradient(g, s, a7, 7, 9, 10);
  add_cubic_gradient(g, s, -a8, 6, 8, 11);
  add_cubic_gradient(g, s, -a8, 7, 8, 12);
  add_cubic_gradient(g, s, a9, 4, 9, 11);
  add_cubic_gradient(g, s, a9, 4, 10, 12);
  add_cubic_gradient(g, s, a9, 5, 9, 12);
  add_cubic_gradient(g, s, -a9, 5, 10, 11);
  add_cubic_gradient(g, s, a10, 4, 11, 13);
  add_cubic_gradient(g, s, a10, 4, 12, 14);
  add_cubic_gradient(g, s, a10, 5, 11, 14);
  add_cubic_gradient(g, s, -a10, 5, 12, 13);
}

__device__ __forceinline__ void q134_gradient(const float* s, float* g) {
  const float b1 = 0.00486021908f, b2 = 0.00364516419f, b3 = 0.00607527373f, b4 = 0.0182258207f,
              b5 = 0.0243010949f, b6 = 0.0364516415f, b7 = 0.0425269157f, b8 = 0.0729032829f, b9 = 0.0850538313f,
              b10 = 0.255161494f;
  add_cubic_gradient(g, s, b1, 0, 8, 15);
  add_cubic_gradient(g, s, -b2, 1, 9, 15);
  add_cubic_gradient(g, s, -b2, 2, 10, 15);
  add_cubic_gradient(g, s, b3, 2, 13, 19);
  add_cubic_gradient(g, s, -b3, 1, 13, 18);
  add_cubic_gradient(g, s, -b3, 1, 14, 19);
  add_cubic_gradient(g, s, -b3, 2, 14, 18);
  add_cubic_gradient(g, s, b4, 1, 9, 18);
  add_cubic_gradient(g, s, b4, 1, 10, 19);
  add_cubic_gradient(g, s, b4, 2, 9, 19);
  add_cubic_gradient(g, s, -b4, 2, 10, 18);
  add_cubic_gradient(g, s, b5, 1, 8, 16);
  add_cubic_gradient(g, s, b5, 2, 8, 17);
  add_cubic_gradient(g, s, b6, 0, 9, 16);
  add_cubic_gradient(g, s, b6, 0, 10, 17);
  add_cubic_gradient(g, s, -b6, 1, 11, 16);
  add_cubic_gradient(g, s, -b6, 1, 12, 17);
  add_cubic_gradient(g, s, b6, 2, 11, 17);
  add_cubic_gradient(g, s, -b6, 2, 12, 16);
  add_cubic_gradient(g, s, b7, 1, 13, 22);
  add_cubic_gradient(g, s, b7, 1, 14, 23);
  add_cubic_gradient(g, s, b7, 2, 13, 23);
  add_cubic_gradient(g, s, -b7, 2, 14, 22);
  add_cubic_gradient(g, s, b8, 0, 11, 18);
  add_cubic_gradient(g, s, b8, 0, 12, 19);
  add_cubic_gradient(g, s, b9, 0, 13, 20);
  add_cubic_gradient(g, s, b9, 0, 14, 21);
  add_cubic_gradient(g, s, b10, 1, 11, 20);
  add_cubic_gradient(g, s, b10, 1, 12, 21);
  add_cubic_gradient(g, s, b10, 2, 11, 21);
  add_cubic_gradient(g, s, -b10, 2, 12, 20);
}

// pull[c] += fp_k * dq/ds[c] for the components first .. last of one
// invariant, whose gradient `gradient_of` computes from the sums s.
template <typename Gradient>
__device__ __forceinline__ void add_higher_body_pull(const float* s, float fp_k, int first, int last,
                                                     Gradient gradient_of, float* pull) {
  float gradient[24];
#pragma unroll
  for (int c = 0; c < 24; ++c) gradient[c] = 0.0f;
  gradient_of(s, gradient);
#pragma unroll
  for (int c = 0; c < 24; ++c) {
    if (c >= first && c <= last) pull[c] = fmaf(fp_k, gradient[c], pull[c]);
  }
}

// The pull of one slot and radial channel: pointers to its L sums, its C
// descriptor derivatives and its L pull entries in the block's tiles. The
// narrow builder (L = 24) writes all 24 entries (0 beyond abc_count) with the
// three-body weights 2 kC3B and 4 kC3B as exact constants; the wide one
// (L = 80) reads kC3B from constant memory and writes only c < abc_count.
template <int L>
__device__ void build_angular_pull(int l_max_3body, int q222, int q1111, int q112, int q123, int q233, int q134,
                                   const float* sums, const float* fp, float* pull) {
  static_assert(L == 24 || L == 80, "pull widths: 24 (orders 1-4) and 80 (orders 1-8)");
  const int abc_count = ah::component_count(l_max_3body);
  if constexpr (L == 24) {
#pragma unroll
    for (int c = 0; c < 24; ++c) {
      const int l = order_of_component(c);
      const float weight = (c == l * l - 1 ? 2.0f : 4.0f) * ah::low_order_c3b_weight(c);
      pull[c] = c < abc_count ? (weight * sums[c]) * fp[l - 1] : 0.0f;
    }
  } else {
    for (int c = 0; c < abc_count; ++c) {
      const int l = order_of_component(c);
      const float k = ah::c3b_weight(c);
      const float weight = c == l * l - 1 ? k + k : 4.0f * k;
      pull[c] = (weight * sums[c]) * fp[l - 1];
    }
  }
  if (!(q222 | q1111 | q112 | q123 | q233 | q134)) return;

  // Higher-body channels follow the three-body ones in flag order; they use
  // orders 1 to 4 only, which every model with such a flag has.
  float s[24];
#pragma unroll
  for (int c = 0; c < 24; ++c) s[c] = sums[c];
  int channel = l_max_3body;
  if (q222) add_higher_body_pull(s, fp[channel++], 3, 7, [](const float* v, float* g) { q222_gradient(v, g); }, pull);
  if (q1111) add_higher_body_pull(s, fp[channel++], 0, 2, [](const float* v, float* g) { q1111_gradient(v, g); }, pull);
  if (q112) add_higher_body_pull(s, fp[channel++], 0, 7, [](const float* v, float* g) { q112_gradient(v, g); }, pull);
  if (q123) add_higher_body_pull(s, fp[channel++], 0, 14, [](const float* v, float* g) { q123_gradient(v, g); }, pull);
  if (q233) add_higher_body_pull(s, fp[channel++], 3, 14, [](const float* v, float* g) { q233_gradient(v, g); }, pull);
  if (q134) add_higher_body_pull(s, fp[channel++], 0, 23, [](const float* v, float* g) { q134_gradient(v, g); }, pull);
}

// ===========================================================================
// Pair derivative: f += d/dr [sum_n g_n(d) Y_c(r / d)] contracted with the
// pull, component by component.

// Adds the term of one component with contracted radial values G = sum_n
// g_n pull_n[c] and G' = sum_n g'_n pull_n[c], value Y and gradient dY
// (u_x, u_y, u_z taken as independent variables).
__device__ __forceinline__ void add_component_derivative(float G, float G_prime, float Y, float dYx, float dYy,
                                                         float dYz, float inverse_distance, const float* u,
                                                         float* f) {
  const float radial = G_prime * Y;
  const float tangential = G * inverse_distance;
  const float projection = u[0] * dYx + u[1] * dYy + u[2] * dYz;
  f[0] += radial * u[0] + tangential * (dYx - u[0] * projection);
  f[1] += radial * u[1] + tangential * (dYy - u[1] * projection);
  f[2] += radial * u[2] + tangential * (dYz - u[2] * projection);
}

// Contracts g and g' with the pull of component c, fetched for every radial
// channel from lane c mod T of the atom group (row c / T of its lane pulls,
// row stride `stride`). Every lane of the warp must call it with the same c.
__device__ __forceinline__ void contract_component(const float* lane_pulls, int stride, int radial_channels,
                                                   int lanes_per_atom, int c, const float* g, const float* g_prime,
                                                   float& G, float& G_prime) {
  G = 0.0f;
  G_prime = 0.0f;
  const float* row = lane_pulls + (c / lanes_per_atom) * stride;
  for (int n = 0; n < radial_channels; ++n) {
    const float pull = __shfl_sync(kFullWarp, row[n], c % lanes_per_atom, lanes_per_atom);
    G = fmaf(g[n], pull, G);
    G_prime = fmaf(g_prime[n], pull, G_prime);
  }
}

// Z_l^m(z) and its derivative for the orders 1 to 4 (constant l, m once
// the callers' loops are unrolled).
__device__ __forceinline__ void low_order_polynomial(int l, int m, float z, float& value, float& derivative) {
  const float z2 = z * z;
  switch (l * 8 + m) {
    case 8: value = z; derivative = 1.0f; break;                                     // l 1, m 0
    case 16: value = 3.0f * z2 - 1.0f; derivative = 6.0f * z; break;                  // l 2, m 0
    case 17: value = z; derivative = 1.0f; break;                                    // l 2, m 1
    case 24: value = (5.0f * z2 - 3.0f) * z; derivative = 15.0f * z2 - 3.0f; break;  // l 3, m 0
    case 25: value = 5.0f * z2 - 1.0f; derivative = 10.0f * z; break;                // l 3, m 1
    case 26: value = z; derivative = 1.0f; break;                                    // l 3, m 2
    case 32:                                                                         // l 4, m 0
      value = (35.0f * z2 - 30.0f) * z2 + 3.0f;
      derivative = (140.0f * z2 - 60.0f) * z;
      break;
    case 33: value = (7.0f * z2 - 3.0f) * z; derivative = 21.0f * z2 - 3.0f; break;  // l 4, m 1
    case 34: value = 7.0f * z2 - 1.0f; derivative = 14.0f * z; break;                // l 4, m 2
    case 35: value = z; derivative = 1.0f; break;                                    // l 4, m 3
    default: value = 1.0f; derivative = 0.0f; break;                                 // m = l
  }
}

// The components of orders 1 .. min(l_max_3body, 4), in increasing c.
template <int N, int T>
__device__ __forceinline__ void accumulate_low_orders(const float* lane_pulls, int l_max_3body, const float* g,
                                                      const float* g_prime, float inverse_distance, const float* u,
                                                      float* f) {
  float cm[5], sm[5];  // Re and Im of (u_x + i u_y)^m
  cm[0] = 1.0f;
  sm[0] = 0.0f;
#pragma unroll
  for (int m = 1; m <= 4; ++m) {
    cm[m] = u[0] * cm[m - 1] - u[1] * sm[m - 1];
    sm[m] = u[0] * sm[m - 1] + u[1] * cm[m - 1];
  }
#pragma unroll
  for (int l = 1; l <= 4; ++l) {
    if (l > l_max_3body) break;
#pragma unroll
    for (int m = 0; m <= l; ++m) {
      float Z, dZ, G, G_prime;
      low_order_polynomial(l, m, u[2], Z, dZ);
      if (m == 0) {
        contract_component(lane_pulls, N, N, T, l * l - 1, g, g_prime, G, G_prime);
        add_component_derivative(G, G_prime, Z, 0.0f, 0.0f, dZ, inverse_distance, u, f);
      } else {
        const float mZ = static_cast<float>(m) * Z;
        contract_component(lane_pulls, N, N, T, l * l - 2 + 2 * m, g, g_prime, G, G_prime);
        add_component_derivative(G, G_prime, Z * cm[m], mZ * cm[m - 1], -mZ * sm[m - 1], dZ * cm[m],
                                 inverse_distance, u, f);
        contract_component(lane_pulls, N, N, T, l * l - 1 + 2 * m, g, g_prime, G, G_prime);
        add_component_derivative(G, G_prime, Z * sm[m], mZ * sm[m - 1], mZ * cm[m - 1], dZ * sm[m],
                                 inverse_distance, u, f);
      }
    }
  }
}

// The components of angular order L (5 .. 8), with Z_L^m from the constant
// tables: m = 0 first, then for each m the cosine and the sine component.
// Every lane of the warp calls it for the same L, active or not (the pulls
// are shuffled within the atom group).
template <int L>
__device__ void accumulate_extended_order(const float* lane_pulls, int row_stride, int radial_channels,
                                          int lanes_per_atom, const float* g, const float* g_prime,
                                          float inverse_distance, const float* u, float* f) {
  static_assert(L >= 5 && L <= 8, "extended orders 5 to 8");
  const float* table = ah::z_table(L);
  float z_power[L + 1];
  z_power[0] = 1.0f;
#pragma unroll
  for (int k = 1; k <= L; ++k) z_power[k] = z_power[k - 1] * u[2];
  float c_previous = 1.0f, s_previous = 0.0f;  // C_{m-1}, S_{m-1}
#pragma unroll
  for (int m = 0; m <= L; ++m) {
    // Z_L^m and its derivative: only powers of the parity of L - m occur.
    const float* row = table + m * (L + 1);
    float Z = 0.0f, dZ = 0.0f;
#pragma unroll
    for (int k = (L - m) % 2; k <= L - m; k += 2) {
      Z = fmaf(row[k], z_power[k], Z);
      if (k > 0) dZ = fmaf(row[k] * static_cast<float>(k), z_power[k - 1], dZ);
    }
    float G, G_prime;
    if (m == 0) {
      contract_component(lane_pulls, row_stride, radial_channels, lanes_per_atom, L * L - 1, g, g_prime, G, G_prime);
      add_component_derivative(G, G_prime, Z, 0.0f, 0.0f, dZ, inverse_distance, u, f);
    } else {
      const float cm = u[0] * c_previous - u[1] * s_previous;
      const float sm = u[0] * s_previous + u[1] * c_previous;
      const float mZ = static_cast<float>(m) * Z;
      contract_component(lane_pulls, row_stride, radial_channels, lanes_per_atom, L * L - 2 + 2 * m, g, g_prime, G,
                         G_prime);
      add_component_derivative(G, G_prime, Z * cm, mZ * c_previous, -mZ * s_previous, dZ * cm, inverse_distance, u,
                               f);
      contract_component(lane_pulls, row_stride, radial_channels, lanes_per_atom, L * L - 1 + 2 * m, g, g_prime, G,
                         G_prime);
      add_component_derivative(G, G_prime, Z * sm, mZ * s_previous, mZ * c_previous, dZ * sm, inverse_distance, u,
                               f);
      c_previous = cm;
      s_previous = sm;
    }
  }
}

// ===========================================================================
// Radial functions of the angular basis for one pair: g_n and g'_n for every
// radial channel, coefficient (n, k) at coefficients[n * n_stride + k * k_stride].
template <int N>
__device__ __forceinline__ void angular_radial_functions(float d, float rc, float rc_inverse, int basis_size,
                                                         const float* coefficients, int n_stride, int k_stride,
                                                         float* g, float* g_prime) {
#pragma unroll
  for (int n = 0; n < N; ++n) {
    g[n] = 0.0f;
    g_prime[n] = 0.0f;
  }
  if (!(d < rc)) return;  // fc = fc' = 0: the pair contributes exactly zero
  const float theta = (d * rc_inverse) * ah::kPi;
  const float fc = fmaf(0.5f, cosf(theta), 0.5f);
  const float fc_prime = (sinf(theta) * (-0.5f * ah::kPi)) * rc_inverse;
  const float s = fmaf(d, rc_inverse, -1.0f);
  const float x = fmaf(2.0f * s, s, -1.0f);
  const auto add_basis = [&](int k, float f_k, float f_k_prime) {
#pragma unroll
    for (int n = 0; n < N; ++n) {
      const float c = __ldg(&coefficients[n * n_stride + k * k_stride]);
      g[n] = fmaf(c, f_k, g[n]);
      g_prime[n] = fmaf(c, f_k_prime, g_prime[n]);
    }
  };
  add_basis(0, fc, fc_prime);
  if (basis_size < 1) return;
  const float half_x1 = 0.5f * (x + 1.0f);
  add_basis(1, half_x1 * fc, (2.0f * s * rc_inverse) * fc + half_x1 * fc_prime);
  float t_previous = 1.0f, t_current = x;          // T_{k-2}, T_{k-1}
  float u_previous = 1.0f, u_current = 2.0f * x;   // U_{k-2}, U_{k-1}
  for (int k = 2; k <= basis_size; ++k) {
    const float t_k = 2.0f * x * t_current - t_previous;
    const float half_t1 = 0.5f * (t_k + 1.0f);
    add_basis(k, half_t1 * fc,
              half_t1 * fc_prime + (2.0f * static_cast<float>(k) * u_current) * s * rc_inverse * fc);
    t_previous = t_current;
    t_current = t_k;
    const float u_k = 2.0f * x * u_current - u_previous;
    u_previous = u_current;
    u_current = u_k;
  }
}

// Lanes of the warp whose key equals this lane's key. Every lane of the warp
// must call it. Devices before compute capability 7.0 have no match
// instruction and compare the keys through shuffles instead.
__device__ __forceinline__ unsigned lanes_with_equal_key(int key) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 700
  unsigned lanes = 0u;
  for (int source = 0; source < 32; ++source) {
    if (__shfl_sync(kFullWarp, key, source) == key) lanes |= 1u << source;
  }
  return lanes;
#else
  return __match_any_sync(kFullWarp, key);
#endif
}

// Virial component v of virial_soa9 is (row, column) in the order xx, yy,
// zz, xy, xz, yz, yx, zx, zy.
__host__ __device__ constexpr int virial_row(int v) { return v < 3 ? v : v < 5 ? 0 : v < 7 ? 1 : 2; }
__host__ __device__ constexpr int virial_column(int v) {
  return v < 3 ? v : v == 3 ? 1 : v == 4 || v == 5 ? 2 : v == 8 ? 1 : 0;
}

// ===========================================================================
// The kernel. One warp per block: P atoms, T consecutive lanes (an atom
// group) per atom. Template arguments: virial flag, float-sink flag, N
// radial channels, P atoms per block, T lanes per atom, wide flag (orders up
// to 8 instead of 4).
template <bool kVirial, bool kSink, int N, int P, int T, bool kWide>
__global__ void __launch_bounds__(32) accumulate_angular_forces_pull_tile(
    int atom_count, int atom_capacity, int num_types, int n_max_radial, int basis_size_angular, int l_max_3body,
    int q222, int q1111, int q112, int q123, int q233, int q134, int abc_count, float cutoff,
    const std::int32_t* types, const std::int32_t* type_scheduled_atoms,
    const std::int32_t* type_schedule_active_type_counts, const std::int32_t* nn_angular,
    const std::int32_t* nl_angular_slot_major, const float* r12_angular, const float* f12x, const float* f12y,
    const float* f12z, const float* fp, const float* sum_fxyz, const float* type_pair_major_angular_coefficients,
    const float* center_type_major_angular_coefficients, float* per_atom_virial_float_soa9, double* force_soa3,
    double* virial_soa9, int scatter) {
  static_assert(P * T == 32, "a block is one warp");
  static_assert(N >= 1 && N <= T, "one radial channel per lane at most");
  static_assert(!kSink || kVirial, "the float sink implies virials");
  constexpr int L = kWide ? 80 : 24;             // components per radial channel
  constexpr int C = kWide ? 14 : 10;             // descriptor channels per radial channel
  constexpr int kRows = (L + T - 1) / T;         // lane-pull rows

  __shared__ int tile_atoms[P];
  __shared__ float tile_sum[P * N * L];
  __shared__ float tile_fp[P * N * C];
  __shared__ float tile_pull[P * N * L];

  const int t = static_cast<int>(threadIdx.x);
  const int slot = t / T;
  const int lane = t % T;
  const int first_position = static_cast<int>(blockIdx.x) * P;
  const bool live = first_position + slot < atom_count;
  const std::size_t capacity = static_cast<std::size_t>(atom_capacity);
  const int channel_count = l_max_3body + q222 + q1111 + q112 + q123 + q233 + q134;

  // 1. Atoms from the type schedule when the block's type tile holds more
  // types than the block holds atoms.
  int active_types = 1;
  if (t == 0 && type_schedule_active_type_counts != nullptr) {
    active_types = __ldg(&type_schedule_active_type_counts[first_position / kTypeScheduleTile]);
  }
  active_types = __shfl_sync(kFullWarp, active_types, 0);
  const bool scheduled = type_scheduled_atoms != nullptr && active_types > P;

  // 2. The atom of each slot; positions beyond atom_count borrow the last
  // atom for loading and the pull.
  if (scheduled) {
    if (t < P) {
      const int position = first_position + t;
      tile_atoms[t] = position < atom_count ? __ldg(&type_scheduled_atoms[position]) : atom_count - 1;
    }
    __syncwarp();
  }
  const auto atom_of_slot = [&](int a) { return scheduled ? tile_atoms[a] : min(first_position + a, atom_count - 1); };
  const int atom = atom_of_slot(slot);

  // 3. Tiles of sums and descriptor derivatives.
  const auto fp_index = [&](int n, int k) {
    return static_cast<std::size_t>(n_max_radial + 1 + k * N + n) * capacity;
  };
  if constexpr (!kWide) {
    for (int e = t; e < P * N * L; e += 32) {
      const int a = e % P, c = (e / P) % L, n = e / (P * L);
      tile_sum[(a * N + n) * L + c] =
          c < abc_count
              ? __ldg(&sum_fxyz[(static_cast<std::size_t>(n) * abc_count + c) * capacity + atom_of_slot(a)])
              : 0.0f;
    }
    for (int e = t; e < P * N * C; e += 32) {
      const int a = e % P, k = (e / P) % C, n = e / (P * C);
      tile_fp[(a * N + n) * C + k] = k < channel_count ? __ldg(&fp[fp_index(n, k) + atom_of_slot(a)]) : 0.0f;
    }
  } else {
    for (int e = t; e < P * N * abc_count; e += 32) {
      const int a = e % P, rho = e / P, n = rho / abc_count, c = rho % abc_count;
      tile_sum[(a * N + n) * L + c] = __ldg(&sum_fxyz[static_cast<std::size_t>(rho) * capacity + atom_of_slot(a)]);
    }
    for (int e = t; e < P * N * channel_count; e += 32) {
      const int a = e % P, rho = e / P, n = rho / channel_count, k = rho % channel_count;
      tile_fp[(a * N + n) * C + k] = __ldg(&fp[fp_index(n, k) + atom_of_slot(a)]);
    }
  }
  __syncthreads();

  // 4. Pull: lane n of each atom group builds radial channel n.
  for (int n = lane; n < N; n += T) {
    const int base = slot * N + n;
    build_angular_pull<L>(l_max_3body, q222, q1111, q112, q123, q233, q134, tile_sum + base * L, tile_fp + base * C,
                          tile_pull + base * L);
  }
  __syncthreads();

  // 5. Lane pulls: row rho holds the pulls of component rho * T + lane.
  float lane_pulls[kRows * N];
#pragma unroll
  for (int row = 0; row < kRows; ++row) {
    const int c = row * T + lane;
#pragma unroll
    for (int n = 0; n < N; ++n) {
      lane_pulls[row * N + n] = (c < L && c < abc_count) ? tile_pull[(slot * N + n) * L + c] : 0.0f;
    }
  }

  // 6. Neighbour rounds: T neighbours of each atom per round.
  int neighbor_count = 0;
  int type_i = 0;
  if (lane == 0 && live) {
    neighbor_count = __ldg(&nn_angular[atom]);
    type_i = __ldg(&types[atom]);
  }
  neighbor_count = __shfl_sync(kFullWarp, neighbor_count, 0, T);
  type_i = __shfl_sync(kFullWarp, type_i, 0, T);
  int most = neighbor_count;
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) most = max(most, __shfl_xor_sync(kFullWarp, most, offset));
  const int rounds = (most + T - 1) / T;

  const float rc = cutoff;
  const float rc_inverse = 1.0f / rc;
  const int basis = basis_size_angular + 1;
  // Coefficient (n, k) of the pair (type_i, type_j): centre-type-major for
  // blocks of type-sorted atoms, type-pair-major otherwise.
  const int n_stride = scheduled ? basis * num_types : basis;
  const int k_stride = scheduled ? num_types : 1;

  float own_force[3] = {0.0f, 0.0f, 0.0f};
  float own_virial[9] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

  for (int round = 0; round < rounds; ++round) {
    const int s = round * T + lane;
    bool active = live && s < neighbor_count;
    const std::size_t x = static_cast<std::size_t>(active ? s : 0) * capacity + atom;
    int j = 0;
    float d = 0.0f;
    if (active) {
      j = __ldg(&nl_angular_slot_major[x]);
      d = __ldg(&r12_angular[x]);
      if (!(d > 0.0f)) active = false;  // 0, negative or NaN: skipped
      if (!is_model_type(type_i, num_types) || !is_model_type(__ldg(&types[j]), num_types)) active = false;
    }
    // 7, 8. Pair set-up and radial functions (inactive lanes keep zeros).
    float r[3] = {0.0f, 0.0f, 0.0f};
    float u[3] = {0.0f, 0.0f, 0.0f};
    float inverse_distance = 0.0f;
    float g[N], g_prime[N];
#pragma unroll
    for (int n = 0; n < N; ++n) g[n] = g_prime[n] = 0.0f;
    if (active) {
      inverse_distance = 1.0f / d;
      r[0] = __ldg(&f12x[x]);
      r[1] = __ldg(&f12y[x]);
      r[2] = __ldg(&f12z[x]);
      u[0] = r[0] * inverse_distance;
      u[1] = r[1] * inverse_distance;
      u[2] = r[2] * inverse_distance;
      const int type_j = __ldg(&types[j]);
      const float* coefficients =
          scheduled ? center_type_major_angular_coefficients +
                          static_cast<std::size_t>(type_i) * N * basis * num_types + type_j
                    : type_pair_major_angular_coefficients +
                          (static_cast<std::size_t>(type_i) * num_types + type_j) * N * basis;
      angular_radial_functions<N>(d, rc, rc_inverse, basis_size_angular, coefficients, n_stride, k_stride, g,
                                  g_prime);
    }

    // 9. Pair derivative f = dE_i / dr_ij; every lane takes part in the
    // shuffles of the pulls.
    float f[3] = {0.0f, 0.0f, 0.0f};
    accumulate_low_orders<N, T>(lane_pulls, l_max_3body, g, g_prime, inverse_distance, u, f);
    if constexpr (kWide) {
      if (l_max_3body >= 5) accumulate_extended_order<5>(lane_pulls, N, N, T, g, g_prime, inverse_distance, u, f);
      if (l_max_3body >= 6) accumulate_extended_order<6>(lane_pulls, N, N, T, g, g_prime, inverse_distance, u, f);
      if (l_max_3body >= 7) accumulate_extended_order<7>(lane_pulls, N, N, T, g, g_prime, inverse_distance, u, f);
      if (l_max_3body >= 8) accumulate_extended_order<8>(lane_pulls, N, N, T, g, g_prime, inverse_distance, u, f);
    }

    // 10. Pair accumulation.
    if constexpr (!kSink) {
      if (active) {
#pragma unroll
        for (int a = 0; a < 3; ++a) {
          own_force[a] += f[a];
          atomicAdd(&force_soa3[a * capacity + j], static_cast<double>(-f[a]));
        }
        if constexpr (kVirial) {
          if (scatter) {
#pragma unroll
            for (int v = 0; v < 9; ++v) {
              atomicAdd(&virial_soa9[v * capacity + j], static_cast<double>(-(r[virial_row(v)] * f[virial_column(v)])));
            }
          } else {
#pragma unroll
            for (int v = 0; v < 9; ++v) own_virial[v] -= r[virial_row(v)] * f[virial_column(v)];
          }
        }
      }
    } else {
      // Additions to the neighbour aggregated over the lanes of the warp that
      // push to the same atom this round; the set's lowest lane adds them.
      double push_force[3];
      float push_virial[9];
#pragma unroll
      for (int a = 0; a < 3; ++a) push_force[a] = static_cast<double>(-f[a]);
#pragma unroll
      for (int v = 0; v < 9; ++v) push_virial[v] = -(r[virial_row(v)] * f[virial_column(v)]);
      if (active) {
#pragma unroll
        for (int a = 0; a < 3; ++a) own_force[a] += f[a];
#pragma unroll
        for (int v = 0; v < 9; ++v) own_virial[v] -= r[virial_row(v)] * f[virial_column(v)];
      }
      const unsigned voters = __ballot_sync(kFullWarp, active);
      const unsigned peers = lanes_with_equal_key(active ? j : -1);
      double sum_force[3] = {push_force[0], push_force[1], push_force[2]};
      float sum_virial[9];
#pragma unroll
      for (int v = 0; v < 9; ++v) sum_virial[v] = push_virial[v];
      unsigned remaining = voters;
      while (remaining != 0u) {  // the same trip count on every lane
        const int source = __ffs(static_cast<int>(remaining)) - 1;
        remaining &= remaining - 1u;
        const bool take = active && source != t && ((peers >> source) & 1u) != 0u;
#pragma unroll
        for (int a = 0; a < 3; ++a) {
          const double value = __shfl_sync(kFullWarp, push_force[a], source);
          if (take) sum_force[a] += value;
        }
#pragma unroll
        for (int v = 0; v < 9; ++v) {
          const float value = __shfl_sync(kFullWarp, push_virial[v], source);
          if (take) sum_virial[v] += value;
        }
      }
      if (active && __ffs(static_cast<int>(peers)) - 1 == t) {
#pragma unroll
        for (int a = 0; a < 3; ++a) atomicAdd(&force_soa3[a * capacity + j], sum_force[a]);
#pragma unroll
        for (int v = 0; v < 9; ++v) atomicAdd(&per_atom_virial_float_soa9[v * capacity + j], sum_virial[v]);
      }
    }
  }

  // 11. The atom's own force (and, without scatter, its virial row).
#pragma unroll
  for (int offset = T / 2; offset > 0; offset >>= 1) {
#pragma unroll
    for (int a = 0; a < 3; ++a) own_force[a] += __shfl_down_sync(kFullWarp, own_force[a], offset, T);
  }
  if (lane == 0 && live) {
#pragma unroll
    for (int a = 0; a < 3; ++a) atomicAdd(&force_soa3[a * capacity + atom], static_cast<double>(own_force[a]));
  }
  if constexpr (kVirial) {
    if (!scatter) {
#pragma unroll
      for (int offset = T / 2; offset > 0; offset >>= 1) {
#pragma unroll
        for (int v = 0; v < 9; ++v) own_virial[v] += __shfl_down_sync(kFullWarp, own_virial[v], offset, T);
      }
      if (lane == 0 && live) {
#pragma unroll
        for (int v = 0; v < 9; ++v) virial_soa9[v * capacity + atom] += static_cast<double>(own_virial[v]);
      }
    }
  }
}

// ===========================================================================
// Host side

// Launches one kernel instance: ceil(atom_count / P) blocks of one warp, no
// dynamic shared memory, default stream. A refused launch leaves its error
// pending for the entry's launch check.
template <bool kVirial, bool kSink, int N, int T, bool kWide>
void launch_angular_pull_tile(const ModelProtocol& protocol, int atom_count, const DeviceModelView& model,
                              const DeviceWorkspaceView& workspace, bool scatter) {
  constexpr int P = 32 / T;
  const BodyChannelConfig& channels = protocol.body_channels;
  const std::uint64_t radial_block = static_cast<std::uint64_t>(protocol.num_types) * protocol.num_types *
                                     (protocol.n_max_radial + 1) * (protocol.basis_size_radial + 1);
  const bool schedule = protocol.num_types > 1;

  int atom_count_arg = atom_count;
  int atom_capacity = static_cast<int>(workspace.atom_capacity);
  int num_types = protocol.num_types;
  int n_max_radial = protocol.n_max_radial;
  int basis_size_angular = protocol.basis_size_angular;
  int l_max_3body = channels.l_max_3body;
  int q222 = channels.q222, q1111 = channels.q1111, q112 = channels.q112;
  int q123 = channels.q123, q233 = channels.q233, q134 = channels.q134;
  int abc_count = channels.abc_count();
  float cutoff = static_cast<float>(protocol.cutoff_angular);
  const std::int32_t* types = workspace.types;
  const std::int32_t* scheduled_atoms = schedule ? workspace.type_scheduled_atoms : nullptr;
  const std::int32_t* active_type_counts = schedule ? workspace.type_schedule_active_type_counts : nullptr;
  const std::int32_t* nn_angular = workspace.nn_angular;
  const std::int32_t* nl_angular = workspace.nl_angular_slot_major;
  const float* r12 = workspace.r12_angular;
  const float* f12x = workspace.f12x;
  const float* f12y = workspace.f12y;
  const float* f12z = workspace.f12z;
  const float* fp = workspace.fp;
  const float* sum_fxyz = workspace.sum_fxyz;
  const float* type_pair_major = model.type_pair_major_coefficients + radial_block;
  const float* center_type_major = model.center_type_major_angular_coefficients;
  float* sink = kSink ? workspace.per_atom_virial_float_soa9 : nullptr;
  double* force = workspace.force_soa3;
  double* virial = workspace.virial_soa9;
  int scatter_arg = scatter ? 1 : 0;

  void* arguments[] = {&atom_count_arg, &atom_capacity, &num_types, &n_max_radial, &basis_size_angular,
                       &l_max_3body, &q222, &q1111, &q112, &q123, &q233, &q134, &abc_count, &cutoff, &types,
                       &scheduled_atoms, &active_type_counts, &nn_angular, &nl_angular, &r12, &f12x, &f12y, &f12z,
                       &fp, &sum_fxyz, &type_pair_major, &center_type_major, &sink, &force, &virial, &scatter_arg};
  static_assert(sizeof(arguments) / sizeof(arguments[0]) == 31, "31 kernel parameters");
  const dim3 grid(static_cast<unsigned>((atom_count + P - 1) / P));
  const auto kernel = &accumulate_angular_forces_pull_tile<kVirial, kSink, N, P, T, kWide>;
  (void)device::launch_packed(kernel, grid, dim3(32), arguments, 0, cudaStream_t{});
}

// Launch shape from n_max_angular: N = n_max_angular + 1 radial channels,
// T lanes per atom, 32 / T atoms per block.
template <bool kVirial, bool kSink, bool kWide>
void dispatch_angular_pull_tile_shape(const ModelProtocol& protocol, int atom_count, const DeviceModelView& model,
                                      const DeviceWorkspaceView& workspace, bool scatter) {
  const auto a = [&](auto launcher) { launcher(protocol, atom_count, model, workspace, scatter); };
  switch (protocol.n_max_angular) {
    //                                            N  T (P = 32 / T)
    case 0: return a(launch_angular_pull_tile<kVirial, kSink, 1, 4, kWide>);
    case 1: return a(launch_angular_pull_tile<kVirial, kSink, 2, 4, kWide>);
    case 2: return a(launch_angular_pull_tile<kVirial, kSink, 3, 8, kWide>);
    case 3: return a(launch_angular_pull_tile<kVirial, kSink, 4, 8, kWide>);
    case 4: return a(launch_angular_pull_tile<kVirial, kSink, 5, 8, kWide>);
    case 5: return a(launch_angular_pull_tile<kVirial, kSink, 6, 8, kWide>);
    case 6: return a(launch_angular_pull_tile<kVirial, kSink, 7, 16, kWide>);
    case 7: return a(launch_angular_pull_tile<kVirial, kSink, 8, 16, kWide>);
    case 8: return a(launch_angular_pull_tile<kVirial, kSink, 9, 16, kWide>);
    default: require(false, "angular force kernel supports n_max_angular 0..8");
  }
}

// Width from l_max_3body (orders above 4 need the wide kernels), then shape.
template <bool kVirial, bool kSink>
void dispatch_angular_pull_tile(const ModelProtocol& protocol, int atom_count, const DeviceModelView& model,
                                const DeviceWorkspaceView& workspace, bool scatter) {
  if (protocol.body_channels.l_max_3body > 4) {
    dispatch_angular_pull_tile_shape<kVirial, kSink, true>(protocol, atom_count, model, workspace, scatter);
  } else {
    dispatch_angular_pull_tile_shape<kVirial, kSink, false>(protocol, atom_count, model, workspace, scatter);
  }
}

void validate_angular_force_inputs(const ModelProtocol& protocol, int atom_count, const DeviceModelView& model,
                                   const DeviceWorkspaceView& workspace) {
  const BodyChannelConfig& channels = protocol.body_channels;
  require(atom_count >= 0, "atom_count must be non-negative");
  require(protocol.num_types > 0, "num_types must be positive");
  require(protocol.n_max_angular >= 0 && protocol.n_max_angular <= 8,
          "angular force kernel supports n_max_angular 0..8");
  require(channels.l_max_3body >= 1 && channels.l_max_3body <= 8, "angular force kernel supports l_max_3body 1..8");
  require(!channels.q222 || channels.l_max_3body >= 2, "q222 angular force requires l_max_3body >= 2");
  require(!channels.q112 || channels.l_max_3body >= 2, "q112 angular force requires l_max_3body >= 2");
  require(!channels.q123 || channels.l_max_3body >= 3, "q123 angular force requires l_max_3body >= 3");
  require(!channels.q233 || channels.l_max_3body >= 3, "q233 angular force requires l_max_3body >= 3");
  require(!channels.q134 || channels.l_max_3body >= 4, "q134 angular force requires l_max_3body >= 4");
  require(protocol.cutoff_angular > 0.0, "angular cutoff must be positive");
  require(static_cast<std::uint64_t>(atom_count) <= workspace.atom_capacity,
          "atom_count exceeds workspace atom capacity");
  require(workspace.types != nullptr, "workspace missing atom types");
  if (protocol.num_types > 1) {
    require(workspace.type_scheduled_atoms != nullptr, "workspace missing atom type schedule");
    require(workspace.type_schedule_active_type_counts != nullptr,
            "workspace missing atom type schedule active-type counts");
  }
  require(workspace.nn_angular != nullptr, "workspace missing angular counts");
  require(workspace.nl_angular_slot_major != nullptr, "workspace missing angular neighbors");
  require(workspace.r12_angular != nullptr, "workspace missing angular distance cache");
  require(workspace.f12x != nullptr && workspace.f12y != nullptr && workspace.f12z != nullptr,
          "workspace missing angular pair geometry");
  require(workspace.fp != nullptr, "workspace missing descriptor derivatives");
  require(workspace.sum_fxyz != nullptr, "workspace missing angular sums");
  require(workspace.force_soa3 != nullptr, "workspace missing force output");
  require(workspace.virial_soa9 != nullptr, "workspace missing virial output");
  require(model.type_pair_major_coefficients != nullptr, "model missing type-pair-major descriptor coefficients");
  require(model.center_type_major_angular_coefficients != nullptr,
          "model missing center-type-major angular coefficients");
  const std::uint64_t pairs = static_cast<std::uint64_t>(protocol.num_types) * protocol.num_types;
  const std::uint64_t angular = pairs * static_cast<std::uint64_t>(protocol.n_max_angular + 1) *
                                static_cast<std::uint64_t>(protocol.basis_size_angular + 1);
  const std::uint64_t radial = pairs * static_cast<std::uint64_t>(protocol.n_max_radial + 1) *
                               static_cast<std::uint64_t>(protocol.basis_size_radial + 1);
  require(model.center_type_major_angular_coefficients_count >= angular,
          "model center-type-major angular coefficient buffer is too small");
  require(model.type_pair_major_coefficients_count >= radial + angular,
          "model type-pair-major angular coefficient buffer is too small");
}

}  // namespace

void accumulate_l2_angular_forces_on_device(const ModelProtocol& protocol, int atom_count, const DeviceModel& model,
                                            DeviceWorkspace& workspace, VirialTarget target) {
  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  validate_angular_force_inputs(protocol, atom_count, m, w);
  if (atom_count > 0) {
    const bool wide = protocol.body_channels.l_max_3body > 4;
    switch (target) {
      case VirialTarget::none:
        if (wide) {
          dispatch_angular_pull_tile_shape<false, false, true>(protocol, atom_count, m, w, false);
        } else {
          dispatch_angular_pull_tile_shape<false, false, false>(protocol, atom_count, m, w, false);
        }
        break;
      case VirialTarget::total:
        dispatch_angular_pull_tile<true, false>(protocol, atom_count, m, w, false);
        break;
      case VirialTarget::per_atom:
        dispatch_angular_pull_tile<true, false>(protocol, atom_count, m, w, true);
        break;
      case VirialTarget::per_atom_float_sink:
        require(w.per_atom_virial_float_soa9 != nullptr, "workspace missing per-atom virial sink");
        if (wide) {
          dispatch_angular_pull_tile_shape<true, true, true>(protocol, atom_count, m, w, false);
        } else {
          dispatch_angular_pull_tile_shape<true, true, false>(protocol, atom_count, m, w, false);
        }
        break;
      default:
        // Nothing would be added at all; a silent no-op would pass for success.
        require(false, "invalid virial output mode");
    }
  }
  check_cuda(cudaGetLastError(), "accumulate angular forces kernel launch failed");
}

void accumulate_l2_angular_forces_batched(const ModelProtocol& protocol, int atom_count, const DeviceModel& model,
                                          DeviceWorkspace& workspace, VirialTarget target) {
  require(target == VirialTarget::total || target == VirialTarget::per_atom,
          "batched angular forces require an FP64 virial target");
  const DeviceModelView m = model.view();
  const DeviceWorkspaceView w = workspace.view();
  validate_angular_force_inputs(protocol, atom_count, m, w);
  if (atom_count > 0) {
    const bool scatter = target == VirialTarget::per_atom;
    if (protocol.body_channels.l_max_3body > 4) {
      dispatch_angular_pull_tile_shape<true, false, true>(protocol, atom_count, m, w, scatter);
    } else {
      dispatch_angular_pull_tile_shape<true, false, false>(protocol, atom_count, m, w, scatter);
    }
  }
  check_cuda(cudaGetLastError(), "accumulate batched angular forces kernel launch failed");
  check_cuda(cudaDeviceSynchronize(), "accumulate batched angular forces kernel failed");
}

}  // namespace quorvel::cuda_backend
