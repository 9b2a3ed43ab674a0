/*
 * Exercises DeviceWorkspace, which turns a WorkspacePlan into one allocation record per planned
 * array and exposes the device pointers through a DeviceWorkspaceView of named slots. Each test
 * builds a plan, either from the internal- or external-neighbor builder or by hand, and constructs
 * a workspace from it. It then checks the records, the view slots, the summary totals and the
 * fixture's live-allocation counters new_stream_ordered and new_ordinary. Failures are provoked by
 * queueing injected errors on cudaMallocAsync and cudaMalloc before construction, counted by call
 * position. Ownership is checked through overrides, which put caller pointers into slots without
 * owning them, and through moves and release.
 */
#include "cuda_backend/device_workspace.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda_backend/workspace_plan.h"
#include "device_data_test_support.h"

namespace quorvel::cuda_backend::test {
namespace {

using WorkspaceTest = DeviceDataTest;

// Turns on charge, spin with every order up to 4, chirality and several types, and sets
// l_max_3body to 2 so the angular group appears. Together with both builders, this brings in every
// optional array group that expected_plan in the plan tests distinguishes.
ModelShape full_spin_charge_shape() {
  ModelShape m;
  m.num_types = 3, m.descriptor_dim = 21, m.n_max_angular = 2, m.l_max_3body = 2;
  m.charge_mode = 1;
  m.spin_mode = 1, m.spin_compress = 2, m.spin_basis_size = 3, m.spin_l_max = 4, m.spin_chiral = 1;
  return m;
}

// Plans that between them list every array either builder can produce.
std::vector<WorkspacePlan> covering_plans() {
  // The internal plan requests spin transfer. The external plan requests both sink and spin
  // transfer, and the external builder takes sink before spin_transfer.
  const ModelProtocol p = make_protocol(full_spin_charge_shape());
  return {make_internal_neighbor_workspace_plan(p, 37, 3, true),
          make_external_neighbor_workspace_plan(p, 37, 20, true, true)};
}

// The allocation really spans the planned bytes, and no more.
void expect_allocation_size(const void* data, std::uint64_t bytes, const std::string& name) {
  // Relies on the device layer rejecting a memset that runs past the end of an allocation: the
  // exact planned size must succeed and one byte more must give cudaErrorInvalidValue. That
  // failure leaves an error pending, which is then read and discarded so later last-error checks
  // start clean.
  EXPECT_EQ(cudaMemset(const_cast<void*>(data), 0, bytes), cudaSuccess) << name;
  EXPECT_EQ(cudaMemset(const_cast<void*>(data), 0, bytes + 1), cudaErrorInvalidValue) << name;
  (void)cudaGetLastError();
}

// Each covering plan is walked in order, so allocations()[i] must describe plan.arrays[i]. The set
// covered gathers names across both plans for the closing check that together they exactly span
// the view's slot names.
TEST_F(WorkspaceTest, EveryPlannedArrayReachesItsSlotWithItsSize) {
  std::set<std::string> covered;
  for (const WorkspacePlan& plan : covering_plans()) {
    DeviceWorkspace workspace(plan);
    const DeviceWorkspaceView view = workspace.view();
    ASSERT_EQ(workspace.allocations().size(), plan.arrays.size());
    std::set<std::string> planned;
    for (std::size_t i = 0; i < plan.arrays.size(); ++i) {
      const DeviceArrayPlan& array = plan.arrays[i];
      const DeviceWorkspace::Allocation& record = workspace.allocations()[i];
      planned.insert(array.name);
      covered.insert(array.name);
      EXPECT_EQ(record.name, array.name);
      EXPECT_EQ(record.scalar_type, array.scalar_type);
      EXPECT_EQ(record.count, array.count);
      ASSERT_NE(record.data, nullptr) << array.name;
      EXPECT_TRUE(record.async_allocated) << array.name;
      EXPECT_EQ(workspace_view_slot(view, array.name), record.data) << array.name;
      // find_allocation hands back a pointer into allocations() itself, so its address must equal
      // the record's.
      EXPECT_EQ(workspace.find_allocation(array.name), &record);
      expect_allocation_size(record.data, array.bytes(), array.name);
    }
    // Slots of arrays the plan does not list stay null.
    for (const std::string& name : workspace_view_slot_names()) {
      // Only names absent from this plan are checked, since the other plan's arrays are not
      // allocated by this workspace.
      if (planned.count(name) == 0) EXPECT_EQ(workspace_view_slot(view, name), nullptr) << name;
    }
    EXPECT_EQ(workspace.summary().total_bytes, plan.total_bytes());
    EXPECT_EQ(workspace.summary().allocation_count, plan.arrays.size());
    // With no injected failures, every array went through cudaMallocAsync and none through
    // ordinary allocation, so the live counts split as arrays versus zero.
    EXPECT_EQ(new_stream_ordered(), plan.arrays.size());
    EXPECT_EQ(new_ordinary(), 0u);
  }
  // The two builders together produce exactly the 60 slot names.
  const std::vector<std::string>& slots = workspace_view_slot_names();
  EXPECT_EQ(slots.size(), std::size_t(workspace_view_slot_count));
  // Comparing as sets also catches a builder name that the slot list lacks, or a slot that neither
  // builder ever fills.
  EXPECT_EQ(covered, std::set<std::string>(slots.begin(), slots.end()));
}

// Internal plans report neighbor_source 0 and mirror atom capacity into active capacity. External
// plans report 1, take the given active capacity (30 of 50) and have no structures.
TEST_F(WorkspaceTest, ViewHeaderFollowsThePlan) {
  const ModelProtocol p = make_protocol(ModelShape{});
  DeviceWorkspace internal(make_internal_neighbor_workspace_plan(p, 50, 4, false));
  EXPECT_EQ(internal.view().neighbor_source, 0u);
  EXPECT_EQ(internal.view().atom_capacity, 50u);
  EXPECT_EQ(internal.view().active_atom_capacity, 50u);
  EXPECT_EQ(internal.view().structure_capacity, 4u);

  DeviceWorkspace external(make_external_neighbor_workspace_plan(p, 50, 30, false, false));
  EXPECT_EQ(external.view().neighbor_source, 1u);
  EXPECT_EQ(external.view().active_atom_capacity, 30u);
  EXPECT_EQ(external.view().structure_capacity, 0u);
}

// types takes 8 × 4 = 32 bytes and potential 8 × 8 = 64, so total_bytes is 96. fp, with count 0,
// is still listed and counted among the 3 allocations, but it gets no pointer and no
// stream-ordered call, leaving 2 live.
TEST_F(WorkspaceTest, ZeroCountArraysGetNoMemoryButAreCounted) {
  WorkspacePlan plan = make_internal_neighbor_workspace_plan(make_protocol(ModelShape{}), 8, 1, false);
  // Keeps the builder's header but replaces its arrays with three hand-made ones.
  plan.arrays.clear();
  plan.arrays.push_back({"types", ScalarType::int32, 8});
  plan.arrays.push_back({"fp", ScalarType::float32, 0});
  plan.arrays.push_back({"potential", ScalarType::float64, 8});
  DeviceWorkspace workspace(plan);
  const DeviceWorkspace::Allocation* fp = workspace.find_allocation("fp");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->data, nullptr);
  EXPECT_FALSE(fp->async_allocated);
  EXPECT_EQ(workspace.view().fp, nullptr);
  EXPECT_NE(workspace.view().types, nullptr);
  EXPECT_EQ(workspace.summary().allocation_count, 3u);
  EXPECT_EQ(workspace.summary().total_bytes, 32u + 64u);
  EXPECT_EQ(new_stream_ordered(), 2u);
}

// An array whose name matches no slot is still allocated and findable. The view has nowhere to
// show it: every slot stays null, and asking for its own name through workspace_view_slot also
// gives null.
TEST_F(WorkspaceTest, NamesWithoutSlotAreAllocatedButShowNowhere) {
  WorkspacePlan plan;
  plan.atom_capacity = 4;
  plan.arrays.push_back({"scratch_without_slot", ScalarType::float64, 4});
  DeviceWorkspace workspace(plan);
  ASSERT_NE(workspace.find_allocation("scratch_without_slot"), nullptr);
  EXPECT_NE(workspace.find_allocation("scratch_without_slot")->data, nullptr);
  for (const std::string& name : workspace_view_slot_names()) {
    EXPECT_EQ(workspace_view_slot(workspace.view(), name), nullptr) << name;
  }
  EXPECT_EQ(workspace_view_slot(workspace.view(), "scratch_without_slot"), nullptr);
}

// Stream-ordered allocation refused for chosen arrays (1-based positions).
struct FallbackCase {
  std::vector<int> refused;
};

// Gives gtest a short label for each parameter instead of a byte dump.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.refused.size() << " refused"; }

class WorkspaceFallback : public DeviceDataTest, public ::testing::WithParamInterface<FallbackCase> {};

// The plain internal plan has 30 arrays, and array i (0-based) makes cudaMallocAsync call i + 1,
// so the third case refuses every array.
TEST_P(WorkspaceFallback, RefusedArraysUseOrdinaryAllocationAndAreFreedByIt) {
  const WorkspacePlan plan = make_internal_neighbor_workspace_plan(make_protocol(ModelShape{}), 16, 2, false);
  // Positions count cudaMallocAsync calls from now: one call per array.
  for (int position : GetParam().refused) {
    // Each injection makes the numbered call return cudaErrorNotSupported, which the workspace
    // answers by falling back to ordinary allocation for that array.
    cpu_device::testing::inject_failure("cudaMallocAsync", position, cudaErrorNotSupported);
  }
  {
    DeviceWorkspace workspace(plan);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the refused stream-ordered call left its error pending";
    const std::set<int> refused(GetParam().refused.begin(), GetParam().refused.end());
    for (std::size_t i = 0; i < plan.arrays.size(); ++i) {
      const DeviceWorkspace::Allocation& record = workspace.allocations()[i];
      const bool expect_async = refused.count(int(i) + 1) == 0;
      EXPECT_EQ(record.async_allocated, expect_async) << record.name;
      EXPECT_NE(record.data, nullptr);
      EXPECT_EQ(workspace_view_slot(workspace.view(), record.name), record.data);
    }
    // The live counts split exactly along the refused set. For {2, 5, 30} that is 3 ordinary and
    // 27 stream-ordered, and the byte total is unchanged by which allocator served each array.
    EXPECT_EQ(new_ordinary(), refused.size());
    EXPECT_EQ(new_stream_ordered(), plan.arrays.size() - refused.size());
    EXPECT_EQ(workspace.summary().total_bytes, plan.total_bytes());
  }
  // The fixture checks that nothing is left and no free used the wrong allocator.
}

// The cases refuse the first array, a scattered set that includes the last, and all thirty.
INSTANTIATE_TEST_SUITE_P(Arrays, WorkspaceFallback,
                         ::testing::Values(FallbackCase{{1}}, FallbackCase{{2, 5, 30}},
                                           FallbackCase{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                                         18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}}));

// Forces a hard failure at one array: its stream-ordered call is refused and then its ordinary
// fallback fails too.
struct FailureCase {
  int failing;                // 1-based array that cannot be allocated at all
  std::vector<int> ordinary;  // earlier arrays that fall back to ordinary allocation
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << "array " << c.failing; }

class WorkspaceAllocationFailure : public DeviceDataTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WorkspaceAllocationFailure, NamesTheArrayAndFreesTheEarlierOnes) {
  const FailureCase& c = GetParam();
  const WorkspacePlan plan = make_internal_neighbor_workspace_plan(make_protocol(ModelShape{}), 16, 2, false);
  for (int position : c.ordinary) {
    cpu_device::testing::inject_failure("cudaMallocAsync", position, cudaErrorNotSupported);
  }
  cpu_device::testing::inject_failure("cudaMallocAsync", c.failing, cudaErrorNotSupported);
  // Arrays listed in ordinary use the first cudaMalloc calls, so the failing array's fallback is
  // call ordinary.size() + 1. For {12, {3, 7}}, arrays 3 and 7 use calls 1 and 2, and array 12
  // fails on call 3.
  cpu_device::testing::inject_failure("cudaMalloc", int(c.ordinary.size()) + 1, cudaErrorMemoryAllocation);
  // The thrown text is the failing array's name, a colon and a space, then the CUDA error string.
  const std::string expected =
      plan.arrays[c.failing - 1].name + ": " + cudaGetErrorString(cudaErrorMemoryAllocation);
  try {
    DeviceWorkspace workspace(plan);
    FAIL() << "allocation did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), expected);
  }
  // Zero live allocations of either kind after the throw shows that construction released every
  // earlier array, whichever allocator served it.
  EXPECT_EQ(new_ordinary(), 0u);
  EXPECT_EQ(new_stream_ordered(), 0u);
}

// Failure at the first, a middle and the last array, plus one case where earlier ordinary
// fallbacks shift the cudaMalloc position.
INSTANTIATE_TEST_SUITE_P(Positions, WorkspaceAllocationFailure,
                         ::testing::Values(FailureCase{1, {}}, FailureCase{17, {}}, FailureCase{30, {}},
                                           FailureCase{12, {3, 7}}));

// types is allocated first. The second array's scalar type 9 has no size, so construction throws,
// and the fixture's leak check confirms the types allocation was released.
TEST_F(WorkspaceTest, UnknownElementKindFreesWhatWasAllocated) {
  WorkspacePlan plan;
  plan.atom_capacity = 4;
  plan.arrays.push_back({"types", ScalarType::int32, 4});
  plan.arrays.push_back({"fp", static_cast<ScalarType>(9), 4});
  try {
    DeviceWorkspace workspace(plan);
    FAIL() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "unknown scalar type");
  }
}

// Overrides only redirect their own slots, so force_soa3 keeps the workspace's array, and reset
// brings back the workspace's own types and positions. The block ends with overrides active, so
// destruction must free only the workspace's arrays; the memsets on the caller buffers afterwards
// confirm both are still valid.
TEST_F(WorkspaceTest, OverridesShowCallerArraysUntilResetAndAreNeverFreed) {
  const ModelProtocol p = make_protocol(ModelShape{});
  TestBuffer<std::int32_t> caller_types(64);
  TestBuffer<double> caller_positions(3 * 64);
  {
    DeviceWorkspace workspace(make_external_neighbor_workspace_plan(p, 64, 64, false, false));
    const DeviceWorkspaceView own = workspace.view();
    workspace.override_types(caller_types.data());
    workspace.override_positions_soa3(caller_positions.data());
    EXPECT_EQ(workspace.view().types, caller_types.data());
    EXPECT_EQ(workspace.view().positions_soa3, caller_positions.data());
    EXPECT_EQ(workspace.view().force_soa3, own.force_soa3);

    workspace.reset_runtime_overrides();
    EXPECT_EQ(workspace.view().types, own.types);
    EXPECT_EQ(workspace.view().positions_soa3, own.positions_soa3);

    workspace.override_types(caller_types.data());
    workspace.override_positions_soa3(caller_positions.data());
  }  // destroyed while overridden
  // Still the caller's: the workspace freed neither.
  EXPECT_EQ(cudaMemset(caller_types.data(), 0, 64 * sizeof(std::int32_t)), cudaSuccess);
  EXPECT_EQ(cudaMemset(caller_positions.data(), 0, 3 * 64 * sizeof(double)), cudaSuccess);
}

// The plan has no types array, so reset has nothing to restore and the override pointer, here a
// host address, stays in the slot.
TEST_F(WorkspaceTest, ResetLeavesSlotsWithoutOwnArrayAlone) {
  WorkspacePlan plan;
  plan.atom_capacity = 4;
  plan.arrays.push_back({"potential", ScalarType::float64, 4});
  DeviceWorkspace workspace(plan);
  std::int32_t host_marker = 0;
  workspace.override_types(&host_marker);
  workspace.reset_runtime_overrides();
  EXPECT_EQ(workspace.view().types, &host_marker);
  EXPECT_EQ(workspace.view().positions_soa3, nullptr);
}

// The state a moved-from or released workspace must be in: no records, zero totals, a zeroed
// header and every slot null.
void expect_empty(const DeviceWorkspace& workspace) {
  EXPECT_TRUE(workspace.allocations().empty());
  EXPECT_EQ(workspace.summary().total_bytes, 0u);
  EXPECT_EQ(workspace.summary().allocation_count, 0u);
  const DeviceWorkspaceView view = workspace.view();
  EXPECT_EQ(view.neighbor_source, 0u);
  EXPECT_EQ(view.atom_capacity, 0u);
  EXPECT_EQ(view.active_atom_capacity, 0u);
  EXPECT_EQ(view.structure_capacity, 0u);
  for (const std::string& name : workspace_view_slot_names()) {
    EXPECT_EQ(workspace_view_slot(view, name), nullptr) << name;
  }
}

TEST_F(WorkspaceTest, MovesTransferOwnershipAndReleaseIsIdempotent) {
  const WorkspacePlan plan = make_external_neighbor_workspace_plan(make_protocol(ModelShape{}), 32, 8, true, false);
  const std::size_t arrays = plan.arrays.size();

  DeviceWorkspace first(plan);
  const DeviceWorkspaceView original = first.view();
  DeviceWorkspace second(std::move(first));
  // The moved-from workspace is left empty, while second holds the same device pointers and only
  // one set of arrays is live.
  expect_empty(first);
  EXPECT_EQ(second.view().fp, original.fp);
  EXPECT_EQ(second.view().neighbor_source, 1u);
  EXPECT_EQ(new_stream_ordered(), arrays);

  DeviceWorkspace& alias = second;
  // Self move-assignment through an alias must keep the arrays rather than free them.
  second = std::move(alias);  // onto itself: nothing changes
  EXPECT_EQ(second.view().types, original.types);
  EXPECT_EQ(second.summary().allocation_count, arrays);

  DeviceWorkspace third(plan);
  EXPECT_EQ(new_stream_ordered(), 2 * arrays);
  third = std::move(second);  // frees third's own arrays, takes second's
  // The live count drops from 2 × arrays back to arrays, so third's former arrays were freed when
  // it took second's.
  EXPECT_EQ(new_stream_ordered(), arrays);
  EXPECT_EQ(third.view().types, original.types);
  expect_empty(second);

  // first was emptied by the move, so release must find nothing to free.
  first.release();  // empty already: frees nothing
  third.release();
  EXPECT_EQ(new_stream_ordered(), 0u);
  expect_empty(third);
  // A second release on an already-empty workspace must not free anything twice.
  third.release();
  expect_empty(third);
}

}  // namespace
}  // namespace quorvel::cuda_backend::test
