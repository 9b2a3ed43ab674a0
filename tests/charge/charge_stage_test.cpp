// The charge network's neighbours on their own: total-charge removal, the
// charge chain, the reciprocal vectors of the electrostatics, and the
// entries' refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "cuda_backend/ann_energy.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/model_file.h"
#include "cuda_backend/qnep_charge.h"
#include "cuda_backend/workspace_plan.h"
#include "model_writer.h"

namespace quorvel::cuda_backend {
namespace {

// Writes a two-type NEP4 charge model (mode-1 suffix, fixed seed 5) and returns its path. Every
// Fixture calls this, so each test loads a model written with the same arguments.
std::string charge_model_path() {
  return quorvel::testing::write_nep_model(
      "stage_charge1", "--variant nep4_charge1 --types Na Cl --n-max 2 2 --basis-size 3 3 --l-max 2 --neurons 4"
                       " --cutoff 4 3 --max-neighbors 40 30 --seed 5");
}

// host is declared before workspace, and members are initialised in declaration order, so
// host.protocol exists when the workspace plan is built from it. The plan's atom capacity is the
// count passed in.
struct Fixture {
  explicit Fixture(std::uint64_t atoms)
      : host(load_host_model_parameters(charge_model_path())),
        workspace(make_internal_neighbor_workspace_plan(host.protocol, atoms, 1, false)) {}
  HostModelParameters host;
  DeviceWorkspace workspace;
  const ModelProtocol& protocol() const { return host.protocol; }
  DeviceWorkspaceView view() const { return workspace.view(); }
};

// Copies host.size() elements, so the device buffer must hold at least that many.
template <typename T>
void upload(T* device, const std::vector<T>& host) {
  check_cuda(cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), "upload");
}

// Returns count elements copied back from the device buffer.
template <typename T>
std::vector<T> download(const T* device, std::size_t count) {
  std::vector<T> host(count);
  check_cuda(cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost), "download");
  return host;
}

// Returns the what() text of a std::exception thrown by call, or an empty string if nothing is
// thrown. Exceptions of other types pass through.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// For each count, the uploaded charges q_i = 0.3 sin(1.7i + 0.2) + 0.05 must come back as q_i
// minus the mean to within 1e-15 and sum to zero within 1e-13. With one atom the mean is that
// atom's own charge, so the result must be exactly 0.
TEST(TotalCharge, MeanIsRemovedForEveryAtomCount) {
  for (int n : {1, 7, 256, 300, 1000}) {
    SCOPED_TRACE(n);
    // Each count gets a fresh workspace sized to exactly n atoms.
    Fixture f(static_cast<std::uint64_t>(n));
    std::vector<double> q(static_cast<std::size_t>(n));
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
      q[static_cast<std::size_t>(i)] = 0.3 * std::sin(1.7 * i + 0.2) + 0.05;
      sum += q[static_cast<std::size_t>(i)];
    }
    upload(f.view().charge, q);
    zero_total_charge_on_device(n, f.workspace);
    const std::vector<double> out = download(f.view().charge, static_cast<std::size_t>(n));
    double total = 0.0;
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(out[static_cast<std::size_t>(i)], q[static_cast<std::size_t>(i)] - sum / n, 1e-15);
      total += out[static_cast<std::size_t>(i)];
    }
    EXPECT_NEAR(total, 0.0, 1e-13);
    if (n == 1) EXPECT_EQ(out[0], 0.0);
  }
}

TEST(ChargeChain, AddsChargeDerivativeTimesDReal) {
  Fixture f(5);
  const int n = 3;
  const int d = f.protocol().descriptor_dim;
  const std::size_t capacity = f.view().atom_capacity;
  // fp and charge_derivative are descriptor-major with stride atom_capacity (element k·capacity +
  // i), and d_real holds one value per slot. Every slot is filled so that slots past the active
  // atoms can be checked as unchanged.
  std::vector<float> fp(d * capacity), cd(d * capacity), d_real(capacity);
  for (std::size_t k = 0; k < fp.size(); ++k) {
    fp[k] = 0.1f * static_cast<float>(k % 7);
    cd[k] = 0.5f - 0.03f * static_cast<float>(k % 11);
  }
  // d_real = 1.5 - i gives 1.5, 0.5 and -0.5 for the three active atoms.
  for (std::size_t i = 0; i < capacity; ++i) d_real[i] = 1.5f - static_cast<float>(i);
  upload(f.view().fp, fp);
  upload(f.view().charge_derivative, cd);
  upload(f.view().d_real, d_real);
  add_charge_chain_to_fp_on_device(f.protocol(), n, f.workspace);
  const std::vector<float> out = download(f.view().fp, fp.size());
  for (int k = 0; k < d; ++k) {
    for (std::size_t i = 0; i < capacity; ++i) {
      const std::size_t e = k * capacity + i;
      // Atoms beyond atom_count are untouched.
      const float expected = i < static_cast<std::size_t>(n) ? std::fma(cd[e], d_real[i], fp[e]) : fp[e];
      EXPECT_EQ(out[e], expected) << "k " << k << " atom " << i;
    }
  }
  // atom_count 0 launches nothing.
  add_charge_chain_to_fp_on_device(f.protocol(), 0, f.workspace);
}

TEST(ChargeEntries, RefuseWhatTheyDoNotRun) {
  Fixture f(4);
  DeviceModel model(f.host);
  // Each copy differs from the valid protocol in one field, version 5 or charge_mode 0, to reach
  // the version refusal and the charge-mode refusals.
  ModelProtocol v5 = f.protocol();
  v5.version = 5;
  ModelProtocol ordinary = f.protocol();
  ordinary.charge_mode = 0;
  const SimulationBox box{};
  // Each case pairs a label, a call that must throw, and the exact message it must carry. The
  // workspace holds 4 atoms, so asking for 5 exceeds its capacity.
  const std::vector<std::tuple<std::string, std::function<void()>, std::string>> cases = {
      {"network of version 5", [&] { evaluate_qnep_ann_on_device(v5, 2, model, f.workspace); },
       "qNEP ANN kernel supports NEP4 charge models"},
      {"network without charge mode", [&] { evaluate_qnep_ann_on_device(ordinary, 2, model, f.workspace); },
       "qNEP ANN kernel requires charge mode"},
      {"network beyond capacity", [&] { evaluate_qnep_ann_on_device(f.protocol(), 5, model, f.workspace); },
       "atom_count exceeds workspace atom capacity"},
      {"no atoms to neutralise", [&] { zero_total_charge_on_device(0, f.workspace); }, "atom_count must be positive"},
      {"chain without charge mode", [&] { add_charge_chain_to_fp_on_device(ordinary, 2, f.workspace); },
       "charge chain requires charge mode"},
      {"electrostatics without atoms",
       [&] { apply_qnep_charge_terms_on_device(f.protocol(), 0, box, f.workspace, false, false); },
       "atom_count must be positive"},
      {"electrostatics without charge mode",
       [&] { apply_qnep_charge_terms_on_device(ordinary, 2, box, f.workspace, false, false); },
       "qNEP charge terms require charge mode"},
      {"BEC without atoms", [&] { compute_qnep_bec_on_device(f.protocol(), 0, box, 1.0f, model, f.workspace); },
       "qNEP BEC atom count must be positive"},
      {"BEC without charge mode", [&] { compute_qnep_bec_on_device(ordinary, 2, box, 1.0f, model, f.workspace); },
       "qNEP BEC requires a charge model"},
  };
  // An empty string from error_of means the call did not throw, and the comparison then fails.
  for (const auto& [label, call, message] : cases) EXPECT_EQ(error_of(call), message) << label;
  // A network call on no atoms checks, launches nothing and returns.
  evaluate_qnep_ann_on_device(f.protocol(), 0, model, f.workspace);
}

// Copies the first nine values, in order, into the row-major box.
SimulationBox box_of(const std::vector<double>& b) {
  SimulationBox box{};
  for (int k = 0; k < 9; ++k) box.box_row_major9[k] = b[static_cast<std::size_t>(k)];
  return box;
}

// The half space: neither 0 nor both of k and -k, every vector of the ball
// |k| < 2 pi alpha exactly once up to sign, weights from the formula.
TEST(ReciprocalVectors, HalfSpaceOfTheBall) {
  // Checks each listed vector against the lattice, the half-space rule and the weight formula,
  // then compares the list's size with a brute-force count of the whole ball.
  const double pi = 3.14159265358979323846;
  const std::vector<double> b = {7.0, 0.6, -0.4, 0.0, 6.5, 0.8, 0.0, 0.0, 8.2};
  const double alpha = pi / 4.0;
  const QnepKSpace kspace = make_qnep_kspace(box_of(b), alpha);
  ASSERT_FALSE(kspace.g.empty());
  // Signed determinant; only its absolute value enters the weight.
  const double volume = b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) +
                        b[2] * (b[3] * b[7] - b[4] * b[6]);
  std::set<std::tuple<long, long, long>> seen;
  const double limit = 2.0 * pi * alpha;
  for (std::size_t m = 0; m < kspace.g.size(); ++m) {
    // Integer indices n_c = k . a_c / (2 pi), a_c the lattice vectors.
    long n[3];
    for (int c = 0; c < 3; ++c) {
      // b[c], b[3 + c] and b[6 + c] form column c of the box, the lattice vector a_c. The rounded
      // index must match the exact quotient to within 1e-9.
      const double dot = kspace.kx[m] * b[c] + kspace.ky[m] * b[3 + c] + kspace.kz[m] * b[6 + c];
      n[c] = std::lround(dot / (2.0 * pi));
      EXPECT_NEAR(dot / (2.0 * pi), static_cast<double>(n[c]), 1e-9);
    }
    EXPECT_FALSE(n[0] == 0 && n[1] == 0 && n[2] == 0);
    // insert fails on a repeated triple, and the negation check catches a ±k pair at whichever
    // member comes second.
    EXPECT_TRUE(seen.insert({n[0], n[1], n[2]}).second);
    EXPECT_EQ(seen.count({-n[0], -n[1], -n[2]}), 0u);
    const double k2 = kspace.kx[m] * kspace.kx[m] + kspace.ky[m] * kspace.ky[m] + kspace.kz[m] * kspace.kz[m];
    EXPECT_LT(k2, limit * limit);
    // 4π/|V| is twice the 2π/V of a full-space sum, since each listed vector stands for both k and
    // -k.
    EXPECT_NEAR(kspace.g[m], 4.0 * pi / std::fabs(volume) * std::exp(-k2 / (4.0 * alpha * alpha)) / k2,
                1e-12 * kspace.g[m]);
  }
  // Count the ball by brute force over a generous index range.
  std::size_t ball = 0;
  // For this box and alpha = π/4, the index bound on the longest lattice vector (length ≈ 8.25) is
  // about 4.935·8.25/(2π) ≈ 6.5, well inside ±12.
  for (long i = -12; i <= 12; ++i) {
    for (long j = -12; j <= 12; ++j) {
      for (long l = -12; l <= 12; ++l) {
        if (i == 0 && j == 0 && l == 0) continue;
        // a_c . k = 2 pi idx_c, so k = 2 pi B^-T idx.
        double k[3] = {0, 0, 0};
        const long idx[3] = {i, j, l};
        const double det = volume;
        const double inv[9] = {(b[4] * b[8] - b[5] * b[7]) / det, (b[2] * b[7] - b[1] * b[8]) / det,
                               (b[1] * b[5] - b[2] * b[4]) / det, (b[5] * b[6] - b[3] * b[8]) / det,
                               (b[0] * b[8] - b[2] * b[6]) / det, (b[2] * b[3] - b[0] * b[5]) / det,
                               (b[3] * b[7] - b[4] * b[6]) / det, (b[1] * b[6] - b[0] * b[7]) / det,
                               (b[0] * b[4] - b[1] * b[3]) / det};
        for (int r = 0; r < 3; ++r) {
          for (int c = 0; c < 3; ++c) k[r] += 2.0 * pi * inv[3 * c + r] * static_cast<double>(idx[c]);
        }
        if (k[0] * k[0] + k[1] * k[1] + k[2] * k[2] < limit * limit) ++ball;
      }
    }
  }
  // The ball holds both k and -k for each listed vector, hence twice the list's size. In the unit
  // cube tried next, the shortest nonzero k has length 2π ≈ 6.28, above the limit 2π·π/4 ≈ 4.93,
  // so its list must be empty.
  EXPECT_EQ(2 * kspace.g.size(), ball);
  // A box too small for any vector of the ball lists none.
  EXPECT_TRUE(make_qnep_kspace(box_of({1.0, 0, 0, 0, 1.0, 0, 0, 0, 1.0}), alpha).g.empty());
}

// The list in full: every index triple of the bounds, in order, each kept
// when inside the ball.
QnepKSpace full_index_ranges(const std::vector<double>& b, double alpha) {
  // Builds the expected list by running i from 0 and j, k over symmetric ranges. A vector is kept
  // when it lies in the half space and inside the ball, with the same weight formula as the test
  // above. The loop order and the order of terms fix both the order of entries and their rounding,
  // which the exact comparisons in the next test depend on.
  const double pi = 3.14159265358979323846;
  const double a1[3] = {b[0], b[3], b[6]}, a2[3] = {b[1], b[4], b[7]}, a3[3] = {b[2], b[5], b[8]};
  double c1[3], c2[3], c3[3];
  cross_product(a2, a3, c1);
  cross_product(a3, a1, c2);
  cross_product(a1, a2, c3);
  const double volume = (b[4] * b[8] - b[5] * b[7]) * b[0] + (b[5] * b[6] - b[8] * b[3]) * b[1] +
                        (b[7] * b[3] - b[4] * b[6]) * b[2];
  // Signed volume: in a left-handed box scale is negative, and only its absolute value enters the
  // weight.
  const double scale = 2.0 * pi / volume;
  double b1[3], b2[3], b3[3];
  for (int c = 0; c < 3; ++c) {
    b1[c] = scale * c1[c];
    b2[c] = scale * c2[c];
    b3[c] = scale * c3[c];
  }
  const double k_length = 2.0 * pi * alpha;
  const double reciprocal_volume = 248.05021344239853 / std::fabs(volume);
  // The cast truncates each bound toward zero.
  const int i_max = static_cast<int>(k_length * area(b2, b3) / reciprocal_volume);
  const int j_max = static_cast<int>(k_length * area(b3, b1) / reciprocal_volume);
  const int k_max = static_cast<int>(k_length * area(b1, b2) / reciprocal_volume);
  QnepKSpace out;
  for (int i = 0; i <= i_max; ++i) {
    for (int j = -j_max; j <= j_max; ++j) {
      for (int k = -k_max; k <= k_max; ++k) {
        // With i = 0, a vector is kept only when j > 0, or when j = 0 and k > 0. So exactly one of
        // each ±k pair survives and k = 0 never does; i > 0 needs no check because i is never
        // negative.
        if (i == 0 && (j < 0 || (j == 0 && k <= 0))) continue;
        // The terms are added in the order j, i, k; a different order can change the last bits
        // that EXPECT_EQ compares.
        const double kx = j * b2[0] + i * b1[0] + k * b3[0];
        const double ky = j * b2[1] + i * b1[1] + k * b3[1];
        const double kz = j * b2[2] + i * b1[2] + k * b3[2];
        const double k2 = kx * kx + ky * ky + kz * kz;
        if (!(k2 < 39.47841760435743 * alpha * alpha)) continue;
        out.kx.push_back(kx);
        out.ky.push_back(ky);
        out.kz.push_back(kz);
        out.g.push_back(2.0 * std::fabs(scale) / k2 * std::exp(-k2 * (0.25 / (alpha * alpha))));
      }
    }
  }
  return out;
}

// Only rows that can reach the ball are visited; the list is the one of the
// full index ranges, vector for vector and in the same order, for plain,
// triclinic, left-handed and skewed cells.
TEST(ReciprocalVectors, RowWindowsListWhatTheFullRangesList) {
  // Runs five boxes, one of them with b[1] = 249.1, at alpha = π/3, π/4 and π/6. For each pair,
  // kx, ky, kz and g must agree bit for bit.
  const double pi = 3.14159265358979323846;
  const std::vector<std::vector<double>> boxes = {
      {12.0, 0, 0, 0, 12.0, 0, 0, 0, 12.0},
      {7.0, 0.6, -0.4, 0.0, 6.5, 0.8, 0.0, 0.0, 8.2},
      {7.0, 0.6, -0.4, 0.0, -6.5, 0.8, 0.0, 0.0, 8.2},
      {6.2, 6.2 * 40 + 1.1, 0.4, 0.0, 7.3, -0.9, 0.0, 0.0, 8.1},
      {6.0, -3.0, 2.5, 1.0, 5.5, -2.0, -0.5, 1.5, 9.0},
  };
  for (const double cutoff : {3.0, 4.0, 6.0}) {
    for (const std::vector<double>& b : boxes) {
      const QnepKSpace expected = full_index_ranges(b, pi / cutoff);
      const QnepKSpace listed = make_qnep_kspace(box_of(b), pi / cutoff);
      // ASSERT ends the test on a size mismatch, before the element-wise comparisons run.
      ASSERT_EQ(listed.g.size(), expected.g.size()) << "cutoff " << cutoff << ", box " << b[1] << " " << b[4];
      EXPECT_EQ(listed.kx, expected.kx);
      EXPECT_EQ(listed.ky, expected.ky);
      EXPECT_EQ(listed.kz, expected.kz);
      EXPECT_EQ(listed.g, expected.g);
    }
  }
}

// The stage refuses a box whose vectors outnumber what its atoms may use,
// before it lists any.
TEST(ReciprocalVectors, StageRefusesABoxFarLargerThanItsAtoms) {
  // Two atoms give a small allowance, while a cube of side 1000 at alpha = π/4 has far more
  // vectors in its ball.
  Fixture f(2);
  const SimulationBox box = box_of({1000.0, 0, 0, 0, 1000.0, 0, 0, 0, 1000.0});
  EXPECT_GT(qnep_kspace_vector_estimate(box, 3.14159265358979323846 / 4.0), qnep_kspace_vector_limit(2));
  // The stage's message must name the estimate and the two-atom allowance; only these substrings
  // are checked, not the numbers.
  const std::string message =
      error_of([&] { apply_qnep_charge_terms_on_device(f.protocol(), 2, box, f.workspace, false, false); });
  EXPECT_NE(message.find("qNEP reciprocal sum needs about"), std::string::npos) << message;
  EXPECT_NE(message.find("allowed for 2 atoms"), std::string::npos) << message;
  // Beyond what any list can hold, the listing itself refuses.
  EXPECT_EQ(error_of([] { make_qnep_kspace(box_of({1e7, 0, 0, 0, 1e7, 0, 0, 0, 1e7}), 1.0); }),
            "qNEP reciprocal space of this box is too large to enumerate");
}

}  // namespace
}  // namespace quorvel::cuda_backend
