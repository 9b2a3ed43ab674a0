/*
 * Scans the host copies of an evaluation's outputs and raises a runtime error at the first value
 * that is not finite. For a structure batch, each structure's slice of every output is found from
 * the batch's atom offsets and counts: per-atom arrays by its atoms, per-structure arrays by its
 * index. A failing atom is reported counted from the structure's first atom. Both LAMMPS overloads
 * share one template that reads component-major copies, and every message ends with the same hint
 * about the likely cause.
 */
#include "cuda_backend/output_checks.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace quorvel::cuda_backend {
namespace {

// Appended to every message, after the quantity and any atom.
constexpr const char* likely_cause = "; atoms too close together or inputs outside the model's range";

// Marks both "no bad value found" and "no atom to name"; no valid index reaches the largest
// size_t.
constexpr std::size_t none = static_cast<std::size_t>(-1);

// Index of the first of `count` values that is not finite, or `none`.
template <typename T>
std::size_t first_non_finite(const T* values, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    if (!std::isfinite(values[k])) return k;
  }
  return none;
}

// A per-structure output passes `none`, so its message names only the structure.
[[noreturn]] void fail(const std::string& where, const char* quantity, std::size_t atom) {
  std::string text = where + ": non-finite " + quantity;
  if (atom != none) text += " on atom " + std::to_string(atom);
  throw std::runtime_error(text + likely_cause);
}

// One structure's values: `width` per structure (per_atom false) or per atom.
struct Output {
  // A null `values` means the output is skipped.
  const char* quantity;
  const double* values;
  std::size_t width;
  bool per_atom;
};

template <typename T>
void check_lammps_atoms(const char* quantity, const std::vector<T>& values, std::size_t stride, int components,
                        int atoms) {
  for (int i = 0; i < atoms; ++i) {
    for (int c = 0; c < components; ++c) {
      // For example, with stride 100, component 2 of atom 5 is at 205. Atoms form the outer loop,
      // so the lowest failing atom is the one reported.
      if (!std::isfinite(values[static_cast<std::size_t>(c) * stride + static_cast<std::size_t>(i)])) {
        throw std::runtime_error("LAMMPS atom " + std::to_string(i) + ": non-finite " + quantity + likely_cause);
      }
    }
  }
}

}  // namespace

void require_finite_batch_outputs(const QvlStructureBatch& batch, const QvlFindForceResult& result, bool spin,
                                  bool charge, bool bec) {
  // Arrays that this kind of model does not produce are set to null here, so they are never read
  // even when the record holds pointers for them.
  const Output outputs[] = {
      {"energy", result.structure_energies, 1, false},
      {"per-atom energy", result.per_atom_potentials, 1, true},
      {"force", result.forces, 3, true},
      {"virial", result.structure_virials, 9, false},
      {"per-atom virial", result.per_atom_virials, 9, true},
      {"magnetic force", spin ? result.mforces : nullptr, 3, true},
      {"spin transfer", spin ? result.spin_transfer : nullptr, 9, true},
      {"charge", charge ? result.charges : nullptr, 1, true},
      {"Born effective charge", charge && bec ? result.bec : nullptr, 9, true},
  };
  for (std::int32_t s = 0; s < batch.structure_count; ++s) {
    const std::size_t structure = static_cast<std::size_t>(s);
    const std::size_t first = static_cast<std::size_t>(batch.atom_offsets[s]);
    const std::size_t atoms = static_cast<std::size_t>(batch.atom_counts[s]);
    for (const Output& output : outputs) {
      if (output.values == nullptr) continue;
      // For example, forces (width 3) of a structure whose first atom is 10 and which has 4 atoms
      // cover values 30 to 41. A bad value at offset 7 of that slice is atom 7 / 3 = 2.
      const std::size_t start = output.width * (output.per_atom ? first : structure);
      const std::size_t count = output.width * (output.per_atom ? atoms : 1);
      const std::size_t bad = first_non_finite(output.values + start, count);
      if (bad == none) continue;
      fail("structure " + std::to_string(s), output.quantity, output.per_atom ? bad / output.width : none);
    }
  }
}

void require_finite_descriptors(const QvlStructureBatch& batch, const double* descriptors, std::size_t dim) {
  for (std::int32_t s = 0; s < batch.structure_count; ++s) {
    const std::size_t first = static_cast<std::size_t>(batch.atom_offsets[s]);
    const std::size_t atoms = static_cast<std::size_t>(batch.atom_counts[s]);
    // Descriptors are atom-major, `dim` per atom, so bad / dim is the atom within the structure.
    const std::size_t bad = first_non_finite(descriptors + dim * first, dim * atoms);
    if (bad != none) fail("structure " + std::to_string(s), "descriptor", bad / dim);
  }
}

void require_finite_lammps_atoms(const char* quantity, const std::vector<double>& values, std::size_t stride,
                                 int components, int atoms) {
  check_lammps_atoms(quantity, values, stride, components, atoms);
}

void require_finite_lammps_atoms(const char* quantity, const std::vector<float>& values, std::size_t stride,
                                 int components, int atoms) {
  check_lammps_atoms(quantity, values, stride, components, atoms);
}

}  // namespace quorvel::cuda_backend
