// The spin descriptor stage against the double-precision reference for every
// compiled shape, the atom-major cache layouts, what the stage leaves alone,
// and the invariances of the spin block.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/batch_staging.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/spin_onsite.h"
#include "spin/spin_test_support.h"

namespace quorvel::spin_test {
namespace {

// What the stage wrote for atoms 0 .. n - 1.
struct StageOutput {
  // Tests build_spin_descriptors_on_device against the double-precision
  // reference_spin_descriptors, for every compiled shape and for several neighbour edge cases.
  // run_stage runs the stage, then copies back the spin descriptor rows and every spin cache over
  // the full atom capacity. expect_rows_match and expect_cache_matches then compare these values
  // with the Agreement tolerance. expect_untouched checks that values left as staging sentinels
  // were not written. The invariance suite evaluates a system and a transformed copy (rotated,
  // spin-reversed, inverted or with zero spins) and compares the two results. A final pipeline
  // test runs batch staging, the cell-list builder and the structural stage before the spin stage.
  std::vector<std::vector<float>> rows;  // [spin row][atom]
  std::vector<float> rho0, raw1, angular2, angular3, angular4, geom, rho0_dot, raw1_dot, polar, octupoles,
      hexadecapoles, chirals;
};

// Runs the stage over every atom of the system, then reads back what it wrote.
StageOutput run_stage(const SpinModel& model, const SpinSystem& system, cb::DeviceWorkspace& workspace) {
  const cb::ModelProtocol& p = model.protocol();
  const int n = static_cast<int>(system.types.size());
  cb::build_spin_descriptors_on_device(p, n, simulation_box_of(system), *model.device, workspace);
  StageOutput out;
  // Spin rows follow the structural ones in the descriptor matrix, so spin row r is descriptor row
  // structural_descriptor_dim + r.
  for (int r = 0; r < p.spin_descriptor_dim; ++r) {
    out.rows.push_back(read_descriptor_row(workspace, p.structural_descriptor_dim + r, n));
  }
  const cb::DeviceWorkspaceView w = workspace.view();
  const std::size_t c = p.spin_compress;
  // Hexadecapole and chirality caches hold at most two channels. For C = 3 that gives 2 channels,
  // so 18 hexadecapole floats per atom.
  const std::size_t ch = std::min<std::size_t>(c, 2);
  const std::size_t cap = w.atom_capacity;
  // Caches are read over the whole atom capacity, not just n atoms, so callers can check the slots
  // past the atom count. A null array becomes an empty vector.
  const auto read = [&](const float* data, std::size_t per_atom) {
    return data == nullptr ? std::vector<float>() : read_floats(data, per_atom * cap);
  };
  // The per-channel sizes per atom are: rho0 3, raw1 9, angular2..4 15/21/27, geom 6, the dot
  // caches 3 and 9, polar 3, octupoles 7, hexadecapoles 9 and chirality 1.
  out.rho0 = read(w.spin_density_rho0, 3 * c);
  out.raw1 = read(w.spin_density_raw1, 9 * c);
  out.angular2 = read(w.spin_density_angular2, 15 * c);
  out.angular3 = read(w.spin_density_angular3, 21 * c);
  out.angular4 = read(w.spin_density_angular4, 27 * c);
  out.geom = read(w.spin_density_geom, 6 * c);
  out.rho0_dot = read(w.spin_density_rho0_dot, 3 * c);
  out.raw1_dot = read(w.spin_density_raw1_dot, 9 * c);
  out.polar = read(w.spin_chiral_polar, 3 * c);
  out.octupoles = read(w.spin_chiral_octupoles_raw, 7 * c);
  out.hexadecapoles = read(w.spin_chiral_hexadecapoles_raw, 9 * ch);
  out.chirals = read(w.spin_chiral_chirals, ch);
  return out;
}

// Single-precision agreement: each value within a relative bound of its own
// size plus a bound relative to the largest magnitude of its quantity over
// all atoms (sums with cancellation keep the rounding of their terms).
struct Agreement {
  double relative = 1e-4;
  double of_largest = 2e-5;
  // Example: reference 10 with a largest magnitude of 100 allows 1e-4*10 + 2e-5*100 + 1e-6 =
  // 0.003001. The 1e-6 term keeps values that are exactly zero from needing bitwise equality.
  bool near(double stage, double reference, double largest) const {
    return std::fabs(stage - reference) <= relative * std::fabs(reference) + of_largest * largest + 1e-6;
  }
};

void expect_rows_match(const StageOutput& out, const std::vector<SpinAtomReference>& expected,
                       const std::string& label, Agreement agreement = {}) {
  const int n = static_cast<int>(expected.size());
  for (std::size_t r = 0; r < out.rows.size(); ++r) {
    double largest = 0.0;
    // The largest magnitude of this row over all atoms scales the cancellation term of the
    // tolerance.
    for (int i = 0; i < n; ++i) largest = std::max(largest, std::fabs(expected[i].rows[r]));
    int failures = 0;
    // At most three mismatches are reported per row, keeping failure output short.
    for (int i = 0; i < n && failures < 3; ++i) {
      if (!agreement.near(out.rows[r][i], expected[i].rows[r], largest)) {
        ADD_FAILURE() << label << ": spin row " << r << " atom " << i << " stage " << out.rows[r][i]
                      << " reference " << expected[i].rows[r] << " (largest " << largest << ")";
        ++failures;
      }
    }
  }
}

// A cache of `channels` x `components` per atom, atom-major.
void expect_cache_matches(const std::vector<float>& cache, const std::vector<std::vector<std::vector<double>>>& ref,
                          int channels, int components, const std::string& label) {
  const int n = static_cast<int>(ref.size());
  // The cache must hold at least the n atoms' values; extra capacity is allowed.
  ASSERT_GE(cache.size(), static_cast<std::size_t>(n * channels * components)) << label;
  double largest = 0.0;
  for (const auto& atom : ref) {
    for (int c = 0; c < channels; ++c) {
      for (double v : atom[c]) largest = std::max(largest, std::fabs(v));
    }
  }
  const Agreement agreement;
  int failures = 0;
  for (int i = 0; i < n && failures < 3; ++i) {
    for (int c = 0; c < channels; ++c) {
      for (int k = 0; k < components; ++k) {
        // Atom-major layout: (atom * channels + channel) * components + component. With 2 channels
        // and 3 components, atom 1 channel 0 starts at 6.
        const float stage = cache[(static_cast<std::size_t>(i) * channels + c) * components + k];
        // failures is only incremented on a mismatch, and the outer loop stops once three have
        // been reported.
        if (!agreement.near(stage, ref[i][c][k], largest) && failures++ < 3) {
          ADD_FAILURE() << label << " atom " << i << " channel " << c << " component " << k << " stage " << stage
                        << " reference " << ref[i][c][k];
        }
      }
    }
  }
}

// Copies one per-atom member, selected by a pointer to member, into an [atom][channel][component]
// array for expect_cache_matches.
template <typename Member>
std::vector<std::vector<std::vector<double>>> gather(const std::vector<SpinAtomReference>& ref, Member member) {
  std::vector<std::vector<std::vector<double>>> out;
  for (const auto& atom : ref) out.push_back(atom.*member);
  return out;
}

// Every value of `values` from element `first` on is the sentinel.
void expect_untouched(const std::vector<float>& values, std::size_t first, const std::string& label) {
  // Stops at the first written element, so each array yields at most one failure. An empty vector
  // passes.
  for (std::size_t k = first; k < values.size(); ++k) {
    if (!is_sentinel(values[k])) {
      ADD_FAILURE() << label << ": element " << k << " was written";
      return;
    }
  }
}

class SpinDescriptorShapes : public ::testing::TestWithParam<SpinCase> {
 protected:
  void SetUp() override {
    cpu_device::testing::clear_injected_failures();
    (void)cudaGetLastError();
  }
};

TEST_P(SpinDescriptorShapes, MatchTheReferenceAndKeepTheirLayout) {
  const SpinCase shape_case = GetParam();
  // The number passed to SpinModel depends on compress and angular order; for example C = 2, L = 3
  // gives 63.
  const SpinModel model(shape_case, 40 + shape_case.compress * 10 + shape_case.l_max);
  const cb::ModelProtocol& p = model.protocol();
  // The layout's total must equal the protocol's spin block size, or the rows read below would not
  // line up.
  ASSERT_EQ(cb::make_spin_core_layout(p).total_dim, p.spin_descriptor_dim);

  // 150 atoms: about 65 neighbours each, so lists take one or two passes;
  // the workspace has room for more atoms than the system has.
  const SpinSystem system = random_spin_system(150, 7 + shape_case.basis_size);
  const int n = static_cast<int>(system.types.size());
  int longest = 0;
  for (const auto& list : system.neighbors) longest = std::max<int>(longest, static_cast<int>(list.size()));
  // Lists longer than 64 are needed for the case where the stage takes a second pass over a
  // neighbour list.
  ASSERT_GT(longest, 64) << "some lists should need a second pass";

  // A capacity of n + 9 leaves nine unused slots that every cache and row must leave untouched.
  auto workspace = stage_spin_system(p, system, n + 9);
  const StageOutput out = run_stage(model, system, *workspace);
  const std::vector<SpinAtomReference> ref = reference_spin_descriptors(model.shape(), model.spin_coefficients, system);
  const std::string label = case_name(shape_case);

  expect_rows_match(out, ref, label);
  const int C = shape_case.compress;
  const int L = shape_case.l_max;
  const int ch = std::min(C, 2);
  const std::size_t atoms = static_cast<std::size_t>(n);
  expect_cache_matches(out.rho0, gather(ref, &SpinAtomReference::rho0), C, 3, label + " rho0");
  expect_cache_matches(out.geom, gather(ref, &SpinAtomReference::geom), C, 6, label + " geom");
  expect_cache_matches(out.rho0_dot, gather(ref, &SpinAtomReference::rho0_dot), C, 3, label + " rho0 dot");
  // Every rho0 value past the n atoms' 3 * C values each must still be the sentinel.
  expect_untouched(out.rho0, atoms * 3 * C, label + " rho0 beyond the atoms");
  // raw1 and its dot are compared only when the angular order is at least 1 or the model is
  // chiral. Otherwise they must stay completely unwritten.
  if (L >= 1 || shape_case.chiral) {
    expect_cache_matches(out.raw1, gather(ref, &SpinAtomReference::raw1), C, 9, label + " raw1");
    expect_cache_matches(out.raw1_dot, gather(ref, &SpinAtomReference::raw1_dot), C, 9, label + " raw1 dot");
  } else {
    expect_untouched(out.raw1, 0, label + " raw1 (not written by this variant)");
    expect_untouched(out.raw1_dot, 0, label + " raw1 dot (not written by this variant)");
  }
  if (L >= 2) expect_cache_matches(out.angular2, gather(ref, &SpinAtomReference::angular2), C, 15, label + " A2");
  if (L >= 3) expect_cache_matches(out.angular3, gather(ref, &SpinAtomReference::angular3), C, 21, label + " A3");
  if (L >= 4) expect_cache_matches(out.angular4, gather(ref, &SpinAtomReference::angular4), C, 27, label + " A4");
  // Chirality is stored as a single value per channel. Each value is wrapped as a one-component
  // vector so the same cache comparison applies.
  if (shape_case.chiral) {
    expect_cache_matches(out.polar, gather(ref, &SpinAtomReference::polar), C, 3, label + " polar");
    expect_cache_matches(out.octupoles, gather(ref, &SpinAtomReference::octupoles), C, 7, label + " octupoles");
    expect_cache_matches(out.hexadecapoles, gather(ref, &SpinAtomReference::hexadecapoles), ch, 9,
                         label + " hexadecapoles");
    std::vector<std::vector<std::vector<double>>> chirals;
    for (const auto& atom : ref) {
      std::vector<std::vector<double>> per_channel;
      for (double v : atom.chirals) per_channel.push_back({v});
      chirals.push_back(per_channel);
    }
    expect_cache_matches(out.chirals, chirals, ch, 1, label + " chirals");
    expect_untouched(out.chirals, atoms * ch, label + " chirals beyond the atoms");
  } else {
    // A non-chiral plan allocates no chiral arrays at all.
    EXPECT_EQ(workspace->view().spin_chiral_polar, nullptr);
  }

  // Structural rows and atoms beyond the count are left alone.
  const std::size_t cap = workspace->view().atom_capacity;
  const std::vector<float> all =
      read_floats(workspace->view().descriptors, static_cast<std::size_t>(p.descriptor_dim) * cap);
  // Descriptors are row-major by atom slot: row * capacity + atom. No structural stage ran here,
  // so structural rows must be sentinel in every slot, and spin rows only past n.
  for (int row = 0; row < p.descriptor_dim; ++row) {
    const bool spin_row = row >= p.structural_descriptor_dim;
    for (std::size_t i = spin_row ? atoms : 0; i < cap; ++i) {
      if (!is_sentinel(all[row * cap + i])) {
        ADD_FAILURE() << label << ": descriptor row " << row << " atom " << i << " was written";
        break;
      }
    }
  }
}

std::vector<SpinCase> every_compiled_shape() {
  std::vector<SpinCase> cases;
  for (int c = 1; c <= 4; ++c) {
    for (int l = 0; l <= 4; ++l) {
      for (bool chiral : {false, true}) {
        // Basis sizes spread over C - 1 .. 7, 3 (the inline basis) included.
        const int b = std::max(c - 1, (c + 2 * l + (chiral ? 5 : 0) + 7) % 8);
        cases.push_back(SpinCase{c, b, l, chiral});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryVariant, SpinDescriptorShapes, ::testing::ValuesIn(every_compiled_shape()),
                         [](const ::testing::TestParamInfo<SpinCase>& info) { return case_name(info.param); });

// ---- invariances

class SpinDescriptorInvariance : public ::testing::TestWithParam<SpinCase> {
 protected:
  // Each evaluation stages a fresh workspace sized to the system, so the two sides of a comparison
  // share nothing.
  StageOutput evaluate(const SpinModel& model, const SpinSystem& system) {
    auto workspace = stage_spin_system(model.protocol(), system, 0);
    return run_stage(model, system, *workspace);
  }
};

// Largest magnitude of each spin row over the atoms.
std::vector<double> row_scales(const StageOutput& out) {
  std::vector<double> scales;
  for (const auto& row : out.rows) {
    double s = 0.0;
    for (float v : row) s = std::max(s, static_cast<double>(std::fabs(v)));
    scales.push_back(s);
  }
  return scales;
}

void expect_same_rows(const StageOutput& a, const StageOutput& b, double tolerance, const std::string& label) {
  const std::vector<double> scales = row_scales(a);
  for (std::size_t r = 0; r < a.rows.size(); ++r) {
    for (std::size_t i = 0; i < a.rows[r].size(); ++i) {
      // The tolerance has a part relative to the row's scale, with a 1e-3 floor, and a part
      // relative to the value itself. The floor keeps rows that are nearly zero everywhere from
      // demanding exact agreement.
      const double allowed = tolerance * (scales[r] + 1e-3) + tolerance * std::fabs(a.rows[r][i]);
      if (std::fabs(a.rows[r][i] - b.rows[r][i]) > allowed) {
        ADD_FAILURE() << label << ": spin row " << r << " atom " << i << ": " << a.rows[r][i] << " vs "
                      << b.rows[r][i];
        // Reports only the first mismatch of the whole block.
        return;
      }
    }
  }
}

TEST_P(SpinDescriptorInvariance, JointRotationOfPositionsAndSpins) {
  const SpinModel model(GetParam(), 5);
  const SpinSystem system = random_spin_system(60, 21);
  // A proper rotation about an oblique axis.
  const double axis[3] = {0.36, -0.48, 0.8};
  const double angle = 1.234;
  const double cs = std::cos(angle), sn = std::sin(angle);
  double rot[3][3];
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      // This builds the rotation matrix as cos times the identity plus (1 - cos) times the outer
      // product of the axis with itself. The lines after it add sin times the cross-product matrix
      // of the axis.
      rot[a][b] = (a == b ? cs : 0.0) + (1 - cs) * axis[a] * axis[b];
    }
  }
  rot[0][1] -= sn * axis[2];
  rot[0][2] += sn * axis[1];
  rot[1][0] += sn * axis[2];
  rot[1][2] -= sn * axis[0];
  rot[2][0] -= sn * axis[1];
  rot[2][1] += sn * axis[0];
  const auto rotate = [&](const std::array<double, 3>& v) {
    std::array<double, 3> out{};
    for (int a = 0; a < 3; ++a) out[a] = rot[a][0] * v[0] + rot[a][1] * v[1] + rot[a][2] * v[2];
    return out;
  };
  SpinSystem rotated = system;
  for (auto& x : rotated.positions) x = rotate(x);
  // Spins are rotated with the positions, so the whole system turns rigidly and every row must
  // keep its value.
  for (auto& s : rotated.spins) s = rotate(s);
  for (int col = 0; col < 3; ++col) {  // lattice vectors are the box's columns
    const std::array<double, 3> v = rotate({system.box[col], system.box[3 + col], system.box[6 + col]});
    // The box is row-major, so entry 3 * a + col is component a of lattice vector col.
    for (int a = 0; a < 3; ++a) rotated.box[3 * a + col] = v[a];
  }
  const StageOutput before = evaluate(model, system);
  const StageOutput after = evaluate(model, rotated);
  expect_same_rows(before, after, 2e-5, "rotation");
  if (GetParam().chiral) {
    for (std::size_t k = 0; k < before.chirals.size(); ++k) {
      // Under a proper rotation the chirality must also stay unchanged.
      EXPECT_NEAR(after.chirals[k], before.chirals[k], 2e-5 * (1 + std::fabs(before.chirals[k]))) << k;
    }
  }
}

TEST_P(SpinDescriptorInvariance, ReversingEverySpinLeavesTheBlockUnchanged) {
  const SpinModel model(GetParam(), 6);
  const SpinSystem system = random_spin_system(60, 22);
  SpinSystem reversed = system;
  for (auto& s : reversed.spins) {
    for (double& v : s) v = -v;
  }
  const StageOutput before = evaluate(model, system);
  const StageOutput after = evaluate(model, reversed);
  // Every row is even in the spins; the arithmetic is symmetric under the
  // sign change, so the rows agree exactly.
  for (std::size_t r = 0; r < before.rows.size(); ++r) EXPECT_EQ(before.rows[r], after.rows[r]) << "row " << r;
  // rho0 is odd in the spins and must flip sign exactly. The first 180 values lie within the 60
  // atoms' range for any C >= 1.
  for (std::size_t k = 0; k < before.rho0.size() && k < 3 * 60; ++k) EXPECT_EQ(after.rho0[k], -before.rho0[k]);
}

TEST_P(SpinDescriptorInvariance, InversionFlipsOnlyTheChirality) {
  if (!GetParam().chiral) GTEST_SKIP() << "chirality exists in chiral models only";
  const SpinModel model(GetParam(), 7);
  const SpinSystem system = random_spin_system(60, 23);
  // Point inversion of the structure; spins are axial and stay.
  SpinSystem inverted = system;
  for (auto& x : inverted.positions) {
    for (double& v : x) v = -v;
  }
  // Negating the box turns each lattice vector into its negative, so the periodic cell is inverted
  // along with the atoms.
  for (double& v : inverted.box) v = -v;
  const StageOutput before = evaluate(model, system);
  const StageOutput after = evaluate(model, inverted);
  // All spin rows stay unchanged; only the chirality changes, checked below.
  expect_same_rows(before, after, 2e-5, "inversion");
  double largest = 0.0;
  for (float v : before.chirals) largest = std::max(largest, static_cast<double>(std::fabs(v)));
  // Guards against a trivial pass in which every chirality is zero.
  ASSERT_GT(largest, 0.0);
  for (std::size_t k = 0; k < before.chirals.size(); ++k) {
    EXPECT_NEAR(after.chirals[k], -before.chirals[k], 1e-5 * largest) << "chirality " << k;
  }
}

TEST_P(SpinDescriptorInvariance, ZeroSpinsGiveZeroRowsAndKeepTheGeometry) {
  const SpinModel model(GetParam(), 8);
  SpinSystem system = random_spin_system(40, 24);
  for (auto& s : system.spins) s = {0.0, 0.0, 0.0};
  const StageOutput out = evaluate(model, system);
  for (std::size_t r = 0; r < out.rows.size(); ++r) {
    // With all spins zero, every spin row must be exactly zero.
    for (float v : out.rows[r]) ASSERT_EQ(v, 0.0f) << "spin row " << r;
  }
  const std::vector<SpinAtomReference> ref = reference_spin_descriptors(model.shape(), model.spin_coefficients, system);
  const int C = GetParam().compress;
  // geom does not vanish with the spins, so it must still match the reference.
  expect_cache_matches(out.geom, gather(ref, &SpinAtomReference::geom), C, 6, "geom with zero spins");
  // Only the 40 atoms' rho0 values are checked, and each must be exactly zero.
  for (float v : std::vector<float>(out.rho0.begin(), out.rho0.begin() + 40 * 3 * C)) ASSERT_EQ(v, 0.0f);
  double largest_geom = 0.0;
  for (std::size_t k = 0; k < static_cast<std::size_t>(40 * 6 * C); ++k) {
    largest_geom = std::max(largest_geom, static_cast<double>(std::fabs(out.geom[k])));
  }
  // A non-zero geom shows the atoms do have counted neighbours, so the zero rows come from the
  // spins and not from empty neighbourhoods.
  EXPECT_GT(largest_geom, 0.0);
  if (GetParam().chiral) {
    // With zero spins, the octupole cache must still match the reference.
    expect_cache_matches(out.octupoles, gather(ref, &SpinAtomReference::octupoles), C, 7, "octupoles");
  }
}

// Four shapes: two chiral with high orders, plus non-chiral ones with angular order 1 and 2.
INSTANTIATE_TEST_SUITE_P(Shapes, SpinDescriptorInvariance,
                         ::testing::Values(SpinCase{2, 4, 4, true}, SpinCase{3, 3, 3, true}, SpinCase{1, 0, 1, false},
                                           SpinCase{4, 6, 2, false}),
                         [](const ::testing::TestParamInfo<SpinCase>& info) { return case_name(info.param); });

// ---- neighbours that do not count

TEST(SpinDescriptorNeighbors, CutoffCoincidentAndIsolatedAtoms) {
  const SpinModel model(SpinCase{2, 3, 2, true}, 9);
  SpinSystem s;
  s.box = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  s.pbc = {0, 0, 0};
  // 0 at the origin; 1 exactly at the spin cutoff; 2 on top of 0; 3 far
  // away with an empty list; 4 inside the radial cutoff only.
  s.types = {0, 1, 0, 1, 0};
  s.positions = {{0, 0, 0}, {kSpinCutoff, 0, 0}, {0, 0, 0}, {50, 50, 50}, {0, 0, 4.3}};
  s.spins = {{0.3, -1.2, 0.5}, {1, 0, 0}, {0, 1, 0}, {0.5, 0.5, 0.5}, {0, 0, 2}};
  // Only atom 0 has a neighbour list, so atoms 1 to 4 see no neighbours from the stage.
  s.neighbors = {{1, 2, 4}, {}, {}, {}, {}};
  const SpinSystem copy = s;
  auto workspace = stage_spin_system(model.protocol(), s, 0);
  const StageOutput out = run_stage(model, copy, *workspace);
  for (int atom : {0, 3}) {
    // Atom 0 counts none of its listed neighbours and atom 3 has none, so rows 0 and 1 reduce to
    // |s|^2 and |s|^4. For atom 0 that is 0.09 + 1.44 + 0.25 = 1.78 and 3.1684.
    const double s2 = s.spins[atom][0] * s.spins[atom][0] + s.spins[atom][1] * s.spins[atom][1] +
                      s.spins[atom][2] * s.spins[atom][2];
    EXPECT_NEAR(out.rows[0][atom], s2, 1e-6);
    EXPECT_NEAR(out.rows[1][atom], s2 * s2, 1e-6);
    for (std::size_t r = 2; r < out.rows.size(); ++r) EXPECT_EQ(out.rows[r][atom], 0.0f) << "row " << r;
  }
  // The first 12 geom values are the 2 channels x 6 components of atoms 0 and 1, and all must be
  // zero.
  for (int k = 0; k < 2 * 6; ++k) EXPECT_EQ(out.geom[k], 0.0f);
  // Atom 0's first chirality channel must be zero too.
  EXPECT_EQ(out.chirals[0], 0.0f);
}

TEST(SpinDescriptorNeighbors, PairsWithATypeOutsideTheModelDoNotCount) {
  // Types of unvalidated caller arrays: a pair whose centre or neighbour
  // type has no coefficients contributes nothing (and reads none).
  const SpinModel model(SpinCase{2, 2, 1, true}, 10);
  SpinSystem system = random_spin_system(30, 31);
  SpinSystem staged = system;
  staged.types[3] = 7;   // neighbour type beyond the model's two
  staged.types[5] = -1;  // centre (and neighbour) type below 0
  auto workspace = stage_spin_system(model.protocol(), staged, 0);
  const StageOutput out = run_stage(model, staged, *workspace);
  // The reference without the pairs that involve atoms 3 and 5 (as centre
  // or as neighbour).
  for (int i = 0; i < 30; ++i) {
    // Removing atoms 3 and 5 from every list, and emptying their own lists, matches what the stage
    // counts for bad types.
    auto& list = system.neighbors[i];
    if (i == 3 || i == 5) list.clear();
    list.erase(std::remove_if(list.begin(), list.end(), [](int j) { return j == 3 || j == 5; }), list.end());
  }
  expect_rows_match(out, reference_spin_descriptors(model.shape(), model.spin_coefficients, system), "bad types");
}

TEST(SpinDescriptorPipeline, AfterBatchStagingCellListsAndStructuralDescriptors) {
  // The library's own staging (spins transposed to structure-of-arrays) and
  // cell-list builder, then the structural descriptor stage and the spin
  // stage, which must leave the structural rows as they were.
  const SpinModel model(SpinCase{3, 4, 3, true}, 12);
  const cb::ModelProtocol& p = model.protocol();
  const SpinSystem system = random_spin_system(100, 41);
  const int n = 100;
  std::vector<double> positions, spins;
  // Positions and spins are flattened to x, y, z per atom, the layout the batch takes.
  for (int i = 0; i < n; ++i) {
    positions.insert(positions.end(), system.positions[i].begin(), system.positions[i].end());
    spins.insert(spins.end(), system.spins[i].begin(), system.spins[i].end());
  }
  const std::int32_t count = n, offset = 0;
  const std::vector<std::int32_t> types(system.types.begin(), system.types.end());
  const std::int32_t pbc[3] = {1, 1, 1};
  // A batch of one structure with n atoms starting at offset 0, periodic on all three axes.
  QvlStructureBatch batch{1, n, &count, &offset, types.data(), positions.data(), spins.data(), system.box.data(), pbc};
  cb::DeviceWorkspace workspace(cb::make_internal_neighbor_workspace_plan(p, n, 1, false));
  const cb::SimulationBox box = simulation_box_of(system);
  // Staging, neighbour building, then the structural stage: the same order as the library
  // pipeline, with the spin stage last.
  cb::stage_batch_on_device(batch, p.num_types, workspace);
  cb::build_internal_neighbors_on_device(p, n, box, workspace);
  cb::build_descriptor_core_from_positions_on_device(p, n, box, *model.device, workspace,
                                                     cb::DescriptorCoreTopology::single_box);
  // Structural rows are recorded before the spin stage so they can be compared afterwards.
  std::vector<std::vector<float>> structural;
  for (int row = 0; row < p.structural_descriptor_dim; ++row) structural.push_back(read_descriptor_row(workspace, row, n));

  cb::build_spin_descriptors_on_device(p, n, box, *model.device, workspace);
  for (int row = 0; row < p.structural_descriptor_dim; ++row) {
    // The spin stage must leave every structural row bit-identical.
    EXPECT_EQ(read_descriptor_row(workspace, row, n), structural[row]) << "structural row " << row;
  }
  StageOutput out;
  for (int r = 0; r < p.spin_descriptor_dim; ++r) {
    out.rows.push_back(read_descriptor_row(workspace, p.structural_descriptor_dim + r, n));
  }
  SpinSystem reference_system = system;
  // The device built its own neighbours from cell lists, so the reference uses host-built
  // minimum-image lists at the spin cutoff.
  reference_system.neighbors = minimum_image_lists(system, kSpinCutoff, 0);
  expect_rows_match(out, reference_spin_descriptors(model.shape(), model.spin_coefficients, reference_system),
                    "pipeline");
}

}  // namespace
}  // namespace quorvel::spin_test
