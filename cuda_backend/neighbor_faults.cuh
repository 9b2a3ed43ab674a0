#pragma once

// The fault record of the neighbour stages: the workspace's int32 array
// `neighbor_overflow` of `neighbor_fault_words` words (workspace_plan.h).
//
//   word 0      flags: the cell-list builder's overflow flag, the LAMMPS
//               device-list staging's fault bits
//   words 1, 2  largest in-cutoff radial and angular row sizes (LAMMPS
//               device-list staging)
//   word 3      repeated-atom key (32 bits, LAMMPS device-list staging)
//   words 4, 5  coincident-pair key (64 bits)
//   words 6, 7  overflowing-atom key (64 bits, cell-list builder)
//
// A key holds the smallest value any thread recorded, all bits set when none
// did, so that the atoms a report names do not depend on thread order. The
// pair key is (first atom << 32) | second atom; the overflow key is
// (atom << 32) | (list << 31) | neighbour count, list 0 radial and 1 angular;
// the repeated-atom key is an atom that ilist names more than once. The
// 64-bit keys start at a multiple of 8 bytes of the array, which every
// workspace allocation is aligned to.

#include <cstdint>

#include "cuda_backend/device_runtime.cuh"
#include "cuda_backend/workspace_plan.h"

namespace quorvel::cuda_backend {

constexpr int repeated_atom_word = 3;
constexpr int coincident_pair_word = 4;
constexpr int overflow_atom_word = 6;
constexpr unsigned long long no_neighbor_fault_key = ~0ull;

struct AtomPair {
  std::int32_t first = 0;
  std::int32_t second = 0;
};

struct OverflowAtom {
  std::int32_t atom = 0;
  bool angular = false;
  std::int32_t count = 0;
};

inline AtomPair decode_atom_pair(unsigned long long key) {
  return {static_cast<std::int32_t>(key >> 32), static_cast<std::int32_t>(key & 0xffffffffull)};
}

inline OverflowAtom decode_overflow_atom(unsigned long long key) {
  return {static_cast<std::int32_t>(key >> 32), ((key >> 31) & 1ull) != 0,
          static_cast<std::int32_t>(key & 0x7fffffffull)};
}

__device__ inline unsigned long long* neighbor_fault_key(std::int32_t* record, int word) {
  return reinterpret_cast<unsigned long long*>(record + word);
}

// Atoms i and j (i != j) closer than coincident_distance (minimum_image.cuh).
__device__ inline void record_coincident_pair(std::int32_t* record, std::int32_t i, std::int32_t j) {
  const unsigned long long key =
      (static_cast<unsigned long long>(static_cast<std::uint32_t>(i)) << 32) | static_cast<std::uint32_t>(j);
  atomicMin(neighbor_fault_key(record, coincident_pair_word), key);
}

// Atom i found `count` (> capacity, < 2^31) neighbours for one of its lists.
__device__ inline void record_overflow_atom(std::int32_t* record, std::int32_t i, bool angular, std::int32_t count) {
  const unsigned long long key = (static_cast<unsigned long long>(static_cast<std::uint32_t>(i)) << 32) |
                                 (angular ? 0x80000000ull : 0ull) |
                                 (static_cast<std::uint32_t>(count) & 0x7fffffffu);
  atomicMin(neighbor_fault_key(record, overflow_atom_word), key);
}

}  // namespace quorvel::cuda_backend
