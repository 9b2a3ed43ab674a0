#pragma once

// Model description and workspace estimate of the Python Model as dicts. Both
// keep the interpreter lock and never wait for a running computation.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "python/model_handle.h"

namespace quorvel::python {

pybind11::dict model_info(PyModel& model);
pybind11::dict workspace_estimate(PyModel& model, std::int32_t atom_capacity, std::int32_t structure_capacity);

}  // namespace quorvel::python
