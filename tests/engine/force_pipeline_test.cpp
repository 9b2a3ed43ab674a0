// run_force_pipeline on staged structures: variants chosen by topology,
// virial target and energy flag, its refusals, and stage timings.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/batch_staging.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_model.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/force_pipeline.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/model_file.h"
#include "cuda_backend/workspace_plan.h"
#include "engine_test_support.h"
#include "model_file/model_test_support.h"
#include "support/synthetic_model.h"

namespace quorvel::engine_test {
namespace {

using namespace quorvel::cuda_backend;

// One structure (thick enough for the model) staged with its lists built,
// ready for the pipeline.
class StagedStructure {
 public:
  // Members are built in declaration order, so `device_` is built from an already loaded `host_`.
  // The workspace plan is sized for this one structure's atoms. The neighbour build runs last,
  // after the box inverse and the staging it works from.
  StagedStructure(const std::string& model_path, const qt::ReferenceStructure& structure)
      : host_(load_host_model_parameters(model_path)), device_(host_), batch_({structure}) {
    const ModelProtocol& p = host_.protocol;
    workspace_ = std::make_unique<DeviceWorkspace>(
        make_internal_neighbor_workspace_plan(p, structure.atom_count(), 1, false));
    for (int k = 0; k < 9; ++k) box_.box_row_major9[k] = structure.box[static_cast<std::size_t>(k)];
    const double* b = structure.box.data();
    // Determinant by cofactor expansion along the first row. For a cube of side 12.4 A it is
    // 12.4^3 = 1906.624.
    const double det = b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) +
                       b[2] * (b[3] * b[7] - b[4] * b[6]);
    // The adjugate (transposed cofactors), in row-major order. Dividing it by the determinant
    // gives the inverse; for the 12.4 A cube that is 1/12.4 ≈ 0.0806 on the diagonal and 0
    // elsewhere.
    const double adj[9] = {b[4] * b[8] - b[5] * b[7], b[2] * b[7] - b[1] * b[8], b[1] * b[5] - b[2] * b[4],
                           b[5] * b[6] - b[3] * b[8], b[0] * b[8] - b[2] * b[6], b[2] * b[3] - b[0] * b[5],
                           b[3] * b[7] - b[4] * b[6], b[1] * b[6] - b[0] * b[7], b[0] * b[4] - b[1] * b[3]};
    for (int k = 0; k < 9; ++k) box_.inverse_row_major9[k] = adj[k] / det;
    // All three axes are periodic.
    box_.pbc_flags[0] = box_.pbc_flags[1] = box_.pbc_flags[2] = 1;
    stage_batch_on_device(batch_.record(), p.num_types, *workspace_);
    build_internal_neighbors_on_device(p, atoms(), box_, *workspace_);
  }

  int atoms() const { return batch_.atom_count(); }
  const ModelProtocol& protocol() const { return host_.protocol; }

  // Clears the outputs, runs the pipeline and reads forces, energies and the
  // summed virial back.
  struct Outputs {
    std::vector<double> forces, potential;
    std::array<double, 9> virial{};
  };
  // Each run starts from zeroed potential, force and virial buffers. That keeps runs on one staged
  // structure independent, and makes an exact 0 mean "not written in this call". A non-null
  // `protocol` replaces the host protocol for this call only; the device model stays as built. The
  // batched topology gets a default box instead of `box_`.
  Outputs run(const ForceEvaluationRequest& request, ForcePipelineTimings* timings = nullptr,
              const ModelProtocol* protocol = nullptr) {
    const DeviceWorkspaceView v = workspace_->view();
    // The buffers are laid out per component with stride `atom_capacity`, which may exceed the
    // atom count. The clears span the whole capacity.
    const std::size_t c = static_cast<std::size_t>(v.atom_capacity);
    check_cuda(cudaMemset(v.potential, 0, c * sizeof(double)), "clear");
    check_cuda(cudaMemset(v.force_soa3, 0, 3 * c * sizeof(double)), "clear");
    check_cuda(cudaMemset(v.virial_soa9, 0, 9 * c * sizeof(double)), "clear");
    run_force_pipeline(protocol != nullptr ? *protocol : host_.protocol, request, atoms(),
                       request.topology == ForceTopology::batched ? SimulationBox{} : box_, device_, *workspace_,
                       timings);
    return read();
  }
  Outputs read() const {
    const DeviceWorkspaceView v = workspace_->view();
    // Only the first `atoms()` entries of each component column are read. Forces are turned from
    // per-component columns into x, y, z per atom: with c = 128, atom 5's y force sits at 128 + 5
    // = 133 and lands at out.forces[16]. The virial is summed over those atoms.
    const std::size_t c = static_cast<std::size_t>(v.atom_capacity), n = static_cast<std::size_t>(atoms());
    std::vector<double> f(3 * c), e(c), w(9 * c);
    check_cuda(cudaMemcpy(f.data(), v.force_soa3, f.size() * sizeof(double), cudaMemcpyDeviceToHost), "read");
    check_cuda(cudaMemcpy(e.data(), v.potential, e.size() * sizeof(double), cudaMemcpyDeviceToHost), "read");
    check_cuda(cudaMemcpy(w.data(), v.virial_soa9, w.size() * sizeof(double), cudaMemcpyDeviceToHost), "read");
    Outputs out;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < 3; ++k) out.forces.push_back(f[k * c + i]);
      out.potential.push_back(e[i]);
      for (std::size_t m = 0; m < 9; ++m) out.virial[m] += w[m * c + i];
    }
    return out;
  }

 private:
  HostModelParameters host_;
  DeviceModel device_;
  HostBatch batch_;
  std::unique_ptr<DeviceWorkspace> workspace_;
  SimulationBox box_{};
};

// Builds a request from the three choices these tests vary. Every other field keeps its default.
ForceEvaluationRequest request(ForceTopology topology, VirialTarget target, bool energy) {
  ForceEvaluationRequest r;
  r.topology = topology;
  r.virial_target = target;
  r.compute_energy = energy;
  return r;
}

// The tolerance is relative with a floor of 1e-5: for b = 2.0 it is 3e-5. A size mismatch stops
// this helper, not the calling test.
void expect_same_forces(const std::vector<double>& a, const std::vector<double>& b, const std::string& label) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5 * (1.0 + std::fabs(b[i]))) << label << " " << i;
}

// The variants of one box give the same forces: with and without virials,
// per-atom or total, and the fused radial+ZBL pass of a ZBL model.
TEST(ForcePipeline, VariantsOfOneBoxGiveTheSameForces) {
  struct Case {
    const char* name;
    qt::CrystalLattice lattice;
    double lattice_constant;
  };
  // CuO: nearest neighbours near 2.1 A; with the displacements some pairs
  // come inside the 2 A ZBL outer cutoff.
  for (const Case& c : {Case{"CuO-zbl", qt::CrystalLattice::rocksalt, 4.2}, Case{"SiC", qt::CrystalLattice::diamond, 4.36}}) {
    const char* name = c.name;
    qt::CrystalSpec spec;
    spec.lattice = c.lattice;
    spec.lattice_constant = c.lattice_constant;
    spec.repeats = {4, 4, 4};
    spec.sublattice_types = {0, 1};
    spec.jitter = 0.15;
    StagedStructure staged(published_model(name), qt::make_crystal(spec));
    const auto total = staged.run(request(ForceTopology::per_structure, VirialTarget::total, true));
    const auto per_atom = staged.run(request(ForceTopology::per_structure, VirialTarget::per_atom, true));
    const auto forces_only = staged.run(request(ForceTopology::per_structure, VirialTarget::none, false));
    expect_same_forces(per_atom.forces, total.forces, std::string(name) + " per-atom");
    expect_same_forces(forces_only.forces, total.forces, std::string(name) + " forces only");
    for (std::size_t m = 0; m < 9; ++m) {
      EXPECT_NEAR(per_atom.virial[m], total.virial[m], 1e-5 * (1.0 + std::fabs(total.virial[m]))) << name << " " << m;
      // An exact 0 holds because `run` cleared the virial buffer before the forces-only call.
      EXPECT_EQ(forces_only.virial[m], 0.0) << name << ": no virial is written without a target";
    }
    // Energies are written by the network whatever the flag says; the ZBL
    // share is added only when energies are wanted.
    double with = 0.0, without = 0.0;
    for (std::size_t i = 0; i < total.potential.size(); ++i) {
      with += total.potential[i];
      without += forces_only.potential[i];
    }
    // The branch follows the model's protocol. With ZBL, the energy-flagged sum must exceed the
    // plain one. Without it, both sums agree to a relative 1e-9.
    if (staged.protocol().has_zbl) {
      EXPECT_GT(with, without) << name << ": ZBL energies are repulsive";
    } else {
      EXPECT_NEAR(with, without, 1e-9 * std::fabs(with)) << name;
    }
  }
}

TEST(ForcePipeline, Refusals) {
  const qt::ReferenceStructure structure = b2_crystal({4, 4, 4}, 3.1, 3);
  StagedStructure staged(published_model("CuMo"), structure);

  // Maps the exception type to a prefix, so each expectation checks both the kind of refusal and
  // its text. Any other exception type escapes and fails the test.
  auto message_of = [&](const ForceEvaluationRequest& r, const ModelProtocol* protocol = nullptr) -> std::string {
    try {
      staged.run(r, nullptr, protocol);
    } catch (const std::invalid_argument& e) {
      return std::string("invalid: ") + e.what();
    } catch (const std::runtime_error& e) {
      return std::string("runtime: ") + e.what();
    }
    return "no error";
  };
  EXPECT_EQ(message_of(request(ForceTopology::batched, VirialTarget::none, true)),
            "runtime: batched radial forces require an FP64 virial target");
  // A copy of the loaded protocol with one mode switched on. It reaches the pipeline only through
  // the override argument.
  ModelProtocol charge = staged.protocol();
  charge.charge_mode = 1;
  EXPECT_EQ(message_of(request(ForceTopology::per_structure, VirialTarget::total, true), &charge),
            "invalid: CUDA force pipeline charge integration is not implemented");
  ModelProtocol spin = staged.protocol();
  spin.spin_mode = 1;
  EXPECT_EQ(message_of(request(ForceTopology::batched, VirialTarget::total, true), &spin),
            "invalid: spin execution pipeline does not support batched neighbor topology");

  // An unknown virial mode is refused after the descriptor and network
  // stages have written their outputs (the energies are there).
  EXPECT_EQ(message_of(request(ForceTopology::per_structure, VirialTarget::per_atom_float_sink, true)),
            "invalid: invalid virial output mode");
  // `run` zeroed the potentials before the refused call, so a non-zero sum shows that the refused
  // call's earlier stages wrote energies.
  const auto after = staged.read();
  double energy = 0.0;
  for (double e : after.potential) energy += e;
  EXPECT_NE(energy, 0.0);
  // A value outside the named targets gets the same refusal as the unsupported float sink.
  EXPECT_EQ(message_of(request(ForceTopology::per_structure, static_cast<VirialTarget>(7), true)),
            "invalid: invalid virial output mode");
}

// A check point reads the flag without waiting for the device; a set flag
// waits for the work queued so far, then raises.
TEST(ForcePipeline, CancellationPointsWaitOnlyWhenTheFlagIsSet) {
  // The smallest model a cancellation point can watch. Its force call only reports that it is
  // unsupported.
  struct FlagOnlyModel final : Model {
    int find_force_batch(const QvlStructureBatch&, QvlFindForceResult&) override { return QVL_STATUS_UNSUPPORTED; }
  } model;
  const CancellationPoint point(model);
  // Counts device waits, so the test can see whether `check` waited.
  const std::uint64_t before = cpu_device::testing::synchronizations();
  point.check();
  EXPECT_EQ(cpu_device::testing::synchronizations(), before);

  model.set_cancel_requested(true);
  EXPECT_THROW(point.check(), EvaluationCancelled);
  EXPECT_EQ(cpu_device::testing::synchronizations(), before + 1);

  // Fails the first stream synchronization. The cancel flag is still set, so `check` waits and the
  // failed wait must surface as a runtime error. `rfind` at position 0 tests that the message
  // starts with the given text.
  cpu_device::testing::inject_failure("cudaStreamSynchronize", 1, cudaErrorLaunchFailure);
  try {
    point.check();
    ADD_FAILURE() << "a failed wait is reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to wait for the device at a cancellation check: ", 0), 0u)
        << e.what();
  }
  // Clears the injection so later tests run against a device that does not fail.
  cpu_device::testing::clear_injected_failures();
}

TEST(ForcePipeline, TimingsAreWrittenOnlyWhenAsked) {
  // A model without angular channels still gets the angular and ZBL marks.
  testing::SyntheticModelSpec spec;
  spec.elements = {"Mo", "Si"};
  spec.l_max = 0;
  spec.n_max_angular = 0;
  const std::string path = testing::write_synthetic_model(spec, "pipeline_radial_only.txt");
  StagedStructure staged(path, b2_crystal({4, 4, 4}, 3.1, 4));
  ASSERT_EQ(staged.protocol().body_channels.channel_count(), 0);
  ForcePipelineTimings timings;
  // Sentinels show which fields the pipeline wrote. The four force-stage timings must become
  // non-negative. The spin fields keep -2 because this run writes no spin timings.
  timings.descriptor_ann_ms = timings.radial_force_ms = timings.angular_force_ms = timings.zbl_force_ms = -1.0f;
  timings.spin_onsite_ms = timings.spin_density_ms = timings.spin_chiral_ms = -2.0f;
  const auto timed = staged.run(request(ForceTopology::per_structure, VirialTarget::total, true), &timings);
  EXPECT_GE(timings.descriptor_ann_ms, 0.0f);
  EXPECT_GE(timings.radial_force_ms, 0.0f);
  EXPECT_GE(timings.angular_force_ms, 0.0f);
  EXPECT_GE(timings.zbl_force_ms, 0.0f);
  EXPECT_EQ(timings.spin_onsite_ms, -2.0f);
  EXPECT_EQ(timings.spin_density_ms, -2.0f);
  EXPECT_EQ(timings.spin_chiral_ms, -2.0f);
  // A second run without a timer must give the same forces.
  const auto untimed = staged.run(request(ForceTopology::per_structure, VirialTarget::total, true));
  expect_same_forces(timed.forces, untimed.forces, "timed");
}

// One injected failure: the device function to fail and which of its calls (counted from 1) fails.
struct TimerFailure {
  const char* function;
  int nth;
};

// Timings never change a result: a failed event call leaves no error pending
// for the stages after it, the timer reads 0 from then on, and every event it
// made is destroyed.
TEST(ForcePipeline, FailedTimerEventsChangeNothing) {
  StagedStructure staged(published_model("CuMo"), b2_crystal({4, 4, 4}, 3.1, 4));
  // Reference forces, taken before any failure is injected.
  const auto untimed = staged.run(request(ForceTopology::per_structure, VirialTarget::total, true));
  const TimerFailure failures[] = {
      {"cudaEventCreate", 1}, {"cudaEventCreate", 2}, {"cudaEventRecord", 1},
      {"cudaEventRecord", 2}, {"cudaEventRecord", 4}, {"cudaEventElapsedTime", 1},
  };
  for (const TimerFailure& failure : failures) {
    const std::string label = std::string(failure.function) + " #" + std::to_string(failure.nth);
    // Live events before the run. Equality afterwards shows that every event the timer created was
    // destroyed, even after a failure.
    const std::size_t events = cpu_device::testing::live_events();
    cpu_device::testing::inject_failure(failure.function, failure.nth, cudaErrorInvalidResourceHandle);
    ForcePipelineTimings timings;
    timings.descriptor_ann_ms = timings.radial_force_ms = timings.angular_force_ms = timings.zbl_force_ms = -1.0f;
    // If `run` throws, `timed` stays empty. The size check in `expect_same_forces` then fails too.
    StagedStructure::Outputs timed;
    try {
      timed = staged.run(request(ForceTopology::per_structure, VirialTarget::total, true), &timings);
    } catch (const std::exception& error) {
      ADD_FAILURE() << label << ": " << error.what();
    }
    cpu_device::testing::clear_injected_failures();
    // `cudaGetLastError` returns the pending error and resets it. `cudaSuccess` here shows that
    // the failed event call left nothing for later stages or tests to trip on.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << label;
    EXPECT_EQ(cpu_device::testing::live_events(), events) << label;
    expect_same_forces(timed.forces, untimed.forces, label);
    // The field started at -1, so 0 shows that the timer wrote 0 once it had stopped, rather than
    // skipping the field.
    EXPECT_EQ(timings.zbl_force_ms, 0.0f) << label << ": a stopped timer reads 0";
  }
}

}  // namespace
}  // namespace quorvel::engine_test
