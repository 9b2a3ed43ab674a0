#include "cuda_backend/evaluation_driver.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "core/last_error.h"
#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/angular_force.h"
#include "cuda_backend/ann_energy.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_output.h"
#include "cuda_backend/device_staging.h"
#include "cuda_backend/force_pipeline.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/qnep_charge.h"
#include "cuda_backend/radial_force.h"
#include "cuda_backend/spin_onsite.h"
#include "cuda_backend/workspace_plan.h"
#include "cuda_backend/zbl_force.h"

namespace quorvel::cuda_backend {
namespace {

// Inverse of a row-major 3x3 matrix by cofactors; false when |det| <= 1e-12.
bool invert_box(const double* b, double* inverse) {
  const double det = b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) +
                     b[2] * (b[3] * b[7] - b[4] * b[6]);
  if (!(std::fabs(det) > 1e-12)) return false;
  const double r = 1.0 / det;
  const double adjugate[9] = {b[4] * b[8] - b[5] * b[7], b[2] * b[7] - b[1] * b[8], b[1] * b[5] - b[2] * b[4],
                              b[5] * b[6] - b[3] * b[8], b[0] * b[8] - b[2] * b[6], b[2] * b[3] - b[0] * b[5],
                              b[3] * b[7] - b[4] * b[6], b[1] * b[6] - b[0] * b[7], b[0] * b[4] - b[1] * b[3]};
  for (int k = 0; k < 9; ++k) inverse[k] = adjugate[k] * r;
  return true;
}

// Record checks shared by the force and descriptor entries.
bool batch_record_complete(const QvlStructureBatch& batch) {
  return batch.structure_count > 0 && batch.atom_count > 0 && batch.atom_counts != nullptr &&
         batch.atom_offsets != nullptr && batch.types != nullptr && batch.positions != nullptr &&
         batch.boxes != nullptr;
}

// Every structure's range is non-empty and lies inside the batch (64-bit
// sums, so that an offset near the int32 limit cannot wrap).
bool structure_ranges_inside(const QvlStructureBatch& batch) {
  for (std::int32_t s = 0; s < batch.structure_count; ++s) {
    const std::int64_t count = batch.atom_counts[s];
    const std::int64_t offset = batch.atom_offsets[s];
    if (count <= 0 || offset < 0 || offset + count > static_cast<std::int64_t>(batch.atom_count)) return false;
  }
  return true;
}

// Repeats of one structure's cell for the model, judged by its own box and
// flags (missing flags count as open axes; a singular box is not
// replicated, its refusal belongs to the staging or to make_simulation_box).
std::array<int, 3> repeats_of_structure(const QvlStructureBatch& batch, int s, const ModelProtocol& protocol) {
  SimulationBox box{};
  for (int k = 0; k < 9; ++k) box.box_row_major9[k] = batch.boxes[9 * s + k];
  if (!invert_box(box.box_row_major9, box.inverse_row_major9)) return {1, 1, 1};
  for (int k = 0; k < 3; ++k) box.pbc_flags[k] = batch.pbc != nullptr ? batch.pbc[3 * s + k] : 0;
  return cell_repeats_for_model(box, protocol);
}

// Atoms of the largest structure after replication (the capacity of the
// structure-by-structure paths).
std::uint64_t largest_replicated_structure(const QvlStructureBatch& batch, const ModelProtocol& protocol) {
  std::uint64_t largest = 0;
  for (int s = 0; s < batch.structure_count; ++s) {
    double atoms = static_cast<double>(batch.atom_counts[s]);
    SimulationBox box{};
    if (make_simulation_box(batch.boxes + 9 * s, batch.pbc != nullptr ? batch.pbc + 3 * s : nullptr, box)) {
      for (int m : cell_repeats_for_model(box, protocol)) atoms *= static_cast<double>(m);
    }
    require(atoms <= static_cast<double>(INT_MAX), "replicated batch exceeds the atom index range");
    largest = std::max(largest, static_cast<std::uint64_t>(atoms));
  }
  return largest;
}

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
                       VirialTarget target, bool per_atom_energy) {
  const ModelProtocol& protocol = model.protocol();
  const DeviceModel& device_model = model.device_model();
  build_descriptor_core_from_positions_on_device(protocol, atom_count, box, device_model, workspace,
                                                 DescriptorCoreTopology::single_box);
  evaluate_qnep_ann_on_device(protocol, atom_count, device_model, workspace);
  const bool angular = protocol.body_channels.channel_count() > 0;
  if (angular) build_atom_type_schedule_on_device(protocol, atom_count, workspace);
  zero_total_charge_on_device(atom_count, workspace);
  apply_qnep_charge_terms_on_device(protocol, atom_count, box, workspace, per_atom_energy,
                                    target == VirialTarget::per_atom);
  add_charge_chain_to_fp_on_device(protocol, atom_count, workspace);
  accumulate_radial_forces_on_device(protocol, atom_count, box, device_model, workspace, target, false);
  if (angular) accumulate_l2_angular_forces_on_device(protocol, atom_count, device_model, workspace, target);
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
  const int n = structure.atom_count;
  stage_batch_on_device(structure, protocol.num_types, workspace);
  const DeviceWorkspaceView view = workspace.view();
  clear_doubles(view.potential, view.atom_capacity);
  clear_doubles(view.force_soa3, 3 * view.atom_capacity);
  clear_doubles(view.mforce_soa3, 3 * view.atom_capacity);
  clear_doubles(view.virial_soa9, 9 * view.atom_capacity);
  build_internal_neighbors_on_device(protocol, n, box, workspace, structure_index);
  const VirialTarget target = out.per_atom_virials != nullptr ? VirialTarget::per_atom : VirialTarget::total;
  const bool charge_model = protocol.spin_mode == 0 && protocol.charge_mode > 0;
  if (charge_model) {
    run_charge_stages(model, n, box, workspace, target, out.per_atom_potentials != nullptr);
  } else {
    ForceEvaluationRequest request;
    request.topology = ForceTopology::per_structure;
    request.virial_target = target;
    request.compute_energy = true;
    request.spin_transfer = out.spin_transfer != nullptr;
    run_force_pipeline(protocol, request, n, box, model.device_model(), workspace, nullptr);
  }
  prepare_batched_outputs(1, n, workspace);
  copy_batch_outputs(view, 1, n, 0, 0, protocol.spin_mode != 0, protocol.charge_mode > 0, out);
  if (charge_model && out.bec != nullptr) run_bec_stage(model, n, box, workspace, out.bec);
}

int per_structure_path(CudaModel& model, const QvlStructureBatch& batch, QvlFindForceResult& result,
                       bool spin_transfer) {
  const ModelProtocol& protocol = model.protocol();
  const std::uint64_t capacity = largest_replicated_structure(batch, protocol);
  DeviceWorkspace& workspace = ensure_batch_workspace(model, capacity, 1, spin_transfer);
  for (int s = 0; s < batch.structure_count; ++s) {
    if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
    OneStructureStorage storage;
    const QvlStructureBatch structure = one_structure_view(batch, s, storage);
    SimulationBox box{};
    if (!make_simulation_box(structure.boxes, structure.pbc, box)) return QVL_STATUS_UNSUPPORTED;
    QvlFindForceResult out = shifted(result, static_cast<std::size_t>(s), static_cast<std::size_t>(batch.atom_offsets[s]));
    const ReplicatedBatch replicated(structure, protocol);
    if (!replicated.replicated()) {
      evaluate_one_structure(model, structure, s, box, workspace, out);
    } else {
      const QvlStructureBatch& supercell = replicated.batch();
      SimulationBox super_box{};
      require(make_simulation_box(supercell.boxes, supercell.pbc, super_box), "singular simulation box");
      HostResultBuffers buffers(out, 1, supercell.atom_count);
      evaluate_one_structure(model, supercell, s, super_box, workspace, buffers.record());
      replicated.fold_results(buffers.record(), structure, out);
    }
    if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
  }
  return QVL_STATUS_OK;
}

void batched_path(CudaModel& model, const QvlStructureBatch& batch, QvlFindForceResult& result) {
  const ModelProtocol& protocol = model.protocol();
  const ReplicatedBatch replicated(batch, protocol);
  const QvlStructureBatch& evaluated = replicated.batch();
  const int structures = evaluated.structure_count;
  const int atoms = evaluated.atom_count;
  DeviceWorkspace& workspace = ensure_batch_workspace(model, static_cast<std::uint64_t>(atoms),
                                                      static_cast<std::uint64_t>(structures), false);
  stage_batch_on_device(evaluated, protocol.num_types, workspace);
  const DeviceWorkspaceView view = workspace.view();
  clear_doubles(view.potential, view.atom_capacity);
  clear_doubles(view.force_soa3, 3 * view.atom_capacity);
  clear_doubles(view.virial_soa9, 9 * view.atom_capacity);
  build_internal_neighbors_batched(protocol, structures, atoms, workspace, batch_boxes_are_orthorhombic(evaluated));
  ForceEvaluationRequest request;
  request.topology = ForceTopology::batched;
  request.virial_target = result.per_atom_virials != nullptr ? VirialTarget::per_atom : VirialTarget::total;
  request.compute_energy = true;
  request.spin_transfer = false;
  run_force_pipeline(protocol, request, atoms, SimulationBox{}, model.device_model(), workspace, nullptr);
  prepare_batched_outputs(structures, atoms, workspace);
  if (!replicated.replicated()) {
    copy_batch_outputs(view, structures, atoms, 0, 0, false, false, result);
    return;
  }
  HostResultBuffers buffers(result, structures, atoms);
  copy_batch_outputs(view, structures, atoms, 0, 0, false, false, buffers.record());
  replicated.fold_results(buffers.record(), batch, result);
}

}  // namespace

// ---------------------------------------------------------------------------
// Boxes and views

std::array<int, 3> cell_repeats_for_model(const SimulationBox& box, const ModelProtocol& protocol) {
  const std::array<int, 3> repeats = replication_for_cutoff(box, protocol.cutoff_max);
  if (repeats[0] == 1 && repeats[1] == 1 && repeats[2] == 1) return repeats;
  // The shortest lattice vector of a cell of volume V is at most
  // 2^(1/6) V^(1/3) long (Hermite's constant in three dimensions), so each
  // atom has at least two images of itself at every multiple of that length
  // below the radial cutoff, all of them distinct atoms of the supercell.
  // When they alone overflow the radial list, the supercell cannot be
  // evaluated: refuse before allocating it.
  const double* b = box.box_row_major9;
  const double volume = std::fabs(b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) +
                                  b[2] * (b[3] * b[7] - b[4] * b[6]));
  const double shortest_bound = std::pow(2.0, 1.0 / 6.0) * std::cbrt(volume) * (1.0 + 1e-9);
  const double multiples = std::ceil(protocol.cutoff_radial / shortest_bound) - 1.0;
  require(!(2.0 * multiples > static_cast<double>(protocol.radial_neighbor_capacity)),
          "neighbor list exceeded workspace capacity");
  return repeats;
}

bool make_simulation_box(const double* box9, const std::int32_t* pbc3, SimulationBox& out) {
  for (int k = 0; k < 9; ++k) out.box_row_major9[k] = box9[k];
  if (!invert_box(box9, out.inverse_row_major9)) return false;
  if (pbc3 == nullptr || pbc3[0] != 1 || pbc3[1] != 1 || pbc3[2] != 1) return false;
  out.pbc_flags[0] = out.pbc_flags[1] = out.pbc_flags[2] = 1;
  const double largest = std::numeric_limits<double>::max();
  return std::fabs(out.inverse_row_major9[0]) <= largest && std::fabs(out.inverse_row_major9[4]) <= largest &&
         std::fabs(out.inverse_row_major9[8]) <= largest;
}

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

ReplicatedBatch::ReplicatedBatch(const QvlStructureBatch& batch, const ModelProtocol& protocol) : view_(batch) {
  const std::size_t structures = static_cast<std::size_t>(batch.structure_count);
  repeats_.assign(structures, {1, 1, 1});
  replicas_.assign(structures, 1);
  std::int64_t total_atoms = 0;
  for (std::size_t s = 0; s < structures; ++s) {
    repeats_[s] = repeats_of_structure(batch, static_cast<int>(s), protocol);
    // Each repeat is at most INT_MAX, so the product is formed in double
    // (exact below 2^53) and compared before any integer product.
    const double product = static_cast<double>(repeats_[s][0]) * repeats_[s][1] * static_cast<double>(repeats_[s][2]);
    require(product <= static_cast<double>(INT_MAX), "replicated batch exceeds the atom index range");
    const std::int64_t replicas = static_cast<std::int64_t>(product);
    replicas_[s] = static_cast<int>(replicas);
    replicated_ = replicated_ || replicas > 1;
    total_atoms += replicas * batch.atom_counts[s];
    require(total_atoms <= INT_MAX, "replicated batch exceeds the atom index range");
  }
  if (!replicated_) return;

  // The staging checks the ranges of the batch it receives; the supercells
  // get ranges of their own, so overlaps and gaps of the caller's ranges are
  // refused here, with the staging's messages.
  std::vector<unsigned char> covered(static_cast<std::size_t>(batch.atom_count), 0);
  for (std::size_t s = 0; s < structures; ++s) {
    const std::size_t offset = static_cast<std::size_t>(batch.atom_offsets[s]);
    for (std::size_t i = offset; i < offset + static_cast<std::size_t>(batch.atom_counts[s]); ++i) {
      require(covered[i] == 0, "overlapping structure atom ranges");
      covered[i] = 1;
    }
  }
  require(std::find(covered.begin(), covered.end(), 0) == covered.end(), "batch atom is not covered by any structure");

  const std::size_t atoms = static_cast<std::size_t>(total_atoms);
  atom_counts_.resize(structures);
  atom_offsets_.resize(structures);
  types_.resize(atoms);
  positions_.resize(3 * atoms);
  if (batch.spins != nullptr) spins_.resize(3 * atoms);
  boxes_.resize(9 * structures);
  pbc_.assign(3 * structures, 0);
  std::size_t next = 0;
  for (std::size_t s = 0; s < structures; ++s) {
    const double* box = batch.boxes + 9 * s;
    const std::array<int, 3>& m = repeats_[s];
    const std::size_t n = static_cast<std::size_t>(batch.atom_counts[s]);
    const std::size_t first = static_cast<std::size_t>(batch.atom_offsets[s]);
    atom_offsets_[s] = static_cast<std::int32_t>(next);
    atom_counts_[s] = static_cast<std::int32_t>(n * static_cast<std::size_t>(replicas_[s]));
    // Column k of the box is lattice vector k; the supercell's is m_k times it.
    for (int row = 0; row < 3; ++row) {
      for (int k = 0; k < 3; ++k) boxes_[9 * s + 3 * row + k] = box[3 * row + k] * m[k];
    }
    for (int k = 0; k < 3; ++k) pbc_[3 * s + k] = batch.pbc != nullptr ? batch.pbc[3 * s + k] : 0;
    // Image (a, b, c) follows the images before it, a fastest; image (0, 0, 0)
    // is the original structure, atom for atom.
    for (int c = 0; c < m[2]; ++c) {
      for (int b = 0; b < m[1]; ++b) {
        for (int a = 0; a < m[0]; ++a) {
          double shift[3];
          for (int row = 0; row < 3; ++row) shift[row] = box[3 * row] * a + box[3 * row + 1] * b + box[3 * row + 2] * c;
          for (std::size_t i = 0; i < n; ++i, ++next) {
            types_[next] = batch.types[first + i];
            for (int row = 0; row < 3; ++row) {
              positions_[3 * next + row] = batch.positions[3 * (first + i) + row] + shift[row];
              if (batch.spins != nullptr) spins_[3 * next + row] = batch.spins[3 * (first + i) + row];
            }
          }
        }
      }
    }
  }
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
  for (std::int32_t s = 0; s < original.structure_count; ++s) {
    const double replicas = static_cast<double>(replicas_[static_cast<std::size_t>(s)]);
    if (evaluated.structure_energies != nullptr && result.structure_energies != nullptr) {
      result.structure_energies[s] = evaluated.structure_energies[s] / replicas;
    }
    if (evaluated.structure_virials != nullptr && result.structure_virials != nullptr) {
      for (int q = 0; q < 9; ++q) result.structure_virials[9 * s + q] = evaluated.structure_virials[9 * s + q] / replicas;
    }
    const std::size_t n = static_cast<std::size_t>(original.atom_counts[s]);
    const std::size_t to = static_cast<std::size_t>(original.atom_offsets[s]);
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
  if (!batch_record_complete(batch) || result.structure_energies == nullptr || result.forces == nullptr) {
    return QVL_STATUS_INVALID_ARGUMENT;
  }
  if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
  if (!structure_ranges_inside(batch)) return QVL_STATUS_INVALID_ARGUMENT;
  const ModelProtocol& protocol = model.protocol();
  const bool runs = protocol.charge_mode == 0 ? force_pipeline_supported(protocol) : charge_path_supported(protocol);
  if (!runs) return QVL_STATUS_UNSUPPORTED;

  bool per_structure = path == DriverPath::per_structure;
  bool spin_transfer = false;
  if (protocol.spin_mode != 0) {
    if (batch.spins == nullptr) return QVL_STATUS_INVALID_ARGUMENT;
    spin_transfer = result.spin_transfer != nullptr;
    per_structure = true;
  } else {
    if (result.spin_transfer != nullptr) return QVL_STATUS_UNSUPPORTED;
    if (protocol.charge_mode != 0) per_structure = true;
  }

  try {
    if (per_structure) {
      const int status = per_structure_path(model, batch, result, spin_transfer);
      if (status != QVL_STATUS_OK) return status;
    } else {
      batched_path(model, batch, result);
    }
  } catch (const std::invalid_argument& error) {
    set_last_error(error.what());
    return QVL_STATUS_INVALID_ARGUMENT;
  } catch (const std::exception& error) {
    set_last_error(error.what());
    return QVL_STATUS_RUNTIME_ERROR;
  }
  return model.cancel_is_requested() ? QVL_STATUS_CANCELLED : QVL_STATUS_OK;
}

int evaluate_descriptors(CudaModel& model, const QvlStructureBatch& batch, QvlFindDescriptorResult& result) {
  if (!batch_record_complete(batch) || result.descriptors == nullptr) return QVL_STATUS_INVALID_ARGUMENT;
  if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
  const ModelProtocol& protocol = model.protocol();
  if (protocol.spin_mode != 0 && batch.spins == nullptr) return QVL_STATUS_INVALID_ARGUMENT;
  if (!descriptors_supported(protocol)) return QVL_STATUS_UNSUPPORTED;
  // A caller's arrays are never read outside the batch.
  if (!structure_ranges_inside(batch)) return QVL_STATUS_INVALID_ARGUMENT;

  const std::size_t dim = static_cast<std::size_t>(protocol.descriptor_dim);
  const std::vector<float>& q_scaler = model.host_parameters().q_scaler;
  try {
    require(q_scaler.size() >= dim, "model q_scaler is shorter than the descriptor");
    const std::uint64_t capacity = largest_replicated_structure(batch, protocol);
    DeviceWorkspace& workspace = ensure_batch_workspace(model, capacity, 1, false);
    for (int s = 0; s < batch.structure_count; ++s) {
      if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
      OneStructureStorage storage;
      const QvlStructureBatch structure = one_structure_view(batch, s, storage);
      SimulationBox box{};
      if (!make_simulation_box(structure.boxes, structure.pbc, box)) return QVL_STATUS_UNSUPPORTED;
      // Thin cells are evaluated as their supercell; the original atoms are
      // its first atoms.
      const ReplicatedBatch replicated(structure, protocol);
      const QvlStructureBatch& evaluated = replicated.batch();
      SimulationBox evaluated_box = box;
      if (replicated.replicated()) {
        evaluated_box = SimulationBox{};
        require(make_simulation_box(evaluated.boxes, evaluated.pbc, evaluated_box), "singular simulation box");
      }
      stage_batch_on_device(evaluated, protocol.num_types, workspace);
      build_internal_neighbors_on_device(protocol, evaluated.atom_count, evaluated_box, workspace, s);
      build_descriptor_core_from_positions_on_device(protocol, evaluated.atom_count, evaluated_box,
                                                     model.device_model(), workspace,
                                                     DescriptorCoreTopology::single_box);
      if (protocol.spin_mode != 0) {
        build_spin_descriptors_on_device(protocol, evaluated.atom_count, evaluated_box, model.device_model(),
                                         workspace);
      }
      const DeviceWorkspaceView view = workspace.view();
      const std::size_t stride = static_cast<std::size_t>(view.atom_capacity);
      const std::vector<float> device = copy_device_floats(view.descriptors, dim * stride);
      const std::size_t n = static_cast<std::size_t>(structure.atom_count);
      const std::size_t first = static_cast<std::size_t>(batch.atom_offsets[s]);
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = 0; k < dim; ++k) {
          result.descriptors[(first + j) * dim + k] =
              static_cast<double>(device[k * stride + j]) * static_cast<double>(q_scaler[k]);
        }
      }
    }
  } catch (const std::invalid_argument& error) {
    set_last_error(error.what());
    return QVL_STATUS_INVALID_ARGUMENT;
  } catch (const std::exception& error) {
    set_last_error(error.what());
    return QVL_STATUS_RUNTIME_ERROR;
  }
  return model.cancel_is_requested() ? QVL_STATUS_CANCELLED : QVL_STATUS_OK;
}

}  // namespace quorvel::cuda_backend
