// Inputs that once made a call run away with the machine's memory or time:
// model paths that are not files, endless lines, unbounded cutoffs, charge
// models in boxes far larger than their atoms, device allocations beyond
// what the system can supply. Each runs in a child process under a time and
// an address-space limit and must end there with a result or a refusal.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <string>
#include <vector>

#include "cpu_device/runtime_api.h"
#include "cuda_backend/qnep_charge.h"
#include "cuda_backend/spin_onsite_math.h"
#include "engine_test_support.h"
#include "model_writer.h"
#include "quorvel/quorvel.h"
#include "support/limited_child.h"
#include "support/scratch.h"

namespace quorvel {
namespace {

using testing::ChildOutcome;
using testing::run_in_limited_child;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kGiB = std::size_t{1} << 30;

const std::string kShared = QUORVEL_SHARED_DIR;

// A folder of this process's files (a FIFO, a sparse 1 GiB file, edited
// models), removed when the process exits. The children leave with _exit
// and never remove it.
std::filesystem::path scratch_directory() { return quorvel::testing::scratch_folder(); }

std::string write_text(const std::string& name, const std::string& text) {
  const std::string path = (scratch_directory() / name).string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Loads a model in the child: {status, last error message}.
std::pair<int, std::string> load(const std::string& path) {
  qvl_register_cuda_engine();
  QvlModel* model = nullptr;
  const int status = qvl_load_model("cuda", path.c_str(), &model);
  const std::string message = qvl_last_error_message();
  qvl_free_model(model);
  return {status, message};
}

// Rock salt 2 x 2 x 2 (16 atoms, types Na 0 and Cl 1) at the origin of a
// cubic box of edge `edge`: {status, last error message} of one force call
// of the charge model at `path`.
std::pair<int, std::string> charge_call(const std::string& path, double edge) {
  qvl_register_cuda_engine();
  QvlModel* model = nullptr;
  int status = qvl_load_model("cuda", path.c_str(), &model);
  if (status != QVL_STATUS_OK) return {status, qvl_last_error_message()};
  testing::ReferenceStructure salt;
  for (int x = 0; x < 2; ++x) {
    for (int y = 0; y < 2; ++y) {
      for (int z = 0; z < 2; ++z) {
        for (int s = 0; s < 2; ++s) {
          salt.types.push_back((x + y + z + s) % 2);
          salt.positions.insert(salt.positions.end(), {2.82 * (2 * x + s), 2.82 * (2 * y), 2.82 * (2 * z)});
        }
      }
    }
  }
  salt.box = {edge, 0, 0, 0, edge, 0, 0, 0, edge};
  engine_test::HostBatch batch({salt});
  const int n = batch.atom_count();
  std::vector<double> energy(1), forces(3 * static_cast<std::size_t>(n)), charges(static_cast<std::size_t>(n)),
      bec(9 * static_cast<std::size_t>(n));
  QvlFindForceResult result{};
  result.structure_energies = energy.data();
  result.forces = forces.data();
  result.charges = charges.data();
  result.bec = bec.data();
  status = qvl_find_charge_batch(model, &batch.record(), &result);
  std::string message = status == QVL_STATUS_OK ? "" : qvl_last_error_message();
  if (status == QVL_STATUS_OK && !std::isfinite(energy[0])) message = "energy not finite";
  qvl_free_model(model);
  return {status, message};
}

struct Row {
  const char* label;
  std::function<std::pair<int, std::string>()> body;
  int status;           // expected status of a finished child
  std::string message;  // expected to be contained in the message
};

void run_rows(const std::vector<Row>& rows, double seconds, std::size_t bytes) {
  for (const Row& row : rows) {
    const ChildOutcome outcome = run_in_limited_child(row.body, seconds, bytes);
    EXPECT_TRUE(outcome.finished) << row.label << ": " << outcome.message;
    EXPECT_FALSE(outcome.limit_hit) << row.label;
    EXPECT_EQ(outcome.status, row.status) << row.label << ": " << outcome.message;
    EXPECT_NE(outcome.message.find(row.message), std::string::npos)
        << row.label << ": \"" << outcome.message << "\" lacks \"" << row.message << "\"";
  }
}

std::string small_model(const std::string& name, const std::string& extra) {
  return quorvel::testing::write_nep_model(
      name, "--types Si --n-max 2 2 --basis-size 3 3 --l-max 2 --neurons 4 --seed 3 " + extra);
}

// A published model with its header line `from` replaced by `to`.
std::string edited_model(const std::string& name, const std::string& model, const std::string& from,
                         const std::string& to) {
  std::ifstream in(kShared + "/models/" + model + "/nep.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return write_text(name, text);
}

std::string first_line_starting(const std::string& model, const std::string& prefix) {
  std::ifstream in(kShared + "/models/" + model + "/nep.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

TEST(InputLimits, ModelPathsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  const std::string fifo = (scratch_directory() / "model_fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string endless = (scratch_directory() / "one_gib_without_newline").string();
  {
    // A sparse file of 1 GiB of zero bytes: no line end anywhere.
    const int fd = ::open(endless.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kGiB)), 0);
    ::close(fd);
  }
  const std::string long_header = write_text("long_header", "nep4 1 Si" + std::string(200000, ' ') + "\n");
  const std::string long_body_line = [] {
    const std::string model = small_model("long_body_line", "");
    std::ifstream in(model);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t ann = text.find("ANN");
    const std::size_t body = text.find('\n', ann) + 1;
    text.insert(body, std::string(100000, '1'));
    return write_text("long_body_line", text);
  }();
  // A valid model whose first line is padded with blanks to `length`.
  const auto padded_first_line = [](const std::string& name, std::size_t length) {
    std::ifstream in(small_model(name, ""));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = text.find('\n');
    text.insert(end, std::string(length - end, ' '));
    return write_text(name, text);
  };
  const std::string longest_line = padded_first_line("longest_line", 65536);
  const std::string one_more = padded_first_line("one_more", 65537);
  const std::string too_long = "model file line exceeds 65536 characters";
  const std::string not_a_file = "failed to open model file";
  run_rows(
      {
          {"FIFO", [&] { return load(fifo); }, QVL_STATUS_RUNTIME_ERROR, not_a_file},
          {"/dev/zero", [] { return load("/dev/zero"); }, QVL_STATUS_RUNTIME_ERROR, not_a_file},
          {"/dev/null", [] { return load("/dev/null"); }, QVL_STATUS_RUNTIME_ERROR, not_a_file},
          {"directory", [] { return load(scratch_directory().string()); }, QVL_STATUS_RUNTIME_ERROR, not_a_file},
          {"missing", [] { return load((scratch_directory() / "missing").string()); }, QVL_STATUS_RUNTIME_ERROR,
           not_a_file},
          {"1 GiB without newline", [&] { return load(endless); }, QVL_STATUS_RUNTIME_ERROR, too_long},
          {"long header line", [&] { return load(long_header); }, QVL_STATUS_RUNTIME_ERROR, too_long},
          {"long body line", [&] { return load(long_body_line); }, QVL_STATUS_RUNTIME_ERROR, too_long},
          {"line of 65536 characters", [&] { return load(longest_line); }, QVL_STATUS_OK, ""},
          {"line of 65537 characters", [&] { return load(one_more); }, QVL_STATUS_RUNTIME_ERROR, too_long},
          {"published model", [] { return load(kShared + "/models/CuO-zbl/nep.txt"); }, QVL_STATUS_OK, ""},
      },
      30.0, 512 * kMiB);
}

TEST(InputLimits, EveryCutoffLiesWithinTheRangeOfTheCutoffLine) {
  const std::string zbl_line = first_line_starting("CuO-zbl", "zbl ");
  ASSERT_FALSE(zbl_line.empty());
  const std::string spin_base = "--variant nep4_spin --spin-compress 1 --spin-basis-size 2 --cutoff 5 4 ";
  const std::string spin_range = "spin_cutoff must be within (0, 100]";
  const std::string zbl_range = "ZBL outer cutoff must be within (0, 100]";
  const std::vector<std::pair<std::string, std::string>> models = {
      {"spin_1e300", spin_base + "--spin-cutoff 1e300"},
      {"spin_100_5", spin_base + "--spin-cutoff 100.5"},
      {"spin_100", spin_base + "--spin-cutoff 100"},
      {"spin_absent", spin_base + "--spin-cutoff 0"},
      {"cutoff_100", "--cutoff 100 100 --max-neighbors 1 1"},
  };
  std::vector<std::string> paths;
  for (const auto& [name, arguments] : models) paths.push_back(small_model(name, arguments));
  const std::string zbl_huge = edited_model("zbl_1e308", "CuO-zbl", zbl_line, "zbl 1 1e308");
  const std::string zbl_101 = edited_model("zbl_101", "CuO-zbl", zbl_line, "zbl 0 101");
  const std::string zbl_100 = edited_model("zbl_100", "CuO-zbl", zbl_line, "zbl 1 100");
  run_rows(
      {
          {"spin_cutoff 1e300", [&] { return load(paths[0]); }, QVL_STATUS_RUNTIME_ERROR, spin_range},
          {"spin_cutoff 100.5", [&] { return load(paths[1]); }, QVL_STATUS_RUNTIME_ERROR, spin_range},
          {"spin_cutoff 100", [&] { return load(paths[2]); }, QVL_STATUS_OK, ""},
          {"spin_cutoff 0 (the radial cutoff)", [&] { return load(paths[3]); }, QVL_STATUS_OK, ""},
          {"cutoff 100 100 1 1", [&] { return load(paths[4]); }, QVL_STATUS_OK, ""},
          {"zbl 1 1e308", [&] { return load(zbl_huge); }, QVL_STATUS_RUNTIME_ERROR, zbl_range},
          {"zbl 0 101", [&] { return load(zbl_101); }, QVL_STATUS_RUNTIME_ERROR, zbl_range},
          {"zbl 1 100", [&] { return load(zbl_100); }, QVL_STATUS_OK, ""},
      },
      30.0, 1 * kGiB);
}

TEST(InputLimits, ChargeModelsInBoxesFarLargerThanTheirAtomsAreRefused) {
  const std::string path = quorvel::testing::write_nep_model(
      "limits_charge1", "--variant nep4_charge1 --types Na Cl --n-max 2 2 --basis-size 3 3 --l-max 2 --neurons 4"
                        " --cutoff 4 3 --max-neighbors 40 30 --seed 5");
  const std::string mode2 = quorvel::testing::write_nep_model(
      "limits_charge2", "--variant nep4_charge2 --types Na Cl --n-max 2 2 --basis-size 3 3 --l-max 2 --neurons 4"
                        " --cutoff 4 3 --max-neighbors 40 30 --seed 6");
  const std::string refused = "qNEP reciprocal sum needs about";
  run_rows(
      {
          {"16 atoms, 20 A box", [&] { return charge_call(path, 20.0); }, QVL_STATUS_OK, ""},
          {"16 atoms, 400 A box", [&] { return charge_call(path, 400.0); }, QVL_STATUS_RUNTIME_ERROR, refused},
          {"16 atoms, 1e6 A box", [&] { return charge_call(path, 1e6); }, QVL_STATUS_RUNTIME_ERROR, refused},
          {"reciprocal only, 1e6 A box", [&] { return charge_call(mode2, 1e6); }, QVL_STATUS_RUNTIME_ERROR,
           refused},
      },
      120.0, 4 * kGiB);
}

// The limit: a floor for any structure, then a fixed number per atom, never
// more than the lists can count.
TEST(InputLimits, ReciprocalVectorLimitFollowsTheAtomCount) {
  using cuda_backend::qnep_kspace_vector_limit;
  EXPECT_EQ(qnep_kspace_vector_limit(1), 524288.0);
  EXPECT_EQ(qnep_kspace_vector_limit(2048), 524288.0);
  EXPECT_EQ(qnep_kspace_vector_limit(4096), 1048576.0);
  EXPECT_EQ(qnep_kspace_vector_limit(2147483647), 1073741824.0);
  // The estimate follows the number of vectors listed (surface terms aside).
  const double pi = 3.14159265358979323846;
  cuda_backend::SimulationBox box{};
  const double b[9] = {31.0, 2.0, -1.5, 0.0, 27.5, 3.0, 0.0, 0.0, 35.0};
  std::copy(b, b + 9, box.box_row_major9);
  const double listed = static_cast<double>(cuda_backend::make_qnep_kspace(box, pi / 4.0).g.size());
  EXPECT_NEAR(listed / cuda_backend::qnep_kspace_vector_estimate(box, pi / 4.0), 1.0, 0.02);
}

// A skewed basis of a lattice (a2 + k a1) lists the same vectors as the
// plain one, with work that follows the vectors: the full index ranges of a
// skew of 1e8 would take minutes.
TEST(InputLimits, SkewedCellsListTheReciprocalLatticeOfTheLattice) {
  const ChildOutcome outcome = run_in_limited_child(
      [] {
        const double pi = 3.14159265358979323846;
        const double alpha = pi / 5.0;
        const double a1[3] = {6.2, 0.0, 0.0}, a2[3] = {1.1, 7.3, 0.0}, a3[3] = {0.4, -0.9, 8.1};
        std::string report;
        cuda_backend::QnepKSpace plain;
        for (const double skew : {0.0, 3.0, -250.0, 1e8}) {
          cuda_backend::SimulationBox box{};
          for (int c = 0; c < 3; ++c) {
            box.box_row_major9[3 * c + 0] = a1[c];
            box.box_row_major9[3 * c + 1] = a2[c] + skew * a1[c];
            box.box_row_major9[3 * c + 2] = a3[c];
          }
          const cuda_backend::QnepKSpace kspace = cuda_backend::make_qnep_kspace(box, alpha);
          if (skew == 0.0) {
            plain = kspace;
            continue;
          }
          // Same count, same weights up to order (k and -k alike).
          const auto sorted = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v;
          };
          const std::vector<double> g_plain = sorted(plain.g), g = sorted(kspace.g);
          bool same = g.size() == g_plain.size();
          for (std::size_t m = 0; same && m < g.size(); ++m) same = std::fabs(g[m] - g_plain[m]) <= 1e-6 * g_plain[m];
          if (!same) report += "skew " + std::to_string(skew) + ": " + std::to_string(g.size()) + " vectors, plain " +
                               std::to_string(g_plain.size()) + "; ";
        }
        return std::pair<int, std::string>{report.empty() ? 0 : 1, report};
      },
      60.0, 2 * kGiB);
  EXPECT_TRUE(outcome.finished) << outcome.message;
  EXPECT_EQ(outcome.status, 0) << outcome.message;
}

// A device allocation beyond what the system can still supply fails with
// cudaErrorMemoryAllocation instead of reaching the out-of-memory killer.
TEST(InputLimits, DeviceAllocationsBeyondAvailableMemoryAreRefused) {
  const auto allocate = [](std::size_t bytes) {
    void* pointer = nullptr;
    const cudaError_t error = cudaMalloc(&pointer, bytes);
    if (error == cudaSuccess) cudaFree(pointer);
    (void)cudaGetLastError();
    return static_cast<int>(error);
  };
  // Under an address-space limit: beyond the headroom refused, within granted.
  const ChildOutcome limited = run_in_limited_child(
      [&] {
        const int beyond = allocate(2 * kGiB);
        const int within = allocate(64 * kMiB);
        return std::pair<int, std::string>{beyond, std::to_string(within)};
      },
      30.0, 1 * kGiB);
  EXPECT_TRUE(limited.finished) << limited.message;
  EXPECT_EQ(limited.status, static_cast<int>(cudaErrorMemoryAllocation));
  EXPECT_EQ(limited.message, std::to_string(static_cast<int>(cudaSuccess)));

  // Beyond MemAvailable but within the machine's memory: the request alone
  // would be granted by the kernel and then written page by page.
  std::ifstream meminfo("/proc/meminfo");
  std::size_t total_kib = 0, available_kib = 0;
  for (std::string key; meminfo >> key;) {
    std::size_t value = 0;
    meminfo >> value;
    if (key == "MemTotal:") total_kib = value;
    if (key == "MemAvailable:") available_kib = value;
    meminfo.ignore(64, '\n');
  }
  if (total_kib < available_kib + 2 * 1024 * 1024) GTEST_SKIP() << "less than 2 GiB between available and total";
  const std::size_t request = (available_kib + (total_kib - available_kib) / 2) * 1024;
  const ChildOutcome unlimited = run_in_limited_child(
      [&] {
        // Should the refusal fail, this child is the one the kernel stops.
        std::ofstream("/proc/self/oom_score_adj") << 1000;
        return std::pair<int, std::string>{allocate(request), ""};
      },
      60.0, request + 4 * kGiB);
  EXPECT_TRUE(unlimited.finished) << unlimited.message;
  EXPECT_EQ(unlimited.status, static_cast<int>(cudaErrorMemoryAllocation));
}

// The first evaluation of a process whose fiber stacks cannot be mapped
// (each stack larger than the room the address-space limit leaves, so that
// the outcome does not depend on the machine's cores) is refused with status
// 4 and a message naming the stacks; nothing is written, and the process
// goes on to answer the next calls.
TEST(InputLimits, AnEvaluationWithoutRoomForFiberStacksIsRefusedAndTheProcessGoesOn) {
  const ChildOutcome outcome = run_in_limited_child(
      [] {
        setenv("QUORVEL_CPU_DEVICE_STACK_KIB", "1048576", 1);  // read at the process's first launch
        qvl_register_cuda_engine();
        QvlModel* model = nullptr;
        if (qvl_load_model("cuda", (kShared + "/models/CuMo/nep.txt").c_str(), &model) != QVL_STATUS_OK) {
          return std::pair<int, std::string>{-1, qvl_last_error_message()};
        }
        engine_test::HostBatch batch({engine_test::b2_crystal({3, 3, 3}, 3.1, 5)});
        engine_test::ForceOutputs out(batch.structure_count(), batch.atom_count());
        std::string report;
        std::ifstream status("/proc/self/status");
        std::size_t in_use = 0;
        for (std::string key; status >> key;) {
          if (key == "VmSize:" && status >> in_use) break;
          status.ignore(1 << 20, '\n');
        }
        const rlim_t room = in_use * 1024 + 256 * kMiB;
        const rlimit limit{room, room};
        setrlimit(RLIMIT_AS, &limit);
        for (int call = 0; call < 2; ++call) {
          const int result = qvl_find_force_batch(model, &batch.record(), &out.record());
          const std::string message = qvl_last_error_message();
          const std::size_t detail = message.find(": out of memory (cpu_device: cannot map a fiber stack");
          report += "status " + std::to_string(result) + (detail == std::string::npos ? ": " + message : "") + "; ";
        }
        bool untouched = true;
        for (const std::vector<double>* v : {&out.energies, &out.forces, &out.potentials, &out.virials, &out.atom_virials}) {
          untouched = untouched && std::all_of(v->begin(), v->end(), [](double x) { return x == -999.0; });
        }
        QvlModelInfo info{};
        report += std::string(untouched ? "nothing written" : "outputs written") + "; model info status " +
                  std::to_string(qvl_model_info(model, &info));
        qvl_free_model(model);
        return std::pair<int, std::string>{0, report};
      },
      60.0, 64 * kGiB);
  ASSERT_TRUE(outcome.finished) << outcome.message;
  EXPECT_EQ(outcome.message, "status 4; status 4; nothing written; model info status 0");
}

// The spin kernels' offsets past the int range: rows of a workspace of 23
// million atoms.
TEST(InputLimits, SpinKernelOffsetsAreFormedIn64Bits) {
  namespace sm = cuda_backend::spin_math;
  const std::size_t capacity = 23'500'000;
  EXPECT_EQ(sm::row_offset(98, capacity, 23'499'999), 98ull * 23'500'000ull + 23'499'999ull);
  EXPECT_GT(sm::row_offset(92, capacity, 0), static_cast<std::size_t>(2147483647));
  EXPECT_EQ(sm::atom_offset(23'499'999, 27 * 4), 23'499'999ull * 108ull);
}

}  // namespace
}  // namespace quorvel
