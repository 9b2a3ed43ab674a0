#include "cuda_backend/descriptor_evaluation.h"

#include <string>
#include <vector>

#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/batch_results.h"
#include "cuda_backend/batch_validation.h"
#include "cuda_backend/cell_copy.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/batch_staging.h"
#include "cuda_backend/entry_status.h"
#include "cuda_backend/host_memory.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/output_checks.h"
#include "cuda_backend/spin_onsite.h"

namespace quorvel::cuda_backend {

namespace {

// Structure `s` of `batch` in the cell its plan gives: stage, build the
// lists, run the descriptor core (and spin descriptors), and write its
// atoms' descriptors, scaled by q_scaler, into `descriptors` (indexed like
// the caller's batch).
void evaluate_structure_descriptors(CudaModel& model, const QvlStructureBatch& batch,
                                    const std::vector<CellPlan>& plans, int s, DeviceWorkspace& workspace,
                                    double* descriptors) {
  const ModelProtocol& protocol = model.protocol();
  const std::size_t dim = static_cast<std::size_t>(protocol.descriptor_dim);
  const std::vector<float>& q_scaler = model.host_parameters().q_scaler;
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
  CancellationPoint(model).check();
  build_descriptor_core_from_positions_on_device(protocol, evaluated.atom_count, planned.box(), model.device_model(),
                                                 workspace, DescriptorCoreTopology::single_box);
  if (protocol.spin_mode != 0) {
    build_spin_descriptors_on_device(protocol, evaluated.atom_count, planned.box(), model.device_model(), workspace);
  }
  const DeviceWorkspaceView view = workspace.view();
  const std::size_t stride = static_cast<std::size_t>(view.atom_capacity);
  const std::vector<float> device =
      copy_device_floats(view.descriptors, dim * stride, "the host copy of a structure's device descriptors");
  const std::size_t n = static_cast<std::size_t>(batch.atom_counts[s]);
  const std::size_t first = static_cast<std::size_t>(batch.atom_offsets[s]);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k < dim; ++k) {
      descriptors[(first + j) * dim + k] =
          static_cast<double>(device[k * stride + j]) * static_cast<double>(q_scaler[k]);
    }
  }
}

}  // namespace

int evaluate_descriptors(CudaModel& model, const QvlStructureBatch& batch, QvlFindDescriptorResult& result) {
  if (result.descriptors == nullptr) return refuse_argument("QvlFindDescriptorResult.descriptors is null");
  const ModelProtocol& protocol = model.protocol();
  const std::size_t dim = static_cast<std::size_t>(protocol.descriptor_dim);
  return with_status("computing the structure batch's descriptors", [&]() -> int {
    // Validate: the whole record is refused before anything is staged or written.
    validate_structure_batch(batch, protocol);
    if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
    if (!descriptors_supported(protocol)) {
      const std::string reason = force_refusal_reason(protocol, true);
      return refuse_unsupported(reason.empty() ? "the CUDA engine does not compute descriptors of this model" : reason);
    }
    require(model.host_parameters().q_scaler.size() >= dim, "model q_scaler is shorter than the descriptor");
    // Plan the cells.
    const std::vector<CellPlan> plans = plan_cells(batch, protocol);
    DeviceWorkspace& workspace = ensure_batch_workspace(model, largest_replicated_structure(batch, plans), 1, false);
    // Evaluate into a host array of the library, structure by structure; a
    // cancelled call keeps the structures finished before it stopped.
    std::vector<double> staged =
        host_array<double>(dim * static_cast<std::size_t>(batch.atom_count), "the host copy of the descriptors");
    int finished = 0;
    const bool cancelled = stopped_by_cancellation(model, [&] {
      const CancellationPoint cancellation(model);
      for (int s = 0; s < batch.structure_count; ++s) {
        cancellation.check();
        evaluate_structure_descriptors(model, batch, plans, s, workspace, staged.data());
        finished = s + 1;
      }
    });
    // Check, then copy out: a refusal leaves the caller's array as it was.
    const QvlStructureBatch done = first_structures(batch, finished);
    require_finite_descriptors(done, staged.data(), dim);
    copy_structure_rows(staged.data(), batch, finished, dim, result.descriptors);
    return cancelled ? QVL_STATUS_CANCELLED : QVL_STATUS_OK;
  });
}

}  // namespace quorvel::cuda_backend
