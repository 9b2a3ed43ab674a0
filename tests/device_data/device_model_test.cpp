/*
 * Tests DeviceModel, which uploads eight host parameter arrays into separate ordinary device
 * allocations and exposes them through view() and upload_summary(). The tests check contents,
 * counts and byte totals. They check that destruction, move construction, move assignment and
 * release() free each array exactly once. They also check that an injected failure at any
 * allocation or copy throws a runtime_error naming the step, with nothing left allocated. The
 * fixture catches leaks and frees done by the wrong allocator, and issues_no_free detects stray
 * cudaFree calls by leaving a failure armed.
 */
#include "cuda_backend/device_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda_backend/model_file.h"
#include "device_data_test_support.h"
#include "model_writer.h"

namespace quorvel::cuda_backend::test {
namespace {

// Models written once per process: one whose eight arrays are all non-empty
// (spin model with angular channels and baselines) and one without spin.
const HostModelParameters& spin_parameters() {
  // A function-local static, so each model file is written and parsed once per process and every
  // test shares the same parameters by const reference.
  static const HostModelParameters parameters = load_host_model_parameters(
      quorvel::testing::write_nep_model("device_model_spin", "--variant nep4_spin --types Fe Co --seed 3"));
  return parameters;
}

const HostModelParameters& plain_parameters() {
  static const HostModelParameters parameters = load_host_model_parameters(
      quorvel::testing::write_nep_model("device_model_plain", "--variant nep4_zbl --types Cu O --seed 5"));
  return parameters;
}

// The fault test expects a failure at the n-th cudaMalloc or cudaMemcpy to be reported with entry
// n-1 as its prefix, so this table must follow the order in which DeviceModel uploads the spin
// model's arrays.
const char* const upload_steps[8] = {
    "upload ann_type_major",
    "upload ann_type_major_qscaled",
    "upload descriptor_coefficients",
    "upload type-pair-major descriptor_coefficients",
    "upload center-type-major angular coefficients",
    "upload q_scaler",
    "upload spin_baseline",
    "upload atomic_numbers",
};

using DeviceModelTest = DeviceDataTest;

// Checks one array: the view's count and the summary's byte size must match the host vector, an
// empty host array must give a null device pointer, and a non-empty one must read back equal.
template <typename T>
void expect_uploaded(const T* device, std::uint64_t count, std::uint64_t bytes, const std::vector<T>& host,
                     const char* name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(count, host.size());
  EXPECT_EQ(bytes, host.size() * sizeof(T));
  if (host.empty()) {
    EXPECT_EQ(device, nullptr);
    return;
  }
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(read_device(device, host.size()), host);
  // The allocation holds exactly the host array.
  EXPECT_EQ(cudaMemset(const_cast<T*>(device), 0, bytes + 1), cudaErrorInvalidValue);
  (void)cudaGetLastError();
}

// Checks all eight arrays, then checks that total_bytes agrees both with the element counts and
// with the per-array byte fields.
void expect_model_matches(const DeviceModel& model, const HostModelParameters& p) {
  const DeviceModelView v = model.view();
  const DeviceModelUploadSummary s = model.upload_summary();
  expect_uploaded(v.ann_type_major, v.ann_type_major_count, s.ann_type_major_bytes, p.ann_type_major,
                  "ann_type_major");
  expect_uploaded(v.ann_type_major_qscaled, v.ann_type_major_qscaled_count, s.ann_type_major_qscaled_bytes,
                  p.ann_type_major_qscaled, "ann_type_major_qscaled");
  expect_uploaded(v.descriptor_coefficients, v.descriptor_coefficients_count, s.descriptor_coefficients_bytes,
                  p.descriptor_coefficients, "descriptor_coefficients");
  expect_uploaded(v.type_pair_major_coefficients, v.type_pair_major_coefficients_count,
                  s.type_pair_major_coefficients_bytes, p.type_pair_major_coefficients,
                  "type_pair_major_coefficients");
  expect_uploaded(v.center_type_major_angular_coefficients, v.center_type_major_angular_coefficients_count,
                  s.center_type_major_angular_coefficients_bytes, p.center_type_major_angular_coefficients,
                  "center_type_major_angular_coefficients");
  expect_uploaded(v.q_scaler, v.q_scaler_count, s.q_scaler_bytes, p.q_scaler, "q_scaler");
  expect_uploaded(v.spin_baseline, v.spin_baseline_count, s.spin_baseline_bytes, p.spin_baseline, "spin_baseline");
  expect_uploaded(v.atomic_numbers, v.atomic_numbers_count, s.atomic_numbers_bytes, p.atomic_numbers,
                  "atomic_numbers");
  // Seven of the arrays are counted at 4 bytes per element; spin_baseline is the one counted at 8
  // bytes, so for example 100 four-byte entries plus 2 baseline entries must total 416 bytes.
  const std::uint64_t four_byte_counts = v.ann_type_major_count + v.ann_type_major_qscaled_count +
                                         v.descriptor_coefficients_count + v.type_pair_major_coefficients_count +
                                         v.center_type_major_angular_coefficients_count + v.q_scaler_count +
                                         v.atomic_numbers_count;
  EXPECT_EQ(s.total_bytes, 4 * four_byte_counts + 8 * v.spin_baseline_count);
  EXPECT_EQ(s.total_bytes, s.ann_type_major_bytes + s.ann_type_major_qscaled_bytes +
                               s.descriptor_coefficients_bytes + s.type_pair_major_coefficients_bytes +
                               s.center_type_major_angular_coefficients_bytes + s.q_scaler_bytes +
                               s.spin_baseline_bytes + s.atomic_numbers_bytes);
}

// The state expected after a move-from or release(): every pointer null and every count and byte
// size zero.
void expect_empty(const DeviceModel& model) {
  const DeviceModelView v = model.view();
  EXPECT_EQ(v.ann_type_major, nullptr);
  EXPECT_EQ(v.ann_type_major_qscaled, nullptr);
  EXPECT_EQ(v.descriptor_coefficients, nullptr);
  EXPECT_EQ(v.type_pair_major_coefficients, nullptr);
  EXPECT_EQ(v.center_type_major_angular_coefficients, nullptr);
  EXPECT_EQ(v.q_scaler, nullptr);
  EXPECT_EQ(v.spin_baseline, nullptr);
  EXPECT_EQ(v.atomic_numbers, nullptr);
  EXPECT_EQ(v.ann_type_major_count + v.ann_type_major_qscaled_count + v.descriptor_coefficients_count +
                v.type_pair_major_coefficients_count + v.center_type_major_angular_coefficients_count +
                v.q_scaler_count + v.spin_baseline_count + v.atomic_numbers_count,
            0u);
  const DeviceModelUploadSummary s = model.upload_summary();
  EXPECT_EQ(s.ann_type_major_bytes + s.ann_type_major_qscaled_bytes + s.descriptor_coefficients_bytes +
                s.type_pair_major_coefficients_bytes + s.center_type_major_angular_coefficients_bytes +
                s.q_scaler_bytes + s.spin_baseline_bytes + s.atomic_numbers_bytes,
            0u);
  EXPECT_EQ(s.total_bytes, 0u);
}

// True when the model issues no cudaFree while `action` runs: a failure
// armed on the next cudaFree is then still armed afterwards.
template <typename Action>
bool issues_no_free(Action action) {
  // The 4-byte probe gives the armed failure something to hit when no other free happens during
  // the action.
  void* probe = nullptr;
  EXPECT_EQ(cudaMalloc(&probe, 4), cudaSuccess);
  // Arms a failure on the next cudaFree only. If the action frees anything, that free uses up the
  // armed failure, and the probe free below then succeeds.
  cpu_device::testing::inject_failure("cudaFree", 1, cudaErrorLaunchFailure);
  action();
  const bool still_armed = cudaFree(probe) == cudaErrorLaunchFailure;
  cpu_device::testing::clear_injected_failures();
  (void)cudaGetLastError();
  // The failed call did not free the probe, so it is freed here once the fault is cleared;
  // otherwise the fixture would report a leak.
  if (still_armed) EXPECT_EQ(cudaFree(probe), cudaSuccess);
  return still_armed;
}

// Expects one ordinary allocation per array, eight in all. None are stream-ordered, and the
// destructor at the end of the block returns the count to zero.
TEST_F(DeviceModelTest, UploadsEveryArrayOfASpinModel) {
  const HostModelParameters& p = spin_parameters();
  for (const auto* host : {&p.ann_type_major, &p.ann_type_major_qscaled, &p.descriptor_coefficients,
                           &p.type_pair_major_coefficients, &p.center_type_major_angular_coefficients,
                           &p.q_scaler}) {
    ASSERT_FALSE(host->empty()) << "the fixture model must fill every array";
  }
  ASSERT_FALSE(p.spin_baseline.empty());
  {
    DeviceModel model(p);
    expect_model_matches(model, p);
    EXPECT_EQ(new_ordinary(), 8u);
    EXPECT_EQ(new_stream_ordered(), 0u);
  }
  EXPECT_EQ(new_ordinary(), 0u);
}

// With no spin the baseline is never allocated, leaving seven allocations, a null pointer and zero
// bytes for it.
TEST_F(DeviceModelTest, ModelWithoutSpinHasNoBaselineArray) {
  const HostModelParameters& p = plain_parameters();
  ASSERT_TRUE(p.spin_baseline.empty());
  DeviceModel model(p);
  expect_model_matches(model, p);
  EXPECT_EQ(model.view().spin_baseline, nullptr);
  EXPECT_EQ(model.upload_summary().spin_baseline_bytes, 0u);
  EXPECT_EQ(new_ordinary(), 7u);
}

// Failure at each allocation and each copy of the spin model (whose eight
// arrays are all uploaded, in table order).
struct UploadFault {
  // Name of the runtime call to fail.
  const char* function;
  // One-based index of the call to fail, which also picks the upload_steps entry.
  int nth;
  cudaError_t error;
};

// Lets gtest print the parameter as, for example, "cudaMemcpy #4" in failure output.
void PrintTo(const UploadFault& f, std::ostream* os) { *os << f.function << " #" << f.nth; }

class DeviceModelUploadFault : public DeviceDataTest, public ::testing::WithParamInterface<UploadFault> {};

// For example, cudaMalloc #3 must throw "upload descriptor_coefficients: " followed by the error
// string. The arrays already uploaded must be freed, and no error may stay pending.
TEST_P(DeviceModelUploadFault, NamesTheArrayAndLeavesNothingAllocated) {
  const UploadFault& fault = GetParam();
  const HostModelParameters& p = spin_parameters();
  cpu_device::testing::inject_failure(fault.function, fault.nth, fault.error);
  try {
    DeviceModel model(p);
    FAIL() << "upload did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), std::string(upload_steps[fault.nth - 1]) + ": " + cudaGetErrorString(fault.error));
  }
  EXPECT_EQ(new_ordinary(), 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the failure is reported once, by the exception";
}

// Sixteen cases, one cudaMalloc and one cudaMemcpy failure for each of the eight steps.
std::vector<UploadFault> upload_faults() {
  std::vector<UploadFault> faults;
  for (int nth = 1; nth <= 8; ++nth) {
    faults.push_back({"cudaMalloc", nth, cudaErrorMemoryAllocation});
    faults.push_back({"cudaMemcpy", nth, cudaErrorInvalidValue});
  }
  return faults;
}

// Names each case from its parameter, for example cudaMalloc_3, since gtest case names accept only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EachStep, DeviceModelUploadFault, ::testing::ValuesIn(upload_faults()),
                         [](const ::testing::TestParamInfo<UploadFault>& info) {
                           return std::string(info.param.function) + "_" + std::to_string(info.param.nth);
                         });

TEST_F(DeviceModelTest, MovesTransferOwnershipAndFreeNothingTwice) {
  const HostModelParameters& p = spin_parameters();
  DeviceModel first(p);
  const DeviceModelView original = first.view();
  const std::uint64_t total = first.upload_summary().total_bytes;

  // Moving out leaves first empty while second keeps the same device pointers, so the allocation
  // count stays at eight.
  DeviceModel second(std::move(first));
  expect_empty(first);
  EXPECT_EQ(second.view().q_scaler, original.q_scaler);
  EXPECT_EQ(second.upload_summary().total_bytes, total);
  EXPECT_EQ(new_ordinary(), 8u);

  DeviceModel& alias = second;
  // Self move-assignment must leave the arrays in place and unfreed.
  second = std::move(alias);  // onto itself: nothing changes
  EXPECT_EQ(second.view().atomic_numbers, original.atomic_numbers);
  EXPECT_EQ(second.upload_summary().total_bytes, total);

  DeviceModel third(plain_parameters());
  // Eight spin arrays plus seven plain arrays.
  EXPECT_EQ(new_ordinary(), 15u);
  // Move assignment frees the target's seven arrays before taking the eight from second, leaving
  // eight live.
  third = std::move(second);  // frees third's own seven arrays
  EXPECT_EQ(new_ordinary(), 8u);
  expect_model_matches(third, p);
  expect_empty(second);

  // Empty models free nothing: on release, on destruction.
  EXPECT_TRUE(issues_no_free([&] { first.release(); }));
  // Destroying a moved-from model must not call cudaFree either.
  EXPECT_TRUE(issues_no_free([&] { DeviceModel moved_out(std::move(second)); }));
  third.release();
  expect_empty(third);
  EXPECT_EQ(new_ordinary(), 0u);
  // A second release() after the first must also free nothing.
  EXPECT_TRUE(issues_no_free([&] { third.release(); }));
}

// The test takes the second cudaFree of release() to be the one for ann_type_major_qscaled.
// Release must keep going past that failure, empty the model and leave no error pending.
TEST_F(DeviceModelTest, FailedFreeDuringReleaseIsIgnored) {
  DeviceModel model(plain_parameters());
  const float* second_array = model.view().ann_type_major_qscaled;
  cpu_device::testing::inject_failure("cudaFree", 2, cudaErrorInvalidValue);
  model.release();
  expect_empty(model);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the ignored failure must not stay pending";
  // The refused free had no effect: only the second array is still live, and
  // the test frees it itself.
  EXPECT_EQ(new_ordinary(), 1u);
  EXPECT_EQ(cudaFree(const_cast<float*>(second_array)), cudaSuccess);
}

}  // namespace
}  // namespace quorvel::cuda_backend::test
