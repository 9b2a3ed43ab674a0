// The quorvel_gpu extension module: classes, methods and functions with their
// argument names, order and defaults. Importing it registers no engine and
// touches no device.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "python/batch_input.h"
#include "python/compute_methods.h"
#include "python/docstrings.h"
#include "python/model_handle.h"
#include "python/model_information.h"
#include "python/runtime_functions.h"

namespace quorvel::python {
namespace {

namespace py = pybind11;

// Called once per method definition while the module is built; pybind11 converts the returned (1,
// 1, 1) tuple into the stored default, so every call that omits pbc passes that tuple.
py::object periodic_default() { return py::make_tuple(1, 1, 1); }

// Registers all classes and functions in one pass; BackendInfo is bound first so that
// backend_info's by-value result has a Python type to convert into.
void define_module(py::module_& m) {
  m.doc() = docs::kModule;

  // Each field is exposed read-only, so Python code can read a returned BackendInfo but not assign
  // to it.
  py::class_<BackendInfo>(m, "BackendInfo", docs::kBackendInfoClass)
      .def_readonly("name", &BackendInfo::name, docs::kBackendName)
      .def_readonly("version", &BackendInfo::version, docs::kBackendVersion)
      .def_readonly("capabilities", &BackendInfo::capabilities, docs::kBackendCapabilities);

  // No constructor is bound, so Python cannot build a Model directly and load_model is its only
  // source. __enter__ hands back the same object; __exit__ closes it whatever the exception
  // arguments and returns None, so an exception raised in the with block still propagates. The
  // three __exit__ arguments are positional-only.
  py::class_<PyModel> model(m, "Model", docs::kModel);
  // The batched methods take types, boxes, positions and atom_counts in that order, with spins
  // inserted before atom_counts for the spin methods and functional, cutoff and cutoff_cn required
  // after it for the DFT-D3 ones; pbc always comes last with the default above. find_force alone
  // takes a single box, after positions.
  model
      .def("calculate", &calculate, docs::kCalculate, py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("calculate_charge", &calculate_charge, docs::kCalculateCharge,
           py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("calculate_with_descriptors", &calculate_with_descriptors, docs::kCalculateWithDescriptors,
           py::arg("types"), py::arg("boxes"),
           py::arg("positions"), py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("dipoles", &dipoles, docs::kDipoles,
           py::arg("types"), py::arg("boxes"), py::arg("positions"), py::arg("atom_counts"),
           py::arg("pbc") = periodic_default())
      .def("polarizabilities", &polarizabilities, docs::kPolarizabilities,
           py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("calculate_dftd3", &calculate_dftd3, docs::kCalculateDftd3,
           py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("atom_counts"), py::arg("functional"), py::arg("cutoff"), py::arg("cutoff_cn"),
           py::arg("pbc") = periodic_default())
      .def("calculate_with_dftd3", &calculate_with_dftd3, docs::kCalculateWithDftd3, py::arg("types"), py::arg("boxes"),
           py::arg("positions"), py::arg("atom_counts"), py::arg("functional"), py::arg("cutoff"),
           py::arg("cutoff_cn"), py::arg("pbc") = periodic_default())
      .def("find_force", &find_force, docs::kFindForce, py::arg("types"), py::arg("positions"), py::arg("box"),
           py::arg("pbc") = periodic_default())
      .def("calculate_spin", &calculate_spin, docs::kCalculateSpin,
           py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("spins"), py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("descriptors", &descriptors, docs::kDescriptors, py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("descriptors_spin", &descriptors_spin, docs::kDescriptorsSpin,
           py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("spins"), py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("cancel", &cancel_model, docs::kCancel)
      .def("reset_cancel", &reset_cancel, docs::kResetCancel)
      .def("workspace_estimate", &workspace_estimate, docs::kWorkspaceEstimate,
           py::arg("atom_capacity"), py::arg("structure_capacity") = 1)
      .def("close", &close_model, docs::kClose)
      .def(
          "__enter__", [](PyModel& self) -> PyModel& { return self; }, docs::kEnter,
          py::return_value_policy::reference_internal)
      .def(
          "__exit__", [](PyModel& self, const py::object&, const py::object&, const py::object&) { close_model(self); },
          docs::kExit, py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"), py::pos_only())
      .def("model_info", &model_info, docs::kModelInfo);

  // Needs no loaded model and no registered engine; CUDA failures come back inside the returned
  // dict rather than as exceptions.
  m.def("cuda_runtime_info", &cuda_runtime_info, docs::kCudaRuntimeInfo);
  // Exposed on its own although load_model calls it too, so the engine can be registered and the
  // registry queried through backend_count and backend_info before any model is loaded.
  m.def("register_cuda", &register_cuda, docs::kRegisterCuda);
  m.def("backend_count", &backend_count, docs::kBackendCount);
  m.def("backend_info", &backend_info, docs::kBackendInfo, py::arg("index"));
  // Both arguments are required; a backend other than "cuda" is refused before the path is looked
  // at.
  m.def("load_model", &load_model, docs::kLoadModel, py::arg("backend"), py::arg("path"));
}

}  // namespace
}  // namespace quorvel::python

// The entry point: checks that the interpreter is the 3.11 line the module
// was compiled for, then defines the module with multi-phase initialisation.
PYBIND11_MODULE(quorvel_gpu, m) { quorvel::python::define_module(m); }
