/*
 * Runs the device stages of a charge model for one structure, then reads its Born effective
 * charges back to the host. run_charge_stages launches each stage in a fixed order on one shared
 * workspace and checks the cancellation point between stages. run_bec_stage works on the workspace
 * that those stages leave behind.
 */
#include "cuda_backend/charge_pipeline.h"

#include <vector>

#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/angular_force.h"
#include "cuda_backend/ann_energy.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/qnep_charge.h"
#include "cuda_backend/radial_force.h"
#include "cuda_backend/zbl_force.h"

namespace quorvel::cuda_backend {

void run_charge_stages(const CudaModel& model, int atom_count, const SimulationBox& box, DeviceWorkspace& workspace,
                       VirialTarget target, bool per_atom_energy, const CancellationPoint& cancellation) {
  const ModelProtocol& protocol = model.protocol();
  const DeviceModel& device_model = model.device_model();
  build_descriptor_core_from_positions_on_device(protocol, atom_count, box, device_model, workspace,
                                                 DescriptorCoreTopology::single_box);
  cancellation.check();
  evaluate_qnep_ann_on_device(protocol, atom_count, device_model, workspace);
  // The same flag gates both the type schedule here and the angular force stage below, so the
  // schedule exists whenever the angular forces run.
  const bool angular = protocol.body_channels.channel_count() > 0;
  if (angular) build_atom_type_schedule_on_device(protocol, atom_count, workspace);
  zero_total_charge_on_device(atom_count, workspace);
  cancellation.check();
  apply_qnep_charge_terms_on_device(protocol, atom_count, box, workspace, per_atom_energy,
                                    target == VirialTarget::per_atom);
  cancellation.check();
  add_charge_chain_to_fp_on_device(protocol, atom_count, workspace);
  accumulate_radial_forces_on_device(protocol, atom_count, box, device_model, workspace, target, false);
  cancellation.check();
  if (angular) {
    accumulate_l2_angular_forces_on_device(protocol, atom_count, device_model, workspace, target);
    cancellation.check();
  }
  if (protocol.has_zbl) accumulate_zbl_forces_on_device(protocol, atom_count, box, device_model, workspace, true, target);
}

void run_bec_stage(const CudaModel& model, int atom_count, const SimulationBox& box, DeviceWorkspace& workspace,
                   double* bec) {
  const HostModelParameters& host = model.host_parameters();
  // Checked before the read below so that a model without that entry raises instead of indexing
  // past ann_type_major.
  require(host.sqrt_epsilon_inf_index < host.ann_type_major.size(), "qNEP model is missing sqrt_epsilon_inf");
  const float sqrt_epsilon_inf = host.ann_type_major[host.sqrt_epsilon_inf_index];
  compute_qnep_bec_on_device(model.protocol(), atom_count, box, sqrt_epsilon_inf, model.device_model(), workspace);
  const DeviceWorkspaceView view = workspace.view();
  const std::size_t capacity = static_cast<std::size_t>(view.atom_capacity);
  // The device array is laid out by component: component c of atom i sits at c * capacity + i,
  // with capacity the workspace's atom capacity, not atom_count. The loop transposes it to nine
  // values per atom; with capacity 100, atom 3, component 2 is read from 203 into bec[29].
  const std::vector<double> stored =
      copy_device_doubles(view.bec_soa9, 9 * capacity, "the host copy of the device Born effective charges");
  for (std::size_t i = 0; i < static_cast<std::size_t>(atom_count); ++i) {
    for (std::size_t c = 0; c < 9; ++c) bec[9 * i + c] = stored[c * capacity + i];
  }
}

}  // namespace quorvel::cuda_backend
