#pragma once

// The one check of a caller's QvlStructureBatch that every batch path (the
// batched and structure-by-structure force paths, the charge path and the
// descriptor path) runs before anything is staged, allocated or written, so
// that a record gets the same answer on every entry. Host code only.

#include "cuda_backend/model_protocol.h"
#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// Checks the whole record, in this order, and raises on the first fault:
// - counts and arrays: structure_count and atom_count positive, atom_counts,
//   atom_offsets, types, positions and boxes given, spins given for a spin
//   model (std::invalid_argument, naming the field and the rule);
// - structure ranges: each count positive, each offset non-negative, each
//   range ending inside the batch (std::invalid_argument, naming the
//   structure); no atom in two ranges ("overlapping structure atom ranges:
//   ...") and every atom in one ("batch atom is not covered by any
//   structure: ..."), both std::runtime_error;
// - per structure, in order: its box entries finite ("simulation box entry is
//   not finite: ...", std::invalid_argument) and its box invertible
//   ("singular simulation box: ...", std::runtime_error, the rule of
//   invert_box); then per atom its type within the model's types, its
//   position finite and within kMaxCoordinateMagnitude and, for spin models,
//   its spin finite and within kMaxSpinMagnitude (std::invalid_argument).
// Each message starts with the staging's phrase for the fault and names the
// structure (and the batch atom). Reads the record's arrays; writes nothing.
void validate_structure_batch(const QvlStructureBatch& batch, const ModelProtocol& protocol);

}  // namespace quorvel::cuda_backend
