#pragma once

// Kernel launches of the CPU device layer.
//
// A launch is checked as a GPU checks it (grid and block extents, threads per
// block, dynamic shared memory against the kernel's limit) and then runs to
// completion before the call returns: the blocks are spread over a pool of
// persistent worker threads plus the launching thread, each block's threads
// run as fibers on one OS thread. Launches are serialised (one legacy default
// stream shared by all host threads). A refused launch runs nothing and
// leaves its error pending for cudaGetLastError; a block whose threads can no
// longer make progress (a barrier or warp collective that some thread never
// reaches) fails the launch with cudaErrorLaunchFailure instead of hanging,
// and one that cannot get the host memory it runs in (its fiber stacks) fails
// it with cudaErrorMemoryAllocation instead of ending the process.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cpu_device/runtime_api.h"

namespace cpu_device {
namespace detail {

using ThreadEntry = void (*)(const void* bound_kernel);

struct LaunchRequest {
  const void* kernel;
  dim3 grid;
  dim3 block;
  std::size_t shared_bytes;
  cudaStream_t stream;
  ThreadEntry run_thread;
  const void* bound_kernel;
};

// Checks and runs a launch; records a failure as the thread's last error.
cudaError_t launch(const LaunchRequest& request);
// Records a launch refused before it reached the checks above.
cudaError_t refuse_launch(cudaError_t error);

using PackedLauncher = cudaError_t (*)(const void* kernel, dim3 grid, dim3 block, void** args,
                                       std::size_t shared_bytes, cudaStream_t stream);
void register_packed_launcher(const void* kernel, PackedLauncher launcher);

// The kernel with its arguments, copied once per launch into the decayed
// parameter types; every thread calls the kernel with its own by-value copy.
template <class Kernel, class Args>
struct BoundKernel {
  Kernel kernel;
  Args args;
  static void run(const void* self) {
    const auto* bound = static_cast<const BoundKernel*>(self);
    std::apply(bound->kernel, bound->args);
  }
};

template <class... Params>
using KernelArgs = std::tuple<std::decay_t<Params>...>;

template <class... Params>
inline const void* kernel_address(void (*kernel)(Params...)) {
  return reinterpret_cast<const void*>(kernel);
}

template <class... Params, std::size_t... I>
inline cudaError_t launch_packed(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                                 std::size_t shared_bytes, cudaStream_t stream, std::index_sequence<I...>) {
  if (sizeof...(Params) > 0 && args == nullptr) return refuse_launch(cudaErrorInvalidValue);
  using Bound = BoundKernel<void (*)(Params...), KernelArgs<Params...>>;
  const Bound bound{kernel, KernelArgs<Params...>(*static_cast<std::decay_t<Params>*>(args[I])...)};
  return launch(LaunchRequest{kernel_address(kernel), grid, block, shared_bytes, stream, &Bound::run, &bound});
}

template <class... Params>
inline cudaError_t packed_launcher(const void* kernel, dim3 grid, dim3 block, void** args, std::size_t shared_bytes,
                                   cudaStream_t stream) {
  auto typed = reinterpret_cast<void (*)(Params...)>(const_cast<void*>(kernel));
  return launch_packed(typed, grid, block, args, shared_bytes, stream, std::index_sequence_for<Params...>{});
}

}  // namespace detail

// Launches `kernel` on `grid` blocks of `block` threads with `shared_bytes` of
// dynamic shared memory on `stream`; the arguments convert to the kernel's
// parameter types as in a call. Returns the launch's error, which is also
// left pending for cudaGetLastError.
template <typename... Params, typename... Args>
inline cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                          cudaStream_t stream, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel launched with the wrong number of arguments");
  using Bound = detail::BoundKernel<void (*)(Params...), detail::KernelArgs<Params...>>;
  const Bound bound{kernel, detail::KernelArgs<Params...>(std::forward<Args>(args)...)};
  return detail::launch(
      detail::LaunchRequest{detail::kernel_address(kernel), grid, block, shared_bytes, stream, &Bound::run, &bound});
}

// Makes `kernel` launchable through the untyped cudaLaunchKernel(const void*, ...).
template <typename... Params>
inline void register_kernel(void (*kernel)(Params...)) {
  detail::register_packed_launcher(detail::kernel_address(kernel), &detail::packed_launcher<Params...>);
}

// Number of OS threads that run the blocks of a launch, the launching thread
// included (default: QUORVEL_CPU_DEVICE_THREADS, else the cores of the
// process's CPU affinity). A count below 1 restores the default. Waits for
// a running launch to finish.
void set_worker_threads(int count);
int worker_threads();

}  // namespace cpu_device

// cudaLaunchKernel with a packed argument array, typed through the kernel's
// own signature: args[i] points at the i-th argument.
template <typename... Params>
inline cudaError_t cudaLaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                                    std::size_t shared_bytes = 0, cudaStream_t stream = 0) {
  return ::cpu_device::detail::launch_packed(kernel, grid, block, args, shared_bytes, stream,
                                             std::index_sequence_for<Params...>{});
}

template <typename... Params>
inline cudaError_t cudaFuncSetAttribute(void (*kernel)(Params...), cudaFuncAttribute attr, int value) {
  ::cpu_device::register_kernel(kernel);
  return ::cudaFuncSetAttribute(::cpu_device::detail::kernel_address(kernel), attr, value);
}

template <typename... Params>
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, void (*kernel)(Params...)) {
  ::cpu_device::register_kernel(kernel);
  return ::cudaFuncGetAttributes(attr, ::cpu_device::detail::kernel_address(kernel));
}
