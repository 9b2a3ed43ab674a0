#pragma once

// Shared pieces of the neighbour-builder tests: a hand-made protocol with
// given cutoffs and capacities, batches built from reference structures and
// staged through the batch staging, random triclinic and orthorhombic cells
// of a given minimum thickness, a brute-force oracle, and a reader of the
// lists the builder leaves in a workspace.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_device/testing.h"
#include "cuda_backend/batch_staging.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/evaluation_records.h"
#include "cuda_backend/model_protocol.h"
#include "cuda_backend/workspace_plan.h"
#include "support/crystal.h"
#include "support/nep_reference.h"

namespace quorvel::cuda_backend::neighbor_test {

using testing::ReferenceStructure;
using testing::TestRandom;

struct Cutoffs {
  double radial = 4.5;
  double angular = 3.2;
  int radial_capacity = 96;
  int angular_capacity = 48;
};

// A one-type model with the given cutoffs and list capacities; cutoff_max is
// the larger cutoff, as the model reader sets it.
inline ModelProtocol make_protocol(const Cutoffs& c) {
  ModelProtocol p;
  p.version = 4;
  p.num_types = 1;
  p.descriptor_dim = 1;
  p.cutoff_radial = c.radial;
  p.cutoff_angular = c.angular;
  p.cutoff_max = std::max(c.radial, c.angular);
  p.radial_neighbor_capacity = c.radial_capacity;
  p.angular_neighbor_capacity = c.angular_capacity;
  return p;
}

// One structure of a batch: reference structure plus periodicity flags.
struct BatchStructure {
  ReferenceStructure structure;
  std::array<std::int32_t, 3> pbc{1, 1, 1};
};

// A batch in host vectors; structures follow one another in atom order.
struct HostBatch {
  std::vector<std::int32_t> counts, offsets, types, pbc;
  std::vector<double> positions, boxes;

  explicit HostBatch(const std::vector<BatchStructure>& structures) {
    for (const BatchStructure& s : structures) {
      offsets.push_back(static_cast<std::int32_t>(types.size()));
      counts.push_back(static_cast<std::int32_t>(s.structure.atom_count()));
      for (int t : s.structure.types) types.push_back(0 * t);
      positions.insert(positions.end(), s.structure.positions.begin(), s.structure.positions.end());
      boxes.insert(boxes.end(), s.structure.box.begin(), s.structure.box.end());
      pbc.insert(pbc.end(), s.pbc.begin(), s.pbc.end());
    }
  }

  QvlStructureBatch record() const {
    QvlStructureBatch batch{};
    batch.structure_count = static_cast<std::int32_t>(counts.size());
    batch.atom_count = static_cast<std::int32_t>(types.size());
    batch.atom_counts = counts.data();
    batch.atom_offsets = offsets.data();
    batch.types = types.data();
    batch.positions = positions.data();
    batch.boxes = boxes.data();
    batch.pbc = pbc.data();
    return batch;
  }
  int structure_count() const { return static_cast<int>(counts.size()); }
  int atom_count() const { return static_cast<int>(types.size()); }
};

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
  ASSERT_EQ(cudaMemcpy(data, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
}

// A workspace for the internal topology with room for `atoms` and
// `structures` (at least those of the batch).
inline DeviceWorkspace make_workspace(const ModelProtocol& protocol, std::uint64_t atoms, std::uint64_t structures) {
  return DeviceWorkspace(make_internal_neighbor_workspace_plan(protocol, atoms, structures, false));
}

inline void stage(const HostBatch& batch, DeviceWorkspace& workspace) {
  stage_batch_on_device(batch.record(), 1, workspace);
}

// The SimulationBox of structure s as staged (box, staged inverse, flags).
inline SimulationBox staged_box(DeviceWorkspace& workspace, int s) {
  const DeviceWorkspaceView view = workspace.view();
  SimulationBox box{};
  const std::vector<double> h = read_device(view.boxes_row_major9 + 9 * s, 9);
  const std::vector<double> inverse = read_device(view.box_inverse_row_major9 + 9 * s, 9);
  const std::vector<std::int32_t> flags = read_device(view.pbc_flags3 + 3 * s, 3);
  std::copy(h.begin(), h.end(), box.box_row_major9);
  std::copy(inverse.begin(), inverse.end(), box.inverse_row_major9);
  std::copy(flags.begin(), flags.end(), box.pbc_flags);
  return box;
}

// Lists read back from a workspace: per atom the neighbours in list order.
struct Lists {
  std::vector<std::vector<int>> radial, angular;
};

// Reads the lists of atoms 0 .. atom_count - 1 and checks the parts that must
// be zero: counts of atoms at or beyond atom_count and list entries beyond each
// count, over the whole capacity.
inline Lists read_lists(DeviceWorkspace& workspace, const ModelProtocol& protocol, int atom_count) {
  const DeviceWorkspaceView view = workspace.view();
  const std::size_t a = view.atom_capacity;
  Lists lists;
  auto read = [&](const std::int32_t* counts_data, const std::int32_t* list_data, int capacity,
                  std::vector<std::vector<int>>& out, const char* name) {
    const std::vector<std::int32_t> counts = read_device(counts_data, a);
    const std::vector<std::int32_t> list = read_device(list_data, a * static_cast<std::size_t>(capacity));
    out.assign(static_cast<std::size_t>(atom_count), {});
    for (std::size_t i = 0; i < a; ++i) {
      const int count = counts[i];
      if (i >= static_cast<std::size_t>(atom_count)) {
        EXPECT_EQ(count, 0) << name << " count of unused atom slot " << i;
        continue;
      }
      EXPECT_GE(count, 0) << name << " count of atom " << i;
      EXPECT_LE(count, capacity) << name << " count of atom " << i;
      for (int k = 0; k < capacity; ++k) {
        const int entry = list[static_cast<std::size_t>(k) * a + i];
        if (k < count) {
          out[i].push_back(entry);
        } else if (entry != 0) {
          ADD_FAILURE() << name << " entry " << k << " of atom " << i << " beyond its count is " << entry;
        }
      }
    }
  };
  read(view.nn_radial, view.nl_radial_slot_major, protocol.radial_neighbor_capacity, lists.radial, "radial");
  read(view.nn_angular, view.nl_angular_slot_major, protocol.angular_neighbor_capacity, lists.angular, "angular");
  return lists;
}

// ---------------------------------------------------------------------------
// Oracle

// Expected neighbours of one atom for one cutoff: `sure` must be listed,
// `either` (pairs within a relative 1e-5 of the cutoff squared, where the
// single-precision distance test may go either way) may be listed.
struct Expected {
  std::set<int> sure, either;
};

inline bool near_cutoff(double r2, double cutoff) {
  return std::fabs(r2 - cutoff * cutoff) <= 1e-5 * cutoff * cutoff;
}

// Fully periodic structure: every image of every atom within the cutoff, from
// the independent reference (a thick cell has at most one image of each).
inline std::vector<Expected> periodic_oracle(const ReferenceStructure& s, double cutoff) {
  std::vector<Expected> expected(s.atom_count());
  for (std::size_t i = 0; i < s.atom_count(); ++i) {
    // Pairs just outside the cutoff: the reference lists strictly inside
    // only, so look a little farther and sort them by the band.
    for (const testing::ReferenceNeighbor& n : testing::reference_neighbors(s, static_cast<int>(i), cutoff * 1.00001)) {
      const double r2 = n.distance * n.distance;
      EXPECT_EQ(expected[i].sure.count(n.index) + expected[i].either.count(n.index), 0u)
          << "two images of atom " << n.index << " near atom " << i << ": the cell is too thin for this oracle";
      if (near_cutoff(r2, cutoff)) {
        expected[i].either.insert(n.index);
      } else if (n.distance < cutoff) {
        expected[i].sure.insert(n.index);
      }
    }
  }
  return expected;
}

// Any periodicity: minimum image in double over all pairs (exact for cells at
// least twice the cutoff thick along periodic axes), plain differences along
// open axes.
inline std::vector<Expected> brute_force_oracle(const ReferenceStructure& s, const std::array<std::int32_t, 3>& pbc,
                                                double cutoff) {
  const std::array<double, 9>& h = s.box;
  // Inverse by cofactors.
  const double det = h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) +
                     h[2] * (h[3] * h[7] - h[4] * h[6]);
  const std::array<double, 9> inv = {(h[4] * h[8] - h[5] * h[7]) / det, (h[2] * h[7] - h[1] * h[8]) / det,
                                     (h[1] * h[5] - h[2] * h[4]) / det, (h[5] * h[6] - h[3] * h[8]) / det,
                                     (h[0] * h[8] - h[2] * h[6]) / det, (h[2] * h[3] - h[0] * h[5]) / det,
                                     (h[3] * h[7] - h[4] * h[6]) / det, (h[1] * h[6] - h[0] * h[7]) / det,
                                     (h[0] * h[4] - h[1] * h[3]) / det};
  std::vector<Expected> expected(s.atom_count());
  for (std::size_t i = 0; i < s.atom_count(); ++i) {
    for (std::size_t j = 0; j < s.atom_count(); ++j) {
      if (i == j) continue;
      double d[3];
      for (int k = 0; k < 3; ++k) d[k] = s.positions[3 * j + k] - s.positions[3 * i + k];
      double f[3];
      for (int k = 0; k < 3; ++k) {
        f[k] = inv[3 * k] * d[0] + inv[3 * k + 1] * d[1] + inv[3 * k + 2] * d[2];
        if (pbc[k] != 0) f[k] -= std::nearbyint(f[k]);
      }
      double r2 = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double c = h[3 * k] * f[0] + h[3 * k + 1] * f[1] + h[3 * k + 2] * f[2];
        r2 += c * c;
      }
      if (pbc[0] == 0 && pbc[1] == 0 && pbc[2] == 0) r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      if (near_cutoff(r2, cutoff)) {
        expected[i].either.insert(static_cast<int>(j));
      } else if (r2 < cutoff * cutoff) {
        expected[i].sure.insert(static_cast<int>(j));
      }
    }
  }
  return expected;
}

// Compares one structure's lists (atoms offset .. offset + n - 1 of the batch)
// with the oracle: no duplicates, never the atom itself, only atoms of the
// structure, every sure neighbour present, nothing outside sure + either.
inline void expect_lists_match(const std::vector<std::vector<int>>& lists, int offset,
                               const std::vector<Expected>& expected, const std::string& what) {
  for (std::size_t local = 0; local < expected.size(); ++local) {
    const int i = offset + static_cast<int>(local);
    std::set<int> seen;
    for (int j : lists[static_cast<std::size_t>(i)]) {
      EXPECT_TRUE(seen.insert(j).second) << what << ": atom " << i << " lists " << j << " twice";
      const int j_local = j - offset;
      const bool allowed = j_local >= 0 && j_local < static_cast<int>(expected.size()) &&
                           (expected[local].sure.count(j_local) != 0 || expected[local].either.count(j_local) != 0);
      EXPECT_TRUE(allowed) << what << ": atom " << i << " lists " << j << ", which is not a neighbour";
    }
    for (int j_local : expected[local].sure) {
      EXPECT_EQ(seen.count(offset + j_local), 1u) << what << ": atom " << i << " misses neighbour " << offset + j_local;
    }
  }
}

// ---------------------------------------------------------------------------
// Random cells

inline std::array<double, 9> multiply3(const std::array<double, 9>& a, const std::array<double, 9>& b) {
  std::array<double, 9> c{};
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) {
      for (int k = 0; k < 3; ++k) c[3 * r + col] += a[3 * r + k] * b[3 * k + col];
    }
  }
  return c;
}

// A box whose columns are the lattice vectors: lengths around 1, tilts up to
// `tilt` of a length (0 gives a diagonal box), rotated at random unless
// diagonal, then scaled so that its thinnest direction is `min_thickness`.
// Extra stretches along each lattice vector make the three thicknesses differ.
inline std::array<double, 9> random_box(TestRandom& random, double tilt, double min_thickness,
                                        const std::array<double, 3>& stretch = {1.0, 1.0, 1.0}) {
  std::array<double, 9> h{};
  for (int col = 0; col < 3; ++col) {
    for (int row = 0; row < 3; ++row) {
      h[3 * row + col] = row == col ? stretch[col] * random.uniform(0.9, 1.1)
                                    : stretch[col] * random.uniform(-tilt, tilt);
    }
  }
  if (tilt > 0.0) {
    const std::array<double, 9> rotation = testing::rotation_matrix(
        {random.uniform(-1, 1), random.uniform(-1, 1), random.uniform(0.1, 1)}, random.uniform(0.0, 3.1));
    h = multiply3(rotation, h);
  }
  const std::array<double, 3> thickness = testing::cell_thickness(h);
  const double scale = min_thickness / std::min({thickness[0], thickness[1], thickness[2]});
  for (double& v : h) v *= scale;
  return h;
}

// n atoms at random fractional coordinates in [low, high)^3 of `box`.
inline ReferenceStructure random_structure(TestRandom& random, const std::array<double, 9>& box, int n,
                                           double low = -0.25, double high = 1.25) {
  ReferenceStructure s;
  s.box = box;
  s.types.assign(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const double f[3] = {random.uniform(low, high), random.uniform(low, high), random.uniform(low, high)};
    for (int k = 0; k < 3; ++k) s.positions.push_back(box[3 * k] * f[0] + box[3 * k + 1] * f[1] + box[3 * k + 2] * f[2]);
  }
  return s;
}

// Atoms for a number density of about `density` per cubic angstrom.
inline int atoms_for_density(const std::array<double, 9>& h, double density) {
  const double volume = std::fabs(h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) +
                                  h[2] * (h[3] * h[7] - h[4] * h[6]));
  return std::max(2, static_cast<int>(std::lround(volume * density)));
}

// Fixture: clears injected faults and pending errors and checks that no test
// leaks device memory.
class NeighborBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_device::testing::clear_injected_failures();
    (void)cudaGetLastError();
    live_before_ = live_allocations();
  }
  void TearDown() override {
    cpu_device::testing::clear_injected_failures();
    (void)cudaGetLastError();
    EXPECT_EQ(live_allocations(), live_before_) << "device allocations leaked";
  }

 private:
  static std::size_t live_allocations() {
    using cpu_device::testing::Allocator;
    return cpu_device::testing::live_allocations(Allocator::ordinary) +
           cpu_device::testing::live_allocations(Allocator::stream_ordered);
  }
  std::size_t live_before_ = 0;
};

}  // namespace quorvel::cuda_backend::neighbor_test
