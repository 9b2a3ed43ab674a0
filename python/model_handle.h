#pragma once

// The Python handle on one loaded model: the per-model state shared by every
// call, how a call obtains the handle, status translation into exceptions and
// the call protocol of the computing methods.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "quorvel/quorvel.h"

namespace quorvel::python {

// State of one Python Model. `state_mutex` guards `model` (copied or reset
// only, never held across a call into the library); `call_mutex` is held
// around every computing call so one computation runs on a model at a time.
// `model` frees the handle with qvl_free_model when its last owner lets go;
// it is empty once the model is closed.
struct ModelState {
  std::mutex state_mutex;
  std::mutex call_mutex;
  std::shared_ptr<QvlModel> model;
};

// The value inside a Python Model.
struct PyModel {
  std::shared_ptr<ModelState> state;
};

// The one exception rule of the module: a refusal with status `status` raises
// std::invalid_argument (ValueError) for 1 and std::runtime_error
// (RuntimeError) for any other status, its text the status text followed by
// ": " and `detail` (the status text alone when `detail` is empty). The
// module's own refusals use it with the status the exported interface gives
// (or would give) for the same input.
[[noreturn]] void raise_status(std::int32_t status, const std::string& detail);

// Raises for every non-zero status through raise_status, with the calling
// thread's last error as the detail; a cancelled call's text names the
// Python methods (model.cancel(), model.reset_cancel()) in place of the
// exported functions.
void check_status(std::int32_t status);

// A copy of the model's handle owner for the length of one call; raises
// ValueError "invalid argument: model is closed" for a closed model (the
// exported interface refuses a null handle with status 1).
std::shared_ptr<QvlModel> acquire_model(const PyModel& model);

// Runs `call` (returning a status) with the interpreter lock released and the
// model's call mutex held, and translates its status before the mutex is
// given up and the interpreter lock is taken back.
template <typename Call>
void run_computation(ModelState& state, Call&& call) {
  pybind11::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(state.call_mutex);
  check_status(std::forward<Call>(call)());
}

PyModel load_model(const std::string& backend, const std::string& path);
void close_model(PyModel& model);
void cancel_model(PyModel& model);
void reset_cancel(PyModel& model);

}  // namespace quorvel::python
