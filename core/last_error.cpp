#include "core/last_error.h"

#include "quorvel/quorvel.h"

namespace quorvel {
namespace {

// Created empty on the thread's first use, destroyed when the thread ends.
std::string& thread_last_error() noexcept {
  thread_local std::string text;
  return text;
}

}  // namespace

void clear_last_error() noexcept { thread_last_error().clear(); }

void set_last_error(const std::string& text) { thread_last_error() = text; }

const char* last_error_text() noexcept { return thread_last_error().c_str(); }

}  // namespace quorvel

extern "C" QVL_API const char* qvl_last_error_message(void) noexcept {
  return quorvel::last_error_text();
}
