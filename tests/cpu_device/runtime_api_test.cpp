// Host API: errors, devices, memory registry, copies, events, test hooks.

#include <cmath>
#include <stdexcept>
#include <thread>

#include "cpu_device_test_support.h"

namespace {

using cpu_device::testing::Allocator;
using cpu_device_test::CpuDeviceTest;
using cpu_device_test::DeviceArray;

// ---------------------------------------------------------------------------
// Errors.

struct ErrorCase {
  int code;
  cudaError_t value;
  const char* text;
};

// Each row is checked twice: the enumerator must equal its CUDA number, and cudaGetErrorString
// must return exactly the CUDA text for it.
TEST(ErrorTexts, CodesUseCudaNumberingAndTexts) {
  const ErrorCase cases[] = {
      {0, cudaSuccess, "no error"},
      {1, cudaErrorInvalidValue, "invalid argument"},
      {2, cudaErrorMemoryAllocation, "out of memory"},
      {3, cudaErrorInitializationError, "initialization error"},
      {9, cudaErrorInvalidConfiguration, "invalid configuration argument"},
      {13, cudaErrorInvalidSymbol, "invalid device symbol"},
      {21, cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"},
      {35, cudaErrorInsufficientDriver, "CUDA driver version is insufficient for CUDA runtime version"},
      {98, cudaErrorInvalidDeviceFunction, "invalid device function"},
      {100, cudaErrorNoDevice, "no CUDA-capable device is detected"},
      {101, cudaErrorInvalidDevice, "invalid device ordinal"},
      {400, cudaErrorInvalidResourceHandle, "invalid resource handle"},
      {600, cudaErrorNotReady, "device not ready"},
      {700, cudaErrorIllegalAddress, "an illegal memory access was encountered"},
      {701, cudaErrorLaunchOutOfResources, "too many resources requested for launch"},
      {719, cudaErrorLaunchFailure, "unspecified launch failure"},
      {801, cudaErrorNotSupported, "operation not supported"},
      {999, cudaErrorUnknown, "unknown error"},
  };
  for (const ErrorCase& c : cases) {
    // Comparing as int pins the enumerator to its numeric value, separately from its text.
    EXPECT_EQ(static_cast<int>(c.value), c.code);
    // Streaming c.code labels a failure with the numeric code, so the failing row can be found.
    EXPECT_STREQ(cudaGetErrorString(c.value), c.text) << c.code;
  }
  // A value with no enumerator gets a fixed fallback text rather than a null pointer, which is why
  // EXPECT_STREQ can compare it.
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
  // The name function returns the enumerator's own spelling, not the descriptive text.
  EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidValue), "cudaErrorInvalidValue");
}

// The empty subclass only gives these tests their own suite name while they keep CpuDeviceTest's
// setup and teardown.
class LastError : public CpuDeviceTest {};

// The thread's last error is sticky. A failure stores it, peeking reads it without clearing it,
// and only cudaGetLastError returns it and resets it to cudaSuccess.
TEST_F(LastError, GetResetsPeekDoesNotAndSuccessLeavesItAlone) {
  // Ordinal 7 is rejected, which records cudaErrorInvalidDevice as this thread's last error.
  EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  // A second peek returning the same code shows that peeking does not reset the slot.
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);  // a success does not clear it
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  // After the reading get, the slot is back to cudaSuccess, as both this get and the next peek
  // show.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  // The latest failure wins.
  EXPECT_EQ(cudaFree(reinterpret_cast<void*>(&device)), cudaErrorInvalidValue);
  // Two failures happen with no read in between. Only this second code survives, and the earlier
  // cudaErrorInvalidValue is overwritten rather than queued.
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

// The last-error slot is per thread. A new thread starts clean, and its own failure does not reach
// the main thread.
TEST_F(LastError, IsKeptPerThread) {
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  cudaError_t other_thread_saw = cudaErrorUnknown;
  cudaError_t other_thread_left = cudaErrorUnknown;
  // Both captured results start as cudaErrorUnknown, so a lambda that never stored them would fail
  // both expectations.
  std::thread other([&] {
    other_thread_saw = cudaPeekAtLastError();
    (void)cudaMemcpy(nullptr, nullptr, 4, static_cast<cudaMemcpyKind>(9));
    // Kind 9 is not a cudaMemcpyKind value. The direction check therefore fails with
    // cudaErrorInvalidMemcpyDirection, and that code lands in this thread's slot only.
    other_thread_left = cudaGetLastError();
  });
  // Joining before reading the captured values orders the other thread's writes before these
  // reads.
  other.join();
  EXPECT_EQ(other_thread_saw, cudaSuccess);
  EXPECT_EQ(other_thread_left, cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

// ---------------------------------------------------------------------------
// Devices.

class Devices : public CpuDeviceTest {};

// Checks that the device properties, the attribute queries and the version numbers agree on one
// device description.
TEST_F(Devices, PropertiesDescribeTheLayerAsACapability89Device) {
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  // Streaming prop.name prints the actual name when the substring is missing.
  EXPECT_NE(std::string(prop.name).find("CPU device layer"), std::string::npos) << prop.name;
  EXPECT_EQ(prop.major, 8);
  EXPECT_EQ(prop.minor, 9);
  // 49152 bytes is the 48 KiB default per block. The opt-in limit on the next line, 101376 bytes,
  // is 99 KiB.
  EXPECT_EQ(prop.sharedMemPerBlock, 49152u);
  EXPECT_EQ(prop.sharedMemPerBlockOptin, 101376u);
  EXPECT_EQ(prop.warpSize, 32);
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  EXPECT_EQ(prop.maxThreadsDim[2], 64);
  // The grid x limit is 2147483647, which is 2^31 - 1.
  EXPECT_EQ(prop.maxGridSize[0], 2147483647);
  EXPECT_EQ(prop.maxGridSize[1], 65535);
  const unsigned cores = std::thread::hardware_concurrency();
  // The multiprocessor count follows the host's hardware threads. hardware_concurrency may return
  // 0 when the count is unknown, and in that case the layer is expected to report 1.
  EXPECT_EQ(prop.multiProcessorCount, static_cast<int>(cores == 0 ? 1 : cores));
  // Global memory must exceed 1 << 28 bytes, which is 256 MiB.
  EXPECT_GT(prop.totalGlobalMem, std::size_t{1} << 28);

  // Each attribute must match the value the property struct reported. The multiprocessor row
  // reuses prop's own value so that it agrees on any host.
  const struct {
    cudaDeviceAttr attr;
    int expected;
  } attributes[] = {
      {cudaDevAttrMaxThreadsPerBlock, 1024},
      {cudaDevAttrWarpSize, 32},
      {cudaDevAttrComputeCapabilityMajor, 8},
      {cudaDevAttrComputeCapabilityMinor, 9},
      {cudaDevAttrMaxSharedMemoryPerBlock, 49152},
      {cudaDevAttrMaxSharedMemoryPerBlockOptin, 101376},
      {cudaDevAttrMultiProcessorCount, prop.multiProcessorCount},
      {cudaDevAttrMaxGridDimY, 65535},
  };
  for (const auto& a : attributes) {
    int value = -1;
    // Streaming a.attr identifies which attribute failed, because the loop otherwise gives no row
    // label.
    ASSERT_EQ(cudaDeviceGetAttribute(&value, a.attr, 0), cudaSuccess) << a.attr;
    EXPECT_EQ(value, a.expected) << a.attr;
  }
  int value = 0;
  // An attribute number with no meaning is refused with cudaErrorInvalidValue rather than answered
  // with a default.
  EXPECT_EQ(cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(100000), 0), cudaErrorInvalidValue);

  int runtime = 0;
  int driver = 0;
  ASSERT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
  ASSERT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
  // CUDA encodes versions as 1000 * major + 10 * minor, so the range 12000 to 12999 means a 12.x
  // runtime.
  EXPECT_GE(runtime, 12000);
  EXPECT_LT(runtime, 13000);
  // The driver version must be at least the runtime version.
  EXPECT_GE(driver, runtime);
}

// With the device count forced to 0, every device-dependent call must fail with cudaErrorNoDevice.
// The version query is the exception.
TEST_F(Devices, NoDevicesMakeEveryDeviceCallFail) {
  cpu_device::testing::set_device_count(0);
  int count = -1;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  // The count is written as 0 even though the call fails, so callers that ignore the return code
  // still see no devices.
  EXPECT_EQ(count, 0);
  // The failed count query was recorded as the last error, and this get also clears it.
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "no CUDA-capable device is detected");
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaErrorNoDevice);
  EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
  cudaDeviceProp prop{};
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 0), cudaErrorNoDevice);
  void* memory = nullptr;
  EXPECT_EQ(cudaMalloc(&memory, 64), cudaErrorNoDevice);
  // The pointer stays null, so no allocation was made.
  EXPECT_EQ(memory, nullptr);
  std::size_t free_bytes = 0, total_bytes = 0;
  EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaErrorNoDevice);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorNoDevice);
  int version = 0;
  EXPECT_EQ(cudaDriverGetVersion(&version), cudaSuccess);  // the driver is there
  EXPECT_GT(version, 0);
  (void)cudaGetLastError();
}

// With two devices, each host thread has its own current device and each device accounts its own
// free memory.
TEST_F(Devices, TwoDevicesWithACurrentDevicePerThreadAndMemoryPerDevice) {
  cpu_device::testing::set_device_count(2);
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
  // Valid ordinals run from 0 to count - 1, so 2 is refused.
  EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "invalid device ordinal");

  std::size_t free0_before = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free0_before, &total), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  std::size_t free1_before = 0;
  ASSERT_EQ(cudaMemGetInfo(&free1_before, &total), cudaSuccess);
  void* on_device1 = nullptr;
  ASSERT_EQ(cudaMalloc(&on_device1, 1 << 20), cudaSuccess);
  std::size_t free1_after = 0;
  ASSERT_EQ(cudaMemGetInfo(&free1_after, &total), cudaSuccess);
  // Device 1's free memory drops by exactly the 1 MiB requested. A 1 << 20 size is already a
  // multiple of 256, so no padding is expected here.
  EXPECT_EQ(free1_before - free1_after, std::size_t{1} << 20);

  int seen_by_other_thread = -1;
  std::size_t free0_seen_by_other_thread = 0;
  // A fresh thread sees device 0 as its current device, whatever this thread selected. Its reading
  // of device 0's free memory shows whether device 1's allocation touched it.
  std::thread other([&] {
    (void)cudaGetDevice(&seen_by_other_thread);
    std::size_t t = 0;
    (void)cudaMemGetInfo(&free0_seen_by_other_thread, &t);
  });
  other.join();
  EXPECT_EQ(seen_by_other_thread, 0);
  // Device 0's free memory is unchanged by the allocation on device 1, so memory is accounted per
  // device.
  EXPECT_EQ(free0_seen_by_other_thread, free0_before);

  int device = -1;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1);
  EXPECT_EQ(cudaFree(on_device1), cudaSuccess);
  // Restores device 0 as this thread's current device after freeing the allocation while device 1
  // is still current.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// ---------------------------------------------------------------------------
// Memory.

class Memory : public CpuDeviceTest {};

// Fresh allocations hold a poison pattern, so code that reads memory it never wrote sees NaN or a
// known word instead of zeros.
TEST_F(Memory, NewAllocationsArePoisonedNotZeroed) {
  DeviceArray<float> floats(333);
  // The pattern reads as NaN both as float and as double.
  for (float value : floats.read()) ASSERT_TRUE(std::isnan(value));
  DeviceArray<double> doubles(77);
  for (double value : doubles.read()) ASSERT_TRUE(std::isnan(value));
  DeviceArray<std::uint32_t> words(10);
  // As 32-bit words, every element equals poison_word exactly.
  for (std::uint32_t value : words.read()) ASSERT_EQ(value, cpu_device::testing::poison_word);
}

TEST_F(Memory, ZeroSizedAllocationIsNullAndFreeingNullSucceeds) {
  // The slot is preset to a non-null value so the test proves cudaMalloc writes null for size 0
  // rather than leaving the slot alone.
  void* memory = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(cudaMalloc(&memory, 0), cudaSuccess);
  EXPECT_EQ(memory, nullptr);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  // The async free of null succeeds too, here on the default (null) stream.
  EXPECT_EQ(cudaFreeAsync(nullptr, nullptr), cudaSuccess);
  // A null output slot is refused with cudaErrorInvalidValue before any size handling.
  EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 16), cudaErrorInvalidValue);
}

// Only the exact base address of a live allocation can be freed. Host addresses, interior
// addresses and already-freed addresses are refused.
TEST_F(Memory, FreeingUnknownInteriorOrFreedPointersIsAnInvalidValue) {
  char* memory = nullptr;
  ASSERT_EQ(cudaMalloc(&memory, 1024), cudaSuccess);
  int host = 0;
  // A host stack address was never registered, so freeing it is refused.
  EXPECT_EQ(cudaFree(&host), cudaErrorInvalidValue);
  // memory + 16 lies inside a live allocation but is not its base, so the registry does not match
  // it.
  EXPECT_EQ(cudaFree(memory + 16), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(memory), cudaSuccess);
  // The first free removed the entry, so the second free finds nothing.
  EXPECT_EQ(cudaFree(memory), cudaErrorInvalidValue);
  // Only the last of these failures remains in the slot.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(Memory, AllocationBeyondTheMachineIsOutOfMemory) {
  void* memory = nullptr;
  // 2^62 bytes is beyond any machine. The failure comes back as cudaErrorMemoryAllocation, and the
  // pointer is left null.
  EXPECT_EQ(cudaMalloc(&memory, std::size_t{1} << 62), cudaErrorMemoryAllocation);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "out of memory");
  EXPECT_EQ(memory, nullptr);
}

struct CopyCase {
  const char* name;
  int dst;  // 0 host, 1 device, 2 device at offset 8 (runs past the end)
  // The source uses the same 0, 1, 2 encoding as dst.
  int src;
  // The kind is checked against what the registry says each pointer is. cudaMemcpyDefault infers
  // the direction from the registry instead.
  cudaMemcpyKind kind;
  // The error expected from cudaMemcpy, and also from cudaGetLastError afterwards.
  cudaError_t error;
};

// Each CopyCase instance runs the test body below once, with CpuDeviceTest's setup around it.
class Copies : public CpuDeviceTest, public ::testing::WithParamInterface<CopyCase> {};

// A refused copy must leave its destination untouched, and a successful copy must fill all 64
// bytes from the source.
TEST_P(Copies, AreCheckedAgainstTheRegistryAndTheKind) {
  const CopyCase& c = GetParam();
  const std::size_t count = 64;
  // Each buffer gets its own fill byte, so the destination's contents show where they came from:
  // 0xab for the host source, 0x11 for the host destination, 0xcd for the device source and 0x22
  // for the device destination.
  std::vector<unsigned char> host_src(count, 0xab);
  std::vector<unsigned char> host_dst(count, 0x11);
  DeviceArray<unsigned char> device_src(std::vector<unsigned char>(count, 0xcd));
  DeviceArray<unsigned char> device_dst(std::vector<unsigned char>(count, 0x22));
  // Code 2 returns device + 8, so a 64-byte copy covers bytes 8 to 71 of a 64-byte allocation and
  // runs 8 bytes past its end.
  auto pick = [&](int where, unsigned char* host, unsigned char* device) -> unsigned char* {
    return where == 0 ? host : (where == 1 ? device : device + 8);
  };
  unsigned char* dst = pick(c.dst, host_dst.data(), device_dst.get());
  unsigned char* src = pick(c.src, host_src.data(), device_src.get());
  EXPECT_EQ(cudaMemcpy(dst, src, count, c.kind), c.error);
  const unsigned char source_byte = c.src == 0 ? 0xab : 0xcd;
  // On success the destination holds the source byte. On refusal it keeps its own fill. For
  // readPastTheEnd, dst is 0, so host_dst must still be all 0x11.
  const unsigned char expected = c.error == cudaSuccess ? source_byte : (c.dst == 0 ? 0x11 : 0x22);
  // A device destination is read back through DeviceArray::read. A host destination is copied from
  // the vector directly.
  const std::vector<unsigned char> after = c.dst == 0 ? host_dst : device_dst.read();
  // A copy that wrote part of the buffer before a check failed would leave mixed bytes and fail
  // here.
  for (unsigned char byte : after) ASSERT_EQ(byte, expected) << "destination changed by a refused copy";
  // The returned code and the recorded last error agree. This get also clears the slot.
  EXPECT_EQ(cudaGetLastError(), c.error);
}

// The name generator uses each case's name field, so every name must be a valid, unique test-name
// identifier. Direction 7 is not a cudaMemcpyKind value, so it gets the direction error. The
// default kind is still checked against the bounds.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Copies,
    ::testing::Values(CopyCase{"hostToDevice", 1, 0, cudaMemcpyHostToDevice, cudaSuccess},
                      CopyCase{"deviceToHost", 0, 1, cudaMemcpyDeviceToHost, cudaSuccess},
                      CopyCase{"deviceToDevice", 1, 1, cudaMemcpyDeviceToDevice, cudaSuccess},
                      CopyCase{"hostToHost", 0, 0, cudaMemcpyHostToHost, cudaSuccess},
                      CopyCase{"defaultInfersHostToDevice", 1, 0, cudaMemcpyDefault, cudaSuccess},
                      CopyCase{"defaultInfersDeviceToHost", 0, 1, cudaMemcpyDefault, cudaSuccess},
                      CopyCase{"deviceToHostFromHostPointer", 0, 0, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
                      CopyCase{"hostToDeviceIntoHostPointer", 0, 0, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
                      CopyCase{"hostToDeviceFromDevicePointer", 1, 1, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
                      CopyCase{"deviceToDeviceFromHost", 1, 0, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
                      CopyCase{"hostToHostIntoDevice", 1, 0, cudaMemcpyHostToHost, cudaErrorInvalidValue},
                      CopyCase{"readPastTheEnd", 0, 2, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
                      CopyCase{"writePastTheEnd", 2, 0, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
                      CopyCase{"defaultPastTheEnd", 2, 1, cudaMemcpyDefault, cudaErrorInvalidValue},
                      CopyCase{"unknownDirection", 1, 0, static_cast<cudaMemcpyKind>(7),
                               cudaErrorInvalidMemcpyDirection}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Memset is bounds-checked against the registry like copy. The Async variants have finished by the
// time they return.
TEST_F(Memory, SetsAreCheckedAndAsyncOperationsCompleteBeforeReturning) {
  DeviceArray<unsigned char> bytes(100);
  // Offset 10 plus 90 bytes ends exactly at 100, the end of the allocation.
  EXPECT_EQ(cudaMemset(bytes.get() + 10, 0x5a, 90), cudaSuccess);
  EXPECT_EQ(cudaMemset(bytes.get() + 10, 0x00, 91), cudaErrorInvalidValue);
  std::vector<unsigned char> host(100, 0);
  // A host address is not device memory, so the set is refused and host[0] keeps its 0.
  EXPECT_EQ(cudaMemset(host.data(), 1, 100), cudaErrorInvalidValue);
  EXPECT_EQ(host[0], 0);
  std::vector<unsigned char> values = bytes.read();
  // Bytes 0 to 9 were never set and still hold poison, so only 10 to 99 are checked.
  for (int i = 10; i < 100; ++i) ASSERT_EQ(values[i], 0x5a);

  EXPECT_EQ(cudaMemsetAsync(bytes.get(), 0x11, 100, nullptr), cudaSuccess);
  // The host sees 0x11 in every byte right after this returns, with no synchronize call. So both
  // async operations on the null stream completed before returning.
  EXPECT_EQ(cudaMemcpyAsync(host.data(), bytes.get(), 100, cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
  for (unsigned char byte : host) ASSERT_EQ(byte, 0x11);
  // A stream handle that no stream creation returned is refused with
  // cudaErrorInvalidResourceHandle.
  EXPECT_EQ(cudaMemcpyAsync(host.data(), bytes.get(), 100, cudaMemcpyDeviceToHost,
                            reinterpret_cast<cudaStream_t>(0x99)),
            cudaErrorInvalidResourceHandle);
  (void)cudaGetLastError();
}

// The ordinary and stream-ordered allocators keep separate live counts. Freeing a pointer through
// the other allocator's free still succeeds but is counted as mismatched.
TEST_F(Memory, AllocatorCountersTrackLiveMemoryAndMismatchedFrees) {
  using cpu_device::testing::live_allocations;
  using cpu_device::testing::live_bytes;
  // Baselines are taken so that the expectations hold whatever other allocations are live.
  const std::size_t ordinary = live_allocations(Allocator::ordinary);
  const std::size_t ordinary_bytes = live_bytes(Allocator::ordinary);
  const std::size_t ordered = live_allocations(Allocator::stream_ordered);
  const std::size_t ordered_bytes = live_bytes(Allocator::stream_ordered);
  const std::uint64_t mismatched = cpu_device::testing::mismatched_frees();

  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 100), cudaSuccess);
  ASSERT_EQ(cudaMallocAsync(&b, 300, nullptr), cudaSuccess);
  ASSERT_EQ(cudaMallocAsync(&c, 50, nullptr), cudaSuccess);
  // cudaMalloc results are aligned to 256 bytes, CUDA's minimum alignment for allocations.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 256, 0u);
  EXPECT_EQ(live_allocations(Allocator::ordinary), ordinary + 1);
  EXPECT_EQ(live_bytes(Allocator::ordinary), ordinary_bytes + 100);
  EXPECT_EQ(live_allocations(Allocator::stream_ordered), ordered + 2);
  // The two stream-ordered allocations add 300 + 50 = 350 bytes.
  EXPECT_EQ(live_bytes(Allocator::stream_ordered), ordered_bytes + 350);

  // A free through the matching allocator leaves the mismatch counter unchanged.
  EXPECT_EQ(cudaFreeAsync(b, nullptr), cudaSuccess);
  EXPECT_EQ(cpu_device::testing::mismatched_frees(), mismatched);
  EXPECT_EQ(cudaFree(c), cudaSuccess);  // freed by the other allocator
  // The free of c succeeded but raised the mismatch count by one.
  EXPECT_EQ(cpu_device::testing::mismatched_frees(), mismatched + 1);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  // All counters are back at their baselines, so the mismatched free of c still removed it from
  // the stream-ordered accounting.
  EXPECT_EQ(live_allocations(Allocator::ordinary), ordinary);
  EXPECT_EQ(live_allocations(Allocator::stream_ordered), ordered);
  EXPECT_EQ(live_bytes(Allocator::stream_ordered), ordered_bytes);
}

// Eight floats occupy 32 bytes, which bounds every copy into this symbol.
__constant__ float coefficient_table[8];

// Each of the 8 threads copies the table entry at its own index.
__global__ void read_table(float* out) { out[threadIdx.x] = coefficient_table[threadIdx.x]; }

TEST_F(Memory, ConstantTablesAreFilledWithinTheirSymbol) {
  const float values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(cudaMemcpyToSymbol(coefficient_table, values, sizeof values), cudaSuccess);
  const float tail[2] = {-1, -2};
  // Offset 6 floats plus 2 floats ends exactly at 8, so entries 6 and 7 become -1 and -2.
  ASSERT_EQ(cudaMemcpyToSymbol(coefficient_table, tail, sizeof tail, 6 * sizeof(float)), cudaSuccess);
  // Offset 7 floats plus 2 floats would end at 9, past the symbol, so nothing is written.
  EXPECT_EQ(cudaMemcpyToSymbol(coefficient_table, tail, sizeof tail, 7 * sizeof(float)), cudaErrorInvalidValue);
  // 36 bytes exceeds the symbol's 32 bytes.
  EXPECT_EQ(cudaMemcpyToSymbol(coefficient_table, values, sizeof values + 4), cudaErrorInvalidValue);
  // A device-to-host kind is refused with the direction error rather than cudaErrorInvalidValue.
  EXPECT_EQ(cudaMemcpyToSymbol(coefficient_table, values, 4, 0, cudaMemcpyDeviceToHost),
            cudaErrorInvalidMemcpyDirection);
  (void)cudaGetLastError();
  DeviceArray<float> out(8);
  quorvel::device::launch(read_table, dim3(1), dim3(8), 0, nullptr, out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out.read(), (std::vector<float>{1, 2, 3, 4, 5, 6, -1, -2}));
}

// ---------------------------------------------------------------------------
// Events.

__global__ void busy(double* out) {
  double x = 1.0;
  // The 2000-step loop gives each thread measurable work between the two event records.
  for (int i = 0; i < 2000; ++i) x = x * 1.0000001 + 1e-9;
  // The global index covers 64 blocks × 64 threads = 4096 entries, matching out's size.
  out[blockIdx.x * blockDim.x + threadIdx.x] = x;
}

class Events : public CpuDeviceTest {};

TEST_F(Events, ElapsedTimeBetweenRecordedEventsIsNonNegative) {
  cudaEvent_t start = nullptr;
  cudaEvent_t stop = nullptr;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
  float ms = -1.0f;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);  // not recorded

  DeviceArray<double> out(64 * 64);
  const std::uint64_t syncs = cpu_device::testing::synchronizations();
  ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
  quorvel::device::launch(busy, dim3(64), dim3(64), 0, nullptr, out.get());
  ASSERT_EQ(cudaEventRecord(stop, nullptr), cudaSuccess);
  // Waiting on stop counts as one synchronization.
  ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  // After the wait, a query reports cudaSuccess rather than cudaErrorNotReady.
  EXPECT_EQ(cudaEventQuery(stop), cudaSuccess);
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  // Only non-negativity is checked, because the host's timing varies.
  EXPECT_GE(ms, 0.0f);
  // A null output pointer is refused even with two valid recorded events.
  EXPECT_EQ(cudaEventElapsedTime(nullptr, start, stop), cudaErrorInvalidValue);
  // Exactly one sync was counted, from cudaEventSynchronize. Record, query and elapsed-time calls
  // are not counted.
  EXPECT_EQ(cpu_device::testing::synchronizations(), syncs + 1);

  EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
  // The handle is no longer registered after the first destroy.
  EXPECT_EQ(cudaEventDestroy(start), cudaErrorInvalidResourceHandle);
  // Elapsed time is refused once either event has been destroyed.
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
  // Recording on a null event is refused.
  EXPECT_EQ(cudaEventRecord(nullptr), cudaErrorInvalidResourceHandle);
  (void)cudaGetLastError();
}

TEST_F(Events, EventsWithoutTimingCannotBeMeasured) {
  cudaEvent_t a = nullptr;
  cudaEvent_t b = nullptr;
  // This event is created without timing data.
  ASSERT_EQ(cudaEventCreateWithFlags(&a, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&b), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(a), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(b), cudaSuccess);
  float ms = 0.0f;
  // Both events were recorded, but a has timing disabled, so the pair cannot be measured and the
  // call reports cudaErrorInvalidResourceHandle.
  EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventDestroy(a), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(b), cudaSuccess);
  (void)cudaGetLastError();
}

// ---------------------------------------------------------------------------
// Test hooks.

class Hooks : public CpuDeviceTest {};

// An armed failure fires on the Nth call to the named function after arming. That call does
// nothing but return the code and record it. Later calls run normally.
TEST_F(Hooks, InjectedFailureHitsTheNthCallOnlyAndHasNoEffect) {
  const std::size_t live = cpu_device::testing::live_allocations(Allocator::ordinary);
  // Arms cudaMalloc to fail on its third call from now.
  cpu_device::testing::inject_failure("cudaMalloc", 3, cudaErrorMemoryAllocation);
  void* p[4] = {nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(cudaMalloc(&p[0], 8), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&p[1], 8), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&p[2], 8), cudaErrorMemoryAllocation);
  // The failing call leaves its slot null, and only two allocations were added to the live count.
  EXPECT_EQ(p[2], nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cpu_device::testing::live_allocations(Allocator::ordinary), live + 2);
  // The failure fires once, so the fourth call succeeds.
  EXPECT_EQ(cudaMalloc(&p[3], 8), cudaSuccess);
  // p[2] is null, and freeing null succeeds, so the loop needs no special case.
  for (void* q : p) EXPECT_EQ(cudaFree(q), cudaSuccess);

  DeviceArray<int> device(std::vector<int>{7});
  int host = 0;
  // A count of 1 means the very next cudaMemcpy call fails.
  cpu_device::testing::inject_failure("cudaMemcpy", 1, cudaErrorIllegalAddress);
  EXPECT_EQ(cudaMemcpy(&host, device.get(), sizeof host, cudaMemcpyDeviceToHost), cudaErrorIllegalAddress);
  // The injected failure performs no copy, so host keeps 0.
  EXPECT_EQ(host, 0);
  EXPECT_EQ(cudaMemcpy(&host, device.get(), sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host, 7);

  cpu_device::testing::inject_failure("cudaGetDeviceCount", 1, cudaErrorInsufficientDriver);
  int count = 0;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInsufficientDriver);

  cpu_device::testing::inject_failure("cudaDeviceSynchronize", 2, cudaErrorLaunchFailure);
  // Clearing removes the armed failure before it fires, so both syncs below succeed, although the
  // second would have failed.
  cpu_device::testing::clear_injected_failures();
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  (void)cudaGetLastError();

  // Misspelled function names are rejected with std::invalid_argument rather than armed and never
  // triggered.
  EXPECT_THROW(cpu_device::testing::inject_failure("cudaMallocc", 1, cudaErrorUnknown), std::invalid_argument);
  // Counts start at 1, so a count of 0 is rejected.
  EXPECT_THROW(cpu_device::testing::inject_failure("cudaFree", 0, cudaErrorUnknown), std::invalid_argument);
}

TEST_F(Hooks, SynchronisationsAreCountedBlockingCopiesAreNot) {
  DeviceArray<int> device(std::vector<int>{1, 2});
  const std::uint64_t before = cpu_device::testing::synchronizations();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  (void)device.read();
  EXPECT_EQ(cpu_device::testing::synchronizations(), before + 2);
}

}  // namespace
