#pragma once

// Shared pieces of the LAMMPS path tests: a periodic crystal cut into what a
// LAMMPS subdomain holds (local atoms, ghost copies of their periodic images,
// full neighbour rows), the host records of qvl_find_force_lammps_neighbors,
// device copies for qvl_find_force_lammps_device_neighbors, and the batch
// path's results for the same crystal.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/quorvel.h"
#include "support/crystal.h"
#include "support/nep_reference.h"
#include "support/single_structure_batch.h"

namespace quorvel::lammps_test {

namespace qt = quorvel::testing;

inline const std::string kShared = QUORVEL_SHARED_DIR;
inline std::string published_model(const std::string& name) { return kShared + "/models/" + name + "/nep.txt"; }

// A model handle loaded with the "cuda" engine (registered on first use).
class LoadedModel {
 public:
  explicit LoadedModel(const std::string& path);
  ~LoadedModel() { qvl_free_model(handle_); }
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;
  QvlModel* get() const { return handle_; }
  int status() const { return status_; }

 private:
  QvlModel* handle_ = nullptr;
  int status_ = -1;
};

// Atoms of one LAMMPS subdomain: the structure's atoms (local, first), then
// ghost copies of their periodic images; rows of the atoms in ilist list
// every other atom closer than the row cutoff (a full list with skin).
struct LammpsScene {
  int nlocal = 0;
  std::vector<int> model_types;
  std::vector<double> positions;  // atom-major, three per atom
  std::vector<int> owner;         // the local atom each atom is a copy of
  std::vector<int> ilist;
  std::vector<std::vector<int>> rows;  // indexed by atom; empty for atoms without a row

  int total() const { return static_cast<int>(model_types.size()); }
};

// Local atoms with rows only, ghosts out to the row cutoff (what a device
// LAMMPS pair style hands over; ghost forces need reverse communication).
LammpsScene local_rows_scene(const qt::ReferenceStructure& s, double row_cutoff);
// Ghost atoms within the row cutoff of a local atom get rows of their own
// and are in ilist; their neighbours (out to twice the row cutoff) are ghost
// atoms too (a full list with ghost rows).
LammpsScene ghost_rows_scene(const qt::ReferenceStructure& s, double row_cutoff);

// Sums per-atom values (`components` per atom) of every atom onto its owner.
std::vector<double> fold_onto_owners(const LammpsScene& scene, const std::vector<double>& values, int components);

// The host record of a scene, LAMMPS types = model type + 1 (type 0 unmapped).
struct HostLammpsInput {
  explicit HostLammpsInput(const LammpsScene& scene, bool flag_bits = true);
  QvlLammpsNeighborInput& record() { return record_; }
  void refresh();

  std::vector<std::int32_t> ilist, numneigh, types, type_map;
  std::vector<std::vector<std::int32_t>> rows;
  std::vector<std::int32_t*> firstneigh;
  std::vector<std::array<double, 3>> positions;
  std::vector<double*> position_rows;

 private:
  QvlLammpsNeighborInput record_{};
};

// Host outputs: forces of nlocal atoms, per-atom energies, optional per-atom
// virial rows for `virial_rows` atoms.
struct HostLammpsOutput {
  HostLammpsOutput(int nlocal, int virial_rows);
  QvlLammpsNeighborResult& record() { return record_; }

  double energy = -999.0;
  std::array<double, 6> virial{};
  std::vector<double> per_atom_energy;
  std::vector<std::array<double, 3>> forces;
  std::vector<std::array<double, 9>> per_atom_virial;
  std::vector<double*> force_rows, virial_rows;

  std::vector<double> flat_forces() const;

 private:
  QvlLammpsNeighborResult record_{};
};

// qvl_find_force_batch on one structure; with spins (three per atom, for a
// spin model) also the magnetic forces and the spin transfer.
struct BatchResult : qt::SingleStructureResult {
  // (xx, yy, zz, xy, xz, yz) with the means of the off-diagonal pairs.
  std::array<double, 6> lammps_virial() const;
};
BatchResult evaluate_batch(QvlModel* model, const qt::ReferenceStructure& s,
                           const std::vector<double>* spins = nullptr);

// A B2 (CsCl) crystal of Cu/Mo-like atoms with random displacements.
qt::ReferenceStructure b2_crystal(std::array<int, 3> repeats, double a, std::uint64_t seed, double jitter = 0.08);

// Largest |a - b| / (1 + |b|) over two lists of equal length.
double largest_scaled_deviation(const std::vector<double>& a, const std::vector<double>& b);

// A device copy of a host vector (freed with the object).
template <typename T>
class DeviceArray {
 public:
  DeviceArray() = default;
  explicit DeviceArray(const std::vector<T>& host);
  explicit DeviceArray(std::size_t count, T fill);
  ~DeviceArray();
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  T* get() const { return data_; }
  std::vector<T> read() const;
  void write(const std::vector<T>& host);

 private:
  T* data_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace quorvel::lammps_test
