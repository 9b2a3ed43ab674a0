// A process in which the CUDA engine's one registration attempt runs out of
// memory: the failure is remembered like a refusal, and later calls neither
// retry nor register. Its own executable, since registration happens once per
// process.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "quorvel/quorvel.h"

namespace {

std::atomic<bool> allocations_fail{false};

}  // namespace

// Every allocation of this process goes through here, so that the test can
// make the registry's allocation fail.
void* operator new(std::size_t size) {
  if (allocations_fail.load()) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

TEST(CudaEngineRegistration, AFailedAttemptIsRemembered) {
  ASSERT_EQ(qvl_backend_count(), 0);
  allocations_fail = true;
  const int first = qvl_register_cuda_engine();
  allocations_fail = false;
  EXPECT_EQ(first, 0);
  EXPECT_EQ(qvl_backend_count(), 0);
  EXPECT_EQ(qvl_register_cuda_engine(), 0) << "registration is attempted once";
  EXPECT_EQ(qvl_backend_count(), 0);
  QvlModel* model = nullptr;
  EXPECT_EQ(qvl_load_model("cuda", "nep.txt", &model), QVL_STATUS_BACKEND_UNAVAILABLE);
}

}  // namespace
