#pragma once

// What batch staging and LAMMPS staging share on the host: the bounds on the
// coordinates and spins a caller may give, their checks, and the inversion
// of a simulation box.

#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// Largest coordinate magnitude (A) accepted from any caller. Positions are
// doubles, and their rounding grows with their magnitude: up to 1e9 A it is
// at most 6e-8 A, below the single-precision rounding of a pair distance of
// a few A that the kernels work with, so no accepted coordinate loses what
// the kernels keep. Larger coordinates lose the digits that distances are
// made of (around 1e17 A nothing is left of them), and no atomistic system
// comes near 1e9 A (0.1 m).
inline constexpr double kMaxCoordinateMagnitude = 1e9;

// Largest spin magnitude |s| accepted from any caller. The spin kernels work
// in single precision (largest finite value 3.4e38), and the highest power of
// |s| they form is the fourth: the on-site row |s|^4, the pair terms
// (s_i . s_j)^2, rho . rho_dot and M : M_dot, and the distance derivatives of
// these in the forces and virials. At |s| = 1e6 such a term is 1e24, which
// leaves a factor of 3e14 for the sums over neighbours, the channel weights,
// the descriptor scaler and the network weights; at 1e10 (1e40) it
// overflows and the energy comes back as NaN.
inline constexpr double kMaxSpinMagnitude = 1e6;

// The inverse of a row-major 3x3 box by cofactors into `inverse`, the one
// inversion of every path; false, leaving `inverse` untouched, when
// |det| <= 1e-12 or when the determinant or an entry of the inverse is not
// finite.
bool invert_box(const double* b, double* inverse);

// Refuses, with std::invalid_argument, input that cannot give a sound
// result: an atom position that is not finite ("atom position is not
// finite") or beyond kMaxCoordinateMagnitude ("atom position exceeds 1e9 A
// in magnitude"), a spin component that is not finite ("atom spin is not
// finite") or a spin beyond kMaxSpinMagnitude ("atom spin exceeds 1e6 in
// magnitude"), spins checked only when `check_spins`, a box entry that is not
// finite ("simulation box entry is not finite"). Reads the batch's positions
// (and spins) of all atom_count atoms and the boxes of all structure_count
// structures; the record's arrays must be present. Writes nothing.
void check_batch_coordinates(const QvlStructureBatch& batch, bool check_spins);
void check_atom_position(const double* xyz);
void check_atom_spin(const double* xyz);

}  // namespace quorvel::cuda_backend
