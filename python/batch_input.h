#pragma once

// NumPy arguments of the computing methods turned into the batch record of
// the exported interface, with their checks in a fixed order. Every refusal
// raises std::invalid_argument (ValueError) before anything is allocated for
// the model.

#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "quorvel/quorvel.h"

namespace quorvel::python {

constexpr int kArrayFlags = pybind11::array::c_style | pybind11::array::forcecast;
using Int32Array = pybind11::array_t<std::int32_t, kArrayFlags>;
using Float64Array = pybind11::array_t<double, kArrayFlags>;

// Arrays of one batch call. The views borrow from the converted arguments
// (alive for the whole call) or from the owned repetitions below.
struct BatchInput {
  std::int32_t structure_count = 0;
  std::int32_t atom_count = 0;
  std::vector<std::int32_t> atom_offsets;
  std::vector<double> repeated_boxes;
  std::vector<std::int32_t> repeated_pbc;
  Int32Array pbc_array;
  const std::int32_t* atom_counts = nullptr;
  const std::int32_t* types = nullptr;
  const double* positions = nullptr;
  const double* boxes = nullptr;
  const std::int32_t* pbc = nullptr;

  // The exported record over these arrays (spins null).
  QvlStructureBatch batch() const;
};

BatchInput build_batch_input(const Int32Array& types, const Float64Array& boxes, const Float64Array& positions,
                             const Int32Array& atom_counts, const pybind11::object& pbc);

// Refuses a missing flag array or any flag other than 1.
void require_periodic(const std::int32_t* flags, std::int64_t count);

// The data of a (natoms, 3) spin array.
const double* spin_array_data(const Float64Array& spins, std::int32_t natoms);

// `pbc` converted for find_force: refuses None and anything but 3 values,
// then requires every flag to be 1.
Int32Array single_structure_pbc(const pybind11::object& pbc);

// The int32 array of a `pbc` argument (None refused).
Int32Array convert_pbc(const pybind11::object& pbc);

// A length of an array argument as a 32-bit count; larger arrays are refused.
std::int32_t checked_count(pybind11::ssize_t length, const char* what);

}  // namespace quorvel::python
