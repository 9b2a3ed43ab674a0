#include "support/limited_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

namespace quorvel::testing {
namespace {

// What the child sends: kind, status, message length, message bytes.
enum class Report : std::int32_t { returned = 1, out_of_memory = 2, exception = 3 };

void write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void report_and_exit(int fd, Report kind, int status, const std::string& message) {
  const std::int32_t header[3] = {static_cast<std::int32_t>(kind), status, static_cast<std::int32_t>(message.size())};
  write_all(fd, header, sizeof header);
  write_all(fd, message.data(), message.size());
  ::_exit(0);
}

[[noreturn]] void run_child(int fd, const std::function<std::pair<int, std::string>()>& body, std::size_t bytes) {
  const rlimit limit{bytes, bytes};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) report_and_exit(fd, Report::exception, -1, "setrlimit failed");
  try {
    const std::pair<int, std::string> result = body();
    report_and_exit(fd, Report::returned, result.first, result.second);
  } catch (const std::bad_alloc&) {
    report_and_exit(fd, Report::out_of_memory, -1, "std::bad_alloc");
  } catch (const std::exception& error) {
    report_and_exit(fd, Report::exception, -1, error.what());
  } catch (...) {
    report_and_exit(fd, Report::exception, -1, "unknown exception");
  }
}

}  // namespace

ChildOutcome run_in_limited_child(const std::function<std::pair<int, std::string>()>& body, double seconds,
                                  std::size_t bytes) {
  int fds[2];
  if (::pipe(fds) != 0) return {false, false, -1, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {false, false, -1, "fork failed"};
  }
  if (pid == 0) {
    ::close(fds[0]);
    run_child(fds[1], body, bytes);
  }
  ::close(fds[1]);

  // Read the report until the child closes its end or the time runs out.
  std::string received;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd entry{fds[0], POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return {false, true, -1, "time limit expired"};

  std::int32_t header[3] = {0, 0, 0};
  if (received.size() >= sizeof header) {
    std::memcpy(header, received.data(), sizeof header);
    const std::string message = received.substr(sizeof header);
    switch (static_cast<Report>(header[0])) {
      case Report::returned: return {true, false, header[1], message};
      case Report::out_of_memory: return {false, true, header[1], message};
      default: return {false, false, header[1], message};
    }
  }
  if (WIFSIGNALED(wait_status)) {
    return {false, false, -1, std::string("killed by signal ") + std::to_string(WTERMSIG(wait_status))};
  }
  return {false, false, -1, "child ended without a report"};
}

}  // namespace quorvel::testing
