#pragma once

// Output packing: turns the structure-of-arrays results of the force stages
// into what callers receive, on the GPU.
//
// - prepare_batched_outputs (structure-batch paths): per-atom forces,
//   magnetic forces and virials packed into the array-of-structures and
//   row-major copy-out buffers; per-structure energies and virials reduced.
// - prepare_lammps_per_atom_virial_sink: clears the single-precision
//   per-atom virial sink before the LAMMPS device-list force stages.
// - write_lammps_device_outputs (LAMMPS device lists): forces, magnetic
//   forces, per-atom energies, virials and spin transfer written into the
//   caller's strided device arrays; total energy and six-component virial.
//
// Device virial order. A virial in virial_soa9 and per_atom_virial_float_soa9
// holds component m of atom i at [m * atom_capacity + i] in the order
//   m:  0   1   2   3   4   5   6   7   8
//       xx  yy  zz  xy  xz  yz  yx  zx  zy
// Batch outputs are row-major (xx, xy, xz, yx, yy, yz, zx, zy, zz): position q
// takes device component device_virial_component(q). LAMMPS per-atom rows keep
// the device order; the LAMMPS total virial is (xx, yy, zz, xy, xz, yz) with
// each off-diagonal the mean of its two transposed components, taken per atom
// before summation.
//
// Reductions use no atomics and add in a fixed order (per-thread strided sums
// over 256 threads, then a shared-memory tree), so equal inputs give equal
// sums, bit for bit, on every run.
//
// Every failure is std::runtime_error with the messages listed below; CUDA
// failures read "<step>: <CUDA error text>". All checks come before the first
// launch, so a refused call writes nothing. Host code only.

#include "cuda_backend/device_workspace.h"
#include "quorvel/quorvel.h"

#ifndef QVL_HOST_DEVICE
#if defined(__CUDACC__)
#define QVL_HOST_DEVICE __host__ __device__
#else
#define QVL_HOST_DEVICE
#endif
#endif

namespace quorvel::cuda_backend {

// Device component at row-major position q (0 .. 8): {0, 3, 4, 6, 1, 5, 7, 8, 2}.
QVL_HOST_DEVICE inline int device_virial_component(int row_major_position) {
  switch (row_major_position) {
    case 0: return 0;  // xx
    case 1: return 3;  // xy
    case 2: return 4;  // xz
    case 3: return 6;  // yx
    case 4: return 1;  // yy
    case 5: return 5;  // yz
    case 6: return 7;  // zx
    case 7: return 8;  // zy
    default: return 2; // zz
  }
}

// Packs atoms 0 .. atom_count - 1 (output_forces_aos3[3i + k],
// output_mforces_aos3 when the workspace has it and mforce_soa3,
// output_virials_per_atom_row_major9[9i + q]) and reduces structures 0 ..
// structure_count - 1 into structure_energy[s] and
// structure_virial_row_major9[9s + q] over the atom ranges staged in
// structure_atom_counts and structure_atom_offsets. Returns after a device
// synchronisation.
//
// Failures, in this order: "structure_count must be positive", "atom_count
// must be positive", "atom_count exceeds workspace atom capacity",
// "structure_count exceeds workspace structure capacity", "workspace missing
// structure atom counts", "workspace missing structure atom offsets",
// "workspace missing potential", "workspace missing force output", "workspace
// missing virial output", "workspace missing packed forces", "workspace
// missing packed per-atom virials", "workspace missing structure energy",
// "workspace missing structure virial".
void prepare_batched_outputs(int structure_count, int atom_count, DeviceWorkspace& workspace);

// Sets the whole per-atom virial sink (9 x atom capacity floats) to zero.
// Failures: "atom_count must be non-negative", "atom_count exceeds workspace
// atom capacity", "workspace missing per-atom virial sink".
void prepare_lammps_per_atom_virial_sink(int atom_count, DeviceWorkspace& workspace);

// Writes the LAMMPS device-list outputs; returns with the work queued on the
// default stream, without waiting. Forces (and magnetic forces when
// result.mforces is set) of all nall atoms; per-atom energies of the nlocal
// local atoms; per-atom virials (from the single-precision sink, device
// order) and spin transfer of all nall atoms when requested; the totals, over
// local atoms only and from the double-precision virial_soa9, when both
// result.energy and result.virial are set (zero for nlocal = 0).
//
// Failures, in this order: "negative nlocal", "nall must be at least nlocal",
// "incomplete device total output", "missing device force output", "invalid
// force atom stride", "invalid force component stride", the stride checks of
// mforces, per_atom_virial and spin_transfer when set ("invalid mforce atom
// stride", ..., "invalid spin-transfer component stride"), "nall exceeds
// workspace atom capacity", "workspace missing potential", "workspace missing
// force output", "workspace missing mforce output", "workspace missing virial
// output", "workspace missing per-atom virial sink", "workspace missing
// spin-transfer output", "workspace missing LAMMPS reduction partials".
void write_lammps_device_outputs(const QvlLammpsDeviceNeighborInput& input, const QvlLammpsDeviceNeighborResult& result,
                                 DeviceWorkspace& workspace);

}  // namespace quorvel::cuda_backend
