// Published, trained NEP models: the current-generation ones load with the
// sizes their headers imply and exactly fill their files; the older ones are
// refused.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "model_test_support.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using cuda_backend::HostModelParameters;

// Root that every model path is resolved against. The fixture skips all tests when its models
// folder is absent.
const fs::path kShared = QUORVEL_SHARED_DIR;

// Expected header values and array sizes for one published model, compared field by field with
// what the loader reports.
struct RealModel {
  std::string path;  // relative to the shared folder
  std::string variant;
  std::vector<std::string> symbols;
  std::vector<std::int32_t> atomic_numbers;
  // Models without ZBL carry 0 for both ZBL cutoffs. cutoff_max is expected to be the largest of
  // the radial, angular and ZBL outer cutoffs.
  double cutoff_radial, cutoff_angular, zbl_inner, zbl_outer;
  int radial_capacity, angular_capacity;
  int hidden;
  int descriptor_dim;
  // Lengths the loader's network array and regrouped descriptor array must have, as well as the
  // header's counts.
  std::uint64_t ann_parameter_count, structural_coefficient_count;
};

// Variant nep4_zbl marks the models whose header has one more line, seven instead of six, in the
// body-count check below.
const std::vector<RealModel> kLoadable = {
    {"models/CuMo/nep.txt", "nep4", {"Cu", "Mo"}, {29, 42}, 5, 5, 0, 0, 108, 108, 2, 11, 53, 180},
    {"models/CuO-zbl/nep.txt", "nep4_zbl", {"Cu", "O"}, {29, 8}, 6, 5, 1, 2, 109, 70, 50, 30, 3201, 360},
    {"models/TiMo-zbl/nep.txt", "nep4_zbl", {"Ti", "Mo"}, {22, 42}, 8, 4, 1.25, 2.5, 260, 37, 70, 54, 7841, 936},
    {"models/SiC/nep.txt", "nep4", {"C", "Si"}, {6, 14}, 6, 4, 0, 0, 213, 62, 50, 42, 4401, 616},
    {"models/ScF3/nep.txt", "nep4", {"F", "Sc"}, {9, 21}, 8, 5, 0, 0, 177, 50, 50, 54, 5601, 648},
    {"refdata/MoSiN-train/nep.txt", "nep4", {"Mo", "Si", "N"}, {42, 14, 7}, 6, 4, 0, 0, 128, 42, 30, 30, 2881, 1170},
};

// Reads in binary mode so carriage returns survive into the text. A file that cannot be opened
// yields an empty string rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// First tokens of the non-blank lines, read independently of the reader.
std::vector<std::string> first_tokens(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string token;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    // Empty or all-whitespace lines give no token and are dropped, so the result has one entry per
    // value line.
    if (words >> token) out.push_back(token);
  }
  return out;
}

class RealModels : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing shared folder skips the test, but a missing single model below is still a failure.
    if (!fs::is_directory(kShared / "models")) GTEST_SKIP() << "no shared models at " << kShared;
  }
};

TEST_F(RealModels, CurrentGenerationModelsLoad) {
  for (const RealModel& m : kLoadable) {
    SCOPED_TRACE(m.path);
    const fs::path path = kShared / m.path;
    if (!fs::exists(path)) {
      ADD_FAILURE() << "missing " << path;
      // Continuing after ADD_FAILURE lets the remaining models still be checked.
      continue;
    }
    const HostModelParameters host = cuda_backend::load_host_model_parameters(path.string());
    const auto& p = host.protocol;
    EXPECT_EQ(p.version, 4);
    EXPECT_EQ(p.has_zbl, m.variant == "nep4_zbl");
    EXPECT_FALSE(p.flexible_zbl);
    EXPECT_EQ(p.element_symbols, m.symbols);
    EXPECT_EQ(host.atomic_numbers, m.atomic_numbers);
    EXPECT_EQ(p.cutoff_radial, m.cutoff_radial);
    EXPECT_EQ(p.cutoff_angular, m.cutoff_angular);
    EXPECT_EQ(p.zbl_inner_cutoff, m.zbl_inner);
    EXPECT_EQ(p.zbl_outer_cutoff, m.zbl_outer);
    EXPECT_EQ(p.cutoff_max, std::max({m.cutoff_radial, m.cutoff_angular, m.zbl_outer}));
    EXPECT_EQ(p.radial_neighbor_capacity, m.radial_capacity);
    EXPECT_EQ(p.angular_neighbor_capacity, m.angular_capacity);
    EXPECT_EQ(p.hidden_neurons, m.hidden);
    EXPECT_EQ(p.descriptor_dim, m.descriptor_dim);
    EXPECT_EQ(p.ann_parameter_count, m.ann_parameter_count);
    EXPECT_EQ(p.structural_coefficient_count, m.structural_coefficient_count);
    // The host arrays must be exactly as long as the header counts, not merely large enough.
    EXPECT_EQ(host.ann_type_major.size(), m.ann_parameter_count);
    EXPECT_EQ(host.type_pair_major_coefficients.size(), m.structural_coefficient_count);
    EXPECT_EQ(host.q_scaler.size(), static_cast<std::size_t>(m.descriptor_dim));

    // The header's sizes account for every line of the body: the last value
    // of the file is the last scale factor.
    const std::vector<std::string> tokens = first_tokens(read_file(path));
    // Every line after the header holds one value, so the header is skipped by line count alone.
    const std::size_t header_lines = p.has_zbl ? 7 : 6;
    ASSERT_GT(tokens.size(), header_lines);
    // Every body line must be consumed: network and coefficient values plus one scale factor per
    // descriptor component.
    EXPECT_EQ(tokens.size() - header_lines, p.total_parameter_count + p.q_scaler_count);
    // The first body value must be the first network parameter and the last token the last scale
    // factor, so the loader neither skips nor shifts values. Both sides are rounded to float, as
    // the loader stores them.
    EXPECT_EQ(host.ann_type_major.front(), static_cast<float>(std::stod(tokens[header_lines])));
    EXPECT_EQ(host.q_scaler.back(), static_cast<float>(std::stod(tokens.back())));
    // Each scale factor must be finite and strictly positive.
    for (float q : host.q_scaler) EXPECT_TRUE(std::isfinite(q) && q > 0.0f) << q;
  }
}

TEST_F(RealModels, CarriageReturnFileReadsLikeLineFeeds) {
  const fs::path path = kShared / "models/CuO-zbl/nep.txt";
  const std::string crlf = read_file(path);
  // Guards the premise: this model must really contain CRLF endings, or the comparison below would
  // prove nothing.
  ASSERT_NE(crlf.find("\r\n"), std::string::npos);
  std::string lf;
  // Dropping every '\r' gives the same text with plain line feeds.
  for (char c : crlf) {
    if (c != '\r') lf += c;
  }
  const HostModelParameters a = load_model_text(crlf);
  const HostModelParameters b = load_model_text(lf);
  // Equality is exact, so a stray '\r' left on a token would show up as a changed value.
  EXPECT_EQ(a.ann_type_major, b.ann_type_major);
  EXPECT_EQ(a.type_pair_major_coefficients, b.type_pair_major_coefficients);
  EXPECT_EQ(a.q_scaler, b.q_scaler);
  EXPECT_EQ(a.protocol.zbl_outer_cutoff, b.protocol.zbl_outer_cutoff);
}

TEST_F(RealModels, OlderGenerationModelsAreRefused) {
  // Each entry pairs a model path with the quoted first line its refusal must echo.
  const std::pair<const char*, const char*> older[] = {{"models/COF-BOCH/nep.txt", "'nep3 4 B O C H'"},
                                                        {"models/AlN-C/nep.txt", "'nep3 3 Al N C'"}};
  for (const auto& [name, first_line] : older) {
    SCOPED_TRACE(name);
    const std::string path = (kShared / name).string();
    const std::string refusal = unknown_variant("'nep3'", first_line, "'" + path + "'");
    expect_error([&] { cuda_backend::load_host_model_parameters(path); }, ErrorKind::unsupported, refusal);
    // The header-only parse refuses with the same message, so the version check happens while
    // reading the header, before any body value.
    expect_error([&] { cuda_backend::parse_model_protocol(path); }, ErrorKind::unsupported, refusal);
  }
  // Renamed to the current generation, the older cutoff line without
  // neighbour counts is still refused.
  std::string aln = read_file(kShared / "models/AlN-C/nep.txt");
  // The file begins with "nep3", so overwriting the first four characters changes only the version
  // word.
  aln.replace(0, 4, "nep4");
  expect_error([&] { load_model_text(aln); }, ErrorKind::runtime, "invalid cutoff line");
}

// The layout the kernels read, checked on a real two-type model against the
// file order: radial (t1, t2, n, k) at ((n (kr) + k) T + t1) T + t2.
TEST_F(RealModels, RegroupedCoefficientsOfATrainedModel) {
  const HostModelParameters host = cuda_backend::load_host_model_parameters((kShared / "models/CuMo/nep.txt").string());
  // Sizes of the CuMo model: R = 2*2*3*9 = 108 radial coefficients plus 2*2*2*9 = 72 angular ones,
  // which gives the 180 in its table entry.
  const std::uint64_t T = 2, nr = 3, kr = 9, na = 2, ka = 9;
  const std::uint64_t R = T * T * nr * kr;
  const auto& file = host.descriptor_coefficients;
  for (std::uint64_t pair = 0; pair < T * T; ++pair) {
    for (std::uint64_t n = 0; n < nr; ++n) {
      for (std::uint64_t k = 0; k < kr; ++k) {
        // The file varies the type pair fastest, while the regrouped array keeps each pair's block
        // contiguous. Example: pair 1, n 0, k 2 sits at regrouped index (1*3+0)*9+2 = 29 and at
        // file index (0*9+2)*4+1 = 9.
        EXPECT_EQ(host.type_pair_major_coefficients[(pair * nr + n) * kr + k], file[(n * kr + k) * T * T + pair]);
      }
    }
    for (std::uint64_t n = 0; n < na; ++n) {
      for (std::uint64_t k = 0; k < ka; ++k) {
        EXPECT_EQ(host.type_pair_major_coefficients[R + (pair * na + n) * ka + k],
                  file[R + (n * ka + k) * T * T + pair]);
        // Third layout: grouped by centre type pair / T, with the neighbour type pair % T fastest.
        // Example: pair 3, n 1, k 0 goes to ((1*2*9 + 9 + 0)*2) + 1 = 55.
        EXPECT_EQ(host.center_type_major_angular_coefficients[((pair / T) * na * ka + n * ka + k) * T + pair % T],
                  file[R + (n * ka + k) * T * T + pair]);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
