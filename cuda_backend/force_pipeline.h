#pragma once

// The force pipeline: the GPU stages that turn staged positions and built
// neighbour lists into per-atom energies, forces and virials, always in this
// order: descriptor core, (spin descriptors), network energy, radial forces,
// angular forces, ZBL forces, (spin forces). The variant of each stage
// follows from the request's topology, virial target and energy flag. It
// stages nothing, builds no list and packs nothing; results stay in the
// workspace's structure-of-arrays outputs (potential, force_soa3,
// virial_soa9, ...). Host code only.

#include <exception>

#include "core/engine.h"
#include "cuda_backend/device_model.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::cuda_backend {

// Raised at a cancellation point that found the model's cancellation flag
// set; the evaluation paths turn it into QVL_STATUS_CANCELLED.
struct EvaluationCancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// A check of a model's cancellation flag between two stages. check() reads
// the flag without waiting for the device, so an uncancelled call keeps its
// stages queued back to back; when the flag is set it waits for the device
// work queued so far (the stage in flight finishes) and then raises
// EvaluationCancelled. Since the host runs ahead of the device, a flag set
// while a stage runs may be noticed a few stages later than the device
// would reach them. A default-made point has no model and checks nothing
// (the LAMMPS paths, which queue their work without waiting). A failed wait
// raises "failed to wait for the device at a cancellation check: <CUDA
// error>".
class CancellationPoint {
 public:
  CancellationPoint() = default;
  explicit CancellationPoint(const Model& model) : model_(&model) {}
  void check() const;

 private:
  const Model* model_ = nullptr;
};

// Runs `work`; true when it stopped at a cancellation point or the model's
// flag is set once it is done. Other errors propagate.
template <typename Work>
bool stopped_by_cancellation(const Model& model, Work&& work) {
  try {
    work();
  } catch (const EvaluationCancelled&) {
    return true;
  }
  return model.cancel_is_requested();
}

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
// `cancellation` is checked after every stage but the last (descriptor core,
// spin descriptors, network, radial, angular, ZBL), so a cancelled call stops
// at the next check the host reaches; the workspace outputs then hold partial
// results (the driver copies none of them to the caller).
void run_force_pipeline(const ModelProtocol& protocol, const ForceEvaluationRequest& request, int atom_count,
                        const SimulationBox& box, const DeviceModel& model, DeviceWorkspace& workspace,
                        ForcePipelineTimings* timings, const CancellationPoint& cancellation = CancellationPoint());

}  // namespace quorvel::cuda_backend
