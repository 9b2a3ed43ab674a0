// The spin force stage against finite differences of a double-precision
// energy: with the network derivatives fp held fixed at random values, the
// energy of the spin block is E = sum_i sum_rows fp[i][row] * row_i, rows
// from the double-precision spin reference. Magnetic forces are -dE/ds,
// forces -dE/dx, the total virial -dE/d(strain)^T with spins fixed, and the
// spin-transfer row of atom j is -sum_i d_ij (x) dE_i/ds_j over the centres i
// that have j as a neighbour.
//
// Tolerance: the stage computes in single precision; every component agrees
// with its finite difference within 1e-3 of the largest magnitude of that
// quantity over the system plus 1e-3 of its own size.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/batch_staging.h"
#include "cuda_backend/force_pipeline.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/minimum_image.cuh"
#include "cuda_backend/spin_onsite.h"
#include "spin/spin_test_support.h"

namespace quorvel::spin_test {
namespace {

constexpr int kAtoms = 9;

// fp of atoms 0 .. n - 1 (row-major [spin row][atom]).
std::vector<std::vector<double>> random_spin_fp(const cb::ModelProtocol& p, int atoms, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<std::vector<double>> fp(p.spin_descriptor_dim, std::vector<double>(atoms));
  for (int r = 0; r < p.spin_descriptor_dim; ++r) {
    for (int i = 0; i < atoms; ++i) {
      fp[r][i] = static_cast<double>(static_cast<float>(dist(rng)));
    }
  }
  return fp;
}

// Per-atom energies of the spin block under fixed fp.
std::vector<double> atom_energies(const SpinModel& model, const SpinSystem& system,
                                  const std::vector<std::vector<double>>& fp) {
  const auto rows = reference_spin_descriptors(model.shape(), model.spin_coefficients, system);
  std::vector<double> energies(rows.size(), 0.0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t r = 0; r < fp.size(); ++r) energies[i] += fp[r][i] * rows[i].rows[r];
  }
  return energies;
}

double total(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum;
}

struct StageResult {
  std::vector<double> forces;    // [k * n + i]
  std::vector<double> mforces;   // [k * n + i]
  std::vector<double> virials;   // [k * n + i], device order
  std::vector<float> sink;       // [k * n + i]
  std::vector<float> transfer;   // [k * n + i], k = 3a + b
  std::vector<double> untouched; // mforces of the capacity atoms beyond n
};

template <typename T>
std::vector<T> read_soa(const T* data, std::size_t cap, int components, int atoms) {
  std::vector<T> all(cap * components);
  cb::check_cuda(cudaMemcpy(all.data(), data, all.size() * sizeof(T), cudaMemcpyDeviceToHost), "read");
  std::vector<T> out(static_cast<std::size_t>(components) * atoms);
  for (int k = 0; k < components; ++k) {
    for (int i = 0; i < atoms; ++i) out[k * atoms + i] = all[k * cap + i];
  }
  return out;
}

StageResult run_stage(const SpinModel& model, const SpinSystem& system, const std::vector<std::vector<double>>& fp,
                      cb::VirialTarget target, bool transfer, int extra_capacity = 3) {
  const cb::ModelProtocol& p = model.protocol();
  const int n = static_cast<int>(system.types.size());
  auto workspace = stage_spin_system(p, system, n + extra_capacity, transfer,
                                     target == cb::VirialTarget::per_atom_float_sink);
  cb::build_spin_descriptors_on_device(p, n, simulation_box_of(system), *model.device, *workspace);
  const cb::DeviceWorkspaceView w = workspace->view();
  const std::size_t cap = w.atom_capacity;
  std::vector<float> fp_host(static_cast<std::size_t>(p.descriptor_dim) * cap, 0.0f);
  for (int r = 0; r < p.spin_descriptor_dim; ++r) {
    for (int i = 0; i < n; ++i) fp_host[(p.structural_descriptor_dim + r) * cap + i] = static_cast<float>(fp[r][i]);
  }
  cb::check_cuda(cudaMemcpy(w.fp, fp_host.data(), fp_host.size() * sizeof(float), cudaMemcpyHostToDevice), "fp");
  cb::check_cuda(cudaMemset(w.force_soa3, 0, 3 * cap * sizeof(double)), "clear");
  cb::check_cuda(cudaMemset(w.mforce_soa3, 0, 3 * cap * sizeof(double)), "clear");
  cb::check_cuda(cudaMemset(w.virial_soa9, 0, 9 * cap * sizeof(double)), "clear");
  if (w.per_atom_virial_float_soa9 != nullptr) {
    cb::check_cuda(cudaMemset(w.per_atom_virial_float_soa9, 0, 9 * cap * sizeof(float)), "clear");
  }
  if (w.spin_transfer_soa9 != nullptr) {
    // Filled with garbage: the stage clears it itself.
    cb::check_cuda(cudaMemset(w.spin_transfer_soa9, 0x7f, 9 * cap * sizeof(float)), "fill");
  }
  cb::accumulate_spin_forces_on_device(p, n, simulation_box_of(system), *model.device, *workspace, target, transfer,
                                       nullptr);
  cb::check_cuda(cudaDeviceSynchronize(), "sync");
  StageResult out;
  out.forces = read_soa(w.force_soa3, cap, 3, n);
  out.mforces = read_soa(w.mforce_soa3, cap, 3, n);
  out.virials = read_soa(w.virial_soa9, cap, 9, n);
  if (w.per_atom_virial_float_soa9 != nullptr) out.sink = read_soa(w.per_atom_virial_float_soa9, cap, 9, n);
  if (transfer) out.transfer = read_soa(w.spin_transfer_soa9, cap, 9, n);
  const auto all_mforces = read_soa(w.mforce_soa3, cap, 3, static_cast<int>(cap));
  for (int k = 0; k < 3; ++k) {
    for (std::size_t i = n; i < cap; ++i) out.untouched.push_back(all_mforces[k * cap + i]);
  }
  return out;
}

template <typename A, typename B>
void expect_close(const std::vector<A>& got, const std::vector<B>& expected, const std::string& label) {
  ASSERT_EQ(got.size(), expected.size()) << label;
  double largest = 0.0;
  for (B e : expected) largest = std::max(largest, std::fabs(static_cast<double>(e)));
  ASSERT_GT(largest, 0.0) << label << ": nothing to compare";
  int failures = 0;
  for (std::size_t k = 0; k < got.size() && failures < 5; ++k) {
    const double g = static_cast<double>(got[k]);
    const double e = static_cast<double>(expected[k]);
    if (!(std::fabs(g - e) <= 1e-3 * largest + 1e-3 * std::fabs(e))) {
      ++failures;
      ADD_FAILURE() << label << " entry " << k << ": stage " << g << " finite difference " << e << " (largest "
                    << largest << ")";
    }
  }
}

constexpr double kStep = 1e-5;

class SpinForceTest : public ::testing::TestWithParam<SpinCase> {};

// Keeps fp only on rows first .. last - 1 of the spin block.
std::vector<std::vector<double>> only_rows(std::vector<std::vector<double>> fp, int first, int last) {
  for (int r = 0; r < static_cast<int>(fp.size()); ++r) {
    if (r < first || r >= last) std::fill(fp[r].begin(), fp[r].end(), 0.0);
  }
  return fp;
}

void expect_finite_difference_agreement(const SpinModel& model, const SpinSystem& system,
                                        const std::vector<std::vector<double>>& fp);

TEST_P(SpinForceTest, MatchesFiniteDifferencesOfTheSpinBlockEnergy) {
  const SpinModel model(GetParam(), 17);
  const SpinSystem system = random_spin_system(kAtoms, 5);
  expect_finite_difference_agreement(model, system, random_spin_fp(model.protocol(), kAtoms, 23));
}

// The chiral rows alone, and the pseudoscalar rows alone (their terms are
// small beside the others and would hide inside the shared tolerance).
class SpinChiralForceTest : public ::testing::TestWithParam<SpinCase> {};

TEST_P(SpinChiralForceTest, ChiralRowsAloneMatchFiniteDifferences) {
  const SpinModel model(GetParam(), 17);
  const SpinSystem system = random_spin_system(kAtoms, 5);
  const auto fp = random_spin_fp(model.protocol(), kAtoms, 29);
  const cb::SpinCoreLayout layout = cb::make_spin_core_layout(model.protocol());
  const int first = layout.block_offsets[cb::kSpinChiralBlock];
  {
    SCOPED_TRACE("chiral block");
    expect_finite_difference_agreement(model, system, only_rows(fp, first, layout.total_dim));
  }
  {
    SCOPED_TRACE("pseudoscalar rows");
    expect_finite_difference_agreement(model, system, only_rows(fp, first, first + layout.chiral_channels));
  }
}

void expect_finite_difference_agreement(const SpinModel& model, const SpinSystem& system,
                                        const std::vector<std::vector<double>>& fp) {
  const int n = static_cast<int>(system.types.size());
  const StageResult stage = run_stage(model, system, fp, cb::VirialTarget::total, true);

  // Magnetic forces and spin transfer from derivatives of the atom energies
  // with respect to each spin component.
  std::vector<double> mforces(3 * n), transfer(9 * n, 0.0), forces(3 * n);
  const cb::SimulationBox box = simulation_box_of(system);
  for (int j = 0; j < n; ++j) {
    for (int b = 0; b < 3; ++b) {
      SpinSystem plus = system, minus = system;
      plus.spins[j][b] += kStep;
      minus.spins[j][b] -= kStep;
      const auto ep = atom_energies(model, plus, fp);
      const auto em = atom_energies(model, minus, fp);
      mforces[b * n + j] = -(total(ep) - total(em)) / (2 * kStep);
      for (int i = 0; i < n; ++i) {
        if (i == j) continue;
        const double de = (ep[i] - em[i]) / (2 * kStep);
        double d[3] = {system.positions[j][0] - system.positions[i][0], system.positions[j][1] - system.positions[i][1],
                       system.positions[j][2] - system.positions[i][2]};
        cb::apply_minimum_image(box, d[0], d[1], d[2]);
        for (int a = 0; a < 3; ++a) transfer[(3 * a + b) * n + j] -= d[a] * de;
      }
    }
  }
  for (int j = 0; j < n; ++j) {
    for (int a = 0; a < 3; ++a) {
      SpinSystem plus = system, minus = system;
      plus.positions[j][a] += kStep;
      minus.positions[j][a] -= kStep;
      forces[a * n + j] =
          -(total(atom_energies(model, plus, fp)) - total(atom_energies(model, minus, fp))) / (2 * kStep);
    }
  }
  // Total virial: W_ab = -dE/d(eps_ba), positions and box strained, spins fixed.
  const int kRow[9] = {0, 1, 2, 0, 0, 1, 1, 2, 2};
  const int kCol[9] = {0, 1, 2, 1, 2, 2, 0, 0, 1};
  std::vector<double> virial(9);
  for (int k = 0; k < 9; ++k) {
    const auto strained = [&](double e) {
      SpinSystem s = system;
      double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      m[3 * kCol[k] + kRow[k]] += e;  // eps_ba
      for (auto& x : s.positions) {
        const std::array<double, 3> y = x;
        for (int q = 0; q < 3; ++q) x[q] = m[3 * q] * y[0] + m[3 * q + 1] * y[1] + m[3 * q + 2] * y[2];
      }
      std::array<double, 9> h = s.box;
      for (int q = 0; q < 3; ++q) {
        for (int c = 0; c < 3; ++c) {
          s.box[3 * q + c] = m[3 * q] * h[c] + m[3 * q + 1] * h[3 + c] + m[3 * q + 2] * h[6 + c];
        }
      }
      return total(atom_energies(model, s, fp));
    };
    virial[k] = -(strained(kStep) - strained(-kStep)) / (2 * kStep);
  }
  std::vector<double> stage_virial(9, 0.0);
  for (int k = 0; k < 9; ++k) {
    for (int i = 0; i < n; ++i) stage_virial[k] += stage.virials[k * n + i];
  }

  expect_close(stage.mforces, mforces, "magnetic forces");
  expect_close(stage.forces, forces, "forces");
  expect_close(stage_virial, virial, "total virial");
  expect_close(stage.transfer, transfer, "spin transfer");
  for (double v : stage.untouched) EXPECT_EQ(v, 0.0) << "magnetic force beyond atom_count";
}

// Virial modes: the total over atoms is the same; mode 1 credits the centre,
// mode 2 the neighbour (double), mode 3 the centre in virial_soa9 and the
// neighbour in the single-precision sink. Mode 0 leaves virials alone.
// Forces and magnetic forces do not depend on the mode or on spin transfer.
TEST(SpinForceModes, PerAtomAndTotalTargetsSumEqual) {
  const SpinModel model(SpinCase{2, 3, 2, false}, 31);
  const SpinSystem system = random_spin_system(kAtoms, 7);
  const auto fp = random_spin_fp(model.protocol(), kAtoms, 3);
  const StageResult none = run_stage(model, system, fp, cb::VirialTarget::none, false);
  const StageResult total = run_stage(model, system, fp, cb::VirialTarget::total, false);
  const StageResult per_atom = run_stage(model, system, fp, cb::VirialTarget::per_atom, true);
  const StageResult sink = run_stage(model, system, fp, cb::VirialTarget::per_atom_float_sink, false);
  const StageResult out_of_range = run_stage(model, system, fp, static_cast<cb::VirialTarget>(7), false);
  for (double v : none.virials) EXPECT_EQ(v, 0.0);
  for (double v : out_of_range.virials) EXPECT_EQ(v, 0.0);
  expect_close(per_atom.forces, total.forces, "forces, mode 2 vs 1");
  expect_close(per_atom.mforces, total.mforces, "magnetic forces, mode 2 vs 1");
  expect_close(none.forces, total.forces, "forces, mode 0 vs 1");
  expect_close(sink.virials, total.virials, "mode 3 rows vs mode 1 rows");
  expect_close(sink.sink, per_atom.virials, "mode 3 sink vs mode 2 rows");
  std::vector<double> sum_total(9, 0.0), sum_per_atom(9, 0.0);
  for (int k = 0; k < 9; ++k) {
    for (int i = 0; i < kAtoms; ++i) {
      sum_total[k] += total.virials[k * kAtoms + i];
      sum_per_atom[k] += per_atom.virials[k * kAtoms + i];
    }
  }
  expect_close(sum_per_atom, sum_total, "total virial, mode 2 vs 1");
  // Rows differ between the modes: the per-atom split is not the centre's.
  double difference = 0.0;
  for (std::size_t k = 0; k < total.virials.size(); ++k) {
    difference = std::max(difference, std::fabs(total.virials[k] - per_atom.virials[k]));
  }
  EXPECT_GT(difference, 1e-3);
  // Pair forces cancel: net force zero up to rounding.
  for (int a = 0; a < 3; ++a) {
    double net = 0.0, largest = 0.0;
    for (int i = 0; i < kAtoms; ++i) {
      net += total.forces[a * kAtoms + i];
      largest = std::max(largest, std::fabs(total.forces[a * kAtoms + i]));
    }
    EXPECT_LE(std::fabs(net), 1e-5 * largest + 1e-9);
  }
}

// The on-site phase alone (spin rows but the first two at fp 0, isolated
// atoms): with fp[S] = 1, fp[S+1] = 0 the change is -2 s, with 0 and 1 it is
// -4 |s|^2 s; zero spins get nothing.
TEST(SpinForceOnsite, IsolatedAtomsGetOnlyTheOnsiteTerm) {
  const SpinModel model(SpinCase{1, 0, 0, false}, 13);
  SpinSystem system = random_spin_system(5, 9);
  for (auto& list : system.neighbors) list.clear();
  system.spins[4] = {0.0, 0.0, 0.0};
  for (const auto& [a, b] : std::vector<std::pair<double, double>>{{1.0, 0.0}, {0.0, 1.0}}) {
    std::vector<std::vector<double>> fp(model.protocol().spin_descriptor_dim, std::vector<double>(5, 0.0));
    for (int i = 0; i < 5; ++i) {
      fp[0][i] = a;
      fp[1][i] = b;
    }
    const StageResult out = run_stage(model, system, fp, cb::VirialTarget::total, false);
    for (int i = 0; i < 5; ++i) {
      const auto& s = system.spins[i];
      const double s2 = s[0] * s[0] + s[1] * s[1] + s[2] * s[2];
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(out.mforces[k * 5 + i], -(2.0 * a + 4.0 * b * s2) * s[k], 1e-12) << "atom " << i;
        EXPECT_EQ(out.forces[k * 5 + i], 0.0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SpinForceTest,
                         ::testing::Values(SpinCase{1, 0, 0, false}, SpinCase{2, 3, 1, false},
                                           SpinCase{3, 5, 2, false}, SpinCase{2, 3, 3, false},
                                           SpinCase{4, 7, 4, false}, SpinCase{1, 3, 4, false},
                                           SpinCase{1, 0, 0, true}, SpinCase{2, 3, 1, true}, SpinCase{3, 4, 2, true},
                                           SpinCase{4, 6, 3, true}),
                         [](const auto& info) { return case_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Shapes, SpinChiralForceTest,
                         ::testing::Values(SpinCase{1, 0, 0, true}, SpinCase{2, 3, 1, true},
                                           SpinCase{3, 4, 2, true}, SpinCase{4, 6, 3, true}),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace quorvel::spin_test

namespace quorvel::spin_test {
namespace {

// The whole force pipeline on one spin structure (library staging and cell
// lists, structural and spin descriptors, network, radial, angular and spin
// forces): forces and magnetic forces against central finite differences of
// the pipeline's own total energy. The energy is a sum of single-precision
// atom energies, so the step is 1e-3 and the tolerance 2e-3 (1 + |F|) per
// component.
struct PipelineRun {
  double energy = 0.0;
  std::vector<double> forces, mforces;  // [k * n + i]
};

PipelineRun run_pipeline(const SpinModel& model, const SpinSystem& system) {
  const cb::ModelProtocol& p = model.protocol();
  const int n = static_cast<int>(system.types.size());
  std::vector<double> positions, spins;
  for (int i = 0; i < n; ++i) {
    positions.insert(positions.end(), system.positions[i].begin(), system.positions[i].end());
    spins.insert(spins.end(), system.spins[i].begin(), system.spins[i].end());
  }
  const std::int32_t count = n, offset = 0;
  const std::vector<std::int32_t> types(system.types.begin(), system.types.end());
  const std::int32_t pbc[3] = {1, 1, 1};
  QvlStructureBatch batch{1, n, &count, &offset, types.data(), positions.data(), spins.data(), system.box.data(), pbc};
  cb::DeviceWorkspace workspace(cb::make_internal_neighbor_workspace_plan(p, n, 1, true));
  const cb::SimulationBox box = simulation_box_of(system);
  cb::stage_batch_on_device(batch, p.num_types, workspace);
  const cb::DeviceWorkspaceView w = workspace.view();
  cb::check_cuda(cudaMemset(w.force_soa3, 0, 3 * w.atom_capacity * sizeof(double)), "clear");
  cb::check_cuda(cudaMemset(w.mforce_soa3, 0, 3 * w.atom_capacity * sizeof(double)), "clear");
  cb::check_cuda(cudaMemset(w.virial_soa9, 0, 9 * w.atom_capacity * sizeof(double)), "clear");
  cb::build_internal_neighbors_on_device(p, n, box, workspace);
  cb::ForceEvaluationRequest request;
  request.topology = cb::ForceTopology::per_structure;
  request.virial_target = cb::VirialTarget::total;
  request.compute_energy = true;
  request.spin_transfer = true;
  cb::run_force_pipeline(p, request, n, box, *model.device, workspace, nullptr);
  PipelineRun out;
  const auto energies = read_soa(w.potential, w.atom_capacity, 1, n);
  for (double e : energies) out.energy += e;
  out.forces = read_soa(w.force_soa3, w.atom_capacity, 3, n);
  out.mforces = read_soa(w.mforce_soa3, w.atom_capacity, 3, n);
  return out;
}

TEST(SpinForcePipeline, ForcesAndMagneticForcesAreMinusTheEnergyGradient) {
  for (const SpinCase shape : {SpinCase{2, 3, 2, true}, SpinCase{1, 5, 0, false}}) {
    SCOPED_TRACE(case_name(shape));
    const SpinModel model(shape, 21);
    const SpinSystem system = random_spin_system(24, 8);
    const PipelineRun base = run_pipeline(model, system);
    const int n = 24;
    constexpr double h = 1e-3;
    for (int i : {0, 7, 19}) {
      for (int k = 0; k < 3; ++k) {
        SpinSystem plus = system, minus = system;
        plus.spins[i][k] += h;
        minus.spins[i][k] -= h;
        const double mforce = -(run_pipeline(model, plus).energy - run_pipeline(model, minus).energy) / (2 * h);
        EXPECT_NEAR(base.mforces[k * n + i], mforce, 2e-3 * (1.0 + std::fabs(mforce))) << "spin " << i << "," << k;
        plus = system;
        minus = system;
        plus.positions[i][k] += h;
        minus.positions[i][k] -= h;
        const double force = -(run_pipeline(model, plus).energy - run_pipeline(model, minus).energy) / (2 * h);
        EXPECT_NEAR(base.forces[k * n + i], force, 2e-3 * (1.0 + std::fabs(force))) << "position " << i << "," << k;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::spin_test
