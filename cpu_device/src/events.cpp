// Events: time stamps from a steady clock, taken when the event is recorded.
// Work on the default stream completes before the calls that queue it return,
// so an event is complete as soon as it is recorded.

#include <chrono>
#include <unordered_set>

#include "cpu_device/src/internal.h"

// The object behind a cudaEvent_t handle. `time` means something only once `recorded` is set, and
// `flags` keeps the creation flags so that cudaEventElapsedTime can refuse events made with
// cudaEventDisableTiming.
struct CUevent_st {
  std::chrono::steady_clock::time_point time;
  bool recorded = false;
  unsigned int flags = 0;
};

namespace cpu_device::detail {
namespace {

// Every event created and not yet destroyed. Handles are looked up here before use, so a destroyed
// or unknown pointer gets cudaErrorInvalidResourceHandle instead of being dereferenced.
struct EventTable {
  std::mutex mutex;
  std::unordered_set<CUevent_st*> live;
};

EventTable& events() {
  static EventTable* table = new EventTable;  // outlives every static destructor
  return *table;
}

// Runs `action` on a live event under the table's lock.
template <class Action>
cudaError_t with_event(cudaEvent_t event, Action action) {
  EventTable& table = events();
  // The lock is held while `action` runs, so a concurrent cudaEventDestroy cannot delete the event
  // between the lookup and its use.
  std::lock_guard<std::mutex> lock(table.mutex);
  if (event == nullptr || table.live.count(event) == 0) return record(cudaErrorInvalidResourceHandle);
  return action(*event);
}

}  // namespace
}  // namespace cpu_device::detail

using namespace cpu_device::detail;

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  if (cudaError_t error = enter("cudaEventCreate", true)) return error;
  if (event == nullptr) return record(cudaErrorInvalidValue);
  constexpr unsigned int known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
  // Any bit outside the three known flags refuses the call before anything is allocated.
  if ((flags & ~known) != 0) return record(cudaErrorInvalidValue);
  auto* created = new CUevent_st;
  created->flags = flags;
  EventTable& table = events();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.live.insert(created);
  *event = created;
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (cudaError_t error = enter("cudaEventRecord", true)) return error;
  // Only the default stream is accepted; any other stream handle fails before the event is looked
  // up.
  if (!is_default_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  return with_event(event, [](CUevent_st& e) {
    e.time = std::chrono::steady_clock::now();
    e.recorded = true;
    return cudaSuccess;
  });
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  if (cudaError_t error = enter("cudaEventQuery", true)) return error;
  // A live event always reports complete, even one never recorded, because queued work has already
  // finished when its call returns.
  return with_event(event, [](CUevent_st&) { return cudaSuccess; });
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (cudaError_t error = enter("cudaEventSynchronize", true)) return error;
  const cudaError_t error = with_event(event, [](CUevent_st&) { return cudaSuccess; });
  if (error != cudaSuccess) return error;
  // Waiting on an event is a synchronisation, so a launch failure still pending on the current
  // device is reported here once and then cleared.
  if (cudaError_t failure = take_pending_execution_error(current_device())) return record(failure);
  synchronization_counter.fetch_add(1, std::memory_order_relaxed);
  return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (cudaError_t error = enter("cudaEventElapsedTime", true)) return error;
  if (ms == nullptr) return record(cudaErrorInvalidValue);
  EventTable& table = events();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (start == nullptr || end == nullptr || table.live.count(start) == 0 || table.live.count(end) == 0) {
    return record(cudaErrorInvalidResourceHandle);
  }
  // Both events must have been recorded at least once, or their times are meaningless.
  if (!start->recorded || !end->recorded) return record(cudaErrorInvalidResourceHandle);
  if (((start->flags | end->flags) & cudaEventDisableTiming) != 0) return record(cudaErrorInvalidResourceHandle);
  *ms = std::chrono::duration<float, std::milli>(end->time - start->time).count();
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  if (cudaError_t error = enter("cudaEventDestroy", true)) return error;
  EventTable& table = events();
  std::lock_guard<std::mutex> lock(table.mutex);
  // erase returns 0 for a handle that is not live, so destroying an event twice fails instead of
  // deleting it twice.
  if (event == nullptr || table.live.erase(event) == 0) return record(cudaErrorInvalidResourceHandle);
  delete event;
  return cudaSuccess;
}

namespace cpu_device::testing {

// Counts events not yet destroyed, letting tests detect leaked events.
std::size_t live_events() {
  EventTable& table = events();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.live.size();
}

}  // namespace cpu_device::testing
