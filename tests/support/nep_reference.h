// Independent double-precision evaluator of NEP potentials, used by the tests
// as an oracle for the device stages. It is written for clarity, not speed:
// every neighbour is found by a plain loop over atoms and lattice images, and
// forces and virials come from finite differences of the total energy.
//
// Supported model variants: nep4, nep4_zbl, nep5, nep5_zbl (fixed ZBL cutoffs
// only). Charge, spin, dipole, polarizability and older variants, flexible ZBL
// parameters and type-dependent cutoffs raise ReferenceUnsupportedModel.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::testing {

// Raised by read_reference_model for model files the reference does not evaluate.
class ReferenceUnsupportedModel : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A NEP model as the reference reads it. Parameters are rounded to single
// precision on reading (that is the model the library evaluates) and kept as
// doubles.
struct ReferenceModel {
  std::string variant;                      // "nep4", "nep4_zbl", "nep5" or "nep5_zbl"
  int version = 4;                          // 4 or 5
  int num_types = 0;                        // T
  std::vector<std::string> element_symbols; // one per type, in file order
  std::vector<int> atomic_numbers;          // one per type (0 for an unknown symbol)

  bool has_zbl = false;
  double zbl_inner_cutoff = 0.0;
  double zbl_outer_cutoff = 0.0;

  double cutoff_radial = 0.0;
  double cutoff_angular = 0.0;
  int n_max_radial = 0;
  int n_max_angular = 0;
  int basis_size_radial = 0;
  int basis_size_angular = 0;
  int l_max_3body = 0;
  bool q222 = false;
  bool q1111 = false;
  bool q112 = false;
  bool q123 = false;
  bool q233 = false;
  bool q134 = false;
  int hidden_neurons = 0;                   // H

  // Network section in file order: per type w0 (H x D, descriptor index
  // fastest), b0 (H), w1 (H), then for version 5 the type bias; last the
  // global output bias.
  std::vector<double> ann;
  // Descriptor coefficients in file order (radial block, then angular block).
  std::vector<double> coefficients;
  // One scale factor per descriptor component.
  std::vector<double> q_scaler;

  // Number of angular channels: l_max_3body plus the higher-body flags set.
  int channel_count() const;
  // Descriptor length per atom: radial channels, then angular channels.
  int descriptor_dim() const;
  // Angular expansion components per radial channel: (l_max_3body + 1)^2 - 1.
  int angular_component_count() const;
  // Largest distance at which any term of the model acts.
  double cutoff_max() const;

  // Coefficient c(t1, t2, n, k) of the radial (resp. angular) basis for a
  // centre atom of type t1 and a neighbour of type t2.
  double radial_coefficient(int t1, int t2, int n, int k) const;
  double angular_coefficient(int t1, int t2, int n, int k) const;

  // Network parameters of type t.
  double w0(int t, int hidden, int descriptor) const;
  double b0(int t, int hidden) const;
  double w1(int t, int hidden) const;
  double type_bias(int t) const;  // 0 for version 4
  double global_bias() const;
};

// Reads a nep.txt file. Accepts LF and CRLF line ends and blank lines.
ReferenceModel read_reference_model(const std::string& path);

// A fully periodic structure. types are model type indices; positions are
// n x 3 Cartesian coordinates (x, y, z per atom); box holds nine values in
// row-major order whose columns are the lattice vectors (elements 0, 3, 6 form
// the first lattice vector).
struct ReferenceStructure {
  std::vector<int> types;
  std::vector<double> positions;
  std::array<double, 9> box{};

  std::size_t atom_count() const { return types.size(); }
};

struct ReferenceResult {
  double energy = 0.0;                 // total energy (eV), ZBL included
  double zbl_energy = 0.0;             // the ZBL part of energy
  std::vector<double> atom_energies;   // per atom, ZBL share included
  int descriptor_dim = 0;
  // Unscaled descriptors, atom-major: component k of atom i at i * dim + k.
  // Order: radial channels n = 0..n_max_radial, then for each angular channel
  // c (3-body orders 1..l_max, then q222, q1111, q112, q123, q233, q134 as set)
  // its radial channels n = 0..n_max_angular.
  std::vector<double> descriptors;
  // dE_i / dq_k(i) with respect to the unscaled descriptors, same layout.
  std::vector<double> fp;

  double descriptor(std::size_t atom, int k) const {
    return descriptors[atom * static_cast<std::size_t>(descriptor_dim) + static_cast<std::size_t>(k)];
  }
};

// Energies, per-atom energies and descriptors of a structure. Every periodic
// image within a cutoff counts, so the result is exact for any cell, however
// thin. For a cell at least twice the largest cutoff thick along each lattice
// direction, at most one image of each atom lies within the cutoff and the sum
// equals the minimum-image sum.
ReferenceResult evaluate_reference(const ReferenceModel& model, const ReferenceStructure& structure);

// Forces (n x 3, eV/A) as central differences -(E(x + h) - E(x - h)) / 2h of
// the total energy, displacing one coordinate at a time. 0 < h <= 0.01.
std::vector<double> finite_difference_forces(const ReferenceModel& model,
                                             const ReferenceStructure& structure, double h = 1e-4);

// Virial W = -dE/d(epsilon) (row-major, eV) by central differences under the
// homogeneous deformation x -> (1 + epsilon) x applied to positions and box.
// For a pair potential this is sum over pairs of r_ij (x) f_ij; it is
// symmetric for any rotation-invariant energy. 0 < h <= 0.01.
std::array<double, 9> finite_difference_virial(const ReferenceModel& model,
                                               const ReferenceStructure& structure, double h = 1e-5);

// ---- Building blocks, exposed so that tests can check them one by one ----

struct ReferenceNeighbor {
  int index = 0;                         // neighbour atom j
  std::array<int, 3> image{};            // lattice shift: displacement = x_j + box * image - x_i
  std::array<double, 3> displacement{};  // x_j + box * image - x_i
  double distance = 0.0;
};

// All images of all atoms j (atom i's own images included, its zero image
// excluded) strictly within cutoff of atom i.
std::vector<ReferenceNeighbor> reference_neighbors(const ReferenceStructure& structure, int atom, double cutoff);

// fc(r) = cos(pi r / rc) / 2 + 1/2 below rc, else 0.
double reference_cutoff_function(double r, double rc);

// Basis f_0 .. f_N at r: f_0 = fc, f_k = (T_k(x) + 1) / 2 * fc with
// x = 2 (r / rc - 1)^2 - 1 and T_k the Chebyshev polynomials of the first kind.
std::vector<double> reference_chebyshev_basis(double r, double rc, int basis_size);

// g_n(r) = sum_k c(t1, t2, n, k) f_k(r) of the radial (resp. angular) basis.
double reference_radial_function(const ReferenceModel& model, int t1, int t2, int n, double r);
double reference_angular_function(const ReferenceModel& model, int t1, int t2, int n, double r);

// Z_l^m: the primitive integer polynomial (positive leading coefficient)
// proportional to the m-th derivative of the Legendre polynomial P_l, as
// coefficients by power of z (index p holds the coefficient of z^p).
std::vector<long long> reference_legendre_derivative_polynomial(int l, int m);

// Weights w(l, m) = (2l + 1)/(4 pi) (l - m)!/(l + m)! c_lm^2 for entry
// l^2 - 1 + m' (l = 1..8, m' = 0..2l, m = ceil(m'/2)), with c_lm the ratio
// between d^m P_l / dz^m and Z_l^m.
const std::array<double, 80>& reference_angular_weights();

// Angular expansion components Y_j of a unit vector for orders 1..l_max
// (entry l^2 - 1 + m'): m' = 0 gives Z_l^0(z), m' = 2m - 1 gives
// Re((x + iy)^m) Z_l^m(z) and m' = 2m gives Im((x + iy)^m) Z_l^m(z).
std::vector<double> reference_angular_components(int l_max, const std::array<double, 3>& unit);

// Higher-body invariants from the expansion sums s_0 .. s_23 of one radial
// channel (orders 1 to 4), in the order q222, q1111, q112, q123, q233, q134.
std::array<double, 6> reference_higher_body_invariants(const std::array<double, 24>& s);

// ZBL pair energy (eV) of atomic numbers zi, zj at distance r (A), switched
// off between r_inner and r_outer.
double reference_zbl_pair_energy(int zi, int zj, double r, double r_inner, double r_outer);

}  // namespace quorvel::testing
