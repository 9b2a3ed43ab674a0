// Throughput of the descriptor core and the network energy on the CPU device
// layer, for a typical model: n_max 4/4, basis 8/8, l_max 4 with q222 and
// q1111, 30 neurons, two types, a jittered fcc crystal of 4000 atoms with
// about 54 radial and 18 angular neighbours per atom.
//
//   bench_descriptor [--benchmark_filter=...]
//
// The argument of every benchmark is the number of worker threads (1 and all
// cores); items per second are atoms per second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/ann_energy.h"
#include "cuda_backend/batch_staging.h"
#include "cuda_backend/device_model.h"
#include "cuda_backend/device_runtime.cuh"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/model_file.h"
#include "cuda_backend/workspace_plan.h"
#include "support/crystal.h"
#include "support/synthetic_model.h"

namespace {

using namespace quorvel::cuda_backend;
namespace qt = quorvel::testing;

// A count of 0 from hardware_concurrency() is taken as one core.
int all_cores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

void worker_args(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  if (all_cores() > 1) b->Arg(all_cores());
  // Milliseconds are used because every iteration processes the whole 4000-atom crystal.
  b->ArgName("workers")->UseRealTime()->Unit(benchmark::kMillisecond);
}

// The staged crystal, its lists and the model, built once.
struct Setup {
  // The parameters the device model is built from; their protocol supplies the cutoffs, capacities
  // and type count for every later call.
  HostModelParameters host;
  std::unique_ptr<DeviceModel> model;
  std::unique_ptr<DeviceWorkspace> workspace;
  SimulationBox box{};
  int atoms = 0;
  double radial_neighbors = 0.0;   // average per atom
  double angular_neighbors = 0.0;

  // Builds everything once: model, crystal, staged batch, then neighbour lists computed on the
  // host and copied into the workspace.
  Setup() {
    qt::SyntheticModelSpec spec;
    spec.elements = {"Si", "Ge"};
    spec.cutoff_radial = 5.2;
    spec.cutoff_angular = 4.0;
    spec.max_neighbors_radial = 70;
    spec.max_neighbors_angular = 30;
    spec.n_max_radial = 4;
    spec.n_max_angular = 4;
    spec.basis_size_radial = 8;
    spec.basis_size_angular = 8;
    spec.l_max = 4;
    spec.higher_body = {1, 1, 0, 0, 0, 0};
    spec.hidden_neurons = 30;
    host = load_host_model_parameters(qt::write_synthetic_model(spec, "bench_descriptor"));
    model = std::make_unique<DeviceModel>(host);
    const ModelProtocol& p = host.protocol;

    // 10 × 10 × 10 fcc cells of four atoms each give 4000 atoms.
    qt::ReferenceStructure s = qt::make_crystal({qt::CrystalLattice::fcc, 3.5, {10, 10, 10}, {0}, 0.05, 1});
    qt::randomize_types(s, 2, 2);
    atoms = static_cast<int>(s.atom_count());
    // The minimum-image loop uses this one side length for all three axes, so the box must be
    // cubic.
    const double length = s.box[0];
    for (int e = 0; e < 9; ++e) {
      box.box_row_major9[e] = s.box[e];
      // Only the diagonal entries (e = 0, 4, 8) are inverted and the rest are zero, which gives
      // the correct inverse only for a diagonal box.
      box.inverse_row_major9[e] = e % 4 == 0 ? 1.0 / s.box[e] : 0.0;
    }
    box.pbc_flags[0] = box.pbc_flags[1] = box.pbc_flags[2] = 1;

    workspace = std::make_unique<DeviceWorkspace>(make_internal_neighbor_workspace_plan(p, atoms, 1, false));
    std::vector<std::int32_t> counts{atoms}, offsets{0}, pbc{1, 1, 1};
    QvlStructureBatch batch{};
    batch.structure_count = 1;
    batch.atom_count = atoms;
    batch.atom_counts = counts.data();
    batch.atom_offsets = offsets.data();
    batch.types = s.types.data();
    batch.positions = s.positions.data();
    batch.boxes = s.box.data();
    batch.pbc = pbc.data();
    stage_batch_on_device(batch, p.num_types, *workspace);

    // Minimum-image lists of the cubic cell.
    const std::size_t cap = static_cast<std::size_t>(atoms);
    std::vector<std::int32_t> nn_radial(cap, 0), nn_angular(cap, 0);
    // Slot-major layout: neighbour n of atom i sits at n × cap + i, so atom 5's third neighbour is
    // at 2 × 4000 + 5 = 8005.
    std::vector<std::int32_t> nl_radial(p.radial_neighbor_capacity * cap, 0);
    std::vector<std::int32_t> nl_angular(p.angular_neighbor_capacity * cap, 0);
    // An all-pairs loop of 4000 × 3999 distances; it runs once in setup and is never timed.
    for (int i = 0; i < atoms; ++i) {
      for (int j = 0; j < atoms; ++j) {
        if (i == j) continue;
        double d2 = 0.0;
        for (int k = 0; k < 3; ++k) {
          double d = s.positions[3 * j + k] - s.positions[3 * i + k];
          // Subtracts the nearest whole multiple of the side; with side 35, d = 30 becomes -5.
          d -= length * std::rint(d / length);
          d2 += d * d;
        }
        const double r = std::sqrt(d2);
        if (r < p.cutoff_radial) {
          // Setup throws instead of silently truncating a list when the protocol's capacity is too
          // small for the crystal.
          if (nn_radial[i] >= p.radial_neighbor_capacity) throw std::runtime_error("radial list overflow");
          nl_radial[nn_radial[i]++ * cap + i] = j;
        }
        // The angular cutoff is the smaller one, so each angular list holds a subset of the radial
        // neighbours.
        if (r < p.cutoff_angular) {
          if (nn_angular[i] >= p.angular_neighbor_capacity) throw std::runtime_error("angular list overflow");
          nl_angular[nn_angular[i]++ * cap + i] = j;
        }
      }
      radial_neighbors += nn_radial[i];
      angular_neighbors += nn_angular[i];
    }
    radial_neighbors /= atoms;
    angular_neighbors /= atoms;
    const DeviceWorkspaceView w = workspace->view();
    // Four bytes per std::int32_t entry.
    cudaMemcpy(w.nn_radial, nn_radial.data(), nn_radial.size() * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(w.nn_angular, nn_angular.data(), nn_angular.size() * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(w.nl_radial_slot_major, nl_radial.data(), nl_radial.size() * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(w.nl_angular_slot_major, nl_angular.data(), nl_angular.size() * 4, cudaMemcpyHostToDevice);
  }
};

// A function-local static is built on first use and shared by every benchmark, so the costly setup
// stays outside all timed loops.
Setup& setup() {
  static Setup instance;
  return instance;
}

void report(benchmark::State& state, const Setup& s) {
  // Counting atoms per iteration makes items per second read as atoms per second.
  state.SetItemsProcessed(state.iterations() * s.atoms);
  state.counters["atoms"] = s.atoms;
  state.counters["radial_nb"] = s.radial_neighbors;
  state.counters["angular_nb"] = s.angular_neighbors;
}

void BM_DescriptorsAndNetwork(benchmark::State& state) {
  Setup& s = setup();
  cpu_device::set_worker_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    build_descriptor_core_from_positions_on_device(s.host.protocol, s.atoms, s.box, *s.model, *s.workspace,
                                                   DescriptorCoreTopology::single_box);
    // The network reads the descriptors that the preceding call left in the workspace.
    evaluate_ann_energy_on_device(s.host.protocol, s.atoms, *s.model, *s.workspace);
  }
  report(state, s);
}
BENCHMARK(BM_DescriptorsAndNetwork)->Apply(worker_args);

void BM_DescriptorsOnly(benchmark::State& state) {
  Setup& s = setup();
  cpu_device::set_worker_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    build_descriptor_core_from_positions_on_device(s.host.protocol, s.atoms, s.box, *s.model, *s.workspace,
                                                   DescriptorCoreTopology::single_box);
  }
  report(state, s);
}
BENCHMARK(BM_DescriptorsOnly)->Apply(worker_args);

void BM_NetworkOnly(benchmark::State& state) {
  Setup& s = setup();
  cpu_device::set_worker_threads(static_cast<int>(state.range(0)));
  // Descriptors are built once before the loop, so the network has valid input while only the
  // network is timed.
  build_descriptor_core_from_positions_on_device(s.host.protocol, s.atoms, s.box, *s.model, *s.workspace,
                                                 DescriptorCoreTopology::single_box);
  for (auto _ : state) evaluate_ann_energy_on_device(s.host.protocol, s.atoms, *s.model, *s.workspace);
  report(state, s);
}
BENCHMARK(BM_NetworkOnly)->Apply(worker_args);

}  // namespace

BENCHMARK_MAIN();
