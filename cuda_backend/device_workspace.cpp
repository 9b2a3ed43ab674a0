/*
 * Allocates the device arrays of a WorkspacePlan, keeps one record per planned array and wires
 * each allocation into its named pointer slot of DeviceWorkspaceView. The wiring goes through a
 * macro-built table of setter and getter pairs. Construction, the slot-name queries and
 * reset_runtime_overrides all find slots by a linear name match over that table. Each array is
 * first tried as stream-ordered memory on the default stream, falling back to cudaMalloc, and its
 * record notes which allocator made it so that release() frees it with the matching call.
 * release() also cleans up after a constructor that failed partway, and move assignment hands over
 * records, view and totals, leaving the source empty.
 */
#include "cuda_backend/device_workspace.h"

#include <cstddef>
#include <utility>

#include "cuda_backend/cuda_check.h"

namespace quorvel::cuda_backend {
namespace {

// One slot of the view: its name, how to set it and how to read it.
struct ViewSlot {
  // Filled from #member, so a plan array reaches a slot only when its name is spelled exactly like
  // the view member.
  const char* name;
  void (*set)(DeviceWorkspaceView&, void*);
  const void* (*get)(const DeviceWorkspaceView&);
};

// The lambdas capture nothing, so they convert to ViewSlot's plain function pointers; the
// static_cast gives the untyped pointer the member's own element type.
#define QVL_VIEW_SLOT(member)                                                                             \
  ViewSlot {                                                                                              \
    #member, [](DeviceWorkspaceView& v, void* p) { v.member = static_cast<decltype(v.member)>(p); },     \
        [](const DeviceWorkspaceView& v) -> const void* { return v.member; }                              \
  }

// Every slot, in view order.
const ViewSlot view_slots[] = {
    QVL_VIEW_SLOT(types),
    QVL_VIEW_SLOT(positions_soa3),
    QVL_VIEW_SLOT(spins_soa3),
    QVL_VIEW_SLOT(potential),
    QVL_VIEW_SLOT(force_soa3),
    QVL_VIEW_SLOT(mforce_soa3),
    QVL_VIEW_SLOT(virial_soa9),
    QVL_VIEW_SLOT(spin_transfer_soa9),
    QVL_VIEW_SLOT(charge),
    QVL_VIEW_SLOT(bec_soa9),
    QVL_VIEW_SLOT(d_real),
    QVL_VIEW_SLOT(lammps_partial_sums),
    QVL_VIEW_SLOT(atom_to_structure),
    QVL_VIEW_SLOT(structure_atom_counts),
    QVL_VIEW_SLOT(structure_atom_offsets),
    QVL_VIEW_SLOT(boxes_row_major9),
    QVL_VIEW_SLOT(box_inverse_row_major9),
    QVL_VIEW_SLOT(pbc_flags3),
    QVL_VIEW_SLOT(output_forces_aos3),
    QVL_VIEW_SLOT(output_mforces_aos3),
    QVL_VIEW_SLOT(output_virials_per_atom_row_major9),
    QVL_VIEW_SLOT(structure_energy),
    QVL_VIEW_SLOT(structure_virial_row_major9),
    QVL_VIEW_SLOT(active_atom_indices),
    QVL_VIEW_SLOT(type_scheduled_atoms),
    QVL_VIEW_SLOT(type_schedule_active_type_counts),
    QVL_VIEW_SLOT(nn_radial),
    QVL_VIEW_SLOT(nl_radial_slot_major),
    QVL_VIEW_SLOT(nn_angular),
    QVL_VIEW_SLOT(nl_angular_slot_major),
    QVL_VIEW_SLOT(cell_counts),
    QVL_VIEW_SLOT(cell_offsets),
    QVL_VIEW_SLOT(cell_fill),
    QVL_VIEW_SLOT(cell_atoms),
    QVL_VIEW_SLOT(atom_cell),
    QVL_VIEW_SLOT(cell_dims),
    QVL_VIEW_SLOT(structure_cell_offsets),
    QVL_VIEW_SLOT(structure_cell_dims4),
    QVL_VIEW_SLOT(neighbor_overflow),
    QVL_VIEW_SLOT(fp),
    QVL_VIEW_SLOT(charge_derivative),
    QVL_VIEW_SLOT(descriptors),
    QVL_VIEW_SLOT(sum_fxyz),
    QVL_VIEW_SLOT(r12_angular),
    QVL_VIEW_SLOT(f12x),
    QVL_VIEW_SLOT(f12y),
    QVL_VIEW_SLOT(f12z),
    QVL_VIEW_SLOT(per_atom_virial_float_soa9),
    QVL_VIEW_SLOT(spin_density_rho0),
    QVL_VIEW_SLOT(spin_density_raw1),
    QVL_VIEW_SLOT(spin_density_angular2),
    QVL_VIEW_SLOT(spin_density_angular3),
    QVL_VIEW_SLOT(spin_density_angular4),
    QVL_VIEW_SLOT(spin_density_geom),
    QVL_VIEW_SLOT(spin_density_rho0_dot),
    QVL_VIEW_SLOT(spin_density_raw1_dot),
    QVL_VIEW_SLOT(spin_chiral_polar),
    QVL_VIEW_SLOT(spin_chiral_octupoles_raw),
    QVL_VIEW_SLOT(spin_chiral_hexadecapoles_raw),
    QVL_VIEW_SLOT(spin_chiral_chirals),
};

#undef QVL_VIEW_SLOT

// Together with the size check in the header, this stops compilation when the view gains or loses
// a pointer without the table and the slot count following.
static_assert(sizeof(view_slots) / sizeof(view_slots[0]) == workspace_view_slot_count,
              "one slot entry per view pointer");

// Returns the first entry whose name matches, or null for a name with no slot.
const ViewSlot* find_view_slot(const std::string& name) {
  for (const ViewSlot& slot : view_slots) {
    if (name == slot.name) return &slot;
  }
  return nullptr;
}

// Sets the slot named exactly `name`; a name without a slot changes nothing.
void set_view_pointer(DeviceWorkspaceView& view, const std::string& name, void* pointer) {
  if (const ViewSlot* slot = find_view_slot(name)) slot->set(view, pointer);
}

// Stream-ordered allocation on the default stream, else ordinary allocation.
// Returns whether the memory is stream-ordered.
bool allocate_array(const std::string& name, std::uint64_t bytes, void** data) {
  const cudaStream_t default_stream = 0;
  if (cudaMallocAsync(data, static_cast<std::size_t>(bytes), default_stream) == cudaSuccess) return true;
  *data = nullptr;
  // Not an error by itself: clear it and use the ordinary allocator.
  (void)cudaGetLastError();
  // If the ordinary allocation also fails, check_cuda raises with the array name as its step text,
  // which gives the "<array name>: <CUDA error text>" message.
  check_cuda(cudaMalloc(data, static_cast<std::size_t>(bytes)), name.c_str());
  return false;
}

}  // namespace

const std::vector<std::string>& workspace_view_slot_names() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const ViewSlot& slot : view_slots) list.emplace_back(slot.name);
    return list;
  }();
  return names;
}

const void* workspace_view_slot(const DeviceWorkspaceView& view, const std::string& name) {
  const ViewSlot* slot = find_view_slot(name);
  // An unknown name and a known but empty slot both give null.
  return slot != nullptr ? slot->get(view) : nullptr;
}

std::uint32_t encode_neighbor_source(NeighborSource source) {
  // Every source other than external encodes as 0.
  return source == NeighborSource::external ? 1u : 0u;
}

DeviceWorkspace::DeviceWorkspace(const WorkspacePlan& plan) {
  try {
    view_.neighbor_source = encode_neighbor_source(plan.neighbor_source);
    view_.atom_capacity = plan.atom_capacity;
    view_.active_atom_capacity = plan.active_atom_capacity;
    view_.structure_capacity = plan.structure_capacity;
    // Counts every planned array, zero-byte ones included, while total_bytes_ adds only allocated
    // bytes: a plan of three arrays with one empty one gives 3 here.
    allocation_count_ = plan.arrays.size();
    allocations_.reserve(plan.arrays.size());
    for (const DeviceArrayPlan& array : plan.arrays) {
      const std::uint64_t bytes = array.bytes();
      Allocation record;
      record.name = array.name;
      record.scalar_type = array.scalar_type;
      record.count = array.count;
      if (bytes > 0) {
        // The record joins the list before the allocation that may fail, so
        // release() frees everything made so far.
        allocations_.push_back(record);
        Allocation& made = allocations_.back();
        made.async_allocated = allocate_array(made.name, bytes, &made.data);
        total_bytes_ += bytes;
        // When two planned arrays share a name, the view keeps the later pointer; both records are
        // still freed.
        set_view_pointer(view_, made.name, made.data);
      } else {
        // A zero-byte array keeps its record but gets no memory, and its slot is set to null.
        set_view_pointer(view_, record.name, nullptr);
        allocations_.push_back(std::move(record));
      }
    }
  } catch (...) {
    // Frees what was made so far and zeroes the view and totals before the exception leaves.
    release();
    throw;
  }
}

DeviceWorkspace::~DeviceWorkspace() { release(); }

// Starting from the private default constructor leaves *this empty, so the release() inside the
// move assignment has nothing to free.
DeviceWorkspace::DeviceWorkspace(DeviceWorkspace&& other) noexcept : DeviceWorkspace() {
  *this = std::move(other);
}

DeviceWorkspace& DeviceWorkspace::operator=(DeviceWorkspace&& other) noexcept {
  if (this == &other) return *this;
  release();
  allocations_ = std::move(other.allocations_);
  view_ = other.view_;
  total_bytes_ = other.total_bytes_;
  allocation_count_ = other.allocation_count_;
  // Emptying the source's records is what keeps its destructor from freeing arrays this object now
  // owns.
  other.allocations_.clear();
  other.view_ = DeviceWorkspaceView{};
  other.total_bytes_ = 0;
  other.allocation_count_ = 0;
  return *this;
}

void DeviceWorkspace::release() noexcept {
  const cudaStream_t default_stream = 0;
  bool free_failed = false;
  for (Allocation& allocation : allocations_) {
    if (allocation.data == nullptr) continue;
    // cudaFreeAsync queues the free on the default stream, after the work already queued there.
    const cudaError_t status = allocation.async_allocated ? cudaFreeAsync(allocation.data, default_stream)
                                                          : cudaFree(allocation.data);
    free_failed = free_failed || status != cudaSuccess;
    allocation.data = nullptr;
  }
  // A failed free is ignored; its pending error must not surface later as
  // the failure of an unrelated launch.
  if (free_failed) (void)cudaGetLastError();
  allocations_.clear();
  view_ = DeviceWorkspaceView{};
  total_bytes_ = 0;
  allocation_count_ = 0;
}

const DeviceWorkspace::Allocation* DeviceWorkspace::find_allocation(const std::string& name) const {
  for (const Allocation& allocation : allocations_) {
    if (allocation.name == name) return &allocation;
  }
  return nullptr;
}

// Only the view changes; release() frees records alone, so the caller's array is never freed here.
void DeviceWorkspace::override_types(std::int32_t* types) { view_.types = types; }

void DeviceWorkspace::override_positions_soa3(double* positions_soa3) { view_.positions_soa3 = positions_soa3; }

void DeviceWorkspace::reset_runtime_overrides() {
  // Restores the slot from the record, so a zero-byte record sets the slot back to null.
  if (const Allocation* own = find_allocation("types")) set_view_pointer(view_, own->name, own->data);
  if (const Allocation* own = find_allocation("positions_soa3")) set_view_pointer(view_, own->name, own->data);
}

}  // namespace quorvel::cuda_backend
