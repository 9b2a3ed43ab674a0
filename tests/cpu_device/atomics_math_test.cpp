// Atomics across blocks that run in parallel, and the device maths that
// differs from the C library.

#include <climits>
#include <cmath>
#include <limits>

#include "cpu_device_test_support.h"

namespace {

using cpu_device_test::CpuDeviceTest;
using cpu_device_test::DeviceArray;

// Small integers and halves: every partial sum is exact in float and double,
// so the totals are exact whatever the order of the additions.
__global__ void accumulate_sums(double* double_total, float* float_total, double* bins) {
  // Global linear index, from 0 to `blocks * threads - 1`.
  const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
  // The value is `g % 7` plus 0.5 for odd `g`, so every term is a multiple of 0.5 no larger than
  // 6.5.
  const double value = static_cast<double>(g % 7) + 0.5 * static_cast<double>(g % 2);
  atomicAdd(double_total, value);
  atomicAdd(float_total, static_cast<float>(g % 5));
  // `n` is a multiple of 8, so each of the eight bins gets exactly `n / 8` additions.
  atomicAdd(&bins[g % 8], 1.0);
}

// Every returned old value is a distinct ticket.
__global__ void take_tickets(unsigned* counter, int* taken) {
  // `atomicAdd` returns the value from before the increment, so the `n` threads draw tickets 0 to
  // n - 1 with no repeats.
  const unsigned ticket = atomicAdd(counter, 1u);
  taken[ticket] += 1;  // each ticket has exactly one holder: no race
}

// Each thread applies every operation once, so each result depends only on the set of operands and
// not on the order the threads run in.
__global__ void integer_atomics(int* ints, unsigned* uints, unsigned long long* wide) {
  const int g = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  // 37 and 1000 share no factor, so `(g * 37) % 1000` takes every value 0 to 999 within the first
  // 1000 threads, and the maximum is 999.
  atomicMax(&ints[0], (g * 37) % 1000);
  atomicMin(&ints[1], 500 - (g * 37) % 1000);
  atomicSub(&ints[2], 2);
  atomicOr(&uints[0], 1u << (g % 32));
  atomicAnd(&uints[1], ~(1u << (g % 16)));
  atomicMax(&uints[2], static_cast<unsigned>(g));
  // Each addition is 2^32, so the sum lives wholly in the upper 32 bits and checks that the 64-bit
  // add carries across the word boundary.
  atomicAdd(&wide[0], 0x100000000ull);
  // A lock-free increment by compare-and-swap.
  int old = ints[3];
  for (;;) {
    // `atomicCAS` returns the value it found. If that equals `old`, the swap happened; otherwise
    // the loop retries from the fresh value. Each thread adds 3, giving 7 + 3n.
    const int seen = atomicCAS(&ints[3], old, old + 3);
    if (seen == old) break;
    old = seen;
  }
  unsigned long long wide_old = wide[1];
  for (;;) {
    const unsigned long long seen = atomicCAS(&wide[1], wide_old, wide_old + 1);
    if (seen == wide_old) break;
    wide_old = seen;
  }
  // Only thread 0 runs these. The exchange returns the initial 9 and stores 42, and `atomicInc`
  // with limit 3 finds 2, below the limit, so it returns 2 and stores 3.
  if (g == 0) {
    ints[4] = atomicExch(&ints[5], 42);
    uints[3] = atomicInc(&uints[4], 3u);
  }
}

class Atomics : public CpuDeviceTest {};

// 1024 blocks of 1024 threads make 1,048,576 threads spread over 4 worker threads.
TEST_F(Atomics, FloatingPointAddsFromAMillionThreadsSumExactly) {
  cpu_device::set_worker_threads(4);
  const unsigned blocks = 1024;
  const unsigned threads = 1024;
  const unsigned long long n = static_cast<unsigned long long>(blocks) * threads;
  DeviceArray<double> double_total(1);
  DeviceArray<float> float_total(1);
  DeviceArray<double> bins(8);
  double_total.fill_zero();
  float_total.fill_zero();
  bins.fill_zero();
  quorvel::device::launch(accumulate_sums, dim3(blocks), dim3(threads), 0, nullptr, double_total.get(),
                          float_total.get(), bins.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // The host repeats the same terms in double. Every partial sum is exact, so the device totals
  // must match bit for bit.
  double expected_double = 0.0;
  double expected_float = 0.0;
  for (unsigned long long g = 0; g < n; ++g) {
    expected_double += static_cast<double>(g % 7) + 0.5 * static_cast<double>(g % 2);
    expected_float += static_cast<double>(g % 5);
  }
  // The float total is about 2.1 million, below 2^24, so every integer partial sum up to it is
  // representable in float.
  ASSERT_LT(expected_float, 16777216.0);  // below 2^24: exact in float
  EXPECT_EQ(double_total.read()[0], expected_double);
  EXPECT_EQ(float_total.read()[0], static_cast<float>(expected_float));
  for (double bin : bins.read()) EXPECT_EQ(bin, static_cast<double>(n / 8));
}

TEST_F(Atomics, AddReturnsTheOldValueSoTicketsAreUnique) {
  cpu_device::set_worker_threads(4);
  const unsigned n = 200 * 256;
  DeviceArray<unsigned> counter(1);
  DeviceArray<int> taken(n);
  counter.fill_zero();
  taken.fill_zero();
  quorvel::device::launch(take_tickets, dim3(200), dim3(256), 0, nullptr, counter.get(), taken.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(counter.read()[0], n);
  // Every slot was incremented exactly once, so no ticket was given out twice and none was
  // skipped.
  for (int holders : taken.read()) ASSERT_EQ(holders, 1);
}

TEST_F(Atomics, IntegerOperationsCombineAllThreads) {
  cpu_device::set_worker_threads(4);
  const int n = 300 * 128;
  // `ints[0] = -1` lies below every candidate maximum and `ints[1] = 1000` above every candidate
  // minimum. `ints[5] = 9` is the value the exchange must hand back into `ints[4]`, and `uints[4]
  // = 2` is what `atomicInc` starts from.
  DeviceArray<int> ints(std::vector<int>{-1, 1000, 0, 7, 0, 9});
  DeviceArray<unsigned> uints(std::vector<unsigned>{0u, 0xffffffffu, 0u, 0u, 2u});
  DeviceArray<unsigned long long> wide(std::vector<unsigned long long>{5ull, 0ull});
  quorvel::device::launch(integer_atomics, dim3(300), dim3(128), 0, nullptr, ints.get(), uints.get(), wide.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> i = ints.read();
  EXPECT_EQ(i[0], 999);
  EXPECT_EQ(i[1], 500 - 999);
  EXPECT_EQ(i[2], -2 * n);
  EXPECT_EQ(i[3], 7 + 3 * n);
  EXPECT_EQ(i[4], 9);
  EXPECT_EQ(i[5], 42);
  const std::vector<unsigned> u = uints.read();
  EXPECT_EQ(u[0], 0xffffffffu);
  EXPECT_EQ(u[1], 0xffff0000u);
  // The largest `g` is n - 1 = 38399.
  EXPECT_EQ(u[2], static_cast<unsigned>(n - 1));
  EXPECT_EQ(u[3], 2u);
  EXPECT_EQ(u[4], 3u);
  const std::vector<unsigned long long> w = wide.read();
  EXPECT_EQ(w[0], 5ull + 0x100000000ull * n);
  EXPECT_EQ(w[1], static_cast<unsigned long long>(n));
}

// Called directly on host variables, with no launch. `atomicInc` stores 0 when old >= limit and
// otherwise old + 1; `atomicDec` stores the limit when old is 0 or above the limit and otherwise
// old - 1. Traced: 3 with limit 3 gives 0; 0 with limit 5 gives 5; 9 with limit 5 gives 5.
TEST(AtomicWrapAround, IncAndDecFollowCudaRules) {
  unsigned value = 3;
  EXPECT_EQ(atomicInc(&value, 3u), 3u);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(atomicDec(&value, 5u), 0u);
  EXPECT_EQ(value, 5u);
  value = 9;
  EXPECT_EQ(atomicDec(&value, 5u), 9u);
  EXPECT_EQ(value, 5u);
}

// ---------------------------------------------------------------------------
// Device maths.

const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const float kInff = std::numeric_limits<float>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One input and the expected result under each rounding: toward zero, down, to nearest even, and
// up.
struct FloatToIntCase {
  float x;
  int rz, rd, rn, ru;
};

// 2.5 rounds to nearest as 2 and 3.5 as 4, since ties go to even. 2147483648.0f is 2^31, one past
// `INT_MAX`, so it saturates like 1e10f and infinity. NaN gives 0 in every mode.
TEST(DeviceMaths, FloatToIntConversionsRoundAsNamedAndSaturate) {
  const FloatToIntCase cases[] = {
      {2.5f, 2, 2, 2, 3},
      {3.5f, 3, 3, 4, 4},
      {-2.5f, -2, -3, -2, -2},
      {-0.75f, 0, -1, -1, 0},
      {1e10f, INT_MAX, INT_MAX, INT_MAX, INT_MAX},
      {-1e10f, INT_MIN, INT_MIN, INT_MIN, INT_MIN},
      {2147483648.0f, INT_MAX, INT_MAX, INT_MAX, INT_MAX},
      {-2147483648.0f, INT_MIN, INT_MIN, INT_MIN, INT_MIN},
      {kInff, INT_MAX, INT_MAX, INT_MAX, INT_MAX},
      {-kInff, INT_MIN, INT_MIN, INT_MIN, INT_MIN},
      {kNaNf, 0, 0, 0, 0},
  };
  for (const FloatToIntCase& c : cases) {
    EXPECT_EQ(__float2int_rz(c.x), c.rz) << c.x;
    EXPECT_EQ(__float2int_rd(c.x), c.rd) << c.x;
    EXPECT_EQ(__float2int_rn(c.x), c.rn) << c.x;
    EXPECT_EQ(__float2int_ru(c.x), c.ru) << c.x;
  }
}

// 6.5 to nearest gives 6, ties to even. 2147483647.6 rounds to 2^31, which is out of range and
// saturates. The 64-bit conversions saturate at the `long long` limits in the same way.
TEST(DeviceMaths, DoubleToIntegerConversionsRoundAsNamedAndSaturate) {
  EXPECT_EQ(__double2int_rz(-7.9), -7);
  EXPECT_EQ(__double2int_rd(-7.1), -8);
  EXPECT_EQ(__double2int_rn(6.5), 6);
  EXPECT_EQ(__double2int_rn(2147483647.6), INT_MAX);
  EXPECT_EQ(__double2int_rz(-3e9), INT_MIN);
  EXPECT_EQ(__double2int_rz(kNaN), 0);
  EXPECT_EQ(__double2int_rd(kInf), INT_MAX);
  EXPECT_EQ(__double2ll_rz(1e19), LLONG_MAX);
  EXPECT_EQ(__double2ll_rz(-1e19), LLONG_MIN);
  EXPECT_EQ(__double2ll_rz(-123456789012.9), -123456789012LL);
  EXPECT_EQ(__double2ll_rz(kNaN), 0);
}

// `__saturatef` clamps to [0, 1] and maps NaN to 0. With a divisor of 2^127, `__fdividef` gives 0
// for a finite dividend, although 3 / 2^127 is not zero, and NaN for an infinite one, as CUDA
// documents for divisors that large.
TEST(DeviceMaths, SaturateAndFastDivisionKeepCudaSpecialCases) {
  EXPECT_EQ(__saturatef(kNaNf), 0.0f);
  EXPECT_EQ(__saturatef(2.0f), 1.0f);
  EXPECT_EQ(__saturatef(-1.0f), 0.0f);
  EXPECT_EQ(__saturatef(0.25f), 0.25f);
  const float huge = std::ldexp(1.0f, 127);
  EXPECT_EQ(__fdividef(3.0f, huge), 0.0f);
  EXPECT_TRUE(std::isnan(__fdividef(kInff, huge)));
  EXPECT_EQ(__fdividef(3.0f, 4.0f), 0.75f);
  EXPECT_EQ(__frcp_rn(4.0f), 0.25f);
  EXPECT_EQ(rsqrtf(4.0f), 0.5f);
  EXPECT_EQ(rsqrt(0.25), 2.0);
}

TEST(DeviceMaths, FusedMultiplyAddIsFused) {
  // a*b needs more bits than the type has; a fused a*b - round(a*b) recovers
  // the rounding error exactly, an unfused one gives 0.
  const float a = 1.0f + std::ldexp(1.0f, -13);
  const float product = __fmul_rn(a, a);
  EXPECT_EQ(fmaf(a, a, -product), std::ldexp(1.0f, -26));
  EXPECT_EQ(__fmaf_rn(a, a, -product), std::ldexp(1.0f, -26));
  const double c = 1.0 + std::ldexp(1.0, -30);
  EXPECT_EQ(fma(c, c, -__dmul_rn(c, c)), std::ldexp(1.0, -60));
  EXPECT_EQ(__fma_rn(c, c, -__dmul_rn(c, c)), std::ldexp(1.0, -60));
  // Round-to-nearest addition must equal ordinary `+` under the default rounding.
  EXPECT_EQ(__fadd_rn(0.1f, 0.2f), 0.1f + 0.2f);
  EXPECT_EQ(__dadd_rn(0.1, 0.2), 0.1 + 0.2);
}

TEST(DeviceMaths, ReinterpretationsAreBitExact) {
  EXPECT_EQ(__float_as_int(1.0f), 0x3f800000);
  EXPECT_EQ(__int_as_float(0x40490fdb), 3.14159274f);
  EXPECT_EQ(__double_as_longlong(1.0), 0x3ff0000000000000LL);
  EXPECT_EQ(__longlong_as_double(0x4000000000000000LL), 2.0);
  float s = 0.0f, c = 0.0f;
  sincosf(0.5f, &s, &c);
  EXPECT_FLOAT_EQ(s, std::sin(0.5f));
  EXPECT_FLOAT_EQ(c, std::cos(0.5f));
  double sd = 0.0, cd = 0.0;
  sincos(0.5, &sd, &cd);
  EXPECT_DOUBLE_EQ(sd, std::sin(0.5));
  EXPECT_DOUBLE_EQ(cd, std::cos(0.5));
  // `rint` rounds halves to even, so 2.5 gives 2 and not 3.
  EXPECT_EQ(rint(2.5), 2.0);
}

TEST(DeviceMaths, MinAndMaxOverloadsMatchDeviceCode) {
  EXPECT_EQ(min(-1, 1u), 1u);  // mixed signedness compares as unsigned
  EXPECT_EQ(max(-1, 1u), 0xffffffffu);
  EXPECT_EQ(min(-5, 3), -5);
  EXPECT_EQ(max(-5LL, 3LL), 3LL);
  EXPECT_EQ(min(kNaNf, 1.0f), 1.0f);  // a NaN operand yields the other one
  EXPECT_EQ(max(2.0, kNaN), 2.0);
  // Mixed float and double operands give the double result.
  EXPECT_EQ(min(1.5f, 1.25), 1.25);
  EXPECT_EQ(max(7ull, 9ull), 9ull);
}

__global__ void read_only_loads(const double* in, double* out) {
  const unsigned t = threadIdx.x;
  out[t] = __ldg(in + t) * 2.0;
}

// Uses the `Atomics` fixture only for its device setup and its leak check.
TEST_F(Atomics, ReadOnlyLoadsReadGlobalMemory) {
  DeviceArray<double> in(std::vector<double>{1.0, -2.5, 3.25});
  DeviceArray<double> out(3);
  quorvel::device::launch(read_only_loads, dim3(1), dim3(3), 0, nullptr, in.get(), out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out.read(), (std::vector<double>{2.0, -5.0, 6.5}));
}

}  // namespace
