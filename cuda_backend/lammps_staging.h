#pragma once

// LAMMPS staging: checks LAMMPS neighbour lists (host-resident or already on
// the GPU) and copies them, with the atoms' types, positions and spins, into
// an external workspace's device layouts; plus the host utility that builds
// the host-list layout in host vectors.

#include <cstdint>
#include <vector>

#include "core/export.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/model_protocol.h"
#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// Neighbour words carry LAMMPS flags in their two top bits; the atom index is
// the low 30 bits.
inline constexpr std::int32_t kLammpsNeighborMask = 0x3FFFFFFF;

// Stages LAMMPS host lists into an external workspace: atoms 0 .. n - 1 with
// n = max(nlocal, largest ilist entry + 1, largest masked neighbour + 1 over
// the active rows) get their model types, positions (and spins, direction x
// magnitude) in structure-of-arrays form; ilist becomes active_atom_indices;
// the masked neighbours of each active row that lie within a list's cutoff
// (radial: max(ZBL outer cutoff, radial cutoff); angular: angular cutoff;
// squared distances from the positions as given, self entries skipped) go,
// in row order, into the radial and the angular slot-major lists (slot j of
// atom i at j * atom_capacity + i); counts and lists of other atoms are
// zero. LAMMPS rows carry a skin beyond the cutoff, so only the neighbours
// within a list's cutoff count against its capacity. Waits for the device
// before returning.
//
// Every input check raises std::runtime_error before any device array is
// written: "negative nlocal", "negative inum", "missing ilist", "missing
// numneigh", "missing firstneigh", "missing types", "missing type_map",
// "missing positions", "spin model requires LAMMPS spins", "negative active
// atom index", "negative neighbor count", "missing LAMMPS neighbor row",
// "LAMMPS input exceeds workspace atom capacity", "LAMMPS input exceeds
// workspace active atom capacity", "missing LAMMPS position row", "negative
// LAMMPS atom type", "missing LAMMPS spin row", "unmapped LAMMPS atom type",
// "LAMMPS type map entry is outside the model type range", "active atom out
// of range", "neighbor count exceeds workspace capacity: LAMMPS atom I has
// more than C neighbors within the radial cutoff; ..." (with the list's
// origin and the remedy), "neighbor atom out of range". An ilist that names
// an atom twice is refused by refuse_repeated_lammps_active_atoms
// (std::invalid_argument) after the checks up to "missing LAMMPS neighbor
// row" and before the capacity checks. Also std::invalid_argument, before
// any device write: positions and spins (direction x magnitude) of the staged atoms that
// check_atom_position / check_atom_spin refuse, and an entry of an active row
// closer to its atom than coincident_distance (minimum_image.cuh; the cutoff
// test's arithmetic, in double precision) while it names another atom:
// "LAMMPS atoms A and B are closer than 1e-4 A ...", the pair of smallest
// (atom, neighbour) indices. CUDA
// failures raise "<step>: <CUDA error text>"; per-call device temporaries
// are freed on every exit.
void stage_lammps_external_neighbors_on_device(const QvlLammpsNeighborInput& input, const ModelProtocol& protocol,
                                               DeviceWorkspace& workspace);

// Refuses (std::invalid_argument) an ilist that names an atom more than
// once: its row would be evaluated once per entry. "LAMMPS ilist names atom
// I twice (entries J and K)", the first repeat in ilist order; negative
// entries are left to the other checks. Reads inum entries of ilist.
void refuse_repeated_lammps_active_atoms(const QvlLammpsNeighborInput& input);

// Host copy of the external-neighbour layout of one LAMMPS input (n atoms,
// lists with stride n).
struct QUORVEL_EXPORT HostExternalNeighborStaging {
  std::int32_t atom_count = 0;         // n
  std::int32_t active_atom_count = 0;  // inum
  std::vector<std::int32_t> types;                  // n, model types
  std::vector<double> positions_soa3;               // 3n, component k of atom i at k * n + i
  std::vector<std::int32_t> active_atom_indices;    // copy of ilist
  std::vector<std::int32_t> nn_radial;              // n
  std::vector<std::int32_t> nl_radial_slot_major;   // n * R, slot j of atom i at j * n + i
  std::vector<std::int32_t> nn_angular;             // n
  std::vector<std::int32_t> nl_angular_slot_major;  // n * A
};

// The same layout as stage_lammps_external_neighbors_on_device builds, in
// host vectors (no spins; lists filtered by the same cutoffs). Every failure is std::invalid_argument, with the
// messages of the device staging.
QUORVEL_EXPORT HostExternalNeighborStaging stage_lammps_external_neighbors(const QvlLammpsNeighborInput& input,
                                                                          const ModelProtocol& protocol);

// Stages LAMMPS device lists into an external workspace, all on the GPU:
// types mapped through type_map into the workspace (or the caller's types
// used in place without a map), positions used in place when they are
// structure-of-arrays with component stride = atom capacity (else copied),
// spins copied, and every active row filtered by distance (radial: max(ZBL
// outer cutoff, radial cutoff), angular: angular cutoff) into the radial and
// angular slot-major lists, first R (A) in-cutoff neighbours in slot order.
// `protocol` carries the call's (possibly lowered) neighbour capacities.
//
// Record checks raise std::invalid_argument, workspace checks
// std::runtime_error. An ilist longer than the workspace's active capacity
// is read back (waiting) and refused, std::invalid_argument "invalid device
// LAMMPS neighbor input:" with the report's ilist faults (" active atom
// index out of range", " atom I named more than once in ilist;"), in every
// call; without such faults "device LAMMPS input exceeds active atom
// capacity" (std::runtime_error). Faults inside the caller's arrays are collected only
// when `validate` is set: the flag word is then read back (waiting for the
// queued work) and any fault raises std::invalid_argument "invalid device
// LAMMPS neighbor input:" with the faults, the largest row sizes, the
// capacities and the cutoffs. Validation also reports positions that are
// not finite or beyond kMaxCoordinateMagnitude (of every row's atom and of
// every neighbour it names), spins that are not finite or beyond
// kMaxSpinMagnitude, a local atom that ilist names more than once (" atom I
// named more than once in ilist;", the smallest such atom, from the fault
// record's repeated-atom key), and an entry closer to its row's atom than
// coincident_distance that names another atom (" atoms A and B are closer
// than 1e-4 A ...", the pair of smallest (atom, neighbour) indices, from the
// fault record's pair key). Without validation nothing waits.
void stage_lammps_device_neighbors_on_device(const QvlLammpsDeviceNeighborInput& input, const ModelProtocol& protocol,
                                             DeviceWorkspace& workspace, bool validate);

}  // namespace quorvel::cuda_backend
