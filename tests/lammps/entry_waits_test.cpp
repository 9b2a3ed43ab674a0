// Host waits of an uncancelled call, entry by entry: a call waits for the
// device only where a stage or a copy back needs the device's results
// (staging, the neighbour builders' overflow checks, the batched stages,
// packing, the charge stages) and never to look at the cancellation flag;
// the LAMMPS device-list entry in its steady state does not wait at all.
// Counted on the CPU device layer (explicit synchronisations; the blocking
// copies back are not counted).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cpu_device/testing.h"
#include "lammps_test_support.h"
#include "model_writer.h"

namespace quorvel::lammps_test {
namespace {

// Two types, angular terms and ZBL: every stage of the force pipeline runs.
std::string zbl_model() {
  static const std::string path = qt::write_nep_model(
      "waits_zbl", "--variant nep4_zbl --types Cu Mo --n-max 2 2 --basis-size 3 3 --l-max 2 --neurons 4 "
                   "--cutoff 4.5 4.0 --max-neighbors 100 60 --zbl 1.0 2.0 --seed 3");
  return path;
}

std::string spin_model() {
  static const std::string path = qt::write_nep_model(
      "waits_spin", "--variant nep4_spin --types Fe Co --n-max 2 2 --basis-size 3 3 --l-max 2 --neurons 4 "
                    "--cutoff 4.5 4.0 --max-neighbors 100 60 --spin-cutoff 4.0 --spin-compress 2 "
                    "--spin-basis-size 3 --spin-l-max 2 --spin-chiral 1 --seed 9");
  return path;
}

std::string charge_model() {
  static const std::string path = qt::write_nep_model(
      "waits_charge", "--variant nep4_charge1 --types Na Cl --n-max 3 3 --basis-size 4 4 --l-max 4 --neurons 6 "
                      "--cutoff 3.9 3.0 --max-neighbors 40 30 --zbl 1.0 1.8 --seed 5");
  return path;
}

// Two structures in caller layout with every output of the force entries.
// Their cells are wider than twice the cutoffs, so that no structure is
// replicated.
struct TwoStructures {
  explicit TwoStructures(bool spins) {
    const qt::ReferenceStructure parts[2] = {b2_crystal({4, 4, 4}, 2.9, 5, 0.12), b2_crystal({4, 4, 5}, 2.9, 6, 0.12)};
    for (const qt::ReferenceStructure& s : parts) {
      offsets.push_back(static_cast<std::int32_t>(types.size()));
      counts.push_back(static_cast<std::int32_t>(s.atom_count()));
      types.insert(types.end(), s.types.begin(), s.types.end());
      positions.insert(positions.end(), s.positions.begin(), s.positions.end());
      boxes.insert(boxes.end(), s.box.begin(), s.box.end());
      pbc.insert(pbc.end(), {1, 1, 1});
    }
    const std::size_t n = types.size();
    for (std::size_t i = 0; i < n && spins; ++i) this->spins.insert(this->spins.end(), {0.3, -0.4, 0.8 + 0.01 * i});
    batch.structure_count = 2;
    batch.atom_count = static_cast<int>(n);
    batch.atom_counts = counts.data();
    batch.atom_offsets = offsets.data();
    batch.types = types.data();
    batch.positions = positions.data();
    batch.spins = spins ? this->spins.data() : nullptr;
    batch.boxes = boxes.data();
    batch.pbc = pbc.data();
    energies.assign(2, 0.0);
    virials.assign(18, 0.0);
    potentials.assign(n, 0.0);
    charges.assign(n, 0.0);
    forces.assign(3 * n, 0.0);
    mforces.assign(3 * n, 0.0);
    atom_virials.assign(9 * n, 0.0);
    bec.assign(9 * n, 0.0);
    transfer.assign(9 * n, 0.0);
    descriptors.assign(n * 256, 0.0);
    result.structure_energies = energies.data();
    result.per_atom_potentials = potentials.data();
    result.forces = forces.data();
    result.structure_virials = virials.data();
    result.per_atom_virials = atom_virials.data();
  }

  std::vector<std::int32_t> counts, offsets, types, pbc;
  std::vector<double> positions, boxes, spins;
  std::vector<double> energies, virials, potentials, charges, forces, mforces, atom_virials, bec, transfer,
      descriptors;
  QvlStructureBatch batch{};
  QvlFindForceResult result{};
};

// A LAMMPS subdomain in device memory: local atoms with rows, ghosts,
// model types, atom-major positions and neighbour table.
struct DeviceScene {
  explicit DeviceScene(const LammpsScene& scene) {
    const int nall = scene.total();
    int longest = 0;
    for (int i = 0; i < scene.nlocal; ++i) longest = std::max<int>(longest, static_cast<int>(scene.rows[i].size()));
    std::vector<std::int32_t> ilist, numneigh(nall, 0), table(static_cast<std::size_t>(nall) * longest, 0);
    for (int i = 0; i < scene.nlocal; ++i) {
      ilist.push_back(i);
      numneigh[i] = static_cast<std::int32_t>(scene.rows[i].size());
      for (std::size_t k = 0; k < scene.rows[i].size(); ++k) {
        table[static_cast<std::size_t>(i) * longest + k] = scene.rows[i][k];
      }
    }
    ilist_ = std::make_unique<DeviceArray<std::int32_t>>(ilist);
    numneigh_ = std::make_unique<DeviceArray<std::int32_t>>(numneigh);
    table_ = std::make_unique<DeviceArray<std::int32_t>>(table);
    types_ = std::make_unique<DeviceArray<std::int32_t>>(scene.model_types);
    positions_ = std::make_unique<DeviceArray<double>>(scene.positions);
    energy_ = std::make_unique<DeviceArray<double>>(1, 0.0);
    virial_ = std::make_unique<DeviceArray<double>>(6, 0.0);
    per_atom_energy_ = std::make_unique<DeviceArray<double>>(scene.nlocal, 0.0);
    forces_ = std::make_unique<DeviceArray<double>>(3 * static_cast<std::size_t>(nall), 0.0);
    input.nlocal = scene.nlocal;
    input.nall = nall;
    input.inum = scene.nlocal;
    input.max_neighbors = longest;
    input.neighbor_rows = nall;
    input.numneigh_length = nall;
    input.ilist = ilist_->get();
    input.numneigh = numneigh_->get();
    input.neighbors = table_->get();
    input.neighbor_atom_stride = longest;
    input.neighbor_slot_stride = 1;
    input.types = types_->get();
    input.positions = positions_->get();
    input.position_atom_stride = 3;
    input.position_component_stride = 1;
    result.energy = energy_->get();
    result.virial = virial_->get();
    result.per_atom_energy = per_atom_energy_->get();
    result.forces = forces_->get();
    result.forces_atom_stride = 3;
    result.forces_component_stride = 1;
  }

  QvlLammpsDeviceNeighborInput input{};
  QvlLammpsDeviceNeighborResult result{};

 private:
  std::unique_ptr<DeviceArray<std::int32_t>> ilist_, numneigh_, table_, types_;
  std::unique_ptr<DeviceArray<double>> positions_, energy_, virial_, per_atom_energy_, forces_;
};

struct EntryCase {
  const char* name;
  std::function<std::string()> model;
  // Makes the call's inputs and returns the call; the call runs twice and
  // the second run (workspace already built) is counted.
  std::function<std::function<int(QvlModel*)>()> prepare;
  std::uint64_t waits;
};

TEST(EntryWaits, AnUncancelledCallWaitsOnlyForItsStagesAndCopies) {
  constexpr double kRowCutoff = 5.0;  // cutoffs 4.5 plus skin
  const std::vector<EntryCase> cases = {
      // Staging 1, batched neighbour build 2 (the cell-planning and the
      // list overflow checks), batched radial, angular and ZBL stages 1
      // each, packing 1.
      {"force batch, batched path", zbl_model,
       [] {
         auto data = std::make_shared<TwoStructures>(false);
         return [data](QvlModel* m) { return qvl_find_force_batch(m, &data->batch, &data->result); };
       },
       7},
      // Per structure: staging 1, neighbour build 1 (overflow check),
      // packing 1; the pipeline and the spin stages do not wait.
      {"force batch, spin model", spin_model,
       [] {
         auto data = std::make_shared<TwoStructures>(true);
         data->result.mforces = data->mforces.data();
         data->result.spin_transfer = data->transfer.data();
         return [data](QvlModel* m) { return qvl_find_force_batch(m, &data->batch, &data->result); };
       },
       6},
      // Per structure: staging 1, neighbour build 1, charge network 1, total
      // charge 1, electrostatic terms 2 (before the k-space arrays are freed
      // and at the end), charge chain 1, packing 1, Born effective charges 1.
      {"charge batch", charge_model,
       [] {
         auto data = std::make_shared<TwoStructures>(false);
         data->result.charges = data->charges.data();
         data->result.bec = data->bec.data();
         return [data](QvlModel* m) { return qvl_find_charge_batch(m, &data->batch, &data->result); };
       },
       18},
      // Per structure: staging 1, neighbour build 1.
      {"descriptors", zbl_model,
       [] {
         auto data = std::make_shared<TwoStructures>(false);
         return [data](QvlModel* m) {
           QvlFindDescriptorResult out{data->descriptors.data()};
           return qvl_find_descriptors(m, &data->batch, &out);
         };
       },
       4},
      // Staging 1; the pipeline does not wait, the totals are summed on the
      // host from the blocking copies.
      {"LAMMPS host lists", zbl_model,
       [] {
         auto scene = std::make_shared<LammpsScene>(ghost_rows_scene(b2_crystal({2, 2, 2}, 3.0, 11), kRowCutoff));
         auto input = std::make_shared<HostLammpsInput>(*scene);
         auto out = std::make_shared<HostLammpsOutput>(scene->nlocal, scene->total());
         return [scene, input, out](QvlModel* m) {
           return qvl_find_force_lammps_neighbors(m, &input->record(), &out->record());
         };
       },
       1},
      // The workspace is in place: the call only queues its work.
      {"LAMMPS device lists", zbl_model,
       [] {
         auto scene = std::make_shared<LammpsScene>(local_rows_scene(b2_crystal({2, 2, 2}, 3.0, 11), kRowCutoff));
         auto device = std::make_shared<DeviceScene>(*scene);
         return [scene, device](QvlModel* m) {
           return qvl_find_force_lammps_device_neighbors(m, &device->input, &device->result);
         };
       },
       0},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedModel model(c.model());
    ASSERT_EQ(model.status(), QVL_STATUS_OK);
    const std::function<int(QvlModel*)> call = c.prepare();
    ASSERT_EQ(call(model.get()), QVL_STATUS_OK) << qvl_last_error_message();
    const std::uint64_t before = cpu_device::testing::synchronizations();
    ASSERT_EQ(call(model.get()), QVL_STATUS_OK) << qvl_last_error_message();
    EXPECT_EQ(cpu_device::testing::synchronizations() - before, c.waits);
  }
}

}  // namespace
}  // namespace quorvel::lammps_test
