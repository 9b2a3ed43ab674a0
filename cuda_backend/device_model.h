#pragma once

// DeviceModel: the GPU copy of a loaded model's eight parameter arrays,
// uploaded once from HostModelParameters and read (never written) by every
// stage through DeviceModelView. Host code only; no kernels.
//
// Arrays, in this fixed order (fields, view pointers and counts, summary
// byte sizes all follow it):
//   1 ann_type_major                          float   network per type
//   2 ann_type_major_qscaled                  float   same, first layer times q_scaler
//   3 descriptor_coefficients                 float   file order: structural, then spin
//   4 type_pair_major_coefficients            float   radial then angular, per type pair
//   5 center_type_major_angular_coefficients  float   angular, per centre type
//   6 q_scaler                                float   one per descriptor component
//   7 spin_baseline                           double  one per atom type
//   8 atomic_numbers                          int32   one per atom type
// A pointer is null, with count and bytes 0, exactly when its host array is
// empty.

#include <cstdint>

#include "cuda_backend/model_file.h"

namespace quorvel::cuda_backend {

// Device pointers and element counts (not bytes) of an uploaded model. Plain
// and copyable; owns nothing.
struct DeviceModelView {
  const float* ann_type_major = nullptr;
  const float* ann_type_major_qscaled = nullptr;
  const float* descriptor_coefficients = nullptr;
  const float* type_pair_major_coefficients = nullptr;
  const float* center_type_major_angular_coefficients = nullptr;
  const float* q_scaler = nullptr;
  const double* spin_baseline = nullptr;
  const std::int32_t* atomic_numbers = nullptr;
  std::uint64_t ann_type_major_count = 0;
  std::uint64_t ann_type_major_qscaled_count = 0;
  std::uint64_t descriptor_coefficients_count = 0;
  std::uint64_t type_pair_major_coefficients_count = 0;
  std::uint64_t center_type_major_angular_coefficients_count = 0;
  std::uint64_t q_scaler_count = 0;
  std::uint64_t spin_baseline_count = 0;
  std::uint64_t atomic_numbers_count = 0;
};

// Device bytes of each array and their sum.
struct DeviceModelUploadSummary {
  std::uint64_t ann_type_major_bytes = 0;
  std::uint64_t ann_type_major_qscaled_bytes = 0;
  std::uint64_t descriptor_coefficients_bytes = 0;
  std::uint64_t type_pair_major_coefficients_bytes = 0;
  std::uint64_t center_type_major_angular_coefficients_bytes = 0;
  std::uint64_t q_scaler_bytes = 0;
  std::uint64_t spin_baseline_bytes = 0;
  std::uint64_t atomic_numbers_bytes = 0;
  std::uint64_t total_bytes = 0;
};

class DeviceModel {
 public:
  // Allocates and uploads the eight arrays on the current device (ordinary
  // allocation, blocking copies). A failure raises std::runtime_error
  // "<step text>: <CUDA error text>", the step text naming the array being
  // uploaded (such as "upload q_scaler"), after every array uploaded so far
  // has been freed.
  explicit DeviceModel(const HostModelParameters& parameters);
  ~DeviceModel();

  DeviceModel(DeviceModel&& other) noexcept;
  DeviceModel& operator=(DeviceModel&& other) noexcept;
  DeviceModel(const DeviceModel&) = delete;
  DeviceModel& operator=(const DeviceModel&) = delete;

  // Frees every array (results not checked) and zeroes the view and the
  // summary. Harmless when called again.
  void release() noexcept;

  DeviceModelView view() const { return view_; }
  DeviceModelUploadSummary upload_summary() const { return summary_; }

 private:
  DeviceModel() = default;

  float* ann_type_major_ = nullptr;
  float* ann_type_major_qscaled_ = nullptr;
  float* descriptor_coefficients_ = nullptr;
  float* type_pair_major_coefficients_ = nullptr;
  float* center_type_major_angular_coefficients_ = nullptr;
  float* q_scaler_ = nullptr;
  double* spin_baseline_ = nullptr;
  std::int32_t* atomic_numbers_ = nullptr;
  DeviceModelView view_{};
  DeviceModelUploadSummary summary_{};
};

}  // namespace quorvel::cuda_backend
