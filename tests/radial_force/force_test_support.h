#pragma once

// Shared pieces of the radial and ZBL force tests: radial-only model specs
// (no angular channels, so that descriptors, network and the radial stage
// give the whole force), running the stages before the force stage, reading
// forces and virial rows back, and comparing with the reference's finite
// differences. Staging, lists and the reference model come from the
// descriptor tests' support.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "descriptor/descriptor_test_support.h"
#include "support/crystal.h"
#include "support/synthetic_model.h"

namespace quorvel::cuda_backend::test {

// A model without angular channels (l_max 0): `types` of Si, O, Ge, C,
// four radial channels, radial cutoff 5 A.
qt::SyntheticModelSpec radial_only_spec(int types, int basis_size_radial, const std::string& variant,
                                        std::uint64_t seed);

// Descriptors and network energies of the first `atom_count` atoms.
void run_descriptors_and_network(const TestModel& model, DeviceWorkspace& workspace, int atom_count,
                                 const SimulationBox& box, DescriptorCoreTopology topology);

// Atom-major copies (atom i, component c at [i * components + c]) of the
// first `atoms` atoms of a structure-of-arrays device array.
std::vector<double> read_soa(const double* data, std::uint64_t capacity, int atoms, int components);

// Sum of the device-order virial rows (atom-major, nine per atom) of atoms
// [begin, end), as a row-major 3 x 3 matrix.
std::array<double, 9> total_virial_row_major(const std::vector<double>& rows, int begin, int end);

// Row-major position of device virial component m (xx, yy, zz, xy, xz, yz,
// yx, zx, zy).
int row_major_of_device_component(int m);

// Largest |value| of a list.
double largest_magnitude(const std::vector<double>& values);

// Compares `stage` with `expected` entry by entry within
// absolute + relative * |expected|; reports at most a few failures with
// `label`. Returns the largest absolute deviation.
double expect_close(const std::vector<double>& stage, const std::vector<double>& expected, const Tolerance& tolerance,
                    const std::string& label);

}  // namespace quorvel::cuda_backend::test
