// The model writer (tools/model_writer) against the reader: every variant it
// writes loads, fills its file exactly, is deterministic and has tame weights.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model_test_support.h"
#include "model_writer.h"

namespace quorvel::testing {
namespace {

using cuda_backend::HostModelParameters;

// Appended to most writer arguments. EveryVariantLoads expects this shape back as n_max_radial 2,
// basis_size_angular 4, hidden_neurons 5, three body channels and a radial neighbour capacity of
// 75.
const std::string kSmall = " --n-max 2 2 --basis-size 4 4 --l-max 2 1 --neurons 5 --cutoff 5 4 --max-neighbors 60 20";

// The expected protocol of one writer run. version, charge_mode, zbl, flexible and spin are
// compared field by field with the loaded protocol; spin is compared as spin_mode 1 or 0. types
// must equal element_symbols in the same order as given to --types.
struct WriterCase {
  std::string name;
  std::string arguments;
  int version, charge_mode;
  bool zbl, flexible, spin;
  std::vector<std::string> types;
};

// One case per variant the writer produces. Both spin header forms appear, and one case uses a
// spin subset. The only case with flexible set is the one passing --flexible-zbl, and it passes no
// --zbl radii.
const std::vector<WriterCase> kCases = {
    {"nep4", "--variant nep4 --types Cu Mo", 4, 0, false, false, false, {"Cu", "Mo"}},
    {"nep4_zbl", "--variant nep4_zbl --types Cu O --zbl 1.1 2.2", 4, 0, true, false, false, {"Cu", "O"}},
    {"nep4_zbl_flexible", "--variant nep4_zbl --flexible-zbl --types Cu O", 4, 0, true, true, false, {"Cu", "O"}},
    {"nep4_spin_counted",
     "--variant nep4_spin --spin-form counted --types Fe Co --spin-compress 4 --spin-basis-size 7 --spin-l-max 4 "
     "--spin-chiral 1",
     4, 0, false, false, true, {"Fe", "Co"}},
    {"nep4_spin_uncounted", "--variant nep4_spin --spin-form uncounted --types Fe --spin-l-max 1", 4, 0, false, false,
     true, {"Fe"}},
    {"nep4_spin1_cutoff",
     "--variant nep4_spin1 --types Fe Ni --spin-cutoff 6 --spin-types Fe --spin-env-types Fe Ni --no-spin-baseline", 4,
     0, false, false, true, {"Fe", "Ni"}},
    {"nep4_charge1", "--variant nep4_charge1 --types Na Cl", 4, 1, false, false, false, {"Na", "Cl"}},
    {"nep4_charge2", "--variant nep4_charge2 --types Na Cl", 4, 2, false, false, false, {"Na", "Cl"}},
    {"nep4_charge3", "--variant nep4_charge3 --types Na", 4, 3, false, false, false, {"Na"}},
    {"nep4_zbl_charge1", "--variant nep4_zbl_charge1 --types Zr O", 4, 1, true, false, false, {"Zr", "O"}},
    {"nep4_zbl_charge2", "--variant nep4_zbl_charge2 --types Zr O", 4, 2, true, false, false, {"Zr", "O"}},
    {"nep4_zbl_charge3", "--variant nep4_zbl_charge3 --types Zr O", 4, 3, true, false, false, {"Zr", "O"}},
    {"nep5", "--variant nep5 --types H C O", 5, 0, false, false, false, {"H", "C", "O"}},
    {"nep5_zbl", "--variant nep5_zbl --types Ti Mo", 5, 0, true, false, false, {"Ti", "Mo"}},
};

// The file is read in binary so DeterministicForASeed compares exact bytes. If the file cannot be
// opened, the result is an empty string; the EXPECT_FALSE(a.empty()) check there catches that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Counts lines holding at least one whitespace-separated token, so blank and whitespace-only lines
// drop out. For example, "1\n\n 2 \n" gives 2. A line with several values still counts once.
std::size_t non_blank_lines(const std::string& text) {
  std::istringstream in(text);
  std::string line, token;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    if (words >> token) ++count;
  }
  return count;
}

TEST(ModelWriter, EveryVariantLoads) {
  for (const WriterCase& c : kCases) {
    SCOPED_TRACE(c.name + ": " + c.arguments);
    // Each case writes under its own name, so the loop's files do not overwrite one another. The
    // seed is fixed at 11.
    const std::string path = write_nep_model("writer_" + c.name, c.arguments + kSmall + " --seed 11");
    const HostModelParameters host = cuda_backend::load_host_model_parameters(path);
    const auto& p = host.protocol;
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.charge_mode, c.charge_mode);
    EXPECT_EQ(p.has_zbl, c.zbl);
    EXPECT_EQ(p.flexible_zbl, c.flexible);
    EXPECT_EQ(p.spin_mode, c.spin ? 1 : 0);
    EXPECT_EQ(p.element_symbols, c.types);
    EXPECT_EQ(p.n_max_radial, 2);
    EXPECT_EQ(p.basis_size_angular, 4);
    EXPECT_EQ(p.hidden_neurons, 5);
    EXPECT_EQ(p.body_channels.channel_count(), 3);
    EXPECT_EQ(p.radial_neighbor_capacity, 75);
    // A flexible ZBL model carries 10 values per unordered type pair. Two types give 2 × 3 / 2 ×
    // 10 = 30 values; every other case expects none.
    EXPECT_EQ(host.flexible_zbl_parameters.size(),
              c.flexible ? c.types.size() * (c.types.size() + 1) / 2 * 10 : std::size_t{0});

    // Header lines plus exactly the values the header asks for.
    const std::size_t body_lines = [&] {
      // The header is re-read only to move the stream to the first body line. The rest of the file
      // is then counted, so an equal count means no value is missing or extra, given one value per
      // line.
      std::istringstream in(read_file(path));
      cuda_backend::read_model_protocol(in);
      std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return non_blank_lines(rest);
    }();
    EXPECT_EQ(body_lines,
              p.total_parameter_count + p.q_scaler_count + host.flexible_zbl_parameters.size());
  }
}

TEST(ModelWriter, SpinSettingsReachTheProtocol) {
  const HostModelParameters chiral = cuda_backend::load_host_model_parameters(write_nep_model(
      "writer_spin_shape", "--variant nep4_spin --types Fe Co --spin-compress 4 --spin-basis-size 7 --spin-l-max 4 "
                           "--spin-chiral 1" + kSmall));
  // The coefficient count is written as 4 × 8 × 4 = 128, set against --spin-compress 4,
  // --spin-basis-size 7 and --spin-l-max 4.
  EXPECT_EQ(chiral.protocol.spin_descriptor_dim, 68);
  EXPECT_EQ(chiral.protocol.spin_coefficient_count, 4u * 8 * 4);
  // Without --no-spin-baseline there is one baseline entry for each of the two types.
  EXPECT_EQ(chiral.spin_baseline.size(), 2u);

  const HostModelParameters subset = cuda_backend::load_host_model_parameters(write_nep_model(
      "writer_spin_subset", "--variant nep4_spin1 --types Fe Ni --spin-cutoff 6 --spin-types Fe "
                            "--spin-env-types Fe Ni --no-spin-baseline" + kSmall));
  // The spin type lists are per-type flags in the order of --types Fe Ni. --spin-types Fe gives
  // {1, 0}, and both types as environment give {1, 1}. --no-spin-baseline leaves zeros, and
  // --spin-cutoff 6 shows up as cutoff_radial 6.0.
  EXPECT_EQ(subset.protocol.spin_dof_types, (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(subset.protocol.spin_env_types, (std::vector<std::int32_t>{1, 1}));
  EXPECT_EQ(subset.protocol.spin_baseline, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(subset.protocol.cutoff_radial, 6.0);
}

TEST(ModelWriter, BothSpinHeaderFormsDescribeTheSameModel) {
  // Only --spin-form differs between the two runs, seed included. Equal weights and coefficients
  // therefore show the form changes the header text alone.
  const std::string args = "--variant nep4_spin --types Fe Co --spin-chiral 1 --spin-cutoff 4.5 --seed 5" + kSmall;
  const HostModelParameters counted =
      cuda_backend::load_host_model_parameters(write_nep_model("writer_counted", args + " --spin-form counted"));
  const HostModelParameters uncounted =
      cuda_backend::load_host_model_parameters(write_nep_model("writer_uncounted", args + " --spin-form uncounted"));
  EXPECT_EQ(counted.protocol.spin_descriptor_dim, uncounted.protocol.spin_descriptor_dim);
  EXPECT_EQ(counted.protocol.spin_cutoff, uncounted.protocol.spin_cutoff);
  EXPECT_EQ(counted.spin_baseline, uncounted.spin_baseline);
  EXPECT_EQ(counted.ann_type_major, uncounted.ann_type_major);
  EXPECT_EQ(counted.descriptor_coefficients, uncounted.descriptor_coefficients);
}

// The same seed must give byte-identical files, and another seed a different file.
TEST(ModelWriter, DeterministicForASeed) {
  const std::string args = "--variant nep5_zbl --types Ti Mo" + kSmall;
  const std::string a = read_file(write_nep_model("writer_seed_a", args + " --seed 3"));
  const std::string b = read_file(write_nep_model("writer_seed_b", args + " --seed 3"));
  const std::string c = read_file(write_nep_model("writer_seed_c", args + " --seed 4"));
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// Weights small enough that hidden inputs and energies stay of order one.
TEST(ModelWriter, WeightsAreTame) {
  // kSmall is not used here, so the writer's default shape applies apart from 20 neurons and l-max
  // 4 2 1. nep4_charge2 is chosen so the model has a sqrt_epsilon_inf entry.
  const HostModelParameters host = cuda_backend::load_host_model_parameters(
      write_nep_model("writer_tame", "--variant nep4_charge2 --types Na Cl --seed 9 --neurons 20 --l-max 4 2 1"));
  const auto& p = host.protocol;
  const std::uint64_t d = static_cast<std::uint64_t>(p.descriptor_dim);
  const std::uint64_t h = static_cast<std::uint64_t>(p.hidden_neurons);
  for (const auto& block : host.ann_type_blocks) {
    double output_weight_sum = 0.0;
    for (std::uint64_t i = 0; i < d * h; ++i) {
      // The w0 block is the d × h values starting at w0_offset. The 1e-6 allows for float rounding
      // at the 2 / sqrt(d) bound.
      EXPECT_LE(std::fabs(host.ann_type_major[block.w0_offset + i]), 2.0 / std::sqrt(double(d)) + 1e-6);
    }
    for (std::uint64_t i = 0; i < h; ++i) {
      // b0 and w1 each hold h values from their own offsets. The sum of |w1| bounds the output
      // layer's contribution when hidden outputs stay within one.
      EXPECT_LE(std::fabs(host.ann_type_major[block.b0_offset + i]), 0.5f);
      output_weight_sum += std::fabs(host.ann_type_major[block.w1_offset + i]);
    }
    // |E_i| <= sum |w1| + biases: a few eV at most.
    EXPECT_LT(output_weight_sum, 5.0);
  }
  // Every descriptor scale must lie in (0, 0.6].
  for (float q : host.q_scaler) {
    EXPECT_GT(q, 0.0f);
    EXPECT_LE(q, 0.6f);
  }
  for (float c : host.descriptor_coefficients) EXPECT_LE(std::fabs(c), 0.5f);
  // sqrt_epsilon_inf is stored inside ann_type_major at its own index rather than in a separate
  // field.
  const float sqrt_epsilon_inf = host.ann_type_major[host.sqrt_epsilon_inf_index];
  EXPECT_GE(sqrt_epsilon_inf, 1.0f);
  EXPECT_LE(sqrt_epsilon_inf, 2.0f);
}

}  // namespace
}  // namespace quorvel::testing
