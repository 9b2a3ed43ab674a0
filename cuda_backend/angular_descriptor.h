#pragma once

// Descriptor core: radial and angular descriptors of every atom from staged
// positions, types and neighbour lists, plus the angular expansion sums
// (sum_fxyz) and the pair geometry caches (r12_angular, f12x, f12y, f12z)
// that the angular force stage reads. Host entry only; the kernels and the
// expansion functions live in angular_descriptor.cu and angular_harmonics.cuh.

#include "cuda_backend/device_model.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::cuda_backend {

// Writes, for atoms 0 .. atom_count - 1 whose type is valid, the structural
// descriptors (unscaled; component k of atom i at k * atom_capacity + i), and
// for models with angular channels the expansion sums and the pair caches of
// every listed angular neighbour. With DescriptorCoreTopology::batched every
// atom uses its structure's box from the workspace and `box` is ignored;
// any other topology value uses `box` for all atoms.
//
// Queues one kernel on the default stream and does not synchronise. Failed
// checks raise std::runtime_error with the check's message before any work
// is queued; CUDA failures raise "<step>: <CUDA error text>".
void build_descriptor_core_from_positions_on_device(const ModelProtocol& protocol, int atom_count,
                                                    const SimulationBox& box, const DeviceModel& model,
                                                    DeviceWorkspace& workspace, DescriptorCoreTopology topology);

}  // namespace quorvel::cuda_backend
