// One model handle used by several threads at once: the evaluating entries
// take turns, so every caller gets the result of a call made alone, and the
// cancellation entries reach calls that are running. Built as its own
// executable so that it also runs under ThreadSanitizer (.ci/run).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"

namespace quorvel::engine_test {
namespace {

constexpr int kThreads = 8;

// Batches of different sizes, so that a call's workspace is too small for
// the next one and calls that did not take turns would rebuild it under each
// other.
std::vector<qt::ReferenceStructure> structures_of(int thread) {
  return {b2_crystal({1 + thread % 3, 2, 1 + thread % 2}, 3.1, 40 + thread),
          b2_crystal({2, 1, 1}, 3.0, 90 + thread)};
}

// The largest difference between two outputs of the same batch, relative to
// 1 + |value|. Blocks add single-precision terms in any order, so two calls
// made alone already differ by float rounding (about 1e-6 here); calls that
// share a workspace without turns were off by up to 2e3.
constexpr double kSameResult = 1e-5;

double largest_difference(const ForceOutputs& a, const ForceOutputs& b) {
  double worst = 0.0;
  const auto compare = [&](const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() != y.size()) {
      worst = INFINITY;
      return;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
      worst = std::max(worst, std::abs(x[i] - y[i]) / (1.0 + std::abs(y[i])));
    }
  };
  compare(a.energies, b.energies);
  compare(a.potentials, b.potentials);
  compare(a.forces, b.forces);
  compare(a.virials, b.virials);
  compare(a.atom_virials, b.atom_virials);
  return worst;
}

struct ThreadCase {
  HostBatch batch;
  ForceOutputs serial;
};

std::vector<ThreadCase> serial_results(QvlModel* model) {
  std::vector<ThreadCase> cases;
  for (int t = 0; t < kThreads; ++t) {
    const auto structures = structures_of(t);
    cases.push_back({HostBatch(structures), evaluate(model, structures)});
  }
  // The records point into the batches where they now live.
  for (ThreadCase& c : cases) c.batch.refresh();
  return cases;
}

TEST(SharedModelHandle, ConcurrentForceCallsGiveTheSerialResults) {
  LoadedModel model(published_model("CuMo"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  std::vector<ThreadCase> cases = serial_results(model.get());

  constexpr int kRounds = 3;
  std::vector<std::vector<int>> statuses(kThreads);
  std::vector<std::vector<std::string>> messages(kThreads);
  std::vector<double> worst(kThreads, 0.0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ThreadCase& c = cases[static_cast<std::size_t>(t)];
      for (int round = 0; round < kRounds; ++round) {
        ForceOutputs out(c.batch.structure_count(), c.batch.atom_count());
        statuses[t].push_back(qvl_find_force_batch(model.get(), &c.batch.record(), &out.record()));
        messages[t].push_back(qvl_last_error_message());
        worst[t] = std::max(worst[t], largest_difference(out, c.serial));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(statuses[t][round], QVL_STATUS_OK) << "thread " << t << ": " << messages[t][round];
    }
    EXPECT_LT(worst[t], kSameResult) << "thread " << t;
  }
}

TEST(SharedModelHandle, CancellationReachesCallsWhileOthersWait) {
  LoadedModel model(published_model("CuMo"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  std::vector<ThreadCase> cases = serial_results(model.get());

  // Every thread calls until a call reports cancellation; results before
  // that are the serial ones.
  std::atomic<int> finished_calls{0};
  std::vector<int> last_status(kThreads, -1);
  std::vector<double> worst(kThreads, 0.0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ThreadCase& c = cases[static_cast<std::size_t>(t)];
      for (int round = 0; round < 100000; ++round) {
        ForceOutputs out(c.batch.structure_count(), c.batch.atom_count());
        last_status[t] = qvl_find_force_batch(model.get(), &c.batch.record(), &out.record());
        finished_calls.fetch_add(1);
        if (last_status[t] != QVL_STATUS_OK) break;
        worst[t] = std::max(worst[t], largest_difference(out, c.serial));
      }
    });
  }
  while (finished_calls.load() < kThreads) std::this_thread::yield();
  EXPECT_EQ(qvl_cancel_model(model.get()), QVL_STATUS_OK);
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(last_status[t], QVL_STATUS_CANCELLED) << "thread " << t;
    EXPECT_LT(worst[t], kSameResult) << "thread " << t;
  }

  EXPECT_EQ(qvl_reset_cancel(model.get()), QVL_STATUS_OK);
  ForceOutputs again(cases[0].batch.structure_count(), cases[0].batch.atom_count());
  EXPECT_EQ(qvl_find_force_batch(model.get(), &cases[0].batch.record(), &again.record()), QVL_STATUS_OK);
  EXPECT_LT(largest_difference(again, cases[0].serial), kSameResult);
}

}  // namespace
}  // namespace quorvel::engine_test
