#pragma once

// The one header through which device sources reach their runtime: the CUDA
// runtime in the GPU build, the CPU device layer otherwise. Device code uses
// the helpers below in place of syntax only nvcc understands.

#include <cstddef>
#include <utility>

#if defined(QUORVEL_DEVICE_CPU)
#include "cpu_device/runtime.h"
#else
#include <cuda_runtime.h>
#endif

namespace quorvel::device {

// Launches `kernel` on `grid` blocks of `block` threads with `shared_bytes`
// of dynamic shared memory on `stream`. Like the triple-chevron launch it
// returns nothing: a refused launch leaves its error pending for
// cudaGetLastError.
template <typename... Params, typename... Args>
inline void launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                   cudaStream_t stream, Args&&... args) {
#if defined(QUORVEL_DEVICE_CPU)
  ::cpu_device::launch(kernel, grid, block, shared_bytes, stream, std::forward<Args>(args)...);
#else
  kernel<<<grid, block, shared_bytes, stream>>>(std::forward<Args>(args)...);
#endif
}

// Launches `kernel` with its arguments packed as pointers (args[i] points at
// the i-th argument), as cudaLaunchKernel does; returns the launch's status.
// The CUDA runtime gets the kernel as an untyped pointer: nvcc 11.8 cannot
// deduce the typed overload's parameter from a kernel.
template <typename... Params>
inline cudaError_t launch_packed(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                                 std::size_t shared_bytes, cudaStream_t stream) {
#if defined(QUORVEL_DEVICE_CPU)
  return ::cudaLaunchKernel(kernel, grid, block, args, shared_bytes, stream);
#else
  return ::cudaLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block, args, shared_bytes, stream);
#endif
}

}  // namespace quorvel::device

// Declares `name` as a `T*` to the launch's dynamic shared memory. Use once
// per kernel, at function scope.
#if defined(QUORVEL_DEVICE_CPU)
#define QVL_DYNAMIC_SHARED(T, name) T* name = reinterpret_cast<T*>(::cpu_device::dynamic_shared_memory())
#else
#define QVL_DYNAMIC_SHARED(T, name)                                         \
  extern __shared__ __align__(16) unsigned char qvl_dynamic_shared_bytes_[]; \
  T* name = reinterpret_cast<T*>(qvl_dynamic_shared_bytes_)
#endif
