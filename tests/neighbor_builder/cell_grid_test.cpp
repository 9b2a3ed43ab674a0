// Host helpers of the cell grid and the geometry shared by host and device
// code: grid fitting, cells per axis, cell thickness, minimum image and the
// single-precision squared length.

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/minimum_image.cuh"
#include "neighbor_test_support.h"

namespace quorvel::cuda_backend::neighbor_test {
namespace {

// The plain rule, one decrement at a time.
std::array<int, 3> fit_one_step_at_a_time(std::array<long long, 3> d, long long capacity) {
  // Decrements until the product fits. The strict > sends ties to the earliest axis, which the
  // expected cases depend on.
  while (d[0] * d[1] * d[2] > capacity) {
    int largest = 0;
    for (int k = 1; k < 3; ++k) {
      if (d[k] > d[largest]) largest = k;
    }
    if (d[largest] < 2) throw std::runtime_error("cannot fit");
    --d[largest];
  }
  // Counts only ever decrease, so they fit back into int whenever the inputs did.
  return {static_cast<int>(d[0]), static_cast<int>(d[1]), static_cast<int>(d[2])};
}

TEST(FitCellDims, ShrinksTheLargestCountEarliestAxisFirst) {
  // Examples: {5,5,5} with capacity 124 drops x first (ties go to the earliest axis) to {4,5,5}.
  // {0,-3,5} with capacity 4 raises non-positive counts to 1, then trims z to 4.
  const struct {
    std::array<int, 3> grid;
    std::uint64_t capacity;
    std::array<int, 3> fitted;
  } cases[] = {
      {{5, 5, 5}, 8, {2, 2, 2}},       {{5, 5, 5}, 124, {4, 5, 5}}, {{5, 5, 5}, 125, {5, 5, 5}},
      {{3, 3, 3}, 26, {2, 3, 3}},      {{7, 1, 1}, 3, {3, 1, 1}},   {{1, 9, 4}, 12, {1, 3, 4}},
      {{4, 6, 5}, 1, {1, 1, 1}},       {{0, -3, 5}, 4, {1, 1, 4}},  {{2, 2, 2}, std::uint64_t{1} << 40, {2, 2, 2}},
      {{INT_MAX, INT_MAX, INT_MAX}, 1000, {10, 10, 10}},
      {{INT_MAX, 3, INT_MAX}, 1000000, {577, 3, 577}},
      {{INT_MAX, INT_MAX, INT_MAX}, std::numeric_limits<std::uint64_t>::max(), {1290, 1290, 1290}},
  };
  // The last three rows trace large grids. 577*3*577 = 998,787 fits 1,000,000 where 578 would not.
  // With unlimited capacity the product is still held under INT_MAX: 1290^3 = 2,146,689,000 fits,
  // 1291^3 does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.grid) + " capacity " + std::to_string(c.capacity));
    EXPECT_EQ(fit_cell_dims_to_capacity(c.grid[0], c.grid[1], c.grid[2], c.capacity), c.fitted);
  }
}

// The bounded-step fitting gives what the plain rule gives, over small grids
// and over counts far above the capacity (clamped first; without the clamp
// the plain rule would take billions of steps).
TEST(FitCellDims, AgreesWithThePlainRule) {
  // Fixed seed, so any failing grid reproduces.
  TestRandom random(17);
  for (int trial = 0; trial < 3000; ++trial) {
    const std::array<int, 3> grid{1 + random.below(40), 1 + random.below(40), 1 + random.below(40)};
    // Even trials use capacities up to 200, which force heavy shrinking. Odd trials go up to
    // 70000, often above the largest grid of 40^3 = 64000, which must come back unchanged.
    const int capacity = 1 + random.below(trial % 2 == 0 ? 200 : 70000);
    EXPECT_EQ(fit_cell_dims_to_capacity(grid[0], grid[1], grid[2], static_cast<std::uint64_t>(capacity)),
              fit_one_step_at_a_time({grid[0], grid[1], grid[2]}, capacity))
        << ::testing::PrintToString(grid) << " capacity " << capacity;
  }
  for (int trial = 0; trial < 20; ++trial) {
    const int capacity = 1 + random.below(200000);
    const std::array<int, 3> grid{INT_MAX - random.below(1000), 1 + random.below(3), INT_MAX / (1 + random.below(5))};
    std::array<long long, 3> clamped{};
    // An axis above capacity stays the largest until it reaches capacity, so the plain rule brings
    // each such axis down to exactly capacity before touching the others. Clamping jumps straight
    // there.
    for (int k = 0; k < 3; ++k) clamped[k] = std::min(grid[k], capacity);
    EXPECT_EQ(fit_cell_dims_to_capacity(grid[0], grid[1], grid[2], static_cast<std::uint64_t>(capacity)),
              fit_one_step_at_a_time(clamped, capacity))
        << ::testing::PrintToString(grid) << " capacity " << capacity;
  }
}

TEST(FitCellDims, RefusesZeroCapacity) {
  try {
    fit_cell_dims_to_capacity(2, 2, 2, 0);
    // Reaching this line means no exception was thrown.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cell capacity must be positive");
  }
}

// Sets only the inverse and makes every axis periodic. The direct matrix stays zero, so results
// checked with this box depend on the inverse and flags alone.
SimulationBox box_with_inverse(const std::array<double, 9>& inverse) {
  SimulationBox box{};
  for (int k = 0; k < 9; ++k) box.inverse_row_major9[k] = inverse[k];
  box.pbc_flags[0] = box.pbc_flags[1] = box.pbc_flags[2] = 1;
  return box;
}

TEST(CellDims, CellsAreAtLeastACutoffThick) {
  // Thicknesses 10, 2 and 1e100 along x, y, z.
  const SimulationBox box = box_with_inverse({0.1, 0, 0, 0, 0.5, 0, 0, 0, 1e-100});
  // Cells per axis are the thickness divided by the cutoff, rounded down: 10 / 3.0 gives 3 and 10
  // / 4.9 gives 2.
  EXPECT_EQ(cell_dim_for_fractional_axis(box, 0, 3.0), 3);
  EXPECT_EQ(cell_dim_for_fractional_axis(box, 0, 4.9), 2);
  EXPECT_EQ(cell_dim_for_fractional_axis(box, 1, 4.5), 1) << "thinner than the cutoff: one cell";
  // 1e100 / 4.5 is far beyond int range, so the count is capped at INT_MAX.
  EXPECT_EQ(cell_dim_for_fractional_axis(box, 2, 4.5), INT_MAX) << "clamped before the conversion";
  // An infinite cutoff makes the whole axis a single cell.
  EXPECT_EQ(cell_dim_for_fractional_axis(box, 0, std::numeric_limits<double>::infinity()), 1);

  // A zero or NaN reciprocal row, or a non-positive or NaN cutoff, is refused with the exact
  // message. NaN fails the positivity checks because every comparison with it is false.
  const struct {
    std::array<double, 9> inverse;
    double cutoff;
    const char* message;
  } refusals[] = {
      {{0, 0, 0, 0, 1, 0, 0, 0, 1}, 1.0, "box reciprocal axis must be positive"},
      {{std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1}, 1.0, "box reciprocal axis must be positive"},
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0, "cutoff must be positive"},
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, -2.0, "cutoff must be positive"},
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, std::nan(""), "cutoff must be positive"},
  };
  for (const auto& r : refusals) {
    try {
      cell_dim_for_fractional_axis(box_with_inverse(r.inverse), 0, r.cutoff);
      ADD_FAILURE() << "no error for " << r.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

// Row norms of the inverse are reciprocal thicknesses (checked against the
// independent geometry of the test support on a skewed cell).
TEST(CellThickness, RowNormsAreReciprocalThicknesses) {
  TestRandom random(2);
  for (int trial = 0; trial < 20; ++trial) {
    const std::array<double, 9> h = random_box(random, 0.6, random.uniform(3.0, 30.0));
    const HostBatch batch({{random_structure(random, h, 1), {1, 1, 1}}});
    // Staging one atom and reading the box back gives the inverse as the device holds it, rather
    // than one recomputed here.
    DeviceWorkspace workspace = make_workspace(make_protocol(Cutoffs{}), 1, 1);
    stage(batch, workspace);
    const SimulationBox box = staged_box(workspace, 0);
    const std::array<double, 3> thickness = testing::cell_thickness(h);
    for (int k = 0; k < 3; ++k) {
      // The relative tolerance is 1e-12. Both helpers must agree with the independent geometry.
      EXPECT_NEAR(1.0 / reciprocal_row_norm(box, k), thickness[k], 1e-12 * thickness[k]);
      EXPECT_NEAR(lattice_thickness(box.inverse_row_major9, k), thickness[k], 1e-12 * thickness[k]);
    }
  }
}

TEST(CellThickness, RefusalNamesStructureDirectionThicknessAndRequirement) {
  // The required thickness is twice the cutoff: 2 * 5.0 = 10 A.
  EXPECT_EQ(thin_cell_message(3, 2, 4.1, 5.0),
            "structure 3 is too thin along lattice direction 2 for the cutoff: thickness 4.1 A, needs at least 10 A "
            "(replicate the cell)");
  EXPECT_TRUE(thick_enough_for_cutoff(10.0, 5.0));
  // A relative shortfall of 1e-14 passes but 1e-9 does not. NaN is refused and infinity accepted.
  EXPECT_TRUE(thick_enough_for_cutoff(10.0 * (1.0 - 1e-14), 5.0)) << "rounding of the inverse is absorbed";
  EXPECT_FALSE(thick_enough_for_cutoff(10.0 * (1.0 - 1e-9), 5.0));
  EXPECT_FALSE(thick_enough_for_cutoff(std::nan(""), 5.0));
  EXPECT_TRUE(thick_enough_for_cutoff(std::numeric_limits<double>::infinity(), 5.0));

  const double inverse[9] = {1.0 / 20, 0, 0, 0, 1.0 / 6, 0, 0, 0, 1.0 / 8};  // thicknesses 20, 6, 8
  const std::int32_t open_y[3] = {1, 0, 1};
  try {
    // Y is open, so its 6 A is ignored. Z at 8 A is below 2 * 4.5 = 9 A, so direction 2 of
    // structure 12 is refused.
    require_cell_thick_enough(inverse, open_y, 4.5, 12);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "structure 12 is too thin along lattice direction 2 for the cutoff: thickness 8 A, needs at least "
                 "9 A (replicate the cell)");
  }
  const std::int32_t open_yz[3] = {1, 0, 0};
  // With y and z open, only x is checked, and 20 A is enough.
  EXPECT_NO_THROW(require_cell_thick_enough(inverse, open_yz, 4.5, 0));
}

TEST(CellThickness, ReplicationCountsMakeEachDirectionThickEnough) {
  SimulationBox box = box_with_inverse({1.0 / 20, 0, 0, 0, 1.0 / 6, 0, 0, 0, 1.0 / 2.5});
  // Each periodic axis gets the count needed to reach twice the cutoff, rounded up: 9/20 gives 1,
  // 9/6 = 1.5 gives 2, 9/2.5 = 3.6 gives 4. For cutoff 3.0, 6/6 gives 1 and 6/2.5 = 2.4 gives 3.
  EXPECT_EQ(replication_for_cutoff(box, 4.5), (std::array<int, 3>{1, 2, 4}));
  EXPECT_EQ(replication_for_cutoff(box, 3.0), (std::array<int, 3>{1, 1, 3})) << "6 A serves 3 A exactly";
  box.pbc_flags[2] = 0;
  EXPECT_EQ(replication_for_cutoff(box, 4.5), (std::array<int, 3>{1, 2, 1})) << "open axes are not replicated";
  box.pbc_flags[2] = 1;
  box.inverse_row_major9[8] = 0.0;
  // A zero reciprocal row on a periodic axis cannot give a thickness and is refused.
  EXPECT_THROW(replication_for_cutoff(box, 4.5), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Minimum image

std::array<double, 3> lattice_shift(const std::array<double, 9>& h, int a, int b, int c) {
  // Lattice vectors are the columns of h, so the shift is h times the integer vector (a, b, c).
  return {h[0] * a + h[1] * b + h[2] * c, h[3] * a + h[4] * b + h[5] * c, h[6] * a + h[7] * b + h[8] * c};
}

// For displacements whose minimum image is shorter than half the thinnest
// thickness, the rule finds exactly the shortest lattice image; the diagonal
// form agrees with the general one on diagonal boxes.
TEST(MinimumImage, FindsTheShortestImage) {
  TestRandom random(8);
  for (int trial = 0; trial < 40; ++trial) {
    const bool diagonal = trial % 4 == 0;
    const std::array<double, 9> h = random_box(random, diagonal ? 0.0 : 0.5, random.uniform(6.0, 25.0));
    const HostBatch batch({{random_structure(random, h, 1), {1, 1, 1}}});
    DeviceWorkspace workspace = make_workspace(make_protocol(Cutoffs{}), 1, 1);
    stage(batch, workspace);
    const SimulationBox box = staged_box(workspace, 0);
    const std::array<double, 3> thickness = testing::cell_thickness(h);
    const double half = 0.5 * std::min({thickness[0], thickness[1], thickness[2]});
    for (int pair = 0; pair < 50; ++pair) {
      // A short vector moved by a random lattice translation.
      std::array<double, 3> short_vector{};
      // Each component is at most 0.55 of half the thinnest thickness. The length is then at most
      // about 0.95 of that half, so the shortest image is unique and equals this vector.
      for (double& v : short_vector) v = random.uniform(-half, half) * 0.55;
      const std::array<double, 3> shift =
          lattice_shift(h, random.below(7) - 3, random.below(7) - 3, random.below(7) - 3);
      double d[3] = {short_vector[0] + shift[0], short_vector[1] + shift[1], short_vector[2] + shift[2]};
      // Copy kept for the diagonal-only form, so both start from the same displacement.
      double e[3] = {d[0], d[1], d[2]};
      apply_minimum_image(box, d[0], d[1], d[2]);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(d[k], short_vector[k], 1e-9);
      if (diagonal) {
        apply_minimum_image_diagonal(box, e[0], e[1], e[2]);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(e[k], d[k], 1e-9);
      }
    }
  }
}

TEST(MinimumImage, OpenAxesAndAllOpen) {
  SimulationBox box{{10, 0, 0, 0, 10, 0, 0, 0, 10}, {0.1, 0, 0, 0, 0.1, 0, 0, 0, 0.1}, {1, 0, 1}};
  double d[3] = {7.0, 7.0, -6.0};
  apply_minimum_image(box, d[0], d[1], d[2]);
  // Periodic x and z wrap into the 10 A period: 7 becomes -3 and -6 becomes 4.
  EXPECT_NEAR(d[0], -3.0, 1e-12);
  EXPECT_NEAR(d[1], 7.0, 1e-12) << "open axis not wrapped";
  EXPECT_NEAR(d[2], 4.0, 1e-12);

  // All open: the plain difference, bit for bit, even for a box that would
  // change it.
  const SimulationBox open = identity_simulation_box();
  // The inverse matches a skewed matrix, so applying it would alter the vector. With every flag 0
  // it must be left alone.
  SimulationBox skewed{{1, 0.3, 0, 0, 1, 0.2, 0, 0, 1}, {1, -0.3, 0.06, 0, 1, -0.2, 0, 0, 1}, {0, 0, 0}};
  for (const SimulationBox* b : std::array<const SimulationBox*, 2>{&open, &skewed}) {
    double v[3] = {123.456789, -0.1, 1e-7};
    apply_minimum_image(*b, v[0], v[1], v[2]);
    // Exact equality: the vector must not even be round-tripped through fractional coordinates.
    EXPECT_EQ(v[0], 123.456789);
    EXPECT_EQ(v[1], -0.1);
    EXPECT_EQ(v[2], 1e-7);
  }
}

// rho is formed from components rounded to single precision.
TEST(MinimumImage, SquaredLengthRoundsComponentsToSingle) {
  EXPECT_EQ(squared_length_single(3.0, 4.0, 0.0), 25.0f);
  // 1 + 2^-30 rounds to 1.0f before squaring, so the result is exactly 1.
  EXPECT_EQ(squared_length_single(1.0 + std::ldexp(1.0, -30), 0.0, 0.0), 1.0f);
  EXPECT_EQ(squared_length_single(0.0, -2.0, 0.5), 4.25f);
  const float rho = squared_length_single(1.1, 2.2, 3.3);
  const float x = 1.1f, y = 2.2f, z = 3.3f;
  // The reference fixes the order of operations: y*y first, then x*x and z*z each added with a
  // fused multiply-add. Bit equality holds only with that order.
  EXPECT_EQ(rho, std::fmaf(z, z, std::fmaf(x, x, y * y)));
}

}  // namespace
}  // namespace quorvel::cuda_backend::neighbor_test
