#pragma once

// Plain records shared by the force pipeline, the evaluation paths that call
// it and every GPU stage: the request, the virial mode, the box of the atoms
// evaluated together and the optional stage timings. Usable from host and
// device code; none of them owns anything.

#include <cstddef>
#include <cstdint>

namespace quorvel::cuda_backend {

// How atoms and neighbour lists are laid out in the workspace.
enum class ForceTopology : std::int32_t {
  // A whole batch with cell-list neighbour lists for all structures; each
  // atom's box comes from the workspace's per-structure arrays and the box
  // argument of the stages is ignored (callers pass an all-zero box).
  batched = 0,
  // One set of atoms sharing the box argument: one structure of a batch, or
  // the LAMMPS host-list atoms with an identity box and no periodicity.
  per_structure = 1,
  // LAMMPS atoms (local and ghost) with rows taken from LAMMPS device lists
  // and an identity box.
  external = 2,
};

// How a force stage accumulates virials. Every pair contribution has the form
// component (a, b) += -r_a * f_b; rows of virial_soa9 hold the components in
// the device order xx, yy, zz, xy, xz, yz, yx, zx, zy.
enum class VirialTarget : std::int32_t {
  // Forces only; no virial is written.
  none = 0,
  // Each thread adds, without atomics, into the row of the atom it owns; sums
  // of rows over a structure (or over all atoms) are the total virials.
  total = 1,
  // Pair contributions are added with atomic double-precision additions, so
  // that each row is that atom's per-atom virial; which row receives a pair's
  // contribution is the stage's own rule.
  per_atom = 2,
  // As `total`, plus atomic single-precision additions into the per-atom
  // virial sink (per_atom_virial_float_soa9); LAMMPS device-list path only.
  per_atom_float_sink = 3,
};

// Mode of the descriptor core: all atoms in one box, or each atom in the box
// of its structure (found through atom_to_structure).
enum class DescriptorCoreTopology : std::int32_t {
  single_box = 0,
  batched = 1,
};

// What one force evaluation is asked for.
struct ForceEvaluationRequest {
  ForceTopology topology = ForceTopology::batched;
  VirialTarget virial_target = VirialTarget::none;  // callers pass none, total or per_atom
  bool compute_energy = false;                      // per-atom potential energies are wanted
  bool spin_transfer = false;                       // spin models: fill spin_transfer_soa9
};

// Optional stage timings in milliseconds, each from the previous mark to the
// end of its stage. The caller owns and zeroes the record.
struct ForcePipelineTimings {
  float descriptor_ann_ms = 0.0f;  // descriptor core, spin descriptors, network energy
  float radial_force_ms = 0.0f;    // radial stage (virial sink preparation, fused ZBL)
  float angular_force_ms = 0.0f;   // angular stage, measured even when none runs
  float zbl_force_ms = 0.0f;       // separate ZBL stage, measured even when none runs
  float spin_onsite_ms = 0.0f;     // spin force phases
  float spin_density_ms = 0.0f;
  float spin_chiral_ms = 0.0f;
};

// The box of the atoms evaluated together. Passed by const reference to host
// code and by value into kernels, so its members and their order are fixed.
// A plain aggregate: `SimulationBox box{};` is the all-zero box.
struct SimulationBox {
  // Box matrix, row-major; its columns are the three lattice vectors
  // (elements 0, 3, 6 form the first one).
  double box_row_major9[9];
  // Its inverse, row-major: fractional coordinates = inverse * displacement.
  double inverse_row_major9[9];
  // 1 for a periodic axis, 0 for an open one.
  std::int32_t pbc_flags[3];
};

static_assert(offsetof(SimulationBox, box_row_major9) == 0, "SimulationBox layout");
static_assert(offsetof(SimulationBox, inverse_row_major9) == 9 * sizeof(double), "SimulationBox layout");
static_assert(offsetof(SimulationBox, pbc_flags) == 18 * sizeof(double), "SimulationBox layout");
static_assert(sizeof(ForceTopology) == 4 && sizeof(VirialTarget) == 4, "32-bit enumerations");

// Identity box and inverse with all three axes open: the box of the LAMMPS
// paths, under which no minimum image is applied.
inline constexpr SimulationBox identity_simulation_box() {
  return SimulationBox{{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0},
                       {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0},
                       {0, 0, 0}};
}

}  // namespace quorvel::cuda_backend
