#pragma once

// Cell geometry shared by host and device code: fractional coordinates, the
// minimum image of a pair displacement, the squared pair distance (double and
// single precision), the tolerance under which two atoms coincide and the
// lengths of the inverse box's rows (reciprocal thickness of
// the cell along each lattice direction).
//
// Every multiply-add is written as an explicit fused operation. The host is
// compiled without contraction and nvcc contracts by default, so a plain
// `a * b + c` could round differently on the two sides; with the fused
// operations spelled out, host code, the CPU device layer and the GPU compute
// the same bits.
//
// Box conventions (see SimulationBox): the box H is row-major and its columns
// are the lattice vectors; fractional coordinates are s = H^-1 r.

#include <cmath>
#include <cstdint>

#include "cuda_backend/evaluation_records.h"

#ifndef QVL_HOST_DEVICE
#if defined(__CUDACC__)
#define QVL_HOST_DEVICE __host__ __device__
#else
#define QVL_HOST_DEVICE
#endif
#endif

namespace quorvel::cuda_backend {

// Row k of the row-major 3 x 3 matrix m times (x, y, z): the y product, then
// the x product added by a fused multiply-add, then the z product likewise.
QVL_HOST_DEVICE inline double row_times_vector3(const double* m, int k, double x, double y, double z) {
  const double* row = m + 3 * k;
  return ::fma(row[2], z, ::fma(row[0], x, row[1] * y));
}

// Fractional coordinate k of the Cartesian point (x, y, z), unwrapped.
QVL_HOST_DEVICE inline double fractional_coordinate(const double* inverse_row_major9, int k, double x, double y,
                                                     double z) {
  return row_times_vector3(inverse_row_major9, k, x, y, z);
}

// Euclidean length of row k of a row-major 3 x 3 matrix, summed as
// (h0^2 + h1^2) + h2^2 with fused operations. For the inverse box this is
// 1 / (thickness of the cell along lattice direction k).
QVL_HOST_DEVICE inline double row_norm3(const double* m, int k) {
  const double* row = m + 3 * k;
  return ::sqrt(::fma(row[2], row[2], ::fma(row[1], row[1], row[0] * row[0])));
}

// Minimum image of the displacement d = (dx, dy, dz) between two atoms of one
// structure. With all three flags 0, d is left unchanged. Otherwise d goes to
// fractional coordinates s = H^-1 d, every periodic component is reduced by
// its nearest integer (rint: halves to even), and d = H s. Components along
// open axes still pass through H^-1 and H.
//
// The image found is the nearest one whenever the cell is at least twice the
// cutoff thick along every periodic direction (the neighbour builder refuses
// thinner cells); for thinner cells farther images inside the cutoff exist
// and are not represented.
QVL_HOST_DEVICE inline void apply_minimum_image(const double* box_row_major9, const double* inverse_row_major9,
                                                const std::int32_t* pbc_flags, double& dx, double& dy,
                                                double& dz) {
  if (pbc_flags[0] == 0 && pbc_flags[1] == 0 && pbc_flags[2] == 0) return;
  double sx = row_times_vector3(inverse_row_major9, 0, dx, dy, dz);
  double sy = row_times_vector3(inverse_row_major9, 1, dx, dy, dz);
  double sz = row_times_vector3(inverse_row_major9, 2, dx, dy, dz);
  if (pbc_flags[0] != 0) sx -= ::rint(sx);
  if (pbc_flags[1] != 0) sy -= ::rint(sy);
  if (pbc_flags[2] != 0) sz -= ::rint(sz);
  dx = row_times_vector3(box_row_major9, 0, sx, sy, sz);
  dy = row_times_vector3(box_row_major9, 1, sx, sy, sz);
  dz = row_times_vector3(box_row_major9, 2, sx, sy, sz);
}

// Minimum image for a diagonal box, reading only the diagonals of H and
// H^-1: along each periodic axis k, d_k - H[k][k] * rint(H^-1[k][k] * d_k),
// the product and the subtraction fused.
QVL_HOST_DEVICE inline void apply_minimum_image_diagonal(const double* box_row_major9,
                                                         const double* inverse_row_major9,
                                                         const std::int32_t* pbc_flags, double& dx, double& dy,
                                                         double& dz) {
  if (pbc_flags[0] != 0) dx = ::fma(-box_row_major9[0], ::rint(inverse_row_major9[0] * dx), dx);
  if (pbc_flags[1] != 0) dy = ::fma(-box_row_major9[4], ::rint(inverse_row_major9[4] * dy), dy);
  if (pbc_flags[2] != 0) dz = ::fma(-box_row_major9[8], ::rint(inverse_row_major9[8] * dz), dz);
}

QVL_HOST_DEVICE inline void apply_minimum_image(const SimulationBox& box, double& dx, double& dy, double& dz) {
  apply_minimum_image(box.box_row_major9, box.inverse_row_major9, box.pbc_flags, dx, dy, dz);
}

QVL_HOST_DEVICE inline void apply_minimum_image_diagonal(const SimulationBox& box, double& dx, double& dy,
                                                         double& dz) {
  apply_minimum_image_diagonal(box.box_row_major9, box.inverse_row_major9, box.pbc_flags, dx, dy, dz);
}

// Squared length of a displacement in double precision: d_y^2, then d_x^2
// added by a fused multiply-add, then d_z^2 likewise.
QVL_HOST_DEVICE inline double squared_length(double dx, double dy, double dz) {
  return ::fma(dz, dz, ::fma(dx, dx, dy * dy));
}

// Two distinct atoms closer than coincident_distance (A), periodic images
// included, are one atom given twice: every entry refuses them. The test is
// made on the double-precision squared distance after the minimum image,
// never on the single-precision one, so that it does not depend on how a
// path rounds. An exact duplicate through a periodic image (an atom at x and
// a copy at x + a lattice vector) keeps a rounding residue of a few ulp of
// the coordinates (at most some 1e-6 A for coordinates within 1e9 A), far
// inside the tolerance; physical pairs, even head-on collisions of cascade
// runs, stay above 1e-2 A, far outside it.
inline constexpr double coincident_distance = 1e-4;
inline constexpr double coincident_distance_squared = coincident_distance * coincident_distance;
// The tolerance as the refusal messages write it.
inline constexpr const char* coincident_distance_text = "1e-4 A";

QVL_HOST_DEVICE inline bool coincident_squared_distance(double squared_distance) {
  return squared_distance < coincident_distance_squared;
}

// A pass over single-precision squared distances that lets through every
// pair the double test could call coincident: rounding the components to
// float and summing them in float changes the squared distance by less than
// 1e-6 of itself (and a sum that underflows is 0), so every pair with a
// double squared distance below 1e-8 A^2 has a float one below 1e-7 A^2.
// Only those pairs pay for the double test.
inline constexpr float coincident_screen_squared = 1e-7f;

// Squared length rho of a displacement, in single precision: each component
// is rounded to float, then d_y^2, d_x^2 added by a fused multiply-add, then
// d_z^2 likewise.
QVL_HOST_DEVICE inline float squared_length_single(double dx, double dy, double dz) {
  const float x = static_cast<float>(dx);
  const float y = static_cast<float>(dy);
  const float z = static_cast<float>(dz);
  return ::fmaf(z, z, ::fmaf(x, x, y * y));
}

}  // namespace quorvel::cuda_backend
