#pragma once

// Double-precision reference of the spin descriptor block, written from the
// descriptor definitions (pair sums over neighbours, spin densities and their
// invariants, chiral terms from direct moments of the bond directions). It
// uses nothing of the library.

#include <array>
#include <cstdint>
#include <vector>

namespace quorvel::spin_test {

struct SpinShape {
  int compress = 1;    // C
  int basis_size = 0;  // B
  int l_max = 0;       // L
  bool chiral = false;
  int num_types = 1;
  double cutoff = 4.0;
};

struct SpinSystem {
  std::vector<int> types;
  std::vector<std::array<double, 3>> positions;
  std::vector<std::array<double, 3>> spins;
  std::array<double, 9> box{};  // row-major, columns are lattice vectors
  std::array<int, 3> pbc{1, 1, 1};
  std::vector<std::vector<int>> neighbors;  // radial list of each atom, in order
};

// Per-atom results; caches are per channel, per component.
struct SpinAtomReference {
  std::vector<double> rows;  // the whole spin block
  std::vector<std::vector<double>> rho0, raw1, angular2, angular3, angular4, geom, rho0_dot, raw1_dot, polar,
      octupoles, hexadecapoles;
  std::vector<double> chirals;  // channels below min(C, 2)
};

// Rows of the spin block of a shape (the model's spin descriptor count).
int reference_spin_dim(const SpinShape& shape);

// Weights w_c(r) of a pair with pair index t_i * T + t_j. `spin_coefficients`
// is the spin section of the model's descriptor coefficients.
std::vector<double> reference_spin_weights(const SpinShape& shape, const std::vector<double>& spin_coefficients,
                                           int pair, double r);

std::vector<SpinAtomReference> reference_spin_descriptors(const SpinShape& shape,
                                                          const std::vector<double>& spin_coefficients,
                                                          const SpinSystem& system);

}  // namespace quorvel::spin_test
