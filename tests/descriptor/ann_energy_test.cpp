// The network energy stage and its type schedule: energies and descriptor
// derivatives against a double-precision evaluation of the same network and
// against finite differences of the reference model's network energy,
// results independent of the schedule, the schedule itself, per-type biases
// and spin baselines, atoms of invalid type, launch shapes and checks.

#include "cuda_backend/ann_energy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_backend/workspace_plan.h"
#include "descriptor_test_support.h"
#include "support/crystal.h"
#include "support/synthetic_model.h"

namespace quorvel::cuda_backend::test {
namespace {

// ---------------------------------------------------------------------------
// Double-precision networks

// E_i and dE_i/dq_k of one atom from the library's q-scaled parameter layout
// (block of type t at t * P, P = H D + 2H (+1 for version 5), global bias at
// T P), in double precision.
struct NetworkValue {
  // Energy and fp, the derivative of the energy with respect to each descriptor.
  double energy = 0.0;
  std::vector<double> fp;
};

NetworkValue layout_network(const HostModelParameters& host, int t, const float* q) {
  const ModelProtocol& p = host.protocol;
  const int d = p.descriptor_dim, h_count = p.hidden_neurons;
  // Example: D = 3 and H = 2 give 3·2 + 2·2 = 10 floats per type (11 for version 5), so type 1
  // starts at 10. Within a block, hidden biases sit at 6 and 7, output weights at 8 and 9, and the
  // version-5 type bias at 10.
  const std::size_t per_type = static_cast<std::size_t>(h_count) * d + 2 * h_count + (p.version == 5 ? 1 : 0);
  const float* w = host.ann_type_major_qscaled.data() + t * per_type;
  NetworkValue out;
  out.fp.assign(d, 0.0);
  for (int h = 0; h < h_count; ++h) {
    double z = 0.0;
    // Accumulates in double so the check does not repeat single-precision rounding.
    for (int k = 0; k < d; ++k) z += double{w[h * d + k]} * q[k];
    const double y = std::tanh(z - w[h_count * d + h]);
    const double out_weight = w[h_count * d + h_count + h];
    out.energy += out_weight * y;
    // tanh' = 1 − tanh², so dE/dq_k = Σ_h w1_h (1 − y_h²) w0_hk.
    for (int k = 0; k < d; ++k) out.fp[k] += out_weight * (1.0 - y * y) * w[h * d + k];
  }
  // Only version 5 has the per-type bias at the end of each block.
  out.energy -= (p.version == 5 ? double{w[h_count * d + 2 * h_count]} : 0.0);
  // The global bias follows all num_types blocks.
  out.energy -= host.ann_type_major_qscaled[p.num_types * per_type];
  return out;
}

// The reference model's network energy of an atom of type t with unscaled
// descriptors q: sum_h w1 tanh(sum_k w0 s_k q_k - b0) - type bias - bias.
double reference_network_energy(const qt::ReferenceModel& m, int t, const std::vector<double>& q) {
  double energy = 0.0;
  for (int h = 0; h < m.hidden_neurons; ++h) {
    double z = 0.0;
    // Multiplies each descriptor by q_scaler here, while the stage reads the q-scaled layout, so
    // agreement also checks that scaling.
    for (int k = 0; k < m.descriptor_dim(); ++k) z += m.w0(t, h, k) * m.q_scaler[k] * q[k];
    energy += m.w1(t, h) * std::tanh(z - m.b0(t, h));
  }
  return energy - m.type_bias(t) - m.global_bias();
}

// ---------------------------------------------------------------------------
// Device set-up

// Descriptors and types of `atoms` atoms written straight into a workspace.
struct NetworkInput {
  std::vector<std::int32_t> types;
  std::vector<float> descriptors;  // atom-major
};

// A fixed seed makes types (uniform in 0 .. num_types − 1) and descriptors (uniform in −2 .. 2)
// repeat from run to run.
NetworkInput random_input(int atoms, int descriptor_dim, int num_types, std::uint64_t seed) {
  qt::TestRandom random(seed);
  NetworkInput in;
  for (int i = 0; i < atoms; ++i) in.types.push_back(random.below(num_types));
  for (int e = 0; e < atoms * descriptor_dim; ++e) in.descriptors.push_back(static_cast<float>(random.uniform(-2, 2)));
  return in;
}

class NetworkWorkspace {
 public:
  NetworkWorkspace(const ModelProtocol& protocol, std::uint64_t capacity)
      : workspace_(make_internal_neighbor_workspace_plan(protocol, capacity, 1, false)), dim_(protocol.descriptor_dim) {}

  void write(const NetworkInput& in) {
    const DeviceWorkspaceView w = workspace_.view();
    const std::size_t cap = w.atom_capacity;
    // Descriptors are stored descriptor-major with stride atom_capacity: element k of atom i sits
    // at k·cap + i, so capacity 40, atom 3 and descriptor 2 give 83. Slots past the atoms stay
    // zero.
    std::vector<float> soa(static_cast<std::size_t>(dim_) * cap, 0.0f);
    const std::size_t atoms = in.types.size();
    for (std::size_t i = 0; i < atoms; ++i) {
      for (int k = 0; k < dim_; ++k) soa[k * cap + i] = in.descriptors[i * dim_ + k];
    }
    write_device(w.descriptors, soa);
    write_device(w.types, in.types);
    // Unwritten outputs keep this value.
    ASSERT_EQ(cudaMemset(w.potential, 0x7f, cap * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMemset(w.fp, 0x7f, dim_ * cap * sizeof(float)), cudaSuccess);
    // This array exists only when the plan allocates a schedule; one-type plans leave it null.
    if (w.type_scheduled_atoms != nullptr) {
      ASSERT_EQ(cudaMemset(w.type_scheduled_atoms, 0x7f, cap * sizeof(std::int32_t)), cudaSuccess);
    }
  }

  DeviceWorkspace& workspace() { return workspace_; }
  DeviceWorkspaceView view() const { return workspace_.view(); }
  std::vector<double> potential(int atoms) const { return read_device(view().potential, atoms); }
  // Reads the whole descriptor-major buffer and transposes the first atoms back to atom-major.
  std::vector<float> fp(int atoms) const {
    const std::size_t cap = view().atom_capacity;
    const std::vector<float> soa = read_device(view().fp, dim_ * cap);
    std::vector<float> out(static_cast<std::size_t>(atoms) * dim_);
    for (int i = 0; i < atoms; ++i) {
      for (int k = 0; k < dim_; ++k) out[static_cast<std::size_t>(i) * dim_ + k] = soa[k * cap + i];
    }
    return out;
  }

 private:
  DeviceWorkspace workspace_;
  int dim_;
};

// Checks every valid atom against the double network and every invalid one
// for untouched outputs. Returns the largest energy and fp deviations.
std::pair<double, double> check_network(const HostModelParameters& host, const NetworkInput& in,
                                        const NetworkWorkspace& ws, const std::string& label) {
  const int atoms = static_cast<int>(in.types.size());
  const int d = host.protocol.descriptor_dim;
  const std::vector<double> energy = ws.potential(atoms);
  const std::vector<float> fp = ws.fp(atoms);
  double worst_energy = 0.0, worst_fp = 0.0;
  int failures = 0;
  for (int i = 0; i < atoms; ++i) {
    const int t = in.types[i];
    // Invalid types on either side, below 0 or from num_types up, must leave energy and every fp
    // untouched.
    if (t < 0 || t >= host.protocol.num_types) {
      EXPECT_TRUE(is_double_sentinel(energy[i])) << label << ": atom " << i << " of invalid type was written";
      for (int k = 0; k < d; ++k) EXPECT_TRUE(is_float_sentinel(fp[static_cast<std::size_t>(i) * d + k]));
      continue;
    }
    const NetworkValue expected = layout_network(host, t, &in.descriptors[static_cast<std::size_t>(i) * d]);
    worst_energy = std::max(worst_energy, std::fabs(energy[i] - expected.energy));
    // failures counts only rejected values, since && short-circuits; messages stop after ten, but
    // the worst deviations still cover every atom.
    if (!kEnergyTolerance.accepts(energy[i], expected.energy) && failures++ < 10) {
      ADD_FAILURE() << label << ": energy of atom " << i << ": " << energy[i] << " vs " << expected.energy;
    }
    for (int k = 0; k < d; ++k) {
      const float value = fp[static_cast<std::size_t>(i) * d + k];
      worst_fp = std::max(worst_fp, std::fabs(value - expected.fp[k]));
      if (!kFpTolerance.accepts(value, expected.fp[k]) && failures++ < 10) {
        ADD_FAILURE() << label << ": fp " << k << " of atom " << i << ": " << value << " vs " << expected.fp[k];
      }
    }
  }
  return {worst_energy, worst_fp};
}

using NetworkStage = DeviceStageTest;

std::string model_path(const std::string& name, const std::string& variant, int types, int l_max,
                       std::array<int, 6> flags, int neurons) {
  qt::SyntheticModelSpec spec;
  spec.variant = variant;
  const std::vector<std::string> symbols{"H", "C", "N", "O", "S", "P", "Fe"};
  // The first types symbols, so types may be at most 7.
  spec.elements.assign(symbols.begin(), symbols.begin() + types);
  spec.l_max = l_max;
  spec.higher_body = flags;
  spec.n_max_radial = 5;
  spec.n_max_angular = 3;
  spec.hidden_neurons = neurons;
  // The seed depends on types and neurons, so the same arguments give the same weights.
  spec.seed = 1000 + types * 10 + neurons;
  return qt::write_synthetic_model(spec, name);
}

// ---------------------------------------------------------------------------

TEST_F(NetworkStage, DerivativesAreFiniteDifferencesOfTheReferenceNetwork) {
  // Descriptors here are random, not computed from a structure, which tests the network on its
  // own.
  for (const char* variant : {"nep4", "nep5"}) {
    const TestModel model(model_path(std::string("fd_") + variant, variant, 3, 4, {1, 1, 0, 0, 0, 0}, 9));
    const ModelProtocol& p = model.protocol();
    const int atoms = 24;
    const NetworkInput in = random_input(atoms, p.descriptor_dim, p.num_types, 5);
    NetworkWorkspace ws(p, atoms);
    ws.write(in);
    evaluate_ann_energy_on_device(p, atoms, model.device, ws.workspace());
    const std::vector<double> energy = ws.potential(atoms);
    const std::vector<float> fp = ws.fp(atoms);
    double worst_fp = 0.0, worst_energy = 0.0;
    for (int i = 0; i < atoms; ++i) {
      std::vector<double> q(in.descriptors.begin() + i * p.descriptor_dim,
                            in.descriptors.begin() + (i + 1) * p.descriptor_dim);
      const double e = reference_network_energy(model.reference, in.types[i], q);
      worst_energy = std::max(worst_energy, std::fabs(energy[i] - e));
      EXPECT_TRUE(kEnergyTolerance.accepts(energy[i], e)) << variant << " atom " << i;
      for (int k = 0; k < p.descriptor_dim; ++k) {
        // Central differences with h = 1e-5 on the double reference energy keep the truncation
        // error of order h².
        const double h = 1e-5;
        std::vector<double> up = q, down = q;
        up[k] += h;
        down[k] -= h;
        const double derivative = (reference_network_energy(model.reference, in.types[i], up) -
                                   reference_network_energy(model.reference, in.types[i], down)) /
                                  (2 * h);
        const float stage = fp[static_cast<std::size_t>(i) * p.descriptor_dim + k];
        worst_fp = std::max(worst_fp, std::fabs(stage - derivative));
        EXPECT_TRUE(kFpTolerance.accepts(stage, derivative))
            << variant << " atom " << i << " descriptor " << k << ": " << stage << " vs " << derivative;
      }
    }
    std::cout << "[ deviation ] " << variant << " network: energy " << worst_energy << " eV, fp vs finite differences "
              << worst_fp << "\n";
  }
}

struct ScheduleCase {
  std::string name;
  int num_types;
  int atoms;
  // Capacity may exceed the atom count, which leaves padding slots past the last atom.
  std::uint64_t capacity;
  // Types of the atoms; a value outside 0 .. num_types - 1 is an invalid type.
  std::function<std::vector<std::int32_t>(int atoms, int num_types)> types;
};

std::ostream& operator<<(std::ostream& out, const ScheduleCase& c) { return out << c.name; }

std::vector<std::int32_t> random_types(int atoms, int num_types, std::uint64_t seed, double invalid_share = 0.0) {
  qt::TestRandom random(seed);
  std::vector<std::int32_t> types;
  for (int i = 0; i < atoms; ++i) {
    // uniform() is drawn for every atom even at share 0. An invalid atom gets −1 or num_types with
    // equal chance, testing both sides of the valid range.
    const bool invalid = random.uniform() < invalid_share;
    types.push_back(invalid ? (random.below(2) == 0 ? -1 : num_types) : random.below(num_types));
  }
  return types;
}

class TypeSchedule : public DeviceStageTest, public ::testing::WithParamInterface<ScheduleCase> {};

// The schedule holds, per tile with at least two types, the tile's atoms
// grouped by ascending type with invalid types last, and leaves other tiles
// untouched; the network results are those of the double network whatever
// the schedule, and equal bit for bit to those of the same atoms sorted by
// type.
TEST_P(TypeSchedule, GroupsTilesAndLeavesResultsUnchanged) {
  const ScheduleCase& c = GetParam();
  const TestModel model(model_path("schedule_" + std::to_string(c.num_types), "nep4", c.num_types, 2,
                                   {0, 0, 0, 0, 0, 0}, 7));
  const ModelProtocol& p = model.protocol();
  NetworkInput in = random_input(c.atoms, p.descriptor_dim, p.num_types, 17);
  // Only the types are replaced; the descriptors from random_input stay.
  in.types = c.types(c.atoms, c.num_types);
  NetworkWorkspace ws(p, c.capacity);
  ws.write(in);
  evaluate_ann_energy_on_device(p, c.atoms, model.device, ws.workspace());
  const auto [energy_deviation, fp_deviation] = check_network(model.host, in, ws, c.name);
  std::cout << "[ deviation ] schedule " << c.name << ": energy " << energy_deviation << " eV, fp " << fp_deviation
            << "\n";

  // One type needs no schedule, so the plan allocates neither schedule array.
  if (c.num_types == 1) {
    EXPECT_EQ(ws.view().type_scheduled_atoms, nullptr);
    EXPECT_EQ(ws.view().type_schedule_active_type_counts, nullptr);
  } else {
    // Rounds up, so a partial last tile still counts as a tile.
    const int tiles = (c.atoms + kTypeScheduleTile - 1) / kTypeScheduleTile;
    const std::vector<std::int32_t> active = read_device(ws.view().type_schedule_active_type_counts, tiles);
    const std::vector<std::int32_t> order = read_device(ws.view().type_scheduled_atoms, c.atoms);
    for (int tile = 0; tile < tiles; ++tile) {
      const int begin = tile * kTypeScheduleTile;
      const int end = std::min(c.atoms, begin + kTypeScheduleTile);
      std::set<int> distinct;
      for (int i = begin; i < end; ++i) {
        if (in.types[i] >= 0 && in.types[i] < c.num_types) distinct.insert(in.types[i]);
      }
      // Active counts count only valid types.
      EXPECT_EQ(active[tile], static_cast<int>(distinct.size())) << "tile " << tile;
      // Tiles with fewer than two valid types are not scheduled and keep the 0x7f7f7f7f fill.
      if (distinct.size() < 2) {
        for (int i = begin; i < end; ++i) EXPECT_EQ(order[i], 0x7f7f7f7f) << "tile " << tile << " was written";
        continue;
      }
      std::vector<int> atoms(order.begin() + begin, order.begin() + end);
      std::vector<int> sorted = atoms;
      std::sort(sorted.begin(), sorted.end());
      // The sorted entries must be exactly begin .. end − 1: a permutation of the tile's own
      // atoms, with none taken from another tile.
      for (int i = begin; i < end; ++i) ASSERT_EQ(sorted[i - begin], i) << "tile " << tile << " is no permutation";
      // Invalid types rank after every valid type; atoms of the same type may come in any order.
      const auto rank = [&](int atom) {
        const int t = in.types[atom];
        return t >= 0 && t < c.num_types ? t : c.num_types;
      };
      for (std::size_t k = 1; k < atoms.size(); ++k) {
        EXPECT_LE(rank(atoms[k - 1]), rank(atoms[k])) << "tile " << tile << " position " << k;
      }
    }
  }

  // The same atoms sorted by type (identity order nearly everywhere): every
  // atom's results are the same bits.
  std::vector<int> by_type(c.atoms);
  for (int i = 0; i < c.atoms; ++i) by_type[i] = i;
  // by_type[k] is the original index of the atom placed at k. Raw sorting puts −1 first, unlike
  // the schedule, but each atom's result is compared on its own.
  std::stable_sort(by_type.begin(), by_type.end(), [&](int a, int b) { return in.types[a] < in.types[b]; });
  NetworkInput sorted;
  for (int i : by_type) {
    sorted.types.push_back(in.types[i]);
    sorted.descriptors.insert(sorted.descriptors.end(), in.descriptors.begin() + i * p.descriptor_dim,
                              in.descriptors.begin() + (i + 1) * p.descriptor_dim);
  }
  NetworkWorkspace ws_sorted(p, c.capacity);
  ws_sorted.write(sorted);
  evaluate_ann_energy_on_device(p, c.atoms, model.device, ws_sorted.workspace());
  const std::vector<double> e1 = ws.potential(c.atoms), e2 = ws_sorted.potential(c.atoms);
  const std::vector<float> f1 = ws.fp(c.atoms), f2 = ws_sorted.fp(c.atoms);
  for (int k = 0; k < c.atoms; ++k) {
    const int i = by_type[k];
    // memcmp requires the same bits, so an atom's result must not depend on its position or tile
    // mates; invalid atoms must keep the same fill.
    EXPECT_EQ(std::memcmp(&e1[i], &e2[k], sizeof(double)), 0) << "atom " << i;
    EXPECT_EQ(std::memcmp(&f1[static_cast<std::size_t>(i) * p.descriptor_dim],
                          &f2[static_cast<std::size_t>(k) * p.descriptor_dim], p.descriptor_dim * sizeof(float)),
              0)
        << "atom " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TypeSchedule,
    ::testing::Values(
        ScheduleCase{"one_type", 1, 203, 256, [](int n, int t) { return random_types(n, t, 1); }},
        ScheduleCase{"many_types_one_tile", 7, 301, 301, [](int n, int t) { return random_types(n, t, 2); }},
        ScheduleCase{"invalid_types_in_a_tile", 4, 77, 96, [](int n, int t) { return random_types(n, t, 3, 0.2); }},
        ScheduleCase{"only_invalid_types", 3, 13, 16, [](int n, int) { return std::vector<std::int32_t>(n, -1); }},
        ScheduleCase{"three_tiles_one_of_one_type", 3, 2501, 2600,
                     [](int n, int t) {
                       std::vector<std::int32_t> types = random_types(n, t, 4, 0.05);
                       for (int i = 1024; i < 2048; ++i) types[i] = 1;  // second tile: one type
                       return types;
                     }},
        ScheduleCase{"tile_boundary_not_multiple_of_8", 2, 1029, 1029,
                     [](int n, int t) { return random_types(n, t, 5); }},
        ScheduleCase{"few_atoms", 5, 5, 5, [](int n, int t) { return random_types(n, t, 6); }}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) { return info.param.name; });

TEST_F(NetworkStage, VersionFiveSubtractsTheTypeBias) {
  const TestModel model(model_path("nep5_bias", "nep5", 3, 3, {0, 0, 0, 0, 0, 0}, 5));
  const ModelProtocol& p = model.protocol();
  const NetworkInput in = random_input(40, p.descriptor_dim, p.num_types, 9);
  NetworkWorkspace ws(p, 40);
  ws.write(in);
  evaluate_ann_energy_on_device(p, 40, model.device, ws.workspace());
  // layout_network subtracts the version-5 type bias, so the stage must too.
  check_network(model.host, in, ws, "nep5");
  // The per-type biases are not all equal, so leaving them out would show.
  EXPECT_NE(model.reference.type_bias(0), model.reference.type_bias(1));
}

TEST_F(NetworkStage, SpinBaselineIsAddedInDoublePrecision) {
  const TestModel model(model_path("baseline", "nep4", 3, 2, {0, 0, 0, 0, 0, 0}, 4));
  const ModelProtocol& p = model.protocol();
  HostModelParameters with_baseline = model.host;
  // One baseline per type for the three types, indexed by each atom's type.
  with_baseline.spin_baseline = {1e6 + 0.125, -2.5e-9, 3.0};
  // A separate device model, so plain and shifted differ only in the baseline.
  const DeviceModel device(with_baseline);
  const NetworkInput in = random_input(30, p.descriptor_dim, p.num_types, 10);
  NetworkWorkspace plain(p, 30), shifted(p, 30);
  plain.write(in);
  shifted.write(in);
  evaluate_ann_energy_on_device(p, 30, model.device, plain.workspace());
  evaluate_ann_energy_on_device(p, 30, device, shifted.workspace());
  const std::vector<double> e0 = plain.potential(30), e1 = shifted.potential(30);
  for (int i = 0; i < 30; ++i) {
    // The comparison is exact: the stage's sum must equal the host's double sum bit for bit.
    EXPECT_EQ(e1[i], e0[i] + with_baseline.spin_baseline[in.types[i]]) << "atom " << i;
  }
}

TEST_F(NetworkStage, NoAtomsLaunchNothingButReportPendingErrors) {
  const TestModel model(model_path("empty", "nep4", 2, 2, {0, 0, 0, 0, 0, 0}, 4));
  NetworkWorkspace ws(model.protocol(), 8);
  // Launch count from the CPU device's test hook; zero atoms must add none.
  const std::uint64_t launches = cpu_device::testing::launches();
  build_atom_type_schedule_on_device(model.protocol(), 0, ws.workspace());
  evaluate_ann_energy_on_device(model.protocol(), 0, model.device, ws.workspace());
  EXPECT_EQ(cpu_device::testing::launches(), launches);
  // Leaves a pending error, which the next zero-atom call must still pick up and report as its
  // launch failure.
  EXPECT_EQ(cudaSetDevice(99), cudaErrorInvalidDevice);
  try {
    evaluate_ann_energy_on_device(model.protocol(), 0, model.device, ws.workspace());
    ADD_FAILURE() << "pending error not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("evaluate ANN energy kernel launch failed: ") + cudaGetErrorString(cudaErrorInvalidDevice));
  }
}

// A model with a given number of descriptors and neurons, random weights,
// built directly in the library's layout.
HostModelParameters layout_model(int num_types, int descriptor_dim, int hidden, int version, std::uint64_t seed) {
  HostModelParameters host;
  ModelProtocol& p = host.protocol;
  p.version = version;
  p.num_types = num_types;
  p.descriptor_dim = descriptor_dim;
  p.structural_descriptor_dim = descriptor_dim;
  p.hidden_neurons = hidden;
  p.radial_neighbor_capacity = 1;
  p.angular_neighbor_capacity = 1;
  // (version == 5) adds the one type-bias float. Example: D 300, H 80 and version 4 give 24000 +
  // 160 = 24160 per type and 48321 for two types plus the global bias.
  const std::uint64_t per_type = static_cast<std::uint64_t>(hidden) * descriptor_dim + 2 * hidden + (version == 5);
  p.ann_parameter_count = per_type * num_types + 1;
  qt::TestRandom random(seed);
  // Weights in ±1/√D keep the hidden sums of order one for any D.
  const double scale = 1.0 / std::sqrt(static_cast<double>(descriptor_dim));
  for (std::uint64_t e = 0; e < p.ann_parameter_count; ++e) {
    host.ann_type_major_qscaled.push_back(static_cast<float>(random.uniform(-scale, scale)));
  }
  // With unit q_scaler the scaled and unscaled layouts are identical.
  host.ann_type_major = host.ann_type_major_qscaled;
  host.q_scaler.assign(descriptor_dim, 1.0f);
  return host;
}

TEST_F(NetworkStage, WideNetworksShrinkTheTile) {
  // 32 atoms per block while (D + H) x 128 bytes fit 48 KiB; above, up to the
  // opt-in limit (101376 bytes here) with the attribute raised; beyond that
  // 16, then 8 atoms per block.
  for (const auto& [d, h] : {std::pair{300, 80}, std::pair{700, 100}, std::pair{1500, 120}, std::pair{3000, 100}}) {
    const HostModelParameters host = layout_model(2, d, h, 4, d + h);
    const DeviceModel device(host);
    const int atoms = 37;
    const NetworkInput in = random_input(atoms, d, 2, 3);
    NetworkWorkspace ws(host.protocol, atoms);
    ws.write(in);
    evaluate_ann_energy_on_device(host.protocol, atoms, device, ws.workspace());
    check_network(host, in, ws, "D " + std::to_string(d) + " H " + std::to_string(h));
  }
  // 3220 × 32 = 103040 bytes even at 8 atoms, above the 101376 limit, so the stage must refuse.
  const HostModelParameters huge = layout_model(2, 3100, 120, 4, 1);
  const DeviceModel device(huge);
  NetworkWorkspace ws(huge.protocol, 8);
  // All eight atoms get type 0, so the error comes from the network's size and not from invalid
  // types.
  ASSERT_EQ(cudaMemset(ws.view().types, 0, 8 * sizeof(std::int32_t)), cudaSuccess);
  try {
    evaluate_ann_energy_on_device(huge.protocol, 8, device, ws.workspace());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "scheduled ANN subwarp state exceeds CUDA shared-memory capacity");
  }
}

// Counter and cursor take 8 bytes per type: 7000 give 56000 and 13000 give 104000, above 101376.
TEST_F(NetworkStage, ScheduleOfThousandsOfTypesUsesTheOptInLimit) {
  // 7000 types need 56000 bytes of counters and cursors; 13000 need more
  // than the device allows.
  ModelProtocol p;
  p.version = 4;
  p.num_types = 7000;
  // Only the schedule is built, so the smallest descriptor size serves.
  p.descriptor_dim = 1;
  const int atoms = 3000;
  DeviceWorkspace ws(make_internal_neighbor_workspace_plan(p, atoms, 1, false));
  const std::vector<std::int32_t> types = random_types(atoms, p.num_types, 12);
  write_device(ws.view().types, types);
  build_atom_type_schedule_on_device(p, atoms, ws);
  const std::vector<std::int32_t> order = read_device(ws.view().type_scheduled_atoms, atoms);
  // Assumes the 3000 atoms fill three tiles; every type is valid, so raw types are compared.
  for (int tile = 0; tile < 3; ++tile) {
    const int begin = tile * kTypeScheduleTile, end = std::min(atoms, begin + kTypeScheduleTile);
    for (int k = begin + 1; k < end; ++k) EXPECT_LE(types[order[k - 1]], types[order[k]]);
  }
  p.num_types = 13000;
  try {
    build_atom_type_schedule_on_device(p, atoms, ws);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "local type grouping exceeds CUDA shared-memory capacity");
  }
}

// ---------------------------------------------------------------------------
// Checks

struct NetworkSetup {
  // The breakage edits only this protocol copy, which is passed to the entry. Model and workspace
  // come from the unchanged protocol, so a larger descriptor_dim or ann_parameter_count makes
  // their buffers look too small.
  ModelProtocol protocol;
  int atom_count = 8;
  const char* dropped_array = nullptr;
  bool no_ann = false;
  bool no_q_scaler = false;
  bool schedule_only = false;  // call build_atom_type_schedule_on_device
};

struct NetworkCheck {
  std::string name;
  std::function<void(NetworkSetup&)> breakage;
  std::string message;
  int launches_before_failure = 0;  // the schedule is queued before the network's own checks
};

std::ostream& operator<<(std::ostream& out, const NetworkCheck& c) { return out << c.name; }

class NetworkChecks : public DeviceStageTest, public ::testing::WithParamInterface<NetworkCheck> {};

TEST_P(NetworkChecks, RefuseWithTheirMessage) {
  const TestModel model(model_path("checks", "nep4", 2, 2, {0, 0, 0, 0, 0, 0}, 4));
  NetworkSetup setup{model.protocol()};
  GetParam().breakage(setup);
  // Capacity 16, so atom counts 17 and 20 exceed it while the default 8 fits.
  WorkspacePlan plan = make_internal_neighbor_workspace_plan(model.protocol(), 16, 1, false);
  if (setup.dropped_array != nullptr) {
    plan.arrays.erase(std::remove_if(plan.arrays.begin(), plan.arrays.end(),
                                     [&](const DeviceArrayPlan& a) { return a.name == setup.dropped_array; }),
                      plan.arrays.end());
  }
  DeviceWorkspace workspace(plan);
  // Zero types, when the array exists, let the schedule launch run before a network check fails.
  if (workspace.view().types != nullptr) {
    ASSERT_EQ(cudaMemset(workspace.view().types, 0, 16 * sizeof(std::int32_t)), cudaSuccess);
  }
  HostModelParameters host = model.host;
  if (setup.no_ann) host.ann_type_major_qscaled.clear();
  if (setup.no_q_scaler) host.q_scaler.clear();
  const DeviceModel device(host);
  const std::uint64_t launches = cpu_device::testing::launches();
  try {
    if (setup.schedule_only) {
      build_atom_type_schedule_on_device(setup.protocol, setup.atom_count, workspace);
    } else {
      evaluate_ann_energy_on_device(setup.protocol, setup.atom_count, device, workspace);
    }
    ADD_FAILURE() << "no error; expected \"" << GetParam().message << "\"";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
  // Zero means the check failed before any launch; one means the schedule launch ran and the
  // network's own check came after.
  EXPECT_EQ(cpu_device::testing::launches() - launches, static_cast<std::uint64_t>(GetParam().launches_before_failure));
}

INSTANTIATE_TEST_SUITE_P(
    All, NetworkChecks,
    ::testing::Values(
        NetworkCheck{"negative_atoms", [](NetworkSetup& s) { s.atom_count = -1; }, "atom_count must be non-negative"},
        NetworkCheck{"version3", [](NetworkSetup& s) { s.protocol.version = 3; }, "ANN energy kernel supports NEP4/NEP5"},
        NetworkCheck{"no_types", [](NetworkSetup& s) { s.protocol.num_types = 0; }, "num_types must be positive"},
        NetworkCheck{"no_descriptors", [](NetworkSetup& s) { s.protocol.descriptor_dim = 0; },
                     "descriptor_dim must be positive"},
        NetworkCheck{"no_neurons", [](NetworkSetup& s) { s.protocol.hidden_neurons = 0; },
                     "hidden_neurons must be positive"},
        NetworkCheck{"beyond_capacity", [](NetworkSetup& s) { s.atom_count = 17; },
                     "atom_count exceeds workspace atom capacity"},
        NetworkCheck{"no_ann", [](NetworkSetup& s) { s.no_ann = true; }, "model missing q-scaled ANN parameters", 1},
        NetworkCheck{"no_q_scaler", [](NetworkSetup& s) { s.no_q_scaler = true; }, "model missing q_scaler", 1},
        NetworkCheck{"short_ann", [](NetworkSetup& s) { s.protocol.ann_parameter_count += 1; },
                     "q-scaled ANN parameter buffer is too small", 1},
        NetworkCheck{"short_q_scaler", [](NetworkSetup& s) { s.protocol.descriptor_dim += 1; },
                     "q_scaler buffer is too small", 1},
        NetworkCheck{"types", [](NetworkSetup& s) { s.dropped_array = "types"; }, "workspace missing atom types"},
        NetworkCheck{"descriptors", [](NetworkSetup& s) { s.dropped_array = "descriptors"; },
                     "workspace missing descriptors", 1},
        NetworkCheck{"potential", [](NetworkSetup& s) { s.dropped_array = "potential"; },
                     "workspace missing potential output", 1},
        NetworkCheck{"fp", [](NetworkSetup& s) { s.dropped_array = "fp"; },
                     "workspace missing descriptor derivative cache", 1},
        NetworkCheck{"schedule", [](NetworkSetup& s) { s.dropped_array = "type_scheduled_atoms"; },
                     "workspace missing atom type schedule"},
        NetworkCheck{"active_counts", [](NetworkSetup& s) { s.dropped_array = "type_schedule_active_type_counts"; },
                     "workspace missing atom type schedule active-type counts"},
        NetworkCheck{"schedule_negative_atoms",
                     [](NetworkSetup& s) {
                       s.schedule_only = true;
                       s.atom_count = -3;
                     },
                     "atom_count must be non-negative"},
        NetworkCheck{"schedule_no_types",
                     [](NetworkSetup& s) {
                       s.schedule_only = true;
                       s.protocol.num_types = 0;
                     },
                     "num_types must be positive"},
        NetworkCheck{"schedule_beyond_capacity",
                     [](NetworkSetup& s) {
                       s.schedule_only = true;
                       s.atom_count = 20;
                     },
                     "atom_count exceeds workspace atom capacity"}),
    [](const ::testing::TestParamInfo<NetworkCheck>& info) { return info.param.name; });

TEST_F(NetworkStage, OneTypeModelsNeedNoSchedule) {
  // One type: no schedule is built or read, even with schedule arrays that
  // hold garbage; the schedule entry returns before looking at anything.
  const TestModel model(model_path("one_type", "nep4", 1, 2, {0, 0, 0, 0, 0, 0}, 4));
  // The workspace is planned for two types so schedule arrays exist, but the stage gets the
  // one-type protocol.
  ModelProtocol two_types = model.protocol();
  two_types.num_types = 2;
  NetworkWorkspace ws(two_types, 40);  // has schedule arrays, poisoned
  const NetworkInput in = random_input(40, model.protocol().descriptor_dim, 1, 8);
  ws.write(in);
  ASSERT_EQ(cudaMemset(ws.view().type_schedule_active_type_counts, 0x7f, sizeof(std::int32_t)), cudaSuccess);
  const std::uint64_t launches = cpu_device::testing::launches();
  evaluate_ann_energy_on_device(model.protocol(), 40, model.device, ws.workspace());
  // Exactly one launch, the network kernel: no schedule is built.
  EXPECT_EQ(cpu_device::testing::launches() - launches, 1u);
  check_network(model.host, in, ws, "one type");
  // An empty plan has no arrays; with one type the schedule entry must return without an
  // exception.
  DeviceWorkspace bare(WorkspacePlan{});
  build_atom_type_schedule_on_device(model.protocol(), 40, bare);
}

TEST_F(NetworkStage, CudaFailuresNameTheirStep) {
  // 400 + 50 = 450 values × 128 bytes = 57600, above 49152, so the device queries and the
  // shared-memory attribute call are reached.
  const HostModelParameters wide = layout_model(2, 400, 50, 4, 4);
  const DeviceModel device(wide);
  NetworkWorkspace ws(wide.protocol, 8);
  ws.write(random_input(8, 400, 2, 1));
  const struct {
    const char* function;
    int nth;
    const char* step;
  } cases[] = {
      {"launch", 1, "build local type schedule launch failed"},
      {"cudaGetDevice", 1, "get CUDA device for scheduled ANN"},
      {"cudaGetDeviceProperties", 1, "get CUDA properties for scheduled ANN"},
      {"cudaFuncSetAttribute", 1, "configure scheduled ANN shared memory"},
      {"launch", 2, "evaluate ANN energy kernel launch failed"},
  };
  for (const auto& c : cases) {
    // Makes the nth call of the named function fail; the steps run in this order, and the network
    // launch is the second launch.
    cpu_device::testing::inject_failure(c.function, c.nth, cudaErrorInvalidValue);
    try {
      evaluate_ann_energy_on_device(wide.protocol, 8, device, ws.workspace());
      ADD_FAILURE() << c.step << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.step) + ": " + cudaGetErrorString(cudaErrorInvalidValue));
    }
    cpu_device::testing::clear_injected_failures();
    // No error may stay pending after a reported failure.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  ModelProtocol many = wide.protocol;
  // 7000 types need 56000 bytes, above 49152, so type grouping makes its own device queries and
  // attribute call.
  many.num_types = 7000;
  DeviceWorkspace schedule(make_internal_neighbor_workspace_plan(many, 8, 1, false));
  ASSERT_EQ(cudaMemset(schedule.view().types, 0, 8 * sizeof(std::int32_t)), cudaSuccess);
  for (const auto& [function, step] : {std::pair{"cudaGetDevice", "get CUDA device for type grouping"},
                                       std::pair{"cudaGetDeviceProperties", "get CUDA properties for type grouping"},
                                       std::pair{"cudaFuncSetAttribute", "configure local type-group shared memory"}}) {
    cpu_device::testing::inject_failure(function, 1, cudaErrorInvalidValue);
    try {
      build_atom_type_schedule_on_device(many, 8, schedule);
      ADD_FAILURE() << step << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(step) + ": " + cudaGetErrorString(cudaErrorInvalidValue));
    }
    cpu_device::testing::clear_injected_failures();
  }
}

}  // namespace
}  // namespace quorvel::cuda_backend::test
