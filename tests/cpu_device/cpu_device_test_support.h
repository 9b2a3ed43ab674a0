/*
 * Keeps each CPU device test independent of the ones before it. `CpuDeviceTest` clears injected
 * failures, sets a single device 0 and drops sticky errors before the test. It also snapshots the
 * live counts of both allocators and, after the test, resets the same settings and the
 * worker-thread count, then expects both counts unchanged. `DeviceArray` owns one `cudaMalloc`
 * buffer that its destructor frees, so arrays local to a test body are released before `TearDown`
 * counts. `bits_of` copies the raw bytes of a value into a 64-bit integer.
 */
#pragma once

// Fixture and helpers shared by the CPU device layer's tests.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/device_runtime.cuh"

namespace cpu_device_test {

// Restores the layer's configuration around each test and checks that the
// test released every device allocation it made.
class CpuDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_device::testing::clear_injected_failures();
    cpu_device::testing::set_device_count(1);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    (void)cudaDeviceSynchronize();  // drops an execution error left by an earlier test
    (void)cudaGetLastError();
    // The counts are taken before the test body runs, so allocations held by earlier tests or by
    // the layer itself are not taken for leaks. Because the checks test equality, a net surplus of
    // frees would fail as well.
    ordinary_before_ = cpu_device::testing::live_allocations(cpu_device::testing::Allocator::ordinary);
    stream_ordered_before_ = cpu_device::testing::live_allocations(cpu_device::testing::Allocator::stream_ordered);
  }

  void TearDown() override {
    cpu_device::testing::clear_injected_failures();
    cpu_device::testing::set_device_count(1);
    (void)cudaSetDevice(0);
    // Resets the worker-thread setting so a count chosen by one test does not carry into the next.
    cpu_device::set_worker_threads(0);
    (void)cudaDeviceSynchronize();
    (void)cudaGetLastError();
    // Counted only after the synchronise, so work still pending from the test has finished first.
    EXPECT_EQ(cpu_device::testing::live_allocations(cpu_device::testing::Allocator::ordinary), ordinary_before_)
        << "the test leaked ordinary device allocations";
    EXPECT_EQ(cpu_device::testing::live_allocations(cpu_device::testing::Allocator::stream_ordered),
              stream_ordered_before_)
        << "the test leaked stream-ordered device allocations";
  }

 private:
  std::size_t ordinary_before_ = 0;
  std::size_t stream_ordered_before_ = 0;
};

// One device array owned by a test.
template <class T>
class DeviceArray {
 public:
  // Failures become non-fatal test failures instead of exceptions, so a test continues and reports
  // every failing step.
  explicit DeviceArray(std::size_t count) : count_(count) {
    EXPECT_EQ(cudaMalloc(&data_, count * sizeof(T)), cudaSuccess);
  }
  // Delegates the allocation, with the count taken from the vector, then copies the values in.
  explicit DeviceArray(const std::vector<T>& values) : DeviceArray(values.size()) {
    EXPECT_EQ(cudaMemcpy(data_, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  // Copying is deleted so two objects never free the same buffer.
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  // `cudaFree` runs while the test body ends, before `TearDown`, which keeps the fixture's leak
  // check balanced.
  ~DeviceArray() { EXPECT_EQ(cudaFree(data_), cudaSuccess); }

  T* get() const { return data_; }
  std::size_t size() const { return count_; }

  // Copies the whole array back to the host as a fresh vector.
  std::vector<T> read() const {
    std::vector<T> values(count_);
    EXPECT_EQ(cudaMemcpy(values.data(), data_, count_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return values;
  }

  // Zero bytes read as 0 for integers and as +0.0 for IEEE floats and doubles.
  void fill_zero() { EXPECT_EQ(cudaMemset(data_, 0, count_ * sizeof(T)), cudaSuccess); }

 private:
  T* data_ = nullptr;
  std::size_t count_;
};

// Works for types of at most 8 bytes; a smaller type fills only the first `sizeof(T)` bytes of
// `bits`, and the rest stay zero.
template <class T>
std::uint64_t bits_of(T value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}

}  // namespace cpu_device_test
