// Charge (qNEP) models end to end through qvl_find_charge_batch, against the
// independent double-precision reference of charge_reference.h: energies and
// charges directly, forces, virials and Born effective charges against
// finite differences; the electrostatic stage alone on fixed charges
// (Madelung energy of rock salt); the reciprocal-method variable; refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "charge/charge_reference.h"
#include "cuda_backend/batch_staging.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/model_file.h"
#include "cuda_backend/qnep_charge.h"
#include "cuda_backend/workspace_plan.h"
#include "quorvel/quorvel.h"
#include "model_writer.h"

namespace quorvel::charge_test {
namespace {

constexpr double kMadelungRockSalt = 1.747564594633;

// Rock salt, `repeats` conventional cells of edge a, on a slightly sheared
// box, with seeded displacements. Types alternate 0 / 1.
qt::ReferenceStructure rock_salt(int repeats, double a, double jitter, unsigned seed, bool sheared) {
  qt::ReferenceStructure s;
  const double l = a * repeats;
  // Columns are the lattice vectors.
  const double a1[3] = {l, 0.0, 0.0};
  const double a2[3] = {sheared ? 0.04 * l : 0.0, l, 0.0};
  const double a3[3] = {sheared ? 0.03 * l : 0.0, sheared ? -0.05 * l : 0.0, l};
  s.box = {a1[0], a2[0], a3[0], a1[1], a2[1], a3[1], a1[2], a2[2], a3[2]};
  const double basis[8][3] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5},
                              {0.5, 0, 0}, {0, 0.5, 0}, {0, 0, 0.5}, {0.5, 0.5, 0.5}};
  unsigned state = seed;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / static_cast<double>(1u << 24) - 0.5;
  };
  for (int i = 0; i < repeats; ++i) {
    for (int j = 0; j < repeats; ++j) {
      for (int k = 0; k < repeats; ++k) {
        for (int b = 0; b < 8; ++b) {
          const double f[3] = {(i + basis[b][0]) / repeats, (j + basis[b][1]) / repeats, (k + basis[b][2]) / repeats};
          for (int c = 0; c < 3; ++c) {
            s.positions.push_back(f[0] * a1[c] + f[1] * a2[c] + f[2] * a3[c] + jitter * next());
          }
          s.types.push_back(b < 4 ? 0 : 1);
        }
      }
    }
  }
  return s;
}

// A loaded charge model and one structure's results.
struct ChargeOutputs {
  int status = -1;
  std::string message;
  double energy = 0.0;
  std::vector<double> potentials, forces, virial, atom_virials, charges, bec;
};

class Handle {
 public:
  explicit Handle(const std::string& path) {
    qvl_register_cuda_engine();
    status_ = qvl_load_model("cuda", path.c_str(), &model_);
  }
  ~Handle() { qvl_free_model(model_); }
  QvlModel* get() const { return model_; }
  int status() const { return status_; }

 private:
  QvlModel* model_ = nullptr;
  int status_ = -1;
};

ChargeOutputs run_charge(QvlModel* model, const qt::ReferenceStructure& s, bool with_bec = true) {
  const int n = static_cast<int>(s.atom_count());
  std::vector<std::int32_t> types(s.types.begin(), s.types.end());
  std::int32_t count = n, offset = 0;
  std::vector<std::int32_t> pbc = {1, 1, 1};
  QvlStructureBatch batch{};
  batch.structure_count = 1;
  batch.atom_count = n;
  batch.atom_counts = &count;
  batch.atom_offsets = &offset;
  batch.types = types.data();
  batch.positions = s.positions.data();
  batch.boxes = s.box.data();
  batch.pbc = pbc.data();
  ChargeOutputs out;
  out.potentials.resize(n);
  out.forces.resize(3 * n);
  out.virial.resize(9);
  out.atom_virials.resize(9 * n);
  out.charges.resize(n);
  out.bec.resize(9 * n);
  QvlFindForceResult result{};
  result.structure_energies = &out.energy;
  result.per_atom_potentials = out.potentials.data();
  result.forces = out.forces.data();
  result.structure_virials = out.virial.data();
  result.per_atom_virials = out.atom_virials.data();
  result.charges = out.charges.data();
  result.bec = with_bec ? out.bec.data() : nullptr;
  out.status = qvl_find_charge_batch(model, &batch, &result);
  out.message = qvl_last_error_message();
  return out;
}

std::string write_model(const std::string& variant, int seed) {
  const std::string path = quorvel::testing::write_nep_model(
      variant + "_" + std::to_string(seed),
      "--variant " + variant +
          " --types Na Cl --n-max 3 3 --basis-size 4 4 --l-max 4 --neurons 6 --cutoff 3.9 3.0"
          " --max-neighbors 40 30 --zbl 1.0 1.8 --seed " + std::to_string(seed));
  scale_charge_weights(path, 8.0);
  return path;
}

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

class ChargeModelPhysics : public ::testing::TestWithParam<const char*> {};

// One structure per variant, checked against the reference in every output.
TEST_P(ChargeModelPhysics, MatchesReferenceAndFiniteDifferences) {
  const std::string path = write_model(GetParam(), 11);
  const ChargeModel model = read_charge_model(path);
  const Handle handle(path);
  ASSERT_EQ(handle.status(), 0);
  const qt::ReferenceStructure s = rock_salt(2, 4.0, 0.25, 5, true);
  const std::size_t n = s.atom_count();
  const ChargeOutputs gpu = run_charge(handle.get(), s);
  ASSERT_EQ(gpu.status, 0) << gpu.message;
  const ChargeResult ref = evaluate_charge_model(model, s);

  // Charges: the network's, neutralised.
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(gpu.charges[i], ref.charges[i], 2e-5) << "atom " << i;
    total += gpu.charges[i];
  }
  EXPECT_NEAR(total, 0.0, 1e-12);
  ASSERT_GT(max_abs(ref.charges), 0.2) << "the fixture must carry charges worth testing";
  ASSERT_GT(std::fabs(ref.electrostatic), 0.1);

  // Energy, and its per-atom split.
  EXPECT_NEAR(gpu.energy, ref.energy, 2e-5 * n * (1.0 + std::fabs(ref.energy) / n));
  EXPECT_NEAR(std::accumulate(gpu.potentials.begin(), gpu.potentials.end(), 0.0), gpu.energy, 1e-9 * n);

  // Forces: the electrostatic part reaches the descriptors through the charges.
  const std::vector<double> fd = finite_difference_forces(model, s);
  for (std::size_t c = 0; c < 3 * n; ++c) {
    EXPECT_NEAR(gpu.forces[c], fd[c], 2e-3 * (1.0 + std::fabs(fd[c]))) << "component " << c;
  }
  double net[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) net[c] += gpu.forces[3 * i + c];
  }
  for (double f : net) EXPECT_NEAR(f, 0.0, 1e-3);

  // Virial against strain derivatives; per-atom rows add up to it.
  const std::array<double, 9> w = finite_difference_virial(model, s);
  for (int c = 0; c < 9; ++c) {
    EXPECT_NEAR(gpu.virial[c], w[c], 2e-3 * (1.0 + std::fabs(w[c]))) << "virial " << c;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += gpu.atom_virials[9 * i + c];
    EXPECT_NEAR(sum, gpu.virial[c], 1e-6 * (1.0 + std::fabs(w[c])));
  }

  // Born effective charges against the Jacobian of the charges; they sum to
  // zero over a neutral cell.
  const std::vector<double> bec = finite_difference_bec(model, s);
  for (std::size_t k = 0; k < 9 * n; ++k) {
    EXPECT_NEAR(gpu.bec[k], bec[k], 5e-4 * (1.0 + std::fabs(bec[k]))) << "atom " << k / 9 << " component " << k % 9;
  }
  for (int c = 0; c < 9; ++c) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += gpu.bec[9 * i + c];
    EXPECT_NEAR(sum, 0.0, 1e-4);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, ChargeModelPhysics,
                         ::testing::Values("nep4_charge1", "nep4_charge2", "nep4_charge3", "nep4_zbl_charge1",
                                           "nep4_zbl_charge3"));

// A model without angular channels: the Born effective charges come from the
// radial term alone; an atom that no other atom sees, and that sees none,
// keeps sqrt(eps_inf) q I.
TEST(ChargeModel, RadialOnlyModelAndIsolatedAtom) {
  const std::string path = quorvel::testing::write_nep_model(
      "radial_only", "--variant nep4_charge3 --types Na Cl --n-max 3 3 --basis-size 4 4 --l-max 0 --neurons 6"
                     " --cutoff 3.9 3.0 --max-neighbors 40 30 --seed 17");
  scale_charge_weights(path, 8.0);
  const ChargeModel model = read_charge_model(path);
  const Handle handle(path);
  ASSERT_EQ(handle.status(), 0);
  // A cluster of seven atoms and one atom more than the cutoff from all of
  // them and from their images, in a cell twice the cutoff thick.
  qt::ReferenceStructure s;
  s.box = {8.2, 0, 0, 0, 8.2, 0, 0, 0, 8.2};
  const double cluster[7][3] = {{1.0, 1.0, 1.0}, {3.1, 1.2, 0.9}, {1.1, 3.0, 1.3}, {0.9, 1.2, 3.2},
                                {2.9, 3.1, 1.0}, {3.0, 1.1, 2.9}, {2.2, 2.0, 2.4}};
  for (int i = 0; i < 7; ++i) {
    s.positions.insert(s.positions.end(), cluster[i], cluster[i] + 3);
    s.types.push_back(i % 2);
  }
  s.positions.insert(s.positions.end(), {6.2, 6.1, 6.3});
  s.types.push_back(1);
  const ChargeOutputs gpu = run_charge(handle.get(), s);
  ASSERT_EQ(gpu.status, 0) << gpu.message;
  const ChargeResult ref = evaluate_charge_model(model, s);
  EXPECT_NEAR(gpu.energy, ref.energy, 1e-4 * (1.0 + std::fabs(ref.energy)));
  const std::vector<double> bec = finite_difference_bec(model, s);
  for (std::size_t k = 0; k < bec.size(); ++k) {
    EXPECT_NEAR(gpu.bec[k], bec[k], 5e-4 * (1.0 + std::fabs(bec[k]))) << "atom " << k / 9 << " component " << k % 9;
  }
  const double z = model.sqrt_epsilon_inf * gpu.charges[7];
  ASSERT_GT(std::fabs(z), 1e-3);
  for (int c = 0; c < 9; ++c) EXPECT_NEAR(gpu.bec[63 + c], c % 4 == 0 ? z : 0.0, 1e-6 * std::fabs(z)) << c;
  const std::vector<double> fd = finite_difference_forces(model, s);
  for (std::size_t c = 0; c < fd.size(); ++c) EXPECT_NEAR(gpu.forces[c], fd[c], 2e-3 * (1.0 + std::fabs(fd[c])));
}

// A thin cell is evaluated as its supercell: the results per atom and per
// cell equal those of the explicit supercell.
TEST(ChargeModel, ThinCellEqualsItsSupercell) {
  const std::string path = write_model("nep4_charge1", 12);
  const Handle handle(path);
  ASSERT_EQ(handle.status(), 0);
  const qt::ReferenceStructure thin = rock_salt(1, 4.0, 0.0, 1, false);
  const qt::ReferenceStructure thick = rock_salt(2, 4.0, 0.0, 1, false);
  const ChargeOutputs a = run_charge(handle.get(), thin);
  const ChargeOutputs b = run_charge(handle.get(), thick);
  ASSERT_EQ(a.status, 0) << a.message;
  ASSERT_EQ(b.status, 0) << b.message;
  EXPECT_NEAR(a.energy * 8.0, b.energy, 1e-5 * std::fabs(b.energy));
  for (std::size_t i = 0; i < thin.atom_count(); ++i) {
    EXPECT_NEAR(a.charges[i], b.charges[i], 1e-6);
    for (int c = 0; c < 9; ++c) EXPECT_NEAR(a.bec[9 * i + c], b.bec[9 * i + c], 1e-5);
  }
}

// Cells written with their second lattice vector a2 + k a1 (the same
// lattice) give the results of the plain cells, electrostatics included: a
// thin cell (replicated in its reduced basis) and a thick lattice whose
// written basis is thin (evaluated in its reduced cell).
TEST(ChargeModel, SkewedCellsEqualThePlainOnes) {
  const std::string path = write_model("nep4_charge1", 12);
  const Handle handle(path);
  ASSERT_EQ(handle.status(), 0);
  const qt::ReferenceStructure thin = rock_salt(1, 4.0, 0.05, 3, false);
  const qt::ReferenceStructure thick = rock_salt(2, 4.0, 0.05, 4, false);
  const std::vector<std::tuple<const char*, qt::ReferenceStructure, double>> cases = {
      {"thin cell", thin, 1000.0}, {"thick cell", thick, 1.0}, {"thick cell", thick, 3.0}, {"thick cell", thick, 10.0}};
  for (const auto& [name, plain, k] : cases) {
    const std::string label = std::string(name) + ", a2 + " + std::to_string(k) + " a1";
    qt::ReferenceStructure skewed = plain;
    for (int row = 0; row < 3; ++row) skewed.box[static_cast<std::size_t>(3 * row + 1)] += k * plain.box[static_cast<std::size_t>(3 * row)];
    const ChargeOutputs a = run_charge(handle.get(), plain);
    const ChargeOutputs b = run_charge(handle.get(), skewed);
    ASSERT_EQ(a.status, 0) << label << ": " << a.message;
    ASSERT_EQ(b.status, 0) << label << ": " << b.message;
    EXPECT_NEAR(b.energy, a.energy, 1e-5 * std::fabs(a.energy)) << label;
    for (std::size_t i = 0; i < plain.atom_count(); ++i) {
      EXPECT_NEAR(b.charges[i], a.charges[i], 1e-6) << label << " atom " << i;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(b.forces[3 * i + c], a.forces[3 * i + c], 1e-5 * (1.0 + std::fabs(a.forces[3 * i + c]))) << label << " atom " << i;
      for (int c = 0; c < 9; ++c) EXPECT_NEAR(b.bec[9 * i + c], a.bec[9 * i + c], 1e-5) << label << " atom " << i;
    }
  }
}

// Two structures in one batch, without per-atom outputs (total virial
// target): each structure's results land at its own offsets and equal those
// of the structure evaluated alone with every output.
TEST(ChargeModel, BatchOfStructuresMatchesSingleEvaluations) {
  const std::string path = write_model("nep4_zbl_charge1", 13);
  const Handle handle(path);
  ASSERT_EQ(handle.status(), 0);
  const std::vector<qt::ReferenceStructure> structures = {rock_salt(1, 4.0, 0.2, 4, false),
                                                          rock_salt(2, 4.0, 0.25, 6, true)};
  std::vector<std::int32_t> counts, offsets, types, pbc;
  std::vector<double> positions, boxes;
  for (const qt::ReferenceStructure& s : structures) {
    offsets.push_back(static_cast<std::int32_t>(types.size()));
    counts.push_back(static_cast<std::int32_t>(s.atom_count()));
    types.insert(types.end(), s.types.begin(), s.types.end());
    positions.insert(positions.end(), s.positions.begin(), s.positions.end());
    boxes.insert(boxes.end(), s.box.begin(), s.box.end());
    pbc.insert(pbc.end(), {1, 1, 1});
  }
  const int n = static_cast<int>(types.size());
  QvlStructureBatch batch{};
  batch.structure_count = 2;
  batch.atom_count = n;
  batch.atom_counts = counts.data();
  batch.atom_offsets = offsets.data();
  batch.types = types.data();
  batch.positions = positions.data();
  batch.boxes = boxes.data();
  batch.pbc = pbc.data();
  std::vector<double> energies(2), forces(3 * n), virials(18), charges(n), bec(9 * n);
  QvlFindForceResult result{};
  result.structure_energies = energies.data();
  result.forces = forces.data();
  result.structure_virials = virials.data();
  result.charges = charges.data();
  result.bec = bec.data();
  ASSERT_EQ(qvl_find_charge_batch(handle.get(), &batch, &result), 0) << qvl_last_error_message();
  for (std::size_t s = 0; s < structures.size(); ++s) {
    SCOPED_TRACE(s);
    const ChargeOutputs alone = run_charge(handle.get(), structures[s]);
    ASSERT_EQ(alone.status, 0) << alone.message;
    const std::size_t first = static_cast<std::size_t>(offsets[s]);
    // Neighbour lists may order a cell's atoms differently from run to run,
    // so single-precision sums differ in their last bits.
    EXPECT_NEAR(energies[s], alone.energy, 1e-6 * (1.0 + std::fabs(alone.energy)));
    for (int c = 0; c < 9; ++c) EXPECT_NEAR(virials[9 * s + c], alone.virial[c], 1e-5 * (1.0 + std::fabs(alone.virial[c])));
    for (std::size_t i = 0; i < structures[s].atom_count(); ++i) {
      EXPECT_NEAR(charges[first + i], alone.charges[i], 1e-6);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(forces[3 * (first + i) + c], alone.forces[3 * i + c], 1e-5);
      for (int c = 0; c < 9; ++c) EXPECT_NEAR(bec[9 * (first + i) + c], alone.bec[9 * i + c], 1e-5);
    }
  }
}

// Ewald energy of the reference itself: converged sums do not depend on the
// splitting parameter, and the library's truncation (alpha = pi / rc, |k| <
// 2 pi alpha) stays close to them; rock salt gives the Madelung energy.
TEST(ChargeReference, EwaldSumIsIndependentOfSplitting) {
  const qt::ReferenceStructure s = rock_salt(2, 4.0, 0.25, 9, true);
  std::vector<double> q(s.atom_count());
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = s.types[i] == 0 ? 0.6 + 0.01 * i : -0.6;
  const double mean = std::accumulate(q.begin(), q.end(), 0.0) / q.size();
  for (double& x : q) x -= mean;
  std::vector<double> energies;
  for (double alpha : {0.7, 0.9, 1.1}) {
    energies.push_back(electrostatic_energy(s, q, 1, {alpha, 3.9 * 7.0 / (alpha * 3.9) , 2.0 * 6.5 * alpha}));
  }
  for (double e : energies) EXPECT_NEAR(e, energies[0], 1e-8 * std::fabs(energies[0]));
  const double rc = 3.9, alpha = 3.14159265358979 / rc;
  EXPECT_NEAR(electrostatic_energy(s, q, 1, {alpha, rc, 2.0 * 3.14159265358979 * alpha}), energies[0],
              2e-4 * std::fabs(energies[0]));

  const qt::ReferenceStructure ideal = rock_salt(2, 4.0, 0.0, 1, false);
  std::vector<double> unit(ideal.atom_count());
  for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = ideal.types[i] == 0 ? 1.0 : -1.0;
  const double madelung = -kMadelungRockSalt * kCoulomb / 2.0 * (ideal.atom_count() / 2);
  EXPECT_NEAR(electrostatic_energy(ideal, unit, 1, {0.9, 9.0, 13.0}), madelung, 1e-8 * std::fabs(madelung));
}

// The electrostatic stage alone, on fixed charges in a staged structure.
class ChargeStage : public ::testing::Test {
 protected:
  struct StageResult {
    double energy = 0.0;
    std::vector<double> forces;
    std::vector<float> d_real;
  };

  StageResult run(const std::string& variant, const qt::ReferenceStructure& s, const std::vector<double>& q) {
    const std::string path = write_model(variant, 21);
    const cuda_backend::HostModelParameters host = cuda_backend::load_host_model_parameters(path);
    const cuda_backend::ModelProtocol& protocol = host.protocol;
    const int n = static_cast<int>(s.atom_count());
    cuda_backend::DeviceWorkspace workspace(
        cuda_backend::make_internal_neighbor_workspace_plan(protocol, static_cast<std::uint64_t>(n), 1, false));
    std::vector<std::int32_t> types(s.types.begin(), s.types.end());
    std::int32_t count = n, offset = 0;
    std::int32_t pbc[3] = {1, 1, 1};
    QvlStructureBatch batch{};
    batch.structure_count = 1;
    batch.atom_count = n;
    batch.atom_counts = &count;
    batch.atom_offsets = &offset;
    batch.types = types.data();
    batch.positions = s.positions.data();
    batch.boxes = s.box.data();
    batch.pbc = pbc;
    cuda_backend::stage_batch_on_device(batch, protocol.num_types, workspace);
    cuda_backend::SimulationBox box{};
    box = make_box(s);
    cuda_backend::build_internal_neighbors_on_device(protocol, n, box, workspace);
    const cuda_backend::DeviceWorkspaceView w = workspace.view();
    const std::size_t capacity = w.atom_capacity;
    cuda_backend::check_cuda(cudaMemcpy(w.charge, q.data(), n * sizeof(double), cudaMemcpyHostToDevice), "charges");
    cuda_backend::check_cuda(cudaMemset(w.potential, 0, capacity * sizeof(double)), "potential");
    cuda_backend::apply_qnep_charge_terms_on_device(protocol, n, box, workspace, true, false);
    StageResult out;
    std::vector<double> potential(capacity), force(3 * capacity);
    out.d_real.resize(capacity);
    cuda_backend::check_cuda(
        cudaMemcpy(potential.data(), w.potential, capacity * sizeof(double), cudaMemcpyDeviceToHost), "read");
    cuda_backend::check_cuda(
        cudaMemcpy(force.data(), w.force_soa3, 3 * capacity * sizeof(double), cudaMemcpyDeviceToHost), "read");
    cuda_backend::check_cuda(
        cudaMemcpy(out.d_real.data(), w.d_real, capacity * sizeof(float), cudaMemcpyDeviceToHost), "read");
    for (int i = 0; i < n; ++i) {
      out.energy += potential[i];
      for (int c = 0; c < 3; ++c) out.forces.push_back(force[c * capacity + i]);
    }
    out.d_real.resize(n);
    return out;
  }

  static cuda_backend::SimulationBox make_box(const qt::ReferenceStructure& s) {
    cuda_backend::SimulationBox box{};
    const auto& b = s.box;
    const double det = b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) +
                       b[2] * (b[3] * b[7] - b[4] * b[6]);
    const double adj[9] = {b[4] * b[8] - b[5] * b[7], b[2] * b[7] - b[1] * b[8], b[1] * b[5] - b[2] * b[4],
                           b[5] * b[6] - b[3] * b[8], b[0] * b[8] - b[2] * b[6], b[2] * b[3] - b[0] * b[5],
                           b[3] * b[7] - b[4] * b[6], b[1] * b[6] - b[0] * b[7], b[0] * b[4] - b[1] * b[3]};
    for (int k = 0; k < 9; ++k) {
      box.box_row_major9[k] = b[k];
      box.inverse_row_major9[k] = adj[k] / det;
    }
    for (int k = 0; k < 3; ++k) box.pbc_flags[k] = 1;
    return box;
  }
};

TEST_F(ChargeStage, RockSaltMadelungEnergy) {
  const qt::ReferenceStructure s = rock_salt(2, 4.0, 0.0, 1, false);
  std::vector<double> q(s.atom_count());
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = s.types[i] == 0 ? 1.0 : -1.0;
  const StageResult r = run("nep4_charge1", s, q);
  const double madelung = -kMadelungRockSalt * kCoulomb / 2.0 * (s.atom_count() / 2);
  EXPECT_NEAR(r.energy, madelung, 2e-4 * std::fabs(madelung));
  // Every ion sits at a centre of symmetry: no force.
  EXPECT_LT(max_abs(r.forces), 1e-9);
  // dE/dq_i = the potential at the ion, opposite for the two sublattices,
  // and zero on average.
  double mean = 0.0;
  for (float d : r.d_real) mean += d;
  EXPECT_NEAR(mean / r.d_real.size(), 0.0, 1e-5);
  EXPECT_NEAR(r.d_real[0], 2.0 * madelung / s.atom_count(), 2e-3 * std::fabs(2.0 * madelung / s.atom_count()));
  EXPECT_NEAR(r.d_real[0], -r.d_real[4], 1e-4);
}

// Each charge mode matches the reference's energy of the same fixed charges;
// forces of the stage match finite differences of that energy.
TEST_F(ChargeStage, ModesMatchReferenceOnFixedCharges) {
  const qt::ReferenceStructure s = rock_salt(2, 4.0, 0.3, 3, true);
  std::vector<double> q(s.atom_count());
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = (s.types[i] == 0 ? 0.5 : -0.5) + 0.01 * (static_cast<int>(i * 7 % 5) - 2);
  const double mean = std::accumulate(q.begin(), q.end(), 0.0) / q.size();
  for (double& x : q) x -= mean;
  const double rc = 3.9, alpha = 3.14159265358979323846 / rc;
  const EwaldSettings settings{alpha, rc, 2.0 * 3.14159265358979323846 * alpha};
  const int modes[3] = {1, 2, 3};
  const char* variants[3] = {"nep4_charge1", "nep4_charge2", "nep4_charge3"};
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(variants[m]);
    const StageResult r = run(variants[m], s, q);
    const double e = electrostatic_energy(s, q, modes[m], settings);
    // Mode 3 rounds pair displacements to single precision.
    EXPECT_NEAR(r.energy, e, 1e-7 * (1.0 + std::fabs(e)));
    for (std::size_t c = 0; c < 3 * s.atom_count(); c += 7) {
      qt::ReferenceStructure plus = s, minus = s;
      plus.positions[c] += 1e-5;
      minus.positions[c] -= 1e-5;
      const double fd = -(electrostatic_energy(plus, q, modes[m], settings) -
                          electrostatic_energy(minus, q, modes[m], settings)) / 2e-5;
      // Pair displacements are rounded to single precision on the real-space path.
      EXPECT_NEAR(r.forces[c], fd, 1e-5 * (1.0 + std::fabs(fd))) << "component " << c;
    }
  }
}

// The same lattice described by a left-handed box (two lattice vectors
// swapped, negative determinant) gives the same electrostatics.
TEST_F(ChargeStage, LeftHandedBoxGivesTheSameResult) {
  const qt::ReferenceStructure s = rock_salt(2, 4.0, 0.3, 8, true);
  qt::ReferenceStructure swapped = s;
  for (int r = 0; r < 3; ++r) std::swap(swapped.box[3 * r], swapped.box[3 * r + 1]);
  std::vector<double> q(s.atom_count());
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = s.types[i] == 0 ? 0.4 : -0.4;
  for (const char* variant : {"nep4_charge1", "nep4_charge2"}) {
    SCOPED_TRACE(variant);
    const StageResult right = run(variant, s, q);
    const StageResult left = run(variant, swapped, q);
    EXPECT_NEAR(left.energy, right.energy, 1e-9 * std::fabs(right.energy));
    for (std::size_t c = 0; c < right.forces.size(); ++c) EXPECT_NEAR(left.forces[c], right.forces[c], 1e-8);
  }
}

// QUORVEL_QNEP_KSPACE chooses the reciprocal method on every call.
TEST(ChargeModel, ReciprocalMethodVariable) {
  const std::string ewald = write_model("nep4_charge1", 31);
  const std::string shifted = write_model("nep4_charge3", 31);
  const Handle a(ewald), b(shifted);
  const qt::ReferenceStructure s = rock_salt(2, 4.0, 0.1, 2, false);
  struct Case {
    const char* value;  // null: unset
    int status;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, 0, ""},
      {"direct", 0, ""},
      {"pppm", 4, "qNEP PPPM support is disabled; rebuild with QUORVEL_CUDA_ENABLE_QNEP_PPPM=ON"},
      {"", 4, "QUORVEL_QNEP_KSPACE must be 'direct' or 'pppm'"},
      {"Direct", 4, "QUORVEL_QNEP_KSPACE must be 'direct' or 'pppm'"},
      {"direct ", 4, "QUORVEL_QNEP_KSPACE must be 'direct' or 'pppm'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    if (c.value == nullptr) {
      unsetenv("QUORVEL_QNEP_KSPACE");
    } else {
      setenv("QUORVEL_QNEP_KSPACE", c.value, 1);
    }
    const ChargeOutputs r = run_charge(a.get(), s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    // The damped shifted force has no reciprocal part and never reads it.
    const ChargeOutputs d = run_charge(b.get(), s);
    EXPECT_EQ(d.status, 0) << d.message;
  }
  unsetenv("QUORVEL_QNEP_KSPACE");
}

TEST(ChargeModel, EntriesAndCapabilities) {
  const Handle handle(write_model("nep4_charge2", 41));
  ASSERT_EQ(handle.status(), 0);
  QvlModelInfo info{};
  ASSERT_EQ(qvl_model_info(handle.get(), &info), 0);
  EXPECT_EQ(info.capabilities & 0x13u, 0x11u);  // batch forces and charge, no LAMMPS
  std::int32_t kind = -1;
  ASSERT_EQ(qvl_model_kind(handle.get(), &kind), 0);
  EXPECT_EQ(kind, 2);
  const qt::ReferenceStructure s = rock_salt(2, 4.0, 0.1, 2, false);
  // Born effective charges are required by the charge entry.
  const ChargeOutputs missing = run_charge(handle.get(), s, false);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.message, "QvlFindForceResult.bec is null; charge models write Born effective charges");
}

}  // namespace
}  // namespace quorvel::charge_test
