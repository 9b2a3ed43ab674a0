/*
 * Tests device batch staging, the orthorhombic box test and the host staging utility. BatchData
 * keeps a batch in host vectors, and record() builds a QvlStructureBatch whose pointers refer into
 * them. Tests edit either the vectors or the record, then stage into a workspace from the internal
 * neighbour plan, with one named array optionally left out. Workspaces are filled with a byte
 * sentinel beforehand, so read-backs and byte snapshots show which entries staging wrote. Refusals
 * must raise the listed message and exception class without changing a byte. Injected CUDA
 * failures must name the failing step, and a later staging must still succeed.
 */
#include "cuda_backend/batch_staging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_backend/device_workspace.h"
#include "cuda_backend/workspace_plan.h"
#include "device_data_test_support.h"

namespace quorvel::cuda_backend::test {
namespace {

// Used both as the protocol's type count and as the num_types passed to staging, so type index 3
// is the first one out of range.
constexpr int model_types = 3;

// A batch in host vectors, and its record.
struct BatchData {
  // Flat arrays: positions and spins hold three values per atom in atom order, boxes nine per
  // structure, and pbc three per structure.
  std::vector<std::int32_t> counts, offsets, types, pbc;
  std::vector<double> positions, spins, boxes;

  // The record only points into this object's vectors, so it must not outlive them or a resize.
  // Its counts come from the vector sizes, and refusal rows override them on the record without
  // touching the data.
  QvlStructureBatch record() const {
    QvlStructureBatch batch{};
    batch.structure_count = static_cast<std::int32_t>(counts.size());
    batch.atom_count = static_cast<std::int32_t>(types.size());
    batch.atom_counts = counts.data();
    batch.atom_offsets = offsets.data();
    batch.types = types.data();
    batch.positions = positions.data();
    // An empty spins or pbc vector becomes a null pointer. Staging then treats the batch as having
    // no spins or no flags.
    batch.spins = spins.empty() ? nullptr : spins.data();
    batch.boxes = boxes.data();
    batch.pbc = pbc.empty() ? nullptr : pbc.data();
    return batch;
  }
};

// Two triclinic structures of 3 and 2 atoms stored out of order: structure 0
// holds atoms 2..4, structure 1 atoms 0..1.
BatchData two_structures() {
  // With offsets {2, 0}, structure 0 covers atoms 2..4 and structure 1 atoms 0..1. That is why the
  // expected atom_to_structure everywhere is {1, 1, 0, 0, 0}.
  BatchData b;
  b.counts = {3, 2};
  b.offsets = {2, 0};
  b.types = {2, 0, 1, 1, 0};
  for (int i = 0; i < 5; ++i) {
    // Every atom gets distinct values, so any misplaced or transposed entry shows up. For example,
    // atom 2 sits at (3, 11, 98).
    b.positions.insert(b.positions.end(), {1.0 + i, 10.0 + 0.5 * i, 100.0 - i});
    b.spins.insert(b.spins.end(), {-1.0 * i, 0.25 * i, 2.0 + i});
  }
  b.boxes = {5.0, 1.2, -0.7, 0.3, 6.0, 0.9, -0.4, 0.8, 7.0,  // structure 0
             4.0, 0.0, 0.0, 2.0, 3.5, 0.0, 1.0, 1.5, 3.0};  // structure 1
  b.pbc = {1, 1, 1, 1, 1, 1};
  return b;
}

ModelProtocol ordinary_protocol() {
  ModelShape m;
  m.num_types = model_types;
  return make_protocol(m);
}

ModelProtocol spin_protocol() {
  ModelShape m;
  m.num_types = model_types;
  // These settings make the plan include the spin arrays that the spin tests read and drop, such
  // as spins_soa3 and output_mforces_aos3.
  m.spin_mode = 1, m.spin_compress = 1, m.spin_basis_size = 2, m.spin_l_max = 1;
  return make_protocol(m);
}

// Internal plan, optionally without one named array.
WorkspacePlan staging_plan(bool spin, std::uint64_t atoms, std::uint64_t structures, const char* drop = nullptr) {
  WorkspacePlan plan =
      make_internal_neighbor_workspace_plan(spin ? spin_protocol() : ordinary_protocol(), atoms, structures, false);
  // Exactly one array must be removed. A misspelled name in a table row fails the count check
  // instead of silently testing a full workspace.
  if (drop != nullptr) {
    std::vector<DeviceArrayPlan> kept;
    for (const DeviceArrayPlan& array : plan.arrays) {
      if (array.name != drop) kept.push_back(array);
    }
    EXPECT_EQ(kept.size() + 1, plan.arrays.size()) << drop;
    plan.arrays = kept;
  }
  return plan;
}

constexpr unsigned char sentinel_byte = 0x5b;

// Writes the sentinel into every byte of each array. Arrays with no data pointer are skipped.
void fill_with_sentinel(const DeviceWorkspace& workspace) {
  for (const DeviceWorkspace::Allocation& a : workspace.allocations()) {
    if (a.data == nullptr) continue;
    ASSERT_EQ(cudaMemset(a.data, sentinel_byte, a.count * scalar_type_size(a.scalar_type)), cudaSuccess);
  }
}

// Every byte of every array.
std::vector<std::vector<unsigned char>> snapshot(const DeviceWorkspace& workspace) {
  // Arrays without data are recorded as empty vectors, so entries stay aligned with allocations()
  // and two snapshots compare position by position.
  std::vector<std::vector<unsigned char>> bytes;
  for (const DeviceWorkspace::Allocation& a : workspace.allocations()) {
    bytes.push_back(a.data == nullptr ? std::vector<unsigned char>{}
                                      : read_device(static_cast<const unsigned char*>(a.data),
                                                    a.count * scalar_type_size(a.scalar_type)));
  }
  return bytes;
}

// A value of T whose every byte is sentinel_byte. is_sentinel compares bytes with memcmp rather
// than ==, so floating values are matched by bit pattern whatever number that pattern forms.
template <typename T>
T sentinel_value() {
  T value;
  std::memset(&value, sentinel_byte, sizeof(T));
  return value;
}

template <typename T>
bool is_sentinel(T value) {
  const T s = sentinel_value<T>();
  return std::memcmp(&value, &s, sizeof(T)) == 0;
}

// ---------------------------------------------------------------------------
// Refusals

enum class Kind { runtime, argument };

// edit changes the host data before the record is built. edit_record changes the record
// afterwards, covering counts and null pointers. num_types is what staging receives, and kind
// selects the expected exception class.
struct Refusal {
  const char* label;
  std::function<void(BatchData&)> edit;            // applied to the two-structure batch
  std::function<void(QvlStructureBatch&)> edit_record;
  bool spin_workspace;
  const char* drop;  // workspace array left out of the plan
  int num_types;
  const char* message;
  Kind kind;
};

// Makes gtest print a row by its label.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.label; }

void none(BatchData&) {}
void none_record(QvlStructureBatch&) {}

// In table order. Some rows also break a later check (a null box array, a
// missing workspace array) to show that the earlier check decides.
std::vector<Refusal> refusals() {
  const auto rt = Kind::runtime;
  const auto arg = Kind::argument;
  const int t = model_types;
  // The test workspace holds 8 atoms and 3 structures, so atom_count 9 and structure_count 4 are
  // the first values beyond capacity.
  return {
      {"no structures", none, [](QvlStructureBatch& b) { b.structure_count = 0; }, false, nullptr, t,
       "batch must contain structures", rt},
      {"negative structure count", none, [](QvlStructureBatch& b) { b.structure_count = -3; }, false, nullptr, t,
       "batch must contain structures", rt},
      {"no atoms", none, [](QvlStructureBatch& b) { b.atom_count = 0; }, false, nullptr, t,
       "batch must contain atoms", rt},
      {"atoms beyond capacity", none, [](QvlStructureBatch& b) { b.atom_count = 9; }, false, nullptr, t,
       "batch exceeds workspace atom capacity", rt},
      {"structures beyond capacity", none, [](QvlStructureBatch& b) { b.structure_count = 4; }, false, nullptr, t,
       "batch exceeds workspace structure capacity", rt},
      {"missing counts", none, [](QvlStructureBatch& b) { b.atom_counts = nullptr; }, false, nullptr, t,
       "missing atom counts", rt},
      {"missing offsets", none, [](QvlStructureBatch& b) { b.atom_offsets = nullptr; }, false, nullptr, t,
       "missing atom offsets", rt},
      {"missing types", none, [](QvlStructureBatch& b) { b.types = nullptr; }, false, nullptr, t,
       "missing atom types", rt},
      {"missing positions", none,
       [](QvlStructureBatch& b) {
         // Boxes are also nulled, so this row shows that the positions check comes before the
         // boxes check.
         b.positions = nullptr;
         b.boxes = nullptr;
       },
       false, nullptr, t, "missing atom positions", rt},
      {"model without types", none, [](QvlStructureBatch& b) { b.boxes = nullptr; }, false, nullptr, 0,
       "model must contain atom types", arg},
      {"spin workspace without spins", none,
       [](QvlStructureBatch& b) {
         // A null box array as well: the missing spins are reported first for a spin workspace.
         b.spins = nullptr;
         b.boxes = nullptr;
       },
       true, nullptr, t, "spin model requires atom spins", rt},
      {"missing boxes", none, [](QvlStructureBatch& b) { b.boxes = nullptr; }, false, "types", t, "missing boxes",
       rt},
      {"workspace without types", none, none_record, false, "types", t, "workspace missing types", rt},
      {"workspace without positions", none, none_record, false, "positions_soa3", t, "workspace missing positions",
       rt},
      {"workspace without atom_to_structure", none, none_record, false, "atom_to_structure", t,
       "workspace missing atom_to_structure", rt},
      {"workspace without counts", none, none_record, false, "structure_atom_counts", t,
       "workspace missing structure counts", rt},
      {"workspace without offsets", none, none_record, false, "structure_atom_offsets", t,
       "workspace missing structure offsets", rt},
      {"workspace without boxes", none, none_record, false, "boxes_row_major9", t, "workspace missing boxes", rt},
      {"workspace without inverses", none, none_record, false, "box_inverse_row_major9", t,
       "workspace missing box inverses", rt},
      {"workspace without flags", none, none_record, false, "pbc_flags3", t, "workspace missing pbc flags", rt},
      {"zero structure count", [](BatchData& b) { b.counts[1] = 0; }, none_record, false, nullptr, t,
       "structure atom count must be positive", rt},
      {"negative offset", [](BatchData& b) { b.offsets[1] = -1; }, none_record, false, nullptr, t,
       "structure atom offset must be non-negative", rt},
      {"range past the batch", [](BatchData& b) { b.offsets[0] = 3; }, none_record, false, nullptr, t,
       "structure atom range exceeds batch atom count", rt},
      {"offset that would wrap 32 bits",
       [](BatchData& b) { b.offsets[0] = std::numeric_limits<std::int32_t>::max() - 1; }, none_record, false,
       nullptr, t, "structure atom range exceeds batch atom count", rt},
      {"count that would wrap 32 bits",
       [](BatchData& b) { b.counts[0] = std::numeric_limits<std::int32_t>::max(); }, none_record, false, nullptr, t,
       "structure atom range exceeds batch atom count", rt},
      {"overlap before a bad type",
       [](BatchData& b) {
         // Counts {3, 2} at offsets {0, 2} give ranges 0..2 and 2..3, which share atom 2. The
         // overlap is reported even though atom 0 has the bad type 7.
         b.offsets = {0, 2};
         b.types[0] = 7;
       },
       none_record, false, nullptr, t, "overlapping structure atom ranges", rt},
      {"uncovered atom before a bad type",
       [](BatchData& b) {
         // Ranges 0..1 and 3..4 leave atom 2 uncovered. That is reported ahead of the type -1 at
         // atom 3.
         b.counts = {2, 2};
         b.offsets = {0, 3};
         b.types[3] = -1;
       },
       none_record, false, nullptr, t, "batch atom is not covered by any structure", rt},
      {"uncovered last atom",
       [](BatchData& b) {
         // Ranges 0..1 and 2..3 leave only atom 4, the last atom, uncovered.
         b.counts = {2, 2};
         b.offsets = {0, 2};
       },
       none_record, false, nullptr, t, "batch atom is not covered by any structure", rt},
      {"bad type before an uncovered atom",
       [](BatchData& b) {
         // Atom 4 is again uncovered, but the out-of-range type at atom 1 is what gets reported,
         // as an invalid argument.
         b.counts = {2, 2};
         b.offsets = {0, 2};
         b.types[1] = model_types;
       },
       none_record, false, nullptr, t, "atom type index is outside the model type range", arg},
      {"negative type", [](BatchData& b) { b.types[4] = -1; }, none_record, false, nullptr, t,
       "atom type index is outside the model type range", arg},
      {"type equal to the type count", [](BatchData& b) { b.types[2] = model_types; }, none_record, false, nullptr, t,
       "atom type index is outside the model type range", arg},
      {"workspace without AoS buffer", none, none_record, false, "output_forces_aos3", t,
       "workspace missing batch AoS staging buffer", rt},
      {"spin workspace without spin AoS buffer", none, none_record, true, "output_mforces_aos3", t,
       "workspace missing spin AoS staging buffer", rt},
      {"determinant exactly 1e-12",
       [](BatchData& b) {
         // The determinant is exactly 1e-12 and is refused. A determinant of 1.0000001e-12 is
         // accepted in a later test, so the threshold itself counts as singular.
         const double box[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1e-12};
         // Offset 9 writes the second structure's box.
         std::copy(box, box + 9, b.boxes.begin() + 9);
       },
       none_record, false, nullptr, t, "singular simulation box", rt},
      {"zero box", [](BatchData& b) { std::fill(b.boxes.begin(), b.boxes.begin() + 9, 0.0); }, none_record, false,
       nullptr, t, "singular simulation box", rt},
      {"NaN box entry", [](BatchData& b) { b.boxes[10] = std::nan(""); }, none_record, false, nullptr, t,
       "simulation box entry is not finite", arg},
      {"infinite box entry", [](BatchData& b) { b.boxes[0] = INFINITY; }, none_record, false, nullptr, t,
       "simulation box entry is not finite", arg},
      {"NaN position", [](BatchData& b) { b.positions[7] = std::nan(""); }, none_record, false, nullptr, t,
       "atom position is not finite", arg},
      {"position beyond 1e9 A", [](BatchData& b) { b.positions[14] = -2e9; }, none_record, false, nullptr, t,
       "atom position exceeds 1e9 A in magnitude", arg},
      {"infinite spin", [](BatchData& b) { b.spins[5] = -INFINITY; }, none_record, true, nullptr, t,
       "atom spin is not finite", arg},
      {"spins of a workspace without spins are not read", [](BatchData& b) { b.spins[5] = std::nan(""); },
       none_record, false, "output_forces_aos3", t, "workspace missing batch AoS staging buffer", rt},
      {"infinite determinant",
       [](BatchData& b) {
         // Each diagonal entry is finite, but their product 1e600 overflows a double, so the
         // determinant is infinite and the box is refused as singular.
         const double box[9] = {1e200, 0, 0, 0, 1e200, 0, 0, 0, 1e200};
         std::copy(box, box + 9, b.boxes.begin());
       },
       none_record, false, nullptr, t, "singular simulation box", rt},
      {"finite determinant with an infinite inverse entry",
       [](BatchData& b) {
         // The determinant is 1e200 * 1e200 * 1e-300 = 1e100, finite and far above the threshold.
         // The box is still refused as singular because of the infinite inverse entry the label
         // names.
         const double box[9] = {1e200, 0, 0, 0, 1e200, 0, 0, 0, 1e-300};
         std::copy(box, box + 9, b.boxes.begin() + 9);
       },
       none_record, false, nullptr, t, "singular simulation box", rt},
  };
}

class StagingRefusal : public DeviceDataTest, public ::testing::WithParamInterface<Refusal> {};

// Every refusal must leave the workspace exactly as it was before the call, besides raising the
// right message.
TEST_P(StagingRefusal, RaisesBeforeWritingAnything) {
  const Refusal& r = GetParam();
  BatchData data = two_structures();
  // edit must run before record(), so the record's sizes and pointers reflect the edited vectors.
  // edit_record then overrides single record fields.
  r.edit(data);
  QvlStructureBatch batch = data.record();
  r.edit_record(batch);
  DeviceWorkspace workspace(staging_plan(r.spin_workspace, 8, 3, r.drop));
  fill_with_sentinel(workspace);
  const auto before = snapshot(workspace);
  try {
    stage_batch_on_device(batch, r.num_types, workspace);
    FAIL() << "staged";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(r.kind, Kind::argument) << error.what();
    EXPECT_STREQ(error.what(), r.message);
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(r.kind, Kind::runtime) << error.what();
    EXPECT_STREQ(error.what(), r.message);
  }
  // The workspace is compared byte for byte across all arrays, including entries beyond the batch.
  EXPECT_TRUE(snapshot(workspace) == before) << "a refused batch changed the workspace";
}

INSTANTIATE_TEST_SUITE_P(Checks, StagingRefusal, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           // gtest test names may hold only letters, digits and underscores. For
                           // example, "determinant exactly 1e-12" becomes
                           // "determinant_exactly_1e_12".
                           std::string name = info.param.label;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// ---------------------------------------------------------------------------
// What staging writes

using StagingTest = DeviceDataTest;

// m * inverse and inverse * m are the identity.
void expect_inverse(const double* m, const double* inverse) {
  // Both products are checked with row-major indexing: a[3 * i + k] times b[3 * k + j]. The
  // tolerance is 1e-14 per entry.
  for (int left = 0; left < 2; ++left) {
    const double* a = left == 0 ? m : inverse;
    const double* b = left == 0 ? inverse : m;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) sum += a[3 * i + k] * b[3 * k + j];
        EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-14) << i << "," << j;
      }
    }
  }
}

TEST_F(StagingTest, StagesTwoUnevenStructuresIntoTheWorkspaceLayout) {
  const BatchData data = two_structures();
  // Capacity 8 exceeds the 5 batch atoms, so entries 5..7 must keep the sentinel. That shows
  // staging writes only the batch's atoms.
  const std::uint64_t a = 8;
  DeviceWorkspace workspace(staging_plan(false, a, 3));
  fill_with_sentinel(workspace);
  stage_batch_on_device(data.record(), model_types, workspace);
  const DeviceWorkspaceView v = workspace.view();

  const std::vector<std::int32_t> types = read_device(v.types, a);
  const std::vector<std::int32_t> a2s = read_device(v.atom_to_structure, a);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(types[i], data.types[i]) << i;
  EXPECT_EQ(std::vector<std::int32_t>(a2s.begin(), a2s.begin() + 5), (std::vector<std::int32_t>{1, 1, 0, 0, 0}));
  for (std::uint64_t i = 5; i < a; ++i) {
    EXPECT_TRUE(is_sentinel(types[i])) << i;
    EXPECT_TRUE(is_sentinel(a2s[i])) << i;
  }

  // Stride a, not n: y of atom i at a + i.
  const std::vector<double> soa = read_device(v.positions_soa3, 3 * a);
  for (std::uint64_t k = 0; k < 3; ++k) {
    for (std::uint64_t i = 0; i < a; ++i) {
      if (i < 5) {
        EXPECT_EQ(soa[k * a + i], data.positions[3 * i + k]) << k << "," << i;
      } else {
        EXPECT_TRUE(is_sentinel(soa[k * a + i])) << k << "," << i;
      }
    }
  }

  // Per-structure arrays are copied in structure index order, not in the order of their atoms in
  // memory.
  EXPECT_EQ(read_device(v.structure_atom_counts, 2), data.counts);
  EXPECT_EQ(read_device(v.structure_atom_offsets, 2), data.offsets);
  EXPECT_EQ(read_device(v.boxes_row_major9, 18), data.boxes);
  EXPECT_EQ(read_device(v.pbc_flags3, 6), data.pbc);
  // All three structure slots are read, so the unstaged third one can be checked below.
  const std::vector<double> inverses = read_device(v.box_inverse_row_major9, 27);
  expect_inverse(data.boxes.data(), inverses.data());
  expect_inverse(data.boxes.data() + 9, inverses.data() + 9);
  // The third structure's entries were not part of the batch.
  for (int k = 18; k < 27; ++k) EXPECT_TRUE(is_sentinel(inverses[k])) << k;
  EXPECT_TRUE(is_sentinel(read_device(v.structure_atom_counts, 3)[2]));
}

TEST_F(StagingTest, InverseOfATriclinicBoxMatchesTheClosedForm) {
  // Upper-triangular box with lattice vectors as columns: a = (4, 0, 0),
  // b = (1, 5, 0), c = (2, 3, 8). Its inverse is known exactly.
  BatchData data = two_structures();
  // In row-major form with lattice vectors as columns, the rows are (4, 1, 2), (0, 5, 3), (0, 0,
  // 8). For example, the top-right inverse entry is (1*3 - 2*5) / (4*5*8) = -7/160 = -0.04375.
  const double box[9] = {4, 1, 2, 0, 5, 3, 0, 0, 8};
  std::copy(box, box + 9, data.boxes.begin());
  DeviceWorkspace workspace(staging_plan(false, 5, 2));
  stage_batch_on_device(data.record(), model_types, workspace);
  const std::vector<double> inverse = read_device(workspace.view().box_inverse_row_major9, 9);
  const double expected[9] = {0.25, -0.05, -0.04375, 0.0, 0.2, -0.075, 0.0, 0.0, 0.125};
  // All expected entries are exact binary fractions or close to them, hence the tolerance of
  // 1e-16.
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(inverse[k], expected[k], 1e-16) << k;
}

TEST_F(StagingTest, DeterminantJustAboveTheThresholdIsAccepted) {
  BatchData data = two_structures();
  // The determinant 1.0000001e-12 lies just above the threshold at which 1e-12 is refused.
  const double box[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1.0000001e-12};
  std::copy(box, box + 9, data.boxes.begin() + 9);
  DeviceWorkspace workspace(staging_plan(false, 5, 2));
  EXPECT_NO_THROW(stage_batch_on_device(data.record(), model_types, workspace));
}

TEST_F(StagingTest, BatchWithoutFlagsIsStagedWithOpenAxes) {
  BatchData data = two_structures();
  // An empty pbc vector gives a null flags pointer. Staging then writes 0 for all three axes of
  // both structures instead of leaving the sentinel.
  data.pbc.clear();
  DeviceWorkspace workspace(staging_plan(false, 5, 2));
  fill_with_sentinel(workspace);
  stage_batch_on_device(data.record(), model_types, workspace);
  EXPECT_EQ(read_device(workspace.view().pbc_flags3, 6), std::vector<std::int32_t>(6, 0));
}

TEST_F(StagingTest, SpinsAreStagedLikePositions) {
  const BatchData data = two_structures();
  // Capacity 6 makes the stride of both SoA arrays differ from the 5 atoms. Spins and positions
  // are read at k * a + i.
  const std::uint64_t a = 6;
  DeviceWorkspace workspace(staging_plan(true, a, 2));
  stage_batch_on_device(data.record(), model_types, workspace);
  const std::vector<double> spins = read_device(workspace.view().spins_soa3, 3 * a);
  const std::vector<double> positions = read_device(workspace.view().positions_soa3, 3 * a);
  for (std::uint64_t k = 0; k < 3; ++k) {
    for (std::uint64_t i = 0; i < 5; ++i) {
      EXPECT_EQ(spins[k * a + i], data.spins[3 * i + k]);
      EXPECT_EQ(positions[k * a + i], data.positions[3 * i + k]);
    }
  }
}

// Many structures of uneven sizes in shuffled order, over several blocks of
// the transpose and with structures longer than one block of threads.
TEST_F(StagingTest, ManyUnevenStructuresMapEveryAtomToItsStructure) {
  // The sizes sum to 2820 atoms. They include single atoms and structures of several hundred and
  // more than a thousand atoms.
  const std::vector<std::int32_t> sizes = {1, 700, 3, 513, 1025, 512, 2, 64};
  std::vector<std::int32_t> order(sizes.size());
  std::iota(order.begin(), order.end(), 0);
  // A fixed seed keeps the shuffled memory order the same on every run while differing from the
  // structure index order.
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  BatchData data;
  data.counts = sizes;
  data.offsets.resize(sizes.size());
  std::int32_t next = 0;
  // Offsets are handed out consecutively in shuffled order, so the ranges cover atoms 0..n-1 with
  // no gap and no overlap.
  for (std::int32_t s : order) {
    data.offsets[s] = next;
    next += sizes[s];
  }
  const std::int32_t n = next;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> coordinate(-20.0, 20.0);
  for (std::int32_t i = 0; i < n; ++i) {
    data.types.push_back(i % model_types);
    for (int k = 0; k < 3; ++k) data.positions.push_back(coordinate(rng));
  }
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    const double box[9] = {10.0 + s, 0.5, 0.0, 0.0, 11.0, 0.25, 0.0, 0.0, 12.0};
    data.boxes.insert(data.boxes.end(), box, box + 9);
    data.pbc.insert(data.pbc.end(), {1, 1, 1});
  }
  // A capacity 37 above n makes the SoA stride differ from the atom count.
  const std::uint64_t a = std::uint64_t(n) + 37;
  DeviceWorkspace workspace(staging_plan(false, a, sizes.size()));
  stage_batch_on_device(data.record(), model_types, workspace);

  std::vector<std::int32_t> expected(n);
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    for (std::int32_t t = 0; t < sizes[s]; ++t) expected[data.offsets[s] + t] = static_cast<std::int32_t>(s);
  }
  EXPECT_EQ(read_device(workspace.view().atom_to_structure, n), expected);
  const std::vector<double> soa = read_device(workspace.view().positions_soa3, 3 * a);
  for (std::int32_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) ASSERT_EQ(soa[k * a + i], data.positions[3 * i + k]) << i << "," << k;
  }
}

TEST_F(StagingTest, RestagingASmallerBatchLeavesTheRestAlone) {
  DeviceWorkspace workspace(staging_plan(false, 8, 3));
  // The first batch leaves types {2, 0, 1, 1, 0}, atom_to_structure {1, 1, 0, 0, 0} and counts {3,
  // 2}.
  stage_batch_on_device(two_structures().record(), model_types, workspace);
  BatchData small;
  small.counts = {2};
  small.offsets = {0};
  small.types = {1, 2};
  small.positions = {7, 8, 9, 10, 11, 12};
  small.boxes = {3, 0, 0, 0, 3, 0, 0, 0, 3};
  small.pbc = {1, 1, 1};
  stage_batch_on_device(small.record(), model_types, workspace);
  const DeviceWorkspaceView v = workspace.view();
  // Only atoms 0..1 and structure 0 belong to the second batch. Atoms 2..4 keep the first batch's
  // structure 0, types keep 1, 1, 0 there, and count slot 1 keeps 2.
  EXPECT_EQ(read_device(v.atom_to_structure, 5), (std::vector<std::int32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(read_device(v.types, 5), (std::vector<std::int32_t>{1, 2, 1, 1, 0}));
  EXPECT_EQ(read_device(v.structure_atom_counts, 2), (std::vector<std::int32_t>{2, 2}));
}

// CUDA failures: step texts, and a later staging still succeeds.
struct CudaFault {
  // function names the call to fail and nth which call of that function fails. spin and
  // without_flags shape the batch so that the step runs. step is the expected message prefix.
  const char* function;
  int nth;
  bool spin;
  bool without_flags;
  const char* step;
};

void PrintTo(const CudaFault& f, std::ostream* os) { *os << f.step; }

class StagingCudaFault : public DeviceDataTest, public ::testing::WithParamInterface<CudaFault> {};

TEST_P(StagingCudaFault, ReportsTheStepAndRecovers) {
  const CudaFault& f = GetParam();
  BatchData data = two_structures();
  if (f.without_flags) data.pbc.clear();
  DeviceWorkspace workspace(staging_plan(f.spin, 5, 2));
  // Kernel launches fail with an invalid-configuration error and API calls with an invalid-value
  // error. The expected text uses the same error's string.
  const cudaError_t error = std::string(f.function) == "launch" ? cudaErrorInvalidConfiguration
                                                                 : cudaErrorInvalidValue;
  cpu_device::testing::inject_failure(f.function, f.nth, error);
  try {
    stage_batch_on_device(data.record(), model_types, workspace);
    FAIL() << "staged";
  } catch (const std::runtime_error& e) {
    // The message is the step text, then ": ", then the CUDA error string.
    EXPECT_EQ(e.what(), std::string(f.step) + ": " + cudaGetErrorString(error));
  }
  // Once the fault is cleared, the same workspace must stage the same batch and hold the right
  // atom_to_structure, so a failed staging leaves nothing stuck.
  cpu_device::testing::clear_injected_failures();
  EXPECT_NO_THROW(stage_batch_on_device(data.record(), model_types, workspace));
  EXPECT_EQ(read_device(workspace.view().atom_to_structure, 5), (std::vector<std::int32_t>{1, 1, 0, 0, 0}));
}

// The nth values follow the staging order. Without flags, the pbc copy becomes a memset. With
// spins, an extra launch shifts the atom_to_structure launch from 2 to 3. Names use the index
// because step texts repeat.
INSTANTIATE_TEST_SUITE_P(
    Steps, StagingCudaFault,
    ::testing::Values(CudaFault{"cudaMemcpy", 1, false, false, "copy batch types"},
                      CudaFault{"cudaMemcpy", 2, false, false, "copy structure atom counts"},
                      CudaFault{"cudaMemcpy", 3, false, false, "copy structure atom offsets"},
                      CudaFault{"cudaMemcpy", 4, false, false, "copy boxes"},
                      CudaFault{"cudaMemcpy", 5, false, false, "copy box inverses"},
                      CudaFault{"cudaMemcpy", 6, false, false, "copy pbc flags"},
                      CudaFault{"cudaMemset", 1, false, true, "clear pbc flags"},
                      CudaFault{"cudaMemcpy", 7, false, false, "copy batch positions"},
                      CudaFault{"cudaMemcpy", 8, true, false, "copy batch spins"},
                      CudaFault{"launch", 1, false, false, "stage positions AoS to SoA"},
                      CudaFault{"launch", 2, true, false, "stage spins AoS to SoA"},
                      CudaFault{"launch", 2, false, false, "stage atom_to_structure"},
                      CudaFault{"launch", 3, true, false, "stage atom_to_structure"},
                      CudaFault{"cudaDeviceSynchronize", 1, false, false, "synchronize batch staging"}),
    [](const ::testing::TestParamInfo<CudaFault>& info) { return "case_" + std::to_string(info.index); });

// ---------------------------------------------------------------------------
// Orthorhombic test

struct OrthoCase {
  const char* label;
  std::size_t index;  // entry of the second box to change
  double value;
  bool expected;
};

// Only the second box is changed in each case. Off-diagonal magnitude 1e-14 still counts as
// orthorhombic, while 2e-14 does not.
TEST(BatchBoxes, OrthorhombicOnlyWithFinitePositiveDiagonalAndTinyOffDiagonal) {
  BatchData data = two_structures();
  const double cube[9] = {4, 0, 0, 0, 5, 0, 0, 0, 6};
  std::copy(cube, cube + 9, data.boxes.begin());
  std::copy(cube, cube + 9, data.boxes.begin() + 9);
  const OrthoCase cases[] = {
      {"plain", 0, 4.0, true},
      {"off-diagonal 1e-14", 1, 1e-14, true},
      {"off-diagonal -1e-14", 6, -1e-14, true},
      {"off-diagonal 2e-14", 1, 2e-14, false},
      {"off-diagonal -2e-14", 7, -2e-14, false},
      {"NaN off-diagonal", 5, std::nan(""), false},
      {"zero diagonal", 4, 0.0, false},
      {"negative diagonal", 8, -6.0, false},
      {"infinite diagonal", 0, INFINITY, false},
      {"NaN diagonal", 4, std::nan(""), false},
  };
  for (const OrthoCase& c : cases) {
    // Each case copies the all-cube batch, so exactly one entry differs from the plain boxes.
    BatchData changed = data;
    changed.boxes[9 + c.index] = c.value;
    EXPECT_EQ(batch_boxes_are_orthorhombic(changed.record()), c.expected) << c.label;
  }
  // A record with no structures counts as orthorhombic. A batch with structures but a null box
  // array does not.
  QvlStructureBatch empty{};
  EXPECT_TRUE(batch_boxes_are_orthorhombic(empty));
  QvlStructureBatch no_boxes = data.record();
  no_boxes.boxes = nullptr;
  EXPECT_FALSE(batch_boxes_are_orthorhombic(no_boxes));
}

// ---------------------------------------------------------------------------
// Host utility

TEST(HostBatchStaging, BuildsTheLayoutWithStrideN) {
  BatchData data = two_structures();
  // Host staging accepts any type index, so 99 is copied through unchanged.
  data.types[3] = 99;  // types are not checked here
  // The host layout uses stride n = 5, the batch atom count, with no extra capacity.
  const HostBatchStaging staged = stage_batch_for_internal_neighbors(data.record());
  EXPECT_EQ(staged.types, data.types);
  ASSERT_EQ(staged.positions_soa3.size(), 15u);
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(staged.positions_soa3[k * 5 + i], data.positions[3 * i + k]);
  }
  EXPECT_EQ(staged.atom_to_structure, (std::vector<std::int32_t>{1, 1, 0, 0, 0}));
  EXPECT_EQ(staged.structure_atom_counts, data.counts);
  EXPECT_EQ(staged.structure_atom_offsets, data.offsets);
  EXPECT_EQ(staged.boxes_row_major9, data.boxes);
  EXPECT_EQ(staged.pbc_flags3, data.pbc);
}

// Every host refusal is an invalid_argument, including messages that device staging raises as
// runtime_error. The host utility also refuses null flags and any zero periodicity flag.
TEST(HostBatchStaging, RefusalsAreInvalidArguments) {
  struct Case {
    const char* message;
    std::function<void(BatchData&)> edit;
    std::function<void(QvlStructureBatch&)> edit_record;
  };
  const Case cases[] = {
      {"batch must contain structures", none, [](QvlStructureBatch& b) { b.structure_count = 0; }},
      {"batch must contain atoms", none, [](QvlStructureBatch& b) { b.atom_count = 0; }},
      {"missing atom counts", none, [](QvlStructureBatch& b) { b.atom_counts = nullptr; }},
      {"missing atom offsets", none, [](QvlStructureBatch& b) { b.atom_offsets = nullptr; }},
      {"missing atom types", none, [](QvlStructureBatch& b) { b.types = nullptr; }},
      {"missing atom positions", none, [](QvlStructureBatch& b) { b.positions = nullptr; }},
      {"missing boxes", none, [](QvlStructureBatch& b) { b.boxes = nullptr; }},
      {"missing periodic boundary flags", none, [](QvlStructureBatch& b) { b.pbc = nullptr; }},
      {"Quorvel supports fully periodic structures only", [](BatchData& b) { b.pbc[4] = 0; }, none_record},
      {"structure atom count must be positive", [](BatchData& b) { b.counts[0] = -2; }, none_record},
      {"structure atom offset must be non-negative", [](BatchData& b) { b.offsets[0] = -2; }, none_record},
      {"structure atom range exceeds batch atom count",
       [](BatchData& b) { b.offsets[1] = std::numeric_limits<std::int32_t>::max(); }, none_record},
      {"overlapping structure atom ranges", [](BatchData& b) { b.offsets = {0, 2}; }, none_record},
      {"batch atom is not covered by any structure",
       [](BatchData& b) {
         b.counts = {2, 2};
         b.offsets = {0, 2};
       },
       none_record},
  };
  for (const Case& c : cases) {
    BatchData data = two_structures();
    c.edit(data);
    QvlStructureBatch batch = data.record();
    c.edit_record(batch);
    try {
      stage_batch_for_internal_neighbors(batch);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not an invalid argument: " << error.what();
    }
  }
}

}  // namespace
}  // namespace quorvel::cuda_backend::test
