#pragma once

// Shared state of the CPU device layer's implementation.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "cpu_device/runtime.h"

#if defined(__SANITIZE_ADDRESS__)
#define QVL_CPU_DEVICE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVL_CPU_DEVICE_ASAN 1
#endif
#endif

namespace cpu_device::detail {

constexpr int kMaxDevices = 16;
constexpr std::size_t kSharedMemPerBlock = 48 * 1024;
constexpr std::size_t kSharedMemPerBlockOptin = 101376;
constexpr int kMaxThreadsPerBlock = 1024;

[[noreturn]] void fatal(const char* message);

// Compute capability the devices report, in __CUDA_ARCH__ numbering: 890,
// or the architecture device code declared (declare_device_code_arch).
int device_arch();
// The opt-in limit of dynamic shared memory per block of that capability.
std::size_t shared_memory_per_block_optin();

// Records `error` as the calling thread's last error (unless it is success)
// and returns it.
cudaError_t record(cudaError_t error);
// The same with the layer's account of the error (error_detail), a text of
// static storage.
cudaError_t record_with_detail(cudaError_t error, const char* detail);

// Fault injection: the error to fail the current call of `function` with, or
// cudaSuccess. Counts the call when an injection for `function` is armed.
cudaError_t injected_failure(const char* function);

// Common entry of API calls: fault injection, then (when `needs_device`) a
// usable current device. Returns the recorded error or cudaSuccess.
cudaError_t enter(const char* function, bool needs_device);

int device_count_now();
int current_device();
void set_current_device(int device);

// An execution failure of a launch on `device`, reported once more by the
// next synchronising call on that device (as a GPU reports errors of
// asynchronous work at the next synchronisation).
void set_pending_execution_error(int device, cudaError_t error);
cudaError_t take_pending_execution_error(int device);

bool is_default_stream(cudaStream_t stream);

// Serialises the work of the (single, legacy) default stream: launches,
// blocking copies and sets, device synchronisation.
std::mutex& default_stream_mutex();

// True while the calling OS thread runs a block.
bool inside_kernel();

// Appends the launch's shape to the file named by
// QUORVEL_CPU_DEVICE_LAUNCH_LOG, if any (launch_log.cpp).
void log_launch(const void* kernel, dim3 block, std::size_t shared_bytes, std::size_t shared_limit);

std::size_t machine_memory_bytes();
std::size_t live_bytes_on_device(int device);

void fill_poison(void* memory, std::size_t bytes);

extern std::atomic<std::uint64_t> synchronization_counter;
extern std::atomic<std::uint64_t> launch_counter;

// The test hook run after each launch (set_launch_hook); nothing when unset.
void run_launch_hook();

int env_int(const char* name, int fallback, int lo, int hi);

}  // namespace cpu_device::detail
