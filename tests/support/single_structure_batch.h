// One periodic structure through qvl_find_force_batch, every per-atom output
// requested. Only the exported qvl_ functions are called, so the header
// serves tests linked with the static objects and with the shared library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/quorvel.h"
#include "support/nep_reference.h"

namespace quorvel::testing {

struct SingleStructureResult {
  double energy = 0.0;
  std::vector<double> potentials, forces, atom_virials_row_major, mforces, spin_transfer;
  std::array<double, 9> virial_row_major{};
};

// With `spins` (three per atom, for a spin model) also the magnetic forces,
// and the spin transfer when `with_spin_transfer`. Returns the status.
inline int find_force_single(QvlModel* model, const ReferenceStructure& s, const std::vector<double>* spins,
                             bool with_spin_transfer, SingleStructureResult& r) {
  const int n = static_cast<int>(s.atom_count());
  std::vector<std::int32_t> counts{n}, offsets{0}, types(s.types.begin(), s.types.end()), pbc{1, 1, 1};
  QvlStructureBatch batch{};
  batch.structure_count = 1;
  batch.atom_count = n;
  batch.atom_counts = counts.data();
  batch.atom_offsets = offsets.data();
  batch.types = types.data();
  batch.positions = s.positions.data();
  batch.boxes = s.box.data();
  batch.pbc = pbc.data();
  r.potentials.assign(n, 0.0);
  r.forces.assign(3 * static_cast<std::size_t>(n), 0.0);
  r.atom_virials_row_major.assign(9 * static_cast<std::size_t>(n), 0.0);
  QvlFindForceResult out{};
  out.structure_energies = &r.energy;
  out.per_atom_potentials = r.potentials.data();
  out.forces = r.forces.data();
  out.structure_virials = r.virial_row_major.data();
  out.per_atom_virials = r.atom_virials_row_major.data();
  if (spins != nullptr) {
    batch.spins = spins->data();
    r.mforces.assign(3 * static_cast<std::size_t>(n), 0.0);
    out.mforces = r.mforces.data();
    if (with_spin_transfer) {
      r.spin_transfer.assign(9 * static_cast<std::size_t>(n), 0.0);
      out.spin_transfer = r.spin_transfer.data();
    }
  }
  return qvl_find_force_batch(model, &batch, &out);
}

}  // namespace quorvel::testing
