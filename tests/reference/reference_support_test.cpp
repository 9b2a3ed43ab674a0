// The extended-XYZ reader and the crystal builders that later tests share.
#include <gtest/gtest.h>

#include <cmath>

#include "support/crystal.h"
#include "support/extxyz.h"
#include "support/synthetic_model.h"

namespace quorvel::testing {
namespace {

// Tests the extended-XYZ reader and the crystal builders used by the spin tests. Each extended-XYZ
// case writes text with write_temporary_file and parses it with read_extxyz. It then checks the
// parsed frame, or the error, and sometimes converts the frame with to_reference_structure. Each
// crystal case builds a structure with make_crystal and measures it with reference_neighbors or
// cell_thickness. The tests share no state and can run in any order.
TEST(Extxyz, ReadsKeysPropertiesAndLattice) {
  // The first frame uses CRLF line ends, a lowercase lattice key and mixed-case keys. It also has
  // a quoted value containing a space and a bare flag with no value. A blank line separates it
  // from a second, LF-only frame.
  const std::string text =
      "2\r\n"
      "lattice=\"1 2 3  4 5 6 7 8 10\" Properties=species:S:1:pos:R:3:forces:R:3:id:I:1 ENERGY=-1.5 "
      "virial=\"1 0 0 0 2 0 0 0 3\" pbc=\"T T F\" Config_type=\"a b\" flag\r\n"
      "Si 0.0 0.1 0.2 1 2 3 7\r\n"
      "C  1.0 1.1 1.2 -1 -2 -3 8\r\n"
      "\n"
      "1\n"
      "Properties=species:S:1:pos:R:3 Lattice=\"3 0 0 0 3 0 0 0 3\"\n"
      "C 0 0 0\n";
  const std::vector<ExtxyzFrame> frames = read_extxyz(write_temporary_file("frames.xyz", text));
  ASSERT_EQ(frames.size(), 2u);
  const ExtxyzFrame& f = frames[0];
  EXPECT_EQ(f.species, (std::vector<std::string>{"Si", "C"}));
  EXPECT_EQ(f.positions, (std::vector<double>{0.0, 0.1, 0.2, 1.0, 1.1, 1.2}));
  // Per-atom columns other than species and pos are stored in atom_properties as doubles, atom
  // after atom. The three forces columns give 6 values for 2 atoms, and the integer id column is
  // stored as 7 and 8.
  EXPECT_EQ(f.atom_properties.at("forces"), (std::vector<double>{1, 2, 3, -1, -2, -3}));
  EXPECT_EQ(f.atom_properties.at("id"), (std::vector<double>{7, 8}));
  ASSERT_TRUE(f.energy.has_value());
  EXPECT_EQ(*f.energy, -1.5);
  ASSERT_TRUE(f.virial.has_value());
  // Index 8 is the last entry of the nine virial values, here the third diagonal element, 3.
  EXPECT_EQ((*f.virial)[8], 3.0);
  EXPECT_EQ(f.pbc, (std::array<bool, 3>{true, true, false}));
  // Key names are lowercased (Config_type becomes config_type), quotes are removed and the inner
  // space is kept.
  EXPECT_EQ(f.info.at("config_type"), "a b");
  // A bare key with no value is recorded as "T".
  EXPECT_EQ(f.info.at("flag"), "T");
  // Lattice vectors (1 2 3), (4 5 6), (7 8 10) become the columns of the box.
  EXPECT_EQ(f.box(), (std::array<double, 9>{1, 4, 7, 2, 5, 8, 3, 6, 10}));
  // The pbc "T T F" frame is refused because conversion needs periodicity on every axis.
  EXPECT_THROW(to_reference_structure(f, {"Si", "C"}), std::runtime_error);  // not periodic along z
  // The second frame has no pbc key, yet conversion accepts it.
  const ReferenceStructure s = to_reference_structure(frames[1], {"Si", "C"});
  // Types are positions in the species list, so with {"Si", "C"} a carbon atom gets type 1.
  EXPECT_EQ(s.types, (std::vector<int>{1}));
  // A species missing from the list makes the conversion throw.
  EXPECT_THROW(to_reference_structure(frames[1], {"Si"}), std::runtime_error);
}

TEST(Extxyz, MalformedFramesNameTheFrame) {
  // The atom row holds only two of the three pos columns.
  const std::string missing_column = "1\nLattice=\"3 0 0 0 3 0 0 0 3\" Properties=species:S:1:pos:R:3\nC 0 0\n";
  try {
    read_extxyz(write_temporary_file("short.xyz", missing_column));
    FAIL() << "accepted";
  } catch (const std::runtime_error& error) {
    // The message must name the zero-based index of the bad frame.
    EXPECT_NE(std::string(error.what()).find("frame 0"), std::string::npos) << error.what();
  }
  // The lattice has three numbers instead of nine.
  EXPECT_THROW(read_extxyz(write_temporary_file("lattice.xyz", "1\nLattice=\"3 0 0\"\nC 0 0 0\n")), std::runtime_error);
  // The header promises 2 atoms but only one atom row follows.
  EXPECT_THROW(read_extxyz(write_temporary_file("cut.xyz", "2\nLattice=\"3 0 0 0 3 0 0 0 3\"\nC 0 0 0\n")),
               std::runtime_error);
}

TEST(Crystal, BuildsTheExpectedLattices) {
  struct Case {
    CrystalLattice lattice;
    std::size_t atoms_per_cell;
    double nearest;  // nearest-neighbour distance in units of a
  };
  // Nearest distances in units of a: simple cubic 1, bcc half the body diagonal, fcc half the face
  // diagonal, diamond a quarter of the body diagonal, rocksalt and ReO3 half an edge. Atom counts
  // are per conventional cubic cell.
  const Case cases[] = {{CrystalLattice::simple_cubic, 1, 1.0},        {CrystalLattice::bcc, 2, std::sqrt(3.0) / 2},
                        {CrystalLattice::fcc, 4, std::sqrt(0.5)},      {CrystalLattice::diamond, 8, std::sqrt(3.0) / 4},
                        {CrystalLattice::rocksalt, 8, 0.5},            {CrystalLattice::perovskite_reo3, 4, 0.5}};
  for (const Case& c : cases) {
    CrystalSpec spec;
    spec.lattice = c.lattice;
    spec.lattice_constant = 4.0;
    spec.repeats = {2, 1, 3};
    spec.sublattice_types = {0, 1};
    const ReferenceStructure s = make_crystal(spec);
    // Repeats 2 x 1 x 3 give 6 cells, so for example fcc has 24 atoms.
    ASSERT_EQ(s.atom_count(), 6 * c.atoms_per_cell);
    // The box is row-major with diagonal 4 times the repeats: 8, 4, 12.
    EXPECT_EQ(s.box, (std::array<double, 9>{8, 0, 0, 0, 4, 0, 0, 0, 12}));
    double nearest = 1e9;
    for (int i = 0; i < static_cast<int>(s.atom_count()); ++i) {
      // The 4.5 cutoff is above the largest expected nearest distance, 4.0 for simple cubic, so
      // every lattice finds its closest pair.
      for (const ReferenceNeighbor& nb : reference_neighbors(s, i, 4.5)) nearest = std::min(nearest, nb.distance);
    }
    // The lattice enum is printed as an integer to identify the failing case.
    EXPECT_NEAR(nearest, c.nearest * 4.0, 1e-12) << static_cast<int>(c.lattice);
  }
}

TEST(Crystal, JitterIsReproducibleAndBounded) {
  CrystalSpec spec;
  spec.jitter = 0.1;
  spec.seed = 42;
  const ReferenceStructure a = make_crystal(spec), b = make_crystal(spec);
  // The same seed and jitter must reproduce identical positions.
  EXPECT_EQ(a.positions, b.positions);
  spec.jitter = 0.0;
  const ReferenceStructure perfect = make_crystal(spec);
  double largest = 0.0;
  // This is the largest single-coordinate shift against the unjittered crystal of the same spec.
  for (std::size_t k = 0; k < a.positions.size(); ++k) largest = std::max(largest, std::fabs(a.positions[k] - perfect.positions[k]));
  // The shift must be visible (above 0.01) and never exceed the jitter amplitude of 0.1 in any
  // coordinate.
  EXPECT_GT(largest, 0.01);
  EXPECT_LE(largest, 0.1);
}

TEST(Crystal, ThicknessOfASkewedCell) {
  // Columns (2,0,0), (1,3,0), (0,0,4): the faces joined by the second vector are 3 apart.
  const std::array<double, 3> t = cell_thickness({2, 1, 0, 0, 3, 0, 0, 0, 4});
  // Each thickness is the cell volume over the area of the opposite face. The volume is 2*3*4 =
  // 24. The second and third vectors span a face of area |(12,-4,0)| = 4*sqrt(10), giving
  // 24/(4*sqrt(10)) = 6/sqrt(10).
  EXPECT_NEAR(t[0], 6.0 / std::sqrt(10.0), 1e-12);
  // The first and third vectors span a face of area |(0,-8,0)| = 8, so the thickness is 24/8 = 3.
  EXPECT_NEAR(t[1], 3.0, 1e-12);
  // The first two vectors span a face of area |(0,0,6)| = 6, so the thickness is 24/6 = 4.
  EXPECT_NEAR(t[2], 4.0, 1e-12);
}

}  // namespace
}  // namespace quorvel::testing
