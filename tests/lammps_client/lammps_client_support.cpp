/*
 * Test helpers for driving LAMMPS in process and comparing it with the batch path. LammpsInstance
 * wraps one LAMMPS object on MPI_COMM_WORLD with `pair_style quorvel` registered. write_data_file
 * and read_dump carry structures in and per-atom results out through files. scratch_path and
 * on_first_rank make those files written once and visible to every rank. evaluate_batch,
 * box_volume and largest_deviation produce and compare the reference values.
 */
#include "lammps_client_support.h"

#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "input.h"
#include "lammps.h"
#include "library.h"
#include "pair_quorvel.h"
#include "support/extxyz.h"
#include "support/crystal.h"
#include "support/scratch.h"

namespace quorvel::lammps_client {

LammpsInstance::LammpsInstance() {
  // The arguments turn off the log file, screen output and the citation notice; LAMMPS takes them
  // as a mutable argv, hence the const_cast below.
  const char* args[] = {"quorvel_lmp", "-log", "none", "-screen", "none", "-nocite"};
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  // Built on MPI_COMM_WORLD, so every rank has to construct its instance together with the others.
  lmp_ = new LAMMPS_NS::LAMMPS(static_cast<int>(argv.size()), argv.data(), MPI_COMM_WORLD);
  // Registered straight after construction, so any script run through this instance can name
  // `pair_style quorvel`.
  LAMMPS_NS::register_pair_quorvel(lmp_);
}

LammpsInstance::~LammpsInstance() { delete lmp_; }

void LammpsInstance::command(const std::string& line) { lmp_->input->one(line); }

void LammpsInstance::commands(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) command(line);
}

void LammpsInstance::begin_atomic_script(bool newton) {
  commands({"units metal", "atom_style atomic", "atom_modify map array", "boundary p p p",
            std::string("newton ") + (newton ? "on" : "off")});
}

// Reads the named thermo keyword as last computed, so it is meaningful only after a `run`.
double LammpsInstance::thermo(const char* keyword) const { return lammps_get_thermo(lmp_, keyword); }

qt::ReferenceStructure mosin_cell(int index, int na, int nb) {
  // Static: the training file is parsed once per process, and later calls only pick and replicate
  // a frame; frames.at throws for an index past the end.
  static const std::vector<qt::ExtxyzFrame> frames = qt::read_extxyz(kMoSiNDir + "/train.xyz");
  const qt::ReferenceStructure cell = qt::to_reference_structure(frames.at(index), kMoSiNElements);
  return qt::replicate(cell, na, nb, 1);
}

void write_data_file(const std::string& path, const qt::ReferenceStructure& s, const std::vector<int>& lammps_type,
                     const std::vector<std::string>& type_elements, const std::string& extra_sections) {
  // Row-major 3x3 with lattice vectors as columns: b[0], b[3], b[6] are a; b[1], b[4], b[7] are b;
  // b[2], b[5], b[8] are c.
  const auto& b = s.box;  // columns a, b, c
  // Restricted triclinic needs a along x (a_y = a_z = 0) and b in the xy plane (b_z = 0); anything
  // else is refused rather than rotated.
  if (b[3] != 0.0 || b[6] != 0.0 || b[7] != 0.0) throw std::runtime_error("box is not in LAMMPS form");
  std::ofstream out(path);
  out.precision(17);
  out << "LAMMPS data file\n\n" << s.atom_count() << " atoms\n" << type_elements.size() << " atom types\n\n";
  out << "0 " << b[0] << " xlo xhi\n0 " << b[4] << " ylo yhi\n0 " << b[8] << " zlo zhi\n";
  // With a along x, the tilts are xy = b_x, xz = c_x and yz = c_y, i.e. b[1], b[2] and b[5].
  out << b[1] << " " << b[2] << " " << b[5] << " xy xz yz\n\nMasses\n\n";
  const std::map<std::string, double> masses{{"Mo", 95.95}, {"Si", 28.085}, {"N", 14.007}, {"Fe", 55.845},
                                             {"Co", 58.933}, {"H", 1.008}};
  // LAMMPS types are 1-based, so type_elements[0] becomes type 1; masses.at throws for an element
  // missing from the table above.
  for (std::size_t t = 0; t < type_elements.size(); ++t) out << t + 1 << " " << masses.at(type_elements[t]) << "\n";
  out << "\nAtoms # atomic\n\n";
  for (std::size_t i = 0; i < s.atom_count(); ++i) {
    out << i + 1 << " " << lammps_type.at(s.types[i]) << " " << s.positions[3 * i] << " " << s.positions[3 * i + 1]
        << " " << s.positions[3 * i + 2] << "\n";
  }
  out << extra_sections;
}

std::map<std::string, std::vector<double>> read_dump(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string line;
  std::vector<std::string> names;
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    // Skips every line until an atom header; each later header clears names and rows, so only the
    // last snapshot survives.
    if (line.rfind("ITEM: ATOMS", 0) != 0) continue;
    names.clear();
    rows.clear();
    // The 11 characters of "ITEM: ATOMS" are dropped, leaving the column names.
    std::istringstream header(line.substr(11));
    for (std::string name; header >> name;) names.push_back(name);
    // Stops before the next "ITEM:" line without consuming it, so the outer loop sees that header;
    // blank lines give empty rows, which are dropped.
    while (in.peek() != 'I' && std::getline(in, line)) {
      std::istringstream values(line);
      std::vector<double> row;
      for (double v; values >> v;) row.push_back(v);
      if (!row.empty()) rows.push_back(row);
    }
  }
  const auto id = std::find(names.begin(), names.end(), "id");
  if (id == names.end()) throw std::runtime_error("dump without an id column: " + path);
  const std::size_t id_column = static_cast<std::size_t>(id - names.begin());
  // Dump order follows the ranks' atom order; sorting on id (e.g. ids 3, 1, 2 become rows 1, 2, 3)
  // lines rows up with structure order when ids are 1..n.
  std::sort(rows.begin(), rows.end(),
            [&](const auto& x, const auto& y) { return x[id_column] < y[id_column]; });
  std::map<std::string, std::vector<double>> columns;
  for (std::size_t c = 0; c < names.size(); ++c) {
    // row.at throws if a row has fewer values than the header has names.
    for (const auto& row : rows) columns[names[c]].push_back(row.at(c));
  }
  return columns;
}

BatchResult evaluate_batch(QvlModel* model, const qt::ReferenceStructure& s, const std::vector<double>& spins) {
  BatchResult r;
  // An empty spin list is passed as nullptr, i.e. a structure without spins.
  const int status = qt::find_force_single(model, s, spins.empty() ? nullptr : &spins, false, r);
  if (status != QVL_STATUS_OK) throw std::runtime_error(std::string("batch path: ") + qvl_last_error_message());
  return r;
}

double box_volume(const qt::ReferenceStructure& s) {
  const auto& b = s.box;
  // The determinant of the box matrix, expanded along its first row; its absolute value is the
  // volume whatever the handedness.
  return std::fabs(b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) +
                   b[2] * (b[3] * b[7] - b[4] * b[6]));
}

double largest_deviation(const std::vector<double>& a, const std::vector<double>& b, double scale) {
  // Lists of different length count as infinitely far apart, so any `< tolerance` check fails.
  if (a.size() != b.size()) return INFINITY;
  double worst = 0.0;
  // Relative with a floor: for a = 1.00002, b = 1.0, scale 1 the term is 2e-5 / 2 = 1e-5; near b =
  // 0 it becomes an absolute difference over scale.
  for (std::size_t k = 0; k < a.size(); ++k) worst = std::max(worst, std::fabs(a[k] - b[k]) / (scale + std::fabs(b[k])));
  return worst;
}

void on_first_rank(const std::function<void()>& work) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (rank == 0) work();
  // Collective: every rank has to call this, and none returns before rank 0 has finished `work`.
  MPI_Barrier(MPI_COMM_WORLD);
}

std::string scratch_path(const std::string& name) {
  // One folder for all ranks: the first rank's scratch folder, which it
  // removes when it exits; the first rank writes the files, every rank reads
  // them.
  static const std::filesystem::path folder = [] {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    std::string path = rank == 0 ? quorvel::testing::scratch_folder().string() : std::string();
    int length = static_cast<int>(path.size());
    // The length goes first so the other ranks can size their buffers before the characters
    // arrive; the first call on every rank has to happen together.
    MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
    path.resize(static_cast<std::size_t>(length));
    MPI_Bcast(path.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
    return std::filesystem::path(path);
  }();
  return (folder / name).string();
}

}  // namespace quorvel::lammps_client
