#pragma once

// The structure-batch evaluation driver behind the batch force and charge
// operations of CudaModel, and the pieces it shares with the descriptor path:
// the box of one structure, the one-structure view of a batch, the model's
// batch workspace cache, the copy of results into a caller's record, and the
// replication of thin cells.
//
// Thin cells. The cell-list builder serves only cells at least twice
// cutoff_max thick along every periodic lattice direction (then the nearest
// image of a neighbour is its only image within the cutoff). Training sets
// are full of thinner cells, so the driver replicates each such structure
// into the smallest supercell that is thick enough (replication_for_cutoff),
// evaluates the supercell, and folds the results back: per-atom values are
// those of the supercell's first replica (the original atoms, in their
// order), structure energies and virials those of the supercell divided by
// the number of replicas. By translation symmetry every replica carries the
// same per-atom values, so the results are those of the infinite periodic
// crystal, as for a thick cell. Thin cells are first reduced (CellPlan), and
// cells too dense for the neighbour lists are refused before anything is
// built.
//
// Memory. A workspace of the whole batch's atom and structure counts is what
// qvl_estimate_workspace reports for those capacities. A batch with thin
// cells is evaluated in groups of consecutive structures of at most
// max(atom_count, atoms of the largest supercell) atoms (replicated_chunks)
// in one workspace of that atom capacity and the batch's structure count, so
// it takes the estimate for these capacities: the estimate of the batch
// itself whenever no single supercell holds more atoms than the whole batch.
// The host holds the copies of one group (types, positions and result rows
// of its atoms). The per-structure paths use a workspace of the largest
// supercell and one structure.
//
// Cancellation. The flag is checked at entry, before and after every
// structure (per-structure paths) or group (batched path), after the staging,
// after the neighbour build and between the force stages, each check after
// the device finished the work queued before it; a set flag returns 5. The
// caller's arrays then hold the complete results of every structure (or
// group) finished before the check; nothing of the others is written.
// Host code only.

#include <array>
#include <cstdint>
#include <vector>

#include "cuda_backend/cell_geometry.h"
#include "cuda_backend/cuda_engine.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_protocol.h"
#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// Evaluates a batch for find_force_batch / find_charge_batch. The batch
// record is checked whole by validate_structure_batch before anything else
// (its refusals: 1 or 4 with their text, nothing written), on every path.
// Statuses: 0; 1 for a result record without energies or forces (empty last
// error) or an invalid-argument error (its text); 2 for a model outside the
// pipeline, a spin-transfer output asked of a model without spin, a box
// make_simulation_box refuses (flags not all 1; empty last error); 4 for any
// other error (its text); 5 when the model's cancellation flag is set at a
// check point (see Cancellation above).
int evaluate_structure_batch(CudaModel& model, const QvlStructureBatch& batch, QvlFindForceResult& result);

// Which path evaluate_structure_batch takes. `automatic` is the rule of the
// force and charge entries (ordinary models batched, spin and charge models
// one structure at a time); `per_structure` runs an ordinary model one
// structure at a time through the same steps as a spin model (used to check
// the two paths against each other).
enum class DriverPath { automatic, per_structure };

int evaluate_structure_batch(CudaModel& model, const QvlStructureBatch& batch, QvlFindForceResult& result,
                             DriverPath path);

// The descriptor path behind find_descriptors: per structure, stage, build
// the lists, run the descriptor core (and spin descriptors), copy back and
// scale by q_scaler into result.descriptors (descriptor_dim values per atom,
// atom-major). Each structure is evaluated in the cell its plan gives, as on
// the force paths. Statuses as for evaluate_structure_batch (the same
// validation first); 2 for models outside descriptors_supported.
int evaluate_descriptors(CudaModel& model, const QvlStructureBatch& batch, QvlFindDescriptorResult& result);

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
// the model's cutoff.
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
  // batch()) into the caller's `result` (indexed like the caller's batch
  // `original`, of which the range is a part): per-atom arrays from each
  // structure's first replica, structure energies and virials divided by the
  // replica count. Only arrays given in both records are written.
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

// Host arrays shaped for the outputs of a (replicated) batch that `wanted`
// asks for, and a result record pointing at them.
class HostResultBuffers {
 public:
  HostResultBuffers(const QvlFindForceResult& wanted, int structure_count, int atom_count);
  QvlFindForceResult& record() { return record_; }

 private:
  std::vector<double> structure_energies_, per_atom_potentials_, forces_, structure_virials_, per_atom_virials_,
      charges_, bec_, mforces_, spin_transfer_;
  QvlFindForceResult record_{};
};

// Makes the model's batch workspace serve `atom_capacity` atoms in
// `structure_capacity` structures (with the spin-transfer array when asked):
// the cached one is kept when it exists, (its structure capacity is 1) ==
// (structure_capacity is 1), both capacities suffice and it has spin
// transfer when needed. Otherwise a new one of exactly these capacities is
// allocated first and the old one destroyed afterwards, so a failed
// allocation leaves the cache as it was. Returns the workspace.
DeviceWorkspace& ensure_batch_workspace(CudaModel& model, std::uint64_t atom_capacity,
                                        std::uint64_t structure_capacity, bool spin_transfer);

// Copies results of `structure_count` structures and `atom_count` atoms out
// of a workspace into `result`, starting at structure `first_structure` and
// atom `first_atom` of the caller's arrays: energies and forces, then the
// optional per-atom potentials, per-atom virials, structure virials; with
// `spin` the spin transfer and magnetic forces; with `charge` the charges.
// Blocking copies; failures raise std::runtime_error.
void copy_batch_outputs(const DeviceWorkspaceView& view, int structure_count, int atom_count, int first_structure,
                        int first_atom, bool spin, bool charge, QvlFindForceResult& result);

}  // namespace quorvel::cuda_backend
