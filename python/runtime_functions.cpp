/*
 * Exposes the CUDA runtime report and the engine registry of the exported interface to Python. The
 * report is copied field by field into a dict, with empty optionals turned into None, and a
 * registry entry is copied into BackendInfo with null strings turned into empty ones.
 */
#include "python/runtime_functions.h"

#include "python/model_handle.h"
#include "python/runtime_report.h"
#include "quorvel/quorvel.h"

namespace quorvel::python {

namespace py = pybind11;

namespace {

// An empty optional becomes None, so a failed driver version query shows driver_version as None
// rather than 0.
template <typename T>
py::object optional_value(const std::optional<T>& value) {
  if (!value) return py::none();
  return py::cast(*value);
}

}  // namespace

py::dict cuda_runtime_info() {
  const RuntimeReport report = collect_runtime_report();
  py::list devices;
  for (const RuntimeDevice& device : report.devices) {
    py::dict entry;
    entry["index"] = device.index;
    entry["name"] = py::str(device.name);
    entry["major"] = device.major;
    entry["minor"] = device.minor;
    entry["total_memory_bytes"] = device.total_memory_bytes;
    devices.append(entry);
  }
  py::dict out;
  out["driver_version"] = optional_value(report.driver_version);
  out["runtime_version"] = optional_value(report.runtime_version);
  out["devices"] = devices;
  out["free_memory_bytes"] = optional_value(report.free_memory_bytes);
  out["available"] = report.available;
  out["reason"] = py::str(report.reason);
  out["detail"] = report.detail ? py::object(py::str(*report.detail)) : py::object(py::none());
  return out;
}

// Without the engine, loading a "cuda" model gives status 3.
void register_cuda() {
  // Any return other than 1 raises RuntimeError, since only the invalid-argument status maps to
  // ValueError.
  if (qvl_register_cuda_engine() != 1) raise_status(QVL_STATUS_BACKEND_UNAVAILABLE, "failed to register cuda engine");
}

std::int32_t backend_count() { return qvl_backend_count(); }

BackendInfo backend_info(std::int32_t index) {
  QvlBackendInfo info{};
  // An index the library refuses raises through check_status before out is filled.
  check_status(qvl_backend_info(index, &info));
  BackendInfo out;
  out.name = info.name != nullptr ? info.name : "";
  out.version = info.version != nullptr ? info.version : "";
  out.capabilities = info.capabilities;
  return out;
}

}  // namespace quorvel::python
