#pragma once

// DeviceWorkspace: the device memory of one WorkspacePlan, one allocation per
// planned array, and DeviceWorkspaceView, a plain record with one fixed,
// named pointer slot per array that every stage reads. Host code only; the
// view itself is a plain record that may also be passed into kernels.
//
// Arrays are allocated stream-ordered on the default stream and fall back to
// ordinary allocation when that fails; each is freed by the allocator that
// made it. Memory is not initialised: every stage clears or fills what it
// reads.

#include <cstdint>
#include <string>
#include <vector>

#include "cuda_backend/workspace_plan.h"

namespace quorvel::cuda_backend {

// Pointers and capacities of one workspace. A slot whose array the plan did
// not list, or listed with 0 elements, is null; stages test the slots they
// need. Owns nothing.
struct DeviceWorkspaceView {
  std::uint32_t neighbor_source = 0;  // 1: external (LAMMPS) lists, 0: internal
  std::uint64_t atom_capacity = 0;
  std::uint64_t active_atom_capacity = 0;
  std::uint64_t structure_capacity = 0;

  std::int32_t* types = nullptr;
  double* positions_soa3 = nullptr;
  double* spins_soa3 = nullptr;
  double* potential = nullptr;
  double* force_soa3 = nullptr;
  double* mforce_soa3 = nullptr;
  double* virial_soa9 = nullptr;
  float* spin_transfer_soa9 = nullptr;
  double* charge = nullptr;
  double* bec_soa9 = nullptr;
  float* d_real = nullptr;
  double* lammps_partial_sums = nullptr;
  std::int32_t* atom_to_structure = nullptr;
  std::int32_t* structure_atom_counts = nullptr;
  std::int32_t* structure_atom_offsets = nullptr;
  double* boxes_row_major9 = nullptr;
  double* box_inverse_row_major9 = nullptr;
  std::int32_t* pbc_flags3 = nullptr;
  double* output_forces_aos3 = nullptr;
  double* output_mforces_aos3 = nullptr;
  double* output_virials_per_atom_row_major9 = nullptr;
  double* structure_energy = nullptr;
  double* structure_virial_row_major9 = nullptr;
  std::int32_t* active_atom_indices = nullptr;
  std::int32_t* type_scheduled_atoms = nullptr;
  std::int32_t* type_schedule_active_type_counts = nullptr;
  std::int32_t* nn_radial = nullptr;
  std::int32_t* nl_radial_slot_major = nullptr;
  std::int32_t* nn_angular = nullptr;
  std::int32_t* nl_angular_slot_major = nullptr;
  std::int32_t* cell_counts = nullptr;
  std::int32_t* cell_offsets = nullptr;
  std::int32_t* cell_fill = nullptr;
  std::int32_t* cell_atoms = nullptr;
  std::int32_t* atom_cell = nullptr;
  std::int32_t* cell_dims = nullptr;
  std::int32_t* structure_cell_offsets = nullptr;
  std::int32_t* structure_cell_dims4 = nullptr;
  std::int32_t* neighbor_overflow = nullptr;
  float* fp = nullptr;
  float* charge_derivative = nullptr;
  float* descriptors = nullptr;
  float* sum_fxyz = nullptr;
  float* r12_angular = nullptr;
  float* f12x = nullptr;
  float* f12y = nullptr;
  float* f12z = nullptr;
  float* per_atom_virial_float_soa9 = nullptr;
  float* spin_density_rho0 = nullptr;
  float* spin_density_raw1 = nullptr;
  float* spin_density_angular2 = nullptr;
  float* spin_density_angular3 = nullptr;
  float* spin_density_angular4 = nullptr;
  float* spin_density_geom = nullptr;
  float* spin_density_rho0_dot = nullptr;
  float* spin_density_raw1_dot = nullptr;
  float* spin_chiral_polar = nullptr;
  float* spin_chiral_octupoles_raw = nullptr;
  float* spin_chiral_hexadecapoles_raw = nullptr;
  float* spin_chiral_chirals = nullptr;
};

// Number of pointer slots of DeviceWorkspaceView: exactly the distinct array
// names the two plan builders can produce.
inline constexpr int workspace_view_slot_count = 60;

static_assert(sizeof(DeviceWorkspaceView) == 4 * sizeof(std::uint64_t) + workspace_view_slot_count * sizeof(void*),
              "DeviceWorkspaceView: four header words and one pointer per slot");

// The slot names in view order.
const std::vector<std::string>& workspace_view_slot_names();

// The pointer in the slot named `name`, or null when no slot has that name.
const void* workspace_view_slot(const DeviceWorkspaceView& view, const std::string& name);

// 1 for external neighbour lists, 0 otherwise.
std::uint32_t encode_neighbor_source(NeighborSource source);

struct DeviceWorkspaceSummary {
  std::uint64_t total_bytes = 0;       // bytes actually allocated
  std::uint64_t allocation_count = 0;  // arrays in the plan, zero-byte ones included
};

class DeviceWorkspace {
 public:
  // One record per planned array, in plan order.
  struct Allocation {
    std::string name;
    ScalarType scalar_type = ScalarType::int32;
    std::uint64_t count = 0;
    void* data = nullptr;          // null for a zero-byte array
    bool async_allocated = false;  // made by cudaMallocAsync (else cudaMalloc, or none)
  };

  // Allocates every planned array on the current device. A failed
  // allocation raises std::runtime_error "<array name>: <CUDA error text>"
  // after the arrays allocated before it have been freed.
  explicit DeviceWorkspace(const WorkspacePlan& plan);
  ~DeviceWorkspace();

  DeviceWorkspace(DeviceWorkspace&& other) noexcept;
  DeviceWorkspace& operator=(DeviceWorkspace&& other) noexcept;
  DeviceWorkspace(const DeviceWorkspace&) = delete;
  DeviceWorkspace& operator=(const DeviceWorkspace&) = delete;

  // Frees every array with the allocator that made it (results not checked)
  // and leaves the workspace empty: no records, a zero view, zero totals.
  // Harmless when called again.
  void release() noexcept;

  DeviceWorkspaceView view() const { return view_; }
  DeviceWorkspaceSummary summary() const { return {total_bytes_, allocation_count_}; }
  const std::vector<Allocation>& allocations() const { return allocations_; }
  // The first record named exactly `name`, or null.
  const Allocation* find_allocation(const std::string& name) const;

  // Let the `types` / `positions_soa3` slots show a caller's array (LAMMPS
  // device lists). The caller keeps ownership; the workspace never frees it.
  void override_types(std::int32_t* types);
  void override_positions_soa3(double* positions_soa3);
  // Points both slots back at the workspace's own arrays (a slot without a
  // record of that name is left as it is).
  void reset_runtime_overrides();

 private:
  DeviceWorkspace() = default;

  std::vector<Allocation> allocations_;
  DeviceWorkspaceView view_{};
  std::uint64_t total_bytes_ = 0;
  std::uint64_t allocation_count_ = 0;
};

}  // namespace quorvel::cuda_backend
