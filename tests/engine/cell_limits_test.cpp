// Inputs that are legal or nearly so must end promptly, with a result or a
// clear refusal, within memory named in advance. Each row runs in a child
// process under a wall-clock and an address-space limit (the limits are
// generous backstops, not timings: a row fails only when its child is killed
// or answers otherwise than expected). All library work happens inside the
// children, so that the parent forks before any device thread exists.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/cuda_engine.h"
#include "cuda_backend/evaluation_driver.h"
#include "engine_test_support.h"
#include "support/limited_child.h"

namespace quorvel::engine_test {
namespace {

namespace cb = quorvel::cuda_backend;
using Body = std::function<std::pair<int, std::string>()>;

constexpr std::size_t kGiB = std::size_t{1} << 30;

// The 16-atom B2 cell (2 x 2 x 2 cubic cells) with its box scaled
// to an edge of `edge` A, atoms scaled with it.
qt::ReferenceStructure b2_cell(double edge) {
  qt::ReferenceStructure s = b2_crystal({2, 2, 2}, 3.1, 5);
  const double scale = edge / 6.2;
  for (double& x : s.positions) x *= scale;
  for (double& b : s.box) b *= scale;
  return s;
}

qt::ReferenceStructure with_box(qt::ReferenceStructure s, const std::array<double, 9>& box) {
  s.box = box;
  return s;
}

std::pair<int, std::string> force_call(const std::vector<qt::ReferenceStructure>& structures) {
  LoadedModel model(published_model("CuMo"));
  if (model.status() != QVL_STATUS_OK) return {model.status(), model.message()};
  HostBatch batch(structures);
  ForceOutputs out(batch.structure_count(), batch.atom_count());
  const int status = qvl_find_force_batch(model.get(), &batch.record(), &out.record());
  return {status, qvl_last_error_message()};
}

Body forces(std::vector<qt::ReferenceStructure> structures) {
  return [structures] { return force_call(structures); };
}

// The structure-by-structure path (that of spin and charge models) on the
// ordinary model.
Body forces_per_structure(qt::ReferenceStructure structure) {
  return [structure] {
    cb::CudaModel model(published_model("CuMo"));
    HostBatch batch({structure});
    ForceOutputs out(1, batch.atom_count());
    const int status = cb::evaluate_structure_batch(model, batch.record(), out.record(), cb::DriverPath::per_structure);
    return std::pair<int, std::string>{status, qvl_last_error_message()};
  };
}

Body descriptors(qt::ReferenceStructure structure) {
  return [structure] {
    LoadedModel model(published_model("CuMo"));
    HostBatch batch({structure});
    QvlModelInfo info{};
    qvl_model_info(model.get(), &info);
    std::vector<double> out(structure.atom_count() * static_cast<std::size_t>(info.descriptor_dim));
    QvlFindDescriptorResult result{};
    result.descriptors = out.data();
    const int status = qvl_find_descriptors(model.get(), &batch.record(), &result);
    return std::pair<int, std::string>{status, qvl_last_error_message()};
  };
}

// `count` copies of the thin 16-atom cell (8 replicas each).
std::vector<qt::ReferenceStructure> many_thin_cells(int count) {
  std::vector<qt::ReferenceStructure> structures;
  for (int s = 0; s < count; ++s) structures.push_back(b2_crystal({2, 2, 2}, 3.1, 100 + static_cast<std::uint64_t>(s)));
  return structures;
}

// A large batch of thin cells whose model's flag is set by another thread as
// soon as the first kernel has run. Answers the status and how many
// structures got results.
Body cancelled_batch() {
  return [] {
    const std::vector<qt::ReferenceStructure> structures = many_thin_cells(3000);
    LoadedModel model(published_model("CuMo"));
    HostBatch batch(structures);
    ForceOutputs out(batch.structure_count(), batch.atom_count());
    const std::uint64_t launches = cpu_device::testing::launches();
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      while (!done.load() && cpu_device::testing::launches() == launches) std::this_thread::yield();
      qvl_cancel_model(model.get());
    });
    const int status = qvl_find_force_batch(model.get(), &batch.record(), &out.record());
    done.store(true);
    canceller.join();
    std::size_t written = 0;
    for (double e : out.energies) written += e != -999.0 ? 1 : 0;
    return std::pair<int, std::string>{status, std::to_string(written) + " of " + std::to_string(out.energies.size())};
  };
}

// Peak virtual memory of this process (VmPeak of /proc/self/status), bytes.
std::size_t peak_virtual_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

struct LimitCase {
  const char* label;
  Body body;
  int status;           // expected status
  const char* message;  // expected start of the last error
};

const char* const kDense = "neighbor list exceeded workspace capacity: structure 0 holds 16 atoms in a cell of ";
const char* const kImages = "neighbor list exceeded workspace capacity: each atom of structure 0 has more than ";

std::vector<LimitCase> limit_cases() {
  const std::array<double, 9> needle{1e-5, 0, 0, 0, 1e5, 0, 0, 0, 1e5};
  const std::array<double, 9> long_vector{6.2, 1e6, 0, 0, 6.2, 0, 0, 0, 6.2};
  return {
      {"16 atoms in a 0.1 A cell", forces({b2_cell(0.1)}), QVL_STATUS_RUNTIME_ERROR, kDense},
      {"16 atoms in a 0.5 A cell", forces({b2_cell(0.5)}), QVL_STATUS_RUNTIME_ERROR, kDense},
      {"16 atoms in a 1 A cell", forces({b2_cell(1.0)}), QVL_STATUS_RUNTIME_ERROR, kDense},
      {"16 atoms in a 2 A cell", forces({b2_cell(2.0)}), QVL_STATUS_RUNTIME_ERROR, kDense},
      {"16 atoms in a 0.1 A cell, structure by structure", forces_per_structure(b2_cell(0.1)),
       QVL_STATUS_RUNTIME_ERROR, kDense},
      {"descriptors of 16 atoms in a 0.1 A cell", descriptors(b2_cell(0.1)), QVL_STATUS_RUNTIME_ERROR, kDense},
      {"box diag(1e-5, 1e5, 1e5)", forces({with_box(b2_cell(6.2), needle)}), QVL_STATUS_RUNTIME_ERROR, kImages},
      {"box diag(1e-5, 1e5, 1e5), structure by structure", forces_per_structure(with_box(b2_cell(6.2), needle)),
       QVL_STATUS_RUNTIME_ERROR, kImages},
      {"the 16-atom cell", forces({b2_cell(6.2)}), QVL_STATUS_OK, ""},
      {"the 16-atom cell, a2 + 10 a1", forces({skewed(b2_cell(6.2), 10)}), QVL_STATUS_OK, ""},
      {"the 16-atom cell, a2 + 1000 a1", forces({skewed(b2_cell(6.2), 1000)}), QVL_STATUS_OK, ""},
      {"the 16-atom cell, a2 + 10000 a1", forces({skewed(b2_cell(6.2), 10000)}), QVL_STATUS_OK, ""},
      {"the 16-atom cell, a2 + 10000 a1, structure by structure", forces_per_structure(skewed(b2_cell(6.2), 10000)),
       QVL_STATUS_OK, ""},
      {"descriptors of the 16-atom cell, a2 + 10000 a1", descriptors(skewed(b2_cell(6.2), 10000)), QVL_STATUS_OK, ""},
      {"box [6.2, 1e6, 0, 0, 6.2, 0, 0, 0, 6.2]", forces({with_box(b2_cell(6.2), long_vector)}), QVL_STATUS_OK, ""},
  };
}

// The harness: a body's answer comes back; a body past its time or its
// address space is reported as a limit hit.
TEST(LimitedChild, ReportsAnswersAndLimits) {
  using quorvel::testing::run_in_limited_child;
  const quorvel::testing::ChildOutcome answer = run_in_limited_child([] { return std::pair<int, std::string>{3, "three"}; }, 30.0, 4 * kGiB);
  EXPECT_TRUE(answer.finished);
  EXPECT_FALSE(answer.limit_hit);
  EXPECT_EQ(answer.status, 3);
  EXPECT_EQ(answer.message, "three");

  const quorvel::testing::ChildOutcome slow = run_in_limited_child(
      [] {
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::pair<int, std::string>{0, ""};
      },
      0.5, 4 * kGiB);
  EXPECT_FALSE(slow.finished);
  EXPECT_TRUE(slow.limit_hit) << slow.message;

  const quorvel::testing::ChildOutcome greedy = run_in_limited_child(
      [] {
        std::vector<char> block(2 * kGiB, 1);
        return std::pair<int, std::string>{0, std::to_string(block.size())};
      },
      30.0, kGiB);
  EXPECT_FALSE(greedy.finished);
  EXPECT_TRUE(greedy.limit_hit) << greedy.message;
}

TEST(InputLimits, EveryInputEndsWithAResultOrARefusal) {
  for (const LimitCase& c : limit_cases()) {
    const quorvel::testing::ChildOutcome outcome = quorvel::testing::run_in_limited_child(c.body, 120.0, 4 * kGiB);
    ASSERT_TRUE(outcome.finished) << c.label << ": " << outcome.message;
    EXPECT_EQ(outcome.status, c.status) << c.label << ": " << outcome.message;
    const std::string expected = c.message;
    EXPECT_EQ(outcome.message.substr(0, expected.size()), expected) << c.label;
  }
}

// A batch of many thin cells is evaluated in groups: it runs within a small
// multiple of its own workspace estimate plus what the process holds for
// a small batch. Evaluated at once, its supercells would take eight times
// the estimate.
TEST(InputLimits, ManyThinCellsStayNearTheEstimate) {
  constexpr int kCells = 1000;
  // The process's peak for a small batch of thin cells (enough blocks to
  // busy every worker of the device layer, so that all their fiber stacks
  // are mapped), and the estimate of the large batch. Both children run
  // the same number of workers and one malloc arena, so that the workers'
  // stacks and the per-thread arenas' reserved address space do not hide
  // what the call itself takes.
  const auto same_process_shape = [] {
    setenv("QUORVEL_CPU_DEVICE_THREADS", "4", 1);
    mallopt(M_ARENA_MAX, 1);
  };
  const quorvel::testing::ChildOutcome baseline = quorvel::testing::run_in_limited_child(
      [&] {
        same_process_shape();
        const std::pair<int, std::string> answer = force_call(many_thin_cells(64));
        LoadedModel model(published_model("CuMo"));
        QvlWorkspaceEstimate estimate{};
        qvl_estimate_workspace(model.get(), 16 * kCells, kCells, &estimate);
        if (answer.first != QVL_STATUS_OK) return answer;
        return std::pair<int, std::string>{QVL_STATUS_OK, std::to_string(peak_virtual_memory()) + " " +
                                                              std::to_string(estimate.workspace_bytes)};
      },
      120.0, 8 * kGiB);
  ASSERT_TRUE(baseline.finished && baseline.status == QVL_STATUS_OK) << baseline.message;
  const std::size_t space = baseline.message.find(' ');
  const std::size_t peak = std::stoull(baseline.message.substr(0, space));
  const std::size_t estimate = std::stoull(baseline.message.substr(space + 1));
  // The workspace (the estimate), host copies of one group and of the
  // caller's arrays (well below one estimate), and the peak of a small call.
  const std::size_t limit = peak + 2 * estimate;
  const Body evaluate_batch = [&] {
    same_process_shape();
    return force_call(many_thin_cells(kCells));
  };
  const quorvel::testing::ChildOutcome outcome = quorvel::testing::run_in_limited_child(evaluate_batch, 300.0, limit);
  EXPECT_TRUE(outcome.finished) << outcome.message << " (limit " << limit << " bytes, estimate " << estimate << ")";
  EXPECT_EQ(outcome.status, QVL_STATUS_OK) << outcome.message;
}

// A call cancelled while it runs returns 5 long before its batch is done.
TEST(InputLimits, CancellationReachesALongCall) {
  const quorvel::testing::ChildOutcome outcome = quorvel::testing::run_in_limited_child(cancelled_batch(), 120.0, 8 * kGiB);
  ASSERT_TRUE(outcome.finished) << outcome.message;
  EXPECT_EQ(outcome.status, QVL_STATUS_CANCELLED);
  EXPECT_NE(outcome.message, "3000 of 3000") << "the call ran to its end";
}

}  // namespace
}  // namespace quorvel::engine_test
