// Errors, fault injection, device selection and the other process-wide state
// of the CPU device layer.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu_device/src/internal.h"
#include "cpu_device/testing.h"

namespace cpu_device::detail {
namespace {

// Kept until read: cudaGetLastError returns and resets it, cudaPeekAtLastError only reads it. Only
// a failing code overwrites it, so a later successful call does not clear an earlier error.
thread_local cudaError_t t_last_error = cudaSuccess;
// The most recent error recorded on this thread and the layer's account of it.
thread_local cudaError_t t_recorded_error = cudaSuccess;
// Only the pointer is kept, so a detail passed to record_with_detail must point to storage that
// stays valid.
thread_local const char* t_error_detail = "";
// Starts at 0 in every new thread. set_current_device stores any value unchecked; enter compares
// it with the device count.
thread_local int t_current_device = 0;

// One pending failure: each matching call decrements remaining, and the entry fires and is dropped
// when it reaches zero.
struct Injection {
  std::string function;
  int remaining;
  cudaError_t error;
};

std::mutex g_injection_mutex;
std::vector<Injection> g_injections;
// Lets injected_failure return without taking the mutex while no injection is pending; set on each
// push, cleared when the list empties.
std::atomic<bool> g_injections_armed{false};

// -1 means not yet decided; the first device_count_now fills it from the environment unless
// set_device_count stored a value first.
std::atomic<int> g_device_count{-1};
// One slot per device index. A new error replaces an untaken one, and taking it resets the slot to
// cudaSuccess.
std::atomic<int> g_pending_execution_errors[kMaxDevices];

// The names inject_failure accepts; "launch" stands for the launch entries.
const char* const kInjectableFunctions[] = {
    "cudaGetDeviceCount", "cudaGetDevice",         "cudaSetDevice",      "cudaGetDeviceProperties",
    "cudaDeviceGetAttribute", "cudaMemGetInfo",    "cudaDriverGetVersion", "cudaRuntimeGetVersion",
    "cudaDeviceSynchronize", "cudaStreamSynchronize", "cudaMalloc",      "cudaFree",
    "cudaMallocAsync",    "cudaFreeAsync",         "cudaMemcpy",         "cudaMemcpyAsync",
    "cudaMemset",         "cudaMemsetAsync",       "cudaMemcpyToSymbol", "cudaMemcpyFromSymbol",
    "cudaEventCreate",    "cudaEventRecord",       "cudaEventQuery",     "cudaEventSynchronize",
    "cudaEventElapsedTime", "cudaEventDestroy",    "cudaFuncSetAttribute", "cudaFuncGetAttributes",
    "launch",
};

bool is_injectable(const char* function) {
  for (const char* name : kInjectableFunctions) {
    if (std::strcmp(name, function) == 0) return true;
  }
  return false;
}

}  // namespace

std::atomic<std::uint64_t> synchronization_counter{0};
std::atomic<std::uint64_t> launch_counter{0};

namespace {
std::mutex g_launch_hook_mutex;
cpu_device::testing::LaunchHook g_launch_hook = nullptr;
void* g_launch_hook_context = nullptr;
}  // namespace

// Copies hook and context under the lock and calls outside it, so a hook may call set_launch_hook
// without deadlocking on this non-recursive mutex.
void run_launch_hook() {
  cpu_device::testing::LaunchHook hook = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_launch_hook_mutex);
    hook = g_launch_hook;
    context = g_launch_hook_context;
  }
  if (hook != nullptr) hook(context);
}

// Flushes before abort, so the message is out even though abort skips normal exit handling.
void fatal(const char* message) {
  std::fprintf(stderr, "cpu_device: fatal: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

cudaError_t record(cudaError_t error) { return record_with_detail(error, ""); }

// A cudaSuccess passes through without touching the thread's state, so callers can wrap every
// result in record.
cudaError_t record_with_detail(cudaError_t error, const char* detail) {
  if (error != cudaSuccess) {
    t_last_error = error;
    t_recorded_error = error;
    t_error_detail = detail;
  }
  return error;
}

// Every pending entry for this name counts the call. With inject("cudaMalloc", 2, e), the first
// call takes remaining from 2 to 1 and the second from 1 to 0, returning e. If several entries
// reach zero on one call, all are dropped and the earliest added supplies the error.
cudaError_t injected_failure(const char* function) {
  if (!g_injections_armed.load(std::memory_order_acquire)) return cudaSuccess;
  std::lock_guard<std::mutex> lock(g_injection_mutex);
  cudaError_t fired = cudaSuccess;
  for (auto it = g_injections.begin(); it != g_injections.end();) {
    if (it->function == function && --it->remaining == 0) {
      if (fired == cudaSuccess) fired = it->error;
      it = g_injections.erase(it);
    } else {
      ++it;
    }
  }
  if (g_injections.empty()) g_injections_armed.store(false, std::memory_order_release);
  return fired;
}

// Returns fallback for an unset or empty variable, trailing characters ("3x"), overflow (errno set
// by strtol) or a value outside [lo, hi], such as "17" with hi 16.
int env_int(const char* name, int fallback, int lo, int hi) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < lo || value > hi) return fallback;
  return static_cast<int>(value);
}

// The compare-exchange stores only if the value is still -1, so a concurrent first reader or a
// set_device_count that won keeps its value; the reload returns whichever is stored.
int device_count_now() {
  int count = g_device_count.load(std::memory_order_acquire);
  if (count < 0) {
    int expected = -1;
    g_device_count.compare_exchange_strong(expected, env_int("QUORVEL_CPU_DEVICE_COUNT", 1, 0, kMaxDevices));
    count = g_device_count.load(std::memory_order_acquire);
  }
  return count;
}

int current_device() { return t_current_device; }
void set_current_device(int device) { t_current_device = device; }

// The injection check comes first, so an injected failure fires even with no devices. Then a count
// of 0 gives NoDevice and a device index at or past the count gives InvalidDevice, for example
// device 3 after set_device_count(2). Failures are recorded.
cudaError_t enter(const char* function, bool needs_device) {
  if (cudaError_t error = injected_failure(function)) return record(error);
  if (needs_device) {
    const int count = device_count_now();
    if (count == 0) return record(cudaErrorNoDevice);
    if (t_current_device >= count) return record(cudaErrorInvalidDevice);
  }
  return cudaSuccess;
}

void set_pending_execution_error(int device, cudaError_t error) {
  if (device >= 0 && device < kMaxDevices) g_pending_execution_errors[device].store(error);
}

cudaError_t take_pending_execution_error(int device) {
  if (device < 0 || device >= kMaxDevices) return cudaSuccess;
  return static_cast<cudaError_t>(g_pending_execution_errors[device].exchange(cudaSuccess));
}

bool is_default_stream(cudaStream_t stream) {
  return stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread;
}

std::mutex& default_stream_mutex() {
  // Allocated and never deleted, so the mutex stays usable during static destruction.
  static std::mutex* mutex = new std::mutex;  // outlives every static destructor
  return *mutex;
}

// memcpy copies the word in native byte order, so pattern[k] is the byte at offset k of the word.
// Byte at address a gets pattern[a & 3]. For 7 bytes starting at an address ending in 2:
// pattern[2] and pattern[3] first, one whole word, then pattern[0] for the last byte.
void fill_poison(void* memory, std::size_t bytes) {
  auto* out = static_cast<unsigned char*>(memory);
  const std::uint32_t word = testing::poison_word;
  unsigned char pattern[4];
  std::memcpy(pattern, &word, sizeof word);
  // Pattern position follows the address, so that every aligned 4- or
  // 8-byte element reads as the poison word(s).
  std::size_t i = 0;
  for (; i < bytes && (reinterpret_cast<std::uintptr_t>(out + i) & 3u) != 0; ++i) {
    out[i] = pattern[reinterpret_cast<std::uintptr_t>(out + i) & 3u];
  }
  for (; i + 4 <= bytes; i += 4) std::memcpy(out + i, &word, sizeof word);
  for (; i < bytes; ++i) out[i] = pattern[reinterpret_cast<std::uintptr_t>(out + i) & 3u];
}

}  // namespace cpu_device::detail

namespace cpu_device::testing {

// Both checks throw before the lock is taken. The count starts after this call, and several
// entries for one name count down independently.
void inject_failure(const char* function, int nth_call, cudaError_t error) {
  using namespace cpu_device::detail;
  if (function == nullptr || !is_injectable(function)) {
    throw std::invalid_argument(std::string("cpu_device: no injectable runtime function named '") +
                                (function ? function : "(null)") + "'");
  }
  if (nth_call < 1) throw std::invalid_argument("cpu_device: injected failure needs a call number of at least 1");
  std::lock_guard<std::mutex> lock(g_injection_mutex);
  g_injections.push_back(Injection{function, nth_call, error});
  g_injections_armed.store(true, std::memory_order_release);
}

void clear_injected_failures() {
  using namespace cpu_device::detail;
  std::lock_guard<std::mutex> lock(g_injection_mutex);
  g_injections.clear();
  g_injections_armed.store(false, std::memory_order_release);
}

// Overrides both the environment value and a value already read from it.
void set_device_count(int count) {
  using namespace cpu_device::detail;
  if (count < 0 || count > kMaxDevices) throw std::invalid_argument("cpu_device: device count must be 0 to 16");
  g_device_count.store(count, std::memory_order_release);
}

int device_count() { return cpu_device::detail::device_count_now(); }

std::uint64_t synchronizations() { return cpu_device::detail::synchronization_counter.load(); }
std::uint64_t launches() { return cpu_device::detail::launch_counter.load(); }

void set_launch_hook(LaunchHook hook, void* context) {
  using namespace cpu_device::detail;
  std::lock_guard<std::mutex> lock(g_launch_hook_mutex);
  g_launch_hook = hook;
  g_launch_hook_context = context;
}

}  // namespace cpu_device::testing

cudaError_t cudaGetLastError() {
  const cudaError_t error = cpu_device::detail::t_last_error;
  cpu_device::detail::t_last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError() { return cpu_device::detail::t_last_error; }

// Returns the detail only for the code most recently recorded on this thread. cudaGetLastError
// does not reset t_recorded_error, so the detail stays available after the error is cleared.
const char* cpu_device::error_detail(cudaError_t error) {
  using namespace cpu_device::detail;
  return error != cudaSuccess && error == t_recorded_error ? t_error_detail : "";
}

namespace {

struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

// Looked up linearly by code; one table serves both cudaGetErrorString and cudaGetErrorName.
constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidKernelImage, "cudaErrorInvalidKernelImage", "device kernel image is invalid"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
     "no kernel image is available for execution on the device"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorSymbolNotFound, "cudaErrorSymbolNotFound", "named symbol not found"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

const ErrorText* find_error(cudaError_t error) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == error) return &entry;
  }
  return nullptr;
}

}  // namespace

// A code missing from the table yields "unrecognized error code" here and from cudaGetErrorName.
const char* cudaGetErrorString(cudaError_t error) {
  const ErrorText* entry = find_error(error);
  return entry ? entry->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const ErrorText* entry = find_error(error);
  return entry ? entry->name : "unrecognized error code";
}
