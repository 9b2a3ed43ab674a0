#include "cuda_backend/evaluation_driver.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/last_error.h"
#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/angular_force.h"
#include "cuda_backend/ann_energy.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_output.h"
#include "cuda_backend/device_staging.h"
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

double determinant3(const double* b) {
  return b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) + b[2] * (b[3] * b[7] - b[4] * b[6]);
}

// Inverse of a row-major 3x3 matrix by cofactors; false when |det| <= 1e-12
// or when the determinant or an entry of the inverse is not finite (as the
// staging's inversion decides).
bool invert_box(const double* b, double* inverse) {
  const double det = determinant3(b);
  if (!(std::fabs(det) > 1e-12) || !std::isfinite(det)) return false;
  const double r = 1.0 / det;
  const double adjugate[9] = {b[4] * b[8] - b[5] * b[7], b[2] * b[7] - b[1] * b[8], b[1] * b[5] - b[2] * b[4],
                              b[5] * b[6] - b[3] * b[8], b[0] * b[8] - b[2] * b[6], b[2] * b[3] - b[0] * b[5],
                              b[3] * b[7] - b[4] * b[6], b[1] * b[6] - b[0] * b[7], b[0] * b[4] - b[1] * b[3]};
  double values[9];
  for (int k = 0; k < 9; ++k) {
    values[k] = adjugate[k] * r;
    if (!std::isfinite(values[k])) return false;
  }
  for (int k = 0; k < 9; ++k) inverse[k] = values[k];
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
    OneStructureStorage storage;
    const QvlStructureBatch structure = one_structure_view(batch, s, storage);
    SimulationBox box{};
    if (!make_simulation_box(structure.boxes, structure.pbc, box)) return QVL_STATUS_UNSUPPORTED;
    if (plans[static_cast<std::size_t>(s)].replicas == 1) {
      QvlFindForceResult out =
          shifted(result, static_cast<std::size_t>(s), static_cast<std::size_t>(batch.atom_offsets[s]));
      evaluate_one_structure(model, structure, s, box, workspace, out);
    } else {
      const ReplicatedBatch replicated(batch, plans, s, 1);
      const QvlStructureBatch& supercell = replicated.batch();
      SimulationBox super_box{};
      require(make_simulation_box(supercell.boxes, supercell.pbc, super_box), "singular simulation box");
      HostResultBuffers buffers(result, 1, supercell.atom_count);
      try {
        evaluate_one_structure(model, supercell, s, super_box, workspace, buffers.record());
      } catch (...) {
        rethrow_naming_original_atoms(0, batch.atom_counts);
      }
      replicated.fold_results(buffers.record(), batch, result);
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

// Ordinary models. A batch without thin cells is staged and evaluated whole.
// Otherwise the structures are replicated group by group
// (replicated_chunks), each group holding at most as many atoms as the
// caller's batch or as its largest supercell, so that the workspace stays
// that of a batch of max(atom_count, largest supercell) atoms and as many
// structures as the caller's. A failure inside a group leaves the results of
// the groups before it written.
void batched_path(CudaModel& model, const QvlStructureBatch& batch, QvlFindForceResult& result) {
  const ModelProtocol& protocol = model.protocol();
  const std::vector<CellPlan> plans = plan_cells(batch, protocol);
  const bool replicated =
      std::any_of(plans.begin(), plans.end(), [](const CellPlan& plan) { return plan.replicas > 1; });
  if (!replicated) {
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
  // The caller's batch is staged once as it stands, so that everything the
  // staging refuses (ranges, types, boxes, ...) is refused before any group
  // writes its results.
  stage_batch_on_device(batch, protocol.num_types, workspace);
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
// Boxes and views

namespace {


// The lower bounds on neighbour counts use cutoffs shortened by this
// fraction: the builder tests single-precision squared lengths of
// double-precision displacements, so a pair this close to the cutoff may
// fall on either side of it.
constexpr double kCutoffMargin = 1e-4;

// Coefficient triples visited at most when counting lattice vectors.
constexpr double kMaxLatticeVisits = 2e7;

std::string format_number(double value) {
  std::ostringstream text;
  text << std::setprecision(6) << value;
  return text.str();
}

// The column `j` of the row-major basis `box9` times the integer matrix
// `u` (row-major), one rounding per element.
std::array<double, 3> transformed_column(const double* box9, const std::array<std::int64_t, 9>& u, int j) {
  std::array<double, 3> v{};
  for (int row = 0; row < 3; ++row) {
    long double sum = 0.0L;
    for (int k = 0; k < 3; ++k) sum += static_cast<long double>(box9[3 * row + k]) * static_cast<long double>(u[3 * k + j]);
    v[static_cast<std::size_t>(row)] = static_cast<double>(sum);
  }
  return v;
}

double dot3(const std::array<double, 3>& x, const std::array<double, 3>& y) {
  return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
}

// Gram-Schmidt coefficients mu[i][j] (j < i) and squared lengths of the
// orthogonalised columns of box9 * u.
struct GramSchmidt {
  double mu[3][3] = {};
  double norm2[3] = {};
};

GramSchmidt gram_schmidt(const double* box9, const std::array<std::int64_t, 9>& u) {
  std::array<std::array<double, 3>, 3> v{}, star{};
  for (int j = 0; j < 3; ++j) v[static_cast<std::size_t>(j)] = transformed_column(box9, u, j);
  GramSchmidt gs;
  for (int i = 0; i < 3; ++i) {
    star[static_cast<std::size_t>(i)] = v[static_cast<std::size_t>(i)];
    for (int j = 0; j < i; ++j) {
      gs.mu[i][j] = dot3(v[static_cast<std::size_t>(i)], star[static_cast<std::size_t>(j)]) / gs.norm2[j];
      for (int r = 0; r < 3; ++r) star[static_cast<std::size_t>(i)][static_cast<std::size_t>(r)] -=
          gs.mu[i][j] * star[static_cast<std::size_t>(j)][static_cast<std::size_t>(r)];
    }
    gs.norm2[i] = dot3(star[static_cast<std::size_t>(i)], star[static_cast<std::size_t>(i)]);
  }
  return gs;
}

// Nonzero vectors of the lattice of `box` (fully periodic) strictly shorter
// than `radius`, counted up to limit + 1. Coefficient n_k of a vector v is
// row k of the inverse times v, so |n_k| <= radius * |row k|. Returns -1
// when that range of triples is too large to visit.
std::int64_t lattice_vectors_within(const SimulationBox& box, double radius, std::int64_t limit) {
  std::array<std::int64_t, 3> bound{};
  double visits = 1.0;
  for (int k = 0; k < 3; ++k) {
    const double reach = std::floor(radius * reciprocal_row_norm(box, k));
    if (!(reach < kMaxLatticeVisits)) return -1;
    bound[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(reach);
    visits *= 2.0 * reach + 1.0;
  }
  if (visits > kMaxLatticeVisits) return -1;
  const double* b = box.box_row_major9;
  const double radius2 = radius * radius;
  std::int64_t count = 0;
  for (std::int64_t n0 = -bound[0]; n0 <= bound[0]; ++n0) {
    for (std::int64_t n1 = -bound[1]; n1 <= bound[1]; ++n1) {
      for (std::int64_t n2 = -bound[2]; n2 <= bound[2]; ++n2) {
        if (n0 == 0 && n1 == 0 && n2 == 0) continue;
        double length2 = 0.0;
        for (int row = 0; row < 3; ++row) {
          const double x = b[3 * row] * static_cast<double>(n0) + b[3 * row + 1] * static_cast<double>(n1) +
                           b[3 * row + 2] * static_cast<double>(n2);
          length2 += x * x;
        }
        if (length2 < radius2 && ++count > limit) return count;
      }
    }
  }
  return count;
}

struct NeighborList {
  const char* name;
  double cutoff;
  std::int32_t capacity;
};

std::vector<NeighborList> neighbor_lists(const ModelProtocol& protocol) {
  std::vector<NeighborList> lists{{"radial", protocol.cutoff_radial, protocol.radial_neighbor_capacity}};
  if (protocol.body_channels.channel_count() > 0 && protocol.cutoff_angular > 0.0) {
    lists.push_back({"angular", protocol.cutoff_angular, protocol.angular_neighbor_capacity});
  }
  return lists;
}

// Density bound (see CellPlan): refuses a fully periodic cell of `atoms`
// atoms and volume `volume` when some atom must have more neighbours within
// a cutoff than its list holds.
void require_lists_hold_density(std::int32_t atoms, double volume, const ModelProtocol& protocol, int structure_index) {
  constexpr double pi = 3.14159265358979323846;
  for (const NeighborList& list : neighbor_lists(protocol)) {
    const double r = list.cutoff * (1.0 - kCutoffMargin);
    const double in_ball = static_cast<double>(atoms) / volume * (pi / 6.0) * r * r * r;
    // ceil(in_ball) - 1 >= in_ball - 1 > capacity
    if (in_ball - 1.0 > static_cast<double>(list.capacity)) {
      throw std::runtime_error("neighbor list exceeded workspace capacity: structure " +
                               std::to_string(structure_index) + " holds " + std::to_string(atoms) +
                               " atoms in a cell of " + format_number(volume) + " A^3, so some atom has at least " +
                               format_number(std::ceil(in_ball) - 1.0) + " neighbors within the " + list.name +
                               " cutoff of " + format_number(list.cutoff) + " A; the " + list.name + " list holds " +
                               std::to_string(list.capacity));
    }
  }
}

// Lattice bound (see CellPlan) on the reduced cell `box`.
void require_lists_hold_images(const SimulationBox& box, const ModelProtocol& protocol, int structure_index) {
  double shortest = std::numeric_limits<double>::infinity();
  for (int k = 0; k < 3; ++k) {
    const double* b = box.box_row_major9;
    shortest = std::min(shortest, std::sqrt(b[k] * b[k] + b[3 + k] * b[3 + k] + b[6 + k] * b[6 + k]));
  }
  for (const NeighborList& list : neighbor_lists(protocol)) {
    const double r = list.cutoff * (1.0 - kCutoffMargin);
    std::int64_t images = lattice_vectors_within(box, r, list.capacity);
    // Too many triples to visit: the multiples of the shortest basis vector
    // alone, ceil(r / shortest) - 1 on either side.
    if (images < 0) images = static_cast<std::int64_t>(std::min(2.0 * (std::ceil(r / shortest) - 1.0), 9e18));
    if (images > list.capacity) {
      throw std::runtime_error("neighbor list exceeded workspace capacity: each atom of structure " +
                               std::to_string(structure_index) + " has more than " + std::to_string(list.capacity) +
                               " periodic images of itself within the " + list.name + " cutoff of " +
                               format_number(list.cutoff) + " A (the lattice has a vector of " +
                               format_number(shortest) + " A); the " + list.name + " list holds " +
                               std::to_string(list.capacity));
    }
  }
}

// Replicas of `repeats`, formed in double (each repeat is at most INT_MAX)
// and refused beyond the atom index range with `atoms` atoms per replica.
std::int64_t replicas_within_index_range(const std::array<int, 3>& repeats, std::int32_t atoms) {
  const double product = static_cast<double>(repeats[0]) * repeats[1] * static_cast<double>(repeats[2]);
  require(product * static_cast<double>(atoms) <= static_cast<double>(INT_MAX),
          "replicated batch exceeds the atom index range");
  return static_cast<std::int64_t>(product);
}

// Product of the repeats the written cell would need, as a double, without
// the int range refusal of replication_for_cutoff (infinite beyond it).
double written_replicas(const SimulationBox& box, double cutoff) {
  double product = 1.0;
  for (int k = 0; k < 3; ++k) {
    const double thickness = lattice_thickness(box.inverse_row_major9, k);
    if (thick_enough_for_cutoff(thickness, cutoff)) continue;
    const double estimate = std::ceil(2.0 * cutoff / thickness);
    if (!(estimate < static_cast<double>(INT_MAX))) return std::numeric_limits<double>::infinity();
    product *= estimate;
  }
  return product;
}

}  // namespace

std::array<std::int64_t, 9> reduce_cell_basis(const double* box9) {
  std::array<std::int64_t, 9> u{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  // Coefficients stay far below this for any basis make_simulation_box
  // accepts; the bound only keeps a degenerate basis from overflowing them.
  constexpr double kLargestCoefficient = 1e15;
  auto subtract_column = [&u](int target, int source, std::int64_t q) {
    for (int r = 0; r < 3; ++r) u[static_cast<std::size_t>(3 * r + target)] -= q * u[static_cast<std::size_t>(3 * r + source)];
  };
  auto swap_columns = [&u](int x, int y) {
    for (int r = 0; r < 3; ++r) std::swap(u[static_cast<std::size_t>(3 * r + x)], u[static_cast<std::size_t>(3 * r + y)]);
  };
  constexpr double delta = 0.99;
  int k = 1;
  for (int step = 0; k < 3 && step < 10000; ++step) {
    // Size reduction of column k against the columns before it.
    bool overflow = false;
    for (int j = k - 1; j >= 0; --j) {
      const GramSchmidt gs = gram_schmidt(box9, u);
      const double q = std::nearbyint(gs.mu[k][j]);
      if (q == 0.0) continue;
      if (!(std::fabs(q) < kLargestCoefficient)) {
        overflow = true;
        break;
      }
      subtract_column(k, j, static_cast<std::int64_t>(q));
      for (int r = 0; r < 3; ++r) {
        if (std::fabs(static_cast<double>(u[static_cast<std::size_t>(3 * r + k)])) > kLargestCoefficient) overflow = true;
      }
      if (overflow) {
        subtract_column(k, j, -static_cast<std::int64_t>(q));
        break;
      }
    }
    if (overflow) break;
    const GramSchmidt gs = gram_schmidt(box9, u);
    if (gs.norm2[k] >= (delta - gs.mu[k][k - 1] * gs.mu[k][k - 1]) * gs.norm2[k - 1]) {
      ++k;
    } else {
      swap_columns(k, k - 1);
      k = std::max(k - 1, 1);
    }
  }
  // Keep the handedness of the written basis.
  const double det = static_cast<double>(u[0]) * (static_cast<double>(u[4]) * u[8] - static_cast<double>(u[5]) * u[7]) -
                     static_cast<double>(u[1]) * (static_cast<double>(u[3]) * u[8] - static_cast<double>(u[5]) * u[6]) +
                     static_cast<double>(u[2]) * (static_cast<double>(u[3]) * u[7] - static_cast<double>(u[4]) * u[6]);
  if (det < 0.0) {
    for (int r = 0; r < 3; ++r) u[static_cast<std::size_t>(3 * r + 2)] = -u[static_cast<std::size_t>(3 * r + 2)];
  }
  return u;
}

CellPlan plan_cell(const double* box9, const std::int32_t* pbc3, std::int32_t atom_count, const ModelProtocol& protocol,
                   int structure_index) {
  CellPlan plan;
  std::copy(box9, box9 + 9, plan.box.begin());
  SimulationBox box{};
  std::copy(box9, box9 + 9, box.box_row_major9);
  // A singular box is evaluated as written; its refusal belongs to the
  // staging or to make_simulation_box.
  if (!invert_box(box9, box.inverse_row_major9)) return plan;
  for (int k = 0; k < 3; ++k) box.pbc_flags[k] = pbc3 != nullptr ? pbc3[k] : 0;
  const bool periodic = box.pbc_flags[0] == 1 && box.pbc_flags[1] == 1 && box.pbc_flags[2] == 1;
  if (!periodic) {
    plan.repeats = replication_for_cutoff(box, protocol.cutoff_max);
    plan.replicas = replicas_within_index_range(plan.repeats, atom_count);
    return plan;
  }
  require_lists_hold_density(atom_count, std::fabs(determinant3(box9)), protocol, structure_index);
  bool thin = false;
  for (int k = 0; k < 3; ++k) {
    thin = thin || !thick_enough_for_cutoff(lattice_thickness(box.inverse_row_major9, k), protocol.cutoff_max);
  }
  if (!thin) return plan;

  // A thin cell: judged and replicated on its reduced basis.
  const std::array<std::int64_t, 9> u = reduce_cell_basis(box9);
  SimulationBox reduced{};
  for (int j = 0; j < 3; ++j) {
    const std::array<double, 3> column = transformed_column(box9, u, j);
    for (int r = 0; r < 3; ++r) reduced.box_row_major9[3 * r + j] = column[static_cast<std::size_t>(r)];
  }
  reduced.pbc_flags[0] = reduced.pbc_flags[1] = reduced.pbc_flags[2] = 1;
  const bool identity = u == std::array<std::int64_t, 9>{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  const bool invertible = invert_box(reduced.box_row_major9, reduced.inverse_row_major9);
  require_lists_hold_images(invertible ? reduced : box, protocol, structure_index);
  if (!identity && invertible) {
    const std::array<int, 3> repeats = replication_for_cutoff(reduced, protocol.cutoff_max);
    const double product = static_cast<double>(repeats[0]) * repeats[1] * static_cast<double>(repeats[2]);
    if (product < written_replicas(box, protocol.cutoff_max)) {
      plan.reduced = true;
      std::copy(reduced.box_row_major9, reduced.box_row_major9 + 9, plan.box.begin());
      plan.unimodular = u;
      plan.repeats = repeats;
      plan.replicas = replicas_within_index_range(repeats, atom_count);
      return plan;
    }
  }
  plan.repeats = replication_for_cutoff(box, protocol.cutoff_max);
  plan.replicas = replicas_within_index_range(plan.repeats, atom_count);
  return plan;
}

std::vector<CellPlan> plan_cells(const QvlStructureBatch& batch, const ModelProtocol& protocol) {
  std::vector<CellPlan> plans;
  plans.reserve(static_cast<std::size_t>(batch.structure_count));
  std::int64_t total_atoms = 0;
  for (int s = 0; s < batch.structure_count; ++s) {
    plans.push_back(plan_cell(batch.boxes + 9 * static_cast<std::size_t>(s),
                              batch.pbc != nullptr ? batch.pbc + 3 * static_cast<std::size_t>(s) : nullptr,
                              batch.atom_counts[s], protocol, s));
    total_atoms += plans.back().replicas * batch.atom_counts[s];
    require(total_atoms <= INT_MAX, "replicated batch exceeds the atom index range");
  }
  return plans;
}

std::vector<int> replicated_chunks(const QvlStructureBatch& batch, const std::vector<CellPlan>& plans,
                                   std::uint64_t atom_budget) {
  std::vector<int> starts{0};
  std::uint64_t atoms = 0;
  for (int s = 0; s < batch.structure_count; ++s) {
    const std::uint64_t n = static_cast<std::uint64_t>(batch.atom_counts[s]) *
                            static_cast<std::uint64_t>(plans[static_cast<std::size_t>(s)].replicas);
    if (s > starts.back() && atoms + n > atom_budget) {
      starts.push_back(s);
      atoms = 0;
    }
    atoms += n;
  }
  starts.push_back(batch.structure_count);
  return starts;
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
  if (!batch_record_complete(batch)) return QVL_STATUS_INVALID_ARGUMENT;
  if (result.structure_energies == nullptr) return refuse_argument("QvlFindForceResult.structure_energies is null");
  if (result.forces == nullptr) return refuse_argument("QvlFindForceResult.forces is null");
  if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
  if (!structure_ranges_inside(batch)) return QVL_STATUS_INVALID_ARGUMENT;
  const ModelProtocol& protocol = model.protocol();
  if (const std::string reason = force_refusal_reason(protocol, true); !reason.empty()) return refuse_unsupported(reason);

  bool per_structure = path == DriverPath::per_structure;
  bool spin_transfer = false;
  if (protocol.spin_mode != 0) {
    if (batch.spins == nullptr) return QVL_STATUS_INVALID_ARGUMENT;
    spin_transfer = result.spin_transfer != nullptr;
    per_structure = true;
  } else {
    if (result.spin_transfer != nullptr) {
      return refuse_unsupported("QvlFindForceResult.spin_transfer is given; only spin models write spin transfer");
    }
    if (protocol.charge_mode != 0) per_structure = true;
  }

  try {
    // Refused before any structure is staged or any output written.
    check_batch_coordinates(batch, protocol.spin_mode != 0);
    if (per_structure) {
      const int status = per_structure_path(model, batch, result, spin_transfer);
      if (status != QVL_STATUS_OK) return status;
    } else {
      batched_path(model, batch, result);
    }
    require_finite_batch_outputs(batch, result, protocol.spin_mode != 0, protocol.charge_mode > 0,
                                 protocol.spin_mode == 0);
  } catch (const EvaluationCancelled&) {
    return QVL_STATUS_CANCELLED;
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
  if (!batch_record_complete(batch)) return QVL_STATUS_INVALID_ARGUMENT;
  if (result.descriptors == nullptr) return refuse_argument("QvlFindDescriptorResult.descriptors is null");
  if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
  const ModelProtocol& protocol = model.protocol();
  if (protocol.spin_mode != 0 && batch.spins == nullptr) return QVL_STATUS_INVALID_ARGUMENT;
  if (!descriptors_supported(protocol)) {
    const std::string reason = force_refusal_reason(protocol, true);
    return refuse_unsupported(reason.empty() ? "the CUDA engine does not compute descriptors of this model" : reason);
  }
  // A caller's arrays are never read outside the batch.
  if (!structure_ranges_inside(batch)) return QVL_STATUS_INVALID_ARGUMENT;

  const std::size_t dim = static_cast<std::size_t>(protocol.descriptor_dim);
  const std::vector<float>& q_scaler = model.host_parameters().q_scaler;
  try {
    check_batch_coordinates(batch, protocol.spin_mode != 0);
    require(q_scaler.size() >= dim, "model q_scaler is shorter than the descriptor");
    const std::vector<CellPlan> plans = plan_cells(batch, protocol);
    const std::uint64_t capacity = largest_replicated_structure(batch, plans);
    DeviceWorkspace& workspace = ensure_batch_workspace(model, capacity, 1, false);
    const CancellationPoint cancellation(model);
    for (int s = 0; s < batch.structure_count; ++s) {
      if (model.cancel_is_requested()) return QVL_STATUS_CANCELLED;
      OneStructureStorage storage;
      const QvlStructureBatch structure = one_structure_view(batch, s, storage);
      SimulationBox box{};
      if (!make_simulation_box(structure.boxes, structure.pbc, box)) return QVL_STATUS_UNSUPPORTED;
      // Thin cells are evaluated as their supercell; the original atoms are
      // its first atoms.
      const bool thin = plans[static_cast<std::size_t>(s)].replicas > 1;
      std::optional<ReplicatedBatch> replicated;
      if (thin) replicated.emplace(batch, plans, s, 1);
      const QvlStructureBatch& evaluated = thin ? replicated->batch() : structure;
      SimulationBox evaluated_box = box;
      if (thin) {
        evaluated_box = SimulationBox{};
        require(make_simulation_box(evaluated.boxes, evaluated.pbc, evaluated_box), "singular simulation box");
      }
      stage_batch_on_device(evaluated, protocol.num_types, workspace);
      try {
        build_internal_neighbors_on_device(protocol, evaluated.atom_count, evaluated_box, workspace, s);
      } catch (...) {
        rethrow_naming_original_atoms(0, batch.atom_counts);
      }
      cancellation.check();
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
    require_finite_descriptors(batch, result.descriptors, dim);
  } catch (const EvaluationCancelled&) {
    return QVL_STATUS_CANCELLED;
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
