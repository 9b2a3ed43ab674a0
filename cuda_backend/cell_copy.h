#pragma once

// The host copies that a cell plan (cell_geometry.h) implies: a structure of
// the caller's batch viewed as a batch of its own, structures copied into
// their reduced or replicated cells, and the fold of the copies' results
// back into the caller's indexing. Host code only.
//
// Thin cells. The cell-list builder serves only cells at least twice
// cutoff_max thick along every periodic lattice direction (then the nearest
// image of a neighbour is its only image within the cutoff). Training sets
// are full of thinner cells, so each such structure is replicated into the
// smallest supercell that is thick enough (replication_for_cutoff), the
// supercell is evaluated, and the results are folded back: per-atom values
// are those of the supercell's first replica (the original atoms, in their
// order), structure energies and virials those of the supercell divided by
// the number of replicas. By translation symmetry every replica carries the
// same per-atom values, so the results are those of the infinite periodic
// crystal, as for a thick cell.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "cuda_backend/cell_geometry.h"
#include "cuda_backend/evaluation_records.h"
#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// Atoms of the largest structure after replication (the atom capacity of
// the structure-by-structure paths).
std::uint64_t largest_replicated_structure(const QvlStructureBatch& batch, const std::vector<CellPlan>& plans);

// Structure `index` of `batch` described as a batch of its own, viewing the
// caller's arrays (counts and offsets point into `storage`, which must
// outlive the view).
struct OneStructureStorage {
  std::int32_t atom_count = 0;
  std::int32_t atom_offset = 0;
};
QvlStructureBatch one_structure_view(const QvlStructureBatch& batch, int index, OneStructureStorage& storage);

// Structures first .. first + count - 1 of the caller's batch, each copied
// into the cell its plan evaluates: in the reduced basis where the plan says
// so, and replicated into a thick-enough supercell when it is too thin for
// the model's cutoff. Along each replicated axis (periodic, repeated more
// than once) each atom is first moved by whole lattice vectors into the
// evaluated cell, so that its replicas stay within the supercell's extent
// along that axis whatever the caller's coordinates; along the other axes
// it stays where the caller put it (a long axis that is not replicated
// would carry it far away). When its replicas would then reach beyond
// kMaxCoordinateMagnitude (a long axis leaning along a replicated one), it
// is moved into the cell along every periodic axis instead. An atom whose
// replicas fit neither way is refused, std::invalid_argument "supercell
// exceeds 1e9 A in magnitude: structure S, cell (x, y, z), (x, y, z), (x, y,
// z) A replicated M0 x M1 x M2" (the evaluated cell's lattice vectors).
class ReplicatedBatch {
 public:
  // Structures first .. first + count - 1 of `batch`, replicated as their
  // plans say (plans[s] for structure s of the batch, from plan_cells;
  // `plans` must outlive this object). The caller has checked the whole
  // batch (validate_structure_batch).
  ReplicatedBatch(const QvlStructureBatch& batch, const std::vector<CellPlan>& plans, int first, int count);
  ReplicatedBatch(const ReplicatedBatch&) = delete;
  ReplicatedBatch& operator=(const ReplicatedBatch&) = delete;

  const QvlStructureBatch& batch() const { return view_; }
  // Replicas of structure s of the range (1 when it is thick enough).
  int replicas(int s) const { return static_cast<int>(plans_[static_cast<std::size_t>(first_ + s)].replicas); }
  // Repeats along the three lattice vectors of the evaluated cell of structure s of the range.
  const std::array<int, 3>& repeats(int s) const { return plans_[static_cast<std::size_t>(first_ + s)].repeats; }

  // Copies a result of the replicated batch (`evaluated`, indexed like
  // batch()) into `result` (indexed like the caller's batch `original`, of
  // which the range is a part): per-atom arrays from each structure's first
  // replica, structure energies and virials divided by the replica count.
  // Only arrays given in both records are written.
  void fold_results(const QvlFindForceResult& evaluated, const QvlStructureBatch& original,
                    QvlFindForceResult& result) const;

 private:
  void build(const QvlStructureBatch& batch);

  QvlStructureBatch view_{};
  int first_ = 0;
  int count_ = 0;
  const std::vector<CellPlan>& plans_;
  std::vector<std::int32_t> atom_counts_;
  std::vector<std::int32_t> atom_offsets_;
  std::vector<std::int32_t> types_;
  std::vector<double> positions_;
  std::vector<double> spins_;
  std::vector<double> boxes_;
  std::vector<std::int32_t> pbc_;
};

// Structure `s` of a batch in the cell its plan evaluates (as
// CellPlan::as_written decides): the caller's structure viewed in place, or
// its copy in the plan's basis and replicas, whose first atoms are the
// structure's own atoms in their order. With the box of that cell.
class PlannedStructure {
 public:
  PlannedStructure(const QvlStructureBatch& batch, const std::vector<CellPlan>& plans, int s);
  PlannedStructure(const PlannedStructure&) = delete;
  PlannedStructure& operator=(const PlannedStructure&) = delete;

  bool as_written() const { return !copy_.has_value(); }
  const QvlStructureBatch& evaluated() const { return copy_ ? copy_->batch() : view_; }
  // False when make_simulation_box refuses the evaluated cell's box.
  bool has_box() const { return has_box_; }
  const SimulationBox& box() const { return box_; }
  // Results of the copy (indexed like evaluated()) into `result`, indexed
  // like the caller's `batch`. Only for a structure that is not as written.
  void fold_results(const QvlFindForceResult& evaluated_result, const QvlStructureBatch& batch,
                    QvlFindForceResult& result) const {
    copy_->fold_results(evaluated_result, batch, result);
  }

 private:
  OneStructureStorage storage_;
  QvlStructureBatch view_;
  std::optional<ReplicatedBatch> copy_;
  SimulationBox box_{};
  bool has_box_ = false;
};

}  // namespace quorvel::cuda_backend
