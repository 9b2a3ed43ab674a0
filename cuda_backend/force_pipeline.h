#pragma once

// The force pipeline: the GPU stages that turn staged positions and built
// neighbour lists into per-atom energies, forces and virials, always in this
// order: descriptor core, (spin descriptors), network energy, radial forces,
// angular forces, ZBL forces, (spin forces). The variant of each stage
// follows from the request's topology, virial target and energy flag. It
// stages nothing, builds no list and packs nothing; results stay in the
// workspace's structure-of-arrays outputs (potential, force_soa3,
// virial_soa9, ...). Host code only.

#include "cuda_backend/device_model.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::cuda_backend {

// Runs the stages for atoms 0 .. atom_count - 1 of the workspace. `box` is
// the box of the per-structure and external topologies (ignored by the
// batched one). With `timings` each stage is timed with CUDA events (one
// host wait per stage); without it nothing is written there.
//
// Refusals (std::invalid_argument): "CUDA force pipeline charge integration
// is not implemented" for charge models and "spin execution pipeline does
// not support batched neighbor topology", both before any stage runs;
// "invalid virial output mode" for a target outside 0 to 2, after the
// descriptor and network stages. Errors of the stages propagate unchanged.
void run_force_pipeline(const ModelProtocol& protocol, const ForceEvaluationRequest& request, int atom_count,
                        const SimulationBox& box, const DeviceModel& model, DeviceWorkspace& workspace,
                        ForcePipelineTimings* timings);

}  // namespace quorvel::cuda_backend
