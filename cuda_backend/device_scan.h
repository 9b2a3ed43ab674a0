#pragma once

// Device-wide prefix sum and sum of int arrays that live in device memory.
// Both run on the default stream and return when the result is complete;
// temporary device storage is their own and is released before they return,
// also when they fail. Failures of the underlying library (CUB on the GPU,
// Thrust's host backend in the CPU build) propagate as its exceptions.

namespace quorvel::cuda_backend {

// Writes the exclusive prefix sum of in[0, count) to out[0, count): out[0] = 0,
// out[i] = in[0] + ... + in[i - 1]. `in` may equal `out` (in-place); other
// overlaps are not allowed. A count of 0 does nothing; a negative count
// throws std::invalid_argument.
void exclusive_scan_on_device(const int* in, int* out, int count);

// Returns the sum of in[0, count) to the host; 0 for a count of 0. A negative
// count throws std::invalid_argument.
int sum_on_device(const int* in, int count);

}  // namespace quorvel::cuda_backend
