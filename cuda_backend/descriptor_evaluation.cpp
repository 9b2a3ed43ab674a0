#include "cuda_backend/descriptor_evaluation.h"

#include <vector>

#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/batch_validation.h"
#include "cuda_backend/cell_copy.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_staging.h"
#include "cuda_backend/entry_status.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/output_checks.h"
#include "cuda_backend/spin_onsite.h"

namespace quorvel::cuda_backend {

int evaluate_descriptors(CudaModel& model, const QvlStructureBatch& batch, QvlFindDescriptorResult& result) {
  if (result.descriptors == nullptr) return refuse_argument("QvlFindDescriptorResult.descriptors is null");
  const ModelProtocol& protocol = model.protocol();
  const std::size_t dim = static_cast<std::size_t>(protocol.descriptor_dim);
  const std::vector<float>& q_scaler = model.host_parameters().q_scaler;
  return with_status([&]() -> int {
    // The whole record is refused before anything is staged or written.
    validate_structure_batch(batch, protocol);
    if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
    if (!descriptors_supported(protocol)) {
      const std::string reason = force_refusal_reason(protocol, true);
      return refuse_unsupported(reason.empty() ? "the CUDA engine does not compute descriptors of this model" : reason);
    }
    require(q_scaler.size() >= dim, "model q_scaler is shorter than the descriptor");
    const std::vector<CellPlan> plans = plan_cells(batch, protocol);
    const std::uint64_t capacity = largest_replicated_structure(batch, plans);
    DeviceWorkspace& workspace = ensure_batch_workspace(model, capacity, 1, false);
    const CancellationPoint cancellation(model);
    for (int s = 0; s < batch.structure_count; ++s) {
      if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
      // The structure's own atoms are the first atoms of the evaluated cell.
      const PlannedStructure planned(batch, plans, s);
      require(planned.has_box(), "singular simulation box");
      const QvlStructureBatch& evaluated = planned.evaluated();
      stage_batch_on_device(evaluated, protocol.num_types, workspace);
      try {
        build_internal_neighbors_on_device(protocol, evaluated.atom_count, planned.box(), workspace, s);
      } catch (...) {
        rethrow_naming_original_atoms(0, batch.atom_counts);
      }
      cancellation.check();
      build_descriptor_core_from_positions_on_device(protocol, evaluated.atom_count, planned.box(),
                                                     model.device_model(), workspace,
                                                     DescriptorCoreTopology::single_box);
      if (protocol.spin_mode != 0) {
        build_spin_descriptors_on_device(protocol, evaluated.atom_count, planned.box(), model.device_model(),
                                         workspace);
      }
      const DeviceWorkspaceView view = workspace.view();
      const std::size_t stride = static_cast<std::size_t>(view.atom_capacity);
      const std::vector<float> device = copy_device_floats(view.descriptors, dim * stride);
      const std::size_t n = static_cast<std::size_t>(batch.atom_counts[s]);
      const std::size_t first = static_cast<std::size_t>(batch.atom_offsets[s]);
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = 0; k < dim; ++k) {
          result.descriptors[(first + j) * dim + k] =
              static_cast<double>(device[k * stride + j]) * static_cast<double>(q_scaler[k]);
        }
      }
    }
    require_finite_descriptors(batch, result.descriptors, dim);
    return model.cancel_is_requested() ? QVL_STATUS_CANCELLED : QVL_STATUS_OK;
  });
}

}  // namespace quorvel::cuda_backend
