/*
 * Turns two queries of the exported interface into Python dicts: the model description, with its
 * kind code turned into a name and three capability bits split out as flags, and the memory
 * estimate for given capacities. Each function first copies the handle owner through
 * acquire_model, so a concurrent close cannot free the handle mid-query, and neither takes the
 * call mutex.
 */
#include "python/model_information.h"

#include <memory>

namespace quorvel::python {

namespace py = pybind11;

namespace {

// Maps the code from qvl_model_kind to the name stored as model_type; a code outside the five
// listed cases becomes "unknown" instead of raising.
const char* kind_name(std::int32_t kind) {
  switch (kind) {
    case QVL_MODEL_KIND_ORDINARY: return "ordinary";
    case QVL_MODEL_KIND_SPIN: return "spin";
    case QVL_MODEL_KIND_CHARGE: return "charge";
    case QVL_MODEL_KIND_DIPOLE: return "dipole";
    case QVL_MODEL_KIND_POLARIZABILITY: return "polarizability";
    default: return "unknown";
  }
}

}  // namespace

py::dict model_info(PyModel& model) {
  const std::shared_ptr<QvlModel> handle = acquire_model(model);
  QvlModelInfo info{};
  check_status(qvl_model_info(handle.get(), &info));
  // Both queries must succeed before any dict is built; a failing status raises through
  // check_status and nothing partial is returned.
  std::int32_t kind = 0;
  check_status(qvl_model_kind(handle.get(), &kind));

  py::dict out;
  out["cutoff_radial"] = info.cutoff_radial;
  out["cutoff_angular"] = info.cutoff_angular;
  out["cutoff_max"] = info.cutoff_max;
  out["capabilities"] = info.capabilities;
  out["num_types"] = info.num_types;
  out["descriptor_dim"] = info.descriptor_dim;
  out["model_type"] = kind_name(kind);
  // Each flag is one bit of the same capabilities value stored above, so a value carrying only the
  // dipole bit gives dipole True and the other two False.
  out["dipole"] = (info.capabilities & QVL_CAPABILITY_DIPOLE) != 0;
  out["polarizability"] = (info.capabilities & QVL_CAPABILITY_POLARIZABILITY) != 0;
  out["dftd3"] = (info.capabilities & QVL_CAPABILITY_DFTD3) != 0;
  return out;
}

py::dict workspace_estimate(PyModel& model, std::int32_t atom_capacity, std::int32_t structure_capacity) {
  const std::shared_ptr<QvlModel> handle = acquire_model(model);
  QvlWorkspaceEstimate estimate{};
  // Capacities go to the library as given; a refused value comes back as an exception through
  // check_status.
  check_status(qvl_estimate_workspace(handle.get(), atom_capacity, structure_capacity, &estimate));

  py::dict out;
  out["model_bytes"] = estimate.model_bytes;
  out["workspace_bytes"] = estimate.workspace_bytes;
  out["total_bytes"] = estimate.total_bytes;
  out["atom_capacity"] = estimate.atom_capacity;
  out["structure_capacity"] = estimate.structure_capacity;
  return out;
}

}  // namespace quorvel::python
