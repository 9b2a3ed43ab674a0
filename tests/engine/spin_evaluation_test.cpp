// Spin models through qvl_find_force_batch: forces and magnetic forces
// against finite differences of the returned energy, spin transfer against
// finite differences of the returned per-atom energies, a thin cell (the
// driver replicates it) against an explicit supercell, skewed bases of a
// lattice against the plain one, and several structures in one call against
// each alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "model_writer.h"

namespace quorvel::engine_test {
namespace {

constexpr double kRadialCutoff = 4.5;
constexpr double kAngularCutoff = 4.0;
constexpr double kSpinCutoff = 4.0;

// A two-type spin model; the chiral shape exercises all three spin phases
// (on-site, density with angular terms, chiral).
std::string spin_model_path(const std::string& name, const std::string& shape) {
  return testing::write_nep_model(name, "--variant nep4_spin --types Fe Co --n-max 2 2 --basis-size 3 3 --l-max 2 "
                                        "--neurons 4 --cutoff 4.5 4.0 --max-neighbors 100 40 --spin-cutoff 4.0 " +
                                            shape + " --seed 9");
}

const std::vector<std::pair<std::string, std::string>>& spin_shapes() {
  static const std::vector<std::pair<std::string, std::string>> shapes = {
      {"C2_B3_L2_chiral", "--spin-compress 2 --spin-basis-size 3 --spin-l-max 2 --spin-chiral 1"},
      {"C3_B4_L4", "--spin-compress 3 --spin-basis-size 4 --spin-l-max 4 --spin-chiral 0"},
  };
  return shapes;
}

// Minimum-image displacement b - a in a cell (columns of `box` are the
// lattice vectors), exact when the cell is thicker than twice |b - a|.
std::array<double, 3> minimum_image(const std::array<double, 9>& box, const double* a, const double* b) {
  const auto& m = box;
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  const double inverse[9] = {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                             (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                             (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                             (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                             (m[0] * m[4] - m[1] * m[3]) / det};
  double d[3], g[3];
  for (int r = 0; r < 3; ++r) d[r] = b[r] - a[r];
  for (int r = 0; r < 3; ++r) g[r] = inverse[3 * r] * d[0] + inverse[3 * r + 1] * d[1] + inverse[3 * r + 2] * d[2];
  for (double& v : g) v -= std::nearbyint(v);
  std::array<double, 3> out{};
  for (int r = 0; r < 3; ++r) out[r] = m[3 * r] * g[0] + m[3 * r + 1] * g[1] + m[3 * r + 2] * g[2];
  return out;
}

double norm(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// A structure with spins of random direction and lengths 0.8 .. 2.
struct SpinStructure {
  qt::ReferenceStructure structure;
  std::vector<double> spins;  // three per atom
};

SpinStructure random_spin_structure(int atoms, const std::array<double, 9>& box, std::uint64_t seed,
                                    double min_distance) {
  qt::TestRandom random(seed);
  SpinStructure s;
  s.structure.box = box;
  while (static_cast<int>(s.structure.atom_count()) < atoms) {
    const double f[3] = {random.uniform(), random.uniform(), random.uniform()};
    std::array<double, 3> x{};
    for (int r = 0; r < 3; ++r) x[r] = box[3 * r] * f[0] + box[3 * r + 1] * f[1] + box[3 * r + 2] * f[2];
    bool clear = true;
    for (std::size_t j = 0; j < s.structure.atom_count() && clear; ++j) {
      clear = norm(minimum_image(box, &s.structure.positions[3 * j], x.data())) >= min_distance;
    }
    if (!clear) continue;
    s.structure.types.push_back(random.below(2));
    s.structure.positions.insert(s.structure.positions.end(), x.begin(), x.end());
    std::array<double, 3> spin{};
    double size = 0.0;
    do {
      for (double& v : spin) v = random.uniform(-1.0, 1.0);
      size = norm(spin);
    } while (size < 0.2 || size > 1.0);
    const double length = random.uniform(0.8, 2.0);
    for (double v : spin) s.spins.push_back(v * length / size);
  }
  return s;
}

// Cell about 9.5 A thick (the cell-list builder takes it as it is).
const std::array<double, 9> kThickBox = {9.6, 0.8, 0.3, 0.0, 9.5, -0.6, 0.0, 0.0, 9.8};

// Every output of a spin model for a batch of structures.
struct SpinOutputs {
  std::vector<double> energies, potentials, forces, virials, atom_virials, mforces, transfer;
};

SpinOutputs evaluate_spin(QvlModel* model, const std::vector<SpinStructure>& structures, bool transfer = true) {
  std::vector<qt::ReferenceStructure> plain;
  for (const SpinStructure& s : structures) plain.push_back(s.structure);
  HostBatch batch(plain);
  for (const SpinStructure& s : structures) batch.spins.insert(batch.spins.end(), s.spins.begin(), s.spins.end());
  batch.refresh();
  ForceOutputs out(batch.structure_count(), batch.atom_count());
  const std::size_t n = static_cast<std::size_t>(batch.atom_count());
  SpinOutputs result;
  result.mforces.assign(3 * n, -999.0);
  result.transfer.assign(9 * n, -999.0);
  out.record().mforces = result.mforces.data();
  if (transfer) out.record().spin_transfer = result.transfer.data();
  EXPECT_EQ(qvl_find_force_batch(model, &batch.record(), &out.record()), QVL_STATUS_OK) << qvl_last_error_message();
  result.energies = out.energies;
  result.potentials = out.potentials;
  result.forces = out.forces;
  result.virials = out.virials;
  result.atom_virials = out.atom_virials;
  return result;
}

// Fourth-order central difference of f at 0 with step h:
// (f(-2h) - 8 f(-h) + 8 f(h) - f(2h)) / (12 h).
double five_point(const std::function<double(double)>& f, double h) {
  return (f(-2 * h) - 8 * f(-h) + 8 * f(h) - f(2 * h)) / (12 * h);
}

// Displacement from atom i to atom j of a thick cell.
std::array<double, 3> displacement(const qt::ReferenceStructure& s, int i, int j) {
  return minimum_image(s.box, &s.positions[3 * i], &s.positions[3 * j]);
}

// Atoms none of whose pair distances lies within `margin` of a cutoff: the
// cosine cutoff function has a jump in its second derivative there, which
// a difference stencil crossing it turns into an O(h) error.
std::vector<int> atoms_clear_of_the_cutoffs(const qt::ReferenceStructure& s, double margin) {
  std::vector<int> clear;
  const int n = static_cast<int>(s.atom_count());
  for (int i = 0; i < n; ++i) {
    bool ok = true;
    for (int j = 0; j < n && ok; ++j) {
      if (j == i) continue;
      const double d = norm(displacement(s, i, j));
      for (double cutoff : {kRadialCutoff, kAngularCutoff, kSpinCutoff}) ok = ok && std::fabs(d - cutoff) > margin;
    }
    if (ok) clear.push_back(i);
  }
  return clear;
}

// Forces and magnetic forces against the energy the entry returns. The
// energy is a sum of per-atom energies that the network computes in single
// precision (relative rounding 6e-8, so about 1e-7 eV per atom); moving one
// atom or spin changes the energies of the fifteen or so atoms around it,
// so the total carries rounding noise of a few 1e-7 eV that changes from
// one step to the next. The fourth-order stencil with h = 1e-2 (A, or spin
// units) multiplies that noise by 18 / (12 h) = 150, giving some 4e-5,
// while its truncation error (h^4 / 30 times a fifth derivative of order
// ten) stays near 1e-8. Hence 1e-4 (1 + |F|); the forces and magnetic forces
// compared reach 0.5. A wrong term of the spin chain rule, a lost phase or a
// wrong sign is off by far more.
TEST(SpinEvaluation, ForcesAndMagneticForcesAreMinusTheEnergyGradient) {
  constexpr double h = 1e-2;
  constexpr double kTolerance = 1e-4;
  for (const auto& [name, shape] : spin_shapes()) {
    SCOPED_TRACE(name);
    LoadedModel model(spin_model_path("spin_fd_" + name, shape));
    ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
    const SpinStructure base = random_spin_structure(48, kThickBox, 8, 1.9);
    const SpinOutputs at_base = evaluate_spin(model.get(), {base});
    const std::vector<int> clear = atoms_clear_of_the_cutoffs(base.structure, 2.5 * h);
    ASSERT_GE(clear.size(), 3u);
    double largest_force = 0.0, largest_mforce = 0.0;
    for (int i : {clear[0], clear[clear.size() / 2], clear.back()}) {
      for (int k = 0; k < 3; ++k) {
        const auto energy_with = [&](bool spin) {
          return [&, spin](double step) {
            SpinStructure moved = base;
            (spin ? moved.spins : moved.structure.positions)[3 * i + k] += step;
            return evaluate_spin(model.get(), {moved}).energies[0];
          };
        };
        const double force = -five_point(energy_with(false), h);
        const double mforce = -five_point(energy_with(true), h);
        EXPECT_NEAR(at_base.forces[3 * i + k], force, kTolerance * (1.0 + std::fabs(force)))
            << "atom " << i << " " << k;
        EXPECT_NEAR(at_base.mforces[3 * i + k], mforce, kTolerance * (1.0 + std::fabs(mforce)))
            << "atom " << i << " " << k;
        largest_force = std::max(largest_force, std::fabs(force));
        largest_mforce = std::max(largest_mforce, std::fabs(mforce));
      }
    }
    // The comparison has something to compare.
    EXPECT_GT(largest_force, 0.05);
    EXPECT_GT(largest_mforce, 0.05);
  }
}

// Spin transfer: row j holds, component 3a + b, the sum over the centres i
// that have j within the spin cutoff of -d_a dE_i/ds_j,b, d the displacement
// from i to j. dE_i/ds_j comes from five-point differences (h = 1e-2) of the
// per-atom energies the entry returns: rounding noise of about 6e-8 eV per
// energy gives some 1e-5 per derivative (see above), times |d| of about 3 A,
// summed with random signs over the fifteen or so centres of j: about 1.2e-4.
// Hence 3e-4 (1 + |T|); the entries compared reach 0.07, and a transposed
// tensor, a lost centre or a wrong sign is off by the size of the entries
// themselves.
TEST(SpinEvaluation, SpinTransferIsTheDisplacementTimesTheSpinGradientOfTheCentres) {
  constexpr double h = 1e-2;
  const auto& [name, shape] = spin_shapes()[0];
  LoadedModel model(spin_model_path("spin_transfer_" + name, shape));
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  const SpinStructure base = random_spin_structure(48, kThickBox, 12, 1.9);
  const SpinOutputs at_base = evaluate_spin(model.get(), {base});
  const int n = static_cast<int>(base.structure.atom_count());
  double largest = 0.0;
  for (int j : {2, 11, 20}) {
    std::array<double, 9> expected{};
    for (int b = 0; b < 3; ++b) {
      // dE_i/ds_j,b of every atom i.
      std::vector<double> samples[4];
      const double steps[4] = {-2 * h, -h, h, 2 * h};
      for (int m = 0; m < 4; ++m) {
        SpinStructure moved = base;
        moved.spins[3 * j + b] += steps[m];
        samples[m] = evaluate_spin(model.get(), {moved}).potentials;
      }
      for (int i = 0; i < n; ++i) {
        if (i == j) continue;
        const std::array<double, 3> d = displacement(base.structure, i, j);
        if (norm(d) >= kSpinCutoff) continue;
        const double gradient = (samples[0][i] - 8 * samples[1][i] + 8 * samples[2][i] - samples[3][i]) / (12 * h);
        for (int a = 0; a < 3; ++a) expected[3 * a + b] -= d[a] * gradient;
      }
    }
    for (int c = 0; c < 9; ++c) {
      EXPECT_NEAR(at_base.transfer[9 * j + c], expected[c], 3e-4 * (1.0 + std::fabs(expected[c])))
          << "atom " << j << " component " << c;
      largest = std::max(largest, std::fabs(expected[c]));
    }
  }
  EXPECT_GT(largest, 0.05);
}

// Per-atom values of the thin cell are those of the first replica of an
// explicit supercell (its atoms come first, in order); structure totals are
// the supercell's divided by the replica count. The two evaluations sum the
// same single-precision terms in other orders.
void expect_same(const std::vector<double>& got, const std::vector<double>& expected, std::size_t count, double scale,
                 double tolerance, const std::string& label) {
  ASSERT_GE(got.size(), count) << label;
  ASSERT_GE(expected.size(), count) << label;
  double largest = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    EXPECT_NEAR(got[k], expected[k] * scale, tolerance * (1.0 + std::fabs(expected[k] * scale))) << label << " " << k;
    largest = std::max(largest, std::fabs(expected[k]));
  }
  EXPECT_GT(largest, 0.0) << label << ": nothing to compare";
}

TEST(SpinEvaluation, ThinCellMatchesAnExplicitSupercell) {
  const auto& [name, shape] = spin_shapes()[0];
  LoadedModel model(spin_model_path("spin_thin_" + name, shape));
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  // 4.9 A thick: the driver needs two repeats along each vector; the
  // explicit supercell takes three (14.7 A, evaluated as it is).
  const SpinStructure thin = random_spin_structure(5, {4.9, 0.4, 0.2, 0.0, 5.0, -0.3, 0.0, 0.0, 5.1}, 21, 1.9);
  SpinStructure super;
  super.structure = qt::replicate(thin.structure, 3, 3, 3);
  const std::size_t n = thin.structure.atom_count(), replicas = 27;
  for (std::size_t a = 0; a < replicas * n; ++a) {
    super.spins.insert(super.spins.end(), thin.spins.begin() + 3 * (a % n), thin.spins.begin() + 3 * (a % n) + 3);
  }
  const SpinOutputs small = evaluate_spin(model.get(), {thin});
  const SpinOutputs large = evaluate_spin(model.get(), {super});
  constexpr double kAgreement = 2e-5;
  const double per_replica = 1.0 / static_cast<double>(replicas);
  expect_same(small.energies, large.energies, 1, per_replica, kAgreement, "energy");
  expect_same(small.virials, large.virials, 9, per_replica, kAgreement, "virial");
  expect_same(small.potentials, large.potentials, n, 1.0, kAgreement, "per-atom energies");
  expect_same(small.forces, large.forces, 3 * n, 1.0, kAgreement, "forces");
  expect_same(small.atom_virials, large.atom_virials, 9 * n, 1.0, kAgreement, "per-atom virials");
  expect_same(small.mforces, large.mforces, 3 * n, 1.0, kAgreement, "magnetic forces");
  // Spin transfer is summed in single precision.
  expect_same(small.transfer, large.transfer, 9 * n, 1.0, 1e-4, "spin transfer");
}

// A batch of a thick cell, a thin one and another thick one gives, at each
// structure's offset, what each gives alone. A first call of the same batch
// asks for no spin transfer, so the call that does must replace the cached
// workspace (which has room enough but no spin-transfer array).
TEST(SpinEvaluation, StructuresOfABatchGiveWhatEachGivesAlone) {
  const auto& [name, shape] = spin_shapes()[0];
  LoadedModel model(spin_model_path("spin_batch_" + name, shape));
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  const std::vector<SpinStructure> structures = {
      random_spin_structure(14, kThickBox, 31, 1.9),
      random_spin_structure(4, {4.9, 0.4, 0.2, 0.0, 5.0, -0.3, 0.0, 0.0, 5.1}, 32, 1.9),
      random_spin_structure(20, kThickBox, 33, 1.9)};
  const SpinOutputs without_transfer = evaluate_spin(model.get(), structures, false);
  EXPECT_EQ(without_transfer.transfer, std::vector<double>(9 * 38, -999.0));
  const SpinOutputs together = evaluate_spin(model.get(), structures);
  std::size_t first = 0;
  for (std::size_t s = 0; s < structures.size(); ++s) {
    SCOPED_TRACE(s);
    const SpinOutputs alone = evaluate_spin(model.get(), {structures[s]});
    const std::size_t n = structures[s].structure.atom_count();
    const auto slice = [&](const std::vector<double>& v, std::size_t width, std::size_t start, std::size_t count) {
      return std::vector<double>(v.begin() + width * start, v.begin() + width * (start + count));
    };
    constexpr double kAgreement = 1e-6;
    expect_same(slice(together.energies, 1, s, 1), alone.energies, 1, 1.0, kAgreement, "energy");
    expect_same(slice(together.virials, 9, s, 1), alone.virials, 9, 1.0, kAgreement, "virial");
    expect_same(slice(together.potentials, 1, first, n), alone.potentials, n, 1.0, kAgreement, "per-atom energies");
    expect_same(slice(together.forces, 3, first, n), alone.forces, 3 * n, 1.0, kAgreement, "forces");
    expect_same(slice(together.atom_virials, 9, first, n), alone.atom_virials, 9 * n, 1.0, kAgreement,
                "per-atom virials");
    expect_same(slice(together.mforces, 3, first, n), alone.mforces, 3 * n, 1.0, kAgreement, "magnetic forces");
    expect_same(slice(together.transfer, 9, first, n), alone.transfer, 9 * n, 1.0, 1e-5, "spin transfer");
    first += n;
  }
  expect_same(without_transfer.mforces, together.mforces, 3 * 38, 1.0, 1e-6, "magnetic forces without spin transfer");
}

// Cells written in a skewed basis (a2 + k a1 of the same lattice) give the
// results of the plain cells: a thick lattice whose written basis is thin
// (evaluated in its reduced cell), a thin one (replicated in its reduced
// basis), alone and together in one batch. The two evaluations sum the same
// single-precision terms in other neighbour orders.
TEST(SpinEvaluation, SkewedCellsGiveTheResultsOfThePlainCells) {
  const auto& [name, shape] = spin_shapes()[0];
  LoadedModel model(spin_model_path("spin_skewed_" + name, shape));
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  const SpinStructure thick = random_spin_structure(14, kThickBox, 41, 1.9);
  const SpinStructure thin = random_spin_structure(4, {4.9, 0.4, 0.2, 0.0, 5.0, -0.3, 0.0, 0.0, 5.1}, 42, 1.9);
  const auto skew = [](SpinStructure s, double k) {
    s.structure = skewed(s.structure, k);
    return s;
  };
  struct Case {
    std::string label;
    std::vector<SpinStructure> plain, skewed;
  };
  std::vector<Case> cases;
  for (double k : {1.0, 3.0, 10.0}) {
    const std::string label = "thick cell, a2 + " + std::to_string(k) + " a1";
    cases.push_back({label, {thick}, {skew(thick, k)}});
    cases.push_back({label + ", with a thin cell", {thick, thin}, {skew(thick, k), thin}});
  }
  cases.push_back({"thin cell, a2 + 1000 a1, with a thick cell, a2 + 3 a1", {thin, thick},
                   {skew(thin, 1000.0), skew(thick, 3.0)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SpinOutputs expected = evaluate_spin(model.get(), c.plain);
    const SpinOutputs got = evaluate_spin(model.get(), c.skewed);
    std::size_t n = 0;
    for (const SpinStructure& s : c.plain) n += s.structure.atom_count();
    constexpr double kAgreement = 2e-5;
    const std::size_t structures = c.plain.size();
    expect_same(got.energies, expected.energies, structures, 1.0, kAgreement, "energies");
    expect_same(got.virials, expected.virials, 9 * structures, 1.0, kAgreement, "virials");
    expect_same(got.potentials, expected.potentials, n, 1.0, kAgreement, "per-atom energies");
    expect_same(got.forces, expected.forces, 3 * n, 1.0, kAgreement, "forces");
    expect_same(got.atom_virials, expected.atom_virials, 9 * n, 1.0, kAgreement, "per-atom virials");
    expect_same(got.mforces, expected.mforces, 3 * n, 1.0, kAgreement, "magnetic forces");
    expect_same(got.transfer, expected.transfer, 9 * n, 1.0, 1e-4, "spin transfer");
  }
}

}  // namespace
}  // namespace quorvel::engine_test
