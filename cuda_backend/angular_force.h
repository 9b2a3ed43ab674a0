#pragma once

// Angular force stage: the chain rule through the angular descriptors. After
// the network has written fp (dE_i/dq_k), every atom forms the derivative of
// its energy with respect to its own angular expansion sums (the pull) and
// turns it into pair forces along its angular neighbour list, pushing
// -dE_i/dr_ij to each neighbour j and adding the sum to itself. It reads the
// expansion sums (sum_fxyz) and the pair caches (r12_angular, f12x, f12y,
// f12z) that the descriptor core left in the workspace, so it needs neither
// positions nor boxes and serves single structures, batches and LAMMPS lists
// alike.
//
// Both entries only add: to force_soa3 and, as the virial target says, to
// virial_soa9 and the float sink per_atom_virial_float_soa9. Every pair term
// of the virial is component (a, b) += -r_a * f_b, with r the displacement
// from atom i to its neighbour j and f = dE_i/dr:
//   none                 forces only (virial_soa9 must still exist);
//   total                all pair terms of atom i land in row i (owned writes);
//   per_atom             each pair term lands in row j (atomic additions);
//   per_atom_float_sink  as total, plus each pair term in row j of the float
//                        sink (single precision, atomic).
// Failed checks raise std::runtime_error with the check's message before any
// work is queued; CUDA failures raise "<step>: <CUDA error text>".

#include "cuda_backend/device_model.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::cuda_backend {

// Angular forces of atoms 0 .. atom_count - 1 under any of the four virial
// targets. Queues one kernel on the default stream and does not synchronise.
void accumulate_l2_angular_forces_on_device(const ModelProtocol& protocol, int atom_count, const DeviceModel& model,
                                            DeviceWorkspace& workspace, VirialTarget target);

// The same for a whole batch (the pair caches already carry each structure's
// minimum image); targets total and per_atom only. Synchronises the device
// before it returns, so that a fault of the kernel is reported here.
void accumulate_l2_angular_forces_batched(const ModelProtocol& protocol, int atom_count, const DeviceModel& model,
                                          DeviceWorkspace& workspace, VirialTarget target);

}  // namespace quorvel::cuda_backend
