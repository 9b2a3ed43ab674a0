// qvl_find_force_batch end to end: energies against the reference, forces
// and virials against finite differences of the reference energy, thin cells
// against their explicit supercells, the batched path against the
// structure-by-structure path, and the workspace cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/cuda_engine.h"
#include "cuda_backend/evaluation_driver.h"
#include "engine_test_support.h"

namespace quorvel::engine_test {
namespace {

using cpu_device::testing::Allocator;

struct PublishedCase {
  const char* model;
  qt::CrystalLattice lattice;
  double lattice_constant;
};

// Each model on crystals of its two elements near their bond lengths.
const std::vector<PublishedCase>& published_cases() {
  static const std::vector<PublishedCase> cases = {
      {"CuMo", qt::CrystalLattice::bcc, 3.0},
      {"SiC", qt::CrystalLattice::diamond, 4.36},
      {"CuO-zbl", qt::CrystalLattice::rocksalt, 4.2},
      {"TiMo-zbl", qt::CrystalLattice::bcc, 3.2},
  };
  return cases;
}

qt::ReferenceStructure crystal(const PublishedCase& c, std::array<int, 3> repeats, std::uint64_t seed,
                               double jitter = 0.1) {
  qt::CrystalSpec spec;
  spec.lattice = c.lattice;
  spec.lattice_constant = c.lattice_constant;
  spec.repeats = repeats;
  spec.sublattice_types = {0, 1};
  spec.jitter = jitter;
  spec.seed = seed;
  qt::ReferenceStructure s = qt::make_crystal(spec);
  qt::randomize_types(s, 2, seed + 100);
  return s;
}

// Row-major virial of the finite-difference reference and its transposes.
double virial_component(const std::array<double, 9>& w, int q) { return w[static_cast<std::size_t>(q)]; }

TEST(ForceEvaluation, PublishedModelsMatchTheReference) {
  for (const PublishedCase& c : published_cases()) {
    const qt::ReferenceModel reference = qt::read_reference_model(published_model(c.model));
    LoadedModel model(published_model(c.model));
    ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
    // A thin cell (evaluated through its supercell), a sheared one and a
    // thicker one in one batch.
    qt::ReferenceStructure sheared = crystal(c, {1, 1, 2}, 12);
    sheared = qt::deformed(sheared, {1.0, 0.06, -0.03, 0.0, 1.02, 0.05, 0.0, 0.0, 0.97});
    const std::vector<qt::ReferenceStructure> structures = {crystal(c, {1, 1, 1}, 11), sheared,
                                                            crystal(c, {2, 2, 2}, 13, 0.06)};
    const ForceOutputs out = evaluate(model.get(), structures);
    std::size_t first = 0;
    for (std::size_t s = 0; s < structures.size(); ++s) {
      const qt::ReferenceStructure& st = structures[s];
      const std::size_t n = st.atom_count();
      const qt::ReferenceResult expected = qt::evaluate_reference(reference, st);
      const std::vector<double> forces = qt::finite_difference_forces(reference, st, 1e-4);
      const std::array<double, 9> virial = qt::finite_difference_virial(reference, st, 1e-5);
      const std::string label = std::string(c.model) + " structure " + std::to_string(s);
      EXPECT_NEAR(out.energies[s], expected.energy, 2e-5 * static_cast<double>(n) + 2e-6 * std::fabs(expected.energy))
          << label;
      std::array<double, 9> atom_virial_sum{};
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = first + i;
        EXPECT_NEAR(out.potentials[a], expected.atom_energies[i], 2e-5 + 2e-6 * std::fabs(expected.atom_energies[i]))
            << label << " atom " << i;
        for (int k = 0; k < 3; ++k) {
          const double want = forces[3 * i + static_cast<std::size_t>(k)];
          EXPECT_NEAR(out.forces[3 * a + static_cast<std::size_t>(k)], want, 1e-4 * (1.0 + std::fabs(want)))
              << label << " atom " << i << " axis " << k;
        }
        for (int q = 0; q < 9; ++q) atom_virial_sum[static_cast<std::size_t>(q)] += out.atom_virials[9 * a + q];
      }
      for (int q = 0; q < 9; ++q) {
        const double want = virial_component(virial, q);
        const double allowed = 1e-4 * (static_cast<double>(n) + std::fabs(want));
        EXPECT_NEAR(out.virials[9 * s + static_cast<std::size_t>(q)], want, allowed) << label << " virial " << q;
        EXPECT_NEAR(atom_virial_sum[static_cast<std::size_t>(q)], out.virials[9 * s + static_cast<std::size_t>(q)],
                    1e-6 * (static_cast<double>(n) + std::fabs(want)))
            << label << " per-atom virials sum to the structure virial, component " << q;
      }
      first += n;
    }
  }
}

// Per-atom values of a thin cell equal those of the first atoms of its
// explicit supercell; structure totals equal the supercell's divided by the
// number of replicas (up to single-precision rounding: the neighbour orders
// differ).
TEST(ForceEvaluation, ThinCellEqualsItsExplicitSupercell) {
  for (const PublishedCase& c : {published_cases()[0], published_cases()[3]}) {
    LoadedModel model(published_model(c.model));
    ASSERT_EQ(model.status(), QVL_STATUS_OK);
    const qt::ReferenceStructure thin = crystal(c, {1, 1, 2}, 21);
    const double needed = 2.0 * qt::read_reference_model(published_model(c.model)).cutoff_max();
    const std::array<double, 3> t = qt::cell_thickness(thin.box);
    std::array<int, 3> m{};
    for (int k = 0; k < 3; ++k) m[static_cast<std::size_t>(k)] = static_cast<int>(std::ceil(needed / t[static_cast<std::size_t>(k)]));
    const qt::ReferenceStructure super = qt::replicate(thin, m[0], m[1], m[2]);
    const double replicas = static_cast<double>(m[0] * m[1] * m[2]);
    const ForceOutputs a = evaluate(model.get(), {thin});
    const ForceOutputs b = evaluate(model.get(), {super});
    const std::size_t n = thin.atom_count();
    EXPECT_NEAR(a.energies[0], b.energies[0] / replicas, 4e-6 * (static_cast<double>(n) + std::fabs(a.energies[0]))) << c.model;
    for (int q = 0; q < 9; ++q) {
      EXPECT_NEAR(a.virials[q], b.virials[q] / replicas, 1e-5 * (static_cast<double>(n) + std::fabs(a.virials[q])))
          << c.model << " virial " << q;
    }
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(a.potentials[i], b.potentials[i], 2e-5 + 4e-6 * std::fabs(b.potentials[i])) << c.model << " atom " << i;
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(a.forces[3 * i + k], b.forces[3 * i + k], 1e-5 * (1.0 + std::fabs(b.forces[3 * i + k])))
            << c.model << " atom " << i;
      }
      for (std::size_t q = 0; q < 9; ++q) {
        EXPECT_NEAR(a.atom_virials[9 * i + q], b.atom_virials[9 * i + q], 1e-5 * (1.0 + std::fabs(b.atom_virials[9 * i + q])))
            << c.model << " atom " << i << " virial " << q;
      }
    }
  }
}

// The structure-by-structure path (that of spin models) run on an ordinary
// model gives what the batched path gives, outputs with and without
// per-atom virials alike. The two paths sum single-precision terms in
// different neighbour orders, so they agree to single-precision rounding.
TEST(ForceEvaluation, BatchedAndPerStructurePathsAgree) {
  for (const PublishedCase& c : {published_cases()[1], published_cases()[2]}) {
    cuda_backend::CudaModel model(published_model(c.model));
    const std::vector<qt::ReferenceStructure> structures = {crystal(c, {1, 1, 1}, 31), crystal(c, {2, 2, 2}, 32),
                                                            crystal(c, {1, 2, 1}, 33)};
    HostBatch batch(structures);
    for (bool per_atom_virials : {true, false}) {
      ForceOutputs batched(batch.structure_count(), batch.atom_count());
      ForceOutputs single(batch.structure_count(), batch.atom_count());
      if (!per_atom_virials) batched.record().per_atom_virials = single.record().per_atom_virials = nullptr;
      ASSERT_EQ(cuda_backend::evaluate_structure_batch(model, batch.record(), batched.record(),
                                                       cuda_backend::DriverPath::automatic),
                QVL_STATUS_OK);
      ASSERT_EQ(cuda_backend::evaluate_structure_batch(model, batch.record(), single.record(),
                                                       cuda_backend::DriverPath::per_structure),
                QVL_STATUS_OK);
      const std::string label = std::string(c.model) + (per_atom_virials ? " with" : " without") + " per-atom virials";
      for (std::size_t s = 0; s < structures.size(); ++s) {
        EXPECT_NEAR(batched.energies[s], single.energies[s], 2e-5 * static_cast<double>(structures[s].atom_count()) + 4e-6 * std::fabs(single.energies[s])) << label;
        for (std::size_t q = 0; q < 9; ++q) {
          EXPECT_NEAR(batched.virials[9 * s + q], single.virials[9 * s + q], 1e-5 * (1.0 + std::fabs(single.virials[9 * s + q])))
              << label;
        }
      }
      for (std::size_t i = 0; i < batched.forces.size(); ++i) {
        EXPECT_NEAR(batched.forces[i], single.forces[i], 1e-5 * (1.0 + std::fabs(single.forces[i]))) << label << " " << i;
      }
      for (std::size_t i = 0; i < batched.potentials.size(); ++i) {
        EXPECT_NEAR(batched.potentials[i], single.potentials[i], 2e-5 + 4e-6 * std::fabs(single.potentials[i])) << label;
      }
      if (per_atom_virials) {
        for (std::size_t i = 0; i < batched.atom_virials.size(); ++i) {
          EXPECT_NEAR(batched.atom_virials[i], single.atom_virials[i], 1e-5 * (1.0 + std::fabs(single.atom_virials[i])))
              << label << " " << i;
        }
      }
    }
  }
}

// Forces of a structure do not depend on which other structures share its
// batch, nor on its place in the batch or the order of the atom ranges.
TEST(ForceEvaluation, StructuresAreIndependentOfTheirBatch) {
  const PublishedCase& c = published_cases()[3];
  LoadedModel model(published_model(c.model));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  const qt::ReferenceStructure a = crystal(c, {1, 1, 1}, 41), b = crystal(c, {2, 1, 1}, 42);
  const ForceOutputs alone = evaluate(model.get(), {b});
  // b's atoms first in the arrays, but listed as the second structure.
  HostBatch batch({b, a});
  std::swap(batch.counts[0], batch.counts[1]);
  std::swap(batch.offsets[0], batch.offsets[1]);
  std::swap_ranges(batch.boxes.begin(), batch.boxes.begin() + 9, batch.boxes.begin() + 9);
  batch.refresh();
  ForceOutputs together(2, batch.atom_count());
  ASSERT_EQ(qvl_find_force_batch(model.get(), &batch.record(), &together.record()), QVL_STATUS_OK)
      << qvl_last_error_message();
  EXPECT_NEAR(together.energies[1], alone.energies[0], 2e-5 * static_cast<double>(b.atom_count()) + 4e-6 * std::fabs(alone.energies[0]));
  for (std::size_t i = 0; i < alone.forces.size(); ++i) {
    EXPECT_NEAR(together.forces[i], alone.forces[i], 1e-5 * (1.0 + std::fabs(alone.forces[i]))) << i;
  }
}

// Rotating a structure (box and atoms; the cell becomes triclinic) rotates
// its forces and keeps its energy; translating the atoms, some out of the
// cell, changes nothing. Thin cells go through their supercells here too.
TEST(ForceEvaluation, RotationAndTranslationInvariance) {
  for (const PublishedCase& c : {published_cases()[1], published_cases()[3]}) {
    LoadedModel model(published_model(c.model));
    ASSERT_EQ(model.status(), QVL_STATUS_OK);
    const qt::ReferenceStructure original = crystal(c, {1, 1, 2}, 51);
    const std::array<double, 9> r = qt::rotation_matrix({0.3, -0.5, 0.8}, 0.7);
    const qt::ReferenceStructure rotated = qt::deformed(original, r);
    qt::ReferenceStructure shifted = original;
    for (std::size_t i = 0; i < shifted.positions.size(); ++i) shifted.positions[i] += (i % 3 == 0) ? 7.3 : -2.9;
    const ForceOutputs a = evaluate(model.get(), {original, rotated, shifted});
    const std::size_t n = original.atom_count();
    const std::string label = c.model;
    EXPECT_NEAR(a.energies[1], a.energies[0], 2e-5 * static_cast<double>(n) + 4e-6 * std::fabs(a.energies[0])) << label;
    EXPECT_NEAR(a.energies[2], a.energies[0], 2e-5 * static_cast<double>(n) + 4e-6 * std::fabs(a.energies[0])) << label;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < 3; ++k) {
        double turned = 0.0;
        for (std::size_t m = 0; m < 3; ++m) turned += r[3 * k + m] * a.forces[3 * i + m];
        EXPECT_NEAR(a.forces[3 * (n + i) + k], turned, 1e-5 * (1.0 + std::fabs(turned))) << label << " atom " << i;
        EXPECT_NEAR(a.forces[3 * (2 * n + i) + k], a.forces[3 * i + k], 1e-5 * (1.0 + std::fabs(a.forces[3 * i + k])))
            << label << " atom " << i;
      }
    }
  }
}

// ---------------------------------------------------------------- refusals

struct ForceRefusal {
  const char* label;
  void (*change)(HostBatch&, ForceOutputs&);
  int status;
  const char* message;
};

const char* const kPeriodic = "Quorvel supports fully periodic structures only (pbc=[1,1,1])"
"; for a molecule or cluster, use a box whose vacuum exceeds the model's cutoff, with pbc on "
"(ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)";

const std::vector<ForceRefusal>& force_refusals() {
  static const std::vector<ForceRefusal> cases = {
      {"no structures", [](HostBatch& b, ForceOutputs&) { b.record().structure_count = 0; },
       QVL_STATUS_INVALID_ARGUMENT, "batch structure_count must be positive (got 0)"},
      {"open axis", [](HostBatch& b, ForceOutputs&) { b.pbc[4] = 0; }, QVL_STATUS_UNSUPPORTED, kPeriodic},
      {"no atoms", [](HostBatch& b, ForceOutputs&) { b.record().atom_count = 0; }, QVL_STATUS_INVALID_ARGUMENT,
       "batch atom_count must be positive (got 0)"},
      {"no atom counts", [](HostBatch& b, ForceOutputs&) { b.record().atom_counts = nullptr; },
       QVL_STATUS_INVALID_ARGUMENT, "batch atom_counts must not be null"},
      {"no types", [](HostBatch& b, ForceOutputs&) { b.record().types = nullptr; }, QVL_STATUS_INVALID_ARGUMENT,
       "batch types must not be null"},
      {"no positions", [](HostBatch& b, ForceOutputs&) { b.record().positions = nullptr; },
       QVL_STATUS_INVALID_ARGUMENT, "batch positions must not be null"},
      {"no boxes", [](HostBatch& b, ForceOutputs&) { b.record().boxes = nullptr; }, QVL_STATUS_INVALID_ARGUMENT,
       "batch boxes must not be null"},
      {"no energy output", [](HostBatch&, ForceOutputs& o) { o.record().structure_energies = nullptr; },
       QVL_STATUS_INVALID_ARGUMENT, "QvlFindForceResult.structure_energies is null"},
      {"no force output", [](HostBatch&, ForceOutputs& o) { o.record().forces = nullptr; },
       QVL_STATUS_INVALID_ARGUMENT, "QvlFindForceResult.forces is null"},
      {"empty second structure", [](HostBatch& b, ForceOutputs&) { b.counts[1] = 0; }, QVL_STATUS_INVALID_ARGUMENT,
       "structure 1 atom count must be positive (got 0)"},
      {"negative offset", [](HostBatch& b, ForceOutputs&) { b.offsets[1] = -1; }, QVL_STATUS_INVALID_ARGUMENT,
       "structure 1 atom offset must be non-negative (got -1)"},
      {"range beyond the batch", [](HostBatch& b, ForceOutputs&) { b.offsets[1] += 1; }, QVL_STATUS_INVALID_ARGUMENT,
       "structure 1 atom range (offset "},
      {"overlapping ranges", [](HostBatch& b, ForceOutputs&) { b.offsets[1] -= 1; }, QVL_STATUS_RUNTIME_ERROR,
       "overlapping structure atom ranges: structures 0 and 1 both hold batch atom "},
      {"atom outside every structure", [](HostBatch& b, ForceOutputs&) { b.counts[1] -= 1; },
       QVL_STATUS_RUNTIME_ERROR, "batch atom is not covered by any structure: batch atom "},
      {"type outside the model", [](HostBatch& b, ForceOutputs&) { b.types.back() = 2; },
       QVL_STATUS_INVALID_ARGUMENT, "atom type index is outside the model type range: structure 1, batch atom "},
      {"negative type", [](HostBatch& b, ForceOutputs&) { b.types.front() = -1; }, QVL_STATUS_INVALID_ARGUMENT,
       "atom type index is outside the model type range: structure 0, batch atom 0 has type -1, the model has types "
       "0 to 1"},
      {"singular box", [](HostBatch& b, ForceOutputs&) { std::fill(b.boxes.begin() + 9, b.boxes.end(), 0.0); },
       QVL_STATUS_RUNTIME_ERROR, "singular simulation box: structure 1 (|det| <= 1e-12 or an inverse that is not finite)"
                                 "; for a molecule or cluster, use a box whose vacuum exceeds the model's cutoff, with pbc on "
                                 "(ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)"},
      {"cell too thin to replicate", [](HostBatch& b, ForceOutputs&) {
         std::fill(b.boxes.begin() + 9, b.boxes.end(), 0.0);
         b.boxes[9] = b.boxes[13] = 1e-4;  // 10^5 repeats along two axes
         b.boxes[17] = 1e10;               // at an ordinary density, but each atom's images overflow its list
       },
       QVL_STATUS_RUNTIME_ERROR,
       "neighbor list exceeded workspace capacity: each atom of structure 1 has more than 108 periodic images of "
       "itself within the radial cutoff of 5 A (the lattice has a vector of 0.0001 A); the radial list holds 108, as "
       "sized by the model's maximum radial neighbor count (cutoff line of nep.txt: cutoff rc_radial rc_angular "
       "MN_radial MN_angular): the structure is denser than the model allows; check its positions (A) and box "
       "(lattice vectors as columns), or raise that count in nep.txt (it sizes the lists only)"},
      {"cell too dense to replicate", [](HostBatch& b, ForceOutputs&) {
         std::fill(b.boxes.begin() + 9, b.boxes.end(), 0.0);
         b.boxes[9] = b.boxes[13] = 0.01;  // 10^6 replicas of a density no list holds
         b.boxes[17] = 3.1;
       },
       QVL_STATUS_RUNTIME_ERROR, "neighbor list exceeded workspace capacity: structure 1 holds "},
      {"spin transfer of an ordinary model", [](HostBatch&, ForceOutputs& o) { o.record().spin_transfer = o.forces.data(); },
       QVL_STATUS_UNSUPPORTED, "QvlFindForceResult.spin_transfer is given; only spin models write spin transfer"},
  };
  return cases;
}

// Every refusal on a batch of thick cells (staged as they are) and of thin
// cells (replicated first), which must be refused alike.
TEST(ForceEvaluation, RefusalsOfTheDriverAndTheStaging) {
  LoadedModel model(published_model("CuMo"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  for (bool thin : {false, true}) {
    for (const ForceRefusal& c : force_refusals()) {
      const std::array<int, 3> repeats = thin ? std::array<int, 3>{1, 1, 2} : std::array<int, 3>{4, 4, 4};
      HostBatch batch({b2_crystal(repeats, 3.1, 1), b2_crystal(repeats, 3.1, 2)});
      ForceOutputs out(2, batch.atom_count());
      const std::vector<double> untouched = out.forces;
      c.change(batch, out);
      const QvlStructureBatch changed = batch.record();
      batch.refresh();
      QvlStructureBatch& record = batch.record();
      if (changed.structure_count == 0) record.structure_count = 0;
      if (changed.atom_count == 0) record.atom_count = 0;
      if (changed.atom_counts == nullptr) record.atom_counts = nullptr;
      if (changed.types == nullptr) record.types = nullptr;
      if (changed.positions == nullptr) record.positions = nullptr;
      if (changed.boxes == nullptr) record.boxes = nullptr;
      const std::string label = std::string(c.label) + (thin ? " (thin cells)" : " (thick cells)");
      EXPECT_EQ(qvl_find_force_batch(model.get(), &record, &out.record()), c.status) << label;
      // A message ending in a space is the start of a text that goes on with
      // the structure's numbers.
      const std::string expected = c.message, actual = qvl_last_error_message();
      if (!expected.empty() && expected.back() == ' ') {
        EXPECT_EQ(actual.substr(0, expected.size()), expected) << label;
      } else {
        EXPECT_EQ(actual, expected) << label;
      }
      EXPECT_EQ(out.forces, untouched) << label << ": nothing is written";
    }
  }
}

TEST(ForceEvaluation, CancellationIsReportedAndLeavesTheModelUsable) {
  LoadedModel model(published_model("CuMo"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  const std::size_t live = live_device_allocations();
  HostBatch batch({b2_crystal({4, 4, 4}, 3.1, 1)});
  ForceOutputs out(1, batch.atom_count());
  ASSERT_EQ(qvl_cancel_model(model.get()), QVL_STATUS_OK);
  // The request stays until it is reset: every call in between is cancelled.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(qvl_find_force_batch(model.get(), &batch.record(), &out.record()), QVL_STATUS_CANCELLED);
    EXPECT_STREQ(qvl_last_error_message(),
                 "model has a pending cancel request (qvl_cancel_model); call qvl_reset_cancel() before "
                 "evaluating again");
  }
  EXPECT_EQ(live_device_allocations(), live) << "nothing is allocated before the check";
  EXPECT_EQ(out.energies[0], -999.0);
  ASSERT_EQ(qvl_reset_cancel(model.get()), QVL_STATUS_OK);
  EXPECT_EQ(qvl_find_force_batch(model.get(), &batch.record(), &out.record()), QVL_STATUS_OK);
  EXPECT_NE(out.energies[0], -999.0);
}

// ------------------------------------------------------------ workspace cache

TEST(ForceEvaluation, WorkspaceIsReusedUntilACallNeedsMore) {
  LoadedModel model(published_model("CuMo"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  cpu_device::testing::clear_injected_failures();
  const std::size_t before = cpu_device::testing::live_bytes(Allocator::stream_ordered);
  auto workspace = [&] { return cpu_device::testing::live_bytes(Allocator::stream_ordered) - before; };
  auto estimate = [&](int atoms, int structures) {
    QvlWorkspaceEstimate e{};
    EXPECT_EQ(qvl_estimate_workspace(model.get(), atoms, structures, &e), QVL_STATUS_OK);
    return e.workspace_bytes;
  };
  auto call = [&](const std::vector<qt::ReferenceStructure>& structures) {
    HostBatch batch(structures);
    ForceOutputs out(batch.structure_count(), batch.atom_count());
    return qvl_find_force_batch(model.get(), &batch.record(), &out.record());
  };
  const qt::ReferenceStructure s128 = b2_crystal({4, 4, 4}, 3.1, 1), s54 = b2_crystal({3, 3, 3}, 3.4, 2);
  ASSERT_EQ(call({s128}), QVL_STATUS_OK);
  EXPECT_EQ(workspace(), estimate(128, 1));
  ASSERT_EQ(call({s54}), QVL_STATUS_OK);  // reused
  EXPECT_EQ(workspace(), estimate(128, 1));
  ASSERT_EQ(call({s54, s54}), QVL_STATUS_OK);  // a one-structure workspace serves single structures only
  EXPECT_EQ(workspace(), estimate(108, 2));
  ASSERT_EQ(call({s128}), QVL_STATUS_OK);  // and a batch workspace does not serve them
  EXPECT_EQ(workspace(), estimate(128, 1));
  ASSERT_EQ(call({s54, s54, s54}), QVL_STATUS_OK);
  EXPECT_EQ(workspace(), estimate(162, 3));
  ASSERT_EQ(call({s54, s54}), QVL_STATUS_OK);  // reused
  EXPECT_EQ(workspace(), estimate(162, 3));

  // A failed allocation of a larger workspace keeps the cached one.
  cpu_device::testing::inject_failure("cudaMallocAsync", 1, cudaErrorMemoryAllocation);
  cpu_device::testing::inject_failure("cudaMalloc", 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(call({s128, s128}), QVL_STATUS_RUNTIME_ERROR);
  EXPECT_FALSE(std::string(qvl_last_error_message()).empty());
  cpu_device::testing::clear_injected_failures();
  EXPECT_EQ(workspace(), estimate(162, 3));
  EXPECT_EQ(call({s54, s54}), QVL_STATUS_OK);
  EXPECT_EQ(workspace(), estimate(162, 3));
}

}  // namespace
}  // namespace quorvel::engine_test
