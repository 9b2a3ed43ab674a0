// qvl_find_descriptors: descriptors scaled by q_scaler against the
// reference, thin cells evaluated through their supercells, the shared
// batch workspace, and the refusals of the descriptor path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cpu_device/testing.h"
#include "engine_test_support.h"

namespace quorvel::engine_test {
namespace {

using cpu_device::testing::Allocator;

// Bytes currently held through the stream-ordered allocator. The tests read it before and after
// calls and compare the difference with qvl_estimate_workspace, so only the change counts, not the
// absolute value.
std::size_t workspace_bytes_live() { return cpu_device::testing::live_bytes(Allocator::stream_ordered); }

std::uint64_t estimated_workspace(QvlModel* model, int atoms, int structures) {
  QvlWorkspaceEstimate estimate{};
  // EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions returning
  // void. A failed estimate is still reported and the returned size is then whatever the
  // zero-initialised struct holds.
  EXPECT_EQ(qvl_estimate_workspace(model, atoms, structures, &estimate), QVL_STATUS_OK);
  return estimate.workspace_bytes;
}

// Descriptors of every atom against the reference's unscaled ones times
// q_scaler. Relative tolerance on the scaled value with an absolute floor.
void expect_descriptors(const qt::ReferenceModel& reference, const std::vector<qt::ReferenceStructure>& structures,
                        const std::vector<double>& found, const std::string& label) {
  const int dim = reference.descriptor_dim();
  // Runs across the whole batch, so structure s's atoms follow those of structures 0..s-1. This
  // matches how `found` is laid out.
  std::size_t atom = 0;
  double worst = 0.0;
  for (std::size_t s = 0; s < structures.size(); ++s) {
    const qt::ReferenceResult expected = qt::evaluate_reference(reference, structures[s]);
    for (std::size_t i = 0; i < structures[s].atom_count(); ++i, ++atom) {
      for (int k = 0; k < dim; ++k) {
        // The reference yields unscaled descriptors; the engine's output is compared after each
        // component k is multiplied by q_scaler[k].
        const double want = expected.descriptor(i, k) * reference.q_scaler[static_cast<std::size_t>(k)];
        // Row-major layout: atom row first, then component. For example, with dim 64, batch atom 3
        // component 5 is found[197].
        const double got = found[atom * static_cast<std::size_t>(dim) + static_cast<std::size_t>(k)];
        // The tolerance grows with both the scale factor and the expected value. For example,
        // q_scaler 0.5 and want 1.0 give 2e-5 * 1.5 = 3e-5. The q_scaler term keeps it above zero
        // when want is 0.
        const double allowed = 2e-5 * (std::fabs(reference.q_scaler[static_cast<std::size_t>(k)]) + std::fabs(want));
        // The ratio to the allowed error; a passing run keeps it at or below 1. The largest ratio
        // is recorded as a test property after the loops.
        worst = std::max(worst, std::fabs(got - want) / allowed);
        ASSERT_NEAR(got, want, allowed) << label << " structure " << s << " atom " << i << " component " << k;
      }
    }
  }
  ::testing::Test::RecordProperty(label + "_worst_over_tolerance", std::to_string(worst));
}

class DescriptorEvaluation : public ::testing::Test {
 protected:
  // Injected allocation failures are cleared before and after each test, so one test's injection
  // cannot reach another's calls.
  void SetUp() override { cpu_device::testing::clear_injected_failures(); }
  void TearDown() override { cpu_device::testing::clear_injected_failures(); }
};

TEST_F(DescriptorEvaluation, PublishedModelsMatchTheReferenceOnThinAndThickCells) {
  for (const char* name : {"SiC", "TiMo-zbl"}) {
    const qt::ReferenceModel reference = qt::read_reference_model(published_model(name));
    LoadedModel model(published_model(name));
    ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
    qt::CrystalSpec diamond;
    diamond.lattice = qt::CrystalLattice::diamond;
    diamond.lattice_constant = 4.36;
    diamond.sublattice_types = {0, 1};
    diamond.jitter = 0.06;
    diamond.seed = 5;
    // A one-cell structure far thinner than twice the cutoff, a B2 cell
    // replicated along one axis only, and a thick supercell.
    std::vector<qt::ReferenceStructure> structures = {qt::make_crystal(diamond), b2_crystal({1, 1, 3}, 3.1, 6),
                                                      b2_crystal({6, 6, 6}, 3.1, 7, 0.05)};
    HostBatch batch(structures);
    // Pre-filled with -1.0 so that any entry the call leaves unwritten stands out against the
    // reference.
    std::vector<double> found(static_cast<std::size_t>(batch.atom_count() * reference.descriptor_dim()), -1.0);
    QvlFindDescriptorResult result{found.data()};
    ASSERT_EQ(qvl_find_descriptors(model.get(), &batch.record(), &result), QVL_STATUS_OK) << qvl_last_error_message();
    expect_descriptors(reference, structures, found, name);
  }
}

TEST_F(DescriptorEvaluation, WorkspaceSizedForTheLargestStructureIsReused) {
  LoadedModel model(published_model("CuMo"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  const std::size_t before = workspace_bytes_live();
  auto call = [&](const std::vector<qt::ReferenceStructure>& structures) {
    HostBatch batch(structures);
    // Buffer of 64 doubles per atom for this model's descriptors.
    std::vector<double> found(static_cast<std::size_t>(batch.atom_count()) * 64);
    QvlFindDescriptorResult result{found.data()};
    return qvl_find_descriptors(model.get(), &batch.record(), &result);
  };
  // 54, 250 and 128 atoms; all thick enough for the 5 A cutoff.
  ASSERT_EQ(call({b2_crystal({3, 3, 3}, 3.4, 1), b2_crystal({5, 5, 5}, 3.4, 2), b2_crystal({4, 4, 4}, 3.4, 3)}),
            QVL_STATUS_OK);
  // The largest structure is 5 x 5 x 5 B2 cells = 250 atoms. The workspace is sized for that one
  // structure rather than the batch's 432 atoms, because the descriptor path evaluates one
  // structure at a time.
  const std::uint64_t sized_for_250 = estimated_workspace(model.get(), 250, 1);
  EXPECT_EQ(workspace_bytes_live() - before, sized_for_250);
  // 128 atoms fit within the 250-atom workspace, so it is reused and the live byte count does not
  // change.
  ASSERT_EQ(call({b2_crystal({4, 4, 4}, 3.4, 4)}), QVL_STATUS_OK);
  EXPECT_EQ(workspace_bytes_live() - before, sized_for_250);

  // A larger structure needs a new workspace; when its allocation fails the
  // old one stays and serves the next call.
  cpu_device::testing::inject_failure("cudaMallocAsync", 1, cudaErrorMemoryAllocation);
  cpu_device::testing::inject_failure("cudaMalloc", 1, cudaErrorMemoryAllocation);
  // 6 x 6 x 6 B2 cells = 432 atoms, more than the 250-atom workspace holds, so the call must
  // allocate and fails.
  EXPECT_EQ(call({b2_crystal({6, 6, 6}, 3.4, 5)}), QVL_STATUS_RUNTIME_ERROR);
  EXPECT_FALSE(std::string(qvl_last_error_message()).empty());
  cpu_device::testing::clear_injected_failures();
  // The failed growth released nothing: the 250-atom workspace is still live.
  EXPECT_EQ(workspace_bytes_live() - before, sized_for_250);
  // 54 atoms fit the surviving workspace, so this call succeeds without allocating.
  ASSERT_EQ(call({b2_crystal({3, 3, 3}, 3.4, 6)}), QVL_STATUS_OK);
  EXPECT_EQ(workspace_bytes_live() - before, sized_for_250);
  ASSERT_EQ(call({b2_crystal({6, 6, 6}, 3.4, 5)}), QVL_STATUS_OK);
  // With failures cleared, the same 432-atom structure grows the workspace to exactly the estimate
  // for 432 atoms and one structure.
  EXPECT_EQ(workspace_bytes_live() - before, estimated_workspace(model.get(), 432, 1));
}

// The force and descriptor paths share the model's batch workspace; one
// built for a batch of structures does not serve the descriptor path, which
// works one structure at a time, and the reverse.
TEST_F(DescriptorEvaluation, SharesTheWorkspaceWithTheForcePath) {
  LoadedModel model(published_model("CuMo"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  const std::size_t before = workspace_bytes_live();
  const qt::ReferenceStructure s54 = b2_crystal({3, 3, 3}, 3.4, 1);
  HostBatch three({s54, s54, s54});
  ForceOutputs out(3, three.atom_count());
  ASSERT_EQ(qvl_find_force_batch(model.get(), &three.record(), &out.record()), QVL_STATUS_OK);
  // The force path sizes for the whole batch: 3 x 54 = 162 atoms and 3 structures.
  EXPECT_EQ(workspace_bytes_live() - before, estimated_workspace(model.get(), 162, 3));
  std::vector<double> found(static_cast<std::size_t>(three.atom_count()) * 64);
  QvlFindDescriptorResult result{found.data()};
  ASSERT_EQ(qvl_find_descriptors(model.get(), &three.record(), &result), QVL_STATUS_OK);
  // The descriptor path cannot use the 3-structure workspace and replaces it with one for a single
  // 54-atom structure. The byte count drops to that estimate.
  EXPECT_EQ(workspace_bytes_live() - before, estimated_workspace(model.get(), 54, 1));
  HostBatch one({s54});
  ForceOutputs single(1, one.atom_count());
  ASSERT_EQ(qvl_find_force_batch(model.get(), &one.record(), &single.record()), QVL_STATUS_OK);
  // A one-structure force call fits the descriptor-sized workspace, so it is kept as is.
  EXPECT_EQ(workspace_bytes_live() - before, estimated_workspace(model.get(), 54, 1)) << "reused";
  // The force results of the three equal structures agree with the single one.
  for (std::size_t s = 0; s < 3; ++s) EXPECT_NEAR(out.energies[s], single.energies[0], 2e-5 * 54 + 4e-6 * std::fabs(single.energies[0]));
}

TEST_F(DescriptorEvaluation, ThinCellNeedsRoomForItsSupercell) {
  LoadedModel model(published_model("CuMo"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  const std::size_t before = workspace_bytes_live();
  // 3.1 x 3 = 9.3 A falls short of 10 A, while 3.1 x 4 = 12.4 A reaches it. The supercell is
  // therefore 2 x 4^3 = 128 atoms, which is what the workspace is checked against.
  HostBatch batch({b2_crystal({1, 1, 1}, 3.1, 9)});  // 2 atoms, 3.1 A thick: 4 x 4 x 4 replicas for 10 A
  std::vector<double> found(2 * 64);
  QvlFindDescriptorResult result{found.data()};
  ASSERT_EQ(qvl_find_descriptors(model.get(), &batch.record(), &result), QVL_STATUS_OK) << qvl_last_error_message();
  EXPECT_EQ(workspace_bytes_live() - before, estimated_workspace(model.get(), 128, 1));
}

// One refused input: change spoils an otherwise valid batch or result, status is the expected
// return code and message is the exact last error.
struct DescriptorRefusal {
  const char* label;
  void (*change)(HostBatch&, QvlFindDescriptorResult&);
  int status;
  const char* message;
};

TEST_F(DescriptorEvaluation, RefusalsAndTheRowsAlreadyWritten) {
  LoadedModel model(published_model("CuMo"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  const std::vector<DescriptorRefusal> cases = {
      {"no descriptor array", [](HostBatch&, QvlFindDescriptorResult& r) { r.descriptors = nullptr; },
       QVL_STATUS_INVALID_ARGUMENT, "QvlFindDescriptorResult.descriptors is null"},
      {"no boxes", [](HostBatch& b, QvlFindDescriptorResult&) { b.record().boxes = nullptr; },
       QVL_STATUS_INVALID_ARGUMENT, "batch boxes must not be null"},
      {"range beyond the batch", [](HostBatch& b, QvlFindDescriptorResult&) { b.counts[1] += 1; },
       QVL_STATUS_INVALID_ARGUMENT, "structure 1 atom range (offset 54, count 55) ends beyond the batch's 108 atoms"},
      {"negative offset", [](HostBatch& b, QvlFindDescriptorResult&) { b.offsets[1] = -1; },
       QVL_STATUS_INVALID_ARGUMENT, "structure 1 atom offset must be non-negative (got -1)"},
      {"type outside the model", [](HostBatch& b, QvlFindDescriptorResult&) { b.types[3] = 2; },
       QVL_STATUS_INVALID_ARGUMENT,
       "atom type index is outside the model type range: structure 0, batch atom 3 has type 2, the model has types "
       "0 to 1"},
      {"singular second box", [](HostBatch& b, QvlFindDescriptorResult&) {
         // Boxes are 9 doubles per structure, so indices 9..17 are structure 1's matrix. All zeros
         // give a determinant of 0.
         for (int k = 9; k < 18; ++k) b.boxes[static_cast<std::size_t>(k)] = 0.0;
       },
       QVL_STATUS_RUNTIME_ERROR, "singular simulation box: structure 1 (|det| <= 1e-12 or an inverse that is not finite)"
                                 "; for a molecule or cluster, use a box whose vacuum exceeds the model's cutoff, with pbc on "
                                 "(ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)"},
  };
  for (const DescriptorRefusal& c : cases) {
    // Two 54-atom structures make 108 atoms, with offsets 0 and 54. These are the numbers the
    // range and offset messages quote.
    HostBatch batch({b2_crystal({3, 3, 3}, 3.4, 1), b2_crystal({3, 3, 3}, 3.4, 2)});
    // Filled with -7.0 so the check after the call can tell whether any row was written before the
    // refusal.
    std::vector<double> found(static_cast<std::size_t>(batch.atom_count()) * 64, -7.0);
    QvlFindDescriptorResult result{found.data()};
    c.change(batch, result);
    // Refreshed after each edit, except when boxes was set to null; in that case refresh is
    // skipped and the record's null pointer stays as set.
    if (batch.record().boxes != nullptr) batch.refresh();
    EXPECT_EQ(qvl_find_descriptors(model.get(), &batch.record(), &result), c.status) << c.label;
    EXPECT_STREQ(qvl_last_error_message(), c.message) << c.label;
    // Refused before any structure is evaluated.
    EXPECT_TRUE(std::all_of(found.begin(), found.end(), [](double v) { return v == -7.0; })) << c.label;
  }

  HostBatch batch({b2_crystal({3, 3, 3}, 3.4, 1)});
  std::vector<double> found(static_cast<std::size_t>(batch.atom_count()) * 64);
  QvlFindDescriptorResult result{found.data()};
  // A cancelled model refuses the next descriptor call with QVL_STATUS_CANCELLED. After
  // qvl_reset_cancel, the same call succeeds.
  ASSERT_EQ(qvl_cancel_model(model.get()), QVL_STATUS_OK);
  EXPECT_EQ(qvl_find_descriptors(model.get(), &batch.record(), &result), QVL_STATUS_CANCELLED);
  ASSERT_EQ(qvl_reset_cancel(model.get()), QVL_STATUS_OK);
  EXPECT_EQ(qvl_find_descriptors(model.get(), &batch.record(), &result), QVL_STATUS_OK);
}

}  // namespace
}  // namespace quorvel::engine_test
