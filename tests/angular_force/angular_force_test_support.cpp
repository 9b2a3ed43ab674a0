/*
 * Builds a double-precision oracle for the angular force stage, plus helpers that read device
 * arrays back and compare them with it. For each centre atom, linearised_angular_forces sums every
 * neighbour's pair terms with add_pair_terms, then for one neighbour at a time takes that pair
 * out, puts it back shifted by plus and minus h along each axis, and differences AtomAngularEnergy
 * with fp held fixed. The resulting dE_i/dr_ij feeds both atoms' forces and the two virial tables.
 * read_soa_double and read_soa_float turn component-major device arrays into atom-major vectors
 * for expect_close.
 */
#include "angular_force/angular_force_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorvel::cuda_backend::test {

namespace {

// Angular energy of one atom, sum_n sum_channels fp q(S_n), from its
// expansion sums S (n-major, components fastest) in double precision.
class AtomAngularEnergy {
 public:
  AtomAngularEnergy(const qt::ReferenceModel& model, const float* fp)
      : model_(model), fp_(fp), components_(model.angular_component_count()) {}

  // fp holds the radial descriptors first, then the angular ones channel-major with n fastest. For
  // example, with n_max_radial 3 and n_max_angular 2, channel 1 at n = 0 reads fp[4 + 1 * 3 + 0] =
  // fp[7].
  double operator()(const std::vector<double>& sums) const {
    const std::array<double, 80>& w = qt::reference_angular_weights();
    const int radial = model_.n_max_radial + 1;
    const int channels = model_.n_max_angular + 1;
    double energy = 0.0;
    for (int n = 0; n < channels; ++n) {
      const double* s = sums.data() + static_cast<std::size_t>(n) * components_;
      const auto fp_of = [&](int channel) { return static_cast<double>(fp_[radial + channel * channels + n]); };
      for (int l = 1; l <= model_.l_max_3body; ++l) {
        // Order l takes 2l + 1 components, so its block starts after 3 + 5 + ... components, at
        // l*l - 1: 0, 3, 8, 15 for l = 1 to 4.
        const int base = l * l - 1;
        double q = w[base] * s[base] * s[base];
        // Components m = 1 to 2l get twice their weight, and m = 0 is counted once.
        for (int m = 1; m <= 2 * l; ++m) q += 2.0 * w[base + m] * s[base + m] * s[base + m];
        energy += fp_of(l - 1) * q;
      }
      const bool flags[6] = {model_.q222, model_.q1111, model_.q112, model_.q123, model_.q233, model_.q134};
      if (std::any_of(flags, flags + 6, [](bool f) { return f; })) {
        std::array<double, 24> low{};
        // The invariants read the first 24 components, which are orders 1 to 4. Components past
        // the model's count stay zero, so for l_max 1 only the first three are filled.
        for (int c = 0; c < std::min(24, components_); ++c) low[c] = s[c];
        const std::array<double, 6> invariants = qt::reference_higher_body_invariants(low);
        // Higher-body channels follow the l_max_3body three-body channels. Each enabled flag takes
        // the next channel in flag order, so disabled flags use up no fp entry.
        int channel = model_.l_max_3body;
        for (int f = 0; f < 6; ++f) {
          if (flags[f]) energy += fp_of(channel++) * invariants[f];
        }
      }
    }
    return energy;
  }

 private:
  const qt::ReferenceModel& model_;
  const float* fp_;
  int components_;
};

// g_n(|d|) Y_c(d / |d|) for every n and c, added with the given sign.
void add_pair_terms(const qt::ReferenceModel& model, int type_i, int type_j, const std::array<double, 3>& d,
                    double sign, std::vector<double>& sums) {
  const int components = model.angular_component_count();
  const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const std::vector<double> y =
      qt::reference_angular_components(model.l_max_3body, {d[0] / r, d[1] / r, d[2] / r});
  for (int n = 0; n <= model.n_max_angular; ++n) {
    const double g = qt::reference_angular_function(model, type_i, type_j, n, r);
    for (int c = 0; c < components; ++c) sums[static_cast<std::size_t>(n) * components + c] += sign * g * y[c];
  }
}

}  // namespace

LinearisedAngularForces linearised_angular_forces(const qt::ReferenceModel& model, const qt::ReferenceStructure& s,
                                                  const std::vector<float>& fp_atom_major, int descriptor_dim,
                                                  int centre_count, double h) {
  const int atoms = static_cast<int>(s.atom_count());
  LinearisedAngularForces out;
  out.forces.assign(3 * static_cast<std::size_t>(atoms), 0.0);
  out.centre_virial.assign(9 * static_cast<std::size_t>(atoms), 0.0);
  out.neighbour_virial.assign(9 * static_cast<std::size_t>(atoms), 0.0);
  const std::size_t sum_count =
      static_cast<std::size_t>(model.n_max_angular + 1) * static_cast<std::size_t>(model.angular_component_count());
  // A negative centre_count means every atom is a centre. A larger one is clamped to the atom
  // count.
  const int centres = centre_count < 0 ? atoms : std::min(centre_count, atoms);
  for (int i = 0; i < centres; ++i) {
    const AtomAngularEnergy energy(model, fp_atom_major.data() + static_cast<std::size_t>(i) * descriptor_dim);
    const std::vector<qt::ReferenceNeighbor> neighbors = qt::reference_neighbors(s, i, model.cutoff_angular);
    std::vector<double> sums(sum_count, 0.0);
    for (const qt::ReferenceNeighbor& n : neighbors) {
      add_pair_terms(model, s.types[i], s.types[n.index], n.displacement, 1.0, sums);
    }
    for (const qt::ReferenceNeighbor& n : neighbors) {
      // dE_i / dr_ij by central differences, moving only this pair.
      std::vector<double> base = sums;
      // Only the moved pair is taken out of the sums; every other neighbour's terms stay fixed.
      // This makes the difference the partial derivative with respect to this one pair
      // displacement.
      add_pair_terms(model, s.types[i], s.types[n.index], n.displacement, -1.0, base);
      std::array<double, 3> gradient{};
      for (int a = 0; a < 3; ++a) {
        std::array<double, 3> plus = n.displacement, minus = n.displacement;
        plus[a] += h;
        minus[a] -= h;
        std::vector<double> up = base, down = base;
        add_pair_terms(model, s.types[i], s.types[n.index], plus, 1.0, up);
        add_pair_terms(model, s.types[i], s.types[n.index], minus, 1.0, down);
        // Central differencing leaves an error of order h squared.
        gradient[a] = (energy(up) - energy(down)) / (2.0 * h);
      }
      for (int a = 0; a < 3; ++a) {
        // The gradient is added to the centre and subtracted from the neighbour, so each pair's
        // force contributions cancel and the net force stays zero.
        out.forces[3 * static_cast<std::size_t>(i) + a] += gradient[a];
        out.forces[3 * static_cast<std::size_t>(n.index) + a] -= gradient[a];
      }
      for (int v = 0; v < 9; ++v) {
        // kVirialRows and kVirialColumns give the row and column of component v. For example, v =
        // 3 is xy, so the term is -d_x times dE/dr_y.
        const double term = -n.displacement[kVirialRows[v]] * gradient[kVirialColumns[v]];
        // The same term goes to the centre's row for the total target and to the neighbour's row
        // for the per-atom target.
        out.centre_virial[9 * static_cast<std::size_t>(i) + v] += term;
        out.neighbour_virial[9 * static_cast<std::size_t>(n.index) + v] += term;
      }
    }
  }
  // force_scale is the largest absolute force component, and the callers build their absolute
  // tolerances on it.
  for (double f : out.forces) out.force_scale = std::max(out.force_scale, std::fabs(f));
  return out;
}

std::vector<double> read_soa_double(const double* data, std::size_t capacity, int atoms, int count) {
  // On the device, component k of atom i sits at k * capacity + i. For example, with capacity 128,
  // z of atom 5 is element 261.
  const std::vector<double> soa = read_device(data, static_cast<std::size_t>(count) * capacity);
  std::vector<double> out(static_cast<std::size_t>(atoms) * count);
  for (int i = 0; i < atoms; ++i) {
    for (int k = 0; k < count; ++k) out[static_cast<std::size_t>(i) * count + k] = soa[k * capacity + i];
  }
  return out;
}

std::vector<float> read_soa_float(const float* data, std::size_t capacity, int atoms, int count) {
  const std::vector<float> soa = read_device(data, static_cast<std::size_t>(count) * capacity);
  std::vector<float> out(static_cast<std::size_t>(atoms) * count);
  for (int i = 0; i < atoms; ++i) {
    for (int k = 0; k < count; ++k) out[static_cast<std::size_t>(i) * count + k] = soa[k * capacity + i];
  }
  return out;
}

void zero_device(void* data, std::size_t bytes) { ASSERT_EQ(cudaMemset(data, 0, bytes), cudaSuccess); }

// Every byte is set to 0x7f, a pattern that the sentinel checks recognise in place of a written
// value.
void poison_device(void* data, std::size_t bytes) { ASSERT_EQ(cudaMemset(data, 0x7f, bytes), cudaSuccess); }

void copy_angular_stage_inputs(const DeviceWorkspace& from, DeviceWorkspace& to) {
  ASSERT_EQ(from.view().atom_capacity, to.view().atom_capacity);
  for (const char* name : {"types", "type_scheduled_atoms", "type_schedule_active_type_counts", "nn_angular",
                           "nl_angular_slot_major", "r12_angular", "f12x", "f12y", "f12z", "fp", "sum_fxyz"}) {
    const DeviceWorkspace::Allocation* source = from.find_allocation(name);
    const DeviceWorkspace::Allocation* target = to.find_allocation(name);
    // An array the source lacks is skipped. One it has must exist in the target with the same
    // element count.
    if (source == nullptr) continue;
    ASSERT_NE(target, nullptr) << name;
    ASSERT_EQ(source->count, target->count) << name;
    // float64 arrays take 8 bytes per element and all other scalar types 4.
    const std::size_t bytes = source->count * (source->scalar_type == ScalarType::float64 ? 8 : 4);
    if (bytes > 0) ASSERT_EQ(cudaMemcpy(target->data, source->data, bytes, cudaMemcpyDeviceToDevice), cudaSuccess);
  }
}

ForceDeviation expect_close(const std::vector<double>& stage, const std::vector<double>& expected, int per_atom,
                            double absolute, double relative, const std::string& label) {
  ForceDeviation worst;
  EXPECT_EQ(stage.size(), expected.size()) << label;
  int failures = 0;
  for (std::size_t e = 0; e < std::min(stage.size(), expected.size()); ++e) {
    const double deviation = std::fabs(stage[e] - expected[e]);
    const double allowed = absolute + relative * std::fabs(expected[e]);
    // Once a NaN deviation is seen it is kept, because std::max returns its first argument when
    // compared with NaN. The worst deviation then reports NaN.
    worst.absolute = std::isnan(deviation) ? deviation : std::max(worst.absolute, deviation);
    worst.ratio = std::isnan(deviation) ? deviation : std::max(worst.ratio, deviation / allowed);
    // The negated comparison also counts NaN as a failure. Only the first 8 failures are reported,
    // to keep the output short.
    if (!(deviation <= allowed) && failures++ < 8) {
      ADD_FAILURE() << label << ": atom " << e / per_atom << " component " << e % per_atom << ": stage " << stage[e]
                    << ", expected " << expected[e];
    }
  }
  return worst;
}

}  // namespace quorvel::cuda_backend::test
