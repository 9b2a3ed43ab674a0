/*
 * Test helpers for the descriptor stage. They build neighbour lists on the host from reference
 * structures, either concatenated across a batch or for a replicated supercell, and stage a batch
 * of structures into a device workspace. Neighbour lists are then either uploaded from the host or
 * built on the device. `poison_outputs` fills output buffers so unwritten values stay
 * recognisable, and results are read back and transposed from slot-major device layout into
 * atom-major host vectors. They are compared against reference results with an
 * absolute-plus-relative tolerance. `DeviceStageTest` records live allocation counts in `SetUp`
 * and checks them again in `TearDown`.
 */
#include "descriptor_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>

#include "cuda_backend/batch_staging.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/workspace_plan.h"
#include "support/crystal.h"

namespace quorvel::cuda_backend::test {

// Delegates so that the same file supplies both the reference model and the host parameters.
TestModel::TestModel(const std::string& path) : TestModel(path, path) {}

// `device` is built from `host`, so `host` must be declared before `device` in the class for this
// initialisation order to hold.
TestModel::TestModel(const std::string& path, const std::string& reference_path)
    : reference(qt::read_reference_model(reference_path)),
      host(load_host_model_parameters(path)),
      device(host) {}

namespace {

// Fisher–Yates shuffle from the back: each position k swaps with an index drawn by `below(k + 1)`.
// Empty and single-element vectors are left unchanged.
void shuffle(std::vector<int>& values, qt::TestRandom& random) {
  for (int k = static_cast<int>(values.size()) - 1; k > 0; --k) std::swap(values[k], values[random.below(k + 1)]);
}

// A duplicate means one atom is reached through two periodic images within the cutoff. For
// example, {3, 5, 3} gives a set of size 2 against a list of 3. `ADD_FAILURE` is non-fatal, so the
// lists are still returned.
void require_single_images(const std::vector<int>& list, int atom) {
  std::set<int> seen(list.begin(), list.end());
  if (seen.size() != list.size()) {
    ADD_FAILURE() << "atom " << atom << " sees a neighbour twice: the structure is too thin for minimum images";
  }
}

}  // namespace

// Indices are global across the concatenated structures: with structures of 4 and 6 atoms, atom 2
// of the second one is index 6. Neighbours are queried once at the larger cutoff and split by
// strict `<` per cutoff. Seed 0 keeps the reference order. Any other seed shuffles both lists from
// one shared random stream, so the result depends on the seed and on structure order.
NeighborLists reference_neighbor_lists(const std::vector<qt::ReferenceStructure>& structures, double cutoff_radial,
                                       double cutoff_angular, std::uint64_t shuffle_seed) {
  NeighborLists lists;
  qt::TestRandom random(shuffle_seed);
  const double cutoff = std::max(cutoff_radial, cutoff_angular);
  int offset = 0;
  for (const qt::ReferenceStructure& s : structures) {
    for (std::size_t i = 0; i < s.atom_count(); ++i) {
      std::vector<int> radial, angular;
      for (const qt::ReferenceNeighbor& n : qt::reference_neighbors(s, static_cast<int>(i), cutoff)) {
        if (n.distance < cutoff_radial) radial.push_back(offset + n.index);
        if (n.distance < cutoff_angular) angular.push_back(offset + n.index);
      }
      require_single_images(radial, offset + static_cast<int>(i));
      if (shuffle_seed != 0) {
        shuffle(radial, random);
        shuffle(angular, random);
      }
      lists.radial.push_back(std::move(radial));
      lists.angular.push_back(std::move(angular));
    }
    offset += static_cast<int>(s.atom_count());
  }
  return lists;
}

// Builds lists for the supercell made of `reps` copies of `thin` without constructing it.
// Neighbours of the thin cell are found once, then each replica shifts a neighbour's image offset
// into the replica grid. Atom index varies fastest, then a, b and c, matching the loop order, so
// list position equals global index.
NeighborLists replicated_neighbor_lists(const qt::ReferenceStructure& thin, const std::array<int, 3>& reps,
                                        double cutoff_radial, double cutoff_angular) {
  const int n = static_cast<int>(thin.atom_count());
  const double cutoff = std::max(cutoff_radial, cutoff_angular);
  std::vector<std::vector<qt::ReferenceNeighbor>> thin_neighbors(n);
  for (int i = 0; i < n; ++i) thin_neighbors[i] = qt::reference_neighbors(thin, i, cutoff);
  // Non-negative modulo: wrap(-1, 3) = ((-1 % 3) + 3) % 3 = 2, so image offsets that leave the
  // grid re-enter from the other side.
  const auto wrap = [](int value, int count) { return ((value % count) + count) % count; };
  NeighborLists lists;
  for (int c = 0; c < reps[2]; ++c) {
    for (int b = 0; b < reps[1]; ++b) {
      for (int a = 0; a < reps[0]; ++a) {
        for (int i = 0; i < n; ++i) {
          std::vector<int> radial, angular;
          for (const qt::ReferenceNeighbor& neighbor : thin_neighbors[i]) {
            const int na = wrap(a + neighbor.image[0], reps[0]);
            const int nb = wrap(b + neighbor.image[1], reps[1]);
            const int nc = wrap(c + neighbor.image[2], reps[2]);
            // Example: reps {2,1,1}, n = 3, a neighbour with index 2 landing in replica a = 1
            // gives j = ((0·1 + 0)·2 + 1)·3 + 2 = 5.
            const int j = ((nc * reps[1] + nb) * reps[0] + na) * n + neighbor.index;
            if (neighbor.distance < cutoff_radial) radial.push_back(j);
            if (neighbor.distance < cutoff_angular) angular.push_back(j);
          }
          // Duplicates here mean `reps` is too small for the cutoff; the argument is the global
          // index of the current atom.
          require_single_images(radial, static_cast<int>(lists.radial.size()));
          lists.radial.push_back(std::move(radial));
          lists.angular.push_back(std::move(angular));
        }
      }
    }
  }
  return lists;
}

// Per axis, reps = ceil(thickness / t[k]) and at least 1. For thickness 10 and t[k] = 4, ceil(2.5)
// = 3, giving 12 along that axis.
std::array<int, 3> replication_for_thickness(const qt::ReferenceStructure& s, double thickness) {
  const std::array<double, 3> t = qt::cell_thickness(s.box);
  std::array<int, 3> reps{};
  for (int k = 0; k < 3; ++k) reps[k] = std::max(1, static_cast<int>(std::ceil(thickness / t[k])));
  return reps;
}

// Inverts the row-major 3×3 box by cofactors divided by the determinant; a box with zero
// determinant yields non-finite entries. All three axes are marked periodic.
SimulationBox simulation_box_of(const qt::ReferenceStructure& s) {
  SimulationBox box{};
  const double* m = s.box.data();
  const double c0 = m[4] * m[8] - m[5] * m[7];
  const double det = m[0] * c0 - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
  const double r = 1.0 / det;
  const double inverse[9] = {c0 * r,
                             (m[2] * m[7] - m[1] * m[8]) * r,
                             (m[1] * m[5] - m[2] * m[4]) * r,
                             (m[5] * m[6] - m[3] * m[8]) * r,
                             (m[0] * m[8] - m[2] * m[6]) * r,
                             (m[2] * m[3] - m[0] * m[5]) * r,
                             (m[3] * m[7] - m[4] * m[6]) * r,
                             (m[1] * m[6] - m[0] * m[7]) * r,
                             (m[0] * m[4] - m[1] * m[3]) * r};
  for (int e = 0; e < 9; ++e) {
    box.box_row_major9[e] = m[e];
    box.inverse_row_major9[e] = inverse[e];
  }
  box.pbc_flags[0] = box.pbc_flags[1] = box.pbc_flags[2] = 1;
  return box;
}

// Concatenates the per-structure types, positions, boxes and periodic flags, recording each
// structure's starting atom in `offsets_`. `batch` holds raw pointers into these local vectors,
// and `stage_batch_on_device` is called while they are still alive.
StagedBatch::StagedBatch(const ModelProtocol& protocol, const std::vector<qt::ReferenceStructure>& structures,
                         std::uint64_t atom_capacity)
    : structures_(structures) {
  std::vector<std::int32_t> counts, offsets, types, pbc;
  std::vector<double> positions, boxes;
  for (const qt::ReferenceStructure& s : structures) {
    offsets.push_back(atom_count_);
    offsets_.push_back(atom_count_);
    counts.push_back(static_cast<std::int32_t>(s.atom_count()));
    atom_count_ += static_cast<int>(s.atom_count());
    types.insert(types.end(), s.types.begin(), s.types.end());
    positions.insert(positions.end(), s.positions.begin(), s.positions.end());
    boxes.insert(boxes.end(), s.box.begin(), s.box.end());
    pbc.insert(pbc.end(), {1, 1, 1});
  }
  // Capacity is never below the real atom count. For example, `atom_capacity` 0 with 10 atoms
  // gives 10, and 64 with 10 atoms gives 64.
  const std::uint64_t capacity = std::max<std::uint64_t>(atom_capacity, static_cast<std::uint64_t>(atom_count_));
  workspace_ = std::make_unique<DeviceWorkspace>(
      make_internal_neighbor_workspace_plan(protocol, capacity, structures.size(), false));
  QvlStructureBatch batch{};
  batch.structure_count = static_cast<std::int32_t>(structures.size());
  batch.atom_count = atom_count_;
  batch.atom_counts = counts.data();
  batch.atom_offsets = offsets.data();
  batch.types = types.data();
  batch.positions = positions.data();
  batch.boxes = boxes.data();
  batch.pbc = pbc.data();
  stage_batch_on_device(batch, protocol.num_types, *workspace_);
}

// Requires one radial row per atom. A failed `ASSERT` inside `upload` returns only from the
// lambda, skipping that list's writes while the other list is still uploaded. Rows and slots past
// the real atoms stay zero.
void StagedBatch::upload_neighbor_lists(const ModelProtocol& protocol, const NeighborLists& lists) {
  const DeviceWorkspaceView w = view();
  const std::size_t cap = capacity();
  ASSERT_EQ(lists.radial.size(), static_cast<std::size_t>(atom_count_));
  const auto upload = [&](const std::vector<std::vector<int>>& rows, int slots, std::int32_t* counts,
                          std::int32_t* list, const char* name) {
    std::vector<std::int32_t> host_counts(cap, 0);
    std::vector<std::int32_t> host_list(static_cast<std::size_t>(slots) * cap, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_LE(rows[i].size(), static_cast<std::size_t>(slots)) << name << " list of atom " << i << " overflows";
      host_counts[i] = static_cast<std::int32_t>(rows[i].size());
      // Slot-major layout: slot k of atom i lives at k·cap + i. With cap 8, atom 3 slot 2 is entry
      // 19.
      for (std::size_t k = 0; k < rows[i].size(); ++k) host_list[k * cap + i] = rows[i][k];
    }
    write_device(counts, host_counts);
    write_device(list, host_list);
  };
  upload(lists.radial, protocol.radial_neighbor_capacity, w.nn_radial, w.nl_radial_slot_major, "radial");
  upload(lists.angular, protocol.angular_neighbor_capacity, w.nn_angular, w.nl_angular_slot_major, "angular");
}

// A single structure goes to the builder that takes an explicit `SimulationBox`; several go to the
// batched builder, which receives no box here.
void StagedBatch::build_neighbor_lists_on_device(const ModelProtocol& protocol) {
  if (structures_.size() == 1) {
    build_internal_neighbors_on_device(protocol, atom_count_, simulation_box_of(structures_[0]), *workspace_);
  } else {
    build_internal_neighbors_batched(protocol, static_cast<int>(structures_.size()), atom_count_, *workspace_, false);
  }
}

// Null buffers are skipped. Each allocation is looked up by name, so the names must match the
// workspace plan. Its size in bytes is element count × 8 for float64, else × 4, and every byte is
// set to 0x7f.
void StagedBatch::poison_outputs() {
  const auto poison = [&](void* data, const char* name) {
    if (data == nullptr) return;
    const DeviceWorkspace::Allocation* a = workspace_->find_allocation(name);
    ASSERT_NE(a, nullptr) << name;
    const std::size_t bytes = a->count * (a->scalar_type == ScalarType::float64 ? 8 : 4);
    ASSERT_EQ(cudaMemset(data, 0x7f, bytes), cudaSuccess);
  };
  const DeviceWorkspaceView w = view();
  poison(w.descriptors, "descriptors");
  poison(w.fp, "fp");
  poison(w.potential, "potential");
  poison(w.sum_fxyz, "sum_fxyz");
  poison(w.r12_angular, "r12_angular");
  poison(w.f12x, "f12x");
  poison(w.f12y, "f12y");
  poison(w.f12z, "f12z");
}

// Compares bits rather than values, so the check does not depend on floating-point equality.
bool is_float_sentinel(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits == kOutputSentinelBits;
}

bool is_double_sentinel(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // The double sentinel repeats the 32-bit pattern in both halves, which is what a buffer filled
  // word by word with that pattern reads as.
  return bits == (std::uint64_t{kOutputSentinelBits} << 32 | kOutputSentinelBits);
}

namespace {

template <typename T>
std::vector<T> atom_major(const T* data, std::size_t capacity, int atoms, int count) {
  const std::vector<T> soa = read_device(data, static_cast<std::size_t>(count) * capacity);
  std::vector<T> out(static_cast<std::size_t>(atoms) * count);
  for (int i = 0; i < atoms; ++i) {
    for (int k = 0; k < count; ++k) out[static_cast<std::size_t>(i) * count + k] = soa[k * capacity + i];
  }
  return out;
}

}  // namespace

std::vector<float> StagedBatch::descriptors(int descriptor_dim) const {
  return atom_major(view().descriptors, capacity(), atom_count_, descriptor_dim);
}

std::vector<float> StagedBatch::fp(int descriptor_dim) const {
  return atom_major(view().fp, capacity(), atom_count_, descriptor_dim);
}

// One value per atom with no slot dimension, so no transpose is needed.
std::vector<double> StagedBatch::potential() const {
  return read_device(view().potential, static_cast<std::size_t>(atom_count_));
}

std::vector<float> StagedBatch::sum_fxyz(int components) const {
  return atom_major(view().sum_fxyz, capacity(), atom_count_, components);
}

bool Tolerance::accepts(double stage, double reference) const {
  // Accepts when |stage − reference| ≤ absolute + relative·|reference|. For absolute 1e-6,
  // relative 1e-4 and reference 2, the bound is 2.01e-4.
  return std::fabs(stage - reference) <= absolute + relative * std::fabs(reference);
}

double Tolerance::excess(double stage, double reference) const {
  // Ratio to the same bound, so values ≤ 1 are accepted. With a zero bound (both terms 0) it
  // becomes infinite or NaN.
  return std::fabs(stage - reference) / (absolute + relative * std::fabs(reference));
}

void WorstDeviation::add(double stage, double reference, const Tolerance& tolerance) {
  const double deviation = std::fabs(stage - reference);
  // A NaN deviation is stored directly. Once stored, `std::max(NaN, x)` returns its first
  // argument, so the NaN persists through later calls.
  absolute = std::isnan(deviation) ? deviation : std::max(absolute, deviation);
  ratio = std::isnan(deviation) ? deviation : std::max(ratio, tolerance.excess(stage, reference));
}

// Checks one structure of the batch, locating its rows via `batch.offset(structure)`. Only the
// first `structural` components of each `dim`-wide row are compared. Energy and fp are read and
// compared only when `with_network` is set.
OracleDeviations compare_with_reference(const TestModel& model, const StagedBatch& batch, std::size_t structure,
                                        const qt::ReferenceResult& expected, bool with_network,
                                        const std::string& label) {
  OracleDeviations worst;
  const int dim = model.protocol().descriptor_dim;
  const int structural = model.protocol().structural_descriptor_dim;
  EXPECT_EQ(expected.descriptor_dim, structural) << label;
  const std::vector<float> q = batch.descriptors(dim);
  const std::vector<float> fp = with_network ? batch.fp(dim) : std::vector<float>{};
  const std::vector<double> energy = with_network ? batch.potential() : std::vector<double>{};
  const int offset = batch.offset(structure);
  const int atoms = static_cast<int>(expected.atom_energies.size());
  int failures = 0;
  const auto check = [&](double stage, double reference, const Tolerance& tolerance, WorstDeviation& into,
                         const char* what, int atom, int k) {
    into.add(stage, reference, tolerance);
    // `failures` is incremented only for rejected values, thanks to short-circuiting. Reports stop
    // after 10, while worst deviations keep accumulating.
    if (!tolerance.accepts(stage, reference) && failures++ < 10) {
      ADD_FAILURE() << label << ": " << what << " of atom " << atom << (k >= 0 ? " component " : "")
                    << (k >= 0 ? std::to_string(k) : std::string()) << ": stage " << stage << ", reference "
                    << reference;
    }
  };
  for (int i = 0; i < atoms; ++i) {
    const std::size_t row = static_cast<std::size_t>(offset + i) * dim;
    for (int k = 0; k < structural; ++k) {
      check(q[row + k], expected.descriptor(i, k), kDescriptorTolerance, worst.descriptor, "descriptor", i, k);
    }
    if (!with_network) continue;
    check(energy[offset + i], expected.atom_energies[i], kEnergyTolerance, worst.energy, "energy", i, -1);
    for (int k = 0; k < structural; ++k) {
      check(fp[row + k], expected.fp[static_cast<std::size_t>(i) * structural + k], kFpTolerance, worst.fp, "fp", i,
            k);
    }
  }
  return worst;
}

// Clears injected failures and pending device errors before taking the allocation baseline, so
// `TearDown` compares only what this test allocated.
void DeviceStageTest::SetUp() {
  cpu_device::testing::clear_injected_failures();
  (void)cudaDeviceSynchronize();
  (void)cudaGetLastError();
  ordinary_before_ = cpu_device::testing::live_allocations(cpu_device::testing::Allocator::ordinary);
  stream_ordered_before_ = cpu_device::testing::live_allocations(cpu_device::testing::Allocator::stream_ordered);
}

// Errors are cleared again first so a failing test cannot leave state for the next; live counts
// must return to the `SetUp` baseline.
void DeviceStageTest::TearDown() {
  cpu_device::testing::clear_injected_failures();
  (void)cudaGetLastError();
  EXPECT_EQ(cpu_device::testing::live_allocations(cpu_device::testing::Allocator::ordinary), ordinary_before_)
      << "device allocations leaked";
  EXPECT_EQ(cpu_device::testing::live_allocations(cpu_device::testing::Allocator::stream_ordered),
            stream_ordered_before_)
      << "stream-ordered allocations leaked";
}

}  // namespace quorvel::cuda_backend::test
