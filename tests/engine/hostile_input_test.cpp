// Hostile input through the exported batch entries: each row spoils one
// input of an otherwise sound call, which must come back with the row's
// status and last error, leave the caller's input arrays as they were and
// write nothing into its output arrays (pre-filled with a sentinel), also on
// the structure-by-structure paths where an earlier structure is sound.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "model_file/model_test_support.h"
#include "support/synthetic_model.h"

namespace quorvel::engine_test {
namespace {

constexpr double kSentinel = -999.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Kind { ordinary, spin, charge };
enum class Entry { force, charge, descriptors };

const std::string kTail = "cutoff 5 4 100 100\nn_max 1 1\nbasis_size 2 2\nl_max 4 2 0\nANN 2 0\n";

std::string model_path(Kind kind) {
  switch (kind) {
    case Kind::ordinary:
      return published_model("CuMo");
    case Kind::spin:
      return testing::write_temporary_file(
          "hostile_spin.txt", testing::numbered_model("nep4_spin 2 Fe Co\nspin_mode 1 3\nspin_compress 2\n"
                                                      "spin_basis_size 3\nspin_baseline 0.5 -0.25\n" + kTail));
    case Kind::charge:
      return testing::write_temporary_file("hostile_charge.txt",
                                           testing::numbered_model("nep4_charge1 2 H O\n" + kTail));
  }
  return {};
}

// Every output array of the batch entries, filled with the sentinel.
struct SentinelOutputs {
  SentinelOutputs(int structures, int atoms, bool charge)
      : energies(structures, kSentinel),
        potentials(atoms, kSentinel),
        forces(3 * static_cast<std::size_t>(atoms), kSentinel),
        virials(9 * static_cast<std::size_t>(structures), kSentinel),
        atom_virials(9 * static_cast<std::size_t>(atoms), kSentinel),
        charges(charge ? atoms : 0, kSentinel),
        bec(charge ? 9 * static_cast<std::size_t>(atoms) : 0, kSentinel),
        descriptors(64 * static_cast<std::size_t>(atoms), kSentinel) {
    force.structure_energies = energies.data();
    force.per_atom_potentials = potentials.data();
    force.forces = forces.data();
    force.structure_virials = virials.data();
    force.per_atom_virials = atom_virials.data();
    if (charge) {
      force.charges = charges.data();
      force.bec = bec.data();
    }
    descriptor.descriptors = descriptors.data();
  }

  bool untouched() const {
    for (const std::vector<double>* array :
         {&energies, &potentials, &forces, &virials, &atom_virials, &charges, &bec, &descriptors}) {
      for (double value : *array) {
        if (value != kSentinel) return false;
      }
    }
    return true;
  }

  std::vector<double> energies, potentials, forces, virials, atom_virials, charges, bec, descriptors;
  QvlFindForceResult force{};
  QvlFindDescriptorResult descriptor{};
};

int call(Entry entry, QvlModel* model, HostBatch& batch, SentinelOutputs& out) {
  switch (entry) {
    case Entry::force:
      return qvl_find_force_batch(model, &batch.record(), &out.force);
    case Entry::charge:
      return qvl_find_charge_batch(model, &batch.record(), &out.force);
    case Entry::descriptors:
      return qvl_find_descriptors(model, &batch.record(), &out.descriptor);
  }
  return -1;
}

// Bytes of every input array, NaNs included.
std::string input_bytes(const HostBatch& b) {
  std::string bytes;
  const auto add = [&](const auto& v) {
    bytes.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]));
  };
  add(b.counts);
  add(b.offsets);
  add(b.types);
  add(b.pbc);
  add(b.positions);
  add(b.boxes);
  add(b.spins);
  return bytes;
}

struct HostileCase {
  const char* name;
  Kind kind;
  Entry entry;
  void (*spoil)(HostBatch&);
  int status;
  const char* message;
};

// Atom 1 of the second structure (16 atoms per structure).
constexpr std::size_t kSecond = 16 + 1;

const HostileCase kCases[] = {
    {"nan_position", Kind::ordinary, Entry::force, [](HostBatch& b) { b.positions[4] = kNaN; },
     QVL_STATUS_INVALID_ARGUMENT, "atom position is not finite"},
    {"infinite_position", Kind::ordinary, Entry::force, [](HostBatch& b) { b.positions[0] = -kInf; },
     QVL_STATUS_INVALID_ARGUMENT, "atom position is not finite"},
    {"position_of_1e17", Kind::ordinary, Entry::force, [](HostBatch& b) { b.positions[3 * kSecond] = 1e17; },
     QVL_STATUS_INVALID_ARGUMENT, "atom position exceeds 1e9 A in magnitude"},
    {"position_just_beyond_the_bound", Kind::ordinary, Entry::force,
     [](HostBatch& b) { b.positions[2] = -1.000001e9; }, QVL_STATUS_INVALID_ARGUMENT,
     "atom position exceeds 1e9 A in magnitude"},
    {"nan_box_entry", Kind::ordinary, Entry::force, [](HostBatch& b) { b.boxes[9 + 4] = kNaN; },
     QVL_STATUS_INVALID_ARGUMENT, "simulation box entry is not finite"},
    {"infinite_off_diagonal_box_entry", Kind::ordinary, Entry::force, [](HostBatch& b) { b.boxes[1] = kInf; },
     QVL_STATUS_INVALID_ARGUMENT, "simulation box entry is not finite"},
    {"nan_position_descriptors", Kind::ordinary, Entry::descriptors,
     [](HostBatch& b) { b.positions[3 * kSecond] = kNaN; }, QVL_STATUS_INVALID_ARGUMENT,
     "atom position is not finite"},
    {"nan_position_second_structure_spin", Kind::spin, Entry::force,
     [](HostBatch& b) { b.positions[3 * kSecond + 1] = kNaN; }, QVL_STATUS_INVALID_ARGUMENT,
     "atom position is not finite"},
    {"nan_spin_second_structure", Kind::spin, Entry::force, [](HostBatch& b) { b.spins[3 * kSecond] = kNaN; },
     QVL_STATUS_INVALID_ARGUMENT, "atom spin is not finite"},
    {"infinite_spin_descriptors", Kind::spin, Entry::descriptors, [](HostBatch& b) { b.spins[2] = kInf; },
     QVL_STATUS_INVALID_ARGUMENT, "atom spin is not finite"},
    {"huge_position_second_structure_charge", Kind::charge, Entry::charge,
     [](HostBatch& b) { b.positions[3 * kSecond + 2] = 3e12; }, QVL_STATUS_INVALID_ARGUMENT,
     "atom position exceeds 1e9 A in magnitude"},
    {"nan_box_second_structure_charge", Kind::charge, Entry::charge, [](HostBatch& b) { b.boxes[9] = kNaN; },
     QVL_STATUS_INVALID_ARGUMENT, "simulation box entry is not finite"},
    // A finite box too large to invert stays refused as singular.
    {"box_whose_determinant_overflows", Kind::ordinary, Entry::force,
     [](HostBatch& b) {
       for (int k : {0, 4, 8}) b.boxes[k] = 1e200;
     },
     QVL_STATUS_RUNTIME_ERROR, "singular simulation box"},
    // Refusals that were in place before, for their kinds.
    {"type_outside_the_model", Kind::ordinary, Entry::force, [](HostBatch& b) { b.types[kSecond] = 2; },
     QVL_STATUS_INVALID_ARGUMENT, "atom type index is outside the model type range"},
    {"missing_positions", Kind::ordinary, Entry::force, [](HostBatch& b) { b.record().positions = nullptr; },
     QVL_STATUS_INVALID_ARGUMENT, ""},
    {"open_boundary", Kind::ordinary, Entry::force, [](HostBatch& b) { b.pbc[4] = 0; }, QVL_STATUS_UNSUPPORTED,
     "Quorvel supports fully periodic structures only (pbc=[1,1,1])"},
    {"singular_box", Kind::ordinary, Entry::force,
     [](HostBatch& b) { std::fill(b.boxes.begin() + 9, b.boxes.end(), 0.0); }, QVL_STATUS_RUNTIME_ERROR,
     "singular simulation box"},
};

class HostileBatchInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileBatchInput, IsRefusedWithoutTouchingTheCallersArrays) {
  const HostileCase& c = GetParam();
  LoadedModel model(model_path(c.kind));
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  HostBatch batch({b2_crystal({2, 2, 2}, 3.0, 2), b2_crystal({2, 2, 2}, 3.05, 5)});
  if (c.kind == Kind::spin) batch.spins.assign(3 * batch.types.size(), 0.5);
  batch.refresh();
  {
    // The unspoiled batch evaluates.
    SentinelOutputs out(batch.structure_count(), batch.atom_count(), c.kind == Kind::charge);
    ASSERT_EQ(call(c.entry, model.get(), batch, out), QVL_STATUS_OK) << qvl_last_error_message();
  }
  c.spoil(batch);
  const std::string before = input_bytes(batch);
  SentinelOutputs out(batch.structure_count(), batch.atom_count(), c.kind == Kind::charge);
  EXPECT_EQ(call(c.entry, model.get(), batch, out), c.status);
  EXPECT_STREQ(qvl_last_error_message(), c.message);
  EXPECT_TRUE(out.untouched());
  EXPECT_EQ(input_bytes(batch), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileBatchInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// Coordinates up to the bound lose nothing the kernels keep: the crystal
// translated by nearly 1e9 A keeps its energy and forces.
TEST(CoordinateBound, TranslationUpToTheBoundKeepsEnergyAndForces) {
  LoadedModel model(published_model("CuMo"));
  const qt::ReferenceStructure crystal = b2_crystal({4, 4, 4}, 3.0, 9);
  const ForceOutputs near = evaluate(model.get(), {crystal});
  qt::ReferenceStructure far = crystal;
  const double shift[3] = {-0.999e9, 0.75e9, 0.5e9 + 0.3};
  for (std::size_t i = 0; i < far.positions.size(); ++i) far.positions[i] += shift[i % 3];
  const ForceOutputs moved = evaluate(model.get(), {far});
  const double atoms = static_cast<double>(crystal.atom_count());
  EXPECT_NEAR(moved.energies[0], near.energies[0], 1e-5 * atoms);
  for (std::size_t k = 0; k < near.forces.size(); ++k) {
    ASSERT_NEAR(moved.forces[k], near.forces[k], 1e-3 * (1.0 + std::fabs(near.forces[k]))) << k;
  }
}

}  // namespace
}  // namespace quorvel::engine_test
