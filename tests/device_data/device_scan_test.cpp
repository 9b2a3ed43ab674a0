/*
 * Tests exclusive_scan_on_device and sum_on_device against std::exclusive_scan and
 * std::accumulate, out of place and in place, over sizes next to powers of two and one large
 * array. DeviceInts stages each array on the device with sentinel guard entries after it, so any
 * write past count, or any guard entry read into the sum, changes the result. Zero counts,
 * including null pointers, and negative counts are checked separately.
 */
#include "cuda_backend/device_scan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "cuda_backend/device_runtime.cuh"

namespace quorvel::cuda_backend {
namespace {

// Device copy of an int array with `guard` extra entries after the end,
// filled with a sentinel so that writes past the range show up.
class DeviceInts {
 public:
  // Fill value for the guard entries; a write past the range overwrites it.
  static constexpr int sentinel = 0x5a5a5a5a;

  // count_ holds the caller's values, and size_ adds the guard entries, which are staged as
  // sentinels before a single copy to the device.
  DeviceInts(const std::vector<int>& values, int guard = 0)
      : count_(values.size()), size_(values.size() + guard) {
    std::vector<int> staged(values);
    staged.resize(size_, sentinel);
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data_), bytes()), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(data_, staged.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  ~DeviceInts() { cudaFree(data_); }
  DeviceInts(const DeviceInts&) = delete;
  DeviceInts& operator=(const DeviceInts&) = delete;

  int* data() const { return data_; }
  int count() const { return static_cast<int>(count_); }

  // Every entry, guard entries included.
  std::vector<int> all() const {
    std::vector<int> host(size_);
    EXPECT_EQ(cudaMemcpy(host.data(), data_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }
  std::vector<int> values() const {
    std::vector<int> host = all();
    host.resize(count_);
    return host;
  }
  std::vector<int> guard() const {
    std::vector<int> host = all();
    return std::vector<int>(host.begin() + count_, host.end());
  }

 private:
  // Uses at least one int, so an empty array with no guard still gets a non-zero allocation and
  // copy.
  std::size_t bytes() const { return (size_ > 0 ? size_ : 1) * sizeof(int); }

  int* data_ = nullptr;
  std::size_t count_;
  std::size_t size_;
};

// Deterministic for a given seed; the tests add count to the seed so that each size gets different
// data.
std::vector<int> random_ints(int count, int lo, int hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(lo, hi);
  std::vector<int> values(count);
  for (int& v : values) v = pick(rng);
  return values;
}

// Starts from 0 and excludes each element itself, so {3, 1, 4} gives {0, 3, 4}.
std::vector<int> reference_exclusive_scan(const std::vector<int>& in) {
  std::vector<int> out(in.size());
  std::exclusive_scan(in.begin(), in.end(), out.begin(), 0);
  return out;
}

// Tiny arrays, sizes next to powers of two (where a device scan's blocks and
// tiles end) and one large array spread over many tiles.
class DeviceScanSizes : public ::testing::TestWithParam<int> {};

// The output is prefilled with -7 and followed by four guard entries; the scan must fill exactly
// count entries and leave the input unchanged.
TEST_P(DeviceScanSizes, ExclusiveScanMatchesReferenceAndLeavesInputAndGuardAlone) {
  const int count = GetParam();
  const std::vector<int> input = random_ints(count, -1000, 1000, 17u + count);
  DeviceInts in(input);
  DeviceInts out(std::vector<int>(count, -7), 4);

  exclusive_scan_on_device(in.data(), out.data(), count);

  EXPECT_EQ(out.values(), reference_exclusive_scan(input));
  EXPECT_EQ(out.guard(), std::vector<int>(4, DeviceInts::sentinel));
  EXPECT_EQ(in.values(), input);
}

TEST_P(DeviceScanSizes, InPlaceExclusiveScanMatchesReference) {
  const int count = GetParam();
  const std::vector<int> input = random_ints(count, -1000, 1000, 91u + count);
  DeviceInts data(input, 4);

  exclusive_scan_on_device(data.data(), data.data(), count);

  EXPECT_EQ(data.values(), reference_exclusive_scan(input));
  EXPECT_EQ(data.guard(), std::vector<int>(4, DeviceInts::sentinel));
}

// The four sentinel guard entries sit right after the input, so adding any of them would change
// the sum.
TEST_P(DeviceScanSizes, SumMatchesReferenceAndIgnoresEntriesPastTheEnd) {
  const int count = GetParam();
  const std::vector<int> input = random_ints(count, -1000, 1000, 5u + count);
  DeviceInts in(input, 4);

  EXPECT_EQ(sum_on_device(in.data(), count), std::accumulate(input.begin(), input.end(), 0));
  EXPECT_EQ(in.values(), input);
}

INSTANTIATE_TEST_SUITE_P(Counts, DeviceScanSizes,
                         ::testing::Values(1, 2, 3, 31, 32, 33, 255, 256, 257, 1000, 4099,
                                           1000000));

// The sum is taken before the in-place scan overwrites the counts. Each gap between offsets must
// equal the previous count, and the last offset plus the last count must equal the total.
TEST(DeviceScan, ScanOfCountsGivesOffsetsWhoseEndIsTheSum) {
  // The way a counting sort uses the pair: offsets from counts, total from the
  // same counts.
  const std::vector<int> counts = random_ints(5000, 0, 9, 3u);
  DeviceInts offsets(counts);

  const int total = sum_on_device(offsets.data(), offsets.count());
  exclusive_scan_on_device(offsets.data(), offsets.data(), offsets.count());

  const std::vector<int> scanned = offsets.values();
  EXPECT_EQ(scanned.front(), 0);
  EXPECT_EQ(scanned.back() + counts.back(), total);
  for (std::size_t i = 1; i < scanned.size(); ++i) {
    ASSERT_EQ(scanned[i] - scanned[i - 1], counts[i - 1]) << "at " << i;
  }
}

// A count of zero must be accepted even with null pointers, must return a sum of 0 and must leave
// the guard untouched.
TEST(DeviceScan, ZeroCountTouchesNothing) {
  DeviceInts data(std::vector<int>{}, 2);

  exclusive_scan_on_device(data.data(), data.data(), 0);
  EXPECT_EQ(sum_on_device(data.data(), 0), 0);
  exclusive_scan_on_device(nullptr, nullptr, 0);
  EXPECT_EQ(sum_on_device(nullptr, 0), 0);

  EXPECT_EQ(data.guard(), std::vector<int>(2, DeviceInts::sentinel));
}

// A count of -1 must throw invalid_argument for both calls and leave the data unchanged.
TEST(DeviceScan, NegativeCountIsRefused) {
  DeviceInts data(std::vector<int>{1, 2, 3});

  EXPECT_THROW(exclusive_scan_on_device(data.data(), data.data(), -1), std::invalid_argument);
  EXPECT_THROW(sum_on_device(data.data(), -1), std::invalid_argument);
  EXPECT_EQ(data.values(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace quorvel::cuda_backend
