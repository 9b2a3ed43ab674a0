#pragma once

// The structure-batch evaluation driver behind the batch force and charge
// operations of CudaModel. A call goes through these steps: validate the
// record, plan the cells (cell_geometry.h), evaluate the structures (the
// batched path, in groups of copied cells when some are thin, or one
// structure at a time through the force or charge pipeline) into host
// arrays of the library, fold the results of copied cells back
// (cell_copy.h), check that they are finite (output_checks.h) and only then
// copy them into the caller's arrays. A call that returns 1, 2 or 4 leaves
// every caller array as it was.
//
// Memory. A workspace of the whole batch's atom and structure counts is what
// qvl_estimate_workspace reports for those capacities. A batch with thin
// cells is evaluated in groups of consecutive structures of at most
// max(atom_count, atoms of the largest supercell) atoms (replicated_chunks)
// in one workspace of that atom capacity and the batch's structure count, so
// it takes the estimate for these capacities: the estimate of the batch
// itself whenever no single supercell holds more atoms than the whole batch.
// The per-structure paths use a workspace of the largest supercell and one
// structure. On the host, besides the copies of one group or structure
// (types, positions and result rows of its atoms), the call holds one double
// for every double of output the caller asked for, for the whole batch
// (HostResultBuffers of the batch's structure and atom counts).
//
// Cancellation. The flag is checked at entry, before and after every
// structure (per-structure paths) or group (batched path), after the staging,
// after the neighbour build and between the pipeline stages. A check reads
// the flag without waiting for the device; only a set flag waits for the
// work queued so far and returns 5. The caller's arrays then hold the
// complete results of every structure (or group) finished before the check,
// once those have passed the finite check (otherwise the call returns 4 and
// writes nothing); nothing of the others is written. Host code only.

#include "cuda_backend/cuda_engine.h"
#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// Evaluates a batch for find_force_batch / find_charge_batch. The batch
// record is checked whole by validate_structure_batch before anything else
// (its refusals: 1 or 4 with their text), on every path; no refusal, before
// or during the evaluation, writes into `result`.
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

}  // namespace quorvel::cuda_backend
