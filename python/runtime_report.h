#pragma once

// What the CUDA runtime and the devices of this process offer: driver and
// runtime versions, the devices that pass the device probe, the free memory
// of the first of them, and why nothing is usable when nothing is. Plain
// C++ over the device runtime; CUDA failures end up in the report, never in
// an exception.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::python {

struct RuntimeDevice {
  int index = 0;
  std::string name;
  int major = 0;
  int minor = 0;
  std::size_t total_memory_bytes = 0;
};

struct RuntimeReport {
  std::optional<int> driver_version;
  std::optional<int> runtime_version;
  std::vector<RuntimeDevice> devices;  // devices that passed, by index
  std::optional<std::size_t> free_memory_bytes;
  bool available = false;
  // "available", "driver_unavailable", "runtime_unavailable",
  // "kernel_probe_failed" or "no_device".
  std::string reason;
  std::optional<std::string> detail;
};

// Probes every device in turn. Leaves the first passing device current (the
// last one a probe made current when none passed).
RuntimeReport collect_runtime_report();

}  // namespace quorvel::python
