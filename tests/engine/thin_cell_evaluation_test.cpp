// Thin and skewed cells: the lattice reduction of a cell basis, skewed bases
// of one lattice against its plain basis, thin-cell batches evaluated group
// by group against their structures evaluated alone (and the workspace they
// take against the stated estimate), cancellation between the groups and
// stages of a call.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/cell_geometry.h"
#include "cuda_backend/cuda_engine.h"
#include "cuda_backend/descriptor_evaluation.h"
#include "cuda_backend/evaluation_driver.h"
#include "engine_test_support.h"
#include "model_writer.h"

namespace quorvel::engine_test {
namespace {

namespace cb = quorvel::cuda_backend;
using cpu_device::testing::Allocator;

// Lattice vector j (column j) of a row-major box.
std::array<double, 3> column(const std::array<double, 9>& box, int j) {
  return {box[static_cast<std::size_t>(j)], box[static_cast<std::size_t>(3 + j)], box[static_cast<std::size_t>(6 + j)]};
}

double length(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The 16-atom B2 cell of 6.2 A, thinner than twice CuMo's 5 A cutoff.
qt::ReferenceStructure plain_cell(std::uint64_t seed) { return b2_crystal({2, 2, 2}, 3.1, seed); }

// ------------------------------------------------------------ the reduction

struct ReductionCase {
  const char* label;
  std::array<double, 9> box;
  bool identity;  // already reduced: the basis is kept
};

const std::vector<ReductionCase>& reduction_cases() {
  static const std::vector<ReductionCase> cases = [] {
    const std::array<double, 9> cube{6.2, 0, 0, 0, 6.2, 0, 0, 0, 6.2};
    const std::array<double, 9> triclinic{5.0, 1.1, 0.7, 0.0, 5.6, -0.9, 0.0, 0.0, 6.3};
    std::vector<ReductionCase> list = {{"cube", cube, true}, {"triclinic", triclinic, true}};
    for (double k : {10.0, 1000.0, 10000.0, -7.0}) {
      for (const auto& [name, base] : {std::pair{"skewed cube", cube}, std::pair{"skewed triclinic", triclinic}}) {
        std::array<double, 9> b = base;
        for (int row = 0; row < 3; ++row) b[static_cast<std::size_t>(3 * row + 1)] += k * b[static_cast<std::size_t>(3 * row)];
        list.push_back({name, b, false});
      }
    }
    list.push_back({"a2 = (1e6, 6.2, 0)", {6.2, 1e6, 0, 0, 6.2, 0, 0, 0, 6.2}, false});
    list.push_back({"left-handed skew", {6.2, 6.2e3, 0, 0, 6.2, 0, 0, 0, -6.2}, false});
    return list;
  }();
  return cases;
}

// The reduction is an integer matrix of determinant +1 (the same lattice,
// the same handedness); a basis already reduced is kept; skewed bases come
// back as short as the basis they were made from.
TEST(CellReduction, UnimodularAndAsShortAsThePlainBasis) {
  for (std::size_t c = 0; c < reduction_cases().size(); ++c) {
    const ReductionCase& rc = reduction_cases()[c];
    const std::string label = std::string(rc.label) + " #" + std::to_string(c);
    const std::array<std::int64_t, 9> u = cb::reduce_cell_basis(rc.box.data());
    const long double det = static_cast<long double>(u[0]) * (static_cast<long double>(u[4]) * u[8] - static_cast<long double>(u[5]) * u[7]) -
                            static_cast<long double>(u[1]) * (static_cast<long double>(u[3]) * u[8] - static_cast<long double>(u[5]) * u[6]) +
                            static_cast<long double>(u[2]) * (static_cast<long double>(u[3]) * u[7] - static_cast<long double>(u[4]) * u[6]);
    EXPECT_EQ(det, 1.0L) << label;
    const bool identity = u == std::array<std::int64_t, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(identity, rc.identity) << label;
    std::array<double, 9> reduced{};
    for (int row = 0; row < 3; ++row) {
      for (int j = 0; j < 3; ++j) {
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) sum += rc.box[static_cast<std::size_t>(3 * row + k)] * static_cast<double>(u[static_cast<std::size_t>(3 * k + j)]);
        reduced[static_cast<std::size_t>(3 * row + j)] = sum;
      }
    }
    // Every lattice here has a basis of vectors at most 6.51 A long (the
    // cube's, the triclinic one's, and (6.2, 0, 0), (2, 6.2, 0), (0, 0, 6.2)
    // for the lattice with the 1e6 A vector); a reduced basis is as short.
    for (int j = 0; j < 3; ++j) EXPECT_LE(length(column(reduced, j)), 6.52) << label << " vector " << j;
  }
}

// ------------------------------------------------------------ skewed bases

// The 128-atom B2 cell of 12.6 A, thick enough for CuMo's cutoff as
// written; written with a2 + k a1 it is thin as written, yet its lattice
// needs no replica.
qt::ReferenceStructure thick_cell(std::uint64_t seed) { return b2_crystal({4, 4, 4}, 3.15, seed); }

// Batches of plain cells and the same batches with some cells written in a
// skewed basis (a2 + k a1): thin cells (replicated in their reduced basis),
// thick lattices in a basis that is thin as written (evaluated in their
// reduced cell, unreplicated), alone and mixed with thin cells.
struct SkewCase {
  std::string label;
  std::vector<qt::ReferenceStructure> plain, skewed;
};

std::vector<SkewCase> skew_cases() {
  std::vector<SkewCase> cases;
  const qt::ReferenceStructure thin = plain_cell(61), thick = thick_cell(64), other_thin = plain_cell(65);
  for (double k : {10.0, 1000.0, 10000.0, -3.0}) {
    cases.push_back({"thin cell, a2 + " + std::to_string(k) + " a1", {thin}, {skewed(thin, k)}});
  }
  for (double k : {1.0, 3.0, 10.0}) {
    cases.push_back({"thick cell, a2 + " + std::to_string(k) + " a1", {thick}, {skewed(thick, k)}});
    cases.push_back({"thick cell, a2 + " + std::to_string(k) + " a1, with a thin cell", {thick, other_thin},
                     {skewed(thick, k), other_thin}});
  }
  cases.push_back({"thin cell, a2 + 1000 a1, then a thick cell, a2 + 3 a1", {thin, thick},
                   {skewed(thin, 1000.0), skewed(thick, 3.0)}});
  return cases;
}

// Every structure of a skewed batch gives the results of its plain cell
// atom by atom, on the batched and the structure-by-structure path.
// Tolerances are those of single-precision sums in different neighbour
// orders (per-atom energies 2e-5 eV + 4e-6 relative, forces and virials 1e-5
// relative to 1 + |value|), as between the two paths.
TEST(SkewedCells, GiveTheResultsOfThePlainCell) {
  cb::CudaModel model(published_model("CuMo"));
  for (cb::DriverPath path : {cb::DriverPath::automatic, cb::DriverPath::per_structure}) {
    for (const SkewCase& c : skew_cases()) {
      const std::string label = c.label + (path == cb::DriverPath::automatic ? ", batched" : ", per structure");
      HostBatch plain_batch(c.plain), batch(c.skewed);
      ForceOutputs expected(plain_batch.structure_count(), plain_batch.atom_count());
      ForceOutputs got(batch.structure_count(), batch.atom_count());
      ASSERT_EQ(cb::evaluate_structure_batch(model, plain_batch.record(), expected.record(), path), QVL_STATUS_OK)
          << label << ": " << qvl_last_error_message();
      ASSERT_EQ(cb::evaluate_structure_batch(model, batch.record(), got.record(), path), QVL_STATUS_OK)
          << label << ": " << qvl_last_error_message();
      for (std::size_t s = 0; s < c.plain.size(); ++s) {
        const double n = static_cast<double>(c.plain[s].atom_count());
        EXPECT_NEAR(got.energies[s], expected.energies[s], 2e-5 * n + 4e-6 * std::fabs(expected.energies[s])) << label;
        for (std::size_t q = 9 * s; q < 9 * s + 9; ++q) {
          EXPECT_NEAR(got.virials[q], expected.virials[q], 1e-5 * (1.0 + std::fabs(expected.virials[q]))) << label;
        }
      }
      for (std::size_t i = 0; i < static_cast<std::size_t>(batch.atom_count()); ++i) {
        EXPECT_NEAR(got.potentials[i], expected.potentials[i], 2e-5 + 4e-6 * std::fabs(expected.potentials[i]))
            << label << " atom " << i;
        for (std::size_t c3 = 3 * i; c3 < 3 * i + 3; ++c3) {
          EXPECT_NEAR(got.forces[c3], expected.forces[c3], 1e-5 * (1.0 + std::fabs(expected.forces[c3])))
              << label << " atom " << i;
        }
        for (std::size_t q = 9 * i; q < 9 * i + 9; ++q) {
          EXPECT_NEAR(got.atom_virials[q], expected.atom_virials[q], 1e-5 * (1.0 + std::fabs(expected.atom_virials[q])))
              << label << " atom " << i;
        }
      }
    }
  }
}

// A skewed cell is evaluated in its reduced basis, replicated as the plain
// cell is; a thin cell that no reduction shortens keeps its basis; a thick
// lattice written in a thin basis is evaluated in its reduced cell without
// replicas, and as written when written thick.
TEST(SkewedCells, ReplicatedAsTheirReducedCell) {
  cb::CudaModel model(published_model("CuMo"));
  const std::array<std::int32_t, 3> periodic{1, 1, 1};
  const qt::ReferenceStructure plain = plain_cell(62);
  const cb::CellPlan as_written = cb::plan_cell(plain.box.data(), periodic.data(), 16, model.protocol(), 0);
  EXPECT_FALSE(as_written.reduced);
  EXPECT_EQ(as_written.replicas, 8);
  EXPECT_FALSE(as_written.as_written());
  for (double k : {10.0, 1000.0, 10000.0}) {
    const qt::ReferenceStructure s = skewed(plain, k);
    const cb::CellPlan plan = cb::plan_cell(s.box.data(), periodic.data(), 16, model.protocol(), 0);
    EXPECT_TRUE(plan.reduced) << k;
    EXPECT_EQ(plan.replicas, 8) << k;
  }
  const qt::ReferenceStructure thick = thick_cell(66);
  EXPECT_TRUE(cb::plan_cell(thick.box.data(), periodic.data(), 128, model.protocol(), 0).as_written());
  for (double k : {1.0, 3.0, 10.0}) {
    const qt::ReferenceStructure s = skewed(thick, k);
    const cb::CellPlan plan = cb::plan_cell(s.box.data(), periodic.data(), 128, model.protocol(), 0);
    EXPECT_TRUE(plan.reduced) << k;
    EXPECT_EQ(plan.replicas, 1) << k;
    EXPECT_FALSE(plan.as_written()) << k;
  }
}

// Descriptors of skewed cells are those of the plain cells.
TEST(SkewedCells, DescriptorsOfThePlainCell) {
  cb::CudaModel model(published_model("CuMo"));
  const std::size_t dim = static_cast<std::size_t>(model.protocol().descriptor_dim);
  auto descriptors = [&](const std::vector<qt::ReferenceStructure>& structures, const std::string& label) {
    HostBatch batch(structures);
    std::vector<double> out(static_cast<std::size_t>(batch.atom_count()) * dim, -999.0);
    QvlFindDescriptorResult result{};
    result.descriptors = out.data();
    EXPECT_EQ(cb::evaluate_descriptors(model, batch.record(), result), QVL_STATUS_OK)
        << label << ": " << qvl_last_error_message();
    return out;
  };
  for (const SkewCase& c : skew_cases()) {
    const std::vector<double> expected = descriptors(c.plain, c.label);
    const std::vector<double> got = descriptors(c.skewed, c.label);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(got[i], expected[i], 1e-5 * (1.0 + std::fabs(expected[i]))) << c.label << " value " << i;
    }
  }
}

// ------------------------------------------------------------ dense cells

struct DenseCase {
  const char* label;
  qt::ReferenceStructure structure;
  int status;
  const char* message;  // start of the last error
  bool short_angular_list = false;  // the model below, else CuMo
};

// Radial list of 250 entries within 5 A, angular list of 13 within 4 A
// (1.25 times the counts of the cutoff line).
std::string short_angular_list_model() {
  return qt::write_nep_model("short_angular_list", "--variant nep4 --types Cu Mo --n-max 2 2 --basis-size 3 3 "
                                                   "--l-max 2 --neurons 4 --cutoff 5 4 --max-neighbors 200 10");
}

qt::ReferenceStructure simple_cubic(double a) {
  qt::CrystalSpec spec;
  spec.lattice = qt::CrystalLattice::simple_cubic;
  spec.lattice_constant = a;
  return qt::make_crystal(spec);
}

// CuMo's radial list holds 108 neighbours (5 A cutoff). One atom in a cube
// of 1.7 A has 92 images within the cutoff (|n|^2 <= 8) and fits; at 1.6 A
// it has 122 (|n|^2 <= 9) and cannot: the lattice count is exact, so the
// first is evaluated and the second refused before anything is built. A
// thick cell too dense for its lists, yet not dense enough for the density
// bound, is refused by the neighbour builder.
TEST(DenseCells, RefusedOnlyWhenTheListsCannotHoldThem) {
  LoadedModel model(published_model("CuMo"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  const char* const overflow = "batched neighbor list exceeded workspace capacity";
  const std::vector<DenseCase> cases = {
      {"one atom, 1.7 A", simple_cubic(1.7), QVL_STATUS_OK, ""},
      {"one atom, 1.6 A", simple_cubic(1.6), QVL_STATUS_RUNTIME_ERROR,
       "neighbor list exceeded workspace capacity: each atom of structure 0 has more than 108 periodic images"},
      {"16 atoms, 2 A", b2_crystal({2, 2, 2}, 1.0, 81), QVL_STATUS_RUNTIME_ERROR,
       "neighbor list exceeded workspace capacity: structure 0 holds 16 atoms in a cell of 8 A^3"},
      {"432 atoms, 10.5 A (thick)", b2_crystal({6, 6, 6}, 1.75, 82, 0.0), QVL_STATUS_RUNTIME_ERROR, overflow},
      {"128 atoms, 12.4 A (thick)", b2_crystal({4, 4, 4}, 3.1, 83), QVL_STATUS_OK, ""},
      // 92 images within 5 A fit the radial list; 56 within 4 A do not fit
      // the angular one, whose count the remedy names.
      {"one atom, 1.7 A, angular list of 13", simple_cubic(1.7), QVL_STATUS_RUNTIME_ERROR,
       "neighbor list exceeded workspace capacity: each atom of structure 0 has more than 13 periodic images of "
       "itself within the angular cutoff of 4 A (the lattice has a vector of 1.7 A); the angular list holds 13, as "
       "sized by the model's maximum angular neighbor count (cutoff line of nep.txt: cutoff rc_radial rc_angular "
       "MN_radial MN_angular): the structure is denser than the model allows; check its positions (A) and box "
       "(lattice vectors as columns), or raise that count in nep.txt (it sizes the lists only)",
       true},
  };
  LoadedModel short_angular(short_angular_list_model());
  ASSERT_EQ(short_angular.status(), QVL_STATUS_OK) << short_angular.message();
  for (const DenseCase& c : cases) {
    HostBatch batch({c.structure});
    ForceOutputs out(1, batch.atom_count());
    const std::size_t live = live_device_allocations();
    QvlModel* const m = c.short_angular_list ? short_angular.get() : model.get();
    EXPECT_EQ(qvl_find_force_batch(m, &batch.record(), &out.record()), c.status) << c.label;
    const std::string message = qvl_last_error_message();
    EXPECT_EQ(message.substr(0, std::string(c.message).size()), c.message) << c.label << ": " << message;
    if (c.status != QVL_STATUS_OK && std::string(c.message) != overflow) {
      EXPECT_EQ(live_device_allocations(), live) << c.label << ": refused before anything is allocated";
    }
  }
}

// ------------------------------------------------------------ groups of supercells

std::vector<qt::ReferenceStructure> thin_batch() {
  // Three thin cells of 4 atoms (32 replicas each), a thick one of 128
  // atoms and a skewed thin one of 16 (8 replicas): 156 atoms, 640 once
  // replicated, evaluated in groups of at most max(156, 128) atoms.
  return {b2_crystal({1, 1, 2}, 3.1, 71), b2_crystal({4, 4, 4}, 3.1, 72), b2_crystal({1, 1, 2}, 3.2, 73),
          skewed(plain_cell(74), 100.0), b2_crystal({1, 1, 2}, 3.0, 75)};
}

// A batch of thin cells is evaluated in groups of supercells; every
// structure gets what it gets when evaluated alone, and the workspace is
// that of workspace_estimate(max(atom count, largest supercell), structure
// count) - here the estimate of the batch itself.
TEST(ThinCellBatches, GroupsGiveTheResultsOfEachStructureAlone) {
  LoadedModel model(published_model("CuMo"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  const std::vector<qt::ReferenceStructure> structures = thin_batch();
  HostBatch batch(structures);
  const std::size_t before = cpu_device::testing::live_bytes(Allocator::stream_ordered);
  ForceOutputs together(batch.structure_count(), batch.atom_count());
  ASSERT_EQ(qvl_find_force_batch(model.get(), &batch.record(), &together.record()), QVL_STATUS_OK)
      << qvl_last_error_message();
  QvlWorkspaceEstimate estimate{};
  ASSERT_EQ(qvl_estimate_workspace(model.get(), batch.atom_count(), batch.structure_count(), &estimate), QVL_STATUS_OK);
  EXPECT_EQ(cpu_device::testing::live_bytes(Allocator::stream_ordered) - before, estimate.workspace_bytes);

  for (std::size_t s = 0; s < structures.size(); ++s) {
    const ForceOutputs alone = evaluate(model.get(), {structures[s]});
    const std::size_t first = static_cast<std::size_t>(batch.offsets[s]);
    const std::size_t n = structures[s].atom_count();
    const std::string label = "structure " + std::to_string(s);
    EXPECT_NEAR(together.energies[s], alone.energies[0], 2e-5 * static_cast<double>(n) + 4e-6 * std::fabs(alone.energies[0])) << label;
    for (std::size_t q = 0; q < 9; ++q) {
      EXPECT_NEAR(together.virials[9 * s + q], alone.virials[q], 1e-5 * (1.0 + std::fabs(alone.virials[q]))) << label;
    }
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(together.potentials[first + i], alone.potentials[i], 2e-5 + 4e-6 * std::fabs(alone.potentials[i])) << label;
      for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_NEAR(together.forces[3 * (first + i) + c], alone.forces[3 * i + c], 1e-5 * (1.0 + std::fabs(alone.forces[3 * i + c])))
            << label << " atom " << i;
      }
      for (std::size_t q = 0; q < 9; ++q) {
        EXPECT_NEAR(together.atom_virials[9 * (first + i) + q], alone.atom_virials[9 * i + q],
                    1e-5 * (1.0 + std::fabs(alone.atom_virials[9 * i + q])))
            << label << " atom " << i;
      }
    }
  }
}

TEST(ThinCellBatches, GroupsHoldAtMostTheBudget) {
  cb::CudaModel model(published_model("CuMo"));
  HostBatch batch(thin_batch());
  const std::vector<cb::CellPlan> plans = cb::plan_cells(batch.record(), model.protocol());
  const std::vector<std::int64_t> replicas = [&] {
    std::vector<std::int64_t> r;
    for (const cb::CellPlan& p : plans) r.push_back(p.replicas);
    return r;
  }();
  EXPECT_EQ(replicas, (std::vector<std::int64_t>{32, 1, 32, 8, 32}));
  // 128, 128, 128, 128, 128 atoms once replicated.
  EXPECT_EQ(cb::replicated_chunks(batch.record(), plans, 276), (std::vector<int>{0, 2, 4, 5}));
  EXPECT_EQ(cb::replicated_chunks(batch.record(), plans, 128), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(cb::replicated_chunks(batch.record(), plans, 1), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(cb::replicated_chunks(batch.record(), plans, 640), (std::vector<int>{0, 5}));
}

// A refusal of the staging comes before any group writes its results.
TEST(ThinCellBatches, StagingRefusalsComeBeforeAnyResult) {
  LoadedModel model(published_model("CuMo"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  HostBatch batch(thin_batch());
  batch.types.back() = 7;
  batch.refresh();
  ForceOutputs out(batch.structure_count(), batch.atom_count());
  EXPECT_EQ(qvl_find_force_batch(model.get(), &batch.record(), &out.record()), QVL_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(qvl_last_error_message(),
               "atom type index is outside the model type range: structure 4, batch atom 155 has type 7, the model "
               "has types 0 to 1");
  EXPECT_TRUE(std::all_of(out.energies.begin(), out.energies.end(), [](double e) { return e == -999.0; }));
  EXPECT_TRUE(std::all_of(out.forces.begin(), out.forces.end(), [](double f) { return f == -999.0; }));
}

// ------------------------------------------------------------ cancellation

// A flag set while a call runs (here as soon as the first kernel has run)
// returns 5; every structure then holds either its complete results or
// nothing at all, on both paths. (Should the thread setting the flag only
// run after the call ended, the call returns 0 with every structure
// written, which the same checks accept.)
TEST(Cancellation, MidCallLeavesWholeStructuresOrNothing) {
  cb::CudaModel model(published_model("CuMo"));
  const std::vector<qt::ReferenceStructure> structures = thin_batch();
  HostBatch batch(structures);
  ForceOutputs reference(batch.structure_count(), batch.atom_count());
  ASSERT_EQ(cb::evaluate_structure_batch(model, batch.record(), reference.record()), QVL_STATUS_OK);
  for (cb::DriverPath path : {cb::DriverPath::automatic, cb::DriverPath::per_structure}) {
    ForceOutputs out(batch.structure_count(), batch.atom_count());
    const std::uint64_t launches = cpu_device::testing::launches();
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      while (!done.load() && cpu_device::testing::launches() == launches) std::this_thread::yield();
      model.set_cancel_requested(true);
    });
    const int status = cb::evaluate_structure_batch(model, batch.record(), out.record(), path);
    done.store(true);
    canceller.join();
    model.set_cancel_requested(false);
    EXPECT_TRUE(status == QVL_STATUS_CANCELLED || status == QVL_STATUS_OK) << status;
    for (std::size_t s = 0; s < structures.size(); ++s) {
      const std::size_t first = static_cast<std::size_t>(batch.offsets[s]);
      const std::size_t n = structures[s].atom_count();
      const bool written = out.energies[s] != -999.0;
      if (status == QVL_STATUS_OK) EXPECT_TRUE(written);
      const std::string label = (path == cb::DriverPath::automatic ? "batched, structure " : "per structure, structure ") + std::to_string(s);
      if (written) {
        EXPECT_NEAR(out.energies[s], reference.energies[s], 2e-5 * static_cast<double>(n) + 4e-6 * std::fabs(reference.energies[s])) << label;
      }
      for (std::size_t i = 3 * first; i < 3 * (first + n); ++i) {
        if (written) {
          EXPECT_NEAR(out.forces[i], reference.forces[i], 1e-5 * (1.0 + std::fabs(reference.forces[i]))) << label;
        } else {
          EXPECT_EQ(out.forces[i], -999.0) << label;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::engine_test
