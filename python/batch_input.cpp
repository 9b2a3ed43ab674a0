#include "python/batch_input.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace quorvel::python {

namespace {

constexpr const char* kPeriodicOnly = "Quorvel supports fully periodic structures only (pbc=[1,1,1])";

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

}  // namespace

std::int32_t checked_count(pybind11::ssize_t length, const char* what) {
  if (length > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument(std::string(what) + " exceeds the 32-bit count range");
  }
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
  out.spins = nullptr;
  out.boxes = boxes;
  out.pbc = pbc;
  return out;
}

void require_periodic(const std::int32_t* flags, std::int64_t count) {
  if (flags == nullptr) refuse(kPeriodicOnly);
  for (std::int64_t i = 0; i < count; ++i) {
    if (flags[i] != 1) refuse(kPeriodicOnly);
  }
}

Int32Array convert_pbc(const pybind11::object& pbc) {
  if (pbc.is_none()) refuse("pbc defaults to (1,1,1); omit it instead of passing None");
  // NumPy's own error propagates when the object cannot be converted.
  return Int32Array(pbc);
}

BatchInput build_batch_input(const Int32Array& types, const Float64Array& boxes, const Float64Array& positions,
                             const Int32Array& atom_counts, const pybind11::object& pbc) {
  if (types.ndim() != 1) refuse("types must be a 1D int32 array");
  if (positions.ndim() != 2 || positions.shape(1) != 3) refuse("positions must have shape (natoms, 3)");
  if (atom_counts.ndim() != 1) refuse("atom_counts must be a 1D int32 array");
  if (types.shape(0) != positions.shape(0)) refuse("types and positions atom counts differ");

  BatchInput input;
  input.atom_count = checked_count(types.shape(0), "the number of atoms");
  input.structure_count = checked_count(atom_counts.shape(0), "the number of structures");
  if (input.atom_count <= 0 || input.structure_count <= 0) refuse("empty batches are not supported");

  const std::int32_t* counts = atom_counts.data();
  input.atom_offsets.assign(static_cast<std::size_t>(input.structure_count), 0);
  // Summed in 64 bits: counts whose 32-bit sum would wrap are not mistaken
  // for a matching total.
  std::int64_t running = 0;
  for (std::int32_t i = 0; i < input.structure_count; ++i) {
    if (counts[i] <= 0) refuse("atom_counts must be positive");
    if (running > std::numeric_limits<std::int32_t>::max()) refuse("sum(atom_counts) must equal len(types)");
    input.atom_offsets[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(running);
    running += counts[i];
  }
  if (running != input.atom_count) refuse("sum(atom_counts) must equal len(types)");

  const std::size_t structures = static_cast<std::size_t>(input.structure_count);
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
  } else {
    refuse("boxes must have shape (9,) or (nstructures, 9)");
  }

  input.pbc_array = convert_pbc(pbc);
  const Int32Array& flags = input.pbc_array;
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
    refuse("pbc must have shape (3,) or (nstructures, 3)");
  }
  require_periodic(input.pbc, 3 * static_cast<std::int64_t>(input.structure_count));

  input.atom_counts = counts;
  input.types = types.data();
  input.positions = positions.data();
  return input;
}

const double* spin_array_data(const Float64Array& spins, std::int32_t natoms) {
  if (spins.ndim() != 2 || spins.shape(0) != natoms || spins.shape(1) != 3) {
    refuse("spins must have shape (natoms, 3)");
  }
  return spins.data();
}

Int32Array single_structure_pbc(const pybind11::object& pbc) {
  Int32Array flags = convert_pbc(pbc);
  if (flags.size() != 3) refuse("pbc must contain 3 values");
  require_periodic(flags.data(), 3);
  return flags;
}

}  // namespace quorvel::python
