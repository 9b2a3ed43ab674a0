/*
 * Turns the NumPy arguments of the Python computing methods into the flat pointer record of the
 * exported batch interface, refusing element types and shapes with the module's own statuses and
 * texts. build_batch_input converts all four arrays first, then checks shapes in a fixed order and
 * computes atom offsets. A single (9,) box or (3,) pbc is either used in place or repeated once
 * per structure into owned vectors. The returned BatchInput holds every converted array and
 * repetition, so the raw pointers and the record from batch() are valid only while that object
 * lives. Structure count and periodicity are left to the exported entries;
 * require_count_and_periodicity repeats those checks for callers that need them earlier.
 */
#include "python/batch_input.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "python/model_handle.h"

namespace quorvel::python {

namespace {

// The exported interface's own text for the same refusal (status 2).
constexpr const char* kPeriodicOnly =
    "Quorvel supports fully periodic structures only (pbc=[1,1,1]); for a molecule or cluster, use a box whose "
    "vacuum exceeds the model's cutoff, with pbc on (ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)";
constexpr const char* kBoxConvention =
    "row-major, lattice vectors as columns; for an ASE cell pass np.asarray(atoms.cell).T.ravel()";
constexpr const char* kArgumentOrders =
    "the batch methods take (types, boxes, positions, atom_counts), find_force takes (types, positions, box)";

// Refusals of arguments that the exported interface would refuse with
// status 1, or that have no counterpart there (shapes, element types).
[[noreturn]] void refuse(const std::string& message) { raise_status(QVL_STATUS_INVALID_ARGUMENT, message); }

// NumPy's own text for the element type, such as "float64", used in refusals.
std::string dtype_name(const pybind11::array& value) { return pybind11::str(value.dtype()).cast<std::string>(); }

// "a scalar" or "shape (7, 1)", as NumPy writes shapes.
std::string shape_text(const pybind11::array& value) {
  if (value.ndim() == 0) return "a scalar";
  std::string text = "shape (";
  for (pybind11::ssize_t k = 0; k < value.ndim(); ++k) {
    if (k > 0) text += ", ";
    text += std::to_string(value.shape(k));
  }
  // NumPy writes a one-dimensional shape with a trailing comma: a length-7 array gives "shape
  // (7,)", a 7×1 array gives "shape (7, 1)".
  return text + (value.ndim() == 1 ? ",)" : ")");
}

// "1 box", "2 boxes".
std::string counted(std::int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// NumPy kind codes for bool, signed, unsigned, floating and complex; every other kind, such as
// objects or strings, is refused as non-numeric.
bool is_numeric_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c'; }

[[noreturn]] void refuse_non_numeric(const pybind11::array& value, const char* name) {
  throw pybind11::type_error(std::string(name) + " must be a numeric array, not " + dtype_name(value));
}

// Every element of a wide integer array within int32.
template <typename Wide>
void require_int32_range(const pybind11::array& value, const char* name) {
  // The forcecast conversion gives a C-ordered array of Wide, so the loop can index every element
  // whatever the source layout; uint32 widened to uint64 loses nothing.
  const pybind11::array_t<Wide, kArrayFlags> wide(value);
  const Wide* data = wide.data();
  for (pybind11::ssize_t i = 0; i < wide.size(); ++i) {
    // For unsigned Wide only the upper bound applies: a uint32 value of 3000000000 exceeds
    // 2147483647 and is refused.
    bool fits = data[i] <= static_cast<Wide>(std::numeric_limits<std::int32_t>::max());
    if constexpr (std::is_signed_v<Wide>) fits = fits && data[i] >= std::numeric_limits<std::int32_t>::min();
    if (!fits) {
      refuse(std::string(name) + " value " + std::to_string(data[i]) + " is outside the 32-bit integer range");
    }
  }
}

void require_positions_shape(const pybind11::array& positions) {
  if (positions.ndim() != 2 || positions.shape(1) != 3) {
    refuse("positions must have shape (natoms, 3), got " + shape_text(positions) + "; " + kArgumentOrders);
  }
}

void require_atom_list(const pybind11::array& types) {
  if (types.ndim() != 1) {
    refuse("types must be a 1D integer array or list, one model type index per atom; got " + shape_text(types));
  }
}

void require_matching_atoms(const pybind11::array& types, const pybind11::array& positions) {
  if (types.shape(0) != positions.shape(0)) {
    refuse("types and positions atom counts differ (" + std::to_string(types.shape(0)) + " and " +
           std::to_string(positions.shape(0)) + ")");
  }
}

// Where each structure's atoms begin: the running sums of the counts, as
// they are, for the exported interface to judge. A sum beyond the 32-bit
// range is held at its limit: the entries refuse the structure whose range
// first ends beyond the atoms, before they read any later offset.
std::vector<std::int32_t> offsets_of(const std::int32_t* counts, std::int32_t structures) {
  // One offset per structure, each the sum of the counts before it: counts [2, 3, 4] give offsets
  // [0, 2, 5].
  std::vector<std::int32_t> offsets(static_cast<std::size_t>(structures), 0);
  std::int64_t running = 0;
  for (std::int32_t i = 0; i < structures; ++i) {
    // Negative counts pass through unchanged; only a running sum past the int32 range is held at
    // its limit, e.g. after counts summing above 2147483647.
    offsets[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(running, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()));
    running += counts[i];
  }
  return offsets;
}

}  // namespace

Int32Array integer_array(const pybind11::array& value, const char* name, bool booleans) {
  const char kind = value.dtype().kind();
  // An empty array holds no value a cast could change (an empty list is
  // float64 to NumPy).
  if (value.size() > 0) {
    if (!is_numeric_kind(kind)) refuse_non_numeric(value, name);
    // Booleans are accepted only where the caller allows them, as for pbc flags.
    if (kind == 'f' || kind == 'c' || (kind == 'b' && !booleans)) {
      refuse(std::string(name) + " must be an integer array, not " + dtype_name(value));
    }
    // int8, int16, int32, uint8 and uint16 always fit int32, so only int64, uint32 and uint64 are
    // scanned value by value.
    const bool narrow = (kind == 'i' && value.itemsize() <= 4) || (kind == 'u' && value.itemsize() <= 2);
    if (kind == 'i' && !narrow) require_int32_range<std::int64_t>(value, name);
    if (kind == 'u' && !narrow) require_int32_range<std::uint64_t>(value, name);
  }
  // With forcecast this casts any remaining integer or boolean kind to int32; the checks above
  // ensure the cast changes no value.
  return Int32Array(value);
}

Float64Array real_array(const pybind11::array& value, const char* name) {
  const char kind = value.dtype().kind();
  if (value.size() > 0) {
    if (!is_numeric_kind(kind)) refuse_non_numeric(value, name);
    // Booleans and integers are accepted and cast to float64; only complex would lose its
    // imaginary part.
    if (kind == 'c') refuse(std::string(name) + " must be real, not " + dtype_name(value));
  }
  return Float64Array(value);
}

void require_find_force_shapes(const pybind11::array& types, const pybind11::array& positions,
                               const Float64Array& box) {
  require_atom_list(types);
  require_positions_shape(positions);
  require_single_box(box);
  require_matching_atoms(types, positions);
}

void require_no_nul(const std::string& text, const char* what) {
  // The text is later handed on as a C string, which would end at the first NUL.
  if (text.find('\0') != std::string::npos) refuse(std::string(what) + " contains a NUL character");
}

std::int32_t checked_count(pybind11::ssize_t length, const char* what) {
  // Lengths are never negative, so only the upper bound needs checking.
  if (length > std::numeric_limits<std::int32_t>::max()) refuse(std::string(what) + " exceeds the 32-bit count range");
  return static_cast<std::int32_t>(length);
}

QvlStructureBatch BatchInput::batch() const {
  QvlStructureBatch out{};
  out.structure_count = structure_count;
  out.atom_count = atom_count;
  out.atom_counts = atom_counts;
  out.atom_offsets = atom_offsets.data();
  out.types = types;
  out.positions = positions;
  // Batch calls carry no spins; spin_array serves the methods that take them.
  out.spins = nullptr;
  out.boxes = boxes;
  out.pbc = pbc;
  return out;
}

void require_count_and_periodicity(const BatchInput& input) {
  // The structure count is checked before the flags, so an empty batch gets status 1 and never the
  // periodicity refusal.
  if (input.structure_count <= 0) {
    raise_status(QVL_STATUS_INVALID_ARGUMENT,
                 "batch structure_count must be positive (got " + std::to_string(input.structure_count) + ")");
  }
  // Three flags per structure: 2 structures means 6 flags, all of which must be 1.
  require_periodic(input.pbc, 3 * static_cast<std::int64_t>(input.structure_count));
}

void require_periodic(const std::int32_t* flags, std::int64_t count) {
  // A null pointer counts as non-periodic; the loop stops at the first flag that is not 1, and a
  // converted True reads as 1.
  bool periodic = flags != nullptr;
  for (std::int64_t i = 0; periodic && i < count; ++i) periodic = flags[i] == 1;
  if (!periodic) raise_status(QVL_STATUS_UNSUPPORTED, kPeriodicOnly);
}

Int32Array convert_pbc(const pybind11::object& pbc) {
  if (pbc.is_none()) refuse("pbc defaults to (1,1,1); omit it instead of passing None");
  // NumPy's own error propagates when the object cannot be converted.
  // Booleans are flags too (ASE's atoms.pbc).
  return integer_array(pybind11::array(pbc), "pbc", true);
}

BatchInput build_batch_input(const ArrayLike& types_argument, const ArrayLike& boxes_argument,
                             const ArrayLike& positions_argument, const ArrayLike& atom_counts_argument,
                             const pybind11::object& pbc) {
  BatchInput input;
  // All four conversions run before any shape check, so an element-type refusal always comes
  // first; storing them in input keeps the data behind the pointers alive.
  input.types_array = integer_array(types_argument.array, "types");
  input.boxes_array = real_array(boxes_argument.array, "boxes");
  input.positions_array = real_array(positions_argument.array, "positions");
  input.atom_counts_array = integer_array(atom_counts_argument.array, "atom_counts");
  const Int32Array& types = input.types_array;
  const Float64Array& boxes = input.boxes_array;
  const Float64Array& positions = input.positions_array;
  const Int32Array& atom_counts = input.atom_counts_array;

  require_atom_list(types);
  require_positions_shape(positions);
  if (atom_counts.ndim() != 1) {
    refuse("atom_counts must be a 1D integer array or list, one atom count per structure (e.g. [len(atoms)] for "
           "one structure); got " + shape_text(atom_counts));
  }
  require_matching_atoms(types, positions);

  // Both shape(0) reads are safe because the one-dimensional checks above have passed.
  input.atom_count = checked_count(types.shape(0), "the number of atoms");
  input.structure_count = checked_count(atom_counts.shape(0), "the number of structures");
  const std::int32_t* counts = atom_counts.data();
  // The counts are not checked against atom_count here; the exported entries judge them.
  input.atom_offsets = offsets_of(counts, input.structure_count);

  const std::size_t structures = static_cast<std::size_t>(input.structure_count);
  // A single (9,) box serves every structure: with one structure it is used in place, with three
  // its nine values are copied into a 27-element vector.
  if (boxes.ndim() == 1 && boxes.shape(0) == 9) {
    if (structures == 1) {
      input.boxes = boxes.data();
    } else {
      input.repeated_boxes.resize(9 * structures);
      for (std::size_t s = 0; s < structures; ++s) {
        std::copy(boxes.data(), boxes.data() + 9, input.repeated_boxes.begin() + 9 * s);
      }
      input.boxes = input.repeated_boxes.data();
    }
  } else if (boxes.ndim() == 2 && boxes.shape(0) == input.structure_count && boxes.shape(1) == 9) {
    input.boxes = boxes.data();
  } else if (boxes.ndim() == 2 && boxes.shape(1) == 9) {
    refuse("boxes must have shape (9,) or (nstructures, 9): " + counted(boxes.shape(0), "box", "boxes") + " for " +
           counted(input.structure_count, "structure", "structures") + "; " + kBoxConvention);
  } else {
    refuse("boxes must have shape (9,) or (nstructures, 9), got " + shape_text(boxes) + "; " + kBoxConvention);
  }

  input.pbc_array = convert_pbc(pbc);
  const Int32Array& flags = input.pbc_array;
  // pbc follows the same rules as boxes, with rows of 3 instead of 9.
  if (flags.ndim() == 1 && flags.shape(0) == 3) {
    if (structures == 1) {
      input.pbc = flags.data();
    } else {
      input.repeated_pbc.resize(3 * structures);
      for (std::size_t s = 0; s < structures; ++s) {
        std::copy(flags.data(), flags.data() + 3, input.repeated_pbc.begin() + 3 * s);
      }
      input.pbc = input.repeated_pbc.data();
    }
  } else if (flags.ndim() == 2 && flags.shape(0) == input.structure_count && flags.shape(1) == 3) {
    input.pbc = flags.data();
  } else {
    refuse("pbc must have shape (3,) or (nstructures, 3), got " + shape_text(flags));
  }

  // The raw views are set only after every refusal has passed, from arrays owned by input.
  input.atom_counts = counts;
  input.types = types.data();
  input.positions = positions.data();
  return input;
}

Float64Array spin_array(const ArrayLike& argument, std::int32_t natoms) {
  Float64Array spins = real_array(argument.array, "spins");
  // Spins must have exactly one row of three values per atom, e.g. (5, 3) for natoms 5.
  if (spins.ndim() != 2 || spins.shape(0) != natoms || spins.shape(1) != 3) {
    refuse("spins must have shape (natoms, 3) = (" + std::to_string(natoms) + ", 3), got " + shape_text(spins));
  }
  return spins;
}

void require_single_box(const Float64Array& box) {
  // A zero-dimensional box fails one_row, so the short-circuit keeps shape(ndim - 1) from being
  // read with index -1.
  const bool one_row = box.ndim() == 1 || (box.ndim() == 2 && box.shape(0) == 1);
  if (!one_row || box.shape(box.ndim() - 1) != 9) {
    refuse("box must have shape (9,), got " + shape_text(box) + "; " + kBoxConvention);
  }
}

Int32Array single_structure_pbc(const pybind11::object& pbc) {
  Int32Array flags = convert_pbc(pbc);
  // Only the element count is checked, so shapes (3,), (1, 3) and (3, 1) are all accepted.
  if (flags.size() != 3) refuse("pbc must contain 3 values");
  return flags;
}

}  // namespace quorvel::python
