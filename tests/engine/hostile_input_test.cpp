// Hostile input through the exported batch entries: each row spoils one
// input of an otherwise sound call, which must come back from every entry
// with the row's status and last error, leave the caller's input arrays as
// they were and write nothing into its output arrays (pre-filled with a
// sentinel), also on the structure-by-structure paths where an earlier
// structure is sound. Refusals found only while evaluating (coincident atoms
// or overfull neighbour rows in a later structure, results that are not
// finite) write nothing either.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_device/testing.h"
#include "engine_test_support.h"
#include "model_file/model_test_support.h"
#include "model_writer.h"
#include "support/synthetic_model.h"

namespace quorvel::engine_test {
namespace {

constexpr double kSentinel = -999.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Kind { ordinary, spin, charge };
using Entry = BatchEntry;

std::string model_path(Kind kind) {
  switch (kind) {
    case Kind::ordinary:
      return published_model("CuMo");
    case Kind::spin:
      return small_spin_model();
    case Kind::charge:
      return small_charge_model();
  }
  return {};
}

// Every output array of the batch entries, filled with the sentinel.
struct SentinelOutputs : EntryOutputs {
  SentinelOutputs(int structures, int atoms, bool charge)
      : EntryOutputs(structures, atoms, charge, false, kSentinel) {}

  bool untouched() const {
    for (const std::vector<double>* array :
         {&energies, &potentials, &forces, &virials, &atom_virials, &charges, &bec, &descriptors}) {
      for (double value : *array) {
        if (value != kSentinel) return false;
      }
    }
    return true;
  }
};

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

// The entries every batch record goes through: the force entry of ordinary
// and spin models, the charge entry of charge models, and the descriptor
// entry of all three.
struct EntryCase {
  const char* name;
  Kind kind;
  Entry entry;
  std::uint64_t capability;  // skipped when the engine does not provide it
};

const EntryCase kEntries[] = {
    {"ordinary forces", Kind::ordinary, Entry::force, QVL_CAPABILITY_BATCH_FORCES},
    {"spin forces", Kind::spin, Entry::force, QVL_CAPABILITY_BATCH_FORCES},
    {"charge forces", Kind::charge, Entry::charge, QVL_CAPABILITY_BATCH_FORCES},
    {"ordinary descriptors", Kind::ordinary, Entry::descriptors, QVL_CAPABILITY_DESCRIPTORS},
    {"spin descriptors", Kind::spin, Entry::descriptors, QVL_CAPABILITY_DESCRIPTORS},
    {"charge descriptors", Kind::charge, Entry::descriptors, QVL_CAPABILITY_DESCRIPTORS},
};

struct HostileCase {
  const char* name;
  void (*spoil)(HostBatch&);
  int status;
  const char* message;
  bool spin_only;  // spins are read by spin models only
};

// Atom 1 of the second structure (16 atoms per structure).
constexpr std::size_t kSecond = 16 + 1;

const HostileCase kCases[] = {
    // Counts and arrays of the record.
    {"no_structures", [](HostBatch& b) { b.record().structure_count = 0; }, QVL_STATUS_INVALID_ARGUMENT,
     "batch structure_count must be positive (got 0)", false},
    {"negative_structure_count", [](HostBatch& b) { b.record().structure_count = -2; }, QVL_STATUS_INVALID_ARGUMENT,
     "batch structure_count must be positive (got -2)", false},
    {"no_atoms", [](HostBatch& b) { b.record().atom_count = 0; }, QVL_STATUS_INVALID_ARGUMENT,
     "batch atom_count must be positive (got 0)", false},
    {"missing_atom_counts", [](HostBatch& b) { b.record().atom_counts = nullptr; }, QVL_STATUS_INVALID_ARGUMENT,
     "batch atom_counts must not be null", false},
    {"missing_atom_offsets", [](HostBatch& b) { b.record().atom_offsets = nullptr; }, QVL_STATUS_INVALID_ARGUMENT,
     "batch atom_offsets must not be null", false},
    {"missing_types", [](HostBatch& b) { b.record().types = nullptr; }, QVL_STATUS_INVALID_ARGUMENT,
     "batch types must not be null", false},
    {"missing_positions", [](HostBatch& b) { b.record().positions = nullptr; }, QVL_STATUS_INVALID_ARGUMENT,
     "batch positions must not be null", false},
    {"missing_boxes", [](HostBatch& b) { b.record().boxes = nullptr; }, QVL_STATUS_INVALID_ARGUMENT,
     "batch boxes must not be null", false},
    {"missing_spins", [](HostBatch& b) { b.record().spins = nullptr; }, QVL_STATUS_INVALID_ARGUMENT,
     "batch spins must not be null for a spin model", true},
    {"open_boundary", [](HostBatch& b) { b.pbc[4] = 0; }, QVL_STATUS_UNSUPPORTED,
     "Quorvel supports fully periodic structures only (pbc=[1,1,1])"
     "; for a molecule or cluster, use a box whose vacuum exceeds the model's cutoff, with pbc on "
     "(ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)", false},
    {"missing_pbc", [](HostBatch& b) { b.record().pbc = nullptr; }, QVL_STATUS_UNSUPPORTED,
     "Quorvel supports fully periodic structures only (pbc=[1,1,1]); the batch has no pbc array "
     "(QvlStructureBatch.pbc is null): pass three flags of 1 per structure", false},
    // Structure ranges.
    {"empty_second_structure", [](HostBatch& b) { b.counts[1] = 0; }, QVL_STATUS_INVALID_ARGUMENT,
     "structure 1 atom count must be positive (got 0)", false},
    {"negative_offset", [](HostBatch& b) { b.offsets[1] = -1; }, QVL_STATUS_INVALID_ARGUMENT,
     "structure 1 atom offset must be non-negative (got -1)", false},
    {"range_beyond_the_batch", [](HostBatch& b) { b.offsets[1] = 20; }, QVL_STATUS_INVALID_ARGUMENT,
     "structure 1 atom range (offset 20, count 16) ends beyond the batch's 32 atoms", false},
    {"atoms_outside_every_structure", [](HostBatch& b) { b.counts[1] = 6; }, QVL_STATUS_RUNTIME_ERROR,
     "batch atom is not covered by any structure: batch atom 22 of 32", false},
    {"overlapping_structures", [](HostBatch& b) { b.offsets[1] = 10; }, QVL_STATUS_RUNTIME_ERROR,
     "overlapping structure atom ranges: structures 0 and 1 both hold batch atom 10", false},
    // Types.
    {"type_beyond_the_model", [](HostBatch& b) { b.types[kSecond] = 2; }, QVL_STATUS_INVALID_ARGUMENT,
     "atom type index is outside the model type range: structure 1, batch atom 17 has type 2, the model has "
     "types 0 to 1",
     false},
    {"negative_type", [](HostBatch& b) { b.types[3] = -1; }, QVL_STATUS_INVALID_ARGUMENT,
     "atom type index is outside the model type range: structure 0, batch atom 3 has type -1, the model has "
     "types 0 to 1",
     false},
    // Boxes.
    {"nan_box_entry", [](HostBatch& b) { b.boxes[9 + 4] = kNaN; }, QVL_STATUS_INVALID_ARGUMENT,
     "simulation box entry is not finite: structure 1, entry 4", false},
    {"infinite_off_diagonal_box_entry", [](HostBatch& b) { b.boxes[1] = kInf; }, QVL_STATUS_INVALID_ARGUMENT,
     "simulation box entry is not finite: structure 0, entry 1", false},
    {"all_zero_second_box", [](HostBatch& b) { std::fill(b.boxes.begin() + 9, b.boxes.end(), 0.0); },
     QVL_STATUS_RUNTIME_ERROR, "singular simulation box: structure 1 (|det| <= 1e-12 or an inverse that is not finite)"
                               "; for a molecule or cluster, use a box whose vacuum exceeds the model's cutoff, with pbc on "
                               "(ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)",
     false},
    {"second_box_of_determinant_1e_minus_13",
     [](HostBatch& b) {
       std::fill(b.boxes.begin() + 9, b.boxes.end(), 0.0);
       for (int k : {9, 13, 17}) b.boxes[static_cast<std::size_t>(k)] = k == 9 ? 1e-13 : 1.0;
     },
     QVL_STATUS_RUNTIME_ERROR, "singular simulation box: structure 1 (|det| <= 1e-12 or an inverse that is not finite)"
                               "; for a molecule or cluster, use a box whose vacuum exceeds the model's cutoff, with pbc on "
                               "(ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)",
     false},
    // A finite box too large to invert stays refused as singular.
    {"box_whose_determinant_overflows",
     [](HostBatch& b) {
       for (int k : {0, 4, 8}) b.boxes[static_cast<std::size_t>(k)] = 1e200;
     },
     QVL_STATUS_RUNTIME_ERROR, "singular simulation box: structure 0 (|det| <= 1e-12 or an inverse that is not finite)"
                               "; for a molecule or cluster, use a box whose vacuum exceeds the model's cutoff, with pbc on "
                               "(ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)",
     false},
    // Coordinates.
    {"nan_position", [](HostBatch& b) { b.positions[4] = kNaN; }, QVL_STATUS_INVALID_ARGUMENT,
     "atom position is not finite: structure 0, batch atom 1", false},
    {"infinite_position_second_structure", [](HostBatch& b) { b.positions[3 * kSecond] = -kInf; },
     QVL_STATUS_INVALID_ARGUMENT, "atom position is not finite: structure 1, batch atom 17", false},
    {"position_of_1e17", [](HostBatch& b) { b.positions[3 * kSecond + 2] = 1e17; }, QVL_STATUS_INVALID_ARGUMENT,
     "atom position exceeds 1e9 A in magnitude: structure 1, batch atom 17", false},
    {"position_just_beyond_the_bound", [](HostBatch& b) { b.positions[2] = -1.000001e9; },
     QVL_STATUS_INVALID_ARGUMENT, "atom position exceeds 1e9 A in magnitude: structure 0, batch atom 0", false},
    // Spins.
    {"nan_spin_second_structure", [](HostBatch& b) { b.spins[3 * kSecond] = kNaN; }, QVL_STATUS_INVALID_ARGUMENT,
     "atom spin is not finite: structure 1, batch atom 17", true},
    {"infinite_spin", [](HostBatch& b) { b.spins[2] = kInf; }, QVL_STATUS_INVALID_ARGUMENT,
     "atom spin is not finite: structure 0, batch atom 0", true},
    {"one_spin_of_1e20", [](HostBatch& b) { b.spins[3 * kSecond + 1] = 1e20; }, QVL_STATUS_INVALID_ARGUMENT,
     "atom spin exceeds 1e6 in magnitude: structure 1, batch atom 17", true},
    {"every_spin_1e10", [](HostBatch& b) { std::fill(b.spins.begin(), b.spins.end(), 1e10); },
     QVL_STATUS_INVALID_ARGUMENT, "atom spin exceeds 1e6 in magnitude: structure 0, batch atom 0", true},
    {"spin_just_beyond_the_bound",
     [](HostBatch& b) {
       b.spins[3 * kSecond] = 0.6e6;
       b.spins[3 * kSecond + 1] = 0.0;
       b.spins[3 * kSecond + 2] = 0.80001e6;
     },
     QVL_STATUS_INVALID_ARGUMENT, "atom spin exceeds 1e6 in magnitude: structure 1, batch atom 17", true},
};

// Each hostile record gets the same status and message on every entry, and
// leaves the caller's input and output arrays as they were, also on the
// structure-by-structure paths where the first structure is sound.
class HostileBatchInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileBatchInput, OneAnswerOnEveryEntryAndNothingWritten) {
  const HostileCase& c = GetParam();
  for (const EntryCase& e : kEntries) {
    if (c.spin_only && e.kind != Kind::spin) continue;
    LoadedModel model(model_path(e.kind));
    ASSERT_EQ(model.status(), QVL_STATUS_OK) << e.name << ": " << model.message();
    QvlModelInfo info{};
    ASSERT_EQ(qvl_model_info(model.get(), &info), QVL_STATUS_OK);
    if ((info.capabilities & e.capability) == 0) continue;
    HostBatch batch({b2_crystal({2, 2, 2}, 3.0, 2), b2_crystal({2, 2, 2}, 3.05, 5)});
    if (e.kind == Kind::spin) batch.spins.assign(3 * batch.types.size(), 0.5);
    batch.refresh();
    {
      // The unspoiled batch evaluates.
      SentinelOutputs out(batch.structure_count(), batch.atom_count(), e.kind == Kind::charge);
      ASSERT_EQ(call_batch_entry(e.entry, model.get(), batch, out), QVL_STATUS_OK) << e.name << ": " << qvl_last_error_message();
    }
    c.spoil(batch);
    const std::string before = input_bytes(batch);
    SentinelOutputs out(2, 32, e.kind == Kind::charge);
    EXPECT_EQ(call_batch_entry(e.entry, model.get(), batch, out), c.status) << e.name;
    EXPECT_STREQ(qvl_last_error_message(), c.message) << e.name;
    EXPECT_TRUE(out.untouched()) << e.name;
    EXPECT_EQ(input_bytes(batch), before) << e.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileBatchInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------- refusals while evaluating

// The small models' header with every body value 1e37: descriptor sums
// overflow single precision, so descriptors and every output come out not
// finite.
std::string overflowing_model(Kind kind) {
  const std::string tail = "cutoff 5 4 100 100\nn_max 1 1\nbasis_size 2 2\nl_max 4 2 0\nANN 2 0\n";
  std::string header;
  switch (kind) {
    case Kind::ordinary:
      header = "nep4 2 Cu Mo\n" + tail;
      break;
    case Kind::spin:
      header = "nep4_spin 2 Fe Co\nspin_mode 1 3\nspin_compress 2\nspin_basis_size 3\nspin_baseline 0.5 -0.25\n" + tail;
      break;
    case Kind::charge:
      header = "nep4_charge1 2 H O\n" + tail;
      break;
  }
  const cuda_backend::ModelProtocol p = qt::read_header(header);
  std::string body;
  for (std::uint64_t i = 0; i < p.total_parameter_count + p.q_scaler_count; ++i) body += "1e37\n";
  return qt::write_temporary_file(std::string("overflowing_") + std::to_string(static_cast<int>(kind)) + ".txt",
                                  header + body);
}

// Structure 0: a thin cell (6 A, replicated for every model here) or a
// thick one (12 A).
qt::ReferenceStructure first_structure(bool thin) {
  return b2_crystal(thin ? std::array<int, 3>{2, 2, 2} : std::array<int, 3>{4, 4, 4}, 3.0, 2);
}

// A thick cell whose atoms 3 and 9 are at one position.
qt::ReferenceStructure coincident_pair() {
  qt::ReferenceStructure s = b2_crystal({4, 4, 4}, 3.0, 5);
  for (int k = 0; k < 3; ++k) s.positions[3 * 9 + k] = s.positions[3 * 3 + k];
  return s;
}

// B2 at a = 1.6 A in a cell of 11.2 A: within the density bound, but every
// atom has some 250 neighbours within 5 A and 130 within 4 A, beyond the
// lists of every model here (108 and 125 entries).
qt::ReferenceStructure over_capacity() { return b2_crystal({7, 7, 7}, 1.6, 5, 0.03); }

// A cell 8.5 A across along x (replicated twice for every model here, also
// as written: its reduced basis needs no fewer replicas), 20 A along y, and
// a long lattice vector (lean, 0, length) A that is not replicated; its two
// atoms at height z.
qt::ReferenceStructure leaning_cell(double lean, double length, double z) {
  qt::ReferenceStructure s;
  s.types = {0, 1};
  s.positions = {0.0, 0.0, z, 4.25, 10.0, z + 1.0};
  s.box = {8.5, 0, lean, 0, 20.0, 0, 0, 0, length};
  return s;
}

// Atoms at z = -9.9e8 A lie 1.19e9 A down the x axis once moved into the
// cell along x, and 1.21e9 A up it once moved into the cell along every
// axis: no copy stays within the coordinate bound.
qt::ReferenceStructure unplaceable_cell() { return leaning_cell(2.4e9, 2e9, -9.9e8); }

struct EvaluationRefusal {
  const char* name;
  qt::ReferenceStructure (*second)();  // null: the same cell as structure 0
  bool overflowing_model;
  int status;
  const char* message_part;  // the last error contains it
};

const EvaluationRefusal kRefusals[] = {
    {"coincident_atoms_in_structure_1", coincident_pair, false, QVL_STATUS_INVALID_ARGUMENT,
     "structure 1: atoms 3 and 9 are closer than 1e-4 A"},
    {"neighbor_rows_beyond_capacity_in_structure_1", over_capacity, false, QVL_STATUS_RUNTIME_ERROR, "structure 1"},
    {"outputs_that_are_not_finite", nullptr, true, QVL_STATUS_RUNTIME_ERROR, "non-finite"},
    {"supercell_beyond_the_coordinate_bound_in_structure_1", unplaceable_cell, false, QVL_STATUS_INVALID_ARGUMENT,
     "supercell exceeds 1e9 A in magnitude: structure 1, cell (8.5, 0, 0), (0, 20, 0), (2.4e+09, 0, 2e+09) A "
     "replicated 2 x 1 x 1"},
};

// A refusal found only while evaluating (in a later structure, after a thin
// or a thick cell, or in the results) leaves every output array as it was,
// on every entry: the batched path in groups of copied cells and whole, the
// structure-by-structure paths and the descriptor path.
class EvaluationRefusals : public ::testing::TestWithParam<std::tuple<EvaluationRefusal, bool>> {};

TEST_P(EvaluationRefusals, WriteNothingOnAnyEntry) {
  const auto& [c, thin_first] = GetParam();
  for (const EntryCase& e : kEntries) {
    SCOPED_TRACE(e.name);
    LoadedModel model(c.overflowing_model ? overflowing_model(e.kind) : model_path(e.kind));
    ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
    QvlModelInfo info{};
    ASSERT_EQ(qvl_model_info(model.get(), &info), QVL_STATUS_OK);
    if ((info.capabilities & e.capability) == 0) continue;
    const qt::ReferenceStructure first = first_structure(thin_first);
    HostBatch batch({first, c.second != nullptr ? c.second() : first});
    if (e.kind == Kind::spin) batch.spins.assign(3 * batch.types.size(), 0.5);
    batch.refresh();
    const std::string before = input_bytes(batch);
    SentinelOutputs out(batch.structure_count(), batch.atom_count(), e.kind == Kind::charge);
    std::vector<double> mforces(3 * batch.types.size(), kSentinel);
    if (e.kind == Kind::spin) out.force.mforces = mforces.data();
    EXPECT_EQ(call_batch_entry(e.entry, model.get(), batch, out), c.status);
    const std::string message = qvl_last_error_message();
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    if (c.overflowing_model && e.entry == Entry::descriptors) {
      EXPECT_NE(message.find("non-finite descriptor"), std::string::npos) << message;
    }
    EXPECT_TRUE(out.untouched());
    EXPECT_TRUE(std::all_of(mforces.begin(), mforces.end(), [](double v) { return v == kSentinel; }));
    EXPECT_EQ(input_bytes(batch), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EvaluationRefusals,
                         ::testing::Combine(::testing::ValuesIn(kRefusals), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_after_a_thin_cell" : "_after_a_thick_cell");
                         });

// ------------------------------------------- Born effective charges alone

// A charge model (one neuron, parameters all finite) whose Born effective
// charges overflow while everything else stays finite, for the dimer of
// two atoms of type 0 3 A apart in a 20 A cube. The writer's model with:
// the neuron's input weights times 1e4 and its bias set so that its
// argument is 0 at the dimer (steep but unsaturated); the charge output
// weight 1e37; the descriptor coefficients times F and the scalers divided
// by F (radial) and F^2 (angular), which leaves every scaled descriptor as
// it was and keeps the charges' descriptor derivatives (single precision)
// finite. Both atoms have one environment, so their charges are equal and
// sum to 0 exactly: the Coulomb terms vanish and energies and forces are
// those of the steep neuron, while dq/dr reaches 1e41 e/A and the Born
// effective charges' pair terms overflow single precision.
std::string overflowing_bec_model(const qt::ReferenceStructure& dimer) {
  const std::string plain = qt::write_nep_model(
      "bec_plain", "--variant nep4_charge1 --types Na Cl --n-max 1 1 --basis-size 2 2 --l-max 2 --neurons 1 "
                   "--cutoff 4.5 4.0 --seed 3");
  std::vector<double> q(6);
  {
    LoadedModel model(plain);
    HostBatch batch({dimer});
    std::vector<double> descriptors(2 * EntryOutputs::kDescriptorColumns);
    QvlFindDescriptorResult result{};
    result.descriptors = descriptors.data();
    if (qvl_find_descriptors(model.get(), &batch.record(), &result) != QVL_STATUS_OK) return {};
    std::copy(descriptors.begin(), descriptors.begin() + 6, q.begin());
  }
  std::ifstream in(plain);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Body, 74 values: per type w0 (6), b0, w1, charge w1; sqrt(epsilon_inf),
  // the output bias; 24 radial and 24 angular coefficients; 6 scalers.
  const std::size_t first = lines.size() - 74;
  std::vector<double> body;
  for (std::size_t k = first; k < lines.size(); ++k) body.push_back(std::stod(lines[k]));
  constexpr double K = 1e4, F = 1e6;
  double argument = 0.0;
  for (int n = 0; n < 6; ++n) {
    argument += body[static_cast<std::size_t>(n)] * q[static_cast<std::size_t>(n)];
    body[static_cast<std::size_t>(n)] *= K;
  }
  body[6] = K * argument;
  body[8] = 1e37;
  for (std::size_t k = 20; k < 68; ++k) body[k] *= F;
  for (std::size_t n = 0; n < 6; ++n) body[68 + n] /= n < 2 ? F : F * F;
  std::ostringstream text;
  text << std::setprecision(17);
  for (std::size_t k = 0; k < first; ++k) text << lines[k] << "\n";
  for (double v : body) text << v << "\n";
  return qt::write_temporary_file("bec_overflowing.txt", text.str());
}

// The call is refused and writes nothing. The finite check reads every
// other output of a structure (energies, forces, virials, charges) before
// its Born effective charges: a refusal that names them shows the others
// finite.
TEST(BornEffectiveCharges, ThatAreNotFiniteAreRefusedAlsoWhenNothingElseIs) {
  qt::ReferenceStructure dimer;
  dimer.types = {0, 0};
  dimer.positions = {5.0, 5.0, 5.0, 8.0, 5.0, 5.0};
  dimer.box = {20.0, 0, 0, 0, 20.0, 0, 0, 0, 20.0};
  const std::string path = overflowing_bec_model(dimer);
  ASSERT_FALSE(path.empty());
  LoadedModel model(path);
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  HostBatch batch({dimer});
  SentinelOutputs out(1, 2, true);
  EXPECT_EQ(call_batch_entry(Entry::charge, model.get(), batch, out), QVL_STATUS_RUNTIME_ERROR);
  EXPECT_EQ(std::string(qvl_last_error_message()).rfind("structure 0: non-finite Born effective charge on atom 0;", 0),
            0u)
      << qvl_last_error_message();
  EXPECT_TRUE(out.untouched());
}

// ------------------------------------------------------- cancelled calls

// A call cancelled between its structures (right after as many launches as
// structure 0 takes alone) returns 5 with structure 0's results and leaves
// structure 1's outputs as they were, on every entry; when structure 0's
// results are not finite it returns 4 and writes nothing, as a call that
// is not cancelled does. Both structures are thin cells, so that every entry
// (the batched one in groups of one supercell) finishes structure 0 before
// it starts structure 1. Structure 0 is evaluated exactly as in a whole
// call: both calls start their launches in the same thread order (a
// shuffled order is replayed from its seed), so that they list the atoms of
// a cell, and sum the terms of a neighbour sum, alike.
TEST(CancelledCalls, KeepTheFinishedStructuresAndCheckThemOnEveryEntry) {
  const cpu_device::testing::ThreadOrder order = cpu_device::testing::thread_order();
  const std::uint64_t seed = cpu_device::testing::thread_order_seed();
  struct EnvironmentOrderAfterwards {
    ~EnvironmentOrderAfterwards() { cpu_device::testing::use_environment_thread_order(); }
  } restore;
  const qt::ReferenceStructure first = b2_crystal({2, 2, 2}, 3.0, 2), second = b2_crystal({2, 2, 2}, 3.05, 5);
  for (bool overflowing : {false, true}) {
    for (const EntryCase& e : kEntries) {
      SCOPED_TRACE(std::string(e.name) + (overflowing ? ", results not finite" : ""));
      LoadedModel model(overflowing ? overflowing_model(e.kind) : model_path(e.kind));
      ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
      QvlModelInfo info{};
      ASSERT_EQ(qvl_model_info(model.get(), &info), QVL_STATUS_OK);
      if ((info.capabilities & e.capability) == 0) continue;
      const bool charge = e.kind == Kind::charge;
      const auto call = [&](const std::vector<qt::ReferenceStructure>& structures, SentinelOutputs& out) {
        cpu_device::testing::set_thread_order(order, seed);
        HostBatch batch(structures);
        if (e.kind == Kind::spin) batch.spins.assign(3 * batch.types.size(), 0.5);
        batch.refresh();
        return call_batch_entry(e.entry, model.get(), batch, out);
      };
      SentinelOutputs whole(2, 32, charge);
      ASSERT_EQ(call({first, second}, whole), overflowing ? QVL_STATUS_RUNTIME_ERROR : QVL_STATUS_OK);
      SentinelOutputs alone(1, 16, charge);
      const std::uint64_t before = cpu_device::testing::launches();
      call({first}, alone);
      const std::uint64_t launches_of_structure_0 = cpu_device::testing::launches() - before;

      SentinelOutputs out(2, 32, charge);
      int status = -1;
      std::string message;
      {
        const CancelAfterLaunches cancel(model.get(), launches_of_structure_0 + 1);
        status = call({first, second}, out);
        message = qvl_last_error_message();
      }
      if (overflowing) {
        EXPECT_EQ(status, QVL_STATUS_RUNTIME_ERROR);
        EXPECT_EQ(message.rfind("structure 0: non-finite", 0), 0u) << message;
        EXPECT_TRUE(out.untouched());
        continue;
      }
      EXPECT_EQ(status, QVL_STATUS_CANCELLED);
      // Values per structure (per-structure arrays) or per atom; 16 atoms each.
      const std::size_t dim = static_cast<std::size_t>(info.descriptor_dim);
      const std::pair<std::vector<double> SentinelOutputs::*, std::size_t> arrays[] = {
          {&SentinelOutputs::energies, 1},      {&SentinelOutputs::virials, 9},
          {&SentinelOutputs::potentials, 16},   {&SentinelOutputs::forces, 48},
          {&SentinelOutputs::atom_virials, 144}, {&SentinelOutputs::charges, 16},
          {&SentinelOutputs::bec, 144},         {&SentinelOutputs::descriptors, 16 * dim}};
      for (const auto& [array, width] : arrays) {
        const std::vector<double>& got = out.*array;
        const std::vector<double>& expected = whole.*array;
        for (std::size_t k = 0; k < width; ++k) {
          ASSERT_EQ(got[k], expected[k]) << k;
        }
        for (std::size_t k = width; k < 2 * width; ++k) ASSERT_EQ(got[k], kSentinel) << k;
      }
    }
  }
}

// Arrays a model does not write stay as the caller left them on a call that
// succeeds: charges and Born effective charges of ordinary and spin models,
// magnetic forces of ordinary models.
TEST(UnwrittenOutputs, StayAsTheCallerLeftThem) {
  for (Kind kind : {Kind::ordinary, Kind::spin}) {
    LoadedModel model(model_path(kind));
    ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
    HostBatch batch({b2_crystal({2, 2, 2}, 3.0, 2), b2_crystal({4, 4, 4}, 3.0, 5)});
    if (kind == Kind::spin) batch.spins.assign(3 * batch.types.size(), 0.5);
    batch.refresh();
    EntryOutputs out(batch.structure_count(), batch.atom_count(), true, true, kSentinel);
    ASSERT_EQ(call_batch_entry(Entry::force, model.get(), batch, out), QVL_STATUS_OK) << qvl_last_error_message();
    const auto untouched = [](const std::vector<double>& v) {
      return std::all_of(v.begin(), v.end(), [](double x) { return x == kSentinel; });
    };
    EXPECT_TRUE(untouched(out.charges));
    EXPECT_TRUE(untouched(out.bec));
    EXPECT_EQ(untouched(out.mforces), kind == Kind::ordinary);
  }
}

// Spins up to the bound evaluate to finite numbers on every spin entry.
TEST(SpinBound, SpinsJustUnderTheBoundGiveFiniteResults) {
  LoadedModel model(model_path(Kind::spin));
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  QvlModelInfo info{};
  ASSERT_EQ(qvl_model_info(model.get(), &info), QVL_STATUS_OK);
  if ((info.capabilities & QVL_CAPABILITY_BATCH_FORCES) == 0) GTEST_SKIP() << "spin stages unavailable";
  HostBatch batch({b2_crystal({2, 2, 2}, 3.0, 2), b2_crystal({2, 2, 2}, 3.05, 5)});
  for (std::size_t i = 0; i < batch.types.size(); ++i) {
    const double sign = i % 2 == 0 ? 1.0 : -1.0;
    batch.spins.insert(batch.spins.end(), {0.6e6 * sign, 0.0, 0.7999e6});
  }
  batch.refresh();
  const auto finite = [](const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  };
  for (Entry entry : {Entry::force, Entry::descriptors}) {
    SentinelOutputs out(batch.structure_count(), batch.atom_count(), false);
    std::vector<double> mforces(3 * batch.types.size(), kSentinel);
    if (entry == Entry::force) out.force.mforces = mforces.data();
    ASSERT_EQ(call_batch_entry(entry, model.get(), batch, out), QVL_STATUS_OK) << qvl_last_error_message();
    if (entry == Entry::force) {
      for (const std::vector<double>* array : {&out.energies, &out.potentials, &out.forces, &out.virials,
                                               &out.atom_virials, &mforces}) {
        EXPECT_TRUE(finite(*array));
      }
    } else {
      const std::size_t used = static_cast<std::size_t>(info.descriptor_dim) * batch.types.size();
      EXPECT_TRUE(finite(std::vector<double>(out.descriptors.begin(), out.descriptors.begin() + used)));
    }
  }
}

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

// Models with the writer's physically scaled parameters, so that the
// comparison below measures the rounding of positions and not the
// conditioning of the numbered test models. With `direct_charges` the
// charge model sums its pairs in real space only (damped shifted force):
// the reciprocal space of a cell 2.5e9 A long is far too large to enumerate.
std::string scaled_model(Kind kind, bool direct_charges = false) {
  switch (kind) {
    case Kind::ordinary:
      return published_model("CuMo");
    case Kind::spin:
      return qt::write_nep_model("far_cell_spin", "--variant nep4_spin --types Fe Co --n-max 2 2 --basis-size 3 3 "
                                                  "--l-max 2 --neurons 4 --cutoff 4.5 4.0 --spin-cutoff 4.0 --seed 9");
    case Kind::charge:
      return qt::write_nep_model(direct_charges ? "far_cell_charge3" : "far_cell_charge",
                                 std::string("--variant ") + (direct_charges ? "nep4_charge3" : "nep4_charge1") +
                                     " --types Na Cl --n-max 3 3 --basis-size 4 4 --l-max 4 --neurons 6 "
                                     "--cutoff 4.5 4.0 --seed 5");
  }
  return {};
}

// `s` turned by a rotation about (1, 2, 3) by 0.7 rad: its lattice vectors
// lie along no axis, so that the cell's inverse is not its transpose.
qt::ReferenceStructure rotated(qt::ReferenceStructure s) {
  const double axis[3] = {1.0 / std::sqrt(14.0), 2.0 / std::sqrt(14.0), 3.0 / std::sqrt(14.0)};
  const double c = std::cos(0.7), t = std::sin(0.7);
  double r[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r[i][j] = (i == j ? c : 0.0) + (1.0 - c) * axis[i] * axis[j];
  }
  r[0][1] -= t * axis[2];
  r[0][2] += t * axis[1];
  r[1][0] += t * axis[2];
  r[1][2] -= t * axis[0];
  r[2][0] -= t * axis[1];
  r[2][1] += t * axis[0];
  const auto turn = [&r](double x, double y, double z, double* out) {
    for (int i = 0; i < 3; ++i) out[i] = r[i][0] * x + r[i][1] * y + r[i][2] * z;
  };
  for (std::size_t a = 0; a < s.atom_count(); ++a) {
    double* x = &s.positions[3 * a];
    turn(x[0], x[1], x[2], x);
  }
  for (int j = 0; j < 3; ++j) {
    double v[3];
    turn(s.box[static_cast<std::size_t>(j)], s.box[static_cast<std::size_t>(3 + j)],
         s.box[static_cast<std::size_t>(6 + j)], v);
    for (int i = 0; i < 3; ++i) s.box[static_cast<std::size_t>(3 * i + j)] = v[i];
  }
  return s;
}

qt::ReferenceStructure translated(qt::ReferenceStructure s, const std::array<double, 3>& shift) {
  for (std::size_t i = 0; i < s.positions.size(); ++i) s.positions[i] += shift[i % 3];
  return s;
}

// A cell 3.1 x 3.1 A across (replicated along x and y) and 2.5e9 A long
// (not replicated), its two atoms at z = 0.
qt::ReferenceStructure long_cell() {
  qt::ReferenceStructure s;
  s.types = {0, 1};
  s.positions = {0.0, 0.0, 0.0, 1.55, 1.55, 1.55};
  s.box = {3.1, 0, 0, 0, 3.1, 0, 0, 0, 2.5e9};
  return s;
}

struct FarCell {
  const char* name;
  qt::ReferenceStructure origin, far;
  bool long_axis;  // the charge model sums in real space only
};

std::vector<FarCell> far_cells() {
  const qt::ReferenceStructure b2 = b2_crystal({1, 1, 2}, 3.1, 13, 0.05);
  const std::array<double, 3> near_the_bound{999999990.0, -999999990.0, 999999990.25};
  const std::array<double, 3> down_the_long_axis{0.0, 0.0, -9e8};
  const qt::ReferenceStructure turned_long = rotated(long_cell());
  std::array<double, 3> down_the_turned_axis{};
  for (std::size_t i = 0; i < 3; ++i) down_the_turned_axis[i] = -0.36 * turned_long.box[3 * i + 2];
  return {
      {"B2 3.1 x 3.1 x 6.2 A within 10 A of the bound", b2, translated(b2, near_the_bound), false},
      {"the B2 cell turned, within 10 A of the bound", rotated(b2), translated(rotated(b2), near_the_bound), false},
      {"3.1 x 3.1 x 2.5e9 A, atoms at z = -9e8 A", long_cell(), translated(long_cell(), down_the_long_axis), true},
      {"the long cell turned, atoms 9e8 A down its long axis", turned_long,
       translated(turned_long, down_the_turned_axis), true},
      // Moved into the cell along x only, the atoms would lie 1.08e9 A down
      // the x axis; along every axis, they lie within the bound.
      {"8.5 x 20 A, a long axis leaning along x, atoms at z = -9e8 A", leaning_cell(1.8e9, 1.5e9, 0.0),
       leaning_cell(1.8e9, 1.5e9, -9e8), true},
  };
}

// Thin cells far from the origin are evaluated like the same cells at the
// origin on every entry that replicates them (the batched path in groups,
// the spin and charge paths, the descriptor path): the copies are built
// from positions wrapped into the cell along the replicated axes, and left
// where they are along a long axis that is not replicated. The caller's
// positions there are known to a double spacing of 1.2e-7 A, which
// single-precision evaluation turns into relative differences of some
// 1e-6: energies agree within 1e-5 of (atoms + |E|), forces and descriptors
// within 1e-4 of (1 + |value|).
TEST(CoordinateBound, ThinCellsFarFromTheOriginEvaluateAsAtTheOrigin) {
  for (const FarCell& cell : far_cells()) {
    for (const EntryCase& e : kEntries) {
      SCOPED_TRACE(std::string(cell.name) + ", " + e.name);
      LoadedModel model(scaled_model(e.kind, cell.long_axis));
      ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
      QvlModelInfo info{};
      ASSERT_EQ(qvl_model_info(model.get(), &info), QVL_STATUS_OK);
      if ((info.capabilities & e.capability) == 0) continue;
      const auto evaluate_cell = [&](const qt::ReferenceStructure& structure, EntryOutputs& out) {
        HostBatch batch({structure});
        if (e.kind == Kind::spin) batch.spins.assign(3 * batch.types.size(), 0.5);
        batch.refresh();
        return call_batch_entry(e.entry, model.get(), batch, out);
      };
      const int atoms = static_cast<int>(cell.origin.atom_count());
      EntryOutputs near_out(1, atoms, e.kind == Kind::charge, false);
      EntryOutputs far_out(1, atoms, e.kind == Kind::charge, false);
      ASSERT_EQ(evaluate_cell(cell.origin, near_out), QVL_STATUS_OK) << qvl_last_error_message();
      ASSERT_EQ(evaluate_cell(cell.far, far_out), QVL_STATUS_OK) << qvl_last_error_message();
      const auto close = [](double a, double b) { return std::fabs(a - b) <= 1e-4 * (1.0 + std::fabs(b)); };
      if (e.entry == Entry::descriptors) {
        for (std::size_t k = 0; k < static_cast<std::size_t>(info.descriptor_dim) * atoms; ++k) {
          ASSERT_TRUE(close(far_out.descriptors[k], near_out.descriptors[k]))
              << k << ": " << far_out.descriptors[k] << " vs " << near_out.descriptors[k];
        }
        continue;
      }
      EXPECT_NEAR(far_out.energies[0], near_out.energies[0], 1e-5 * (atoms + std::fabs(near_out.energies[0])));
      for (std::size_t k = 0; k < near_out.forces.size(); ++k) {
        ASSERT_TRUE(close(far_out.forces[k], near_out.forces[k])) << k << ": " << far_out.forces[k] << " vs "
                                                                  << near_out.forces[k];
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::engine_test
