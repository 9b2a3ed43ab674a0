#pragma once

// Shared pieces of the angular force tests: an independent double-precision
// oracle for the angular stage alone, and a staged structure that has run the
// descriptor core and the network, so that the stage's inputs (sums, pair
// caches, fp, type schedule) are in place.
//
// The oracle: with the network's fp held fixed, the angular stage computes
// the forces of the linearised energy
//   E_lin(r) = sum_i sum_k fp_ik q_ik(r),   k over the angular descriptors,
// that is F = -dE_lin/dr. The oracle evaluates q_ik in double precision from
// the reference's building blocks (angular radial functions, angular
// components and weights, higher-body invariants) and differentiates E_lin by
// central differences with respect to every pair displacement r_ij of every
// atom i. The pair derivatives give the forces and the pair virial terms
// -r_a dE_i/dr_b, attributed to the centre (total target) or to the
// neighbour (per-atom target).

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_protocol.h"
#include "descriptor/descriptor_test_support.h"

namespace quorvel::cuda_backend::test {

struct LinearisedAngularForces {
  std::vector<double> forces;           // atom-major, 3 per atom
  std::vector<double> centre_virial;    // atom-major, 9 per atom in device order (xx yy zz xy xz yz yx zx zy)
  std::vector<double> neighbour_virial; // same, each pair term in its neighbour's row
  double force_scale = 0.0;             // largest |force component|
};

// fp_atom_major: dE_i/dq_k of every atom (descriptor_dim per atom), as the
// network stage wrote it. The structure must be thick enough for minimum
// images (every neighbour seen once), like the device lists. Only atoms
// below centre_count (all when negative) push their energy's derivative.
LinearisedAngularForces linearised_angular_forces(const qt::ReferenceModel& model, const qt::ReferenceStructure& s,
                                                  const std::vector<float>& fp_atom_major, int descriptor_dim,
                                                  int centre_count = -1, double h = 1e-5);

// Device order of the nine virial components: (row, column) of component v.
inline constexpr std::array<int, 9> kVirialRows{0, 1, 2, 0, 0, 1, 1, 2, 2};
inline constexpr std::array<int, 9> kVirialColumns{0, 1, 2, 1, 2, 2, 0, 0, 1};

// Per-atom device arrays read back atom-major: count values per atom.
std::vector<double> read_soa_double(const double* data, std::size_t capacity, int atoms, int count);
std::vector<float> read_soa_float(const float* data, std::size_t capacity, int atoms, int count);

// Sets `count` elements of a device array to zero or to the sentinel bytes
// 0x7f (see is_double_sentinel / is_float_sentinel).
void zero_device(void* data, std::size_t bytes);
void poison_device(void* data, std::size_t bytes);

// Copies the arrays the angular stage reads (types, schedule, angular lists,
// pair caches, fp, sum_fxyz) from one workspace to another of the same atom
// capacity (for instance one that has the float per-atom virial sink).
void copy_angular_stage_inputs(const DeviceWorkspace& from, DeviceWorkspace& to);

// Largest deviation over a comparison, and how much of the allowance it used.
struct ForceDeviation {
  double absolute = 0.0;
  double ratio = 0.0;
};

// |stage - expected| <= absolute + relative * |expected| for every entry;
// failures name the atom and component. Returns the worst deviation.
ForceDeviation expect_close(const std::vector<double>& stage, const std::vector<double>& expected, int per_atom,
                            double absolute, double relative, const std::string& label);

}  // namespace quorvel::cuda_backend::test
