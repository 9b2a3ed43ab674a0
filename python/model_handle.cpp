#include "python/model_handle.h"

#include "python/batch_input.h"

#include <stdexcept>
#include <string>

namespace quorvel::python {

void check_status(std::int32_t status) {
  if (status == QVL_STATUS_OK) return;
  const char* last_error = qvl_last_error_message();
  std::string message = qvl_status_message(status);
  if (last_error != nullptr && last_error[0] != '\0') {
    message += ": ";
    message += last_error;
  }
  if (status == QVL_STATUS_INVALID_ARGUMENT) throw std::invalid_argument(message);
  throw std::runtime_error(message);
}

std::shared_ptr<QvlModel> acquire_model(const PyModel& model) {
  std::lock_guard<std::mutex> lock(model.state->state_mutex);
  if (!model.state->model) throw std::runtime_error("model is closed");
  return model.state->model;
}

PyModel load_model(const std::string& backend, const std::string& path) {
  if (backend != "cuda") throw std::invalid_argument("quorvel_gpu only supports backend='cuda'");
  require_no_nul(path, "model path");
  if (qvl_register_cuda_engine() != 1) throw std::runtime_error("failed to register cuda engine");
  QvlModel* handle = nullptr;
  check_status(qvl_load_model(backend.c_str(), path.c_str(), &handle));
  // The owner frees the handle itself if its own allocation fails; a failed
  // state allocation drops the owner on the way out.
  std::shared_ptr<QvlModel> owner(handle, qvl_free_model);
  auto state = std::make_shared<ModelState>();
  state->model = std::move(owner);
  return PyModel{std::move(state)};
}

void close_model(PyModel& model) {
  std::lock_guard<std::mutex> lock(model.state->state_mutex);
  // Dropped under the state mutex: frees the handle here unless a running
  // call still holds a copy.
  std::shared_ptr<QvlModel> released = std::move(model.state->model);
  released.reset();
}

void cancel_model(PyModel& model) {
  const std::shared_ptr<QvlModel> handle = acquire_model(model);
  check_status(qvl_cancel_model(handle.get()));
}

void reset_cancel(PyModel& model) {
  const std::shared_ptr<QvlModel> handle = acquire_model(model);
  check_status(qvl_reset_cancel(handle.get()));
}

}  // namespace quorvel::python
