#pragma once

// The boundary of the engine's evaluation entries: exceptions inside, a
// status and the thread's last error outside.

#include <exception>
#include <stdexcept>

#include "core/last_error.h"
#include "cuda_backend/force_pipeline.h"
#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// Runs an entry's body and returns its status, turning what it raises into
// one: std::invalid_argument 1 and any other standard exception 4, each with
// its text as the last error, and EvaluationCancelled 5.
template <typename Body>
int with_status(Body&& body) {
  try {
    return body();
  } catch (const EvaluationCancelled&) {
    return QVL_STATUS_CANCELLED;
  } catch (const std::invalid_argument& error) {
    set_last_error(error.what());
    return QVL_STATUS_INVALID_ARGUMENT;
  } catch (const std::exception& error) {
    set_last_error(error.what());
    return QVL_STATUS_RUNTIME_ERROR;
  }
}

}  // namespace quorvel::cuda_backend
