#pragma once

// Spin models written by the model writer and loaded by the library, random
// periodic systems with spins, staging of a system into a workspace, and the
// read-back of the spin block and the atom-major caches.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_model.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_file.h"
#include "cuda_backend/workspace_plan.h"
#include "spin/spin_reference.h"

namespace quorvel::spin_test {

namespace cb = quorvel::cuda_backend;

struct SpinCase {
  int compress;
  int basis_size;
  int l_max;
  bool chiral;
};

std::string case_name(const SpinCase& c);
inline void PrintTo(const SpinCase& c, std::ostream* os) { *os << case_name(c); }

// Radial cutoff of the test models; their spin cutoff is kSpinCutoff.
inline constexpr double kRadialCutoff = 4.5;
inline constexpr double kSpinCutoff = 4.0;

// A two-type spin model of the given shape, loaded and uploaded.
struct SpinModel {
  SpinModel(const SpinCase& shape_case, std::uint64_t seed);
  const cb::ModelProtocol& protocol() const { return host.protocol; }
  SpinShape shape() const;

  cb::HostModelParameters host;
  std::unique_ptr<cb::DeviceModel> device;
  std::vector<double> spin_coefficients;  // the spin section, as the reference reads it
};

// `atoms` random atoms of two types in a triclinic cell at least 9.4 A thick,
// spins of random direction and lengths 0.3 .. 2; radial lists by minimum
// image within kRadialCutoff, shuffled.
SpinSystem random_spin_system(int atoms, std::uint64_t seed);

// Neighbour lists within `cutoff` by minimum image (all j != i), shuffled
// when seed != 0.
std::vector<std::vector<int>> minimum_image_lists(const SpinSystem& system, double cutoff, std::uint64_t seed);

cb::SimulationBox simulation_box_of(const SpinSystem& system);

// A workspace of the model's internal plan with room for `capacity` atoms,
// holding the system's types, positions, spins and lists; the spin rows,
// every other descriptor row and the caches are filled with a sentinel.
// `spin_transfer` adds the spin-transfer output; `virial_sink` uses the
// external-list plan, which adds the single-precision per-atom virial sink.
std::unique_ptr<cb::DeviceWorkspace> stage_spin_system(const cb::ModelProtocol& protocol, const SpinSystem& system,
                                                       std::uint64_t capacity, bool spin_transfer = false,
                                                       bool virial_sink = false);

inline constexpr std::uint32_t kSentinelBits = 0x7f7f7f7fu;
bool is_sentinel(float value);

// Device floats read back.
std::vector<float> read_floats(const float* data, std::size_t count);
// Descriptor row `row` of atoms 0 .. atoms - 1.
std::vector<float> read_descriptor_row(const cb::DeviceWorkspace& workspace, int row, int atoms);

}  // namespace quorvel::spin_test
