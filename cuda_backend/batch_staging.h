#pragma once

// Batch staging: checks a structure batch and copies it into a workspace's
// device layouts (types, structure-of-arrays positions and spins,
// per-structure counts, offsets, boxes, box inverses and periodicity flags),
// plus the host utility that builds the same layout in host vectors.

#include <cstdint>
#include <vector>

#include "core/export.h"
#include "cuda_backend/device_workspace.h"
#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// Checks `batch` against the workspace and the model's type count and stages
// it: types, structure counts and offsets, boxes, their inverses (computed on
// the host), periodicity flags (zeros when the batch has none), positions and
// (spin workspaces) spins transposed to structure-of-arrays with stride =
// atom capacity, and the structure index of every atom. Entries beyond the
// batch's atoms and structures are left alone. Returns once the device has
// finished.
//
// Every check raises before any device array is written: std::runtime_error
// for malformed batches and workspaces (including "singular simulation box"
// for a box whose determinant has magnitude at most 1e-12 or whose
// determinant or inverse is not finite), std::invalid_argument for "model
// must contain atom types", "atom type index is outside the model type
// range" and the coordinate checks of check_batch_coordinates (spins when
// the workspace has spins). CUDA failures raise "<step>: <CUDA error text>".
void stage_batch_on_device(const QvlStructureBatch& batch, int num_types, DeviceWorkspace& workspace);

// True when every structure's box has finite, positive diagonal entries and
// off-diagonal entries of magnitude at most 1e-14 (also for a batch without
// structures). Host only; reads the batch record alone. A batch that has
// structures but no boxes is not orthorhombic.
bool batch_boxes_are_orthorhombic(const QvlStructureBatch& batch);

// Host copy of the internal-neighbour layout of one batch (n atoms, S
// structures).
struct QUORVEL_EXPORT HostBatchStaging {
  std::vector<std::int32_t> types;                   // n
  std::vector<double> positions_soa3;                // 3n, component k of atom i at k * n + i
  std::vector<std::int32_t> atom_to_structure;       // n
  std::vector<std::int32_t> structure_atom_counts;   // S
  std::vector<std::int32_t> structure_atom_offsets;  // S
  std::vector<double> boxes_row_major9;              // 9S
  std::vector<std::int32_t> pbc_flags3;              // 3S
};

// Builds HostBatchStaging from a fully periodic batch, checking its arrays,
// atom ranges and coordinates (check_batch_coordinates, without spins; not
// its types). Every failure is std::invalid_argument.
QUORVEL_EXPORT HostBatchStaging stage_batch_for_internal_neighbors(const QvlStructureBatch& batch);

}  // namespace quorvel::cuda_backend
