// The angular stage's refusals, its handling of unusual list entries and
// partial blocks, the choice of coefficient order by the type schedule, and
// its CUDA failure reports.

#include "cuda_backend/angular_force.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "angular_force/angular_force_test_support.h"
#include "cpu_device/testing.h"
#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/ann_energy.h"
#include "cuda_backend/model_file.h"
#include "cuda_backend/workspace_plan.h"
#include "support/crystal.h"
#include "support/synthetic_model.h"

namespace quorvel::cuda_backend::test {
namespace {

// Tests the angular force stage, both the single entry accumulate_l2_angular_forces_on_device and
// the batched one, on small synthetic models and randomly typed fcc crystals. PreparedAlloy stages
// a batch through neighbour upload, descriptor build and ANN energy, so the angular stage can then
// be run alone and repeatedly. Tests edit workspace arrays or model coefficients between runs and
// compare forces and virial rows either with an earlier run or with the linearised oracle. A
// parameterised table of bad inputs must each throw its exact runtime_error message with no launch
// counted by cpu_device::testing. The last tests cover virial target checks, the zero-atom path
// and how pending or injected CUDA errors are reported with the name of their step.
qt::SyntheticModelSpec small_spec(int types, int l_max, int n_max_angular, std::uint64_t seed) {
  qt::SyntheticModelSpec spec;
  const std::vector<std::string> elements{"Si", "O", "Ge"};
  // Takes the first `types` symbols of the three, so callers must pass 1 to 3; a larger count
  // would read past the list's end.
  spec.elements.assign(elements.begin(), elements.begin() + types);
  spec.l_max = l_max;
  spec.n_max_angular = n_max_angular;
  spec.seed = seed;
  return spec;
}

qt::ReferenceStructure alloy(int types, std::uint64_t seed) {
  qt::ReferenceStructure s = qt::make_crystal({qt::CrystalLattice::fcc, 3.6, {3, 3, 3}, {0}, 0.2, seed});
  // Types are drawn with seed + 1, so the type pattern uses a different seed from the crystal's
  // own.
  qt::randomize_types(s, types, seed + 1);
  return s;
}

// A staged alloy whose descriptors, sums, caches and fp are in place.
struct PreparedAlloy {
  // The member list declares structure before batch, so structure is built first; batch's
  // initialiser reads it, and reordering the members would hand batch an unbuilt structure.
  PreparedAlloy(const TestModel& model, int types, std::uint64_t seed)
      : structure(alloy(types, seed)), batch(model.protocol(), {structure}) {
    const ModelProtocol& p = model.protocol();
    // The order matters: the descriptor build reads the uploaded lists, and the energy pass needs
    // the finished descriptors to leave fp for the angular stage.
    batch.upload_neighbor_lists(p, reference_neighbor_lists({structure}, p.cutoff_radial, p.cutoff_angular, 3));
    build_descriptor_core_from_positions_on_device(p, batch.atom_count(), simulation_box_of(structure), model.device,
                                                   batch.workspace(), DescriptorCoreTopology::single_box);
    evaluate_ann_energy_on_device(p, batch.atom_count(), model.device, batch.workspace());
  }

  // Forces (and virial rows) of the angular stage alone, outputs cleared.
  std::vector<double> forces(const TestModel& model, const DeviceModel& device, int atom_count,
                             VirialTarget target = VirialTarget::total) {
    // The stage only adds into its outputs, so both arrays are cleared over the full capacity
    // before each run; without this a second call would return the sum of two runs.
    const std::size_t cap = batch.capacity();
    zero_device(batch.view().force_soa3, 3 * cap * sizeof(double));
    zero_device(batch.view().virial_soa9, 9 * cap * sizeof(double));
    // atom_count may be smaller than the batch, but rows are read back for every batch atom, so
    // tests can check that positions past the count stay zero.
    accumulate_l2_angular_forces_on_device(model.protocol(), atom_count, device, batch.workspace(), target);
    // Synchronising first makes sure the kernel has finished before its outputs are copied back,
    // and makes any kernel error show up here.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // virial_rows is overwritten on each call, so callers copy it out before calling again.
    virial_rows = read_soa_double(batch.view().virial_soa9, cap, batch.atom_count(), 9);
    return read_soa_double(batch.view().force_soa3, cap, batch.atom_count(), 3);
  }

  qt::ReferenceStructure structure;
  StagedBatch batch;
  std::vector<double> virial_rows;
};

// A plain alias for the shared device fixture, so the tests below share one suite name.
class AngularStage : public DeviceStageTest {};

// List entries whose cached distance is 0, negative or NaN are skipped, and
// neighbours at or beyond the cutoff add exactly zero: appending such
// entries to an atom's list leaves every force and virial row as it was.
TEST_F(AngularStage, EntriesWithoutDistanceOrBeyondTheCutoffAddNothing) {
  const TestModel model(qt::write_synthetic_model(small_spec(2, 4, 3, 21), "angular_edge_entries"));
  const ModelProtocol& p = model.protocol();
  PreparedAlloy prepared(model, 2, 8);
  const int n = prepared.batch.atom_count();
  // The baseline is taken before any list is edited; both forces and rows are copied, because the
  // next forces() call overwrites virial_rows.
  const std::vector<double> baseline = prepared.forces(model, model.device, n);
  const std::vector<double> baseline_rows = prepared.virial_rows;

  const DeviceWorkspaceView w = prepared.batch.view();
  const std::size_t cap = prepared.batch.capacity();
  // The distance cache holds floats, so the cutoff is cast once; the entry at exactly rc tests the
  // boundary in the cache's own precision.
  const float rc = static_cast<float>(p.cutoff_angular);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  //                                      distance  displacement
  const struct { float d; float x, y, z; } extra[] = {{0.0f, 0.0f, 0.0f, 0.0f},
                                                      {-1.0f, 1.0f, 0.0f, 0.0f},
                                                      {nan, 1.0f, 1.0f, 0.0f},
                                                      {rc, 0.0f, rc, 0.0f},
                                                      {rc + 0.5f, 0.0f, 0.0f, rc + 0.5f}};
  // Two centres in different positions are edited, so the check does not depend on one particular
  // slot.
  for (const int atom : {0, 5}) {
    std::int32_t count = 0;
    ASSERT_EQ(cudaMemcpy(&count, w.nn_angular + atom, sizeof count, cudaMemcpyDeviceToHost), cudaSuccess);
    // The five extra entries must fit below the list capacity, or the writes would land in slots
    // the stage never reads.
    ASSERT_LE(count + 5, p.angular_neighbor_capacity);
    int slot = count;
    for (const auto& e : extra) {
      // The slot-major layout stores slot s of atom a at s * cap + a; for example, slot 3 of atom
      // 5 is element 3 * cap + 5.
      const std::size_t x = static_cast<std::size_t>(slot++) * cap + atom;
      // slot has already been incremented, so atom 0 with 3 neighbours gets j = 28 % n for its
      // first extra entry. Any valid atom index will do, because the entries must be dropped for
      // their distance and not for their neighbour.
      const std::int32_t j = (atom + 7 * slot) % n;
      ASSERT_EQ(cudaMemcpy(w.nl_angular_slot_major + x, &j, sizeof j, cudaMemcpyHostToDevice), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(w.r12_angular + x, &e.d, sizeof e.d, cudaMemcpyHostToDevice), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(w.f12x + x, &e.x, sizeof e.x, cudaMemcpyHostToDevice), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(w.f12y + x, &e.y, sizeof e.y, cudaMemcpyHostToDevice), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(w.f12z + x, &e.z, sizeof e.z, cudaMemcpyHostToDevice), cudaSuccess);
    }
    // The new count is the original count plus 5, which makes the stage visit all the appended
    // slots.
    count = slot;
    ASSERT_EQ(cudaMemcpy(w.nn_angular + atom, &count, sizeof count, cudaMemcpyHostToDevice), cudaSuccess);
  }
  // Only the order of the double-precision atomic additions may differ.
  expect_close(prepared.forces(model, model.device, n), baseline, 3, 1e-12, 1e-12, "forces with extra entries");
  expect_close(prepared.virial_rows, baseline_rows, 9, 1e-12, 1e-12, "virial rows with extra entries");
}

// An atom without angular neighbours pushes nothing; a whole block of them
// runs no rounds and adds zeros to its own atoms.
TEST_F(AngularStage, AtomsWithoutNeighboursPushNothing) {
  // One type, l_max 3 and n_max_angular 1, so the stage's block geometry is fixed for the
  // first-block claim below.
  const TestModel model(qt::write_synthetic_model(small_spec(1, 3, 1, 22), "angular_no_neighbours"));
  const ModelProtocol& p = model.protocol();
  PreparedAlloy prepared(model, 1, 9);
  const int n = prepared.batch.atom_count();
  // fp is read before the lists change; the angular stage only reads fp, so the same values feed
  // both the device run and the oracle.
  const std::vector<float> fp = prepared.batch.fp(p.descriptor_dim);
  // Atoms 0 .. 7 (the first block: 8 atoms per block with 2 radial channels)
  // lose their lists; nobody else's list changes.
  std::vector<std::int32_t> counts = read_device(prepared.batch.view().nn_angular, prepared.batch.capacity());
  // Only the counts are zeroed. The list entries stay in place, so the stage has to rely on the
  // count alone.
  for (int i = 0; i < 8; ++i) counts[i] = 0;
  // The whole capacity-length array is written back, with counts beyond atom 7 unchanged.
  write_device(prepared.batch.view().nn_angular, counts);
  const std::vector<double> forces = prepared.forces(model, model.device, n);

  // The oracle with the same atoms as centres but without their pairs: run
  // it on all centres and take away what atoms 0 .. 7 push.
  const LinearisedAngularForces all =
      linearised_angular_forces(model.reference, prepared.structure, fp, p.descriptor_dim);
  // Starts from the oracle over all centres, then removes what each cleared centre would have
  // pushed.
  std::vector<double> expected = all.forces;
  // For example, when i = 0, the oracle over one centre minus the oracle over none leaves only the
  // pushes of centre 0.
  for (int i = 0; i < 8; ++i) {
    // Pushes of centre i alone: the difference of two oracles with centre
    // counts i + 1 and i.
    const LinearisedAngularForces upto = linearised_angular_forces(model.reference, prepared.structure, fp, p.descriptor_dim, i + 1);
    const LinearisedAngularForces before = linearised_angular_forces(model.reference, prepared.structure, fp, p.descriptor_dim, i);
    for (std::size_t e = 0; e < expected.size(); ++e) expected[e] -= upto.forces[e] - before.forces[e];
  }
  // The absolute tolerance scales with the oracle's force scale, because float descriptor
  // arithmetic cannot match the double oracle to 1e-12.
  expect_close(forces, expected, 3, 1e-5 * all.force_scale, 1e-4, "forces without the first block's lists");
  for (int i = 0; i < 8; ++i) {
    // A row belongs to the centre that pushes. Atoms 0 .. 7 still receive pushes from their
    // neighbours, but their own rows must stay exactly zero.
    for (int v = 0; v < 9; ++v) EXPECT_EQ(prepared.virial_rows[9 * i + v], 0.0) << "row of atom " << i;
  }
}

// With an atom count that leaves the last block part-empty, the positions
// beyond it push nothing and own no row; the atoms they would be still
// receive their neighbours' pushes.
TEST_F(AngularStage, PositionsBeyondTheAtomCountWriteNothing) {
  const TestModel model(qt::write_synthetic_model(small_spec(2, 4, 1, 23), "angular_partial_block"));
  const ModelProtocol& p = model.protocol();
  PreparedAlloy prepared(model, 2, 10);
  const int n = prepared.batch.atom_count();
  // Passing n - 3 as the stage's atom count while the batch keeps all n atoms leaves real data at
  // the three positions past the count.
  const int centres = n - 3;  // 105 atoms: 13 blocks of 8 and one of 1
  // Only the first `centres` atoms act as centres, but forces are read for all n, because the
  // atoms past the count may still be neighbours.
  const std::vector<double> forces = prepared.forces(model, model.device, centres);
  const LinearisedAngularForces oracle = linearised_angular_forces(
      model.reference, prepared.structure, prepared.batch.fp(p.descriptor_dim), p.descriptor_dim, centres);
  expect_close(forces, oracle.forces, 3, 1e-5 * oracle.force_scale, 1e-4, "forces of a partial last block");
  // Positions at or past the count must own no row, even though their atoms still exist in the
  // batch.
  for (int i = centres; i < n; ++i) {
    for (int v = 0; v < 9; ++v) EXPECT_EQ(prepared.virial_rows[9 * i + v], 0.0) << "row of atom " << i;
  }
}

// Blocks read the centre-type-major coefficients exactly when they take
// their atoms from the type schedule (more types in the tile than atoms in
// the block), the type-pair-major ones otherwise: zeroing the centre-type-
// major copy silences the first kind of block and leaves the second alone.
TEST_F(AngularStage, TypeScheduleDecidesTheCoefficientOrder) {
  // Each case sets how many types a tile can hold against how many atoms a block takes, which
  // decides whether the schedule is used.
  struct Case {
    int types;
    int n_max_angular;  // 0: 8 atoms per block; 8: 2 atoms per block
    bool scheduled;
  } cases[] = {{3, 0, false}, {3, 8, true}, {2, 8, false}};
  for (const Case& c : cases) {
    const std::string path =
        qt::write_synthetic_model(small_spec(c.types, 2, c.n_max_angular, 30 + c.n_max_angular), "angular_order");
    const TestModel model(path);
    // A second host copy is loaded so that only the device model built from it has the
    // centre-type-major coefficients zeroed; the normal model stays intact.
    HostModelParameters silenced = load_host_model_parameters(path);
    std::fill(silenced.center_type_major_angular_coefficients.begin(),
              silenced.center_type_major_angular_coefficients.end(), 0.0f);
    const DeviceModel silenced_device(silenced);
    // One prepared batch serves both runs, so only the coefficient copy differs between them.
    PreparedAlloy prepared(model, c.types, 12);
    const int n = prepared.batch.atom_count();
    const std::vector<double> normal = prepared.forces(model, model.device, n);
    // forces() clears the outputs before each run, so the silenced result is not added on top of
    // the normal one.
    const std::vector<double> silent = prepared.forces(model, silenced_device, n);
    double largest = 0.0;
    for (double f : silent) largest = std::max(largest, std::fabs(f));
    if (c.scheduled) {
      // Exact zero over every atom shows that every block in this case read only the zeroed copy.
      EXPECT_EQ(largest, 0.0) << c.types << " types, n_max_angular " << c.n_max_angular;
    } else {
      // Unscheduled blocks never touch the zeroed copy, so their forces match the normal run apart
      // from the order of atomic additions.
      expect_close(silent, normal, 3, 1e-12, 1e-12, "type-pair-major blocks");
    }
  }
}

// ---------------------------------------------------------------------------
// Refusals

struct Refusal {
  // The exact what() text that both entries must throw.
  std::string message;
  // Defaults to a no-op, so a row changes only the one thing it is testing.
  std::function<void(ModelProtocol&)> protocol_change = [](ModelProtocol&) {};
  // An empty name removes no array.
  std::string missing_array;  // removed from the workspace plan
  // 4 fits within the 8-atom plan used below, so only the row's own change can trigger a refusal.
  int atom_count = 4;
  std::function<void(HostModelParameters&)> model_change = [](HostModelParameters&) {};
  // setting also appears in the printed parameter, which keeps rows that share a message
  // distinguishable in failure output.
  std::string setting;  // tells apart rows that share a message
};

// Lets gtest print a readable parameter when a row fails.
std::ostream& operator<<(std::ostream& out, const Refusal& r) {
  return out << r.message << " / " << r.missing_array << " / " << r.setting;
}

class AngularRefusals : public DeviceStageTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AngularRefusals, AreRaisedBeforeAnyDeviceWork) {
  const Refusal& r = GetParam();
  const std::string path = qt::write_synthetic_model(small_spec(2, 4, 2, 40), "angular_refusals");
  HostModelParameters host = load_host_model_parameters(path);
  // The model change is applied before the DeviceModel is built from the host parameters, so the
  // stage sees the altered buffers.
  r.model_change(host);
  const DeviceModel device(host);
  // The protocol is copied so that it can be broken after the plan is made; the plan itself is
  // built from the valid host protocol.
  ModelProtocol p = host.protocol;
  // The plan is sized for 8 atoms, which is the capacity that the atom_count 9 row exceeds.
  WorkspacePlan plan = make_internal_neighbor_workspace_plan(host.protocol, 8, 1, false);
  if (!r.missing_array.empty()) {
    const auto before = plan.arrays.size();
    plan.arrays.erase(std::remove_if(plan.arrays.begin(), plan.arrays.end(),
                                     [&](const DeviceArrayPlan& a) { return a.name == r.missing_array; }),
                      plan.arrays.end());
    // Exactly one array must have been removed, so a misspelt name in the table fails here instead
    // of passing unnoticed.
    ASSERT_EQ(plan.arrays.size(), before - 1) << r.missing_array;
  }
  r.protocol_change(p);
  DeviceWorkspace workspace(plan);
  // A launch-counter snapshot; a refusal that came after a kernel launch would show up as a
  // changed count.
  const std::uint64_t launches = cpu_device::testing::launches();
  // Both entries run against the same broken input and must give the same message.
  for (const bool batched : {false, true}) {
    try {
      if (batched) {
        accumulate_l2_angular_forces_batched(p, r.atom_count, device, workspace, VirialTarget::total);
      } else {
        accumulate_l2_angular_forces_on_device(p, r.atom_count, device, workspace, VirialTarget::total);
      }
      // Reaching this line means the entry accepted input it should have refused.
      ADD_FAILURE() << "no error for " << r.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
  // Neither entry may launch anything before refusing.
  EXPECT_EQ(cpu_device::testing::launches(), launches);
}

// Builds a row that breaks only the protocol; setting names the value when several rows share a
// message.
Refusal protocol_refusal(const std::string& message, std::function<void(ModelProtocol&)> change,
                         const std::string& setting = "") {
  Refusal r;
  r.message = message;
  r.protocol_change = std::move(change);
  r.setting = setting;
  return r;
}

// Builds a row whose plan lacks the named array.
Refusal missing(const std::string& array, const std::string& message) {
  Refusal r;
  r.message = message;
  r.missing_array = array;
  return r;
}

// Builds a row that edits the host model parameters before the device copy is built.
Refusal model_refusal(const std::string& message, std::function<void(HostModelParameters&)> change) {
  Refusal r;
  r.message = message;
  r.model_change = std::move(change);
  return r;
}

// Each row breaks exactly one input: the atom count, a protocol field, one workspace array or one
// coefficient buffer.
INSTANTIATE_TEST_SUITE_P(
    Checks, AngularRefusals,
    ::testing::Values(
        [] {
          // The negative atom count row needs no other change, so it is built inline.
          Refusal r;
          r.message = "atom_count must be non-negative";
          r.atom_count = -1;
          return r;
        }(),
        protocol_refusal("num_types must be positive", [](ModelProtocol& p) { p.num_types = 0; }),
        protocol_refusal("angular force kernel supports n_max_angular 0..8",
                         [](ModelProtocol& p) { p.n_max_angular = 9; }, "9"),
        protocol_refusal("angular force kernel supports n_max_angular 0..8",
                         [](ModelProtocol& p) { p.n_max_angular = -1; }, "-1"),
        protocol_refusal("angular force kernel supports l_max_3body 1..8",
                         [](ModelProtocol& p) { p.body_channels.l_max_3body = 0; }, "0"),
        protocol_refusal("angular force kernel supports l_max_3body 1..8",
                         [](ModelProtocol& p) { p.body_channels.l_max_3body = 9; }, "9"),
        protocol_refusal("q222 angular force requires l_max_3body >= 2",
                         [](ModelProtocol& p) { p.body_channels = {1, true, false, false, false, false, false}; }),
        protocol_refusal("q112 angular force requires l_max_3body >= 2",
                         [](ModelProtocol& p) { p.body_channels = {1, false, true, true, false, false, false}; }),
        protocol_refusal("q123 angular force requires l_max_3body >= 3",
                         [](ModelProtocol& p) { p.body_channels = {2, false, false, false, true, false, false}; }),
        protocol_refusal("q233 angular force requires l_max_3body >= 3",
                         [](ModelProtocol& p) { p.body_channels = {2, false, false, false, false, true, false}; }),
        protocol_refusal("q134 angular force requires l_max_3body >= 4",
                         [](ModelProtocol& p) { p.body_channels = {3, false, false, false, false, false, true}; }),
        protocol_refusal("angular cutoff must be positive", [](ModelProtocol& p) { p.cutoff_angular = 0.0; }, "0"),
        protocol_refusal("angular cutoff must be positive",
                         [](ModelProtocol& p) { p.cutoff_angular = std::numeric_limits<double>::quiet_NaN(); },
                         "NaN"),
        [] {
          // 9 atoms against the plan's capacity of 8.
          Refusal r;
          r.message = "atom_count exceeds workspace atom capacity";
          r.atom_count = 9;
          return r;
        }(),
        missing("types", "workspace missing atom types"),
        missing("type_scheduled_atoms", "workspace missing atom type schedule"),
        missing("type_schedule_active_type_counts", "workspace missing atom type schedule active-type counts"),
        missing("nn_angular", "workspace missing angular counts"),
        missing("nl_angular_slot_major", "workspace missing angular neighbors"),
        missing("r12_angular", "workspace missing angular distance cache"),
        missing("f12y", "workspace missing angular pair geometry"),
        missing("fp", "workspace missing descriptor derivatives"),
        missing("sum_fxyz", "workspace missing angular sums"),
        missing("force_soa3", "workspace missing force output"),
        missing("virial_soa9", "workspace missing virial output"),
        model_refusal("model missing type-pair-major descriptor coefficients",
                      [](HostModelParameters& h) { h.type_pair_major_coefficients.clear(); }),
        model_refusal("model missing center-type-major angular coefficients",
                      [](HostModelParameters& h) { h.center_type_major_angular_coefficients.clear(); }),
        model_refusal("model center-type-major angular coefficient buffer is too small",
                      [](HostModelParameters& h) { h.center_type_major_angular_coefficients.pop_back(); }),
        model_refusal("model type-pair-major angular coefficient buffer is too small",
                      [](HostModelParameters& h) { h.type_pair_major_coefficients.pop_back(); })));

// A one-type model needs no schedule arrays and passes null schedule
// pointers; the stage runs.
TEST_F(AngularStage, OneTypeModelsNeedNoSchedule) {
  // One type with n_max_angular 0, so no type schedule applies.
  const std::string path = qt::write_synthetic_model(small_spec(1, 2, 0, 41), "angular_one_type");
  const TestModel model(path);
  const ModelProtocol& p = model.protocol();
  WorkspacePlan plan = make_internal_neighbor_workspace_plan(p, 8, 1, false);
  // For one type the plan leaves out the schedule array, and the stage must still accept the
  // workspace.
  EXPECT_EQ(plan.find_array("type_scheduled_atoms"), nullptr);
  DeviceWorkspace workspace(plan);
  // The inputs are zeroed so the kernel reads defined values; with every count zero, no atom
  // pushes anything.
  zero_device(workspace.view().nn_angular, 8 * sizeof(std::int32_t));
  zero_device(workspace.view().types, 8 * sizeof(std::int32_t));
  zero_device(workspace.view().force_soa3, 3 * 8 * sizeof(double));
  zero_device(workspace.view().fp, static_cast<std::size_t>(p.descriptor_dim) * 8 * sizeof(float));
  zero_device(workspace.view().sum_fxyz, plan.find_array("sum_fxyz")->bytes());
  // VirialTarget::none means no virial row is computed.
  accumulate_l2_angular_forces_on_device(p, 8, model.device, workspace, VirialTarget::none);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // 24 values: three components for each of the 8 atoms.
  for (double f : read_device(workspace.view().force_soa3, 24)) EXPECT_EQ(f, 0.0);
}

TEST_F(AngularStage, TargetChecks) {
  const std::string path = qt::write_synthetic_model(small_spec(2, 2, 0, 42), "angular_targets");
  const TestModel model(path);
  const ModelProtocol& p = model.protocol();
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(p, 8, 1, false));
  // Returns the what() text of a runtime_error, or "no error" if the call returns normally.
  const auto message_of = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The batched entry refuses the forces-only and the sink targets before
  // anything else (a negative atom count would be refused next).
  for (const VirialTarget target : {VirialTarget::none, VirialTarget::per_atom_float_sink}) {
    // A count of -1 would be refused as well, so getting the target message shows the target is
    // checked first.
    EXPECT_EQ(message_of([&] { accumulate_l2_angular_forces_batched(p, -1, model.device, workspace, target); }),
              "batched angular forces require an FP64 virial target");
  }
  // The sink is required only when there are atoms.
  EXPECT_EQ(message_of([&] {
              // The default plan has no per-atom float sink, so with atoms present the entry
              // refuses.
              accumulate_l2_angular_forces_on_device(p, 8, model.device, workspace, VirialTarget::per_atom_float_sink);
            }),
            "workspace missing per-atom virial sink");
  EXPECT_EQ(message_of([&] {
              // With zero atoms the missing sink is accepted.
              accumulate_l2_angular_forces_on_device(p, 0, model.device, workspace, VirialTarget::per_atom_float_sink);
            }),
            "no error");
  // Forces only still needs the virial array (it is never written then).
  WorkspacePlan plan = make_internal_neighbor_workspace_plan(p, 8, 1, false);
  // Only virial_soa9 is removed, so the refusal below can come only from the virial check.
  plan.arrays.erase(std::remove_if(plan.arrays.begin(), plan.arrays.end(),
                                   [](const DeviceArrayPlan& a) { return a.name == "virial_soa9"; }),
                    plan.arrays.end());
  DeviceWorkspace without_virial(plan);
  EXPECT_EQ(message_of([&] {
              accumulate_l2_angular_forces_on_device(p, 8, model.device, without_virial, VirialTarget::none);
            }),
            "workspace missing virial output");
  // A target outside the four values would add nothing at all.
  EXPECT_EQ(message_of([&] {
              // 7 lies outside the enumerators, so the entry's final target check has to catch it.
              accumulate_l2_angular_forces_on_device(p, 8, model.device, workspace, static_cast<VirialTarget>(7));
            }),
            "invalid virial output mode");
}

// No atoms: nothing is launched, a pending CUDA error is still reported with
// the entry's step, and the batched entry still synchronises.
TEST_F(AngularStage, NoAtomsLaunchNothingAndStillCheckForPendingErrors) {
  const TestModel model(qt::write_synthetic_model(small_spec(2, 2, 0, 43), "angular_no_atoms"));
  const ModelProtocol& p = model.protocol();
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(p, 8, 1, false));
  const std::uint64_t launches = cpu_device::testing::launches();
  const std::uint64_t synchronizations = cpu_device::testing::synchronizations();
  // With zero atoms the single entry neither launches nor synchronises.
  accumulate_l2_angular_forces_on_device(p, 0, model.device, workspace, VirialTarget::per_atom);
  EXPECT_EQ(cpu_device::testing::synchronizations(), synchronizations);
  // The batched entry synchronises once even with no atoms.
  accumulate_l2_angular_forces_batched(p, 0, model.device, workspace, VirialTarget::per_atom);
  EXPECT_EQ(cpu_device::testing::synchronizations(), synchronizations + 1);
  // Neither zero-atom call launched a kernel.
  EXPECT_EQ(cpu_device::testing::launches(), launches);

  const struct {
    const char* step;
    std::function<void()> call;
  } entries[] = {
      {"accumulate angular forces kernel launch failed",
       [&] { accumulate_l2_angular_forces_on_device(p, 0, model.device, workspace, VirialTarget::none); }},
      {"accumulate batched angular forces kernel launch failed",
       [&] { accumulate_l2_angular_forces_batched(p, 0, model.device, workspace, VirialTarget::total); }},
  };
  for (const auto& entry : entries) {
    // The failed device selection leaves cudaErrorInvalidDevice as the pending error, which a
    // zero-atom call must still report.
    EXPECT_EQ(cudaSetDevice(99), cudaErrorInvalidDevice);
    try {
      entry.call();
      ADD_FAILURE() << entry.step << ": pending error not reported";
    } catch (const std::runtime_error& e) {
      // The message has the form "<step>: <CUDA error string>".
      EXPECT_EQ(std::string(e.what()), std::string(entry.step) + ": " + cudaGetErrorString(cudaErrorInvalidDevice));
    }
    // The entry must consume the pending error and not leave it for the next CUDA call.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

TEST_F(AngularStage, CudaFailuresNameTheirStep) {
  const TestModel model(qt::write_synthetic_model(small_spec(2, 5, 1, 44), "angular_failures"));
  const ModelProtocol& p = model.protocol();
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(p, 8, 1, false));
  // Zero counts and types, plus a zero active-type count for the schedule, let both entries reach
  // their launch with no real input.
  zero_device(workspace.view().nn_angular, 8 * sizeof(std::int32_t));
  zero_device(workspace.view().types, 8 * sizeof(std::int32_t));
  zero_device(workspace.view().type_schedule_active_type_counts, sizeof(std::int32_t));
  // The single entry with the FP64 total target.
  const auto single = [&] {
    accumulate_l2_angular_forces_on_device(p, 8, model.device, workspace, VirialTarget::total);
  };
  // The batched entry, with the per-atom FP64 target it accepts.
  const auto batched = [&] {
    accumulate_l2_angular_forces_batched(p, 8, model.device, workspace, VirialTarget::per_atom);
  };
  const struct {
    const char* function;
    std::function<void()> call;
    const char* step;
  } cases[] = {
      {"launch", single, "accumulate angular forces kernel launch failed"},
      {"launch", batched, "accumulate batched angular forces kernel launch failed"},
      {"cudaDeviceSynchronize", batched, "accumulate batched angular forces kernel failed"},
  };
  for (const auto& c : cases) {
    // Makes the named CUDA function fail with cudaErrorLaunchOutOfResources, so the entry under
    // test has to report that error with its own step name.
    cpu_device::testing::inject_failure(c.function, 1, cudaErrorLaunchOutOfResources);
    try {
      c.call();
      ADD_FAILURE() << c.step << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.step) + ": " + cudaGetErrorString(cudaErrorLaunchOutOfResources));
    }
    // Injected failures are cleared so the next case starts with none.
    cpu_device::testing::clear_injected_failures();
    // The reported error must also be consumed, leaving no CUDA error pending after the throw.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.step << ": error left pending";
  }
}

}  // namespace
}  // namespace quorvel::cuda_backend::test
