/*
 * Declares one compute function per Python model method. Each takes the model by reference, array
 * arguments as ArrayLike and pbc as a Python object, and returns new float64 arrays. Batch forms
 * take (types, boxes, positions[, spins], atom_counts), while find_force takes (types, positions,
 * box) for a single structure.
 */
#pragma once

// The computing methods of the Python Model: NumPy input in, one exported
// entry called with the interpreter lock released, NumPy results out.

#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "python/batch_input.h"
#include "python/model_handle.h"

namespace quorvel::python {

// Returns (energies (N,), forces (N, 3), virials (N, 9)), where N counts the atoms of all
// structures together.
pybind11::tuple calculate(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                          const ArrayLike& positions, const ArrayLike& atom_counts, const pybind11::object& pbc);
// Returns the three force arrays followed by charges (N,) and bec (N, 9).
pybind11::tuple calculate_charge(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                                 const ArrayLike& positions, const ArrayLike& atom_counts,
                                 const pybind11::object& pbc);
// Returns the three force arrays plus an (N, D) descriptor array, where D is the model's
// descriptor_dim.
pybind11::tuple calculate_with_descriptors(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                                           const ArrayLike& positions, const ArrayLike& atom_counts,
                                           const pybind11::object& pbc);
// Returns an (S, 3) array, one row per structure, where S is the length of atom_counts.
pybind11::array_t<double> dipoles(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                                  const ArrayLike& positions, const ArrayLike& atom_counts,
                                  const pybind11::object& pbc);
// Returns an (S, 6) array, one row per structure.
pybind11::array_t<double> polarizabilities(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                                           const ArrayLike& positions, const ArrayLike& atom_counts,
                                           const pybind11::object& pbc);
// functional must contain no NUL character. Returns the three per-atom force arrays.
pybind11::tuple calculate_dftd3(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                                const ArrayLike& positions, const ArrayLike& atom_counts,
                                const std::string& functional, double cutoff, double cutoff_cn,
                                const pybind11::object& pbc);
// Takes the same arguments as calculate_dftd3 and returns the same three arrays.
pybind11::tuple calculate_with_dftd3(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                                     const ArrayLike& positions, const ArrayLike& atom_counts,
                                     const std::string& functional, double cutoff, double cutoff_cn,
                                     const pybind11::object& pbc);
// Returns (energy as a float, forces (N, 3), virial (9,)) for one structure.
pybind11::tuple find_force(PyModel& model, const ArrayLike& types, const ArrayLike& positions,
                           const ArrayLike& box, const pybind11::object& pbc);
// spins comes before atom_counts. Returns the three force arrays plus mforces (N, 3).
pybind11::tuple calculate_spin(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                               const ArrayLike& positions, const ArrayLike& spins,
                               const ArrayLike& atom_counts, const pybind11::object& pbc);
// Returns (N, D), with D clamped at zero.
pybind11::array_t<double> descriptors(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                                      const ArrayLike& positions, const ArrayLike& atom_counts,
                                      const pybind11::object& pbc);
// Returns (N, D) after checking the spin array and the model's spin capability.
pybind11::array_t<double> descriptors_spin(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                                           const ArrayLike& positions, const ArrayLike& spins,
                                           const ArrayLike& atom_counts, const pybind11::object& pbc);

}  // namespace quorvel::python
