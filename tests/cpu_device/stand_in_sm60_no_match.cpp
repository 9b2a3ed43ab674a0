// Must not compile: device code built for compute capability 6.0 has no
// match instructions (compiled by the cpu_device.sm60_match_unavailable test).
#include "cuda_backend/device_runtime.cuh"

__global__ void uses_match(unsigned* out) { out[threadIdx.x] = __match_any_sync(0xffffffffu, 1); }
