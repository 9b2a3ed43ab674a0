#pragma once

// Workspace plans: the named device arrays (name, element kind, element
// count) that one evaluation path needs, worked out for a model and given
// capacities before anything is allocated. Host code only; no GPU call.
//
// An array's name is at once its plan key, the name of its allocation and the
// name of the DeviceWorkspaceView slot through which every stage reaches it.
//
// Layouts implied by the counts (a = atom capacity):
// - `_soa3` / `_soa9` arrays, `fp`, `descriptors` and `charge_derivative` are
//   structure-of-arrays: component k of atom i at k * a + i;
// - neighbour lists are slot-major: slot j of atom i at j * a + i, with the
//   number of used slots in `nn_radial` / `nn_angular`;
// - `_aos3` and `_row_major9` arrays hold 3 or 9 consecutive values per atom
//   or structure.

#include <cstdint>
#include <string>
#include <vector>

#include "cuda_backend/model_protocol.h"

namespace quorvel::cuda_backend {

// Element kind of a planned array.
enum class ScalarType : std::int32_t {
  int32 = 0,    // 4 bytes
  float32 = 1,  // 4 bytes
  float64 = 2,  // 8 bytes
};

// Bytes of one element; an unknown kind raises "unknown scalar type".
std::uint64_t scalar_type_size(ScalarType type);

// One planned array. A count of 0 is allowed; such an array gets no memory.
struct DeviceArrayPlan {
  std::string name;
  ScalarType scalar_type = ScalarType::int32;
  std::uint64_t count = 0;

  // count x element size; "unknown scalar type" for a kind other than 0, 1, 2
  // and "workspace array size exceeds 64-bit range" when the product wraps.
  std::uint64_t bytes() const;
};

// Where a workspace's neighbour lists come from.
enum class NeighborSource : std::int32_t {
  internal = 0,  // built on the GPU by the cell-list builder
  external = 1,  // staged from LAMMPS neighbour lists
};

struct WorkspacePlan {
  NeighborSource neighbor_source = NeighborSource::internal;
  std::uint64_t atom_capacity = 0;         // atoms per SoA component; neighbour slot stride
  std::uint64_t active_atom_capacity = 0;  // atoms whose forces are evaluated (LAMMPS inum)
  std::uint64_t structure_capacity = 0;    // structures of a batch; 0 in external plans
  std::vector<DeviceArrayPlan> arrays;     // plan order; names unique

  // Sum of bytes() over the arrays; "workspace array size exceeds 64-bit
  // range" if the sum wraps.
  std::uint64_t total_bytes() const;
  // The first array named exactly `name`, or null.
  const DeviceArrayPlan* find_array(const std::string& name) const;
};

// Words of the int32 array "neighbor_overflow", the fault record of the
// neighbour stages (layout in neighbor_faults.cuh).
constexpr std::uint64_t neighbor_fault_words = 8;

// Plan for batches of periodic structures whose neighbour lists are built on
// the GPU. Runtime errors, in this order: "atom_capacity must be positive",
// "structure_capacity must be positive", the spin-shape message of spin
// models, "spin-transfer output requires a spin model".
WorkspacePlan make_internal_neighbor_workspace_plan(const ModelProtocol& protocol, std::uint64_t atom_capacity,
                                                    std::uint64_t structure_capacity, bool spin_transfer);

// Plan for LAMMPS neighbour lists (host or device rows). Runtime errors, in
// this order: "atom_capacity must be positive", "active_atom_capacity must be
// in 1..atom_capacity", the spin-shape message, "spin-transfer output
// requires a spin model".
WorkspacePlan make_external_neighbor_workspace_plan(const ModelProtocol& protocol, std::uint64_t atom_capacity,
                                                    std::uint64_t active_atom_capacity, bool per_atom_virial_sink,
                                                    bool spin_transfer);

}  // namespace quorvel::cuda_backend
