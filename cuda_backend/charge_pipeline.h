#pragma once

// The charge pipeline: the GPU stages of a charge model (without spin) for
// one structure, the counterpart of the force pipeline for the charge path
// of the driver. It stages nothing, builds no list and packs nothing; its
// results stay in the workspace. Host code only.

#include "cuda_backend/cuda_engine.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/force_pipeline.h"

namespace quorvel::cuda_backend {

// Energies, charges, forces and virials of atoms 0 .. atom_count - 1, in this
// order: descriptor core, charge network, type schedule (angular models),
// total-charge removal, electrostatic terms (which clear the force and
// virial outputs), the charge chain rule into fp, then the radial (outputs
// not cleared), angular and ZBL forces. `cancellation` is checked between
// the stages, as in the force pipeline.
void run_charge_stages(const CudaModel& model, int atom_count, const SimulationBox& box, DeviceWorkspace& workspace,
                       VirialTarget target, bool per_atom_energy, const CancellationPoint& cancellation);

// Born effective charges of the structure just evaluated, into `bec` (nine
// row-major values per atom, host memory). Overwrites fp and the force and
// virial arrays, so it follows the copy-out of the other results. Raises
// "qNEP model is missing sqrt_epsilon_inf" for a model without that value.
void run_bec_stage(const CudaModel& model, int atom_count, const SimulationBox& box, DeviceWorkspace& workspace,
                   double* bec);

}  // namespace quorvel::cuda_backend
