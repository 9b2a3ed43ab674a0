// Independent double-precision reference for charge (qNEP) models: the
// charge network on top of the ordinary reference's descriptors, removal of
// the total charge, and the electrostatic energy of the charges (Ewald sum,
// reciprocal sum alone, or damped shifted force), all written from the
// formulas with loops over periodic images and reciprocal vectors.
// Forces, virials and Born effective charges come from finite differences.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "support/nep_reference.h"

namespace quorvel::charge_test {

namespace qt = quorvel::testing;

inline constexpr double kCoulomb = 14.399645;  // eV A

struct ChargeModel {
  qt::ReferenceModel base;              // the same network without its charge output (ZBL included)
  int charge_mode = 0;                  // 1 Ewald, 2 reciprocal only, 3 damped shifted force
  std::vector<double> charge_weights;   // u[t][h] at t * H + h
  double sqrt_epsilon_inf = 1.0;
};

// Reads a charge model file: its ordinary twin (variant without the charge
// suffix, charge weights and sqrt(eps_inf) dropped) is written next to the
// file and read by the ordinary reference.
ChargeModel read_charge_model(const std::string& path);

// Multiplies the charge output weights of a charge model file in place (the
// writer's weights give small charges; tests want the electrostatics to
// matter).
void scale_charge_weights(const std::string& path, double factor);

// Splitting and truncation of the Ewald sum: real-space pairs within
// real_cutoff, reciprocal vectors with |k| < k_cutoff.
struct EwaldSettings {
  double alpha = 0.0;
  double real_cutoff = 0.0;
  double k_cutoff = 0.0;
};

// The settings the library uses for a model: alpha = pi / rc, real-space
// pairs within rc, |k| < 2 pi alpha (rc the radial cutoff).
EwaldSettings model_ewald_settings(const ChargeModel& model);

// Electrostatic energy (eV) of fixed charges in a periodic structure.
double electrostatic_energy(const qt::ReferenceStructure& structure, const std::vector<double>& charges, int mode,
                            const EwaldSettings& settings);

struct ChargeResult {
  double energy = 0.0;                 // network (and ZBL) plus electrostatics
  double network_energy = 0.0;         // network plus ZBL
  double electrostatic = 0.0;
  std::vector<double> raw_charges;     // network output
  std::vector<double> charges;         // after removal of the mean
};

ChargeResult evaluate_charge_model(const ChargeModel& model, const qt::ReferenceStructure& structure);

// -dE/dx by central differences of the total energy.
std::vector<double> finite_difference_forces(const ChargeModel& model, const qt::ReferenceStructure& structure,
                                             double h = 1e-4);

// -dE/d(epsilon) under x -> (1 + epsilon) x (positions and box), row-major.
std::array<double, 9> finite_difference_virial(const ChargeModel& model, const qt::ReferenceStructure& structure,
                                               double h = 1e-5);

// Born effective charges (row-major per atom) from the position Jacobian of
// the network's charges by central differences, each charge response taken
// about the midpoint of the pair (minimum image) that carries it:
//   Z_i[a][b] = s (q_i d_ab + 1/2 sum_{j != i} r_ij,a dQ_i/dx_j,b
//                           - 1/2 sum_{k != i} r_ki,a dQ_k/dx_i,b),
// r_ij = x_j - x_i. Valid for cells at least twice the cutoff thick.
std::vector<double> finite_difference_bec(const ChargeModel& model, const qt::ReferenceStructure& structure,
                                          double h = 1e-4);

}  // namespace quorvel::charge_test
