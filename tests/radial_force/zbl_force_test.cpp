// ZBL force stages and the fused radial/ZBL kernel: the pair term against
// the reference's pair energy and its derivative, energies, forces and
// virials of radial-only ZBL models against the reference, the fused kernel
// against radial plus separate ZBL, batched against single-box, and the
// refusals.

#include "cuda_backend/zbl_force.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_backend/pair_force_terms.cuh"
#include "cuda_backend/radial_force.h"
#include "cuda_backend/workspace_plan.h"
#include "force_test_support.h"
#include "model_writer.h"

namespace quorvel::cuda_backend::test {
namespace {

// kForceTolerance and kVirialTolerance are used against finite-difference references, which carry
// their own differencing error; kPathTolerance compares two device paths over the same inputs,
// where only summation order should differ.
constexpr Tolerance kForceTolerance{2e-5, 2e-4};
constexpr Tolerance kVirialTolerance{1e-4, 1e-4};
constexpr Tolerance kAtomEnergyTolerance{2e-5, 2e-6};
constexpr Tolerance kPathTolerance{1e-5, 1e-5};

// Four element pairs are used: unequal, both light, light with heavy, and equal heavy. Each is
// checked at distances below, inside and beyond the 1-2 A band against the reference's
// double-precision pair energy and its central difference.
TEST(ZblPairTerm, MatchesTheReferenceEnergyAndItsDerivative) {
  const float inner = 1.0f, outer = 2.0f;
  const zbl::Switch band = zbl::make_switch(inner, outer);
  for (const auto& pair : {std::pair<int, int>{14, 8}, {1, 1}, {1, 74}, {32, 32}}) {
    const int zi = pair.first, zj = pair.second;
    // The screening powers are computed once per element and passed in, the same way the kernels
    // hand them to pair_term.
    const float pi = zbl::screening_power(zi), pj = zbl::screening_power(zj);
    // Every band: full strength, switching (1.5 is the middle), at and past the outer cutoff.
    for (const double d : {0.3, 0.7, 0.99, 1.0, 1.25, 1.5, 1.8, 1.999, 2.0, 2.4}) {
      // The kernel term is evaluated in float while the reference runs in double, so all
      // comparisons below use tolerances rather than equality.
      const zbl::PairTerm term = zbl::pair_term(static_cast<float>(d), zi, zj, pi, pj, band);
      const double energy = qt::reference_zbl_pair_energy(zi, zj, d, inner, outer);
      // With h = 1e-6 the central difference has O(h^2) truncation error, well below the 1e-5
      // absolute part of the derivative tolerance.
      const double h = 1e-6;
      const double derivative = (qt::reference_zbl_pair_energy(zi, zj, d + h, inner, outer) -
                                 qt::reference_zbl_pair_energy(zi, zj, d - h, inner, outer)) /
                                (2 * h);
      const std::string where = "Z " + std::to_string(zi) + "-" + std::to_string(zj) + " at " + std::to_string(d);
      // For example, an energy of 10 eV is allowed 1e-6 + 2e-5 = 2.1e-5 eV of difference.
      EXPECT_NEAR(term.energy, energy, 1e-6 + 2e-6 * std::fabs(energy)) << where;
      // At those two points a central difference averages the slopes from both sides, so it
      // matches neither one-sided derivative.
      if (d != 1.0 && d != 2.0) {  // the switch has kinks there
        EXPECT_NEAR(term.derivative, derivative, 1e-5 + 5e-5 * std::fabs(derivative)) << where;
      }
      // From the outer cutoff on, the term must be exactly zero, not merely small, so pairs listed
      // beyond the band add nothing.
      if (d >= 2.0) {
        EXPECT_EQ(term.energy, 0.0f) << where;
        EXPECT_EQ(term.derivative, 0.0f) << where;
      }
    }
    // Halfway through the band the switch is 1/2.
    const zbl::PairTerm middle = zbl::pair_term(1.5f, zi, zj, pi, pj, band);
    // With a band of 1.6-2.0, the distance 1.5 lies below the inner cutoff, so the switch there is
    // 1 and this gives the raw screened Coulomb energy to halve.
    const zbl::PairTerm unswitched = zbl::pair_term(1.5f, zi, zj, pi, pj, zbl::make_switch(1.6f, 2.0f));
    // The tolerance is relative to the unswitched energy, which this line treats as positive, as
    // the repulsive pair energy is.
    EXPECT_NEAR(middle.energy, 0.5f * unswitched.energy, 1e-6f * unswitched.energy);
  }
  // Hydrogen: Z^0.23 is exactly 1 and the inverse screening length 4.269126.
  EXPECT_EQ(zbl::screening_power(1), 1.0f);
  // Because multiplying a float by 2 is exact, this equality pins kInverseScreeningLength to
  // exactly half of 4.269126f.
  EXPECT_EQ((zbl::screening_power(1) + zbl::screening_power(1)) * zbl::kInverseScreeningLength, 4.269126f);
}

// A compressed jittered fcc crystal (nearest neighbours ~1.9 A, many pairs
// inside the 1-2 A switching band), 8.1 A thick for the 4 A radial cutoff.
qt::ReferenceStructure compressed(int num_types, std::uint64_t seed) {
  // Three cells of 2.7 A give the 8.1 A edge. fcc nearest neighbours sit at 2.7/sqrt(2), about
  // 1.91 A, and the jitter spreads pairs across the switching band.
  qt::ReferenceStructure s = qt::make_crystal({qt::CrystalLattice::fcc, 2.7, {3, 3, 3}, {0}, 0.2, seed});
  // seed + 1 keeps the type draw independent of the position jitter drawn from seed.
  qt::randomize_types(s, num_types, seed + 1);
  return s;
}

// The ZBL band 1-2 A lies inside the 4 A radial cutoff, which every ZBL entry requires because it
// reuses the radial neighbour list (see the beyond_radial refusals).
qt::SyntheticModelSpec zbl_spec(const std::string& variant, std::vector<std::string> elements, std::uint64_t seed) {
  qt::SyntheticModelSpec spec = radial_only_spec(1, 6, variant, seed);
  spec.elements = std::move(elements);
  spec.cutoff_radial = 4.0;
  spec.cutoff_angular = 3.0;
  spec.zbl_inner_cutoff = 1.0;
  spec.zbl_outer_cutoff = 2.0;
  return spec;
}

std::string zbl_model_path() {
  // The function-local static writes this model once per process, and every ZblStage and
  // ZblRefusals test loads the same file.
  static const std::string path = qt::write_synthetic_model(zbl_spec("nep4_zbl", {"Si", "H"}, 13), "zbl_common");
  return path;
}

// name labels the test instance and its messages, variant picks the model-file header, and
// elements sets the type count of the structure.
struct ZblCase {
  std::string name;
  std::string variant;
  std::vector<std::string> elements;
};

// gtest prints the parameter through this operator, so failure output shows the case name instead
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const ZblCase& c) { return out << c.name; }

class ZblAgainstReference : public DeviceStageTest, public ::testing::WithParamInterface<ZblCase> {};

// The radial and ZBL stages are run on top of the descriptor and network pass, and the combined
// energies, forces and virials are compared with the reference model, once for each FP64 virial
// target.
TEST_P(ZblAgainstReference, EnergiesForcesAndVirialsIncludeTheZblTerm) {
  const ZblCase& c = GetParam();
  const TestModel model(qt::write_synthetic_model(zbl_spec(c.variant, c.elements, 3), "zbl_" + c.name));
  const ModelProtocol& p = model.protocol();
  ASSERT_TRUE(p.has_zbl);
  // The structure uses as many types as the model has elements, so every Z pairing of the model
  // can occur.
  const qt::ReferenceStructure s = compressed(static_cast<int>(c.elements.size()), 21);
  const int n = static_cast<int>(s.atom_count());
  const SimulationBox box = simulation_box_of(s);
  const qt::ReferenceResult expected = qt::evaluate_reference(model.reference, s);
  // Without enough pairs inside 2 A, the ZBL term would vanish into the tolerances and the test
  // would only check the radial part.
  ASSERT_GT(std::fabs(expected.zbl_energy), 1.0) << "too few pairs inside the ZBL range";
  const std::vector<double> expected_forces = qt::finite_difference_forces(model.reference, s, 1e-5);
  // Virial differencing uses strain steps of 1e-6, smaller than the 1e-5 position step used for
  // forces.
  const std::array<double, 9> expected_virial = qt::finite_difference_virial(model.reference, s, 1e-6);

  StagedBatch batch(p, {s});
  batch.upload_neighbor_lists(p, reference_neighbor_lists({s}, p.cutoff_radial, p.cutoff_angular, 12));
  std::vector<std::vector<double>> rows;
  // Both targets rerun the descriptor and network pass before the two force stages, so each
  // iteration starts the force stages from the same network output.
  for (const VirialTarget target : {VirialTarget::total, VirialTarget::per_atom}) {
    const std::string label = c.name + (target == VirialTarget::total ? " total" : " per_atom");
    run_descriptors_and_network(model, batch.workspace(), n, box, DescriptorCoreTopology::single_box);
    // The radial entry takes the virial target before its flag, while the ZBL entry takes the
    // energy flag (true here, so ZBL energies are added) before the target.
    accumulate_radial_forces_on_device(p, n, box, model.device, batch.workspace(), target, true);
    accumulate_zbl_forces_on_device(p, n, box, model.device, batch.workspace(), true, target);

    const std::vector<double> energies = batch.potential();
    double total = 0.0;
    for (int i = 0; i < n; ++i) total += energies[i];
    // The total is allowed 1e-4 relative plus 1e-4 eV absolute, looser than the per-atom check
    // because it sums many rounded terms.
    EXPECT_NEAR(total, expected.energy, 1e-4 * std::fabs(expected.energy) + 1e-4) << label;
    const double worst_energy = expect_close(energies, expected.atom_energies, kAtomEnergyTolerance, label + " energies");
    // read_soa gathers the structure-of-arrays force buffer into three values per atom, so the
    // layout matches the reference's force vector.
    const std::vector<double> forces = read_soa(batch.view().force_soa3, batch.capacity(), n, 3);
    const double worst_force = expect_close(forces, expected_forces, kForceTolerance, label + " forces");
    // Per-atom virial rows are kept for both targets so they can be compared with each other after
    // the loop.
    rows.push_back(read_soa(batch.view().virial_soa9, batch.capacity(), n, 9));
    // The per-atom rows of atoms 0..n-1 are summed into one row-major 3x3 virial, which is what
    // the finite-difference reference yields.
    const std::array<double, 9> virial = total_virial_row_major(rows.back(), 0, n);
    const double worst_virial = expect_close({virial.begin(), virial.end()},
                                             {expected_virial.begin(), expected_virial.end()}, kVirialTolerance,
                                             label + " virial");
    std::cout << "[ deviation ] " << label << ": atom energy " << worst_energy << " eV, force " << worst_force
              << " eV/A (largest " << largest_magnitude(expected_forces) << "), virial " << worst_virial
              << " eV (ZBL energy " << expected.zbl_energy << " eV)\n";
  }
  // The total and per-atom targets must leave per-atom rows that agree within the path tolerance.
  expect_close(rows[0], rows[1], kPathTolerance, c.name + " per-atom rows");
}

INSTANTIATE_TEST_SUITE_P(Models, ZblAgainstReference,
                         ::testing::Values(ZblCase{"nep4_si_h", "nep4_zbl", {"Si", "H"}},
                                           ZblCase{"nep5_ge_o_c", "nep5_zbl", {"Ge", "O", "C"}}),
                         [](const ::testing::TestParamInfo<ZblCase>& info) { return info.param.name; });

using ZblStage = DeviceStageTest;

// With energy off, the ZBL stage must add forces that do not depend on the virial target, and it
// must not write potentials or virial rows even when a target asks for them.
TEST_F(ZblStage, ForcesOnlyUnlessEnergyIsAsked) {
  const TestModel model(zbl_model_path());
  const ModelProtocol& p = model.protocol();
  const qt::ReferenceStructure s = compressed(2, 5);
  const int n = static_cast<int>(s.atom_count());
  StagedBatch batch(p, {s});
  batch.upload_neighbor_lists(p, reference_neighbor_lists({s}, p.cutoff_radial, p.cutoff_angular, 0));
  const DeviceWorkspaceView w = batch.view();
  // From zero forces: the stage's forces alone, whatever the target.
  std::vector<double> forces_only;
  for (const VirialTarget target : {VirialTarget::none, VirialTarget::total, VirialTarget::per_atom}) {
    // Forces start at zero so the buffer holds only this stage's contribution. Potential and
    // virial buffers are filled with 0x7f bytes as sentinels that any write would overwrite.
    ASSERT_EQ(cudaMemset(w.force_soa3, 0, 3 * batch.capacity() * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMemset(w.potential, 0x7f, batch.capacity() * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMemset(w.virial_soa9, 0x7f, 9 * batch.capacity() * sizeof(double)), cudaSuccess);
    accumulate_zbl_forces_on_device(p, n, simulation_box_of(s), model.device, batch.workspace(), false, target);
    const std::vector<double> forces = read_soa(w.force_soa3, batch.capacity(), n, 3);
    // The first pass (target none) sets the baseline, and the later targets must match it bit for
    // bit.
    if (forces_only.empty()) forces_only = forces;
    EXPECT_EQ(forces, forces_only);
    EXPECT_TRUE(is_double_sentinel(read_device(w.potential, 1)[0]));
    EXPECT_TRUE(is_double_sentinel(read_device(w.virial_soa9, 1)[0]));
  }
  // This rules out the equality above passing only because every force is zero.
  EXPECT_GT(largest_magnitude(forces_only), 1.0);
  // With energy and target none, energies and own virial rows are still written.
  ASSERT_EQ(cudaMemset(w.force_soa3, 0, 3 * batch.capacity() * sizeof(double)), cudaSuccess);
  // Potential and virial buffers start at zero here, so any nonzero value read back below was
  // written by the stage.
  ASSERT_EQ(cudaMemset(w.potential, 0, batch.capacity() * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMemset(w.virial_soa9, 0, 9 * batch.capacity() * sizeof(double)), cudaSuccess);
  accumulate_zbl_forces_on_device(p, n, simulation_box_of(s), model.device, batch.workspace(), true,
                                  VirialTarget::none);
  EXPECT_EQ(read_soa(w.force_soa3, batch.capacity(), n, 3), forces_only);
  EXPECT_GT(largest_magnitude(batch.potential()), 0.0);
  EXPECT_GT(largest_magnitude(read_soa(w.virial_soa9, batch.capacity(), n, 9)), 0.0);
}

// The fused entry must produce the same forces as the radial stage followed by a forces-only ZBL
// stage. Here the neighbour lists are built on the device rather than uploaded from the reference.
TEST_F(ZblStage, FusedKernelEqualsRadialPlusSeparateZbl) {
  const TestModel model(zbl_model_path());
  const ModelProtocol& p = model.protocol();
  const qt::ReferenceStructure s = compressed(2, 8);
  const int n = static_cast<int>(s.atom_count());
  const SimulationBox box = simulation_box_of(s);
  StagedBatch batch(p, {s});
  batch.build_neighbor_lists_on_device(p);
  run_descriptors_and_network(model, batch.workspace(), n, box, DescriptorCoreTopology::single_box);

  // Both stages add into the same force buffer, so `separate` holds their sum.
  accumulate_radial_forces_on_device(p, n, box, model.device, batch.workspace(), VirialTarget::none, true);
  accumulate_zbl_forces_on_device(p, n, box, model.device, batch.workspace(), false, VirialTarget::none);
  const std::vector<double> separate = read_soa(batch.view().force_soa3, batch.capacity(), n, 3);
  // The fused entry clears the forces itself.
  ASSERT_EQ(cudaMemset(batch.view().force_soa3, 0x7f, 3 * batch.capacity() * sizeof(double)), cudaSuccess);
  accumulate_radial_and_zbl_forces_on_device(p, n, box, model.device, batch.workspace());
  const std::vector<double> fused = read_soa(batch.view().force_soa3, batch.capacity(), n, 3);
  // The absolute tolerance scales with the largest force, since the two paths add the same terms
  // in different orders.
  expect_close(fused, separate, Tolerance{1e-5 * largest_magnitude(separate), 1e-5}, "fused forces");
  // The fused result is also checked directly against reference finite differences, so the fused
  // and separate paths cannot share an error unnoticed.
  expect_close(fused, qt::finite_difference_forces(model.reference, s, 1e-5), kForceTolerance, "fused vs reference");
}

// The batched ZBL entry is checked over two structures, the second sheared and strained by a 3x3
// deformation. It must issue a single synchronization, give target-independent forces and
// energies, and agree slice by slice with single-box runs.
TEST_F(ZblStage, BatchedEntryAgreesWithEachStructureAlone) {
  const TestModel model(zbl_model_path());
  const ModelProtocol& p = model.protocol();
  const std::vector<qt::ReferenceStructure> structures{
      compressed(2, 30), qt::deformed(compressed(2, 31), {1.02, 0.1, 0.0, -0.05, 0.98, 0.04, 0.02, 0.0, 1.03})};
  StagedBatch batch(p, structures, 250);
  batch.upload_neighbor_lists(p, reference_neighbor_lists(structures, p.cutoff_radial, p.cutoff_angular, 2));
  const DeviceWorkspaceView w = batch.view();
  std::vector<std::vector<double>> forces, rows, energies;
  for (const VirialTarget target : {VirialTarget::total, VirialTarget::per_atom}) {
    // Every buffer starts at zero, so after the call each holds only ZBL contributions, including
    // the potential energies summed at the end.
    ASSERT_EQ(cudaMemset(w.force_soa3, 0, 3 * batch.capacity() * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMemset(w.potential, 0, batch.capacity() * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMemset(w.virial_soa9, 0, 9 * batch.capacity() * sizeof(double)), cudaSuccess);
    // The counter is read just before the call so that the check below sees exactly the
    // synchronizations this entry performs: one.
    const std::uint64_t synchronizations = cpu_device::testing::synchronizations();
    accumulate_zbl_forces_batched(p, batch.atom_count(), model.device, batch.workspace(), target);
    EXPECT_EQ(cpu_device::testing::synchronizations(), synchronizations + 1);
    forces.push_back(read_soa(w.force_soa3, batch.capacity(), batch.atom_count(), 3));
    rows.push_back(read_soa(w.virial_soa9, batch.capacity(), batch.atom_count(), 9));
    energies.push_back(batch.potential());
  }
  // Forces and energies must be bitwise equal across targets, while per-atom rows only need to be
  // close.
  EXPECT_EQ(forces[0], forces[1]);
  EXPECT_EQ(energies[0], energies[1]);
  expect_close(rows[1], rows[0], Tolerance{1e-6, 1e-5}, "batched per-atom rows");

  // Structure k occupies atoms offset .. offset+n-1 of the batch, so its forces begin at 3 *
  // offset and its rows at 9 * offset in the gathered vectors.
  for (std::size_t k = 0; k < structures.size(); ++k) {
    const qt::ReferenceStructure& s = structures[k];
    const int n = static_cast<int>(s.atom_count());
    const int offset = batch.offset(k);
    StagedBatch alone(p, {s});
    alone.upload_neighbor_lists(p, reference_neighbor_lists({s}, p.cutoff_radial, p.cutoff_angular, 3));
    const DeviceWorkspaceView a = alone.view();
    ASSERT_EQ(cudaMemset(a.force_soa3, 0, 3 * alone.capacity() * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMemset(a.potential, 0, alone.capacity() * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMemset(a.virial_soa9, 0, 9 * alone.capacity() * sizeof(double)), cudaSuccess);
    // The single-box run asks for energy and per-atom rows, the same as the batched per_atom pass
    // it is compared with.
    accumulate_zbl_forces_on_device(p, n, simulation_box_of(s), model.device, alone.workspace(), true,
                                    VirialTarget::per_atom);
    const std::string label = "structure " + std::to_string(k);
    expect_close({forces[1].begin() + 3 * offset, forces[1].begin() + 3 * (offset + n)},
                 read_soa(a.force_soa3, alone.capacity(), n, 3), kPathTolerance, label + " forces");
    expect_close({rows[1].begin() + 9 * offset, rows[1].begin() + 9 * (offset + n)},
                 read_soa(a.virial_soa9, alone.capacity(), n, 9), kPathTolerance, label + " rows");
    // With a full list the two atoms of a pair hold equal halves: the
    // energies sum to the reference's ZBL energy.
    double zbl_energy = 0.0;
    // The batch potentials began at zero and only the ZBL stage wrote to them, so their sum over
    // the slice is the structure's ZBL energy alone.
    for (int i = 0; i < n; ++i) zbl_energy += energies[1][offset + i];
    const double expected = qt::evaluate_reference(model.reference, s).zbl_energy;
    EXPECT_NEAR(zbl_energy, expected, 1e-5 * std::fabs(expected)) << label;
  }
}

// ---------------------------------------------------------------------------
// Refusals

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The four entries that evaluate ZBL. call_entry dispatches on this value, so each refusal can be
// tried against any of them.
enum class ZblEntry { single_box, batched, fused, lammps };

// change edits a copy of the protocol and the virial target before the call. message must equal
// the thrown text exactly.
struct ZblRefusal {
  std::string name;
  std::function<void(ModelProtocol&, VirialTarget&)> change;
  ZblEntry entry;
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const ZblRefusal& c) { return out << c.name; }

class ZblRefusals : public DeviceStageTest, public ::testing::WithParamInterface<ZblRefusal> {};

// The single-box entry is always called with energy on. The box is an identity box because each
// refusal must happen before any geometry is read.
void call_entry(ZblEntry entry, const ModelProtocol& p, const DeviceModel& model, DeviceWorkspace& workspace,
                int atom_count, VirialTarget target) {
  switch (entry) {
    case ZblEntry::single_box:
      accumulate_zbl_forces_on_device(p, atom_count, identity_simulation_box(), model, workspace, true, target);
      break;
    case ZblEntry::batched:
      accumulate_zbl_forces_batched(p, atom_count, model, workspace, target);
      break;
    case ZblEntry::fused:
      accumulate_radial_and_zbl_forces_on_device(p, atom_count, identity_simulation_box(), model, workspace);
      break;
    case ZblEntry::lammps:
      accumulate_lammps_radial_forces_on_device(p, atom_count, identity_simulation_box(), model, workspace, target,
                                                true);
      break;
  }
}

TEST_P(ZblRefusals, AreRaisedBeforeAnyDeviceWork) {
  const ZblRefusal& c = GetParam();
  const TestModel model(zbl_model_path());
  ModelProtocol p = model.protocol();
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(p, 16, 2, false));
  // The first 48 doubles of the force buffer get a sentinel, and after the refusal it must still
  // be there to show nothing was written.
  ASSERT_EQ(cudaMemset(workspace.view().force_soa3, 0x7f, 48 * sizeof(double)), cudaSuccess);
  VirialTarget target = VirialTarget::total;
  c.change(p, target);
  // Reading the launch count just before the call proves the refusal came before any kernel
  // launch.
  const std::uint64_t launches = cpu_device::testing::launches();
  try {
    call_entry(c.entry, p, model.device, workspace, 4, target);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // Only std::runtime_error is caught, so an exception of any other type escapes and fails the
    // test.
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  EXPECT_EQ(cpu_device::testing::launches(), launches);
  EXPECT_TRUE(is_double_sentinel(read_device(workspace.view().force_soa3, 1)[0])) << "outputs touched";
}

const auto kNoChange = [](ModelProtocol&, VirialTarget&) {};
// These edits are shared across entries so that each check is exercised on every entry that must
// perform it.
const auto kNoZbl = [](ModelProtocol& p, VirialTarget&) { p.has_zbl = false; };
const auto kFlexible = [](ModelProtocol& p, VirialTarget&) { p.flexible_zbl = true; };
const auto kNegativeInner = [](ModelProtocol& p, VirialTarget&) { p.zbl_inner_cutoff = -0.5; };
const auto kOuterAtInner = [](ModelProtocol& p, VirialTarget&) { p.zbl_outer_cutoff = p.zbl_inner_cutoff; };
// Any comparison with NaN is false, so a NaN outer cutoff fails the same "must exceed inner" check
// as an equal one.
const auto kNaNOuter = [](ModelProtocol& p, VirialTarget&) { p.zbl_outer_cutoff = kNaN; };
// Just 0.01 A past the radial cutoff is enough to be refused, so the limit is the radial cutoff
// itself.
const auto kBeyondRadial = [](ModelProtocol& p, VirialTarget&) { p.zbl_outer_cutoff = p.cutoff_radial + 0.01; };

INSTANTIATE_TEST_SUITE_P(
    Checks, ZblRefusals,
    ::testing::Values(
        ZblRefusal{"float_sink", [](ModelProtocol& p, VirialTarget& t) {
                     // has_zbl is also cleared, yet the expected message concerns the float sink.
                     // That shows the single-box entry checks the virial target before it checks
                     // for a ZBL model.
                     t = VirialTarget::per_atom_float_sink;
                     p.has_zbl = false;
                   }, ZblEntry::single_box, "ZBL forces do not support the float virial sink"},
        ZblRefusal{"batched_none", [](ModelProtocol&, VirialTarget& t) { t = VirialTarget::none; },
                   ZblEntry::batched, "batched ZBL forces require an FP64 virial target"},
        ZblRefusal{"batched_sink", [](ModelProtocol&, VirialTarget& t) { t = VirialTarget::per_atom_float_sink; },
                   ZblEntry::batched, "batched ZBL forces require an FP64 virial target"},
        ZblRefusal{"no_zbl", kNoZbl, ZblEntry::single_box, "ZBL force kernel requires a ZBL model"},
        ZblRefusal{"no_zbl_batched", kNoZbl, ZblEntry::batched, "ZBL force kernel requires a ZBL model"},
        ZblRefusal{"no_zbl_fused", kNoZbl, ZblEntry::fused, "fused radial/ZBL force kernel requires ZBL"},
        ZblRefusal{"flexible", kFlexible, ZblEntry::single_box, "flexible ZBL is not supported yet"},
        ZblRefusal{"flexible_batched", kFlexible, ZblEntry::batched, "flexible ZBL is not supported yet"},
        ZblRefusal{"flexible_fused", kFlexible, ZblEntry::fused, "flexible ZBL is not supported yet"},
        ZblRefusal{"flexible_lammps", kFlexible, ZblEntry::lammps, "flexible ZBL is not supported yet"},
        ZblRefusal{"negative_inner", kNegativeInner, ZblEntry::single_box, "ZBL inner cutoff must be non-negative"},
        ZblRefusal{"negative_inner_fused", kNegativeInner, ZblEntry::fused, "ZBL inner cutoff must be non-negative"},
        ZblRefusal{"outer_at_inner", kOuterAtInner, ZblEntry::batched, "ZBL outer cutoff must exceed inner"},
        ZblRefusal{"outer_nan", kNaNOuter, ZblEntry::lammps, "ZBL outer cutoff must exceed inner"},
        ZblRefusal{"beyond_radial", kBeyondRadial, ZblEntry::single_box,
                   "current ZBL force kernel reuses the radial neighbor list"},
        ZblRefusal{"beyond_radial_batched", kBeyondRadial, ZblEntry::batched,
                   "current ZBL force kernel reuses the radial neighbor list"},
        ZblRefusal{"beyond_radial_fused", kBeyondRadial, ZblEntry::fused,
                   "fused radial/ZBL force kernel reuses the radial neighbor list"},
        ZblRefusal{"beyond_radial_lammps", kBeyondRadial, ZblEntry::lammps,
                   "fused LAMMPS radial/ZBL kernel reuses the radial neighbor list"},
        ZblRefusal{"lammps_sink_missing", [](ModelProtocol&, VirialTarget& t) {
                     // The LAMMPS entry accepts a float-sink target but needs the sink buffer in
                     // the workspace, and this workspace plan has none.
                     t = VirialTarget::per_atom_float_sink;
                   }, ZblEntry::lammps, "workspace missing per-atom virial sink"}),
    [](const ::testing::TestParamInfo<ZblRefusal>& info) { return info.param.name; });

// Model files: a flexible-ZBL model loads but no ZBL stage runs it; a model
// whose ZBL range exceeds its radial cutoff likewise.
TEST_F(ZblStage, ModelFilesOutsideTheStagesAreRefused) {
  // These files load and go to the device without complaint, so the refusal shown here comes only
  // from the force stage.
  const struct {
    std::string name;
    std::string arguments;
    std::string message;
  } cases[] = {
      {"flexible", "--variant nep4_zbl --flexible-zbl --types Si O --l-max 0 --n-max 2 0 --basis-size 4 2 --neurons 3",
       "flexible ZBL is not supported yet"},
      {"wide_zbl", "--variant nep4_zbl --zbl 1.0 3.5 --cutoff 3.0 2.5 --types Si O --l-max 0 --n-max 2 0 --basis-size 4 2 --neurons 3",
       "current ZBL force kernel reuses the radial neighbor list"},
  };
  for (const auto& c : cases) {
    const std::string path = qt::write_nep_model("zbl_refused_" + c.name, c.arguments);
    // Parsing and building the device model must both succeed, or the test fails with an
    // unexpected exception before reaching the stage.
    const HostModelParameters host = load_host_model_parameters(path);
    const DeviceModel device(host);
    DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(host.protocol, 8, 1, false));
    try {
      accumulate_zbl_forces_on_device(host.protocol, 4, identity_simulation_box(), device, workspace, true,
                                      VirialTarget::total);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

// The model has two types, so an atomic-number list of length 0 or 1 must be refused by every
// entry, with a separate message for empty and for short.
TEST_F(ZblStage, AtomicNumbersMustCoverEveryType) {
  const TestModel model(zbl_model_path());
  const ModelProtocol& p = model.protocol();
  ASSERT_EQ(p.num_types, 2);
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(p, 8, 1, false));
  HostModelParameters host = model.host;
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}}) {
    host.atomic_numbers.resize(count);
    // The device model is rebuilt from the trimmed host copy for each count, so the device buffer
    // really has that length.
    const DeviceModel device(host);
    const std::string message = count == 0 ? "model missing atomic numbers" : "model atomic number buffer is too small";
    for (const ZblEntry entry : {ZblEntry::single_box, ZblEntry::batched, ZblEntry::fused, ZblEntry::lammps}) {
      try {
        call_entry(entry, p, device, workspace, 4, VirialTarget::total);
        ADD_FAILURE() << message << ": no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
    }
  }
}

// Zero atoms must make both ZBL entries return without launching or clearing anything. Each CUDA
// step that fails must then throw its own step name followed by the CUDA error string.
TEST_F(ZblStage, NoAtomsLaunchNothingAndCudaFailuresNameTheirStep) {
  const TestModel model(zbl_model_path());
  const ModelProtocol& p = model.protocol();
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(p, 8, 1, false));
  const DeviceWorkspaceView w = workspace.view();
  // Zero neighbour counts, types and structure indices give the later 8-atom calls valid inputs,
  // so each injected failure is the first thing to go wrong.
  ASSERT_EQ(cudaMemset(w.nn_radial, 0, 8 * sizeof(std::int32_t)), cudaSuccess);
  ASSERT_EQ(cudaMemset(w.types, 0, 8 * sizeof(std::int32_t)), cudaSuccess);
  ASSERT_EQ(cudaMemset(w.atom_to_structure, 0, 8 * sizeof(std::int32_t)), cudaSuccess);
  // The 24 doubles hold three force components for each of the 8 atoms, all set to the sentinel
  // that must survive the zero-atom calls.
  ASSERT_EQ(cudaMemset(w.force_soa3, 0x7f, 24 * sizeof(double)), cudaSuccess);
  const std::uint64_t launches = cpu_device::testing::launches();
  accumulate_zbl_forces_on_device(p, 0, identity_simulation_box(), model.device, workspace, true,
                                  VirialTarget::total);
  accumulate_zbl_forces_batched(p, 0, model.device, workspace, VirialTarget::total);
  EXPECT_EQ(cpu_device::testing::launches(), launches);
  EXPECT_TRUE(is_double_sentinel(read_device(w.force_soa3, 1)[0])) << "the ZBL stages clear nothing";

  // The single-box case uses the per-atom target, and only its launch is checked for failure.
  const auto single = [&] {
    accumulate_zbl_forces_on_device(p, 8, identity_simulation_box(), model.device, workspace, true,
                                    VirialTarget::per_atom);
  };
  const auto batched = [&] { accumulate_zbl_forces_batched(p, 8, model.device, workspace, VirialTarget::total); };
  const auto fused = [&] {
    accumulate_radial_and_zbl_forces_on_device(p, 8, identity_simulation_box(), model.device, workspace);
  };
  const struct {
    const char* function;
    std::function<void()> call;
    const char* step;
  } cases[] = {
      {"launch", single, "accumulate ZBL forces kernel launch failed"},
      {"launch", batched, "accumulate batched ZBL forces launch failed"},
      {"cudaDeviceSynchronize", batched, "accumulate batched ZBL forces failed"},
      {"cudaMemset", fused, "clear force output"},
      {"launch", fused, "accumulate fused radial/ZBL forces kernel launch failed"},
  };
  for (const auto& c : cases) {
    // Each case injects a single failure into the named CUDA function and clears it afterwards, so
    // cases do not affect each other.
    cpu_device::testing::inject_failure(c.function, 1, cudaErrorInvalidValue);
    try {
      c.call();
      ADD_FAILURE() << c.step << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.step) + ": " + cudaGetErrorString(cudaErrorInvalidValue));
    }
    cpu_device::testing::clear_injected_failures();
    // A reported failure must not leave a CUDA error pending for the next call to pick up.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.step << ": error left pending";
  }
}

}  // namespace
}  // namespace quorvel::cuda_backend::test
