// Runs a piece of a test in a forked child process under a wall-clock limit
// and an address-space limit, so that an input that would exhaust the
// machine ends as a reported outcome instead of taking the test run down.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace quorvel::testing {

// finished: the body returned and its result reached the parent.
// limit_hit: the time limit expired (the child was killed) or the body ran
//   out of memory (std::bad_alloc).
// status, message: what the body returned; for a child that ended otherwise,
//   a description of how it ended.
struct ChildOutcome { bool finished; bool limit_hit; int status; std::string message; };

// Runs body in a forked child under the given wall-clock seconds and address-space bytes; body returns {status, message}.
ChildOutcome run_in_limited_child(const std::function<std::pair<int, std::string>()>& body, double seconds, std::size_t bytes);

}  // namespace quorvel::testing
