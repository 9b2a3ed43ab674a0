#pragma once

// Shared pieces of the descriptor and network tests: a model loaded both by
// the library (host parameters and device upload) and by the independent
// reference evaluator; structures staged into a workspace with neighbour
// lists from a host-side search; read-back helpers; and comparison of the
// stage's results with the reference.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_model.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_file.h"
#include "support/nep_reference.h"

namespace quorvel::cuda_backend::test {

namespace qt = quorvel::testing;

// One model file as the library and the reference read it.
struct TestModel {
  explicit TestModel(const std::string& path);
  // The library reads `path`; the reference reads `reference_path`.
  TestModel(const std::string& path, const std::string& reference_path);

  const ModelProtocol& protocol() const { return host.protocol; }

  qt::ReferenceModel reference;
  HostModelParameters host;
  DeviceModel device;
};

// Neighbour lists of every atom of a batch, by global atom index.
struct NeighborLists {
  std::vector<std::vector<int>> radial;
  std::vector<std::vector<int>> angular;
};

// Lists of each structure from the reference's all-images search, with the
// structures' atoms numbered one after another. Each structure must be
// thick enough that every neighbour has one image within the cutoff. With a
// non-zero seed every list is shuffled (so that neighbour types interleave);
// otherwise the reference's order is kept.
NeighborLists reference_neighbor_lists(const std::vector<qt::ReferenceStructure>& structures, double cutoff_radial,
                                       double cutoff_angular, std::uint64_t shuffle_seed = 0);

// Lists of replicate(thin, reps) found from the thin cell's own neighbours
// (with their lattice images) in time linear in the atoms. The replicated
// cell must be at least twice the larger cutoff thick.
NeighborLists replicated_neighbor_lists(const qt::ReferenceStructure& thin, const std::array<int, 3>& reps,
                                        double cutoff_radial, double cutoff_angular);

// Smallest replication of `s` that is at least `thickness` thick along every
// lattice direction.
std::array<int, 3> replication_for_thickness(const qt::ReferenceStructure& s, double thickness);

// Box, inverse and periodicity flags (all 1) of a structure.
SimulationBox simulation_box_of(const qt::ReferenceStructure& s);

// Structures staged into a fresh internal workspace by the library's batch
// staging. The workspace may be larger than the batch.
class StagedBatch {
 public:
  StagedBatch(const ModelProtocol& protocol, const std::vector<qt::ReferenceStructure>& structures,
              std::uint64_t atom_capacity = 0);

  DeviceWorkspace& workspace() { return *workspace_; }
  const DeviceWorkspaceView view() const { return workspace_->view(); }
  int atom_count() const { return atom_count_; }
  std::size_t capacity() const { return static_cast<std::size_t>(workspace_->view().atom_capacity); }
  int offset(std::size_t structure) const { return offsets_[structure]; }
  const std::vector<qt::ReferenceStructure>& structures() const { return structures_; }

  // Writes counts and slot-major lists; fails the test when a list exceeds
  // the model's capacity.
  void upload_neighbor_lists(const ModelProtocol& protocol, const NeighborLists& lists);

  // Builds the lists with the library's cell-list builder: the single-box
  // entry for one structure (in its own box), the batched entry otherwise.
  void build_neighbor_lists_on_device(const ModelProtocol& protocol);

  // Fills the stage outputs with a sentinel so that unwritten entries show.
  void poison_outputs();

  // Device arrays read back: per-atom component k of atom i at [i * count + k].
  std::vector<float> descriptors(int descriptor_dim) const;
  std::vector<float> fp(int descriptor_dim) const;
  std::vector<double> potential() const;
  std::vector<float> sum_fxyz(int components) const;  // components = (n_max_angular + 1) * abc_count

 private:
  std::vector<qt::ReferenceStructure> structures_;
  std::vector<int> offsets_;
  int atom_count_ = 0;
  std::unique_ptr<DeviceWorkspace> workspace_;
};

// Bit pattern written by poison_outputs() into float outputs and as float
// pairs into double outputs.
inline constexpr std::uint32_t kOutputSentinelBits = 0x7f7f7f7fu;
bool is_float_sentinel(float value);
bool is_double_sentinel(double value);

// Single-precision agreement between a stage value and the reference:
// |stage - reference| <= absolute + relative * |reference|.
struct Tolerance {
  double absolute;
  double relative;
  bool accepts(double stage, double reference) const;
  double excess(double stage, double reference) const;  // deviation / allowed deviation
};

// Largest deviations seen over a comparison.
struct WorstDeviation {
  double absolute = 0.0;  // largest |stage - reference|
  double ratio = 0.0;     // largest deviation over the tolerance's allowance
  void add(double stage, double reference, const Tolerance& tolerance);
};

struct OracleDeviations {
  WorstDeviation descriptor;
  WorstDeviation energy;
  WorstDeviation fp;
};

// Tolerances of the stage against the reference used across the suite.
inline constexpr Tolerance kDescriptorTolerance{2e-5, 2e-5};
inline constexpr Tolerance kEnergyTolerance{2e-5, 2e-6};
inline constexpr Tolerance kFpTolerance{5e-6, 2e-5};

// Compares the stage's descriptors (and, when `with_network`, per-atom
// energies and fp) of the atoms of the reference result, which are the first
// atoms of structure `structure` of the batch, with that result; every entry outside its tolerance is a test failure naming the
// atom and component. Returns the largest deviations.
OracleDeviations compare_with_reference(const TestModel& model, const StagedBatch& batch, std::size_t structure,
                                        const qt::ReferenceResult& expected, bool with_network,
                                        const std::string& label);

// Clears injected faults and pending errors around each test and checks that
// the test leaves no device allocation behind.
class DeviceStageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::size_t ordinary_before_ = 0;
  std::size_t stream_ordered_before_ = 0;
};

// Host copy of `count` device values.
template <typename T>
std::vector<T> read_device(const T* data, std::size_t count) {
  std::vector<T> host(count);
  if (count > 0) {
    EXPECT_EQ(cudaMemcpy(host.data(), data, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return host;
}

template <typename T>
void write_device(T* data, const std::vector<T>& values) {
  if (!values.empty()) {
    EXPECT_EQ(cudaMemcpy(data, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
}

}  // namespace quorvel::cuda_backend::test
