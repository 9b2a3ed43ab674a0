// Body reader and host parameter layout: value parsing, section lengths,
// network offsets, coefficient regrouping and the q-scaled network copy.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "model_test_support.h"
#include "support/scratch.h"

namespace quorvel::testing {
namespace {

using cuda_backend::HostModelParameters;
using cuda_backend::ParsedModelFile;
using E = ErrorKind;

// Two types, n_max 0 0, basis_size 1 1, one angular channel: d = 2, H = 1,
// 9 network values, 16 coefficients, 2 scale factors.
const std::string kTwoTypeHeader =
    "nep4 2 H O\ncutoff 5 4 10 10\nn_max 0 0\nbasis_size 1 1\nl_max 1\nANN 1 0\n";

// Copies count values starting at begin; the iterators are not checked, so begin + count must stay
// within v.
std::vector<float> slice(const std::vector<float>& v, std::size_t begin, std::size_t count) {
  return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(begin),
                            v.begin() + static_cast<std::ptrdiff_t>(begin + count));
}

// Builds expected values as positions shifted by offset, e.g. numbers({0, 4}, 9) gives {9, 13},
// the values a numbered model holds at section positions 0 and 4 when the section starts after 9
// values.
std::vector<float> numbers(std::initializer_list<int> values, float offset) {
  std::vector<float> out;
  for (int v : values) out.push_back(static_cast<float>(v) + offset);
  return out;
}

// ---------------------------------------------------------------- values

TEST(ModelBodyValues, OneValuePerLine) {
  // 11 values are needed: 9 network values, then 16 coefficients, then 2
  // scale factors would be 27; build the body by hand to vary line forms.
  std::string body;
  body += "0.5 0.7\n";         // only the first token counts
  body += "\n   \n";           // blank lines are skipped
  body += "\t-2.25\r\n";       // tabs and carriage returns are white space
  body += "3.4e38\n";          // the largest accepted magnitude (rounded to float)
  body += "1e-50\n";           // representable in double, 0 in single precision
  body += "0x1p-2\n";          // hexadecimal notation
  // Positions 5 to 26 hold their own index, so with the five values above the body has exactly 27
  // values, the 9 + 16 + 2 this header asks for.
  for (int i = 5; i < 27; ++i) body += std::to_string(i) + "\n";
  // This line comes after the 27th value, so it and the next line are never parsed, as the size
  // check below confirms.
  body += "123 trailing values after the last one are ignored\nnot even read\n";
  const ParsedModelFile parsed = read_model_text(kTwoTypeHeader + body);
  ASSERT_EQ(parsed.model_parameters.size(), 27u);
  EXPECT_EQ(parsed.model_parameters[0], 0.5f);
  // The second value is -2.25 because "0.5 0.7" gives only 0.5 and the blank lines give nothing.
  EXPECT_EQ(parsed.model_parameters[1], -2.25f);
  EXPECT_EQ(parsed.model_parameters[2], 3.4e38f);
  // 1e-50 is too small for single precision and becomes 0.
  EXPECT_EQ(parsed.model_parameters[3], 0.0f);
  // 0x1p-2 is 1 x 2^-2 = 0.25.
  EXPECT_EQ(parsed.model_parameters[4], 0.25f);
  // The last position comes from the loop, so it holds its own index.
  EXPECT_EQ(parsed.model_parameters[26], 26.0f);
  // A plain nep4 header reads no ZBL table, even though text follows the values.
  EXPECT_TRUE(parsed.flexible_zbl_parameters.empty());
}

TEST(ModelBodyValues, EveryFiniteDoubleNarrowsToTheNearestFloat) {
  // Values below the double range's subnormals and within it, below the
  // float range's subnormals and within them: each becomes the float
  // nearest to it, zero where that is zero.
  const std::vector<std::pair<std::string, float>> cases = {
      {"1e-400", 0.0f},  {"-1e-320", -0.0f},   {"4.9e-324", 0.0f},
      {"1e-40", 1e-40f}, {"-1.4e-45", -1.4e-45f}, {"1.1754943508222875e-38", 1.1754943508222875e-38f}};
  for (const auto& [token, expected] : cases) {
    SCOPED_TRACE(token);
    // Only the first token varies; numbered_body(26, 1) adds the 26 values still needed so that
    // the count is complete.
    const ParsedModelFile parsed = read_model_text(kTwoTypeHeader + token + "\n" + numbered_body(26, 1));
    const float value = parsed.model_parameters[0];
    EXPECT_EQ(value, expected);
    // EXPECT_EQ treats -0.0f and 0.0f as equal, so the sign of a value that rounds to zero is
    // checked on its own.
    EXPECT_EQ(std::signbit(value), std::signbit(expected));
  }
  // Checks directly that a float subnormal stays a positive value and is not flushed to zero.
  EXPECT_GT(read_model_text(kTwoTypeHeader + "1e-40\n" + numbered_body(26, 1)).model_parameters[0], 0.0f);
}

TEST(ModelBodyValues, AByteOrderMarkBeforeTheHeaderIsSkipped) {
  const std::string text = kTwoTypeHeader + numbered_body(27);
  const ParsedModelFile plain = read_model_text(text);
  // The mark is stripped before the header, so the symbols and values match the unmarked file.
  const ParsedModelFile marked = read_model_text("\xEF\xBB\xBF" + text);
  EXPECT_EQ(marked.protocol.element_symbols, plain.protocol.element_symbols);
  EXPECT_EQ(marked.model_parameters, plain.model_parameters);
  // Only at the start of the file: elsewhere the mark is part of a token.
  expect_error([&] { read_model_text(kTwoTypeHeader + "\xEF\xBB\xBF" "1\n" + numbered_body(26, 1)); },
               E::runtime, "model file line 7: invalid number '\\xef\\xbb\\xbf1'");
  // Only one mark is stripped: the second joins the variant token, which then names no known
  // variant and is refused as unsupported.
  expect_error([&] { read_model_text("\xEF\xBB\xBF\xEF\xBB\xBF" + text); }, E::unsupported,
               unknown_variant("'\\xef\\xbb\\xbfnep4'", "'\\xef\\xbb\\xbfnep4 2 H O'"));
}

TEST(ModelBodyValues, Errors) {
  // Builds a file whose first value is the given token followed by 26 valid values, so only that
  // token decides the outcome.
  const auto with_first = [](const std::string& value) {
    return kTwoTypeHeader + value + "\n" + numbered_body(26, 1);
  };
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {with_first("1e39"), E::runtime, "float token out of range"},
      {with_first("-3.5e38"), E::runtime, "float token out of range"},
      {with_first("inf"), E::runtime, "model file line 7: invalid number 'inf'"},
      {with_first("nan"), E::runtime, "model file line 7: invalid number 'nan'"},
      {with_first("1.0f"), E::runtime, "model file line 7: invalid number '1.0f'"},
      {with_first("abc"), E::runtime, "model file line 7: invalid number 'abc'"},
      {with_first("1e400"), E::runtime, "model file line 7: invalid number '1e400'"},
      // Blank lines count; the number is the file's own line.
      {kTwoTypeHeader + "1\n\n  \n2\n\t-1e999\n", E::runtime, "model file line 11: invalid number '-1e999'"},
      {kTwoTypeHeader + numbered_body(26), E::runtime, "unexpected end of model parameters"},
      {kTwoTypeHeader, E::runtime, "unexpected end of model parameters"},
      {kTwoTypeHeader + numbered_body(26) + "\n\n  \n", E::runtime, "unexpected end of model parameters"},
  };
  for (const Case& c : cases) {
    // The trace shows up to 40 characters after the header, so a failure names the values it was
    // given.
    SCOPED_TRACE(c.text.substr(kTwoTypeHeader.size(), 40));
    expect_error([&] { read_model_text(c.text); }, c.kind, c.message);
  }
}

TEST(ModelBodyValues, FlexibleZblTable) {
  const std::string header =
      "nep4_zbl 2 H O\nzbl 0 0\ncutoff 5 4 10 10\nn_max 0 0\nbasis_size 1 1\nl_max 1\nANN 1 0\n";
  // 27 model values, then 30 table values numbered 100 to 129, so the front and back show where
  // the table starts and ends.
  const std::string full = header + numbered_body(27) + numbered_body(30, 100);
  const ParsedModelFile parsed = read_model_text(full);
  EXPECT_TRUE(parsed.protocol.flexible_zbl);
  EXPECT_EQ(parsed.model_parameters.size(), 27u);
  ASSERT_EQ(parsed.flexible_zbl_parameters.size(), 30u);
  EXPECT_EQ(parsed.flexible_zbl_parameters.front(), 100.0f);
  EXPECT_EQ(parsed.flexible_zbl_parameters.back(), 129.0f);
  // Turning the parse into host parameters keeps the table unchanged.
  EXPECT_EQ(load_model_text(full).flexible_zbl_parameters, parsed.flexible_zbl_parameters);

  // One table value short is reported as its own error.
  expect_error([&] { read_model_text(header + numbered_body(27) + numbered_body(29, 100)); }, E::runtime,
               "unexpected end of flexible zbl parameters");
  // A short model section is reported before the reader reaches the table.
  expect_error([&] { read_model_text(header + numbered_body(26)); }, E::runtime,
               "unexpected end of model parameters");
  // A fixed-ZBL model has no table.
  EXPECT_TRUE(read_model_text(numbered_model("nep4_zbl 1 H\nzbl 1 2\ncutoff 5 4 10 10\nn_max 0 0\n"
                                             "basis_size 1 1\nl_max 1\nANN 1 0\n"))
                  .flexible_zbl_parameters.empty());
}

// ---------------------------------------------------------------- coefficient regrouping

TEST(ModelBodyLayout, TwoTypeCoefficientRegrouping) {
  // n_max 0 0 and basis_size 1 1 give one n and two k per type pair, so four type pairs hold 8
  // radial and 8 angular coefficients.
  const HostModelParameters host = load_model_text(numbered_model(kTwoTypeHeader));
  // The coefficient section starts after the 9 network values, so position q
  // of the section holds the value 9 + q.
  EXPECT_EQ(host.descriptor_coefficients, numbers({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 9));
  // The file varies type b fastest, then a, then k, while the regrouped order varies k fastest per
  // pair (a, b). For a = 0 and b = 0, k = 0 is file position 0 and k = 1 is position (1 x 2 + 0) x
  // 2 + 0 = 4, giving 0, 4; the pair (0, 1) then gives 1, 5.
  EXPECT_EQ(host.type_pair_major_coefficients,
            numbers({0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15}, 9));
  // Angular values only, with b fastest for each center type a and k. For a = 0: (k 0, b 0) is
  // position 8 + 0, (k 0, b 1) is 8 + 1, (k 1, b 0) is 8 + 4 = 12 and (k 1, b 1) is 13; a = 1 adds
  // 2 to each.
  EXPECT_EQ(host.center_type_major_angular_coefficients, numbers({8, 9, 12, 13, 10, 11, 14, 15}, 9));
  EXPECT_EQ(host.radial_coefficient_offset, 0u);
  EXPECT_EQ(host.radial_coefficient_count, 8u);
  EXPECT_EQ(host.angular_coefficient_offset, 8u);
  EXPECT_EQ(host.angular_coefficient_count, 8u);
  EXPECT_EQ(host.type_pair_major_count, 16u);
  // The two scale factors follow the 9 + 16 = 25 model values, so they hold 25 and 26.
  EXPECT_EQ(host.q_scaler, numbers({25, 26}, 0));
}

// Every coefficient lands where the kernels' index formulas look for it.
TEST(ModelBodyLayout, RegroupingMatchesTheIndexFormulas) {
  const std::string header = "nep4 3 H C O\ncutoff 5 4 10 10\nn_max 2 1\nbasis_size 3 2\nl_max 2\nANN 1 0\n";
  const HostModelParameters host = load_model_text(numbered_model(header));
  // nr and na are n_max + 1, kr and ka are basis_size + 1 from the header, and there are three
  // types; R = 9 x 3 x 4 = 108 radial coefficients come before the angular ones.
  const std::uint64_t T = 3, nr = 3, kr = 4, na = 2, ka = 3;
  const std::uint64_t R = T * T * nr * kr;
  // Coefficients follow the network section, so the value at each file position is shifted by the
  // network count.
  const float base = static_cast<float>(host.protocol.ann_parameter_count);
  ASSERT_EQ(host.type_pair_major_coefficients.size(), R + T * T * na * ka);
  for (std::uint64_t a = 0; a < T; ++a) {
    for (std::uint64_t b = 0; b < T; ++b) {
      for (std::uint64_t n = 0; n < nr; ++n) {
        for (std::uint64_t k = 0; k < kr; ++k) {
          // Type b varies fastest in the file, then a, then k, then n.
          const float file_position = static_cast<float>(((n * kr + k) * T + a) * T + b);
          EXPECT_EQ(host.type_pair_major_coefficients[((a * T + b) * nr + n) * kr + k], base + file_position);
        }
      }
      for (std::uint64_t n = 0; n < na; ++n) {
        for (std::uint64_t k = 0; k < ka; ++k) {
          const float file_position = static_cast<float>(R + ((n * ka + k) * T + a) * T + b);
          EXPECT_EQ(host.type_pair_major_coefficients[R + ((a * T + b) * na + n) * ka + k], base + file_position);
          // The center-type-major copy holds only angular values, so its index carries no R
          // offset.
          EXPECT_EQ(host.center_type_major_angular_coefficients[(a * na * ka + n * ka + k) * T + b],
                    base + file_position);
        }
      }
    }
  }
}

// With one type, a and b are always 0, so both index formulas reduce to the file order.
TEST(ModelBodyLayout, OneTypeKeepsFileOrder) {
  const std::string header = "nep4 1 Si\ncutoff 5 4 10 10\nn_max 3 2\nbasis_size 4 3\nl_max 4 2 0\nANN 3 0\n";
  const HostModelParameters host = load_model_text(numbered_model(header));
  const std::vector<float>& file = host.descriptor_coefficients;
  // 4 radial n x 5 k, plus 3 angular n x 4 k; the angular part starts at position 20.
  ASSERT_EQ(file.size(), 4u * 5 + 3u * 4);
  EXPECT_EQ(host.type_pair_major_coefficients, file);
  EXPECT_EQ(host.center_type_major_angular_coefficients, slice(file, 20, 12));
}

// ---------------------------------------------------------------- network blocks

TEST(ModelBodyLayout, VersionFiveTypeBiases) {
  // d = 3 (three radial descriptors), H = 2: blocks of 3 x 2 + 2 + 2 + 1 = 11.
  const std::string header = "nep5 2 H O\ncutoff 5 4 10 10\nn_max 2 0\nbasis_size 2 2\nl_max 0\nANN 2 0\n";
  // Per type, w0 takes 6, b0 2, w1 2 and the type bias 1, so two blocks take 22 and the output
  // bias sits at 22.
  const HostModelParameters host = load_model_text(numbered_model(header));
  EXPECT_EQ(host.protocol.ann_parameter_count, 23u);
  EXPECT_EQ(host.ann_type_major.size(), 23u);
  EXPECT_EQ(host.ann_output_bias_index, 22u);
  // Without charge outputs this index stays 0.
  EXPECT_EQ(host.sqrt_epsilon_inf_index, 0u);
  EXPECT_FALSE(host.has_charge);
  ASSERT_EQ(host.ann_type_blocks.size(), 2u);
  const std::vector<std::vector<std::uint64_t>> offsets = {{0, 6, 8, 10}, {11, 17, 19, 21}};
  for (std::size_t t = 0; t < 2; ++t) {
    const auto& b = host.ann_type_blocks[t];
    EXPECT_EQ((std::vector<std::uint64_t>{b.w0_offset, b.b0_offset, b.w1_offset, b.type_bias_offset}), offsets[t]);
    EXPECT_TRUE(b.has_type_bias);
    EXPECT_FALSE(b.has_charge_output);
    EXPECT_EQ(b.charge_w1_offset, 0u);
  }
  // The network copy keeps file order, so position i holds i.
  for (std::size_t i = 0; i < host.ann_type_major.size(); ++i) {
    EXPECT_EQ(host.ann_type_major[i], static_cast<float>(i));
  }
}

TEST(ModelBodyLayout, ChargeOffsets) {
  // One type, d = 2, H = 2.
  for (const std::string variant : {"nep4_charge1", "nep4_charge2", "nep4_charge3", "nep4_zbl_charge2"}) {
    SCOPED_TRACE(variant);
    // The ZBL variant also needs a zbl line in its header.
    const std::string zbl = variant.find("_zbl") != std::string::npos ? "zbl 1 2\n" : "";
    const std::string header =
        variant + " 1 H\n" + zbl + "cutoff 5 4 10 10\nn_max 1 0\nbasis_size 2 2\nl_max 0\nANN 2 0\n";
    // Per type, w0 takes 4, b0 2, w1 2 and the charge weights 2, so the block takes 10; the
    // epsilon value is at 10 and the output bias at 11, giving 12.
    const HostModelParameters host = load_model_text(numbered_model(header));
    EXPECT_TRUE(host.has_charge);
    EXPECT_EQ(host.protocol.ann_parameter_count, 12u);
    ASSERT_EQ(host.ann_type_blocks.size(), 1u);
    const auto& b = host.ann_type_blocks[0];
    EXPECT_EQ(b.w0_offset, 0u);
    EXPECT_EQ(b.b0_offset, 4u);
    EXPECT_EQ(b.w1_offset, 6u);
    EXPECT_EQ(b.charge_w1_offset, 8u);
    EXPECT_TRUE(b.has_charge_output);
    EXPECT_FALSE(b.has_type_bias);
    EXPECT_EQ(b.type_bias_offset, 0u);
    EXPECT_EQ(host.sqrt_epsilon_inf_index, 10u);
    EXPECT_EQ(host.ann_output_bias_index, 11u);
    // The value at the epsilon index is its own position, 10.
    EXPECT_EQ(host.ann_type_major[10], 10.0f);
  }
  // Two types: the per-type blocks grow by the charge weights.
  const HostModelParameters two = load_model_text(
      numbered_model("nep4_charge1 2 H O\ncutoff 5 4 10 10\nn_max 1 0\nbasis_size 2 2\nl_max 0\nANN 2 0\n"));
  // The second block starts after the first block's 10 values; its charge weights are at 10 + 8 =
  // 18, and the two shared values move to 20 and 21.
  EXPECT_EQ(two.ann_type_blocks[1].w0_offset, 10u);
  EXPECT_EQ(two.ann_type_blocks[1].charge_w1_offset, 18u);
  EXPECT_EQ(two.sqrt_epsilon_inf_index, 20u);
  EXPECT_EQ(two.ann_output_bias_index, 21u);
}

// ---------------------------------------------------------------- q-scaling

// A model whose scale factors are 2, 3, 5 (d = 3) and whose other values
// are their positions.
std::string scaled_model(const std::string& type_line, const std::string& scalers) {
  const std::string header = type_line + "\ncutoff 5 4 10 10\nn_max 2 0\nbasis_size 1 1\nl_max 0\nANN 2 0\n";
  // The header is parsed first to learn how many numbered values come before the three scale
  // factors.
  const cuda_backend::ModelProtocol p = read_header(header);
  return header + numbered_body(p.total_parameter_count) + scalers;
}

TEST(ModelBodyLayout, QScalingTouchesOnlyTheFirstLayer) {
  // The three variants cover the plain, type-bias and charge network layouts.
  for (const std::string type_line : {"nep4 2 H O", "nep5 2 H O", "nep4_charge2 2 H O"}) {
    SCOPED_TRACE(type_line);
    const HostModelParameters host = load_model_text(scaled_model(type_line, "2\n3\n5\n"));
    const std::uint64_t d = 3, h = 2;
    ASSERT_EQ(host.q_scaler, (std::vector<float>{2, 3, 5}));
    ASSERT_EQ(host.ann_type_major_qscaled.size(), host.ann_type_major.size());
    std::vector<bool> in_w0(host.ann_type_major.size(), false);
    for (const auto& block : host.ann_type_blocks) {
      for (std::uint64_t n = 0; n < h; ++n) {
        for (std::uint64_t j = 0; j < d; ++j) {
          // Row n of the first layer holds d weights; weight j multiplies descriptor j, so the
          // scaled copy must equal it times q_scaler[j].
          const std::uint64_t i = block.w0_offset + n * d + j;
          in_w0[i] = true;
          EXPECT_EQ(host.ann_type_major_qscaled[i], host.ann_type_major[i] * host.q_scaler[j]) << i;
        }
      }
    }
    // Every value outside w0 (biases, second layer, charge weights, shared values) is copied
    // without scaling.
    for (std::size_t i = 0; i < in_w0.size(); ++i) {
      if (!in_w0[i]) {
        EXPECT_EQ(host.ann_type_major_qscaled[i], host.ann_type_major[i]) << i;
      }
    }
    // The unscaled copy is the network section as written.
    for (std::size_t i = 0; i < host.ann_type_major.size(); ++i) {
      EXPECT_EQ(host.ann_type_major[i], static_cast<float>(i));
    }
  }
  // Unit scale factors leave the scaled copy equal to the plain one.
  const HostModelParameters unit = load_model_text(scaled_model("nep4 2 H O", "1\n1\n1\n"));
  EXPECT_EQ(unit.ann_type_major_qscaled, unit.ann_type_major);
}

// ---------------------------------------------------------------- host record

TEST(ModelBodyLayout, SpinModelKeepsSpinCoefficientsInFileOrder) {
  const std::string header =
      "nep4_spin 2 Fe Co\nspin_mode 1 3\nspin_compress 2\nspin_basis_size 3\nspin_baseline 0.5 -0.25\n"
      "cutoff 5 4 10 10\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 2 0\n";
  const HostModelParameters host = load_model_text(numbered_model(header));
  const auto& p = host.protocol;
  EXPECT_EQ(p.spin_descriptor_dim, 16);
  // Two radial descriptors (n_max 1), two angular n times l_max 2, and the 16 spin descriptors.
  EXPECT_EQ(p.descriptor_dim, 2 + 2 * 2 + 16);
  EXPECT_EQ(host.spin_coefficient_count, 4u * 4 * 2);
  EXPECT_EQ(host.type_pair_major_count, p.structural_coefficient_count);
  EXPECT_EQ(host.descriptor_coefficients.size(), p.structural_coefficient_count + 32);
  // Spin coefficients follow the network and structural sections in the file, so the first holds
  // this position.
  const float first_spin = static_cast<float>(p.ann_parameter_count + p.structural_coefficient_count);
  EXPECT_EQ(host.descriptor_coefficients[p.structural_coefficient_count], first_spin);
  EXPECT_EQ(host.descriptor_coefficients.back(), first_spin + 31);
  EXPECT_EQ(host.spin_baseline, (std::vector<double>{0.5, -0.25}));
  EXPECT_EQ(host.q_scaler.size(), static_cast<std::size_t>(p.descriptor_dim));
  // Atomic numbers come from the element symbols: Fe is 26 and Co is 27.
  EXPECT_EQ(host.atomic_numbers, (std::vector<std::int32_t>{26, 27}));
}

TEST(ModelBodyLayout, ConsistencyChecks) {
  ParsedModelFile parsed = read_model_text(numbered_model(kTwoTypeHeader));
  // One value too few or too many against the header total is refused.
  ParsedModelFile short_file = parsed;
  short_file.model_parameters.pop_back();
  expect_error([&] { cuda_backend::build_host_model_parameters(short_file); }, E::runtime,
               "model parameter count mismatch");
  ParsedModelFile long_file = parsed;
  long_file.model_parameters.push_back(1.0f);
  expect_error([&] { cuda_backend::build_host_model_parameters(long_file); }, E::runtime,
               "model parameter count mismatch");

  ParsedModelFile negative = parsed;
  negative.protocol.hidden_neurons = -1;
  expect_error([&] { cuda_backend::build_host_model_parameters(negative); }, E::runtime,
               "hidden_neurons must be non-negative");

  // A protocol whose section sizes disagree with its total.
  ParsedModelFile inconsistent = parsed;
  inconsistent.protocol.ann_parameter_count -= 1;
  inconsistent.protocol.total_parameter_count -= 1;
  inconsistent.protocol.descriptor_parameter_count += 1;
  inconsistent.model_parameters.pop_back();
  expect_error([&] { cuda_backend::build_host_model_parameters(inconsistent); }, E::runtime,
               "model parameter layout did not consume all model parameters");

  std::vector<float> out;
  // Offset 2 with count 2 needs positions 2 and 3, past the three values.
  expect_error([&] { cuda_backend::append_parameter_section(out, {1, 2, 3}, 2, 2); }, E::runtime,
               "parameter section exceeds raw parameter buffer");
  // An offset beyond the end is refused even for a zero count.
  expect_error([&] { cuda_backend::append_parameter_section(out, {1, 2, 3}, 4, 0); }, E::runtime,
               "parameter section exceeds raw parameter buffer");
  // Offset 1, count 2 appends positions 1 and 2, the values 2 and 3.
  cuda_backend::append_parameter_section(out, {1, 2, 3}, 1, 2);
  EXPECT_EQ(out, (std::vector<float>{2, 3}));
  expect_error([] { cuda_backend::require_non_negative(-1, "n_max_angular"); }, E::runtime,
               "n_max_angular must be non-negative");
  // A non-negative value comes back unchanged as an unsigned count.
  EXPECT_EQ(cuda_backend::require_non_negative(7, "num_types"), 7u);
}

// ---------------------------------------------------------------- files

class ModelBodyFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = quorvel::testing::scratch_path("model_body_" + name + ".txt");
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before any test reads it.
    std::ofstream(path, std::ios::binary) << text;
    // The path is recorded so that TearDown removes it after the test.
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& p : paths_) std::remove(p.c_str());
  }
  std::vector<std::string> paths_;
};

TEST_F(ModelBodyFile, LoadFromPath) {
  const std::string path = write("valid", numbered_model(kTwoTypeHeader));
  const HostModelParameters host = cuda_backend::load_host_model_parameters(path);
  // The total counts 9 network and 16 coefficient values; the two scale factors make the file's
  // 27.
  EXPECT_EQ(host.protocol.total_parameter_count, 25u);
  EXPECT_EQ(cuda_backend::parse_model_file(path).model_parameters.size(), 27u);

  // The path and the system's reason.
  const std::string missing = "/nonexistent/quorvel/nep.txt";
  const std::string directory = quorvel::testing::scratch_folder().string();
  expect_error([&] { cuda_backend::parse_model_file(missing); }, E::runtime,
               "failed to open model file '" + missing + "': No such file or directory");
  expect_error([&] { cuda_backend::load_host_model_parameters(missing); }, E::runtime,
               "failed to open model file '" + missing + "': No such file or directory");
  expect_error([&] { cuda_backend::load_host_model_parameters(directory); }, E::runtime,
               "failed to open model file '" + directory + "': Is a directory");
  expect_error([&] { cuda_backend::parse_model_protocol(directory); }, E::runtime,
               "failed to open model file '" + directory + "': Is a directory");
  // /dev/null can be opened but is not a regular file, so it is refused.
  expect_error([] { cuda_backend::parse_model_protocol("/dev/null"); }, E::runtime,
               "failed to open model file '/dev/null': not a regular file");
  // A path cut at a NUL would name another file: refused, never opened.
  expect_error([&] { cuda_backend::parse_model_file(path + std::string(1, '\0') + ".missing"); }, E::runtime,
               "failed to open model file '" + path + "\\x00.missing': the path contains a NUL character");
}

TEST_F(ModelBodyFile, RefusalsKeepTheirType) {
  const std::string nep3 = write("nep3", "nep3 1 H\ncutoff 5 4 10 10\nn_max 0 0\nbasis_size 1 1\nl_max 1\nANN 1 0\n");
  // All three entry points refuse the variant as unsupported, with the file path in the message.
  const std::string refusal = unknown_variant("'nep3'", "'nep3 1 H'", "'" + nep3 + "'");
  expect_error([&] { cuda_backend::load_host_model_parameters(nep3); }, E::unsupported, refusal);
  expect_error([&] { cuda_backend::parse_model_file(nep3); }, E::unsupported, refusal);
  expect_error([&] { cuda_backend::parse_model_protocol(nep3); }, E::unsupported, refusal);
  // A nonzero second number on the ANN line asks for a second hidden layer, which is refused.
  const std::string two_layers =
      write("ann2", "nep4 1 H\ncutoff 5 4 10 10\nn_max 0 0\nbasis_size 1 1\nl_max 1\nANN 1 5\n");
  expect_error([&] { cuda_backend::load_host_model_parameters(two_layers); }, E::unsupported,
               "CUDA backend does not support two-hidden-layer ANN models");
}

// A header that asks for millions of values but ends after a few lines
// fails at once, reading only what is there.
TEST_F(ModelBodyFile, LargeHeaderCountsWithShortBody) {
  std::string type = "nep4 118";
  for (int z = 1; z <= 118; ++z) type += " U";
  // Wide cutoffs, large n_max and basis sizes and 120 neurons for 118 types push the total past
  // five million.
  const std::string header = type + "\ncutoff 10 10 1000 1000\nn_max 12 8\nbasis_size 16 12\nl_max 8 1 1\nANN 120 0\n";
  const auto p = read_header(header);
  EXPECT_GT(p.total_parameter_count, 5000000u);
  expect_error([&] { cuda_backend::load_host_model_parameters(write("large", header + "1\n2\n3\n")); }, E::runtime,
               "unexpected end of model parameters");
}

}  // namespace
}  // namespace quorvel::testing
