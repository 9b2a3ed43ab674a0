#pragma once

// Checks of what an entry copies out to the caller: no call reports success
// with an energy, force, virial, charge or descriptor that is not finite.
// Each check raises a runtime error naming where the first such value lies.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// The outputs of a structure batch as the caller's record holds them after
// the evaluation, structure by structure in batch order: energy, per-atom
// energies, forces, virial, per-atom virials, then for spin models magnetic
// forces and spin transfer, for charge models charges and (when `bec`) Born
// effective charges. Only arrays the record asks for are read. "structure S:
// non-finite <quantity>[ on atom A]; ..." with A counted within the structure.
void require_finite_batch_outputs(const QvlStructureBatch& batch, const QvlFindForceResult& result, bool spin,
                                  bool charge, bool bec);

// Scaled descriptors, `dim` per atom, of every structure of the batch.
void require_finite_descriptors(const QvlStructureBatch& batch, const double* descriptors, std::size_t dim);

// Atoms 0 .. atoms - 1 of a LAMMPS host-list evaluation in a device copy
// whose component c of atom i is at c * stride + i: "LAMMPS atom A:
// non-finite <quantity>; ...".
void require_finite_lammps_atoms(const char* quantity, const std::vector<double>& values, std::size_t stride,
                                 int components, int atoms);
void require_finite_lammps_atoms(const char* quantity, const std::vector<float>& values, std::size_t stride,
                                 int components, int atoms);

}  // namespace quorvel::cuda_backend
