#pragma once

// Network energy stage: the per-type network of ordinary and spin models
// (versions 4 and 5) evaluated for every atom, writing its energy to
// `potential` and dE_i/dq_k (unscaled descriptors) to `fp`; and the type
// schedule that groups atoms by type in tiles of 1024 positions, which the
// network and the angular force stage read.

#include "cuda_backend/device_model.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::cuda_backend {

// Atom positions per tile of the type schedule.
inline constexpr int kTypeScheduleTile = 1024;

// Builds the type schedule of atoms 0 .. atom_count - 1: for each tile,
// type_schedule_active_type_counts[tile] = number of distinct valid types in
// it and, when that is at least 2, type_scheduled_atoms over the tile's
// positions = its atoms grouped by ascending type, atoms of invalid type last
// (tiles with fewer than 2 types are read in identity order and their
// entries are not written). Does nothing for a one-type model or no atoms.
// Queued on the default stream without synchronisation.
void build_atom_type_schedule_on_device(const ModelProtocol& protocol, int atom_count, DeviceWorkspace& workspace);

// Builds the type schedule (more than one type), then writes, for every atom
// of valid type among atoms 0 .. atom_count - 1, potential[i] = E_i (plus the
// type's spin baseline when the model has one) and fp[k * capacity + i] =
// dE_i / dq_k. Atoms of invalid type keep their previous values. Queued on
// the default stream without synchronisation.
void evaluate_ann_energy_on_device(const ModelProtocol& protocol, int atom_count, const DeviceModel& model,
                                   DeviceWorkspace& workspace);

// ---- Charge (qNEP) models: the network with an energy and a charge output.
// Per type t the q-scaled parameters hold W (H x D), b (H), the energy
// weights w (H) and the charge weights u (H), P = H D + 3 H values; after
// the T blocks come sqrt(epsilon_inf) and the global energy bias.

// For atoms 0 .. atom_count - 1 of valid type: potential[i] = E_i,
// charge[i] = Q_i (no bias), fp[k][i] = dE_i/dq_k and charge_derivative[k][i]
// = dQ_i/dq_k (unscaled descriptors). Version 4 charge models only.
// Synchronises the device.
void evaluate_qnep_ann_on_device(const ModelProtocol& protocol, int atom_count, const DeviceModel& model,
                                 DeviceWorkspace& workspace);

// Subtracts the mean charge of atoms 0 .. atom_count - 1 (atom_count > 0)
// from each of them, in one block with a fixed summation order. The charge
// derivatives are left as the network wrote them. Synchronises the device.
void zero_total_charge_on_device(int atom_count, DeviceWorkspace& workspace);

// fp[k][i] += charge_derivative[k][i] * d_real[i]: the electrostatic energy
// reaches the descriptors through the charges. Run once, after the
// electrostatic stage has written d_real. Synchronises the device.
void add_charge_chain_to_fp_on_device(const ModelProtocol& protocol, int atom_count, DeviceWorkspace& workspace);

}  // namespace quorvel::cuda_backend
