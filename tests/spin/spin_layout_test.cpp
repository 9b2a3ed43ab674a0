// Spin block layout, the all-types-active rule and the spin radial basis
// (host side of the shared host/device functions).

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "cuda_backend/spin_onsite.h"
#include "cuda_backend/spin_onsite_math.h"
#include "spin/spin_reference.h"

namespace quorvel::spin_test {
namespace {

namespace cb = quorvel::cuda_backend;

// The tables hold 7C+2, 11C+2, 12C+2, 13C+2 and 14C+2 for L = 0 .. 4, and the chiral table adds 2C
// + min(C, 2). For C = 3, L = 2 that is 12·3 + 2 = 38, and 38 + 8 = 46 with the chiral block.
TEST(SpinLayout, TotalDimensionsOfEveryShape) {
  // Rows of the spin block for C = 1 .. 4 (rows) and L = 0 .. 4, without
  // and with the chiral block.
  const int plain[4][5] = {{9, 13, 14, 15, 16}, {16, 24, 26, 28, 30}, {23, 35, 38, 41, 44}, {30, 46, 50, 54, 58}};
  const int chiral[4][5] = {{12, 16, 17, 18, 19}, {22, 30, 32, 34, 36}, {31, 43, 46, 49, 52}, {40, 56, 60, 64, 68}};
  for (int c = 1; c <= 4; ++c) {
    for (int l = 0; l <= 4; ++l) {
      // Arguments are C, B, L and the chiral flag; a and b differ only in the flag, so b must
      // equal a plus one trailing chiral block.
      const cb::SpinCoreLayout a = cb::make_spin_core_layout(c, 7, l, 0);
      const cb::SpinCoreLayout b = cb::make_spin_core_layout(c, 7, l, 1);
      EXPECT_EQ(a.total_dim, plain[c - 1][l]) << "C=" << c << " L=" << l;
      EXPECT_EQ(b.total_dim, chiral[c - 1][l]) << "C=" << c << " L=" << l;
      // Slot 10 is the chiral block; without the flag it is absent and marked -1. For C = 4, L = 4
      // the chiral layout places it at 58, the plain total.
      EXPECT_EQ(a.block_offsets[10], -1);
      EXPECT_EQ(b.block_offsets[10], a.total_dim) << "the chiral block follows every other block";
      // Chirality values exist for at most two channels, so C = 3 and 4 still report 2.
      EXPECT_EQ(b.chiral_channels, std::min(c, 2));
      EXPECT_EQ(cb::make_spin_core_layout(c, 7, l, 5).total_dim, b.total_dim) << "any non-zero flag is chiral";
      // Present blocks are packed without gaps in row order.
      int next = 4 * c + 2;
      // Block 0 starts at 4C + 2, after two single-atom rows and four pair rows per channel; that
      // is 6 for C = 1 and 18 for C = 4.
      for (int k = 0; k < 10; ++k) {
        // Absent blocks carry -1 and take no rows, and each present block takes exactly C rows, so
        // the walk must end on total_dim.
        if (a.block_offsets[k] < 0) continue;
        EXPECT_EQ(a.block_offsets[k], next) << "block " << k << " C=" << c << " L=" << l;
        next += c;
      }
      EXPECT_EQ(next, a.total_dim);
      // The reference count must agree with the chiral layout for every shape; basis size and type
      // count do not enter that count.
      EXPECT_EQ(reference_spin_dim(SpinShape{c, 7, l, true, 1, 4.0}), b.total_dim);
    }
  }
}

// Small shape: blocks at 6, 7 and 8, total 9. Large shape: words 4 .. 14 step by C = 4 from 18 up
// to the chiral offset 58, and the last word is the total 68.
TEST(SpinLayout, RecordWordsOfTheSmallestAndLargestShapes) {
  const cb::SpinCoreLayout small = cb::make_spin_core_layout(1, 0, 0, 0);
  const std::vector<int> small_words = {1, 1, 0, 1, 6, -1, -1, -1, -1, -1, -1, 7, 8, -1, -1, 9};
  const cb::SpinCoreLayout large = cb::make_spin_core_layout(4, 7, 4, 1);
  const std::vector<int> large_words = {4, 8, 4, 2, 18, 22, 26, 30, 34, 38, 42, 46, 50, 54, 58, 68};
  const auto words = [](const cb::SpinCoreLayout& l) {
    // The layout is read as 16 raw 32-bit words, so the expected vectors are tied to the struct's
    // field order and size. Adding, removing or reordering a field changes them.
    return std::vector<int>(reinterpret_cast<const std::int32_t*>(&l), reinterpret_cast<const std::int32_t*>(&l) + 16);
  };
  EXPECT_EQ(words(small), small_words);
  EXPECT_EQ(words(large), large_words);
}

TEST(SpinLayout, AllTypesActive) {
  struct Case {
    std::vector<std::int32_t> flags;
    int types;
    bool active;
  };
  // Active needs exactly one flag per type with every flag non-zero; any non-zero value such as 2
  // or 7 counts. An empty list is accepted as all active, while a short list, a long list or a
  // single zero is not.
  const Case cases[] = {{{}, 3, true},           {{1, 1, 1}, 3, true}, {{1, 2, 7}, 3, true}, {{1, 1}, 3, false},
                        {{1, 0, 1}, 3, false},   {{1, 1, 1, 1}, 3, false}, {{0}, 1, false}};
  for (const Case& c : cases) EXPECT_EQ(cb::all_active(c.flags, c.types), c.active) << c.flags.size();
}

// Coefficients of a two-type model with a spin section starting at 5.
struct EdgeWeightFixture {
  int C, B;
  std::vector<float> coefficients;
  std::vector<double> spin_section;
  // The five leading entries are set to 99, outside the [-1, 1] range of the real coefficients, so
  // only the start argument can place the reads on the spin section.
  static constexpr int kStart = 5;
  static constexpr int kTypes = 2;
  EdgeWeightFixture(int c, int b) : C(c), B(b) {
    // Seeding from C and B keeps each shape's coefficients reproducible between runs and distinct
    // between shapes; C = 2, B = 3 uses seed 25.
    std::mt19937 rng(static_cast<unsigned>(11 * c + b));
    std::uniform_real_distribution<float> coefficient(-1.0f, 1.0f);
    // T² pair sets × (B + 1) basis functions × C channels, for example 4·4·2 = 32 values for C =
    // 2, B = 3. spin_section keeps the same values in double for the reference.
    const int count = kTypes * kTypes * (B + 1) * C;
    coefficients.assign(kStart, 99.0f);
    for (int k = 0; k < count; ++k) {
      coefficients.push_back(coefficient(rng));
      spin_section.push_back(coefficients.back());
    }
  }
  // Only radial weights are compared here, so L = 0 and no chiral block; reference_spin_weights
  // reads neither field.
  SpinShape shape(double cutoff) const { return SpinShape{C, B, 0, false, kTypes, cutoff}; }
  template <int kC, bool kDerivative>
  void evaluate(float cutoff, float r, int pair, float* w, float* dw) const {
    cb::spin_math::evaluate_spin_edge_weights_generic_f32<kC, kDerivative>(B, cutoff, r, kTypes, pair,
                                                                            coefficients.data(), kStart, w, dw);
  }
  // Maps the runtime channel count onto the template instantiations. Any C other than 1, 2 or 3
  // uses the four-channel form, and the callers' four-float buffers cover every case.
  void weights(float cutoff, float r, int pair, float* w, float* dw) const {
    switch (C) {
      case 1: evaluate<1, true>(cutoff, r, pair, w, dw); break;
      case 2: evaluate<2, true>(cutoff, r, pair, w, dw); break;
      case 3: evaluate<3, true>(cutoff, r, pair, w, dw); break;
      default: evaluate<4, true>(cutoff, r, pair, w, dw); break;
    }
  }
};

// Weights are checked against the double reference, and derivatives against its central difference
// with step 1e-5. Tolerances grow with B, and with B² for the slope, since higher Chebyshev terms
// vary faster.
TEST(SpinEdgeWeights, MatchTheBasisDefinitionAndItsDerivative) {
  const float cutoff = 4.0f;
  for (int c = 1; c <= 4; ++c) {
    for (int b = c - 1; b <= 7; ++b) {
      const EdgeWeightFixture fx(c, b);
      for (int pair = 0; pair < 4; ++pair) {
        // Radii run from near zero to just inside the 4.0 cutoff; even at 3.97 both r - h and r +
        // h stay inside (0, 4).
        for (float r : {0.05f, 0.9f, 1.7f, 2.5f, 3.3f, 3.97f}) {
          float w[4] = {}, dw[4] = {};
          fx.weights(cutoff, r, pair, w, dw);
          const std::vector<double> ref = reference_spin_weights(fx.shape(cutoff), fx.spin_section, pair, r);
          const double h = 1e-5;
          const std::vector<double> up = reference_spin_weights(fx.shape(cutoff), fx.spin_section, pair, r + h);
          const std::vector<double> down = reference_spin_weights(fx.shape(cutoff), fx.spin_section, pair, r - h);
          for (int k = 0; k < c; ++k) {
            EXPECT_NEAR(w[k], ref[k], 2e-6 * (1 + b)) << "C=" << c << " B=" << b << " r=" << r << " channel " << k;
            const double slope = (up[k] - down[k]) / (2 * h);
            EXPECT_NEAR(dw[k], slope, 2e-5 * (1 + b * b)) << "C=" << c << " B=" << b << " r=" << r;
          }
          // The form without derivatives gives the same weights and leaves
          // the derivative output alone.
          float w_only[4] = {};
          float untouched[4] = {7.0f, 7.0f, 7.0f, 7.0f};
          // Only C = 2 exercises the weights-only instantiation; the 7.0 fill shows dw is never
          // written.
          if (c == 2) {
            fx.evaluate<2, false>(cutoff, r, pair, w_only, untouched);
            EXPECT_EQ(w_only[0], w[0]);
            EXPECT_EQ(w_only[1], w[1]);
            EXPECT_EQ(untouched[0], 7.0f);
          }
        }
      }
    }
  }
}

TEST(SpinEdgeWeights, LimitsAtTheCutoffAndAtZeroDistance) {
  const EdgeWeightFixture fx(3, 5);
  const float cutoff = 4.0f;
  float w[4], dw[4];
  // Just below the cutoff, the factor 0.5·cos(π r / rc) + 0.5 and its slope are both about zero,
  // so every weight and derivative must vanish.
  fx.weights(cutoff, std::nextafter(cutoff, 0.0f), 1, w, dw);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(w[k], 0.0f, 1e-12f);
    EXPECT_NEAR(dw[k], 0.0f, 1e-5f);
  }
  // At r ≈ 0 the scaled distance is 0 and the Chebyshev argument is 2·1 − 1 = 1. Every basis
  // function is then 0.5·(1 + 1)·1 = 1, so each weight reduces to the plain sum of its
  // coefficients.
  fx.weights(cutoff, 1e-7f, 1, w, dw);
  for (int k = 0; k < 3; ++k) {
    double sum = 0.0;
    // Index (c·(B+1) + k)·T² + pair with B + 1 = 6, T² = 4 and pair 1; channel 2, function 5 reads
    // (2·6 + 5)·4 + 1 = 69.
    for (int b = 0; b <= 5; ++b) sum += fx.spin_section[(k * 6 + b) * 4 + 1];
    EXPECT_NEAR(w[k], sum, 1e-5);
  }
}

TEST(SpinEdgeWeights, PairOrderSelectsTheCoefficientSet) {
  const EdgeWeightFixture fx(1, 2);
  float w01[4], w10[4], dw[4];
  // Pair indices are ordered: type 0 to type 1 is 1 and type 1 to type 0 is 2. They select
  // different coefficient sets, so at the same r the weights differ.
  fx.weights(4.0f, 2.0f, 0 * 2 + 1, w01, dw);
  fx.weights(4.0f, 2.0f, 1 * 2 + 0, w10, dw);
  EXPECT_NE(w01[0], w10[0]);
  const std::vector<double> ref = reference_spin_weights(fx.shape(4.0), fx.spin_section, 1 * 2 + 0, 2.0);
  EXPECT_NEAR(w10[0], ref[0], 1e-6);
}

// With B = 3 the basis has four functions, the size the fixed form takes. Its arguments are
// cutoff, r, two types, pair 3, the coefficient array and start 5, and r runs 0.02 .. 3.98 over
// 199 steps.
TEST(SpinEdgeWeights, InlineFourFunctionBasisAgreesWithTheGenericOne) {
  for (int c = 1; c <= 4; ++c) {
    const EdgeWeightFixture fx(c, 3);
    for (int step = 1; step < 200; ++step) {
      const float r = 0.02f * static_cast<float>(step);
      float generic[4] = {}, inline_form[4] = {}, dw[4];
      fx.weights(4.0f, r, 3, generic, dw);
      switch (c) {
        case 1: cb::spin_math::evaluate_spin_edge_weights_basis4_f32<1>(4.0f, r, 2, 3, fx.coefficients.data(), 5, inline_form); break;
        case 2: cb::spin_math::evaluate_spin_edge_weights_basis4_f32<2>(4.0f, r, 2, 3, fx.coefficients.data(), 5, inline_form); break;
        case 3: cb::spin_math::evaluate_spin_edge_weights_basis4_f32<3>(4.0f, r, 2, 3, fx.coefficients.data(), 5, inline_form); break;
        default: cb::spin_math::evaluate_spin_edge_weights_basis4_f32<4>(4.0f, r, 2, 3, fx.coefficients.data(), 5, inline_form); break;
      }
      // The same operations in the same order: the same bits.
      for (int k = 0; k < c; ++k) EXPECT_EQ(inline_form[k], generic[k]) << "r = " << r << ", channel " << k;
    }
  }
}

}  // namespace
}  // namespace quorvel::spin_test
