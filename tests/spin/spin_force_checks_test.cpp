// Refusals of the spin force stage, in their order, its handling of empty and
// negative atom counts, the phase timings and the launch checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/spin_onsite.h"
#include "spin/spin_test_support.h"

namespace quorvel::spin_test {
namespace {

// Fixture for the refusal tests. Injected failures and the pending CUDA error are reset both
// before and after each test, so a failure injected in one test cannot carry over into the next.
class SpinForceChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_device::testing::clear_injected_failures();
    (void)cudaGetLastError();
  }
  void TearDown() override {
    cpu_device::testing::clear_injected_failures();
    (void)cudaGetLastError();
  }

  // Runs the stage with an identity box. It returns the runtime_error text, or an empty string on
  // success, so each refusal is checked as a plain string. Exceptions of any other type propagate
  // and fail the test.
  static std::string stage_error(const cb::ModelProtocol& protocol, int atoms, const cb::DeviceModel& model,
                                 cb::DeviceWorkspace& workspace,
                                 cb::VirialTarget target = cb::VirialTarget::total, bool transfer = true,
                                 cb::SpinForceTimings* timings = nullptr) {
    try {
      cb::accumulate_spin_forces_on_device(protocol, atoms, cb::identity_simulation_box(), model, workspace, target,
                                           transfer, timings);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "";
  }

  // The shared model and its 12-atom random system; the tests below pass 12 as the atom count for
  // this system.
  SpinModel model_{SpinCase{2, 3, 4, true}, 3};
  SpinSystem system_ = random_spin_system(12, 5);
};

// Each case breaks a single protocol field, and the stage must refuse with the listed text. Three
// different shape faults (channel count, basis size, angular order) all share one shape message.
TEST_F(SpinForceChecks, ModelShapesTheKernelsDoNotRun) {
  auto workspace = stage_spin_system(model_.protocol(), system_, 0, true);
  const std::string shape = cb::kSpinCoreShapeMessage;
  struct Case {
    const char* name;
    std::function<void(cb::ModelProtocol&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a spin model", [](cb::ModelProtocol& p) { p.spin_mode = 0; }, "spin force pipeline requires spin model"},
      {"five channels", [](cb::ModelProtocol& p) { p.spin_compress = 5; }, shape},
      {"fewer basis functions than channels", [](cb::ModelProtocol& p) { p.spin_basis_size = 0; }, shape},
      {"angular order 5", [](cb::ModelProtocol& p) { p.spin_l_max = 5; }, shape},
      {"no on-site rows", [](cb::ModelProtocol& p) { p.spin_descriptor_dim = 1; },
       "spin descriptor is missing onsite terms"},
      {"an inactive env type", [](cb::ModelProtocol& p) { p.spin_env_types = {0, 1}; },
       "CUDA spin path currently requires all types active for spin dof/env"},
      {"coefficients beyond the model's", [](cb::ModelProtocol& p) { p.descriptor_parameter_count += 1; },
       "model descriptor coefficient buffer is too small"},
  };
  for (const Case& c : cases) {
    // A fresh copy for every case, so each change is seen alone and the changes do not add up.
    cb::ModelProtocol p = model_.protocol();
    c.change(p);
    EXPECT_EQ(stage_error(p, 12, *model_.device, *workspace), c.message) << c.name;
  }
}

TEST_F(SpinForceChecks, MissingWorkspaceArraysAreNamed) {
  // Each array removed alone; the phase that needs it first names it, also
  // without atoms.
  const std::vector<std::pair<std::string, std::string>> arrays = {
      {"spin_transfer_soa9", "workspace missing spin-transfer output"},
      {"spins_soa3", "workspace missing spins"},
      {"fp", "workspace missing descriptor derivatives"},
      {"mforce_soa3", "workspace missing mforce output"},
      {"types", "workspace missing types"},
      {"positions_soa3", "workspace missing positions"},
      {"nn_radial", "workspace missing radial neighbor counts"},
      {"nl_radial_slot_major", "workspace missing radial neighbors"},
      {"force_soa3", "workspace missing forces"},
      {"virial_soa9", "workspace missing virials"},
      {"spin_density_rho0", "workspace missing spin density rho0"},
      {"spin_density_raw1", "workspace missing spin density raw1"},
      {"spin_density_angular2", "workspace missing spin density angular2"},
      {"spin_density_angular3", "workspace missing spin density angular3"},
      {"spin_density_angular4", "workspace missing spin density angular4"},
      {"spin_density_geom", "workspace missing spin density geom"},
      {"spin_density_rho0_dot", "workspace missing spin density rho0 dot"},
      {"spin_density_raw1_dot", "workspace missing spin density raw1 dot"},
      {"spin_chiral_polar", "workspace missing spin chiral polar"},
      {"spin_chiral_octupoles_raw", "workspace missing spin chiral octupoles raw"},
      {"spin_chiral_hexadecapoles_raw", "workspace missing spin chiral hexadecapoles raw"},
      {"spin_chiral_chirals", "workspace missing spin chiral chirals"},
  };
  // The complete plan for 12 atoms with spin transfer. Each iteration copies it and drops exactly
  // one array by name.
  const cb::WorkspacePlan full = cb::make_internal_neighbor_workspace_plan(model_.protocol(), 12, 1, true);
  for (const auto& [name, message] : arrays) {
    cb::WorkspacePlan plan = full;
    const auto before = plan.arrays.size();
    plan.arrays.erase(std::remove_if(plan.arrays.begin(), plan.arrays.end(),
                                     [&](const cb::DeviceArrayPlan& a) { return a.name == name; }),
                      plan.arrays.end());
    // Confirms the name matched exactly one array. A misspelt name then fails here instead of
    // being tested against a workspace that still has every array.
    ASSERT_EQ(plan.arrays.size() + 1, before) << name;
    cb::DeviceWorkspace workspace(plan);
    // No atoms: every check still runs, and no kernel reads the unstaged arrays.
    EXPECT_EQ(stage_error(model_.protocol(), 0, *model_.device, workspace), message) << name;
  }
  // Mode 3 needs the single-precision sink; the internal plan has none. The
  // on-site phase has already run by then.
  cb::DeviceWorkspace workspace(full);
  // The refusal comes with zero atoms too, so the sink check is not skipped for an empty system.
  EXPECT_EQ(stage_error(model_.protocol(), 0, *model_.device, workspace, cb::VirialTarget::per_atom_float_sink),
            "workspace missing spin per-atom virial sink");
  // Without spin transfer its array is not needed.
  cb::WorkspacePlan no_transfer = cb::make_internal_neighbor_workspace_plan(model_.protocol(), 12, 1, false);
  cb::DeviceWorkspace plain(no_transfer);
  // With transfer off, a plan that has no spin_transfer_soa9 is accepted and the stage succeeds.
  EXPECT_EQ(stage_error(model_.protocol(), 0, *model_.device, plain, cb::VirialTarget::total, false), "");
}

// Zero atoms is accepted. It launches no kernel, yet still zeroes the spin-transfer array and
// writes every phase time. An atom count of -1 is refused with the same capacity message as 13.
TEST_F(SpinForceChecks, EmptyAndNegativeAtomCounts) {
  auto workspace = stage_spin_system(model_.protocol(), system_, 0, true);
  const cb::DeviceWorkspaceView w = workspace->view();
  // Nine transfer components per atom, over the whole capacity and not just the atoms in use.
  const std::size_t count = 9 * w.atom_capacity;
  // The 3.0f fill makes the clearing visible: any entry left at 3.0f was not cleared.
  std::vector<float> garbage(count, 3.0f);
  cb::check_cuda(cudaMemcpy(w.spin_transfer_soa9, garbage.data(), count * sizeof(float), cudaMemcpyHostToDevice),
                 "fill");
  const std::uint64_t launches = cpu_device::testing::launches();
  // The -1 sentinels show which timings the stage actually wrote, since a written time is never
  // negative.
  cb::SpinForceTimings timings{-1.0f, -1.0f, -1.0f};
  EXPECT_EQ(stage_error(model_.protocol(), 0, *model_.device, *workspace, cb::VirialTarget::total, true, &timings),
            "");
  // The launch counter is unchanged, so nothing ran on the device for the empty system.
  EXPECT_EQ(cpu_device::testing::launches(), launches) << "no kernel for 0 atoms";
  EXPECT_GE(timings.onsite_ms, 0.0f);
  EXPECT_GE(timings.density_ms, 0.0f);
  EXPECT_GE(timings.chiral_ms, 0.0f);
  const std::vector<float> cleared = read_floats(w.spin_transfer_soa9, count);
  EXPECT_TRUE(std::all_of(cleared.begin(), cleared.end(), [](float v) { return v == 0.0f; }));

  cb::check_cuda(cudaMemcpy(w.spin_transfer_soa9, garbage.data(), count * sizeof(float), cudaMemcpyHostToDevice),
                 "fill");
  timings = {-1.0f, -1.0f, -1.0f};
  EXPECT_EQ(stage_error(model_.protocol(), -1, *model_.device, *workspace, cb::VirialTarget::total, true, &timings),
            "atom_count exceeds workspace atom capacity");
  EXPECT_EQ(timings.onsite_ms, -1.0f) << "an unfinished phase writes no time";
  // The array is zeroed even though -1 is refused. This shows the clearing happens before the
  // atom-count check ends the stage.
  const std::vector<float> cleared_again = read_floats(w.spin_transfer_soa9, count);
  EXPECT_TRUE(std::all_of(cleared_again.begin(), cleared_again.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(stage_error(model_.protocol(), 13, *model_.device, *workspace),
            "atom_count exceeds workspace atom capacity");
}

// Without a timings pointer the stage adds no synchronization. With one, it adds exactly three,
// one after each phase.
TEST_F(SpinForceChecks, TimingsWaitOnlyWhenAsked) {
  const SpinModel plain(SpinCase{1, 2, 1, false}, 4);
  auto workspace = stage_spin_system(plain.protocol(), system_, 0);
  // Descriptors are built for the 12 atoms first, so all three phases work on real inputs rather
  // than the empty case.
  cb::build_spin_descriptors_on_device(plain.protocol(), 12, simulation_box_of(system_), *plain.device, *workspace);
  std::uint64_t before = cpu_device::testing::synchronizations();
  // Transfer is off here because the plain model's workspace is staged without the transfer flag.
  EXPECT_EQ(stage_error(plain.protocol(), 12, *plain.device, *workspace, cb::VirialTarget::total, false), "");
  EXPECT_EQ(cpu_device::testing::synchronizations(), before);
  cb::SpinForceTimings timings{-1.0f, -1.0f, -1.0f};
  before = cpu_device::testing::synchronizations();
  EXPECT_EQ(stage_error(plain.protocol(), 12, *plain.device, *workspace, cb::VirialTarget::total, false, &timings),
            "");
  EXPECT_EQ(cpu_device::testing::synchronizations(), before + 3) << "one wait per phase, chiral included";
  EXPECT_GE(timings.onsite_ms, 0.0f);
  EXPECT_GE(timings.density_ms, 0.0f);
  EXPECT_GE(timings.chiral_ms, 0.0f);
}

// A phase timer that fails to start reports the failure and leaves no event
// behind.
TEST_F(SpinForceChecks, PhaseTimerThatFailsToStartDestroysItsEvents) {
  // Each case fails one timer call with cudaErrorMemoryAllocation. The expected text is the call's
  // context plus that error's string.
  auto workspace = stage_spin_system(model_.protocol(), system_, 0, true);
  const std::string text = cudaGetErrorString(cudaErrorMemoryAllocation);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cudaEventCreate", "create spin phase timer mark: " + text},
      {"cudaEventCreate", "create spin phase timer event: " + text},
      {"cudaEventRecord", "record spin phase timer mark: " + text},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::size_t events = cpu_device::testing::live_events();
    // nth picks which matching call fails: the second cudaEventCreate for case 1, the first call
    // for the other cases.
    const int nth = k == 1 ? 2 : 1;
    cpu_device::testing::inject_failure(cases[k].first, nth, cudaErrorMemoryAllocation);
    cb::SpinForceTimings timings{-1.0f, -1.0f, -1.0f};
    EXPECT_EQ(stage_error(model_.protocol(), 12, *model_.device, *workspace, cb::VirialTarget::total, true, &timings),
              cases[k].second);
    // The injection is removed before counting events, so the count reflects only what the failed
    // stage left behind.
    cpu_device::testing::clear_injected_failures();
    // The live event count must match the count from before the stage, so events created before
    // the failure are destroyed.
    EXPECT_EQ(cpu_device::testing::live_events(), events) << cases[k].second;
    // No pending CUDA error remains after the refusal.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << cases[k].second;
  }
}

// Fails the first, second and third kernel launch in turn. The messages tie these launches to the
// onsite, density and chiral polar phases, in that order.
TEST_F(SpinForceChecks, LaunchFailuresNameTheirPhase) {
  auto workspace = stage_spin_system(model_.protocol(), system_, 0, true);
  const std::string text = cudaGetErrorString(cudaErrorLaunchOutOfResources);
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "accumulate spin onsite mforces: " + text},
      {2, "accumulate spin density forces: " + text},
      {3, "accumulate spin chiral polar forces: " + text},
  };
  for (const auto& [nth, message] : cases) {
    // nth counts launches of the stage, so each case stops a different phase while the earlier
    // phases still launch.
    cpu_device::testing::inject_failure("launch", nth, cudaErrorLaunchOutOfResources);
    EXPECT_EQ(stage_error(model_.protocol(), 12, *model_.device, *workspace), message);
    // The injection and the pending error are both cleared, so the next case starts without the
    // previous failure.
    cpu_device::testing::clear_injected_failures();
    (void)cudaGetLastError();
  }
}

}  // namespace
}  // namespace quorvel::spin_test
