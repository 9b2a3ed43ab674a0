// The device probe and the runtime report behind quorvel_gpu.cuda_runtime_info,
// on virtual devices of the CPU device layer with injected CUDA failures.

#include <gtest/gtest.h>

#include <string>

#include "cpu_device/testing.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/runtime_probe.h"
#include "python/runtime_report.h"

namespace {

using cpu_device::testing::Allocator;
namespace testing_hooks = cpu_device::testing;

// The detail a successful probe writes. The runtime report's success detail extends this text with
// " on at least one device".
const std::string kPassed = "CUDA allocation, kernel launch, synchronization, and copyback passed.";

// Expected messages are built from the same runtime error strings the code under test quotes.
std::string error_text(cudaError_t error) { return cudaGetErrorString(error); }

// Uses EXPECT rather than ASSERT because the function returns a value. If the query fails, -1
// comes back, so any comparison against a real index fails.
int current_device() {
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
  return device;
}

// Every test starts with one virtual device, device 0 current, no injected failures and no pending
// error. leaked() then counts only ordinary allocations made after SetUp.
class DeviceRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears failures first, so failures left by an earlier test cannot fire inside the set-up
    // calls.
    testing_hooks::clear_injected_failures();
    testing_hooks::set_device_count(1);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    (void)cudaGetLastError();
    // Baseline taken after the reset, so allocations from earlier tests are not counted as leaks.
    allocations_before_ = testing_hooks::live_allocations(Allocator::ordinary);
  }
  void TearDown() override {
    // Repeats the reset so that a test which changed the device count, the current device or the
    // error state does not affect the next test.
    testing_hooks::clear_injected_failures();
    testing_hooks::set_device_count(1);
    (void)cudaSetDevice(0);
    (void)cudaGetLastError();
  }
  // Allocations still live beyond the baseline. Zero means everything allocated during the test
  // was freed.
  std::size_t leaked() const { return testing_hooks::live_allocations(Allocator::ordinary) - allocations_before_; }

  std::size_t allocations_before_ = 0;
};

using DeviceProbe = DeviceRuntimeTest;

TEST_F(DeviceProbe, HealthyDevicePassesAndStaysCurrent) {
  // Three devices, with device 2 probed. On success the detail text is replaced rather than
  // appended, device 2 stays current, the buffer is freed and at least one kernel is launched.
  testing_hooks::set_device_count(3);
  std::string detail = "text left from before";
  EXPECT_TRUE(quorvel::probe_cuda_device(2, detail));
  EXPECT_EQ(detail, kPassed);
  EXPECT_EQ(current_device(), 2);
  EXPECT_EQ(leaked(), 0u);
  EXPECT_GE(testing_hooks::launches(), 1u);
}

TEST_F(DeviceProbe, DeviceOutsideTheRangeIsNotSelected) {
  // Device 1 is made current first, so the test can show that a failed selection leaves it
  // current.
  testing_hooks::set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  std::string detail;
  EXPECT_FALSE(quorvel::probe_cuda_device(5, detail));
  // With two devices, index 5 makes cudaSetDevice fail. The detail prefixes the runtime's
  // invalid-device text with "cudaSetDevice failed: ".
  EXPECT_EQ(detail, "cudaSetDevice failed: " + error_text(cudaErrorInvalidDevice));
  EXPECT_EQ(current_device(), 1);  // unchanged
  // The probe must not leave the failed selection as a pending runtime error.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// One parameter set: the CUDA call to fail on its first use, the error that call returns, the step
// prefix expected in the detail, and the number of allocations expected to stay live.
struct ProbeFailure {
  const char* function;
  cudaError_t error;
  const char* step;
  std::size_t leaked;  // a free that fails has no effect
};

class ProbeFailures : public DeviceRuntimeTest, public ::testing::WithParamInterface<ProbeFailure> {};

TEST_P(ProbeFailures, StepIsNamedNothingLeaksAndNoErrorIsLeftPending) {
  const ProbeFailure& failure = GetParam();
  // The 1 makes the first call of the named function fail. The tests below inject calls 1 and 2 of
  // cudaMalloc to fail the probes of two devices in turn.
  testing_hooks::inject_failure(failure.function, 1, failure.error);
  std::string detail = "old";
  EXPECT_FALSE(quorvel::probe_cuda_device(0, detail));
  // Detail has the form "<step>: <error text>", and the earlier "old" text is replaced.
  EXPECT_EQ(detail, std::string(failure.step) + ": " + error_text(failure.error));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(leaked(), failure.leaked);
}

// Launch, synchronize and copy failures all report the same "CUDA probe kernel failed" step. Only
// the cudaFree failure leaves one allocation live.
INSTANTIATE_TEST_SUITE_P(
    Steps, ProbeFailures,
    ::testing::Values(ProbeFailure{"cudaMalloc", cudaErrorMemoryAllocation, "CUDA probe allocation failed", 0},
                      ProbeFailure{"launch", cudaErrorLaunchFailure, "CUDA probe kernel failed", 0},
                      ProbeFailure{"cudaDeviceSynchronize", cudaErrorLaunchFailure, "CUDA probe kernel failed", 0},
                      ProbeFailure{"cudaMemcpy", cudaErrorInvalidValue, "CUDA probe kernel failed", 0},
                      ProbeFailure{"cudaFree", cudaErrorInvalidValue, "CUDA probe cleanup failed", 1}));

using RuntimeReport = DeviceRuntimeTest;

TEST_F(RuntimeReport, OneHealthyDevice) {
  // With one healthy device, both versions are present, and the single device entry mirrors what
  // the runtime reports for device 0.
  const quorvel::python::RuntimeReport report = quorvel::python::collect_runtime_report();
  ASSERT_TRUE(report.driver_version.has_value());
  ASSERT_TRUE(report.runtime_version.has_value());
  int runtime_version = 0;
  ASSERT_EQ(cudaRuntimeGetVersion(&runtime_version), cudaSuccess);
  EXPECT_EQ(*report.runtime_version, runtime_version);
  ASSERT_EQ(report.devices.size(), 1u);
  cudaDeviceProp properties{};
  ASSERT_EQ(cudaGetDeviceProperties(&properties, 0), cudaSuccess);
  EXPECT_EQ(report.devices[0].index, 0);
  EXPECT_EQ(report.devices[0].name, std::string(properties.name));
  EXPECT_EQ(report.devices[0].major, properties.major);
  EXPECT_EQ(report.devices[0].minor, properties.minor);
  EXPECT_EQ(report.devices[0].total_memory_bytes, properties.totalGlobalMem);
  EXPECT_TRUE(report.available);
  EXPECT_EQ(report.reason, "available");
  EXPECT_EQ(report.detail,
            std::string("CUDA allocation, kernel launch, synchronization, and copyback passed on at least one device."));
  // Free memory is filled in once some device passes.
  ASSERT_TRUE(report.free_memory_bytes.has_value());
  EXPECT_GT(*report.free_memory_bytes, 0u);
  EXPECT_EQ(leaked(), 0u);
}

TEST_F(RuntimeReport, FailingFirstDeviceIsLeftOutAndTheSecondIsCurrent) {
  testing_hooks::set_device_count(2);
  // The first cudaMalloc belongs to device 0's probe, so device 0 fails and is left out of
  // devices. Device 1 passes and is the current device afterwards.
  testing_hooks::inject_failure("cudaMalloc", 1, cudaErrorMemoryAllocation);
  const auto report = quorvel::python::collect_runtime_report();
  ASSERT_EQ(report.devices.size(), 1u);
  EXPECT_EQ(report.devices[0].index, 1);
  EXPECT_TRUE(report.available);
  EXPECT_EQ(report.reason, "available");
  EXPECT_TRUE(report.free_memory_bytes.has_value());
  EXPECT_EQ(current_device(), 1);
}

TEST_F(RuntimeReport, FirstPassingDeviceIsMadeCurrentAgain) {
  testing_hooks::set_device_count(3);
  // Device 0 fails and devices 1 and 2 pass. The probe of device 2 makes it current last, yet the
  // report ends with device 1, the first passing device, as current.
  testing_hooks::inject_failure("cudaMalloc", 1, cudaErrorMemoryAllocation);
  const auto report = quorvel::python::collect_runtime_report();
  ASSERT_EQ(report.devices.size(), 2u);
  EXPECT_EQ(report.devices[0].index, 1);
  EXPECT_EQ(report.devices[1].index, 2);
  EXPECT_EQ(current_device(), 1);
}

TEST_F(RuntimeReport, EveryDeviceFailingReportsTheFirstFailure) {
  testing_hooks::set_device_count(2);
  // Both probes fail. The reason is kernel_probe_failed, and the detail is that of device 0 in the
  // form "device 0 (<name>): <probe detail>".
  testing_hooks::inject_failure("cudaMalloc", 1, cudaErrorMemoryAllocation);
  testing_hooks::inject_failure("cudaMalloc", 2, cudaErrorMemoryAllocation);
  const auto report = quorvel::python::collect_runtime_report();
  cudaDeviceProp properties{};
  ASSERT_EQ(cudaGetDeviceProperties(&properties, 0), cudaSuccess);
  EXPECT_TRUE(report.devices.empty());
  EXPECT_FALSE(report.available);
  EXPECT_EQ(report.reason, "kernel_probe_failed");
  EXPECT_EQ(report.detail, "device 0 (" + std::string(properties.name) +
                               "): CUDA probe allocation failed: " + error_text(cudaErrorMemoryAllocation));
  EXPECT_FALSE(report.free_memory_bytes.has_value());
  EXPECT_EQ(current_device(), 1);  // the last device a probe made current
}

TEST_F(RuntimeReport, PropertyQueryFailureComesFirstInDeviceOrder) {
  testing_hooks::set_device_count(2);
  // Device 0's property query fails. The detail reports that query failure, since device 0 comes
  // first in device order, and the reason is still kernel_probe_failed.
  testing_hooks::inject_failure("cudaGetDeviceProperties", 1, cudaErrorInvalidValue);
  testing_hooks::inject_failure("cudaMalloc", 1, cudaErrorMemoryAllocation);
  const auto report = quorvel::python::collect_runtime_report();
  EXPECT_EQ(report.reason, "kernel_probe_failed");
  EXPECT_EQ(report.detail, "device 0 query failed: " + error_text(cudaErrorInvalidValue));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(RuntimeReport, DeviceCountFailures) {
  // Maps each error from cudaGetDeviceCount to an expected reason. Insufficient driver gives
  // driver_unavailable, and the other errors here give runtime_unavailable. In every case the
  // detail is the bare error text.
  struct Case {
    cudaError_t error;
    const char* reason;
  };
  for (const Case& c : {Case{cudaErrorInsufficientDriver, "driver_unavailable"},
                        Case{cudaErrorNoDevice, "runtime_unavailable"},
                        Case{cudaErrorInvalidValue, "runtime_unavailable"}}) {
    SCOPED_TRACE(c.reason);
    testing_hooks::inject_failure("cudaGetDeviceCount", 1, c.error);
    const auto report = quorvel::python::collect_runtime_report();
    // The driver version is still reported when counting devices fails.
    EXPECT_TRUE(report.driver_version.has_value());
    EXPECT_TRUE(report.devices.empty());
    EXPECT_FALSE(report.free_memory_bytes.has_value());
    EXPECT_FALSE(report.available);
    EXPECT_EQ(report.reason, c.reason);
    EXPECT_EQ(report.detail, error_text(c.error));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

TEST_F(RuntimeReport, NoDeviceAtAll) {
  // With zero virtual devices, the count query fails with cudaErrorNoDevice.
  testing_hooks::set_device_count(0);
  const auto report = quorvel::python::collect_runtime_report();
  // The runtime reports a missing device as a failed count.
  EXPECT_EQ(report.reason, "runtime_unavailable");
  EXPECT_EQ(report.detail, error_text(cudaErrorNoDevice));
  EXPECT_FALSE(report.available);
}

TEST_F(RuntimeReport, FailedVersionAndMemoryQueriesLeaveTheirValuesEmpty) {
  // Failures of the driver-version query and of the free-memory query leave only those values
  // empty. The runtime version and availability are unaffected, and no error stays pending.
  testing_hooks::inject_failure("cudaDriverGetVersion", 1, cudaErrorInsufficientDriver);
  testing_hooks::inject_failure("cudaMemGetInfo", 1, cudaErrorInvalidValue);
  const auto report = quorvel::python::collect_runtime_report();
  EXPECT_FALSE(report.driver_version.has_value());
  EXPECT_TRUE(report.runtime_version.has_value());
  EXPECT_TRUE(report.available);
  EXPECT_FALSE(report.free_memory_bytes.has_value());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
