#pragma once

// Test hooks of the CPU device layer: counters of what the runtime was asked
// to do, fault injection, and the device count. All counters are process-wide.

#include <cstddef>
#include <cstdint>

#include "cpu_device/runtime_api.h"

namespace cpu_device::testing {

// The 32-bit word that fills new allocations and, before each block, the
// dynamic shared memory: a quiet NaN read as float and (paired) as double,
// a large positive number read as a 32- or 64-bit integer.
inline constexpr std::uint32_t poison_word = 0x7ffca5a5u;

enum class Allocator { ordinary, stream_ordered };

// Live allocations and their bytes made by cudaMalloc (ordinary) or
// cudaMallocAsync (stream_ordered), on all devices.
std::size_t live_allocations(Allocator allocator);
std::size_t live_bytes(Allocator allocator);
// Frees made by the other allocator's free function (cudaFree of a
// stream-ordered allocation or cudaFreeAsync of an ordinary one). They still
// free the memory.
std::uint64_t mismatched_frees();
// Explicit synchronisations: cudaDeviceSynchronize, cudaStreamSynchronize and
// cudaEventSynchronize calls that succeeded. Blocking copies are not counted.
std::uint64_t synchronizations();
// Launches that passed their checks and ran (failed executions included).
std::uint64_t launches();
// Events created and not yet destroyed, on all devices.
std::size_t live_events();

// Calls hook(context) in the launching thread after each launch that ran
// (failed executions included), outside the layer's locks, until another
// hook or null is set: a test acts at a chosen point of a call, such as
// after its nth launch. Process-wide.
using LaunchHook = void (*)(void* context);
void set_launch_hook(LaunchHook hook, void* context);

// Makes the nth call (1-based, counted from now) of `function` fail with
// `error` without any effect. `function` is the runtime function's name, such
// as "cudaMalloc" or "cudaMemcpy"; "launch" covers cpu_device::launch and
// cudaLaunchKernel. Throws std::invalid_argument for a name the layer does
// not know or for nth < 1.
void inject_failure(const char* function, int nth_call, cudaError_t error);
void clear_injected_failures();

// Number of virtual devices (0 to 16; default QUORVEL_CPU_DEVICE_COUNT, else 1).
// Throws std::invalid_argument outside that range.
void set_device_count(int count);
int device_count();

// Order in which a block's threads start and released threads resume
// (QUORVEL_CPU_DEVICE_THREAD_ORDER, QUORVEL_CPU_DEVICE_SEED): index order,
// the opposite, or shuffled by a generator seeded per block from the seed,
// the launch's number in the process and the block's index.
enum class ThreadOrder { forward, reverse, shuffle };
// Applies to the launches that follow, which are numbered from 0 again for
// the shuffle (so setting the same seed replays the same orders). Throws
// std::invalid_argument for a value outside the enumeration.
void set_thread_order(ThreadOrder order, std::uint64_t seed = 0);
// Drops an order set by a test: the next launch reads the environment again.
void use_environment_thread_order();
ThreadOrder thread_order();
std::uint64_t thread_order_seed();

}  // namespace cpu_device::testing
