/*
 * Builds test structures. basis_of lists the fractional sites of one cubic cell. make_crystal
 * scales those sites by the lattice constant, maps each sublattice to a type, replicates the cell
 * and optionally jitters it. replicate, deformed and rotation_matrix transform existing
 * structures, and cell_thickness measures a box. Each random helper builds its own TestRandom from
 * its seed, so the same seed always gives the same result and no state is shared between calls.
 * Boxes hold the lattice vectors as the columns of a row-major 3 x 3 array.
 */
#include "support/crystal.h"

#include <cmath>
#include <stdexcept>

namespace quorvel::testing {

// Each call advances the state by a fixed increment and mixes a copy of it through two
// xor-shift-multiply steps, so the output depends only on the seed and on how many draws came
// before.
std::uint64_t TestRandom::next_bits() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits and scales them by 2^-53, so results are multiples of 2^-53 from 0 up to 1
// - 2^-53; 1.0 itself never occurs.
double TestRandom::uniform() { return static_cast<double>(next_bits() >> 11) * 0x1.0p-53; }

double TestRandom::uniform(double low, double high) { return low + (high - low) * uniform(); }

// Reduces one 64-bit draw modulo bound, so below(3) returns 0, 1 or 2.
int TestRandom::below(int bound) {
  if (bound < 1) throw std::invalid_argument("bound must be positive");
  return static_cast<int>(next_bits() % static_cast<std::uint64_t>(bound));
}

namespace {

struct Site {
  std::array<double, 3> fractional;
  int sublattice;
};

// The diamond and rocksalt cases add the four fcc sites twice, with the second copy shifted and
// tagged as sublattice 1, which gives 8 sites.
std::vector<Site> basis_of(CrystalLattice lattice) {
  const std::vector<std::array<double, 3>> fcc = {{0, 0, 0}, {0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}};
  std::vector<Site> sites;
  auto add_shifted = [&](const std::vector<std::array<double, 3>>& points, std::array<double, 3> shift, int sub) {
    for (const auto& p : points) sites.push_back({{p[0] + shift[0], p[1] + shift[1], p[2] + shift[2]}, sub});
  };
  switch (lattice) {
    case CrystalLattice::simple_cubic:
      sites.push_back({{0, 0, 0}, 0});
      break;
    case CrystalLattice::bcc:
      sites.push_back({{0, 0, 0}, 0});
      sites.push_back({{0.5, 0.5, 0.5}, 1});
      break;
    case CrystalLattice::fcc:
      add_shifted(fcc, {0, 0, 0}, 0);
      break;
    case CrystalLattice::diamond:
      add_shifted(fcc, {0, 0, 0}, 0);
      add_shifted(fcc, {0.25, 0.25, 0.25}, 1);
      break;
    case CrystalLattice::rocksalt:
      add_shifted(fcc, {0, 0, 0}, 0);
      add_shifted(fcc, {0.5, 0, 0}, 1);
      break;
    case CrystalLattice::perovskite_reo3:
      sites.push_back({{0, 0, 0}, 0});
      sites.push_back({{0.5, 0, 0}, 1});
      sites.push_back({{0, 0.5, 0}, 1});
      sites.push_back({{0, 0, 0.5}, 1});
      break;
  }
  return sites;
}

}  // namespace

ReferenceStructure make_crystal(const CrystalSpec& spec) {
  // The negated comparison also rejects a NaN lattice constant.
  if (!(spec.lattice_constant > 0.0)) throw std::invalid_argument("lattice constant must be positive");
  for (int r : spec.repeats) {
    if (r < 1) throw std::invalid_argument("repeats must be positive");
  }
  if (spec.sublattice_types.empty()) throw std::invalid_argument("sublattice_types must not be empty");
  const double a = spec.lattice_constant;
  ReferenceStructure cell;
  cell.box = {a, 0, 0, 0, a, 0, 0, 0, a};
  for (const Site& site : basis_of(spec.lattice)) {
    // Sublattices past the end of sublattice_types take its last entry, so bcc with
    // sublattice_types {2} puts type 2 on both sites.
    const std::size_t sub = std::min<std::size_t>(site.sublattice, spec.sublattice_types.size() - 1);
    cell.types.push_back(spec.sublattice_types[sub]);
    for (double f : site.fractional) cell.positions.push_back(f * a);
  }
  // Jitter is applied after replication, so every image gets its own displacements from one stream
  // seeded with spec.seed.
  ReferenceStructure crystal = replicate(cell, spec.repeats[0], spec.repeats[1], spec.repeats[2]);
  if (spec.jitter > 0.0) jitter_positions(crystal, spec.jitter, spec.seed);
  return crystal;
}

ReferenceStructure replicate(const ReferenceStructure& s, int na, int nb, int nc) {
  if (na < 1 || nb < 1 || nc < 1) throw std::invalid_argument("replication counts must be positive");
  ReferenceStructure out;
  const int counts[3] = {na, nb, nc};
  for (int k = 0; k < 3; ++k) {
    // Column c is lattice vector c, so each column is scaled by its own count: a 4 A cube
    // replicated 2 x 1 x 3 becomes 8 x 4 x 12.
    for (int column = 0; column < 3; ++column) out.box[3 * k + column] = s.box[3 * k + column] * counts[column];
  }
  for (int c = 0; c < nc; ++c) {
    for (int b = 0; b < nb; ++b) {
      for (int a = 0; a < na; ++a) {
        for (std::size_t i = 0; i < s.atom_count(); ++i) {
          out.types.push_back(s.types[i]);
          for (int k = 0; k < 3; ++k) {
            // Image (a, b, c) shifts the original by a, b and c times box columns 0, 1 and 2. With
            // a 4-atom cell, atoms 4..7 of a 2 x 1 x 1 result are atoms 0..3 moved by one column
            // 0.
            out.positions.push_back(s.positions[3 * i + k] + a * s.box[3 * k] + b * s.box[3 * k + 1] +
                                    c * s.box[3 * k + 2]);
          }
        }
      }
    }
  }
  return out;
}

ReferenceStructure deformed(const ReferenceStructure& s, const std::array<double, 9>& f) {
  ReferenceStructure out = s;
  for (std::size_t i = 0; i < s.atom_count(); ++i) {
    for (int r = 0; r < 3; ++r) {
      out.positions[3 * i + r] =
          f[3 * r] * s.positions[3 * i] + f[3 * r + 1] * s.positions[3 * i + 1] + f[3 * r + 2] * s.positions[3 * i + 2];
    }
  }
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // The new box is F times the old one, so each lattice vector is mapped like a position and
      // fractional coordinates are unchanged.
      out.box[3 * r + c] = f[3 * r] * s.box[c] + f[3 * r + 1] * s.box[3 + c] + f[3 * r + 2] * s.box[6 + c];
    }
  }
  return out;
}

std::array<double, 9> rotation_matrix(std::array<double, 3> axis, double angle) {
  const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  if (!(length > 0.0)) throw std::invalid_argument("rotation axis must not be zero");
  // Rodrigues' formula on the normalised axis. For axis (0, 0, 1) and angle pi/2, c = 0 and s = 1,
  // so the first column is (0, 1, 0) and x maps onto y.
  const double x = axis[0] / length, y = axis[1] / length, z = axis[2] / length;
  const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
  return {t * x * x + c,     t * x * y - s * z, t * x * z + s * y,
          t * x * y + s * z, t * y * y + c,     t * y * z - s * x,
          t * x * z - s * y, t * y * z + s * x, t * z * z + c};
}

void randomize_types(ReferenceStructure& s, int num_types, std::uint64_t seed) {
  TestRandom random(seed);
  for (int& t : s.types) t = random.below(num_types);
}

void jitter_positions(ReferenceStructure& s, double amplitude, std::uint64_t seed) {
  TestRandom random(seed);
  // One draw per coordinate in storage order, so the x, y and z of atom i use draws 3i, 3i + 1 and
  // 3i + 2.
  for (double& x : s.positions) x += random.uniform(-amplitude, amplitude);
}

std::array<double, 3> cell_thickness(const std::array<double, 9>& h) {
  // Rows of the inverse are the cofactor rows divided by the determinant:
  // row k of the inverse is (b x c)/det for k = 0, and cyclically.
  const std::array<double, 3> v[3] = {{h[0], h[3], h[6]}, {h[1], h[4], h[7]}, {h[2], h[5], h[8]}};
  auto cross = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  const std::array<double, 3> bc = cross(v[1], v[2]);
  const double volume = std::fabs(v[0][0] * bc[0] + v[0][1] * bc[1] + v[0][2] * bc[2]);
  std::array<double, 3> thickness{};
  for (int k = 0; k < 3; ++k) {
    const std::array<double, 3> n = cross(v[(k + 1) % 3], v[(k + 2) % 3]);
    // The volume divided by the area of the face spanned by the other two vectors. A cubic box of
    // edge 4 gives 64 / 16 = 4 along each direction.
    thickness[k] = volume / std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  }
  return thickness;
}

}  // namespace quorvel::testing
