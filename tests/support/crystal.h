// Small structure builders for tests: cubic crystals and their supercells
// with reproducible random displacements, alloying, strain and rotation.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "support/nep_reference.h"

namespace quorvel::testing {

// A reproducible pseudo-random stream (SplitMix64), identical on every
// platform and standard library.
class TestRandom {
 public:
  explicit TestRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next_bits();
  double uniform();                           // [0, 1)
  double uniform(double low, double high);    // [low, high)
  int below(int bound);                       // 0 .. bound - 1

 private:
  std::uint64_t state_;
};

// Conventional cubic cells. Each basis site belongs to a sublattice, whose
// type CrystalSpec::sublattice_types gives:
//   simple_cubic  1 site,  sublattice 0
//   bcc           2 sites: corner (0) and body centre (1); two types give CsCl (B2)
//   fcc           4 sites, sublattice 0
//   diamond       8 sites: two fcc sublattices shifted by a/4 (1 1 1); two types give zinc blende
//   rocksalt      8 sites: two fcc sublattices shifted by a/2 (1 0 0)
//   perovskite_reo3  4 sites: corner (0) and the three edge centres (1), as in ScF3 or ReO3
enum class CrystalLattice { simple_cubic, bcc, fcc, diamond, rocksalt, perovskite_reo3 };

struct CrystalSpec {
  CrystalLattice lattice = CrystalLattice::fcc;
  double lattice_constant = 4.0;          // edge of the cubic cell (A)
  std::array<int, 3> repeats{1, 1, 1};    // cubic cells along x, y, z
  std::vector<int> sublattice_types{0};   // type per sublattice; missing entries repeat the last
  double jitter = 0.0;                    // each coordinate moves by a uniform amount in [-jitter, jitter]
  std::uint64_t seed = 1;
};

ReferenceStructure make_crystal(const CrystalSpec& spec);

// The structure repeated na x nb x nc times along its lattice vectors; atoms
// of image (a, b, c) follow those of the images before it, in the order of
// the original, with image index a fastest.
ReferenceStructure replicate(const ReferenceStructure& structure, int na, int nb, int nc);

// Positions and box mapped by x -> F x (F row-major).
ReferenceStructure deformed(const ReferenceStructure& structure, const std::array<double, 9>& f);

// Rotation by angle (radians) about axis (need not be normalised), row-major.
std::array<double, 9> rotation_matrix(std::array<double, 3> axis, double angle);

// Every atom gets a type drawn uniformly from 0 .. num_types - 1.
void randomize_types(ReferenceStructure& structure, int num_types, std::uint64_t seed);

// Every coordinate moves by a uniform amount in [-amplitude, amplitude].
void jitter_positions(ReferenceStructure& structure, double amplitude, std::uint64_t seed);

// Thickness of the cell along each lattice direction: the distance between
// the two faces that lattice vector k joins (1 / length of row k of the inverse box).
std::array<double, 3> cell_thickness(const std::array<double, 9>& box);

}  // namespace quorvel::testing
