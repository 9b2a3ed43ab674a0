#pragma once

// Electrostatics of charge (qNEP) models and their Born effective charges.
//
// apply_qnep_charge_terms_on_device adds the Coulomb energy, forces and
// virials of the current (neutral) charges of one structure to potential,
// force_soa3 and virial_soa9, and writes d_real[i] = dE_elec/dq_i, which the
// charge chain rule folds into fp before the ordinary force stages run. The
// charge mode selects the terms (splitting parameter alpha = pi / rc with rc
// the radial cutoff; real-space pairs from the radial neighbour list):
//   1  Ewald: reciprocal direct sum, real-space erfc(alpha r)/r, self term
//   2  reciprocal direct sum only
//   3  damped shifted force: erfc(alpha r)/r shifted so that energy and force
//      vanish at rc
// The reciprocal method comes from QUORVEL_QNEP_KSPACE, read on every call:
// unset or "direct" is the direct sum; "pppm" and every other value are
// refused. Energies in eV with the Coulomb constant 14.399645 eV A.
//
// compute_qnep_bec_on_device writes per-atom 3 x 3 Born effective charges
// (row-major) into bec_soa9:
//   Z_i = sqrt(eps_inf) (q_i I + 1/2 sum_{j in list(i)} r_ij (x) dq_i/dr_ij
//                              - 1/2 sum_{k: i in list(k)} r_ki (x) dq_k/dr_ki)
// the derivative of the polarisation sum_i q_i x_i with each charge's
// position response taken about the midpoint of its pair, so that the
// tensor does not depend on the origin or on periodic images. The angular
// part comes from two runs of the angular force stage on the charge
// derivatives. It overwrites fp and uses force_soa3 and virial_soa9 as
// scratch, so it runs after the structure's results have been copied out.
//
// Host code only. Every failure raises std::runtime_error.

#include <vector>

#include "cuda_backend/device_model.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::cuda_backend {

// Coulomb constant e^2 / (4 pi eps0) in eV A.
inline constexpr double kQnepCoulombConstant = 14.399645;

// Reciprocal vectors of the half space (k and -k counted once) with
// |k| < 2 pi alpha and their weights G(k) = (4 pi / V) exp(-k^2 / 4 alpha^2)
// / k^2, in enumeration order.
struct QnepKSpace {
  std::vector<double> kx, ky, kz, g;
};

// Device copy of a QnepKSpace plus the structure factors of one call.
struct DeviceKSpace {
  int count = 0;
  double* kx = nullptr;
  double* ky = nullptr;
  double* kz = nullptr;
  double* g = nullptr;
  double* s_real = nullptr;
  double* s_imag = nullptr;
};

void cross_product(const double* a, const double* b, double* out);
double area(const double* a, const double* b);

// Lists the half-space vectors of `box` for splitting parameter alpha. The
// work follows the number of vectors, whatever the shape of the cell. A box
// whose list could not be held (more than 2^30 vectors), or whose first
// lattice vector is longer than 2^24 / alpha, raises "qNEP reciprocal space
// of this box is too large to enumerate"; a flat box lists nothing.
QnepKSpace make_qnep_kspace(const SimulationBox& box, double alpha);

// Expected length of that list: half the ball |k| < 2 pi alpha over the
// reciprocal cell volume (2 pi)^3 / |V|, that is (2/3) pi alpha^3 |V|.
double qnep_kspace_vector_estimate(const SimulationBox& box, double alpha);

// Most vectors the electrostatic stage lists for a structure of atom_count
// atoms: 2^19 for any structure (a molecule alone in a vacuum box of about
// 80 A at a 4 A cutoff, 120 A at 6 A), else 256 per atom (a cell filled at
// 0.01 atoms per cubic A at a 3 A cutoff needs about 240), never more than
// 2^30. apply_qnep_charge_terms_on_device refuses a box whose estimate
// exceeds it.
double qnep_kspace_vector_limit(int atom_count);

// Allocates and fills the device k-space (nothing for an empty list). A
// failure frees what was allocated and raises "<step>: <CUDA error text>".
DeviceKSpace copy_kspace_to_device(const QnepKSpace& kspace);
// Frees the six arrays; harmless on an empty record.
void free_kspace(DeviceKSpace& kspace) noexcept;

// Electrostatic stage of one structure (atoms 0 .. atom_count - 1 in `box`).
// Clears force_soa3, virial_soa9 and d_real, adds to potential. The two
// flags (per-atom energies / virials requested) do not change the result.
// Synchronises the device.
void apply_qnep_charge_terms_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                       DeviceWorkspace& workspace, bool per_atom_energy, bool per_atom_virial);

// Born effective charges of one structure into bec_soa9. Synchronises.
void compute_qnep_bec_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                float sqrt_epsilon_inf, const DeviceModel& model, DeviceWorkspace& workspace);

// The radial part of the Born effective charges, added atomically into
// bec_soa9. Does not synchronise.
void accumulate_qnep_radial_bec_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                          const DeviceModel& model, DeviceWorkspace& workspace);

}  // namespace quorvel::cuda_backend
