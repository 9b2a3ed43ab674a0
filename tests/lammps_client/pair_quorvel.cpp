/*
 * Implements the LAMMPS pair style `quorvel`, which evaluates a quorvel model on LAMMPS's own
 * neighbor lists. settings loads the model and picks the host or device entry. coeff maps LAMMPS
 * types to model types. init_style requests a full neighbor list, with ghost rows and an enlarged
 * ghost cutoff on the host path. Each compute call clears the host result buffers and fills them
 * through evaluate_host or evaluate_device. add_results then folds ghost contributions where
 * needed, using the reverse communication hooks, and adds everything into LAMMPS's force, energy
 * and virial arrays. Device buffers persist between steps and only grow.
 */
#include "pair_quorvel.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "atom.h"
#include "comm.h"
#include "error.h"
#include "force.h"
#include "memory.h"
#include "neigh_list.h"
#include "neigh_request.h"
#include "neighbor.h"
#include "update.h"
#include "utils.h"

#if defined(QUORVEL_DEVICE_CPU)
#include "cpu_device/runtime_api.h"
#else
#include <cuda_runtime_api.h>
#endif

using namespace LAMMPS_NS;

namespace {

// Element symbols of a nep.txt header line: "<variant> <count> <symbol>...".
std::vector<std::string> model_elements(const std::string& path) {
  // Only the first line is read; for a header "<variant> 3 Mo Si N" this returns {Mo, Si, N}. An
  // unreadable file or a short line yields fewer names, which settings rejects when the count
  // differs from the model's type count.
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  std::istringstream words(line);
  std::string variant;
  int count = 0;
  words >> variant >> count;
  std::vector<std::string> symbols;
  std::string symbol;
  while (static_cast<int>(symbols.size()) < count && words >> symbol) symbols.push_back(symbol);
  return symbols;
}

// The four spin components and three magnetic-force components as custom
// per-atom properties.
const char* const kSpinNames[4] = {"spx", "spy", "spz", "spm"};
const char* const kMforceNames[3] = {"fmx", "fmy", "fmz"};

// Null unless the property exists as a per-atom double vector (flag 1, no columns), which is the
// form spins and magnetic forces are read and written in.
double* custom_vector(Atom* atom, const char* name) {
  int flag = -1, cols = -1;
  const int index = atom->find_custom(name, flag, cols);
  if (index < 0 || flag != 1 || cols != 0) return nullptr;
  return atom->dvector[index];
}

}  // namespace

PairQuorvel::PairQuorvel(LAMMPS* lmp) : Pair(lmp) {
  // The virial is supplied by the pair style itself (no fdotr), and only one `pair_coeff * *` line
  // is accepted.
  single_enable = 0;
  restartinfo = 0;
  one_coeff = 1;
  manybody_flag = 1;
  no_virial_fdotr_compute = 1;
  centroidstressflag = CENTROID_AVAIL;
  // Forces, magnetic forces and nine virial components at most.
  comm_reverse = 15;
  // 15 doubles per atom is the largest packet pack_reverse_comm writes: 3 forces, 3 magnetic
  // forces and 9 virial components.
  comm_reverse_off = 15;
}

PairQuorvel::~PairQuorvel() {
  if (model_ != nullptr) qvl_free_model(model_);
  for (DeviceBuffer* b : {&d_ilist_, &d_numneigh_, &d_neighbors_, &d_types_, &d_type_map_, &d_positions_, &d_spins_,
                          &d_energy_, &d_virial_, &d_atom_energy_, &d_forces_, &d_mforces_, &d_atom_virial_}) {
    if (b->data != nullptr) (void)cudaFree(b->data);
  }
  // setflag, cutsq and cutghost exist only once coeff has called allocate.
  if (allocated) {
    memory->destroy(setflag);
    memory->destroy(cutsq);
    memory->destroy(cutghost);
  }
}

void PairQuorvel::allocate() {
  allocated = 1;
  const int n = atom->ntypes;
  // Sized ntypes + 1 because LAMMPS types start at 1; row and column 0 are unused.
  memory->create(setflag, n + 1, n + 1, "pair:setflag");
  memory->create(cutsq, n + 1, n + 1, "pair:cutsq");
  memory->create(cutghost, n + 1, n + 1, "pair:cutghost");
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j) setflag[i][j] = 0;
}

void PairQuorvel::settings(int narg, char** arg) {
  if (narg < 1 || narg > 2) error->all(FLERR, "Illegal pair_style quorvel command: quorvel <nep.txt> [device]");
  // The only optional argument is the word "device", checked just below.
  device_mode_ = narg == 2;
  if (device_mode_ && std::strcmp(arg[1], "device") != 0) {
    error->all(FLERR, "Illegal pair_style quorvel keyword {} (expected device)", arg[1]);
  }
  // A second pair_style command reloads the model, freeing the previous one.
  if (model_ != nullptr) qvl_free_model(model_);
  model_ = nullptr;
  model_path_ = arg[0];
  qvl_register_cuda_engine();
  const int status = qvl_load_model("cuda", model_path_.c_str(), &model_);
  if (status != QVL_STATUS_OK) {
    error->all(FLERR, "pair quorvel cannot load {}: {} ({})", model_path_, qvl_status_message(status),
               qvl_last_error_message());
  }
  QvlModelInfo info{};
  check(qvl_model_info(model_, &info), "qvl_model_info");
  int32_t kind = 0;
  check(qvl_model_kind(model_, &kind), "qvl_model_kind");
  spin_model_ = kind == QVL_MODEL_KIND_SPIN;
  cutoff_ = info.cutoff_max;
  elements_ = model_elements(model_path_);
  if (static_cast<int>(elements_.size()) != info.num_types) {
    error->all(FLERR, "pair quorvel: {} names {} elements for {} model types", model_path_, elements_.size(),
               info.num_types);
  }
  // Ghost atoms need rows of their own on the host path.
  ghostneigh = device_mode_ ? 0 : 1;
}

void PairQuorvel::coeff(int narg, char** arg) {
  if (!allocated) allocate();
  const int ntypes = atom->ntypes;
  if (narg != 2 + ntypes) error->all(FLERR, "pair_coeff quorvel needs * * and one element per atom type");
  if (std::strcmp(arg[0], "*") != 0 || std::strcmp(arg[1], "*") != 0) {
    error->all(FLERR, "pair_coeff quorvel must be given as * * <elements>");
  }
  // Unmapped types keep -1. For example, `pair_coeff * * N Mo Si` with model elements Mo, Si, N
  // gives {-1, 2, 0, 1} for types 0 to 3.
  type_map_.assign(ntypes + 1, -1);
  for (int t = 1; t <= ntypes; ++t) {
    const std::string symbol = arg[1 + t];
    if (symbol == "NULL") continue;
    const auto found = std::find(elements_.begin(), elements_.end(), symbol);
    if (found == elements_.end()) error->all(FLERR, "pair quorvel: element {} is not in the model", symbol);
    type_map_[t] = static_cast<std::int32_t>(found - elements_.begin());
  }
  // A type pair is set only when both types map to a model element, so NULL types take no part;
  // only the upper triangle j >= i is filled.
  for (int i = 1; i <= ntypes; ++i)
    for (int j = i; j <= ntypes; ++j) setflag[i][j] = (type_map_[i] >= 0 && type_map_[j] >= 0) ? 1 : 0;
}

void PairQuorvel::init_style() {
  if (std::strcmp(update->unit_style, "metal") != 0) error->all(FLERR, "pair quorvel requires units metal");
  if (model_ == nullptr) error->all(FLERR, "pair quorvel has no model");
  if (spin_model_) {
    for (const char* name : kSpinNames) {
      if (custom_vector(atom, name) == nullptr) {
        error->all(FLERR, "pair quorvel: the spin model needs the per-atom property d_{} "
                          "(fix property/atom d_spx d_spy d_spz d_spm ghost yes)", name);
      }
    }
  }
  const int request = neighbor->request(this, instance_me);
  // A full list: every local atom lists all of its neighbors, not half of each pair.
  neighbor->requests[request]->half = 0;
  neighbor->requests[request]->full = 1;
  if (!device_mode_) {
    neighbor->requests[request]->ghost = 1;
    // A local force needs the descriptors of every atom within the cutoff,
    // and those need every atom within the cutoff of them.
    const double shell = 2.0 * cutoff_ + neighbor->skin;
    if (comm->cutghostuser < shell) {
      comm->cutghostuser = shell;
      if (comm->me == 0) utils::logmesg(lmp, "pair quorvel: ghost atom cutoff set to {:.8g}\n", shell);
    }
  }
}

double PairQuorvel::init_one(int i, int j) {
  if (setflag[i][j] == 0) {
    // Pairs involving an unmapped type get no cutoff, so no neighbors are built for them.
    cutghost[i][j] = cutghost[j][i] = 0.0;
    return 0.0;
  }
  cutghost[i][j] = cutghost[j][i] = cutoff_;
  return cutoff_;
}

void PairQuorvel::check(int status, const char* what) {
  if (status == QVL_STATUS_OK) return;
  // error->one aborts from the calling rank alone, so a failure on any rank stops the run.
  error->one(FLERR, "pair quorvel: {} failed: {} ({})", what, qvl_status_message(status), qvl_last_error_message());
}

template <typename T>
T* PairQuorvel::device(DeviceBuffer& buffer, std::size_t count) {
  // At least one element, so a buffer exists even for zero atoms.
  const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(T);
  if (buffer.bytes < bytes) {
    if (buffer.data != nullptr) (void)cudaFree(buffer.data);
    buffer.data = nullptr;
    buffer.bytes = 0;
    // Grows with 25 % headroom (8000 bytes become 10000) so small growth between steps does not
    // reallocate; old contents are discarded, not copied.
    const std::size_t grown = bytes + bytes / 4;
    if (cudaMalloc(&buffer.data, grown) != cudaSuccess) error->one(FLERR, "pair quorvel: device allocation failed");
    buffer.bytes = grown;
  }
  return static_cast<T*>(buffer.data);
}

template <typename T>
T* PairQuorvel::upload(DeviceBuffer& buffer, const T* host, std::size_t count) {
  T* data = device<T>(buffer, count);
  // A zero count still returns the buffer but copies nothing.
  if (count > 0 && cudaMemcpy(data, host, count * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess) {
    error->one(FLERR, "pair quorvel: copy to the device failed");
  }
  return data;
}

template <typename T>
void PairQuorvel::download(T* host, const DeviceBuffer& buffer, std::size_t count) {
  if (count > 0 && cudaMemcpy(host, buffer.data, count * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) {
    error->one(FLERR, "pair quorvel: copy from the device failed");
  }
}

void PairQuorvel::gather_spins() {
  const int nall = atom->nlocal + atom->nghost;
  spins_.assign(4 * static_cast<std::size_t>(nall), 0.0);
  for (int k = 0; k < 4; ++k) {
    const double* values = custom_vector(atom, kSpinNames[k]);
    // Spins are packed four per atom, locals then ghosts; init_style has already made sure all
    // four properties exist.
    for (int i = 0; i < nall; ++i) spins_[4 * static_cast<std::size_t>(i) + k] = values[i];
  }
}

void PairQuorvel::compute(int eflag, int vflag) {
  ev_init(eflag, vflag);
  // Either per-atom virial flavour needs the full nine-component rows.
  const bool per_atom_virial = vflag_atom || cvflag_atom;
  const std::size_t nall = static_cast<std::size_t>(atom->nlocal + atom->nghost);
  energy_ = 0.0;
  std::fill(std::begin(virial_), std::end(virial_), 0.0);
  atom_energy_.assign(static_cast<std::size_t>(atom->nlocal), 0.0);
  forces_.assign(3 * nall, 0.0);
  mforces_.assign(spin_model_ ? 3 * nall : 0, 0.0);
  // Force, magnetic force and virial buffers cover ghosts as well, because contributions can land
  // on ghost atoms; per-atom energy is kept for local atoms only.
  atom_virial_.assign(per_atom_virial ? 9 * nall : 0, 0.0);
  if (spin_model_) gather_spins();
  // With no local atoms in the list, evaluation is skipped, but add_results still runs, so this
  // rank still joins the reverse communication in fold_ghosts.
  if (list->inum > 0) {
    if (device_mode_) {
      evaluate_device(per_atom_virial);
    } else {
      evaluate_host(per_atom_virial);
    }
  }
  add_results(per_atom_virial);
}

void PairQuorvel::evaluate_host(bool per_atom_virial) {
  const int nlocal = atom->nlocal;
  const int nall = nlocal + atom->nghost;
  std::vector<double*> force_rows(nall), mforce_rows, virial_rows, spin_rows;
  // The library writes through one pointer per atom row, matching LAMMPS's double** layout.
  for (int i = 0; i < nall; ++i) force_rows[i] = &forces_[3 * static_cast<std::size_t>(i)];
  if (spin_model_) {
    mforce_rows.resize(nall);
    spin_rows.resize(nall);
    for (int i = 0; i < nall; ++i) {
      mforce_rows[i] = &mforces_[3 * static_cast<std::size_t>(i)];
      spin_rows[i] = &spins_[4 * static_cast<std::size_t>(i)];
    }
  }
  if (per_atom_virial) {
    // Rows of ghost centres hold pairs whose energies belong to other
    // images: only the local rows are kept.
    virial_rows.assign(nall, nullptr);
    for (int i = 0; i < nlocal; ++i) virial_rows[i] = &atom_virial_[9 * static_cast<std::size_t>(i)];
  }

  QvlLammpsNeighborInput input{};
  input.nlocal = nlocal;
  // Ghost rows (gnum) are counted in, since the host list carries rows for ghost atoms.
  input.inum = list->inum + list->gnum;
  input.ilist = list->ilist;
  input.numneigh = list->numneigh;
  input.firstneigh = list->firstneigh;
  input.types = atom->type;
  input.type_map = type_map_.data();
  input.positions = atom->x;
  if (spin_model_) input.spins = spin_rows.data();

  QvlLammpsNeighborResult result{};
  result.energy = &energy_;
  result.virial = virial_;
  result.per_atom_energy = atom_energy_.data();
  result.forces = force_rows.data();
  if (spin_model_) result.mforces = mforce_rows.data();
  if (per_atom_virial) result.per_atom_virial = virial_rows.data();
  check(qvl_find_force_lammps_neighbors(model_, &input, &result), "qvl_find_force_lammps_neighbors");
}

void PairQuorvel::evaluate_device(bool per_atom_virial) {
  const int nlocal = atom->nlocal;
  const int nall = nlocal + atom->nghost;
  const int inum = list->inum;
  int max_neighbors = 1;
  // The dense table's width is the longest local row; it starts at 1 so the table is never empty.
  for (int k = 0; k < inum; ++k) max_neighbors = std::max(max_neighbors, list->numneigh[list->ilist[k]]);
  // The rows of the local atoms as one table, atom-major.
  neighbor_table_.assign(static_cast<std::size_t>(nlocal) * max_neighbors, 0);
  for (int k = 0; k < inum; ++k) {
    const int i = list->ilist[k];
    std::copy(list->firstneigh[i], list->firstneigh[i] + list->numneigh[i],
              neighbor_table_.begin() + static_cast<std::ptrdiff_t>(i) * max_neighbors);
  }
  const std::size_t atoms = static_cast<std::size_t>(nall);

  QvlLammpsDeviceNeighborInput input{};
  input.nlocal = nlocal;
  input.nall = nall;
  input.inum = inum;
  input.max_neighbors = max_neighbors;
  input.neighbor_rows = nlocal;
  input.numneigh_length = nlocal;
  input.ilist = upload(d_ilist_, list->ilist, static_cast<std::size_t>(inum));
  // numneigh is uploaded for the nlocal local atoms, matching numneigh_length.
  input.numneigh = upload(d_numneigh_, list->numneigh, static_cast<std::size_t>(nlocal));
  input.neighbors = upload(d_neighbors_, neighbor_table_.data(), neighbor_table_.size());
  input.neighbor_atom_stride = max_neighbors;
  input.neighbor_slot_stride = 1;
  input.types = upload(d_types_, atom->type, atoms);
  input.type_map = upload(d_type_map_, type_map_.data(), type_map_.size());
  input.type_map_length = static_cast<std::int32_t>(type_map_.size());
  input.positions = upload(d_positions_, atom->x[0], 3 * atoms);
  input.position_atom_stride = 3;
  input.position_component_stride = 1;
  if (spin_model_) {
    input.spins = upload(d_spins_, spins_.data(), spins_.size());
    input.spin_atom_stride = 4;
    input.spin_component_stride = 1;
  }

  // Total energy and virial buffers are requested only when LAMMPS asks for a global tally; forces
  // are always computed.
  const bool totals = eflag_global || vflag_global;
  QvlLammpsDeviceNeighborResult result{};
  if (totals) {
    result.energy = device<double>(d_energy_, 1);
    result.virial = device<double>(d_virial_, 6);
  }
  if (eflag_atom) result.per_atom_energy = device<double>(d_atom_energy_, static_cast<std::size_t>(nlocal));
  result.forces = device<double>(d_forces_, 3 * atoms);
  result.forces_atom_stride = 3;
  result.forces_component_stride = 1;
  if (spin_model_) {
    result.mforces = device<double>(d_mforces_, 3 * atoms);
    result.mforces_atom_stride = 3;
    result.mforces_component_stride = 1;
  }
  if (per_atom_virial) {
    result.per_atom_virial = device<double>(d_atom_virial_, 9 * atoms);
    result.per_atom_virial_atom_stride = 9;
    result.per_atom_virial_component_stride = 1;
  }
  check(qvl_find_force_lammps_device_neighbors(model_, &input, &result), "qvl_find_force_lammps_device_neighbors");

  // Blocking copies: they wait for the queued work.
  download(forces_.data(), d_forces_, 3 * atoms);
  if (spin_model_) download(mforces_.data(), d_mforces_, 3 * atoms);
  if (per_atom_virial) download(atom_virial_.data(), d_atom_virial_, 9 * atoms);
  if (eflag_atom) download(atom_energy_.data(), d_atom_energy_, static_cast<std::size_t>(nlocal));
  if (totals) {
    download(&energy_, d_energy_, 1);
    download(virial_, d_virial_, 6);
  }
}

void PairQuorvel::fold_ghosts(bool forces, bool virials, bool mforces) {
  fold_forces_ = forces;
  fold_virials_ = virials;
  fold_mforces_ = mforces;
  // The flags tell the pack/unpack callbacks which fields to move. They are reset afterwards so
  // LAMMPS's own reverse communication of this pair style carries nothing unintended.
  if (forces || virials || mforces) comm->reverse_comm_pair(this);
  fold_forces_ = fold_virials_ = fold_mforces_ = false;
}

int PairQuorvel::pack_reverse_comm(int n, int first, double* buf) {
  int m = 0;
  // Pack and unpack must visit the fields in the same order (forces, magnetic forces, virials), or
  // values would land in the wrong field.
  for (int i = first; i < first + n; ++i) {
    const std::size_t a = static_cast<std::size_t>(i);
    if (fold_forces_)
      for (int k = 0; k < 3; ++k) buf[m++] = forces_[3 * a + k];
    if (fold_mforces_)
      for (int k = 0; k < 3; ++k) buf[m++] = mforces_[3 * a + k];
    if (fold_virials_)
      for (int k = 0; k < 9; ++k) buf[m++] = atom_virial_[9 * a + k];
  }
  return m;
}

void PairQuorvel::unpack_reverse_comm(int n, int* list_of_owners, double* buf) {
  int m = 0;
  for (int i = 0; i < n; ++i) {
    const std::size_t a = static_cast<std::size_t>(list_of_owners[i]);
    if (fold_forces_)
      for (int k = 0; k < 3; ++k) forces_[3 * a + k] += buf[m++];
    if (fold_mforces_)
      for (int k = 0; k < 3; ++k) mforces_[3 * a + k] += buf[m++];
    if (fold_virials_)
      for (int k = 0; k < 9; ++k) atom_virial_[9 * a + k] += buf[m++];
  }
}

void PairQuorvel::add_results(bool per_atom_virial) {
  const int nlocal = atom->nlocal;
  const int nall = nlocal + atom->nghost;
  // The device path leaves contributions on ghost atoms. With newton on
  // LAMMPS's reverse communication carries forces and per-atom virials to
  // the owners; otherwise (and always for the magnetic forces, which
  // LAMMPS does not communicate) the pair style folds them itself.
  const bool lammps_folds = device_mode_ && force->newton_pair;
  if (device_mode_) fold_ghosts(!lammps_folds, per_atom_virial && !lammps_folds, spin_model_);
  // When LAMMPS folds, ghost rows of f and vatom are filled too, so its own reverse communication
  // adds them to the owners.
  const int rows = lammps_folds ? nall : nlocal;

  double** f = atom->f;
  for (int i = 0; i < rows; ++i)
    for (int k = 0; k < 3; ++k) f[i][k] += forces_[3 * static_cast<std::size_t>(i) + k];
  // The model energy is tallied as eng_vdwl, LAMMPS's pair energy total.
  if (eflag_global) eng_vdwl += energy_;
  if (vflag_global)
    for (int k = 0; k < 6; ++k) virial[k] += virial_[k];
  if (eflag_atom)
    for (int i = 0; i < nlocal; ++i) eatom[i] += atom_energy_[i];
  if (per_atom_virial) {
    // Library rows: xx, yy, zz, xy, xz, yz, yx, zx, zy (LAMMPS's centroid order).
    for (int i = 0; i < rows; ++i) {
      const double* w = &atom_virial_[9 * static_cast<std::size_t>(i)];
      if (vflag_atom) {
        vatom[i][0] += w[0];
        vatom[i][1] += w[1];
        vatom[i][2] += w[2];
        // Library index 3 is xy and 6 is yx; stress/atom keeps only the symmetric mean, e.g. xy =
        // 2 and yx = 4 give 3.
        vatom[i][3] += 0.5 * (w[3] + w[6]);
        vatom[i][4] += 0.5 * (w[4] + w[7]);
        vatom[i][5] += 0.5 * (w[5] + w[8]);
      }
      if (cvflag_atom)
        for (int k = 0; k < 9; ++k) cvatom[i][k] += w[k];
    }
  }
  if (spin_model_) {
    double* fm[3];
    for (int k = 0; k < 3; ++k) fm[k] = custom_vector(atom, kMforceNames[k]);
    // Magnetic forces are assigned, not added, and only when all three fmx/fmy/fmz properties
    // exist; otherwise they are dropped.
    if (fm[0] != nullptr && fm[1] != nullptr && fm[2] != nullptr) {
      for (int i = 0; i < nlocal; ++i)
        for (int k = 0; k < 3; ++k) fm[k][i] = mforces_[3 * static_cast<std::size_t>(i) + k];
    }
  }
}

namespace LAMMPS_NS {

namespace {
Pair* create_pair_quorvel(LAMMPS* lmp) { return new PairQuorvel(lmp); }
}  // namespace

// Adds the factory to LAMMPS's pair style table, so `pair_style quorvel` creates a PairQuorvel.
void register_pair_quorvel(LAMMPS* lmp) { (*lmp->force->pair_map)["quorvel"] = &create_pair_quorvel; }

}  // namespace LAMMPS_NS
