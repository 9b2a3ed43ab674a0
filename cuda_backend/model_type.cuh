#pragma once

// The one rule for atom types in device code. A type indexes the model's
// per-type coefficients only when it lies in 0 .. num_types - 1; an atom of
// any other type takes part in no term of any stage: as a centre it gets
// nothing, as a neighbour its pair is skipped. (LAMMPS device lists without
// a type map hand the caller's types over unchecked.)

#include "cuda_backend/device_runtime.cuh"

namespace quorvel::cuda_backend {

__host__ __device__ inline bool is_model_type(int type, int num_types) { return type >= 0 && type < num_types; }

}  // namespace quorvel::cuda_backend
