/*
 * Queries driver and runtime versions and the device count, then runs each device through
 * cudaGetDeviceProperties and probe_cuda_device, keeping only devices whose probe passes. The
 * first failure of either kind is kept as the detail when no device passes. Afterwards the first
 * passing device is made current to read its free memory. Failures of the count, property,
 * device-selection and memory queries are cleared with cudaGetLastError once recorded.
 */
#include "python/runtime_report.h"

#include <cstring>
#include <string>

#include "cuda_backend/cuda_check.h"
#include "cuda_backend/runtime_probe.h"

namespace quorvel::python {

namespace {

// cudaErrorInsufficientDriver: no driver, or one older than the runtime.
constexpr int kInsufficientDriver = 35;

// Optional form for report.detail: a null text from the runtime leaves detail empty rather than
// set to an empty string.
std::optional<std::string> error_text(cudaError_t status) {
  const char* text = cudaGetErrorString(status);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// Plain-string form for composing the failure message, where a null text contributes nothing.
std::string error_string(cudaError_t status) {
  const char* text = cudaGetErrorString(status);
  return text != nullptr ? text : "";
}

}  // namespace

RuntimeReport collect_runtime_report() {
  RuntimeReport report;
  int driver_version = 0;
  int runtime_version = 0;
  int device_count = 0;
  // All three queries run before any result is used, so the versions are still reported when the
  // device count fails.
  const cudaError_t driver_status = cudaDriverGetVersion(&driver_version);
  const cudaError_t runtime_status = cudaRuntimeGetVersion(&runtime_version);
  const cudaError_t count_status = cudaGetDeviceCount(&device_count);
  if (driver_status == cudaSuccess) report.driver_version = driver_version;
  if (runtime_status == cudaSuccess) report.runtime_version = runtime_version;

  if (count_status != cudaSuccess) {
    report.available = false;
    // Only the insufficient-driver code is attributed to the driver; any other count failure is
    // reported as a runtime problem.
    report.reason = static_cast<int>(count_status) == kInsufficientDriver ? "driver_unavailable"
                                                                           : "runtime_unavailable";
    report.detail = error_text(count_status);
    (void)cudaGetLastError();
    return report;
  }

  // Holds only the first failure met, property query or probe, so the detail names the
  // lowest-numbered failing device.
  std::string failure;
  int first_passing = -1;
  for (int device = 0; device < device_count; ++device) {
    cudaDeviceProp properties;
    std::memset(&properties, 0, sizeof(properties));
    const cudaError_t query_status = cudaGetDeviceProperties(&properties, device);
    if (query_status != cudaSuccess) {
      if (failure.empty()) {
        failure = "device " + std::to_string(device) + " query failed: " + error_string(query_status);
      }
      (void)cudaGetLastError();
      continue;
    }
    // The name is a fixed-size field; never read past it.
    const std::string name(properties.name, strnlen(properties.name, sizeof(properties.name)));
    std::string probe_detail;
    // A device is listed only if its probe passes; readable properties alone are not enough.
    if (probe_cuda_device(device, probe_detail)) {
      report.devices.push_back(
          RuntimeDevice{device, name, properties.major, properties.minor, properties.totalGlobalMem});
      if (first_passing < 0) first_passing = device;
    } else if (failure.empty()) {
      failure = "device " + std::to_string(device) + " (" + name + "): " + probe_detail;
    }
  }

  // For example, two devices that both fail their probes give kernel_probe_failed with device 0's
  // message, while a device count of zero gives no_device.
  report.available = !report.devices.empty();
  if (report.available) {
    report.reason = "available";
    report.detail = "CUDA allocation, kernel launch, synchronization, and copyback passed on at least one device.";
  } else if (device_count > 0 && !failure.empty()) {
    report.reason = "kernel_probe_failed";
    report.detail = failure;
  } else {
    report.reason = "no_device";
    report.detail = "CUDA runtime reported no usable devices.";
  }

  // Skipped when nothing passed, which leaves free_memory_bytes empty and None in Python.
  if (first_passing >= 0) {
    if (cudaSetDevice(first_passing) == cudaSuccess) {
      std::size_t free_bytes = 0;
      std::size_t total_bytes = 0;
      if (cudaMemGetInfo(&free_bytes, &total_bytes) == cudaSuccess) {
        report.free_memory_bytes = free_bytes;
      } else {
        (void)cudaGetLastError();
      }
    } else {
      // Not left pending for the caller's next CUDA work to trip over.
      (void)cudaGetLastError();
    }
  }
  return report;
}

}  // namespace quorvel::python
