#pragma once

// Host arrays whose size follows a call's input (copies of results, staging
// arrays, copied cells): allocated so that a failure names the array and its
// size instead of surfacing as a bare std::bad_alloc. Host code only.

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::cuda_backend {

// std::runtime_error "cannot allocate <what>[: <part>], <bytes> bytes of host
// memory".
[[noreturn]] inline void fail_host_allocation(const char* what, const char* part, std::size_t bytes) {
  std::string message = std::string("cannot allocate ") + what;
  if (part != nullptr) message += std::string(": ") + part;
  throw std::runtime_error(message + ", " + std::to_string(bytes) + " bytes of host memory");
}

// Runs `allocate`, which allocates `bytes` bytes of host memory for `what`
// (and its `part`, when not null); an allocation that fails (std::bad_alloc,
// std::length_error) raises fail_host_allocation's error.
template <typename Allocate>
void allocate_host(const char* what, const char* part, std::size_t bytes, Allocate&& allocate) {
  try {
    allocate();
  } catch (const std::bad_alloc&) {
    fail_host_allocation(what, part, bytes);
  } catch (const std::length_error&) {
    fail_host_allocation(what, part, bytes);
  }
}

// `count` values `fill` in host memory, for `what`.
template <typename T>
std::vector<T> host_array(std::size_t count, const char* what, const T& fill = T{}) {
  std::vector<T> values;
  allocate_host(what, nullptr, count * sizeof(T), [&] { values.assign(count, fill); });
  return values;
}

// `storage` resized to `count` values `fill`, for `what` and its `part`.
template <typename T>
void assign_host(std::vector<T>& storage, std::size_t count, const char* what, const char* part, const T& fill = T{}) {
  allocate_host(what, part, count * sizeof(T), [&] { storage.assign(count, fill); });
}

}  // namespace quorvel::cuda_backend
