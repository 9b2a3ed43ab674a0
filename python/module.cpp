// The quorvel_gpu extension module: classes, methods and functions with their
// argument names, order and defaults. Importing it registers no engine and
// touches no device.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "python/batch_input.h"
#include "python/compute_methods.h"
#include "python/model_handle.h"
#include "python/model_information.h"
#include "python/runtime_functions.h"

namespace quorvel::python {
namespace {

namespace py = pybind11;

py::object periodic_default() { return py::make_tuple(1, 1, 1); }

void define_module(py::module_& m) {
  m.doc() = "Quorvel CUDA Python backend";

  py::class_<BackendInfo>(m, "BackendInfo")
      .def_readonly("name", &BackendInfo::name)
      .def_readonly("version", &BackendInfo::version)
      .def_readonly("capabilities", &BackendInfo::capabilities);

  py::class_<PyModel> model(m, "Model");
  model
      .def("calculate", &calculate, py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("calculate_charge", &calculate_charge, py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("calculate_with_descriptors", &calculate_with_descriptors, py::arg("types"), py::arg("boxes"),
           py::arg("positions"), py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("dipoles", &dipoles, py::arg("types"), py::arg("boxes"), py::arg("positions"), py::arg("atom_counts"),
           py::arg("pbc") = periodic_default())
      .def("polarizabilities", &polarizabilities, py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("calculate_dftd3", &calculate_dftd3, py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("atom_counts"), py::arg("functional"), py::arg("cutoff"), py::arg("cutoff_cn"),
           py::arg("pbc") = periodic_default())
      .def("calculate_with_dftd3", &calculate_with_dftd3, py::arg("types"), py::arg("boxes"),
           py::arg("positions"), py::arg("atom_counts"), py::arg("functional"), py::arg("cutoff"),
           py::arg("cutoff_cn"), py::arg("pbc") = periodic_default())
      .def("find_force", &find_force, py::arg("types"), py::arg("positions"), py::arg("box"),
           py::arg("pbc") = periodic_default())
      .def("calculate_spin", &calculate_spin, py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("spins"), py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("descriptors", &descriptors, py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("descriptors_spin", &descriptors_spin, py::arg("types"), py::arg("boxes"), py::arg("positions"),
           py::arg("spins"), py::arg("atom_counts"), py::arg("pbc") = periodic_default())
      .def("cancel", &cancel_model)
      .def("reset_cancel", &reset_cancel)
      .def("workspace_estimate", &workspace_estimate,
           "Device bytes of the model and of one batch workspace for atom_capacity atoms in\n"
           "structure_capacity structures (no spin-transfer storage); nothing is allocated.\n"
           "A batch of ordinary cells takes exactly the estimate of its own atom and structure\n"
           "counts. Cells thinner than twice the cutoff are evaluated as supercells, in groups of\n"
           "at most max(atoms of the batch, atoms of its largest supercell) atoms: such a batch\n"
           "takes the estimate for that many atoms and its structure count. Spin and charge\n"
           "models and descriptors take the estimate of their largest (super)cell and one\n"
           "structure.",
           py::arg("atom_capacity"), py::arg("structure_capacity") = 1)
      .def("close", &close_model)
      .def("__enter__", [](PyModel& self) -> PyModel& { return self; }, py::return_value_policy::reference_internal)
      .def(
          "__exit__", [](PyModel& self, const py::object&, const py::object&, const py::object&) { close_model(self); },
          py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"), py::pos_only())
      .def("model_info", &model_info);

  m.def("cuda_runtime_info", &cuda_runtime_info);
  m.def("register_cuda", &register_cuda);
  m.def("backend_count", &backend_count);
  m.def("backend_info", &backend_info, py::arg("index"));
  m.def("load_model", &load_model, py::arg("backend"), py::arg("path"));
}

}  // namespace
}  // namespace quorvel::python

// The entry point: checks that the interpreter is the 3.11 line the module
// was compiled for, then defines the module with multi-phase initialisation.
PYBIND11_MODULE(quorvel_gpu, m) { quorvel::python::define_module(m); }
