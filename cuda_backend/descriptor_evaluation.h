#pragma once

// The descriptor path behind find_descriptors. Host code only.

#include "cuda_backend/cuda_engine.h"
#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// Per structure, in the cell its plan gives (as on the force paths): stage,
// build the lists, run the descriptor core (and spin descriptors), copy back
// and scale by q_scaler into result.descriptors (descriptor_dim values per
// atom, atom-major). The batch record is checked whole by
// validate_structure_batch first. The descriptors are collected in a host
// array of the library (descriptor_dim doubles per batch atom), checked to
// be finite ("structure S: non-finite descriptor on atom A; ...", status 4)
// and only then copied into result.descriptors, so a refusal writes
// nothing there. Statuses and cancellation as for evaluate_structure_batch
// (the rows of the structures finished before a cancellation are written);
// 2 for models outside descriptors_supported.
int evaluate_descriptors(CudaModel& model, const QvlStructureBatch& batch, QvlFindDescriptorResult& result);

}  // namespace quorvel::cuda_backend
