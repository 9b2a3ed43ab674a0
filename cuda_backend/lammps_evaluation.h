#pragma once

// The LAMMPS evaluation paths of CudaModel and the pair profiling line.
//
// Host lists (CudaModel::find_force_lammps_neighbors): every call plans,
// fills and frees a workspace of its own. Atoms 0 .. n - 1 (local and ghost)
// are staged, the force pipeline runs on the per-structure topology with an
// identity box over all n atoms (each row filtered by the lists' cutoffs on
// the host, so the rows may carry LAMMPS's skin), and results are scattered
// into the caller's
// host rows: forces and energies of the local atoms, per-atom virials of all
// n atoms. The pipeline gathers both sides of every pair into the centre
// atom, so a neighbour's side needs that neighbour's own descriptors: the
// caller's ilist must hold, besides the local atoms, every ghost atom within
// the cutoff of a local atom, with its complete neighbour row (a LAMMPS full
// list with ghost rows). Then the forces of the local atoms are complete and
// need no reverse communication, and the total energy and total virial are
// sums over the local atoms.
//
// Device lists (CudaModel::find_force_lammps_device_neighbors): one cached
// workspace per model, grown with a margin; rows of the local atoms filtered
// by cutoff on the GPU; the pipeline runs on the external topology (each
// centre's side of a pair, the opposite pushed into the neighbour, ghosts
// included) and writes into the caller's device arrays the forces of all
// nall atoms, which LAMMPS then reverse-communicates. Returns with the work
// queued unless it rebuilt its workspace, validates or profiles.
//
// Profiling (device lists only): with QUORVEL_PROFILE_PAIR set, the process
// whose rank (OMPI_COMM_WORLD_RANK, PMI_RANK, PMIX_RANK, SLURM_PROCID, first
// usable one; else 0) equals QUORVEL_PROFILE_PAIR_RANK (default 0) times its
// first QUORVEL_PROFILE_PAIR calls (5 when the value has no digits, every
// call when it is 0 or below) and prints one "QVL_PAIR_PROFILE ..." line per
// sampled call on standard error. Host code only.

#include <cstdint>
#include <string>

#include "cuda_backend/evaluation_records.h"

namespace quorvel::cuda_backend {

// The number of calls sampled so far in this process (never reset).
std::int32_t pair_profile_samples_taken();

// Whether a device-list call made now would be sampled, from the environment
// and the sample counter; does not count the call. Exposed for tests.
bool pair_profile_would_sample();

// The profiling line of one sampled call, as written to standard error.
std::string format_pair_profile_line(std::int32_t sample, std::int32_t nlocal, bool rebuild, float stage_ms,
                                     float clear_ms, const ForcePipelineTimings& timings, float output_ms);

}  // namespace quorvel::cuda_backend
