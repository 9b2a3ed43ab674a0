#pragma once

// Timing with CUDA events on the default stream: an owned event, and the
// best-effort interval timer of the stage timings and the pair profile. Host
// code only.

#include "cuda_backend/cuda_check.h"

namespace quorvel::cuda_backend {

// One CUDA event, owned: destroyed with its owner if it was created, also
// when the owner's construction fails later.
class OwnedEvent {
 public:
  OwnedEvent() = default;
  ~OwnedEvent() {
    if (event_ != nullptr) (void)cudaEventDestroy(event_);
  }
  OwnedEvent(const OwnedEvent&) = delete;
  OwnedEvent& operator=(const OwnedEvent&) = delete;

  // Creates the event and returns the runtime's status; the object stays
  // empty when creation fails.
  cudaError_t create() {
    cudaEvent_t created = nullptr;
    const cudaError_t status = cudaEventCreate(&created);
    if (status == cudaSuccess) event_ = created;
    return status;
  }
  cudaEvent_t get() const { return event_; }

 private:
  cudaEvent_t event_ = nullptr;
};

// Times the intervals between laps. Timings are a profiling aid and never
// change a result: a failed event call is ignored, its pending error cleared
// (so that no later launch check reports it), and the timer stops; the
// interval it was timing and every later one read 0 ms. A failed wait for the
// device is not an event failure but the failure of the queued work, so it
// raises "synchronize timer event: <CUDA error text>". A disabled timer makes
// no runtime call and reads 0 ms.
class BestEffortTimer {
 public:
  explicit BestEffortTimer(bool enabled) : working_(enabled) {
    if (!working_) return;
    working_ = ok(start_.create()) && ok(stop_.create());
    restart();
  }

  // The next interval starts now.
  void restart() {
    if (working_) working_ = ok(cudaEventRecord(start_.get(), cudaStream_t{}));
  }

  // Milliseconds since the interval started, after the work queued so far has
  // finished; the next interval starts now.
  float lap() {
    if (!working_) return 0.0f;
    if (!ok(cudaEventRecord(stop_.get(), cudaStream_t{}))) return 0.0f;
    check_cuda(cudaEventSynchronize(stop_.get()), "synchronize timer event");
    float elapsed = 0.0f;
    if (!ok(cudaEventElapsedTime(&elapsed, start_.get(), stop_.get()))) return 0.0f;
    restart();
    return elapsed;
  }

 private:
  // False for a failed call, whose pending error is cleared; the timer stops.
  bool ok(cudaError_t status) {
    if (status == cudaSuccess) return true;
    (void)cudaGetLastError();
    working_ = false;
    return false;
  }

  bool working_;
  OwnedEvent start_;
  OwnedEvent stop_;
};

}  // namespace quorvel::cuda_backend
