// Output packing: the virial order, packing of per-atom outputs, the
// fixed-order reductions of the batch and LAMMPS paths, the LAMMPS writes
// into strided caller arrays, and the refusals that come before any write.

#include "cuda_backend/device_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/model_protocol.h"
#include "cuda_backend/workspace_plan.h"
#include "support/crystal.h"

namespace quorvel::cuda_backend {
namespace {

using quorvel::testing::TestRandom;

// Fills output buffers before a call, so exact comparison shows which entries the call wrote and
// which it left alone.
constexpr double sentinel = -777.25;

// A minimal protocol with one type and small capacities; the spin flag adds the spin fields, and
// the batch test checks that only spin workspaces get a packed magnetic-force array.
ModelProtocol make_protocol(bool spin) {
  ModelProtocol p;
  p.version = 4;
  p.num_types = 1;
  p.descriptor_dim = 2;
  p.radial_neighbor_capacity = 4;
  p.angular_neighbor_capacity = 2;
  if (spin) {
    p.spin_mode = 1;
    p.spin_compress = 1;
    p.spin_basis_size = 2;
    p.spin_l_max = 1;
  }
  return p;
}

template <typename T>
std::vector<T> read_device(const T* data, std::size_t count) {
  // Value-initialised, so a failed copy leaves zeros and the failure is recorded by the EXPECT
  // rather than ending the test.
  std::vector<T> host(count);
  // A count of zero skips the copy entirely; the nall = 0 LAMMPS case reads its arrays this way.
  if (count > 0) EXPECT_EQ(cudaMemcpy(host.data(), data, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return host;
}

template <typename T>
void write_device(T* data, const std::vector<T>& values) {
  // ASSERT inside a void helper only returns from the helper, so the calling test goes on with
  // whatever the device array held.
  ASSERT_EQ(cudaMemcpy(data, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
}

// Values of mixed signs and magnitudes (1e-3 .. 1e3), so that the order of
// additions shows in the last bits of a sum.
std::vector<double> mixed_values(TestRandom& random, std::size_t count) {
  std::vector<double> values(count);
  // The first factor gives the sign and a spread in [-1, 1]; the power of ten with exponent in
  // [-3, 3] spreads the magnitudes over six decades.
  for (double& v : values) v = random.uniform(-1.0, 1.0) * std::pow(10.0, random.uniform(-3.0, 3.0));
  return values;
}

// The fixed order of the reductions, replayed on the host: per-thread sums of
// items t, t + 256, ... in increasing order, then the shared-memory tree.
double tree_sum(std::array<double, 256> partial) {
  // Strides 128, 64, ..., 1 each fold the upper half of the live slots onto the lower half; after
  // eight folds slot 0 holds all 256 partials. For example, the first fold adds slots 128..255
  // onto 0..127.
  for (int stride = 128; stride > 0; stride /= 2) {
    for (int t = 0; t < stride; ++t) partial[static_cast<std::size_t>(t)] = partial[static_cast<std::size_t>(t + stride)] + partial[static_cast<std::size_t>(t)];
  }
  return partial[0];
}

// Slot t accumulates items t, t + 256, t + 512, ... from zero, so slots past count stay 0. For a
// 517-atom structure, slots 0..4 take three items and the rest take two; for a single atom only
// slot 0 is non-zero, so the tree returns that value unchanged.
double fixed_order_sum(const std::function<double(std::size_t)>& value, std::size_t count) {
  std::array<double, 256> partial{};
  for (std::size_t t = 0; t < 256; ++t) {
    double sum = 0.0;
    for (std::size_t item = t; item < count; item += 256) sum += value(item);
    partial[t] = sum;
  }
  return tree_sum(partial);
}

// A long double reference in plain order, used only with a 1e-9 tolerance to show the fixed-order
// result is also accurate.
long double exact_sum(const std::function<double(std::size_t)>& value, std::size_t count) {
  long double sum = 0.0L;
  for (std::size_t item = 0; item < count; ++item) sum += value(item);
  return sum;
}

// Base fixture: it clears injected device failures and any pending CUDA error both before and
// after each test, and it requires the live allocation count of both allocators to come back to
// its starting value, so every workspace and caller buffer must be released by the end of a test.
class DeviceOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_device::testing::clear_injected_failures();
    (void)cudaGetLastError();
    // Taken after the clean-up, so allocations left by earlier tests do not count against this
    // one.
    live_before_ = live();
  }
  void TearDown() override {
    cpu_device::testing::clear_injected_failures();
    (void)cudaGetLastError();
    EXPECT_EQ(live(), live_before_) << "device allocations leaked";
  }

 private:
  // Ordinary and stream-ordered allocations are counted together, so memory from either path shows
  // up as a leak.
  static std::size_t live() {
    using cpu_device::testing::Allocator;
    return cpu_device::testing::live_allocations(Allocator::ordinary) +
           cpu_device::testing::live_allocations(Allocator::stream_ordered);
  }
  std::size_t live_before_ = 0;
};

// The device order is xx yy zz xy xz yz yx zx zy; the row-major position of
// each component names the same component.
TEST(VirialOrder, RowMajorPositionsNameTheirDeviceComponents) {
  const char* device_names[9] = {"xx", "yy", "zz", "xy", "xz", "yz", "yx", "zx", "zy"};
  const char* row_major_names[9] = {"xx", "xy", "xz", "yx", "yy", "yz", "zx", "zy", "zz"};
  // table[q] is the device slot of row-major position q; for example q = 1 (xy) maps to device
  // slot 3 and q = 4 (yy) to slot 1.
  std::array<int, 9> table{};
  for (int q = 0; q < 9; ++q) {
    table[static_cast<std::size_t>(q)] = device_virial_component(q);
    EXPECT_STREQ(device_names[device_virial_component(q)], row_major_names[q]) << "row-major position " << q;
  }
  EXPECT_EQ(table, (std::array<int, 9>{0, 3, 4, 6, 1, 5, 7, 8, 2}));
}

// ---------------------------------------------------------------------------
// Structure batches

struct BatchFixture {
  int atom_count = 0;
  std::vector<std::int32_t> counts, offsets;
  // Component k of atom i sits at k * atom_capacity + i, not at k * atom_count + i.
  std::vector<double> potential, force, mforce, virial;  // SoA with the workspace's capacity
};

// Structures of 300, 1 and 517 atoms stored out of order (offsets 1, 0, 301),
// in a workspace with room to spare; per-atom values of mixed magnitudes.
BatchFixture stage_outputs(DeviceWorkspace& workspace, std::uint64_t seed) {
  // Offsets 1, 0, 301 put the one-atom structure first in memory, then the 300-atom structure at
  // 1..300 and the 517-atom one at 301..817. They tile 0..817 exactly, which is why atom_count is
  // 818.
  const DeviceWorkspaceView view = workspace.view();
  const std::size_t a = view.atom_capacity;
  BatchFixture f;
  f.counts = {300, 1, 517};
  f.offsets = {1, 0, 301};
  f.atom_count = 818;
  TestRandom random(seed);
  // Values are staged for the full capacity, so any read past atom 817 would pick up real-looking
  // data instead of zeros.
  f.potential = mixed_values(random, a);
  f.force = mixed_values(random, 3 * a);
  f.mforce = mixed_values(random, 3 * a);
  f.virial = mixed_values(random, 9 * a);
  write_device(view.structure_atom_counts, f.counts);
  write_device(view.structure_atom_offsets, f.offsets);
  write_device(view.potential, f.potential);
  write_device(view.force_soa3, f.force);
  write_device(view.virial_soa9, f.virial);
  // Magnetic forces are staged only when the workspace has them, that is, in spin workspaces.
  if (view.mforce_soa3 != nullptr) write_device(view.mforce_soa3, f.mforce);
  // Output buffers start as sentinels, to see what is and is not written.
  write_device(view.output_forces_aos3, std::vector<double>(3 * a, sentinel));
  write_device(view.output_virials_per_atom_row_major9, std::vector<double>(9 * a, sentinel));
  if (view.output_mforces_aos3 != nullptr) write_device(view.output_mforces_aos3, std::vector<double>(3 * a, sentinel));
  return f;
}

class BatchedOutputTest : public DeviceOutputTest, public ::testing::WithParamInterface<bool> {};

// Packed rows equal the SoA values (magnetic forces only in spin workspaces);
// nothing beyond the atom count is written; each structure total equals the
// fixed-order sum bit for bit, is close to the exact sum, and a second run
// gives the same bits.
TEST_P(BatchedOutputTest, PacksAtomsAndReducesStructuresInFixedOrder) {
  const bool spin = GetParam();
  // Room for 830 atoms and 4 structures, while only 818 atoms and 3 structures are used; the tail
  // checks below rely on this spare room.
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(make_protocol(spin), 830, 4, false));
  const DeviceWorkspaceView view = workspace.view();
  ASSERT_EQ(view.output_mforces_aos3 != nullptr, spin);
  const std::size_t a = view.atom_capacity;
  const BatchFixture f = stage_outputs(workspace, 31);
  prepare_batched_outputs(3, f.atom_count, workspace);

  const std::vector<double> forces = read_device(view.output_forces_aos3, 3 * a);
  const std::vector<double> virials = read_device(view.output_virials_per_atom_row_major9, 9 * a);
  const char* device_names[9] = {"xx", "yy", "zz", "xy", "xz", "yz", "yx", "zx", "zy"};
  const char* row_major_names[9] = {"xx", "xy", "xz", "yx", "yy", "yz", "zx", "zy", "zz"};
  // An independent name lookup from row-major position to device slot, so the packing is checked
  // against the component names and not against device_virial_component.
  auto device_index = [&](int q) {
    for (int m = 0; m < 9; ++m) {
      if (std::strcmp(device_names[m], row_major_names[q]) == 0) return static_cast<std::size_t>(m);
    }
    return std::size_t{99};
  };
  for (std::size_t i = 0; i < a; ++i) {
    // Atoms from 818 up to the capacity must keep their sentinels.
    const bool written = i < static_cast<std::size_t>(f.atom_count);
    for (std::size_t k = 0; k < 3; ++k) {
      // The AoS row of atom i gets component k from the SoA slot k * a + i.
      EXPECT_EQ(forces[3 * i + k], written ? f.force[k * a + i] : sentinel) << "atom " << i;
    }
    for (int q = 0; q < 9; ++q) {
      EXPECT_EQ(virials[9 * i + static_cast<std::size_t>(q)], written ? f.virial[device_index(q) * a + i] : sentinel)
          << "atom " << i << " " << row_major_names[q];
    }
  }
  if (spin) {
    const std::vector<double> mforces = read_device(view.output_mforces_aos3, 3 * a);
    // Only the written atoms are checked here; the sentinel tail is covered by the force checks
    // above.
    for (std::size_t i = 0; i < static_cast<std::size_t>(f.atom_count); ++i) {
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(mforces[3 * i + k], f.mforce[k * a + i]);
    }
  }

  const std::vector<double> energies = read_device(view.structure_energy, 3);
  const std::vector<double> structure_virials = read_device(view.structure_virial_row_major9, 27);
  for (std::size_t s = 0; s < 3; ++s) {
    const std::size_t n = static_cast<std::size_t>(f.counts[s]);
    const std::size_t o = static_cast<std::size_t>(f.offsets[s]);
    // Atom indices are relative to the structure, so the staged offset is added before reading.
    auto energy = [&](std::size_t atom) { return f.potential[o + atom]; };
    EXPECT_EQ(energies[s], fixed_order_sum(energy, n)) << "structure " << s;
    // An absolute tolerance of 1e-9; magnitudes reach 1e3 and structures reach 517 atoms.
    EXPECT_NEAR(energies[s], static_cast<double>(exact_sum(energy, n)), 1e-9);
    for (int q = 0; q < 9; ++q) {
      // Each row-major total reads the device slot that carries the same component name.
      auto component = [&](std::size_t atom) { return f.virial[device_index(q) * a + o + atom]; };
      EXPECT_EQ(structure_virials[9 * s + static_cast<std::size_t>(q)], fixed_order_sum(component, n))
          << "structure " << s << " " << row_major_names[q];
    }
  }
  // The data is such that the order matters: a plain running sum differs.
  double running = 0.0;
  // A plain left-to-right sum over structure 2 (atoms 301..817). The seed is fixed, so this
  // comparison is deterministic.
  for (std::size_t atom = 0; atom < 517; ++atom) running += f.potential[301 + atom];
  EXPECT_NE(running, energies[2]) << "test data too tame to show the summation order";

  // Packed outputs are overwritten from unchanged inputs, so the totals of the second call must
  // match the first bit for bit.
  prepare_batched_outputs(3, f.atom_count, workspace);
  EXPECT_EQ(read_device(view.structure_energy, 3), energies);
  EXPECT_EQ(read_device(view.structure_virial_row_major9, 27), structure_virials);
}

// The parameter selects the ordinary or the spin workspace and also names the instantiated test.
INSTANTIATE_TEST_SUITE_P(Workspaces, BatchedOutputTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "spin" : "ordinary"; });

// Device components (1, ..., 9) of a single atom come out row-major as
// (1, 4, 5, 7, 2, 6, 8, 9, 3), per atom and per structure.
TEST_F(DeviceOutputTest, StructureVirialComesOutRowMajor) {
  // One atom and one structure, so the per-atom row and the structure total are the same single
  // value.
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(make_protocol(false), 1, 1, false));
  const DeviceWorkspaceView view = workspace.view();
  write_device(view.structure_atom_counts, std::vector<std::int32_t>{1});
  write_device(view.structure_atom_offsets, std::vector<std::int32_t>{0});
  write_device(view.potential, std::vector<double>{-3.5});
  write_device(view.force_soa3, std::vector<double>{1, 2, 3});
  // Device order xx yy zz xy xz yz yx zx zy. Row-major xy is device slot 3, which holds the value
  // 4, and so on, giving the expected row.
  write_device(view.virial_soa9, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9});
  prepare_batched_outputs(1, 1, workspace);
  const std::vector<double> row_major{1, 4, 5, 7, 2, 6, 8, 9, 3};
  EXPECT_EQ(read_device(view.structure_virial_row_major9, 9), row_major);
  EXPECT_EQ(read_device(view.output_virials_per_atom_row_major9, 9), row_major);
  EXPECT_EQ(read_device(view.structure_energy, 1), std::vector<double>{-3.5});
}

// A plan without the named array (its slot stays null).
WorkspacePlan plan_without(WorkspacePlan plan, const std::string& name) {
  // Erase-remove by name; a name matching no array leaves the plan unchanged.
  plan.arrays.erase(std::remove_if(plan.arrays.begin(), plan.arrays.end(),
                                   [&](const DeviceArrayPlan& array) { return array.name == name; }),
                    plan.arrays.end());
  return plan;
}

// Only std::runtime_error is caught, so any other exception type escapes and fails the test.
std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(DeviceOutputTest, BatchedOutputRefusals) {
  // Room for 8 atoms and 2 structures, so 9 atoms and 3 structures are the first counts over
  // capacity.
  const WorkspacePlan plan = make_internal_neighbor_workspace_plan(make_protocol(false), 8, 2, false);
  {
    DeviceWorkspace workspace(plan);
    // Two structures of four atoms at offsets 0 and 4 make a valid layout; each argument row below
    // breaks exactly one bound.
    write_device(workspace.view().structure_atom_counts, std::vector<std::int32_t>{4, 4});
    write_device(workspace.view().structure_atom_offsets, std::vector<std::int32_t>{0, 4});
    const struct {
      int structures, atoms;
      const char* message;
    } arguments[] = {
        {0, 8, "structure_count must be positive"},
        {2, 0, "atom_count must be positive"},
        {2, 9, "atom_count exceeds workspace atom capacity"},
        {3, 8, "structure_count exceeds workspace structure capacity"},
    };
    for (const auto& c : arguments) {
      EXPECT_EQ(error_of([&] { prepare_batched_outputs(c.structures, c.atoms, workspace); }), c.message);
    }
  }
  const struct {
    const char* array;
    const char* message;
  } missing[] = {
      {"structure_atom_counts", "workspace missing structure atom counts"},
      {"structure_atom_offsets", "workspace missing structure atom offsets"},
      {"potential", "workspace missing potential"},
      {"force_soa3", "workspace missing force output"},
      {"virial_soa9", "workspace missing virial output"},
      {"output_forces_aos3", "workspace missing packed forces"},
      {"output_virials_per_atom_row_major9", "workspace missing packed per-atom virials"},
      {"structure_energy", "workspace missing structure energy"},
      {"structure_virial_row_major9", "workspace missing structure virial"},
  };
  // Every missing-array refusal must happen before any kernel is launched.
  const std::uint64_t launches = cpu_device::testing::launches();
  for (const auto& c : missing) {
    // These workspaces never have counts or offsets staged, so a refusal that came after reading
    // them would show up as a different message.
    DeviceWorkspace workspace(plan_without(plan, c.array));
    EXPECT_EQ(error_of([&] { prepare_batched_outputs(2, 8, workspace); }), c.message);
  }
  EXPECT_EQ(cpu_device::testing::launches(), launches);
}

// ---------------------------------------------------------------------------
// LAMMPS device lists

TEST_F(DeviceOutputTest, VirialSinkIsClearedWhole) {
  // The fourth plan flag asks for the float per-atom virial sink; the workspace built below
  // without it refuses with the missing-sink message.
  DeviceWorkspace workspace(make_external_neighbor_workspace_plan(make_protocol(false), 40, 30, true, false));
  const DeviceWorkspaceView view = workspace.view();
  write_device(view.per_atom_virial_float_soa9, std::vector<float>(9 * 40, 3.5f));
  // Asked for only 5 atoms, the call still zeroes all 9 * 40 floats of the sink.
  prepare_lammps_per_atom_virial_sink(5, workspace);
  EXPECT_EQ(read_device(view.per_atom_virial_float_soa9, 9 * 40), std::vector<float>(9 * 40, 0.0f));

  // Capacity is 40 here, so 41 is the first count refused.
  EXPECT_EQ(error_of([&] { prepare_lammps_per_atom_virial_sink(-1, workspace); }), "atom_count must be non-negative");
  EXPECT_EQ(error_of([&] { prepare_lammps_per_atom_virial_sink(41, workspace); }),
            "atom_count exceeds workspace atom capacity");
  DeviceWorkspace no_sink(make_external_neighbor_workspace_plan(make_protocol(false), 40, 30, false, false));
  EXPECT_EQ(error_of([&] { prepare_lammps_per_atom_virial_sink(5, no_sink); }),
            "workspace missing per-atom virial sink");
}

// Caller-side device arrays of one LAMMPS call, filled with sentinels.
class CallerArrays {
 public:
  // Allocation order fixes the snapshot indices: 0 energy, 1 virial, 2 per-atom energy, 3 forces,
  // 4 mforces, 5 per-atom virial, 6 spin transfer.
  explicit CallerArrays(int nall) : nall_(nall) {
    energy_ = allocate(1);
    virial_ = allocate(6);
    per_atom_energy_ = allocate(n(1));
    forces_ = allocate(n(3));
    // Padded to nall + 7 atoms per component to match the component stride set in result().
    mforces_ = allocate(3 * (static_cast<std::size_t>(nall) + 7));
    per_atom_virial_ = allocate(n(9));
    // Padded to nall + 2 atoms per component, matching the spin-transfer component stride.
    spin_transfer_ = allocate(9 * (static_cast<std::size_t>(nall) + 2));
  }
  ~CallerArrays() {
    // The TearDown leak check depends on these frees.
    for (const Buffer& b : buffers_) cudaFree(b.data);
  }
  // Copies would free the same device buffers twice.
  CallerArrays(const CallerArrays&) = delete;
  CallerArrays& operator=(const CallerArrays&) = delete;

  // Every array requested, with four different layouts: forces AoS (3, 1),
  // mforces SoA with a padded component stride, per-atom virials AoS (9, 1),
  // spin transfer SoA (1, nall + 2).
  QvlLammpsDeviceNeighborResult result() const {
    QvlLammpsDeviceNeighborResult r{};
    r.energy = energy_;
    r.virial = virial_;
    r.per_atom_energy = per_atom_energy_;
    r.forces = forces_;
    r.forces_atom_stride = 3;
    r.forces_component_stride = 1;
    r.mforces = mforces_;
    r.mforces_atom_stride = 1;
    // Component k of atom i lands at k * (nall + 7) + i; the seven padding slots after each
    // component must keep their sentinels.
    r.mforces_component_stride = nall_ + 7;
    r.per_atom_virial = per_atom_virial_;
    r.per_atom_virial_atom_stride = 9;
    r.per_atom_virial_component_stride = 1;
    r.spin_transfer = spin_transfer_;
    r.spin_transfer_atom_stride = 1;
    r.spin_transfer_component_stride = nall_ + 2;
    return r;
  }

  // All arrays, as host copies, in allocation order.
  std::vector<std::vector<double>> snapshot() const {
    std::vector<std::vector<double>> all;
    for (const Buffer& b : buffers_) all.push_back(read_device(b.data, b.count));
    return all;
  }

  const double* energy() const { return energy_; }
  const double* virial() const { return virial_; }

 private:
  struct Buffer {
    double* data;
    std::size_t count;
  };
  // nall = 0 still gets one slot per component, so no buffer is allocated with zero size.
  std::size_t n(std::size_t per_atom) const { return per_atom * static_cast<std::size_t>(nall_ > 0 ? nall_ : 1); }
  double* allocate(std::size_t count) {
    double* data = nullptr;
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data), count * sizeof(double)), cudaSuccess);
    std::vector<double> fill(count, sentinel);
    EXPECT_EQ(cudaMemcpy(data, fill.data(), count * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
    buffers_.push_back({data, count});
    return data;
  }

  int nall_;
  std::vector<Buffer> buffers_;
  double* energy_ = nullptr;
  double* virial_ = nullptr;
  double* per_atom_energy_ = nullptr;
  double* forces_ = nullptr;
  double* mforces_ = nullptr;
  double* per_atom_virial_ = nullptr;
  double* spin_transfer_ = nullptr;
};

// Workspace contents of a LAMMPS call.
struct LammpsFixture {
  // Double arrays mirror the workspace SoA inputs; the float arrays are the sink and spin-transfer
  // sources, which reach the caller widened to double.
  std::vector<double> potential, force, mforce, virial;
  std::vector<float> sink, spin_transfer;
};

LammpsFixture stage_lammps(DeviceWorkspace& workspace, std::uint64_t seed) {
  const DeviceWorkspaceView view = workspace.view();
  const std::size_t a = view.atom_capacity;
  TestRandom random(seed);
  LammpsFixture f;
  f.potential = mixed_values(random, a);
  f.force = mixed_values(random, 3 * a);
  f.mforce = mixed_values(random, 3 * a);
  f.virial = mixed_values(random, 9 * a);
  // Values are rounded to float before staging, so the widened device values equal these host
  // floats exactly.
  for (double v : mixed_values(random, 9 * a)) f.sink.push_back(static_cast<float>(v));
  for (double v : mixed_values(random, 9 * a)) f.spin_transfer.push_back(static_cast<float>(v));
  write_device(view.potential, f.potential);
  write_device(view.force_soa3, f.force);
  write_device(view.mforce_soa3, f.mforce);
  write_device(view.virial_soa9, f.virial);
  write_device(view.per_atom_virial_float_soa9, f.sink);
  write_device(view.spin_transfer_soa9, f.spin_transfer);
  return f;
}

DeviceWorkspace lammps_workspace(std::uint64_t atoms) {
  // The spin protocol with both optional flags set gives every array a LAMMPS call can use; the
  // atom count serves as both capacities.
  return DeviceWorkspace(make_external_neighbor_workspace_plan(make_protocol(true), atoms, atoms, true, true));
}

struct LammpsCase {
  const char* name;
  int nlocal;
  int nall;
};

class LammpsOutputTest : public DeviceOutputTest, public ::testing::WithParamInterface<LammpsCase> {};

// Forces, magnetic forces, per-atom virials and spin transfer of all nall
// atoms land at their strided places; per-atom energies of local atoms only;
// the totals cover local atoms only, in the fixed two-level order (300 local
// atoms: two partials per row), bit for bit on a repeated call; with no local
// atoms they are zero.
TEST_P(LammpsOutputTest, WritesStridedOutputsAndFixedOrderTotals) {
  const LammpsCase& c = GetParam();
  // Capacity is nall + 11, so the workspace SoA stride differs from nall and a copy that used nall
  // as its stride would be caught.
  DeviceWorkspace workspace = lammps_workspace(static_cast<std::uint64_t>(c.nall) + 11);
  const DeviceWorkspaceView view = workspace.view();
  const std::size_t a = view.atom_capacity;
  const LammpsFixture f = stage_lammps(workspace, 77);
  CallerArrays caller(c.nall);
  const QvlLammpsDeviceNeighborResult result = caller.result();
  QvlLammpsDeviceNeighborInput input{};
  input.nlocal = c.nlocal;
  input.nall = c.nall;
  write_lammps_device_outputs(input, result, workspace);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  const std::size_t nall = static_cast<std::size_t>(c.nall);
  const std::size_t nlocal = static_cast<std::size_t>(c.nlocal);
  const std::vector<double> forces = read_device(result.forces, 3 * nall);
  const std::vector<double> mforces = read_device(result.mforces, 3 * (nall + 7));
  const std::vector<double> per_atom_energy = read_device(result.per_atom_energy, nall);
  const std::vector<double> per_atom_virial = read_device(result.per_atom_virial, 9 * nall);
  const std::vector<double> spin_transfer = read_device(result.spin_transfer, 9 * (nall + 2));
  for (std::size_t i = 0; i < nall; ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(forces[3 * i + k], f.force[k * a + i]) << "atom " << i;
      EXPECT_EQ(mforces[k * (nall + 7) + i], f.mforce[k * a + i]) << "atom " << i;
    }
    // Per-atom energies go to local atoms only; ghosts keep their sentinels.
    EXPECT_EQ(per_atom_energy[i], i < nlocal ? f.potential[i] : sentinel) << "atom " << i;
    for (std::size_t m = 0; m < 9; ++m) {
      // Per-atom virials come from the float sink, not from virial_soa9, and keep the sink's
      // component order m with no row-major reordering.
      EXPECT_EQ(per_atom_virial[9 * i + m], static_cast<double>(f.sink[m * a + i])) << "atom " << i;
      EXPECT_EQ(spin_transfer[m * (nall + 2) + i], static_cast<double>(f.spin_transfer[m * a + i])) << "atom " << i;
    }
  }
  for (std::size_t k = 0; k < 3; ++k) {
    // Only the padding between mforce components is checked; it must stay untouched.
    for (std::size_t pad = nall; pad < nall + 7; ++pad) EXPECT_EQ(mforces[k * (nall + 7) + pad], sentinel);
  }

  // Totals: row r over local atoms, in blocks of 256, then over the blocks.
  auto row_value = [&](int r, std::size_t g) {
    if (r == 0) return f.potential[g];
    if (r <= 3) return f.virial[static_cast<std::size_t>(r - 1) * a + g];
    return 0.5 * (f.virial[static_cast<std::size_t>(r - 1) * a + g] + f.virial[static_cast<std::size_t>(r + 2) * a + g]);
  };
  // 300 local atoms give 2 blocks, 100 give 1 and 0 give none.
  const std::size_t blocks = (nlocal + 255) / 256;
  std::vector<double> expected(7, 0.0);
  // With no local atoms every expected total stays 0.0.
  for (int r = 0; r < 7 && nlocal > 0; ++r) {
    std::vector<double> partials(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
      std::array<double, 256> values{};
      for (std::size_t t = 0; t < 256; ++t) {
        const std::size_t g = 256 * b + t;
        // Each block covers atoms 256b .. 256b + 255 and is zero-padded past nlocal; for 300 atoms
        // block 1 holds atoms 256..299.
        values[t] = g < nlocal ? row_value(r, g) : 0.0;
      }
      partials[b] = tree_sum(values);
    }
    // With fewer than 256 blocks, each block partial fills its own slot before the tree fold.
    expected[static_cast<std::size_t>(r)] = fixed_order_sum([&](std::size_t b) { return partials[b]; }, blocks);
    EXPECT_NEAR(expected[static_cast<std::size_t>(r)],
                static_cast<double>(exact_sum([&](std::size_t g) { return row_value(r, g); }, nlocal)), 1e-9);
  }
  const std::vector<double> energy = read_device(caller.energy(), 1);
  const std::vector<double> virial = read_device(caller.virial(), 6);
  EXPECT_EQ(energy[0], expected[0]);
  EXPECT_EQ(virial, std::vector<double>(expected.begin() + 1, expected.end()));

  // The same inputs and caller arrays again; the totals must not depend on the previous run.
  write_lammps_device_outputs(input, result, workspace);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(read_device(caller.energy(), 1), energy);
  EXPECT_EQ(read_device(caller.virial(), 6), virial);
}

// Ghosts only (0 of 40), one block (100 of 100), two blocks with ghosts (300 of 345), and an empty
// call (0 of 0).
INSTANTIATE_TEST_SUITE_P(Calls, LammpsOutputTest,
                         ::testing::Values(LammpsCase{"no_local_atoms", 0, 40}, LammpsCase{"one_block", 100, 100},
                                           LammpsCase{"two_blocks", 300, 345}, LammpsCase{"nothing", 0, 0}),
                         [](const ::testing::TestParamInfo<LammpsCase>& info) { return info.param.name; });

// One local atom with device components (1, 2, 3, 4, 5, 6, 8, 10, 12): the
// total virial is (1, 2, 3, 6, 7.5, 9), each off-diagonal the mean of its two
// transposed components.
TEST_F(DeviceOutputTest, TotalVirialSymmetrisesOffDiagonals) {
  DeviceWorkspace workspace = lammps_workspace(4);
  const DeviceWorkspaceView view = workspace.view();
  // Every atom is set to 100 first; only atom 0 is local, and overwriting its slots leaves 100 on
  // the ghosts.
  std::vector<double> virial(9 * 4, 100.0);  // the ghost atoms must not count
  const double components[9] = {1, 2, 3, 4, 5, 6, 8, 10, 12};
  // Component m of atom 0 goes to m * 4. Traced: xy = (4 + 8) / 2 = 6, xz = (5 + 10) / 2 = 7.5, yz
  // = (6 + 12) / 2 = 9.
  for (std::size_t m = 0; m < 9; ++m) virial[m * 4] = components[m];
  write_device(view.virial_soa9, virial);
  write_device(view.potential, std::vector<double>{-2.0, 50.0, 50.0, 50.0});
  write_device(view.force_soa3, std::vector<double>(12, 0.0));
  // Three caller atoms with capacity 4; only energy, virial and forces are requested, so no other
  // output array is needed.
  CallerArrays caller(3);
  QvlLammpsDeviceNeighborResult result{};
  // The accessors return const pointers; the result struct takes mutable ones.
  result.energy = const_cast<double*>(caller.energy());
  result.virial = const_cast<double*>(caller.virial());
  result.forces = caller.result().forces;
  result.forces_atom_stride = 3;
  result.forces_component_stride = 1;
  QvlLammpsDeviceNeighborInput input{};
  input.nlocal = 1;
  input.nall = 3;
  write_lammps_device_outputs(input, result, workspace);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(read_device(caller.energy(), 1), std::vector<double>{-2.0});
  EXPECT_EQ(read_device(caller.virial(), 6), (std::vector<double>{1, 2, 3, 6, 7.5, 9}));
}

// Without totals and per-atom outputs only forces are written, and a
// workspace without the reduction partials serves such calls.
TEST_F(DeviceOutputTest, ForcesOnlyCallNeedsNoPartials) {
  DeviceWorkspace workspace(plan_without(
      make_external_neighbor_workspace_plan(make_protocol(false), 20, 20, false, false), "lammps_partial_sums"));
  const DeviceWorkspaceView view = workspace.view();
  TestRandom random(5);
  // Sixty values are 3 components × 20 atoms, written in SoA at stride 20, the plan's atom count.
  const std::vector<double> force = mixed_values(random, 60);
  write_device(view.force_soa3, force);
  CallerArrays caller(20);
  QvlLammpsDeviceNeighborResult result{};
  result.forces = caller.result().forces;
  result.forces_atom_stride = 3;
  result.forces_component_stride = 1;
  QvlLammpsDeviceNeighborInput input{};
  input.nlocal = 12;
  input.nall = 20;
  write_lammps_device_outputs(input, result, workspace);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<std::vector<double>> after = caller.snapshot();
  for (std::size_t i = 0; i < 20; ++i) {
    // All 20 atoms, ghosts included, get forces.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(after[3][3 * i + k], force[k * 20 + i]);
  }
  // Snapshot indices of every array except forces; none was requested, so all must keep their
  // sentinels.
  for (std::size_t array : {0u, 1u, 2u, 4u, 5u, 6u}) {
    for (double v : after[array]) EXPECT_EQ(v, sentinel) << "array " << array;
  }
  // Requesting totals now needs the partials this workspace lacks, so the same call is refused.
  result.energy = const_cast<double*>(caller.energy());
  result.virial = const_cast<double*>(caller.virial());
  EXPECT_EQ(error_of([&] { write_lammps_device_outputs(input, result, workspace); }),
            "workspace missing LAMMPS reduction partials");
}

// Every refusal comes before the first launch or memset: the caller's arrays
// keep their sentinels.
TEST_F(DeviceOutputTest, LammpsRefusalsWriteNothing) {
  // The spin workspace holds every array; the ordinary one lacks mforce, sink and spin transfer,
  // so it can only serve calls that do not request those outputs.
  DeviceWorkspace workspace = lammps_workspace(50);
  stage_lammps(workspace, 3);
  DeviceWorkspace ordinary(make_external_neighbor_workspace_plan(make_protocol(false), 50, 50, false, false));
  CallerArrays caller(50);
  const std::vector<std::vector<double>> before = caller.snapshot();
  using Result = QvlLammpsDeviceNeighborResult;
  using Input = QvlLammpsDeviceNeighborInput;
  const struct {
    std::function<void(Input&, Result&)> change;
    bool ordinary_workspace;
    const char* message;
  } cases[] = {
      {[](Input& in, Result&) { in.nlocal = -1; }, false, "negative nlocal"},
      {[](Input& in, Result&) { in.nall = 9; }, false, "nall must be at least nlocal"},
      {[](Input&, Result& r) { r.virial = nullptr; }, false, "incomplete device total output"},
      {[](Input&, Result& r) { r.energy = nullptr; }, false, "incomplete device total output"},
      {[](Input&, Result& r) { r.forces = nullptr; }, false, "missing device force output"},
      {[](Input&, Result& r) { r.forces_atom_stride = 0; }, false, "invalid force atom stride"},
      {[](Input&, Result& r) { r.forces_component_stride = -3; }, false, "invalid force component stride"},
      {[](Input&, Result& r) { r.mforces_atom_stride = 0; }, false, "invalid mforce atom stride"},
      {[](Input&, Result& r) { r.mforces_component_stride = 0; }, false, "invalid mforce component stride"},
      {[](Input&, Result& r) { r.per_atom_virial_atom_stride = 0; }, false, "invalid virial atom stride"},
      {[](Input&, Result& r) { r.per_atom_virial_component_stride = 0; }, false, "invalid virial component stride"},
      {[](Input&, Result& r) { r.spin_transfer_atom_stride = -1; }, false, "invalid spin-transfer atom stride"},
      {[](Input&, Result& r) { r.spin_transfer_component_stride = 0; }, false,
       "invalid spin-transfer component stride"},
      {[](Input& in, Result&) { in.nall = 51; }, false, "nall exceeds workspace atom capacity"},
      {[](Input&, Result&) {}, true, "workspace missing mforce output"},
      {[](Input&, Result& r) { r.mforces = nullptr; }, true, "workspace missing per-atom virial sink"},
      {[](Input&, Result& r) { r.mforces = nullptr, r.per_atom_virial = nullptr; }, true,
       "workspace missing spin-transfer output"},
  };
  const struct {
    const char* array;
    const char* message;
  } missing[] = {
      {"potential", "workspace missing potential"},
      {"force_soa3", "workspace missing force output"},
      {"virial_soa9", "workspace missing virial output"},
  };
  const WorkspacePlan full = make_external_neighbor_workspace_plan(make_protocol(true), 50, 50, true, true);
  std::vector<DeviceWorkspace> lacking;
  // One workspace per missing core array, each built from the full spin plan.
  for (const auto& m : missing) lacking.emplace_back(plan_without(full, m.array));

  // No case below may launch a kernel.
  const std::uint64_t launches = cpu_device::testing::launches();
  for (std::size_t k = 0; k < lacking.size(); ++k) {
    Input input{};
    input.nlocal = 10;
    input.nall = 50;
    EXPECT_EQ(error_of([&] { write_lammps_device_outputs(input, caller.result(), lacking[k]); }), missing[k].message);
  }
  for (const auto& c : cases) {
    Input input{};
    input.nlocal = 10;
    input.nall = 50;
    Result result = caller.result();
    c.change(input, result);
    EXPECT_EQ(error_of([&] { write_lammps_device_outputs(input, result, c.ordinary_workspace ? ordinary : workspace); }),
              c.message);
  }
  // Unused arrays may carry any stride.
  Input input{};
  input.nlocal = 10;
  input.nall = 50;
  Result result = caller.result();
  // mforces is not requested, so its zero atom stride must be accepted.
  result.mforces = nullptr;
  result.mforces_atom_stride = 0;
  EXPECT_EQ(cpu_device::testing::launches(), launches);
  EXPECT_EQ(caller.snapshot(), before);
  EXPECT_EQ(error_of([&] { write_lammps_device_outputs(input, result, workspace); }), "no error");
}

// A CUDA failure surfaces with its step text.
TEST_F(DeviceOutputTest, CudaFailuresNameTheirStep) {
  // Capacity 300 with 100 local atoms; the cases list the steps in their call order, each failure
  // surfacing as its step text, a colon, and the CUDA error string.
  DeviceWorkspace workspace = lammps_workspace(300);
  stage_lammps(workspace, 8);
  CallerArrays caller(300);
  const struct {
    int nlocal;
    const char* function;
    int nth;
    const char* step;
  } cases[] = {
      {100, "launch", 1, "write device LAMMPS forces"},
      {100, "launch", 2, "write device LAMMPS mforces"},
      {100, "launch", 3, "write device LAMMPS atom outputs"},
      {100, "launch", 4, "reduce device LAMMPS partial sums"},
      {100, "launch", 5, "finalize device LAMMPS totals"},
      {0, "cudaMemset", 1, "clear empty device LAMMPS total potential"},
      {0, "cudaMemset", 2, "clear empty device LAMMPS total virial"},
  };
  for (const auto& c : cases) {
    QvlLammpsDeviceNeighborInput input{};
    input.nlocal = c.nlocal;
    input.nall = 300;
    cpu_device::testing::inject_failure(c.function, c.nth, cudaErrorLaunchFailure);
    EXPECT_EQ(error_of([&] { write_lammps_device_outputs(input, caller.result(), workspace); }),
              std::string(c.step) + ": " + cudaGetErrorString(cudaErrorLaunchFailure));
    // Cleared after each case so that only one failure is armed at a time.
    cpu_device::testing::clear_injected_failures();
  }
  // A batch of one 4-atom structure has two launches: packing, then the structure reduction.
  DeviceWorkspace batch(make_internal_neighbor_workspace_plan(make_protocol(false), 4, 1, false));
  write_device(batch.view().structure_atom_counts, std::vector<std::int32_t>{4});
  write_device(batch.view().structure_atom_offsets, std::vector<std::int32_t>{0});
  for (const auto& [nth, step] : {std::pair<int, const char*>{1, "pack batched atom outputs"},
                                  std::pair<int, const char*>{2, "reduce batched structure outputs"}}) {
    cpu_device::testing::inject_failure("launch", nth, cudaErrorLaunchFailure);
    EXPECT_EQ(error_of([&] { prepare_batched_outputs(1, 4, batch); }),
              std::string(step) + ": " + cudaGetErrorString(cudaErrorLaunchFailure));
    cpu_device::testing::clear_injected_failures();
  }
  // The sink clear fails at its first memset, with its own step text.
  DeviceWorkspace sink(make_external_neighbor_workspace_plan(make_protocol(false), 4, 4, true, false));
  cpu_device::testing::inject_failure("cudaMemset", 1, cudaErrorLaunchFailure);
  EXPECT_EQ(error_of([&] { prepare_lammps_per_atom_virial_sink(4, sink); }),
            std::string("clear per-atom virial sink: ") + cudaGetErrorString(cudaErrorLaunchFailure));
}

}  // namespace
}  // namespace quorvel::cuda_backend
