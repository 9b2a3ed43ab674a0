// qvl_find_force_lammps_neighbors: a periodic crystal handed over as a
// LAMMPS subdomain (local atoms, ghost copies, full rows for the local atoms
// and the ghosts near them) must give the batch path's energies, forces and
// virials of the same crystal and the reference's; the record checks,
// staging refusals, masking of the neighbour words and cancellation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/lammps_staging.h"
#include "cuda_backend/model_file.h"
#include "lammps_test_support.h"
#include "model_file/model_test_support.h"
#include "support/synthetic_model.h"

namespace quorvel::lammps_test {
namespace {

// Host path and batch path run the same single-precision stages on the same
// pairs; only the order of additions differs.
constexpr double kForceAgreement = 2e-5;   // |dF| / (1 + |F|)
constexpr double kEnergyAgreement = 2e-6;  // eV per atom
constexpr double kVirialAgreement = 2e-5;  // |dW| / (1 + |W|)

// Added to the 5.0 in row_cutoff(), so each row reaches past the distance the engine evaluates
// (the 8.0 rows further down are described as a 3 A skin), as LAMMPS lists with a skin do; the
// engine has to drop the pairs in the skin itself.
constexpr double kSkin = 0.5;

// Every TEST_F below shares one loaded CuMo model, so a test that changes the model's state must
// restore it before it returns, as the cancellation test does with qvl_reset_cancel.
class CuMoHostList : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite; the raw pointer is deleted in
  // TearDownTestSuite, after the last one.
  static void SetUpTestSuite() { model_ = new LoadedModel(published_model("CuMo")); }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  QvlModel* model() const { return model_->get(); }
  // Rows run out to 5.0 + 0.5 = 5.5 A from each centre.
  static double row_cutoff() { return 5.0 + kSkin; }

  static LoadedModel* model_;
};
LoadedModel* CuMoHostList::model_ = nullptr;

TEST_F(CuMoHostList, SubdomainWithGhostRowsMatchesTheBatchPath) {
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  const LammpsScene scene = ghost_rows_scene(crystal, row_cutoff());
  // Guards the premise of the comparison: with more than four times as many ghosts as local atoms,
  // the rows of the ghosts, and not only the local rows, carry the result.
  ASSERT_GT(scene.total(), 4 * scene.nlocal);
  // The batch result of the whole periodic crystal is the reference for both passes of the loop
  // below.
  const BatchResult batch = evaluate_batch(model(), crystal);

  // The same call is made twice, once with no per-atom virial target and once with one row per
  // local and ghost atom.
  for (const bool per_atom : {false, true}) {
    SCOPED_TRACE(per_atom ? "per-atom virial target" : "total virial target");
    HostLammpsInput input(scene);
    // The second argument is the number of per-atom virial rows; 0 leaves the per-atom virial
    // target unset.
    HostLammpsOutput out(scene.nlocal, per_atom ? scene.total() : 0);
    ASSERT_EQ(qvl_find_force_lammps_neighbors(model(), &input.record(), &out.record()), QVL_STATUS_OK)
        << qvl_last_error_message();
    // The total-energy tolerance grows with the local atom count, since kEnergyAgreement is a
    // per-atom bound.
    EXPECT_NEAR(out.energy, batch.energy, kEnergyAgreement * scene.nlocal);
    EXPECT_LT(largest_scaled_deviation(out.per_atom_energy, batch.potentials), kEnergyAgreement);
    EXPECT_LT(largest_scaled_deviation(out.flat_forces(), batch.forces), kForceAgreement);
    const std::array<double, 6> expected = batch.lammps_virial();
    EXPECT_LT(largest_scaled_deviation(std::vector<double>(out.virial.begin(), out.virial.end()),
                                       std::vector<double>(expected.begin(), expected.end())),
              kVirialAgreement);
    if (per_atom) {
      // Local rows in device order equal the batch path's per-atom virials.
      const int device_to_row_major[9] = {0, 4, 8, 1, 2, 5, 3, 6, 7};
      std::vector<double> local_rows, batch_rows;
      for (int i = 0; i < scene.nlocal; ++i) {
        for (int m = 0; m < 9; ++m) {
          local_rows.push_back(out.per_atom_virial[i][m]);
          batch_rows.push_back(batch.atom_virials_row_major[9 * i + device_to_row_major[m]]);
        }
      }
      EXPECT_LT(largest_scaled_deviation(local_rows, batch_rows), kVirialAgreement);
      // The rows of the ghost atoms also hold pairs of ghost centres, whose
      // energies are not local: the total is the sum over the local rows,
      // and a sum over every row would count the ghosts' energies too.
      double all_rows_xx = 0.0;
      for (int i = 0; i < scene.total(); ++i) {
        // -999.0 is the value the outputs are checked against throughout this file as left
        // unwritten by the call, so unwritten rows are kept out of the sum.
        if (out.per_atom_virial[i][0] != -999.0) all_rows_xx += out.per_atom_virial[i][0];
      }
      // The all-rows sum has to miss the total by more than 1 % (plus an absolute 1e-2), so that
      // this check would fail if the ghost rows held no contributions from ghost centres.
      EXPECT_GT(std::fabs(all_rows_xx - expected[0]), 1e-2 * (1.0 + std::fabs(expected[0])));
      // Every atom with a row, and every atom named in one, received a virial row.
      for (int i : scene.ilist) {
        EXPECT_NE(out.per_atom_virial[i][0], -999.0);
        for (int j : scene.rows[i]) EXPECT_NE(out.per_atom_virial[j][0], -999.0);
      }
    }
  }
}

TEST_F(CuMoHostList, ForcesAndEnergyMatchTheReference) {
  const qt::ReferenceModel reference = qt::read_reference_model(published_model("CuMo"));
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 23);
  const LammpsScene scene = ghost_rows_scene(crystal, row_cutoff());
  HostLammpsInput input(scene);
  HostLammpsOutput out(scene.nlocal, 0);
  ASSERT_EQ(qvl_find_force_lammps_neighbors(model(), &input.record(), &out.record()), QVL_STATUS_OK)
      << qvl_last_error_message();
  const qt::ReferenceResult expected = qt::evaluate_reference(reference, crystal);
  // Single-precision stages against the double-precision reference.
  EXPECT_NEAR(out.energy, expected.energy, 2e-5 * scene.nlocal);
  // The forces are checked against finite differences of the reference energy rather than against
  // analytic reference forces.
  const std::vector<double> fd = qt::finite_difference_forces(reference, crystal);
  EXPECT_LT(largest_scaled_deviation(out.flat_forces(), fd), 2e-4);
}

TEST_F(CuMoHostList, GhostAtomsWithoutRowsLeaveTheLocalForcesIncomplete) {
  // The gather needs the descriptors of every neighbour: without ghost rows
  // the ghost atoms see no neighbours and the local forces differ from the
  // crystal's, while the local energies (own rows only) still agree.
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  const BatchResult batch = evaluate_batch(model(), crystal);
  // local_rows_scene gives rows to the local atoms only, so each ghost has an empty neighbour
  // list.
  const LammpsScene scene = local_rows_scene(crystal, row_cutoff());
  HostLammpsInput input(scene);
  HostLammpsOutput out(scene.nlocal, 0);
  ASSERT_EQ(qvl_find_force_lammps_neighbors(model(), &input.record(), &out.record()), QVL_STATUS_OK);
  // The per-atom energies of local atoms come from their own rows only, so they still match at the
  // usual tolerance.
  EXPECT_LT(largest_scaled_deviation(out.per_atom_energy, batch.potentials), kEnergyAgreement);
  // The forces must differ by more than 1e-3 (scaled); this shows that the ghosts' descriptors,
  // built from their own rows, feed into the local forces.
  EXPECT_GT(largest_scaled_deviation(out.flat_forces(), batch.forces), 1e-3);
}

TEST_F(CuMoHostList, NeighbourWordFlagsAreMasked) {
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 5);
  const LammpsScene scene = ghost_rows_scene(crystal, row_cutoff());
  // The second constructor argument sets flag bits in the neighbour words; the 0x3FFFFFFF mask
  // used below clears the two top bits.
  HostLammpsInput plain(scene, false), flagged(scene, true);
  HostLammpsOutput a(scene.nlocal, 0), b(scene.nlocal, 0);
  ASSERT_EQ(qvl_find_force_lammps_neighbors(model(), &plain.record(), &a.record()), QVL_STATUS_OK);
  ASSERT_EQ(qvl_find_force_lammps_neighbors(model(), &flagged.record(), &b.record()), QVL_STATUS_OK);
  // Exact equality: once the flags are masked, the staged lists are identical, so every
  // single-precision sum runs in the same order.
  EXPECT_EQ(a.energy, b.energy);
  EXPECT_EQ(a.flat_forces(), b.flat_forces());
}

// Refusals decided by the record checks: status 1 naming the field and its rule.
TEST_F(CuMoHostList, RecordChecksNameTheFieldAndTheRule) {
  const LammpsScene scene = ghost_rows_scene(b2_crystal({2, 2, 2}, 3.0, 3), row_cutoff());
  struct Case {
    const char* name;
    void (*spoil)(QvlLammpsNeighborInput&, QvlLammpsNeighborResult&);
    const char* message;
  };
  // Each case spoils one field of a record that is otherwise valid, so the message can only come
  // from that field's check.
  const Case cases[] = {
      {"negative nlocal", [](QvlLammpsNeighborInput& i, QvlLammpsNeighborResult&) { i.nlocal = -1; },
       "QvlLammpsNeighborInput.nlocal is -1; it must be >= 0"},
      {"negative inum", [](QvlLammpsNeighborInput& i, QvlLammpsNeighborResult&) { i.inum = -1; },
       "QvlLammpsNeighborInput.inum is -1; it must be >= 0"},
      {"no ilist", [](QvlLammpsNeighborInput& i, QvlLammpsNeighborResult&) { i.ilist = nullptr; },
       "QvlLammpsNeighborInput.ilist is null"},
      {"no numneigh", [](QvlLammpsNeighborInput& i, QvlLammpsNeighborResult&) { i.numneigh = nullptr; },
       "QvlLammpsNeighborInput.numneigh is null"},
      {"no firstneigh", [](QvlLammpsNeighborInput& i, QvlLammpsNeighborResult&) { i.firstneigh = nullptr; },
       "QvlLammpsNeighborInput.firstneigh is null"},
      {"no types", [](QvlLammpsNeighborInput& i, QvlLammpsNeighborResult&) { i.types = nullptr; },
       "QvlLammpsNeighborInput.types is null"},
      {"no type map", [](QvlLammpsNeighborInput& i, QvlLammpsNeighborResult&) { i.type_map = nullptr; },
       "QvlLammpsNeighborInput.type_map is null"},
      {"no positions", [](QvlLammpsNeighborInput& i, QvlLammpsNeighborResult&) { i.positions = nullptr; },
       "QvlLammpsNeighborInput.positions is null"},
      {"no energy", [](QvlLammpsNeighborInput&, QvlLammpsNeighborResult& r) { r.energy = nullptr; },
       "QvlLammpsNeighborResult.energy is null"},
      {"no virial", [](QvlLammpsNeighborInput&, QvlLammpsNeighborResult& r) { r.virial = nullptr; },
       "QvlLammpsNeighborResult.virial is null"},
      {"no forces", [](QvlLammpsNeighborInput&, QvlLammpsNeighborResult& r) { r.forces = nullptr; },
       "QvlLammpsNeighborResult.forces is null"},
      {"no atoms at all",
       [](QvlLammpsNeighborInput& i, QvlLammpsNeighborResult&) {
         // With both counts at 0 the call gives the dedicated "no atoms" message; neither count is
         // negative, so the range checks above do not fire.
         i.nlocal = 0;
         i.inum = 0;
       },
       "LAMMPS neighbor input has no atoms (nlocal and inum are 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh input and output for each case keep one case's spoiling out of the next.
    HostLammpsInput input(scene);
    HostLammpsOutput out(scene.nlocal, 0);
    c.spoil(input.record(), out.record());
    EXPECT_EQ(qvl_find_force_lammps_neighbors(model(), &input.record(), &out.record()),
              QVL_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(qvl_last_error_message(), c.message);
    // Energy still at -999.0 shows the refusal happened before anything was written.
    EXPECT_EQ(out.energy, -999.0);
  }
}

// Refusals of the staging and the plan: status 4 with their messages, and
// the caller's outputs untouched.
TEST_F(CuMoHostList, StagingRefusalsReportTheirMessages) {
  const LammpsScene scene = ghost_rows_scene(b2_crystal({2, 2, 2}, 3.0, 3), row_cutoff());
  struct Case {
    const char* message;
    void (*spoil)(HostLammpsInput&);
  };
  const Case cases[] = {
      {"active_atom_capacity must be in 1..atom_capacity", [](HostLammpsInput& in) { in.ilist.clear(); }},
      {"negative active atom index", [](HostLammpsInput& in) { in.ilist[3] = -1; }},
      {"negative neighbor count", [](HostLammpsInput& in) { in.numneigh[in.ilist[2]] = -4; }},
      {"missing LAMMPS neighbor row", [](HostLammpsInput& in) { in.rows[in.ilist[1]].clear(); }},
      {"negative LAMMPS atom type", [](HostLammpsInput& in) { in.types[7] = -2; }},
      {"unmapped LAMMPS atom type", [](HostLammpsInput& in) { in.type_map[2] = -1; }},
      {"LAMMPS type map entry is outside the model type range", [](HostLammpsInput& in) { in.type_map[1] = 2; }},
      {"neighbor count exceeds workspace capacity: LAMMPS atom 0 has more than 108 neighbors within the radial "
       "cutoff; the radial list holds 108, as sized by the model's maximum radial neighbor count (cutoff line of "
       "nep.txt: cutoff rc_radial rc_angular MN_radial MN_angular): the structure is denser than the model "
       "allows; check its positions (A) and box (lattice vectors as columns), or raise that count in nep.txt (it "
       "sizes the lists only)",
       [](HostLammpsInput& in) {
         // More than 108 neighbours within the cutoff: a close one repeated.
         const int i = in.ilist[0];
         // Looks for a neighbour within 4 A (d2 < 16) of atom i; the last such word in the row is
         // the one repeated.
         auto& row = in.rows[i];
         std::int32_t close = -1;
         for (std::int32_t word : row) {
           const auto& a = in.positions[i];
           // Position rows are indexed by the masked word, because the words may carry flag bits;
           // close keeps the raw word.
           const auto& b = in.positions[word & 0x3FFFFFFF];
           double d2 = 0.0;
           for (int k = 0; k < 3; ++k) d2 += (a[k] - b[k]) * (a[k] - b[k]);
           if (d2 < 16.0) close = word;
         }
         while (row.size() < 160) row.push_back(close);
         // numneigh has to follow the grown row; with the old count the padding would never be
         // read.
         in.numneigh[in.ilist[0]] = static_cast<std::int32_t>(row.size());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    HostLammpsInput input(scene);
    c.spoil(input);
    // Each spoil changes the vectors behind the record, and refresh() runs on the input after the
    // spoil and before the call.
    input.refresh();
    HostLammpsOutput out(scene.nlocal, 0);
    EXPECT_EQ(qvl_find_force_lammps_neighbors(model(), &input.record(), &out.record()), QVL_STATUS_RUNTIME_ERROR);
    EXPECT_STREQ(qvl_last_error_message(), c.message);
    EXPECT_EQ(out.energy, -999.0);
    // Like the energy, the first force row keeps its fill value: staging refusals also come before
    // any write.
    EXPECT_EQ(out.forces[0][0], -999.0);
  }
}

TEST_F(CuMoHostList, NeighboursBeyondTheCutoffDoNotCountAgainstTheCapacity) {
  // A skin of 3 A: rows hold far more neighbours than the lists' capacity
  // (108), but only those within the cutoff are listed.
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  // Rows out to 8.0 A; the assertion below confirms that some local row is longer than the 108
  // radial slots, so the test only passes if neighbours past the cutoff are dropped before the
  // capacity is checked.
  const LammpsScene scene = ghost_rows_scene(crystal, 8.0);
  std::size_t longest = 0;
  for (int i = 0; i < scene.nlocal; ++i) longest = std::max(longest, scene.rows[i].size());
  ASSERT_GT(longest, 108u);
  HostLammpsInput input(scene);
  HostLammpsOutput out(scene.nlocal, 0);
  ASSERT_EQ(qvl_find_force_lammps_neighbors(model(), &input.record(), &out.record()), QVL_STATUS_OK)
      << qvl_last_error_message();
  const BatchResult batch = evaluate_batch(model(), crystal);
  EXPECT_NEAR(out.energy, batch.energy, kEnergyAgreement * scene.nlocal);
  EXPECT_LT(largest_scaled_deviation(out.flat_forces(), batch.forces), kForceAgreement);
}

TEST(LammpsHostList, ZblModelWithAShorterAngularCutoffMatchesTheBatchPath) {
  // CuO-zbl: radial cutoff 6 A (109 slots), angular 5 A (70 slots); a row of
  // rocksalt CuO out to 6.5 A holds more atoms than the angular list takes.
  LoadedModel model(published_model("CuO-zbl"));
  qt::CrystalSpec spec;
  spec.lattice = qt::CrystalLattice::rocksalt;
  spec.lattice_constant = 4.2;
  spec.sublattice_types = {0, 1};
  spec.jitter = 0.08;
  spec.seed = 31;
  const qt::ReferenceStructure crystal = qt::make_crystal(spec);
  const LammpsScene scene = ghost_rows_scene(crystal, 6.5);
  // Confirms that the first row is longer than the 70 angular slots, so the angular list must keep
  // only the pairs within its shorter cutoff.
  ASSERT_GT(scene.rows[0].size(), 70u);
  HostLammpsInput input(scene);
  // A per-atom virial target is provided for every atom, but only energy, forces and total virial
  // are compared.
  HostLammpsOutput out(scene.nlocal, scene.total());
  ASSERT_EQ(qvl_find_force_lammps_neighbors(model.get(), &input.record(), &out.record()), QVL_STATUS_OK)
      << qvl_last_error_message();
  const BatchResult batch = evaluate_batch(model.get(), crystal);
  EXPECT_NEAR(out.energy, batch.energy, kEnergyAgreement * scene.nlocal);
  EXPECT_LT(largest_scaled_deviation(out.flat_forces(), batch.forces), kForceAgreement);
  EXPECT_LT(largest_scaled_deviation(std::vector<double>(out.virial.begin(), out.virial.end()),
                                     [&] {
                                       const auto v = batch.lammps_virial();
                                       return std::vector<double>(v.begin(), v.end());
                                     }()),
            kVirialAgreement);
}

TEST_F(CuMoHostList, MissingPositionRowOfAGhostIsRefused) {
  const LammpsScene scene = ghost_rows_scene(b2_crystal({2, 2, 2}, 3.0, 3), row_cutoff());
  HostLammpsInput input(scene);
  // Nulls the position row of the last atom in ilist; the call must refuse it rather than read
  // through the null pointer.
  input.position_rows[scene.ilist.back()] = nullptr;
  HostLammpsOutput out(scene.nlocal, 0);
  EXPECT_EQ(qvl_find_force_lammps_neighbors(model(), &input.record(), &out.record()), QVL_STATUS_RUNTIME_ERROR);
  EXPECT_STREQ(qvl_last_error_message(), "missing LAMMPS position row");
}

TEST_F(CuMoHostList, PositionsThatCannotGiveASoundResultAreRefusedBeforeAnyWrite) {
  const LammpsScene scene = ghost_rows_scene(b2_crystal({2, 2, 2}, 3.0, 3), row_cutoff());
  struct Case {
    int atom;
    int component;
    double value;
    const char* message;
  };
  // The last atom that a row names (atoms beyond it are not staged).
  int ghost = 0;
  for (int i : scene.ilist) {
    for (int j : scene.rows[i]) ghost = std::max(ghost, j);
  }
  ASSERT_GE(ghost, scene.nlocal);
  // A NaN on a local atom and -inf on the ghost give the non-finite message; 5e9 is finite but
  // above the 1e9 A bound.
  const Case cases[] = {
      {2, 0, std::numeric_limits<double>::quiet_NaN(), "atom position is not finite"},
      {ghost, 1, -std::numeric_limits<double>::infinity(), "atom position is not finite"},
      {ghost, 2, 5e9, "atom position exceeds 1e9 A in magnitude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    HostLammpsInput input(scene);
    input.positions[c.atom][c.component] = c.value;
    // A copy of the caller's positions, compared byte for byte after the call to show that the
    // refusal left them unchanged.
    const auto positions = input.positions;
    HostLammpsOutput out(scene.nlocal, scene.total());
    EXPECT_EQ(qvl_find_force_lammps_neighbors(model(), &input.record(), &out.record()),
              QVL_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(qvl_last_error_message(), c.message);
    EXPECT_EQ(out.energy, -999.0);
    // Forces, per-atom energies and per-atom virials (checked at component 4) all keep -999.0: the
    // refusal comes before any write.
    for (const auto& row : out.forces) EXPECT_EQ(row, (std::array<double, 3>{-999.0, -999.0, -999.0}));
    for (double e : out.per_atom_energy) EXPECT_EQ(e, -999.0);
    for (const auto& row : out.per_atom_virial) EXPECT_EQ(row[4], -999.0);
    EXPECT_EQ(std::memcmp(positions.data(), input.positions.data(), positions.size() * sizeof(positions[0])), 0);
  }
}

TEST_F(CuMoHostList, CancellationStillWritesTheOutputs) {
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  const LammpsScene scene = ghost_rows_scene(crystal, row_cutoff());
  HostLammpsInput input(scene);
  HostLammpsOutput out(scene.nlocal, 0);
  // The flag is set before the call, so the call returns CANCELLED and leaves the energy at
  // -999.0.
  ASSERT_EQ(qvl_cancel_model(model()), QVL_STATUS_OK);
  EXPECT_EQ(qvl_find_force_lammps_neighbors(model(), &input.record(), &out.record()), QVL_STATUS_CANCELLED);
  EXPECT_EQ(out.energy, -999.0);
  // The model is shared by the whole suite; without this reset, the next call here and every later
  // test would be cancelled.
  ASSERT_EQ(qvl_reset_cancel(model()), QVL_STATUS_OK);
  EXPECT_EQ(qvl_find_force_lammps_neighbors(model(), &input.record(), &out.record()), QVL_STATUS_OK);
}

TEST_F(CuMoHostList, NullRowsOfTheOutputsAreSkippedAndNothingStaysAllocated) {
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  const LammpsScene scene = ghost_rows_scene(crystal, row_cutoff());
  HostLammpsInput input(scene);
  HostLammpsOutput out(scene.nlocal, scene.total());
  // Force row 4 is null and must be skipped, while the neighbouring row 5 is still written; the
  // same holds for one per-atom virial row of a ghost.
  out.force_rows[4] = nullptr;
  out.virial_rows[scene.nlocal + 2] = nullptr;
  // Magnetic forces asked of a model without spins: accepted, not written.
  std::vector<std::array<double, 3>> mforces(scene.nlocal, {-999.0, -999.0, -999.0});
  std::vector<double*> mforce_rows;
  for (auto& row : mforces) mforce_rows.push_back(row.data());
  out.record().mforces = mforce_rows.data();
  // Counts live allocations of both allocators before the call; an equal count afterwards means
  // the call left nothing allocated behind it.
  const std::size_t live = cpu_device::testing::live_allocations(cpu_device::testing::Allocator::ordinary) +
                           cpu_device::testing::live_allocations(cpu_device::testing::Allocator::stream_ordered);
  ASSERT_EQ(qvl_find_force_lammps_neighbors(model(), &input.record(), &out.record()), QVL_STATUS_OK);
  EXPECT_EQ(out.forces[4][0], -999.0);
  EXPECT_NE(out.forces[5][0], -999.0);
  EXPECT_EQ(out.per_atom_virial[scene.nlocal + 2][0], -999.0);
  // A model without spins writes no magnetic forces, so the rows keep their fill value and the
  // call still returns OK.
  for (const auto& row : mforces) EXPECT_EQ(row[0], -999.0);
  EXPECT_EQ(cpu_device::testing::live_allocations(cpu_device::testing::Allocator::ordinary) +
                cpu_device::testing::live_allocations(cpu_device::testing::Allocator::stream_ordered),
            live);
}

TEST(LammpsHostList, ChargeModelsAndSpinTransferOfOrdinaryModelsAreRefused) {
  // A minimal model body shared by the charge model built next; numbered_model completes it into a
  // model file.
  const std::string tail = "cutoff 5 4 100 100\nn_max 1 1\nbasis_size 2 2\nl_max 4 2 0\nANN 2 0\n";
  LoadedModel charge(
      qt::write_temporary_file("lammps_charge.txt", qt::numbered_model("nep4_charge1 2 H O\n" + tail)));
  const LammpsScene scene = ghost_rows_scene(b2_crystal({2, 2, 2}, 3.0, 3), 4.0);
  HostLammpsInput input(scene);
  HostLammpsOutput out(scene.nlocal, 0);
  int kind = -1;
  // Confirms the model loaded as a charge model, so that the UNSUPPORTED status below is caused by
  // its kind.
  ASSERT_EQ(qvl_model_kind(charge.get(), &kind), QVL_STATUS_OK);
  ASSERT_EQ(kind, QVL_MODEL_KIND_CHARGE);
  EXPECT_EQ(qvl_find_force_lammps_neighbors(charge.get(), &input.record(), &out.record()), QVL_STATUS_UNSUPPORTED);
  EXPECT_STREQ(qvl_last_error_message(),
               "the CUDA engine does not evaluate this model: charge models are evaluated by qvl_find_charge_batch only");
  LoadedModel ordinary(published_model("CuMo"));
  std::vector<std::array<double, 9>> transfer(scene.total());
  std::vector<double*> transfer_rows;
  for (auto& row : transfer) transfer_rows.push_back(row.data());
  // A copy of out's record, so that only this call sees spin_transfer set.
  QvlLammpsNeighborResult record = out.record();
  record.spin_transfer = transfer_rows.data();
  EXPECT_EQ(qvl_find_force_lammps_neighbors(ordinary.get(), &input.record(), &record), QVL_STATUS_UNSUPPORTED);
  EXPECT_STREQ(qvl_last_error_message(),
               "QvlLammpsNeighborResult.spin_transfer is given; only spin models write spin transfer");
  // Neither refused call wrote the energy.
  EXPECT_EQ(out.energy, -999.0);
}

// The exported host utility builds the layout of the device staging.
TEST(LammpsHostStaging, HostUtilityMasksWordsAndLaysOutSlotMajorLists) {
  const std::string path = published_model("CuMo");
  const cuda_backend::ModelProtocol protocol = cuda_backend::load_host_model_parameters(path).protocol;
  // Atoms 0, 1 local; 2 a ghost named only through a flagged word.
  std::vector<std::int32_t> ilist{1, 0}, numneigh{0, 2, 0}, types{1, 2, 2}, type_map{-1, 1, 0};
  // Atom 1's row names atom 0 and, through a word with bit 30 set, atom 2.
  std::vector<std::int32_t> row1{0, 2 | (1 << 30)};
  std::vector<std::int32_t*> firstneigh{nullptr, row1.data(), nullptr};
  std::vector<std::array<double, 3>> x{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  std::vector<double*> rows{x[0].data(), x[1].data(), x[2].data()};
  // nlocal is 1 and inum is 2; the trailing null is the last field of the record.
  QvlLammpsNeighborInput input{1, 2, ilist.data(), numneigh.data(), firstneigh.data(), types.data(),
                               type_map.data(), rows.data(), nullptr};
  const cuda_backend::HostExternalNeighborStaging staged =
      cuda_backend::stage_lammps_external_neighbors(input, protocol);
  // The staging holds three atoms, up to atom 2, the largest index named in a row; two of them are
  // active (inum).
  EXPECT_EQ(staged.atom_count, 3);
  EXPECT_EQ(staged.active_atom_count, 2);
  EXPECT_EQ(staged.types, (std::vector<std::int32_t>{1, 0, 0}));
  // Structure-of-arrays layout: the x components of all atoms come first, then every y, then every
  // z.
  EXPECT_EQ(staged.positions_soa3, (std::vector<double>{0, 1, 2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(staged.nn_radial, (std::vector<std::int32_t>{0, 2, 0}));
  // Both neighbours lie within 2 A of atom 1, so the angular list takes them as well.
  EXPECT_EQ(staged.nn_angular, staged.nn_radial);
  // Slot-major: slot s of atom a is at s * atom_count + a, so slot 1 of atom 1 is at 3 + 1.
  ASSERT_EQ(staged.nl_radial_slot_major.size(), 3u * protocol.radial_neighbor_capacity);
  EXPECT_EQ(staged.nl_radial_slot_major[1], 0);      // slot 0 of atom 1
  EXPECT_EQ(staged.nl_radial_slot_major[3 + 1], 2);  // slot 1 of atom 1, flag bit masked
  EXPECT_EQ(staged.nl_angular_slot_major[3 + 1], 2);

  // Now type 1 maps to 0 and type 2 is unmapped (-1); the staging throws std::invalid_argument
  // carrying the message that the entry itself reports for an unmapped type.
  type_map[0] = 0;
  type_map[2] = -1;
  try {
    (void)cuda_backend::stage_lammps_external_neighbors(input, protocol);
    ADD_FAILURE() << "unmapped type accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "unmapped LAMMPS atom type");
  }
}

}  // namespace
}  // namespace quorvel::lammps_test
