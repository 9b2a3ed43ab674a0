#pragma once

// Cell-list neighbour builder of the internal topology: radial and angular
// neighbour lists of every atom, built on the GPU from staged positions, for
// one structure in one box or for a whole staged batch (every structure with
// its own box, grid and cells). Host code only.
//
// Both entries sort the atoms into a grid of cells in fractional coordinates
// (count, exclusive prefix sum, scatter), then search for each atom the 27
// cells around its own, testing the single-precision squared length of each
// candidate's minimum-image displacement (cuda_backend/minimum_image.cuh)
// strictly below the squared radial and angular cutoffs.
//
// Results (slots of the workspace view; a = atom capacity): nn_radial[i] and
// nn_angular[i] hold the neighbour counts, nl_radial_slot_major[k * a + i]
// and nl_angular_slot_major[k * a + i] neighbour k of atom i. Every other
// entry of the lists, and the count of every atom at or beyond the atom
// count, is 0. A neighbour appears once (its nearest image only), never the
// atom itself, always an atom of the same structure. The order inside a list
// follows the cell visiting order and may differ from run to run.
//
// The cell size is the protocol's `cutoff_max` (taken as at least the radial
// and angular cutoffs, which it always is for a protocol read from a file).
//
// Precondition on the cell: along every periodic lattice direction the cell
// must be at least twice that cutoff thick (thickness = distance between the
// two faces that lattice vector k joins = 1 / |row k of the inverse box|).
// Only then is the minimum image the only image of a neighbour inside the
// cutoff. Both entries refuse thinner cells with std::invalid_argument
// (message from thin_cell_message); callers replicate such cells into
// supercells first (replication_for_cutoff gives the counts). A relative
// tolerance of 1e-12 absorbs the rounding of the inverse, so that a cell
// exactly twice the cutoff thick is accepted.
//
// Every other failure is std::runtime_error with the messages listed at each
// entry; CUDA failures read "<step>: <CUDA error text>". A list that would
// exceed its capacity is never truncated silently: the build fails after
// the kernels ran, with every count clamped to its capacity; the workspace
// stays usable and the next build clears everything again.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::cuda_backend {

// Two distinct atoms of one structure closer than coincident_distance
// (minimum_image.cuh), periodic images included: the double-precision squared
// length of their minimum-image displacement is below its square. Atoms are
// numbered within the structure, the smaller index first.
class CoincidentAtoms : public std::invalid_argument {
 public:
  CoincidentAtoms(int structure, int first, int second);
  int structure() const { return structure_; }
  int first() const { return first_; }
  int second() const { return second_; }

 private:
  int structure_;
  int first_;
  int second_;
};

// The tail of every neighbour-capacity refusal: where the capacity of the
// radial or angular list comes from (nep.txt's maximum neighbour counts) and
// what to do about it. Begins with ", as sized by".
std::string neighbor_capacity_remedy(bool angular);

// An atom with more neighbours within a cutoff than its list holds; the text
// begins with the entry's overflow heading and ends with the list's capacity,
// where it comes from (nep.txt's maximum neighbour counts) and the remedy.
class NeighborListOverflow : public std::runtime_error {
 public:
  NeighborListOverflow(const std::string& heading, int structure, int atom, bool angular, int count, int capacity,
                       double cutoff);
  int structure() const { return structure_; }
  int atom() const { return atom_; }
  // The same fault naming another structure and atom.
  NeighborListOverflow renamed(int structure, int atom) const;

 private:
  std::string heading_;
  int structure_;
  int atom_;
  bool angular_;
  int count_;
  int capacity_;
  double cutoff_;
};

// Called inside a handler: rethrows the active exception. A neighbour fault
// raised for replicated cells is rethrown naming the cells' own structures
// and atoms: structure first_structure + s, and atom k of a supercell of n
// atoms per image is atom k mod n (original_atom_counts[first_structure + s]).
[[noreturn]] void rethrow_naming_original_atoms(int first_structure, const std::int32_t* original_atom_counts);

// Lists of atoms 0 .. atom_count - 1 of one structure in `box`, whose
// positions are staged in positions_soa3. `structure_index` only names the
// structure in the thin-cell, coincident-atom and overflow messages.
//
// Failures, in this order: "atom_count must be positive", "atom_count exceeds
// workspace atom capacity", "neighbor builder requires internal workspace",
// "workspace missing <array>" for positions, radial counts, radial neighbors,
// angular counts, angular neighbors, cell counts, cell offsets, cell fill,
// cell atoms, atom_cell, cell dims, overflow flag; the thin-cell refusal
// (std::invalid_argument); "cutoff must be positive", "box reciprocal axis
// must be positive", "cannot fit cell grid into workspace capacity", "cell
// count exceeds workspace cell capacity", "cell binning lost atoms";
// CoincidentAtoms for the pair with the smallest (first, second) indices;
// NeighborListOverflow headed "neighbor list exceeded workspace capacity"
// for the overflowing atom of smallest index (its radial list before its
// angular one).
void build_internal_neighbors_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                        DeviceWorkspace& workspace, int structure_index = 0);

// Lists of a staged batch (stage_batch_on_device): structures 0 ..
// structure_count - 1 covering atoms 0 .. atom_count - 1 with disjoint atom
// ranges. `orthorhombic` (from batch_boxes_are_orthorhombic) selects kernels
// that read only the diagonals of the boxes and their inverses.
//
// Failures, in this order: "structure_count must be positive", "atom_count
// must be positive", "atom_count exceeds workspace atom capacity",
// "structure_count exceeds workspace structure capacity", "neighbor builder
// requires internal workspace", "workspace missing <array>" for positions,
// atom_to_structure, structure counts, boxes, box inverses, pbc flags, radial
// counts, radial neighbors, angular counts, angular neighbors, cell counts,
// cell offsets, cell fill, cell atoms, atom_cell, structure cell offsets,
// structure cell dims, overflow flag; the thin-cell refusal of the first thin structure (std::invalid_argument);
// "batched cell planning exceeded workspace capacity" (also for a structure
// without atoms), "batched cell binning lost atoms"; CoincidentAtoms and
// NeighborListOverflow (headed "batched neighbor list exceeded workspace
// capacity") as for one structure, chosen by batch atom index and naming the
// batch structure and the atoms within it.
void build_internal_neighbors_batched(const ModelProtocol& protocol, int structure_count, int atom_count,
                                      DeviceWorkspace& workspace, bool orthorhombic);

// ---------------------------------------------------------------------------
// Host helpers of the cell grid

// Length of row k (0, 1, 2) of the box's inverse.
double reciprocal_row_norm(const SimulationBox& box, int k);

// Cells along lattice direction k for cells at least `cutoff` thick:
// floor(1 / (reciprocal_row_norm * cutoff)), at least 1 and at most INT_MAX
// (clamped before the conversion). "box reciprocal axis must be positive"
// unless the row norm is > 0; "cutoff must be positive" unless cutoff > 0.
int cell_dim_for_fractional_axis(const SimulationBox& box, int k, double cutoff);

// Shrinks a grid until nx * ny * nz <= capacity by decreasing the largest
// count by one at a time (on a tie the earliest of x, y, z). Counts below 1
// are taken as 1; each count is first lowered to the capacity, which gives
// the same result as the plain loop without its billions of steps for huge
// boxes. Products are formed without overflow. "cell capacity must be
// positive" for capacity 0.
std::array<int, 3> fit_cell_dims_to_capacity(int nx, int ny, int nz, std::uint64_t capacity);

// ---------------------------------------------------------------------------
// Cell thickness

// Thickness of the cell along lattice direction k: 1 / |row k of the inverse|.
double lattice_thickness(const double* inverse_row_major9, int k);

// True when a cell `thickness` thick serves `cutoff` (thickness >= 2 cutoff,
// up to the 1e-12 relative tolerance). False for a thickness that is not a
// number.
bool thick_enough_for_cutoff(double thickness, double cutoff);

// The refusal text, for example "structure 3 is too thin along lattice
// direction 2 for the cutoff: thickness 4.1 A, needs at least 10 A (replicate
// the cell)". Structures and directions count from 0.
std::string thin_cell_message(int structure_index, int direction, double thickness, double cutoff);

// Raises std::invalid_argument(thin_cell_message(...)) for the first periodic
// direction (pbc flag != 0) along which the cell is too thin for `cutoff`.
void require_cell_thick_enough(const double* inverse_row_major9, const std::int32_t* pbc_flags, double cutoff,
                               int structure_index);

// Repeats of the cell along each lattice vector that make a supercell thick
// enough for `cutoff`: the smallest m_k with m_k * thickness_k accepted by
// thick_enough_for_cutoff, 1 along open directions. "cell thickness must be
// positive and finite" when a periodic direction's thickness is not.
std::array<int, 3> replication_for_cutoff(const SimulationBox& box, double cutoff);

}  // namespace quorvel::cuda_backend
