#include "cuda_backend/evaluation_driver.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/last_error.h"
#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/angular_force.h"
#include "cuda_backend/ann_energy.h"
#include "cuda_backend/batch_validation.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_output.h"
#include "cuda_backend/device_staging.h"
#include "cuda_backend/entry_status.h"
#include "cuda_backend/force_pipeline.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/output_checks.h"
#include "cuda_backend/qnep_charge.h"
#include "cuda_backend/radial_force.h"
#include "cuda_backend/spin_onsite.h"
#include "cuda_backend/workspace_plan.h"
#include "cuda_backend/zbl_force.h"

namespace quorvel::cuda_backend {
namespace {

// Atoms of the largest structure after replication (the capacity of the
// structure-by-structure paths).
std::uint64_t largest_replicated_structure(const QvlStructureBatch& batch, const std::vector<CellPlan>& plans) {
  std::uint64_t largest = 0;
  for (int s = 0; s < batch.structure_count; ++s) {
    const std::uint64_t atoms = static_cast<std::uint64_t>(batch.atom_counts[s]) *
                                static_cast<std::uint64_t>(plans[static_cast<std::size_t>(s)].replicas);
    largest = std::max(largest, atoms);
  }
  return largest;
}

// Structure `s` of a batch in the cell its plan evaluates (as
// CellPlan::as_written decides): the caller's structure viewed in place, or
// its copy in the plan's basis and replicas, whose first atoms are the
// structure's own atoms in their order. With the box of that cell.
class PlannedStructure {
 public:
  PlannedStructure(const QvlStructureBatch& batch, const std::vector<CellPlan>& plans, int s)
      : view_(one_structure_view(batch, s, storage_)) {
    if (!plans[static_cast<std::size_t>(s)].as_written()) copy_.emplace(batch, plans, s, 1);
    has_box_ = make_simulation_box(evaluated().boxes, evaluated().pbc, box_);
  }

  bool as_written() const { return !copy_.has_value(); }
  const QvlStructureBatch& evaluated() const { return copy_ ? copy_->batch() : view_; }
  // False when make_simulation_box refuses the evaluated cell's box.
  bool has_box() const { return has_box_; }
  const SimulationBox& box() const { return box_; }
  // Results of the copy (indexed like evaluated()) into the caller's record.
  void fold_results(const QvlFindForceResult& evaluated_result, const QvlStructureBatch& batch,
                    QvlFindForceResult& result) const {
    copy_->fold_results(evaluated_result, batch, result);
  }

 private:
  OneStructureStorage storage_;
  QvlStructureBatch view_;
  std::optional<ReplicatedBatch> copy_;
  SimulationBox box_{};
  bool has_box_ = false;
};

// The result record seen from structure `s` and atom `a` onwards.
QvlFindForceResult shifted(const QvlFindForceResult& r, std::size_t s, std::size_t a) {
  auto at = [](double* p, std::size_t offset) { return p != nullptr ? p + offset : nullptr; };
  QvlFindForceResult out{};
  out.structure_energies = at(r.structure_energies, s);
  out.per_atom_potentials = at(r.per_atom_potentials, a);
  out.forces = at(r.forces, 3 * a);
  out.structure_virials = at(r.structure_virials, 9 * s);
  out.per_atom_virials = at(r.per_atom_virials, 9 * a);
  out.charges = at(r.charges, a);
  out.bec = at(r.bec, 9 * a);
  out.mforces = at(r.mforces, 3 * a);
  out.spin_transfer = at(r.spin_transfer, 9 * a);
  return out;
}

void clear_doubles(double* device, std::uint64_t count) {
  if (device == nullptr || count == 0) return;
  check_cuda(cudaMemset(device, 0, count * sizeof(double)), "failed to clear CUDA double buffer");
}

void copy_out(double* host, const double* device, std::size_t count, const char* message) {
  if (count == 0) return;
  if (device == nullptr || cudaMemcpy(host, device, count * sizeof(double), cudaMemcpyDeviceToHost) != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error(message);
  }
}

// Charge models, one structure: descriptor core, charge network, type
// schedule (angular models), total-charge removal, electrostatic terms
// (which clear the force and virial outputs), the charge chain rule into
// fp, then the radial (outputs not cleared), angular and ZBL forces.
void run_charge_stages(const CudaModel& model, int atom_count, const SimulationBox& box, DeviceWorkspace& workspace,
                       VirialTarget target, bool per_atom_energy, const CancellationPoint& cancellation) {
  const ModelProtocol& protocol = model.protocol();
  const DeviceModel& device_model = model.device_model();
  build_descriptor_core_from_positions_on_device(protocol, atom_count, box, device_model, workspace,
                                                 DescriptorCoreTopology::single_box);
  cancellation.check();
  evaluate_qnep_ann_on_device(protocol, atom_count, device_model, workspace);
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

// Born effective charges of the structure just evaluated, into `bec` (nine
// row-major values per atom). Overwrites fp and the force and virial
// arrays, so it follows the copy-out.
void run_bec_stage(const CudaModel& model, int atom_count, const SimulationBox& box, DeviceWorkspace& workspace,
                   double* bec) {
  const HostModelParameters& host = model.host_parameters();
  require(host.sqrt_epsilon_inf_index < host.ann_type_major.size(), "qNEP model is missing sqrt_epsilon_inf");
  const float sqrt_epsilon_inf = host.ann_type_major[host.sqrt_epsilon_inf_index];
  compute_qnep_bec_on_device(model.protocol(), atom_count, box, sqrt_epsilon_inf, model.device_model(), workspace);
  const DeviceWorkspaceView view = workspace.view();
  const std::size_t capacity = static_cast<std::size_t>(view.atom_capacity);
  const std::vector<double> stored = copy_device_doubles(view.bec_soa9, 9 * capacity);
  for (std::size_t i = 0; i < static_cast<std::size_t>(atom_count); ++i) {
    for (std::size_t c = 0; c < 9; ++c) bec[9 * i + c] = stored[c * capacity + i];
  }
}

// One structure (already replicated when thin) through the stages into the
// caller's record, which is shifted to the structure's first entries.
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

int per_structure_path(CudaModel& model, const QvlStructureBatch& batch, QvlFindForceResult& result,
                       bool spin_transfer) {
  const ModelProtocol& protocol = model.protocol();
  // Every refusal of the cells comes before anything is allocated, and the
  // workspace before any supercell is built on the host.
  const std::vector<CellPlan> plans = plan_cells(batch, protocol);
  const std::uint64_t capacity = largest_replicated_structure(batch, plans);
  DeviceWorkspace& workspace = ensure_batch_workspace(model, capacity, 1, spin_transfer);
  for (int s = 0; s < batch.structure_count; ++s) {
    if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
    const PlannedStructure planned(batch, plans, s);
    require(planned.has_box(), "singular simulation box");
    if (planned.as_written()) {
      QvlFindForceResult out =
          shifted(result, static_cast<std::size_t>(s), static_cast<std::size_t>(batch.atom_offsets[s]));
      evaluate_one_structure(model, planned.evaluated(), s, planned.box(), workspace, out);
    } else {
      HostResultBuffers buffers(result, 1, planned.evaluated().atom_count);
      try {
        evaluate_one_structure(model, planned.evaluated(), s, planned.box(), workspace, buffers.record());
      } catch (...) {
        rethrow_naming_original_atoms(0, batch.atom_counts);
      }
      planned.fold_results(buffers.record(), batch, result);
    }
    if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
  }
  return QVL_STATUS_OK;
}

// A batch (the caller's, or a group of supercells) through the batched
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
// planned cells (reduced, replicated) group by group
// (replicated_chunks), each group holding at most as many atoms as the
// caller's batch or as its largest supercell, so that the workspace stays
// that of a batch of max(atom_count, largest supercell) atoms and as many
// structures as the caller's. A failure inside a group leaves the results of
// the groups before it written.
void batched_path(CudaModel& model, const QvlStructureBatch& batch, QvlFindForceResult& result) {
  const ModelProtocol& protocol = model.protocol();
  const std::vector<CellPlan> plans = plan_cells(batch, protocol);
  const bool as_written =
      std::all_of(plans.begin(), plans.end(), [](const CellPlan& plan) { return plan.as_written(); });
  if (as_written) {
    DeviceWorkspace& workspace =
        ensure_batch_workspace(model, static_cast<std::uint64_t>(batch.atom_count),
                               static_cast<std::uint64_t>(batch.structure_count), false);
    evaluate_batched(model, batch, workspace, result);
    return;
  }
  const std::uint64_t budget =
      std::max(static_cast<std::uint64_t>(batch.atom_count), largest_replicated_structure(batch, plans));
  DeviceWorkspace& workspace =
      ensure_batch_workspace(model, budget, static_cast<std::uint64_t>(batch.structure_count), false);
  const std::vector<int> starts = replicated_chunks(batch, plans, budget);
  for (std::size_t c = 0; c + 1 < starts.size(); ++c) {
    if (model.cancel_is_requested()) throw EvaluationCancelled();
    const ReplicatedBatch group(batch, plans, starts[c], starts[c + 1] - starts[c]);
    HostResultBuffers buffers(result, group.batch().structure_count, group.batch().atom_count);
    try {
      evaluate_batched(model, group.batch(), workspace, buffers.record());
    } catch (...) {
      rethrow_naming_original_atoms(starts[c], batch.atom_counts);
    }
    group.fold_results(buffers.record(), batch, result);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Views

QvlStructureBatch one_structure_view(const QvlStructureBatch& batch, int index, OneStructureStorage& storage) {
  const std::size_t first = static_cast<std::size_t>(batch.atom_offsets[index]);
  storage.atom_count = batch.atom_counts[index];
  storage.atom_offset = 0;
  QvlStructureBatch view{};
  view.structure_count = 1;
  view.atom_count = storage.atom_count;
  view.atom_counts = &storage.atom_count;
  view.atom_offsets = &storage.atom_offset;
  view.types = batch.types + first;
  view.positions = batch.positions + 3 * first;
  view.spins = batch.spins != nullptr ? batch.spins + 3 * first : nullptr;
  view.boxes = batch.boxes + 9 * static_cast<std::size_t>(index);
  view.pbc = batch.pbc != nullptr ? batch.pbc + 3 * static_cast<std::size_t>(index) : nullptr;
  return view;
}

// ---------------------------------------------------------------------------
// Replication of thin cells

ReplicatedBatch::ReplicatedBatch(const QvlStructureBatch& batch, const std::vector<CellPlan>& plans, int first,
                                 int count)
    : view_(batch), first_(first), count_(count), plans_(plans) {
  build(batch);
}

void ReplicatedBatch::build(const QvlStructureBatch& batch) {
  const std::size_t structures = static_cast<std::size_t>(count_);
  std::size_t atoms = 0;
  for (std::size_t s = 0; s < structures; ++s) {
    const std::size_t source = static_cast<std::size_t>(first_) + s;
    atoms += static_cast<std::size_t>(batch.atom_counts[source]) * static_cast<std::size_t>(plans_[source].replicas);
  }
  atom_counts_.resize(structures);
  atom_offsets_.resize(structures);
  types_.resize(atoms);
  positions_.resize(3 * atoms);
  if (batch.spins != nullptr) spins_.resize(3 * atoms);
  boxes_.resize(9 * structures);
  pbc_.assign(3 * structures, 0);
  std::size_t next = 0;
  for (std::size_t s = 0; s < structures; ++s) {
    const std::size_t source = static_cast<std::size_t>(first_) + s;
    const CellPlan& plan = plans_[source];
    const double* box = plan.box.data();
    const std::array<int, 3>& m = plan.repeats;
    const std::size_t n = static_cast<std::size_t>(batch.atom_counts[source]);
    const std::size_t first = static_cast<std::size_t>(batch.atom_offsets[source]);
    atom_offsets_[s] = static_cast<std::int32_t>(next);
    atom_counts_[s] = static_cast<std::int32_t>(n * static_cast<std::size_t>(plan.replicas));
    // Column k of the box is lattice vector k; the supercell's is m_k times it.
    for (int row = 0; row < 3; ++row) {
      for (int k = 0; k < 3; ++k) boxes_[9 * s + 3 * row + k] = box[3 * row + k] * m[k];
    }
    for (int k = 0; k < 3; ++k) pbc_[3 * s + k] = batch.pbc != nullptr ? batch.pbc[3 * source + k] : 0;
    // In a reduced cell each atom is moved by the whole lattice vector that
    // brings it into the cell (atoms already inside stay where they are).
    double inverse[9] = {};
    const bool wrap = plan.reduced && invert_box(box, inverse);
    // Image (a, b, c) follows the images before it, a fastest; image (0, 0, 0)
    // is the original structure, atom for atom.
    for (int c = 0; c < m[2]; ++c) {
      for (int b = 0; b < m[1]; ++b) {
        for (int a = 0; a < m[0]; ++a) {
          double shift[3];
          for (int row = 0; row < 3; ++row) shift[row] = box[3 * row] * a + box[3 * row + 1] * b + box[3 * row + 2] * c;
          for (std::size_t i = 0; i < n; ++i, ++next) {
            types_[next] = batch.types[first + i];
            const double* x = batch.positions + 3 * (first + i);
            double cell_shift[3] = {0.0, 0.0, 0.0};
            if (wrap) {
              double steps[3];
              for (int k = 0; k < 3; ++k) {
                steps[k] = std::floor(inverse[3 * k] * x[0] + inverse[3 * k + 1] * x[1] + inverse[3 * k + 2] * x[2]);
              }
              for (int row = 0; row < 3; ++row) {
                cell_shift[row] = box[3 * row] * steps[0] + box[3 * row + 1] * steps[1] + box[3 * row + 2] * steps[2];
              }
            }
            for (int row = 0; row < 3; ++row) {
              positions_[3 * next + row] = (x[row] - cell_shift[row]) + shift[row];
              if (batch.spins != nullptr) spins_[3 * next + row] = batch.spins[3 * (first + i) + row];
            }
          }
        }
      }
    }
  }
  view_.structure_count = static_cast<std::int32_t>(structures);
  view_.atom_count = static_cast<std::int32_t>(atoms);
  view_.atom_counts = atom_counts_.data();
  view_.atom_offsets = atom_offsets_.data();
  view_.types = types_.data();
  view_.positions = positions_.data();
  view_.spins = batch.spins != nullptr ? spins_.data() : nullptr;
  view_.boxes = boxes_.data();
  view_.pbc = batch.pbc != nullptr ? pbc_.data() : nullptr;
}

void ReplicatedBatch::fold_results(const QvlFindForceResult& evaluated, const QvlStructureBatch& original,
                                   QvlFindForceResult& result) const {
  struct PerAtom {
    const double* from;
    double* to;
    std::size_t width;
  };
  const PerAtom per_atom[] = {{evaluated.per_atom_potentials, result.per_atom_potentials, 1},
                              {evaluated.forces, result.forces, 3},
                              {evaluated.per_atom_virials, result.per_atom_virials, 9},
                              {evaluated.charges, result.charges, 1},
                              {evaluated.bec, result.bec, 9},
                              {evaluated.mforces, result.mforces, 3},
                              {evaluated.spin_transfer, result.spin_transfer, 9}};
  for (std::int32_t s = 0; s < count_; ++s) {
    const std::size_t target = static_cast<std::size_t>(first_ + s);
    const double replicas = static_cast<double>(plans_[target].replicas);
    if (evaluated.structure_energies != nullptr && result.structure_energies != nullptr) {
      result.structure_energies[target] = evaluated.structure_energies[s] / replicas;
    }
    if (evaluated.structure_virials != nullptr && result.structure_virials != nullptr) {
      for (int q = 0; q < 9; ++q) {
        result.structure_virials[9 * target + q] = evaluated.structure_virials[9 * s + q] / replicas;
      }
    }
    const std::size_t n = static_cast<std::size_t>(original.atom_counts[target]);
    const std::size_t to = static_cast<std::size_t>(original.atom_offsets[target]);
    const std::size_t from = static_cast<std::size_t>(view_.atom_offsets[s]);
    for (const PerAtom& array : per_atom) {
      if (array.from == nullptr || array.to == nullptr) continue;
      std::copy(array.from + array.width * from, array.from + array.width * (from + n), array.to + array.width * to);
    }
  }
}

HostResultBuffers::HostResultBuffers(const QvlFindForceResult& wanted, int structure_count, int atom_count) {
  const std::size_t s = static_cast<std::size_t>(structure_count);
  const std::size_t a = static_cast<std::size_t>(atom_count);
  auto make = [](std::vector<double>& storage, const double* want, std::size_t count) -> double* {
    if (want == nullptr) return nullptr;
    storage.assign(count, 0.0);
    return storage.data();
  };
  record_.structure_energies = make(structure_energies_, wanted.structure_energies, s);
  record_.per_atom_potentials = make(per_atom_potentials_, wanted.per_atom_potentials, a);
  record_.forces = make(forces_, wanted.forces, 3 * a);
  record_.structure_virials = make(structure_virials_, wanted.structure_virials, 9 * s);
  record_.per_atom_virials = make(per_atom_virials_, wanted.per_atom_virials, 9 * a);
  record_.charges = make(charges_, wanted.charges, a);
  record_.bec = make(bec_, wanted.bec, 9 * a);
  record_.mforces = make(mforces_, wanted.mforces, 3 * a);
  record_.spin_transfer = make(spin_transfer_, wanted.spin_transfer, 9 * a);
}

// ---------------------------------------------------------------------------
// Workspace cache and copy-out

DeviceWorkspace& ensure_batch_workspace(CudaModel& model, std::uint64_t atom_capacity,
                                        std::uint64_t structure_capacity, bool spin_transfer) {
  BatchWorkspaceCache& cache = model.batch_cache();
  const bool reusable = cache.workspace != nullptr &&
                        (cache.structure_capacity == 1) == (structure_capacity == 1) &&
                        cache.atom_capacity >= atom_capacity && cache.structure_capacity >= structure_capacity &&
                        (!spin_transfer || cache.spin_transfer);
  if (reusable) return *cache.workspace;
  const WorkspacePlan plan =
      make_internal_neighbor_workspace_plan(model.protocol(), atom_capacity, structure_capacity, spin_transfer);
  auto fresh = std::make_unique<DeviceWorkspace>(plan);
  cache.workspace.reset();
  cache.workspace = std::move(fresh);
  cache.atom_capacity = atom_capacity;
  cache.structure_capacity = structure_capacity;
  cache.spin_transfer = spin_transfer;
  return *cache.workspace;
}

void copy_batch_outputs(const DeviceWorkspaceView& view, int structure_count, int atom_count, int first_structure,
                        int first_atom, bool spin, bool charge, QvlFindForceResult& result) {
  const std::size_t s = static_cast<std::size_t>(structure_count);
  const std::size_t a = static_cast<std::size_t>(atom_count);
  const std::size_t so = static_cast<std::size_t>(first_structure);
  const std::size_t ao = static_cast<std::size_t>(first_atom);
  copy_out(result.structure_energies + so, view.structure_energy, s, "failed to copy CUDA structure energies");
  copy_out(result.forces + 3 * ao, view.output_forces_aos3, 3 * a, "failed to copy CUDA forces");
  if (result.per_atom_potentials != nullptr) {
    copy_out(result.per_atom_potentials + ao, view.potential, a, "failed to copy CUDA per-atom potentials");
  }
  if (result.per_atom_virials != nullptr) {
    copy_out(result.per_atom_virials + 9 * ao, view.output_virials_per_atom_row_major9, 9 * a,
             "failed to copy CUDA per-atom virials");
  }
  if (result.structure_virials != nullptr) {
    copy_out(result.structure_virials + 9 * so, view.structure_virial_row_major9, 9 * s,
             "failed to copy CUDA structure virials");
  }
  if (spin && result.spin_transfer != nullptr) {
    const std::size_t capacity = static_cast<std::size_t>(view.atom_capacity);
    require(view.spin_transfer_soa9 != nullptr, "workspace missing spin-transfer output");
    const std::vector<float> transfer = copy_device_floats(view.spin_transfer_soa9, 9 * capacity);
    for (std::size_t j = 0; j < a; ++j) {
      for (std::size_t k = 0; k < 9; ++k) {
        result.spin_transfer[9 * (ao + j) + k] = static_cast<double>(transfer[k * capacity + j]);
      }
    }
  }
  if (charge && result.charges != nullptr) {
    copy_out(result.charges + ao, view.charge, a, "failed to copy CUDA per-atom charges");
  }
  if (spin && result.mforces != nullptr) {
    copy_out(result.mforces + 3 * ao, view.output_mforces_aos3, 3 * a, "failed to copy CUDA mforces");
  }
}

// ---------------------------------------------------------------------------
// Entries

int evaluate_structure_batch(CudaModel& model, const QvlStructureBatch& batch, QvlFindForceResult& result) {
  return evaluate_structure_batch(model, batch, result, DriverPath::automatic);
}

int evaluate_structure_batch(CudaModel& model, const QvlStructureBatch& batch, QvlFindForceResult& result,
                             DriverPath path) {
  if (result.structure_energies == nullptr) return refuse_argument("QvlFindForceResult.structure_energies is null");
  if (result.forces == nullptr) return refuse_argument("QvlFindForceResult.forces is null");
  const ModelProtocol& protocol = model.protocol();
  return with_status([&]() -> int {
    // The whole record is refused before anything is staged or written.
    validate_structure_batch(batch, protocol);
    if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
    if (const std::string reason = force_refusal_reason(protocol, true); !reason.empty()) {
      return refuse_unsupported(reason);
    }
    bool per_structure = path == DriverPath::per_structure;
    bool spin_transfer = false;
    if (protocol.spin_mode != 0) {
      spin_transfer = result.spin_transfer != nullptr;
      per_structure = true;
    } else {
      if (result.spin_transfer != nullptr) {
        return refuse_unsupported("QvlFindForceResult.spin_transfer is given; only spin models write spin transfer");
      }
      if (protocol.charge_mode != 0) per_structure = true;
    }
    if (per_structure) {
      const int status = per_structure_path(model, batch, result, spin_transfer);
      if (status != QVL_STATUS_OK) return status;
    } else {
      batched_path(model, batch, result);
    }
    require_finite_batch_outputs(batch, result, protocol.spin_mode != 0, protocol.charge_mode > 0,
                                 protocol.spin_mode == 0);
    return model.cancel_is_requested() ? QVL_STATUS_CANCELLED : QVL_STATUS_OK;
  });
}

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
