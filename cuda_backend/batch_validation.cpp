/*
 * Validates a structure batch against a model's protocol on the host and stops at the first fault.
 * The order is: top-level counts and arrays, then structure atom ranges, then each structure's box
 * followed by its atoms. Argument faults raise std::invalid_argument, while overlapping or
 * uncovered atoms and singular boxes raise std::runtime_error. Coordinate rules come from the
 * staging's own check functions, whose messages gain the structure and batch atom.
 */
#include "cuda_backend/batch_validation.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_backend/cell_geometry.h"
#include "cuda_backend/host_memory.h"
#include "cuda_backend/staging_common.h"

namespace quorvel::cuda_backend {
namespace {

[[noreturn]] void refuse_argument(const std::string& message) { throw std::invalid_argument(message); }
[[noreturn]] void refuse_record(const std::string& message) { throw std::runtime_error(message); }

std::string where(std::int64_t structure, std::int64_t atom) {
  return "structure " + std::to_string(structure) + ", batch atom " + std::to_string(atom);
}

void require_field(const void* field, const char* name) {
  if (field == nullptr) refuse_argument(std::string("batch ") + name + " must not be null");
}

// Ranges inside the batch (64-bit sums, so that an offset near the int32
// limit cannot wrap), then every atom in exactly one range.
void check_ranges(const QvlStructureBatch& batch) {
  // Every range must pass this bound check before the ownership loop below runs, because that loop
  // indexes `owner` by atom.
  for (std::int32_t s = 0; s < batch.structure_count; ++s) {
    const std::int64_t count = batch.atom_counts[s];
    const std::int64_t offset = batch.atom_offsets[s];
    const std::string structure = "structure " + std::to_string(s);
    if (count <= 0) refuse_argument(structure + " atom count must be positive (got " + std::to_string(count) + ")");
    if (offset < 0) {
      refuse_argument(structure + " atom offset must be non-negative (got " + std::to_string(offset) + ")");
    }
    if (offset + count > static_cast<std::int64_t>(batch.atom_count)) {
      refuse_argument(structure + " atom range (offset " + std::to_string(offset) + ", count " +
                      std::to_string(count) + ") ends beyond the batch's " + std::to_string(batch.atom_count) +
                      " atoms");
    }
  }
  // One slot per batch atom, with -1 meaning unclaimed. An overlap is found on the second claim
  // and names the earlier structure. For example, ranges (offset, count) (0, 3) and (2, 2) clash
  // at atom 2.
  std::vector<std::int32_t> owner = host_array<std::int32_t>(
      static_cast<std::size_t>(batch.atom_count), "the table of which structure holds each batch atom", -1);
  for (std::int32_t s = 0; s < batch.structure_count; ++s) {
    const std::int64_t offset = batch.atom_offsets[s];
    for (std::int64_t atom = offset; atom < offset + batch.atom_counts[s]; ++atom) {
      std::int32_t& o = owner[static_cast<std::size_t>(atom)];
      if (o != -1) {
        refuse_record("overlapping structure atom ranges: structures " + std::to_string(o) + " and " +
                      std::to_string(s) + " both hold batch atom " + std::to_string(atom));
      }
      o = s;
    }
  }
  // Gaps show up as slots still at -1. For example, ranges (0, 2) and (3, 1) in a 4-atom batch
  // leave atom 2 uncovered.
  for (std::size_t atom = 0; atom < owner.size(); ++atom) {
    if (owner[atom] == -1) {
      refuse_record("batch atom is not covered by any structure: batch atom " + std::to_string(atom) + " of " +
                    std::to_string(batch.atom_count));
    }
  }
}

// Entries are checked for finiteness first, so invert_box only ever sees finite input and a
// non-finite entry gets its own message.
void check_box(const double* box, std::int32_t s) {
  for (int k = 0; k < 9; ++k) {
    if (!std::isfinite(box[k])) {
      refuse_argument("simulation box entry is not finite: structure " + std::to_string(s) + ", entry " +
                      std::to_string(k));
    }
  }
  double inverse[9];
  // Only invertibility matters here; the computed inverse is discarded.
  if (!invert_box(box, inverse)) {
    refuse_record("singular simulation box: structure " + std::to_string(s) +
                  " (|det| <= 1e-12 or an inverse that is not finite); for a molecule or cluster, use a box whose "
                  "vacuum exceeds the model's cutoff, with pbc on (ASE: atoms.center(vacuum=cutoff); "
                  "atoms.pbc = True)");
  }
}

// The staging's rule for one atom's coordinates (check_atom_position,
// check_atom_spin), its refusal followed by where the atom is.
void located(void (*check)(const double*), const double* xyz, std::int32_t s, std::int64_t atom) {
  // Only std::invalid_argument is caught and rethrown with the location; any other exception
  // passes through unchanged.
  try {
    check(xyz);
  } catch (const std::invalid_argument& error) {
    refuse_argument(std::string(error.what()) + ": " + where(s, atom));
  }
}

// The type is checked before the coordinates. Spins are checked only for spin models, whose
// batches were already required to carry a spins array.
void check_atom(const QvlStructureBatch& batch, const ModelProtocol& protocol, std::int32_t s, std::int64_t atom) {
  const std::int32_t type = batch.types[atom];
  if (type < 0 || type >= protocol.num_types) {
    refuse_argument("atom type index is outside the model type range: " + where(s, atom) + " has type " +
                    std::to_string(type) + ", the model has types 0 to " + std::to_string(protocol.num_types - 1));
  }
  located(check_atom_position, batch.positions + 3 * atom, s, atom);
  if (protocol.spin_mode != 0) located(check_atom_spin, batch.spins + 3 * atom, s, atom);
}

}  // namespace

void validate_structure_batch(const QvlStructureBatch& batch, const ModelProtocol& protocol) {
  if (batch.structure_count <= 0) {
    refuse_argument("batch structure_count must be positive (got " + std::to_string(batch.structure_count) + ")");
  }
  if (batch.atom_count <= 0) {
    refuse_argument("batch atom_count must be positive (got " + std::to_string(batch.atom_count) + ")");
  }
  // The null checks precede check_ranges, which dereferences atom_counts and atom_offsets. The
  // model-type check follows the ranges, so a malformed range is reported even for a model without
  // types.
  require_field(batch.atom_counts, "atom_counts");
  require_field(batch.atom_offsets, "atom_offsets");
  require_field(batch.types, "types");
  require_field(batch.positions, "positions");
  require_field(batch.boxes, "boxes");
  if (protocol.spin_mode != 0 && batch.spins == nullptr) refuse_argument("batch spins must not be null for a spin model");
  check_ranges(batch);
  if (protocol.num_types <= 0) refuse_argument("model must contain atom types");
  // Each box is checked together with its own structure's atoms, so a bad atom in structure 0 is
  // reported before a singular box in structure 1.
  for (std::int32_t s = 0; s < batch.structure_count; ++s) {
    check_box(batch.boxes + 9 * static_cast<std::size_t>(s), s);
    const std::int64_t offset = batch.atom_offsets[s];
    for (std::int64_t atom = offset; atom < offset + batch.atom_counts[s]; ++atom) check_atom(batch, protocol, s, atom);
  }
}

}  // namespace quorvel::cuda_backend
