/*
 * Provides the shared spin test helpers: building a model for a given spin shape, generating
 * random periodic spin systems with minimum-image neighbour lists, and staging those systems on
 * the device. SpinModel writes and loads the model, uploads it, and keeps the spin slice of its
 * descriptor coefficients for the reference functions. stage_spin_system copies a SpinSystem into
 * structure-of-arrays device buffers and fills the descriptor and spin caches with a sentinel bit
 * pattern. is_sentinel, applied to values fetched by read_floats or read_descriptor_row, then
 * shows which entries were not overwritten after staging.
 */
#include "spin/spin_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "model_writer.h"

namespace quorvel::spin_test {

// Names look like C2_B5_L3_chiral; together with the seed they also name the written model file.
std::string case_name(const SpinCase& c) {
  return "C" + std::to_string(c.compress) + "_B" + std::to_string(c.basis_size) + "_L" + std::to_string(c.l_max) +
         (c.chiral ? "_chiral" : "");
}

SpinModel::SpinModel(const SpinCase& shape_case, std::uint64_t seed) {
  // Only the spin settings and the seed vary with the case; types, structural settings and the
  // spin cutoff are fixed.
  const std::string arguments =
      "--variant nep4_spin --types Fe Co --n-max 2 2 --basis-size 3 3 --l-max 2 --neurons 3 --cutoff 4.5 4.0 "
      "--max-neighbors 100 40 --spin-cutoff 4.0 --spin-compress " +
      std::to_string(shape_case.compress) + " --spin-basis-size " + std::to_string(shape_case.basis_size) +
      " --spin-l-max " + std::to_string(shape_case.l_max) + " --spin-chiral " + (shape_case.chiral ? "1" : "0") +
      " --seed " + std::to_string(seed);
  host = cb::load_host_model_parameters(
      quorvel::testing::write_nep_model("spin_" + case_name(shape_case) + "_" + std::to_string(seed), arguments));
  device = std::make_unique<cb::DeviceModel>(host);
  // Spin coefficients follow the structural ones in descriptor_coefficients; this slice is what
  // the reference functions take as spin_coefficients.
  const std::uint64_t start = host.protocol.structural_coefficient_count;
  for (std::uint64_t k = 0; k < host.protocol.spin_coefficient_count; ++k) {
    spin_coefficients.push_back(host.descriptor_coefficients[start + k]);
  }
}

SpinShape SpinModel::shape() const {
  const cb::ModelProtocol& p = host.protocol;
  // The cutoff passes through float, so the reference works with the float-rounded value rather
  // than a double that could differ in its last bits.
  return SpinShape{p.spin_compress, p.spin_basis_size, p.spin_l_max, p.spin_chiral != 0, p.num_types,
                   static_cast<double>(static_cast<float>(p.spin_cutoff))};
}

// Brute-force O(n²) search over every other atom, with the same minimum-image steps as the
// reference.
std::vector<std::vector<int>> minimum_image_lists(const SpinSystem& system, double cutoff, std::uint64_t seed) {
  const int n = static_cast<int>(system.types.size());
  const cb::SimulationBox box = simulation_box_of(system);
  std::vector<std::vector<int>> lists(n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      double d[3];
      for (int k = 0; k < 3; ++k) d[k] = system.positions[j][k] - system.positions[i][k];
      double f[3];
      for (int k = 0; k < 3; ++k) {
        f[k] = box.inverse_row_major9[3 * k] * d[0] + box.inverse_row_major9[3 * k + 1] * d[1] +
               box.inverse_row_major9[3 * k + 2] * d[2];
        // Only periodic dimensions are wrapped; with pbc off the raw displacement is kept.
        if (system.pbc[k]) f[k] -= std::nearbyint(f[k]);
      }
      double r2 = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double dk = system.box[3 * k] * f[0] + system.box[3 * k + 1] * f[1] + system.box[3 * k + 2] * f[2];
        r2 += dk * dk;
      }
      // Strictly below the cutoff, matching the reference's r < cutoff test.
      if (r2 < cutoff * cutoff) lists[i].push_back(j);
    }
    // A non-zero seed shuffles each list with seed + i, so tests see orders other than ascending
    // j; seed 0 keeps ascending order.
    if (seed != 0) {
      std::mt19937_64 rng(seed + static_cast<std::uint64_t>(i));
      std::shuffle(lists[i].begin(), lists[i].end(), rng);
    }
  }
  return lists;
}

SpinSystem random_spin_system(int atoms, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  SpinSystem s;
  // Fixed upper-triangular box with determinant 9.6·9.5·9.8, so its inverse exists.
  s.box = {9.6, 0.8, 0.3, 0.0, 9.5, -0.6, 0.0, 0.0, 9.8};
  for (int a = 0; a < atoms; ++a) {
    s.types.push_back(static_cast<int>(rng() % 2));
    // Fractional coordinates in [0, 1) mapped through the box place every atom inside the cell.
    const double f[3] = {unit(rng), unit(rng), unit(rng)};
    std::array<double, 3> x{};
    for (int k = 0; k < 3; ++k) x[k] = s.box[3 * k] * f[0] + s.box[3 * k + 1] * f[1] + s.box[3 * k + 2] * f[2];
    s.positions.push_back(x);
    // A normalised Gaussian vector has a uniform random direction; its length is then set to a
    // uniform value in [0.3, 2.0).
    std::array<double, 3> spin{normal(rng), normal(rng), normal(rng)};
    const double length = 0.3 + 1.7 * unit(rng);
    const double norm = std::sqrt(spin[0] * spin[0] + spin[1] * spin[1] + spin[2] * spin[2]);
    for (double& v : spin) v *= length / norm;
    s.spins.push_back(spin);
  }
  // Neighbour lists are cut at kRadialCutoff and shuffled with a seed derived from the system
  // seed.
  s.neighbors = minimum_image_lists(s, kRadialCutoff, seed + 17);
  return s;
}

cb::SimulationBox simulation_box_of(const SpinSystem& system) {
  cb::SimulationBox box{};
  const auto& m = system.box;
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  // Same adjugate inverse as the reference, but with no zero-determinant check.
  const double inv[9] = {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                         (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                         (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                         (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                         (m[0] * m[4] - m[1] * m[3]) / det};
  for (int k = 0; k < 9; ++k) {
    box.box_row_major9[k] = m[k];
    box.inverse_row_major9[k] = inv[k];
  }
  for (int k = 0; k < 3; ++k) box.pbc_flags[k] = system.pbc[k];
  return box;
}

namespace {

template <typename T>
void write_device(T* data, const std::vector<T>& values) {
  // ASSERT_* returns only from this helper, so the caller keeps running after a failure; the
  // failure is still recorded.
  ASSERT_NE(data, nullptr);
  // An empty vector copies nothing.
  if (!values.empty()) {
    ASSERT_EQ(cudaMemcpy(data, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
}

void poison(float* data, std::size_t count) {
  // Buffers the plan did not allocate are left alone.
  if (data == nullptr) return;
  float sentinel;
  // The float is built from kSentinelBits with memcpy, so is_sentinel can compare exact bits.
  std::memcpy(&sentinel, &kSentinelBits, sizeof sentinel);
  write_device(data, std::vector<float>(count, sentinel));
}

}  // namespace

std::unique_ptr<cb::DeviceWorkspace> stage_spin_system(const cb::ModelProtocol& protocol, const SpinSystem& system,
                                                       std::uint64_t capacity, bool spin_transfer,
                                                       bool virial_sink) {
  const int n = static_cast<int>(system.types.size());
  // Capacity 0 means exactly one slot per atom.
  if (capacity == 0) capacity = static_cast<std::uint64_t>(n);
  // virial_sink selects the external-neighbour plan, otherwise the internal one; both receive
  // spin_transfer.
  auto workspace = std::make_unique<cb::DeviceWorkspace>(
      virial_sink ? cb::make_external_neighbor_workspace_plan(protocol, capacity, capacity, true, spin_transfer)
                  : cb::make_internal_neighbor_workspace_plan(protocol, capacity, 1, spin_transfer));
  const cb::DeviceWorkspaceView w = workspace->view();
  const std::size_t cap = capacity;
  // Padding slots beyond n keep type 0, zero positions and spins, and a neighbour count of 0.
  std::vector<std::int32_t> types(cap, 0);
  std::vector<double> positions(3 * cap, 0.0), spins(3 * cap, 0.0);
  std::vector<std::int32_t> counts(cap, 0);
  const std::size_t slots = static_cast<std::size_t>(protocol.radial_neighbor_capacity);
  std::vector<std::int32_t> lists(slots * cap, 0);
  for (int i = 0; i < n; ++i) {
    types[i] = system.types[i];
    for (int k = 0; k < 3; ++k) {
      // Structure of arrays: component k of atom i sits at k·cap + i, so with cap = 8 the y of
      // atom 3 is at 11.
      positions[k * cap + i] = system.positions[i][k];
      spins[k * cap + i] = system.spins[i][k];
    }
    const auto& list = system.neighbors[i];
    // An over-long list is a non-fatal failure and is truncated to the radial capacity, so staging
    // still completes.
    EXPECT_LE(list.size(), slots) << "test list exceeds the model's radial capacity";
    counts[i] = static_cast<std::int32_t>(std::min(list.size(), slots));
    // Slot-major lists put neighbour s of atom i at s·cap + i.
    for (std::size_t s = 0; s < list.size() && s < slots; ++s) lists[s * cap + i] = list[s];
  }
  write_device(w.types, types);
  write_device(w.positions_soa3, positions);
  write_device(w.spins_soa3, spins);
  write_device(w.nn_radial, counts);
  write_device(w.nl_radial_slot_major, lists);
  const std::size_t c = static_cast<std::size_t>(protocol.spin_compress);
  const std::size_t ch = std::min<std::size_t>(c, 2);
  // Sizes are components × C × cap, and the hexadecapoles and chirality values use min(C, 2)
  // channels.
  poison(w.descriptors, static_cast<std::size_t>(protocol.descriptor_dim) * cap);
  poison(w.spin_density_rho0, 3 * c * cap);
  poison(w.spin_density_raw1, 9 * c * cap);
  poison(w.spin_density_angular2, 15 * c * cap);
  poison(w.spin_density_angular3, 21 * c * cap);
  poison(w.spin_density_angular4, 27 * c * cap);
  poison(w.spin_density_geom, 6 * c * cap);
  poison(w.spin_density_rho0_dot, 3 * c * cap);
  poison(w.spin_density_raw1_dot, 9 * c * cap);
  poison(w.spin_chiral_polar, 3 * c * cap);
  poison(w.spin_chiral_octupoles_raw, 7 * c * cap);
  poison(w.spin_chiral_hexadecapoles_raw, 9 * ch * cap);
  poison(w.spin_chiral_chirals, ch * cap);
  return workspace;
}

bool is_sentinel(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Compares bits rather than float values, matching the exact pattern poison wrote regardless of
  // how it compares as a float.
  return bits == kSentinelBits;
}

std::vector<float> read_floats(const float* data, std::size_t count) {
  // With a null pointer or a zero count the zero-filled vector is returned unchanged; a null
  // pointer is also recorded as a failure.
  std::vector<float> host(count);
  EXPECT_NE(data, nullptr);
  if (count > 0 && data != nullptr) {
    EXPECT_EQ(cudaMemcpy(host.data(), data, count * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return host;
}

std::vector<float> read_descriptor_row(const cb::DeviceWorkspace& workspace, int row, int atoms) {
  const cb::DeviceWorkspaceView w = workspace.view();
  // Descriptors are row-major with stride atom_capacity, so row r of atom i sits at
  // r·atom_capacity + i; only the first atoms entries are read.
  const std::vector<float> all = read_floats(w.descriptors + static_cast<std::size_t>(row) * w.atom_capacity,
                                             static_cast<std::size_t>(atoms));
  return all;
}

}  // namespace quorvel::spin_test
