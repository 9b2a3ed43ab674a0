// The reference evaluator against identities that hold for any correct NEP
// evaluation: the addition theorem behind the 3-body channels, invariance
// under rotation, translation and permutation, extensivity of super-cells
// (which only an exact image sum satisfies in thin cells), vanishing total
// force, the cluster virial, and the shape of the ZBL term.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>

#include "support/crystal.h"
#include "support/nep_reference.h"
#include "support/synthetic_model.h"

namespace quorvel::testing {
namespace {

// Used only to build the (2l+1)/(4 pi) prefactor of the addition theorem and the ZBL-free
// descriptor checks, so double precision is enough.
constexpr double kPi = 3.14159265358979323846;

// Bonnet recurrence (n+1) P_{n+1} = (2n+1) x P_n - n P_{n-1}, seeded with P_0 = 1 and P_1 = x. For
// l = 1 the loop does not run and x is returned. For l = 2, x = 0.5 one step gives (3*0.5*0.5 -
// 1)/2 = -0.125.
double legendre(int l, double x) {
  double previous = 1.0, current = x;
  if (l == 0) return previous;
  for (int n = 1; n < l; ++n) {
    const double next = ((2 * n + 1) * x * current - n * previous) / (n + 1);
    previous = current;
    current = next;
  }
  return current;
}

// Rejection sampling in the cube [-1, 1]^3. Keeping only points inside the unit ball makes the
// normalised direction uniform on the sphere, and the lower bound 0.1 avoids dividing by a
// near-zero length.
std::array<double, 3> random_unit(TestRandom& random) {
  while (true) {
    std::array<double, 3> v{random.uniform(-1, 1), random.uniform(-1, 1), random.uniform(-1, 1)};
    const double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (r > 0.1 && r < 1.0) return {v[0] / r, v[1] / r, v[2] / r};
  }
}

// A jittered, sheared two-type diamond cell: 8 atoms in a cell thinner than
// twice the cutoffs, so every atom sees several images of its neighbours.
ReferenceStructure thin_triclinic_cell(std::uint64_t seed) {
  CrystalSpec spec;
  spec.lattice = CrystalLattice::diamond;
  spec.lattice_constant = 4.3;
  spec.jitter = 0.2;
  spec.seed = seed;
  ReferenceStructure s = make_crystal(spec);
  // Types are drawn with seed + 1 rather than the jitter seed, so both types appear in a way that
  // does not depend on the jitter draw.
  randomize_types(s, 2, seed + 1);
  // An upper-triangular shear with unit diagonal: it tilts the cell without changing its volume,
  // so every cell in these tests is triclinic.
  return deformed(s, {1.0, 0.2, 0.1, 0.0, 1.0, 0.15, 0.0, 0.0, 1.0});
}

// The model goes to a file named after the case and is read back. Every test therefore also
// exercises the model-file reader, and cases with different names do not share a file.
ReferenceModel synthetic(const SyntheticModelSpec& spec, const std::string& name) {
  return read_reference_model(write_synthetic_model(spec, name + ".txt"));
}

// The six higher_body flags follow the order named in EachInvariantIsRotationInvariant: q222,
// q1111, q112, q123, q233, q134. With n_max_radial 3 and n_max_angular 2 there are 4 radial
// channels and 3 angular channels per l.
SyntheticModelSpec two_type_spec(int l_max, std::array<int, 6> higher_body, const std::string& variant = "nep4") {
  SyntheticModelSpec spec;
  spec.variant = variant;
  spec.elements = {"C", "Si"};
  spec.l_max = l_max;
  spec.higher_body = higher_body;
  spec.n_max_radial = 3;
  spec.n_max_angular = 2;
  spec.basis_size_radial = 6;
  spec.basis_size_angular = 5;
  spec.hidden_neurons = 5;
  // The seed depends on l_max, so the l = 2, 3, 4 and 8 models get different random parameters.
  spec.seed = 7 + l_max;
  return spec;
}

// ------------------------------------------------------------------ angular building blocks

TEST(ReferenceAngular, LegendreDerivativePolynomialsMatchTheTables) {
  // Z_l^m by power of z, l = 1..8, m = 0..l.
  const std::vector<std::vector<std::vector<long long>>> expected = {
      {{0, 1}, {1}},
      {{-1, 0, 3}, {0, 1}, {1}},
      {{0, -3, 0, 5}, {-1, 0, 5}, {0, 1}, {1}},
      {{3, 0, -30, 0, 35}, {0, -3, 0, 7}, {-1, 0, 7}, {0, 1}, {1}},
      {{0, 15, 0, -70, 0, 63}, {1, 0, -14, 0, 21}, {0, -1, 0, 3}, {-1, 0, 9}, {0, 1}, {1}},
      {{-5, 0, 105, 0, -315, 0, 231}, {0, 5, 0, -30, 0, 33}, {1, 0, -18, 0, 33}, {0, -3, 0, 11}, {-1, 0, 11},
       {0, 1}, {1}},
      {{0, -35, 0, 315, 0, -693, 0, 429}, {-5, 0, 135, 0, -495, 0, 429}, {0, 15, 0, -110, 0, 143},
       {3, 0, -66, 0, 143}, {0, -3, 0, 13}, {-1, 0, 13}, {0, 1}, {1}},
      {{35, 0, -1260, 0, 6930, 0, -12012, 0, 6435}, {0, -35, 0, 385, 0, -1001, 0, 715},
       {-1, 0, 33, 0, -143, 0, 143}, {0, 3, 0, -26, 0, 39}, {1, 0, -26, 0, 65}, {0, -1, 0, 5}, {-1, 0, 15},
       {0, 1}, {1}},
  };
  // expected[l-1][m] holds the coefficients in ascending powers of z. For example l = 2, m = 0 is
  // {-1, 0, 3}, that is 3z^2 - 1.
  for (int l = 1; l <= 8; ++l) {
    for (int m = 0; m <= l; ++m) {
      EXPECT_EQ(reference_legendre_derivative_polynomial(l, m), expected[l - 1][m]) << "l=" << l << " m=" << m;
    }
  }
}

TEST(ReferenceAngular, WeightsRoundToTheSinglePrecisionTable) {
  const std::array<double, 80>& w = reference_angular_weights();
  const float table[8] = {0.238732412f, 0.119366206f, 0.119366206f, 0.0994718373f,
                          0.596831024f, 0.596831024f, 0.149207756f, 0.149207756f};
  // The weights are compared after rounding to float, so the double values must round to exactly
  // these single-precision constants.
  for (int j = 0; j < 8; ++j) EXPECT_EQ(static_cast<float>(w[j]), table[j]) << j;
  // The first entry is also checked in full double precision against its closed form 3/(4 pi).
  EXPECT_DOUBLE_EQ(w[0], 3.0 / (4.0 * kPi));
}

TEST(ReferenceAngular, ComponentsSatisfyTheAdditionTheorem) {
  // sum_m' w_m' Y_m'(u) Y_m'(v) (m' > 0 counted twice) = (2l+1)/(4 pi) P_l(u.v)
  const std::array<double, 80>& w = reference_angular_weights();
  TestRandom random(11);
  for (int trial = 0; trial < 20; ++trial) {
    const std::array<double, 3> u = random_unit(random), v = random_unit(random);
    // Components are packed by j = l*l - 1 + m with m = 0..2l. So l = 1 fills 0..2, l = 2 fills
    // 3..7, and l = 8 ends at 79, matching the 80 weights.
    const std::vector<double> yu = reference_angular_components(8, u), yv = reference_angular_components(8, v);
    const double cosine = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    for (int l = 1; l <= 8; ++l) {
      double sum = 0.0;
      for (int m = 0; m <= 2 * l; ++m) {
        const int j = l * l - 1 + m;
        sum += (m == 0 ? 1.0 : 2.0) * w[j] * yu[j] * yv[j];
      }
      // P_l is computed independently by the recurrence above, so a wrong weight or component for
      // any l shows up here.
      EXPECT_NEAR(sum, (2 * l + 1) / (4.0 * kPi) * legendre(l, cosine), 1e-12) << "l=" << l;
    }
  }
}

// ------------------------------------------------------------------ descriptors

TEST(ReferenceDescriptor, ChannelsEqualTheirPairAndTripleSums) {
  // Radial: q_n = sum_j g_n(r_ij). 3-body: q_nl = (2l+1)/(4 pi) sum_{j,k} g_n(r_ij) g_n(r_ik) P_l(cos theta_jik),
  // over all angular neighbours j, k (j = k included), for l = 1..8.
  const ReferenceModel model = synthetic(two_type_spec(8, {}), "l8");
  const ReferenceStructure s = thin_triclinic_cell(3);
  const ReferenceResult result = evaluate_reference(model, s);
  // With this spec radial = 4 and angular = 3.
  const int radial = model.n_max_radial + 1, angular = model.n_max_angular + 1;
  for (int i = 0; i < static_cast<int>(s.atom_count()); ++i) {
    const int a = s.types[i];
    for (int n = 0; n < radial; ++n) {
      double q = 0.0;
      // The neighbour list includes periodic images within the radial cutoff. In this thin cell
      // one atom can appear several times, and every appearance must be summed.
      for (const ReferenceNeighbor& nb : reference_neighbors(s, i, model.cutoff_radial)) {
        q += reference_radial_function(model, a, s.types[nb.index], n, nb.distance);
      }
      EXPECT_NEAR(result.descriptor(i, n), q, 1e-11 * (1.0 + std::fabs(q))) << "atom " << i << " n " << n;
    }
    const std::vector<ReferenceNeighbor> neighbors = reference_neighbors(s, i, model.cutoff_angular);
    // Fails unless the angular cutoff reaches many images, so the triple sum really tests image
    // counting.
    ASSERT_GT(neighbors.size(), 10u);
    for (int n = 0; n < angular; ++n) {
      std::vector<double> g;
      for (const ReferenceNeighbor& nb : neighbors) {
        g.push_back(reference_angular_function(model, a, s.types[nb.index], n, nb.distance));
      }
      for (int l = 1; l <= 8; ++l) {
        double q = 0.0;
        for (std::size_t j = 0; j < neighbors.size(); ++j) {
          for (std::size_t k = 0; k < neighbors.size(); ++k) {
            const auto& dj = neighbors[j].displacement;
            const auto& dk = neighbors[k].displacement;
            const double cosine = (dj[0] * dk[0] + dj[1] * dk[1] + dj[2] * dk[2]) /
                                  (neighbors[j].distance * neighbors[k].distance);
            // j = k terms contribute g[j]^2, since P_l(1) = 1.
            q += g[j] * g[k] * legendre(l, cosine);
          }
        }
        q *= (2 * l + 1) / (4.0 * kPi);
        // Angular channels follow the radial ones, l-major then n. For l = 2, n = 1 the index is 4
        // + 1*3 + 1 = 8.
        const double got = result.descriptor(i, radial + (l - 1) * angular + n);
        EXPECT_NEAR(got, q, 1e-10 * (1.0 + std::fabs(q))) << "atom " << i << " n " << n << " l " << l;
      }
    }
  }
}

// One parameter of the invariance suite: a synthetic model spec and the name used for its model
// file and test name.
struct InvarianceCase {
  const char* name;
  SyntheticModelSpec spec;
};

// Lets googletest print a case by its name instead of a byte dump of the struct.
void PrintTo(const InvarianceCase& c, std::ostream* os) { *os << c.name; }

class ReferenceInvariance : public ::testing::TestWithParam<InvarianceCase> {
 protected:
  // Runs before each invariance test: builds the model, the seed-5 thin cell, and the unperturbed
  // result every check compares against.
  void SetUp() override {
    model_ = synthetic(GetParam().spec, GetParam().name);
    structure_ = thin_triclinic_cell(5);
    base_ = evaluate_reference(model_, structure_);
  }

  // Descriptors agree channel by channel within a tolerance relative to the
  // channel's largest magnitude; the higher-body constants are single
  // precision, so their invariants hold to about 1e-7 of their size.
  void expect_same_descriptors(const ReferenceResult& other, const std::vector<int>& order) const {
    const int dim = base_.descriptor_dim;
    for (int k = 0; k < dim; ++k) {
      double scale = 0.0;
      // The tolerance for channel k scales with its largest magnitude over all atoms.
      for (std::size_t i = 0; i < structure_.atom_count(); ++i) scale = std::max(scale, std::fabs(base_.descriptor(i, k)));
      // A channel that is near zero everywhere would pass any comparison, so the case is rejected
      // instead.
      ASSERT_GT(scale, 1e-6) << "descriptor " << k << " vanishes: the case would check nothing";
      for (std::size_t i = 0; i < structure_.atom_count(); ++i) {
        // order[i] names the atom of the base structure that atom i of the other structure
        // corresponds to.
        EXPECT_NEAR(other.descriptor(i, k), base_.descriptor(order[i], k), 1e-6 * scale)
            << "atom " << i << " descriptor " << k;
      }
    }
    for (std::size_t i = 0; i < structure_.atom_count(); ++i) {
      // Atom energies and the total use a fixed absolute tolerance rather than the per-channel
      // scale.
      EXPECT_NEAR(other.atom_energies[i], base_.atom_energies[order[i]], 1e-8) << "atom " << i;
    }
    EXPECT_NEAR(other.energy, base_.energy, 1e-8);
  }

  // The order for transformations that keep atom indices, mapping each atom to itself.
  std::vector<int> identity() const {
    std::vector<int> order(structure_.atom_count());
    std::iota(order.begin(), order.end(), 0);
    return order;
  }

  ReferenceModel model_;
  ReferenceStructure structure_;
  ReferenceResult base_;
};

TEST_P(ReferenceInvariance, Rotation) {
  const std::array<double, 9> rotation = rotation_matrix({0.3, -1.1, 0.7}, 1.234);
  expect_same_descriptors(evaluate_reference(model_, deformed(structure_, rotation)), identity());
}

TEST_P(ReferenceInvariance, Translation) {
  // The shift is not a lattice vector, so atoms land outside the original cell. The result then
  // depends on the evaluator wrapping positions through periodic images correctly.
  ReferenceStructure moved = structure_;
  for (std::size_t i = 0; i < moved.atom_count(); ++i) {
    moved.positions[3 * i] += 13.7;
    moved.positions[3 * i + 1] -= 4.2;
    moved.positions[3 * i + 2] += 0.9;
  }
  expect_same_descriptors(evaluate_reference(model_, moved), identity());
}

TEST_P(ReferenceInvariance, Permutation) {
  // Atom i of the permuted structure is atom order[i] of the original; the
  // order reverses the atoms, which swaps atoms of equal type among others.
  std::vector<int> order = identity();
  // Reversing the atoms moves every atom to a new index, and only the corresponding atom of
  // order[] is compared.
  std::reverse(order.begin(), order.end());
  ReferenceStructure permuted = structure_;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Types and positions move together, so the permuted structure describes the same physical
    // configuration.
    permuted.types[i] = structure_.types[order[i]];
    for (int k = 0; k < 3; ++k) permuted.positions[3 * i + k] = structure_.positions[3 * order[i] + k];
  }
  expect_same_descriptors(evaluate_reference(model_, permuted), order);
}

TEST_P(ReferenceInvariance, ForcesSumToZeroAndVirialIsSymmetric) {
  // Forces come from energy differences with the default step, so these checks test the energy's
  // symmetries, not an analytic force.
  const std::vector<double> forces = finite_difference_forces(model_, structure_);
  double largest = 0.0;
  for (int k = 0; k < 3; ++k) {
    double sum = 0.0;
    for (std::size_t i = 0; i < structure_.atom_count(); ++i) {
      sum += forces[3 * i + k];
      largest = std::max(largest, std::fabs(forces[3 * i + k]));
    }
    // The energy does not change under a rigid translation, so the forces must sum to zero along
    // each axis.
    EXPECT_NEAR(sum, 0.0, 1e-6) << "axis " << k;
  }
  // Ensures the forces are not all near zero, which would make the zero-sum check trivial.
  EXPECT_GT(largest, 1e-3);
  // The virial is a row-major 3x3 array: w[1] is xy and w[3] is yx. Rotation invariance of the
  // energy makes it symmetric.
  const std::array<double, 9> w = finite_difference_virial(model_, structure_);
  EXPECT_NEAR(w[1], w[3], 1e-6);
  EXPECT_NEAR(w[2], w[6], 1e-6);
  EXPECT_NEAR(w[5], w[7], 1e-6);
}

// Three models: all six higher-body channels with l_max 4, 3-body only up to l = 8, and l_max 3
// with only q123 and q233. Each test is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Models, ReferenceInvariance,
    ::testing::Values(InvarianceCase{"all_higher_body_channels", two_type_spec(4, {1, 1, 1, 1, 1, 1}, "nep5")},
                      InvarianceCase{"order_8", two_type_spec(8, {0, 0, 0, 0, 0, 0})},
                      InvarianceCase{"order_3_q123_q233", two_type_spec(3, {0, 0, 0, 1, 1, 0})}),
    [](const ::testing::TestParamInfo<InvarianceCase>& info) { return std::string(info.param.name); });

TEST(ReferenceHigherBody, EachInvariantIsRotationInvariant) {
  // Expansion sums of one random environment, and of the same environment rotated.
  TestRandom random(17);
  std::vector<std::array<double, 3>> points;
  std::vector<double> weights;
  // Nine weighted directions stand in for one atomic environment in the expansion sums.
  for (int p = 0; p < 9; ++p) {
    points.push_back(random_unit(random));
    weights.push_back(random.uniform(0.2, 1.5));
  }
  const std::array<double, 9> r = rotation_matrix({1.0, 2.0, -0.5}, 2.2);
  auto sums = [&](bool rotate) {
    // 24 sums hold every component up to l = 4, since 4*4 - 1 + 8 = 23 is the last index.
    std::array<double, 24> s{};
    for (std::size_t p = 0; p < points.size(); ++p) {
      std::array<double, 3> u = points[p];
      if (rotate) {
        // r is applied as a row-major matrix to each direction.
        u = {r[0] * u[0] + r[1] * u[1] + r[2] * u[2], r[3] * u[0] + r[4] * u[1] + r[5] * u[2],
             r[6] * u[0] + r[7] * u[1] + r[8] * u[2]};
      }
      const std::vector<double> y = reference_angular_components(4, u);
      for (int j = 0; j < 24; ++j) s[j] += weights[p] * y[j];
    }
    return s;
  };
  // The same weights with rotated directions must give the same six invariants.
  const std::array<double, 6> before = reference_higher_body_invariants(sums(false));
  const std::array<double, 6> after = reference_higher_body_invariants(sums(true));
  const char* names[6] = {"q222", "q1111", "q112", "q123", "q233", "q134"};
  for (int c = 0; c < 6; ++c) {
    // Each invariant must be clearly non-zero for this environment, or its relative comparison
    // below would test nothing.
    EXPECT_GT(std::fabs(before[c]), 1e-3) << names[c];
    // Relative tolerance 1e-6 reflects the single-precision constants mentioned in the fixture.
    EXPECT_NEAR(after[c], before[c], 1e-6 * std::fabs(before[c])) << names[c];
  }
}

// ------------------------------------------------------------------ periodic images

TEST(ReferenceImages, NeighbourCountsOfASimpleCubicLatticeInAnyCell) {
  // One atom per cell, a = 2.5: the lattice points within 5 A are those with
  // n.n < 4 (27 points, 26 without the atom itself); at 5.0001 A the six with
  // n.n = 4 join. A skewed cell of the same lattice gives the same counts.
  ReferenceStructure cubic;
  // One atom per cell, so all neighbours are images of the atom itself.
  cubic.types = {0};
  cubic.positions = {0.3, -0.2, 0.1};
  cubic.box = {2.5, 0, 0, 0, 2.5, 0, 0, 0, 2.5};
  ReferenceStructure skewed = cubic;
  // Columns a1, a2 + a1, a3 - 2 a1 + a2: the same lattice.
  skewed.box = {2.5, 2.5, -5.0, 0, 2.5, 2.5, 0, 0, 2.5};
  for (const ReferenceStructure* s : {&cubic, &skewed}) {
    // 26 = 3^3 - 1: the points with every integer coordinate in -1..1 except the origin; the
    // farthest is 2.5*sqrt(3), about 4.33 A.
    EXPECT_EQ(reference_neighbors(*s, 0, 5.0).size(), 26u);
    // The six (+-2, 0, 0)-type points at exactly 5 A are included once the cutoff passes 5.
    EXPECT_EQ(reference_neighbors(*s, 0, 5.0001).size(), 32u);
    // Below the lattice constant there is no neighbour at all.
    EXPECT_EQ(reference_neighbors(*s, 0, 2.4999).size(), 0u);
  }
}

// A 3x3x3 fcc supercell of 108 atoms, every seventh of which is checked.
TEST(ReferenceImages, ThickCellsListOnlyTheNearestImage) {
  CrystalSpec spec;
  spec.lattice = CrystalLattice::fcc;
  spec.lattice_constant = 3.6;
  spec.repeats = {3, 3, 3};  // 10.8 A, more than twice a 5 A cutoff
  spec.jitter = 0.1;
  const ReferenceStructure s = make_crystal(spec);
  for (int i = 0; i < static_cast<int>(s.atom_count()); i += 7) {
    std::vector<int> seen(s.atom_count(), 0);
    for (const ReferenceNeighbor& nb : reference_neighbors(s, i, 5.0)) ++seen[nb.index];
    // An atom never lists itself, not even one of its own images, since the nearest image of
    // itself lies 10.8 A away.
    EXPECT_EQ(seen[i], 0);
    // No atom is listed twice when the cell is more than twice the cutoff thick.
    EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 1);
  }
}

struct SupercellCase {
  const char* name;
  std::array<int, 3> repeats;
  bool simple_cubic;  // one atom in a 2.6 A cell, else the thin triclinic diamond cell
};

void PrintTo(const SupercellCase& c, std::ostream* os) { *os << c.name; }

class ReferenceSupercell : public ::testing::TestWithParam<SupercellCase> {};

TEST_P(ReferenceSupercell, IsExtensive) {
  const SupercellCase& c = GetParam();
  // The model uses q222, q1111 and q112, so the higher-body channels are also checked for image
  // counting.
  const ReferenceModel model = synthetic(two_type_spec(4, {1, 1, 1, 0, 0, 0}), "supercell");
  ReferenceStructure cell;
  if (c.simple_cubic) {
    cell.types = {1};
    cell.positions = {0.1, 0.2, 0.3};
    cell.box = {2.6, 0, 0, 0, 2.6, 0, 0, 0, 2.6};
  } else {
    cell = thin_triclinic_cell(9);
  }
  // The supercell describes the same infinite crystal, so the energy per original atom must not
  // change.
  const ReferenceStructure super = replicate(cell, c.repeats[0], c.repeats[1], c.repeats[2]);
  const ReferenceResult small = evaluate_reference(model, cell);
  const ReferenceResult large = evaluate_reference(model, super);
  const int copies = c.repeats[0] * c.repeats[1] * c.repeats[2];
  // Energy is extensive: copies = product of the repeats, so 2x1x1 must give twice the cell
  // energy.
  EXPECT_NEAR(large.energy, copies * small.energy, 1e-11 * std::fabs(large.energy));
  for (std::size_t i = 0; i < super.atom_count(); ++i) {
    // The mapping assumes replicate writes whole copies of the cell one after another. Atom i of
    // the supercell is then atom i % n of the cell.
    const std::size_t original = i % cell.atom_count();
    EXPECT_NEAR(large.atom_energies[i], small.atom_energies[original], 1e-11) << "atom " << i;
    for (int k = 0; k < large.descriptor_dim; ++k) {
      // Each descriptor channel of an atom must equal that of its original, which holds only if
      // image sums are exact in both cells.
      EXPECT_NEAR(large.descriptor(i, k), small.descriptor(original, k), 1e-10 * (1 + std::fabs(small.descriptor(original, k))));
    }
  }
}

// Two single-atom simple cubic cells and two thin triclinic diamond cells, replicated along
// different axes.
INSTANTIATE_TEST_SUITE_P(Cells, ReferenceSupercell,
                         ::testing::Values(SupercellCase{"simple_cubic_2x1x1", {2, 1, 1}, true},
                                           SupercellCase{"simple_cubic_1x1x3", {1, 1, 3}, true},
                                           SupercellCase{"triclinic_2x1x1", {2, 1, 1}, false},
                                           SupercellCase{"triclinic_1x2x1", {1, 2, 1}, false}),
                         [](const ::testing::TestParamInfo<SupercellCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ forces and virial

TEST(ReferenceVirial, ClusterVirialIsSumOfPositionsTimesForces) {
  // For a cluster far from its periodic images, -dE/d(epsilon) = sum_i x_i (x) F_i.
  const ReferenceModel model = synthetic(two_type_spec(4, {1, 0, 1, 0, 0, 0}), "cluster");
  CrystalSpec spec;
  spec.lattice = CrystalLattice::bcc;
  spec.lattice_constant = 2.9;
  spec.sublattice_types = {0, 1};
  spec.jitter = 0.15;
  ReferenceStructure cluster = make_crystal(spec);
  // Two bcc cells along x give a small cluster of mixed types.
  cluster = replicate(cluster, 2, 1, 1);
  // The large orthorhombic box isolates the cluster from its images. The differing sides avoid a
  // cubic box.
  cluster.box = {30, 0, 0, 0, 31, 0, 0, 0, 32};
  const std::vector<double> forces = finite_difference_forces(model, cluster);
  const std::array<double, 9> virial = finite_difference_virial(model, cluster);
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      double expected = 0.0;
      // virial[3a + b] is compared with sum_i x_ia F_ib, the row-major layout used throughout.
      for (std::size_t i = 0; i < cluster.atom_count(); ++i) expected += cluster.positions[3 * i + a] * forces[3 * i + b];
      EXPECT_NEAR(virial[3 * a + b], expected, 1e-6) << a << b;
    }
  }
}

TEST(ReferenceForces, AgreeWithEnergyChangeAlongARandomPath) {
  // E(x1) - E(x0) = -integral of F . dx along the straight path (Simpson's rule).
  const ReferenceModel model = synthetic(two_type_spec(4, {1, 1, 0, 0, 0, 0}, "nep5"), "path");
  const ReferenceStructure start = thin_triclinic_cell(21);
  ReferenceStructure direction = start;
  // Jittering a copy and subtracting the start leaves a random displacement field, which is used
  // as the path direction.
  jitter_positions(direction, 1.0, 5);
  for (std::size_t k = 0; k < start.positions.size(); ++k) direction.positions[k] -= start.positions[k];
  // The path step is t * 0.02 * direction for t in [0, 1], keeping the path short enough for
  // Simpson's rule.
  const double length = 0.02;
  auto at = [&](double t) {
    ReferenceStructure s = start;
    for (std::size_t k = 0; k < s.positions.size(); ++k) s.positions[k] += t * length * direction.positions[k];
    return s;
  };
  // The integrand with respect to t: F . dx/dt with dx/dt = length * direction.
  auto power = [&](double t) {
    const std::vector<double> f = finite_difference_forces(model, at(t));
    double sum = 0.0;
    for (std::size_t k = 0; k < f.size(); ++k) sum += f[k] * direction.positions[k] * length;
    return sum;
  };
  // Simpson's rule over [0, 1] with the midpoint: (f(0) + 4 f(0.5) + f(1)) / 6.
  const double work = (power(0.0) + 4.0 * power(0.5) + power(1.0)) / 6.0;
  const double change = evaluate_reference(model, at(1.0)).energy - evaluate_reference(model, at(0.0)).energy;
  // A negligible energy change would make the comparison trivial.
  EXPECT_GT(std::fabs(change), 1e-3);
  // Work done by the forces equals minus the energy change, within 1e-6 plus a relative 1e-4.
  EXPECT_NEAR(change, -work, 1e-6 + 1e-4 * std::fabs(change));
}

TEST(ReferenceForces, FpContractsDescriptorChangesIntoForces) {
  // F = -sum_i sum_k (dE_i/dq_ik) dq_ik/dx, with dq/dx from central differences of the descriptors.
  const ReferenceModel model = synthetic(two_type_spec(4, {1, 1, 1, 1, 1, 1}, "nep5"), "fp");
  const ReferenceStructure s = thin_triclinic_cell(13);
  const ReferenceResult base = evaluate_reference(model, s);
  const std::vector<double> forces = finite_difference_forces(model, s);
  const double h = 1e-5;
  // Flat coordinates 3*i + k: 0 is atom 0 x, 4 atom 1 y, 11 atom 3 z, 23 atom 7 z, the last of the
  // 8 atoms.
  for (int coordinate : {0, 4, 11, 23}) {
    ReferenceStructure plus = s, minus = s;
    plus.positions[coordinate] += h;
    minus.positions[coordinate] -= h;
    const ReferenceResult up = evaluate_reference(model, plus), down = evaluate_reference(model, minus);
    double force = 0.0;
    // fp and descriptors share one flat layout, so the chain rule is a dot product of fp with the
    // central-difference descriptor derivative.
    for (std::size_t k = 0; k < base.fp.size(); ++k) force -= base.fp[k] * (up.descriptors[k] - down.descriptors[k]) / (2 * h);
    EXPECT_NEAR(force, forces[coordinate], 1e-6 * (1.0 + std::fabs(force))) << "coordinate " << coordinate;
  }
}

TEST(ReferenceNetwork, BiasesAreSubtractedFromTheAtomEnergies) {
  // E_i = sum_h w1 tanh(...) - type_bias(t_i) - global_bias: raising a bias
  // lowers the energies of the atoms it applies to by the same amount.
  ReferenceModel model = synthetic(two_type_spec(2, {}, "nep5"), "bias");
  const ReferenceStructure s = thin_triclinic_cell(2);
  // Both types must be present, so both the shifted and unshifted branches of the expectation are
  // exercised.
  ASSERT_GT(std::count(s.types.begin(), s.types.end(), 0), 0);
  ASSERT_GT(std::count(s.types.begin(), s.types.end(), 1), 0);
  const ReferenceResult base = evaluate_reference(model, s);
  // Values per type in ann: hidden_neurons * (descriptor_dim + 2) + 1. The global bias is the
  // single value after all type blocks.
  const std::size_t block = static_cast<std::size_t>(model.hidden_neurons) * (model.descriptor_dim() + 2) + 1;
  // block + block - 1 is the last value of the second block, the one belonging to type 1.
  model.ann[block + block - 1] += 0.25;  // type bias of type 1, the last value of its block
  model.ann.back() += 0.5;               // global bias
  const ReferenceResult shifted = evaluate_reference(model, s);
  for (std::size_t i = 0; i < s.atom_count(); ++i) {
    // Every atom drops by the global 0.5, and type-1 atoms drop by another 0.25.
    const double expected = base.atom_energies[i] - 0.5 - (s.types[i] == 1 ? 0.25 : 0.0);
    EXPECT_NEAR(shifted.atom_energies[i], expected, 1e-12) << "atom " << i;
  }
}

// ------------------------------------------------------------------ ZBL

TEST(ReferenceZbl, PairEnergyFollowsScreenedCoulombAndSwitch) {
  const int zi = 29, zj = 8;
  const double r_in = 1.0, r_out = 2.0;
  auto unswitched = [&](double r) {
    // Screening length a = 0.46848 / (Zi^0.23 + Zj^0.23), in A.
    const double a = 0.46848 / (std::pow(zi, 0.23) + std::pow(zj, 0.23));
    const double x = r / a;
    // Universal ZBL screening function of x = r / a, a sum of four exponentials.
    const double phi = 0.18175 * std::exp(-3.1998 * x) + 0.50986 * std::exp(-0.94229 * x) +
                       0.28022 * std::exp(-0.4029 * x) + 0.02817 * std::exp(-0.20162 * x);
    // 14.399645 is the Coulomb constant e^2/(4 pi eps0) in eV*A, so the result is in eV.
    return 14.399645 * zi * zj / r * phi;
  };
  // Below r_in the switch is not applied, so the value must be bit-identical.
  EXPECT_DOUBLE_EQ(reference_zbl_pair_energy(zi, zj, 0.7, r_in, r_out), unswitched(0.7));
  // At r = 1.5, midway between r_in and r_out, the switch factor is one half.
  EXPECT_NEAR(reference_zbl_pair_energy(zi, zj, 1.5, r_in, r_out), 0.5 * unswitched(1.5), 1e-12);
  // At and beyond r_out the energy is exactly zero.
  EXPECT_EQ(reference_zbl_pair_energy(zi, zj, 2.0, r_in, r_out), 0.0);
  EXPECT_EQ(reference_zbl_pair_energy(zi, zj, 2.5, r_in, r_out), 0.0);
  EXPECT_GT(reference_zbl_pair_energy(zi, zj, 1.999, r_in, r_out), 0.0);
  // Just inside r_out the switch leaves a small positive remainder, below 1e-4 of the bare term.
  EXPECT_LT(reference_zbl_pair_energy(zi, zj, 1.999, r_in, r_out), 1e-4 * unswitched(1.999));
  // Hydrogen pair: 1/a = 2 / 0.46848 = 4.269126 to seven digits.
  const double r = 0.4;
  // For Z = 1, Z^0.23 = 1, so a = 0.46848 / 2. The seven-digit reciprocal is why the tolerance is
  // relative 1e-6.
  const double x = r * 4.269126;
  const double phi = 0.18175 * std::exp(-3.1998 * x) + 0.50986 * std::exp(-0.94229 * x) +
                     0.28022 * std::exp(-0.4029 * x) + 0.02817 * std::exp(-0.20162 * x);
  EXPECT_NEAR(reference_zbl_pair_energy(1, 1, r, 1.0, 2.0), 14.399645 * phi / r, 1e-6 * 14.399645 * phi / r);
}

TEST(ReferenceZbl, DimerCarriesOnePairEnergySplitEvenly) {
  SyntheticModelSpec spec = two_type_spec(2, {});
  spec.variant = "nep4_zbl";
  spec.elements = {"Cu", "O"};
  spec.zbl_inner_cutoff = 0.8;
  spec.zbl_outer_cutoff = 1.6;
  const ReferenceModel model = synthetic(spec, "dimer_zbl");
  spec.variant = "nep4";
  // The same spec apart from the variant, so the energy difference between the two models isolates
  // the ZBL term.
  const ReferenceModel plain = synthetic(spec, "dimer_plain");
  ReferenceStructure dimer;
  dimer.types = {0, 1};
  // The separation 1.2 A lies between the inner 0.8 and outer 1.6 cutoffs, inside the switching
  // region; the 20 A box keeps images out of range.
  dimer.positions = {5.0, 5.0, 5.0, 5.0 + 1.2, 5.0, 5.0};
  dimer.box = {20, 0, 0, 0, 20, 0, 0, 0, 20};
  const ReferenceResult with = evaluate_reference(model, dimer);
  const ReferenceResult without = evaluate_reference(plain, dimer);
  // 29 and 8 are the atomic numbers of Cu and O, the two types of the dimer.
  const double pair = reference_zbl_pair_energy(29, 8, 1.2, model.zbl_inner_cutoff, model.zbl_outer_cutoff);
  EXPECT_GT(pair, 1.0);
  EXPECT_NEAR(with.zbl_energy, pair, 1e-12 * pair);
  EXPECT_NEAR(with.energy - without.energy, pair, 1e-10 * pair);
  // Each atom of the dimer carries half of the pair energy.
  for (int i = 0; i < 2; ++i) EXPECT_NEAR(with.atom_energies[i] - without.atom_energies[i], 0.5 * pair, 1e-10 * pair);
}

// ------------------------------------------------------------------ input checks

TEST(ReferenceInput, RefusesInconsistentStructures) {
  const ReferenceModel model = synthetic(two_type_spec(2, {}), "input");
  ReferenceStructure s = thin_triclinic_cell(1);
  ReferenceStructure bad_type = s;
  // The model has two types, so index 2 is out of range.
  bad_type.types[0] = 2;
  EXPECT_THROW(evaluate_reference(model, bad_type), std::invalid_argument);
  ReferenceStructure short_positions = s;
  // Positions no longer hold three values per atom.
  short_positions.positions.pop_back();
  EXPECT_THROW(evaluate_reference(model, short_positions), std::invalid_argument);
  ReferenceStructure flat = s;
  // The third box vector is zero, so the cell has no volume.
  flat.box = {1, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_THROW(evaluate_reference(model, flat), std::invalid_argument);
  // A zero finite-difference step must be refused, as must the virial call with step 0.5 below.
  EXPECT_THROW(finite_difference_forces(model, s, 0.0), std::invalid_argument);
  EXPECT_THROW(finite_difference_virial(model, s, 0.5), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::testing
