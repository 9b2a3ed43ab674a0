// The descriptor core against the independent double-precision reference:
// every angular order and higher-body channel, multi-type models with
// interleaved neighbour types, both topologies, atoms without neighbours or
// with an invalid type; its caches; its launch shapes; and its checks.

#include "cuda_backend/angular_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_backend/angular_harmonics.cuh"
#include "cuda_backend/ann_energy.h"
#include "cuda_backend/workspace_plan.h"
#include "descriptor_test_support.h"
#include "support/crystal.h"
#include "support/synthetic_model.h"

namespace quorvel::cuda_backend::test {
namespace {

namespace ah = angular_harmonics;

// ---------------------------------------------------------------------------
// Shared expansion functions against the reference's building blocks

TEST(AngularHarmonics, TablesAreTheRoundedWeightsAndPrimitivePolynomials) {
  const std::array<double, 80>& weights = qt::reference_angular_weights();
  for (int j = 0; j < 80; ++j) {
    EXPECT_EQ(ah::kC3B[j], static_cast<float>(weights[j])) << "kC3B[" << j << "]";
    if (j < 24) EXPECT_EQ(ah::low_order_c3b_weight(j), ah::kC3B[j]) << "immediate weight " << j;
  }
  EXPECT_FLOAT_EQ(ah::kC3B[0], 0.238732412f);
  const float* tables[4] = {ah::kZ5, ah::kZ6, ah::kZ7, ah::kZ8};
  for (int l = 5; l <= 8; ++l) {
    for (int m = 0; m <= l; ++m) {
      const std::vector<long long> z = qt::reference_legendre_derivative_polynomial(l, m);
      for (int p = 0; p <= l; ++p) {
        const double expected = p < static_cast<int>(z.size()) ? static_cast<double>(z[p]) : 0.0;
        EXPECT_EQ(tables[l - 5][m * (l + 1) + p], expected) << "Z_" << l << "^" << m << " power " << p;
      }
    }
  }
}

TEST(AngularHarmonics, ComponentsBasisAndInvariantsMatchTheReference) {
  qt::TestRandom random(11);
  for (int trial = 0; trial < 200; ++trial) {
    std::array<double, 3> u{random.uniform(-1, 1), random.uniform(-1, 1), random.uniform(-1, 1)};
    if (trial == 0) u = {0.0, 0.0, 1.0};
    if (trial == 1) u = {1.0, 0.0, 0.0};
    const double norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (double& c : u) c /= norm;
    const std::vector<double> expected = qt::reference_angular_components(8, u);
    float y[80];
    ah::fill_angular_components<8>(static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2]), 8,
                                   y);
    for (int j = 0; j < 80; ++j) {
      // Largest Z_8 coefficient sum is about 3e4: single-precision rounding.
      EXPECT_NEAR(y[j], expected[j], 2e-6 * 32768) << "component " << j << " trial " << trial;
    }
    float low[24];
    ah::fill_angular_components<4>(static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2]), 4,
                                   low);
    for (int j = 0; j < 24; ++j) EXPECT_NEAR(low[j], expected[j], 1e-5) << "component " << j;

    std::array<double, 24> s{};
    float sf[24];
    for (int j = 0; j < 24; ++j) sf[j] = static_cast<float>(s[j] = random.uniform(-3, 3));
    const std::array<double, 6> invariants = qt::reference_higher_body_invariants(s);
    const float mine[6] = {ah::q222_descriptor(sf), ah::q1111_descriptor(sf), ah::q112_descriptor(sf),
                           ah::q123_descriptor(sf), ah::q233_descriptor(sf), ah::q134_descriptor(sf)};
    for (int c = 0; c < 6; ++c) EXPECT_NEAR(mine[c], invariants[c], 1e-5 * (1 + std::fabs(invariants[c]))) << c;

    const double r = random.uniform(0.0, 6.0);
    const double rc = 5.0;
    const std::vector<double> basis = qt::reference_chebyshev_basis(r, rc, 12);
    float f[13];
    ah::fill_basis_functions(static_cast<float>(r), 5.0f, 1.0f / 5.0f, 12, f);
    // T_k has slope k^2 at x = 1: the rounding of x in single precision is
    // amplified by up to k^2 near r = 0.
    for (int k = 0; k <= 12; ++k) EXPECT_NEAR(f[k], basis[k], 1e-6 * (1 + k * k)) << "basis " << k << " at r " << r;
    EXPECT_NEAR(ah::cutoff_function(static_cast<float>(r), 5.0f, 0.2f), qt::reference_cutoff_function(r, rc), 1e-6);
  }
  // At the cutoff and beyond every basis function is exactly 0; at r = 0 all are 1.
  float f[4];
  ah::fill_basis_functions(5.0f, 5.0f, 0.2f, 3, f);
  for (float v : f) EXPECT_EQ(v, 0.0f);
  ah::fill_basis_functions(0.0f, 5.0f, 0.2f, 3, f);
  for (float v : f) EXPECT_EQ(v, 1.0f);
}

TEST(AngularHarmonics, MinimumImageOfATriclinicBox) {
  const qt::ReferenceStructure cell = qt::deformed(
      qt::make_crystal({qt::CrystalLattice::simple_cubic, 7.0, {1, 1, 1}, {0}, 0.0, 1}),
      {1.0, 0.3, -0.2, 0.1, 1.1, 0.25, -0.15, 0.05, 0.9});
  const SimulationBox box = simulation_box_of(cell);
  qt::TestRandom random(3);
  for (int trial = 0; trial < 100; ++trial) {
    // A short displacement plus a lattice translation maps back onto itself.
    const std::array<double, 3> d{random.uniform(-2, 2), random.uniform(-2, 2), random.uniform(-2, 2)};
    const int n[3] = {random.below(5) - 2, random.below(5) - 2, random.below(5) - 2};
    double x = d[0], y = d[1], z = d[2];
    for (int k = 0; k < 3; ++k) {
      x += n[k] * cell.box[k];
      y += n[k] * cell.box[3 + k];
      z += n[k] * cell.box[6 + k];
    }
    ah::apply_minimum_image(box, x, y, z);
    EXPECT_NEAR(x, d[0], 1e-12);
    EXPECT_NEAR(y, d[1], 1e-12);
    EXPECT_NEAR(z, d[2], 1e-12);
  }
  // With every flag 0 nothing changes.
  SimulationBox open = box;
  open.pbc_flags[0] = open.pbc_flags[1] = open.pbc_flags[2] = 0;
  double x = 30.0, y = -40.0, z = 50.0;
  ah::apply_minimum_image(open, x, y, z);
  EXPECT_EQ(x, 30.0);
  EXPECT_EQ(y, -40.0);
  EXPECT_EQ(z, 50.0);
}

// ---------------------------------------------------------------------------
// Stage against the reference

// A jittered fcc alloy, 108 atoms, 10.8 A thick: at least twice every
// cutoff of the synthetic models used here.
qt::ReferenceStructure alloy(int num_types, std::uint64_t seed) {
  qt::ReferenceStructure s = qt::make_crystal({qt::CrystalLattice::fcc, 3.6, {3, 3, 3}, {0}, 0.15, seed});
  qt::randomize_types(s, num_types, seed + 1);
  return s;
}

struct DescriptorCase {
  std::string name;
  int l_max;
  std::array<int, 6> higher_body;  // q222, q1111, q112, q123, q233, q134
  int n_max_angular;
  int num_types;
  std::string variant = "nep4";
};

std::ostream& operator<<(std::ostream& out, const DescriptorCase& c) { return out << c.name; }

qt::SyntheticModelSpec spec_of(const DescriptorCase& c) {
  qt::SyntheticModelSpec spec;
  spec.variant = c.variant;
  const std::vector<std::string> elements{"Si", "O", "Ge"};
  spec.elements.assign(elements.begin(), elements.begin() + c.num_types);
  spec.l_max = c.l_max;
  spec.higher_body = c.higher_body;
  spec.n_max_radial = 4;
  spec.n_max_angular = c.n_max_angular;
  spec.basis_size_radial = 7;
  spec.basis_size_angular = 5;
  spec.hidden_neurons = 6;
  spec.seed = 100 + c.l_max * 7 + c.n_max_angular;
  for (int f : c.higher_body) spec.seed = spec.seed * 3 + f;
  return spec;
}

// Runs descriptors and network on one staged alloy (single box, shuffled
// lists) and compares everything with the reference.
OracleDeviations run_against_reference(const DescriptorCase& c) {
  const TestModel model(qt::write_synthetic_model(spec_of(c), c.name));
  const qt::ReferenceStructure s = alloy(c.num_types, 7 + c.l_max);
  StagedBatch batch(model.protocol(), {s});
  batch.upload_neighbor_lists(model.protocol(), reference_neighbor_lists({s}, model.protocol().cutoff_radial,
                                                                         model.protocol().cutoff_angular, 99));
  build_descriptor_core_from_positions_on_device(model.protocol(), batch.atom_count(), simulation_box_of(s),
                                                 model.device, batch.workspace(), DescriptorCoreTopology::single_box);
  evaluate_ann_energy_on_device(model.protocol(), batch.atom_count(), model.device, batch.workspace());
  const qt::ReferenceResult expected = qt::evaluate_reference(model.reference, s);
  return compare_with_reference(model, batch, 0, expected, true, c.name);
}

void report(const std::string& name, const OracleDeviations& d) {
  std::cout << "[ deviation ] " << name << ": descriptor " << d.descriptor.absolute << " (" << d.descriptor.ratio
            << " of tolerance), energy " << d.energy.absolute << " eV (" << d.energy.ratio << "), fp "
            << d.fp.absolute << " (" << d.fp.ratio << ")\n";
}

class DescriptorAgainstReference : public DeviceStageTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(DescriptorAgainstReference, DescriptorsEnergiesAndDerivatives) {
  const OracleDeviations d = run_against_reference(GetParam());
  report(GetParam().name, d);
}

// Channel blocks: 3 for orders up to 4, 2 for 5 and 6, 1 for 7 and 8. Most
// n_max_angular + 1 values below are not multiples of the block.
INSTANTIATE_TEST_SUITE_P(
    AngularOrders, DescriptorAgainstReference,
    ::testing::Values(DescriptorCase{"radial_only", 0, {0, 0, 0, 0, 0, 0}, 0, 3},
                      DescriptorCase{"order1", 1, {0, 0, 0, 0, 0, 0}, 3, 3},
                      DescriptorCase{"order2", 2, {0, 0, 0, 0, 0, 0}, 4, 3},
                      DescriptorCase{"order3", 3, {0, 0, 0, 0, 0, 0}, 2, 3},
                      DescriptorCase{"order4", 4, {0, 0, 0, 0, 0, 0}, 3, 3},
                      DescriptorCase{"order5", 5, {0, 0, 0, 0, 0, 0}, 2, 3},
                      DescriptorCase{"order6", 6, {0, 0, 0, 0, 0, 0}, 4, 3},
                      DescriptorCase{"order7", 7, {0, 0, 0, 0, 0, 0}, 2, 3},
                      DescriptorCase{"order8", 8, {0, 0, 0, 0, 0, 0}, 3, 3},
                      DescriptorCase{"order8_one_channel", 8, {0, 0, 0, 0, 0, 0}, 0, 2}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    HigherBodyChannels, DescriptorAgainstReference,
    ::testing::Values(DescriptorCase{"q222", 2, {1, 0, 0, 0, 0, 0}, 3, 3},
                      DescriptorCase{"q1111", 1, {0, 1, 0, 0, 0, 0}, 3, 3},
                      DescriptorCase{"q112", 2, {0, 0, 1, 0, 0, 0}, 3, 3},
                      DescriptorCase{"q123", 3, {0, 0, 0, 1, 0, 0}, 3, 3},
                      DescriptorCase{"q233", 3, {0, 0, 0, 0, 1, 0}, 3, 3},
                      DescriptorCase{"q134", 4, {0, 0, 0, 0, 0, 1}, 3, 3},
                      DescriptorCase{"all_flags_order4", 4, {1, 1, 1, 1, 1, 1}, 4, 3},
                      DescriptorCase{"all_flags_order8", 8, {1, 1, 1, 1, 1, 1}, 5, 2}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    ModelShapes, DescriptorAgainstReference,
    ::testing::Values(DescriptorCase{"single_type", 4, {1, 0, 0, 0, 0, 0}, 3, 1},
                      DescriptorCase{"nep5_per_type_bias", 4, {1, 1, 0, 0, 0, 0}, 3, 3, "nep5"},
                      DescriptorCase{"nep5_order6", 6, {0, 0, 0, 0, 0, 0}, 1, 2, "nep5"}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

// A model used by several tests below: three types, order 4 with q222 and
// q1111, four angular channels.
std::string common_model_path() {
  static const std::string path = qt::write_synthetic_model(
      spec_of(DescriptorCase{"common", 4, {1, 1, 0, 0, 0, 0}, 3, 3}), "descriptor_common");
  return path;
}

using DescriptorStage = DeviceStageTest;

TEST_F(DescriptorStage, BatchedTopologyUsesEachStructuresBox) {
  // Three structures with different triclinic boxes and atom counts, in a
  // workspace wider than the batch; lists in the reference's order.
  const TestModel model(common_model_path());
  const int types = model.protocol().num_types;
  std::vector<qt::ReferenceStructure> structures;
  structures.push_back(alloy(types, 31));
  structures.push_back(qt::deformed(alloy(types, 32), {1.05, 0.12, 0.0, -0.04, 0.97, 0.08, 0.02, 0.0, 1.1}));
  qt::ReferenceStructure b2 = qt::make_crystal({qt::CrystalLattice::bcc, 2.9, {4, 4, 4}, {0, 2}, 0.1, 33});
  structures.push_back(qt::deformed(b2, qt::rotation_matrix({1.0, 2.0, 0.5}, 0.7)));

  StagedBatch batch(model.protocol(), structures, 400);
  batch.upload_neighbor_lists(model.protocol(),
                              reference_neighbor_lists(structures, model.protocol().cutoff_radial,
                                                       model.protocol().cutoff_angular));
  build_descriptor_core_from_positions_on_device(model.protocol(), batch.atom_count(), SimulationBox{}, model.device,
                                                 batch.workspace(), DescriptorCoreTopology::batched);
  evaluate_ann_energy_on_device(model.protocol(), batch.atom_count(), model.device, batch.workspace());
  for (std::size_t s = 0; s < structures.size(); ++s) {
    const qt::ReferenceResult expected = qt::evaluate_reference(model.reference, structures[s]);
    report("batched structure " + std::to_string(s),
           compare_with_reference(model, batch, s, expected, true, "batched structure " + std::to_string(s)));
  }
}

TEST_F(DescriptorStage, SingleBoxTopologyOfEachStructureAlone) {
  const TestModel model(common_model_path());
  const qt::ReferenceStructure s =
      qt::deformed(alloy(model.protocol().num_types, 41), {1.02, -0.1, 0.05, 0.0, 0.98, 0.1, 0.03, -0.02, 1.04});
  StagedBatch batch(model.protocol(), {s}, 150);
  batch.upload_neighbor_lists(model.protocol(), reference_neighbor_lists({s}, model.protocol().cutoff_radial,
                                                                         model.protocol().cutoff_angular, 5));
  // Any topology value other than batched means one box.
  build_descriptor_core_from_positions_on_device(model.protocol(), batch.atom_count(), simulation_box_of(s),
                                                 model.device, batch.workspace(),
                                                 static_cast<DescriptorCoreTopology>(7));
  evaluate_ann_energy_on_device(model.protocol(), batch.atom_count(), model.device, batch.workspace());
  report("single box", compare_with_reference(model, batch, 0, qt::evaluate_reference(model.reference, s), true,
                                              "single box"));
}

TEST_F(DescriptorStage, OpenBoxUsesPlainDifferences) {
  // A cluster in a box so large that no image is near: with all flags 0 (the
  // LAMMPS paths' identity box) displacements are plain differences.
  const TestModel model(common_model_path());
  qt::ReferenceStructure cluster =
      qt::make_crystal({qt::CrystalLattice::fcc, 3.6, {2, 2, 2}, {0}, 0.2, 51});
  qt::randomize_types(cluster, model.protocol().num_types, 52);
  cluster.box = {60.0, 0.0, 0.0, 0.0, 60.0, 0.0, 0.0, 0.0, 60.0};
  StagedBatch batch(model.protocol(), {cluster});
  batch.upload_neighbor_lists(model.protocol(), reference_neighbor_lists({cluster}, model.protocol().cutoff_radial,
                                                                         model.protocol().cutoff_angular, 3));
  build_descriptor_core_from_positions_on_device(model.protocol(), batch.atom_count(), identity_simulation_box(),
                                                 model.device, batch.workspace(), DescriptorCoreTopology::single_box);
  compare_with_reference(model, batch, 0, qt::evaluate_reference(model.reference, cluster), false, "open box");
}

TEST_F(DescriptorStage, IsolatedCoincidentAndInvalidTypeAtoms) {
  // A cluster in a 24 A box, an atom far from everything (no neighbours), an
  // atom on top of another (distance 0: counted radially, skipped angularly)
  // and two atoms of invalid type that nobody lists.
  const TestModel model(common_model_path());
  const int types = model.protocol().num_types;
  qt::ReferenceStructure s = qt::make_crystal({qt::CrystalLattice::fcc, 3.6, {2, 2, 2}, {0}, 0.2, 61});
  qt::randomize_types(s, types, 62);
  for (double& x : s.positions) x += 2.0;
  s.box = {24.0, 0.0, 0.0, 0.0, 24.0, 0.0, 0.0, 0.0, 24.0};
  const int isolated = static_cast<int>(s.atom_count());
  s.types.push_back(1);
  s.positions.insert(s.positions.end(), {17.0, 17.0, 17.0});
  const int twin = static_cast<int>(s.atom_count());
  s.types.push_back(2);
  s.positions.insert(s.positions.end(), {s.positions[3 * 5], s.positions[3 * 5 + 1], s.positions[3 * 5 + 2]});

  // The device also holds two atoms whose types are made invalid after staging.
  qt::ReferenceStructure with_invalid = s;
  for (int extra = 0; extra < 2; ++extra) {
    with_invalid.types.push_back(0);
    with_invalid.positions.insert(with_invalid.positions.end(), {17.0, 4.0 + 3.0 * extra, 17.0});
  }
  StagedBatch batch(model.protocol(), {with_invalid});
  batch.poison_outputs();
  NeighborLists lists = reference_neighbor_lists({s}, model.protocol().cutoff_radial,
                                                 model.protocol().cutoff_angular, 17);
  lists.radial.resize(with_invalid.atom_count());
  lists.angular.resize(with_invalid.atom_count());
  batch.upload_neighbor_lists(model.protocol(), lists);
  const int first_invalid = static_cast<int>(s.atom_count());
  write_device(batch.view().types + first_invalid, std::vector<std::int32_t>{types, -1});

  EXPECT_TRUE(lists.radial[isolated].empty());
  build_descriptor_core_from_positions_on_device(model.protocol(), batch.atom_count(), simulation_box_of(s),
                                                 model.device, batch.workspace(), DescriptorCoreTopology::single_box);
  evaluate_ann_energy_on_device(model.protocol(), batch.atom_count(), model.device, batch.workspace());

  // The valid atoms are exactly those of s, at the same indices.
  report("isolated and coincident atoms",
         compare_with_reference(model, batch, 0, qt::evaluate_reference(model.reference, s), true, "edge atoms"));

  const int dim = model.protocol().descriptor_dim;
  const int sums = (model.protocol().n_max_angular + 1) * model.protocol().body_channels.abc_count();
  const std::vector<float> q = batch.descriptors(dim);
  const std::vector<float> fp = batch.fp(dim);
  const std::vector<float> sum_fxyz = batch.sum_fxyz(sums);
  const std::vector<double> energy = batch.potential();
  for (int k = 0; k < dim; ++k) EXPECT_EQ(q[static_cast<std::size_t>(isolated) * dim + k], 0.0f) << k;
  for (int k = 0; k < sums; ++k) EXPECT_EQ(sum_fxyz[static_cast<std::size_t>(isolated) * sums + k], 0.0f) << k;
  for (int atom = first_invalid; atom < first_invalid + 2; ++atom) {
    for (int k = 0; k < dim; ++k) {
      EXPECT_TRUE(is_float_sentinel(q[static_cast<std::size_t>(atom) * dim + k])) << "atom " << atom;
      EXPECT_TRUE(is_float_sentinel(fp[static_cast<std::size_t>(atom) * dim + k])) << "atom " << atom;
    }
    for (int k = 0; k < sums; ++k) EXPECT_TRUE(is_float_sentinel(sum_fxyz[static_cast<std::size_t>(atom) * sums + k]));
    EXPECT_TRUE(is_double_sentinel(energy[atom])) << "atom " << atom;
  }

  // The coincident pair's cache entry is written (distance 0) although the
  // pair adds nothing to the angular sums.
  const std::vector<int>& row = lists.angular[5];
  const auto slot = std::find(row.begin(), row.end(), twin) - row.begin();
  ASSERT_LT(static_cast<std::size_t>(slot), row.size());
  const std::size_t entry = static_cast<std::size_t>(slot) * batch.capacity() + 5;
  EXPECT_EQ(read_device(batch.view().r12_angular + entry, 1)[0], 0.0f);
  EXPECT_EQ(read_device(batch.view().f12x + entry, 1)[0], 0.0f);
}

}  // namespace
}  // namespace quorvel::cuda_backend::test
