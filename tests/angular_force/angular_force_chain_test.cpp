// The whole force chain (descriptors, network, radial stage, angular stage)
// against finite differences of the reference's total energy: forces, the
// total virial under both virial targets, the batched entry against each
// structure alone, and published models on thick crystals.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "angular_force/angular_force_test_support.h"
#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/angular_force.h"
#include "cuda_backend/ann_energy.h"
#include "cuda_backend/radial_force.h"
#include "support/crystal.h"
#include "support/synthetic_model.h"

namespace quorvel::cuda_backend::test {
namespace {

// Single-precision evaluation against double-precision finite differences.
constexpr double kForceAbsolute = 5e-5;   // eV/A
// kVirialAbsolute is ten times kForceAbsolute; the virial compared is a sum over every atom's
// rows.
constexpr double kForceRelative = 5e-4;
constexpr double kVirialAbsolute = 5e-4;  // eV, on totals of ~100 atoms
constexpr double kVirialRelative = 5e-4;

// Forces (atom-major) and virial rows (atom-major, device order) of one
// single-box evaluation of the chain; outputs cleared by the radial stage.
struct ChainResult {
  // Length 3 * n, three components per atom, copied back as doubles from the device's strided
  // layout.
  std::vector<double> forces;
  // Length 9 * n, nine entries per atom in device order; summed_virial places them in a 3x3
  // matrix.
  std::vector<double> virial_rows;
};

// Runs the four stages in order on the batch's workspace: descriptors from positions, network
// energy, radial forces with its last argument true, then angular forces added on top. The batch
// must already hold neighbour lists.
ChainResult run_single_box_chain(const TestModel& model, StagedBatch& batch, const SimulationBox& box,
                                 VirialTarget target) {
  const ModelProtocol& p = model.protocol();
  const int n = batch.atom_count();
  build_descriptor_core_from_positions_on_device(p, n, box, model.device, batch.workspace(),
                                                 DescriptorCoreTopology::single_box);
  evaluate_ann_energy_on_device(p, n, model.device, batch.workspace());
  accumulate_radial_forces_on_device(p, n, box, model.device, batch.workspace(), target, true);
  accumulate_l2_angular_forces_on_device(p, n, model.device, batch.workspace(), target);
  // A kernel error fails the test here without aborting it, and both outputs are still read back.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Device arrays are strided by the batch capacity, not by n, so capacity is passed alongside the
  // atom count.
  return {read_soa_double(batch.view().force_soa3, batch.capacity(), n, 3),
          read_soa_double(batch.view().virial_soa9, batch.capacity(), n, 9)};
}

// Sum of device-order rows of atoms [begin, end) as a row-major matrix.
std::array<double, 9> summed_virial(const std::vector<double>& rows, int begin, int end) {
  // Only atoms in [begin, end) contribute, so a batched result can be split per structure by atom
  // offset.
  std::array<double, 9> total{};
  for (int i = begin; i < end; ++i) {
    for (int v = 0; v < 9; ++v) {
      // kVirialRows and kVirialColumns give each device-order entry its matrix cell; an entry in
      // row 1, column 2 lands at 3 * 1 + 2 = 5.
      total[3 * kVirialRows[v] + kVirialColumns[v]] += rows[9 * static_cast<std::size_t>(i) + v];
    }
  }
  return total;
}

// expect_close takes vectors, so fixed-size matrices are copied out first.
std::vector<double> as_vector(const std::array<double, 9>& a) { return std::vector<double>(a.begin(), a.end()); }

// Force on atom `atom` by central differences of the reference's total energy.
std::array<double, 3> reference_force_on(const qt::ReferenceModel& model, const qt::ReferenceStructure& s, int atom,
                                         double h = 1e-4) {
  // Each component perturbs one coordinate both ways on copies of s; with h = 1e-4 the central
  // difference has an error of order h squared.
  std::array<double, 3> force{};
  for (int a = 0; a < 3; ++a) {
    qt::ReferenceStructure plus = s, minus = s;
    plus.positions[3 * atom + a] += h;
    minus.positions[3 * atom + a] -= h;
    // Negated because force is minus the energy gradient.
    force[a] = -(qt::evaluate_reference(model, plus).energy - qt::evaluate_reference(model, minus).energy) / (2 * h);
  }
  return force;
}

// One synthetic-model configuration; num_types takes that many elements from Si, O, Ge, and name
// doubles as the test name.
struct ChainCase {
  std::string name;
  std::string variant;
  int l_max;
  std::array<int, 6> higher_body;
  int n_max_angular;
  int num_types;
};

// Lets gtest print a case by its name in failure messages.
std::ostream& operator<<(std::ostream& out, const ChainCase& c) { return out << c.name; }

class AngularForceChain : public DeviceStageTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(AngularForceChain, ForcesAndVirialsAreDerivativesOfTheEnergy) {
  const ChainCase& c = GetParam();
  qt::SyntheticModelSpec spec;
  spec.variant = c.variant;
  const std::vector<std::string> elements{"Si", "O", "Ge"};
  // num_types = 2 keeps Si and O; 3 adds Ge.
  spec.elements.assign(elements.begin(), elements.begin() + c.num_types);
  spec.l_max = c.l_max;
  spec.higher_body = c.higher_body;
  spec.n_max_radial = 3;
  spec.n_max_angular = c.n_max_angular;
  spec.basis_size_radial = 6;
  spec.basis_size_angular = 5;
  spec.hidden_neurons = 6;
  // The seed depends on l_max, giving 904 and 908 for the two instances below.
  spec.seed = 900 + c.l_max;
  const TestModel model(qt::write_synthetic_model(spec, c.name));
  qt::ReferenceStructure s = qt::make_crystal({qt::CrystalLattice::fcc, 3.6, {3, 3, 3}, {0}, 0.2, 40u + c.l_max});
  qt::randomize_types(s, c.num_types, 41);
  // Forces use a step of 1e-4 and the virial a step of 1e-5.
  const std::vector<double> expected_forces = qt::finite_difference_forces(model.reference, s, 1e-4);
  const std::array<double, 9> expected_virial = qt::finite_difference_virial(model.reference, s, 1e-5);
  const int n = static_cast<int>(s.atom_count());

  // One staged batch serves both targets; the radial stage clears the outputs, so the second run
  // does not add onto the first.
  StagedBatch batch(model.protocol(), {s});
  batch.build_neighbor_lists_on_device(model.protocol());
  const ChainResult total = run_single_box_chain(model, batch, simulation_box_of(s), VirialTarget::total);
  const ChainResult per_atom = run_single_box_chain(model, batch, simulation_box_of(s), VirialTarget::per_atom);
  // Only the total-target errors are kept for the deviation line; the per-atom runs are checked
  // but not printed.
  const double force_error =
      expect_close(total.forces, expected_forces, 3, kForceAbsolute, kForceRelative, c.name + " forces").absolute;
  expect_close(per_atom.forces, expected_forces, 3, kForceAbsolute, kForceRelative, c.name + " forces, per_atom");
  // Both targets must reproduce the same finite-difference virial once every atom's rows are
  // summed.
  const double virial_error =
      expect_close(as_vector(summed_virial(total.virial_rows, 0, n)), as_vector(expected_virial), 3, kVirialAbsolute,
                   kVirialRelative, c.name + " total virial")
          .absolute;
  expect_close(as_vector(summed_virial(per_atom.virial_rows, 0, n)), as_vector(expected_virial), 3, kVirialAbsolute,
               kVirialRelative, c.name + " per-atom virial summed");
  std::cout << "[ deviation ] " << c.name << ": force " << force_error << " eV/A, virial " << virial_error << " eV\n";
}

// The name generator returns info.param.name, so each case name must be a valid and unique gtest
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Models, AngularForceChain,
    ::testing::Values(ChainCase{"nep4_l4_all_flags", "nep4", 4, {1, 1, 1, 1, 1, 1}, 3, 2},
                      ChainCase{"nep5_l8_q1111_q134_scheduled", "nep5", 8, {0, 1, 0, 0, 0, 1}, 6, 3}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

class AngularForceBatch : public DeviceStageTest {};

// A batch of two structures (an fcc alloy and a sheared bcc crystal) through
// the batched entries gives each structure what it gets alone.
TEST_F(AngularForceBatch, BatchedEntryAgreesWithEachStructureAlone) {
  qt::SyntheticModelSpec spec;
  spec.elements = {"Si", "O", "Ge"};
  spec.l_max = 6;
  spec.higher_body = {1, 0, 1, 0, 0, 0};
  spec.n_max_angular = 6;
  spec.seed = 77;
  const TestModel model(qt::write_synthetic_model(spec, "batched_angular"));
  const ModelProtocol& p = model.protocol();
  qt::ReferenceStructure a = qt::make_crystal({qt::CrystalLattice::fcc, 3.6, {3, 3, 3}, {0}, 0.2, 5});
  qt::randomize_types(a, 3, 6);
  const qt::ReferenceStructure b = qt::deformed(
      qt::make_crystal({qt::CrystalLattice::bcc, 3.0, {4, 4, 4}, {0, 2}, 0.15, 9}),
      {1.0, 0.12, 0.0, 0.0, 1.0, -0.08, 0.05, 0.0, 1.0});
  // Each target builds its own batch, so neither run sees outputs the other accumulated.
  for (const VirialTarget target : {VirialTarget::total, VirialTarget::per_atom}) {
    StagedBatch batch(p, {a, b});
    batch.build_neighbor_lists_on_device(p);
    const int n = batch.atom_count();
    const SimulationBox zero_box{};
    // Batched topology, followed by the batched radial and angular entries; only the descriptor
    // stage takes a box argument here.
    build_descriptor_core_from_positions_on_device(p, n, zero_box, model.device, batch.workspace(),
                                                   DescriptorCoreTopology::batched);
    evaluate_ann_energy_on_device(p, n, model.device, batch.workspace());
    accumulate_radial_forces_batched(p, n, model.device, batch.workspace(), target);
    accumulate_l2_angular_forces_batched(p, n, model.device, batch.workspace(), target);
    const std::vector<double> forces = read_soa_double(batch.view().force_soa3, batch.capacity(), n, 3);
    const std::vector<double> rows = read_soa_double(batch.view().virial_soa9, batch.capacity(), n, 9);
    const std::string label = target == VirialTarget::total ? "total" : "per_atom";
    // Atoms of a come first in the batch, then those of b: offset is 0 for a and a's atom count
    // for b, so b's forces start at index 3 * a.atom_count().
    int offset = 0;
    for (const qt::ReferenceStructure& s : {a, b}) {
      StagedBatch alone(p, {s});
      alone.build_neighbor_lists_on_device(p);
      // The reference for each structure is its own single-box chain run with the same target.
      const ChainResult expected = run_single_box_chain(model, alone, simulation_box_of(s), target);
      const int count = static_cast<int>(s.atom_count());
      const std::vector<double> own(forces.begin() + 3 * offset, forces.begin() + 3 * (offset + count));
      // Bounds are tighter than in the finite-difference cases because both sides are device
      // results.
      expect_close(own, expected.forces, 3, 1e-5, 1e-4, "batched forces, " + label);
      expect_close(as_vector(summed_virial(rows, offset, offset + count)),
                   as_vector(summed_virial(expected.virial_rows, 0, count)), 3, 1e-4, 1e-4,
                   "batched structure virial, " + label);
      offset += count;
    }
  }
}

// A published model file and the crystal it is checked on.
struct PublishedCase {
  std::string name;
  std::string path;  // below the shared data folder
  qt::CrystalSpec crystal;
};

std::ostream& operator<<(std::ostream& out, const PublishedCase& c) { return out << c.name; }

class PublishedModelAngularForces : public DeviceStageTest, public ::testing::WithParamInterface<PublishedCase> {};

// Published models on crystals at least twice their cutoff thick: the
// angular stage against the linearised oracle, the chain's virial against
// the strain derivative and a few atoms' forces against finite differences.
TEST_P(PublishedModelAngularForces, MatchTheReference) {
  const PublishedCase& c = GetParam();
  // Resolved under QUORVEL_SHARED_DIR, which is fixed when the test is built.
  const TestModel model(std::string(QUORVEL_SHARED_DIR) + "/" + c.path);
  const ModelProtocol& p = model.protocol();
  const qt::ReferenceStructure s = qt::make_crystal(c.crystal);
  // Stops the case if any cell thickness is below twice cutoff_max.
  for (double t : qt::cell_thickness(s.box)) ASSERT_GE(t, 2 * p.cutoff_max) << c.name;
  const int n = static_cast<int>(s.atom_count());
  StagedBatch batch(p, {s});
  batch.build_neighbor_lists_on_device(p);
  const ChainResult chain = run_single_box_chain(model, batch, simulation_box_of(s), VirialTarget::total);

  // Angular stage alone, fp from the same evaluation.
  const LinearisedAngularForces oracle =
      linearised_angular_forces(model.reference, s, batch.fp(p.descriptor_dim), p.descriptor_dim);
  const std::size_t cap = batch.capacity();
  // The chain left its forces and virial in these buffers and the angular stage adds to them, so
  // both are zeroed first.
  zero_device(batch.view().force_soa3, 3 * cap * sizeof(double));
  zero_device(batch.view().virial_soa9, 9 * cap * sizeof(double));
  // The per_atom target, whose nine entries per atom are compared with the oracle's
  // neighbour_virial.
  accumulate_l2_angular_forces_on_device(p, n, model.device, batch.workspace(), VirialTarget::per_atom);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // The absolute bound scales with oracle.force_scale; the virial bound below is ten times larger.
  const ForceDeviation angular =
      expect_close(read_soa_double(batch.view().force_soa3, cap, n, 3), oracle.forces, 3, 1e-5 * oracle.force_scale,
                   1e-4, c.name + " angular forces");
  expect_close(read_soa_double(batch.view().virial_soa9, cap, n, 9), oracle.neighbour_virial, 9,
               1e-5 * oracle.force_scale * 10, 1e-4, c.name + " angular per-atom virial");

  // The whole chain.
  const std::array<double, 9> expected_virial = qt::finite_difference_virial(model.reference, s, 1e-5);
  // Absolute bound 2e-3, four times kVirialAbsolute.
  const double virial_error =
      expect_close(as_vector(summed_virial(chain.virial_rows, 0, n)), as_vector(expected_virial), 3, 2e-3,
                   kVirialRelative, c.name + " virial")
          .absolute;
  double force_error = 0.0;
  // Only three atoms are differenced, each needing six reference evaluations; for n = 128 they are
  // 0, 42 and 127.
  for (const int atom : {0, n / 3, n - 1}) {
    const std::array<double, 3> expected = reference_force_on(model.reference, s, atom);
    const std::vector<double> stage(chain.forces.begin() + 3 * atom, chain.forces.begin() + 3 * atom + 3);
    // force_error keeps the largest absolute deviation of the three atoms.
    force_error = std::max(force_error, expect_close(stage, std::vector<double>(expected.begin(), expected.end()), 3,
                                                     kForceAbsolute, kForceRelative,
                                                     c.name + " force of atom " + std::to_string(atom))
                                            .absolute);
  }
  std::cout << "[ deviation ] " << c.name << ": angular stage " << angular.absolute << " eV/A of scale "
            << oracle.force_scale << ", chain force " << force_error << " eV/A, virial " << virial_error << " eV\n";
}

// Names again serve as test names; each crystal spec must give cells at least twice the model's
// cutoff_max thick, or the case stops at the assertion.
INSTANTIATE_TEST_SUITE_P(
    Crystals, PublishedModelAngularForces,
    ::testing::Values(
        PublishedCase{"CuMo_B2", "models/CuMo/nep.txt", {qt::CrystalLattice::bcc, 3.05, {4, 4, 4}, {0, 1}, 0.08, 1}},
        PublishedCase{"SiC_zincblende", "models/SiC/nep.txt",
                      {qt::CrystalLattice::diamond, 4.36, {3, 3, 3}, {0, 1}, 0.06, 4}},
        PublishedCase{"ScF3_perovskite", "models/ScF3/nep.txt",
                      {qt::CrystalLattice::perovskite_reo3, 4.01, {4, 4, 4}, {1, 0}, 0.06, 5}}),
    [](const ::testing::TestParamInfo<PublishedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel::cuda_backend::test
