/*
 * Builds LAMMPS-style test scenes from a periodic structure and wraps them in the host and device
 * records that the LAMMPS entry points read. images_within puts the local atoms first, then every
 * periodic-image ghost close to some local, sorted by that distance. local_rows_scene and
 * ghost_rows_scene then attach neighbour rows by brute-force distance checks. HostLammpsInput and
 * HostLammpsOutput own vectors plus pointer tables that their C records point into, so refresh has
 * to run again after anything that could move that storage. fold_onto_owners sums per-atom results
 * back onto local atoms so they can be compared with evaluate_batch, and DeviceArray copies
 * vectors to and from the device.
 */
#include "lammps_test_support.h"

#include <algorithm>
#include <cmath>

#if defined(QUORVEL_DEVICE_CPU)
#include "cpu_device/runtime_api.h"
#else
#include <cuda_runtime_api.h>
#endif

namespace quorvel::lammps_test {
namespace {

double distance(const double* a, const double* b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Locals plus every periodic image of an atom within `radius` of some local
// atom, ordered by that distance (so that inner ghosts come first).
LammpsScene images_within(const qt::ReferenceStructure& s, double radius) {
  LammpsScene scene;
  scene.nlocal = static_cast<int>(s.atom_count());
  for (int i = 0; i < scene.nlocal; ++i) {
    scene.model_types.push_back(s.types[i]);
    scene.positions.insert(scene.positions.end(), s.positions.begin() + 3 * i, s.positions.begin() + 3 * i + 3);
    scene.owner.push_back(i);
  }
  const std::array<double, 3> thickness = qt::cell_thickness(s.box);
  std::array<int, 3> reach{};
  // One layer beyond ceil(radius / thickness) is scanned along each cell vector; for example,
  // radius 5 and thickness 2.87 give reach 3, so 7 × 7 × 7 − 1 = 342 image shifts are tried.
  for (int k = 0; k < 3; ++k) reach[k] = static_cast<int>(std::ceil(radius / thickness[k])) + 1;
  struct Ghost {
    double d;
    int owner;
    std::array<double, 3> x;
  };
  std::vector<Ghost> ghosts;
  for (int a = -reach[0]; a <= reach[0]; ++a) {
    for (int b = -reach[1]; b <= reach[1]; ++b) {
      for (int c = -reach[2]; c <= reach[2]; ++c) {
        if (a == 0 && b == 0 && c == 0) continue;
        for (int i = 0; i < scene.nlocal; ++i) {
          std::array<double, 3> x{};
          for (int r = 0; r < 3; ++r) {
            // Cell vector k is column k of the row-major box, so component r of the shift is
            // box[3r]·a + box[3r+1]·b + box[3r+2]·c.
            x[r] = s.positions[3 * i + r] + s.box[3 * r] * a + s.box[3 * r + 1] * b + s.box[3 * r + 2] * c;
          }
          double nearest = 1e300;
          // A ghost is kept by its distance to the nearest local atom, not to the atom it copies,
          // and only when strictly inside radius.
          for (int l = 0; l < scene.nlocal; ++l) nearest = std::min(nearest, distance(x.data(), &s.positions[3 * l]));
          if (nearest < radius) ghosts.push_back({nearest, i, x});
        }
      }
    }
  }
  // The stable sort keeps loop order among equal distances, so scenes are reproducible, and any
  // prefix of the ghosts holds the innermost ones.
  std::stable_sort(ghosts.begin(), ghosts.end(), [](const Ghost& p, const Ghost& q) { return p.d < q.d; });
  for (const Ghost& g : ghosts) {
    scene.model_types.push_back(s.types[g.owner]);
    scene.positions.insert(scene.positions.end(), g.x.begin(), g.x.end());
    scene.owner.push_back(g.owner);
  }
  // Every atom gets a row slot; slots stay empty until add_row fills them.
  scene.rows.resize(scene.model_types.size());
  return scene;
}

// Scans all atoms, ghosts included, in index order with a strict < test, and records i in ilist in
// call order; self is excluded by index.
void add_row(LammpsScene& scene, int i, double row_cutoff) {
  scene.ilist.push_back(i);
  for (int j = 0; j < scene.total(); ++j) {
    if (j != i && distance(&scene.positions[3 * i], &scene.positions[3 * j]) < row_cutoff) {
      scene.rows[i].push_back(j);
    }
  }
}

}  // namespace

LoadedModel::LoadedModel(const std::string& path) {
  EXPECT_EQ(qvl_register_cuda_engine(), 1);
  status_ = qvl_load_model("cuda", path.c_str(), &handle_);
  EXPECT_EQ(status_, QVL_STATUS_OK) << qvl_last_error_message();
}

LammpsScene local_rows_scene(const qt::ReferenceStructure& s, double row_cutoff) {
  LammpsScene scene = images_within(s, row_cutoff);
  // Only locals get rows, and ghosts out to row_cutoff are enough because every entry of a local's
  // row lies within row_cutoff of that local.
  for (int i = 0; i < scene.nlocal; ++i) add_row(scene, i, row_cutoff);
  return scene;
}

LammpsScene ghost_rows_scene(const qt::ReferenceStructure& s, double row_cutoff) {
  // A ghost gets a row when it is within row_cutoff of a local, and that row reaches up to
  // row_cutoff farther out, so images are needed out to 2 × row_cutoff.
  LammpsScene scene = images_within(s, 2.0 * row_cutoff);
  for (int i = 0; i < scene.total(); ++i) {
    bool near_local = i < scene.nlocal;
    for (int l = 0; l < scene.nlocal && !near_local; ++l) {
      near_local = distance(&scene.positions[3 * i], &scene.positions[3 * l]) < row_cutoff;
    }
    if (near_local) add_row(scene, i, row_cutoff);
  }
  return scene;
}

// values must hold total() × components entries; with components 3, a ghost whose owner is 2 adds
// into folded[6..8].
std::vector<double> fold_onto_owners(const LammpsScene& scene, const std::vector<double>& values, int components) {
  std::vector<double> folded(static_cast<std::size_t>(scene.nlocal) * components, 0.0);
  for (int a = 0; a < scene.total(); ++a) {
    for (int c = 0; c < components; ++c) {
      folded[static_cast<std::size_t>(scene.owner[a]) * components + c] +=
          values[static_cast<std::size_t>(a) * components + c];
    }
  }
  return folded;
}

HostLammpsInput::HostLammpsInput(const LammpsScene& scene, bool flag_bits) {
  const int n = scene.total();
  numneigh.assign(n, 0);
  rows.resize(n);
  firstneigh.assign(n, nullptr);
  // Atoms absent from ilist keep numneigh 0 and a null firstneigh.
  for (int i : scene.ilist) {
    ilist.push_back(i);
    numneigh[i] = static_cast<std::int32_t>(scene.rows[i].size());
    for (std::size_t k = 0; k < scene.rows[i].size(); ++k) {
      std::int32_t word = scene.rows[i][k];
      // LAMMPS special-bond flags in the two top bits of some entries.
      if (flag_bits && k % 3 == 1) word |= static_cast<std::int32_t>(1u << 30);
      // Entry k = 1 gets bit 30, k = 2 gets bit 31, and k = 7 passes both tests and carries both
      // bits; with flag_bits false the words are the plain indices.
      if (flag_bits && k % 5 == 2) word |= static_cast<std::int32_t>(2u << 30);
      rows[i].push_back(word);
    }
  }
  for (int a = 0; a < n; ++a) {
    types.push_back(scene.model_types[a] + 1);
    positions.push_back({scene.positions[3 * a], scene.positions[3 * a + 1], scene.positions[3 * a + 2]});
  }
  // LAMMPS type 0 maps to −1 (unmapped), type 1 to model type 0 and type 2 to model type 1,
  // matching the +1 shift above.
  type_map = {-1, 0, 1};
  record_.nlocal = scene.nlocal;
  refresh();
}

void HostLammpsInput::refresh() {
  // Rebuilds each pointer table from the current vectors; rows with no entries get nullptr instead
  // of data() of an empty vector, and every call sets spins back to null.
  firstneigh.assign(rows.size(), nullptr);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].empty()) firstneigh[i] = rows[i].data();
  }
  position_rows.clear();
  for (auto& p : positions) position_rows.push_back(p.data());
  record_.inum = static_cast<std::int32_t>(ilist.size());
  record_.ilist = ilist.data();
  record_.numneigh = numneigh.data();
  record_.firstneigh = firstneigh.data();
  record_.types = types.data();
  record_.type_map = type_map.data();
  record_.positions = position_rows.data();
  record_.spins = nullptr;
}

HostLammpsOutput::HostLammpsOutput(int nlocal, int virial_rows_count)
    : per_atom_energy(nlocal, -999.0), forces(nlocal, {-999.0, -999.0, -999.0}) {
  for (auto& f : forces) force_rows.push_back(f.data());
  record_.energy = &energy;
  record_.virial = virial.data();
  record_.per_atom_energy = per_atom_energy.data();
  record_.forces = force_rows.data();
  // With no virial rows, the record's per_atom_virial keeps the zero value from record_{}.
  if (virial_rows_count > 0) {
    per_atom_virial.assign(virial_rows_count, {});
    for (auto& row : per_atom_virial) {
      row.fill(-999.0);
      virial_rows.push_back(row.data());
    }
    record_.per_atom_virial = virial_rows.data();
  }
}

std::vector<double> HostLammpsOutput::flat_forces() const {
  std::vector<double> flat;
  for (const auto& f : forces) flat.insert(flat.end(), f.begin(), f.end());
  return flat;
}

std::array<double, 6> BatchResult::lammps_virial() const {
  const auto& w = virial_row_major;
  // The row-major 3×3 has its diagonal at 0, 4 and 8; xy is the mean of w[1] and w[3], so w[1] = 2
  // and w[3] = 4 give 3.
  return {w[0], w[4], w[8], 0.5 * (w[1] + w[3]), 0.5 * (w[2] + w[6]), 0.5 * (w[5] + w[7])};
}

BatchResult evaluate_batch(QvlModel* model, const qt::ReferenceStructure& s, const std::vector<double>* spins) {
  BatchResult r;
  EXPECT_EQ(qt::find_force_single(model, s, spins, true, r), QVL_STATUS_OK) << qvl_last_error_message();
  return r;
}

qt::ReferenceStructure b2_crystal(std::array<int, 3> repeats, double a, std::uint64_t seed, double jitter) {
  qt::CrystalSpec spec;
  spec.lattice = qt::CrystalLattice::bcc;
  spec.lattice_constant = a;
  spec.repeats = repeats;
  spec.sublattice_types = {0, 1};
  spec.jitter = jitter;
  spec.seed = seed;
  qt::ReferenceStructure s = qt::make_crystal(spec);
  // seed + 7 keeps the type draw reproducible but separate from the seed given to make_crystal.
  qt::randomize_types(s, 2, seed + 7);
  return s;
}

double largest_scaled_deviation(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0.0;
  // If the sizes differ, the failure is reported and only the common prefix is compared.
  for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
    // Acts as an absolute error near zero and a relative one for large values: b = 100, a = 101
    // gives 1/101 ≈ 0.0099, while b = 0, a = 0.01 gives 0.01.
    worst = std::max(worst, std::fabs(a[k] - b[k]) / (1.0 + std::fabs(b[k])));
  }
  return worst;
}

template <typename T>
DeviceArray<T>::DeviceArray(const std::vector<T>& host) : count_(host.size()) {
  // An empty array allocates nothing and get() returns null.
  if (count_ == 0) return;
  EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data_), count_ * sizeof(T)), cudaSuccess);
  write(host);
}

template <typename T>
DeviceArray<T>::DeviceArray(std::size_t count, T fill) : DeviceArray(std::vector<T>(count, fill)) {}

template <typename T>
DeviceArray<T>::~DeviceArray() {
  if (data_ != nullptr) (void)cudaFree(data_);
}

template <typename T>
std::vector<T> DeviceArray<T>::read() const {
  std::vector<T> host(count_);
  if (count_ > 0) {
    // Synchronizing first makes errors from earlier asynchronous device work fail here, before the
    // copy.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(host.data(), data_, count_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return host;
}

template <typename T>
void DeviceArray<T>::write(const std::vector<T>& host) {
  // The host vector must have the element count fixed at construction.
  EXPECT_EQ(host.size(), count_);
  if (count_ > 0) EXPECT_EQ(cudaMemcpy(data_, host.data(), count_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
}

// Explicit instantiation makes the member definitions in this file available elsewhere, for int32
// and double only.
template class DeviceArray<std::int32_t>;
template class DeviceArray<double>;

}  // namespace quorvel::lammps_test
