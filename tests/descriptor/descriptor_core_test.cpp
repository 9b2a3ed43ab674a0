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
  // The table holds 80 entries, one per component of orders 1 to 8 (3 + 5 + ... + 17 = 80). Each
  // entry must equal the double reference weight rounded once to float. The first 24 entries cover
  // orders 1 to 4 and must also come back unchanged from low_order_c3b_weight.
  const std::array<double, 80>& weights = qt::reference_angular_weights();
  for (int j = 0; j < 80; ++j) {
    EXPECT_EQ(ah::kC3B[j], static_cast<float>(weights[j])) << "kC3B[" << j << "]";
    if (j < 24) EXPECT_EQ(ah::low_order_c3b_weight(j), ah::kC3B[j]) << "immediate weight " << j;
  }
  // Pins the first weight to a fixed literal, so a change made to both the reference and the table
  // in the same way is still caught.
  EXPECT_FLOAT_EQ(ah::kC3B[0], 0.238732412f);
  // Z_l for orders 5 to 8 is stored as l + 1 rows, one per m from 0 to l. Each row holds l + 1
  // coefficients indexed by power p, so coefficient p of row m sits at m * (l + 1) + p.
  const float* tables[4] = {ah::kZ5, ah::kZ6, ah::kZ7, ah::kZ8};
  for (int l = 5; l <= 8; ++l) {
    for (int m = 0; m <= l; ++m) {
      const std::vector<long long> z = qt::reference_legendre_derivative_polynomial(l, m);
      for (int p = 0; p <= l; ++p) {
        // The reference polynomial may be shorter than l + 1 powers; the table must hold exact
        // zeros in the powers it lacks.
        const double expected = p < static_cast<int>(z.size()) ? static_cast<double>(z[p]) : 0.0;
        EXPECT_EQ(tables[l - 5][m * (l + 1) + p], expected) << "Z_" << l << "^" << m << " power " << p;
      }
    }
  }
}

TEST(AngularHarmonics, ComponentsBasisAndInvariantsMatchTheReference) {
  // The seed is fixed, so every run draws the same 200 directions, radii and sums.
  qt::TestRandom random(11);
  for (int trial = 0; trial < 200; ++trial) {
    std::array<double, 3> u{random.uniform(-1, 1), random.uniform(-1, 1), random.uniform(-1, 1)};
    // The first two trials force the pole and the x axis, where components with a vanishing
    // transverse part must still come out exactly as the reference gives them.
    if (trial == 0) u = {0.0, 0.0, 1.0};
    if (trial == 1) u = {1.0, 0.0, 0.0};
    const double norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    // The drawn vector is normalised because both the reference and the device expansion take a
    // unit direction.
    for (double& c : u) c /= norm;
    // The reference returns all 80 components of orders 1 to 8 in the same order as the device
    // array.
    const std::vector<double> expected = qt::reference_angular_components(8, u);
    float y[80];
    ah::fill_angular_components<8>(static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2]), 8,
                                   y);
    for (int j = 0; j < 80; ++j) {
      // Largest Z_8 coefficient sum is about 3e4: single-precision rounding.
      EXPECT_NEAR(y[j], expected[j], 2e-6 * 32768) << "component " << j << " trial " << trial;
    }
    // The order-4 instantiation fills only the first 24 components. Its coefficients are small, so
    // it is held to a much tighter absolute bound than the order-8 path.
    float low[24];
    ah::fill_angular_components<4>(static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2]), 4,
                                   low);
    for (int j = 0; j < 24; ++j) EXPECT_NEAR(low[j], expected[j], 1e-5) << "component " << j;

    // Random sums in [-3, 3] stand in for one channel's 24 order-1-to-4 expansion sums. The double
    // copy feeds the reference and the float copy feeds the device functions.
    std::array<double, 24> s{};
    float sf[24];
    for (int j = 0; j < 24; ++j) sf[j] = static_cast<float>(s[j] = random.uniform(-3, 3));
    const std::array<double, 6> invariants = qt::reference_higher_body_invariants(s);
    // The six device invariants are listed in the same order as the reference array: q222, q1111,
    // q112, q123, q233, q134.
    const float mine[6] = {ah::q222_descriptor(sf), ah::q1111_descriptor(sf), ah::q112_descriptor(sf),
                           ah::q123_descriptor(sf), ah::q233_descriptor(sf), ah::q134_descriptor(sf)};
    // The bound is relative to the invariant's magnitude, since products of several sums grow
    // quickly.
    for (int c = 0; c < 6; ++c) EXPECT_NEAR(mine[c], invariants[c], 1e-5 * (1 + std::fabs(invariants[c]))) << c;

    // With the cutoff at 5, about one draw in six lands beyond the cutoff, where basis and cutoff
    // must both follow the reference's zero branch.
    const double r = random.uniform(0.0, 6.0);
    const double rc = 5.0;
    const std::vector<double> basis = qt::reference_chebyshev_basis(r, rc, 12);
    float f[13];
    // The device function takes both the cutoff and its reciprocal, so callers precompute the
    // division once.
    ah::fill_basis_functions(static_cast<float>(r), 5.0f, 1.0f / 5.0f, 12, f);
    // T_k has slope k^2 at x = 1: the rounding of x in single precision is
    // amplified by up to k^2 near r = 0.
    for (int k = 0; k <= 12; ++k) EXPECT_NEAR(f[k], basis[k], 1e-6 * (1 + k * k)) << "basis " << k << " at r " << r;
    // The cutoff function must match the reference on both sides of rc to 1e-6.
    EXPECT_NEAR(ah::cutoff_function(static_cast<float>(r), 5.0f, 0.2f), qt::reference_cutoff_function(r, rc), 1e-6);
  }
  // At the cutoff and beyond every basis function is exactly 0; at r = 0 all are 1.
  float f[4];
  // Size 3 means four functions, indices 0 to 3.
  ah::fill_basis_functions(5.0f, 5.0f, 0.2f, 3, f);
  for (float v : f) EXPECT_EQ(v, 0.0f);
  ah::fill_basis_functions(0.0f, 5.0f, 0.2f, 3, f);
  for (float v : f) EXPECT_EQ(v, 1.0f);
}

TEST(AngularHarmonics, PairDisplacementIsTheNearestImageInSinglePrecision) {
  // A simple cubic cell of edge 7 under a non-symmetric deformation gives a triclinic box, so the
  // minimum-image step must handle off-diagonal box terms.
  const qt::ReferenceStructure cell = qt::deformed(
      qt::make_crystal({qt::CrystalLattice::simple_cubic, 7.0, {1, 1, 1}, {0}, 0.0, 1}),
      {1.0, 0.3, -0.2, 0.1, 1.1, 0.25, -0.15, 0.05, 0.9});
  const SimulationBox box = simulation_box_of(cell);
  // The open copy has the same box matrix, so the only difference from box is the periodicity
  // flags.
  SimulationBox open = box;
  open.pbc_flags[0] = open.pbc_flags[1] = open.pbc_flags[2] = 0;
  qt::TestRandom random(3);
  for (int trial = 0; trial < 100; ++trial) {
    // Atom 1 sits a short displacement d plus a lattice translation away
    // from atom 0; positions are structure-of-arrays with stride 3.
    const std::array<double, 3> d{random.uniform(-2, 2), random.uniform(-2, 2), random.uniform(-2, 2)};
    // The lattice translation mixes integer multiples of all three box vectors, so the
    // displacement must fold back through all of them.
    const int n[3] = {random.below(5) - 2, random.below(5) - 2, random.below(5) - 2};
    double positions[9] = {};
    for (int c = 0; c < 3; ++c) {
      // positions[3 * c + a] is component c of atom a; atom 0 takes offset 0 and atom 1 offset 1.
      positions[3 * c] = random.uniform(-5, 5);
      positions[3 * c + 1] = positions[3 * c] + d[c];
      // box is row-major, so box[3 * c + k] is component c of lattice vector k, the k-th column.
      for (int k = 0; k < 3; ++k) positions[3 * c + 1] += n[k] * cell.box[3 * c + k];
    }
    float dx, dy, dz;
    // The call passes a stride of 3 and atom indices 0 and 1; the single-precision result must
    // recover the short displacement d.
    ah::pair_displacement(positions, 3, 0, 1, box, dx, dy, dz);
    EXPECT_NEAR(dx, d[0], 1e-6);
    EXPECT_NEAR(dy, d[1], 1e-6);
    EXPECT_NEAR(dz, d[2], 1e-6);
    // With every flag 0 the plain difference is kept.
    ah::pair_displacement(positions, 3, 0, 1, open, dx, dy, dz);
    // With no periodic direction the device result is the double difference rounded to float, bit
    // for bit.
    EXPECT_EQ(dx, static_cast<float>(positions[1] - positions[0]));
    EXPECT_EQ(dz, static_cast<float>(positions[7] - positions[6]));
  }
}

// ---------------------------------------------------------------------------
// Stage against the reference

// A jittered fcc alloy, 108 atoms, 10.8 A thick: at least twice every
// cutoff of the synthetic models used here.
qt::ReferenceStructure alloy(int num_types, std::uint64_t seed) {
  // An fcc lattice constant of 3.6 with 3 x 3 x 3 cells gives 4 * 27 = 108 atoms. The 0.15 value
  // gives the jitter, and the seed makes it reproducible.
  qt::ReferenceStructure s = qt::make_crystal({qt::CrystalLattice::fcc, 3.6, {3, 3, 3}, {0}, 0.15, seed});
  // The seed is offset by one, so the type draw is independent of the jitter draw yet still
  // reproducible.
  qt::randomize_types(s, num_types, seed + 1);
  return s;
}

// One parameterised case: a name used as the test suffix, the largest angular order, the six
// higher-body flags, the highest angular channel index, the number of types and the model variant.
struct DescriptorCase {
  std::string name;
  // 0 gives a radial-only model with no angular descriptors.
  int l_max;
  std::array<int, 6> higher_body;  // q222, q1111, q112, q123, q233, q134
  // Channels run from 0 to n_max_angular, so 0 means a single angular channel.
  int n_max_angular;
  // At most 3 types, since spec_of takes element names from a three-entry list.
  int num_types;
  std::string variant = "nep4";
};

std::ostream& operator<<(std::ostream& out, const DescriptorCase& c) { return out << c.name; }

// Builds the synthetic model for a case, holding the radial shape fixed: 5 channels, radial basis
// size 7, angular basis size 5 and 6 hidden neurons.
qt::SyntheticModelSpec spec_of(const DescriptorCase& c) {
  qt::SyntheticModelSpec spec;
  spec.variant = c.variant;
  const std::vector<std::string> elements{"Si", "O", "Ge"};
  // The first num_types of Si, O and Ge; a value above 3 would run past the list's end.
  spec.elements.assign(elements.begin(), elements.begin() + c.num_types);
  spec.l_max = c.l_max;
  spec.higher_body = c.higher_body;
  spec.n_max_radial = 4;
  spec.n_max_angular = c.n_max_angular;
  spec.basis_size_radial = 7;
  spec.basis_size_angular = 5;
  spec.hidden_neurons = 6;
  // The seed folds in the order, channel count and every flag in base 3. For all_flags_order4 the
  // start is 100 + 28 + 4 = 132, and six flags of 1 then give 397, 1192, 3577, 10732, 32197 and
  // 96592.
  spec.seed = 100 + c.l_max * 7 + c.n_max_angular;
  for (int f : c.higher_body) spec.seed = spec.seed * 3 + f;
  return spec;
}

void report(const std::string& name, const OracleDeviations& d) {
  // Prints the worst absolute deviation of descriptors, energy and fp, each with its ratio to the
  // allowed tolerance, so headroom shows up in the log even when a test passes.
  std::cout << "[ deviation ] " << name << ": descriptor " << d.descriptor.absolute << " (" << d.descriptor.ratio
            << " of tolerance), energy " << d.energy.absolute << " eV (" << d.energy.ratio << "), fp "
            << d.fp.absolute << " (" << d.fp.ratio << ")\n";
}

// Combines the device staging fixture with a DescriptorCase parameter for the three suites below.
class DescriptorAgainstReference : public DeviceStageTest, public ::testing::WithParamInterface<DescriptorCase> {};

// Descriptors and network on one staged alloy (single box), first with
// shuffled host lists (types interleave in every list), then with the
// cell-list builder's lists, each compared with the reference.
TEST_P(DescriptorAgainstReference, DescriptorsEnergiesAndDerivatives) {
  // Each case stages one alloy, runs descriptor core and network twice (shuffled host lists, then
  // device-built lists) and compares every output with the reference.
  const DescriptorCase& c = GetParam();
  const TestModel model(qt::write_synthetic_model(spec_of(c), c.name));
  const ModelProtocol& p = model.protocol();
  // The structure's seed depends on the order, so different order cases also see different alloys.
  const qt::ReferenceStructure s = alloy(c.num_types, 7 + c.l_max);
  // The reference is evaluated once and reused for both list sources, since the structure does not
  // change between them.
  const qt::ReferenceResult expected = qt::evaluate_reference(model.reference, s);
  StagedBatch batch(p, {s});
  for (const bool builder : {false, true}) {
    // Poisoning before each pass means a value left over from the first pass cannot satisfy the
    // second comparison.
    batch.poison_outputs();
    if (builder) {
      batch.build_neighbor_lists_on_device(p);
    } else {
      // The seed shuffles each host list, so neighbour types interleave instead of arriving
      // grouped by type.
      batch.upload_neighbor_lists(p, reference_neighbor_lists({s}, p.cutoff_radial, p.cutoff_angular, 99));
    }
    // The single-box topology takes the one box given here for every atom.
    build_descriptor_core_from_positions_on_device(p, batch.atom_count(), simulation_box_of(s), model.device,
                                                   batch.workspace(), DescriptorCoreTopology::single_box);
    evaluate_ann_energy_on_device(p, batch.atom_count(), model.device, batch.workspace());
    const std::string label = c.name + (builder ? " (builder lists)" : " (shuffled host lists)");
    // The final true is passed because the energy stage ran; the tests below that skip it pass
    // false.
    report(label, compare_with_reference(model, batch, 0, expected, true, label));
  }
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

// Each single-flag case uses the smallest order its invariant needs (2 for q222 and q112, 1 for
// q1111, 3 for q123 and q233, 4 for q134), plus two cases with every flag set.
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

// The cases cover a single-type model and the nep5 variant, once with higher-body channels and
// once at order 6 with two channels.
INSTANTIATE_TEST_SUITE_P(
    ModelShapes, DescriptorAgainstReference,
    ::testing::Values(DescriptorCase{"single_type", 4, {1, 0, 0, 0, 0, 0}, 3, 1},
                      DescriptorCase{"nep5_per_type_bias", 4, {1, 1, 0, 0, 0, 0}, 3, 3, "nep5"},
                      DescriptorCase{"nep5_order6", 6, {0, 0, 0, 0, 0, 0}, 1, 2, "nep5"}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

// A model used by several tests below: three types, order 4 with q222 and
// q1111, four angular channels.
std::string common_model_path() {
  // Being a static local, the model file is written once on the first call and then shared by
  // every test that uses it.
  static const std::string path = qt::write_synthetic_model(
      spec_of(DescriptorCase{"common", 4, {1, 1, 0, 0, 0, 0}, 3, 3}), "descriptor_common");
  return path;
}

using DescriptorStage = DeviceStageTest;

TEST_F(DescriptorStage, BatchedTopologyUsesEachStructuresBox) {
  // Three structures with different triclinic boxes and atom counts, in a
  // workspace wider than the batch; lists in the reference's order.
  const TestModel model(common_model_path());
  // The test reads the type count from the model rather than assuming 3, so alloy() draws only
  // valid types.
  const int types = model.protocol().num_types;
  std::vector<qt::ReferenceStructure> structures;
  structures.push_back(alloy(types, 31));
  // The second alloy has a sheared, non-cubic box, so reusing the first structure's box would give
  // wrong displacements.
  structures.push_back(qt::deformed(alloy(types, 32), {1.05, 0.12, 0.0, -0.04, 0.97, 0.08, 0.02, 0.0, 1.1}));
  // A bcc cell of 4 x 4 x 4 has 128 atoms. The batch totals 108 + 108 + 128 = 344 atoms, under the
  // capacity of 400 requested below.
  qt::ReferenceStructure b2 = qt::make_crystal({qt::CrystalLattice::bcc, 2.9, {4, 4, 4}, {0, 2}, 0.1, 33});
  // Rotating the bcc cell makes its box a general rotated matrix with no zero entries off the
  // diagonal.
  structures.push_back(qt::deformed(b2, qt::rotation_matrix({1.0, 2.0, 0.5}, 0.7)));

  // A capacity of 400 is wider than the batch, so slot-major arrays are strided by 400 and not by
  // the atom count.
  StagedBatch batch(model.protocol(), structures, 400);
  std::vector<qt::ReferenceResult> expected;
  for (const qt::ReferenceStructure& s : structures) expected.push_back(qt::evaluate_reference(model.reference, s));
  for (const bool builder : {false, true}) {
    batch.poison_outputs();
    if (builder) {
      batch.build_neighbor_lists_on_device(model.protocol());
    } else {
      // No shuffle seed is given here, so the lists keep the reference's neighbour order.
      batch.upload_neighbor_lists(model.protocol(),
                                  reference_neighbor_lists(structures, model.protocol().cutoff_radial,
                                                           model.protocol().cutoff_angular));
    }
    // The box argument is default-constructed. Matching the reference for all three structures
    // shows the batched topology takes each atom's box from the workspace.
    build_descriptor_core_from_positions_on_device(model.protocol(), batch.atom_count(), SimulationBox{},
                                                   model.device, batch.workspace(), DescriptorCoreTopology::batched);
    evaluate_ann_energy_on_device(model.protocol(), batch.atom_count(), model.device, batch.workspace());
    // Every structure is compared against its own reference result.
    for (std::size_t s = 0; s < structures.size(); ++s) {
      const std::string label =
          "batched structure " + std::to_string(s) + (builder ? " (builder lists)" : " (host lists)");
      report(label, compare_with_reference(model, batch, s, expected[s], true, label));
    }
  }
}

TEST_F(DescriptorStage, SingleBoxTopologyOfEachStructureAlone) {
  // The test runs one sheared alloy through the single-box topology in a workspace of capacity
  // 150.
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
  // The box is replaced after the crystal is built, so the reference sees the same 60 A cube that
  // the lists are built in.
  cluster.box = {60.0, 0.0, 0.0, 0.0, 60.0, 0.0, 0.0, 0.0, 60.0};
  StagedBatch batch(model.protocol(), {cluster});
  batch.upload_neighbor_lists(model.protocol(), reference_neighbor_lists({cluster}, model.protocol().cutoff_radial,
                                                                         model.protocol().cutoff_angular, 3));
  // The identity box has every flag 0, so no image folding is applied to the cluster's
  // displacements.
  build_descriptor_core_from_positions_on_device(model.protocol(), batch.atom_count(), identity_simulation_box(),
                                                 model.device, batch.workspace(), DescriptorCoreTopology::single_box);
  // No energy stage runs here, so only the descriptor outputs are compared.
  compare_with_reference(model, batch, 0, qt::evaluate_reference(model.reference, cluster), false, "open box");
}

TEST_F(DescriptorStage, IsolatedCoincidentAndInvalidTypeAtoms) {
  // A cluster in a 24 A box, an atom far from everything (no neighbours), an
  // atom on top of another (distance 0: counted radially, skipped angularly)
  // and two atoms of invalid type that nobody lists.
  const TestModel model(common_model_path());
  const int types = model.protocol().num_types;
  // 32 atoms; after the shift below, their coordinates lie roughly between 2 and 9.5.
  qt::ReferenceStructure s = qt::make_crystal({qt::CrystalLattice::fcc, 3.6, {2, 2, 2}, {0}, 0.2, 61});
  qt::randomize_types(s, types, 62);
  // Shifting by 2 keeps the cluster away from the box faces, so no image of it wraps into another.
  for (double& x : s.positions) x += 2.0;
  s.box = {24.0, 0.0, 0.0, 0.0, 24.0, 0.0, 0.0, 0.0, 24.0};
  // The isolated atom takes index 32, the first index after the cluster.
  const int isolated = static_cast<int>(s.atom_count());
  s.types.push_back(1);
  s.positions.insert(s.positions.end(), {17.0, 17.0, 17.0});
  // The twin takes index 33, with type 2, at atom 5's exact position.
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
  // Lists are built from s, so no row names index 34 or 35.
  NeighborLists lists = reference_neighbor_lists({s}, model.protocol().cutoff_radial,
                                                 model.protocol().cutoff_angular, 17);
  // The atoms of invalid type have lists of their own, but nobody lists them.
  lists.radial.resize(with_invalid.atom_count(), {0, 1});
  lists.angular.resize(with_invalid.atom_count(), {0, 1});
  batch.upload_neighbor_lists(model.protocol(), lists);
  const int first_invalid = static_cast<int>(s.atom_count());
  // The two extra types become num_types (one past the last valid type) and -1, covering both
  // out-of-range sides.
  write_device(batch.view().types + first_invalid, std::vector<std::int32_t>{types, -1});

  // Guards the premise: if the isolated atom had neighbours, the zero checks below would test
  // nothing.
  EXPECT_TRUE(lists.radial[isolated].empty());
  build_descriptor_core_from_positions_on_device(model.protocol(), batch.atom_count(), simulation_box_of(s),
                                                 model.device, batch.workspace(), DescriptorCoreTopology::single_box);
  evaluate_ann_energy_on_device(model.protocol(), batch.atom_count(), model.device, batch.workspace());

  // The valid atoms are exactly those of s, at the same indices.
  report("isolated and coincident atoms",
         compare_with_reference(model, batch, 0, qt::evaluate_reference(model.reference, s), true, "edge atoms"));

  const int dim = model.protocol().descriptor_dim;
  // sum_fxyz holds one sum per angular channel and component for each atom.
  const int sums = (model.protocol().n_max_angular + 1) * model.protocol().body_channels.abc_count();
  const std::vector<float> q = batch.descriptors(dim);
  const std::vector<float> fp = batch.fp(dim);
  const std::vector<float> sum_fxyz = batch.sum_fxyz(sums);
  const std::vector<double> energy = batch.potential();
  // An atom with no neighbours gets real zeros in its descriptors and sums, not left-over poison.
  for (int k = 0; k < dim; ++k) EXPECT_EQ(q[static_cast<std::size_t>(isolated) * dim + k], 0.0f) << k;
  for (int k = 0; k < sums; ++k) EXPECT_EQ(sum_fxyz[static_cast<std::size_t>(isolated) * sums + k], 0.0f) << k;
  for (int atom = first_invalid; atom < first_invalid + 2; ++atom) {
    for (int k = 0; k < dim; ++k) {
      // Atoms of invalid type must leave every output untouched: descriptors, fp, sums, energy,
      // and the first two slots of the angular caches.
      EXPECT_TRUE(is_float_sentinel(q[static_cast<std::size_t>(atom) * dim + k])) << "atom " << atom;
      EXPECT_TRUE(is_float_sentinel(fp[static_cast<std::size_t>(atom) * dim + k])) << "atom " << atom;
    }
    for (int k = 0; k < sums; ++k) EXPECT_TRUE(is_float_sentinel(sum_fxyz[static_cast<std::size_t>(atom) * sums + k]));
    EXPECT_TRUE(is_double_sentinel(energy[atom])) << "atom " << atom;
    for (std::size_t slot = 0; slot < 2; ++slot) {
      // The caches are slot-major: entry slot * capacity + atom.
      const std::size_t entry = slot * batch.capacity() + atom;
      EXPECT_TRUE(is_float_sentinel(read_device(batch.view().r12_angular + entry, 1)[0])) << "atom " << atom;
      EXPECT_TRUE(is_float_sentinel(read_device(batch.view().f12y + entry, 1)[0])) << "atom " << atom;
    }
  }

  // The coincident pair's cache entry is written (distance 0) although the
  // pair adds nothing to the angular sums.
  const std::vector<int>& row = lists.angular[5];
  const auto slot = std::find(row.begin(), row.end(), twin) - row.begin();
  ASSERT_LT(static_cast<std::size_t>(slot), row.size());
  const std::size_t entry = static_cast<std::size_t>(slot) * batch.capacity() + 5;
  // The coincident pair's slot holds distance 0 and a zero displacement, not the poison sentinel.
  EXPECT_EQ(read_device(batch.view().r12_angular + entry, 1)[0], 0.0f);
  EXPECT_EQ(read_device(batch.view().f12x + entry, 1)[0], 0.0f);
}

TEST_F(DescriptorStage, AngularCachesHoldPairGeometryAndExpansionSums) {
  const TestModel model(common_model_path());
  const ModelProtocol& p = model.protocol();
  const qt::ReferenceStructure s =
      qt::deformed(alloy(p.num_types, 71), {1.03, 0.1, 0.0, 0.0, 0.96, -0.07, 0.05, 0.0, 1.0});
  // The capacity of 120 makes the cache stride differ from the 108 atoms.
  StagedBatch batch(p, {s}, 120);
  // The seed 23 shuffles the lists; the slots read below follow this shuffled order.
  const NeighborLists lists = reference_neighbor_lists({s}, p.cutoff_radial, p.cutoff_angular, 23);
  batch.upload_neighbor_lists(p, lists);
  // Three passes over the angular list (four channels, blocks of three):
  // the caches written by the first must serve the second.
  build_descriptor_core_from_positions_on_device(p, batch.atom_count(), simulation_box_of(s), model.device,
                                                 batch.workspace(), DescriptorCoreTopology::single_box);

  const std::size_t cap = batch.capacity();
  const int abc = p.body_channels.abc_count();
  const int channels = p.n_max_angular + 1;
  const std::vector<float> sums = batch.sum_fxyz(channels * abc);
  const std::vector<float> q = batch.descriptors(p.descriptor_dim);
  // Each cache is read in full: angular_neighbor_capacity slots of cap entries.
  const std::vector<float> r12 = read_device(batch.view().r12_angular, p.angular_neighbor_capacity * cap);
  const std::vector<float> fx = read_device(batch.view().f12x, p.angular_neighbor_capacity * cap);
  const std::vector<float> fy = read_device(batch.view().f12y, p.angular_neighbor_capacity * cap);
  const std::vector<float> fz = read_device(batch.view().f12z, p.angular_neighbor_capacity * cap);
  const std::array<double, 80>& weights = qt::reference_angular_weights();
  WorstDeviation sum_deviation;
  WorstDeviation rebuilt_deviation;
  for (int i = 0; i < batch.atom_count(); ++i) {
    std::vector<double> expected(static_cast<std::size_t>(channels) * abc, 0.0);
    // The reference neighbours within the angular cutoff must match the uploaded row one for one
    // in count.
    const std::vector<qt::ReferenceNeighbor> around = qt::reference_neighbors(s, i, p.cutoff_angular);
    ASSERT_EQ(around.size(), lists.angular[i].size());
    for (std::size_t slot = 0; slot < lists.angular[i].size(); ++slot) {
      const int j = lists.angular[i][slot];
      // Each listed neighbour is looked up by index in the reference set, since the uploaded row
      // is shuffled.
      const auto found = std::find_if(around.begin(), around.end(),
                                      [j](const qt::ReferenceNeighbor& n) { return n.index == j; });
      ASSERT_NE(found, around.end());
      const std::size_t entry = slot * cap + i;
      EXPECT_NEAR(fx[entry], found->displacement[0], 1e-6);
      EXPECT_NEAR(fy[entry], found->displacement[1], 1e-6);
      EXPECT_NEAR(fz[entry], found->displacement[2], 1e-6);
      // The cached distance and displacement are checked against the reference in absolute terms,
      // to 1e-6.
      EXPECT_NEAR(r12[entry], found->distance, 1e-6);
      const std::array<double, 3> unit{found->displacement[0] / found->distance,
                                       found->displacement[1] / found->distance,
                                       found->displacement[2] / found->distance};
      // The unit vector is expanded only to the model's order, giving the components that sum_fxyz
      // stores.
      const std::vector<double> y = qt::reference_angular_components(p.body_channels.l_max_3body, unit);
      for (int n = 0; n < channels; ++n) {
        // The radial function for channel n depends on the pair's types and distance; its product
        // with each component accumulates into the expected sum.
        const double g = qt::reference_angular_function(model.reference, s.types[i], s.types[j], n, found->distance);
        for (int c = 0; c < abc; ++c) expected[n * abc + c] += g * y[c];
      }
    }
    for (int n = 0; n < channels; ++n) {
      // sum_fxyz is atom-major, then channel, then component: atom i, channel n starts at (i *
      // channels + n) * abc.
      const float* stage = &sums[static_cast<std::size_t>(i) * channels * abc + n * abc];
      for (int c = 0; c < abc; ++c) {
        sum_deviation.add(stage[c], expected[n * abc + c], kDescriptorTolerance);
        EXPECT_TRUE(kDescriptorTolerance.accepts(stage[c], expected[n * abc + c]))
            << "sum_fxyz atom " << i << " channel " << n << " component " << c;
      }
      // The stored sums are the ones the descriptors were built from.
      for (int l = 1; l <= p.body_channels.l_max_3body; ++l) {
        double rebuilt = 0.0;
        for (int m = 0; m <= 2 * l; ++m) {
          // Order l occupies 2l + 1 components starting at l * l - 1: l = 1 uses 0 to 2, l = 2
          // uses 3 to 7, and l = 3 uses 8 to 14.
          const int c = l * l - 1 + m;
          // The m = 0 term counts once and every other term twice, each scaled by its weight.
          rebuilt += (m == 0 ? 1.0 : 2.0) * weights[c] * stage[c] * stage[c];
        }
        // Angular descriptors follow the n_max_radial + 1 radial ones, grouped by order and then
        // channel. With 5 radial and 4 angular channels, order 2 channel 1 is index 5 + 4 + 1 =
        // 10.
        const float descriptor = q[static_cast<std::size_t>(i) * p.descriptor_dim + p.n_max_radial + 1 +
                                   (l - 1) * channels + n];
        rebuilt_deviation.add(descriptor, rebuilt, kDescriptorTolerance);
        EXPECT_TRUE(kDescriptorTolerance.accepts(descriptor, rebuilt)) << "atom " << i << " order " << l;
      }
    }
  }
  // The printout reports headroom for both the sums and the rebuilt descriptors.
  std::cout << "[ deviation ] sum_fxyz " << sum_deviation.absolute << " (" << sum_deviation.ratio
            << " of tolerance); descriptors rebuilt from sum_fxyz " << rebuilt_deviation.absolute << "\n";
}

// A valid configuration of the stage that one test case then breaks.
struct StageSetup {
  ModelProtocol protocol;
  // 16 atoms fit the 32-atom workspace built in the test, so only the edited field can cause a
  // refusal.
  int atom_count = 16;
  // single_box is the default, so batch-only arrays are required only in the cases that switch the
  // topology.
  DescriptorCoreTopology topology = DescriptorCoreTopology::single_box;
  const char* dropped_array = nullptr;  // left out of the workspace plan
  bool empty_coefficients = false;      // model without type-pair-major coefficients
};

// A case carries a name, an edit that breaks exactly one input and the exact error text expected.
struct CheckCase {
  std::string name;
  // Applied to a StageSetup that is valid until this edit runs.
  std::function<void(StageSetup&)> breakage;
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const CheckCase& c) { return out << c.name; }

class DescriptorStageChecks : public DeviceStageTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(DescriptorStageChecks, RefusesBeforeAnyWork) {
  const TestModel model(common_model_path());
  // The protocol is copied, so each edit changes only this test's setup.
  StageSetup setup{model.protocol()};
  GetParam().breakage(setup);
  // The workspace plan is sized for 32 atoms; beyond_capacity relies on this count.
  WorkspacePlan plan = make_internal_neighbor_workspace_plan(model.protocol(), 32, 1, false);
  if (setup.dropped_array != nullptr) {
    // Exactly one array must vanish, so a misspelled name fails the test instead of checking
    // nothing.
    const auto before = plan.arrays.size();
    plan.arrays.erase(std::remove_if(plan.arrays.begin(), plan.arrays.end(),
                                     [&](const DeviceArrayPlan& a) { return a.name == setup.dropped_array; }),
                      plan.arrays.end());
    ASSERT_EQ(plan.arrays.size(), before - 1) << setup.dropped_array;
  }
  DeviceWorkspace workspace(plan);
  HostModelParameters host = model.host;
  // Clearing the coefficients on a copy leaves the shared model intact for later tests.
  if (setup.empty_coefficients) host.type_pair_major_coefficients.clear();
  const DeviceModel device(host);
  // The launch counter is read before the call; an unchanged count afterwards shows the check ran
  // before any kernel.
  const std::uint64_t launches = cpu_device::testing::launches();
  try {
    build_descriptor_core_from_positions_on_device(setup.protocol, setup.atom_count, identity_simulation_box(), device,
                                                   workspace, setup.topology);
    // Reached only if the call returns normally.
    ADD_FAILURE() << "no error; expected \"" << GetParam().message << "\"";
  } catch (const std::runtime_error& e) {
    // The exact message is compared, so the case also shows which check fired first.
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
  EXPECT_EQ(cpu_device::testing::launches(), launches) << "a refused call launched work";
}

// Every comparison with NaN is false, so the positive-cutoff checks must reject it as well as
// zero.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Protocol, DescriptorStageChecks,
    ::testing::Values(
        CheckCase{"negative_atoms", [](StageSetup& s) { s.atom_count = -1; }, "atom_count must be non-negative"},
        CheckCase{"no_types", [](StageSetup& s) { s.protocol.num_types = 0; }, "num_types must be positive"},
        CheckCase{"no_descriptors", [](StageSetup& s) { s.protocol.descriptor_dim = 0; },
                  "descriptor_dim must be positive"},
        CheckCase{"n_max_radial", [](StageSetup& s) { s.protocol.n_max_radial = -1; },
                  "n_max_radial must be non-negative"},
        CheckCase{"radial_basis", [](StageSetup& s) { s.protocol.basis_size_radial = -1; },
                  "radial basis size must be non-negative"},
        CheckCase{"radial_cutoff_zero", [](StageSetup& s) { s.protocol.cutoff_radial = 0.0; },
                  "radial cutoff must be positive"},
        CheckCase{"radial_cutoff_nan", [](StageSetup& s) { s.protocol.cutoff_radial = kNaN; },
                  "radial cutoff must be positive"},
        CheckCase{"radial_capacity", [](StageSetup& s) { s.protocol.radial_neighbor_capacity = 0; },
                  "radial neighbor capacity must be positive"},
        CheckCase{"n_max_angular", [](StageSetup& s) { s.protocol.n_max_angular = -1; },
                  "n_max_angular must be non-negative"},
        CheckCase{"angular_basis", [](StageSetup& s) { s.protocol.basis_size_angular = -1; },
                  "angular basis size must be non-negative"},
        CheckCase{"angular_cutoff_nan", [](StageSetup& s) { s.protocol.cutoff_angular = kNaN; },
                  "angular cutoff must be positive"},
        CheckCase{"angular_capacity", [](StageSetup& s) { s.protocol.angular_neighbor_capacity = 0; },
                  "angular neighbor capacity must be positive"},
        CheckCase{"order9", [](StageSetup& s) { s.protocol.body_channels.l_max_3body = 9; },
                  "angular descriptor kernel supports l_max_3body <= 8"},
        CheckCase{"beyond_capacity", [](StageSetup& s) { s.atom_count = 33; },
                  "atom_count exceeds workspace atom capacity"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// Array cases: each removes one required array or model buffer. Batch-only arrays are removed
// under the batched topology, which is the only one that needs them.
INSTANTIATE_TEST_SUITE_P(
    Arrays, DescriptorStageChecks,
    ::testing::Values(
        CheckCase{"no_coefficients", [](StageSetup& s) { s.empty_coefficients = true; },
                  "model missing type-pair-major descriptor coefficients"},
        CheckCase{"short_coefficients", [](StageSetup& s) { s.protocol.structural_coefficient_count += 1; },
                  "model type-pair-major descriptor coefficient buffer is too small"},
        CheckCase{"types", [](StageSetup& s) { s.dropped_array = "types"; }, "workspace missing atom types"},
        CheckCase{"positions", [](StageSetup& s) { s.dropped_array = "positions_soa3"; },
                  "workspace missing positions"},
        CheckCase{"nn_radial", [](StageSetup& s) { s.dropped_array = "nn_radial"; },
                  "workspace missing radial counts"},
        CheckCase{"nl_radial", [](StageSetup& s) { s.dropped_array = "nl_radial_slot_major"; },
                  "workspace missing radial neighbor list"},
        CheckCase{"nn_angular", [](StageSetup& s) { s.dropped_array = "nn_angular"; },
                  "workspace missing angular counts"},
        CheckCase{"nl_angular", [](StageSetup& s) { s.dropped_array = "nl_angular_slot_major"; },
                  "workspace missing angular neighbor list"},
        CheckCase{"r12", [](StageSetup& s) { s.dropped_array = "r12_angular"; },
                  "workspace missing angular distance cache"},
        CheckCase{"f12x", [](StageSetup& s) { s.dropped_array = "f12x"; }, "workspace missing angular pair geometry"},
        CheckCase{"f12y", [](StageSetup& s) { s.dropped_array = "f12y"; }, "workspace missing angular pair geometry"},
        CheckCase{"f12z", [](StageSetup& s) { s.dropped_array = "f12z"; }, "workspace missing angular pair geometry"},
        CheckCase{"sum_fxyz", [](StageSetup& s) { s.dropped_array = "sum_fxyz"; },
                  "workspace missing sum_fxyz cache"},
        CheckCase{"atom_to_structure",
                  [](StageSetup& s) {
                    // atom_to_structure is required only when the topology is batched.
                    s.dropped_array = "atom_to_structure";
                    s.topology = DescriptorCoreTopology::batched;
                  },
                  "workspace missing atom_to_structure"},
        CheckCase{"boxes",
                  [](StageSetup& s) {
                    s.dropped_array = "boxes_row_major9";
                    s.topology = DescriptorCoreTopology::batched;
                  },
                  "workspace missing boxes"},
        CheckCase{"inverses",
                  [](StageSetup& s) {
                    s.dropped_array = "box_inverse_row_major9";
                    s.topology = DescriptorCoreTopology::batched;
                  },
                  "workspace missing box inverses"},
        CheckCase{"pbc",
                  [](StageSetup& s) {
                    s.dropped_array = "pbc_flags3";
                    s.topology = DescriptorCoreTopology::batched;
                  },
                  "workspace missing PBC flags"},
        CheckCase{"descriptors", [](StageSetup& s) { s.dropped_array = "descriptors"; },
                  "workspace missing descriptor cache"},
        // Earlier checks win: a bad protocol before a missing array.
        CheckCase{"protocol_before_arrays",
                  [](StageSetup& s) {
                    // Two inputs are broken at once; the expected message comes from the protocol
                    // check.
                    s.dropped_array = "types";
                    s.protocol.cutoff_angular = -1.0;
                  },
                  "angular cutoff must be positive"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST_F(DescriptorStage, ArraysAModelDoesNotUseNeedNotExist) {
  // A radial-only model with nonsense angular settings runs on a workspace
  // without angular arrays; the single-box topology needs no batch arrays.
  DescriptorCase radial{"radial_plain", 0, {0, 0, 0, 0, 0, 0}, 0, 2};
  const TestModel model(qt::write_synthetic_model(spec_of(radial), "radial_plain"));
  ModelProtocol p = model.protocol();
  // Guards the premise that the model has no angular channel.
  ASSERT_EQ(p.body_channels.channel_count(), 0);
  // Each of these values would be refused for a model with angular channels.
  p.n_max_angular = -1;
  p.cutoff_angular = kNaN;
  p.angular_neighbor_capacity = 0;
  const qt::ReferenceStructure s = alloy(2, 81);
  // The batch is staged with the model's own protocol, so the workspace holds no angular arrays,
  // as the null checks below confirm.
  StagedBatch batch(model.protocol(), {s});
  EXPECT_EQ(batch.view().sum_fxyz, nullptr);
  EXPECT_EQ(batch.view().f12x, nullptr);
  // The lists use the model's angular cutoff, since p's is NaN.
  batch.upload_neighbor_lists(model.protocol(),
                              reference_neighbor_lists({s}, p.cutoff_radial, model.protocol().cutoff_angular, 4));
  // The call receives the broken p and must neither throw nor touch the missing arrays.
  build_descriptor_core_from_positions_on_device(p, batch.atom_count(), simulation_box_of(s), model.device,
                                                 batch.workspace(), DescriptorCoreTopology::single_box);
  // No energy stage runs here, so only the descriptor outputs are compared.
  compare_with_reference(model, batch, 0, qt::evaluate_reference(model.reference, s), false, "radial only");
}

TEST_F(DescriptorStage, NoAtomsLaunchNothingButReportPendingErrors) {
  const TestModel model(common_model_path());
  // The workspace holds 8 atoms and is never filled; with 0 atoms nothing in it is read.
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(model.protocol(), 8, 1, false));
  const std::uint64_t launches = cpu_device::testing::launches();
  // Zero atoms under the batched topology must return without a launch.
  build_descriptor_core_from_positions_on_device(model.protocol(), 0, identity_simulation_box(), model.device,
                                                 workspace, DescriptorCoreTopology::batched);
  EXPECT_EQ(cpu_device::testing::launches(), launches);

  // An error left by earlier work is reported by the launch check.
  EXPECT_EQ(cudaSetDevice(99), cudaErrorInvalidDevice);
  try {
    // Even with zero atoms the call checks for a pending error and reports it with the launch-step
    // prefix.
    build_descriptor_core_from_positions_on_device(model.protocol(), 0, identity_simulation_box(), model.device,
                                                   workspace, DescriptorCoreTopology::single_box);
    ADD_FAILURE() << "pending error not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("build descriptor core kernel launch failed: ") + cudaGetErrorString(cudaErrorInvalidDevice));
  }
  // Reporting consumes the error, so nothing is left pending for the next test.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// The model of `narrow` with basis_size_radial raised to `basis_size`: the
// added radial coefficients are 0, so the descriptors must not change.
HostModelParameters widen_radial_basis(const HostModelParameters& narrow, int basis_size) {
  // Coefficients are laid out with the radial block first: pairs * channels rows of
  // basis_size_radial + 1 entries. Everything after it is copied unchanged.
  HostModelParameters wide = narrow;
  ModelProtocol& p = wide.protocol;
  // With 3 types there are 9 pairs; 5 channels and a basis of 8 give an old radial block of 360
  // coefficients.
  const std::size_t pairs = static_cast<std::size_t>(p.num_types) * p.num_types;
  const std::size_t channels = p.n_max_radial + 1;
  const std::size_t old_basis = p.basis_size_radial + 1;
  const std::size_t new_basis = basis_size + 1;
  const std::size_t old_radial = pairs * channels * old_basis;
  std::vector<float> coefficients(pairs * channels * new_basis, 0.0f);
  // Each row keeps its old coefficients at the front and gets zeros in the new tail.
  for (std::size_t row = 0; row < pairs * channels; ++row) {
    for (std::size_t k = 0; k < old_basis; ++k) {
      coefficients[row * new_basis + k] = narrow.type_pair_major_coefficients[row * old_basis + k];
    }
  }
  coefficients.insert(coefficients.end(), narrow.type_pair_major_coefficients.begin() + old_radial,
                      narrow.type_pair_major_coefficients.end());
  wide.type_pair_major_coefficients = coefficients;
  p.basis_size_radial = basis_size;
  // The declared count is updated to match, since the stage checks the buffer against it.
  p.structural_coefficient_count = coefficients.size();
  return wide;
}

TEST_F(DescriptorStage, WideRadialBasisShrinksTheBlockToTheDeviceLimit) {
  // 128 threads fit 48 KiB up to 96 basis functions. Beyond, the block is the
  // widest of 32, 16, ... that fits the opt-in limit (101376 bytes here),
  // with the kernel's shared-memory attribute raised above 48 KiB.
  const TestModel model(common_model_path());
  // The test first runs the common model at its own basis size to get reference descriptors.
  const ModelProtocol& p = model.protocol();
  const qt::ReferenceStructure s = alloy(p.num_types, 91);
  StagedBatch batch(p, {s});
  batch.upload_neighbor_lists(p, reference_neighbor_lists({s}, p.cutoff_radial, p.cutoff_angular, 8));
  build_descriptor_core_from_positions_on_device(p, batch.atom_count(), simulation_box_of(s), model.device,
                                                 batch.workspace(), DescriptorCoreTopology::single_box);
  // The widened runs below must reproduce these descriptors exactly.
  const std::vector<float> narrow = batch.descriptors(p.descriptor_dim);

  // Shared state is 4 * (basis_size + 1) bytes per thread. At 95 that is 128 * 384 = 49152 bytes,
  // exactly 48 KiB. At 1999, 16 threads would need 128000 bytes.
  for (int basis_size : {95, 96, 399, 1999}) {  // blocks 128, 32, 32 (51200 bytes), 8 (64000 bytes)
    const HostModelParameters wide = widen_radial_basis(model.host, basis_size);
    const DeviceModel device(wide);
    // Poisoning ensures each widened run writes its own descriptors.
    batch.poison_outputs();
    build_descriptor_core_from_positions_on_device(wide.protocol, batch.atom_count(), simulation_box_of(s), device,
                                                   batch.workspace(), DescriptorCoreTopology::single_box);
    // Zero coefficients add exact zeros: the same bits.
    EXPECT_EQ(batch.descriptors(p.descriptor_dim), narrow) << "basis size " << basis_size;
  }

  // No block fits: 4 bytes x 25345 functions exceed 101376 bytes even alone.
  const HostModelParameters huge = widen_radial_basis(model.host, 25344);
  const DeviceModel device(huge);
  // The refusal must come before any launch.
  const std::uint64_t launches = cpu_device::testing::launches();
  try {
    build_descriptor_core_from_positions_on_device(huge.protocol, batch.atom_count(), simulation_box_of(s), device,
                                                   batch.workspace(), DescriptorCoreTopology::single_box);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "descriptor core per-atom shared state exceeds the CUDA device limit");
  }
  EXPECT_EQ(cpu_device::testing::launches(), launches);
}

TEST_F(DescriptorStage, CudaFailuresNameTheirStep) {
  const TestModel model(common_model_path());
  // Basis size 399 needs 51200 bytes for a 32-thread block, above 48 KiB, so the attribute step
  // runs and can be failed.
  const HostModelParameters wide = widen_radial_basis(model.host, 399);
  const DeviceModel device(wide);
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(wide.protocol, 8, 1, false));
  // Counts and types are zeroed, so a launch that is reached reads defined inputs.
  ASSERT_EQ(cudaMemset(workspace.view().nn_radial, 0, 8 * sizeof(std::int32_t)), cudaSuccess);
  ASSERT_EQ(cudaMemset(workspace.view().nn_angular, 0, 8 * sizeof(std::int32_t)), cudaSuccess);
  ASSERT_EQ(cudaMemset(workspace.view().types, 0, 8 * sizeof(std::int32_t)), cudaSuccess);
  // Each case pairs a CUDA call with the step name its failure must be reported under.
  const struct {
    const char* function;
    const char* step;
  } cases[] = {
      {"cudaGetDevice", "get CUDA device for descriptor core shared memory"},
      {"cudaGetDeviceProperties", "get CUDA device properties for descriptor core shared memory"},
      {"cudaFuncSetAttribute", "configure descriptor core shared memory"},
      {"launch", "build descriptor core kernel launch failed"},
  };
  for (const auto& c : cases) {
    // A failure is armed for the named call, so each pass fails at a different step.
    cpu_device::testing::inject_failure(c.function, 1, cudaErrorInvalidValue);
    try {
      build_descriptor_core_from_positions_on_device(wide.protocol, 8, identity_simulation_box(), device, workspace,
                                                     DescriptorCoreTopology::single_box);
      ADD_FAILURE() << c.function << ": no error";
    } catch (const std::runtime_error& e) {
      // The message is the step name, a colon and the runtime's error string.
      EXPECT_EQ(std::string(e.what()), std::string(c.step) + ": " + cudaGetErrorString(cudaErrorInvalidValue));
    }
    // Failures are cleared before the next case, so only one call fails per pass.
    cpu_device::testing::clear_injected_failures();
    // A reported failure must not stay pending, or it would surface in a later call.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.function << ": error left pending";
  }
}

}  // namespace
}  // namespace quorvel::cuda_backend::test
