#pragma once

// The per-thread last-error text reported by qvl_last_error_message. Engines
// built as separate libraries set it through the two exported functions.

#include <string>

#include "core/export.h"

namespace quorvel {

// Makes the calling thread's last error empty.
QUORVEL_EXPORT void clear_last_error() noexcept;

// Replaces the calling thread's last error with `text`; running out of
// memory raises std::bad_alloc and leaves the previous text in place.
QUORVEL_EXPORT void set_last_error(const std::string& text);

// The calling thread's last-error text; valid until the thread next clears
// or sets it.
const char* last_error_text() noexcept;

}  // namespace quorvel
