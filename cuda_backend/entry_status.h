#pragma once

// The boundary of the engine's evaluation entries: exceptions inside, a
// status and the thread's last error outside.

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "core/last_error.h"
#include "cuda_backend/force_pipeline.h"
#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// Runs an entry's body and returns its status, turning what it raises into
// one: std::invalid_argument 1 and any other standard exception 4, each with
// its text as the last error, and EvaluationCancelled 5. A std::bad_alloc
// from an allocation that does not name itself (see host_memory.h) reads
// "out of host memory while <operation>".
template <typename Body>
int with_status(const char* operation, Body&& body) {
  try {
    return body();
  } catch (const EvaluationCancelled&) {
    return QVL_STATUS_CANCELLED;
  } catch (const std::invalid_argument& error) {
    set_last_error(error.what());
    return QVL_STATUS_INVALID_ARGUMENT;
  } catch (const std::bad_alloc&) {
    set_last_error(std::string("out of host memory while ") + operation);
    return QVL_STATUS_RUNTIME_ERROR;
  } catch (const std::exception& error) {
    set_last_error(error.what());
    return QVL_STATUS_RUNTIME_ERROR;
  }
}

}  // namespace quorvel::cuda_backend
