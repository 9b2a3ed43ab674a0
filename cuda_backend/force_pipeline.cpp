/*
 * Runs the force pipeline's GPU stages for one request, choosing each stage's variant from the
 * topology, the virial target, the energy flag and the protocol's ZBL and angular channels. A
 * local flag records whether the radial stage already added the ZBL terms, so that the separate
 * ZBL stage runs only when it has not. One event timer laps after the network, radial, angular and
 * ZBL stages, and the spin force stage fills its own three timings. Cancellation points sit
 * between stages; none follows the last stage.
 */
#include "cuda_backend/force_pipeline.h"

#include <stdexcept>

#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/angular_force.h"
#include "cuda_backend/ann_energy.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_output.h"
#include "cuda_backend/event_timer.h"
#include "cuda_backend/radial_force.h"
#include "cuda_backend/spin_onsite.h"
#include "cuda_backend/zbl_force.h"

namespace quorvel::cuda_backend {
namespace {

// Spin models: the spin descriptor stage runs right after the descriptor
// core, the spin force stage after ZBL.
void run_spin_descriptor_stage(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                               const DeviceModel& model, DeviceWorkspace& workspace) {
  build_spin_descriptors_on_device(protocol, atom_count, box, model, workspace);
}

// A local SpinForceTimings is passed only when the caller asked for timings, and its three fields
// are then copied out; without timings the spin stage receives null.
void run_spin_force_stage(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                          const DeviceModel& model, DeviceWorkspace& workspace, VirialTarget target,
                          bool spin_transfer, ForcePipelineTimings* timings) {
  if (timings == nullptr) {
    accumulate_spin_forces_on_device(protocol, atom_count, box, model, workspace, target, spin_transfer, nullptr);
    return;
  }
  SpinForceTimings spin_timings{0.0f, 0.0f, 0.0f};
  accumulate_spin_forces_on_device(protocol, atom_count, box, model, workspace, target, spin_transfer,
                                   &spin_timings);
  timings->spin_onsite_ms = spin_timings.onsite_ms;
  timings->spin_density_ms = spin_timings.density_ms;
  timings->spin_chiral_ms = spin_timings.chiral_ms;
}

}  // namespace

// A default-made point returns at once. A set flag first waits on stream 0 so that the stage in
// flight finishes before unwinding; if that wait fails, check_cuda's error replaces
// EvaluationCancelled.
void CancellationPoint::check() const {
  if (model_ == nullptr || !model_->cancel_is_requested()) return;
  check_cuda(cudaStreamSynchronize(0), "failed to wait for the device at a cancellation check");
  throw EvaluationCancelled();
}

void run_force_pipeline(const ModelProtocol& protocol, const ForceEvaluationRequest& request, int atom_count,
                        const SimulationBox& box, const DeviceModel& model, DeviceWorkspace& workspace,
                        ForcePipelineTimings* timings, const CancellationPoint& cancellation) {
  // Both refusals come before the timer is made and before any stage is queued.
  require_argument(protocol.charge_mode == 0, "CUDA force pipeline charge integration is not implemented");
  const bool spin = protocol.spin_mode != 0;
  const ForceTopology topology = request.topology;
  require_argument(!(topology == ForceTopology::batched && spin),
                   "spin execution pipeline does not support batched neighbor topology");
  BestEffortTimer timer(timings != nullptr);

  // Descriptors, spin descriptors, network energies and their derivatives.
  build_descriptor_core_from_positions_on_device(
      protocol, atom_count, box, model, workspace,
      topology == ForceTopology::batched ? DescriptorCoreTopology::batched : DescriptorCoreTopology::single_box);
  cancellation.check();
  if (spin) {
    run_spin_descriptor_stage(protocol, atom_count, box, model, workspace);
    cancellation.check();
  }
  evaluate_ann_energy_on_device(protocol, atom_count, model, workspace);
  // One lap covers the descriptor core, the spin descriptors and the network energy together.
  if (timings != nullptr) timings->descriptor_ann_ms = timer.lap();
  cancellation.check();

  const VirialTarget target = request.virial_target;
  // The target is checked only here, after the descriptor and network stages have already run.
  require_argument(target == VirialTarget::none || target == VirialTarget::total || target == VirialTarget::per_atom,
                   "invalid virial output mode");
  // Only the external topology remaps: per_atom becomes per_atom_float_sink there. The batched
  // radial, angular and ZBL stages are given `target`, not `effective`.
  const VirialTarget effective =
      (topology == ForceTopology::external && target == VirialTarget::per_atom) ? VirialTarget::per_atom_float_sink
                                                                                : target;

  // Radial forces; some variants carry the ZBL terms as well.
  bool zbl_done = !protocol.has_zbl;
  // zbl_done starts true for models without ZBL. The per-structure fused variant is chosen only
  // when neither virials nor energies are wanted, and the external radial stage always includes
  // ZBL.
  switch (topology) {
    case ForceTopology::batched:
      accumulate_radial_forces_batched(protocol, atom_count, model, workspace, target);
      break;
    case ForceTopology::per_structure:
      if (protocol.has_zbl && target == VirialTarget::none && !request.compute_energy) {
        accumulate_radial_and_zbl_forces_on_device(protocol, atom_count, box, model, workspace);
        zbl_done = true;
      } else {
        accumulate_radial_forces_on_device(protocol, atom_count, box, model, workspace, target, true);
      }
      break;
    case ForceTopology::external:
      // The float per-atom virial sink is prepared before the radial stage, which then accumulates
      // into it through `effective`.
      if (target == VirialTarget::per_atom) prepare_lammps_per_atom_virial_sink(atom_count, workspace);
      accumulate_lammps_radial_forces_on_device(protocol, atom_count, box, model, workspace, effective,
                                                request.compute_energy);
      zbl_done = true;
      break;
    default:
      throw std::invalid_argument("invalid force topology");
  }
  if (timings != nullptr) timings->radial_force_ms = timer.lap();
  cancellation.check();

  // Angular forces add to the radial ones.
  if (protocol.body_channels.channel_count() >= 1) {
    if (topology == ForceTopology::batched) {
      accumulate_l2_angular_forces_batched(protocol, atom_count, model, workspace, target);
    } else {
      accumulate_l2_angular_forces_on_device(protocol, atom_count, model, workspace, effective);
    }
  }
  // This lap is taken even when no angular channel ran.
  if (timings != nullptr) timings->angular_force_ms = timer.lap();
  cancellation.check();

  // Separate ZBL stage.
  if (!zbl_done) {
    // ZBL energy is needed when a virial or energies are wanted. For example, target none without
    // energy gives zbl_target none, target total gives total, and a per-atom effective target
    // gives per_atom.
    const bool zbl_energy = !(target == VirialTarget::none && !request.compute_energy);
    VirialTarget zbl_target = VirialTarget::total;
    if (!zbl_energy) {
      zbl_target = VirialTarget::none;
    } else if (effective == VirialTarget::per_atom || effective == VirialTarget::per_atom_float_sink) {
      zbl_target = VirialTarget::per_atom;
    }
    if (topology == ForceTopology::batched) {
      accumulate_zbl_forces_batched(protocol, atom_count, model, workspace, zbl_target);
    } else {
      accumulate_zbl_forces_on_device(protocol, atom_count, box, model, workspace, zbl_energy, zbl_target);
    }
  }
  if (timings != nullptr) timings->zbl_force_ms = timer.lap();
  // Without spin, ZBL is the last stage, so no check follows it.
  if (spin) cancellation.check();

  if (spin) run_spin_force_stage(protocol, atom_count, box, model, workspace, effective, request.spin_transfer, timings);
}

}  // namespace quorvel::cuda_backend
