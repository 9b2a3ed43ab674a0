// Warp collectives: shuffles of every type and width against a host model of
// CUDA's rules, votes, match, __syncwarp and __activemask.

#include <string>

#include "cpu_device_test_support.h"

namespace {

using cpu_device_test::bits_of;
using cpu_device_test::CpuDeviceTest;
using cpu_device_test::DeviceArray;

// The enumerator order matters: its integer value indexes the name table in describe and selects
// the case in shuffle_kernel (0 idx, 1 up, 2 down, 3 xor).
enum class Shuffle { idx, up, down, xor_ };

struct ShuffleCase {
  Shuffle op;
  int width;
  // Width is the segment size that the shuffle works within, and the meaning of arg depends on op.
  int arg;  // source lane, delta or lane mask
};

std::string describe(const ShuffleCase& c) {
  // Indexed by the enum value, so the names must stay in the enum's order.
  const char* names[] = {"idx", "up", "down", "xor"};
  return std::string(names[static_cast<int>(c.op)]) + " width " + std::to_string(c.width) + " arg " +
         std::to_string(c.arg);
}

// The lane whose value `lane` receives, as CUDA documents it, or `lane`
// itself when the caller keeps its own value.
int expected_source(const ShuffleCase& c, int lane) {
  // First lane of the width-sized segment that holds lane, for example width 8 and lane 13 give 8.
  const int segment = lane / c.width * c.width;
  switch (c.op) {
    // The source wraps within the segment: width 8, arg 9 and lane 13 give 8 + 9 % 8 = 9.
    case Shuffle::idx: return segment + c.arg % c.width;
    // Lanes whose position in the segment is below the delta keep their value: width 8, delta 3,
    // lane 10 (position 2) keeps 10, while lane 12 reads 9.
    case Shuffle::up: return lane % c.width < c.arg ? lane : lane - c.arg;
    // Width 8, delta 3, lane 13 (position 5): 5 + 3 reaches 8, so it keeps its own value; lane 9
    // reads 12.
    case Shuffle::down: return lane % c.width + c.arg >= c.width ? lane : lane + c.arg;
    case Shuffle::xor_: {
      const int source = lane ^ c.arg;
      // A source in an earlier segment is accepted: width 8, mask 8 gives lane 3 the source 11,
      // which is kept out, and lane 11 the source 3, which is read.
      return source >= segment + c.width ? lane : source;  // later segments are out of reach
    }
  }
  // Every enumerator returns above; this only ends the function.
  return lane;
}

// Each type gets a distinct value per global thread, so reading the wrong lane shows; the 64-bit
// values also change above bit 31, which catches a shuffle that moves only half the bits.
template <class T>
T lane_value(int global_thread);
template <>
int lane_value<int>(int g) { return -1000 + 37 * g; }
template <>
unsigned lane_value<unsigned>(int g) { return 0x80000000u + 977u * static_cast<unsigned>(g); }
template <>
long long lane_value<long long>(int g) { return -(1LL << 40) + 1234567LL * g; }
template <>
unsigned long long lane_value<unsigned long long>(int g) { return (1ULL << 63) + 0x100000001ULL * g; }
template <>
float lane_value<float>(int g) { return -3.25f + 0.0078125f * g; }
template <>
double lane_value<double>(int g) { return 1.0 / 3.0 + 1e-13 * g; }

template <class T>
__global__ void shuffle_kernel(int op, int arg, int width, T* out) {
  // The host recomputes the expected value from the same global index, via lane_value of the
  // source thread.
  const int g = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const T mine = lane_value<T>(g);
  // If op matches no case, the thread's own value is written.
  T got = mine;
  switch (op) {
    // Full mask: the test launches 64-thread blocks, so each warp has all 32 lanes.
    case 0: got = __shfl_sync(0xffffffffu, mine, arg, width); break;
    case 1: got = __shfl_up_sync(0xffffffffu, mine, static_cast<unsigned>(arg), width); break;
    case 2: got = __shfl_down_sync(0xffffffffu, mine, static_cast<unsigned>(arg), width); break;
    case 3: got = __shfl_xor_sync(0xffffffffu, mine, arg, width); break;
  }
  out[g] = got;
}

// Covers widths 4 to 32; the idx argument width + 1 checks wrap-around. For width 4 the deltas 3
// and width - 1 coincide, so that case simply runs twice.
std::vector<ShuffleCase> shuffle_cases() {
  std::vector<ShuffleCase> cases;
  for (int width : {4, 8, 16, 32}) {
    for (int arg : {0, 1, width - 1, width + 1}) cases.push_back({Shuffle::idx, width, arg});
    for (int arg : {1, 3, width - 1}) {
      cases.push_back({Shuffle::up, width, arg});
      cases.push_back({Shuffle::down, width, arg});
    }
    // A lane mask of `width` reaches into the neighbouring segment: lanes of
    // odd segments read the earlier one, lanes of even segments keep their own.
    for (int arg : {1, width / 2, width - 1, width}) {
      // A mask of 32 would flip bit 5 and point outside the 32-lane warp, so width 32 skips its
      // mask equal to width.
      if (arg < 32) cases.push_back({Shuffle::xor_, width, arg});
    }
  }
  return cases;
}

template <class T>
class ShuffleTest : public CpuDeviceTest {};

using ShuffleTypes = ::testing::Types<int, unsigned, long long, unsigned long long, float, double>;
TYPED_TEST_SUITE(ShuffleTest, ShuffleTypes);

TYPED_TEST(ShuffleTest, EveryWidthAndDirectionFollowsCudaRules) {
  using T = TypeParam;
  const int blocks = 2;
  // Two blocks of 64 give four full warps, so segments are checked in more than one warp and
  // block.
  const int threads = 64;
  DeviceArray<T> out(blocks * threads);
  for (const ShuffleCase& c : shuffle_cases()) {
    quorvel::device::launch(shuffle_kernel<T>, dim3(blocks), dim3(threads), 0, nullptr, static_cast<int>(c.op),
                            c.arg, c.width, out.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << describe(c);
    const std::vector<T> values = out.read();
    for (int g = 0; g < blocks * threads; ++g) {
      const int lane = g % 32;
      // Warp base plus expected lane: thread 77 has lane 13 and warp base 64.
      const int source = g - lane + expected_source(c, lane);
      // Bit patterns are compared, so float and double values must arrive unchanged, not just
      // numerically close.
      EXPECT_EQ(bits_of(values[g]), bits_of(lane_value<T>(source))) << describe(c) << ", thread " << g;
    }
  }
}

// Votes and match over a block of 64 threads plus a partial warp block.
__global__ void vote_kernel(unsigned* out) {
  const unsigned lane = threadIdx.x % 32;
  const unsigned warp = threadIdx.x / 32;
  // Nine results per warp, written to consecutive rows.
  unsigned* row = out + 9 * warp;
  // Lanes 0, 3, ..., 30 vote true: 11 bits, 0x49249249.
  const unsigned ballot = __ballot_sync(0xffffffffu, lane % 3 == 0);
  // Only lane 5 is true, so the result is 1.
  const int any = __any_sync(0xffffffffu, lane == 5);
  const int all = __all_sync(0xffffffffu, lane < 32);
  // Lane 2 votes false, so the result is 0.
  const int not_all = __all_sync(0xffffffffu, lane != 2);
  // Each lane gets the lanes sharing its residue mod 4; lane 1 gets 1, 5, 9, ...
  const unsigned same_residue = __match_any_sync(0xffffffffu, static_cast<int>(lane % 4));
  // Lanes below 16 share 1.5f and the rest share -0.0f, so lane 1's group is the low 16 lanes.
  const unsigned same_float = __match_any_sync(0xffffffffu, lane < 16 ? 1.5f : -0.0f);
  // Starts at -1, so a predicate left unwritten cannot pass as 1.
  int all_pred = -1;
  const unsigned match_all = __match_all_sync(0xffffffffu, 7ll, &all_pred);
  // Only one lane writes, so the row has a single writer, and lane 1's match groups are the ones
  // expected.
  if (lane == 1) {
    row[0] = ballot;
    row[1] = static_cast<unsigned>(__popc(ballot));
    row[2] = static_cast<unsigned>(any);
    row[3] = static_cast<unsigned>(all);
    row[4] = static_cast<unsigned>(not_all);
    row[5] = same_residue;
    row[6] = same_float;
    row[7] = match_all;
    row[8] = static_cast<unsigned>(all_pred);
  }
}

class WarpVotes : public CpuDeviceTest {};

TEST_F(WarpVotes, BallotAnyAllAndMatchOverFullAndPartialWarps) {
  // Two rows of nine; the 40-thread launch reuses the buffer and overwrites both rows.
  DeviceArray<unsigned> out(9 * 2);
  // 64 threads: two full warps. Then 40 threads: the second warp has only
  // lanes 0 to 7, and the full mask must ignore the missing lanes.
  quorvel::device::launch(vote_kernel, dim3(1), dim3(64), 0, nullptr, out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<unsigned> full = out.read();
  for (int warp = 0; warp < 2; ++warp) {
    const unsigned* row = &full[9 * warp];
    EXPECT_EQ(row[0], 0x49249249u);
    EXPECT_EQ(row[1], 11u);
    EXPECT_EQ(row[2], 1u);
    EXPECT_EQ(row[3], 1u);
    EXPECT_EQ(row[4], 0u);
    EXPECT_EQ(row[5], 0x22222222u);  // lane 1: lanes 1, 5, 9, ...
    EXPECT_EQ(row[6], 0x0000ffffu);
    EXPECT_EQ(row[7], 0xffffffffu);
    EXPECT_EQ(row[8], 1u);
  }

  quorvel::device::launch(vote_kernel, dim3(1), dim3(40), 0, nullptr, out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<unsigned> partial = out.read();
  const unsigned* row = &partial[9];  // warp 1: lanes 0..7 exist
  // Of lanes 0 to 7, lanes 0, 3 and 6 vote true: bits 0, 3, 6, so three set.
  EXPECT_EQ(row[0], 0x49u);
  EXPECT_EQ(row[1], 3u);
  EXPECT_EQ(row[2], 1u);
  EXPECT_EQ(row[3], 1u);
  EXPECT_EQ(row[4], 0u);
  EXPECT_EQ(row[5], 0x22u);
  EXPECT_EQ(row[6], 0xffu);
  // The match over the full mask covers only the eight lanes that exist.
  EXPECT_EQ(row[7], 0xffu);
  EXPECT_EQ(row[8], 1u);
}

// Lanes of the two half warps vote separately with their own masks; only
// the lower half takes part in its ballot.
__global__ void half_warp_ballots(unsigned* out) {
  const unsigned lane = threadIdx.x % 32;
  unsigned result;
  // Each half warp's ballot may hold only bits of its own mask: even lanes 0 to 14 give 0x5555,
  // and lanes 30 and 31 give 0xc0000000.
  if (lane < 16) {
    result = __ballot_sync(0x0000ffffu, lane % 2 == 0);
  } else {
    result = __ballot_sync(0xffff0000u, lane >= 30);
  }
  out[threadIdx.x] = result;
}

TEST_F(WarpVotes, DisjointMasksFormSeparateGroups) {
  DeviceArray<unsigned> out(32);
  quorvel::device::launch(half_warp_ballots, dim3(1), dim3(32), 0, nullptr, out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<unsigned> values = out.read();
  for (int lane = 0; lane < 32; ++lane) EXPECT_EQ(values[lane], lane < 16 ? 0x5555u : 0xc0000000u) << lane;
}

// Lanes exchange values through shared memory ordered by __syncwarp only.
__global__ void syncwarp_exchange(int* out) {
  // One slot for each of the 64 threads.
  __shared__ int slots[64];
  const unsigned t = threadIdx.x;
  const unsigned warp_base = t / 32 * 32;
  for (int round = 0; round < 3; ++round) {
    // The value changes each round, so a read that sees the previous round's write fails.
    slots[t] = static_cast<int>(t) * 10 + round;
    // All writes of the warp must land before any lane reads its mirror slot.
    __syncwarp();
    // The mirror lane is 31 - lane in the same warp: thread 3 reads 28, thread 40 reads 55.
    const int mirrored = slots[warp_base + 31 - t % 32];
    // Stops the next round's write from replacing a slot before its mirror lane has read it.
    __syncwarp();
    out[round * 64 + t] = mirrored;
  }
}

TEST_F(WarpVotes, SyncwarpIsABarrierForTheLanesOfAWarp) {
  DeviceArray<int> out(3 * 64);
  quorvel::device::launch(syncwarp_exchange, dim3(1), dim3(64), 0, nullptr, out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> values = out.read();
  for (int round = 0; round < 3; ++round)
    for (int t = 0; t < 64; ++t) {
      const int mirror = t / 32 * 32 + 31 - t % 32;
      EXPECT_EQ(values[round * 64 + t], mirror * 10 + round);
    }
}

__global__ void active_masks(unsigned* out) {
  const unsigned lane = threadIdx.x % 32;
  // All 32 lanes reach this together, so the mask is full.
  out[threadIdx.x] = __activemask();
  // Only lanes 0 to 4 enter, so the mask is 0x1f.
  if (lane < 5) out[32 + threadIdx.x] = __activemask();
}

TEST_F(WarpVotes, ActiveMaskNamesTheLanesThatReachItTogether) {
  DeviceArray<unsigned> out(64);
  // Lanes that skip the branch leave their second slot at zero, which the test checks.
  out.fill_zero();
  quorvel::device::launch(active_masks, dim3(1), dim3(32), 0, nullptr, out.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<unsigned> values = out.read();
  for (int lane = 0; lane < 32; ++lane) {
    EXPECT_EQ(values[lane], 0xffffffffu);
    EXPECT_EQ(values[32 + lane], lane < 5 ? 0x1fu : 0u);
  }
}

TEST(BitIntrinsics, PopulationCountFirstSetAndLeadingZeros) {
  EXPECT_EQ(__popc(0u), 0);
  EXPECT_EQ(__popc(0xf0f0f0f0u), 16);
  EXPECT_EQ(__popcll(~0ull), 64);
  // __ffs is 1-based and gives 0 for no set bit; 8 has bit 3 set, so it gives 4.
  EXPECT_EQ(__ffs(0), 0);
  EXPECT_EQ(__ffs(8), 4);
  EXPECT_EQ(__ffs(static_cast<int>(0x80000000u)), 32);
  EXPECT_EQ(__clz(0), 32);
  EXPECT_EQ(__clz(1), 31);
  EXPECT_EQ(__clz(-1), 0);
  EXPECT_EQ(__clzll(1), 63);
  // Bit 0 moves to bit 31.
  EXPECT_EQ(__brev(1u), 0x80000000u);
}

}  // namespace
