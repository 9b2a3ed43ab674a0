#pragma once

// NumPy arguments of the computing methods turned into the batch record of
// the exported interface. The module checks here only what that interface
// never sees: element types (status 1, ValueError "invalid argument: ...";
// non-numeric elements raise TypeError) and shapes (status 1). Everything the
// exported entries check themselves (the structure count, periodicity, the
// atom counts, types, positions and boxes) is theirs to refuse, in their
// order; require_count_and_periodicity repeats their first two checks, with
// their statuses and texts, for a method that refuses a model kind itself.

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "quorvel/quorvel.h"

namespace quorvel::python {

constexpr int kArrayFlags = pybind11::array::c_style | pybind11::array::forcecast;
using Int32Array = pybind11::array_t<std::int32_t, kArrayFlags>;
using Float64Array = pybind11::array_t<double, kArrayFlags>;

// An array argument as NumPy makes it from the caller's object (lists,
// tuples, any array), element type and layout unchanged. The methods convert
// it themselves, refusing what a cast would change: see integer_array and
// real_array.
struct ArrayLike {
  pybind11::array array;
};

// `value` as a C-ordered int32 array, used in place when it already is one.
// Refuses (status 1, naming `name`) floating, complex and, unless `booleans`,
// boolean elements, and values outside the int32 range; non-numeric elements
// raise TypeError.
Int32Array integer_array(const pybind11::array& value, const char* name, bool booleans = false);

// `value` as a C-ordered float64 array, used in place when it already is one.
// Refuses complex elements (status 1, naming `name`); non-numeric elements
// raise TypeError.
Float64Array real_array(const pybind11::array& value, const char* name);

// Arrays of one batch call. The views borrow from the converted arguments
// or from the owned repetitions below.
struct BatchInput {
  Int32Array types_array;
  Float64Array boxes_array;
  Float64Array positions_array;
  Int32Array atom_counts_array;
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

// The converted arguments and the record over them, after the module's own
// checks in this order: element types of types, boxes, positions and
// atom_counts; the shapes of types, positions and atom_counts; equal atom
// counts of types and positions; the shape of boxes; pbc (None refused), its
// element type and shape. The atom counts go to the record as they are, with
// offsets from their running sums.
BatchInput build_batch_input(const ArrayLike& types, const ArrayLike& boxes, const ArrayLike& positions,
                             const ArrayLike& atom_counts, const pybind11::object& pbc);

// The first two checks of the exported batch entries, in their order and
// with their statuses and texts: a structure count that is not positive
// (status 1), then a flag other than 1 (status 2).
void require_count_and_periodicity(const BatchInput& input);

// Refuses a missing flag array or any flag other than 1 (status 2, the
// exported interface's text).
void require_periodic(const std::int32_t* flags, std::int64_t count);

// The converted (natoms, 3) spin array.
Float64Array spin_array(const ArrayLike& spins, std::int32_t natoms);

// Refuses a find_force box of any shape but (9,) or (1, 9), the shapes one
// structure of a batch takes.
void require_single_box(const Float64Array& box);

// find_force's shape checks in their order: types, positions, box, then the
// atom counts of types and positions.
void require_find_force_shapes(const pybind11::array& types, const pybind11::array& positions,
                               const Float64Array& box);

// A text handed on as a C string: refuses an embedded NUL, which would cut it.
void require_no_nul(const std::string& text, const char* what);

// `pbc` converted for find_force: refuses None and anything but 3 values.
Int32Array single_structure_pbc(const pybind11::object& pbc);

// The int32 array of a `pbc` argument (None refused).
Int32Array convert_pbc(const pybind11::object& pbc);

// A length of an array argument as a 32-bit count; larger arrays are refused.
std::int32_t checked_count(pybind11::ssize_t length, const char* what);

}  // namespace quorvel::python

// NumPy's conversion of any array-like argument into an ArrayLike; an object
// NumPy cannot convert fails the call with pybind11's TypeError.
namespace pybind11::detail {
template <>
struct type_caster<quorvel::python::ArrayLike> {
  PYBIND11_TYPE_CASTER(quorvel::python::ArrayLike, const_name("numpy.typing.ArrayLike"));

  bool load(handle source, bool convert) {
    if (!convert && !array::check_(source)) return false;
    value.array = array::ensure(source);
    return static_cast<bool>(value.array);
  }
};
}  // namespace pybind11::detail
