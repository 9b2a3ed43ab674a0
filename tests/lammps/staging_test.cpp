// The two LAMMPS stagings on their own, on a few atoms placed by hand: the
// host-list staging into a workspace wider than the atoms (slot stride =
// capacity), spins as direction times length; the device-list filter at the
// cutoff, self entries, indices beyond nall, the ZBL-extended radial cutoff
// and models without angular lists.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_backend/lammps_staging.h"
#include "cuda_backend/model_file.h"
#include "cuda_backend/workspace_plan.h"
#include "lammps_test_support.h"
#include "model_file/model_test_support.h"
#include "support/synthetic_model.h"

#if defined(QUORVEL_DEVICE_CPU)
#include "cpu_device/runtime_api.h"
#else
#include <cuda_runtime_api.h>
#endif

namespace quorvel::lammps_test {
namespace {

using cuda_backend::DeviceWorkspace;
using cuda_backend::ModelProtocol;

// Waits for the device, then copies count elements back; callers pass counts that include the
// workspace's slot stride.
template <typename T>
std::vector<T> read_device(const T* data, std::size_t count) {
  std::vector<T> host(count);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(host.data(), data, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return host;
}

// Writes the header through numbered_model into a temporary file and keeps only the parsed
// protocol.
ModelProtocol protocol_of(const std::string& header, const std::string& name) {
  const std::string path = qt::write_temporary_file(name, qt::numbered_model(header));
  return cuda_backend::load_host_model_parameters(path).protocol;
}

// Tail shared by the synthetic model headers in this file.
const std::string kTail = "cutoff 5 4 100 100\nn_max 1 1\nbasis_size 2 2\nl_max 4 2 0\nANN 2 0\n";

TEST(LammpsHostRowStaging, WiderWorkspaceAndSpinsMatchTheHostUtility) {
  const ModelProtocol protocol =
      protocol_of("nep4_spin 2 Fe Co\nspin_mode 1 3\nspin_compress 2\nspin_basis_size 3\nspin_baseline 0.5 -0.25\n" +
                      kTail,
                  "lammps_spin_staging.txt");
  // Atoms 0..2 local, 3 a ghost; atom 2 is local but has no row.
  std::vector<std::int32_t> ilist{1, 0}, numneigh{2, 3, 0, 0}, types{2, 1, 1, 2}, type_map{-1, 1, 0};
  // Ghost 3 appears with bit 30 set in atom 0's row and bit 31 set in atom 1's row; staging has to
  // strip both, as checked further on.
  std::vector<std::int32_t> row0{1, 3 | (1 << 30)}, row1{0, 2, 3 | (2 << 30)};
  // Atoms 2 and 3 have null rows and numneigh 0.
  std::vector<std::int32_t*> firstneigh{row0.data(), row1.data(), nullptr, nullptr};
  std::vector<std::array<double, 3>> x{{0, 0, 0}, {1.5, 0, 0}, {0, 1.5, 0}, {0, 0, 1.5}};
  // Each spin is a unit direction followed by a length, and the staged spin is direction × length:
  // atom 3 becomes (1.8, 2.4, 0).
  std::vector<std::array<double, 4>> s{{1, 0, 0, 0.5}, {0, 1, 0, 1}, {0, 0, 1, 2}, {0.6, 0.8, 0, 3}};
  std::vector<double*> x_rows, s_rows;
  for (auto& r : x) x_rows.push_back(r.data());
  for (auto& r : s) s_rows.push_back(r.data());
  // The first two fields are nlocal (3) and inum (2); the last is the spin row table.
  QvlLammpsNeighborInput input{3, 2, ilist.data(), numneigh.data(), firstneigh.data(), types.data(),
                               type_map.data(), x_rows.data(), s_rows.data()};

  // Capacity 41 is wider than the 4 atoms, so the device slot stride (41) differs from the host
  // utility's stride (4), and the comparisons below map j·capacity + i to j·4 + i.
  const int capacity = 4 + 37;
  DeviceWorkspace workspace(cuda_backend::make_external_neighbor_workspace_plan(protocol, capacity, 2, false, false));
  cuda_backend::stage_lammps_external_neighbors_on_device(input, protocol, workspace);
  // The host staging is the reference layout that the device staging must match.
  const cuda_backend::HostExternalNeighborStaging host = cuda_backend::stage_lammps_external_neighbors(input, protocol);
  ASSERT_EQ(host.atom_count, 4);

  const auto view = workspace.view();
  const std::vector<std::int32_t> types_d = read_device(view.types, 4);
  EXPECT_EQ(types_d, host.types);
  const std::vector<std::int32_t> nn = read_device(view.nn_radial, capacity);
  const std::vector<std::int32_t> nl =
      read_device(view.nl_radial_slot_major, static_cast<std::size_t>(protocol.radial_neighbor_capacity) * capacity);
  const std::vector<std::int32_t> nla =
      read_device(view.nl_angular_slot_major, static_cast<std::size_t>(protocol.angular_neighbor_capacity) * capacity);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(nn[i], host.nn_radial[i]) << i;
    for (int j = 0; j < host.nn_radial[i]; ++j) {
      EXPECT_EQ(nl[j * capacity + i], host.nl_radial_slot_major[j * 4 + i]);
      EXPECT_EQ(nla[j * capacity + i], host.nl_angular_slot_major[j * 4 + i]);
    }
  }
  EXPECT_EQ(nn[0], 2);
  // Slot 1 of atom 0 holds plain 3, so the flag bits were removed.
  EXPECT_EQ(nl[capacity + 0], 3);  // masked
  EXPECT_EQ(nn[2], 0);             // local atom without a row
  const std::vector<double> positions = read_device(view.positions_soa3, 3 * static_cast<std::size_t>(capacity));
  // Positions are component-major with stride capacity, so index capacity + 2 is the y of atom 2.
  EXPECT_EQ(positions[capacity + 2], 1.5);
  const std::vector<double> spins = read_device(view.spins_soa3, 3 * static_cast<std::size_t>(capacity));
  // Index 0 is the x of atom 0: 1 × 0.5.
  EXPECT_EQ(spins[0], 0.5);
  EXPECT_EQ(spins[capacity + 1], 1.0);
  EXPECT_EQ(spins[2 * capacity + 2], 2.0);  // (0, 0, 1) x 2
  // The x and y of atom 3 are the 0.6 and 0.8 of its direction, each scaled by length 3.
  EXPECT_EQ(spins[3], 0.6 * 3);
  EXPECT_EQ(spins[capacity + 3], 0.8 * 3);

  // Dropping spins for a spin model must raise std::runtime_error with this exact message;
  // ADD_FAILURE runs only if staging returns normally.
  input.spins = nullptr;
  try {
    cuda_backend::stage_lammps_external_neighbors_on_device(input, protocol, workspace);
    ADD_FAILURE() << "spin model staged without spins";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "spin model requires LAMMPS spins");
  }
}

// Five atoms on the x axis around local atom 0; the caller's row names them
// with a self entry, a flagged word and an index equal to nall.
class DeviceFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's workspace has slot stride 64, and an active capacity of 8 that the ilist test
    // relies on.
    protocol_ = cuda_backend::load_host_model_parameters(published_model("CuMo")).protocol;  // cutoffs 5, 5
    workspace_ = std::make_unique<DeviceWorkspace>(
        cuda_backend::make_external_neighbor_workspace_plan(protocol_, 64, 8, false, false));
    // x: 0, exactly at the cutoff, just beyond, inside (flagged), not named.
    positions_ = std::make_unique<DeviceArray<double>>(std::vector<double>{0, 0, 0, 5.0, 0, 0, 5.25, 0, 0, 3, 0, 0,
                                                                           2, 0, 0});
    // Row entries: 0 is self, 1 lies exactly at the cutoff, 2 lies 0.25 beyond it, 3 is inside and
    // carries bit 30, and 5 equals nall; atom 4 is never named.
    row_ = std::make_unique<DeviceArray<std::int32_t>>(
        std::vector<std::int32_t>{0, 1, 2, 3 | (1 << 30), 5});
    ilist_ = std::make_unique<DeviceArray<std::int32_t>>(std::vector<std::int32_t>{0});
    // numneigh holds all five entries of that row.
    numneigh_ = std::make_unique<DeviceArray<std::int32_t>>(std::vector<std::int32_t>{5});
    types_ = std::make_unique<DeviceArray<std::int32_t>>(std::vector<std::int32_t>{0, 1, 0, 1, 0});
    input_.nlocal = 1;
    input_.nall = 5;
    input_.inum = 1;
    input_.max_neighbors = 5;
    input_.neighbor_rows = 1;
    input_.numneigh_length = 1;
    input_.ilist = ilist_->get();
    input_.numneigh = numneigh_->get();
    input_.neighbors = row_->get();
    // With a single row of five words, atom stride 5 and slot stride 1 describe one contiguous
    // row.
    input_.neighbor_atom_stride = 5;
    input_.neighbor_slot_stride = 1;
    input_.types = types_->get();
    input_.positions = positions_->get();
    // Atom stride 3 and component stride 1 describe atom-major xyz, matching positions_.
    input_.position_atom_stride = 3;
    input_.position_component_stride = 1;
  }

  // Reads atom 0's radial count, then slot j at j × 64, since the lists are slot-major with the
  // workspace capacity as stride; a count of zero reads nothing.
  std::vector<std::int32_t> radial_row() const {
    const auto view = workspace_->view();
    const int count = read_device(view.nn_radial, 1)[0];
    std::vector<std::int32_t> row;
    const auto list = read_device(view.nl_radial_slot_major, static_cast<std::size_t>(count) * 64);
    for (int j = 0; j < count; ++j) row.push_back(list[static_cast<std::size_t>(j) * 64]);
    return row;
  }
  std::vector<std::int32_t> angular_row() const {
    const auto view = workspace_->view();
    const int count = read_device(view.nn_angular, 1)[0];
    std::vector<std::int32_t> row;
    const auto list = read_device(view.nl_angular_slot_major, static_cast<std::size_t>(count) * 64);
    for (int j = 0; j < count; ++j) row.push_back(list[static_cast<std::size_t>(j) * 64]);
    return row;
  }

  ModelProtocol protocol_;
  std::unique_ptr<DeviceWorkspace> workspace_;
  std::unique_ptr<DeviceArray<double>> positions_;
  std::unique_ptr<DeviceArray<std::int32_t>> row_, ilist_, numneigh_, types_;
  QvlLammpsDeviceNeighborInput input_{};
};

TEST_F(DeviceFilter, KeepsNeighboursUpToTheCutoffInSlotOrder) {
  cuda_backend::stage_lammps_device_neighbors_on_device(input_, protocol_, *workspace_, false);
  // Self (0), atom 2 at 5.25 and out-of-range index 5 are dropped without validation; atom 1 at
  // exactly 5.0 is kept, so the cutoff is inclusive, and 3 keeps its plain index.
  EXPECT_EQ(radial_row(), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(angular_row(), (std::vector<std::int32_t>{1, 3}));
}

TEST_F(DeviceFilter, IndexEqualToNallIsReportedWhenValidating) {
  try {
    // With validation on, index 5 (equal to nall) raises std::invalid_argument whose message also
    // reports the protocol's list sizes and cutoffs.
    cuda_backend::stage_lammps_device_neighbors_on_device(input_, protocol_, *workspace_, true);
    ADD_FAILURE() << "no fault reported";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "invalid device LAMMPS neighbor input: neighbor index out of range max_radial=2 max_angular=2 "
                 "capacity_radial=108 capacity_angular=108 cutoff_radial=5.000000 cutoff_angular=5.000000");
  }
}

TEST_F(DeviceFilter, ZblOuterCutoffWidensOnlyTheRadialList) {
  ModelProtocol zbl = protocol_;
  // A ZBL outer cutoff of 5.5 takes in atom 2 at 5.25 for the radial list only.
  zbl.zbl_outer_cutoff = 5.5;
  cuda_backend::stage_lammps_device_neighbors_on_device(input_, zbl, *workspace_, false);
  EXPECT_EQ(radial_row(), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(angular_row(), (std::vector<std::int32_t>{1, 3}));
}

TEST_F(DeviceFilter, ModelsWithoutAngularChannelsWriteNoAngularCounts) {
  ModelProtocol radial_only = protocol_;
  radial_only.body_channels = cuda_backend::BodyChannelConfig{};
  const auto view = workspace_->view();
  // The sentinel 77 shows that a model without angular channels leaves nn_angular untouched.
  ASSERT_EQ(cudaMemcpy(view.nn_angular, std::vector<std::int32_t>{77}.data(), sizeof(std::int32_t),
                       cudaMemcpyHostToDevice),
            cudaSuccess);
  cuda_backend::stage_lammps_device_neighbors_on_device(input_, radial_only, *workspace_, false);
  EXPECT_EQ(radial_row(), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(read_device(view.nn_angular, 1)[0], 77);
}

TEST_F(DeviceFilter, PositionsInStructureOfArraysWithTheCapacityStrideAreUsedInPlace) {
  std::vector<double> soa(3 * 64, 0.0);
  const double xs[5] = {0, 5.0, 5.25, 3, 2};
  // Only the x components are set, laid out at soa[a]; the y and z planes stay zero.
  for (int a = 0; a < 5; ++a) soa[a] = xs[a];
  DeviceArray<double> in_place(soa);
  input_.positions = in_place.get();
  input_.position_atom_stride = 1;
  // Component stride 64 equals the workspace capacity, so staging uses the caller's buffer as
  // positions_soa3 directly.
  input_.position_component_stride = 64;
  cuda_backend::stage_lammps_device_neighbors_on_device(input_, protocol_, *workspace_, false);
  EXPECT_EQ(workspace_->view().positions_soa3, in_place.get());
  EXPECT_EQ(radial_row(), (std::vector<std::int32_t>{1, 3}));
  // Stride 65 no longer matches the capacity, so the positions are copied instead of used in
  // place.
  input_.position_component_stride = 65;
  DeviceArray<double> wider(std::vector<double>(3 * 65, 0.0));
  input_.positions = wider.get();
  cuda_backend::stage_lammps_device_neighbors_on_device(input_, protocol_, *workspace_, false);
  EXPECT_NE(workspace_->view().positions_soa3, wider.get());
  // Clears what the in-place staging set on the shared workspace before the local device arrays
  // are freed.
  workspace_->reset_runtime_overrides();
}

// An ilist longer than the workspace's active capacity (8) is read back and
// its faults named: a local atom named twice, entries outside the local
// atoms; only an ilist without them is a matter of capacity.
TEST_F(DeviceFilter, AnIlistLongerThanTheActiveCapacityNamesItsFaults) {
  struct Case {
    const char* label;
    int nlocal;
    std::vector<std::int32_t> ilist;
    // true expects std::invalid_argument, false expects std::runtime_error.
    bool argument;  // std::invalid_argument, else std::runtime_error
    const char* message;
  };
  const Case cases[] = {
      {"local atom 0 nine times", 1, std::vector<std::int32_t>(9, 0), true,
       "invalid device LAMMPS neighbor input: atom 0 named more than once in ilist;"},
      {"ghost atoms in ilist", 1, {0, 1, 2, 3, 4, 5, 6, 7, 8}, true,
       "invalid device LAMMPS neighbor input: active atom index out of range"},
      {"both, the smallest repeated atom named", 3, {2, 2, 1, 1, 0, 3, 4, 4, 4}, true,
       "invalid device LAMMPS neighbor input: active atom index out of range atom 1 named more than once in ilist;"},
      {"nine distinct local atoms", 9, {8, 7, 6, 5, 4, 3, 2, 1, 0}, false,
       "device LAMMPS input exceeds active atom capacity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeviceArray<std::int32_t> ilist(c.ilist);
    input_.ilist = ilist.get();
    input_.inum = static_cast<std::int32_t>(c.ilist.size());
    input_.nlocal = c.nlocal;
    // nall 9 keeps every entry below nall, so entries at or above nlocal are ghosts rather than
    // out-of-range indices.
    input_.nall = 9;
    // Both validate settings must throw the same type and message, so these checks run whether or
    // not validation is asked for.
    for (bool validate : {false, true}) {
      try {
        cuda_backend::stage_lammps_device_neighbors_on_device(input_, protocol_, *workspace_, validate);
        ADD_FAILURE() << "staged";
      } catch (const std::invalid_argument& error) {
        EXPECT_TRUE(c.argument);
        EXPECT_STREQ(error.what(), c.message);
      } catch (const std::runtime_error& error) {
        EXPECT_FALSE(c.argument);
        EXPECT_STREQ(error.what(), c.message);
      }
    }
  }
}

// The host-list staging names a repeated entry before it compares inum with
// the workspace's active capacity (2 here).
TEST(LammpsHostRowStaging, ARepeatedEntryIsNamedBeforeTheActiveCapacity) {
  const ModelProtocol protocol = cuda_backend::load_host_model_parameters(published_model("CuMo")).protocol;
  // inum 3 is larger than the workspace's active capacity of 2, yet the repeated atom 1 at entries
  // 0 and 2 has to be reported first, as std::invalid_argument.
  std::vector<std::int32_t> ilist{1, 0, 1}, numneigh{1, 1}, types{1, 1}, type_map{-1, 0};
  std::vector<std::int32_t> row0{1}, row1{0};
  std::vector<std::int32_t*> firstneigh{row0.data(), row1.data()};
  std::vector<std::array<double, 3>> x{{0, 0, 0}, {2.5, 0, 0}};
  std::vector<double*> x_rows{x[0].data(), x[1].data()};
  QvlLammpsNeighborInput input{2, 3, ilist.data(), numneigh.data(), firstneigh.data(), types.data(),
                               type_map.data(), x_rows.data(), nullptr};
  DeviceWorkspace workspace(cuda_backend::make_external_neighbor_workspace_plan(protocol, 2, 2, false, false));
  try {
    cuda_backend::stage_lammps_external_neighbors_on_device(input, protocol, workspace);
    ADD_FAILURE() << "staged";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "LAMMPS ilist names atom 1 twice (entries 0 and 2)");
  }
  // With the repeat gone and inum 2 equal to the capacity, staging must succeed; spins are null
  // because this model needs none.
  ilist = {1, 0};
  input.inum = 2;
  EXPECT_NO_THROW(cuda_backend::stage_lammps_external_neighbors_on_device(input, protocol, workspace));
}

}  // namespace
}  // namespace quorvel::lammps_test
