#pragma once

// ZBL force stages: the switched universal screened-Coulomb repulsion of ZBL
// models (pair term in cuda_backend/pair_force_terms.cuh), evaluated over the
// radial neighbour lists, for one structure in one box or for a whole batch.
//
// Each visit of an ordered pair (i, j) from atom i's thread adds the full
// pair force (E'/d) r to atom i, half the pair energy to atom i and, with a
// virial, half the pair virial -r (x) (E'/2d) r: to atom i's own row (no
// scatter) or atomically to atom j's row (per-atom target). The lists are
// full lists, so the reverse visit adds the other halves. Nothing is cleared:
// the stages add to what the radial and angular stages left.
//
// Only the two fixed cutoffs of the model file's zbl line are supported; the
// radial list must reach the outer cutoff. Check failures raise
// std::runtime_error before any device work; CUDA failures read
// "<step>: <CUDA error text>". Host code only.

#include "cuda_backend/device_model.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::cuda_backend {

// Checks every ZBL pass makes of the model, the fused radial kernels too:
// fixed cutoffs only, 0 <= inner < outer, and a radial list that reaches the
// outer cutoff (`list_message` otherwise). std::runtime_error on failure.
void require_fixed_zbl_cutoffs(const ModelProtocol& protocol, const char* list_message);

// The model's atomic numbers cover every atom type.
void require_zbl_atomic_numbers(const ModelProtocol& protocol, const DeviceModelView& model);

// Atoms 0 .. atom_count - 1 sharing `box`. compute_energy false: forces only
// (whatever the target). compute_energy true: forces, per-atom energies and
// virial rows (per-atom scatter for VirialTarget::per_atom, own rows for any
// other target). VirialTarget::per_atom_float_sink is refused. Queued on the
// default stream without synchronisation.
void accumulate_zbl_forces_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                     const DeviceModel& model, DeviceWorkspace& workspace, bool compute_energy,
                                     VirialTarget target);

// A staged batch: each atom uses its structure's box. Always adds forces,
// energies and virials; target total or per_atom only. Synchronises the
// device before returning.
void accumulate_zbl_forces_batched(const ModelProtocol& protocol, int atom_count, const DeviceModel& model,
                                   DeviceWorkspace& workspace, VirialTarget target);

}  // namespace quorvel::cuda_backend
