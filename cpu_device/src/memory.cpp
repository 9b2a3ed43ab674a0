// Device memory: a registry of live allocations (host memory of exactly the
// requested size, 256-byte aligned), copies, sets and constant-table copies.
// An allocation is refused (cudaErrorMemoryAllocation) beyond the device's
// total, and a large one also beyond the memory the system can still supply.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cpu_device/src/internal.h"
#include "cpu_device/testing.h"

namespace cpu_device::detail {
namespace {

// Alignment of every allocation; posix_memalign needs a power of two that is a multiple of
// sizeof(void*), which 256 is.
constexpr std::size_t kAlignment = 256;

// One live allocation: its exact requested size, the device that was current when it was made, and
// whether cudaMallocAsync (true) or cudaMalloc (false) made it.
struct Allocation {
  std::size_t size;
  int device;
  bool stream_ordered;
};

// Allocations are keyed by base address in an ordered map so classify can find the allocation at
// or below any pointer. live_count and live_bytes are indexed by stream_ordered (0 for cudaMalloc,
// 1 for cudaMallocAsync), and device_bytes holds each device's total against the machine-memory
// limit.
struct Registry {
  std::mutex mutex;
  std::map<std::uintptr_t, Allocation> allocations;
  std::size_t live_count[2] = {0, 0};
  std::size_t live_bytes[2] = {0, 0};
  std::size_t device_bytes[kMaxDevices] = {};
  std::uint64_t mismatched_frees = 0;
};

Registry& registry() {
  static Registry* instance = new Registry;  // outlives every static destructor
  return *instance;
}

// Where one side of a copy or set lies.
enum class Region { host, device, overrun };

// Caller holds the registry mutex.
Region classify(const Registry& reg, const void* pointer, std::size_t count) {
  const auto address = reinterpret_cast<std::uintptr_t>(pointer);
  // upper_bound gives the first base above the address; stepping back one gives the greatest base
  // at or below it.
  auto it = reg.allocations.upper_bound(address);
  if (it == reg.allocations.begin()) return Region::host;
  --it;
  const std::uintptr_t base = it->first;
  const std::size_t size = it->second.size;
  if (address - base >= size) return Region::host;
  // With an allocation at base 0x1000 of size 256, pointer 0x1080 with count 128 is device (128
  // left), count 129 is overrun, and pointer 0x1100 is host because its offset 256 is not below
  // the size.
  return count <= size - (address - base) ? Region::device : Region::overrun;
}

// Allocations below this size are granted without asking the system what
// is left: they cannot exhaust it on their own, and the question costs a
// read of /proc.
constexpr std::size_t kCheckedAllocation = std::size_t{16} << 20;

// Reads "MemAvailable:" (kB) from /proc/meminfo; false when it cannot.
bool read_available_memory(std::size_t& bytes) {
  const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8192];
  std::size_t length = 0;
  for (;;) {
    // One byte is kept free for the terminator. A read interrupted by a signal is retried; end of
    // file or an error stops the loop.
    const ssize_t n = ::read(fd, text + length, sizeof text - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
    if (length == sizeof text - 1) break;
  }
  ::close(fd);
  text[length] = '\0';
  const char* line = std::strstr(text, "MemAvailable:");
  if (line == nullptr) return false;
  char* end = nullptr;
  const unsigned long long kib = std::strtoull(line + std::strlen("MemAvailable:"), &end, 10);
  // No digits after the label means the value could not be parsed.
  if (end == line + std::strlen("MemAvailable:")) return false;
  // The file gives kB; for example 2048 becomes 2097152 bytes.
  bytes = static_cast<std::size_t>(kib) * 1024;
  return true;
}

// Address space left under RLIMIT_AS (the limit minus the current virtual
// size); false when there is no limit or it cannot be read.
bool read_address_space_headroom(std::size_t& bytes) {
  rlimit limit{};
  // Without an address-space limit there is nothing to check, so false makes the caller skip this
  // test.
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[128];
  ssize_t n = 0;
  do {
    n = ::read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The first field of statm is the process's total virtual size in pages.
  const unsigned long long pages = std::strtoull(text, nullptr, 10);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::size_t used = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size > 0 ? page_size : 4096);
  const auto cap = static_cast<std::size_t>(limit.rlim_cur);
  // A process already at or over its limit has no headroom, clamped at 0 instead of wrapping.
  bytes = used >= cap ? 0 : cap - used;
  return true;
}

// Whether `size` more bytes fit in what the system can still give this
// process, as a GPU refuses an allocation beyond its free memory. The pages
// are written (poisoned) at once, so a grant beyond MemAvailable would reach
// the out-of-memory killer before any error could.
bool system_can_supply(std::size_t size) {
  // For example, a 1 MiB request is granted at once, and only requests of 16 MiB or more read
  // /proc.
  if (size < kCheckedAllocation) return true;
  std::size_t available = 0;
  if (read_available_memory(available) && size > available) return false;
  // A figure that cannot be read does not refuse the request; only a figure that is read and is
  // too small does.
  if (read_address_space_headroom(available) && size > available) return false;
  return true;
}

cudaError_t allocate(void** pointer, std::size_t size, bool stream_ordered) {
  if (pointer == nullptr) return record(cudaErrorInvalidValue);
  // A zero-size request yields a null pointer and registers nothing; release accepts null, so the
  // pair still succeeds.
  if (size == 0) {
    *pointer = nullptr;
    return cudaSuccess;
  }
  Registry& reg = registry();
  const int device = current_device();
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    const std::size_t total = machine_memory_bytes();
    // Written as a subtraction so it cannot overflow: with a total of 64 GiB and 60 GiB live, an 8
    // GiB request fails because 60 > 64 - 8.
    if (size > total || reg.device_bytes[device] > total - size) return record(cudaErrorMemoryAllocation);
  }
  // The registry lock is not held across the /proc reads and posix_memalign.
  if (!system_can_supply(size)) return record(cudaErrorMemoryAllocation);
  void* memory = nullptr;
  if (posix_memalign(&memory, kAlignment, size) != 0 || memory == nullptr) return record(cudaErrorMemoryAllocation);
  // Poisoning writes every page of the new block at once, which is why system_can_supply must
  // refuse oversized grants beforehand.
  fill_poison(memory, size);
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    // The allocation is registered only after the memory exists, so a failed allocation leaves
    // every counter unchanged.
    reg.allocations.emplace(reinterpret_cast<std::uintptr_t>(memory), Allocation{size, device, stream_ordered});
    reg.live_count[stream_ordered] += 1;
    reg.live_bytes[stream_ordered] += size;
    reg.device_bytes[device] += size;
  }
  *pointer = memory;
  return cudaSuccess;
}

cudaError_t release(void* pointer, bool stream_ordered) {
  if (pointer == nullptr) return cudaSuccess;
  Registry& reg = registry();
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.allocations.find(reinterpret_cast<std::uintptr_t>(pointer));
    // Only a base address of a live allocation is accepted; an interior pointer or a second free
    // fails and frees nothing.
    if (it == reg.allocations.end()) return record(cudaErrorInvalidValue);
    const Allocation allocation = it->second;
    reg.allocations.erase(it);
    reg.live_count[allocation.stream_ordered] -= 1;
    reg.live_bytes[allocation.stream_ordered] -= allocation.size;
    reg.device_bytes[allocation.device] -= allocation.size;
    // Counters are debited under the allocator that made the block. Freeing it through the other
    // allocator still frees it, but adds to mismatched_frees.
    if (allocation.stream_ordered != stream_ordered) reg.mismatched_frees += 1;
  }
  std::free(pointer);
  return cudaSuccess;
}

bool valid_kind(cudaMemcpyKind kind) {
  return kind == cudaMemcpyHostToHost || kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToHost ||
         kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyDefault;
}

// Checks a copy of `count` bytes against the registry and the kind.
cudaError_t check_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  // The kind is checked before the count, so an unknown kind fails even for zero bytes.
  if (!valid_kind(kind)) return cudaErrorInvalidMemcpyDirection;
  // Zero bytes succeed whatever the pointers are, even null.
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  Registry& reg = registry();
  Region dst_region, src_region;
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    dst_region = classify(reg, dst, count);
    src_region = classify(reg, src, count);
  }
  // A range that begins inside an allocation but runs past its end is refused for every kind.
  if (dst_region == Region::overrun || src_region == Region::overrun) return cudaErrorInvalidValue;
  const bool dst_device = dst_region == Region::device;
  const bool src_device = src_region == Region::device;
  switch (kind) {
    case cudaMemcpyHostToHost: return (!dst_device && !src_device) ? cudaSuccess : cudaErrorInvalidValue;
    case cudaMemcpyHostToDevice: return (dst_device && !src_device) ? cudaSuccess : cudaErrorInvalidValue;
    case cudaMemcpyDeviceToHost: return (!dst_device && src_device) ? cudaSuccess : cudaErrorInvalidValue;
    case cudaMemcpyDeviceToDevice: return (dst_device && src_device) ? cudaSuccess : cudaErrorInvalidValue;
    // cudaMemcpyDefault accepts any pairing of host and device ranges that passed the overrun
    // test.
    default: return cudaSuccess;
  }
}

cudaError_t check_set(void* pointer, std::size_t count) {
  if (count == 0) return cudaSuccess;
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // A set must lie wholly inside one device allocation; host memory is refused.
  return classify(reg, pointer, count) == Region::device ? cudaSuccess : cudaErrorInvalidValue;
}

cudaError_t copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, bool synchronising) {
  // Refused inside a kernel before taking the default-stream mutex, which a launch holds while its
  // blocks run.
  if (inside_kernel()) return record(cudaErrorNotSupported);
  if (cudaError_t error = check_copy(dst, src, count, kind)) return record(error);
  std::lock_guard<std::mutex> lock(default_stream_mutex());
  if (synchronising) {
    // Only the blocking copy (cudaMemcpy) reports a pending launch failure; it then returns that
    // error without copying. cudaMemcpyAsync passes false and skips this.
    if (cudaError_t error = take_pending_execution_error(current_device())) return record(error);
  }
  // memmove, so overlapping source and destination ranges copy correctly.
  if (count != 0) std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t set(void* pointer, int value, std::size_t count) {
  if (inside_kernel()) return record(cudaErrorNotSupported);
  if (cudaError_t error = check_set(pointer, count)) return record(error);
  std::lock_guard<std::mutex> lock(default_stream_mutex());
  if (count != 0) std::memset(pointer, value, count);
  return cudaSuccess;
}

// Checks the source (or destination) of a constant-table copy.
cudaError_t check_symbol_copy(const void* symbol, std::size_t symbol_size, const void* other, std::size_t count,
                              std::size_t offset, bool other_is_device, bool other_may_be_either) {
  if (symbol == nullptr) return cudaErrorInvalidSymbol;
  // The offset is tested first so that symbol_size - offset cannot wrap. With a 64-byte symbol and
  // offset 48, count 16 passes and count 17 fails.
  if (offset > symbol_size || count > symbol_size - offset) return cudaErrorInvalidValue;
  if (count == 0) return cudaSuccess;
  if (other == nullptr) return cudaErrorInvalidValue;
  Registry& reg = registry();
  Region region;
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    region = classify(reg, other, count);
  }
  if (region == Region::overrun) return cudaErrorInvalidValue;
  // For an explicit kind, the other side must lie where the kind says: host for HostToDevice or
  // DeviceToHost, device for DeviceToDevice.
  if (!other_may_be_either && (region == Region::device) != other_is_device) return cudaErrorInvalidValue;
  return cudaSuccess;
}

}  // namespace

std::size_t live_bytes_on_device(int device) {
  // A device number outside the table reads as zero bytes.
  if (device < 0 || device >= kMaxDevices) return 0;
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.device_bytes[device];
}

cudaError_t memcpy_to_symbol(void* symbol, std::size_t symbol_size, const void* src, std::size_t count,
                             std::size_t offset, cudaMemcpyKind kind) {
  if (cudaError_t error = enter("cudaMemcpyToSymbol", true)) return error;
  // Copies into a symbol may only come from host memory, from device memory, or through
  // cudaMemcpyDefault.
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
    return record(cudaErrorInvalidMemcpyDirection);
  }
  if (cudaError_t error = check_symbol_copy(symbol, symbol_size, src, count, offset,
                                            kind == cudaMemcpyDeviceToDevice, kind == cudaMemcpyDefault)) {
    return record(error);
  }
  // Unlike copy and set, this refuses calls from inside a kernel only after the arguments have
  // been validated.
  if (inside_kernel()) return record(cudaErrorNotSupported);
  std::lock_guard<std::mutex> lock(default_stream_mutex());
  if (count != 0) std::memmove(static_cast<unsigned char*>(symbol) + offset, src, count);
  return cudaSuccess;
}

cudaError_t memcpy_from_symbol(void* dst, const void* symbol, std::size_t symbol_size, std::size_t count,
                               std::size_t offset, cudaMemcpyKind kind) {
  if (cudaError_t error = enter("cudaMemcpyFromSymbol", true)) return error;
  // Copies out of a symbol may only go to host memory, to device memory, or through
  // cudaMemcpyDefault.
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
    return record(cudaErrorInvalidMemcpyDirection);
  }
  if (cudaError_t error = check_symbol_copy(symbol, symbol_size, dst, count, offset,
                                            kind == cudaMemcpyDeviceToDevice, kind == cudaMemcpyDefault)) {
    return record(error);
  }
  if (inside_kernel()) return record(cudaErrorNotSupported);
  std::lock_guard<std::mutex> lock(default_stream_mutex());
  if (count != 0) std::memmove(dst, static_cast<const unsigned char*>(symbol) + offset, count);
  return cudaSuccess;
}

}  // namespace cpu_device::detail

namespace cpu_device::testing {

std::size_t live_allocations(Allocator allocator) {
  auto& reg = cpu_device::detail::registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // The Allocator value selects the counter: stream_ordered reads index 1, and any other value
  // reads index 0.
  return reg.live_count[allocator == Allocator::stream_ordered];
}

std::size_t live_bytes(Allocator allocator) {
  auto& reg = cpu_device::detail::registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.live_bytes[allocator == Allocator::stream_ordered];
}

std::uint64_t mismatched_frees() {
  auto& reg = cpu_device::detail::registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.mismatched_frees;
}

}  // namespace cpu_device::testing

using namespace cpu_device::detail;

cudaError_t cudaMalloc(void** pointer, std::size_t size) {
  if (cudaError_t error = enter("cudaMalloc", true)) return error;
  return allocate(pointer, size, false);
}

cudaError_t cudaMallocAsync(void** pointer, std::size_t size, cudaStream_t stream) {
  if (cudaError_t error = enter("cudaMallocAsync", true)) return error;
  // Only the default stream exists here, so any other stream handle is refused before allocating.
  if (!is_default_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  return allocate(pointer, size, true);
}

cudaError_t cudaFree(void* pointer) {
  if (cudaError_t error = enter("cudaFree", true)) return error;
  return release(pointer, false);
}

cudaError_t cudaFreeAsync(void* pointer, cudaStream_t stream) {
  if (cudaError_t error = enter("cudaFreeAsync", true)) return error;
  if (!is_default_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  return release(pointer, true);
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  if (cudaError_t error = enter("cudaMemcpy", true)) return error;
  // Passes synchronising = true, so a pending launch failure on the current device is reported by
  // this call.
  return copy(dst, src, count, kind, true);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  if (cudaError_t error = enter("cudaMemcpyAsync", true)) return error;
  if (!is_default_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  return copy(dst, src, count, kind, false);
}

cudaError_t cudaMemset(void* pointer, int value, std::size_t count) {
  if (cudaError_t error = enter("cudaMemset", true)) return error;
  return set(pointer, value, count);
}

cudaError_t cudaMemsetAsync(void* pointer, int value, std::size_t count, cudaStream_t stream) {
  if (cudaError_t error = enter("cudaMemsetAsync", true)) return error;
  if (!is_default_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  // The same path as cudaMemset; set never checks for a pending launch failure, so neither call
  // reports one.
  return set(pointer, value, count);
}
