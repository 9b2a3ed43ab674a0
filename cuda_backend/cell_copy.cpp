/*
 * Builds supercell copies of a batch's structures and folds their results back. ReplicatedBatch
 * owns host arrays for a slice of structures and fills them from each structure's CellPlan (box,
 * repeats, replica count). It exposes them as a QvlStructureBatch view. fold_results divides
 * supercell totals by the replica count and copies back the first image's per-atom rows, which are
 * the original atoms. one_structure_view and PlannedStructure present one structure as a batch,
 * replicating it only when its plan is not as written.
 */
#include "cuda_backend/cell_copy.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cuda_backend/host_memory.h"
#include "cuda_backend/staging_common.h"

namespace quorvel::cuda_backend {
namespace {

// "(x, y, z), (x, y, z), (x, y, z)": the columns of a row-major box.
std::string lattice_vectors_text(const double* box) {
  std::ostringstream text;
  // Six significant digits keep the refusal message short; box[k], box[3 + k] and box[6 + k] are
  // the three rows of column k.
  text << std::setprecision(6);
  for (int k = 0; k < 3; ++k) {
    text << (k > 0 ? ", (" : "(") << box[k] << ", " << box[3 + k] << ", " << box[6 + k] << ")";
  }
  return text.str();
}

}  // namespace

// Counts are multiplied in 64 bits so the product cannot wrap. For example, 500 atoms with 27
// replicas gives 13500. The result is 0 for a batch without structures; `plans` needs an entry per
// structure.
std::uint64_t largest_replicated_structure(const QvlStructureBatch& batch, const std::vector<CellPlan>& plans) {
  std::uint64_t largest = 0;
  for (int s = 0; s < batch.structure_count; ++s) {
    const std::uint64_t atoms = static_cast<std::uint64_t>(batch.atom_counts[s]) *
                                static_cast<std::uint64_t>(plans[static_cast<std::size_t>(s)].replicas);
    largest = std::max(largest, atoms);
  }
  return largest;
}

// The view points into the caller's arrays at the structure's first atom and its box. Its single
// count and offset live in `storage`, which must outlive the view. The offset is 0 because the
// arrays already begin at the structure. Spins and pbc stay null when the batch has none.
QvlStructureBatch one_structure_view(const QvlStructureBatch& batch, int index, OneStructureStorage& storage) {
  const std::size_t first = static_cast<std::size_t>(batch.atom_offsets[index]);
  storage.atom_count = batch.atom_counts[index];
  storage.atom_offset = 0;
  QvlStructureBatch view{};
  view.structure_count = 1;
  view.atom_count = storage.atom_count;
  view.atom_counts = &storage.atom_count;
  view.atom_offsets = &storage.atom_offset;
  view.types = batch.types + first;
  view.positions = batch.positions + 3 * first;
  view.spins = batch.spins != nullptr ? batch.spins + 3 * first : nullptr;
  view.boxes = batch.boxes + 9 * static_cast<std::size_t>(index);
  view.pbc = batch.pbc != nullptr ? batch.pbc + 3 * static_cast<std::size_t>(index) : nullptr;
  return view;
}

ReplicatedBatch::ReplicatedBatch(const QvlStructureBatch& batch, const std::vector<CellPlan>& plans, int first,
                                 int count)
    : view_(batch), first_(first), count_(count), plans_(plans) {
  // build reads structures first to first + count - 1 of `batch` and of `plans`, which must hold
  // entries for all of them.
  build(batch);
}

void ReplicatedBatch::build(const QvlStructureBatch& batch) {
  const std::size_t structures = static_cast<std::size_t>(count_);
  std::size_t atoms = 0;
  // The first pass sizes every array from atom count times replicas. For example, 4 atoms x 8
  // replicas plus 10 atoms x 1 gives 42 atoms.
  for (std::size_t s = 0; s < structures; ++s) {
    const std::size_t source = static_cast<std::size_t>(first_) + s;
    atoms += static_cast<std::size_t>(batch.atom_counts[source]) * static_cast<std::size_t>(plans_[source].replicas);
  }
  constexpr const char* kWhat = "the copied cells of the batch's structures";
  assign_host(atom_counts_, structures, kWhat, "atom_counts");
  assign_host(atom_offsets_, structures, kWhat, "atom_offsets");
  assign_host(types_, atoms, kWhat, "types");
  assign_host(positions_, 3 * atoms, kWhat, "positions");
  if (batch.spins != nullptr) assign_host(spins_, 3 * atoms, kWhat, "spins");
  assign_host(boxes_, 9 * structures, kWhat, "boxes");
  assign_host(pbc_, 3 * structures, kWhat, "pbc");
  std::size_t next = 0;
  for (std::size_t s = 0; s < structures; ++s) {
    const std::size_t source = static_cast<std::size_t>(first_) + s;
    const CellPlan& plan = plans_[source];
    const double* box = plan.box.data();
    const std::array<int, 3>& m = plan.repeats;
    const std::size_t n = static_cast<std::size_t>(batch.atom_counts[source]);
    const std::size_t first = static_cast<std::size_t>(batch.atom_offsets[source]);
    // Structures are laid out back to back in slice order, so each offset is the running total of
    // the replicated counts before it.
    atom_offsets_[s] = static_cast<std::int32_t>(next);
    atom_counts_[s] = static_cast<std::int32_t>(n * static_cast<std::size_t>(plan.replicas));
    // Column k of the box is lattice vector k; the supercell's is m_k times it.
    for (int row = 0; row < 3; ++row) {
      // For example, repeats (2, 1, 3) double column 0 and triple column 2 in every row.
      for (int k = 0; k < 3; ++k) boxes_[9 * s + 3 * row + k] = box[3 * row + k] * m[k];
    }
    // Without caller pbc, zeros are stored so that no axis counts as periodic below, while the
    // view still reports no pbc array.
    for (int k = 0; k < 3; ++k) pbc_[3 * s + k] = batch.pbc != nullptr ? batch.pbc[3 * source + k] : 0;
    // Each atom's first replica: the atom moved by whole lattice vectors
    // into the cell along the replicated axes (periodic, repeated more than
    // once), so that its replicas stay within the supercell's extent along
    // them whatever the caller's coordinates, and left where the caller put
    // it along the others (a long axis that is not replicated would carry it
    // far away). When its replicas would then reach beyond the coordinate
    // bound (a long axis leaning along a replicated one), it is moved into
    // the cell along every periodic axis instead; an atom whose replicas fit
    // neither way is refused with the structure and its cell.
    double inverse[9] = {};
    // A box that cannot be inverted marks no axis periodic, so no atom is moved and only the bound
    // check decides.
    const bool invertible = invert_box(box, inverse);
    bool replicated[3] = {false, false, false}, periodic[3] = {false, false, false};
    for (int k = 0; k < 3; ++k) {
      periodic[k] = invertible && pbc_[3 * s + static_cast<std::size_t>(k)] == 1;
      replicated[k] = periodic[k] && m[k] > 1;
    }
    // Row `row` of a * L0 + b * L1 + c * L2, where the lattice vectors are the box's columns.
    const auto shift_of = [box](int a, int b, int c, int row) {
      return box[3 * row] * a + box[3 * row + 1] * b + box[3 * row + 2] * c;
    };
    // x moved along the axes `wrap` into the cell.
    const auto moved = [&](const double* x, const bool* wrap, double* out) {
      double steps[3] = {0.0, 0.0, 0.0};
      for (int k = 0; k < 3; ++k) {
        if (!wrap[k]) continue;
        // steps[k] is the floor of the fractional coordinate along axis k, taken from row k of the
        // inverse. Subtracting those whole lattice vectors leaves a fraction near [0, 1). For
        // example, 2.3 gives step 2 and leaves 0.3, while -0.4 gives step -1 and leaves 0.6.
        steps[k] = std::floor(inverse[3 * k] * x[0] + inverse[3 * k + 1] * x[1] + inverse[3 * k + 2] * x[2]);
      }
      for (int row = 0; row < 3; ++row) {
        out[row] = x[row] - (box[3 * row] * steps[0] + box[3 * row + 1] * steps[1] + box[3 * row + 2] * steps[2]);
      }
    };
    // The replicas of a first replica at `base` lie between the corners of
    // their block.
    const auto replicas_within_bound = [&](const double* base) {
      // Image offsets are linear in (a, b, c), so each coordinate is extreme at one of the eight
      // corners (0 or m - 1 per axis). Checking the corners therefore bounds all images. The
      // negated comparison also rejects NaN.
      for (int corner = 0; corner < 8; ++corner) {
        const int a = (corner & 1) ? m[0] - 1 : 0, b = (corner & 2) ? m[1] - 1 : 0, c = (corner & 4) ? m[2] - 1 : 0;
        for (int row = 0; row < 3; ++row) {
          if (!(std::fabs(base[row] + shift_of(a, b, c, row)) <= kMaxCoordinateMagnitude)) return false;
        }
      }
      return true;
    };
    std::vector<double> bases = host_array<double>(3 * n, "the first replicas of a copied cell's atoms");
    for (std::size_t i = 0; i < n; ++i) {
      const double* x = batch.positions + 3 * (first + i);
      double* base = bases.data() + 3 * i;
      moved(x, replicated, base);
      if (replicas_within_bound(base)) continue;
      moved(x, periodic, base);
      if (replicas_within_bound(base)) continue;
      // The message names the structure's index in the caller's batch, not its position in the
      // slice.
      throw std::invalid_argument("supercell exceeds 1e9 A in magnitude: structure " + std::to_string(source) +
                                  ", cell " + lattice_vectors_text(box) + " A replicated " + std::to_string(m[0]) +
                                  " x " + std::to_string(m[1]) + " x " + std::to_string(m[2]));
    }
    // Image (a, b, c) follows the images before it, a fastest; image (0, 0, 0)
    // is the original structure, atom for atom.
    for (int c = 0; c < m[2]; ++c) {
      for (int b = 0; b < m[1]; ++b) {
        for (int a = 0; a < m[0]; ++a) {
          for (std::size_t i = 0; i < n; ++i, ++next) {
            types_[next] = batch.types[first + i];
            for (int row = 0; row < 3; ++row) {
              positions_[3 * next + row] = bases[3 * i + static_cast<std::size_t>(row)] + shift_of(a, b, c, row);
              if (batch.spins != nullptr) spins_[3 * next + row] = batch.spins[3 * (first + i) + row];
            }
          }
        }
      }
    }
  }
  // view_ keeps the vectors' data pointers, so they must not be resized afterwards. Spins and pbc
  // stay null when the caller gave none.
  view_.structure_count = static_cast<std::int32_t>(structures);
  view_.atom_count = static_cast<std::int32_t>(atoms);
  view_.atom_counts = atom_counts_.data();
  view_.atom_offsets = atom_offsets_.data();
  view_.types = types_.data();
  view_.positions = positions_.data();
  view_.spins = batch.spins != nullptr ? spins_.data() : nullptr;
  view_.boxes = boxes_.data();
  view_.pbc = batch.pbc != nullptr ? pbc_.data() : nullptr;
}

void ReplicatedBatch::fold_results(const QvlFindForceResult& evaluated, const QvlStructureBatch& original,
                                   QvlFindForceResult& result) const {
  struct PerAtom {
    const double* from;
    double* to;
    std::size_t width;
  };
  const PerAtom per_atom[] = {{evaluated.per_atom_potentials, result.per_atom_potentials, 1},
                              {evaluated.forces, result.forces, 3},
                              {evaluated.per_atom_virials, result.per_atom_virials, 9},
                              {evaluated.charges, result.charges, 1},
                              {evaluated.bec, result.bec, 9},
                              {evaluated.mforces, result.mforces, 3},
                              {evaluated.spin_transfer, result.spin_transfer, 9}};
  for (std::int32_t s = 0; s < count_; ++s) {
    const std::size_t target = static_cast<std::size_t>(first_ + s);
    // `evaluated` is indexed like the replicated view and `result` like `original`, and slice
    // structure s maps to structure first + s. Supercell totals cover every replica, so 8 replicas
    // with an energy of -800 give -100.
    const double replicas = static_cast<double>(plans_[target].replicas);
    if (evaluated.structure_energies != nullptr && result.structure_energies != nullptr) {
      result.structure_energies[target] = evaluated.structure_energies[s] / replicas;
    }
    if (evaluated.structure_virials != nullptr && result.structure_virials != nullptr) {
      for (int q = 0; q < 9; ++q) {
        result.structure_virials[9 * target + q] = evaluated.structure_virials[9 * s + q] / replicas;
      }
    }
    const std::size_t n = static_cast<std::size_t>(original.atom_counts[target]);
    const std::size_t to = static_cast<std::size_t>(original.atom_offsets[target]);
    const std::size_t from = static_cast<std::size_t>(view_.atom_offsets[s]);
    // Only the first n rows of each replicated structure, which form image (0, 0, 0), are copied
    // back, placed at the original offsets. An array missing on either side is skipped.
    for (const PerAtom& array : per_atom) {
      if (array.from == nullptr || array.to == nullptr) continue;
      std::copy(array.from + array.width * from, array.from + array.width * (from + n), array.to + array.width * to);
    }
  }
}

PlannedStructure::PlannedStructure(const QvlStructureBatch& batch, const std::vector<CellPlan>& plans, int s)
    : view_(one_structure_view(batch, s, storage_)) {
  // A one-structure copy is made, with first = s and count 1, only when the plan is not as
  // written. has_box_ records whether make_simulation_box built a box from the evaluated record's
  // box and pbc.
  if (!plans[static_cast<std::size_t>(s)].as_written()) copy_.emplace(batch, plans, s, 1);
  has_box_ = make_simulation_box(evaluated().boxes, evaluated().pbc, box_);
}

}  // namespace quorvel::cuda_backend
