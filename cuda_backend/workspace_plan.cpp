/*
 * Builds the list of device arrays (name, scalar type, element count) that a workspace needs for
 * one model and its capacities, with every size worked out in 64-bit arithmetic that throws on
 * wrap. Each public plan maker checks its capacities, writes them into the plan and then has a
 * PlanBuilder append groups of arrays in a fixed order: common, spin, the optional spin-transfer
 * output, the neighbour-source group (internal or external), the model arrays and, for external
 * plans, the optional virial sink. The builder reads the capacities back from the plan it appends
 * to, so they must be set before the first group is added.
 */
#include "cuda_backend/workspace_plan.h"

#include <limits>
#include <stdexcept>

namespace quorvel::cuda_backend {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Every size overflow in this file ends here, so callers always see this one message.
[[noreturn]] void size_overflow() {
  throw std::runtime_error("workspace array size exceeds 64-bit range");
}

// Tests y > max / x instead of forming the product, so nothing wraps before the test; x = 0 skips
// it because the product is 0. For x = 3, y = max / 3 + 1 already throws.
std::uint64_t checked_mul(std::uint64_t x, std::uint64_t y) {
  if (x != 0 && y > u64_max / x) size_overflow();
  return x * y;
}

// max - x cannot underflow, so the test itself never wraps.
std::uint64_t checked_add(std::uint64_t x, std::uint64_t y) {
  if (y > u64_max - x) size_overflow();
  return x + y;
}

// Rounds up; d comes from callers as 256 or 1024. Example: ceil_div(1000, 256) = 3 + 1 = 4.
std::uint64_t ceil_div(std::uint64_t x, std::uint64_t d) { return x / d + (x % d != 0 ? 1 : 0); }

// A model size read from the protocol. The reader guarantees these are not
// negative; a hand-built protocol with a negative one would otherwise become
// a huge unsigned count.
std::uint64_t model_size(std::int32_t value) {
  if (value < 0) throw std::runtime_error("model sizes must be non-negative");
  return static_cast<std::uint64_t>(value);
}

// Appends arrays to one plan; every count is a multiple of the plan's atom
// capacity a or of its structure capacity b, or a small constant.
class PlanBuilder {
 public:
  explicit PlanBuilder(WorkspacePlan& plan) : plan_(plan) {}

  // a, s and b read the plan live, so they reflect whatever the plan maker stored before building.
  std::uint64_t a() const { return plan_.atom_capacity; }
  std::uint64_t s() const { return plan_.active_atom_capacity; }
  std::uint64_t b() const { return plan_.structure_capacity; }

  void add_int_array(const char* name, std::uint64_t count) { add(name, ScalarType::int32, count); }
  void add_float_array(const char* name, std::uint64_t count) { add(name, ScalarType::float32, count); }
  void add_double_array(const char* name, std::uint64_t count) { add(name, ScalarType::float64, count); }

  // Group H: what every plan holds.
  void add_common_arrays() {
    // Per-atom scalars take a entries, three-component arrays 3a and the nine-row virial 9a.
    add_int_array("types", a());
    add_double_array("positions_soa3", checked_mul(3, a()));
    add_double_array("potential", a());
    add_double_array("force_soa3", checked_mul(3, a()));
    add_double_array("virial_soa9", checked_mul(9, a()));
  }

  // Group S: spin inputs, magnetic forces and the spin caches (spin models).
  void add_spin_arrays(const ModelProtocol& protocol) {
    // Non-spin models get no spin arrays at all.
    if (protocol.spin_mode == 0) return;
    const std::int32_t c = protocol.spin_compress;
    const std::int32_t l = protocol.spin_l_max;
    // Widened to 64 bits so that spin_basis_size at the int32 limit cannot overflow the + 1.
    const std::int64_t basis_plus_one = static_cast<std::int64_t>(protocol.spin_basis_size) + 1;
    // The same shape test as spin_core_shape_supported; passing it also guarantees c is positive
    // before the casts below.
    if (!(c >= 1 && c <= 4 && c <= basis_plus_one && basis_plus_one <= 8 && l >= 0 && l <= 4)) {
      throw std::runtime_error(
          "CUDA spin workspace requires 1 <= spin_compress <= 4, spin_compress <= spin_basis_size + 1 <= 8, "
          "and spin_l_max <= 4");
    }
    // ca counts C channels per atom and ma the min(C, 2) chiral channels. With C = 3 and a = 1000,
    // ca = 3000, ma = 2000, and spin_density_rho0 holds 9000 floats.
    const std::uint64_t ca = checked_mul(static_cast<std::uint64_t>(c), a());
    const std::uint64_t ma = checked_mul(static_cast<std::uint64_t>(c < 2 ? c : 2), a());
    add_double_array("spins_soa3", checked_mul(3, a()));
    add_double_array("mforce_soa3", checked_mul(3, a()));
    add_float_array("spin_density_rho0", checked_mul(3, ca));
    add_float_array("spin_density_raw1", checked_mul(9, ca));
    // Three values per harmonic component per channel: 15, 21, 27 for orders 2, 3, 4, each present
    // only when L reaches that order.
    if (l >= 2) add_float_array("spin_density_angular2", checked_mul(15, ca));
    if (l >= 3) add_float_array("spin_density_angular3", checked_mul(21, ca));
    if (l >= 4) add_float_array("spin_density_angular4", checked_mul(27, ca));
    add_float_array("spin_density_geom", checked_mul(6, ca));
    add_float_array("spin_density_rho0_dot", checked_mul(3, ca));
    add_float_array("spin_density_raw1_dot", checked_mul(9, ca));
    // Any non-zero spin_chiral adds the four chiral caches.
    if (protocol.spin_chiral != 0) {
      add_float_array("spin_chiral_polar", checked_mul(3, ca));
      add_float_array("spin_chiral_octupoles_raw", checked_mul(7, ca));
      add_float_array("spin_chiral_hexadecapoles_raw", checked_mul(9, ma));
      add_float_array("spin_chiral_chirals", ma);
    }
  }

  // Group T: the spin-transfer output, on request.
  void add_spin_transfer_array(const ModelProtocol& protocol) {
    // Thrown whenever spin-transfer output is asked of a non-spin model.
    if (protocol.spin_mode == 0) throw std::runtime_error("spin-transfer output requires a spin model");
    add_float_array("spin_transfer_soa9", checked_mul(9, a()));
  }

  // Group I: per-structure data, packed outputs, internal neighbour lists and
  // cell-list scratch.
  void add_internal_arrays(const ModelProtocol& protocol) {
    // r and an are neighbour slots per atom; the lists are slot-major, so each needs r * a (or an
    // * a) entries.
    const std::uint64_t r = model_size(protocol.radial_neighbor_capacity);
    const std::uint64_t an = model_size(protocol.angular_neighbor_capacity);
    add_int_array("atom_to_structure", a());
    add_int_array("structure_atom_counts", b());
    add_int_array("structure_atom_offsets", b());
    add_double_array("boxes_row_major9", checked_mul(9, b()));
    add_double_array("box_inverse_row_major9", checked_mul(9, b()));
    add_int_array("pbc_flags3", checked_mul(3, b()));
    add_double_array("output_forces_aos3", checked_mul(3, a()));
    if (protocol.spin_mode != 0) add_double_array("output_mforces_aos3", checked_mul(3, a()));
    add_double_array("output_virials_per_atom_row_major9", checked_mul(9, a()));
    add_double_array("structure_energy", b());
    add_double_array("structure_virial_row_major9", checked_mul(9, b()));
    add_int_array("nn_radial", a());
    add_int_array("nl_radial_slot_major", checked_mul(r, a()));
    add_int_array("nn_angular", a());
    add_int_array("nl_angular_slot_major", checked_mul(an, a()));
    add_int_array("cell_counts", a());
    // One more entry than atoms, holding the end of the last range; structure_cell_offsets below
    // likewise takes b + 1.
    add_int_array("cell_offsets", checked_add(a(), 1));
    add_int_array("cell_fill", a());
    add_int_array("cell_atoms", a());
    add_int_array("atom_cell", a());
    add_int_array("cell_dims", 4);
    add_int_array("neighbor_overflow", neighbor_fault_words);
    add_int_array("structure_cell_offsets", checked_add(b(), 1));
    add_int_array("structure_cell_dims4", checked_mul(4, b()));
  }

  // Group E: LAMMPS active atoms, staged neighbour lists and partial sums.
  void add_external_arrays(const ModelProtocol& protocol) {
    const std::uint64_t r = model_size(protocol.radial_neighbor_capacity);
    const std::uint64_t an = model_size(protocol.angular_neighbor_capacity);
    add_int_array("active_atom_indices", s());
    add_int_array("nn_radial", a());
    add_int_array("nl_radial_slot_major", checked_mul(r, a()));
    add_int_array("nn_angular", a());
    add_int_array("nl_angular_slot_major", checked_mul(an, a()));
    add_int_array("neighbor_overflow", neighbor_fault_words);
    // Seven doubles per block of 256 atoms: a = 1000 gives 4 blocks and 28 entries.
    add_double_array("lammps_partial_sums", checked_mul(7, ceil_div(a(), 256)));
  }

  // Group M: descriptors, network derivatives, charge arrays, the type
  // schedule and the angular caches, as the model needs them.
  void add_model_arrays(const ModelProtocol& protocol) {
    const std::uint64_t d = model_size(protocol.descriptor_dim);
    const std::uint64_t da = checked_mul(d, a());
    // fp and descriptors each hold descriptor_dim rows of a atoms.
    add_float_array("fp", da);
    // Charge arrays are added only for a positive charge_mode.
    if (protocol.charge_mode > 0) {
      add_double_array("charge", a());
      add_double_array("bec_soa9", checked_mul(9, a()));
      add_float_array("d_real", a());
      add_float_array("charge_derivative", da);
    }
    add_float_array("descriptors", da);
    // A single-type model needs no type schedule. The count array holds one entry per 1024 atoms,
    // rounded up: a = 2048 gives 2.
    if (protocol.num_types > 1) {
      add_int_array("type_scheduled_atoms", a());
      add_int_array("type_schedule_active_type_counts", ceil_div(a(), 1024));
    }
    // Angular caches exist only when the model has body channels; sum_fxyz holds (n_max_angular +
    // 1) * abc_count values per atom.
    if (protocol.body_channels.channel_count() > 0) {
      const std::uint64_t n_plus_one = checked_add(model_size(protocol.n_max_angular), 1);
      const std::uint64_t k = model_size(protocol.body_channels.abc_count());
      const std::uint64_t aa = checked_mul(model_size(protocol.angular_neighbor_capacity), a());
      add_float_array("sum_fxyz", checked_mul(checked_mul(n_plus_one, k), a()));
      add_float_array("r12_angular", aa);
      add_float_array("f12x", aa);
      add_float_array("f12y", aa);
      add_float_array("f12z", aa);
    }
  }

  // Group P: the single-precision per-atom virial sink of LAMMPS device lists.
  void add_virial_sink_array() { add_float_array("per_atom_virial_float_soa9", checked_mul(9, a())); }

 private:
  void add(const char* name, ScalarType type, std::uint64_t count) {
    DeviceArrayPlan array;
    array.name = name;
    array.scalar_type = type;
    array.count = count;
    // The byte count is discarded; the call only makes a wrapping size throw before the array is
    // appended, so a refused array never enters the plan.
    array.bytes();  // refuses a count whose byte size wraps
    plan_.arrays.push_back(std::move(array));
  }

  WorkspacePlan& plan_;
};

}  // namespace

std::uint64_t scalar_type_size(ScalarType type) {
  switch (type) {
    case ScalarType::int32:
    case ScalarType::float32:
      return 4;
    case ScalarType::float64:
      return 8;
  }
  // Reached only for a value outside the three enumerators.
  throw std::runtime_error("unknown scalar type");
}

std::uint64_t DeviceArrayPlan::bytes() const { return checked_mul(count, scalar_type_size(scalar_type)); }

// Each addition is checked, so many arrays whose sizes fit one by one still throw when their sum
// wraps.
std::uint64_t WorkspacePlan::total_bytes() const {
  std::uint64_t total = 0;
  for (const DeviceArrayPlan& array : arrays) total = checked_add(total, array.bytes());
  return total;
}

// Linear search returning the first array with an equal name, or nullptr when none matches.
const DeviceArrayPlan* WorkspacePlan::find_array(const std::string& name) const {
  for (const DeviceArrayPlan& array : arrays) {
    if (array.name == name) return &array;
  }
  return nullptr;
}

WorkspacePlan make_internal_neighbor_workspace_plan(const ModelProtocol& protocol, std::uint64_t atom_capacity,
                                                    std::uint64_t structure_capacity, bool spin_transfer) {
  if (atom_capacity == 0) throw std::runtime_error("atom_capacity must be positive");
  if (structure_capacity == 0) throw std::runtime_error("structure_capacity must be positive");
  WorkspacePlan plan;
  plan.neighbor_source = NeighborSource::internal;
  plan.atom_capacity = atom_capacity;
  // Internal plans have every atom active.
  plan.active_atom_capacity = atom_capacity;
  plan.structure_capacity = structure_capacity;
  PlanBuilder builder(plan);
  builder.add_common_arrays();
  builder.add_spin_arrays(protocol);
  if (spin_transfer) builder.add_spin_transfer_array(protocol);
  builder.add_internal_arrays(protocol);
  builder.add_model_arrays(protocol);
  return plan;
}

WorkspacePlan make_external_neighbor_workspace_plan(const ModelProtocol& protocol, std::uint64_t atom_capacity,
                                                    std::uint64_t active_atom_capacity, bool per_atom_virial_sink,
                                                    bool spin_transfer) {
  if (atom_capacity == 0) throw std::runtime_error("atom_capacity must be positive");
  // Zero active atoms, or more active atoms than atoms, is refused.
  if (active_atom_capacity == 0 || active_atom_capacity > atom_capacity) {
    throw std::runtime_error("active_atom_capacity must be in 1..atom_capacity");
  }
  WorkspacePlan plan;
  plan.neighbor_source = NeighborSource::external;
  plan.atom_capacity = atom_capacity;
  plan.active_atom_capacity = active_atom_capacity;
  // External plans carry no structures, and none of their groups use b.
  plan.structure_capacity = 0;
  PlanBuilder builder(plan);
  builder.add_common_arrays();
  builder.add_spin_arrays(protocol);
  if (spin_transfer) builder.add_spin_transfer_array(protocol);
  builder.add_external_arrays(protocol);
  builder.add_model_arrays(protocol);
  // The single-precision sink exists only on external plans and only on request.
  if (per_atom_virial_sink) builder.add_virial_sink_array();
  return plan;
}

}  // namespace quorvel::cuda_backend
