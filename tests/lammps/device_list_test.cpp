// qvl_find_force_lammps_device_neighbors: a periodic crystal handed over as
// a device-resident LAMMPS subdomain (local rows with skin, ghost copies).
// Ghost forces folded onto their owners (LAMMPS's reverse communication)
// must give the batch path's forces, the totals its energy and virial, and
// the forces those of the host-list path. Also: caller layouts (strides,
// in-place positions, type map), the cutoff filter and its fault report,
// lowered capacities, the record checks, the workspace cache, cancellation,
// a spin model on both LAMMPS paths, and the pair profiling line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/lammps_evaluation.h"
#include "lammps_test_support.h"
#include "model_writer.h"
#include "model_file/model_test_support.h"
#include "support/synthetic_model.h"

namespace quorvel::lammps_test {
namespace {

// The device path accumulates the same single-precision pair terms in
// another order (pushed into neighbours); per-atom virials go through the
// single-precision sink.
constexpr double kForceAgreement = 2e-5;
constexpr double kEnergyAgreement = 2e-6;
constexpr double kVirialAgreement = 2e-5;
constexpr double kSinkAgreement = 2e-4;
constexpr double kRowCutoff = 5.5;  // CuMo cutoff 5 plus skin

std::size_t live_allocations() {
  using cpu_device::testing::Allocator;
  return cpu_device::testing::live_allocations(Allocator::ordinary) +
         cpu_device::testing::live_allocations(Allocator::stream_ordered);
}

struct DeviceLayout {
  const char* name;
  bool type_map;           // LAMMPS types through a map, else model types
  bool soa_positions;      // positions SoA with the given component stride, else AoS
  int position_stride;     // component stride of SoA positions
  bool slot_major_table;   // neighbour (atom, slot) at atom + slot * rows, else atom * max + slot
  int extra_atoms = 0;     // far-away atoms appended to nall (named by no row)
};

// Device copies of a scene in a chosen layout, and the device outputs.
class DeviceCall {
 public:
  DeviceCall(const LammpsScene& scene, const DeviceLayout& layout, bool per_atom_virial = true) : scene_(scene) {
    nall_ = scene.total() + layout.extra_atoms;
    int longest = 0;
    for (int i = 0; i < scene.nlocal; ++i) longest = std::max<int>(longest, static_cast<int>(scene.rows[i].size()));
    max_neighbors_ = longest;
    std::vector<std::int32_t> ilist, numneigh(nall_, 0), table;
    for (int i = 0; i < scene.nlocal; ++i) {
      ilist.push_back(i);
      numneigh[i] = static_cast<std::int32_t>(scene.rows[i].size());
    }
    table.assign(static_cast<std::size_t>(nall_) * longest, 0);
    for (int i = 0; i < scene.nlocal; ++i) {
      for (std::size_t k = 0; k < scene.rows[i].size(); ++k) {
        std::int32_t word = scene.rows[i][k];
        if (k % 4 == 1) word |= static_cast<std::int32_t>(1u << 30);
        if (k % 7 == 3) word |= static_cast<std::int32_t>(3u << 30);
        const std::size_t at = layout.slot_major_table ? i + k * static_cast<std::size_t>(nall_)
                                                       : static_cast<std::size_t>(i) * longest + k;
        table[at] = word;
      }
    }
    std::vector<std::int32_t> types(nall_, layout.type_map ? 1 : 0);
    for (int a = 0; a < scene.total(); ++a) types[a] = scene.model_types[a] + (layout.type_map ? 1 : 0);
    std::vector<double> positions;
    if (layout.soa_positions) {
      positions.assign(3 * static_cast<std::size_t>(layout.position_stride), 0.0);
      for (int a = 0; a < scene.total(); ++a) {
        for (int c = 0; c < 3; ++c) {
          positions[c * static_cast<std::size_t>(layout.position_stride) + a] = scene.positions[3 * a + c];
        }
      }
      for (int a = scene.total(); a < nall_; ++a) positions[a] = 1000.0 + a;
    } else {
      positions.assign(3 * static_cast<std::size_t>(nall_), 0.0);
      std::copy(scene.positions.begin(), scene.positions.end(), positions.begin());
      for (int a = scene.total(); a < nall_; ++a) positions[3 * a] = 1000.0 + a;
    }
    ilist_ = std::make_unique<DeviceArray<std::int32_t>>(ilist);
    numneigh_ = std::make_unique<DeviceArray<std::int32_t>>(numneigh);
    table_ = std::make_unique<DeviceArray<std::int32_t>>(table.empty() ? std::vector<std::int32_t>{0} : table);
    types_ = std::make_unique<DeviceArray<std::int32_t>>(types);
    map_ = std::make_unique<DeviceArray<std::int32_t>>(std::vector<std::int32_t>{-1, 0, 1});
    positions_ = std::make_unique<DeviceArray<double>>(positions);

    input.nlocal = scene.nlocal;
    input.nall = nall_;
    input.inum = scene.nlocal;
    input.max_neighbors = longest;
    input.neighbor_rows = nall_;
    input.numneigh_length = nall_;
    input.ilist = ilist_->get();
    input.numneigh = numneigh_->get();
    input.neighbors = table_->get();
    input.neighbor_atom_stride = layout.slot_major_table ? 1 : longest;
    input.neighbor_slot_stride = layout.slot_major_table ? nall_ : 1;
    input.types = types_->get();
    if (layout.type_map) {
      input.type_map = map_->get();
      input.type_map_length = 3;
    }
    input.positions = positions_->get();
    input.position_atom_stride = layout.soa_positions ? 1 : 3;
    input.position_component_stride = layout.soa_positions ? layout.position_stride : 1;

    energy_ = std::make_unique<DeviceArray<double>>(1, -999.0);
    virial_ = std::make_unique<DeviceArray<double>>(6, -999.0);
    per_atom_energy_ = std::make_unique<DeviceArray<double>>(scene.nlocal, -999.0);
    forces_ = std::make_unique<DeviceArray<double>>(3 * static_cast<std::size_t>(nall_), -999.0);
    result.energy = energy_->get();
    result.virial = virial_->get();
    result.per_atom_energy = per_atom_energy_->get();
    result.forces = forces_->get();
    result.forces_atom_stride = 3;
    result.forces_component_stride = 1;
    if (per_atom_virial) {
      per_atom_virial_ = std::make_unique<DeviceArray<double>>(9 * static_cast<std::size_t>(nall_), -999.0);
      result.per_atom_virial = per_atom_virial_->get();
      result.per_atom_virial_atom_stride = 9;
      result.per_atom_virial_component_stride = 1;
    }
  }

  int run(QvlModel* model) { return qvl_find_force_lammps_device_neighbors(model, &input, &result); }

  double energy() const { return energy_->read()[0]; }
  std::vector<double> virial() const { return virial_->read(); }
  std::vector<double> per_atom_energy() const { return per_atom_energy_->read(); }
  // Forces of the scene's atoms folded onto their owners.
  std::vector<double> folded_forces() const {
    std::vector<double> all = forces_->read();
    all.resize(3 * static_cast<std::size_t>(scene_.total()));
    return fold_onto_owners(scene_, all, 3);
  }
  std::vector<double> raw_forces() const { return forces_->read(); }
  std::vector<double> folded_virial_rows() const {
    std::vector<double> all = per_atom_virial_->read();
    all.resize(9 * static_cast<std::size_t>(scene_.total()));
    return fold_onto_owners(scene_, all, 9);
  }
  DeviceArray<std::int32_t>& ilist() { return *ilist_; }
  DeviceArray<std::int32_t>& numneigh() { return *numneigh_; }
  DeviceArray<std::int32_t>& types() { return *types_; }
  DeviceArray<std::int32_t>& table() { return *table_; }
  DeviceArray<std::int32_t>& type_map() { return *map_; }
  DeviceArray<double>& positions() { return *positions_; }

  QvlLammpsDeviceNeighborInput input{};
  QvlLammpsDeviceNeighborResult result{};

 private:
  const LammpsScene& scene_;
  int nall_ = 0;
  int max_neighbors_ = 0;
  std::unique_ptr<DeviceArray<std::int32_t>> ilist_, numneigh_, table_, types_, map_;
  std::unique_ptr<DeviceArray<double>> positions_, energy_, virial_, per_atom_energy_, forces_, per_atom_virial_;
};

// Largest number of neighbours within `cutoff` among the first `slots`
// entries of the local rows.
int largest_in_cutoff(const LammpsScene& scene, std::size_t slots, double cutoff) {
  int largest = 0;
  for (int i = 0; i < scene.nlocal; ++i) {
    int count = 0;
    for (std::size_t k = 0; k < std::min(slots, scene.rows[i].size()); ++k) {
      const int j = scene.rows[i][k];
      double d2 = 0.0;
      for (int c = 0; c < 3; ++c) {
        const double d = scene.positions[3 * j + c] - scene.positions[3 * i + c];
        d2 += d * d;
      }
      if (d2 <= cutoff * cutoff) ++count;
    }
    largest = std::max(largest, count);
  }
  return largest;
}

std::vector<double> as_vector(const std::array<double, 6>& a) { return {a.begin(), a.end()}; }

class CuMoDeviceList : public ::testing::TestWithParam<DeviceLayout> {};

TEST_P(CuMoDeviceList, FoldedForcesAndTotalsMatchTheBatchAndHostPaths) {
  const DeviceLayout layout = GetParam();
  LoadedModel model(published_model("CuMo"));
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  const BatchResult batch = evaluate_batch(model.get(), crystal);
  const LammpsScene scene = local_rows_scene(crystal, kRowCutoff);
  DeviceCall call(scene, layout);
  // Two calls: the first rebuilds and validates, the second reuses the
  // workspace (and, where the layout allows, the caller's positions).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(call.run(model.get()), QVL_STATUS_OK) << qvl_last_error_message();
    EXPECT_NEAR(call.energy(), batch.energy, kEnergyAgreement * scene.nlocal);
    EXPECT_LT(largest_scaled_deviation(call.per_atom_energy(), batch.potentials), kEnergyAgreement);
    EXPECT_LT(largest_scaled_deviation(call.folded_forces(), batch.forces), kForceAgreement);
    EXPECT_LT(largest_scaled_deviation(call.virial(), as_vector(batch.lammps_virial())), kVirialAgreement);
    const int device_to_row_major[9] = {0, 4, 8, 1, 2, 5, 3, 6, 7};
    std::vector<double> batch_rows;
    for (int i = 0; i < scene.nlocal; ++i) {
      for (int m = 0; m < 9; ++m) batch_rows.push_back(batch.atom_virials_row_major[9 * i + device_to_row_major[m]]);
    }
    EXPECT_LT(largest_scaled_deviation(call.folded_virial_rows(), batch_rows), kSinkAgreement);
  }
  // The host-list path of the same crystal (ghost rows, no folding).
  const LammpsScene host_scene = ghost_rows_scene(crystal, kRowCutoff);
  HostLammpsInput host_input(host_scene);
  HostLammpsOutput host_out(host_scene.nlocal, 0);
  ASSERT_EQ(qvl_find_force_lammps_neighbors(model.get(), &host_input.record(), &host_out.record()), QVL_STATUS_OK);
  EXPECT_LT(largest_scaled_deviation(call.folded_forces(), host_out.flat_forces()), kForceAgreement);
  EXPECT_NEAR(call.energy(), host_out.energy, kEnergyAgreement * scene.nlocal);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CuMoDeviceList,
    ::testing::Values(DeviceLayout{"aos_positions_type_map_atom_major_rows", true, false, 0, false},
                      DeviceLayout{"soa_positions_in_place_model_types_slot_major_rows", false, true, 1500, true},
                      DeviceLayout{"soa_positions_wider_than_needed", true, true, 1501, false, 40}),
    [](const ::testing::TestParamInfo<DeviceLayout>& info) { return std::string(info.param.name); });

TEST(LammpsDeviceList, ZblModelFoldedForcesMatchTheBatchPath) {
  LoadedModel model(published_model("CuO-zbl"));
  qt::CrystalSpec spec;
  spec.lattice = qt::CrystalLattice::rocksalt;
  spec.lattice_constant = 4.2;
  spec.sublattice_types = {0, 1};
  spec.jitter = 0.08;
  spec.seed = 31;
  const qt::ReferenceStructure crystal = qt::make_crystal(spec);
  const BatchResult batch = evaluate_batch(model.get(), crystal);
  const LammpsScene scene = local_rows_scene(crystal, 7.0);
  DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
  ASSERT_EQ(call.run(model.get()), QVL_STATUS_OK) << qvl_last_error_message();
  EXPECT_NEAR(call.energy(), batch.energy, kEnergyAgreement * scene.nlocal);
  EXPECT_LT(largest_scaled_deviation(call.folded_forces(), batch.forces), kForceAgreement);
  EXPECT_LT(largest_scaled_deviation(call.virial(), as_vector(batch.lammps_virial())), kVirialAgreement);
}

TEST(LammpsDeviceList, MoreActiveRowsThanAtomsNameTheEntriesOutsideTheLocalAtoms) {
  // inum 2000 with nall 16 and copied positions on a fresh model: atom
  // capacity 16 + 0 + 1024 = 1040, active capacity min(2000 + 31 + 1024,
  // 1040). Entries 0 .. 1999 repeat no atom; those beyond the 16 local atoms
  // are named rather than the capacity they exceed.
  LoadedModel model(published_model("CuMo"));
  const LammpsScene scene = local_rows_scene(b2_crystal({2, 2, 2}, 3.0, 3), kRowCutoff);
  DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
  std::vector<std::int32_t> entries(2000);
  for (int k = 0; k < 2000; ++k) entries[k] = k;
  DeviceArray<std::int32_t> ilist(entries);
  call.input.ilist = ilist.get();
  call.input.inum = 2000;
  call.input.nall = 16;
  EXPECT_EQ(call.run(model.get()), QVL_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(qvl_last_error_message(), "invalid device LAMMPS neighbor input: active atom index out of range");
}

TEST(LammpsDeviceList, RecordChecksReportTheirMessages) {
  LoadedModel model(published_model("CuMo"));
  const LammpsScene scene = local_rows_scene(b2_crystal({2, 2, 2}, 3.0, 3), kRowCutoff);
  struct Case {
    const char* message;
    void (*spoil)(QvlLammpsDeviceNeighborInput&, QvlLammpsDeviceNeighborResult&);
  };
  // The record's required fields: one message naming the field and its rule.
#define QVL_GROUP_A(rule) "invalid device LAMMPS neighbor input or force output: " rule
  const Case cases[] = {
      {QVL_GROUP_A("nlocal must be >= 0"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.nlocal = -1; }},
      {QVL_GROUP_A("nall must be >= nlocal"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.nall = i.nlocal - 1; }},
      {QVL_GROUP_A("inum must be > 0"), [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.inum = 0; }},
      {QVL_GROUP_A("max_neighbors must be >= 0"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.max_neighbors = -1; }},
      {QVL_GROUP_A("neighbor_rows must be > 0"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.neighbor_rows = 0; }},
      {QVL_GROUP_A("numneigh_length must be > 0"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.numneigh_length = 0; }},
      {QVL_GROUP_A("ilist is null"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.ilist = nullptr; }},
      {QVL_GROUP_A("numneigh is null"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.numneigh = nullptr; }},
      {QVL_GROUP_A("neighbors is null"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.neighbors = nullptr; }},
      {QVL_GROUP_A("neighbor_atom_stride must be > 0"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.neighbor_atom_stride = 0; }},
      {QVL_GROUP_A("neighbor_slot_stride must be > 0"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.neighbor_slot_stride = 0; }},
      {QVL_GROUP_A("types is null"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.types = nullptr; }},
      {QVL_GROUP_A("positions is null"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.positions = nullptr; }},
      {QVL_GROUP_A("position_atom_stride must be > 0"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.position_atom_stride = 0; }},
      {QVL_GROUP_A("position_component_stride must be > 0"),
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.position_component_stride = 0; }},
      {QVL_GROUP_A("result forces is null"),
       [](QvlLammpsDeviceNeighborInput&, QvlLammpsDeviceNeighborResult& r) { r.forces = nullptr; }},
      {QVL_GROUP_A("result forces_atom_stride must be > 0"),
       [](QvlLammpsDeviceNeighborInput&, QvlLammpsDeviceNeighborResult& r) { r.forces_atom_stride = 0; }},
      {QVL_GROUP_A("result forces_component_stride must be > 0"),
       [](QvlLammpsDeviceNeighborInput&, QvlLammpsDeviceNeighborResult& r) { r.forces_component_stride = 0; }},
#undef QVL_GROUP_A
      {"device LAMMPS totals require both energy and virial pointers",
       [](QvlLammpsDeviceNeighborInput&, QvlLammpsDeviceNeighborResult& r) { r.virial = nullptr; }},
      {"invalid device LAMMPS per-atom virial layout",
       [](QvlLammpsDeviceNeighborInput&, QvlLammpsDeviceNeighborResult& r) { r.per_atom_virial_atom_stride = 0; }},
      {"invalid device LAMMPS type map layout",
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) {
         i.type_map = nullptr;
         i.type_map_length = 5;
       }},
      {"invalid device LAMMPS type map layout",
       [](QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult&) { i.type_map_length = 0; }},
      {"invalid device LAMMPS mforce layout",
       [](QvlLammpsDeviceNeighborInput&, QvlLammpsDeviceNeighborResult& r) {
         r.mforces = r.forces;
         r.mforces_atom_stride = 0;
       }},
      {"invalid device spin-transfer layout",
       [](QvlLammpsDeviceNeighborInput&, QvlLammpsDeviceNeighborResult& r) {
         r.spin_transfer = r.forces;
         r.spin_transfer_atom_stride = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
    c.spoil(call.input, call.result);
    EXPECT_EQ(call.run(model.get()), QVL_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(qvl_last_error_message(), c.message);
  }
}

TEST(LammpsDeviceList, ModelsAndOutputsOutsideThePathAreRefused) {
  const LammpsScene scene = local_rows_scene(b2_crystal({2, 2, 2}, 3.0, 3), kRowCutoff);
  LoadedModel model(published_model("CuMo"));
  {
    DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
    call.result.spin_transfer = call.result.forces;
    call.result.spin_transfer_atom_stride = 9;
    call.result.spin_transfer_component_stride = 1;
    EXPECT_EQ(call.run(model.get()), QVL_STATUS_UNSUPPORTED);
    EXPECT_STREQ(qvl_last_error_message(),
                 "QvlLammpsDeviceNeighborResult.spin_transfer is given; only spin models write spin transfer");
  }
  {
    DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
    DeviceArray<double> mforces(3 * static_cast<std::size_t>(scene.total()), -999.0);
    call.result.mforces = mforces.get();
    call.result.mforces_atom_stride = 3;
    call.result.mforces_component_stride = 1;
    EXPECT_EQ(call.run(model.get()), QVL_STATUS_RUNTIME_ERROR);
    EXPECT_STREQ(qvl_last_error_message(), "workspace missing mforce output");
    EXPECT_EQ(call.raw_forces()[0], -999.0);
  }
  const std::string tail = "cutoff 5 4 100 100\nn_max 1 1\nbasis_size 2 2\nl_max 4 2 0\nANN 2 0\n";
  LoadedModel charge(qt::write_temporary_file("lammps_device_charge.txt",
                                              qt::numbered_model("nep4_charge1 2 H O\n" + tail)));
  DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
  EXPECT_EQ(call.run(charge.get()), QVL_STATUS_UNSUPPORTED);
  EXPECT_STREQ(qvl_last_error_message(),
               "the CUDA engine does not evaluate this model: charge models are evaluated by qvl_find_charge_batch only");
}

TEST(LammpsDeviceList, FaultsOfValidatingCallsAreReportedTogether) {
  const LammpsScene scene = local_rows_scene(b2_crystal({2, 2, 2}, 3.0, 3), kRowCutoff);
  {
    // Fresh model: the first call validates. An unmapped type and a row
    // longer than max_neighbors (which lowers both capacities to it).
    LoadedModel model(published_model("CuMo"));
    DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
    call.type_map().write({-1, 0, -1});
    call.input.max_neighbors = 20;
    EXPECT_EQ(call.run(model.get()), QVL_STATUS_INVALID_ARGUMENT);
    const std::string in_cutoff = std::to_string(largest_in_cutoff(scene, 20, 5.0));
    EXPECT_EQ(qvl_last_error_message(),
              "invalid device LAMMPS neighbor input: unmapped type input row count out of range max_radial=" + in_cutoff +
                  " max_angular=" + in_cutoff +
                  " capacity_radial=20 capacity_angular=20 cutoff_radial=5.000000 cutoff_angular=5.000000");
    // Same sizes again: no rebuild, no validation, faults pass silently.
    EXPECT_EQ(call.run(model.get()), QVL_STATUS_OK);
  }
  {
    // A map entry beyond the model's types counts as unmapped (type 0).
    LoadedModel model(published_model("CuMo"));
    DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
    call.type_map().write({-1, 0, 2});
    EXPECT_EQ(call.run(model.get()), QVL_STATUS_INVALID_ARGUMENT);
    const std::string report = qvl_last_error_message();
    EXPECT_EQ(report.rfind("invalid device LAMMPS neighbor input: unmapped type max_radial=", 0), 0u)
        << report;
  }
  {
    // A model whose lists hold fewer neighbours than a row has in the
    // cutoff; max_neighbors above the capacity validates every call.
    qt::SyntheticModelSpec spec;
    spec.elements = {"Cu", "Mo"};
    spec.cutoff_radial = 5.0;
    spec.cutoff_angular = 4.0;
    spec.max_neighbors_radial = 20;   // capacity 25
    spec.max_neighbors_angular = 16;  // capacity 20
    LoadedModel model(qt::write_synthetic_model(spec, "lammps_small_lists"));
    DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
    call.input.max_neighbors = 100;
    EXPECT_EQ(call.run(model.get()), QVL_STATUS_INVALID_ARGUMENT);
    // The true in-cutoff counts are reported, beyond the capacities.
    const int radial = largest_in_cutoff(scene, 1000, 5.0);
    const int angular = largest_in_cutoff(scene, 1000, 4.0);
    ASSERT_GT(radial, 25);
    ASSERT_LE(angular, 20);
    EXPECT_EQ(qvl_last_error_message(),
              "invalid device LAMMPS neighbor input: radial neighbor count exceeds workspace capacity max_radial=" +
                  std::to_string(radial) + " max_angular=" + std::to_string(angular) +
                  " capacity_radial=25 capacity_angular=20 cutoff_radial=5.000000 cutoff_angular=4.000000");
    EXPECT_EQ(call.run(model.get()), QVL_STATUS_INVALID_ARGUMENT);
  }
}

TEST(LammpsDeviceList, AtomsLeftOutOfIlistKeepNoCountsOfAnEarlierCall) {
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  const LammpsScene scene = local_rows_scene(crystal, kRowCutoff);
  const DeviceLayout layout{"aos", true, false, 0, false};
  LoadedModel model(published_model("CuMo"));
  DeviceCall call(scene, layout);
  ASSERT_EQ(call.run(model.get()), QVL_STATUS_OK);
  const double full_row_energy = call.per_atom_energy()[0];
  // Atom 0 leaves ilist: its descriptors now come from no neighbours.
  std::vector<std::int32_t> ilist;
  for (int i = 1; i < scene.nlocal; ++i) ilist.push_back(i);
  ilist.push_back(1);  // keep inum; a repeated row rewrites the same entries
  call.ilist().write(ilist);
  ASSERT_EQ(call.run(model.get()), QVL_STATUS_OK);
  const double left_out_energy = call.per_atom_energy()[0];

  LoadedModel fresh(published_model("CuMo"));
  DeviceCall isolated(scene, layout);
  std::vector<std::int32_t> counts(scene.total(), 0);
  for (int i = 1; i < scene.nlocal; ++i) counts[i] = static_cast<std::int32_t>(scene.rows[i].size());
  isolated.numneigh().write(counts);
  ASSERT_EQ(isolated.run(fresh.get()), QVL_STATUS_OK);
  EXPECT_DOUBLE_EQ(left_out_energy, isolated.per_atom_energy()[0]);
  EXPECT_GT(std::fabs(left_out_energy - full_row_energy), 1e-3);
}

TEST(LammpsDeviceList, SteadyStateCallsReuseTheWorkspaceAndDoNotWait) {
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  const LammpsScene scene = local_rows_scene(crystal, kRowCutoff);
  LoadedModel model(published_model("CuMo"));
  DeviceCall first(scene, DeviceLayout{"aos", true, false, 0, false, 600});
  ASSERT_EQ(first.run(model.get()), QVL_STATUS_OK);
  const double energy = first.energy();
  const std::size_t live = live_allocations();
  // More ghost atoms, still inside the margin of the first capacity
  // (nall + nall/64 + 1024): no new workspace, no synchronisation.
  DeviceCall second(scene, DeviceLayout{"aos", true, false, 0, false, 700});
  const std::size_t live_with_inputs = live_allocations();
  const std::uint64_t syncs = cpu_device::testing::synchronizations();
  ASSERT_EQ(second.run(model.get()), QVL_STATUS_OK);
  EXPECT_EQ(cpu_device::testing::synchronizations(), syncs);
  EXPECT_EQ(live_allocations(), live_with_inputs);
  EXPECT_EQ(second.energy(), energy);
  EXPECT_GT(live_with_inputs, live);
}

std::size_t live_bytes() {
  using cpu_device::testing::Allocator;
  return cpu_device::testing::live_bytes(Allocator::ordinary) +
         cpu_device::testing::live_bytes(Allocator::stream_ordered);
}

TEST(LammpsDeviceList, WorkspaceIsRebuiltForNewNeedsAndKeptWhenARebuildFails) {
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  const LammpsScene scene = local_rows_scene(crystal, kRowCutoff);
  LoadedModel model(published_model("CuMo"));
  DeviceCall without_rows(scene, DeviceLayout{"aos", true, false, 0, false}, false);
  ASSERT_EQ(without_rows.run(model.get()), QVL_STATUS_OK);
  const double energy = without_rows.energy();
  const std::size_t bytes = live_bytes();

  // Per-atom virials need the single-precision sink: a new workspace, whose
  // allocation fails here; the cache keeps the old one.
  DeviceCall with_rows(scene, DeviceLayout{"aos", true, false, 0, false}, true);
  const std::size_t bytes_with_inputs = live_bytes();
  cpu_device::testing::inject_failure("cudaMallocAsync", 1, cudaErrorMemoryAllocation);
  cpu_device::testing::inject_failure("cudaMalloc", 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(with_rows.run(model.get()), QVL_STATUS_RUNTIME_ERROR);
  EXPECT_FALSE(std::string(qvl_last_error_message()).empty());
  cpu_device::testing::clear_injected_failures();
  EXPECT_EQ(live_bytes(), bytes_with_inputs);
  ASSERT_EQ(without_rows.run(model.get()), QVL_STATUS_OK);
  EXPECT_EQ(without_rows.energy(), energy);
  EXPECT_EQ(live_bytes(), bytes_with_inputs);

  // Without the fault the rebuild goes through and replaces the workspace.
  ASSERT_EQ(with_rows.run(model.get()), QVL_STATUS_OK);
  EXPECT_GT(live_bytes(), bytes_with_inputs);
  EXPECT_NEAR(with_rows.energy(), energy, 1e-9 * std::fabs(energy));
  (void)bytes;
}

TEST(LammpsDeviceList, NoLocalAtomsGiveZeroTotals) {
  const LammpsScene scene = local_rows_scene(b2_crystal({2, 2, 2}, 3.0, 11), kRowCutoff);
  LoadedModel model(published_model("CuMo"));
  DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
  ASSERT_EQ(call.run(model.get()), QVL_STATUS_OK);
  // Same sizes, no rebuild and no validation: the rows (now of no local
  // atom) are skipped.
  call.input.nlocal = 0;
  ASSERT_EQ(call.run(model.get()), QVL_STATUS_OK) << qvl_last_error_message();
  EXPECT_EQ(call.energy(), 0.0);
  EXPECT_EQ(call.virial(), std::vector<double>(6, 0.0));
  for (double f : call.raw_forces()) ASSERT_EQ(f, 0.0);
}

// A spin model on both LAMMPS paths against the batch path of the same
// crystal: energies, forces, magnetic forces, virials and spin transfer. On
// the host path the ghosts near the local atoms have rows, so the local
// atoms' values are complete; on the device path only local atoms have rows
// and what the ghosts receive (forces, magnetic forces, per-atom virials,
// spin transfer) is folded onto their owners. Spin transfer is summed in
// single precision by atomic additions.
TEST(LammpsSpinModels, BothPathsMatchTheBatchPath) {
  constexpr double kTransferAgreement = 1e-4;
  LoadedModel model(qt::write_nep_model(
      "lammps_spin", "--variant nep4_spin --types Fe Co --n-max 2 2 --basis-size 3 3 --l-max 2 --neurons 4 "
                     "--cutoff 4.5 4.0 --max-neighbors 100 60 --spin-cutoff 4.0 --spin-compress 2 "
                     "--spin-basis-size 3 --spin-l-max 2 --spin-chiral 1 --seed 9"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  constexpr double kSpinRowCutoff = 5.0;  // cutoff 4.5 plus skin
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 2.9, 5, 0.12);
  const int n = static_cast<int>(crystal.atom_count());
  // Spins of random direction and length; LAMMPS hands over a unit
  // direction and the length.
  qt::TestRandom random(17);
  std::vector<double> spins;
  std::vector<std::array<double, 4>> lammps_spins;
  for (int i = 0; i < n; ++i) {
    std::array<double, 3> v{};
    double norm = 0.0;
    do {
      for (double& c : v) c = random.uniform(-1.0, 1.0);
      norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    } while (norm < 0.2 || norm > 1.0);
    const double length = random.uniform(0.5, 1.5);
    for (double c : v) spins.push_back(c * length / norm);
    lammps_spins.push_back({v[0] / norm, v[1] / norm, v[2] / norm, length});
  }
  const BatchResult batch = evaluate_batch(model.get(), crystal, &spins);
  const int device_to_row_major[9] = {0, 4, 8, 1, 2, 5, 3, 6, 7};
  std::vector<double> batch_rows;
  for (int i = 0; i < n; ++i) {
    for (int m = 0; m < 9; ++m) batch_rows.push_back(batch.atom_virials_row_major[9 * i + device_to_row_major[m]]);
  }
  double largest_mforce = 0.0, largest_transfer = 0.0;
  for (double v : batch.mforces) largest_mforce = std::max(largest_mforce, std::fabs(v));
  for (double v : batch.spin_transfer) largest_transfer = std::max(largest_transfer, std::fabs(v));
  ASSERT_GT(largest_mforce, 0.05);
  ASSERT_GT(largest_transfer, 0.05);

  {
    SCOPED_TRACE("host lists");
    const LammpsScene scene = ghost_rows_scene(crystal, kSpinRowCutoff);
    HostLammpsInput input(scene);
    std::vector<double*> spin_rows;
    for (int a = 0; a < scene.total(); ++a) spin_rows.push_back(lammps_spins[scene.owner[a]].data());
    input.record().spins = spin_rows.data();
    HostLammpsOutput out(n, scene.total());
    std::vector<std::array<double, 3>> mforces(n, {-999.0, -999.0, -999.0});
    std::vector<std::array<double, 9>> transfer(scene.total());
    std::vector<double*> mforce_rows, transfer_rows;
    for (auto& row : mforces) mforce_rows.push_back(row.data());
    for (auto& row : transfer) {
      row.fill(-999.0);
      transfer_rows.push_back(row.data());
    }
    out.record().mforces = mforce_rows.data();
    out.record().spin_transfer = transfer_rows.data();
    ASSERT_EQ(qvl_find_force_lammps_neighbors(model.get(), &input.record(), &out.record()), QVL_STATUS_OK)
        << qvl_last_error_message();
    EXPECT_NEAR(out.energy, batch.energy, kEnergyAgreement * n);
    EXPECT_LT(largest_scaled_deviation(out.per_atom_energy, batch.potentials), kEnergyAgreement);
    EXPECT_LT(largest_scaled_deviation(out.flat_forces(), batch.forces), kForceAgreement);
    EXPECT_LT(largest_scaled_deviation(std::vector<double>(out.virial.begin(), out.virial.end()),
                                       as_vector(batch.lammps_virial())),
              kVirialAgreement);
    std::vector<double> local_virials, local_mforces, local_transfer;
    for (int i = 0; i < n; ++i) {
      local_virials.insert(local_virials.end(), out.per_atom_virial[i].begin(), out.per_atom_virial[i].end());
      local_mforces.insert(local_mforces.end(), mforces[i].begin(), mforces[i].end());
      local_transfer.insert(local_transfer.end(), transfer[i].begin(), transfer[i].end());
    }
    EXPECT_LT(largest_scaled_deviation(local_virials, batch_rows), kVirialAgreement);
    EXPECT_LT(largest_scaled_deviation(local_mforces, batch.mforces), kForceAgreement);
    EXPECT_LT(largest_scaled_deviation(local_transfer, batch.spin_transfer), kTransferAgreement);
  }

  {
    SCOPED_TRACE("device lists");
    const LammpsScene scene = local_rows_scene(crystal, kSpinRowCutoff);
    DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
    // Spins with a padded atom stride; outputs with strides of their own.
    std::vector<double> device_spins(5 * static_cast<std::size_t>(scene.total()), 0.0);
    for (int a = 0; a < scene.total(); ++a) {
      for (int c = 0; c < 4; ++c) device_spins[5 * a + c] = lammps_spins[scene.owner[a]][c];
    }
    DeviceArray<double> spins_on_device(device_spins);
    DeviceArray<double> mforces(3 * static_cast<std::size_t>(scene.total()), -999.0);
    DeviceArray<double> transfer(9 * static_cast<std::size_t>(scene.total()), -999.0);
    call.input.spins = spins_on_device.get();
    call.input.spin_atom_stride = 5;
    call.input.spin_component_stride = 1;
    call.result.mforces = mforces.get();
    call.result.mforces_atom_stride = 1;
    call.result.mforces_component_stride = scene.total();
    // A first call without spin transfer; the second, which asks for it,
    // must rebuild the cached workspace to get the array.
    ASSERT_EQ(call.run(model.get()), QVL_STATUS_OK) << qvl_last_error_message();
    const std::vector<double> forces_without_transfer = call.folded_forces();
    call.result.spin_transfer = transfer.get();
    call.result.spin_transfer_atom_stride = 9;
    call.result.spin_transfer_component_stride = 1;
    ASSERT_EQ(call.run(model.get()), QVL_STATUS_OK) << qvl_last_error_message();
    EXPECT_LT(largest_scaled_deviation(forces_without_transfer, call.folded_forces()), kForceAgreement);
    EXPECT_NEAR(call.energy(), batch.energy, kEnergyAgreement * n);
    EXPECT_LT(largest_scaled_deviation(call.per_atom_energy(), batch.potentials), kEnergyAgreement);
    EXPECT_LT(largest_scaled_deviation(call.folded_forces(), batch.forces), kForceAgreement);
    EXPECT_LT(largest_scaled_deviation(call.virial(), as_vector(batch.lammps_virial())), kVirialAgreement);
    EXPECT_LT(largest_scaled_deviation(call.folded_virial_rows(), batch_rows), kSinkAgreement);
    const std::vector<double> component_major = mforces.read();
    std::vector<double> atom_major(component_major.size());
    for (int a = 0; a < scene.total(); ++a) {
      for (int c = 0; c < 3; ++c) atom_major[3 * a + c] = component_major[c * scene.total() + a];
    }
    EXPECT_LT(largest_scaled_deviation(fold_onto_owners(scene, atom_major, 3), batch.mforces), kForceAgreement);
    EXPECT_LT(largest_scaled_deviation(fold_onto_owners(scene, transfer.read(), 9), batch.spin_transfer),
              kTransferAgreement);

    // Without spins the call is refused before anything runs.
    call.input.spins = nullptr;
    EXPECT_EQ(call.run(model.get()), QVL_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(qvl_last_error_message(), "spin model requires valid device LAMMPS spins");
  }
}

// Ghost atoms named by local rows (within `within` of the row's atom).
std::vector<int> ghosts_in_rows(const LammpsScene& scene, double within) {
  std::vector<int> ghosts;
  for (int i = 0; i < scene.nlocal; ++i) {
    for (int j : scene.rows[i]) {
      double d2 = 0.0;
      for (int c = 0; c < 3; ++c) {
        const double d = scene.positions[3 * j + c] - scene.positions[3 * i + c];
        d2 += d * d;
      }
      if (j >= scene.nlocal && d2 < within * within &&
          std::find(ghosts.begin(), ghosts.end(), j) == ghosts.end()) {
        ghosts.push_back(j);
      }
    }
  }
  return ghosts;
}

TEST(LammpsDeviceList, NeighborsOfTypesOutsideTheModelAreSkipped) {
  // Without a type map the caller's types are used unchecked. Neighbours of
  // types the model does not have take part in no term: the result is that
  // of the rows without them, and the forces stay minus the gradient of the
  // energy.
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  const LammpsScene scene = local_rows_scene(crystal, kRowCutoff);
  const std::vector<int> near = ghosts_in_rows(scene, 4.0);
  ASSERT_GE(near.size(), 12u);
  const std::vector<int> bad = {near[0], near[3], near[7], near[11]};
  const std::vector<std::int32_t> bad_types = {-1, 2, 1000, -7};
  LammpsScene pruned = scene;
  for (std::vector<int>& row : pruned.rows) {
    row.erase(std::remove_if(row.begin(), row.end(),
                             [&](int j) { return std::find(bad.begin(), bad.end(), j) != bad.end(); }),
              row.end());
  }
  const DeviceLayout layout{"aos_model_types", false, false, 0, false};
  LoadedModel model(published_model("CuMo"));
  DeviceCall call(scene, layout);
  std::vector<std::int32_t> types(scene.model_types.begin(), scene.model_types.end());
  for (std::size_t k = 0; k < bad.size(); ++k) types[bad[k]] = bad_types[k];
  call.types().write(types);
  ASSERT_EQ(call.run(model.get()), QVL_STATUS_OK) << qvl_last_error_message();
  DeviceCall without(pruned, layout);
  ASSERT_EQ(without.run(model.get()), QVL_STATUS_OK) << qvl_last_error_message();

  // The same neighbours in the same order: the same descriptors and
  // energies; forces summed in another order.
  EXPECT_EQ(call.per_atom_energy(), without.per_atom_energy());
  EXPECT_LT(largest_scaled_deviation(call.raw_forces(), without.raw_forces()), 1e-5);
  EXPECT_LT(largest_scaled_deviation(call.virial(), without.virial()), 1e-5);
  for (int g : bad) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(call.raw_forces()[3 * g + c], 0.0) << g;
  }

  // Central differences of the total energy: a local atom, a ghost of a
  // model type and a ghost of a type outside the model.
  const std::vector<double> forces = call.raw_forces();
  std::vector<double> positions(scene.positions);
  const double h = 1e-3;
  for (int atom : {0, near[1], bad[1]}) {
    for (int c = 0; c < 3; ++c) {
      double energies[2];
      for (int side = 0; side < 2; ++side) {
        std::vector<double> moved = positions;
        moved[3 * atom + c] += side == 0 ? h : -h;
        call.positions().write(moved);
        ASSERT_EQ(call.run(model.get()), QVL_STATUS_OK);
        energies[side] = call.energy();
      }
      const double force = forces[3 * atom + c];
      EXPECT_NEAR(-(energies[0] - energies[1]) / (2 * h), force, 2e-3 * (1.0 + std::fabs(force)))
          << "atom " << atom << " component " << c;
    }
  }
}

TEST(LammpsDeviceList, MaxNeighborsZeroEvaluatesOnEveryCall) {
  // No row is read: every atom is isolated, on the first call (a rebuild)
  // and on the calls that reuse the workspace.
  const LammpsScene scene = local_rows_scene(b2_crystal({2, 2, 2}, 3.0, 11), kRowCutoff);
  const DeviceLayout layout{"aos", true, false, 0, false};
  const std::vector<std::int32_t> empty_rows(scene.total(), 0);
  LoadedModel reference_model(published_model("CuMo"));
  DeviceCall isolated(scene, layout);
  isolated.numneigh().write(empty_rows);
  ASSERT_EQ(isolated.run(reference_model.get()), QVL_STATUS_OK) << qvl_last_error_message();

  LoadedModel model(published_model("CuMo"));
  DeviceCall call(scene, layout);
  const std::vector<std::int32_t> full_rows = call.numneigh().read();
  call.numneigh().write(empty_rows);
  call.input.max_neighbors = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The last round passes the full rows: cut at zero entries on a call
    // that does not validate.
    if (round == 2) call.numneigh().write(full_rows);
    ASSERT_EQ(call.run(model.get()), QVL_STATUS_OK) << qvl_last_error_message();
    EXPECT_EQ(call.per_atom_energy(), isolated.per_atom_energy());
    for (double f : call.raw_forces()) ASSERT_EQ(f, 0.0);
  }
  // A validating call reports the rows longer than max_neighbors.
  LoadedModel fresh(published_model("CuMo"));
  EXPECT_EQ(call.run(fresh.get()), QVL_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(qvl_last_error_message())
                .rfind("invalid device LAMMPS neighbor input: input row count out of range max_radial=0 max_angular=0",
                       0),
            0u)
      << qvl_last_error_message();
}

TEST(LammpsDeviceList, ValidatingCallsReportPositionsThatCannotGiveASoundResult) {
  // Positions of a row's atom or of a neighbour it names that are not finite
  // or beyond 1e9 A; an atom that no row names does not matter.
  const LammpsScene scene = local_rows_scene(b2_crystal({2, 2, 2}, 3.0, 11), kRowCutoff);
  const int ghost = ghosts_in_rows(scene, 4.0).at(2);
  const int unnamed = scene.total() + 1;  // an extra atom far away, in no row
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    int atom;
    int component;
    double value;
    int status;
  };
  const Case cases[] = {
      {"nan position of a row's atom", 3, 1, nan, QVL_STATUS_INVALID_ARGUMENT},
      {"infinite position of a neighbour", ghost, 0, -inf, QVL_STATUS_INVALID_ARGUMENT},
      {"neighbour beyond 1e9 A", ghost, 2, 2e9, QVL_STATUS_INVALID_ARGUMENT},
      {"nan position of an atom no row names", unnamed, 0, nan, QVL_STATUS_OK},
  };
  const DeviceLayout layout{"aos_extra_atoms", true, false, 0, false, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedModel model(published_model("CuMo"));  // the first call validates
    DeviceCall call(scene, layout);
    std::vector<double> positions = call.positions().read();
    positions[3 * static_cast<std::size_t>(c.atom) + c.component] = c.value;
    call.positions().write(positions);
    EXPECT_EQ(call.run(model.get()), c.status);
    if (c.status == QVL_STATUS_OK) continue;
    const std::string report = qvl_last_error_message();
    EXPECT_EQ(report.rfind("invalid device LAMMPS neighbor input: position not finite or beyond 1e9 A max_radial=", 0),
              0u)
        << report;
    EXPECT_EQ(call.energy(), -999.0);
    for (double f : call.raw_forces()) ASSERT_EQ(f, -999.0);
  }
}

// LAMMPS spins (direction x length) that are not finite or whose magnitude
// exceeds 1e6 (beyond which the kernels' fourth powers of |s| overflow single
// precision) are refused on both paths before anything is written; a spin
// just under the bound evaluates to finite numbers.
TEST(LammpsSpins, SpinsNotFiniteOrBeyondTheBoundAreRefusedOnBothPaths) {
  const std::string tail = "cutoff 5 4 100 100\nn_max 1 1\nbasis_size 2 2\nl_max 4 2 0\nANN 2 0\n";
  const std::string path = qt::write_temporary_file(
      "lammps_spin_values.txt", qt::numbered_model("nep4_spin 2 Fe Co\nspin_mode 1 3\nspin_compress 2\n"
                                                   "spin_basis_size 3\nspin_baseline 0.5 -0.25\n" + tail));
  QvlModelInfo info{};
  {
    LoadedModel probe(path);
    ASSERT_EQ(qvl_model_info(probe.get(), &info), QVL_STATUS_OK);
  }
  if ((info.capabilities & QVL_CAPABILITY_LAMMPS_FORCES) == 0) GTEST_SKIP() << "spin stages unavailable";
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct SpinCase {
    const char* label;
    int atom;       // atom whose length is set, -1 for every atom
    double length;  // of the direction (0.6, 0, 0.8)
    bool refused;
    const char* host_message;
  };
  const SpinCase cases[] = {
      {"length 2", -1, 2.0, false, ""},
      {"one length NaN", 5, kNaN, true, "atom spin is not finite"},
      {"one length infinite", 2, kInf, true, "atom spin is not finite"},
      {"one spin of 1e20", 3, 1e20, true, "atom spin exceeds 1e6 in magnitude"},
      {"every spin 1e10", -1, 1e10, true, "atom spin exceeds 1e6 in magnitude"},
      {"every spin just under the bound", -1, 0.999e6, false, ""},
  };
  const auto spin_rows = [](int atoms, const SpinCase& c) {
    std::vector<double> values;
    for (int a = 0; a < atoms; ++a) {
      const double length = c.atom < 0 || c.atom == a ? c.length : 2.0;
      values.insert(values.end(), {0.6, 0.0, 0.8, length});
    }
    return values;
  };
  const auto finite = [](const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  };
  const LammpsScene scene = local_rows_scene(b2_crystal({2, 2, 2}, 3.0, 11), kRowCutoff);
  const LammpsScene host_scene = ghost_rows_scene(b2_crystal({2, 2, 2}, 3.0, 11), kRowCutoff);
  for (const SpinCase& c : cases) {
    {
      // Device lists: the first call on a model validates.
      LoadedModel model(path);
      DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
      DeviceArray<double> device_spins(spin_rows(scene.total(), c));
      call.input.spins = device_spins.get();
      call.input.spin_atom_stride = 4;
      call.input.spin_component_stride = 1;
      const int status = call.run(model.get());
      if (!c.refused) {
        EXPECT_EQ(status, QVL_STATUS_OK) << c.label << ": " << qvl_last_error_message();
        EXPECT_TRUE(std::isfinite(call.energy())) << c.label;
        EXPECT_TRUE(finite(call.raw_forces())) << c.label;
      } else {
        EXPECT_EQ(status, QVL_STATUS_INVALID_ARGUMENT) << c.label;
        const std::string report = qvl_last_error_message();
        EXPECT_EQ(report.rfind("invalid device LAMMPS neighbor input: spin not finite or beyond 1e6 max_radial=", 0),
                  0u)
            << c.label << ": " << report;
        EXPECT_EQ(call.energy(), -999.0) << c.label;
      }
    }
    {
      // Host lists.
      LoadedModel model(path);
      HostLammpsInput input(host_scene);
      std::vector<double> values = spin_rows(host_scene.total(), c);
      std::vector<double*> rows;
      for (int a = 0; a < host_scene.total(); ++a) rows.push_back(values.data() + 4 * a);
      input.record().spins = rows.data();
      HostLammpsOutput out(host_scene.nlocal, 0);
      const int status = qvl_find_force_lammps_neighbors(model.get(), &input.record(), &out.record());
      EXPECT_STREQ(qvl_last_error_message(), c.host_message) << c.label;
      if (!c.refused) {
        EXPECT_EQ(status, QVL_STATUS_OK) << c.label;
        EXPECT_TRUE(std::isfinite(out.energy)) << c.label;
        EXPECT_TRUE(finite(out.flat_forces())) << c.label;
      } else {
        EXPECT_EQ(status, QVL_STATUS_INVALID_ARGUMENT) << c.label;
        EXPECT_EQ(out.energy, -999.0) << c.label;
        EXPECT_EQ(out.forces[0][0], -999.0) << c.label;
      }
    }
  }
}

// A crystal with a duplicate atom, `gap` A along x from its original or
// from the original's periodic image.
struct DuplicateCrystal {
  const char* label;
  qt::ReferenceStructure (*make)(double gap);
};

// Atom 9 on atom 3 (and so each ghost copy of 9 on the copy of 3).
qt::ReferenceStructure same_position_duplicate(double gap) {
  qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  for (int k = 0; k < 3; ++k) crystal.positions[27 + k] = crystal.positions[9 + k];
  crystal.positions[27] += gap;
  return crystal;
}

// The copy of a converted structure file on the opposite face: a B2 cell of
// 4 x 4 x 4 cubic cells, a = 2.92 A (L = 11.68 A), atom 127 placed at atom
// 0 + (L, 0, 0). `wrapped`: the copy then moved back into the box (x - L),
// as LAMMPS does; `shift` is added to every coordinate last. Copy and
// original (or its ghost) then differ by the rounding of the sums.
qt::ReferenceStructure face_duplicate(double gap, bool wrapped, double shift) {
  qt::ReferenceStructure crystal = b2_crystal({4, 4, 4}, 2.92, 4, 0.03);
  double* copy = crystal.positions.data() + 3 * 127;
  for (int k = 0; k < 3; ++k) copy[k] = crystal.positions[k];
  copy[0] += crystal.box[0];
  if (wrapped) copy[0] -= crystal.box[0];
  copy[0] += gap;
  for (double& x : crystal.positions) x += shift;
  return crystal;
}

const DuplicateCrystal kDuplicates[] = {
    {"same position", same_position_duplicate},
    {"face duplicate", [](double gap) { return face_duplicate(gap, false, 0.0); }},
    {"face duplicate wrapped into the box", [](double gap) { return face_duplicate(gap, true, 0.0); }},
    {"face duplicate near the coordinate bound", [](double gap) { return face_duplicate(gap, false, 912345678.9); }},
};

// Among the rows of ilist, the entry closer to its atom than 1e-4 A with the
// smallest (atom, neighbour) indices: the refusal's text and the distance.
std::pair<std::string, double> close_pair(const LammpsScene& scene) {
  for (int i : scene.ilist) {
    for (int e : scene.rows[i]) {
      double d2 = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double d = scene.positions[3 * e + k] - scene.positions[3 * i + k];
        d2 += d * d;
      }
      if (std::sqrt(d2) < 1e-4) {
        return {"atoms " + std::to_string(i) + " and " + std::to_string(e) +
                    " are closer than 1e-4 A; remove the duplicate atom",
                std::sqrt(d2)};
      }
    }
  }
  return {"no pair", 0.0};
}

TEST(LammpsLists, AtomsCloserThanTheToleranceAreRefusedOnBothPaths) {
  // The host list refuses before writing; a validating device-list call
  // reports the pair in its fault record and writes nothing, also where the
  // duplicate's coordinates were rounded. 2e-4 A apart and farther both
  // evaluate.
  struct Gap {
    double gap;
    bool refused;
  };
  const Gap gaps[] = {{0.0, true}, {1e-6, true}, {9e-5, true}, {2e-4, false}, {1e-3, false}, {0.5, false}};
  const auto all_finite = [](const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  };
  int rounded_duplicates = 0;  // refused pairs of gap 0 at a distance above 0
  for (const DuplicateCrystal& d : kDuplicates) {
    for (const Gap& g : gaps) {
      SCOPED_TRACE(std::string(d.label) + ", gap " + std::to_string(g.gap));
      const qt::ReferenceStructure crystal = d.make(g.gap);
      const int status = g.refused ? QVL_STATUS_INVALID_ARGUMENT : QVL_STATUS_OK;
      {
        LoadedModel model(published_model("CuMo"));  // the first call validates
        const LammpsScene scene = local_rows_scene(crystal, kRowCutoff);
        DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
        EXPECT_EQ(call.run(model.get()), status) << qvl_last_error_message();
        if (status == QVL_STATUS_OK) {
          EXPECT_TRUE(std::isfinite(call.energy()));
          EXPECT_TRUE(all_finite(call.raw_forces()));
        } else {
          const std::string report = qvl_last_error_message();
          const auto [pair, distance] = close_pair(scene);
          EXPECT_EQ(report.rfind("invalid device LAMMPS neighbor input: " + pair + "; max_radial=", 0), 0u)
              << report;
          if (g.gap == 0.0 && distance > 0.0) rounded_duplicates += 1;
          EXPECT_EQ(call.energy(), -999.0);
          const std::vector<double> forces = call.raw_forces();
          EXPECT_TRUE(std::all_of(forces.begin(), forces.end(), [](double f) { return f == -999.0; }));
        }
      }
      {
        LoadedModel model(published_model("CuMo"));
        const LammpsScene scene = ghost_rows_scene(crystal, kRowCutoff);
        HostLammpsInput input(scene);
        HostLammpsOutput out(scene.nlocal, scene.total());
        EXPECT_EQ(qvl_find_force_lammps_neighbors(model.get(), &input.record(), &out.record()), status)
            << qvl_last_error_message();
        if (status == QVL_STATUS_OK) {
          EXPECT_TRUE(std::isfinite(out.energy));
          EXPECT_TRUE(all_finite(out.flat_forces()));
        } else {
          const auto [pair, distance] = close_pair(scene);
          EXPECT_EQ(qvl_last_error_message(), "LAMMPS " + pair);
          if (g.gap == 0.0 && distance > 0.0) rounded_duplicates += 1;
          EXPECT_EQ(out.energy, -999.0);
          EXPECT_EQ(out.forces[0][0], -999.0);
        }
      }
    }
  }
  // Some of the exact duplicates reach the check with a rounding residue.
  EXPECT_GT(rounded_duplicates, 0);
}

// Two local atoms 2.5 A apart, each in the other's row, and nothing else.
LammpsScene two_atom_scene() {
  LammpsScene scene;
  scene.nlocal = 2;
  scene.model_types = {0, 1};
  scene.positions = {0.0, 0.0, 0.0, 2.5, 0.0, 0.0};
  scene.owner = {0, 1};
  scene.ilist = {0, 1};
  scene.rows = {{1}, {0}};
  return scene;
}

// The local atoms of a scene and their rows among themselves: a cluster
// with no ghost atoms.
LammpsScene without_ghosts(LammpsScene scene) {
  const int n = scene.nlocal;
  scene.model_types.resize(n);
  scene.positions.resize(3 * static_cast<std::size_t>(n));
  scene.owner.resize(n);
  scene.rows.resize(n);
  for (auto& row : scene.rows) {
    row.erase(std::remove_if(row.begin(), row.end(), [n](int j) { return j >= n; }), row.end());
  }
  return scene;
}

// The local atoms in order, `times` times over.
std::vector<int> every_local_atom(int nlocal, int times) {
  std::vector<int> ilist;
  for (int t = 0; t < times; ++t) {
    for (int i = 0; i < nlocal; ++i) ilist.push_back(i);
  }
  return ilist;
}

TEST(LammpsLists, AnIlistThatNamesAnAtomTwiceIsRefusedBeforeAnyWrite) {
  // Each entry of ilist is a row to evaluate: an atom named twice would have
  // its row counted twice. Both entries refuse it with status 1, naming the
  // atom (host lists: the first repeat in ilist order and its two entries;
  // device lists: the smallest repeated atom), before the checks of the
  // workspace's capacity that a long ilist fails, and leave every output as
  // it was. The device calls pass max_neighbors beyond the model's lists, so
  // that each validates, also on the workspace the row before left.
  const LammpsScene crystal = local_rows_scene(b2_crystal({2, 2, 2}, 3.0, 11), kRowCutoff);
  struct Case {
    const char* label;
    LammpsScene scene;
    std::vector<int> ilist;
    int atom, first, second;  // the host refusal: atom at entries first and second
  };
  const auto repeating = [](std::vector<int> ilist, int entry, int of) {
    ilist[entry] = ilist[of];
    return ilist;
  };
  const Case cases[] = {
      {"two atoms, ilist {0, 0}", two_atom_scene(), {0, 0}, 0, 0, 1},
      {"crystal, a late entry repeats an early one", crystal, repeating(crystal.ilist, 13, 2), 2, 2, 13},
      {"crystal, a later call repeats a larger atom", crystal, repeating(crystal.ilist, 14, 9), 9, 9, 14},
      {"16 local atoms and no ghosts, ilist {0, 0, 1, ..., 15}", without_ghosts(crystal),
       [] {
         std::vector<int> ilist = every_local_atom(16, 1);
         ilist.insert(ilist.begin(), 0);
         return ilist;
       }(),
       0, 0, 1},
      {"every local atom named 200 times", crystal, every_local_atom(16, 200), 0, 0, 16},
  };
  LoadedModel model(published_model("CuMo"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      HostLammpsInput input(c.scene);
      input.ilist.assign(c.ilist.begin(), c.ilist.end());
      input.refresh();
      HostLammpsOutput out(c.scene.nlocal, c.scene.total());
      out.virial.fill(-999.0);
      const HostLammpsOutput before = out;
      EXPECT_EQ(qvl_find_force_lammps_neighbors(model.get(), &input.record(), &out.record()),
                QVL_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(std::string(qvl_last_error_message()),
                "LAMMPS ilist names atom " + std::to_string(c.atom) + " twice (entries " + std::to_string(c.first) +
                    " and " + std::to_string(c.second) + ")");
      EXPECT_EQ(out.energy, before.energy);
      EXPECT_EQ(out.virial, before.virial);
      EXPECT_EQ(out.per_atom_energy, before.per_atom_energy);
      EXPECT_EQ(out.forces, before.forces);
      EXPECT_EQ(out.per_atom_virial, before.per_atom_virial);
    }
    {
      DeviceCall call(c.scene, DeviceLayout{"aos", true, false, 0, false});
      DeviceArray<std::int32_t> ilist(std::vector<std::int32_t>(c.ilist.begin(), c.ilist.end()));
      call.input.ilist = ilist.get();
      call.input.inum = static_cast<std::int32_t>(c.ilist.size());
      call.input.max_neighbors = 1000;
      const double energy = call.energy();
      const std::vector<double> virial = call.virial();
      const std::vector<double> per_atom_energy = call.per_atom_energy();
      const std::vector<double> forces = call.raw_forces();
      EXPECT_EQ(call.run(model.get()), QVL_STATUS_INVALID_ARGUMENT);
      const std::string report = qvl_last_error_message();
      EXPECT_EQ(report.rfind("invalid device LAMMPS neighbor input: atom " + std::to_string(c.atom) +
                                 " named more than once in ilist;",
                             0),
                0u)
          << report;
      EXPECT_EQ(call.energy(), energy);
      EXPECT_EQ(call.virial(), virial);
      EXPECT_EQ(call.per_atom_energy(), per_atom_energy);
      EXPECT_EQ(call.raw_forces(), forces);
    }
  }
}

TEST(LammpsHostList, ResultsThatAreNotFiniteAreRefusedBeforeAnyWrite) {
  // A small ZBL model with every body value 1e37: the descriptor sums
  // overflow single precision, and every atom's results with them.
  const std::string header =
      "nep4_zbl 2 Ti Mo\nzbl 1 2\ncutoff 5 4 100 100\nn_max 1 1\nbasis_size 2 2\nl_max 4 2 0\nANN 2 0\n";
  const cuda_backend::ModelProtocol protocol = qt::read_header(header);
  std::string body;
  for (std::uint64_t i = 0; i < protocol.total_parameter_count + protocol.q_scaler_count; ++i) body += "1e37\n";
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  LoadedModel model(qt::write_temporary_file("overflowing_zbl.txt", header + body));
  const LammpsScene scene = ghost_rows_scene(crystal, kRowCutoff);
  HostLammpsInput input(scene);
  HostLammpsOutput out(scene.nlocal, scene.total());
  EXPECT_EQ(qvl_find_force_lammps_neighbors(model.get(), &input.record(), &out.record()), QVL_STATUS_RUNTIME_ERROR);
  const std::string message = qvl_last_error_message();
  EXPECT_EQ(message.rfind("LAMMPS atom 0: non-finite ", 0), 0u) << message;
  EXPECT_NE(message.find("; atoms too close together or inputs outside the model's range"), std::string::npos)
      << message;
  EXPECT_EQ(out.energy, -999.0);
  for (double f : out.flat_forces()) ASSERT_EQ(f, -999.0);
}

TEST(LammpsDeviceList, CancellationReturnsCancelledAfterWritingTheOutputs) {
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  const LammpsScene scene = local_rows_scene(crystal, kRowCutoff);
  LoadedModel model(published_model("CuMo"));
  DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
  ASSERT_EQ(qvl_cancel_model(model.get()), QVL_STATUS_OK);
  EXPECT_EQ(call.run(model.get()), QVL_STATUS_CANCELLED);
  EXPECT_EQ(call.energy(), -999.0);
  ASSERT_EQ(qvl_reset_cancel(model.get()), QVL_STATUS_OK);
  EXPECT_EQ(call.run(model.get()), QVL_STATUS_OK);
  EXPECT_NE(call.energy(), -999.0);
}

// ---------------------------------------------------------------------------
// Pair profiling line

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value == nullptr ? std::string() : std::string(value), value != nullptr);
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value, present] : saved_) {
      if (present) {
        setenv(name, value.c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  void set(const char* name, const char* value) { setenv(name, value, 1); }

 private:
  static constexpr const char* kNames[] = {"QUORVEL_PROFILE_PAIR", "QUORVEL_PROFILE_PAIR_RANK", "OMPI_COMM_WORLD_RANK",
                                           "PMI_RANK", "PMIX_RANK", "SLURM_PROCID"};
  std::vector<std::tuple<const char*, std::string, bool>> saved_;
};

std::vector<std::string> profile_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.rfind("QVL_PAIR_PROFILE ", 0) == 0) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(PairProfile, LimitedSamplesPrintOneLinePerCall) {
  ScopedEnvironment environment;
  environment.set("QUORVEL_PROFILE_PAIR", "2");
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  const LammpsScene scene = local_rows_scene(crystal, kRowCutoff);
  LoadedModel model(published_model("CuMo"));
  DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
  const std::int32_t before = cuda_backend::pair_profile_samples_taken();
  ::testing::internal::CaptureStderr();
  for (int k = 0; k < 3; ++k) ASSERT_EQ(call.run(model.get()), QVL_STATUS_OK);
  const std::vector<std::string> lines = profile_lines(::testing::internal::GetCapturedStderr());
  const int expected = std::max(0, std::min(3, 2 - before));
  ASSERT_EQ(static_cast<int>(lines.size()), expected);
  for (int k = 0; k < expected; ++k) {
    SCOPED_TRACE(lines[k]);
    const std::string head = "QVL_PAIR_PROFILE sample=" + std::to_string(before + k + 1) + " nlocal=16 rebuild=" +
                             std::string(before + k == before ? "1" : "0") + " stage_ms=";
    EXPECT_EQ(lines[k].rfind(head, 0), 0u);
    EXPECT_NE(lines[k].find(" spin_onsite_ms=0.000 spin_density_ms=0.000 spin_chiral_ms=0.000 output_ms="),
              std::string::npos);
    EXPECT_NE(lines[k].find(" total_ms="), std::string::npos);
  }
  EXPECT_EQ(cuda_backend::pair_profile_samples_taken(), before + expected);
}

// Profiling never changes a result: a failed event call of the profile
// timer leaves no error pending for the stages after it or for the next
// call, and its events are destroyed.
TEST(PairProfile, FailedTimerEventsChangeNothing) {
  ScopedEnvironment environment;
  environment.set("QUORVEL_PROFILE_PAIR", "-1");
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  const LammpsScene scene = local_rows_scene(crystal, kRowCutoff);
  LoadedModel model(published_model("CuMo"));
  DeviceCall call(scene, DeviceLayout{"aos", true, false, 0, false});
  const std::pair<const char*, int> failures[] = {
      {"cudaEventCreate", 1}, {"cudaEventCreate", 2}, {"cudaEventRecord", 1}, {"cudaEventRecord", 2}};
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(call.run(model.get()), QVL_STATUS_OK) << qvl_last_error_message();
  const double energy = call.energy();
  for (const auto& [function, nth] : failures) {
    const std::size_t events = cpu_device::testing::live_events();
    cpu_device::testing::inject_failure(function, nth, cudaErrorInvalidResourceHandle);
    EXPECT_EQ(call.run(model.get()), QVL_STATUS_OK) << function << " #" << nth << ": " << qvl_last_error_message();
    cpu_device::testing::clear_injected_failures();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << function << " #" << nth;
    EXPECT_EQ(cpu_device::testing::live_events(), events) << function << " #" << nth;
    EXPECT_NEAR(call.energy(), energy, 1e-6 * std::abs(energy)) << function << " #" << nth;
    EXPECT_EQ(call.run(model.get()), QVL_STATUS_OK) << function << " #" << nth << ": " << qvl_last_error_message();
  }
  (void)::testing::internal::GetCapturedStderr();
}

// The limit holds for calls on separate models in separate threads: each
// sample number is taken once and none beyond the limit.
TEST(PairProfile, ThreadsTakeEachSampleOnce) {
  ScopedEnvironment environment;
  const std::int32_t before = cuda_backend::pair_profile_samples_taken();
  const std::string limit = std::to_string(before + 3);
  environment.set("QUORVEL_PROFILE_PAIR", limit.c_str());
  const qt::ReferenceStructure crystal = b2_crystal({2, 2, 2}, 3.0, 11);
  const LammpsScene scene = local_rows_scene(crystal, kRowCutoff);
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<LoadedModel>> models;
  std::vector<std::unique_ptr<DeviceCall>> calls;
  for (int t = 0; t < kThreads; ++t) {
    models.push_back(std::make_unique<LoadedModel>(published_model("CuMo")));
    calls.push_back(std::make_unique<DeviceCall>(scene, DeviceLayout{"aos", true, false, 0, false}));
  }
  std::vector<int> statuses(2 * kThreads, -1);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2; ++k) statuses[2 * t + k] = calls[t]->run(models[t]->get());
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = profile_lines(::testing::internal::GetCapturedStderr());
  for (int status : statuses) EXPECT_EQ(status, QVL_STATUS_OK);
  EXPECT_EQ(cuda_backend::pair_profile_samples_taken(), before + 3);
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> heads;
  for (const std::string& line : lines) heads.push_back(line.substr(0, line.find(' ', 24)));
  std::vector<std::string> expected;
  for (int k = 1; k <= 3; ++k) expected.push_back("QVL_PAIR_PROFILE sample=" + std::to_string(before + k));
  std::sort(heads.begin(), heads.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(heads, expected);
}

TEST(PairProfile, SamplingFollowsTheRankAndLimitVariables) {
  ScopedEnvironment environment;
  EXPECT_FALSE(cuda_backend::pair_profile_would_sample());  // unset
  environment.set("QUORVEL_PROFILE_PAIR", "");
  EXPECT_FALSE(cuda_backend::pair_profile_would_sample());  // empty
  environment.set("QUORVEL_PROFILE_PAIR", "0");
  EXPECT_TRUE(cuda_backend::pair_profile_would_sample());
  environment.set("QUORVEL_PROFILE_PAIR", "-1");
  EXPECT_TRUE(cuda_backend::pair_profile_would_sample());
  environment.set("OMPI_COMM_WORLD_RANK", "2");
  EXPECT_FALSE(cuda_backend::pair_profile_would_sample());  // target rank 0
  environment.set("QUORVEL_PROFILE_PAIR_RANK", "2");
  EXPECT_TRUE(cuda_backend::pair_profile_would_sample());
  environment.set("OMPI_COMM_WORLD_RANK", "-1");
  environment.set("PMI_RANK", "3");
  EXPECT_FALSE(cuda_backend::pair_profile_would_sample());  // rank 3 from PMI_RANK
  environment.set("QUORVEL_PROFILE_PAIR_RANK", "3");
  EXPECT_TRUE(cuda_backend::pair_profile_would_sample());
  environment.set("PMI_RANK", "none");
  environment.set("OMPI_COMM_WORLD_RANK", "none");
  EXPECT_FALSE(cuda_backend::pair_profile_would_sample());  // no usable rank: 0
  environment.set("QUORVEL_PROFILE_PAIR_RANK", "x");
  EXPECT_TRUE(cuda_backend::pair_profile_would_sample());   // no digits: rank 0
  // A value without digits samples five calls.
  environment.set("QUORVEL_PROFILE_PAIR", "yes");
  EXPECT_EQ(cuda_backend::pair_profile_would_sample(), cuda_backend::pair_profile_samples_taken() < 5);
}

TEST(PairProfile, LineFormatAndTotal) {
  cuda_backend::ForcePipelineTimings t;
  t.descriptor_ann_ms = 1.0f;
  t.radial_force_ms = 0.25f;
  t.angular_force_ms = 0.5f;
  t.zbl_force_ms = 0.0f;
  EXPECT_EQ(cuda_backend::format_pair_profile_line(7, 16, true, 2.0f, 0.125f, t, 0.0625f),
            "QVL_PAIR_PROFILE sample=7 nlocal=16 rebuild=1 stage_ms=2.000 clear_ms=0.125 descriptor_ann_ms=1.000 "
            "radial_force_ms=0.250 angular_force_ms=0.500 zbl_force_ms=0.000 spin_onsite_ms=0.000 "
            "spin_density_ms=0.000 spin_chiral_ms=0.000 output_ms=0.062 total_ms=3.938\n");
}

}  // namespace
}  // namespace quorvel::lammps_test
