#pragma once

// Module functions that need no model: the runtime report and the engine
// registry of the exported interface.

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace quorvel::python {

// One engine's description as Python sees it.
struct BackendInfo {
  std::string name;
  std::string version;
  std::uint64_t capabilities = 0;
};

pybind11::dict cuda_runtime_info();
void register_cuda();
std::int32_t backend_count();
BackendInfo backend_info(std::int32_t index);

}  // namespace quorvel::python
