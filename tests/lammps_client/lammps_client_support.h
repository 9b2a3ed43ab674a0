#pragma once

// Pieces of the LAMMPS client tests: a LAMMPS instance in this process with
// `pair_style quorvel` registered, data files of periodic structures in
// LAMMPS's restricted triclinic form, dump files read back by atom ID, and
// the batch path's results of the same structure.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/quorvel.h"
#include "support/nep_reference.h"
#include "support/single_structure_batch.h"

namespace LAMMPS_NS {
class LAMMPS;
}

namespace quorvel::lammps_client {

namespace qt = quorvel::testing;

inline const std::string kShared = QUORVEL_SHARED_DIR;
inline const std::string kMoSiNDir = kShared + "/refdata/MoSiN-train";

// LAMMPS pressure unit per eV/A^3 (units metal: bar).
constexpr double kNktv2p = 1.6021765e6;

// A LAMMPS instance writing neither screen output nor a log.
class LammpsInstance {
 public:
  LammpsInstance();
  ~LammpsInstance();
  LammpsInstance(const LammpsInstance&) = delete;
  LammpsInstance& operator=(const LammpsInstance&) = delete;
  void command(const std::string& line);
  void commands(const std::vector<std::string>& lines);
  // The opening of every script here: metal units, atomic atoms looked up
  // by id, a periodic box and the given newton setting.
  void begin_atomic_script(bool newton);
  LAMMPS_NS::LAMMPS* get() const { return lmp_; }
  double thermo(const char* keyword) const;

 private:
  LAMMPS_NS::LAMMPS* lmp_ = nullptr;
};

// Frame `index` of the MoSiN training set, model types Mo = 0, Si = 1, N = 2,
// repeated na x nb x 1 times.
qt::ReferenceStructure mosin_cell(int index, int na, int nb);
inline const std::vector<std::string> kMoSiNElements{"Mo", "Si", "N"};

// Writes a LAMMPS data file (atom_style atomic, IDs 1..n in structure
// order); lammps_type[m] is the LAMMPS type of model type m. The box must
// already be in restricted triclinic form (a along x, b in the xy plane).
// `extra_sections` is appended as it stands. Call it on the first rank only.
void write_data_file(const std::string& path, const qt::ReferenceStructure& s, const std::vector<int>& lammps_type,
                     const std::vector<std::string>& type_elements, const std::string& extra_sections = "");

// Columns of the last snapshot of a dump custom file, rows ordered by the
// "id" column; keyed by the column names of the ITEM: ATOMS line.
std::map<std::string, std::vector<double>> read_dump(const std::string& path);

// qvl_find_force_batch on one structure (spins optional: three per atom);
// throws on a refusal.
using BatchResult = qt::SingleStructureResult;
BatchResult evaluate_batch(QvlModel* model, const qt::ReferenceStructure& s, const std::vector<double>& spins = {});

// Volume of the box (columns are the lattice vectors).
double box_volume(const qt::ReferenceStructure& s);

// Largest |a - b| / (scale + |b|) over two lists of equal length.
double largest_deviation(const std::vector<double>& a, const std::vector<double>& b, double scale = 1.0);

// A path in a temporary folder shared by the ranks of this run, removed at exit.
std::string scratch_path(const std::string& name);

// Runs `work` on the first MPI rank, then waits for all ranks (files that
// every rank reads are written once).
void on_first_rank(const std::function<void()>& work);

}  // namespace quorvel::lammps_client
