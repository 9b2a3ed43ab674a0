#pragma once

// Device-side part of the CPU device layer: the qualifiers, built-in
// variables, barriers, warp collectives, atomics and intrinsics that kernel
// sources use, with CUDA's names and meaning.
//
// Every block runs on one OS thread; its threads are fibers on that thread.
// threadIdx is switched with the running fiber, blockIdx/blockDim/gridDim
// with the running block, so all of them are plain thread-local variables.

// Standing in for an older device. A translation unit compiled with
// QUORVEL_CPU_DEVICE_ARCH=600 sees __CUDA_ARCH__ = 600, as nvcc's device pass
// for sm_60 does (in host code too: here host and device code are one
// compilation), cannot use the warp intrinsics compute capability 6.0 lacks
// (__match_any_sync, __match_all_sync), and makes every device of the
// process report compute capability 6.0 with its limits. Without it
// __CUDA_ARCH__ stays undefined and the devices report 8.9.
#if defined(QUORVEL_CPU_DEVICE_ARCH)
#if QUORVEL_CPU_DEVICE_ARCH != 600 && QUORVEL_CPU_DEVICE_ARCH != 890
#error "QUORVEL_CPU_DEVICE_ARCH must be 600 or 890"
#endif
#define QVL_CPU_DEVICE_HAS_MATCH (QUORVEL_CPU_DEVICE_ARCH >= 700)
#else
#define QVL_CPU_DEVICE_HAS_MATCH 1
#endif

// Standard headers that themselves spell GCC attributes the qualifier macros
// below redefine (__noinline__) must be seen before those macros exist.
#include <math.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "cpu_device/vector_types.h"

// ---------------------------------------------------------------------------
// Qualifiers. Kernels and device functions are ordinary C++ functions,
// __constant__ tables ordinary globals. Static __shared__ storage is
// thread-local: each OS thread runs one block at a time and every fiber of
// that block shares the thread, so the block's threads share the variable and
// other blocks (on other OS threads) have their own. Like CUDA's shared
// memory it is not initialised at block start (it keeps what the previous
// block on that OS thread left). `__restrict__` is a compiler keyword already.
#define __global__
#define __device__
#define __host__
#define __constant__
#define __shared__ static thread_local
#define __forceinline__ inline
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
#define __align__(n) __attribute__((aligned(n)))

#if defined(QUORVEL_CPU_DEVICE_ARCH) && !defined(__CUDA_ARCH__)
#define __CUDA_ARCH__ QUORVEL_CPU_DEVICE_ARCH
#endif

// ---------------------------------------------------------------------------
// Built-in variables.
extern __thread uint3 threadIdx;
extern __thread uint3 blockIdx;
extern __thread dim3 blockDim;
extern __thread dim3 gridDim;
inline constexpr int warpSize = 32;

namespace cpu_device {

// The running block's dynamic shared memory: 16-byte aligned, exactly the
// launch's size, filled with the poison pattern before each block.
void* dynamic_shared_memory();

namespace detail {

// Declares that device code in this process was compiled for `arch`
// (__CUDA_ARCH__ numbering); the devices then report that compute
// capability. Aborts when two different architectures are declared.
int declare_device_code_arch(int arch);
#if defined(QUORVEL_CPU_DEVICE_ARCH)
inline const int device_code_arch = declare_device_code_arch(QUORVEL_CPU_DEVICE_ARCH);
#endif

enum WarpOp : int {
  warp_sync = 0,
  warp_shfl_idx,
  warp_shfl_up,
  warp_shfl_down,
  warp_shfl_xor,
  warp_ballot,
  warp_any,
  warp_all,
  warp_match_any,
  warp_match_all,
};

enum BarrierReduction : int { barrier_plain = 0, barrier_count, barrier_and, barrier_or };

// Block barrier; returns the reduction of the predicates of all threads.
int block_barrier(int predicate, BarrierReduction reduction);
// Warp collective: posts (value, mask) for the calling lane and returns its
// result once every existing lane of mask has posted.
std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, int arg, int width);
unsigned warp_active_mask();

template <class T>
inline std::uint64_t to_bits(T value) {
  static_assert(sizeof(T) <= 8 && std::is_trivially_copyable<T>::value, "warp value must fit 64 bits");
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}

template <class T>
inline T from_bits(std::uint64_t bits) {
  T value;
  std::memcpy(&value, &bits, sizeof(T));
  return value;
}

template <class T>
inline T shuffle(WarpOp op, unsigned mask, T value, int arg, int width) {
  return from_bits<T>(warp_collective(op, mask, to_bits(value), arg, width));
}

template <class T>
inline unsigned match_any(unsigned mask, T value) {
  return static_cast<unsigned>(warp_collective(warp_match_any, mask, to_bits(value), 0, warpSize));
}

template <class T>
inline unsigned match_all(unsigned mask, T value, int* predicate) {
  const std::uint64_t r = warp_collective(warp_match_all, mask, to_bits(value), 0, warpSize);
  *predicate = static_cast<int>(r >> 32);
  return static_cast<unsigned>(r);
}

}  // namespace detail
}  // namespace cpu_device

// ---------------------------------------------------------------------------
// Barriers and fences.
inline void __syncthreads() { ::cpu_device::detail::block_barrier(0, ::cpu_device::detail::barrier_plain); }
inline int __syncthreads_count(int predicate) {
  return ::cpu_device::detail::block_barrier(predicate, ::cpu_device::detail::barrier_count);
}
inline int __syncthreads_and(int predicate) {
  return ::cpu_device::detail::block_barrier(predicate, ::cpu_device::detail::barrier_and);
}
inline int __syncthreads_or(int predicate) {
  return ::cpu_device::detail::block_barrier(predicate, ::cpu_device::detail::barrier_or);
}
inline void __syncwarp(unsigned mask = 0xffffffffu) {
  ::cpu_device::detail::warp_collective(::cpu_device::detail::warp_sync, mask, 0, 0, warpSize);
}
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// The threads of a block share one OS thread: a compiler fence orders them.
inline void __threadfence_block() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// ---------------------------------------------------------------------------
// Warp collectives. Mask bits of lanes that do not exist in the block (a
// partial last warp) are ignored; a lane of the mask that has exited, or that
// never arrives, makes the launch fail with cudaErrorLaunchFailure.
#if QVL_CPU_DEVICE_HAS_MATCH
#define QVL_CPU_DEVICE_MATCH_OVERLOADS(T)                                                            \
  inline unsigned __match_any_sync(unsigned mask, T value) { return ::cpu_device::detail::match_any(mask, value); } \
  inline unsigned __match_all_sync(unsigned mask, T value, int* pred) {                              \
    return ::cpu_device::detail::match_all(mask, value, pred);                                       \
  }
#else
#define QVL_CPU_DEVICE_MATCH_OVERLOADS(T)
#endif
#define QVL_CPU_DEVICE_WARP_OVERLOADS(T)                                                             \
  inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {                   \
    return ::cpu_device::detail::shuffle(::cpu_device::detail::warp_shfl_idx, mask, var, src_lane, width); \
  }                                                                                                  \
  inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {              \
    return ::cpu_device::detail::shuffle(::cpu_device::detail::warp_shfl_up, mask, var,              \
                                         static_cast<int>(delta), width);                            \
  }                                                                                                  \
  inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {            \
    return ::cpu_device::detail::shuffle(::cpu_device::detail::warp_shfl_down, mask, var,            \
                                         static_cast<int>(delta), width);                            \
  }                                                                                                  \
  inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {              \
    return ::cpu_device::detail::shuffle(::cpu_device::detail::warp_shfl_xor, mask, var, lane_mask, width); \
  }                                                                                                  \
  QVL_CPU_DEVICE_MATCH_OVERLOADS(T)

QVL_CPU_DEVICE_WARP_OVERLOADS(int)
QVL_CPU_DEVICE_WARP_OVERLOADS(unsigned int)
QVL_CPU_DEVICE_WARP_OVERLOADS(long)
QVL_CPU_DEVICE_WARP_OVERLOADS(unsigned long)
QVL_CPU_DEVICE_WARP_OVERLOADS(long long)
QVL_CPU_DEVICE_WARP_OVERLOADS(unsigned long long)
QVL_CPU_DEVICE_WARP_OVERLOADS(float)
QVL_CPU_DEVICE_WARP_OVERLOADS(double)
#undef QVL_CPU_DEVICE_WARP_OVERLOADS
#undef QVL_CPU_DEVICE_MATCH_OVERLOADS

#if !QVL_CPU_DEVICE_HAS_MATCH
// Compute capability 6.0 has no match instructions.
template <class T>
unsigned __match_any_sync(unsigned, T) {
  static_assert(sizeof(T) == 0, "__match_any_sync needs compute capability 7.0 (this code is built for 6.0)");
  return 0;
}
template <class T>
unsigned __match_all_sync(unsigned, T, int*) {
  static_assert(sizeof(T) == 0, "__match_all_sync needs compute capability 7.0 (this code is built for 6.0)");
  return 0;
}
#endif

inline unsigned __ballot_sync(unsigned mask, int predicate) {
  return static_cast<unsigned>(
      ::cpu_device::detail::warp_collective(::cpu_device::detail::warp_ballot, mask, predicate != 0, 0, warpSize));
}
inline int __any_sync(unsigned mask, int predicate) {
  return static_cast<int>(
      ::cpu_device::detail::warp_collective(::cpu_device::detail::warp_any, mask, predicate != 0, 0, warpSize));
}
inline int __all_sync(unsigned mask, int predicate) {
  return static_cast<int>(
      ::cpu_device::detail::warp_collective(::cpu_device::detail::warp_all, mask, predicate != 0, 0, warpSize));
}
// The lanes of the caller's warp that are at __activemask together: the
// call waits until no thread of the block can run any further, so lanes that
// took another branch are not counted.
inline unsigned __activemask() { return ::cpu_device::detail::warp_active_mask(); }

// ---------------------------------------------------------------------------
// Bit intrinsics.
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
inline unsigned __brev(unsigned x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  return __builtin_bswap32(x);
}
inline int __mulhi(int x, int y) {
  return static_cast<int>((static_cast<long long>(x) * static_cast<long long>(y)) >> 32);
}
inline unsigned __umulhi(unsigned x, unsigned y) {
  return static_cast<unsigned>((static_cast<unsigned long long>(x) * y) >> 32);
}

// ---------------------------------------------------------------------------
// Atomics: atomic across all blocks of a launch (which run in parallel on
// several OS threads) and on shared memory. Relaxed ordering, as in CUDA;
// __threadfence orders them with plain accesses.
// The overload sets are CUDA's (compute capability 8.9), so that code that
// builds here also builds for the GPU.
#define QVL_CPU_DEVICE_ATOMIC_RMW(name, builtin, T) \
  inline T name(T* address, T val) { return builtin(address, val, __ATOMIC_RELAXED); }
#define QVL_CPU_DEVICE_ATOMIC_CAS(T)                                                                  \
  inline T atomicCAS(T* address, T compare, T val) {                                                \
    __atomic_compare_exchange_n(address, &compare, val, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
    return compare;                                                                                  \
  }
#define QVL_CPU_DEVICE_ATOMIC_MINMAX(T)                                                                  \
  inline T atomicMax(T* address, T val) {                                                               \
    T old = __atomic_load_n(address, __ATOMIC_RELAXED);                                                 \
    while (old < val &&                                                                                  \
           !__atomic_compare_exchange_n(address, &old, val, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) { \
    }                                                                                                    \
    return old;                                                                                          \
  }                                                                                                      \
  inline T atomicMin(T* address, T val) {                                                               \
    T old = __atomic_load_n(address, __ATOMIC_RELAXED);                                                 \
    while (val < old &&                                                                                  \
           !__atomic_compare_exchange_n(address, &old, val, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) { \
    }                                                                                                    \
    return old;                                                                                          \
  }

QVL_CPU_DEVICE_ATOMIC_RMW(atomicAdd, __atomic_fetch_add, int)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicAdd, __atomic_fetch_add, unsigned int)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicAdd, __atomic_fetch_add, unsigned long long)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicSub, __atomic_fetch_sub, int)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicSub, __atomic_fetch_sub, unsigned int)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicExch, __atomic_exchange_n, int)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicExch, __atomic_exchange_n, unsigned int)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicExch, __atomic_exchange_n, unsigned long long)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicAnd, __atomic_fetch_and, int)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicAnd, __atomic_fetch_and, unsigned int)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicAnd, __atomic_fetch_and, unsigned long long)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicOr, __atomic_fetch_or, int)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicOr, __atomic_fetch_or, unsigned int)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicOr, __atomic_fetch_or, unsigned long long)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicXor, __atomic_fetch_xor, int)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicXor, __atomic_fetch_xor, unsigned int)
QVL_CPU_DEVICE_ATOMIC_RMW(atomicXor, __atomic_fetch_xor, unsigned long long)
QVL_CPU_DEVICE_ATOMIC_CAS(int)
QVL_CPU_DEVICE_ATOMIC_CAS(unsigned int)
QVL_CPU_DEVICE_ATOMIC_CAS(unsigned long long)
QVL_CPU_DEVICE_ATOMIC_MINMAX(int)
QVL_CPU_DEVICE_ATOMIC_MINMAX(unsigned int)
QVL_CPU_DEVICE_ATOMIC_MINMAX(long long)
QVL_CPU_DEVICE_ATOMIC_MINMAX(unsigned long long)
#undef QVL_CPU_DEVICE_ATOMIC_RMW
#undef QVL_CPU_DEVICE_ATOMIC_CAS
#undef QVL_CPU_DEVICE_ATOMIC_MINMAX

namespace cpu_device::detail {
template <class T>
inline T atomic_float_add(T* address, T val) {
  T old;
  __atomic_load(address, &old, __ATOMIC_RELAXED);
  T desired;
  do {
    desired = old + val;
  } while (!__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return old;
}
}  // namespace cpu_device::detail

inline float atomicAdd(float* address, float val) { return ::cpu_device::detail::atomic_float_add(address, val); }
inline double atomicAdd(double* address, double val) { return ::cpu_device::detail::atomic_float_add(address, val); }
inline float atomicExch(float* address, float val) {
  float old;
  __atomic_exchange(address, &val, &old, __ATOMIC_RELAXED);
  return old;
}
inline unsigned atomicInc(unsigned* address, unsigned val) {
  unsigned old = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(address, &old, old >= val ? 0u : old + 1u, true, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
  return old;
}
inline unsigned atomicDec(unsigned* address, unsigned val) {
  unsigned old = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(address, &old, (old == 0u || old > val) ? val : old - 1u, true,
                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}

// ---------------------------------------------------------------------------
// Loads through the read-only cache.
template <class T>
inline T __ldg(const T* address) {
  return *address;
}

// ---------------------------------------------------------------------------
// Reinterpretation.
inline float __int_as_float(int x) { return ::cpu_device::detail::from_bits<float>(static_cast<std::uint32_t>(x)); }
inline int __float_as_int(float x) { return static_cast<int>(static_cast<std::uint32_t>(::cpu_device::detail::to_bits(x))); }
inline float __uint_as_float(unsigned x) { return ::cpu_device::detail::from_bits<float>(x); }
inline unsigned __float_as_uint(float x) { return static_cast<unsigned>(::cpu_device::detail::to_bits(x)); }
inline double __longlong_as_double(long long x) {
  return ::cpu_device::detail::from_bits<double>(static_cast<std::uint64_t>(x));
}
inline long long __double_as_longlong(double x) { return static_cast<long long>(::cpu_device::detail::to_bits(x)); }
inline int __double2hiint(double x) { return static_cast<int>(::cpu_device::detail::to_bits(x) >> 32); }
inline int __double2loint(double x) {
  return static_cast<int>(static_cast<std::uint32_t>(::cpu_device::detail::to_bits(x)));
}
inline double __hiloint2double(int hi, int lo) {
  return ::cpu_device::detail::from_bits<double>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi)) << 32) |
                                                 static_cast<std::uint32_t>(lo));
}

// ---------------------------------------------------------------------------
// Conversions to integers: rounded as named, NaN gives 0, values outside the
// range saturate to its ends.
namespace cpu_device::detail {
template <class Int>
inline Int saturate_integral(double rounded) {
  if (std::isnan(rounded)) return 0;
  constexpr Int lo = std::numeric_limits<Int>::min();
  constexpr Int hi = std::numeric_limits<Int>::max();
  if (rounded <= static_cast<double>(lo)) return lo;
  if (rounded >= static_cast<double>(hi)) return hi;
  return static_cast<Int>(rounded);
}
}  // namespace cpu_device::detail

inline int __float2int_rz(float x) { return ::cpu_device::detail::saturate_integral<int>(std::trunc(double{x})); }
inline int __float2int_rd(float x) { return ::cpu_device::detail::saturate_integral<int>(std::floor(double{x})); }
inline int __float2int_ru(float x) { return ::cpu_device::detail::saturate_integral<int>(std::ceil(double{x})); }
inline int __float2int_rn(float x) { return ::cpu_device::detail::saturate_integral<int>(std::nearbyint(double{x})); }
inline unsigned __float2uint_rz(float x) {
  return ::cpu_device::detail::saturate_integral<unsigned>(std::trunc(double{x}));
}
inline unsigned __float2uint_rn(float x) {
  return ::cpu_device::detail::saturate_integral<unsigned>(std::nearbyint(double{x}));
}
inline long long __float2ll_rz(float x) {
  return ::cpu_device::detail::saturate_integral<long long>(std::trunc(double{x}));
}
inline long long __float2ll_rn(float x) {
  return ::cpu_device::detail::saturate_integral<long long>(std::nearbyint(double{x}));
}
inline int __double2int_rz(double x) { return ::cpu_device::detail::saturate_integral<int>(std::trunc(x)); }
inline int __double2int_rd(double x) { return ::cpu_device::detail::saturate_integral<int>(std::floor(x)); }
inline int __double2int_ru(double x) { return ::cpu_device::detail::saturate_integral<int>(std::ceil(x)); }
inline int __double2int_rn(double x) { return ::cpu_device::detail::saturate_integral<int>(std::nearbyint(x)); }
inline unsigned __double2uint_rz(double x) { return ::cpu_device::detail::saturate_integral<unsigned>(std::trunc(x)); }
inline unsigned __double2uint_rn(double x) {
  return ::cpu_device::detail::saturate_integral<unsigned>(std::nearbyint(x));
}
inline long long __double2ll_rz(double x) { return ::cpu_device::detail::saturate_integral<long long>(std::trunc(x)); }
inline long long __double2ll_rd(double x) { return ::cpu_device::detail::saturate_integral<long long>(std::floor(x)); }
inline long long __double2ll_rn(double x) {
  return ::cpu_device::detail::saturate_integral<long long>(std::nearbyint(x));
}
inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline double __int2double_rn(int x) { return static_cast<double>(x); }
inline double __ll2double_rn(long long x) { return static_cast<double>(x); }
inline float __double2float_rn(double x) { return static_cast<float>(x); }

// ---------------------------------------------------------------------------
// Arithmetic with a named rounding (round to nearest even), never contracted.
inline float __fadd_rn(float x, float y) { return x + y; }
inline float __fsub_rn(float x, float y) { return x - y; }
inline float __fmul_rn(float x, float y) { return x * y; }
inline float __fdiv_rn(float x, float y) { return x / y; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __fmaf_rn(float x, float y, float z) { return std::fma(x, y, z); }
inline double __dadd_rn(double x, double y) { return x + y; }
inline double __dsub_rn(double x, double y) { return x - y; }
inline double __dmul_rn(double x, double y) { return x * y; }
inline double __ddiv_rn(double x, double y) { return x / y; }
inline double __drcp_rn(double x) { return 1.0 / x; }
inline double __dsqrt_rn(double x) { return std::sqrt(x); }
inline double __fma_rn(double x, double y, double z) { return std::fma(x, y, z); }

// Fast single-precision intrinsics. Computed accurately here; the GPU's
// versions are approximations, so results agree within their error bounds.
// __fdividef keeps CUDA's special range: for 2^126 < |y| < 2^128 it returns
// 0 (NaN when x is infinite).
inline float __fdividef(float x, float y) {
  const float ay = std::fabs(y);
  if (ay > 8.507059173023462e37f && !std::isinf(ay) && !std::isnan(ay)) {
    return std::isinf(x) ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
  }
  return x / y;
}
inline float fdividef(float x, float y) { return x / y; }
inline float __expf(float x) { return std::exp(x); }
inline float __exp10f(float x) { return std::pow(10.0f, x); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __log10f(float x) { return std::log10(x); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline float __powf(float x, float y) { return std::pow(x, y); }
inline void __sincosf(float x, float* s, float* c) {
  *s = std::sin(x);
  *c = std::cos(x);
}
inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f); }  // NaN gives 0

// CUDA maths functions that the C library lacks. fmaf/fma, sincosf/sincos,
// rint and the rest come from <math.h> (sincos and sincosf as GNU extensions).
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline float rcbrtf(float x) { return 1.0f / std::cbrt(x); }
inline double rcbrt(double x) { return 1.0 / std::cbrt(x); }
inline float norm3df(float a, float b, float c) { return static_cast<float>(std::sqrt(double{a} * a + double{b} * b + double{c} * c)); }
inline double norm3d(double a, double b, double c) { return std::hypot(a, b, c); }
inline float rnorm3df(float a, float b, float c) { return 1.0f / norm3df(a, b, c); }
inline double rnorm3d(double a, double b, double c) { return 1.0 / std::hypot(a, b, c); }
inline float rhypotf(float a, float b) { return 1.0f / std::hypot(a, b); }
inline double rhypot(double a, double b) { return 1.0 / std::hypot(a, b); }

// ---------------------------------------------------------------------------
// min and max as device code has them: overloads for the integer types
// (mixed signedness promotes to unsigned) and fminf/fmin semantics for
// floating point (a NaN operand yields the other operand).
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
inline unsigned min(int a, unsigned b) { return min(static_cast<unsigned>(a), b); }
inline unsigned max(int a, unsigned b) { return max(static_cast<unsigned>(a), b); }
inline unsigned min(unsigned a, int b) { return min(a, static_cast<unsigned>(b)); }
inline unsigned max(unsigned a, int b) { return max(a, static_cast<unsigned>(b)); }
inline long min(long a, long b) { return a < b ? a : b; }
inline long max(long a, long b) { return a > b ? a : b; }
inline unsigned long min(unsigned long a, unsigned long b) { return a < b ? a : b; }
inline unsigned long max(unsigned long a, unsigned long b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
inline unsigned long long min(long long a, unsigned long long b) { return min(static_cast<unsigned long long>(a), b); }
inline unsigned long long max(long long a, unsigned long long b) { return max(static_cast<unsigned long long>(a), b); }
inline unsigned long long min(unsigned long long a, long long b) { return min(a, static_cast<unsigned long long>(b)); }
inline unsigned long long max(unsigned long long a, long long b) { return max(a, static_cast<unsigned long long>(b)); }
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
inline double min(float a, double b) { return std::fmin(double{a}, b); }
inline double max(float a, double b) { return std::fmax(double{a}, b); }
inline double min(double a, float b) { return std::fmin(a, double{b}); }
inline double max(double a, float b) { return std::fmax(a, double{b}); }
inline unsigned umin(unsigned a, unsigned b) { return min(a, b); }
inline unsigned umax(unsigned a, unsigned b) { return max(a, b); }
inline long long llmin(long long a, long long b) { return min(a, b); }
inline long long llmax(long long a, long long b) { return max(a, b); }
inline unsigned long long ullmin(unsigned long long a, unsigned long long b) { return min(a, b); }
inline unsigned long long ullmax(unsigned long long a, unsigned long long b) { return max(a, b); }

#if defined(__x86_64__) || defined(__i386__)
inline long long clock64() { return static_cast<long long>(__builtin_ia32_rdtsc()); }
#endif
