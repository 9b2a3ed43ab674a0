#pragma once

// Staging: checks caller input and copies it into a workspace's device
// layouts (types, structure-of-arrays positions and spins, per-structure
// counts, offsets, boxes, box inverses and periodicity flags), plus host-side
// utilities that build the same layouts in host vectors.

#include <cstdint>
#include <vector>

#include "core/export.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/model_protocol.h"
#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// ---------------------------------------------------------------------------
// Structure batches

// Checks `batch` against the workspace and the model's type count and stages
// it: types, structure counts and offsets, boxes, their inverses (computed on
// the host), periodicity flags (zeros when the batch has none), positions and
// (spin workspaces) spins transposed to structure-of-arrays with stride =
// atom capacity, and the structure index of every atom. Entries beyond the
// batch's atoms and structures are left alone. Returns once the device has
// finished.
//
// Every check raises before any device array is written: std::runtime_error
// for malformed batches and workspaces (including "singular simulation box"
// for a box whose determinant has magnitude at most 1e-12 or whose
// determinant or inverse is not finite), std::invalid_argument for "model
// must contain atom types", "atom type index is outside the model type
// range" and the coordinate checks of check_batch_coordinates (spins when
// the workspace has spins). CUDA failures raise "<step>: <CUDA error text>".
void stage_batch_on_device(const QvlStructureBatch& batch, int num_types, DeviceWorkspace& workspace);

// Largest coordinate magnitude (A) accepted from any caller. Positions are
// doubles, and their rounding grows with their magnitude: up to 1e9 A it is
// at most 6e-8 A, below the single-precision rounding of a pair distance of
// a few A that the kernels work with, so no accepted coordinate loses what
// the kernels keep. Larger coordinates lose the digits that distances are
// made of (around 1e17 A nothing is left of them), and no atomistic system
// comes near 1e9 A (0.1 m).
inline constexpr double kMaxCoordinateMagnitude = 1e9;

// Largest spin magnitude |s| accepted from any caller. The spin kernels work
// in single precision (largest finite value 3.4e38), and the highest power of
// |s| they form is the fourth: the on-site row |s|^4, the pair terms
// (s_i . s_j)^2, rho . rho_dot and M : M_dot, and the distance derivatives of
// these in the forces and virials. At |s| = 1e6 such a term is 1e24, which
// leaves a factor of 3e14 for the sums over neighbours, the channel weights,
// the descriptor scaler and the network weights; at 1e10 (1e40) it
// overflows and the energy comes back as NaN.
inline constexpr double kMaxSpinMagnitude = 1e6;

// Refuses, with std::invalid_argument, input that cannot give a sound
// result: an atom position that is not finite ("atom position is not
// finite") or beyond kMaxCoordinateMagnitude ("atom position exceeds 1e9 A
// in magnitude"), a spin component that is not finite ("atom spin is not
// finite") or a spin beyond kMaxSpinMagnitude ("atom spin exceeds 1e6 in
// magnitude"), spins checked only when `check_spins`, a box entry that is not finite
// ("simulation box entry is not finite"). Reads the batch's positions (and
// spins) of all atom_count atoms and the boxes of all structure_count
// structures; the record's arrays must be present. Writes nothing.
// The inverse of a row-major 3x3 box by cofactors into `inverse`, the one
// inversion of every path; false, leaving `inverse` untouched, when
// |det| <= 1e-12 or when the determinant or an entry of the inverse is not
// finite.
bool invert_box(const double* b, double* inverse);

void check_batch_coordinates(const QvlStructureBatch& batch, bool check_spins);
void check_atom_position(const double* xyz);
void check_atom_spin(const double* xyz);

// True when every structure's box has finite, positive diagonal entries and
// off-diagonal entries of magnitude at most 1e-14 (also for a batch without
// structures). Host only; reads the batch record alone. A batch that has
// structures but no boxes is not orthorhombic.
bool batch_boxes_are_orthorhombic(const QvlStructureBatch& batch);

// Host copy of the internal-neighbour layout of one batch (n atoms, S
// structures).
struct QUORVEL_EXPORT HostBatchStaging {
  std::vector<std::int32_t> types;                   // n
  std::vector<double> positions_soa3;                // 3n, component k of atom i at k * n + i
  std::vector<std::int32_t> atom_to_structure;       // n
  std::vector<std::int32_t> structure_atom_counts;   // S
  std::vector<std::int32_t> structure_atom_offsets;  // S
  std::vector<double> boxes_row_major9;              // 9S
  std::vector<std::int32_t> pbc_flags3;              // 3S
};

// Builds HostBatchStaging from a fully periodic batch, checking its arrays,
// atom ranges and coordinates (check_batch_coordinates, without spins; not
// its types). Every failure is std::invalid_argument.
QUORVEL_EXPORT HostBatchStaging stage_batch_for_internal_neighbors(const QvlStructureBatch& batch);

// ---------------------------------------------------------------------------
// LAMMPS neighbour lists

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
// of range", "neighbor count exceeds CUDA workspace capacity", "neighbor atom
// out of range". Positions and spins (direction x magnitude) of the staged
// atoms that check_atom_position / check_atom_spin refuse raise their
// std::invalid_argument, also before any device write, and so does an entry
// of an active row whose squared distance from its atom (the cutoff test's
// arithmetic) is 0 while it names another atom: "LAMMPS atoms A and B are at
// the same position ...", the pair of smallest (atom, neighbour) indices.
// CUDA failures raise
// "<step>: <CUDA error text>"; per-call device temporaries are freed on
// every exit.
void stage_lammps_external_neighbors_on_device(const QvlLammpsNeighborInput& input, const ModelProtocol& protocol,
                                               DeviceWorkspace& workspace);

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
// std::runtime_error. Faults inside the caller's arrays are collected only
// when `validate` is set: the flag word is then read back (waiting for the
// queued work) and any fault raises std::invalid_argument "invalid device
// LAMMPS neighbor input:" with the faults, the largest row sizes, the
// capacities and the cutoffs. Validation also reports positions that are
// not finite or beyond kMaxCoordinateMagnitude (of every row's atom and of
// every neighbour it names), spins that are not finite or beyond
// kMaxSpinMagnitude, and an entry at squared distance 0 from its row's atom
// that names another atom (" atoms A and B are at the same position ...", the
// pair of smallest (atom, neighbour) indices, from the fault record's pair
// key). Without validation nothing waits.
void stage_lammps_device_neighbors_on_device(const QvlLammpsDeviceNeighborInput& input, const ModelProtocol& protocol,
                                             DeviceWorkspace& workspace, bool validate);

}  // namespace quorvel::cuda_backend
