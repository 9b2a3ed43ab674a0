// The reference's own model-file reader: header fields, parameter layout,
// line ends and the variants it refuses.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/nep_reference.h"
#include "support/synthetic_model.h"

namespace quorvel::testing {
namespace {

// nep5, two types, n_max 0 0, basis 1 1, l_max 0: D = 1, H = 2. Every body
// value is its own position + 1, so each accessor shows which position it reads.
std::string numbered_nep5_model() {
  // The header declares two types with ZBL 1.5-2.5 and cutoffs 5 and 4. It is followed by 15
  // network, 16 coefficient and 1 scaler values, numbered 1 to 32.
  std::string text = "nep5_zbl 2 Mo N\nzbl 1.5 2.5\ncutoff 5 4 10 10\nn_max 0 0\nbasis_size 1 1\nl_max 0\nANN 2 0\n";
  // Per type: 2 hidden neurons with D + 1 inputs each (weights and bias), plus 2 output weights,
  // plus a type bias, giving (1 + 2) * 2 + 1 = 7. Two types give 14, plus 1 global bias, for 15.
  const int ann = 2 * ((1 + 2) * 2 + 1) + 1;  // 15
  // Four type pairs, each with 2 radial and 2 angular coefficients (basis size 1 gives k = 0 and
  // 1).
  const int coefficients = 4 * (2 + 2);       // 16
  const int scalers = 1;
  for (int v = 1; v <= ann + coefficients + scalers; ++v) text += std::to_string(v) + "\n";
  return text;
}

TEST(ReferenceModelFile, ReadsHeaderFields) {
  const ReferenceModel model = read_reference_model(write_temporary_file("numbered.txt", numbered_nep5_model()));
  EXPECT_EQ(model.variant, "nep5_zbl");
  EXPECT_EQ(model.version, 5);
  EXPECT_EQ(model.num_types, 2);
  EXPECT_EQ(model.element_symbols, (std::vector<std::string>{"Mo", "N"}));
  // The atomic numbers come from the element symbols, not from the file body.
  EXPECT_EQ(model.atomic_numbers, (std::vector<int>{42, 7}));
  EXPECT_TRUE(model.has_zbl);
  EXPECT_DOUBLE_EQ(model.zbl_inner_cutoff, 1.5);
  EXPECT_DOUBLE_EQ(model.zbl_outer_cutoff, 2.5);
  EXPECT_DOUBLE_EQ(model.cutoff_radial, 5.0);
  EXPECT_DOUBLE_EQ(model.cutoff_angular, 4.0);
  // cutoff_max is the larger of the radial 5 and angular 4.
  EXPECT_DOUBLE_EQ(model.cutoff_max(), 5.0);
  // l_max 0 gives no angular channels, and n_max 0 leaves one radial descriptor, so D = 1.
  EXPECT_EQ(model.channel_count(), 0);
  EXPECT_EQ(model.descriptor_dim(), 1);
  EXPECT_EQ(model.ann.size(), 15u);
  EXPECT_EQ(model.coefficients.size(), 16u);
  EXPECT_EQ(model.q_scaler.size(), 1u);
}

TEST(ReferenceModelFile, ParameterAccessorsFollowTheFileLayout) {
  const ReferenceModel model = read_reference_model(write_temporary_file("numbered.txt", numbered_nep5_model()));
  // Type blocks of 7: w0 (2), b0 (2), w1 (2), type bias; then the global bias.
  EXPECT_EQ(model.w0(0, 0, 0), 1);
  EXPECT_EQ(model.w0(0, 1, 0), 2);
  EXPECT_EQ(model.b0(0, 1), 4);
  EXPECT_EQ(model.w1(0, 0), 5);
  EXPECT_EQ(model.type_bias(0), 7);
  // Type 1's block starts after position 7, so w0(1, 1, 0) is position 7 + 2 = 9.
  EXPECT_EQ(model.w0(1, 1, 0), 9);
  EXPECT_EQ(model.b0(1, 0), 10);
  EXPECT_EQ(model.w1(1, 1), 13);
  EXPECT_EQ(model.type_bias(1), 14);
  EXPECT_EQ(model.global_bias(), 15);
  // Coefficients: neighbour type fastest, then centre type, then k, then n;
  // radial coefficient (t1, t2, 0, k) is at k * 4 + t1 * 2 + t2 of the section.
  for (int t1 = 0; t1 < 2; ++t1) {
    for (int t2 = 0; t2 < 2; ++t2) {
      for (int k = 0; k < 2; ++k) {
        // The radial section covers positions 16-23 and the angular section 24-31. For example, t1
        // = 1, t2 = 0, k = 1 gives 16 + 4 + 2 = 22.
        EXPECT_EQ(model.radial_coefficient(t1, t2, 0, k), 16 + k * 4 + t1 * 2 + t2) << t1 << t2 << k;
        EXPECT_EQ(model.angular_coefficient(t1, t2, 0, k), 16 + 8 + k * 4 + t1 * 2 + t2) << t1 << t2 << k;
      }
    }
  }
  // The scaler is the last body value, 32.
  EXPECT_EQ(model.q_scaler[0], 32);
}

TEST(ReferenceModelFile, Version4HasNoTypeBias) {
  SyntheticModelSpec spec;
  spec.elements = {"Cu", "Mo"};
  const ReferenceModel model = read_reference_model(write_synthetic_model(spec, "v4.txt"));
  const std::size_t d = model.descriptor_dim(), h = model.hidden_neurons;
  // Without type biases, each type block has (d + 2) * h values, and only the single global bias
  // follows.
  EXPECT_EQ(model.ann.size(), 2 * (d + 2) * h + 1);
  EXPECT_EQ(model.type_bias(0), 0.0);
  EXPECT_EQ(model.type_bias(1), 0.0);
  // The global bias is the final value, so type 1's last output weight sits immediately before it.
  EXPECT_EQ(model.w1(1, h - 1), model.ann[model.ann.size() - 2]);
}

TEST(ReferenceModelFile, ParametersAreRoundedToSinglePrecision) {
  // With n_max 0 and basis size 0, the body is one w0, b0, w1 and bias, then one radial and one
  // angular coefficient, then one scaler.
  std::string text = "nep4 1 Si\ncutoff 5 4\nn_max 0 0\nbasis_size 0 0\nl_max 0\nANN 1 0\n";
  text += "0.1\n0.2\n0.3\n0.4\n0.5\n0.6\n";  // w0, b0, w1, bias, coefficients c_r and c_a
  text += "0.7\n";                           // scaler
  const ReferenceModel model = read_reference_model(write_temporary_file("single.txt", text));
  EXPECT_EQ(model.w0(0, 0, 0), static_cast<double>(0.1f));
  EXPECT_EQ(model.q_scaler[0], static_cast<double>(0.7f));
  // This shows the stored value is the float rounding, not the double read straight from the text.
  EXPECT_NE(model.w0(0, 0, 0), 0.1);
}

TEST(ReferenceModelFile, CrlfLineEndsReadLikeLf) {
  SyntheticModelSpec spec;
  spec.elements = {"Ti", "Mo"};
  spec.variant = "nep4_zbl";
  spec.higher_body = {1, 1, 0, 0, 0, 0};
  // Both files come from the same spec and differ only in line ends, so every parsed field must
  // match.
  const ReferenceModel lf = read_reference_model(write_synthetic_model(spec, "lf.txt"));
  spec.crlf = true;
  const std::string crlf_path = write_synthetic_model(spec, "crlf.txt");
  const ReferenceModel crlf = read_reference_model(crlf_path);
  EXPECT_EQ(crlf.element_symbols, lf.element_symbols);
  EXPECT_EQ(crlf.zbl_outer_cutoff, lf.zbl_outer_cutoff);
  EXPECT_EQ(crlf.q222, lf.q222);
  EXPECT_EQ(crlf.q1111, lf.q1111);
  EXPECT_EQ(crlf.ann, lf.ann);
  EXPECT_EQ(crlf.coefficients, lf.coefficients);
  EXPECT_EQ(crlf.q_scaler, lf.q_scaler);
}

TEST(ReferenceModelFile, LegacyQ222ValueTwoSetsTheFlag) {
  SyntheticModelSpec spec;
  spec.higher_body = {2, 0, 0, 0, 0, 0};
  const ReferenceModel model = read_reference_model(write_synthetic_model(spec, "legacy.txt"));
  // The legacy value 2 in the first higher-body slot must set q222, and the channel count becomes
  // l_max + 1.
  EXPECT_TRUE(model.q222);
  EXPECT_EQ(model.channel_count(), spec.l_max + 1);
}

struct RefusedHeader {
  const char* name;
  const char* header;  // lines up to and including ANN
  // true expects ReferenceUnsupportedModel, while false expects some other runtime_error or
  // logic_error.
  bool unsupported;    // ReferenceUnsupportedModel rather than a plain error
};

void PrintTo(const RefusedHeader& c, std::ostream* os) { *os << c.name; }

class ReferenceModelFileRefusal : public ::testing::TestWithParam<RefusedHeader> {};

TEST_P(ReferenceModelFileRefusal, Throws) {
  const RefusedHeader& c = GetParam();
  std::string text = c.header;
  // 2000 padding values cover any body size these headers imply, so a refusal comes from the
  // header and not from a short body.
  for (int v = 0; v < 2000; ++v) text += "0.1\n";
  const std::string path = write_temporary_file(std::string(c.name) + ".txt", text);
  if (c.unsupported) {
    EXPECT_THROW(read_reference_model(path), ReferenceUnsupportedModel);
  } else {
    try {
      read_reference_model(path);
      FAIL() << "accepted";
    } catch (const ReferenceUnsupportedModel&) {
      FAIL() << "reported as unsupported";
    } catch (const std::runtime_error&) {
    } catch (const std::logic_error&) {
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ReferenceModelFileRefusal,
    ::testing::Values(
        RefusedHeader{"charge", "nep4_charge1 1 H\ncutoff 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 0\n", true},
        RefusedHeader{"zbl_charge", "nep4_zbl_charge2 1 H\nzbl 1 2\ncutoff 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 0\n", true},
        RefusedHeader{"spin", "nep4_spin 1 Fe\nspin_mode 1\ncutoff 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 0\n", true},
        RefusedHeader{"nep3", "nep3 1 H\ncutoff 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 0\n", true},
        RefusedHeader{"dipole", "nep4_dipole 1 H\ncutoff 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 0\n", true},
        RefusedHeader{"flexible_zbl", "nep4_zbl 1 H\nzbl 0 0\ncutoff 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 0\n", true},
        RefusedHeader{"typewise_zbl", "nep4_zbl 1 H\nzbl 1 2 3\ncutoff 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 0\n", true},
        RefusedHeader{"typewise_cutoff", "nep4 2 H O\ncutoff 5 4 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 0\n", true},
        RefusedHeader{"two_layers", "nep4 1 H\ncutoff 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 3\n", true},
        RefusedHeader{"short_type_line", "nep4 1\ncutoff 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 0\n", false},
        RefusedHeader{"missing_symbol", "nep4 2 H\ncutoff 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 0\n", false},
        RefusedHeader{"bad_zbl_range", "nep4_zbl 1 H\nzbl 2 1\ncutoff 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 0\n", false},
        RefusedHeader{"missing_cutoff", "nep4 1 H\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 0\n", false},
        RefusedHeader{"q222_low_l", "nep4 1 H\ncutoff 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 1 1\nANN 3 0\n", false},
        RefusedHeader{"l_max_9", "nep4 1 H\ncutoff 5 4 9 9\nn_max 1 1\nbasis_size 2 2\nl_max 9\nANN 3 0\n", false}),
    [](const ::testing::TestParamInfo<RefusedHeader>& info) { return std::string(info.param.name); });

// Removing one value from an otherwise valid file must be reported as an error.
TEST(ReferenceModelFile, TruncatedBodyIsAnError) {
  SyntheticModelSpec spec;
  std::string text = synthetic_model_text(spec);
  // Searching from size - 2 skips the final newline, so the erase keeps everything up to the
  // previous newline and drops only the last value line.
  text.erase(text.rfind('\n', text.size() - 2) + 1);  // drop the last value
  EXPECT_THROW(read_reference_model(write_temporary_file("truncated.txt", text)), std::runtime_error);
}

TEST(ReferenceModelFile, MissingFileIsAnError) {
  EXPECT_THROW(read_reference_model("/nonexistent/nep.txt"), std::runtime_error);
}

TEST(ReferenceModelFile, OlderPublishedModelsAreRefused) {
  // Real model files from the shared directory must be classed as unsupported, not as malformed.
  for (const char* name : {"COF-BOCH", "AlN-C"}) {
    EXPECT_THROW(read_reference_model(std::string(QUORVEL_SHARED_DIR) + "/models/" + name + "/nep.txt"),
                 ReferenceUnsupportedModel)
        << name;
  }
}

}  // namespace
}  // namespace quorvel::testing
