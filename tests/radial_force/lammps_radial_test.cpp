// The LAMMPS radial entry on an external workspace: local atoms of a
// periodic structure plus explicit ghost atoms (its periodic images within
// the cutoff) in an open identity box, with host-made neighbour rows. Forces
// folded from the ghosts back onto their owners must equal the reference's
// finite-difference forces, the virial targets must sum to its strain
// derivative, and the per-atom rows must equal the internal path's.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cuda_backend/device_output.h"
#include "cuda_backend/radial_force.h"
#include "cuda_backend/workspace_plan.h"
#include "cuda_backend/zbl_force.h"
#include "force_test_support.h"

namespace quorvel::cuda_backend::test {
namespace {

// Forces and the virial are compared with the reference's finite differences, and atom energies
// with its direct evaluation.
constexpr Tolerance kForceTolerance{2e-5, 2e-4};
constexpr Tolerance kVirialTolerance{1e-4, 1e-4};
constexpr Tolerance kAtomEnergyTolerance{2e-5, 2e-6};

// Local atoms (the structure's own, first) and ghost atoms (images of them
// that some local atom sees within the cutoff).
struct GhostSystem {
  // Number of local atoms. They occupy indices [0, local), and every ghost comes after them.
  int local = 0;
  std::vector<std::int32_t> types;
  std::vector<double> positions;  // atom-major
  std::vector<int> owner;         // the local atom each atom is an image of
  // One neighbour row per local atom, holding indices into types and positions. Ghosts have no
  // rows.
  std::vector<std::vector<int>> lists;

  int total() const { return static_cast<int>(types.size()); }
};

// Local atoms keep their indices. A neighbour in the home cell is listed by its own index. A
// neighbour in another periodic image becomes a ghost, created once per (atom, image) key, so two
// local atoms that see the same image share one ghost. A ghost's coordinate a is the owner's
// coordinate plus the sum of box[3a + k] * image[k]. For example, image (1, 0, 0) adds box[0],
// box[3] and box[6] to x, y and z.
GhostSystem with_ghosts(const qt::ReferenceStructure& s, double cutoff) {
  GhostSystem g;
  g.local = static_cast<int>(s.atom_count());
  for (int i = 0; i < g.local; ++i) {
    g.types.push_back(s.types[i]);
    g.positions.insert(g.positions.end(), s.positions.begin() + 3 * i, s.positions.begin() + 3 * i + 3);
    g.owner.push_back(i);
  }
  std::map<std::tuple<int, int, int, int>, int> ghost_of;
  g.lists.resize(g.local);
  for (int i = 0; i < g.local; ++i) {
    for (const qt::ReferenceNeighbor& nb : qt::reference_neighbors(s, i, cutoff)) {
      int j = nb.index;
      // A zero image means the neighbour is one of the local atoms itself.
      if (nb.image != std::array<int, 3>{0, 0, 0}) {
        const auto key = std::make_tuple(nb.index, nb.image[0], nb.image[1], nb.image[2]);
        const auto found = ghost_of.find(key);
        if (found != ghost_of.end()) {
          j = found->second;
        } else {
          // The new ghost's index is the atom count before its type is appended.
          j = g.total();
          ghost_of.emplace(key, j);
          g.types.push_back(s.types[nb.index]);
          g.owner.push_back(nb.index);
          for (int a = 0; a < 3; ++a) {
            double x = s.positions[3 * nb.index + a];
            for (int k = 0; k < 3; ++k) x += s.box[3 * a + k] * nb.image[k];
            g.positions.push_back(x);
          }
        }
      }
      g.lists[i].push_back(j);
    }
  }
  return g;
}

// Sums per-atom values of every atom onto its owner.
std::vector<double> fold(const GhostSystem& g, const std::vector<double>& values, int components) {
  // Local atoms own themselves, so their own values are included. For example, if atom 40 is a
  // ghost of atom 3, its components are added into row 3.
  std::vector<double> folded(static_cast<std::size_t>(g.local) * components, 0.0);
  for (int a = 0; a < g.total(); ++a) {
    for (int c = 0; c < components; ++c) folded[g.owner[a] * components + c] += values[a * components + c];
  }
  return folded;
}

// The ghost system staged into an external workspace, descriptors and
// network of the local atoms evaluated.
class ExternalSetup {
 public:
  ExternalSetup(const TestModel& model, const GhostSystem& g)
      : workspace_(make_external_neighbor_workspace_plan(model.protocol(), g.total(), g.local, true, false)) {
    // All atoms, ghosts included, are transposed into structure-of-arrays positions, and unused
    // type slots are padded with 0. Neighbour counts and rows are written only for local atoms,
    // with slot k of atom i at k * cap + i.
    const ModelProtocol& p = model.protocol();
    const DeviceWorkspaceView w = workspace_.view();
    const std::size_t cap = w.atom_capacity;
    std::vector<double> soa(3 * cap, 0.0);
    for (int a = 0; a < g.total(); ++a) {
      for (int c = 0; c < 3; ++c) soa[c * cap + a] = g.positions[3 * a + c];
    }
    write_device(w.positions_soa3, soa);
    std::vector<std::int32_t> types(cap, 0);
    std::copy(g.types.begin(), g.types.end(), types.begin());
    write_device(w.types, types);
    std::vector<std::int32_t> counts(cap, 0), slots(static_cast<std::size_t>(p.radial_neighbor_capacity) * cap, 0);
    for (int i = 0; i < g.local; ++i) {
      // Each row must fit the radial neighbour capacity, or the slot layout would overrun into the
      // next slot.
      EXPECT_LE(g.lists[i].size(), static_cast<std::size_t>(p.radial_neighbor_capacity));
      counts[i] = static_cast<std::int32_t>(g.lists[i].size());
      for (std::size_t k = 0; k < g.lists[i].size(); ++k) slots[k * cap + i] = g.lists[i][k];
    }
    write_device(w.nn_radial, counts);
    write_device(w.nl_radial_slot_major, slots);
    // No angular lists are uploaded, so when the plan allocates angular counts they are zeroed.
    if (w.nn_angular != nullptr) EXPECT_EQ(cudaMemset(w.nn_angular, 0, cap * sizeof(std::int32_t)), cudaSuccess);
    // The ghosts are explicit images, so the local atoms are evaluated in an identity box.
    run_descriptors_and_network(model, workspace_, g.local, identity_simulation_box(),
                                DescriptorCoreTopology::single_box);
  }

  DeviceWorkspace& workspace() { return workspace_; }
  DeviceWorkspaceView view() const { return workspace_.view(); }

 private:
  DeviceWorkspace workspace_;
};

// Internal-path per-atom rows of the same structure (radial, and ZBL for ZBL
// models, both with the per-atom target).
std::vector<double> internal_per_atom_rows(const TestModel& model, const qt::ReferenceStructure& s) {
  // Same structure on the internal path: a staged batch in its own periodic box with reference
  // neighbour lists. Radial forces, then ZBL forces for ZBL models, write per-atom virials. The
  // result is nine rows per atom in atom-major order, which is what the folded external rows are
  // compared against.
  const ModelProtocol& p = model.protocol();
  const int n = static_cast<int>(s.atom_count());
  StagedBatch batch(p, {s});
  batch.upload_neighbor_lists(p, reference_neighbor_lists({s}, p.cutoff_radial, p.cutoff_angular, 0));
  run_descriptors_and_network(model, batch.workspace(), n, simulation_box_of(s), DescriptorCoreTopology::single_box);
  accumulate_radial_forces_on_device(p, n, simulation_box_of(s), model.device, batch.workspace(),
                                     VirialTarget::per_atom, true);
  if (p.has_zbl) {
    accumulate_zbl_forces_on_device(p, n, simulation_box_of(s), model.device, batch.workspace(), true,
                                    VirialTarget::per_atom);
  }
  return read_soa(batch.view().virial_soa9, batch.capacity(), n, 9);
}

struct LammpsCase {
  std::string name;
  std::string variant;
  double lattice_constant;
  double cutoff_radial;
};

// Lets gtest print a case by its name.
std::ostream& operator<<(std::ostream& out, const LammpsCase& c) { return out << c.name; }

class LammpsRadialForces : public DeviceStageTest, public ::testing::WithParamInterface<LammpsCase> {};

TEST_P(LammpsRadialForces, GhostForcesFoldOntoTheReferenceForces) {
  const LammpsCase& c = GetParam();
  qt::SyntheticModelSpec spec = radial_only_spec(2, 6, c.variant, 91);
  spec.cutoff_radial = c.cutoff_radial;
  const TestModel model(qt::write_synthetic_model(spec, "lammps_" + c.name));
  const ModelProtocol& p = model.protocol();
  qt::ReferenceStructure s = qt::make_crystal({qt::CrystalLattice::fcc, c.lattice_constant, {3, 3, 3}, {0}, 0.2, 4});
  qt::randomize_types(s, 2, 5);
  const GhostSystem g = with_ghosts(s, p.cutoff_radial);
  // Ghosts must outnumber the local atoms by more than one local count, so that folding ghost
  // forces matters.
  ASSERT_GT(g.total(), 2 * g.local) << "the ghosts must carry real forces";
  const qt::ReferenceResult expected = qt::evaluate_reference(model.reference, s);
  const std::vector<double> expected_forces = qt::finite_difference_forces(model.reference, s, 1e-5);
  const std::array<double, 9> expected_virial = qt::finite_difference_virial(model.reference, s, 1e-6);
  const std::vector<double> internal_rows = internal_per_atom_rows(model, s);

  ExternalSetup setup(model, g);
  DeviceWorkspace& workspace = setup.workspace();
  const DeviceWorkspaceView w = setup.view();
  const std::size_t cap = w.atom_capacity;
  // Network energies are saved here and written back before each target, so every pass starts from
  // the same potential.
  const std::vector<double> network_energies = read_device(w.potential, g.local);
  const auto virial_of = [](const std::vector<double>& rows, int count) {
    const std::array<double, 9> v = total_virial_row_major(rows, 0, count);
    return std::vector<double>(v.begin(), v.end());
  };
  const std::vector<double> expected_virial_list(expected_virial.begin(), expected_virial.end());

  for (const VirialTarget target :
       {VirialTarget::none, VirialTarget::total, VirialTarget::per_atom, VirialTarget::per_atom_float_sink}) {
    const std::string label = c.name + " target " + std::to_string(static_cast<int>(target));
    write_device(w.potential, network_energies);
    // The float sink is prepared for every atom, ghosts included.
    if (target == VirialTarget::per_atom_float_sink) prepare_lammps_per_atom_virial_sink(g.total(), workspace);
    // Fills the virial with a byte pattern that is_double_sentinel recognises, so entries the
    // stage never writes can be detected.
    ASSERT_EQ(cudaMemset(w.virial_soa9, 0x7f, 9 * cap * sizeof(double)), cudaSuccess);
    accumulate_lammps_radial_forces_on_device(p, g.local, identity_simulation_box(), model.device, workspace, target,
                                              true);

    // Ghost forces are summed onto their owners before the comparison.
    const std::vector<double> forces = fold(g, read_soa(w.force_soa3, cap, g.total(), 3), 3);
    const double worst_force = expect_close(forces, expected_forces, kForceTolerance, label + " forces");
    const std::vector<double> energies = read_device(w.potential, g.local);
    expect_close(energies, expected.atom_energies, kAtomEnergyTolerance, label + " energies");

    const std::vector<double> rows = read_soa(w.virial_soa9, cap, g.total(), 9);
    double worst_virial = 0.0;
    switch (target) {
      case VirialTarget::none:
        EXPECT_TRUE(is_double_sentinel(rows[0])) << "virial touched without a target";
        break;
      case VirialTarget::total:
      case VirialTarget::per_atom_float_sink:
        // Own rows of the local atoms hold the i-side terms; ghosts get nothing.
        worst_virial = expect_close(virial_of(rows, g.local), expected_virial_list, kVirialTolerance, label + " virial");
        // Under these targets the stage leaves ghost rows exactly zero rather than at the
        // sentinel.
        EXPECT_EQ(largest_magnitude({rows.begin() + 9 * g.local, rows.end()}), 0.0) << label << " ghost rows";
        break;
      case VirialTarget::per_atom: {
        // Per-atom rows, ghosts included, must add up to the virial. Folded onto their owners,
        // they must match the internal path row for row.
        worst_virial = expect_close(virial_of(rows, g.total()), expected_virial_list, kVirialTolerance,
                                    label + " virial");
        expect_close(fold(g, rows, 9), internal_rows, Tolerance{1e-5, 1e-5}, label + " folded rows");
        break;
      }
    }
    if (target == VirialTarget::per_atom_float_sink) {
      // The float sink is transposed to atom-major and folded like the double rows, with a looser
      // tolerance.
      const std::vector<float> sink_soa = read_device(w.per_atom_virial_float_soa9, 9 * cap);
      std::vector<double> sink(static_cast<std::size_t>(g.total()) * 9);
      for (int a = 0; a < g.total(); ++a) {
        for (int m = 0; m < 9; ++m) sink[9 * a + m] = sink_soa[m * cap + a];
      }
      expect_close(fold(g, sink, 9), internal_rows, Tolerance{1e-4, 1e-4}, label + " folded sink rows");
    }
    // Prints the largest deviations next to the largest reference force for scale.
    std::cout << "[ deviation ] " << label << ": force " << worst_force << " eV/A (largest "
              << largest_magnitude(expected_forces) << "), virial " << worst_virial << " eV\n";
  }

  if (p.has_zbl) {
    // Without energy the ZBL forces are still there and potential is left alone.
    const std::vector<double> with_energy = read_soa(w.force_soa3, cap, g.total(), 3);
    // Potential is set to the sentinel. A second run without energy must leave it untouched and
    // reproduce the previous forces exactly, which shows that forces are recomputed and not added
    // to.
    ASSERT_EQ(cudaMemset(w.potential, 0x7f, cap * sizeof(double)), cudaSuccess);
    DeviceWorkspace& ws = setup.workspace();
    accumulate_lammps_radial_forces_on_device(p, g.local, identity_simulation_box(), model.device, ws,
                                              VirialTarget::none, false);
    EXPECT_EQ(read_soa(w.force_soa3, cap, g.total(), 3), with_energy);
    EXPECT_TRUE(is_double_sentinel(read_device(w.potential, 1)[0]));
  }
}

// The ZBL model's compressed crystal has pairs inside the switching band;
// its radial cutoff of 4 A keeps the 8.1 A cell thick enough.
INSTANTIATE_TEST_SUITE_P(Models, LammpsRadialForces,
                         ::testing::Values(LammpsCase{"radial_only", "nep4", 3.6, 5.0},
                                           LammpsCase{"with_zbl", "nep4_zbl", 2.7, 4.0}),
                         [](const ::testing::TestParamInfo<LammpsCase>& info) { return info.param.name; });

using LammpsRadialStage = DeviceStageTest;

TEST_F(LammpsRadialStage, WideBasisShrinksTheBlockAndRaisesTheSharedLimit) {
  // The pull state of basis_size_radial + 1 floats per thread fits 48 KiB in
  // 64 threads up to 192 functions; beyond, the block narrows (and the
  // kernel's shared-memory limit is raised) until no thread fits at all.
  qt::SyntheticModelSpec spec = radial_only_spec(2, 6, "nep4", 5);
  const TestModel model(qt::write_synthetic_model(spec, "lammps_wide"));
  HostModelParameters wide = model.host;
  // Eight atoms, four of them local, with zero neighbour counts and type 0. The calls only have to
  // exercise the launch configuration.
  DeviceWorkspace workspace(make_external_neighbor_workspace_plan(wide.protocol, 8, 4, false, false));
  ASSERT_EQ(cudaMemset(workspace.view().nn_radial, 0, 8 * sizeof(std::int32_t)), cudaSuccess);
  ASSERT_EQ(cudaMemset(workspace.view().types, 0, 8 * sizeof(std::int32_t)), cudaSuccess);
  const DeviceModel device(wide);
  // Basis size 191 takes the plain block and 399 the narrowed one. Both must run without throwing.
  for (const int basis_size : {191, 399}) {
    wide.protocol.basis_size_radial = basis_size;
    accumulate_lammps_radial_forces_on_device(wide.protocol, 4, identity_simulation_box(), device, workspace,
                                              VirialTarget::total, false);
  }
  // The CUDA steps of the wide path name themselves.
  const struct {
    const char* function;
    const char* step;
  } cases[] = {
      {"cudaGetDevice", "get CUDA device for radial pull"},
      {"cudaGetDeviceProperties", "get CUDA device properties for radial pull"},
      {"cudaFuncSetAttribute", "configure radial pull shared memory"},
      {"launch", "accumulate LAMMPS radial forces kernel launch failed"},
  };
  for (const auto& c : cases) {
    cpu_device::testing::inject_failure(c.function, 1, cudaErrorInvalidValue);
    try {
      accumulate_lammps_radial_forces_on_device(wide.protocol, 4, identity_simulation_box(), device, workspace,
                                                VirialTarget::total, false);
      ADD_FAILURE() << c.step << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.step) + ": " + cudaGetErrorString(cudaErrorInvalidValue));
    }
    // Clearing the failures after each case keeps one injected fault from reaching the next case.
    // No error may stay pending.
    cpu_device::testing::clear_injected_failures();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  // 4 bytes x 25345 functions exceed the opt-in limit even for one thread;
  // the refusal comes after the clears and launches nothing.
  wide.protocol.basis_size_radial = 25344;
  // Forces are set to the sentinel so the test can check they were cleared before the refusal.
  ASSERT_EQ(cudaMemset(workspace.view().force_soa3, 0x7f, 24 * sizeof(double)), cudaSuccess);
  const std::uint64_t launches = cpu_device::testing::launches();
  try {
    accumulate_lammps_radial_forces_on_device(wide.protocol, 4, identity_simulation_box(), device, workspace,
                                              VirialTarget::total, false);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "radial pull state exceeds the CUDA shared-memory limit");
  }
  // The launch counter is unchanged, so the refusal launched no kernel.
  EXPECT_EQ(cpu_device::testing::launches(), launches);
  EXPECT_EQ(read_device(workspace.view().force_soa3, 1)[0], 0.0) << "forces are cleared before the refusal";
}

}  // namespace
}  // namespace quorvel::cuda_backend::test
