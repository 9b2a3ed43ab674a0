// The lists of both builder entries against brute-force neighbour sets on
// random cells, and the geometric edge cases of the cell grid.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cuda_backend/internal_neighbor_builder.h"
#include "neighbor_test_support.h"

namespace quorvel::cuda_backend::neighbor_test {
namespace {

// Cells of several sizes and shapes in one batch: the thinnest exactly at
// 2.05 cutoffs (two cells on that axis), a small one with 3 atoms (grid
// fitted down to the atom count), elongated ones with 2 to 6 cells per axis.
std::vector<BatchStructure> random_batch(std::uint64_t seed, double tilt, const Cutoffs& c) {
  TestRandom random(seed);
  const double cutoff = std::max(c.radial, c.angular);
  const struct {
    double thickness;  // in units of the cutoff
    std::array<double, 3> stretch;
    double density;
    int fixed_atoms;  // 0: from the density
  } shapes[] = {
      {2.05, {1.0, 1.0, 1.0}, 0.04, 0},  {2.3, {1.0, 1.6, 2.5}, 0.05, 0}, {2.02, {1.0, 1.0, 1.0}, 0.0, 3},
      {3.1, {1.4, 1.0, 1.2}, 0.03, 0},   {2.2, {3.0, 1.0, 1.0}, 0.06, 0}, {2.6, {1.0, 1.0, 1.0}, 0.0, 1},
  };
  std::vector<BatchStructure> batch;
  for (const auto& shape : shapes) {
    const std::array<double, 9> box = random_box(random, tilt, shape.thickness * cutoff, shape.stretch);
    const int atoms = shape.fixed_atoms > 0 ? shape.fixed_atoms : atoms_for_density(box, shape.density);
    batch.push_back({random_structure(random, box, atoms), {1, 1, 1}});
  }
  return batch;
}

struct BatchCase {
  const char* name;
  double tilt;
  bool orthorhombic_kernels;
  std::uint64_t seed;
};

class RandomBatchTest : public NeighborBuilderTest, public ::testing::WithParamInterface<BatchCase> {};

// Both lists of every atom equal the brute-force sets, through the batched
// entry and through the single-box entry structure by structure, with a
// workspace larger than the batch (the list stride is the capacity).
TEST_P(RandomBatchTest, ListsEqualBruteForceNeighbourSets) {
  const BatchCase& param = GetParam();
  const Cutoffs cutoffs;
  const ModelProtocol protocol = make_protocol(cutoffs);
  const std::vector<BatchStructure> structures = random_batch(param.seed, param.tilt, cutoffs);
  const HostBatch batch(structures);
  ASSERT_EQ(batch_boxes_are_orthorhombic(batch.record()), param.tilt == 0.0);

  DeviceWorkspace workspace = make_workspace(protocol, batch.atom_count() + 37, batch.structure_count() + 2);
  stage(batch, workspace);
  build_internal_neighbors_batched(protocol, batch.structure_count(), batch.atom_count(), workspace,
                                   param.orthorhombic_kernels);
  const Lists lists = read_lists(workspace, protocol, batch.atom_count());
  for (std::size_t s = 0; s < structures.size(); ++s) {
    const std::string what = std::string("batched structure ") + std::to_string(s);
    expect_lists_match(lists.radial, batch.offsets[s], periodic_oracle(structures[s].structure, cutoffs.radial),
                       what + " radial");
    expect_lists_match(lists.angular, batch.offsets[s], periodic_oracle(structures[s].structure, cutoffs.angular),
                       what + " angular");
  }

  for (std::size_t s = 0; s < structures.size(); ++s) {
    const HostBatch single({structures[s]});
    DeviceWorkspace one = make_workspace(protocol, single.atom_count() + 5, 1);
    stage(single, one);
    build_internal_neighbors_on_device(protocol, single.atom_count(), staged_box(one, 0), one);
    const Lists single_lists = read_lists(one, protocol, single.atom_count());
    const std::string what = std::string("single-box structure ") + std::to_string(s);
    expect_lists_match(single_lists.radial, 0, periodic_oracle(structures[s].structure, cutoffs.radial),
                       what + " radial");
    expect_lists_match(single_lists.angular, 0, periodic_oracle(structures[s].structure, cutoffs.angular),
                       what + " angular");
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, RandomBatchTest,
                         ::testing::Values(BatchCase{"triclinic", 0.45, false, 11},
                                           BatchCase{"triclinic_again", 0.3, false, 12},
                                           BatchCase{"orthorhombic_diagonal_kernels", 0.0, true, 21},
                                           BatchCase{"orthorhombic_general_kernels", 0.0, false, 22}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

// The radial and angular lists are independent filters of the same
// candidates: each angular neighbour is also radial, a pair between the two
// cutoffs only radial; a pair exactly at a cutoff is not a neighbour.
TEST_F(NeighborBuilderTest, PairsAtOrBetweenCutoffs) {
  Cutoffs cutoffs;
  cutoffs.radial = 4.0;
  cutoffs.angular = 3.0;
  const ModelProtocol protocol = make_protocol(cutoffs);
  ReferenceStructure s;
  s.box = {20, 0, 0, 0, 20, 0, 0, 0, 20};
  s.positions = {
      1, 1, 1,       // 0: centre
      5, 1, 1,       // 1: exactly at the radial cutoff
      1, 1, 4,       // 2: exactly at the angular cutoff: radial only
      1, 4.5, 1,     // 3: between the cutoffs: radial only
      1, 1, 19.5,    // 4: 1.5 through the periodic boundary: both
      3.999, 1, 1,   // 5: 2.999 away, just inside the angular cutoff: both
      10, 10, 10,    // 6: far away
  };
  s.types.assign(7, 0);
  const HostBatch batch({{s, {1, 1, 1}}});
  DeviceWorkspace workspace = make_workspace(protocol, 7, 1);
  stage(batch, workspace);
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "batched" : "single box");
    if (batched) {
      build_internal_neighbors_batched(protocol, 1, 7, workspace, true);
    } else {
      build_internal_neighbors_on_device(protocol, 7, staged_box(workspace, 0), workspace);
    }
    const Lists lists = read_lists(workspace, protocol, 7);
    EXPECT_EQ(std::set<int>(lists.radial[0].begin(), lists.radial[0].end()), (std::set<int>{2, 3, 4, 5}));
    EXPECT_EQ(std::set<int>(lists.angular[0].begin(), lists.angular[0].end()), (std::set<int>{4, 5}));
    EXPECT_TRUE(lists.radial[6].empty());
  }
}

// Two structures with the very same box and positions: every atom finds its
// twin's neighbours in its own structure only.
TEST_F(NeighborBuilderTest, CoincidentAtomsOfDifferentStructuresAreNotNeighbours) {
  const Cutoffs cutoffs;
  const ModelProtocol protocol = make_protocol(cutoffs);
  TestRandom random(5);
  const std::array<double, 9> box = random_box(random, 0.3, 2.4 * cutoffs.radial);
  const ReferenceStructure s = random_structure(random, box, atoms_for_density(box, 0.04));
  const HostBatch batch({{s, {1, 1, 1}}, {s, {1, 1, 1}}});
  DeviceWorkspace workspace = make_workspace(protocol, batch.atom_count(), 2);
  stage(batch, workspace);
  build_internal_neighbors_batched(protocol, 2, batch.atom_count(), workspace, false);
  const Lists lists = read_lists(workspace, protocol, batch.atom_count());
  const int n = static_cast<int>(s.atom_count());
  for (int i = 0; i < n; ++i) {
    std::vector<int> shifted;
    for (int j : lists.radial[static_cast<std::size_t>(i)]) shifted.push_back(j + n);
    std::sort(shifted.begin(), shifted.end());
    std::vector<int> twin = lists.radial[static_cast<std::size_t>(i + n)];
    std::sort(twin.begin(), twin.end());
    EXPECT_EQ(shifted, twin) << "atom " << i;
    for (int j : lists.radial[static_cast<std::size_t>(i)]) EXPECT_LT(j, n);
    for (int j : twin) EXPECT_GE(j, n);
  }
  expect_lists_match(lists.radial, n, periodic_oracle(s, cutoffs.radial), "second structure");
}

// A coordinate a hair below 0 wraps to a fractional coordinate that rounds
// to exactly 1.0; it must land in the last cell of the axis, and its
// neighbours on both sides of the boundary must be found.
TEST_F(NeighborBuilderTest, WrappedCoordinateRoundingToOneLandsInEdgeCell) {
  const Cutoffs cutoffs;  // cutoff 4.5: a 20 A axis has 4 cells
  const ModelProtocol protocol = make_protocol(cutoffs);
  ReferenceStructure s;
  s.box = {20, 0, 0, 0, 20, 0, 0, 0, 20};
  s.positions = {-1e-18, 10, 10,  // 0: wraps to f = 1.0 exactly
                 19.0, 10, 10,    // 1: last cell, 1 A away
                 1.0, 10, 10,     // 2: first cell, 1 A away
                 10, 10, 10};
  s.types.assign(4, 0);
  ASSERT_EQ(1.0 - 1e-18 / 20 + 0.0, 1.0);
  const HostBatch batch({{s, {1, 1, 1}}});
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    DeviceWorkspace workspace = make_workspace(protocol, 64, 1);
    stage(batch, workspace);
    if (variant == 2) {
      build_internal_neighbors_on_device(protocol, 4, staged_box(workspace, 0), workspace);
      EXPECT_EQ(read_device(workspace.view().cell_dims, 4), (std::vector<std::int32_t>{4, 4, 4, 64}));
    } else {
      build_internal_neighbors_batched(protocol, 1, 4, workspace, variant == 1);
    }
    const std::vector<std::int32_t> cells = read_device(workspace.view().atom_cell, 4);
    EXPECT_EQ(cells[0] % 4, 3) << "x cell of the wrapped atom";
    EXPECT_EQ(cells[0], cells[1]);
    const Lists lists = read_lists(workspace, protocol, 4);
    EXPECT_EQ(std::set<int>(lists.radial[0].begin(), lists.radial[0].end()), (std::set<int>{1, 2}));
    EXPECT_EQ(std::set<int>(lists.angular[0].begin(), lists.angular[0].end()), (std::set<int>{1, 2}));
  }
}

// Open axes: positions outside the box land in the edge cells, differences
// along the axis are not wrapped; with all axes open the plain Cartesian
// difference counts.
TEST_F(NeighborBuilderTest, OpenAxesUsePlainDifferences) {
  const Cutoffs cutoffs;
  const ModelProtocol protocol = make_protocol(cutoffs);
  TestRandom random(9);
  for (const std::array<std::int32_t, 3> pbc : {std::array<std::int32_t, 3>{1, 1, 0},
                                                std::array<std::int32_t, 3>{0, 1, 0},
                                                std::array<std::int32_t, 3>{0, 0, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(pbc));
    // Thin along the open axes: only periodic directions must be thick.
    ReferenceStructure s;
    s.box = {20, 0, 0, 0, 20, 0, 0, 0, 20};
    for (int k = 0; k < 3; ++k) {
      if (pbc[k] == 0) s.box[4 * k] = 7.0;
    }
    s.positions = {1, 1, -5,   1, 1, -3,   // both below the box along z
                   1, 1, 0.5,  1, 1, 6.5,  // across the z range: 6 A apart, not wrapped when open
                   0.5, 2, 3,  6.8, 2, 3,  // across x
                   2, 0.2, 3,  2, 6.9, 3,  // across y
                   3, 3, 12,   3, 3, 14};  // above the box along z (z = 7 when open)
    s.types.assign(10, 0);
    // A random cloud too, partly outside the box.
    const ReferenceStructure cloud = random_structure(random, s.box, 40, -0.4, 1.4);
    s.positions.insert(s.positions.end(), cloud.positions.begin(), cloud.positions.end());
    s.types.resize(50, 0);
    const HostBatch batch({{s, pbc}});
    DeviceWorkspace workspace = make_workspace(protocol, 50, 1);
    stage(batch, workspace);
    for (int variant = 0; variant < 3; ++variant) {
      SCOPED_TRACE(variant);
      if (variant == 2) {
        build_internal_neighbors_on_device(protocol, 50, staged_box(workspace, 0), workspace);
      } else {
        build_internal_neighbors_batched(protocol, 1, 50, workspace, variant == 1);
      }
      const Lists lists = read_lists(workspace, protocol, 50);
      expect_lists_match(lists.radial, 0, brute_force_oracle(s, pbc, cutoffs.radial), "radial");
      expect_lists_match(lists.angular, 0, brute_force_oracle(s, pbc, cutoffs.angular), "angular");
      EXPECT_EQ(std::count(lists.radial[0].begin(), lists.radial[0].end(), 1), 1) << "pair outside the box";
    }
  }
}

// A structure of 8 atoms in a cell 5 cutoffs wide has a 5 x 5 x 5 grid fitted
// down to 2 x 2 x 2 (batched: capacity = its atoms; single box: capacity =
// workspace atom capacity 8); the lists stay exact.
TEST_F(NeighborBuilderTest, GridIsFittedToCapacity) {
  const Cutoffs cutoffs;
  const ModelProtocol protocol = make_protocol(cutoffs);
  TestRandom random(3);
  const double side = 5.0 * cutoffs.radial + 0.1;
  ReferenceStructure small;
  small.box = {side, 0, 0, 0, side, 0, 0, 0, side};
  // Four close pairs spread over the cell, some across the boundary.
  small.positions = {1, 1, 1,     3, 2, 1,     side - 1, 5, 5,   1, 6, 5,
                     12, 12, 12,  12, 14, 13,  20, 1, side - 1,  20, 2, 1};
  small.types.assign(8, 0);
  const HostBatch batch({{small, {1, 1, 1}}});

  DeviceWorkspace batched = make_workspace(protocol, 8, 1);
  stage(batch, batched);
  build_internal_neighbors_batched(protocol, 1, 8, batched, true);
  EXPECT_EQ(read_device(batched.view().structure_cell_dims4, 4), (std::vector<std::int32_t>{2, 2, 2, 8}));
  expect_lists_match(read_lists(batched, protocol, 8).radial, 0, periodic_oracle(small, cutoffs.radial), "batched");

  DeviceWorkspace single = make_workspace(protocol, 8, 1);
  stage(batch, single);
  build_internal_neighbors_on_device(protocol, 8, staged_box(single, 0), single);
  EXPECT_EQ(read_device(single.view().cell_dims, 4), (std::vector<std::int32_t>{2, 2, 2, 8}));
  expect_lists_match(read_lists(single, protocol, 8).radial, 0, periodic_oracle(small, cutoffs.radial), "single");
}

// A cell of a kilometre with a few atoms (at coordinates the staging
// accepts, up to 1e9 A): the per-axis counts saturate and are fitted to the
// atom count at once, and the neighbours are still exact.
TEST_F(NeighborBuilderTest, HugeCellWithFewAtoms) {
  const Cutoffs cutoffs;
  const ModelProtocol protocol = make_protocol(cutoffs);
  const double side = 1e13;
  ReferenceStructure s;
  s.box = {side, 0, 0, 0, side, 0, 0, 0, side};
  s.positions = {100, 100, 100, 102, 100, 100, 100, 103.5, 100, 5e8, 5e8, 5e8, 5e8 + 1, 5e8, 5e8};
  s.types.assign(5, 0);
  const HostBatch batch({{s, {1, 1, 1}}, {s, {1, 1, 1}}});
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    DeviceWorkspace workspace = make_workspace(protocol, 10, 2);
    stage(batch, workspace);
    if (variant == 2) {
      build_internal_neighbors_on_device(protocol, 5, staged_box(workspace, 0), workspace);
      const std::vector<std::int32_t> dims = read_device(workspace.view().cell_dims, 4);
      EXPECT_LE(dims[3], 10);
    } else {
      build_internal_neighbors_batched(protocol, 2, 10, workspace, variant == 1);
      EXPECT_EQ(read_device(workspace.view().structure_cell_dims4, 8),
                (std::vector<std::int32_t>{1, 2, 2, 4, 1, 2, 2, 4}));
    }
    const Lists lists = read_lists(workspace, protocol, variant == 2 ? 5 : 10);
    EXPECT_EQ(std::set<int>(lists.radial[0].begin(), lists.radial[0].end()), (std::set<int>{1, 2}));
    EXPECT_EQ(std::set<int>(lists.angular[0].begin(), lists.angular[0].end()), (std::set<int>{1}));
    EXPECT_EQ(lists.radial[3], (std::vector<int>{4}));
  }
}

// A primitive cell far thinner than twice the cutoff, replicated by the
// counts replication_for_cutoff gives: each supercell atom has exactly as
// many neighbours as there are images within the cutoff around the original
// atom (counted image by image in the thin cell by the reference).
TEST_F(NeighborBuilderTest, ReplicatedThinCellCountsEveryImage) {
  Cutoffs cutoffs;
  cutoffs.radial = 5.0;
  cutoffs.angular = 3.7;
  cutoffs.radial_capacity = 128;
  const ModelProtocol protocol = make_protocol(cutoffs);
  // fcc primitive cell (a = 3.6) with a second, displaced atom.
  ReferenceStructure primitive;
  primitive.box = {0.0, 1.8, 1.8, 1.8, 0.0, 1.8, 1.8, 1.8, 0.0};
  primitive.positions = {0.0, 0.0, 0.0, 0.9, 0.95, 1.0};
  primitive.types = {0, 0};
  SimulationBox box{};
  const std::array<double, 9>& h = primitive.box;
  const HostBatch thin({{primitive, {1, 1, 1}}});
  DeviceWorkspace probe = make_workspace(protocol, 2, 1);
  stage(thin, probe);
  box = staged_box(probe, 0);
  EXPECT_THROW(build_internal_neighbors_batched(protocol, 1, 2, probe, false), std::invalid_argument);

  const std::array<int, 3> repeats = replication_for_cutoff(box, protocol.cutoff_max);
  const std::array<double, 3> thickness = testing::cell_thickness(h);
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(repeats[k] * thickness[k], 2.0 * protocol.cutoff_max);
    EXPECT_LT((repeats[k] - 1) * thickness[k], 2.0 * protocol.cutoff_max);
  }
  const ReferenceStructure super = testing::replicate(primitive, repeats[0], repeats[1], repeats[2]);
  const HostBatch batch({{super, {1, 1, 1}}});
  DeviceWorkspace workspace = make_workspace(protocol, super.atom_count(), 1);
  stage(batch, workspace);
  build_internal_neighbors_batched(protocol, 1, batch.atom_count(), workspace, false);
  const Lists lists = read_lists(workspace, protocol, batch.atom_count());
  for (std::size_t i = 0; i < super.atom_count(); ++i) {
    const int original = static_cast<int>(i % primitive.atom_count());
    EXPECT_EQ(lists.radial[i].size(), testing::reference_neighbors(primitive, original, cutoffs.radial).size());
    EXPECT_EQ(lists.angular[i].size(), testing::reference_neighbors(primitive, original, cutoffs.angular).size());
  }
}

}  // namespace
}  // namespace quorvel::cuda_backend::neighbor_test
