// The private temporary folder of a test process. Every file a test writes
// (generated models, edited model files, structures, logs) goes there:
//
//   const std::string path = quorvel::testing::scratch_path("cu_o.txt");
//
// The folder is made on first use inside the system temporary folder
// (TMPDIR, else /tmp) and removed with its contents when the process that
// made it exits normally, failed tests included. Processes started from it
// (exec'd children, forked children) use the same folder and never remove
// it. A process killed by a signal leaves its folder behind; under ctest
// TMPDIR is a folder of the build tree that must be empty after the run
// (tests/support/test_tmpdir.cmake), which reports it.
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::testing {

// The folder itself, made on the first call. Throws std::runtime_error when
// it cannot be made.
const std::filesystem::path& scratch_folder();

// A path for `name` inside the folder (the file is not created). Names are
// the caller's to keep apart within one process.
std::string scratch_path(const std::string& name);

}  // namespace quorvel::testing
