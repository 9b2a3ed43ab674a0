// Launch shapes for the GPU resource check (tools/kernel_resources.sh): when
// QUORVEL_CPU_DEVICE_LAUNCH_LOG names a file, every distinct accepted launch
// shape of a process is appended to it as one line of tab-separated fields
//   module  kernel-offset  block.x  block.y  block.z  dynamic-shared  dynamic-shared-limit
// where the kernel is named by the module (executable or shared library) that
// holds it and its address relative to that module's load base, which the
// module's symbol table maps to the kernel's mangled name. A kernel whose
// module cannot be found is still recorded, with the module "?" and its
// absolute address, so that the check reports it instead of missing it.
// Lines are written with one append each, so processes running at once may
// share the file.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "cpu_device/src/internal.h"

namespace cpu_device::detail {
namespace {

using Shape = std::tuple<const void*, unsigned, unsigned, unsigned, std::size_t, std::size_t>;

struct LaunchLog {
  std::mutex mutex;
  int fd = -1;
  std::set<Shape> written;
};

LaunchLog* open_launch_log() {
  const char* path = std::getenv("QUORVEL_CPU_DEVICE_LAUNCH_LOG");
  if (path == nullptr || *path == '\0') return nullptr;
  auto* log = new LaunchLog;  // outlives every static destructor
  log->fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log->fd < 0) fatal("QUORVEL_CPU_DEVICE_LAUNCH_LOG names a file that cannot be opened for appending");
  return log;
}

}  // namespace

void log_launch(const void* kernel, dim3 block, std::size_t shared_bytes, std::size_t shared_limit) {
  static LaunchLog* const log = open_launch_log();
  if (log == nullptr) return;
  std::lock_guard<std::mutex> lock(log->mutex);
  if (!log->written.emplace(kernel, block.x, block.y, block.z, shared_bytes, shared_limit).second) return;
  Dl_info info{};
  const bool named = ::dladdr(kernel, &info) != 0 && info.dli_fname != nullptr && *info.dli_fname != '\0';
  const std::uintptr_t base = named ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0;
  char fields[160];
  std::snprintf(fields, sizeof fields, "\t%#" PRIxPTR "\t%u\t%u\t%u\t%zu\t%zu\n",
                reinterpret_cast<std::uintptr_t>(kernel) - base, block.x, block.y, block.z, shared_bytes,
                shared_limit);
  const std::string line = std::string(named ? info.dli_fname : "?") + fields;
  if (::write(log->fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    fatal("QUORVEL_CPU_DEVICE_LAUNCH_LOG: a launch record could not be written");
  }
}

}  // namespace cpu_device::detail
