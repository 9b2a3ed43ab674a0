// Writes NEP model files for tests through tools/model_writer/nep_model_writer.py.
//
//   std::string path = quorvel::testing::write_nep_model(
//       "cu_o_zbl", "--variant nep4_zbl --types Cu O --n-max 2 2 --neurons 4 --seed 7");
//
// The arguments are the writer's command-line flags (see its --help); the
// model goes to the test process's scratch folder (support/scratch.h) as
// `name`.txt. A writer failure raises std::runtime_error.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/scratch.h"

namespace quorvel::testing {

inline std::string write_nep_model(const std::string& name, const std::string& arguments) {
  const std::string path = scratch_path(name + ".txt");
  const std::string command = std::string("\"") + QUORVEL_PYTHON + "\" \"" + QUORVEL_MODEL_WRITER + "\" " +
                              arguments + " -o \"" + path + "\"";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("model writer failed: " + command);
  return path;
}

}  // namespace quorvel::testing
