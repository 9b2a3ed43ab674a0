// libFuzzer target of the model-file reader. Every input must end in a loaded
// model or one of the reader's errors; any other exception escapes and is
// reported as a crash, and the sanitizers report memory faults and leaks.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/model_file_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel::fuzzing::read_model_input(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
