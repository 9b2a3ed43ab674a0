/*
 * Maps each status code to a fixed string literal that stays valid for the whole process; any
 * other value, negative ones included, gives "unknown status".
 */
#include "quorvel/quorvel.h"

extern "C" QVL_API const char* qvl_status_message(int32_t status) noexcept {
  switch (status) {
    case QVL_STATUS_OK:
      return "ok";
    case QVL_STATUS_INVALID_ARGUMENT:
      return "invalid argument";
    case QVL_STATUS_UNSUPPORTED:
      return "unsupported";
    case QVL_STATUS_BACKEND_UNAVAILABLE:
      return "backend unavailable";
    case QVL_STATUS_RUNTIME_ERROR:
      return "runtime error";
    case QVL_STATUS_CANCELLED:
      return "cancelled";
    default:
      return "unknown status";
  }
}
