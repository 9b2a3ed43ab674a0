// Refusals of the spin descriptor stage, in their order, and its launch
// checks.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/spin_onsite.h"
#include "spin/spin_test_support.h"

namespace quorvel::spin_test {
namespace {

// Checks that build_spin_descriptors_on_device refuses bad input with fixed messages and in a
// fixed order, and checks how it launches work through the cpu_device testing hooks. Each test
// stages the 12-atom random spin system into a workspace with stage_spin_system. It then changes
// exactly one thing: the protocol, the atom count, the workspace plan or the model's coefficients.
// stage_error turns the stage's runtime_error into its message, or returns "" on success, so every
// case compares one string. SetUp and TearDown clear injected failures and any pending CUDA error,
// so a failure forced in one test cannot leak into the next.
class SpinDescriptorChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reading cudaGetLastError on the next line consumes any pending error, so each test starts
    // with cudaSuccess.
    cpu_device::testing::clear_injected_failures();
    (void)cudaGetLastError();
  }
  void TearDown() override {
    cpu_device::testing::clear_injected_failures();
    (void)cudaGetLastError();
  }

  // The message of the runtime error the stage raises, or "" when it
  // returns.
  static std::string stage_error(const cb::ModelProtocol& protocol, int atoms, const cb::DeviceModel& model,
                                 cb::DeviceWorkspace& workspace) {
    try {
      cb::build_spin_descriptors_on_device(protocol, atoms, cb::identity_simulation_box(), model, workspace);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "";
  }

  // A chiral model with compress 2, basis size 3 and angular order 4, so both the core kernel and
  // the chiral kernel are exercised.
  SpinModel model_{SpinCase{2, 3, 4, true}, 3};
  // The 12 atoms fix the workspace capacity at 12 when stage_spin_system is given 0, which the
  // capacity test relies on.
  SpinSystem system_ = random_spin_system(12, 5);
};

TEST_F(SpinDescriptorChecks, ModelShapesTheKernelsDoNotRun) {
  auto workspace = stage_spin_system(model_.protocol(), system_, 0);
  // Every refused core shape shares this one message.
  const std::string shape = cb::kSpinCoreShapeMessage;
  const std::string types = "CUDA spin path currently requires all types active for spin dof/env";
  struct Case {
    const char* name;
    std::function<void(cb::ModelProtocol&)> change;
    std::string message;
  };
  // Together the cases give the accepted ranges: compress 1..4, basis size at least compress - 1
  // and at most 7 (8 means nine functions), angular order 0..4, and a spin block of 1..96 rows.
  // Type flags must cover every type and all be set.
  const std::vector<Case> cases = {
      {"not a spin model", [](cb::ModelProtocol& p) { p.spin_mode = 0; }, "spin descriptor requires spin model"},
      {"five channels", [](cb::ModelProtocol& p) { p.spin_compress = 5; }, shape},
      {"no channel", [](cb::ModelProtocol& p) { p.spin_compress = 0; }, shape},
      {"fewer basis functions than channels", [](cb::ModelProtocol& p) { p.spin_basis_size = 0; }, shape},
      {"nine basis functions", [](cb::ModelProtocol& p) { p.spin_basis_size = 8; }, shape},
      {"angular order 5", [](cb::ModelProtocol& p) { p.spin_l_max = 5; }, shape},
      {"negative angular order", [](cb::ModelProtocol& p) { p.spin_l_max = -1; }, shape},
      {"empty spin block", [](cb::ModelProtocol& p) { p.spin_descriptor_dim = 0; },
       "spin descriptor dimension must be positive"},
      {"spin block over 96 rows", [](cb::ModelProtocol& p) { p.spin_descriptor_dim = 97; },
       "spin descriptor kernel supports spin descriptor dim <= 96"},
      {"dof flags for fewer types", [](cb::ModelProtocol& p) { p.spin_dof_types = {1}; }, types},
      {"an inactive dof type", [](cb::ModelProtocol& p) { p.spin_dof_types = {1, 0}; }, types},
      {"an inactive env type", [](cb::ModelProtocol& p) { p.spin_env_types = {0, 1}; }, types},
      {"block size of another rule", [](cb::ModelProtocol& p) { p.spin_descriptor_dim -= 1; },
       "spin descriptor layout does not match model protocol"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the valid protocol, so only the one changed field can
    // trigger its refusal.
    cb::ModelProtocol p = model_.protocol();
    c.change(p);
    EXPECT_EQ(stage_error(p, 12, *model_.device, *workspace), c.message) << c.name;
  }
  cb::ModelProtocol both_flags_empty = model_.protocol();
  both_flags_empty.spin_dof_types.clear();
  both_flags_empty.spin_env_types.clear();
  // Empty dof and env flag lists are accepted, while non-empty lists must mark every type.
  EXPECT_EQ(stage_error(both_flags_empty, 12, *model_.device, *workspace), "");
}

TEST_F(SpinDescriptorChecks, AtomCountBeyondTheCapacity) {
  auto workspace = stage_spin_system(model_.protocol(), system_, 0);
  // Requesting 13 atoms is one past the capacity of 12.
  EXPECT_EQ(stage_error(model_.protocol(), 13, *model_.device, *workspace), "atom_count exceeds workspace atom capacity");
  // A negative count is refused with the same capacity message.
  EXPECT_EQ(stage_error(model_.protocol(), -1, *model_.device, *workspace), "atom_count exceeds workspace atom capacity");
  // A count equal to the capacity is accepted.
  EXPECT_EQ(stage_error(model_.protocol(), 12, *model_.device, *workspace), "");
}

TEST_F(SpinDescriptorChecks, MissingWorkspaceArraysInCheckOrder) {
  const std::vector<std::pair<std::string, std::string>> arrays = {
      {"types", "workspace missing types"},
      {"positions_soa3", "workspace missing positions"},
      {"spins_soa3", "workspace missing spins"},
      {"nn_radial", "workspace missing radial neighbor counts"},
      {"nl_radial_slot_major", "workspace missing radial neighbors"},
      {"descriptors", "workspace missing descriptors"},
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
  const cb::WorkspacePlan full = cb::make_internal_neighbor_workspace_plan(model_.protocol(), 12, 1, false);
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    // Without this array and every later one: the first missing one is named.
    cb::WorkspacePlan plan = full;
    // Removing array k and every later one makes arrays[k] the first missing array in check order.
    // For example, k = 3 keeps types, positions and spins, so the expected message is about radial
    // neighbor counts.
    for (std::size_t later = k; later < arrays.size(); ++later) {
      plan.arrays.erase(std::remove_if(plan.arrays.begin(), plan.arrays.end(),
                                       [&](const cb::DeviceArrayPlan& a) { return a.name == arrays[later].first; }),
                        plan.arrays.end());
    }
    cb::DeviceWorkspace workspace(plan);
    // A matching message shows the stage stops at the first missing array instead of reporting a
    // later one.
    EXPECT_EQ(stage_error(model_.protocol(), 12, *model_.device, workspace), arrays[k].second) << arrays[k].first;
    // The capacity is checked before any array.
    EXPECT_EQ(stage_error(model_.protocol(), 13, *model_.device, workspace),
              "atom_count exceeds workspace atom capacity");
  }
}

TEST_F(SpinDescriptorChecks, ArraysOfHigherOrdersAreNotRequiredBelowThem) {
  // A non-chiral model with one channel and angular order 1.
  const SpinModel plain(SpinCase{1, 2, 1, false}, 4);
  cb::WorkspacePlan plan = cb::make_internal_neighbor_workspace_plan(plain.protocol(), 12, 1, false);
  // The plan for this model has no angular2 array and no chiral arrays, yet the stage must still
  // succeed. Arrays are only required when the model's order or chirality uses them.
  EXPECT_EQ(plan.find_array("spin_density_angular2"), nullptr);
  EXPECT_EQ(plan.find_array("spin_chiral_polar"), nullptr);
  auto workspace = stage_spin_system(plain.protocol(), system_, 0);
  EXPECT_EQ(stage_error(plain.protocol(), 12, *plain.device, *workspace), "");
}

TEST_F(SpinDescriptorChecks, ModelCoefficients) {
  auto workspace = stage_spin_system(model_.protocol(), system_, 0);
  cb::HostModelParameters short_host = model_.host;
  // Removing a single coefficient must be caught by the size check.
  short_host.descriptor_coefficients.pop_back();
  const cb::DeviceModel short_model(short_host);
  EXPECT_EQ(stage_error(model_.protocol(), 12, short_model, *workspace),
            "model descriptor coefficient buffer is too small");
  cb::HostModelParameters no_coefficients = model_.host;
  no_coefficients.descriptor_coefficients.clear();
  // An empty coefficient buffer produces its own message, different from the too-small case.
  const cb::DeviceModel empty_model(no_coefficients);
  EXPECT_EQ(stage_error(model_.protocol(), 12, empty_model, *workspace), "model missing descriptor coefficients");
}

TEST_F(SpinDescriptorChecks, LaunchesAndLaunchErrors) {
  auto workspace = stage_spin_system(model_.protocol(), system_, 0);
  // A chiral model queues the core kernel and then the chiral kernel.
  std::uint64_t before = cpu_device::testing::launches();
  const std::uint64_t synchronizations = cpu_device::testing::synchronizations();
  EXPECT_EQ(stage_error(model_.protocol(), 12, *model_.device, *workspace), "");
  // Exactly two launches for this chiral model: the core kernel, then the chiral kernel.
  EXPECT_EQ(cpu_device::testing::launches() - before, 2u);
  // The synchronization counter must not change, so the stage only queues work.
  EXPECT_EQ(cpu_device::testing::synchronizations(), synchronizations) << "the stage does not wait for the device";

  // No atoms: nothing is launched.
  before = cpu_device::testing::launches();
  // Zero atoms is accepted and launches nothing.
  EXPECT_EQ(stage_error(model_.protocol(), 0, *model_.device, *workspace), "");
  EXPECT_EQ(cpu_device::testing::launches(), before);

  // A refused launch is reported with the stage's text.
  cpu_device::testing::inject_failure("launch", 1, cudaErrorLaunchOutOfResources);
  // The forced launch failure is reported with the stage's prefix followed by the CUDA error text.
  EXPECT_EQ(stage_error(model_.protocol(), 12, *model_.device, *workspace),
            std::string("build spin descriptors kernel launch failed: ") +
                cudaGetErrorString(cudaErrorLaunchOutOfResources));
  // The stage reads the error through the last-error state, leaving cudaSuccess for later calls.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the reported error is consumed";

  // The launch check runs without atoms too, and reports an error pending
  // from earlier work.
  EXPECT_NE(cudaMemset(reinterpret_cast<void*>(0x10), 0, 4), cudaSuccess);
  // Even with zero atoms and no launch, the stage still checks for and reports that pending error.
  EXPECT_EQ(stage_error(model_.protocol(), 0, *model_.device, *workspace),
            std::string("build spin descriptors kernel launch failed: ") +
                cudaGetErrorString(cudaErrorInvalidValue));
}

}  // namespace
}  // namespace quorvel::spin_test
