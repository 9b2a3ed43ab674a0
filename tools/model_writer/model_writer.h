// Writes NEP model files for tests through tools/model_writer/nep_model_writer.py.
//
//   std::string path = quorvel::testing::write_nep_model(
//       "cu_o_zbl", "--variant nep4_zbl --types Cu O --n-max 2 2 --neurons 4 --seed 7");
//
// The arguments are the writer's command-line flags (see its --help); the
// model goes to a file in a per-process temporary folder (removed when the
// process exits) whose name is built from `name`. A writer failure raises
// std::runtime_error.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorvel::testing {

inline std::filesystem::path model_writer_directory() {
  struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quorvel_models_" + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

inline std::string write_nep_model(const std::string& name, const std::string& arguments) {
  const std::string path = (model_writer_directory() / (name + ".txt")).string();
  const std::string command = std::string("\"") + QUORVEL_PYTHON + "\" \"" + QUORVEL_MODEL_WRITER + "\" " +
                              arguments + " -o \"" + path + "\"";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("model writer failed: " + command);
  return path;
}

}  // namespace quorvel::testing
