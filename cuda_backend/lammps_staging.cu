#include "cuda_backend/lammps_staging.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_backend/host_memory.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/minimum_image.cuh"
#include "cuda_backend/neighbor_faults.cuh"
#include "cuda_backend/staging_common.cuh"

namespace quorvel::cuda_backend {

// ---------------------------------------------------------------------------
// LAMMPS host lists

namespace {

// Model type of each of the n atoms through the (already checked) type map.
__global__ void stage_lammps_types(int n, const std::int32_t* lammps_types, const std::int32_t* type_map,
                                   std::int32_t* types) {
  const std::int64_t g = static_cast<std::int64_t>(blockIdx.x) * staging_block_size + threadIdx.x;
  if (g < n) types[g] = type_map[lammps_types[g]];
}

// One thread per active atom: its count and its row (row_capacity entries
// per atom in `rows`) scattered into the slot-major list.
__global__ void stage_lammps_neighbors_slot_major(int active_count, std::int64_t slot_stride, int row_capacity,
                                                  const std::int32_t* active, const std::int32_t* counts,
                                                  const std::int32_t* rows, std::int32_t* nn, std::int32_t* nl) {
  const std::int64_t g = static_cast<std::int64_t>(blockIdx.x) * staging_block_size + threadIdx.x;
  if (g >= active_count) return;
  const std::int32_t i = active[g];
  const std::int32_t c = counts[i];
  nn[i] = c;
  for (std::int32_t j = 0; j < c; ++j) {
    nl[j * slot_stride + i] = rows[static_cast<std::int64_t>(i) * row_capacity + j];
  }
}

// A device allocation of one call, freed when it goes out of scope.
class DeviceTemporary {
 public:
  DeviceTemporary() = default;
  ~DeviceTemporary() {
    if (data_ != nullptr) (void)cudaFree(data_);
  }
  DeviceTemporary(const DeviceTemporary&) = delete;
  DeviceTemporary& operator=(const DeviceTemporary&) = delete;

  template <typename T>
  T* get() const {
    return static_cast<T*>(data_);
  }

  // Uploads `host`; an empty vector allocates nothing and leaves null.
  template <typename T>
  void upload(const std::vector<T>& host, const char* what) {
    if (host.empty()) return;
    const std::size_t bytes = host.size() * sizeof(T);
    void* data = nullptr;
    check_cuda(cudaMalloc(&data, bytes), what);
    const cudaError_t copied = cudaMemcpy(data, host.data(), bytes, cudaMemcpyHostToDevice);
    if (copied != cudaSuccess) (void)cudaFree(data);
    check_cuda(copied, what);
    data_ = data;
  }

 private:
  void* data_ = nullptr;
};

// n = max(nlocal, largest ilist entry + 1, largest masked neighbour + 1 over
// the active rows), as a 64-bit number. `fail` raises with its message.
template <typename Fail>
std::int64_t lammps_atom_capacity(const QvlLammpsNeighborInput& input, Fail fail) {
  std::int64_t n = input.nlocal;
  for (std::int32_t k = 0; k < input.inum; ++k) {
    const std::int32_t i = input.ilist[k];
    if (i < 0) fail("negative active atom index");
    n = std::max<std::int64_t>(n, static_cast<std::int64_t>(i) + 1);
    const std::int32_t c = input.numneigh[i];
    if (c < 0) fail("negative neighbor count");
    if (c == 0) continue;
    const std::int32_t* row = input.firstneigh[i];
    if (row == nullptr) fail("missing LAMMPS neighbor row");
    for (std::int32_t j = 0; j < c; ++j) {
      n = std::max<std::int64_t>(n, static_cast<std::int64_t>(row[j] & kLammpsNeighborMask) + 1);
    }
  }
  return n;
}

// Row-major rows of `capacity` entries for each of the n atoms: the masked
// neighbours of active atom i that lie within the list's cutoff
// (`within(i, e)`), in row order, at i * capacity; and the count of each atom
// (0 for atoms that no active entry names). Self entries are skipped. A
// row with more neighbours within the cutoff than `capacity` is refused,
// naming the atom and the list (`angular` or radial).
std::string lammps_overflow_message(std::int32_t atom, int capacity, bool angular) {
  const std::string list = angular ? "angular" : "radial";
  return "neighbor count exceeds workspace capacity: LAMMPS atom " + std::to_string(atom) + " has more than " +
         std::to_string(capacity) + " neighbors within the " + list + " cutoff; the " + list + " list holds " +
         std::to_string(capacity) + neighbor_capacity_remedy(angular);
}

template <typename Within, typename Fail>
void flatten_lammps_neighbors(const QvlLammpsNeighborInput& input, std::int64_t n, int capacity, bool angular,
                              Within within, std::vector<std::int32_t>& rows, std::vector<std::int32_t>& counts,
                              Fail fail) {
  const char* list = angular ? "the host copy of the LAMMPS angular neighbor list"
                             : "the host copy of the LAMMPS radial neighbor list";
  assign_host(rows, static_cast<std::size_t>(n) * static_cast<std::size_t>(std::max(capacity, 0)), list, "rows", 0);
  assign_host(counts, static_cast<std::size_t>(n), list, "counts", 0);
  for (std::int32_t k = 0; k < input.inum; ++k) {
    const std::int32_t i = input.ilist[k];
    if (i < 0 || i >= n) fail("active atom out of range");
    const std::int32_t c = input.numneigh[i];
    if (c < 0) fail("negative neighbor count");
    if (c == 0) continue;
    const std::int32_t* row = input.firstneigh[i];
    if (row == nullptr) fail("missing LAMMPS neighbor row");
    std::int32_t kept = 0;
    for (std::int32_t j = 0; j < c; ++j) {
      const std::int32_t e = row[j] & kLammpsNeighborMask;
      if (e >= n) fail("neighbor atom out of range");
      if (e == i || !within(i, e)) continue;
      if (kept >= capacity) fail(lammps_overflow_message(i, capacity, angular));
      rows[static_cast<std::size_t>(i) * static_cast<std::size_t>(capacity) + static_cast<std::size_t>(kept)] = e;
      ++kept;
    }
    counts[static_cast<std::size_t>(i)] = kept;
  }
}

// Squared distance test of the LAMMPS lists: positions as given (ghost atoms
// carry the periodic images), the same arithmetic as the device filter.
struct LammpsCutoffTest {
  double cutoff_squared;
  // Coordinate k of atom a.
  const double* data;
  std::size_t atom_step;
  std::size_t component_step;

  double squared_distance(std::int32_t i, std::int32_t e) const {
    double d[3];
    for (std::size_t k = 0; k < 3; ++k) {
      d[k] = data[static_cast<std::size_t>(e) * atom_step + k * component_step] -
             data[static_cast<std::size_t>(i) * atom_step + k * component_step];
    }
    return std::fma(d[2], d[2], std::fma(d[1], d[1], d[0] * d[0]));
  }

  bool operator()(std::int32_t i, std::int32_t e) const { return squared_distance(i, e) <= cutoff_squared; }
};

// "atoms A and B are closer than 1e-4 A ...", the refusal of two distinct
// atoms of a LAMMPS list that coincide (coincident_squared_distance).
std::string coincident_lammps_atoms_text(std::int32_t first, std::int32_t second) {
  return "atoms " + std::to_string(first) + " and " + std::to_string(second) + " are closer than " +
         coincident_distance_text + "; remove the duplicate atom";
}

// Refuses (std::invalid_argument) an entry of an active row closer to its
// atom than coincident_distance, the squared distance as `positions`
// computes it (its cutoff is not read); the pair named is the one with the
// smallest (atom, neighbour) indices. Entries naming the atom itself are
// skipped. The rows were checked by flatten_lammps_neighbors.
void refuse_coincident_lammps_atoms(const QvlLammpsNeighborInput& input, const LammpsCutoffTest& positions) {
  bool found = false;
  std::int32_t first = 0;
  std::int32_t second = 0;
  for (std::int32_t k = 0; k < input.inum; ++k) {
    const std::int32_t i = input.ilist[k];
    const std::int32_t c = input.numneigh[i];
    if (c <= 0) continue;
    const std::int32_t* row = input.firstneigh[i];
    for (std::int32_t j = 0; j < c; ++j) {
      const std::int32_t e = row[j] & kLammpsNeighborMask;
      if (e == i || !coincident_squared_distance(positions.squared_distance(i, e))) continue;
      if (!found || i < first || (i == first && e < second)) {
        found = true;
        first = i;
        second = e;
      }
    }
  }
  if (found) throw std::invalid_argument("LAMMPS " + coincident_lammps_atoms_text(first, second));
}

}  // namespace

void refuse_repeated_lammps_active_atoms(const QvlLammpsNeighborInput& input) {
  // The first entry of each atom, indexed by atom: as many entries as the
  // atoms whose rows and positions the caller hands over.
  std::int32_t largest = -1;
  for (std::int32_t k = 0; k < input.inum; ++k) largest = std::max(largest, input.ilist[k]);
  std::vector<std::int32_t> first_entry = host_array<std::int32_t>(
      largest < 0 ? 0 : static_cast<std::size_t>(largest) + 1, "the table of the LAMMPS ilist entry of each atom", -1);
  for (std::int32_t k = 0; k < input.inum; ++k) {
    const std::int32_t i = input.ilist[k];
    if (i < 0) continue;
    std::int32_t& first = first_entry[static_cast<std::size_t>(i)];
    if (first >= 0) {
      throw std::invalid_argument("LAMMPS ilist names atom " + std::to_string(i) + " twice (entries " +
                                  std::to_string(first) + " and " + std::to_string(k) + ")");
    }
    first = k;
  }
}

namespace {

double lammps_radial_list_cutoff(const ModelProtocol& protocol) {
  return std::max(protocol.zbl_outer_cutoff, protocol.cutoff_radial);
}

template <typename Fail>
void check_lammps_host_record(const QvlLammpsNeighborInput& input, Fail fail) {
  if (input.nlocal < 0) fail("negative nlocal");
  if (input.inum < 0) fail("negative inum");
  if (input.ilist == nullptr) fail("missing ilist");
  if (input.numneigh == nullptr) fail("missing numneigh");
  if (input.firstneigh == nullptr) fail("missing firstneigh");
  if (input.types == nullptr) fail("missing types");
  if (input.type_map == nullptr) fail("missing type_map");
  if (input.positions == nullptr) fail("missing positions");
}

// Model type of LAMMPS type t: the map's entry, which must be a model type
// index (a negative entry marks an unmapped type).
template <typename Fail>
std::int32_t mapped_lammps_type(const QvlLammpsNeighborInput& input, std::int32_t t, int num_types, Fail fail) {
  const std::int32_t m = input.type_map[t];
  if (m < 0) fail("unmapped LAMMPS atom type");
  if (m >= num_types) fail("LAMMPS type map entry is outside the model type range");
  return m;
}

}  // namespace

void stage_lammps_external_neighbors_on_device(const QvlLammpsNeighborInput& input, const ModelProtocol& protocol,
                                               DeviceWorkspace& workspace) {
  check_lammps_host_record(input, fail_runtime);
  const bool spin = protocol.spin_mode != 0;
  require(!spin || input.spins != nullptr, "spin model requires LAMMPS spins");

  const DeviceWorkspaceView view = workspace.view();
  const std::int64_t n = lammps_atom_capacity(input, fail_runtime);
  // A repeated entry is the caller's fault, and it may be what makes the
  // list longer than the workspace holds: it is named first.
  refuse_repeated_lammps_active_atoms(input);
  require(n <= static_cast<std::int64_t>(std::min<std::uint64_t>(view.atom_capacity, INT32_MAX)),
          "LAMMPS input exceeds workspace atom capacity");
  require(view.active_atom_capacity >= static_cast<std::uint64_t>(input.inum),
          "LAMMPS input exceeds workspace active atom capacity");
  require(view.types != nullptr, "workspace missing types");
  require(view.positions_soa3 != nullptr, "workspace missing positions");
  require(!spin || view.spins_soa3 != nullptr, "workspace missing spins");
  require(view.active_atom_indices != nullptr || input.inum == 0, "workspace missing active atom indices");
  require(view.nn_radial != nullptr && view.nn_angular != nullptr, "workspace missing neighbor counts");
  require(view.nl_radial_slot_major != nullptr || protocol.radial_neighbor_capacity == 0,
          "workspace missing radial neighbors");
  require(view.nl_angular_slot_major != nullptr || protocol.angular_neighbor_capacity == 0,
          "workspace missing angular neighbors");

  // Gather atoms 0 .. n - 1 on the host.
  const std::size_t atoms = static_cast<std::size_t>(n);
  std::vector<std::int32_t> lammps_types = host_array<std::int32_t>(atoms, "the host copy of the LAMMPS types");
  std::vector<double> positions = host_array<double>(3 * atoms, "the host copy of the LAMMPS positions");
  std::vector<double> spins = host_array<double>(spin ? 3 * atoms : 0, "the host copy of the LAMMPS spins");
  std::int32_t largest_type = 0;
  for (std::size_t i = 0; i < atoms; ++i) {
    const double* row = input.positions[i];
    require(row != nullptr, "missing LAMMPS position row");
    const std::int32_t t = input.types[i];
    require(t >= 0, "negative LAMMPS atom type");
    lammps_types[i] = t;
    largest_type = std::max(largest_type, t);
    check_atom_position(row);
    for (std::size_t k = 0; k < 3; ++k) positions[3 * i + k] = row[k];
    if (spin) {
      const double* s = input.spins[i];
      require(s != nullptr, "missing LAMMPS spin row");
      for (std::size_t k = 0; k < 3; ++k) spins[3 * i + k] = s[k] * s[3];
      check_atom_spin(spins.data() + 3 * i);
    }
  }
  std::vector<std::int32_t> type_map(input.type_map, input.type_map + largest_type + 1);
  for (std::size_t i = 0; i < atoms; ++i) mapped_lammps_type(input, lammps_types[i], protocol.num_types, fail_runtime);

  std::vector<std::int32_t> active;
  allocate_host("the host copy of the LAMMPS ilist", nullptr,
                static_cast<std::size_t>(input.inum) * sizeof(std::int32_t),
                [&] { active.assign(input.ilist, input.ilist + input.inum); });
  std::vector<std::int32_t> radial_counts, angular_counts, radial_rows, angular_rows;
  const double radial_cutoff = lammps_radial_list_cutoff(protocol);
  flatten_lammps_neighbors(input, n, protocol.radial_neighbor_capacity, false,
                           LammpsCutoffTest{radial_cutoff * radial_cutoff, positions.data(), 3, 1}, radial_rows,
                           radial_counts, fail_runtime);
  flatten_lammps_neighbors(input, n, protocol.angular_neighbor_capacity, true,
                           LammpsCutoffTest{protocol.cutoff_angular * protocol.cutoff_angular, positions.data(), 3, 1},
                           angular_rows, angular_counts, fail_runtime);
  refuse_coincident_lammps_atoms(input, LammpsCutoffTest{0.0, positions.data(), 3, 1});

  // Device writes.
  const std::uint64_t a = view.atom_capacity;
  if (!active.empty()) {
    copy_to_device(view.active_atom_indices, active.data(), active.size() * sizeof(std::int32_t),
                   "copy active atom indices");
  }
  check_cuda(cudaMemset(view.nn_radial, 0, a * sizeof(std::int32_t)), "zero radial neighbor counts");
  check_cuda(cudaMemset(view.nn_angular, 0, a * sizeof(std::int32_t)), "zero angular neighbor counts");
  const std::uint64_t radial_entries = static_cast<std::uint64_t>(protocol.radial_neighbor_capacity) * a;
  const std::uint64_t angular_entries = static_cast<std::uint64_t>(protocol.angular_neighbor_capacity) * a;
  if (radial_entries > 0) {
    check_cuda(cudaMemset(view.nl_radial_slot_major, 0, radial_entries * sizeof(std::int32_t)),
               "zero radial neighbor list");
  }
  if (angular_entries > 0) {
    check_cuda(cudaMemset(view.nl_angular_slot_major, 0, angular_entries * sizeof(std::int32_t)),
               "zero angular neighbor list");
  }

  DeviceTemporary d_types, d_map, d_positions, d_spins, d_active, d_radial_counts, d_angular_counts, d_radial,
      d_angular;
  d_types.upload(lammps_types, "upload lammps types");
  d_map.upload(type_map, "upload type map");
  d_positions.upload(positions, "upload lammps positions");
  if (spin) d_spins.upload(spins, "upload lammps spins");
  d_active.upload(active, "upload active atoms");
  d_radial_counts.upload(radial_counts, "upload neighbor counts");
  d_angular_counts.upload(angular_counts, "upload neighbor counts");
  d_radial.upload(radial_rows, "upload radial neighbors");
  d_angular.upload(angular_rows, "upload angular neighbors");

  const cudaStream_t default_stream{};
  const int atom_count = static_cast<int>(n);
  if (atom_count > 0) {
    device::launch(stage_lammps_types, dim3(blocks_for(atom_count)), dim3(staging_block_size), 0, default_stream,
                   atom_count, d_types.get<const std::int32_t>(), d_map.get<const std::int32_t>(), view.types);
    check_cuda(cudaGetLastError(), "stage LAMMPS types");
    stage_aos3_to_soa3_on_device(atom_count, static_cast<std::int64_t>(a), d_positions.get<const double>(),
                                 view.positions_soa3, "stage LAMMPS positions");
    if (spin) {
      stage_aos3_to_soa3_on_device(atom_count, static_cast<std::int64_t>(a), d_spins.get<const double>(),
                                   view.spins_soa3, "stage LAMMPS spins");
    }
  }
  if (input.inum > 0) {
    device::launch(stage_lammps_neighbors_slot_major, dim3(blocks_for(input.inum)), dim3(staging_block_size), 0,
                   default_stream, input.inum, static_cast<std::int64_t>(a), protocol.radial_neighbor_capacity,
                   d_active.get<const std::int32_t>(), d_radial_counts.get<const std::int32_t>(),
                   d_radial.get<const std::int32_t>(), view.nn_radial, view.nl_radial_slot_major);
    check_cuda(cudaGetLastError(), "stage radial LAMMPS neighbors");
    device::launch(stage_lammps_neighbors_slot_major, dim3(blocks_for(input.inum)), dim3(staging_block_size), 0,
                   default_stream, input.inum, static_cast<std::int64_t>(a), protocol.angular_neighbor_capacity,
                   d_active.get<const std::int32_t>(), d_angular_counts.get<const std::int32_t>(),
                   d_angular.get<const std::int32_t>(), view.nn_angular, view.nl_angular_slot_major);
    check_cuda(cudaGetLastError(), "stage angular LAMMPS neighbors");
  }
  check_cuda(cudaDeviceSynchronize(), "synchronize LAMMPS staging");
}

HostExternalNeighborStaging stage_lammps_external_neighbors(const QvlLammpsNeighborInput& input,
                                                            const ModelProtocol& protocol) {
  check_lammps_host_record(input, fail_argument);
  const std::int64_t n = lammps_atom_capacity(input, fail_argument);
  require_argument(n <= INT32_MAX, "LAMMPS input exceeds the atom index range");
  refuse_repeated_lammps_active_atoms(input);
  HostExternalNeighborStaging staged;
  staged.atom_count = static_cast<std::int32_t>(n);
  staged.active_atom_count = input.inum;
  staged.active_atom_indices.assign(input.ilist, input.ilist + input.inum);
  const std::size_t atoms = static_cast<std::size_t>(n);
  staged.types.resize(atoms);
  staged.positions_soa3.resize(3 * atoms);
  for (std::size_t i = 0; i < atoms; ++i) {
    const double* row = input.positions[i];
    require_argument(row != nullptr, "missing LAMMPS position row");
    const std::int32_t t = input.types[i];
    require_argument(t >= 0, "negative LAMMPS atom type");
    staged.types[i] = mapped_lammps_type(input, t, protocol.num_types, fail_argument);
    check_atom_position(row);
    for (std::size_t k = 0; k < 3; ++k) staged.positions_soa3[k * atoms + i] = row[k];
  }
  // Row-major rows transposed into slot-major lists of stride n.
  const auto slot_major = [&](int capacity, bool angular, double cutoff, std::vector<std::int32_t>& nn,
                              std::vector<std::int32_t>& nl) {
    std::vector<std::int32_t> rows;
    flatten_lammps_neighbors(input, n, capacity, angular,
                             LammpsCutoffTest{cutoff * cutoff, staged.positions_soa3.data(), 1, atoms}, rows, nn,
                             fail_argument);
    nl.assign(rows.size(), 0);
    for (std::size_t i = 0; i < atoms; ++i) {
      for (std::int32_t j = 0; j < nn[i]; ++j) {
        nl[static_cast<std::size_t>(j) * atoms + i] = rows[i * static_cast<std::size_t>(capacity) + j];
      }
    }
  };
  slot_major(protocol.radial_neighbor_capacity, false, lammps_radial_list_cutoff(protocol), staged.nn_radial,
             staged.nl_radial_slot_major);
  slot_major(protocol.angular_neighbor_capacity, true, protocol.cutoff_angular, staged.nn_angular,
             staged.nl_angular_slot_major);
  refuse_coincident_lammps_atoms(input, LammpsCutoffTest{0.0, staged.positions_soa3.data(), 1, atoms});
  return staged;
}
// ---------------------------------------------------------------------------
// LAMMPS device lists

namespace {

// Fault bits of the device staging flag word (word 0); words 1 and 2 hold
// the largest in-cutoff radial and angular row sizes.
constexpr std::int32_t kFaultTypeRange = 0x1;
constexpr std::int32_t kFaultUnmappedType = 0x2;
constexpr std::int32_t kFaultActiveAtom = 0x4;
constexpr std::int32_t kFaultRowCount = 0x8;
constexpr std::int32_t kFaultNeighborIndex = 0x10;
constexpr std::int32_t kFaultRadialCapacity = 0x20;
constexpr std::int32_t kFaultAngularCapacity = 0x40;
constexpr std::int32_t kFaultPosition = 0x80;
constexpr std::int32_t kFaultSpin = 0x100;
constexpr std::int32_t kFaultCoincident = 0x200;
constexpr std::int32_t kFaultRepeatedActiveAtom = 0x400;
constexpr int kFaultCount = 11;

constexpr int kRowsPerBlock = 16;
constexpr int kWarpLanes = 32;
constexpr unsigned kFullWarp = 0xffffffffu;
constexpr std::size_t kDefaultSharedLimit = 48 * 1024;

// LAMMPS types through the caller's map; a type outside the map or an entry
// that is not a model type index gives type 0 and a fault bit.
__global__ void stage_lammps_device_types(int n, const std::int32_t* types, const std::int32_t* type_map,
                                          int type_map_length, int num_types, std::int32_t* out,
                                          std::int32_t* flags) {
  const std::int64_t g = static_cast<std::int64_t>(blockIdx.x) * staging_block_size + threadIdx.x;
  if (g >= n) return;
  const std::int32_t t = types[g];
  if (t < 0 || t >= type_map_length) {
    atomicOr(&flags[0], kFaultTypeRange);
    out[g] = 0;
    return;
  }
  const std::int32_t m = type_map[t];
  if (m < 0 || m >= num_types) {
    atomicOr(&flags[0], kFaultUnmappedType);
    out[g] = 0;
    return;
  }
  out[g] = m;
}

__global__ void stage_lammps_device_positions(int n, std::int64_t capacity, const double* src,
                                              std::int64_t atom_stride, std::int64_t component_stride, double* dst) {
  const std::int64_t g = static_cast<std::int64_t>(blockIdx.x) * staging_block_size + threadIdx.x;
  if (g >= n) return;
  for (int k = 0; k < 3; ++k) dst[k * capacity + g] = src[g * atom_stride + k * component_stride];
}

// Spins, direction times length; a spin that is not finite or beyond
// kMaxSpinMagnitude raises a fault bit when `flags` is given (validating
// calls).
__global__ void stage_lammps_device_spins(int n, std::int64_t capacity, const double* src, std::int64_t atom_stride,
                                          std::int64_t component_stride, double* dst, std::int32_t* flags) {
  const std::int64_t g = static_cast<std::int64_t>(blockIdx.x) * staging_block_size + threadIdx.x;
  if (g >= n) return;
  const double magnitude = src[g * atom_stride + 3 * component_stride];
  bool finite = true;
  double spin[3];
  for (int k = 0; k < 3; ++k) {
    spin[k] = src[g * atom_stride + k * component_stride] * magnitude;
    finite = finite && is_finite_value(spin[k]);
    dst[k * capacity + g] = spin[k];
  }
  if (!(finite && spin_within_bound(spin[0], spin[1], spin[2])) && flags != nullptr) {
    atomicOr(&flags[0], kFaultSpin);
  }
}

// Validating calls, before the neighbour filter: how often ilist names each
// local atom, counted into `entries` (the radial counts, zero for local
// atoms until the filter writes them).
__global__ void count_lammps_active_atom_entries(int inum, int nlocal, const std::int32_t* ilist,
                                                 std::int32_t* entries) {
  const std::int64_t g = static_cast<std::int64_t>(blockIdx.x) * staging_block_size + threadIdx.x;
  if (g >= inum) return;
  const std::int32_t i = ilist[g];
  if (i >= 0 && i < nlocal) atomicAdd(&entries[i], 1);
}

// A local atom that ilist names more than once raises a fault bit; the
// repeated-atom key keeps the smallest such atom.
__global__ void flag_repeated_lammps_active_atoms(int inum, int nlocal, const std::int32_t* ilist,
                                                  const std::int32_t* entries, std::int32_t* flags) {
  const std::int64_t g = static_cast<std::int64_t>(blockIdx.x) * staging_block_size + threadIdx.x;
  if (g >= inum) return;
  const std::int32_t i = ilist[g];
  if (i < 0 || i >= nlocal || entries[i] < 2) return;
  atomicOr(&flags[0], kFaultRepeatedActiveAtom);
  atomicMin(reinterpret_cast<unsigned int*>(flags + repeated_atom_word), static_cast<unsigned int>(i));
}

// Shapes of the neighbour filter that do not change within a launch.
struct DeviceNeighborFilter {
  int inum = 0;
  int nlocal = 0;
  int nall = 0;
  int neighbor_rows = 0;
  int numneigh_length = 0;
  int radial_capacity = 0;   // R
  int angular_capacity = 0;  // A
  int max_neighbors = 0;
  int angular = 0;   // the model has angular lists
  int validate = 0;  // record faults and row maxima
  std::int64_t neighbor_atom_stride = 0;
  std::int64_t neighbor_slot_stride = 0;
  std::int64_t capacity = 0;  // workspace atom capacity: slot stride of the lists, component stride of positions
  double radial_cutoff_squared = 0.0;
  double angular_cutoff_squared = 0.0;
};

// One warp per active row (16 rows per block of 512 threads): keeps the
// row's in-cutoff neighbours in slot order, ranked by ballots, in
// shared-memory tiles, then the block writes its tiles into the slot-major
// lists. Each list entry and count has one writer.
__global__ void stage_lammps_device_neighbors_dual_slot_major(
    DeviceNeighborFilter f, const std::int32_t* ilist, const std::int32_t* numneigh, const std::int32_t* neighbors,
    const std::int32_t* neighbor_aux, const double* positions, std::int32_t* nn_radial,
    std::int32_t* nl_radial_slot_major, std::int32_t* nn_angular, std::int32_t* nl_angular_slot_major,
    std::int32_t* flags) {
  (void)neighbor_aux;
  QVL_DYNAMIC_SHARED(std::int32_t, neighbor_tile);
  const int R = f.radial_capacity;
  const int A = f.angular ? f.angular_capacity : 0;
  const int warp = static_cast<int>(threadIdx.x) / kWarpLanes;
  const int lane = static_cast<int>(threadIdx.x) % kWarpLanes;
  const int row = static_cast<int>(blockIdx.x) * kRowsPerBlock + warp;
  std::int32_t* radial_tile = neighbor_tile + warp * R;
  std::int32_t* angular_tile = neighbor_tile + kRowsPerBlock * R + warp * A;
  std::int32_t* stored_radial = neighbor_tile + kRowsPerBlock * (R + A);
  std::int32_t* stored_angular = stored_radial + kRowsPerBlock;

  bool valid = false;
  std::int32_t i = 0;
  if (row < f.inum) {
    i = ilist[row];
    valid = i >= 0 && i < f.nlocal;
    if (!valid && f.validate && lane == 0) atomicOr(&flags[0], kFaultActiveAtom);
  }
  if (valid && (i >= f.neighbor_rows || i >= f.numneigh_length)) {
    if (lane == 0) {
      if (f.validate) atomicOr(&flags[0], kFaultRowCount);
      nn_radial[i] = 0;
      if (f.angular) nn_angular[i] = 0;
    }
    valid = false;
  }
  const std::int32_t c = valid ? numneigh[i] : 0;
  if ((c > f.max_neighbors || c < 0) && f.validate && lane == 0) atomicOr(&flags[0], kFaultRowCount);
  const int length = c < 0 ? 0 : (c < f.max_neighbors ? c : f.max_neighbors);

  double cx = 0.0, cy = 0.0, cz = 0.0;
  if (lane == 0 && valid) {
    cx = positions[i];
    cy = positions[f.capacity + i];
    cz = positions[2 * f.capacity + i];
    if (f.validate && !(within_coordinate_range(cx) && within_coordinate_range(cy) && within_coordinate_range(cz))) {
      atomicOr(&flags[0], kFaultPosition);
    }
  }
  cx = __shfl_sync(kFullWarp, cx, 0);
  cy = __shfl_sync(kFullWarp, cy, 0);
  cz = __shfl_sync(kFullWarp, cz, 0);

  int kept_radial = 0;
  int kept_angular = 0;
  const unsigned lower_lanes = (1u << lane) - 1u;
  for (int base = 0; base < length; base += kWarpLanes) {
    const int j = base + lane;
    bool candidate = false;
    std::int32_t e = 0;
    double d2 = 0.0;
    if (j < length) {
      e = neighbors[static_cast<std::int64_t>(i) * f.neighbor_atom_stride + j * f.neighbor_slot_stride] &
          kLammpsNeighborMask;
      if (e != i) {
        if (e < f.nall) {
          candidate = true;
        } else if (f.validate) {
          atomicOr(&flags[0], kFaultNeighborIndex);
        }
      }
    }
    if (candidate) {
      const double ex = positions[e];
      const double ey = positions[f.capacity + e];
      const double ez = positions[2 * f.capacity + e];
      if (f.validate && !(within_coordinate_range(ex) && within_coordinate_range(ey) && within_coordinate_range(ez))) {
        atomicOr(&flags[0], kFaultPosition);
      }
      const double dx = ex - cx;
      const double dy = ey - cy;
      const double dz = ez - cz;
      d2 = __fma_rn(dz, dz, __fma_rn(dy, dy, dx * dx));
      if (f.validate && coincident_squared_distance(d2)) {
        atomicOr(&flags[0], kFaultCoincident);
        record_coincident_pair(flags, i, e);
      }
    }
    const bool keep_radial = candidate && d2 <= f.radial_cutoff_squared;
    const unsigned radial_votes = __ballot_sync(kFullWarp, keep_radial);
    if (keep_radial) {
      const int rank = __popc(radial_votes & lower_lanes) + kept_radial;
      if (rank < R) {
        radial_tile[rank] = e;
      } else if (f.validate) {
        atomicOr(&flags[0], kFaultRadialCapacity);
      }
    }
    kept_radial += __popc(radial_votes);
    if (f.angular) {
      const bool keep_angular = candidate && d2 <= f.angular_cutoff_squared;
      const unsigned angular_votes = __ballot_sync(kFullWarp, keep_angular);
      if (keep_angular) {
        const int rank = __popc(angular_votes & lower_lanes) + kept_angular;
        if (rank < A) {
          angular_tile[rank] = e;
        } else if (f.validate) {
          atomicOr(&flags[0], kFaultAngularCapacity);
        }
      }
      kept_angular += __popc(angular_votes);
    }
  }

  if (lane == 0) {
    const int radial_count = kept_radial < R ? kept_radial : R;
    const int angular_count = kept_angular < A ? kept_angular : A;
    stored_radial[warp] = valid ? radial_count : 0;
    stored_angular[warp] = valid ? angular_count : 0;
    if (valid) {
      nn_radial[i] = radial_count;
      if (f.angular) nn_angular[i] = angular_count;
      if (f.validate) {
        atomicMax(&flags[1], kept_radial);
        atomicMax(&flags[2], kept_angular);
      }
    }
  }
  __syncthreads();

  const int first_row = static_cast<int>(blockIdx.x) * kRowsPerBlock;
  for (int t = static_cast<int>(threadIdx.x); t < kRowsPerBlock * R; t += staging_block_size) {
    const int slot = t / kRowsPerBlock;
    const int w = t % kRowsPerBlock;
    if (first_row + w < f.inum && slot < stored_radial[w]) {
      nl_radial_slot_major[slot * f.capacity + ilist[first_row + w]] = neighbor_tile[w * R + slot];
    }
  }
  for (int t = static_cast<int>(threadIdx.x); t < kRowsPerBlock * A; t += staging_block_size) {
    const int slot = t / kRowsPerBlock;
    const int w = t % kRowsPerBlock;
    if (first_row + w < f.inum && slot < stored_angular[w]) {
      nl_angular_slot_major[slot * f.capacity + ilist[first_row + w]] = neighbor_tile[kRowsPerBlock * R + w * A + slot];
    }
  }
}

void check_device_lammps_record(const QvlLammpsDeviceNeighborInput& input) {
  require_argument(input.nlocal >= 0, "negative nlocal");
  require_argument(input.nall >= input.nlocal, "nall must be at least nlocal");
  require_argument(input.inum > 0, "device LAMMPS input must have active atoms");
  require_argument(input.max_neighbors >= 0, "negative max_neighbors");
  require_argument(input.neighbor_rows > 0, "invalid device neighbor row count");
  require_argument(input.numneigh_length > 0, "invalid device numneigh length");
  require_argument(input.ilist != nullptr, "missing device ilist");
  require_argument(input.numneigh != nullptr, "missing device numneigh");
  require_argument(input.neighbors != nullptr, "missing device neighbors");
  require_argument(input.neighbor_atom_stride > 0, "invalid neighbor atom stride");
  require_argument(input.neighbor_slot_stride > 0, "invalid neighbor slot stride");
  require_argument(input.types != nullptr, "missing device types");
  require_argument(input.positions != nullptr, "missing device positions");
  require_argument(input.position_atom_stride > 0, "invalid position atom stride");
  require_argument(input.position_component_stride > 0, "invalid position component stride");
}

std::string device_staging_report(const std::int32_t flags[neighbor_fault_words], const ModelProtocol& protocol) {
  static const char* const fault_texts[] = {
      " type out of range",
      " unmapped type",
      " active atom index out of range",
      " input row count out of range",
      " neighbor index out of range",
      " radial neighbor count exceeds workspace capacity",
      " angular neighbor count exceeds workspace capacity",
      " position not finite or beyond 1e9 A",
      " spin not finite or beyond 1e6",
      nullptr,  // the coincident pair
      nullptr,  // the repeated atom
  };
  std::string report = "invalid device LAMMPS neighbor input:";
  for (int bit = 0; bit < kFaultCount; ++bit) {
    const std::int32_t fault = 1 << bit;
    if ((flags[0] & fault) == 0) continue;
    if (fault == kFaultCoincident) {
      unsigned long long key = 0;
      std::memcpy(&key, flags + coincident_pair_word, sizeof(key));
      const AtomPair pair = decode_atom_pair(key);
      report += " " + coincident_lammps_atoms_text(pair.first, pair.second) + ";";
    } else if (fault == kFaultRepeatedActiveAtom) {
      report += " atom " + std::to_string(flags[repeated_atom_word]) + " named more than once in ilist;";
    } else {
      report += fault_texts[bit];
    }
  }
  char cutoffs[128];
  std::snprintf(cutoffs, sizeof(cutoffs), " cutoff_radial=%f cutoff_angular=%f", protocol.cutoff_radial,
                protocol.cutoff_angular);
  report += " max_radial=" + std::to_string(flags[1]) + " max_angular=" + std::to_string(flags[2]) +
            " capacity_radial=" + std::to_string(protocol.radial_neighbor_capacity) +
            " capacity_angular=" + std::to_string(protocol.angular_neighbor_capacity) + cutoffs;
  return report;
}

// The faults of a device ilist found on a host copy, in the words of the
// validating report (" active atom index out of range", " atom I named more
// than once in ilist;", the smallest repeated local atom); "" when it has
// none. For calls whose ilist is longer than the workspace holds, which no
// ilist of distinct local atoms can be.
std::string device_ilist_faults(const QvlLammpsDeviceNeighborInput& input) {
  std::vector<std::int32_t> ilist =
      host_array<std::int32_t>(static_cast<std::size_t>(input.inum), "the host copy of the device LAMMPS ilist");
  check_cuda(cudaMemcpy(ilist.data(), input.ilist, ilist.size() * sizeof(std::int32_t), cudaMemcpyDeviceToHost),
             "copy device LAMMPS ilist");
  std::vector<std::int32_t> entries =
      host_array<std::int32_t>(static_cast<std::size_t>(input.nlocal), "the entries of each device LAMMPS atom");
  bool out_of_range = false;
  std::int32_t repeated = -1;
  for (const std::int32_t i : ilist) {
    if (i < 0 || i >= input.nlocal) {
      out_of_range = true;
    } else if (++entries[static_cast<std::size_t>(i)] == 2 && (repeated < 0 || i < repeated)) {
      repeated = i;
    }
  }
  std::string faults;
  if (out_of_range) faults += " active atom index out of range";
  if (repeated >= 0) faults += " atom " + std::to_string(repeated) + " named more than once in ilist;";
  return faults;
}

}  // namespace

void stage_lammps_device_neighbors_on_device(const QvlLammpsDeviceNeighborInput& input, const ModelProtocol& protocol,
                                             DeviceWorkspace& workspace, bool validate) {
  check_device_lammps_record(input);
  workspace.reset_runtime_overrides();
  DeviceWorkspaceView view = workspace.view();
  const bool spin = protocol.spin_mode != 0;
  const bool angular = protocol.body_channels.channel_count() > 0;
  require(view.neighbor_source == 1, "device LAMMPS staging requires external workspace");
  require(view.atom_capacity >= static_cast<std::uint64_t>(input.nall),
          "device LAMMPS input exceeds workspace atom capacity");
  if (view.active_atom_capacity < static_cast<std::uint64_t>(input.inum)) {
    // A repeated or foreign entry is the caller's fault and the likely
    // reason for the length: it is named first.
    const std::string faults = device_ilist_faults(input);
    if (!faults.empty()) throw std::invalid_argument("invalid device LAMMPS neighbor input:" + faults);
    throw std::runtime_error("device LAMMPS input exceeds active atom capacity");
  }
  require(input.neighbor_rows >= input.nlocal, "device LAMMPS local atoms exceed neighbor rows");
  require(input.numneigh_length >= input.nlocal, "device LAMMPS local atoms exceed numneigh length");
  require(view.types != nullptr, "workspace missing types");
  require(view.positions_soa3 != nullptr, "workspace missing positions");
  if (spin) require(view.spins_soa3 != nullptr, "workspace missing spins");
  require(view.nn_radial != nullptr, "workspace missing radial counts");
  require(view.neighbor_overflow != nullptr, "workspace missing neighbor overflow flag");
  require(view.nl_radial_slot_major != nullptr || protocol.radial_neighbor_capacity == 0,
          "workspace missing radial neighbors");
  if (angular) {
    require(view.nn_angular != nullptr, "workspace missing angular counts");
    require(view.nl_angular_slot_major != nullptr || protocol.angular_neighbor_capacity == 0,
            "workspace missing angular neighbors");
  }
  if (spin) {
    require(input.spins != nullptr && input.spin_atom_stride > 0 && input.spin_component_stride > 0,
            "spin model requires valid device LAMMPS spins");
  }

  if (validate) {
    check_cuda(cudaMemset(view.neighbor_overflow, 0, repeated_atom_word * sizeof(std::int32_t)),
               "zero device LAMMPS staging overflow");
    check_cuda(cudaMemset(view.neighbor_overflow + repeated_atom_word, 0xff,
                          (neighbor_fault_words - repeated_atom_word) * sizeof(std::int32_t)),
               "clear device LAMMPS fault keys");
  }
  const cudaStream_t default_stream{};
  const std::int64_t capacity = static_cast<std::int64_t>(view.atom_capacity);
  const unsigned int atom_blocks = blocks_for(input.nall);

  if (input.type_map != nullptr) {
    require_argument(input.type_map_length > 0, "invalid device LAMMPS type map length");
    if (input.nall > 0) {
      device::launch(stage_lammps_device_types, dim3(atom_blocks), dim3(staging_block_size), 0, default_stream,
                     input.nall, input.types, input.type_map, input.type_map_length, protocol.num_types, view.types,
                     view.neighbor_overflow);
      check_cuda(cudaGetLastError(), "stage device LAMMPS types");
    }
  } else {
    workspace.override_types(const_cast<std::int32_t*>(input.types));
  }

  if (input.position_atom_stride == 1 && static_cast<std::int64_t>(input.position_component_stride) == capacity) {
    workspace.override_positions_soa3(const_cast<double*>(input.positions));
  } else if (input.nall > 0) {
    device::launch(stage_lammps_device_positions, dim3(atom_blocks), dim3(staging_block_size), 0, default_stream,
                   input.nall, capacity, input.positions, static_cast<std::int64_t>(input.position_atom_stride),
                   static_cast<std::int64_t>(input.position_component_stride), view.positions_soa3);
    check_cuda(cudaGetLastError(), "stage device LAMMPS positions");
  }
  if (spin && input.nall > 0) {
    device::launch(stage_lammps_device_spins, dim3(atom_blocks), dim3(staging_block_size), 0, default_stream,
                   input.nall, capacity, input.spins, static_cast<std::int64_t>(input.spin_atom_stride),
                   static_cast<std::int64_t>(input.spin_component_stride), view.spins_soa3,
                   validate ? view.neighbor_overflow : nullptr);
    check_cuda(cudaGetLastError(), "stage device LAMMPS spins");
  }
  view = workspace.view();

  // Counts of local atoms that no valid row names would otherwise keep the
  // values of an earlier call, and the force stages read the counts of all
  // local atoms.
  if (input.nlocal > 0) {
    const std::size_t bytes = static_cast<std::size_t>(input.nlocal) * sizeof(std::int32_t);
    check_cuda(cudaMemset(view.nn_radial, 0, bytes), "zero device LAMMPS radial neighbor counts");
    if (angular) check_cuda(cudaMemset(view.nn_angular, 0, bytes), "zero device LAMMPS angular neighbor counts");
    if (validate) {
      const unsigned int entry_blocks = blocks_for(input.inum);
      device::launch(count_lammps_active_atom_entries, dim3(entry_blocks), dim3(staging_block_size), 0,
                     default_stream, input.inum, input.nlocal, input.ilist, view.nn_radial);
      check_cuda(cudaGetLastError(), "count device LAMMPS ilist entries");
      device::launch(flag_repeated_lammps_active_atoms, dim3(entry_blocks), dim3(staging_block_size), 0,
                     default_stream, input.inum, input.nlocal, input.ilist, view.nn_radial, view.neighbor_overflow);
      check_cuda(cudaGetLastError(), "check device LAMMPS ilist entries");
    }
  }

  DeviceNeighborFilter f;
  f.inum = input.inum;
  f.nlocal = input.nlocal;
  f.nall = input.nall;
  f.neighbor_rows = input.neighbor_rows;
  f.numneigh_length = input.numneigh_length;
  f.radial_capacity = protocol.radial_neighbor_capacity;
  f.angular_capacity = protocol.angular_neighbor_capacity;
  f.max_neighbors = input.max_neighbors;
  f.angular = angular ? 1 : 0;
  f.validate = validate ? 1 : 0;
  f.neighbor_atom_stride = input.neighbor_atom_stride;
  f.neighbor_slot_stride = input.neighbor_slot_stride;
  f.capacity = capacity;
  const double radial_cutoff = std::max(protocol.zbl_outer_cutoff, protocol.cutoff_radial);
  f.radial_cutoff_squared = radial_cutoff * radial_cutoff;
  f.angular_cutoff_squared = protocol.cutoff_angular * protocol.cutoff_angular;

  const std::size_t shared_bytes =
      sizeof(std::int32_t) * (static_cast<std::size_t>(kRowsPerBlock) *
                                  (static_cast<std::size_t>(f.radial_capacity) +
                                   (angular ? static_cast<std::size_t>(f.angular_capacity) : 0)) +
                              2 * kRowsPerBlock);
  if (shared_bytes > kDefaultSharedLimit) {
    check_cuda(cudaFuncSetAttribute(stage_lammps_device_neighbors_dual_slot_major,
                                    cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(shared_bytes)),
               "configure device LAMMPS neighbor shared memory");
  }
  const unsigned int row_blocks = static_cast<unsigned int>((input.inum + kRowsPerBlock - 1) / kRowsPerBlock);
  device::launch(stage_lammps_device_neighbors_dual_slot_major, dim3(row_blocks), dim3(staging_block_size),
                 shared_bytes, default_stream, f, input.ilist, input.numneigh, input.neighbors, input.neighbor_aux,
                 static_cast<const double*>(view.positions_soa3), view.nn_radial, view.nl_radial_slot_major,
                 angular ? view.nn_angular : nullptr, angular ? view.nl_angular_slot_major : nullptr,
                 view.neighbor_overflow);
  check_cuda(cudaGetLastError(), "stage device LAMMPS neighbors");

  if (validate) {
    std::int32_t flags[neighbor_fault_words] = {};
    check_cuda(cudaMemcpy(flags, view.neighbor_overflow, sizeof(flags), cudaMemcpyDeviceToHost),
               "copy device LAMMPS staging overflow");
    if (flags[0] != 0) throw std::invalid_argument(device_staging_report(flags, protocol));
  }
}
}  // namespace quorvel::cuda_backend
