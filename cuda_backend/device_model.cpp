/*
 * Uploads a loaded model's host parameter arrays to device memory and owns them. The constructor
 * uploads the eight arrays in turn, taking each one's element count into the view and its byte
 * size into the summary; only after all of them succeed does it fill the view's pointers and total
 * the bytes. Any failure frees what was already allocated through release() and rethrows. Move
 * construction and assignment transfer the pointers and leave the source nulled, so each
 * allocation is freed once. release() frees every array, clears the view and summary, and never
 * raises.
 */
#include "cuda_backend/device_model.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "cuda_backend/cuda_check.h"

namespace quorvel::cuda_backend {
namespace {

// Uploads one host array: records its byte size, then allocates and copies
// unless it is empty. The pointer is stored before the copy, so that a
// failed copy still leaves the allocation to the caller's release().
template <typename T>
std::uint64_t upload_array(const std::vector<T>& host, T*& device, std::uint64_t& bytes, const char* step) {
  // The byte size is recorded even for an empty array, where it is 0; 100 floats give 400 bytes.
  bytes = static_cast<std::uint64_t>(host.size()) * sizeof(T);
  // Nulling first means an empty array, or an allocation that fails, leaves a null pointer, which
  // free_device skips.
  device = nullptr;
  if (host.empty()) return 0;
  void* allocation = nullptr;
  // check_cuda raises with `step` in the message and clears the pending error.
  check_cuda(cudaMalloc(&allocation, static_cast<std::size_t>(bytes)), step);
  device = static_cast<T*>(allocation);
  check_cuda(cudaMemcpy(allocation, host.data(), static_cast<std::size_t>(bytes), cudaMemcpyHostToDevice), step);
  // The element count, not the byte size, is returned; the view's counts come from here.
  return host.size();
}

std::uint64_t upload_float_array(const std::vector<float>& host, float*& device, std::uint64_t& bytes,
                                 const char* step) {
  return upload_array(host, device, bytes, step);
}
std::uint64_t upload_double_array(const std::vector<double>& host, double*& device, std::uint64_t& bytes,
                                  const char* step) {
  return upload_array(host, device, bytes, step);
}
std::uint64_t upload_int_array(const std::vector<std::int32_t>& host, std::int32_t*& device, std::uint64_t& bytes,
                               const char* step) {
  return upload_array(host, device, bytes, step);
}

// Frees one array; returns false when the free failed.
template <typename T>
bool free_device(T*& device) {
  // A null pointer counts as freed, so arrays never allocated do not make release report a
  // failure.
  if (device == nullptr) return true;
  const cudaError_t status = cudaFree(device);
  // The pointer is nulled even when the free fails, so a second release never frees it again.
  device = nullptr;
  return status == cudaSuccess;
}

}  // namespace

DeviceModel::DeviceModel(const HostModelParameters& p) {
  try {
    DeviceModelView& v = view_;
    DeviceModelUploadSummary& s = summary_;
    // A throw from any upload jumps to the catch with the earlier arrays still allocated; release
    // frees them.
    v.ann_type_major_count =
        upload_float_array(p.ann_type_major, ann_type_major_, s.ann_type_major_bytes, "upload ann_type_major");
    v.ann_type_major_qscaled_count =
        upload_float_array(p.ann_type_major_qscaled, ann_type_major_qscaled_, s.ann_type_major_qscaled_bytes,
                           "upload ann_type_major_qscaled");
    v.descriptor_coefficients_count =
        upload_float_array(p.descriptor_coefficients, descriptor_coefficients_, s.descriptor_coefficients_bytes,
                           "upload descriptor_coefficients");
    v.type_pair_major_coefficients_count = upload_float_array(
        p.type_pair_major_coefficients, type_pair_major_coefficients_, s.type_pair_major_coefficients_bytes,
        "upload type-pair-major descriptor_coefficients");
    v.center_type_major_angular_coefficients_count = upload_float_array(
        p.center_type_major_angular_coefficients, center_type_major_angular_coefficients_,
        s.center_type_major_angular_coefficients_bytes, "upload center-type-major angular coefficients");
    v.q_scaler_count = upload_float_array(p.q_scaler, q_scaler_, s.q_scaler_bytes, "upload q_scaler");
    v.spin_baseline_count =
        upload_double_array(p.spin_baseline, spin_baseline_, s.spin_baseline_bytes, "upload spin_baseline");
    v.atomic_numbers_count =
        upload_int_array(p.atomic_numbers, atomic_numbers_, s.atomic_numbers_bytes, "upload atomic_numbers");

    // The view's pointers are filled only after every upload has succeeded.
    v.ann_type_major = ann_type_major_;
    v.ann_type_major_qscaled = ann_type_major_qscaled_;
    v.descriptor_coefficients = descriptor_coefficients_;
    v.type_pair_major_coefficients = type_pair_major_coefficients_;
    v.center_type_major_angular_coefficients = center_type_major_angular_coefficients_;
    v.q_scaler = q_scaler_;
    v.spin_baseline = spin_baseline_;
    v.atomic_numbers = atomic_numbers_;
    // Empty arrays contribute 0 bytes; estimate_workspace reports this total as the model's device
    // bytes.
    s.total_bytes = s.ann_type_major_bytes + s.ann_type_major_qscaled_bytes + s.descriptor_coefficients_bytes +
                    s.type_pair_major_coefficients_bytes + s.center_type_major_angular_coefficients_bytes +
                    s.q_scaler_bytes + s.spin_baseline_bytes + s.atomic_numbers_bytes;
  } catch (...) {
    // A destructor never runs for an object whose constructor threw, so this release is the only
    // cleanup of a partial upload.
    release();
    throw;
  }
}

DeviceModel::~DeviceModel() { release(); }

// Starts from the default-constructed state, then takes other's arrays through move assignment.
DeviceModel::DeviceModel(DeviceModel&& other) noexcept : DeviceModel() { *this = std::move(other); }

DeviceModel& DeviceModel::operator=(DeviceModel&& other) noexcept {
  // Without this guard, release would free the very arrays the object is about to take from
  // itself.
  if (this == &other) return *this;
  // This object's own arrays are freed before other's are taken, so none of them leaks.
  release();
  ann_type_major_ = std::exchange(other.ann_type_major_, nullptr);
  ann_type_major_qscaled_ = std::exchange(other.ann_type_major_qscaled_, nullptr);
  descriptor_coefficients_ = std::exchange(other.descriptor_coefficients_, nullptr);
  type_pair_major_coefficients_ = std::exchange(other.type_pair_major_coefficients_, nullptr);
  center_type_major_angular_coefficients_ = std::exchange(other.center_type_major_angular_coefficients_, nullptr);
  q_scaler_ = std::exchange(other.q_scaler_, nullptr);
  spin_baseline_ = std::exchange(other.spin_baseline_, nullptr);
  atomic_numbers_ = std::exchange(other.atomic_numbers_, nullptr);
  // The source is left with an empty view and summary, so its later release frees nothing and
  // reports zero bytes.
  view_ = std::exchange(other.view_, DeviceModelView{});
  summary_ = std::exchange(other.summary_, DeviceModelUploadSummary{});
  return *this;
}

void DeviceModel::release() noexcept {
  bool freed = true;
  // free_device is called before the && so that every array is freed even after an earlier
  // failure; the reverse order would short-circuit and skip the remaining frees.
  freed = free_device(ann_type_major_) && freed;
  freed = free_device(ann_type_major_qscaled_) && freed;
  freed = free_device(descriptor_coefficients_) && freed;
  freed = free_device(type_pair_major_coefficients_) && freed;
  freed = free_device(center_type_major_angular_coefficients_) && freed;
  freed = free_device(q_scaler_) && freed;
  freed = free_device(spin_baseline_) && freed;
  freed = free_device(atomic_numbers_) && freed;
  // A failed free is ignored; its pending error must not surface later.
  if (!freed) (void)cudaGetLastError();
  // Clearing the view stops later readers from using pointers that were just freed.
  view_ = DeviceModelView{};
  summary_ = DeviceModelUploadSummary{};
}

}  // namespace quorvel::cuda_backend
