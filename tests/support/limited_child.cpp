/*
 * Runs a callable in a forked child under an address-space limit, a CPU-time limit and a
 * wall-clock deadline, and reports how it ended. child_main sets the limits, runs the body, and
 * writes a three-integer header (tag, status, message length) and then the message into a pipe
 * before _exit. The parent polls waitpid, kills the child at the deadline, and only after the
 * child has ended reads the report. It then maps the tag, the exit status or the signal into a
 * ChildOutcome. Relies on POSIX fork, pipes and rlimits.
 */
#include "support/limited_child.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

namespace quorvel::testing {
namespace {

// What the child sends back: a tag, its status and its message.
enum class Report : std::int32_t { result = 0, out_of_memory = 1, exception = 2 };

// Retries after EINTR and continues after short writes; any other failure or a zero-byte write
// ends silently, and the parent then finds a short report.
void write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, p, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    p += written;
    size -= static_cast<std::size_t>(written);
  }
}

[[noreturn]] void child_main(int fd, const std::function<std::pair<int, std::string>()>& body, double seconds,
                             std::size_t bytes) {
  rlimit memory{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  ::setrlimit(RLIMIT_AS, &memory);
  // CPU seconds of all threads: a backstop only, the parent keeps the wall clock.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // The soft limit is ceil(seconds x threads) + 1 CPU seconds and the hard limit one more: 2.5 s
  // on 8 threads gives 21 and 22. Reaching the soft limit raises SIGXCPU.
  const rlim_t cpu = static_cast<rlim_t>(std::ceil(seconds * threads)) + 1;
  rlimit processor{cpu, cpu + 1};
  ::setrlimit(RLIMIT_CPU, &processor);

  Report tag = Report::result;
  std::pair<int, std::string> outcome{-1, ""};
  // std::bad_alloc is caught before std::exception, so allocation failures under RLIMIT_AS are
  // tagged out_of_memory rather than as a generic exception.
  try {
    outcome = body();
  } catch (const std::bad_alloc&) {
    tag = Report::out_of_memory;
    outcome.second = "out of memory";
  } catch (const std::exception& error) {
    tag = Report::exception;
    outcome.second = error.what();
  }
  if (outcome.second.size() > 4096) outcome.second.resize(4096);  // fits the pipe without a reader
  const std::int32_t header[3] = {static_cast<std::int32_t>(tag), outcome.first,
                                  static_cast<std::int32_t>(outcome.second.size())};
  // The parent reads this report only if the child then exits with status 0; _exit also skips the
  // destructors and atexit handlers of the forked copy of the parent.
  write_all(fd, header, sizeof(header));
  write_all(fd, outcome.second.data(), outcome.second.size());
  ::close(fd);
  ::_exit(0);
}

// Returns false on end of file or on an error before size bytes arrive, which is how a partial
// report is detected.
bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, p, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

ChildOutcome run_in_limited_child(const std::function<std::pair<int, std::string>()>& body, double seconds,
                                  std::size_t bytes) {
  int pipe_fds[2];
  // On pipe or fork failure nothing runs, and the outcome carries only the system error text.
  if (::pipe(pipe_fds) != 0) return {false, false, -1, std::string("pipe failed: ") + std::strerror(errno)};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return {false, false, -1, std::string("fork failed: ") + std::strerror(errno)};
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    // child_main never returns, so the child never reaches the parent's code below.
    child_main(pipe_fds[1], body, seconds, bytes);
  }
  ::close(pipe_fds[1]);

  // Wait for the child, killing it once its time is up. The report is small
  // and read after the child ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The parent has closed its write end, so a read reaches end of file instead of blocking when
  // the child wrote less than its header promised.
  bool timed_out = false;
  int wait_status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &wait_status, WNOHANG);
    if (done == child) break;
    // Any waitpid error other than EINTR ends the loop and leaves wait_status unchanged.
    if (done < 0 && errno != EINTR) break;
    if (!timed_out && std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      timed_out = true;
    }
    // After the kill, the loop keeps polling every millisecond until the child is reaped.
    std::this_thread::sleep_for(std::chrono::milliseconds(timed_out ? 1 : 10));
  }

  ChildOutcome outcome{false, false, -1, ""};
  std::int32_t header[3] = {0, 0, 0};
  // A report is read only from a child that was not killed and exited with status 0; header[2] is
  // the message length.
  const bool reported = !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0 &&
                        read_all(pipe_fds[0], header, sizeof(header)) && header[2] >= 0;
  if (reported) {
    std::string message(static_cast<std::size_t>(header[2]), '\0');
    if (read_all(pipe_fds[0], message.data(), message.size())) {
      const Report tag = static_cast<Report>(header[0]);
      outcome.message = message;
      // out_of_memory counts as a hit limit, not a finished run. An exception counts as finished
      // with status -1, and only the result tag passes on the body's own status.
      outcome.finished = tag != Report::out_of_memory;
      outcome.limit_hit = tag == Report::out_of_memory;
      outcome.status = outcome.finished ? (tag == Report::result ? header[1] : -1) : -1;
    }
  } else if (timed_out) {
    outcome.limit_hit = true;
    outcome.message = "killed after " + std::to_string(seconds) + " s";
  } else if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    // SIGXCPU: the CPU backstop; SIGKILL: the system's memory killer; SIGSEGV
    // and SIGABRT: often an allocation refused where none was expected.
    outcome.limit_hit = signal == SIGXCPU || signal == SIGKILL || signal == SIGSEGV || signal == SIGABRT;
    outcome.message = std::string("terminated by signal ") + std::to_string(signal) + " (" + strsignal(signal) + ")";
  } else {
    // Also reached when a clean exit left a short header, which then shows as status 0.
    outcome.message = "exited without a report (status " + std::to_string(WEXITSTATUS(wait_status)) + ")";
  }
  ::close(pipe_fds[0]);
  return outcome;
}

}  // namespace quorvel::testing
