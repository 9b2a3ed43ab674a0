#include "cuda_backend/evaluation_driver.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cuda_backend/batch_results.h"
#include "cuda_backend/batch_validation.h"
#include "cuda_backend/cell_copy.h"
#include "cuda_backend/cell_geometry.h"
#include "cuda_backend/charge_pipeline.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_output.h"
#include "cuda_backend/batch_staging.h"
#include "cuda_backend/entry_status.h"
#include "cuda_backend/force_pipeline.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/output_checks.h"

namespace quorvel::cuda_backend {
namespace {

void clear_doubles(double* device, std::uint64_t count) {
  if (device == nullptr || count == 0) return;
  check_cuda(cudaMemset(device, 0, count * sizeof(double)), "failed to clear CUDA double buffer");
}

// How a call evaluates: one structure at a time or batched, and whether the
// spin-transfer output is computed.
struct PathChoice {
  bool per_structure = false;
  bool spin_transfer = false;
};

// One structure (already replicated when thin) through the stages into
// `out`, a record seen from the structure's first entries.
void evaluate_one_structure(CudaModel& model, const QvlStructureBatch& structure, int structure_index,
                            const SimulationBox& box, DeviceWorkspace& workspace, QvlFindForceResult& out) {
  const ModelProtocol& protocol = model.protocol();
  const CancellationPoint cancellation(model);
  const int n = structure.atom_count;
  stage_batch_on_device(structure, protocol.num_types, workspace);
  const DeviceWorkspaceView view = workspace.view();
  clear_doubles(view.potential, view.atom_capacity);
  clear_doubles(view.force_soa3, 3 * view.atom_capacity);
  clear_doubles(view.mforce_soa3, 3 * view.atom_capacity);
  clear_doubles(view.virial_soa9, 9 * view.atom_capacity);
  cancellation.check();
  build_internal_neighbors_on_device(protocol, n, box, workspace, structure_index);
  cancellation.check();
  const VirialTarget target = out.per_atom_virials != nullptr ? VirialTarget::per_atom : VirialTarget::total;
  const bool charge_model = protocol.spin_mode == 0 && protocol.charge_mode > 0;
  if (charge_model) {
    run_charge_stages(model, n, box, workspace, target, out.per_atom_potentials != nullptr, cancellation);
  } else {
    ForceEvaluationRequest request;
    request.topology = ForceTopology::per_structure;
    request.virial_target = target;
    request.compute_energy = true;
    request.spin_transfer = out.spin_transfer != nullptr;
    run_force_pipeline(protocol, request, n, box, model.device_model(), workspace, nullptr, cancellation);
  }
  cancellation.check();
  prepare_batched_outputs(1, n, workspace);
  copy_batch_outputs(view, 1, n, 0, 0, protocol.spin_mode != 0, protocol.charge_mode > 0, out);
  if (charge_model && out.bec != nullptr) run_bec_stage(model, n, box, workspace, out.bec);
}

// One structure in the cell its plan gives, its results folded into
// `result` (indexed like the caller's batch).
void evaluate_planned_structure(CudaModel& model, const QvlStructureBatch& batch, const std::vector<CellPlan>& plans,
                                int s, DeviceWorkspace& workspace, QvlFindForceResult& result) {
  const PlannedStructure planned(batch, plans, s);
  require(planned.has_box(), "singular simulation box");
  if (planned.as_written()) {
    QvlFindForceResult out =
        result_from(result, static_cast<std::size_t>(s), static_cast<std::size_t>(batch.atom_offsets[s]));
    evaluate_one_structure(model, planned.evaluated(), s, planned.box(), workspace, out);
    return;
  }
  HostResultBuffers buffers(result, 1, planned.evaluated().atom_count);
  try {
    evaluate_one_structure(model, planned.evaluated(), s, planned.box(), workspace, buffers.record());
  } catch (...) {
    rethrow_naming_original_atoms(0, batch.atom_counts);
  }
  planned.fold_results(buffers.record(), batch, result);
}

// Spin and charge models (and DriverPath::per_structure): the structures one
// after the other in one workspace of the largest planned cell. `finished`
// counts the structures whose results are complete in `result`.
void per_structure_path(CudaModel& model, const QvlStructureBatch& batch, const std::vector<CellPlan>& plans,
                        QvlFindForceResult& result, bool spin_transfer, int& finished) {
  DeviceWorkspace& workspace =
      ensure_batch_workspace(model, largest_replicated_structure(batch, plans), 1, spin_transfer);
  const CancellationPoint cancellation(model);
  for (int s = 0; s < batch.structure_count; ++s) {
    cancellation.check();
    evaluate_planned_structure(model, batch, plans, s, workspace, result);
    finished = s + 1;
  }
}

// A batch (the caller's, or a group of copied cells) through the batched
// stages into `out`, indexed like `evaluated`.
void evaluate_batched(CudaModel& model, const QvlStructureBatch& evaluated, DeviceWorkspace& workspace,
                      QvlFindForceResult& out) {
  const ModelProtocol& protocol = model.protocol();
  const CancellationPoint cancellation(model);
  const int structures = evaluated.structure_count;
  const int atoms = evaluated.atom_count;
  stage_batch_on_device(evaluated, protocol.num_types, workspace);
  const DeviceWorkspaceView view = workspace.view();
  clear_doubles(view.potential, view.atom_capacity);
  clear_doubles(view.force_soa3, 3 * view.atom_capacity);
  clear_doubles(view.virial_soa9, 9 * view.atom_capacity);
  cancellation.check();
  build_internal_neighbors_batched(protocol, structures, atoms, workspace, batch_boxes_are_orthorhombic(evaluated));
  cancellation.check();
  ForceEvaluationRequest request;
  request.topology = ForceTopology::batched;
  request.virial_target = out.per_atom_virials != nullptr ? VirialTarget::per_atom : VirialTarget::total;
  request.compute_energy = true;
  request.spin_transfer = false;
  run_force_pipeline(protocol, request, atoms, SimulationBox{}, model.device_model(), workspace, nullptr,
                     cancellation);
  cancellation.check();
  prepare_batched_outputs(structures, atoms, workspace);
  copy_batch_outputs(view, structures, atoms, 0, 0, false, false, out);
}

// Ordinary models. A batch whose cells are all evaluated as written is
// staged and evaluated whole. Otherwise the structures are copied into their
// planned cells (reduced, replicated) group by group (replicated_chunks),
// each group holding at most as many atoms as the caller's batch or as its
// largest supercell, so that the workspace stays that of a batch of
// max(atom_count, largest supercell) atoms and as many structures as the
// caller's. `finished` counts the structures whose results are complete in
// `result`.
void batched_path(CudaModel& model, const QvlStructureBatch& batch, const std::vector<CellPlan>& plans,
                  QvlFindForceResult& result, int& finished) {
  const std::uint64_t structures = static_cast<std::uint64_t>(batch.structure_count);
  const bool as_written =
      std::all_of(plans.begin(), plans.end(), [](const CellPlan& plan) { return plan.as_written(); });
  if (as_written) {
    DeviceWorkspace& workspace =
        ensure_batch_workspace(model, static_cast<std::uint64_t>(batch.atom_count), structures, false);
    evaluate_batched(model, batch, workspace, result);
    finished = batch.structure_count;
    return;
  }
  const std::uint64_t budget =
      std::max(static_cast<std::uint64_t>(batch.atom_count), largest_replicated_structure(batch, plans));
  DeviceWorkspace& workspace = ensure_batch_workspace(model, budget, structures, false);
  const std::vector<int> starts = replicated_chunks(batch, plans, budget);
  const CancellationPoint cancellation(model);
  for (std::size_t c = 0; c + 1 < starts.size(); ++c) {
    cancellation.check();
    const ReplicatedBatch group(batch, plans, starts[c], starts[c + 1] - starts[c]);
    HostResultBuffers buffers(result, group.batch().structure_count, group.batch().atom_count);
    try {
      evaluate_batched(model, group.batch(), workspace, buffers.record());
    } catch (...) {
      rethrow_naming_original_atoms(starts[c], batch.atom_counts);
    }
    group.fold_results(buffers.record(), batch, result);
    finished = starts[c + 1];
  }
}

// The arrays of `result` that the model's path writes: magnetic forces and
// spin transfer only for spin models, charges and Born effective charges
// only for charge models; the others stay as the caller left them.
QvlFindForceResult written_outputs(const ModelProtocol& protocol, const QvlFindForceResult& result) {
  QvlFindForceResult written = result;
  if (protocol.spin_mode == 0) written.mforces = written.spin_transfer = nullptr;
  if (protocol.spin_mode != 0 || protocol.charge_mode <= 0) written.charges = written.bec = nullptr;
  return written;
}

// The path of a call, or a status-2 refusal (last error set) in `refusal`.
PathChoice choose_path(const ModelProtocol& protocol, const QvlFindForceResult& result, DriverPath path,
                       int& refusal) {
  PathChoice choice;
  choice.per_structure = path == DriverPath::per_structure;
  if (protocol.spin_mode != 0) {
    choice.spin_transfer = result.spin_transfer != nullptr;
    choice.per_structure = true;
  } else if (result.spin_transfer != nullptr) {
    refusal = refuse_unsupported("QvlFindForceResult.spin_transfer is given; only spin models write spin transfer");
  } else if (protocol.charge_mode != 0) {
    choice.per_structure = true;
  }
  return choice;
}

}  // namespace

int evaluate_structure_batch(CudaModel& model, const QvlStructureBatch& batch, QvlFindForceResult& result) {
  return evaluate_structure_batch(model, batch, result, DriverPath::automatic);
}

int evaluate_structure_batch(CudaModel& model, const QvlStructureBatch& batch, QvlFindForceResult& result,
                             DriverPath path) {
  if (result.structure_energies == nullptr) return refuse_argument("QvlFindForceResult.structure_energies is null");
  if (result.forces == nullptr) return refuse_argument("QvlFindForceResult.forces is null");
  const ModelProtocol& protocol = model.protocol();
  return with_status("evaluating the structure batch", [&]() -> int {
    // Validate: the whole record is refused before anything is staged or written.
    validate_structure_batch(batch, protocol);
    if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
    if (const std::string reason = force_refusal_reason(protocol, true); !reason.empty()) {
      return refuse_unsupported(reason);
    }
    int refusal = QVL_STATUS_OK;
    const PathChoice choice = choose_path(protocol, result, path, refusal);
    if (refusal != QVL_STATUS_OK) return refusal;
    // Plan the cells: every refusal of a cell comes before anything is
    // allocated.
    const std::vector<CellPlan> plans = plan_cells(batch, protocol);
    // Evaluate into host arrays of the library, folding the results of
    // copied cells; a cancelled call keeps the structures finished before it
    // stopped.
    HostResultBuffers staged(written_outputs(protocol, result), batch.structure_count, batch.atom_count);
    int finished = 0;
    const bool cancelled = stopped_by_cancellation(model, [&] {
      if (choice.per_structure) {
        per_structure_path(model, batch, plans, staged.record(), choice.spin_transfer, finished);
      } else {
        batched_path(model, batch, plans, staged.record(), finished);
      }
    });
    // Check, then copy out: a refusal leaves the caller's arrays as they were.
    const QvlStructureBatch done = first_structures(batch, finished);
    require_finite_batch_outputs(done, staged.record(), protocol.spin_mode != 0, protocol.charge_mode > 0,
                                 protocol.spin_mode == 0);
    copy_structure_results(staged.record(), batch, finished, result);
    return cancelled ? QVL_STATUS_CANCELLED : QVL_STATUS_OK;
  });
}

}  // namespace quorvel::cuda_backend
