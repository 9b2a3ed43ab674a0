// The radial force stage on radial-only models (descriptors, network and the
// radial stage give the whole force): forces against finite differences of
// the reference energy, virials against strain derivatives, per-atom and
// total virial targets, batched against single-box, rotation, list edge
// cases, wide bases, checks and CUDA failures.

#include "cuda_backend/radial_force.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_backend/workspace_plan.h"
#include "force_test_support.h"

namespace quorvel::cuda_backend::test {
namespace {

// Forces and virials against the reference's central differences. The
// stage sums in single precision over ~50 neighbours per atom: forces of a
// few eV/A agree to ~1e-5 relative; the differences themselves are accurate
// to ~1e-8.
constexpr Tolerance kForceTolerance{2e-5, 2e-4};
// The total virial is a sum of per-atom rows, each holding its own single-precision pair sums, so
// it is compared with its own bound rather than the force bound.
constexpr Tolerance kVirialTolerance{1e-4, 1e-4};
// Two device paths that differ only in the order of single-precision sums.
constexpr Tolerance kPathTolerance{1e-5, 1e-5};

// A jittered fcc alloy, 108 atoms, 10.8 A thick (at least twice the 5 A
// radial cutoff).
qt::ReferenceStructure alloy(int num_types, std::uint64_t seed) {
  // Four atoms per fcc cell times 3x3x3 cells gives 108 atoms, and 3 cells of 3.6 A give the 10.8
  // A thickness.
  qt::ReferenceStructure s = qt::make_crystal({qt::CrystalLattice::fcc, 3.6, {3, 3, 3}, {0}, 0.2, seed});
  // Types are drawn with seed + 1, so the type pattern does not reuse the stream that placed the
  // atoms.
  qt::randomize_types(s, num_types, seed + 1);
  return s;
}

// One radial-only model shape for the parameterised test; name also serves as the test-name suffix
// and the prefix of every failure label.
struct RadialCase {
  std::string name;
  int num_types;
  int basis_size_radial;
  std::string variant;
};

// Lets gtest print a case by its name in failure output instead of dumping its fields.
std::ostream& operator<<(std::ostream& out, const RadialCase& c) { return out << c.name; }

// Each parameter gets the device-stage fixture plus its own RadialCase.
class RadialForcesAgainstReference : public DeviceStageTest, public ::testing::WithParamInterface<RadialCase> {};

TEST_P(RadialForcesAgainstReference, ForcesAndVirialsAreEnergyDerivatives) {
  const RadialCase& c = GetParam();
  // The model seed 31 + num_types differs between type counts, and the file name carries the case
  // name, so no two cases share a model file.
  const TestModel model(
      qt::write_synthetic_model(radial_only_spec(c.num_types, c.basis_size_radial, c.variant, 31 + c.num_types),
                                "radial_" + c.name));
  const ModelProtocol& p = model.protocol();
  // Zero body channels means the radial stage alone produces the whole force, so the full
  // finite-difference force and virial of the reference energy are valid targets.
  ASSERT_EQ(p.body_channels.channel_count(), 0);
  // The structure seed depends on the basis size: the basis16 case uses seed 21 and the basis15
  // case seed 20, so even the two-type cases test different structures.
  const qt::ReferenceStructure s = alloy(c.num_types, 5 + c.basis_size_radial);
  const int n = static_cast<int>(s.atom_count());
  const SimulationBox box = simulation_box_of(s);

  StagedBatch batch(p, {s});
  batch.upload_neighbor_lists(p, reference_neighbor_lists({s}, p.cutoff_radial, p.cutoff_angular, 77));
  // The radial stage reads what the descriptor and network stages leave in the workspace, so they
  // must run on the same workspace first.
  run_descriptors_and_network(model, batch.workspace(), n, box, DescriptorCoreTopology::single_box);

  // Forces use a displacement step of 1e-4 and the virial a strain step of 1e-5.
  const std::vector<double> expected_forces = qt::finite_difference_forces(model.reference, s, 1e-4);
  const std::array<double, 9> expected_virial = qt::finite_difference_virial(model.reference, s, 1e-5);
  // With forces below 0.1 eV/A a relative bound would say little, so the test stops there.
  ASSERT_GT(largest_magnitude(expected_forces), 0.1) << "forces too small to test anything";

  // Index 0 holds the rows from the total target and index 1 those from the per-atom target, in
  // the loop's order; they are compared after the loop.
  std::vector<std::vector<double>> rows_of_target;
  for (const VirialTarget target : {VirialTarget::total, VirialTarget::per_atom}) {
    const std::string label = c.name + (target == VirialTarget::total ? " total" : " per_atom");
    // The last argument clears the outputs first, so the second target's pass does not add onto
    // the first pass's forces and rows.
    accumulate_radial_forces_on_device(p, n, box, model.device, batch.workspace(), target, true);
    // Reads n atoms from arrays strided by the batch capacity; the result is indexed as 3 * atom +
    // component below.
    const std::vector<double> forces = read_soa(batch.view().force_soa3, batch.capacity(), n, 3);
    const double worst_force = expect_close(forces, expected_forces, kForceTolerance, label + " forces");

    // Newton's third law: every pair adds opposite forces to its two atoms.
    for (int k = 0; k < 3; ++k) {
      // Summed over 108 atoms, each component of the net force must stay within 1e-4 of zero.
      double sum = 0.0;
      for (int i = 0; i < n; ++i) sum += forces[3 * i + k];
      EXPECT_NEAR(sum, 0.0, 1e-4) << label << " net force component " << k;
    }

    const std::vector<double> rows = read_soa(batch.view().virial_soa9, batch.capacity(), n, 9);
    // Sums the n per-atom 3x3 rows into one row-major total, which is what the strain derivative
    // of the energy gives.
    const std::array<double, 9> virial = total_virial_row_major(rows, 0, n);
    const double worst_virial =
        expect_close({virial.begin(), virial.end()}, {expected_virial.begin(), expected_virial.end()},
                     kVirialTolerance, label + " virial");
    // Kept so that, after both targets have run, the two ways of filling the per-atom rows can be
    // compared.
    rows_of_target.push_back(rows);
    // Prints the worst deviations next to the largest force, so the margin under each tolerance
    // can be seen in passing runs.
    std::cout << "[ deviation ] " << label << ": force " << worst_force << " eV/A (largest force "
              << largest_magnitude(expected_forces) << "), virial " << worst_virial << " eV\n";
  }
  // Each atom's own row (j-side terms) equals the row gathered from its
  // neighbours' i-side terms.
  expect_close(rows_of_target[0], rows_of_target[1], kPathTolerance, c.name + " per-atom rows");

  // Without a virial target only forces are written.
  ASSERT_EQ(cudaMemset(batch.view().virial_soa9, 0x7f, 9 * batch.capacity() * sizeof(double)), cudaSuccess);
  // The memset fills every byte of the virial array with 0x7f, making a sentinel double; with
  // VirialTarget::none and clearing on, the forces must still be correct and the sentinel must
  // survive.
  accumulate_radial_forces_on_device(p, n, box, model.device, batch.workspace(), VirialTarget::none, true);
  expect_close(read_soa(batch.view().force_soa3, batch.capacity(), n, 3), expected_forces, kForceTolerance,
               c.name + " none");
  // Only the first virial element is checked; if the clear or the kernel wrote the array, that
  // element would be overwritten.
  EXPECT_TRUE(is_double_sentinel(read_device(batch.view().virial_soa9, 1)[0])) << "virial touched without a target";
}

// basis_size_radial 16 takes the recomputing path of the single-box kernel.
INSTANTIATE_TEST_SUITE_P(Models, RadialForcesAgainstReference,
                         ::testing::Values(RadialCase{"one_type", 1, 7, "nep4"},
                                           RadialCase{"three_types", 3, 7, "nep4"},
                                           RadialCase{"basis16_recomputed", 2, 16, "nep4"},
                                           RadialCase{"basis15_cached", 2, 15, "nep5"},
                                           RadialCase{"basis0", 2, 0, "nep4"}),
                         [](const ::testing::TestParamInfo<RadialCase>& info) { return info.param.name; });

// The static local writes the three-type, basis 8, nep4 model once per process; every later test
// reuses the same file.
std::string common_model_path() {
  static const std::string path = qt::write_synthetic_model(radial_only_spec(3, 8, "nep4", 71), "radial_common");
  return path;
}

using RadialStage = DeviceStageTest;

// Runs a cubic alloy and a sheared bcc crystal in one batch, then runs each alone, and compares
// forces and rows slice by slice.
TEST_F(RadialStage, BatchedEntryAgreesWithEachStructureAlone) {
  const TestModel model(common_model_path());
  const ModelProtocol& p = model.protocol();
  // The off-diagonal entries of the deformation matrix make the cell non-orthogonal, which
  // exercises periodic images in a skewed cell.
  qt::ReferenceStructure sheared = qt::deformed(qt::make_crystal({qt::CrystalLattice::bcc, 3.0, {4, 4, 4}, {0, 2}, 0.15, 9}),
                                                {1.05, 0.12, -0.07, 0.0, 0.97, 0.09, 0.03, -0.05, 1.02});
  const std::vector<qt::ReferenceStructure> structures{alloy(3, 41), sheared};
  StagedBatch batch(p, structures, 300);
  batch.upload_neighbor_lists(p, reference_neighbor_lists(structures, p.cutoff_radial, p.cutoff_angular, 5));
  // An empty SimulationBox is passed because the batched topology takes each atom's structure from
  // the workspace rather than from a box argument.
  run_descriptors_and_network(model, batch.workspace(), batch.atom_count(), SimulationBox{},
                              DescriptorCoreTopology::batched);

  // The test backend counts device synchronisations; the batched entry must add exactly one,
  // because it waits for its kernels to finish.
  const std::uint64_t synchronizations = cpu_device::testing::synchronizations();
  accumulate_radial_forces_batched(p, batch.atom_count(), model.device, batch.workspace(), VirialTarget::total);
  EXPECT_EQ(cpu_device::testing::synchronizations(), synchronizations + 1) << "batched entry waits for completion";
  const std::vector<double> forces = read_soa(batch.view().force_soa3, batch.capacity(), batch.atom_count(), 3);
  const std::vector<double> total_rows = read_soa(batch.view().virial_soa9, batch.capacity(), batch.atom_count(), 9);
  // Forces are compared exactly between targets, so the force sums may not depend on which virial
  // target is selected.
  accumulate_radial_forces_batched(p, batch.atom_count(), model.device, batch.workspace(), VirialTarget::per_atom);
  EXPECT_EQ(read_soa(batch.view().force_soa3, batch.capacity(), batch.atom_count(), 3), forces)
      << "forces do not depend on the virial target";
  const std::vector<double> per_atom_rows =
      read_soa(batch.view().virial_soa9, batch.capacity(), batch.atom_count(), 9);
  // Both targets fill the same per-atom rows in the batch, differing only in summation order.
  expect_close(per_atom_rows, total_rows, kPathTolerance, "batched per-atom rows");

  for (std::size_t k = 0; k < structures.size(); ++k) {
    const qt::ReferenceStructure& s = structures[k];
    const int n = static_cast<int>(s.atom_count());
    // Atom offset of structure k in the batch; its forces occupy 3 * offset up to 3 * (offset + n)
    // and its rows 9 * offset up to 9 * (offset + n).
    const int offset = batch.offset(k);
    StagedBatch alone(p, {s});
    alone.upload_neighbor_lists(p, reference_neighbor_lists({s}, p.cutoff_radial, p.cutoff_angular, 6));
    run_descriptors_and_network(model, alone.workspace(), n, simulation_box_of(s),
                                DescriptorCoreTopology::single_box);
    // The single-box entry must not synchronise; the counter checks that it leaves waiting to its
    // caller.
    const std::uint64_t before = cpu_device::testing::synchronizations();
    accumulate_radial_forces_on_device(p, n, simulation_box_of(s), model.device, alone.workspace(),
                                       VirialTarget::per_atom, true);
    EXPECT_EQ(cpu_device::testing::synchronizations(), before) << "single-box entry does not wait";
    const std::string label = "structure " + std::to_string(k);
    expect_close({forces.begin() + 3 * offset, forces.begin() + 3 * (offset + n)},
                 read_soa(alone.view().force_soa3, alone.capacity(), n, 3), kPathTolerance, label + " forces");
    expect_close({per_atom_rows.begin() + 9 * offset, per_atom_rows.begin() + 9 * (offset + n)},
                 read_soa(alone.view().virial_soa9, alone.capacity(), n, 9), kPathTolerance, label + " rows");
    // And against the reference, so that the batch is not merely self-consistent.
    expect_close({forces.begin() + 3 * offset, forces.begin() + 3 * (offset + n)},
                 qt::finite_difference_forces(model.reference, s, 1e-4), kForceTolerance, label + " reference");
  }
}

// Computes forces on a structure and on a rotated copy, then checks that the second set equals the
// first rotated by the same matrix.
TEST_F(RadialStage, ForcesRotateWithTheStructure) {
  const TestModel model(common_model_path());
  const ModelProtocol& p = model.protocol();
  const qt::ReferenceStructure s = alloy(3, 57);
  const std::array<double, 9> rotation = qt::rotation_matrix({0.3, -1.0, 0.6}, 1.1);
  const qt::ReferenceStructure turned = qt::deformed(s, rotation);
  const int n = static_cast<int>(s.atom_count());
  std::vector<std::vector<double>> forces;
  for (const qt::ReferenceStructure* structure : {&s, &turned}) {
    StagedBatch batch(p, {*structure});
    // The neighbour lists here come from the device builder, not the host reference, so this test
    // also uses a second list source.
    batch.build_neighbor_lists_on_device(p);
    run_descriptors_and_network(model, batch.workspace(), n, simulation_box_of(*structure),
                                DescriptorCoreTopology::single_box);
    accumulate_radial_forces_on_device(p, n, simulation_box_of(*structure), model.device, batch.workspace(),
                                       VirialTarget::none, true);
    forces.push_back(read_soa(batch.view().force_soa3, batch.capacity(), n, 3));
  }
  // Applies the row-major rotation to each atom's force: component a of atom i is the sum over b
  // of rotation[3a + b] times the original component b.
  std::vector<double> rotated(forces[0].size());
  for (int i = 0; i < n; ++i) {
    for (int a = 0; a < 3; ++a) {
      double sum = 0.0;
      for (int b = 0; b < 3; ++b) sum += rotation[3 * a + b] * forces[0][3 * i + b];
      rotated[3 * i + a] = sum;
    }
  }
  // The two structures have different coordinates and neighbour orders, so their float sums differ
  // slightly; hence a tolerance rather than exact equality.
  expect_close(forces[1], rotated, Tolerance{2e-5, 2e-5}, "rotated forces");
}

// Three open-box atoms around atom 0 written with fp values directly: a
// neighbour at exactly the cutoff and a coincident one change nothing.
TEST_F(RadialStage, NeighboursAtTheCutoffOrCoincidentContributeNothing) {
  const TestModel model(common_model_path());
  const ModelProtocol& p = model.protocol();
  // The geometry below puts a neighbour at exactly 5 A, so the model's radial cutoff must be
  // exactly 5.0 in single precision.
  ASSERT_EQ(static_cast<float>(p.cutoff_radial), 5.0f);
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(p, 8, 1, false));
  const DeviceWorkspaceView w = workspace.view();
  // Positions, types and the lists below are laid out with this capacity as the stride.
  const std::size_t cap = w.atom_capacity;
  // atom 1 at 2 A, atom 2 at exactly 5 A (3-4-5), atom 3 on top of atom 0.
  std::vector<double> positions(3 * cap, 0.0);
  positions[1] = 1.2, positions[cap + 1] = 1.6;
  positions[2] = 3.0, positions[cap + 2] = 4.0;
  write_device(w.positions_soa3, positions);
  // Types are given for all eight slots; atoms 4 to 7 are never listed as neighbours and are
  // outside the four-atom calls.
  write_device(w.types, std::vector<std::int32_t>{0, 1, 2, 1, 0, 0, 0, 0});
  // w.fp is filled with random values between -1 and 1 from seed 4, so this test does not run the
  // descriptor and network stages.
  std::vector<float> fp(static_cast<std::size_t>(p.descriptor_dim) * cap);
  qt::TestRandom random(4);
  for (float& v : fp) v = static_cast<float>(random.uniform(-1, 1));
  write_device(w.fp, fp);
  // Writes per-atom neighbour counts and a slot-major list where slot k of atom i sits at k * cap
  // + i; atoms not given a row get count 0.
  const auto lists = [&](const std::vector<std::vector<int>>& rows) {
    std::vector<std::int32_t> counts(cap, 0), slots(p.radial_neighbor_capacity * cap, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      counts[i] = static_cast<std::int32_t>(rows[i].size());
      for (std::size_t k = 0; k < rows[i].size(); ++k) slots[k * cap + i] = rows[i][k];
    }
    write_device(w.nn_radial, counts);
    write_device(w.nl_radial_slot_major, slots);
  };
  const SimulationBox box = identity_simulation_box();
  std::vector<std::vector<double>> forces, rows;
  // The first set lists atom 0's neighbours as the cutoff atom, atom 1, then the coincident atom,
  // each listing atom 0 back; the second keeps only the 0-1 pair. If the two extra pairs add
  // nothing, both sets give the same outputs.
  for (const auto& rows_of_atoms : {std::vector<std::vector<int>>{{2, 1, 3}, {0}, {0}, {0}},
                                    std::vector<std::vector<int>>{{1}, {0}, {}, {}}}) {
    lists(rows_of_atoms);
    accumulate_radial_forces_on_device(p, 4, box, model.device, workspace, VirialTarget::total, true);
    forces.push_back(read_soa(w.force_soa3, cap, 4, 3));
    rows.push_back(read_soa(w.virial_soa9, cap, 4, 9));
  }
  // Exact equality is required: the pairs at the cutoff and at zero distance must leave forces and
  // rows bit-for-bit unchanged.
  EXPECT_EQ(forces[0], forces[1]);
  EXPECT_EQ(rows[0], rows[1]);
  // Guards against a trivial pass where every output is zero.
  EXPECT_GT(largest_magnitude(forces[1]), 0.0);
  // Offsets 6 and 9 are atoms 2 and 3 in the 3-per-atom layout; each must get exactly zero force.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(forces[0][6 + k], 0.0) << "atom at the cutoff";
  for (int k = 0; k < 3; ++k) EXPECT_EQ(forces[0][9 + k], 0.0) << "coincident atom";
}

// ---------------------------------------------------------------------------
// Clearing, empty calls and checks

TEST_F(RadialStage, ClearOutputsDecidesWhetherEarlierContributionsStay) {
  // Runs the stage once with clearing, then again on the same inputs without clearing, and checks
  // that every force and row is exactly doubled.
  const TestModel model(common_model_path());
  const ModelProtocol& p = model.protocol();
  const qt::ReferenceStructure s = alloy(3, 63);
  const int n = static_cast<int>(s.atom_count());
  StagedBatch batch(p, {s});
  batch.upload_neighbor_lists(p, reference_neighbor_lists({s}, p.cutoff_radial, p.cutoff_angular, 0));
  run_descriptors_and_network(model, batch.workspace(), n, simulation_box_of(s), DescriptorCoreTopology::single_box);
  accumulate_radial_forces_on_device(p, n, simulation_box_of(s), model.device, batch.workspace(), VirialTarget::total,
                                     true);
  const std::vector<double> once = read_soa(batch.view().force_soa3, batch.capacity(), n, 3);
  const std::vector<double> rows_once = read_soa(batch.view().virial_soa9, batch.capacity(), n, 9);
  // Without clearing the stage adds to what is there (the charge path's
  // electrostatic forces): twice the single result.
  accumulate_radial_forces_on_device(p, n, simulation_box_of(s), model.device, batch.workspace(), VirialTarget::total,
                                     false);
  std::vector<double> doubled = once;
  for (double& v : doubled) v *= 2.0;
  // Exact comparison: the second pass must add the same values onto the stored ones, with no
  // rounding difference from summation order.
  EXPECT_EQ(read_soa(batch.view().force_soa3, batch.capacity(), n, 3), doubled);
  std::vector<double> rows_doubled = rows_once;
  for (double& v : rows_doubled) v *= 2.0;
  EXPECT_EQ(read_soa(batch.view().virial_soa9, batch.capacity(), n, 9), rows_doubled);
}

// Zero atoms must launch nothing, yet still zero the whole force and virial arrays across the full
// capacity, not just n entries.
TEST_F(RadialStage, NoAtomsClearTheOutputsAndStillCheckForPendingErrors) {
  const TestModel model(common_model_path());
  const ModelProtocol& p = model.protocol();
  StagedBatch batch(p, {alloy(3, 3)});
  ASSERT_EQ(cudaMemset(batch.view().force_soa3, 0x7f, 3 * batch.capacity() * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMemset(batch.view().virial_soa9, 0x7f, 9 * batch.capacity() * sizeof(double)), cudaSuccess);
  const std::uint64_t launches = cpu_device::testing::launches();
  accumulate_radial_forces_batched(p, 0, model.device, batch.workspace(), VirialTarget::total);
  EXPECT_EQ(cpu_device::testing::launches(), launches);
  EXPECT_EQ(largest_magnitude(read_device(batch.view().force_soa3, 3 * batch.capacity())), 0.0);
  EXPECT_EQ(largest_magnitude(read_device(batch.view().virial_soa9, 9 * batch.capacity())), 0.0);

  // Each entry is called with zero atoms after a deliberate CUDA error; even without a launch it
  // must report that pending error under its own step name.
  const struct {
    const char* step;
    std::function<void()> call;
  } entries[] = {
      {"accumulate radial forces kernel launch failed",
       [&] {
         accumulate_radial_forces_on_device(p, 0, identity_simulation_box(), model.device, batch.workspace(),
                                            VirialTarget::total, true);
       }},
      {"accumulate batched radial forces launch failed",
       [&] { accumulate_radial_forces_batched(p, 0, model.device, batch.workspace(), VirialTarget::per_atom); }},
      {"accumulate LAMMPS radial forces kernel launch failed",
       [&] {
         accumulate_lammps_radial_forces_on_device(p, 0, identity_simulation_box(), model.device, batch.workspace(),
                                                   VirialTarget::total, true);
       }},
  };
  for (const auto& entry : entries) {
    // Selecting device 99 fails and leaves cudaErrorInvalidDevice pending for the next error check
    // to pick up.
    EXPECT_EQ(cudaSetDevice(99), cudaErrorInvalidDevice);
    try {
      entry.call();
      ADD_FAILURE() << entry.step << ": pending error not reported";
    } catch (const std::runtime_error& e) {
      // Messages are the step text, a colon and a space, then the CUDA error string.
      EXPECT_EQ(std::string(e.what()), std::string(entry.step) + ": " + cudaGetErrorString(cudaErrorInvalidDevice));
    }
    // The entry must have consumed the pending error, so none carries into the next entry.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

// Used by the nan_cutoff case: a NaN radial cutoff must be refused with the same message as a zero
// one.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One refused call: what to change, which entry, and the message.
struct RefusalCase {
  std::string name;
  // Mutates a copy of the protocol, the atom count or the target before the call, so each case
  // injects a single fault or, for sink_before_protocol, several at once.
  std::function<void(ModelProtocol&, int& atom_count, VirialTarget& target)> change;
  // Selects which of the three entry points receives the changed arguments.
  enum Entry { single_box, batched, lammps } entry;
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

class RadialRefusals : public DeviceStageTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RadialRefusals, AreRaisedBeforeAnyDeviceWork) {
  const RefusalCase& c = GetParam();
  const TestModel model(common_model_path());
  // A mutable copy, so changes made by one case never reach the shared model.
  ModelProtocol p = model.protocol();
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(p, 16, 2, false));
  // The workspace holds 16 atoms, so 48 doubles is the whole force array; it is filled with a
  // sentinel to show later that nothing was cleared.
  ASSERT_EQ(cudaMemset(workspace.view().force_soa3, 0x7f, 48 * sizeof(double)), cudaSuccess);
  int atom_count = 4;
  // The batched entry refuses any target but an FP64 one, so it starts from total; the others
  // start from none, leaving only the injected fault to trigger the refusal.
  VirialTarget target = c.entry == RefusalCase::batched ? VirialTarget::total : VirialTarget::none;
  c.change(p, atom_count, target);
  const std::uint64_t launches = cpu_device::testing::launches();
  try {
    switch (c.entry) {
      case RefusalCase::single_box:
        accumulate_radial_forces_on_device(p, atom_count, identity_simulation_box(), model.device, workspace, target,
                                           true);
        break;
      case RefusalCase::batched:
        accumulate_radial_forces_batched(p, atom_count, model.device, workspace, target);
        break;
      case RefusalCase::lammps:
        accumulate_lammps_radial_forces_on_device(p, atom_count, identity_simulation_box(), model.device, workspace,
                                                  target, true);
        break;
    }
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  // No launches and an intact sentinel together show the refusal comes before clearing or any
  // kernel.
  EXPECT_EQ(cpu_device::testing::launches(), launches);
  EXPECT_TRUE(is_double_sentinel(read_device(workspace.view().force_soa3, 1)[0])) << "outputs cleared";
}

INSTANTIATE_TEST_SUITE_P(
    Checks, RadialRefusals,
    ::testing::Values(
        RefusalCase{"float_sink_single_box", [](ModelProtocol&, int&, VirialTarget& t) {
                      t = VirialTarget::per_atom_float_sink;
                    }, RefusalCase::single_box, "internal radial forces do not support the float virial sink"},
        RefusalCase{"sink_before_protocol", [](ModelProtocol& p, int& n, VirialTarget& t) {
                      // Three faults at once; the expected message shows the float-sink check runs
                      // before the atom-count and protocol checks.
                      t = VirialTarget::per_atom_float_sink;
                      n = -1;
                      p.num_types = 0;
                    }, RefusalCase::single_box, "internal radial forces do not support the float virial sink"},
        RefusalCase{"batched_none", [](ModelProtocol&, int&, VirialTarget& t) { t = VirialTarget::none; },
                    RefusalCase::batched, "batched radial forces require an FP64 virial target"},
        RefusalCase{"batched_float_sink", [](ModelProtocol&, int&, VirialTarget& t) {
                      t = VirialTarget::per_atom_float_sink;
                    }, RefusalCase::batched, "batched radial forces require an FP64 virial target"},
        RefusalCase{"negative_atom_count", [](ModelProtocol&, int& n, VirialTarget&) { n = -1; },
                    RefusalCase::lammps, "atom_count must be non-negative"},
        RefusalCase{"no_types", [](ModelProtocol& p, int&, VirialTarget&) { p.num_types = 0; },
                    RefusalCase::single_box, "num_types must be positive"},
        RefusalCase{"negative_n_max", [](ModelProtocol& p, int&, VirialTarget&) { p.n_max_radial = -1; },
                    RefusalCase::batched, "n_max_radial must be non-negative"},
        RefusalCase{"negative_basis", [](ModelProtocol& p, int&, VirialTarget&) { p.basis_size_radial = -1; },
                    RefusalCase::lammps, "basis_size_radial must be non-negative"},
        RefusalCase{"zero_cutoff", [](ModelProtocol& p, int&, VirialTarget&) { p.cutoff_radial = 0.0; },
                    RefusalCase::single_box, "radial cutoff must be positive"},
        RefusalCase{"nan_cutoff", [](ModelProtocol& p, int&, VirialTarget&) { p.cutoff_radial = kNaN; },
                    RefusalCase::batched, "radial cutoff must be positive"},
        RefusalCase{"over_capacity", [](ModelProtocol&, int& n, VirialTarget&) { n = 17; },
                    RefusalCase::single_box, "atom_count exceeds workspace atom capacity"},
        RefusalCase{"over_capacity_batched", [](ModelProtocol&, int& n, VirialTarget&) { n = 17; },
                    RefusalCase::batched, "atom_count exceeds workspace atom capacity"},
        RefusalCase{"lammps_sink_missing", [](ModelProtocol&, int&, VirialTarget& t) {
                      // The internal-neighbour workspace built for these cases has no per-atom
                      // float virial sink, so the LAMMPS entry refuses that target.
                      t = VirialTarget::per_atom_float_sink;
                    }, RefusalCase::lammps, "workspace missing per-atom virial sink"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(RadialStage, MissingArraysAreNamed) {
  const TestModel model(common_model_path());
  const ModelProtocol& p = model.protocol();
  // External workspaces have no batch arrays.
  DeviceWorkspace external(make_external_neighbor_workspace_plan(p, 16, 8, false, false));
  try {
    accumulate_radial_forces_batched(p, 4, model.device, external, VirialTarget::total);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "workspace missing atom_to_structure");
  }
  // A model without parameter arrays.
  HostModelParameters empty = model.host;
  // Clearing one coefficient array leaves the rest of the host parameters intact, so only that
  // array can cause the error.
  empty.descriptor_coefficients.clear();
  const DeviceModel without_file_order(empty);
  DeviceWorkspace internal(make_internal_neighbor_workspace_plan(p, 16, 1, false));
  // Both internal entries need the descriptor coefficients and must name them with the same
  // message.
  for (const bool batched : {false, true}) {
    try {
      if (batched) {
        accumulate_radial_forces_batched(p, 4, without_file_order, internal, VirialTarget::total);
      } else {
        accumulate_radial_forces_on_device(p, 4, identity_simulation_box(), without_file_order, internal,
                                           VirialTarget::total, true);
      }
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "model missing descriptor coefficients");
    }
  }
  // Restored from the full host parameters before clearing the other array, so the LAMMPS case is
  // missing exactly one array.
  empty = model.host;
  empty.type_pair_major_coefficients.clear();
  const DeviceModel without_pair_major(empty);
  try {
    // The LAMMPS entry uses the type-pair-major coefficients instead and must name that array when
    // it is missing.
    accumulate_lammps_radial_forces_on_device(p, 4, identity_simulation_box(), without_pair_major, external,
                                              VirialTarget::total, false);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "model missing type-pair-major descriptor coefficients");
  }
}

TEST_F(RadialStage, CudaFailuresNameTheirStep) {
  const TestModel model(common_model_path());
  const ModelProtocol& p = model.protocol();
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(p, 8, 1, false));
  // Zero neighbour counts, types and structure indices give all eight atoms defined inputs, so any
  // failure comes from the injected call.
  ASSERT_EQ(cudaMemset(workspace.view().nn_radial, 0, 8 * sizeof(std::int32_t)), cudaSuccess);
  ASSERT_EQ(cudaMemset(workspace.view().types, 0, 8 * sizeof(std::int32_t)), cudaSuccess);
  ASSERT_EQ(cudaMemset(workspace.view().atom_to_structure, 0, 8 * sizeof(std::int32_t)), cudaSuccess);
  const auto single = [&] {
    accumulate_radial_forces_on_device(p, 8, identity_simulation_box(), model.device, workspace, VirialTarget::total,
                                       true);
  };
  const auto batched = [&] {
    accumulate_radial_forces_batched(p, 8, model.device, workspace, VirialTarget::per_atom);
  };
  // Each row makes the nth call of one CUDA function fail; the expected step names fix the order:
  // clear forces, clear virials, launch, and for the batched entry a final synchronisation.
  const struct {
    const char* function;
    int nth;
    std::function<void()> call;
    const char* step;
  } cases[] = {
      {"cudaMemset", 1, single, "clear force output"},
      {"cudaMemset", 2, single, "clear virial output"},
      {"launch", 1, single, "accumulate radial forces kernel launch failed"},
      {"cudaMemset", 1, batched, "clear batched force output"},
      {"cudaMemset", 2, batched, "clear batched virial output"},
      {"launch", 1, batched, "accumulate batched radial forces launch failed"},
      {"cudaDeviceSynchronize", 1, batched, "accumulate batched radial forces failed"},
  };
  for (const auto& c : cases) {
    // Only the nth call to the named function fails with cudaErrorInvalidValue; earlier calls
    // succeed, so the steps before it run normally.
    cpu_device::testing::inject_failure(c.function, c.nth, cudaErrorInvalidValue);
    try {
      c.call();
      ADD_FAILURE() << c.step << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.step) + ": " + cudaGetErrorString(cudaErrorInvalidValue));
    }
    // Removes the injection so the next case starts with no pending failures.
    cpu_device::testing::clear_injected_failures();
    // The entry must have consumed the CUDA error it reported, leaving nothing for later calls.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.step << ": error left pending";
  }
}

}  // namespace
}  // namespace quorvel::cuda_backend::test
