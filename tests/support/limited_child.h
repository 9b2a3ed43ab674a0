// Runs a piece of a test in a child process under a wall-clock limit and an
// address-space limit, so that an input that makes the library run away is
// reported as a limit hit of that child instead of hanging or killing the
// test process.
//
// The child is made with fork(), so the parent must not have started
// threads that the body relies on (the CPU device layer's workers, for
// instance): do all library work inside the body.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace quorvel::testing {

struct ChildOutcome {
  bool finished;        // the body returned and its result reached the parent
  bool limit_hit;       // the child ran out of time or memory
  int status;           // the body's status when finished, else -1
  std::string message;  // the body's message when finished, else what ended the child
};

// Runs body in a forked child under the given wall-clock seconds and
// address-space bytes (RLIMIT_AS; RLIMIT_CPU as a backstop of the wall
// clock); body returns {status, message}. A child past its time is killed.
// A body that throws std::bad_alloc counts as a memory limit hit; any other
// exception finishes with status -1 and its text.
ChildOutcome run_in_limited_child(const std::function<std::pair<int, std::string>()>& body, double seconds,
                                  std::size_t bytes);

}  // namespace quorvel::testing
