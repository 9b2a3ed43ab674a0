#pragma once

// Execution of a launch's blocks: each OS thread that takes part claims blocks
// from a shared counter and runs every claimed block's threads as fibers.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cpu_device/launch.h"
#include "cpu_device/testing.h"

namespace cpu_device::detail {

using ThreadOrder = cpu_device::testing::ThreadOrder;

struct ThreadOrderChoice {
  ThreadOrder order;
  std::uint64_t seed;
  std::uint64_t launch;  // number of the launch since the order was decided
};

// The thread order, seed and launch number for a launch about to run (the
// environment's order on first use, unless a test set one).
ThreadOrderChoice thread_order_for_launch();

struct GridTask {
  ThreadEntry run_thread = nullptr;
  const void* bound_kernel = nullptr;
  dim3 grid;
  dim3 block;
  unsigned threads_per_block = 0;
  std::size_t shared_bytes = 0;
  std::uint64_t total_blocks = 0;
  std::uint64_t chunk = 1;  // blocks claimed at a time
  ThreadOrder order = ThreadOrder::forward;
  std::uint64_t seed = 0;    // of the shuffle order
  std::uint64_t launch = 0;  // number of the launch since the order was decided
  std::atomic<std::uint64_t> next_block{0};
  std::atomic<bool> failed{false};  // a block could not make progress or could not run
  // What a block could not get to run (set with `failed`): its fiber stacks,
  // its scheduler state or its dynamic shared memory. Null when it ran and
  // could not make progress.
  std::atomic<const char*> missing_memory{nullptr};
};

// Claims and runs blocks of `task` on the calling OS thread until none is
// left (or a block failed). Never throws: a block that cannot get the host
// memory it runs in fails the task (missing_memory says which).
void run_blocks(GridTask& task) noexcept;

}  // namespace cpu_device::detail
