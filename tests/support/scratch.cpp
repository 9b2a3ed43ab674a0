#include "support/scratch.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quorvel::testing {
namespace {

// Names the folder to the processes this one starts, so that they write
// into it instead of making folders of their own that nobody removes.
constexpr const char* kInheritedFolder = "QUORVEL_TEST_SCRATCH";

class ScratchFolder {
 public:
  ScratchFolder() {
    const char* inherited = std::getenv(kInheritedFolder);
    std::error_code error;
    if (inherited != nullptr && *inherited != '\0' && std::filesystem::is_directory(inherited, error)) {
      path_ = inherited;
      return;
    }
    const std::string pattern =
        (std::filesystem::temp_directory_path() / ("quorvel_" + std::to_string(::getpid()) + "_XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make test scratch folder " + pattern);
    path_ = name.data();
    owner_ = ::getpid();
    ::setenv(kInheritedFolder, path_.c_str(), 1);
  }
  ~ScratchFolder() {
    if (owner_ != ::getpid()) return;  // a forked child, or a folder made by the parent
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t owner_ = -1;
};

}  // namespace

const std::filesystem::path& scratch_folder() {
  static const ScratchFolder folder;
  return folder.path();
}

std::string scratch_path(const std::string& name) { return (scratch_folder() / name).string(); }

}  // namespace quorvel::testing
