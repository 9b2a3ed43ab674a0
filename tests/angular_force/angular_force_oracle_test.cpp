// The angular force stage against the double-precision oracle of the
// linearised angular energy (fp held fixed): every angular order 1 to 8,
// each higher-body channel alone and all together, every launch shape
// (1 to 9 radial channels), one- and multi-type models with blocks that do
// and do not read the type schedule, under every virial target and through
// both entries.

#include "cuda_backend/angular_force.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "angular_force/angular_force_test_support.h"
#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/ann_energy.h"
#include "cuda_backend/workspace_plan.h"
#include "support/crystal.h"
#include "support/synthetic_model.h"

namespace quorvel::cuda_backend::test {
namespace {

struct OracleCase {
  std::string name;
  int l_max;
  std::array<int, 6> higher_body;  // q222, q1111, q112, q123, q233, q134
  int n_max_angular;
  int num_types;
  int basis_size_angular = 5;
};

std::ostream& operator<<(std::ostream& out, const OracleCase& c) { return out << c.name; }

qt::SyntheticModelSpec spec_of(const OracleCase& c) {
  qt::SyntheticModelSpec spec;
  const std::vector<std::string> elements{"Si", "O", "Ge", "C", "N"};
  spec.elements.assign(elements.begin(), elements.begin() + c.num_types);
  spec.l_max = c.l_max;
  spec.higher_body = c.higher_body;
  spec.n_max_radial = 3;
  spec.n_max_angular = c.n_max_angular;
  spec.basis_size_radial = 6;
  spec.basis_size_angular = c.basis_size_angular;
  spec.cutoff_radial = 5.0;
  spec.cutoff_angular = 4.0;
  spec.hidden_neurons = 5;
  spec.seed = 500 + c.l_max * 11 + c.n_max_angular * 3 + c.num_types;
  for (int f : c.higher_body) spec.seed = spec.seed * 3 + f;
  return spec;
}

// A jittered fcc alloy of 108 atoms, 10.8 A thick (twice the radial cutoff).
qt::ReferenceStructure alloy(int num_types, std::uint64_t seed) {
  qt::ReferenceStructure s = qt::make_crystal({qt::CrystalLattice::fcc, 3.6, {3, 3, 3}, {0}, 0.2, seed});
  qt::randomize_types(s, num_types, seed + 1);
  return s;
}

// Single-precision agreement with the oracle: within 1e-5 of the largest
// force component plus 1e-4 relative; virial rows likewise on the scale of
// the largest virial entry. (Observed: below 2e-6 of the scale.)
constexpr double kForceAbsolute = 1e-5;
constexpr double kRelative = 1e-4;

class AngularForceOracle : public DeviceStageTest, public ::testing::WithParamInterface<OracleCase> {};

TEST_P(AngularForceOracle, ForcesAndVirialsOfEveryTargetMatchTheLinearisedEnergy) {
  const OracleCase& c = GetParam();
  const TestModel model(qt::write_synthetic_model(spec_of(c), c.name));
  const ModelProtocol& p = model.protocol();
  const qt::ReferenceStructure s = alloy(c.num_types, 31 + c.l_max + c.n_max_angular);
  StagedBatch batch(p, {s});
  batch.upload_neighbor_lists(p, reference_neighbor_lists({s}, p.cutoff_radial, p.cutoff_angular, 17));
  build_descriptor_core_from_positions_on_device(p, batch.atom_count(), simulation_box_of(s), model.device,
                                                 batch.workspace(), DescriptorCoreTopology::single_box);
  evaluate_ann_energy_on_device(p, batch.atom_count(), model.device, batch.workspace());
  const int atoms = batch.atom_count();
  const std::size_t cap = batch.capacity();
  const LinearisedAngularForces oracle =
      linearised_angular_forces(model.reference, s, batch.fp(p.descriptor_dim), p.descriptor_dim);
  ASSERT_GT(oracle.force_scale, 1e-3) << "the model should exert forces";
  double virial_scale = 0.0;
  for (double v : oracle.centre_virial) virial_scale = std::max(virial_scale, std::fabs(v));
  for (double v : oracle.neighbour_virial) virial_scale = std::max(virial_scale, std::fabs(v));
  const double force_absolute = kForceAbsolute * oracle.force_scale;
  const double virial_absolute = kForceAbsolute * virial_scale;

  const DeviceWorkspaceView w = batch.view();
  ForceDeviation worst_force, worst_virial;
  const auto note = [](ForceDeviation& into, const ForceDeviation& d) {
    into.absolute = std::max(into.absolute, d.absolute);
    into.ratio = std::max(into.ratio, d.ratio);
  };
  const auto run = [&](VirialTarget target, bool batched, const std::string& label) {
    zero_device(w.force_soa3, 3 * cap * sizeof(double));
    if (target == VirialTarget::none) {
      poison_device(w.virial_soa9, 9 * cap * sizeof(double));
    } else {
      zero_device(w.virial_soa9, 9 * cap * sizeof(double));
    }
    if (batched) {
      accumulate_l2_angular_forces_batched(p, atoms, model.device, batch.workspace(), target);
    } else {
      accumulate_l2_angular_forces_on_device(p, atoms, model.device, batch.workspace(), target);
    }
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    note(worst_force, expect_close(read_soa_double(w.force_soa3, cap, atoms, 3), oracle.forces, 3, force_absolute,
                                   kRelative, c.name + " forces, " + label));
    const std::vector<double> virial = read_soa_double(w.virial_soa9, cap, atoms, 9);
    if (target == VirialTarget::none) {
      for (double v : virial) ASSERT_TRUE(is_double_sentinel(v)) << c.name << ": target none wrote a virial";
    } else {
      const std::vector<double>& expected =
          target == VirialTarget::total ? oracle.centre_virial : oracle.neighbour_virial;
      note(worst_virial, expect_close(virial, expected, 9, virial_absolute, kRelative, c.name + " virial, " + label));
    }
  };
  run(VirialTarget::none, false, "target none");
  run(VirialTarget::total, false, "target total");
  run(VirialTarget::per_atom, false, "target per_atom");
  run(VirialTarget::total, true, "batched, target total");
  run(VirialTarget::per_atom, true, "batched, target per_atom");

  // The float sink variant on a LAMMPS-style workspace with the same inputs:
  // forces and owned rows as under target total, each pair term also in the
  // neighbour's row of the sink.
  DeviceWorkspace sink_workspace(
      make_external_neighbor_workspace_plan(p, cap, static_cast<std::uint64_t>(atoms), true, false));
  copy_angular_stage_inputs(batch.workspace(), sink_workspace);
  const DeviceWorkspaceView sw = sink_workspace.view();
  zero_device(sw.force_soa3, 3 * cap * sizeof(double));
  zero_device(sw.virial_soa9, 9 * cap * sizeof(double));
  zero_device(sw.per_atom_virial_float_soa9, 9 * cap * sizeof(float));
  accumulate_l2_angular_forces_on_device(p, atoms, model.device, sink_workspace, VirialTarget::per_atom_float_sink);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  note(worst_force, expect_close(read_soa_double(sw.force_soa3, cap, atoms, 3), oracle.forces, 3, force_absolute,
                                 kRelative, c.name + " forces, float sink"));
  note(worst_virial, expect_close(read_soa_double(sw.virial_soa9, cap, atoms, 9), oracle.centre_virial, 9,
                                  virial_absolute, kRelative, c.name + " owned virial, float sink"));
  const std::vector<float> sink = read_soa_float(sw.per_atom_virial_float_soa9, cap, atoms, 9);
  note(worst_virial, expect_close(std::vector<double>(sink.begin(), sink.end()), oracle.neighbour_virial, 9,
                                  virial_absolute, kRelative, c.name + " float sink"));

  std::cout << "[ deviation ] " << c.name << ": force " << worst_force.absolute << " eV/A of scale "
            << oracle.force_scale << " (" << worst_force.ratio << " of tolerance), virial " << worst_virial.absolute
            << " eV of scale " << virial_scale << " (" << worst_virial.ratio << ")\n";
}

// Every radial-channel count (launch shapes N = 1 .. 9 with 4, 8 and 16
// lanes per atom), orders 1 to 8 (narrow and wide kernels), each
// higher-body flag alone and all six together, a basis of size 0. Blocks
// read the type schedule (and the centre-type-major coefficients) when their
// type tile holds more types than the block holds atoms: three or four types
// with 2 atoms per block, five types with 4.
INSTANTIATE_TEST_SUITE_P(
    Shapes, AngularForceOracle,
    ::testing::Values(OracleCase{"l1_n0_one_type", 1, {0, 0, 0, 0, 0, 0}, 0, 1},
                      OracleCase{"l1_q1111_n1", 1, {0, 1, 0, 0, 0, 0}, 1, 2},
                      OracleCase{"l2_q222_n2", 2, {1, 0, 0, 0, 0, 0}, 2, 2},
                      OracleCase{"l2_q112_n3", 2, {0, 0, 1, 0, 0, 0}, 3, 3},
                      OracleCase{"l3_q123_n4", 3, {0, 0, 0, 1, 0, 0}, 4, 2},
                      OracleCase{"l3_q233_n5", 3, {0, 0, 0, 0, 1, 0}, 5, 2},
                      OracleCase{"l4_q134_n6_scheduled", 4, {0, 0, 0, 0, 0, 1}, 6, 3},
                      OracleCase{"l4_all_flags_n2", 4, {1, 1, 1, 1, 1, 1}, 2, 2},
                      OracleCase{"l4_basis0_n1", 4, {0, 0, 0, 0, 0, 0}, 1, 2, 0},
                      OracleCase{"l5_n7_scheduled", 5, {0, 0, 0, 0, 0, 0}, 7, 3},
                      OracleCase{"l6_all_flags_n1", 6, {1, 1, 1, 1, 1, 1}, 1, 2},
                      OracleCase{"l7_q1111_n3", 7, {0, 1, 0, 0, 0, 0}, 3, 1},
                      OracleCase{"l8_all_flags_n5", 8, {1, 1, 1, 1, 1, 1}, 5, 2},
                      OracleCase{"l6_n8_scheduled", 6, {0, 0, 0, 0, 0, 0}, 8, 4},
                      OracleCase{"l4_q222_n4_five_types_scheduled", 4, {1, 0, 0, 0, 0, 0}, 4, 5},
                      OracleCase{"l8_n0", 8, {0, 0, 0, 0, 0, 0}, 0, 2}),
    [](const ::testing::TestParamInfo<OracleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel::cuda_backend::test
