#include "python/model_handle.h"

#include "python/batch_input.h"
#include "python/runtime_functions.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace quorvel::python {

void raise_status(std::int32_t status, const std::string& detail) {
  std::string message = qvl_status_message(status);
  if (!detail.empty()) {
    message += ": ";
    message += detail;
  }
  if (status == QVL_STATUS_INVALID_ARGUMENT) throw std::invalid_argument(message);
  throw std::runtime_error(message);
}

namespace {

// The remedies the exported interface names in its cancelled text, as a
// Python caller takes them.
std::string python_remedies(std::string text) {
  static constexpr const char* kRenamed[][2] = {{"qvl_cancel_model", "model.cancel()"},
                                                {"qvl_reset_cancel()", "model.reset_cancel()"}};
  for (const auto& [c_name, python_name] : kRenamed) {
    const std::string from(c_name);
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), python_name);
      at += std::char_traits<char>::length(python_name);
    }
  }
  return text;
}

}  // namespace

void check_status(std::int32_t status) {
  if (status == QVL_STATUS_OK) return;
  const char* last_error = qvl_last_error_message();
  std::string detail = last_error != nullptr ? last_error : "";
  if (status == QVL_STATUS_CANCELLED) detail = python_remedies(std::move(detail));
  raise_status(status, detail);
}

std::shared_ptr<QvlModel> acquire_model(const PyModel& model) {
  std::lock_guard<std::mutex> lock(model.state->state_mutex);
  if (!model.state->model) raise_status(QVL_STATUS_INVALID_ARGUMENT, "model is closed");
  return model.state->model;
}

PyModel load_model(const std::string& backend, const std::string& path) {
  // The exported interface answers an engine name it does not know with
  // status 3.
  if (backend != "cuda") raise_status(QVL_STATUS_BACKEND_UNAVAILABLE, "quorvel_gpu only supports backend='cuda'");
  require_no_nul(path, "model path");
  register_cuda();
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
