// LAMMPS pair style `quorvel`: a NEP model evaluated by the Quorvel library
// on LAMMPS's own neighbour lists.
//
//   pair_style quorvel <nep.txt> [device]
//   pair_coeff * * <element of LAMMPS type 1> <element of type 2> ...
//
// Host mode (default) hands LAMMPS's full list with ghost rows to
// qvl_find_force_lammps_neighbors: the library gathers the forces of the
// local atoms from the descriptors of their neighbours, so the ghost atoms
// within the cutoff need complete rows and the ghost shell is widened to
// twice the cutoff plus the skin. `device` hands a full list of the local
// atoms (packed into a strided table) to
// qvl_find_force_lammps_device_neighbors, which scatters forces onto the
// ghost atoms; those reach their owners through LAMMPS's reverse
// communication (newton on) or the pair style's own (newton off).
//
// Spin models read each atom's spin from the per-atom properties
// d_spx, d_spy, d_spz (direction) and d_spm (length) of a
// `fix property/atom ... ghost yes`, and write the magnetic forces into
// d_fmx, d_fmy, d_fmz when those exist. Debian's LAMMPS has no SPIN
// package, so nothing moves the spins: `ghost yes` copies them to the ghost
// atoms when LAMMPS rebuilds its ghost lists, which suffices for fixed spins.
// The device entry leaves magnetic forces on ghost atoms, which the pair
// style always folds onto their owners (LAMMPS does not communicate custom
// per-atom properties in reverse).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pair.h"
#include "quorvel/quorvel.h"

namespace LAMMPS_NS {

class PairQuorvel : public Pair {
 public:
  explicit PairQuorvel(LAMMPS* lmp);
  ~PairQuorvel() override;

  void compute(int eflag, int vflag) override;
  void settings(int narg, char** arg) override;
  void coeff(int narg, char** arg) override;
  void init_style() override;
  double init_one(int i, int j) override;

  int pack_reverse_comm(int n, int first, double* buf) override;
  void unpack_reverse_comm(int n, int* list, double* buf) override;

 private:
  struct DeviceBuffer {
    void* data = nullptr;
    std::size_t bytes = 0;
  };

  void allocate();
  void evaluate_host(bool per_atom_virial);
  void evaluate_device(bool per_atom_virial);
  void gather_spins();
  void fold_ghosts(bool forces, bool virials, bool mforces);
  void add_results(bool per_atom_virial);
  void check(int status, const char* what);
  template <typename T>
  T* device(DeviceBuffer& buffer, std::size_t count);
  template <typename T>
  T* upload(DeviceBuffer& buffer, const T* host, std::size_t count);
  template <typename T>
  void download(T* host, const DeviceBuffer& buffer, std::size_t count);

  QvlModel* model_ = nullptr;
  std::string model_path_;
  bool device_mode_ = false;
  bool spin_model_ = false;
  double cutoff_ = 0.0;
  std::vector<std::string> elements_;  // model type index -> element
  std::vector<std::int32_t> type_map_;  // LAMMPS type -> model type, entry 0 unused (-1)

  // Results of one evaluation, all atoms of this rank (ghosts included).
  double energy_ = 0.0;
  double virial_[6] = {};
  std::vector<double> atom_energy_;
  std::vector<double> forces_, mforces_, atom_virial_, spins_;
  // Fields that the reverse communication of the pair style carries.
  bool fold_forces_ = false, fold_virials_ = false, fold_mforces_ = false;

  std::vector<std::int32_t> neighbor_table_;
  DeviceBuffer d_ilist_, d_numneigh_, d_neighbors_, d_types_, d_type_map_, d_positions_, d_spins_;
  DeviceBuffer d_energy_, d_virial_, d_atom_energy_, d_forces_, d_mforces_, d_atom_virial_;
};

// Makes `pair_style quorvel` known to a LAMMPS instance.
void register_pair_quorvel(LAMMPS* lmp);

}  // namespace LAMMPS_NS
