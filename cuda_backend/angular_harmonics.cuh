#pragma once

// Pair geometry and expansion functions shared by the descriptor core and the
// force stages: the single-precision pair displacement, the cutoff function
// and the Chebyshev radial basis, the angular expansion components Y_j of
// orders 1 to 8 with their weights kC3B and the polynomial tables kZ5..kZ8,
// and the three-body and higher-body descriptors of the expansion sums.
//
// Everything here is usable from host and device code. The tables live in
// constant memory on the GPU; an nvcc build keeps a host copy of each for the
// host side of the helpers (in the CPU build the tables are host memory).
//
// Angular component j = l^2 - 1 + m' of order l (m' = 0 .. 2l) of a unit
// vector (x, y, z):
//   m' = 0:       Z_l^0(z)
//   m' = 2m - 1:  C_m Z_l^m(z)        C_m + i S_m = (x + i y)^m
//   m' = 2m:      S_m Z_l^m(z)
// where Z_l^m is the primitive integer polynomial proportional to the m-th
// derivative of the Legendre polynomial P_l.

#include <cmath>
#include <cstddef>

#include "cuda_backend/device_runtime.cuh"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/minimum_image.cuh"

namespace quorvel::cuda_backend::angular_harmonics {

// Components of orders 1 .. l: (l + 1)^2 - 1.
__host__ __device__ constexpr int component_count(int l_max) { return (l_max + 1) * (l_max + 1) - 1; }

// pi rounded to single precision (3.14159274).
inline constexpr float kPi = 3.14159265358979323846f;

// (2l + 1)/(4 pi) (l - m)!/(l + m)! c_lm^2 for component l^2 - 1 + m',
// m = ceil(m'/2), c_lm = d^m P_l / Z_l^m, rounded to single precision.
#define QVL_ANGULAR_HARMONICS_C3B                                                                                  \
  {0.238732412f,  0.119366206f,  0.119366206f,  0.0994718373f,  0.596831024f,  0.596831024f,  0.149207756f,          \
   0.149207756f,  0.139260575f,  0.104445435f,  0.104445435f,   1.04445434f,   1.04445434f,   0.174075723f,          \
   0.174075723f,  0.0111905821f, 0.223811641f,  0.223811641f,   0.111905821f,  0.111905821f,  1.5666815f,            \
   1.5666815f,    0.195835188f,  0.195835188f,  0.0136773782f,  0.102580331f,  0.102580331f,  2.87224936f,           \
   2.87224936f,   0.119677059f,  0.119677059f,  2.15418696f,    2.15418696f,   0.215418696f,  0.215418696f,          \
   0.00404104358f, 0.169723824f, 0.169723824f,  0.106077388f,   0.106077388f,  0.424309552f,  0.424309552f,          \
   0.127292871f,  0.127292871f,  2.80044317f,   2.80044317f,    0.233370259f,  0.233370259f,  0.00466274237f,        \
   0.00407989975f, 0.00407989975f, 0.0244793985f, 0.0244793985f, 0.0122396993f, 0.0122396993f, 0.538546741f,       \
   0.538546741f,  0.134636685f,  0.134636685f,  3.50055385f,    3.50055385f,   0.250039577f,  0.250039577f,          \
   8.25694005e-05f, 0.00594499661f, 0.00594499661f, 0.104037441f, 0.104037441f, 0.762941241f, 0.762941241f,        \
   0.114441186f,  0.114441186f,  5.95094156f,   5.95094156f,    0.141689092f,  0.141689092f,  4.25067282f,           \
   4.25067282f,   0.265667051f,  0.265667051f}

// Z_l^m for l = 5 .. 8: (l + 1) x (l + 1), row m, column = power of z.
#define QVL_ANGULAR_HARMONICS_Z5                          \
  {0.0f,  15.0f, 0.0f,   -70.0f, 0.0f, 63.0f,             \
   1.0f,  0.0f,  -14.0f, 0.0f,   21.0f, 0.0f,             \
   0.0f,  -1.0f, 0.0f,   3.0f,   0.0f, 0.0f,              \
   -1.0f, 0.0f,  9.0f,   0.0f,   0.0f, 0.0f,              \
   0.0f,  1.0f,  0.0f,   0.0f,   0.0f, 0.0f,              \
   1.0f,  0.0f,  0.0f,   0.0f,   0.0f, 0.0f}
#define QVL_ANGULAR_HARMONICS_Z6                               \
  {-5.0f, 0.0f,  105.0f, 0.0f,   -315.0f, 0.0f, 231.0f,        \
   0.0f,  5.0f,  0.0f,   -30.0f, 0.0f,    33.0f, 0.0f,         \
   1.0f,  0.0f,  -18.0f, 0.0f,   33.0f,   0.0f, 0.0f,          \
   0.0f,  -3.0f, 0.0f,   11.0f,  0.0f,    0.0f, 0.0f,          \
   -1.0f, 0.0f,  11.0f,  0.0f,   0.0f,    0.0f, 0.0f,          \
   0.0f,  1.0f,  0.0f,   0.0f,   0.0f,    0.0f, 0.0f,          \
   1.0f,  0.0f,  0.0f,   0.0f,   0.0f,    0.0f, 0.0f}
#define QVL_ANGULAR_HARMONICS_Z7                                      \
  {0.0f,  -35.0f, 0.0f,   315.0f,  0.0f,    -693.0f, 0.0f,   429.0f,  \
   -5.0f, 0.0f,   135.0f, 0.0f,    -495.0f, 0.0f,    429.0f, 0.0f,    \
   0.0f,  15.0f,  0.0f,   -110.0f, 0.0f,    143.0f,  0.0f,   0.0f,    \
   3.0f,  0.0f,   -66.0f, 0.0f,    143.0f,  0.0f,    0.0f,   0.0f,    \
   0.0f,  -3.0f,  0.0f,   13.0f,   0.0f,    0.0f,    0.0f,   0.0f,    \
   -1.0f, 0.0f,   13.0f,  0.0f,    0.0f,    0.0f,    0.0f,   0.0f,    \
   0.0f,  1.0f,   0.0f,   0.0f,    0.0f,    0.0f,    0.0f,   0.0f,    \
   1.0f,  0.0f,   0.0f,   0.0f,    0.0f,    0.0f,    0.0f,   0.0f}
#define QVL_ANGULAR_HARMONICS_Z8                                                     \
  {35.0f, 0.0f,   -1260.0f, 0.0f,   6930.0f, 0.0f,     -12012.0f, 0.0f,   6435.0f,   \
   0.0f,  -35.0f, 0.0f,     385.0f, 0.0f,    -1001.0f, 0.0f,      715.0f, 0.0f,      \
   -1.0f, 0.0f,   33.0f,    0.0f,   -143.0f, 0.0f,     143.0f,    0.0f,   0.0f,      \
   0.0f,  3.0f,   0.0f,     -26.0f, 0.0f,    39.0f,    0.0f,      0.0f,   0.0f,      \
   1.0f,  0.0f,   -26.0f,   0.0f,   65.0f,   0.0f,     0.0f,      0.0f,   0.0f,      \
   0.0f,  -1.0f,  0.0f,     5.0f,   0.0f,    0.0f,     0.0f,      0.0f,   0.0f,      \
   -1.0f, 0.0f,   15.0f,    0.0f,   0.0f,    0.0f,     0.0f,      0.0f,   0.0f,      \
   0.0f,  1.0f,   0.0f,     0.0f,   0.0f,    0.0f,     0.0f,      0.0f,   0.0f,      \
   1.0f,  0.0f,   0.0f,     0.0f,   0.0f,    0.0f,     0.0f,      0.0f,   0.0f}

__constant__ const float kC3B[80] = QVL_ANGULAR_HARMONICS_C3B;
__constant__ const float kZ5[36] = QVL_ANGULAR_HARMONICS_Z5;
__constant__ const float kZ6[49] = QVL_ANGULAR_HARMONICS_Z6;
__constant__ const float kZ7[64] = QVL_ANGULAR_HARMONICS_Z7;
__constant__ const float kZ8[81] = QVL_ANGULAR_HARMONICS_Z8;

#if defined(__CUDACC__) && !defined(QUORVEL_DEVICE_CPU)
// Host copies for the host side of the helpers in an nvcc build.
inline constexpr float kC3BHost[80] = QVL_ANGULAR_HARMONICS_C3B;
inline constexpr float kZ5Host[36] = QVL_ANGULAR_HARMONICS_Z5;
inline constexpr float kZ6Host[49] = QVL_ANGULAR_HARMONICS_Z6;
inline constexpr float kZ7Host[64] = QVL_ANGULAR_HARMONICS_Z7;
inline constexpr float kZ8Host[81] = QVL_ANGULAR_HARMONICS_Z8;
#if defined(__CUDA_ARCH__)
#define QVL_ANGULAR_HARMONICS_TABLE(name) name
#else
#define QVL_ANGULAR_HARMONICS_TABLE(name) name##Host
#endif
#else
#define QVL_ANGULAR_HARMONICS_TABLE(name) name
#endif

// Weight kC3B[j] of component j.
__host__ __device__ inline float c3b_weight(int j) { return QVL_ANGULAR_HARMONICS_TABLE(kC3B)[j]; }

// The Z_l^m table of order l (5 .. 8).
__host__ __device__ inline const float* z_table(int l) {
  switch (l) {
    case 5: return QVL_ANGULAR_HARMONICS_TABLE(kZ5);
    case 6: return QVL_ANGULAR_HARMONICS_TABLE(kZ6);
    case 7: return QVL_ANGULAR_HARMONICS_TABLE(kZ7);
    default: return QVL_ANGULAR_HARMONICS_TABLE(kZ8);
  }
}

// ---------------------------------------------------------------------------
// Pair geometry

// Minimum-image displacement x_j - x_i from structure-of-arrays positions
// (stride `capacity`; the rule of cuda_backend/minimum_image.cuh, applied in
// double precision), rounded to single precision per component.
__host__ __device__ inline void pair_displacement(const double* positions_soa3, std::size_t capacity, int i, int j,
                                                  const SimulationBox& box, float& dx, float& dy, float& dz) {
  double x = positions_soa3[j] - positions_soa3[i];
  double y = positions_soa3[capacity + j] - positions_soa3[capacity + i];
  double z = positions_soa3[2 * capacity + j] - positions_soa3[2 * capacity + i];
  ::quorvel::cuda_backend::apply_minimum_image(box, x, y, z);
  dx = static_cast<float>(x);
  dy = static_cast<float>(y);
  dz = static_cast<float>(z);
}

// ---------------------------------------------------------------------------
// Cutoff function and radial basis (single precision)

// fc(r) = cos(pi r / rc) / 2 + 1/2 for r < rc, 0 beyond; rc_inverse = 1 / rc.
__host__ __device__ inline float cutoff_function(float r, float rc, float rc_inverse) {
  if (!(r < rc)) return 0.0f;
  return 0.5f * cosf(kPi * r * rc_inverse) + 0.5f;
}

// Chebyshev variable x = 2 (r / rc - 1)^2 - 1.
__host__ __device__ inline float chebyshev_variable(float r, float rc_inverse) {
  const float s = r * rc_inverse - 1.0f;
  return 2.0f * s * s - 1.0f;
}

// Calls sink(k, f_k(r)) for k = 0 .. basis_size in ascending order, with
// f_0 = fc and f_k = (T_k(x) + 1) / 2 * fc. Nothing is called beyond the
// cutoff, where every f_k is 0.
template <typename Sink>
__host__ __device__ inline void for_each_basis_function(float r, float rc, float rc_inverse, int basis_size,
                                                        Sink&& sink) {
  const float fc = cutoff_function(r, rc, rc_inverse);
  if (!(r < rc)) return;
  const float x = chebyshev_variable(r, rc_inverse);
  const float half_fc = 0.5f * fc;
  sink(0, fc);
  float previous = 1.0f;  // T_{k-1}
  float current = x;      // T_k
  for (int k = 1; k <= basis_size; ++k) {
    sink(k, (current + 1.0f) * half_fc);
    const float next = 2.0f * x * current - previous;
    previous = current;
    current = next;
  }
}

// f_0 .. f_basis_size into f (zeros beyond the cutoff).
__host__ __device__ inline void fill_basis_functions(float r, float rc, float rc_inverse, int basis_size, float* f) {
  for (int k = 0; k <= basis_size; ++k) f[k] = 0.0f;
  for_each_basis_function(r, rc, rc_inverse, basis_size, [f](int k, float value) { f[k] = value; });
}

// ---------------------------------------------------------------------------
// Angular components

// Writes components 0 .. component_count(min(l_max, kMaxOrder)) - 1 of the
// unit vector (x, y, z) into y_out. Orders 1 to 4 are written out as
// polynomials; orders 5 to 8 come from the kZ tables.
template <int kMaxOrder>
__host__ __device__ inline void fill_angular_components(float x, float y, float z, int l_max, float* y_out) {
  static_assert(kMaxOrder >= 1 && kMaxOrder <= 8, "angular orders 1 to 8");
  const float z2 = z * z;
  // Re and Im of (x + i y)^m.
  float c[kMaxOrder + 1];
  float s[kMaxOrder + 1];
  c[0] = 1.0f;
  s[0] = 0.0f;
  c[1] = x;
  s[1] = y;
#pragma unroll
  for (int m = 2; m <= kMaxOrder; ++m) {
    c[m] = x * c[m - 1] - y * s[m - 1];
    s[m] = x * s[m - 1] + y * c[m - 1];
  }
  if (l_max >= 1) {
    y_out[0] = z;
    y_out[1] = x;
    y_out[2] = y;
  }
  if (kMaxOrder >= 2 && l_max >= 2) {
    y_out[3] = 3.0f * z2 - 1.0f;
    y_out[4] = z * c[1];
    y_out[5] = z * s[1];
    y_out[6] = c[2];
    y_out[7] = s[2];
  }
  if (kMaxOrder >= 3 && l_max >= 3) {
    const float z31 = 5.0f * z2 - 1.0f;
    y_out[8] = (5.0f * z2 - 3.0f) * z;
    y_out[9] = z31 * c[1];
    y_out[10] = z31 * s[1];
    y_out[11] = z * c[2];
    y_out[12] = z * s[2];
    y_out[13] = c[3];
    y_out[14] = s[3];
  }
  if (kMaxOrder >= 4 && l_max >= 4) {
    const float z41 = (7.0f * z2 - 3.0f) * z;
    const float z42 = 7.0f * z2 - 1.0f;
    y_out[15] = (35.0f * z2 - 30.0f) * z2 + 3.0f;
    y_out[16] = z41 * c[1];
    y_out[17] = z41 * s[1];
    y_out[18] = z42 * c[2];
    y_out[19] = z42 * s[2];
    y_out[20] = z * c[3];
    y_out[21] = z * s[3];
    y_out[22] = c[4];
    y_out[23] = s[4];
  }
#pragma unroll
  for (int l = 5; l <= kMaxOrder; ++l) {
    if (l > l_max) break;
    const float* table = z_table(l);
    const int base = l * l - 1;
#pragma unroll
    for (int m = 0; m <= l; ++m) {
      // Only powers of the parity of l - m are present: Horner in z^2 from
      // the highest one, then one more factor z when l - m is odd.
      const float* row = table + m * (l + 1);
      const int top = l - m;
      float value = row[top];
      for (int p = top - 2; p >= 0; p -= 2) value = value * z2 + row[p];
      if (top % 2 == 1) value *= z;
      if (m == 0) {
        y_out[base] = value;
      } else {
        y_out[base + 2 * m - 1] = value * c[m];
        y_out[base + 2 * m] = value * s[m];
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Descriptors from the expansion sums s_j of one radial channel

// kC3B[j] for the components of orders 1 to 4 (j < 24) as immediate
// constants; the same values as the table.
__host__ __device__ constexpr float low_order_c3b_weight(int j) {
  switch (j) {
    case 0: return 0.238732412f;
    case 1: case 2: return 0.119366206f;
    case 3: return 0.0994718373f;
    case 4: case 5: return 0.596831024f;
    case 6: case 7: return 0.149207756f;
    case 8: return 0.139260575f;
    case 9: case 10: return 0.104445435f;
    case 11: case 12: return 1.04445434f;
    case 13: case 14: return 0.174075723f;
    case 15: return 0.0111905821f;
    case 16: case 17: return 0.223811641f;
    case 18: case 19: return 0.111905821f;
    case 20: case 21: return 1.5666815f;
    default: return 0.195835188f;  // 22, 23
  }
}

// Three-body descriptor of order l: kC3B[l^2 - 1] s_{l^2-1}^2
// + 2 sum_{m'=1..2l} kC3B[l^2 - 1 + m'] s_{l^2-1+m'}^2. Orders up to 4 use
// immediate weights, higher orders read the table.
__host__ __device__ inline float three_body_descriptor(int l, const float* s) {
  const int base = l * l - 1;
  const auto weight = [l](int j) { return l <= 4 ? low_order_c3b_weight(j) : c3b_weight(j); };
  float sum = 0.0f;
  for (int m = 1; m <= 2 * l; ++m) sum += weight(base + m) * s[base + m] * s[base + m];
  return weight(base) * s[base] * s[base] + 2.0f * sum;
}

// Higher-body invariants (orders 1 to 4 of s).
__host__ __device__ inline float q222_descriptor(const float* s) {
  return -0.00749948062f * s[3] * s[3] * s[3] - 0.134990647f * s[3] * (s[4] * s[4] + s[5] * s[5]) +
         0.0674953237f * s[3] * (s[6] * s[6] + s[7] * s[7]) + 0.404971957f * s[6] * (s[5] * s[5] - s[4] * s[4]) -
         0.809943914f * s[4] * s[5] * s[7];
}

__host__ __device__ inline float q1111_descriptor(const float* s) {
  const float s12 = s[1] * s[1] + s[2] * s[2];
  return 0.0265968107f * s[0] * s[0] * s[0] * s[0] + 0.0531936213f * s[0] * s[0] * s12 + 0.0265968107f * s12 * s12;
}

__host__ __device__ inline float q112_descriptor(const float* s) {
  return 0.0274935514f * s[0] * s[0] * s[3] + 0.164961308f * s[0] * (s[1] * s[4] + s[2] * s[5]) -
         0.0137467757f * s[3] * (s[1] * s[1] + s[2] * s[2]) + 0.0412403271f * s[6] * (s[1] * s[1] - s[2] * s[2]) +
         0.0824806541f * s[1] * s[2] * s[7];
}

__host__ __device__ inline float q123_descriptor(const float* s) {
  return -0.16836293f * (s[1] * s[4] * s[11] + s[1] * s[5] * s[12] + s[2] * s[4] * s[12] - s[2] * s[5] * s[11]) -
         0.0841814652f * (s[0] * s[6] * s[11] + s[0] * s[7] * s[12]) -
         0.0420907326f * (s[1] * s[6] * s[13] + s[1] * s[7] * s[14] + s[2] * s[6] * s[14] - s[2] * s[7] * s[13]) -
         0.0673451722f * (s[0] * s[4] * s[9] + s[0] * s[5] * s[10]) -
         0.016836293f * (s[0] * s[3] * s[8] + s[1] * s[3] * s[9] + s[2] * s[3] * s[10]) -
         0.00841814652f * (s[2] * s[6] * s[10] - s[1] * s[6] * s[9] - s[1] * s[7] * s[10] - s[2] * s[7] * s[9]) -
         0.0336725861f * (-s[1] * s[4] * s[8] - s[2] * s[5] * s[8]);
}

__host__ __device__ inline float q233_descriptor(const float* s) {
  return 0.00857262034f * s[3] * s[8] * s[8] + 0.00964419823f * s[3] * (s[9] * s[9] + s[10] * s[10]) +
         0.0192883965f * s[6] * (s[9] * s[9] - s[10] * s[10]) +
         0.025717862f * (s[4] * s[8] * s[9] + s[5] * s[8] * s[10]) -
         0.0267894398f * s[3] * (s[13] * s[13] + s[14] * s[14]) +
         0.0321473256f * (s[7] * s[10] * s[13] - s[6] * s[9] * s[13] - s[6] * s[10] * s[14] - s[7] * s[9] * s[14]) +
         0.0385767929f * s[7] * s[9] * s[10] - 0.128589302f * (s[6] * s[8] * s[11] + s[7] * s[8] * s[12]) +
         0.192883968f * (s[4] * s[9] * s[11] + s[4] * s[10] * s[12] + s[5] * s[9] * s[12] - s[5] * s[10] * s[11]) +
         0.321473271f * (s[4] * s[11] * s[13] + s[4] * s[12] * s[14] + s[5] * s[11] * s[14] - s[5] * s[12] * s[13]);
}

__host__ __device__ inline float q134_descriptor(const float* s) {
  return 0.00486021908f * s[0] * s[8] * s[15] - 0.00364516419f * (s[1] * s[9] * s[15] + s[2] * s[10] * s[15]) +
         0.00607527373f * (s[2] * s[13] * s[19] - s[1] * s[13] * s[18] - s[1] * s[14] * s[19] - s[2] * s[14] * s[18]) +
         0.0182258207f * (s[1] * s[9] * s[18] + s[1] * s[10] * s[19] + s[2] * s[9] * s[19] - s[2] * s[10] * s[18]) +
         0.0243010949f * (s[1] * s[8] * s[16] + s[2] * s[8] * s[17]) +
         0.0364516415f * (s[0] * s[9] * s[16] + s[0] * s[10] * s[17] - s[1] * s[11] * s[16] - s[1] * s[12] * s[17] +
                          s[2] * s[11] * s[17] - s[2] * s[12] * s[16]) +
         0.0425269157f * (s[1] * s[13] * s[22] + s[1] * s[14] * s[23] + s[2] * s[13] * s[23] - s[2] * s[14] * s[22]) +
         0.0729032829f * (s[0] * s[11] * s[18] + s[0] * s[12] * s[19]) +
         0.0850538313f * (s[0] * s[13] * s[20] + s[0] * s[14] * s[21]) +
         0.255161494f * (s[1] * s[11] * s[20] + s[1] * s[12] * s[21] + s[2] * s[11] * s[21] - s[2] * s[12] * s[20]);
}

}  // namespace quorvel::cuda_backend::angular_harmonics
