#pragma once

// Shared pieces of the device-data tests: hand-built model protocols of a
// given shape, and a fixture that checks each test leaves no device memory
// behind and no injected fault armed.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::cuda_backend::test {

using cpu_device::testing::Allocator;

// The model sizes a workspace plan reads.
struct ModelShape {
  int num_types = 1;
  int descriptor_dim = 5;
  int n_max_angular = 0;
  int l_max_3body = 0;
  bool q222 = false;
  int charge_mode = 0;
  int spin_mode = 0;
  int spin_compress = 0;
  int spin_basis_size = 0;
  int spin_l_max = 0;
  int spin_chiral = 0;
  int radial_capacity = 10;   // R
  int angular_capacity = 7;   // A
};

inline ModelProtocol make_protocol(const ModelShape& shape) {
  ModelProtocol p;
  p.version = 4;
  p.num_types = shape.num_types;
  p.descriptor_dim = shape.descriptor_dim;
  p.n_max_angular = shape.n_max_angular;
  p.body_channels.l_max_3body = shape.l_max_3body;
  p.body_channels.q222 = shape.q222;
  p.charge_mode = shape.charge_mode;
  p.spin_mode = shape.spin_mode;
  p.spin_compress = shape.spin_compress;
  p.spin_basis_size = shape.spin_basis_size;
  p.spin_l_max = shape.spin_l_max;
  p.spin_chiral = shape.spin_chiral;
  p.radial_neighbor_capacity = shape.radial_capacity;
  p.angular_neighbor_capacity = shape.angular_capacity;
  return p;
}

inline std::size_t live(Allocator allocator) { return cpu_device::testing::live_allocations(allocator); }

// Clears injected faults and pending errors around each test and checks
// that the test released every device allocation it made.
class DeviceDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_device::testing::clear_injected_failures();
    (void)cudaDeviceSynchronize();
    (void)cudaGetLastError();
    ordinary_before_ = live(Allocator::ordinary);
    stream_ordered_before_ = live(Allocator::stream_ordered);
    mismatched_before_ = cpu_device::testing::mismatched_frees();
  }

  void TearDown() override {
    cpu_device::testing::clear_injected_failures();
    (void)cudaGetLastError();
    EXPECT_EQ(live(Allocator::ordinary), ordinary_before_) << "ordinary device allocations leaked";
    EXPECT_EQ(live(Allocator::stream_ordered), stream_ordered_before_) << "stream-ordered allocations leaked";
    EXPECT_EQ(cpu_device::testing::mismatched_frees(), mismatched_before_)
        << "an allocation was freed by the other allocator";
  }

  // Allocations made since the test began.
  std::size_t new_ordinary() const { return live(Allocator::ordinary) - ordinary_before_; }
  std::size_t new_stream_ordered() const { return live(Allocator::stream_ordered) - stream_ordered_before_; }

 private:
  std::size_t ordinary_before_ = 0;
  std::size_t stream_ordered_before_ = 0;
  std::uint64_t mismatched_before_ = 0;
};

// Device buffer owned by a test.
template <typename T>
class TestBuffer {
 public:
  explicit TestBuffer(std::size_t count) : count_(count) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data_), count * sizeof(T)), cudaSuccess);
  }
  ~TestBuffer() { cudaFree(data_); }
  TestBuffer(const TestBuffer&) = delete;
  TestBuffer& operator=(const TestBuffer&) = delete;

  T* data() const { return data_; }

 private:
  T* data_ = nullptr;
  std::size_t count_;
};

// Host copy of `count` device values.
template <typename T>
std::vector<T> read_device(const T* data, std::size_t count) {
  std::vector<T> host(count);
  if (count > 0) {
    EXPECT_EQ(cudaMemcpy(host.data(), data, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return host;
}

template <typename T>
void write_device(T* data, const std::vector<T>& values) {
  if (!values.empty()) {
    EXPECT_EQ(cudaMemcpy(data, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
}

}  // namespace quorvel::cuda_backend::test
