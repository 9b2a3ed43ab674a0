// Cost of the batched cell-list neighbour builder as the batch grows: the
// time per atom should stay flat from 10^4 to 10^5 atoms (linear cost).
//
//   bench_neighbor_builder [--benchmark_filter=...]
//
// Arguments: number of structures, atoms per structure (about), and 1 for
// cubic cells (orthorhombic kernels) or 0 for sheared cells (general
// kernels). Structures are jittered fcc crystals (a = 3.6 A) with a 5 A
// radial and 4 A angular cutoff (about 80 and 42 neighbours per atom).
// Only the build is timed; the batch is staged once. The counter
// "time_per_atom" is the build time divided by the batch's atoms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "cuda_backend/batch_staging.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/model_protocol.h"
#include "cuda_backend/workspace_plan.h"

namespace {

using namespace quorvel::cuda_backend;

ModelProtocol bench_protocol() {
  ModelProtocol p;
  p.version = 4;
  p.num_types = 1;
  p.descriptor_dim = 1;
  p.cutoff_radial = 5.0;
  p.cutoff_angular = 4.0;
  p.cutoff_max = 5.0;
  p.radial_neighbor_capacity = 125;
  p.angular_neighbor_capacity = 75;
  return p;
}

struct Batch {
  std::vector<std::int32_t> counts, offsets, types, pbc;
  std::vector<double> positions, boxes;

  QvlStructureBatch record() const {
    QvlStructureBatch b{};
    b.structure_count = static_cast<std::int32_t>(counts.size());
    b.atom_count = static_cast<std::int32_t>(types.size());
    b.atom_counts = counts.data();
    b.atom_offsets = offsets.data();
    b.types = types.data();
    b.positions = positions.data();
    b.boxes = boxes.data();
    b.pbc = pbc.data();
    return b;
  }
};

// `structures` fcc crystals of n x n x m conventional cells (about
// `atoms_per_structure` atoms each, at least 3 cells per side so that each
// cell is thicker than twice the cutoff), sheared by 0.2 along x unless cubic.
Batch make_batch(int structures, int atoms_per_structure, bool cubic) {
  constexpr double a = 3.6;
  const int cells_per_side = std::max(3, static_cast<int>(std::cbrt(atoms_per_structure / 4.0)));
  const int cells_z = std::max(3, static_cast<int>(std::lround(atoms_per_structure / (4.0 * cells_per_side * cells_per_side))));
  const double shear = cubic ? 0.0 : 0.2;
  const double basis[4][3] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> jitter(-0.1, 0.1);
  Batch batch;
  for (int s = 0; s < structures; ++s) {
    const double lx = a * cells_per_side, ly = a * cells_per_side, lz = a * cells_z;
    // Columns are lattice vectors: (lx, 0, 0), (shear ly, ly, 0), (0, 0, lz).
    batch.boxes.insert(batch.boxes.end(), {lx, shear * ly, 0, 0, ly, 0, 0, 0, lz});
    batch.offsets.push_back(static_cast<std::int32_t>(batch.types.size()));
    int count = 0;
    for (int i = 0; i < cells_per_side; ++i) {
      for (int j = 0; j < cells_per_side; ++j) {
        for (int k = 0; k < cells_z; ++k) {
          for (const auto& b : basis) {
            const double fx = (i + b[0]) / cells_per_side, fy = (j + b[1]) / cells_per_side, fz = (k + b[2]) / cells_z;
            batch.positions.insert(batch.positions.end(), {fx * lx + fy * shear * ly + jitter(random),
                                                           fy * ly + jitter(random), fz * lz + jitter(random)});
            batch.types.push_back(0);
            ++count;
          }
        }
      }
    }
    batch.counts.push_back(count);
    batch.pbc.insert(batch.pbc.end(), {1, 1, 1});
  }
  return batch;
}

void BatchedBuilder(benchmark::State& state) {
  const int structures = static_cast<int>(state.range(0));
  const bool cubic = state.range(2) != 0;
  const Batch batch = make_batch(structures, static_cast<int>(state.range(1)), cubic);
  const QvlStructureBatch record = batch.record();
  const ModelProtocol protocol = bench_protocol();
  DeviceWorkspace workspace(make_internal_neighbor_workspace_plan(
      protocol, static_cast<std::uint64_t>(record.atom_count), static_cast<std::uint64_t>(structures), false));
  stage_batch_on_device(record, 1, workspace);
  const bool orthorhombic = batch_boxes_are_orthorhombic(record);
  for (auto _ : state) {
    build_internal_neighbors_batched(protocol, structures, record.atom_count, workspace, orthorhombic);
  }
  const double atoms = record.atom_count;
  state.counters["atoms"] = atoms;
  state.counters["time_per_atom"] =
      benchmark::Counter(atoms * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<std::int64_t>(atoms) * state.iterations());
}

// 10^4 and 10^5 atoms as many ~1000-atom structures, and as one structure;
// one cell of some 4000 atoms (10 x 10 x 10 conventional cells), cubic and
// sheared, the size of a typical single-structure call.
BENCHMARK(BatchedBuilder)
    ->ArgNames({"structures", "atoms_each", "cubic"})
    ->Args({1, 4096, 1})
    ->Args({1, 4096, 0})
    ->Args({10, 1000, 1})
    ->Args({100, 1000, 1})
    ->Args({10, 1000, 0})
    ->Args({100, 1000, 0})
    ->Args({1, 10000, 1})
    ->Args({1, 100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
