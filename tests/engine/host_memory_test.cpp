// Host arrays that grow with a call's input, made to fail: while a call runs,
// every allocation of at least a set size fails. The call returns status 4
// with a message that names the array and its size, and writes nothing. Its
// own executable, since it replaces the process's operator new.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/last_error.h"
#include "cuda_backend/cell_geometry.h"
#include "cuda_backend/entry_status.h"
#include "cuda_backend/model_protocol.h"
#include "engine_test_support.h"
#include "quorvel/quorvel.h"

namespace {

// Allocations of at least this many bytes fail.
std::atomic<std::size_t> g_refused_from{std::numeric_limits<std::size_t>::max()};

}  // namespace

// Every ordinary form is replaced, so that whatever one form allocates, the
// matching form frees (a sanitizer's allocator checks the pairing); the
// aligned forms stay the runtime's, allocating and freeing alike.
namespace {

void* allocate_or_refuse(std::size_t size) {
  if (size >= g_refused_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate_or_refuse(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_refuse(size); }
void* operator new[](std::size_t size) { return allocate_or_refuse(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace quorvel::engine_test {
namespace {

constexpr double kSentinel = -999.0;

// Runs `call` with every allocation of at least `bytes` bytes failing.
int with_allocations_from(std::size_t bytes, const std::function<int()>& call) {
  g_refused_from = bytes;
  const int status = call();
  g_refused_from = std::numeric_limits<std::size_t>::max();
  return status;
}

bool all_sentinel(const std::vector<double>& values) {
  for (double v : values) {
    if (v != kSentinel) return false;
  }
  return true;
}

// The shape of a batch and model that fixes the sizes of the host arrays.
struct Sizes {
  std::size_t atoms;             // N, the caller's atoms
  std::size_t copied_atoms;      // atoms of the copied (replicated) cells
  std::size_t descriptor_dim;    // D
};

// A force or descriptor call on a batch; the threshold and the message follow
// from the sizes.
struct BatchCase {
  const char* name;
  BatchEntry entry;
  bool thin;  // one slab thinner than twice the cutoff, copied into a supercell
  std::size_t (*threshold)(const Sizes&);
  std::string (*message)(const Sizes&);
};

std::string bytes(std::size_t count) { return ", " + std::to_string(count) + " bytes of host memory"; }

const BatchCase kBatchCases[] = {
    {"atom owners", BatchEntry::force, false, [](const Sizes& s) { return 4 * s.atoms; },
     [](const Sizes& s) { return "cannot allocate the table of which structure holds each batch atom" + bytes(4 * s.atoms); }},
    {"per-atom potentials", BatchEntry::force, false, [](const Sizes& s) { return 4 * s.atoms + 1; },
     [](const Sizes& s) {
       return "cannot allocate the host copy of the results: per_atom_potentials" + bytes(8 * s.atoms);
     }},
    {"forces", BatchEntry::force, false, [](const Sizes& s) { return 8 * s.atoms + 1; },
     [](const Sizes& s) { return "cannot allocate the host copy of the results: forces" + bytes(24 * s.atoms); }},
    {"per-atom virials", BatchEntry::force, false, [](const Sizes& s) { return 24 * s.atoms + 1; },
     [](const Sizes& s) { return "cannot allocate the host copy of the results: per_atom_virials" + bytes(72 * s.atoms); }},
    {"copied cells", BatchEntry::force, true, [](const Sizes& s) { return 24 * s.copied_atoms; },
     [](const Sizes& s) {
       return "cannot allocate the copied cells of the batch's structures: positions" + bytes(24 * s.copied_atoms);
     }},
    {"descriptors", BatchEntry::descriptors, false, [](const Sizes& s) { return 4 * s.atoms + 1; },
     [](const Sizes& s) {
       return "cannot allocate the host copy of the descriptors" + bytes(8 * s.descriptor_dim * s.atoms);
     }},
};

class HostAllocations : public ::testing::TestWithParam<BatchCase> {};

TEST_P(HostAllocations, FailWithTheirNameAndSizeAndWriteNothing) {
  const BatchCase& c = GetParam();
  const std::string path = published_model("CuMo");
  LoadedModel model(path);
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  QvlModelInfo info{};
  ASSERT_EQ(qvl_model_info(model.get(), &info), QVL_STATUS_OK);
  // Two thick crystals, or one slab of 3.1 A (the cutoff is 5 A).
  HostBatch batch = c.thin ? HostBatch({b2_crystal({8, 8, 1}, 3.1, 7)})
                           : HostBatch({b2_crystal({8, 8, 8}, 3.1, 3), b2_crystal({8, 8, 8}, 3.15, 4)});
  std::size_t copied = 0;
  const std::vector<cuda_backend::CellPlan> plans =
      cuda_backend::plan_cells(batch.record(), cuda_backend::parse_model_protocol(path));
  for (std::size_t s = 0; s < plans.size(); ++s) {
    copied += static_cast<std::size_t>(batch.counts[s]) * static_cast<std::size_t>(plans[s].replicas);
  }
  const Sizes sizes{static_cast<std::size_t>(batch.atom_count()), copied,
                    static_cast<std::size_t>(info.descriptor_dim)};
  if (c.thin) ASSERT_GT(copied, 3 * sizes.atoms) << "the slab is not copied into a supercell";
  // A first call sets up the workspace and the layer's threads; the second,
  // with the same shape, allocates only what grows with the batch.
  EntryOutputs warm(batch.structure_count(), batch.atom_count(), false, false);
  ASSERT_EQ(call_batch_entry(c.entry, model.get(), batch, warm), QVL_STATUS_OK) << qvl_last_error_message();

  EntryOutputs out(batch.structure_count(), batch.atom_count(), false, false, kSentinel);
  const int status =
      with_allocations_from(c.threshold(sizes), [&] { return call_batch_entry(c.entry, model.get(), batch, out); });
  EXPECT_EQ(status, QVL_STATUS_RUNTIME_ERROR);
  EXPECT_EQ(std::string(qvl_last_error_message()), c.message(sizes));
  for (const std::vector<double>* written :
       {&out.energies, &out.potentials, &out.forces, &out.virials, &out.atom_virials, &out.descriptors}) {
    EXPECT_TRUE(all_sentinel(*written));
  }
  // Nothing is left behind: the same call evaluates again.
  EXPECT_EQ(call_batch_entry(c.entry, model.get(), batch, out), QVL_STATUS_OK) << qvl_last_error_message();
}

INSTANTIATE_TEST_SUITE_P(Rows, HostAllocations, ::testing::ValuesIn(kBatchCases),
                         [](const ::testing::TestParamInfo<BatchCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             name += (*p == ' ' || *p == '-') ? '_' : *p;
                           }
                           return name;
                         });

// The host-list entry's copy of the LAMMPS neighbour rows: a cluster of
// local atoms (no ghosts), each row listing every other atom within 6 A.
TEST(HostAllocations, LammpsHostListRowsNameTheirList) {
  const std::string path = published_model("CuMo");
  LoadedModel model(path);
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  const qt::ReferenceStructure crystal = b2_crystal({8, 8, 8}, 3.1, 9);
  const int n = static_cast<int>(crystal.atom_count());
  std::vector<std::int32_t> ilist(n), numneigh(n), types(n), type_map{-1, 0, 1};
  std::vector<std::vector<std::int32_t>> rows(n);
  std::vector<std::int32_t*> firstneigh(n);
  std::vector<double> positions = crystal.positions;
  std::vector<double*> position_rows(n);
  for (int i = 0; i < n; ++i) {
    ilist[i] = i;
    types[i] = crystal.types[i] + 1;
    position_rows[i] = positions.data() + 3 * i;
    for (int j = 0; j < n; ++j) {
      double r2 = 0.0;
      for (int k = 0; k < 3; ++k) r2 += (positions[3 * i + k] - positions[3 * j + k]) * (positions[3 * i + k] - positions[3 * j + k]);
      if (j != i && r2 < 36.0) rows[i].push_back(j);
    }
    numneigh[i] = static_cast<std::int32_t>(rows[i].size());
    firstneigh[i] = rows[i].data();
  }
  const QvlLammpsNeighborInput input{n, n, ilist.data(), numneigh.data(), firstneigh.data(), types.data(),
                                     type_map.data(), position_rows.data(), nullptr};
  double energy = kSentinel;
  std::vector<double> virial(6, kSentinel), forces(3 * static_cast<std::size_t>(n), kSentinel);
  std::vector<double*> force_rows(n);
  for (int i = 0; i < n; ++i) force_rows[i] = forces.data() + 3 * i;
  QvlLammpsNeighborResult result{};
  result.energy = &energy;
  result.virial = virial.data();
  result.forces = force_rows.data();

  const int capacity = cuda_backend::parse_model_protocol(path).radial_neighbor_capacity;
  const std::size_t row_bytes = 4 * static_cast<std::size_t>(n) * static_cast<std::size_t>(capacity);
  ASSERT_GT(row_bytes, 24 * static_cast<std::size_t>(n));
  // Above the host copy of the positions (24 bytes per atom), below the rows.
  const int status = with_allocations_from(24 * static_cast<std::size_t>(n) + 1, [&] {
    return qvl_find_force_lammps_neighbors(model.get(), &input, &result);
  });
  EXPECT_EQ(status, QVL_STATUS_RUNTIME_ERROR);
  EXPECT_EQ(std::string(qvl_last_error_message()),
            "cannot allocate the host copy of the LAMMPS radial neighbor list: rows" + bytes(row_bytes));
  EXPECT_EQ(energy, kSentinel);
  EXPECT_TRUE(all_sentinel(virial));
  EXPECT_TRUE(all_sentinel(forces));
  EXPECT_EQ(qvl_find_force_lammps_neighbors(model.get(), &input, &result), QVL_STATUS_OK) << qvl_last_error_message();
}

// An allocation that does not name itself reaches the entry's boundary as
// "out of host memory while <operation>".
TEST(HostAllocations, AnUnnamedFailureSaysWhatTheCallWasDoing) {
  clear_last_error();
  const int status = cuda_backend::with_status("evaluating the structure batch", []() -> int { throw std::bad_alloc(); });
  EXPECT_EQ(status, QVL_STATUS_RUNTIME_ERROR);
  EXPECT_EQ(std::string(last_error_text()), "out of host memory while evaluating the structure batch");
}

}  // namespace
}  // namespace quorvel::engine_test
