#pragma once

// Cell geometry of the structures of a batch: the box of one structure, the
// lattice reduction of a cell basis, the bounds that refuse cells too dense
// for the neighbour lists, and the plan of how each cell is evaluated
// (as written, in its reduced basis, replicated). Host code only.

#include <array>
#include <cstdint>
#include <vector>

#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_protocol.h"
#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// Determinant of a row-major 3 x 3 matrix.
double determinant3(const double* b);

// Box of one structure from its nine values and three flags (null allowed):
// copies the box, writes its inverse by cofactors and sets the flags to 1.
// False when |det| <= 1e-12, the flags are missing or not all 1, or the
// inverse's diagonal is not finite. `out` must be zeroed by the caller.
bool make_simulation_box(const double* box9, const std::int32_t* pbc3, SimulationBox& out);

// How one structure's cell is evaluated.
//
// Dense cells. Before anything is built, a fully periodic structure is
// refused ("neighbor list exceeded workspace capacity: ...",
// std::runtime_error) when its lattice and density alone prove that some
// atom has more neighbours within the radial (angular) cutoff than the radial
// (angular) list holds. Two lower bounds on that count are used, both with a
// relative margin of 1e-4 on the cutoff for the single-precision distance
// test of the builder, so that no structure whose lists fit is refused:
// - density: a ball of radius r/2 placed at random holds N/V * (pi/6) r^3
//   atoms on average, so some such ball holds at least that many, and each of
//   them has all the others within r: some atom has at least
//   ceil(N/V * (pi/6) r^3) - 1 neighbours;
// - lattice: every atom sees each of its own periodic images within the
//   cutoff; their number (the nonzero lattice vectors shorter than r) is
//   counted on the reduced basis, up to one more than the list holds.
//
// Skewed cells. A cell that is too thin for the cutoff is first reduced
// (reduce_cell_basis); when the reduced basis needs fewer replicas than the
// written one, the structure is evaluated in the reduced cell, its atoms
// moved by whole lattice vectors into it along the replicated axes. The lattice, the atoms and their
// order are the same, so the results are those of the written cell up to
// rounding, and the work depends on the lattice, not on the way its basis was
// written. Cells thick enough as written are evaluated as written.
struct CellPlan {
  bool reduced = false;                // evaluated in the reduced basis
  std::array<double, 9> box{};         // basis evaluated, row-major, columns the lattice vectors
  std::array<std::int64_t, 9> unimodular{{1, 0, 0, 0, 1, 0, 0, 0, 1}};  // box = written box * unimodular
  std::array<int, 3> repeats{{1, 1, 1}};
  std::int64_t replicas = 1;

  // Which cell every path evaluates: the structure as written (the caller's
  // arrays, its own box) when true; otherwise its copy in `box`, replicated
  // `repeats` times (ReplicatedBatch), also when the reduced cell needs no
  // replica. No path decides this otherwise.
  bool as_written() const { return !reduced && replicas == 1; }
};

// The plan of one structure of `atom_count` atoms (box and flags as in a
// batch record; null flags count as open axes). Structures with an open axis
// or a singular box are evaluated as written, replicated along their
// periodic axes only. `structure_index` names the structure in refusals.
// Raises the dense-cell refusal, "replicated batch exceeds the atom index
// range" when the replicas of the structure would hold more than 2^31 - 1
// atoms, and what replication_for_cutoff raises.
CellPlan plan_cell(const double* box9, const std::int32_t* pbc3, std::int32_t atom_count, const ModelProtocol& protocol,
                   int structure_index);

// A reduced basis of the lattice spanned by the columns of `box9`
// (row-major): LLL reduction (delta 0.99) in double precision on the Gram
// matrix of the basis, applied as an integer unimodular matrix U of
// determinant +1, so that the reduced basis is exactly box9 * U rounded once
// per element. Returns U (row-major). A basis that is already reduced gives
// the identity.
std::array<std::int64_t, 9> reduce_cell_basis(const double* box9);

// plan_cell of every structure of `batch` (structure s named s in
// refusals); "replicated batch exceeds the atom
// index range" when the replicated structures together would hold more than
// 2^31 - 1 atoms.
std::vector<CellPlan> plan_cells(const QvlStructureBatch& batch, const ModelProtocol& protocol);

// Consecutive groups of structures of the batched path: each group holds at
// most `atom_budget` atoms once replicated, unless a single structure holds
// more, which then forms a group of its own. Returns the first structure of
// every group, followed by structure_count.
std::vector<int> replicated_chunks(const QvlStructureBatch& batch, const std::vector<CellPlan>& plans,
                                   std::uint64_t atom_budget);

}  // namespace quorvel::cuda_backend
