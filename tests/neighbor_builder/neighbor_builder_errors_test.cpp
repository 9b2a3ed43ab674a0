// Refusals and failures of both builder entries: list overflow, cells too
// thin for the cutoff, structures without atoms, argument and workspace
// checks, and CUDA failures on the way.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "neighbor_test_support.h"

namespace quorvel::cuda_backend::neighbor_test {
namespace {

// The message of the error `run` raises, which must be of type E.
template <typename E>
std::string error_of(const std::function<void()>& run) {
  // Returns what() of an exception of type E. Any other std::exception is reported as a wrong-type
  // string, and a normal return as "no error", so EXPECT_EQ shows the mismatch. Because
  // std::invalid_argument does not derive from std::runtime_error, catching one type never matches
  // the other.
  try {
    run();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong error type: ") + e.what();
  }
  return "no error";
}

// A cubic cell of 20 A holding a cluster of 12 atoms within 1.5 A of each
// other and a few isolated atoms.
ReferenceStructure cluster_cell() {
  ReferenceStructure s;
  s.box = {20, 0, 0, 0, 20, 0, 0, 0, 20};
  TestRandom random(4);
  for (int i = 0; i < 12; ++i) {
    // Every coordinate lies in [5, 5.8), so any two cluster atoms are at most 0.8*sqrt(3), about
    // 1.39 A, apart. Each cluster atom has the other 11 atoms as neighbours under both cutoffs.
    for (int k = 0; k < 3; ++k) s.positions.push_back(5.0 + random.uniform(0.0, 0.8));
  }
  // The three isolated atoms are at least 10 A, half the period, from the cluster and from each
  // other, so they have no neighbours within 4.5 A.
  s.positions.insert(s.positions.end(), {15, 15, 15, 15, 5, 15, 5, 15, 15});
  s.types.assign(15, 0);
  return s;
}

// What every overflow message adds after the capacity: where it comes from
// and the remedy.
#define QVL_OVERFLOW_REMEDY(list)                                                                                \
  ", as sized by the model's maximum " list " neighbor count (cutoff line of nep.txt: cutoff rc_radial "       \
  "rc_angular MN_radial MN_angular): the structure is denser than the model allows; check its positions (A) " \
  "and box (lattice vectors as columns), or raise that count in nep.txt (it sizes the lists only)"
#define QVL_RADIAL_REMEDY QVL_OVERFLOW_REMEDY("radial")
#define QVL_ANGULAR_REMEDY QVL_OVERFLOW_REMEDY("angular")

// Selects which builder entry a case drives: the batched one or the single-box one.
enum class Entry { batched, single_box };

struct OverflowCase {
  const char* name;
  Entry entry;
  int radial_capacity;
  int angular_capacity;
  const char* message;
};

class OverflowTest : public NeighborBuilderTest, public ::testing::WithParamInterface<OverflowCase> {};

// A full list fails the build after the kernels ran, with every count clamped
// to its capacity; the same workspace then builds a sparser cell correctly.
TEST_P(OverflowTest, FailsWithCountsClampedAndWorkspaceReusable) {
  const OverflowCase& c = GetParam();
  Cutoffs cutoffs;
  cutoffs.radial_capacity = c.radial_capacity;
  // One list gets 5 or 4 slots and overflows. The other gets 48 and holds all 11 neighbours.
  cutoffs.angular_capacity = c.angular_capacity;
  const ModelProtocol protocol = make_protocol(cutoffs);
  const ReferenceStructure dense = cluster_cell();
  const HostBatch batch({{dense, {1, 1, 1}}});
  DeviceWorkspace workspace = make_workspace(protocol, 15, 1);
  stage(batch, workspace);
  auto build = [&](int atoms) {
    if (c.entry == Entry::batched) {
      // The trailing false is the flag called orthorhombic elsewhere in this file.
      build_internal_neighbors_batched(protocol, 1, atoms, workspace, false);
    } else {
      build_internal_neighbors_on_device(protocol, atoms, staged_box(workspace, 0), workspace);
    }
  };
  // Atom 0 of structure 0 is named: the first of the 12 cluster atoms to overflow.
  EXPECT_EQ(error_of<std::runtime_error>([&] { build(15); }), c.message);
  const std::vector<std::int32_t> radial = read_device(workspace.view().nn_radial, 15);
  const std::vector<std::int32_t> angular = read_device(workspace.view().nn_angular, 15);
  for (int i = 0; i < 12; ++i) {
    // The overflowing list reports its capacity. The other list reports the full 11.
    EXPECT_EQ(radial[i], std::min(11, c.radial_capacity)) << "atom " << i;
    EXPECT_EQ(angular[i], std::min(11, c.angular_capacity)) << "atom " << i;
  }

  // Three atoms, two of them 2 A apart, in the same box.
  ReferenceStructure sparse;
  sparse.box = dense.box;
  // The first two atoms sit 2 A apart along x; the third is isolated.
  sparse.positions = {17, 5, 15, 15, 5, 15, 5, 15, 15};
  sparse.types.assign(3, 0);
  // Restaging into the same workspace checks that no overflow state from the failed build leaks
  // into the next one.
  stage(HostBatch({{sparse, {1, 1, 1}}}), workspace);
  build(3);
  const Lists lists = read_lists(workspace, protocol, 3);
  expect_lists_match(lists.radial, 0, periodic_oracle(sparse, cutoffs.radial), "radial after overflow");
  expect_lists_match(lists.angular, 0, periodic_oracle(sparse, cutoffs.angular), "angular after overflow");
}

// The messages show the default cutoffs: 4.5 A radial and 3.2 A angular.
INSTANTIATE_TEST_SUITE_P(
    Lists, OverflowTest,
    ::testing::Values(
        OverflowCase{"batched_radial", Entry::batched, 5, 48,
                     "batched neighbor list exceeded workspace capacity: structure 0 atom 0 has 11 neighbors "
                     "within the radial cutoff of 4.5 A; the radial list holds 5" QVL_RADIAL_REMEDY},
        OverflowCase{"batched_angular", Entry::batched, 48, 4,
                     "batched neighbor list exceeded workspace capacity: structure 0 atom 0 has 11 neighbors "
                     "within the angular cutoff of 3.2 A; the angular list holds 4" QVL_ANGULAR_REMEDY},
        OverflowCase{"single_radial", Entry::single_box, 5, 48,
                     "neighbor list exceeded workspace capacity: structure 0 atom 0 has 11 neighbors within the "
                     "radial cutoff of 4.5 A; the radial list holds 5" QVL_RADIAL_REMEDY},
        OverflowCase{"single_angular", Entry::single_box, 48, 4,
                     "neighbor list exceeded workspace capacity: structure 0 atom 0 has 11 neighbors within the "
                     "angular cutoff of 3.2 A; the angular list holds 4" QVL_ANGULAR_REMEDY}),
    [](const ::testing::TestParamInfo<OverflowCase>& info) { return info.param.name; });

// Faults named by structure and atom within it, whatever the thread order:
// structure 1 of a batch (after a sparse structure of three atoms) holds
// three isolated atoms and then the cluster, so its first overflowing atom
// is atom 3; with atom 7 moved onto atom 11 (and atom 14 onto the image of
// atom 12 one lattice vector away) the pair of smallest indices is 7 and 11.
// The single-box entry evaluates structure 1 alone, named by its index.
struct NamedFaultCase {
  const char* name;
  Entry entry;
  bool coincident;
  const char* message;
};

class NamedFaultTest : public NeighborBuilderTest, public ::testing::WithParamInterface<NamedFaultCase> {};

TEST_P(NamedFaultTest, NamesTheStructureAndItsAtoms) {
  const NamedFaultCase& c = GetParam();
  Cutoffs cutoffs;
  // With 96 slots nothing overflows, so the duplicate check is what fails. With 5, the
  // 11-neighbour cluster overflows.
  cutoffs.radial_capacity = c.coincident ? 96 : 5;
  const ModelProtocol protocol = make_protocol(cutoffs);
  const ReferenceStructure cluster = cluster_cell();
  ReferenceStructure dense;
  dense.box = cluster.box;
  // Moves the three isolated atoms (entries from 36 on, atoms 12 to 14) to the front, so cluster
  // atoms become 3 to 14.
  dense.positions.assign(cluster.positions.begin() + 36, cluster.positions.end());
  dense.positions.insert(dense.positions.end(), cluster.positions.begin(), cluster.positions.begin() + 36);
  dense.types = cluster.types;
  if (c.coincident) {
    for (int k = 0; k < 3; ++k) {
      dense.positions[3 * 11 + k] = dense.positions[3 * 7 + k];
      // Atom 11 is placed on atom 7. Atom 14 is placed on atom 12 shifted by the 20 A lattice
      // vector along y, a coincidence seen only through the periodic image.
      dense.positions[3 * 14 + k] = dense.positions[3 * 12 + k] + (k == 1 ? 20.0 : 0.0);
    }
  }
  ReferenceStructure sparse;
  sparse.box = cluster.box;
  sparse.positions = {17, 5, 15, 15, 5, 15, 5, 15, 15};
  sparse.types.assign(3, 0);
  if (c.entry == Entry::batched) {
    // Capacity of 18 atoms: 3 from the sparse structure plus 15 from the dense one.
    DeviceWorkspace workspace = make_workspace(protocol, 18, 2);
    stage(HostBatch({{sparse, {1, 1, 1}}, {dense, {1, 1, 1}}}), workspace);
    const auto build = [&] { build_internal_neighbors_batched(protocol, 2, 18, workspace, true); };
    // Duplicates raise std::invalid_argument, overflow raises std::runtime_error. The atom index
    // is counted within structure 1, so it is 3, not global 6.
    EXPECT_EQ(c.coincident ? error_of<std::invalid_argument>(build) : error_of<std::runtime_error>(build), c.message);
  } else {
    DeviceWorkspace workspace = make_workspace(protocol, 15, 1);
    stage(HostBatch({{dense, {1, 1, 1}}}), workspace);
    const auto build = [&] {
      // The trailing 1 is the structure index the single-box entry puts in its messages.
      build_internal_neighbors_on_device(protocol, 15, staged_box(workspace, 0), workspace, 1);
    };
    EXPECT_EQ(c.coincident ? error_of<std::invalid_argument>(build) : error_of<std::runtime_error>(build), c.message);
  }
}

constexpr const char* kCoincidentMessage =
    "structure 1: atoms 7 and 11 are closer than 1e-4 A (periodic images included); remove the duplicate atom";

INSTANTIATE_TEST_SUITE_P(
    Faults, NamedFaultTest,
    ::testing::Values(NamedFaultCase{"batched_overflow", Entry::batched, false,
                                     "batched neighbor list exceeded workspace capacity: structure 1 atom 3 has "
                                     "11 neighbors within the radial cutoff of 4.5 A; the radial list holds 5" QVL_RADIAL_REMEDY},
                      NamedFaultCase{"single_overflow", Entry::single_box, false,
                                     "neighbor list exceeded workspace capacity: structure 1 atom 3 has 11 neighbors "
                                     "within the radial cutoff of 4.5 A; the radial list holds 5" QVL_RADIAL_REMEDY},
                      NamedFaultCase{"batched_coincident", Entry::batched, true, kCoincidentMessage},
                      NamedFaultCase{"single_coincident", Entry::single_box, true, kCoincidentMessage}),
    [](const ::testing::TestParamInfo<NamedFaultCase>& info) { return info.param.name; });

// Coincident atoms are an invalid argument.
TEST_F(NeighborBuilderTest, CoincidentAtomsAreAnInvalidArgument) {
  const ModelProtocol protocol = make_protocol(Cutoffs{});
  ReferenceStructure s;
  s.box = {10, 0, 0, 0, 10, 0, 0, 0, 10};
  // Both atoms share one position, distance zero.
  s.positions = {1, 2, 3, 1, 2, 3};
  s.types = {0, 0};
  const HostBatch batch({{s, {1, 1, 1}}});
  DeviceWorkspace workspace = make_workspace(protocol, 2, 1);
  stage(batch, workspace);
  const auto build = [&] { build_internal_neighbors_batched(protocol, 1, 2, workspace, false); };
  EXPECT_EQ(error_of<std::invalid_argument>(build),
            "structure 0: atoms 0 and 1 are closer than 1e-4 A (periodic images included); remove the duplicate atom");
}

ReferenceStructure cubic_cell(double side, int atoms) {
  // Seed derived from side and atom count, so each cell is reproducible and the cells differ from
  // one another.
  TestRandom random(static_cast<std::uint64_t>(side * 1000) + static_cast<std::uint64_t>(atoms));
  return random_structure(random, {side, 0, 0, 0, side, 0, 0, 0, side}, atoms, 0.0, 1.0);
}

// A cell thinner than twice the cutoff along a periodic direction is refused
// before anything is launched or written, naming the structure, the direction,
// the thickness and the thickness needed.
TEST_F(NeighborBuilderTest, ThinCellsAreRefusedBeforeAnyWork) {
  const Cutoffs cutoffs;  // cutoff_max 4.5: cells must be 9 A thick
  const ModelProtocol protocol = make_protocol(cutoffs);
  ReferenceStructure thin = cubic_cell(12.0, 6);
  // X and y stay 12 A. Z drops to 8.5 A, below the 9 A needed, and the atoms are kept from the 12
  // A cell.
  thin.box = {12, 0, 0, 0, 12, 0, 0, 0, 8.5};
  const std::vector<BatchStructure> structures{{cubic_cell(10.0, 5), {1, 1, 1}}, {thin, {1, 1, 1}}};
  const HostBatch batch(structures);
  DeviceWorkspace workspace = make_workspace(protocol, batch.atom_count(), 2);
  stage(batch, workspace);
  const std::string expected =
      "structure 1 is too thin along lattice direction 2 for the cutoff: thickness 8.5 A, needs at least 9 A "
      "(replicate the cell)";
  // Launch count before the builds; finding it unchanged afterwards shows the refusal came before
  // any kernel.
  const std::uint64_t launches = cpu_device::testing::launches();
  // Both values of the flag take the same refusal path.
  for (bool orthorhombic : {false, true}) {
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                build_internal_neighbors_batched(protocol, 2, batch.atom_count(), workspace, orthorhombic);
              }),
              expected);
  }
  EXPECT_EQ(cpu_device::testing::launches(), launches);
  // Reads the 5 counts of structure 0. They must still hold cpu_device::testing::poison_word, so
  // nothing was written to them.
  const std::vector<std::int32_t> counts = read_device(workspace.view().nn_radial, 5);
  for (std::int32_t count : counts) {
    EXPECT_EQ(static_cast<std::uint32_t>(count), cpu_device::testing::poison_word) << "counts were written";
  }

  // The single-box entry, with and without a structure index to name.
  const SimulationBox box = staged_box(workspace, 1);
  EXPECT_EQ(error_of<std::invalid_argument>(
                [&] { build_internal_neighbors_on_device(protocol, 6, box, workspace); }),
            "structure 0 is too thin along lattice direction 2 for the cutoff: thickness 8.5 A, needs at least 9 A "
            "(replicate the cell)");
  EXPECT_EQ(error_of<std::invalid_argument>(
                [&] { build_internal_neighbors_on_device(protocol, 6, box, workspace, 7); }),
            "structure 7 is too thin along lattice direction 2 for the cutoff: thickness 8.5 A, needs at least 9 A "
            "(replicate the cell)");
  EXPECT_EQ(cpu_device::testing::launches(), launches);
}

// The limit itself: a cell exactly twice the cutoff thick is built, one a
// hair thinner refused, and thin open directions do not matter.
TEST_F(NeighborBuilderTest, ThicknessLimitAndOpenDirections) {
  const Cutoffs cutoffs;
  const ModelProtocol protocol = make_protocol(cutoffs);
  const struct {
    double side_z;
    std::array<std::int32_t, 3> pbc;
    bool accepted;
  } cases[] = {
      {9.0, {1, 1, 1}, true},
      {9.0 * (1.0 - 1e-9), {1, 1, 1}, false},
      {3.0, {1, 1, 0}, true},
      {3.0, {1, 1, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side_z);
    ReferenceStructure s = cubic_cell(9.0, 8);
    s.box[8] = c.side_z;
    // Z coordinates are scaled with the box so the atoms keep their fractional positions.
    for (std::size_t i = 0; i < 8; ++i) s.positions[3 * i + 2] *= c.side_z / 9.0;
    const HostBatch batch({{s, c.pbc}});
    DeviceWorkspace workspace = make_workspace(protocol, 8, 1);
    stage(batch, workspace);
    for (int variant = 0; variant < 2; ++variant) {
      auto build = [&] {
        if (variant == 0) {
          build_internal_neighbors_batched(protocol, 1, 8, workspace, true);
        } else {
          build_internal_neighbors_on_device(protocol, 8, staged_box(workspace, 0), workspace);
        }
      };
      if (c.accepted) {
        build();
        // The brute-force oracle takes the periodic flags, so the open-z case is compared without
        // z images.
        expect_lists_match(read_lists(workspace, protocol, 8).radial, 0,
                           brute_force_oracle(s, c.pbc, cutoffs.radial), "radial");
      } else {
        EXPECT_THROW(build(), std::invalid_argument);
      }
    }
  }
}

// A structure without atoms reaching the planning kernel fails the planning.
TEST_F(NeighborBuilderTest, StructureWithoutAtomsFailsPlanning) {
  const ModelProtocol protocol = make_protocol(Cutoffs{});
  const HostBatch batch({{cubic_cell(10.0, 4), {1, 1, 1}}, {cubic_cell(11.0, 3), {1, 1, 1}}});
  DeviceWorkspace workspace = make_workspace(protocol, 7, 2);
  stage(batch, workspace);
  // Overwrites structure 1's device atom count with 0 after staging. The atom total of 4 passed
  // below covers structure 0 only.
  write_device(workspace.view().structure_atom_counts + 1, std::vector<std::int32_t>{0});
  EXPECT_EQ(error_of<std::runtime_error>([&] { build_internal_neighbors_batched(protocol, 2, 4, workspace, false); }),
            "batched cell planning exceeded workspace capacity");
}

TEST_F(NeighborBuilderTest, ArgumentAndWorkspaceChecks) {
  const ModelProtocol protocol = make_protocol(Cutoffs{});
  const HostBatch batch({{cubic_cell(10.0, 4), {1, 1, 1}}, {cubic_cell(11.0, 3), {1, 1, 1}}});
  DeviceWorkspace workspace = make_workspace(protocol, 8, 2);
  stage(batch, workspace);
  const SimulationBox box = staged_box(workspace, 0);
  // External-list workspace, which both entries must reject.
  DeviceWorkspace external(make_external_neighbor_workspace_plan(protocol, 8, 8, false, false));
  const struct {
    std::function<void()> run;
    const char* message;
  } cases[] = {
      {[&] { build_internal_neighbors_on_device(protocol, 0, box, workspace); }, "atom_count must be positive"},
      {[&] { build_internal_neighbors_on_device(protocol, 9, box, workspace); },
       "atom_count exceeds workspace atom capacity"},
      {[&] { build_internal_neighbors_on_device(protocol, 4, box, external); },
       "neighbor builder requires internal workspace"},
      {[&] { build_internal_neighbors_batched(protocol, 0, 7, workspace, false); }, "structure_count must be positive"},
      {[&] { build_internal_neighbors_batched(protocol, 2, -1, workspace, false); }, "atom_count must be positive"},
      {[&] { build_internal_neighbors_batched(protocol, 2, 9, workspace, false); },
       "atom_count exceeds workspace atom capacity"},
      {[&] { build_internal_neighbors_batched(protocol, 3, 7, workspace, false); },
       "structure_count exceeds workspace structure capacity"},
      {[&] { build_internal_neighbors_batched(protocol, 1, 4, external, false); },
       "structure_count exceeds workspace structure capacity"},
      {[&] { build_internal_neighbors_batched(protocol, 2, 7, workspace, false); }, "no error"},
  };
  // Every check must raise std::runtime_error with exactly its message.
  for (const auto& c : cases) EXPECT_EQ(error_of<std::runtime_error>(c.run), c.message);
}

struct FaultCase {
  const char* name;
  Entry entry;
  const char* function;
  int nth;
  const char* step;
};

class CudaFaultTest : public NeighborBuilderTest, public ::testing::WithParamInterface<FaultCase> {};

// A failing runtime call surfaces as "<step>: <CUDA error text>", and the
// next build on the same workspace succeeds.
TEST_P(CudaFaultTest, FailureNamesItsStep) {
  const FaultCase& c = GetParam();
  const ModelProtocol protocol = make_protocol(Cutoffs{});
  const ReferenceStructure s = cubic_cell(10.0, 30);
  const HostBatch batch({{s, {1, 1, 1}}});
  DeviceWorkspace workspace = make_workspace(protocol, 30, 1);
  stage(batch, workspace);
  const SimulationBox box = staged_box(workspace, 0);
  auto build = [&] {
    if (c.entry == Entry::batched) {
      build_internal_neighbors_batched(protocol, 1, 30, workspace, false);
    } else {
      build_internal_neighbors_on_device(protocol, 30, box, workspace);
    }
  };
  // Makes the nth call of the named runtime function return cudaErrorLaunchFailure. Calls are
  // counted per function within one build.
  cpu_device::testing::inject_failure(c.function, c.nth, cudaErrorLaunchFailure);
  EXPECT_EQ(error_of<std::runtime_error>(build),
            std::string(c.step) + ": " + cudaGetErrorString(cudaErrorLaunchFailure));
  cpu_device::testing::clear_injected_failures();
  // After clearing the injection, the same workspace must build correctly, with lists matching the
  // oracle at the 4.5 A radial cutoff.
  build();
  expect_lists_match(read_lists(workspace, protocol, 30).radial, 0, periodic_oracle(s, 4.5), "after the fault");
}

// Each case ties a call ordinal to the step label the builder reports. For example, the single-box
// entry's seventh cudaMemset zeroes the overflow flag. Reordering runtime calls in the builder
// changes these ordinals.
INSTANTIATE_TEST_SUITE_P(
    Steps, CudaFaultTest,
    ::testing::Values(FaultCase{"copy_cell_dims", Entry::single_box, "cudaMemcpy", 1, "copy cell dims"},
                      FaultCase{"zero_cell_counts", Entry::single_box, "cudaMemset", 1, "zero cell counts"},
                      FaultCase{"zero_overflow", Entry::single_box, "cudaMemset", 7, "zero neighbor overflow"},
                      FaultCase{"assign", Entry::single_box, "launch", 1, "assign cells"},
                      FaultCase{"scatter", Entry::single_box, "launch", 2, "scatter cells"},
                      FaultCase{"search", Entry::single_box, "launch", 3, "build internal neighbors"},
                      FaultCase{"overflow_copy", Entry::single_box, "cudaMemcpy", 3, "copy neighbor overflow"},
                      FaultCase{"thickness_copy", Entry::batched, "cudaMemcpy", 1,
                                "copy box inverses for thickness check"},
                      FaultCase{"plan", Entry::batched, "launch", 1, "plan batched cells"},
                      FaultCase{"batched_assign", Entry::batched, "launch", 2, "assign batched cells"},
                      FaultCase{"batched_scatter", Entry::batched, "launch", 3, "scatter batched cells"},
                      FaultCase{"batched_search", Entry::batched, "launch", 4, "build batched neighbors"},
                      FaultCase{"batched_zero_lists", Entry::batched, "cudaMemset", 8,
                                "zero batched radial neighbors"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel::cuda_backend::neighbor_test
