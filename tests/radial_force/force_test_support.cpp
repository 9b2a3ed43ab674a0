/*
 * Helpers shared by the radial force tests. They build radial-only synthetic model specs, run the
 * descriptor stage and then the ANN energy stage on a workspace, and copy structure-of-arrays
 * device buffers into atom-major host vectors. They also sum per-atom virial rows into a row-major
 * 3 x 3 matrix and compare two vectors within a tolerance. Vectors produced by read_soa are what
 * total_virial_row_major and expect_close are given.
 */
#include "force_test_support.h"

#include <algorithm>
#include <cmath>

#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/ann_energy.h"

namespace quorvel::cuda_backend::test {

qt::SyntheticModelSpec radial_only_spec(int types, int basis_size_radial, const std::string& variant,
                                        std::uint64_t seed) {
  qt::SyntheticModelSpec spec;
  spec.variant = variant;
  const std::vector<std::string> elements{"Si", "O", "Ge", "C"};
  // types must be between 0 and 4, since the first `types` names are taken from a four-entry list.
  spec.elements.assign(elements.begin(), elements.begin() + types);
  spec.l_max = 0;
  spec.n_max_radial = 3;
  spec.n_max_angular = 0;
  spec.basis_size_radial = basis_size_radial;
  spec.basis_size_angular = 2;
  spec.cutoff_radial = 5.0;
  spec.cutoff_angular = 3.0;
  spec.hidden_neurons = 5;
  spec.seed = seed;
  return spec;
}

void run_descriptors_and_network(const TestModel& model, DeviceWorkspace& workspace, int atom_count,
                                 const SimulationBox& box, DescriptorCoreTopology topology) {
  // The energy stage reads the descriptors this call leaves in the workspace, so the order of the
  // two calls matters.
  build_descriptor_core_from_positions_on_device(model.protocol(), atom_count, box, model.device, workspace, topology);
  evaluate_ann_energy_on_device(model.protocol(), atom_count, model.device, workspace);
}

std::vector<double> read_soa(const double* data, std::uint64_t capacity, int atoms, int components) {
  // The whole buffer of components * capacity values is read, and component c of atom i sits at c
  // * capacity + i. For example, with capacity 8, component 1 of atom 2 is soa[10] and lands at
  // out[2 * components + 1].
  const std::vector<double> soa = read_device(data, static_cast<std::size_t>(components) * capacity);
  std::vector<double> out(static_cast<std::size_t>(atoms) * components);
  for (int i = 0; i < atoms; ++i) {
    for (int c = 0; c < components; ++c) out[static_cast<std::size_t>(i) * components + c] = soa[c * capacity + i];
  }
  return out;
}

int row_major_of_device_component(int m) {
  // Maps the device component order given in the header to row-major positions. For example, m = 3
  // (xy) maps to 1 (row 0, column 1), and m = 6 (yx) maps to 3.
  static const int kRowMajor[9] = {0, 4, 8, 1, 2, 5, 3, 6, 7};
  return kRowMajor[m];
}

std::array<double, 9> total_virial_row_major(const std::vector<double>& rows, int begin, int end) {
  std::array<double, 9> total{};
  for (int i = begin; i < end; ++i) {
    for (int m = 0; m < 9; ++m) total[row_major_of_device_component(m)] += rows[static_cast<std::size_t>(i) * 9 + m];
  }
  return total;
}

double largest_magnitude(const std::vector<double>& values) {
  double largest = 0.0;
  for (double v : values) largest = std::max(largest, std::fabs(v));
  return largest;
}

double expect_close(const std::vector<double>& stage, const std::vector<double>& expected, const Tolerance& tolerance,
                    const std::string& label) {
  // A size mismatch is reported, but the entries the two vectors share are still compared.
  EXPECT_EQ(stage.size(), expected.size()) << label;
  double worst = 0.0;
  int failures = 0;
  for (std::size_t e = 0; e < std::min(stage.size(), expected.size()); ++e) {
    const double deviation = std::fabs(stage[e] - expected[e]);
    // std::max(worst, NaN) would return worst and hide the NaN, so a NaN deviation is stored
    // explicitly. Once stored, later max calls keep it, because comparisons with NaN are false.
    worst = std::isnan(deviation) ? deviation : std::max(worst, deviation);
    // Because of the short circuit, failures only counts rejected entries, and at most eight of
    // them produce a message.
    if (!tolerance.accepts(stage[e], expected[e]) && failures++ < 8) {
      ADD_FAILURE() << label << ": entry " << e << ": stage " << stage[e] << ", expected " << expected[e];
    }
  }
  return worst;
}

}  // namespace quorvel::cuda_backend::test
