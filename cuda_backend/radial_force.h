#pragma once

// Radial force stage: forces and virials from the radial half of the
// descriptor derivatives (fp, written by the network stage), through the
// radial descriptors q_n(i) = sum_j sum_k c(t_i, t_j, n, k) f_k(r_ij).
//
// For atom i and neighbour j at displacement r = x_j - x_i (minimum image),
// distance d:
//   a_ij = sum_n fp[n][i] g'_n(i->j) / d     (atom i's own descriptors)
//   a_ji = sum_n fp[n][j] g'_n(j->i) / d     (the neighbour's descriptors)
// with g'_n(i->j) = sum_k c(t_i, t_j, n, k) f'_k(d). The pair's force on i is
// (a_ij + a_ji) r and on j the opposite.
//
// Internal topologies (one box, or a batch) use full lists, so each atom's
// thread gathers both sides of all its pairs into its own force. Virial rows
// (device order xx, yy, zz, xy, xz, yz, yx, zx, zy; contribution -r_a f_b):
// VirialTarget::total puts -a_ji r (x) r on atom i's own row;
// VirialTarget::per_atom adds -a_ij r (x) r atomically to atom j's row. Both
// give every atom the same row up to rounding.
//
// The LAMMPS entry computes only the i-side term of each pair and pushes its
// opposite into the neighbour atomically (ghost atoms included); ZBL is fused
// there for ZBL models.
//
// Check failures raise std::runtime_error before any device work (the
// LAMMPS shared-memory check follows its clears); CUDA failures read
// "<step>: <CUDA error text>". Host code only.

#include "cuda_backend/device_model.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::cuda_backend {

// One structure in `box` (structure-by-structure and LAMMPS host-list
// paths). Targets none, total and per_atom; per_atom_float_sink is refused.
// With clear_outputs, force_soa3 (and, with a target, virial_soa9) is zeroed
// over the whole capacity first. Does not synchronise.
void accumulate_radial_forces_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                        const DeviceModel& model, DeviceWorkspace& workspace, VirialTarget target,
                                        bool clear_outputs);

// One structure, forces only, with the ZBL pair force fused into the radial
// pass. Always zeroes force_soa3 first. Does not synchronise.
void accumulate_radial_and_zbl_forces_on_device(const ModelProtocol& protocol, int atom_count,
                                                const SimulationBox& box, const DeviceModel& model,
                                                DeviceWorkspace& workspace);

// A staged batch, each atom in its structure's box. Targets total and
// per_atom only. Always zeroes force_soa3 and virial_soa9 first.
// Synchronises the device before returning.
void accumulate_radial_forces_batched(const ModelProtocol& protocol, int atom_count, const DeviceModel& model,
                                      DeviceWorkspace& workspace, VirialTarget target);

// LAMMPS device-list path: atoms 0 .. atom_count - 1 are the local atoms,
// neighbours may be ghosts. Every target: total (own rows), per_atom
// (neighbours' rows) or per_atom_float_sink (own rows plus single-precision
// additions into the neighbours' rows of the sink, which the caller has
// cleared). ZBL models fuse the ZBL term; with compute_energy its half pair
// energies go to `potential`. Zeroes force_soa3 (and, with a target,
// virial_soa9) first. Does not synchronise.
void accumulate_lammps_radial_forces_on_device(const ModelProtocol& protocol, int atom_count,
                                               const SimulationBox& box, const DeviceModel& model,
                                               DeviceWorkspace& workspace, VirialTarget target, bool compute_energy);

}  // namespace quorvel::cuda_backend
