// Header reader: every line kind with its accepted forms and its refusals,
// the derived sizes and the protocol fields later stages read.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "model_test_support.h"
#include "support/scratch.h"

namespace quorvel::testing {
namespace {

using cuda_backend::ModelProtocol;
using E = ErrorKind;

// One refusal case: a label for the failure trace, the full header text given to read_header, and
// the error kind and message the read must end with.
struct FailureCase {
  const char* label;
  std::string header;
  ErrorKind kind;
  std::string message;
};

// Runs every case even after one fails, so a single run reports all mismatched refusals. The trace
// prints the label and the header text, so a failing entry can be found without counting entries.
void check_failures(const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(std::string(c.label) + "\n" + c.header);
    expect_error([&] { read_header(c.header); }, c.kind, c.message);
  }
}

// Shared tail of the two malformed first-line messages below; it follows the count of words found
// on that line.
const std::string kFirstLineForm =
    "a NEP model's first line holds the variant, the number of types and one element symbol per type, such as "
    "'nep4 2 Pb Te'";

// Starts from the default HeaderLines and replaces only the first line, so each case differs from
// a known good header by that one line.
HeaderLines with_type(const std::string& type) {
  HeaderLines h;
  h.type = type;
  return h;
}

// Puts a space before every copy, so "nep4 2" + repeated("H", 2) gives "nep4 2 H H". A count of
// zero or less gives an empty string.
std::string repeated(const std::string& word, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += " " + word;
  return out;
}

// ---------------------------------------------------------------- type line

TEST(ModelHeaderTypeLine, RefusalsAndErrors) {
  // A known variant with a short first line is a runtime fault, while a text with no NEP variant
  // is refused as unsupported. Echoed first lines are trimmed (the "\r" and leading space vanish)
  // and cut after 40 characters with "...": "The quick brown fox jumps over the lazy " is exactly
  // 40. The variant is judged before the count, so "nep6 x" never reaches the integer check. A
  // dipole or polarizability word anywhere in the variant is refused even on a two-word line. 119
  // types fail, while 118 pass below.
  check_failures({
      // A NEP variant's first line that is too short is malformed.
      {"two tokens", with_type("nep4 1").text(), E::runtime,
       "malformed model header: the first line 'nep4 1' has 2 words; " + kFirstLineForm},
      {"variant alone", with_type(" nep5_zbl\r").text(), E::runtime,
       "malformed model header: the first line 'nep5_zbl' has 1 word; " + kFirstLineForm},
      // A text that holds no NEP model at all is refused as one, whatever its
      // first line's length.
      {"empty file", "", E::unsupported, empty_model_file()},
      {"blank file", "  \n\t\n", E::unsupported, empty_model_file()},
      {"readme", "# Quorvel\n\nA C++/CUDA library that evaluates NEP potentials.\n", E::unsupported,
       unknown_variant("'#'", "'# Quorvel'")},
      {"extended xyz", "2\nLattice=\"4 0 0 0 4 0 0 0 4\" Properties=species:S:1:pos:R:3 pbc=\"T T T\"\n"
                       "Cu 0 0 0\nCu 2 2 2\n", E::unsupported, unknown_variant("'2'", "'2'")},
      {"two words", "hello world\n", E::unsupported, unknown_variant("'hello'", "'hello world'")},
      {"long first line", "The quick brown fox jumps over the lazy dog again and again\n", E::unsupported,
       unknown_variant("'The'", "'The quick brown fox jumps over the lazy ...'")},
      {"dipole", with_type("nep4_dipole 1 H").text(), E::unsupported,
       "the CUDA engine does not evaluate dipole or polarizability models"},
      {"dipole, short line", with_type("nep4_dipole 1").text(), E::unsupported,
       "the CUDA engine does not evaluate dipole or polarizability models"},
      {"polarizability inside", with_type("nep4_zbl_polarizability 1 H").text(), E::unsupported,
       "the CUDA engine does not evaluate dipole or polarizability models"},
      {"dipole before temperature", with_type("nep4_temperature_dipole 1 H").text(), E::unsupported,
       "the CUDA engine does not evaluate dipole or polarizability models"},
      {"temperature", with_type("nep4_temperature 1 H").text(), E::unsupported,
       variant_refusal("'nep4_temperature'", "a temperature-dependent model")},
      {"older generation", with_type("nep3 1 H").text(), E::unsupported, unknown_variant("'nep3'", "'nep3 1 H'")},
      {"case-sensitive variant", with_type("NEP4 1 H").text(), E::unsupported, unknown_variant("'NEP4'", "'NEP4 1 H'")},
      {"variant checked before count", with_type("nep6 x H").text(), E::unsupported,
       unknown_variant("'nep6'", "'nep6 x H'")},
      {"too few symbols", with_type("nep4 2 H").text(), E::runtime, "invalid type count in model header"},
      {"too many symbols", with_type("nep4 1 H O").text(), E::runtime, "invalid type count in model header"},
      {"zero types", with_type("nep4 0 H").text(), E::runtime, "invalid type count in model header"},
      {"negative types", with_type("nep4 -1 H").text(), E::runtime, "invalid type count in model header"},
      {"119 types", with_type("nep4 119" + repeated("H", 119)).text(), E::runtime,
       "invalid type count in model header"},
      {"lower-case symbol", with_type("nep4 1 h").text(), E::runtime, "unknown element symbol for ZBL atomic number"},
      {"unknown symbol", with_type("nep4 2 H Xx").text(), E::runtime, "unknown element symbol for ZBL atomic number"},
      {"real count", with_type("nep4 2.0 H C").text(), E::runtime, "model file line 1: invalid number '2.0' (expected an integer within 32 bits)"},
      {"hex count", with_type("nep4 0x1 H").text(), E::runtime, "model file line 1: invalid number '0x1' (expected an integer within 32 bits)"},
      {"word count", with_type("nep4 x H").text(), E::runtime, "model file line 1: invalid number 'x' (expected an integer within 32 bits)"},
      {"count beyond 32 bits", with_type("nep4 99999999999 H").text(), E::runtime,
       "model file line 1: invalid number '99999999999' (expected an integer within 32 bits)"},
  });
}

TEST(ModelHeaderTypeLine, SymbolsAndAtomicNumbers) {
  // Types keep the order written on the line, and each atomic number follows its symbol, not its
  // position: the fourth type, Nh, gets 113.
  const ModelProtocol p = read_header(with_type("nep4 4 Og H Cu Nh").text());
  EXPECT_EQ(p.num_types, 4);
  EXPECT_EQ(p.element_symbols, (std::vector<std::string>{"Og", "H", "Cu", "Nh"}));
  EXPECT_EQ(p.atomic_numbers, (std::vector<std::int32_t>{118, 1, 29, 113}));

  // The largest accepted type count. The same symbol may repeat, and every repeat maps to the same
  // number.
  const ModelProtocol all = read_header(with_type("nep4 118" + repeated("U", 118)).text());
  EXPECT_EQ(all.num_types, 118);
  EXPECT_EQ(all.atomic_numbers, std::vector<std::int32_t>(118, 92));
}

// The whole table in order of atomic number: a swapped pair (Ce/Pr, say)
// would give wrong ZBL atomic numbers.
TEST(ModelHeaderTypeLine, ElementTableHasEveryElementInOrder) {
  // Index k holds the element with atomic number k + 1, so the loop below checks every symbol
  // against its position.
  const std::vector<std::string> symbols = {
      "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",  "Cl",
      "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As", "Se",
      "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb",
      "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er",
      "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At",
      "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No",
      "Lr", "Rf", "Db", "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og"};
  // Guards the loop: a dropped or doubled entry would shift every later expectation instead of
  // failing once.
  ASSERT_EQ(symbols.size(), 118u);
  for (std::size_t k = 0; k < symbols.size(); ++k) {
    EXPECT_EQ(cuda_backend::atomic_number_of(symbols[k]), static_cast<int>(k) + 1) << symbols[k];
  }
  // Unknown, wrongly cased and empty symbols give 0 rather than throwing. The header refuses such
  // symbols, as the lower-case case above shows.
  EXPECT_EQ(cuda_backend::atomic_number_of("Uuo"), 0);
  EXPECT_EQ(cuda_backend::atomic_number_of("CU"), 0);
  EXPECT_EQ(cuda_backend::atomic_number_of(""), 0);
}

// Expected protocol fields for one accepted variant name: version, charge mode, and whether a ZBL
// line and a spin block belong to it.
struct VariantCase {
  std::string variant;
  int version;
  int charge_mode;
  bool zbl;
  bool spin;
};

TEST(ModelHeaderTypeLine, EveryAcceptedVariant) {
  // "nep4_spin1" reads like "nep4_spin". The number after "charge" becomes charge_mode, with or
  // without "_zbl" before it. Names outside this list, such as nep3 or upper-case ones, are
  // refused above.
  const std::vector<VariantCase> variants = {
      {"nep4", 4, 0, false, false},         {"nep4_zbl", 4, 0, true, false},
      {"nep4_spin", 4, 0, false, true},     {"nep4_spin1", 4, 0, false, true},
      {"nep4_charge1", 4, 1, false, false}, {"nep4_charge2", 4, 2, false, false},
      {"nep4_charge3", 4, 3, false, false}, {"nep4_zbl_charge1", 4, 1, true, false},
      {"nep4_zbl_charge2", 4, 2, true, false}, {"nep4_zbl_charge3", 4, 3, true, false},
      {"nep5", 5, 0, false, false},         {"nep5_zbl", 5, 0, true, false},
  };
  for (const VariantCase& v : variants) {
    SCOPED_TRACE(v.variant);
    HeaderLines h = with_type(v.variant + " 2 H O");
    // A ZBL variant needs its zbl line and a spin variant its spin block, or the read stops at the
    // missing line. The plain variants get neither.
    if (v.zbl) h.zbl = "zbl 1 2";
    if (v.spin) h.spin = {"spin_mode 1 1", "spin_compress 1"};
    const ModelProtocol p = read_header(h.text());
    EXPECT_EQ(p.version, v.version);
    EXPECT_EQ(p.charge_mode, v.charge_mode);
    EXPECT_EQ(p.has_zbl, v.zbl);
    EXPECT_EQ(p.spin_mode, v.spin ? 1 : 0);
    // Each listed variant is read with the fixed cutoffs "zbl 1 2" or with no zbl line, so none
    // may come out flexible.
    EXPECT_FALSE(p.flexible_zbl);
  }
}

// ---------------------------------------------------------------- spin block

HeaderLines spin_header(std::vector<std::string> spin) {
  // Two types, Fe and Co, so per-type spin lines below need two values and the type flags are
  // two-element vectors.
  HeaderLines h = with_type("nep4_spin 2 Fe Co");
  h.spin = std::move(spin);
  return h;
}

TEST(ModelHeaderSpinBlock, Errors) {
  // A file that ends right after the type line, with no spin block at all.
  const std::string type_only = "nep4_spin 2 Fe Co\n";
  check_failures({
      {"no spin_mode line", spin_header({}).text(), E::runtime, "spin model must contain spin_mode line"},
      {"end of file", type_only, E::runtime, "spin model must contain spin_mode line"},
      {"spin_mode without value", spin_header({"spin_mode"}).text(), E::runtime, "spin_mode requires a value"},
      {"spin_mode 2", spin_header({"spin_mode 2"}).text(), E::runtime, "only spin_mode 1 is supported"},
      {"spin_mode 0", spin_header({"spin_mode 0 0"}).text(), E::runtime, "only spin_mode 1 is supported"},
      {"spin_mode word", spin_header({"spin_mode one"}).text(), E::runtime,
       "model file line 2: invalid number 'one' (expected an integer within 32 bits)"},
      {"negative count", spin_header({"spin_mode 1 -1"}).text(), E::runtime,
       "spin header line count must be non-negative"},
      {"count reaches the cutoff line", spin_header({"spin_mode 1 2", "spin_compress 1"}).text(), E::runtime,
       "unknown spin header line"},
      {"count of zero leaves the spin line", spin_header({"spin_mode 1 0", "spin_compress 1"}).text(),
       E::runtime, "expected cutoff line"},
      {"count runs past the end of the file", type_only + "spin_mode 1 3\nspin_compress 1\n\n", E::runtime,
       "spin header line count exceeds the lines in the file"},
      {"unknown key", spin_header({"spin_mode 1 1", "spin_foo 1"}).text(), E::runtime, "unknown spin header line"},
      {"second spin_mode", spin_header({"spin_mode 1", "spin_mode 1"}).text(), E::runtime,
       "unknown spin header line"},
      {"spin_l_max without value", spin_header({"spin_mode 1", "spin_l_max"}).text(), E::runtime,
       "spin_l_max requires a value"},
      {"spin_compress without value", spin_header({"spin_mode 1", "spin_compress"}).text(), E::runtime,
       "spin_compress requires a value"},
      {"spin_basis_size without value", spin_header({"spin_mode 1", "spin_basis_size"}).text(), E::runtime,
       "spin_basis_size requires a value"},
      {"spin_chiral without value", spin_header({"spin_mode 1", "spin_chiral"}).text(), E::runtime,
       "spin_chiral requires a value"},
      {"spin_cutoff without value", spin_header({"spin_mode 1", "spin_cutoff"}).text(), E::runtime,
       "spin_cutoff requires a value"},
      {"spin_cutoff beyond 100", spin_header({"spin_mode 1", "spin_compress 1", "spin_cutoff 100.5"}).text(),
       E::runtime, "spin_cutoff must be within (0, 100]"},
      {"spin_cutoff 1e300", spin_header({"spin_mode 1", "spin_compress 1", "spin_cutoff 1e300"}).text(), E::runtime,
       "spin_cutoff must be within (0, 100]"},
      {"spin_scaler without value", spin_header({"spin_mode 1", "spin_scaler"}).text(), E::runtime,
       "spin_scaler requires a value"},
      {"unknown dof type", spin_header({"spin_mode 1", "spin_type Fe Ni"}).text(), E::runtime,
       "unknown spin_dof_type in nep.txt"},
      {"unknown dof type (long key)", spin_header({"spin_mode 1", "spin_dof_type fe"}).text(), E::runtime,
       "unknown spin_dof_type in nep.txt"},
      {"unknown env type", spin_header({"spin_mode 1", "spin_env_type Ni"}).text(), E::runtime,
       "unknown spin_env_type in nep.txt"},
      {"chiral 2", spin_header({"spin_mode 1", "spin_chiral 2"}).text(), E::runtime, "spin_chiral must be 0 or 1"},
      {"scaler 2", spin_header({"spin_mode 1", "spin_scaler 2"}).text(), E::runtime,
       "only spin_scaler 1 is supported by CUDA"},
      {"baseline too short", spin_header({"spin_mode 1", "spin_baseline 1"}).text(), E::runtime,
       "spin_baseline must have one value per type"},
      {"baseline too long", spin_header({"spin_mode 1", "spin_baseline 1 2 3"}).text(), E::runtime,
       "spin_baseline must have one value per type"},
      {"baseline not a number", spin_header({"spin_mode 1", "spin_baseline 1 x"}).text(), E::runtime,
       "model file line 3: invalid number 'x'"},
      {"spin_n_max with one value", spin_header({"spin_mode 1", "spin_n_max 4"}).text(), E::runtime,
       "spin_n_max requires radial and angular values"},
      {"no spin_compress", spin_header({"spin_mode 1"}).text(), E::runtime, "invalid spin settings"},
      {"spin_compress 0", spin_header({"spin_mode 1", "spin_compress 0"}).text(), E::runtime,
       "invalid spin settings"},
      {"spin_l_max 5", spin_header({"spin_mode 1", "spin_compress 1", "spin_l_max 5"}).text(), E::runtime,
       "invalid spin settings"},
      {"spin_l_max -1", spin_header({"spin_mode 1", "spin_compress 1", "spin_l_max -1"}).text(), E::runtime,
       "invalid spin settings"},
      {"basis too small", spin_header({"spin_mode 1", "spin_compress 3", "spin_basis_size 1"}).text(),
       E::runtime, "spin_basis_size must cover spin_compress"},
      {"spin checks follow the structural ones",
       [] {
         // There is no spin_compress line, which alone fails with "invalid spin settings". The
         // n_max fault is reported instead, so the structural range checks run first.
         HeaderLines h = spin_header({"spin_mode 1"});
         h.n_max = "n_max 13 4";
         return h.text();
       }(),
       E::runtime, "n_max_radial must be within 0..12"},
      // Two faults in one header: the earlier check speaks.
      {"spin range before basis cover",
       spin_header({"spin_mode 1", "spin_compress 3", "spin_basis_size 1", "spin_l_max 5"}).text(), E::runtime,
       "invalid spin settings"},
      {"spin checks follow the channel checks",
       [] {
         // spin_basis_size 1 cannot cover spin_compress 3, yet the l_max channel fault is
         // reported, so the channel checks precede these spin checks.
         HeaderLines h = spin_header({"spin_mode 1", "spin_compress 3", "spin_basis_size 1"});
         h.l_max = "l_max 1 1";
         return h.text();
       }(),
       E::runtime, "q222/q112 require l_max_3body >= 2"},
  });
}

TEST(ModelHeaderSpinBlock, CountedFormAppliesExactlyTheCountedLines) {
  // A count of 2 takes exactly spin_compress and spin_basis_size, and words after the count are
  // ignored. A radial cutoff of 5 shows that the line after the counted block was read as the
  // cutoff line.
  const ModelProtocol p =
      read_header(spin_header({"spin_mode 1 2 ignored tokens", "spin_compress 2", "spin_basis_size 3"}).text());
  EXPECT_EQ(p.spin_mode, 1);
  EXPECT_EQ(p.spin_compress, 2);
  EXPECT_EQ(p.spin_basis_size, 3);
  EXPECT_EQ(p.cutoff_radial, 5.0);
}

TEST(ModelHeaderSpinBlock, UncountedFormStopsAtTheFirstOtherLine) {
  // Without a count, the block runs until the first line that is not a spin key. The empty entry
  // does not end it, and the two lines after it still apply.
  HeaderLines h = spin_header({"spin_mode 1", "spin_compress 2", "", "spin_basis_size 3", "spin_l_max 1"});
  const ModelProtocol p = read_header(h.text());
  EXPECT_EQ(p.spin_compress, 2);
  EXPECT_EQ(p.spin_basis_size, 3);
  EXPECT_EQ(p.spin_l_max, 1);
  // The 100 comes from the cutoff line, so that line was read right after the spin block ended.
  EXPECT_EQ(p.max_neighbors_radial, 100);
}

TEST(ModelHeaderSpinBlock, DefaultsWithoutTypeAndBaselineLines) {
  const ModelProtocol p = read_header(spin_header({"spin_mode 1", "spin_compress 1"}).text());
  // With no type lines, every type is flagged in both vectors, and the baseline holds one zero per
  // type.
  EXPECT_EQ(p.spin_dof_types, (std::vector<std::int32_t>{1, 1}));
  EXPECT_EQ(p.spin_env_types, (std::vector<std::int32_t>{1, 1}));
  EXPECT_EQ(p.spin_baseline, (std::vector<double>{0.0, 0.0}));
  // Without a spin_cutoff line, the spin cutoff takes the radial cutoff, 5, and the radial cutoff
  // stays unchanged.
  EXPECT_EQ(p.spin_cutoff, 5.0);
  EXPECT_EQ(p.cutoff_radial, 5.0);
}

TEST(ModelHeaderSpinBlock, TypeFlagsBaselineAndLastOccurrence) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::int32_t> dof, env;
  };
  // spin_type and spin_dof_type set both the dof and env flags for the listed symbols and clear
  // the others. spin_env_type then overrides only the env flags. A bare spin_type clears every
  // flag, and symbol order does not matter. A repeated line replaces the earlier one rather than
  // adding to it.
  const std::vector<Case> cases = {
      {{"spin_type Fe"}, {1, 0}, {1, 0}},
      {{"spin_dof_type Co"}, {0, 1}, {0, 1}},
      {{"spin_type"}, {0, 0}, {0, 0}},
      {{"spin_type Fe", "spin_env_type Co"}, {1, 0}, {0, 1}},
      {{"spin_env_type Co Fe"}, {1, 1}, {1, 1}},
      {{"spin_type Fe", "spin_type Co"}, {0, 1}, {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = {"spin_mode 1", "spin_compress 1"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    SCOPED_TRACE(spin_header(lines).text());
    const ModelProtocol p = read_header(spin_header(lines).text());
    EXPECT_EQ(p.spin_dof_types, c.dof);
    EXPECT_EQ(p.spin_env_types, c.env);
  }

  // For single-valued keys the last line wins: spin_compress 2 and spin_chiral 0 replace the
  // earlier values. spin_basis_size 1 covers compress 2, and spin_n_max with two values and
  // spin_scaler 1 are accepted.
  const ModelProtocol p = read_header(
      spin_header({"spin_mode 1", "spin_compress 1", "spin_compress 2", "spin_basis_size 1",
                   "spin_baseline -1.5 0.25", "spin_n_max 4 4", "spin_scaler 1", "spin_chiral 1", "spin_chiral 0"})
          .text());
  EXPECT_EQ(p.spin_compress, 2);
  EXPECT_EQ(p.spin_chiral, 0);
  EXPECT_EQ(p.spin_baseline, (std::vector<double>{-1.5, 0.25}));
}

TEST(ModelHeaderSpinBlock, SpinCutoffWidensTheRadialCutoff) {
  // A positive spin_cutoff raises the radial cutoff and cutoff_max when it is larger: 6 gives 6,
  // while 3 leaves 5. A zero or negative value falls back to the radial cutoff, 5, and 100 is the
  // largest accepted value.
  struct Case {
    std::string line;
    double spin_cutoff, cutoff_radial, cutoff_max;
  };
  // Radial cutoff 5, angular 4.
  for (const Case& c : std::vector<Case>{{"spin_cutoff 6", 6, 6, 6},
                                         {"spin_cutoff 3", 3, 5, 5},
                                         {"spin_cutoff 0", 5, 5, 5},
                                         {"spin_cutoff -2", 5, 5, 5},
                                         {"spin_cutoff 100", 100, 100, 100}}) {
    SCOPED_TRACE(c.line);
    const ModelProtocol p = read_header(spin_header({"spin_mode 1", "spin_compress 1", c.line}).text());
    EXPECT_EQ(p.spin_cutoff, c.spin_cutoff);
    EXPECT_EQ(p.cutoff_radial, c.cutoff_radial);
    EXPECT_EQ(p.cutoff_max, c.cutoff_max);
    EXPECT_EQ(p.cutoff_angular, 4.0);
    // The capacity comes from the cutoff line's count of 100 and does not grow with a wider spin
    // cutoff.
    EXPECT_EQ(p.radial_neighbor_capacity, 125);
  }
}

TEST(ModelHeaderSpinBlock, SpinDescriptorDimension) {
  struct Case {
    int compress, l_max, chiral, dim;
  };
  // Expected spin dimensions for each compress, l_max and chiral setting. spin_basis_size 7 covers
  // every listed compress, so only the dimension rule is under test.
  for (const Case& c : std::vector<Case>{{1, 0, 0, 9},
                                         {1, 4, 1, 19},
                                         {2, 1, 0, 24},
                                         {3, 2, 1, 46},
                                         {3, 3, 0, 41},
                                         {4, 4, 1, 68},
                                         {4, 0, 1, 40}}) {
    SCOPED_TRACE(::testing::Message() << "C=" << c.compress << " L=" << c.l_max << " chiral=" << c.chiral);
    HeaderLines h = spin_header({"spin_mode 1", "spin_compress " + std::to_string(c.compress), "spin_basis_size 7",
                                 "spin_l_max " + std::to_string(c.l_max), "spin_chiral " + std::to_string(c.chiral)});
    const ModelProtocol p = read_header(h.text());
    EXPECT_EQ(p.spin_descriptor_dim, c.dim);
    // The spin dimension adds to the unchanged structural 30. For C=1, L=0 the descriptor has 39
    // entries and the network 2 * 41 * 30 + 1 = 2461 parameters.
    EXPECT_EQ(p.structural_descriptor_dim, 30);
    EXPECT_EQ(p.descriptor_dim, 30 + c.dim);
    EXPECT_EQ(p.q_scaler_count, std::uint64_t(30 + c.dim));
    // With two types and spin_basis_size 7, the expected spin coefficient count is 4 * 8 *
    // compress, for example 96 for compress 3.
    EXPECT_EQ(p.spin_coefficient_count, std::uint64_t(4 * 8 * c.compress));
    EXPECT_EQ(p.descriptor_parameter_count, p.structural_coefficient_count + p.spin_coefficient_count);
    EXPECT_EQ(p.ann_parameter_count, std::uint64_t(2 * (30 + c.dim + 2) * 30 + 1));
  }
}

// Sizes that do not fit the protocol's fields are refused instead of
// wrapping around, before any body value is read.
TEST(ModelHeaderSpinBlock, OversizedSpinShapesAreRefused) {
  // All 118 elements as types, the largest type count the header accepts.
  const std::string all_types = "nep4_spin 118 H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn "
                                "Fe Co Ni Cu Zn Ga Ge As Se Br Kr Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I "
                                "Xe Cs Ba La Ce Pr Nd Pm Sm Eu Gd Tb Dy Ho Er Tm Yb Lu Hf Ta W Re Os Ir Pt Au Hg Tl "
                                "Pb Bi Po At Rn Fr Ra Ac Th Pa U Np Pu Am Cm Bk Cf Es Fm Md No Lr Rf Db Sg Bh Hs Mt "
                                "Ds Rg Cn Nh Fl Mc Lv Ts Og";
  // Per the case label, this shape leaves the dimension checks to pass. With 118 types it drives
  // the coefficient count past 64 bits.
  HeaderLines wide = spin_header({"spin_mode 1", "spin_compress 150000000", "spin_basis_size 2147483646",
                                  "spin_l_max 4"});
  wide.type = all_types;
  // Each case trips a different limit: the spin dimension alone, the spin dimension plus the
  // structural 30, a parameter count past 32-bit offsets, and a coefficient count past 64 bits.
  check_failures({
      {"spin dimension beyond 32 bits",
       spin_header({"spin_mode 1", "spin_compress 2000000000", "spin_basis_size 2147483647", "spin_l_max 4",
                    "spin_chiral 1"})
           .text(),
       E::runtime, "spin descriptor dimension is too large"},
      {"descriptor dimension beyond 32 bits",
       spin_header({"spin_mode 1", "spin_compress 153391688", "spin_basis_size 2147483646", "spin_l_max 4"}).text(),
       E::runtime, "descriptor dimension is too large"},
      {"network beyond 32-bit offsets",
       spin_header({"spin_mode 1", "spin_compress 1000000", "spin_basis_size 1000000"}).text(), E::runtime,
       "model parameter count is too large"},
      {"coefficient count beyond 64 bits", wide.text(), E::runtime, "model parameter count is too large"},
  });
}

// ---------------------------------------------------------------- zbl line

HeaderLines zbl_header(const std::string& zbl) {
  // Two types give a body that needs exactly the one zbl line after the type line.
  HeaderLines h = with_type("nep4_zbl 2 H O");
  h.zbl = zbl;
  return h;
}

TEST(ModelHeaderZblLine, Errors) {
  check_failures({
      {"missing", zbl_header("").text(), E::runtime, "expected zbl line"},
      {"one cutoff", zbl_header("zbl 1").text(), E::runtime, "expected zbl line"},
      {"per-type form", zbl_header("zbl 1 2 3").text(), E::unsupported,
       "CUDA backend does not support typewise ZBL cutoffs"},
      {"five tokens", zbl_header("zbl 1 2 3 4").text(), E::runtime, "expected zbl line"},
      {"wrong keyword", zbl_header("ZBL 1 2").text(), E::runtime, "expected zbl line"},
      {"equal cutoffs", zbl_header("zbl 1 1").text(), E::runtime, "invalid ZBL cutoff range"},
      {"negative inner", zbl_header("zbl -1 2").text(), E::runtime, "invalid ZBL cutoff range"},
      {"outer below inner", zbl_header("zbl 2 1").text(), E::runtime, "invalid ZBL cutoff range"},
      {"zero inner, negative outer", zbl_header("zbl 0 -1").text(), E::runtime, "invalid ZBL cutoff range"},
      {"outer beyond 100", zbl_header("zbl 1 100.5").text(), E::runtime, "ZBL outer cutoff must be within (0, 100]"},
      {"outer 1e308", zbl_header("zbl 1 1e308").text(), E::runtime, "ZBL outer cutoff must be within (0, 100]"},
      {"zero inner, outer beyond 100", zbl_header("zbl 0 101").text(), E::runtime,
       "ZBL outer cutoff must be within (0, 100]"},
      {"not a number", zbl_header("zbl a 2").text(), E::runtime, "model file line 2: invalid number 'a'"},
      {"overflow", zbl_header("zbl 1 1e999").text(), E::runtime, "model file line 2: invalid number '1e999'"},
      {"infinity", zbl_header("zbl 1 inf").text(), E::runtime, "model file line 2: invalid number 'inf'"},
      {"nan", zbl_header("zbl nan 2").text(), E::runtime, "model file line 2: invalid number 'nan'"},
      {"trailing text", zbl_header("zbl 1.0A 2").text(), E::runtime, "model file line 2: invalid number '1.0A'"},
  });
}

TEST(ModelHeaderZblLine, FixedAndFlexibleForms) {
  struct Case {
    std::string line;
    bool flexible;
    double inner, outer;
  };
  // "zbl 0 0" is the only listed form read as flexible. "zbl 0 2" keeps fixed cutoffs with an
  // inner cutoff of 0. Tabs, double spaces and hexadecimal floats such as 0x1p0 (1.0) are
  // accepted, and 100 is the largest outer cutoff.
  for (const Case& c : std::vector<Case>{{"zbl 0 0", true, 0, 0},
                                         {"zbl 0 2", false, 0, 2},
                                         {"zbl 1.25 2.5", false, 1.25, 2.5},
                                         {"zbl\t0x1p0  3", false, 1, 3},
                                         {"zbl 1 100", false, 1, 100}}) {
    SCOPED_TRACE(c.line);
    const ModelProtocol p = read_header(zbl_header(c.line).text());
    EXPECT_TRUE(p.has_zbl);
    EXPECT_EQ(p.flexible_zbl, c.flexible);
    EXPECT_EQ(p.zbl_inner_cutoff, c.inner);
    EXPECT_EQ(p.zbl_outer_cutoff, c.outer);
  }
  // The ZBL outer cutoff counts towards the largest cutoff.
  EXPECT_EQ(read_header(zbl_header("zbl 1 6").text()).cutoff_max, 6.0);
  // An outer cutoff of 2 is below the radial 5, so cutoff_max stays 5, whereas the outer 6 raised
  // it to 6 one line up.
  EXPECT_EQ(read_header(zbl_header("zbl 1 2").text()).cutoff_max, 5.0);
  // A variant without ZBL leaves the outer ZBL cutoff at zero.
  EXPECT_EQ(read_header(with_type("nep4 2 H O").text()).zbl_outer_cutoff, 0.0);
}

// ---------------------------------------------------------------- cutoff line

HeaderLines cutoff_header(const std::string& cutoff, const std::string& type = "nep4 2 H O") {
  // The default type line has two types, so "cutoff 5 5 4 4 100 30" matches the per-type length.
  HeaderLines h = with_type(type);
  h.cutoff = cutoff;
  return h;
}

TEST(ModelHeaderCutoffLine, Errors) {
  // The shared form has four values: radial and angular cutoffs, then the two maximum neighbour
  // counts. Six values fit the per-type length only with two types, which is unsupported; with one
  // type, six values are malformed. Every token is converted before any range check, so a bad
  // count is reported even next to a zero cutoff. Counts of 1717986918 or 2147483647 make the
  // derived capacity overflow 32 bits.
  check_failures({
      {"missing", cutoff_header("").text(), E::runtime, "expected cutoff line"},
      {"wrong keyword", cutoff_header("cutoffs 5 4 100 30").text(), E::runtime, "expected cutoff line"},
      {"comment in its place", cutoff_header("# comment").text(), E::runtime, "expected cutoff line"},
      {"per-type cutoffs", cutoff_header("cutoff 5 5 4 4 100 30").text(), E::unsupported,
       "CUDA backend does not support type-dependent radial/angular cutoffs"},
      {"per-type length with one type", cutoff_header("cutoff 5 5 4 4 100 30", "nep4 1 H").text(), E::runtime,
       "invalid cutoff line"},
      {"without neighbour counts", cutoff_header("cutoff 8 5").text(), E::runtime, "invalid cutoff line"},
      {"six tokens", cutoff_header("cutoff 5 4 100 30 1").text(), E::runtime, "invalid cutoff line"},
      {"zero radial", cutoff_header("cutoff 0 4 100 30").text(), E::runtime, "cutoffs must be within (0, 100]"},
      {"radial above 100", cutoff_header("cutoff 100.5 4 100 30").text(), E::runtime,
       "cutoffs must be within (0, 100]"},
      {"negative angular", cutoff_header("cutoff 5 -4 100 30").text(), E::runtime, "cutoffs must be within (0, 100]"},
      {"zero radial count", cutoff_header("cutoff 5 4 0 30").text(), E::runtime,
       "maximum neighbor counts must be positive"},
      {"negative angular count", cutoff_header("cutoff 5 4 100 -3").text(), E::runtime,
       "maximum neighbor counts must be positive"},
      {"counts converted before the range check", cutoff_header("cutoff 0 4 100 x").text(), E::runtime,
       "model file line 2: invalid number 'x' (expected an integer within 32 bits)"},
      {"real count", cutoff_header("cutoff 5 4 100.0 30").text(), E::runtime,
       "model file line 2: invalid number '100.0' (expected an integer within 32 bits)"},
      {"capacity beyond 32 bits", cutoff_header("cutoff 5 4 1717986918 30").text(), E::runtime,
       "maximum neighbor count is too large"},
      {"angular capacity beyond 32 bits", cutoff_header("cutoff 5 4 10 2147483647").text(), E::runtime,
       "maximum neighbor count is too large"},
      {"cutoff not a number", cutoff_header("cutoff five 4 100 30").text(), E::runtime,
       "model file line 2: invalid number 'five'"},
  });
}

TEST(ModelHeaderCutoffLine, NeighbourCapacities) {
  struct Case {
    std::string line;
    double radial, angular;
    int max_radial, max_angular, capacity_radial, capacity_angular;
  };
  // The expected capacities agree with rounding 1.25 times the count up. 100 gives 125; 30 gives
  // 37.5, so 38; 1 gives 2. 1717986917 gives 2147483646.25, so 2147483647, the largest 32-bit
  // value. 1717986918 would reach 2147483648 and is refused in Errors.
  for (const Case& c : std::vector<Case>{{"cutoff 5 4 100 30", 5, 4, 100, 30, 125, 38},
                                         {"cutoff 100 100 1 1", 100, 100, 1, 1, 2, 2},
                                         {"cutoff 4 6.5 8 4", 4, 6.5, 8, 4, 10, 5},
                                         {"cutoff 5 4 1717986917 1", 5, 4, 1717986917, 1, 2147483647, 2}}) {
    SCOPED_TRACE(c.line);
    const ModelProtocol p = read_header(cutoff_header(c.line).text());
    EXPECT_EQ(p.cutoff_radial, c.radial);
    EXPECT_EQ(p.cutoff_angular, c.angular);
    // cutoff_max is the larger of the two cutoffs, the angular one included: 6.5 over 4.
    EXPECT_EQ(p.cutoff_max, std::max(c.radial, c.angular));
    EXPECT_EQ(p.max_neighbors_radial, c.max_radial);
    EXPECT_EQ(p.max_neighbors_angular, c.max_angular);
    EXPECT_EQ(p.radial_neighbor_capacity, c.capacity_radial);
    EXPECT_EQ(p.angular_neighbor_capacity, c.capacity_angular);
  }
}

// ---------------------------------------------------------------- n_max and basis_size

TEST(ModelHeaderSizeLines, Errors) {
  const auto sizes = [](const std::string& n_max, const std::string& basis) {
    HeaderLines h;
    h.n_max = n_max;
    h.basis_size = basis;
    return h.text();
  };
  // Each line needs exactly two integers. The bounds are n_max radial 0..12, n_max angular 0..8,
  // basis_size radial 0..16 and basis_size angular 0..12. Radial is checked before angular, and
  // n_max before basis_size.
  check_failures({
      {"n_max with one value", sizes("n_max 4", "basis_size 8 8"), E::runtime, "expected n_max line"},
      {"n_max with three values", sizes("n_max 4 4 4", "basis_size 8 8"), E::runtime, "expected n_max line"},
      {"n_max missing", sizes("", "basis_size 8 8"), E::runtime, "expected n_max line"},
      {"n_max real", sizes("n_max 4.5 4", "basis_size 8 8"), E::runtime,
       "model file line 3: invalid number '4.5' (expected an integer within 32 bits)"},
      {"basis_size misspelt", sizes("n_max 4 4", "basis 8 8"), E::runtime, "expected basis_size line"},
      {"basis_size word", sizes("n_max 4 4", "basis_size eight 8"), E::runtime,
       "model file line 4: invalid number 'eight' (expected an integer within 32 bits)"},
      {"n_max_radial 13", sizes("n_max 13 4", "basis_size 8 8"), E::runtime, "n_max_radial must be within 0..12"},
      {"n_max_radial -1", sizes("n_max -1 4", "basis_size 8 8"), E::runtime, "n_max_radial must be within 0..12"},
      {"n_max_angular 9", sizes("n_max 4 9", "basis_size 8 8"), E::runtime, "n_max_angular must be within 0..8"},
      {"radial checked first", sizes("n_max 13 9", "basis_size 17 13"), E::runtime,
       "n_max_radial must be within 0..12"},
      {"basis_size_radial 17", sizes("n_max 4 4", "basis_size 17 8"), E::runtime,
       "basis_size_radial must be within 0..16"},
      {"basis_size_angular 13", sizes("n_max 4 4", "basis_size 8 13"), E::runtime,
       "basis_size_angular must be within 0..12"},
      {"basis_size_angular -1", sizes("n_max 4 4", "basis_size 8 -1"), E::runtime,
       "basis_size_angular must be within 0..12"},
  });
  // Range checks come after the last header line is read.
  HeaderLines h;
  // n_max 13 is out of range, yet the malformed ANN line is reported, because the whole header is
  // read before any range is checked.
  h.n_max = "n_max 13 4";
  h.ann = "ANN 30";
  expect_error([&] { read_header(h.text()); }, E::runtime, "expected ANN line");
}

TEST(ModelHeaderSizeLines, LimitsAreAccepted) {
  HeaderLines h;
  h.n_max = "n_max 12 8";
  h.basis_size = "basis_size 16 12";
  h.l_max = "l_max 8 1 1";
  const ModelProtocol p = read_header(h.text());
  EXPECT_EQ(p.n_max_radial, 12);
  EXPECT_EQ(p.n_max_angular, 8);
  EXPECT_EQ(p.basis_size_radial, 16);
  EXPECT_EQ(p.basis_size_angular, 12);
  // n_max 12 8 gives 13 radial descriptors and 9 angular radial channels. "l_max 8 1 1" adds q222
  // and q1111 to 8 channels, for 10. So 13 + 9 * 10 = 103.
  EXPECT_EQ(p.structural_descriptor_dim, 13 + 9 * 10);
  // For two types, each basis size plus one times its n_max plus one, radial and angular summed,
  // times 4. The default shape gives 4 * (9 * 5 + 9 * 5) = 360, as in WorkedSizeExample.
  EXPECT_EQ(p.structural_coefficient_count, std::uint64_t(4 * (17 * 13 + 13 * 9)));
}

// ---------------------------------------------------------------- l_max line

HeaderLines l_max_header(const std::string& l_max, const std::string& n_max = "n_max 4 4") {
  // The n_max parameter lets the channel-limit cases widen the angular count.
  HeaderLines h;
  h.l_max = l_max;
  h.n_max = n_max;
  return h;
}

TEST(ModelHeaderLmaxLine, Errors) {
  // The line holds l_max_3body and up to six flags: q222, q1111, q112, q123, q233, q134. Missing
  // flags read as 0, and q222 also accepts 2. Each flag needs a minimum l_max_3body: 2 for
  // q222/q112, 1 for q1111, 3 for q123/q233, 4 for q134. Flags are checked in line order, with the
  // n_max and basis_size ranges first. With n_max angular 8 there are 9 angular radial channels,
  // and "l_max 8 1 1 1" has 11 body channels, so 99 exceeds 90.
  check_failures({
      {"keyword only", l_max_header("l_max").text(), E::runtime, "expected l_max line"},
      {"nine tokens", l_max_header("l_max 8 0 0 0 0 0 1 1").text(), E::runtime, "expected l_max line"},
      {"wrong keyword", l_max_header("lmax 4 2 0").text(), E::runtime, "expected l_max line"},
      {"q222 of 3", l_max_header("l_max 4 3").text(), E::runtime, "has_q_222 must be 0, 1, or legacy value 2"},
      {"q222 of -1", l_max_header("l_max 4 -1").text(), E::runtime, "has_q_222 must be 0, 1, or legacy value 2"},
      {"q1111 of 2", l_max_header("l_max 4 0 2").text(), E::runtime, "has_q_1111 must be 0 or 1"},
      {"q112 of 2", l_max_header("l_max 4 0 0 2").text(), E::runtime, "has_q_112 must be 0 or 1"},
      {"q123 of 5", l_max_header("l_max 4 0 0 0 5").text(), E::runtime, "has_q_123 must be 0 or 1"},
      {"q233 of -1", l_max_header("l_max 4 0 0 0 0 -1").text(), E::runtime, "has_q_233 must be 0 or 1"},
      {"q134 of 3", l_max_header("l_max 4 0 0 0 0 0 3").text(), E::runtime, "has_q_134 must be 0 or 1"},
      {"flag with trailing text", l_max_header("l_max 4 0 1.0").text(), E::runtime,
       "model file line 5: invalid number '1.0' (expected an integer within 32 bits)"},
      {"l_max_3body 9", l_max_header("l_max 9").text(), E::runtime, "l_max_3body must be within 0..8"},
      {"l_max_3body -1", l_max_header("l_max -1").text(), E::runtime, "l_max_3body must be within 0..8"},
      {"q222 with l_max 1", l_max_header("l_max 1 1").text(), E::runtime, "q222/q112 require l_max_3body >= 2"},
      {"q112 with l_max 1", l_max_header("l_max 1 0 0 1").text(), E::runtime, "q222/q112 require l_max_3body >= 2"},
      {"q1111 with l_max 0", l_max_header("l_max 0 0 1").text(), E::runtime, "q1111 requires l_max_3body >= 1"},
      {"q123 with l_max 2", l_max_header("l_max 2 0 0 0 1").text(), E::runtime,
       "q123/q233 require l_max_3body >= 3"},
      {"q233 with l_max 2", l_max_header("l_max 2 0 0 0 0 1").text(), E::runtime,
       "q123/q233 require l_max_3body >= 3"},
      {"q134 with l_max 3", l_max_header("l_max 3 0 0 0 0 0 1").text(), E::runtime,
       "q134 requires l_max_3body >= 4"},
      {"eleven channels of nine", l_max_header("l_max 8 1 1 1", "n_max 4 8").text(), E::runtime,
       "number of structural angular descriptors must not exceed 90"},
      // Two faults in one line or header: the earlier check speaks.
      {"q222 before q1111", l_max_header("l_max 0 1 1").text(), E::runtime, "q222/q112 require l_max_3body >= 2"},
      {"q1111 before q123", l_max_header("l_max 0 0 1 0 1").text(), E::runtime, "q1111 requires l_max_3body >= 1"},
      {"q123 before q134", l_max_header("l_max 2 0 0 0 1 0 1").text(), E::runtime,
       "q123/q233 require l_max_3body >= 3"},
      {"range checks before channel checks", l_max_header("l_max 1 1", "n_max 4 9").text(), E::runtime,
       "n_max_angular must be within 0..8"},
      {"l_max_3body range after the basis ranges",
       [] {
         // l_max_3body 9 is out of range, but the basis_size fault is reported, so the l_max_3body
         // range check follows the basis ranges.
         HeaderLines h = l_max_header("l_max 9");
         h.basis_size = "basis_size 8 13";
         return h.text();
       }(),
       E::runtime, "basis_size_angular must be within 0..12"},
  });
}

TEST(ModelHeaderLmaxLine, FlagsAndChannelCounts) {
  struct Case {
    std::string line;
    int l_max;
    std::vector<bool> flags;  // q222 q1111 q112 q123 q233 q134
    int channels, abc;
  };
  // channel_count is l_max_3body plus one per set flag, so "l_max 4 1 1 1 1 1 1" gives 10. The abc
  // counts agree with l_max_3body * (l_max_3body + 2): 1 gives 3, 4 gives 24, 8 gives 80, 0 gives
  // 0. The legacy q222 value 2 sets the same flag as 1.
  const std::vector<Case> cases = {
      {"l_max 4", 4, {0, 0, 0, 0, 0, 0}, 4, 24},
      {"l_max 4 2", 4, {1, 0, 0, 0, 0, 0}, 5, 24},
      {"l_max 4 1 0", 4, {1, 0, 0, 0, 0, 0}, 5, 24},
      {"l_max 1 0 1", 1, {0, 1, 0, 0, 0, 0}, 2, 3},
      {"l_max 2 0 0 1", 2, {0, 0, 1, 0, 0, 0}, 3, 8},
      {"l_max 4 1 1 1 1 1 1", 4, {1, 1, 1, 1, 1, 1}, 10, 24},
      {"l_max 0", 0, {0, 0, 0, 0, 0, 0}, 0, 0},
      {"l_max 8 0 0 0 0 0 1", 8, {0, 0, 0, 0, 0, 1}, 9, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ModelProtocol p = read_header(l_max_header(c.line).text());
    const auto& b = p.body_channels;
    EXPECT_EQ(b.l_max_3body, c.l_max);
    EXPECT_EQ((std::vector<bool>{b.q222, b.q1111, b.q112, b.q123, b.q233, b.q134}), c.flags);
    EXPECT_EQ(b.channel_count(), c.channels);
    EXPECT_EQ(b.abc_count(), c.abc);
    // With n_max 4 4 there are 5 radial descriptors plus 5 angular radial channels for each body
    // channel: "l_max 4 2" gives 5 + 25.
    EXPECT_EQ(p.structural_descriptor_dim, 5 + 5 * c.channels);
  }
  // Nine angular radial channels times ten body channels is the largest shape.
  const ModelProtocol widest = read_header(l_max_header("l_max 8 1 1", "n_max 4 8").text());
  // 10 body channels times 9 angular radial channels makes 90, exactly the limit, and is accepted;
  // one more channel is refused in Errors.
  EXPECT_EQ(widest.body_channels.channel_count(), 10);
  EXPECT_EQ(widest.structural_descriptor_dim, 5 + 90);
}

// ---------------------------------------------------------------- ANN line

TEST(ModelHeaderAnnLine, HiddenLayers) {
  const auto ann = [](const std::string& line) {
    HeaderLines h;
    h.ann = line;
    return h.text();
  };
  check_failures({
      {"second hidden layer", ann("ANN 30 10"), E::unsupported,
       "CUDA backend does not support two-hidden-layer ANN models"},
      {"121 neurons", ann("ANN 121 0"), E::runtime, "first ANN hidden layer must be within 1..120"},
      {"0 neurons", ann("ANN 0 0"), E::runtime, "first ANN hidden layer must be within 1..120"},
      {"width checked before second layer", ann("ANN 121 10"), E::runtime,
       "first ANN hidden layer must be within 1..120"},
      {"second width word", ann("ANN 30 x"), E::runtime, "model file line 6: invalid number 'x' (expected an integer within 32 bits)"},
      {"one value", ann("ANN 30"), E::runtime, "expected ANN line"},
      {"lower case", ann("ann 30 0"), E::runtime, "expected ANN line"},
      {"four tokens", ann("ANN 30 0 0"), E::runtime, "expected ANN line"},
      {"end of file", ann(""), E::runtime, "expected ANN line"},
  });
  // Both ends of the width range are accepted.
  EXPECT_EQ(read_header(ann("ANN 120 0")).hidden_neurons, 120);
  EXPECT_EQ(read_header(ann("ANN 1 0")).hidden_neurons, 1);
}

// ---------------------------------------------------------------- whole header

TEST(ModelHeader, WorkedSizeExample) {
  // Five body channels (l_max 4 plus q222) with n_max 4 4 give 5 + 5 * 5 = 30 descriptors and no
  // spin part.
  const ModelProtocol p = read_header("nep4 2 H O\ncutoff 5 4 100 30\nn_max 4 4\nbasis_size 8 8\nl_max 4 2 0\nANN 30 0\n");
  EXPECT_EQ(p.body_channels.channel_count(), 5);
  EXPECT_EQ(p.structural_descriptor_dim, 30);
  EXPECT_EQ(p.descriptor_dim, 30);
  EXPECT_EQ(p.spin_descriptor_dim, 0);
  // 2 * (30 + 2) * 30 + 1 = 1921 network parameters.
  EXPECT_EQ(p.ann_parameter_count, 1921u);
  // 4 * (9 * 5 + 9 * 5) = 360 descriptor coefficients, and no spin coefficients.
  EXPECT_EQ(p.structural_coefficient_count, 360u);
  EXPECT_EQ(p.spin_coefficient_count, 0u);
  EXPECT_EQ(p.descriptor_parameter_count, 360u);
  // 1921 + 360 = 2281. The 30 q scalers, one per descriptor, are counted apart from the total,
  // giving 2311 together.
  EXPECT_EQ(p.total_parameter_count, 2281u);
  EXPECT_EQ(p.q_scaler_count, 30u);
  EXPECT_EQ(p.total_parameter_count + p.q_scaler_count, 2311u);
}

// T, d and H in the comment below are the type count, the descriptor dimension and the hidden
// width. The expected nep5 count is 2 * (32 * 30 + 1) + 1, and each charge mode adds 2 * 30 + 1 to
// the nep4 count. The descriptor coefficients stay 360 throughout.
TEST(ModelHeader, NetworkSizesOfEachGeneration) {
  struct Case {
    std::string type;
    std::uint64_t ann;
  };
  // T = 2, d = 30, H = 30.
  for (const Case& c : std::vector<Case>{{"nep4 2 H O", 2 * 32 * 30 + 1},
                                         {"nep5 2 H O", 2 * (32 * 30 + 1) + 1},
                                         {"nep4_charge1 2 H O", 2 * 32 * 30 + 1 + 2 * 30 + 1},
                                         {"nep4_charge3 2 H O", 2 * 32 * 30 + 1 + 2 * 30 + 1}}) {
    SCOPED_TRACE(c.type);
    const ModelProtocol p = read_header(with_type(c.type).text());
    EXPECT_EQ(p.ann_parameter_count, c.ann);
    EXPECT_EQ(p.total_parameter_count, c.ann + 360);
  }
}

TEST(ModelHeader, FieldsNotSetByTheHeaderStayZero) {
  // A header with no ZBL, spin or charge leaves those fields at zero or empty rather than sized to
  // the type count.
  const ModelProtocol p = read_header(HeaderLines{}.text());
  EXPECT_EQ(p.spin_mode, 0);
  EXPECT_EQ(p.spin_compress, 0);
  EXPECT_EQ(p.spin_descriptor_dim, 0);
  EXPECT_EQ(p.spin_cutoff, 0.0);
  EXPECT_TRUE(p.spin_baseline.empty());
  EXPECT_TRUE(p.spin_dof_types.empty());
  EXPECT_TRUE(p.spin_env_types.empty());
  EXPECT_FALSE(p.has_zbl);
  EXPECT_EQ(p.zbl_inner_cutoff, 0.0);
  EXPECT_EQ(p.charge_mode, 0);
}

// Compares a chosen subset of fields that covers each header line, enough to show that two
// differently formatted texts read alike.
void expect_same_protocol(const ModelProtocol& a, const ModelProtocol& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.num_types, b.num_types);
  EXPECT_EQ(a.element_symbols, b.element_symbols);
  EXPECT_EQ(a.cutoff_radial, b.cutoff_radial);
  EXPECT_EQ(a.cutoff_angular, b.cutoff_angular);
  EXPECT_EQ(a.zbl_inner_cutoff, b.zbl_inner_cutoff);
  EXPECT_EQ(a.zbl_outer_cutoff, b.zbl_outer_cutoff);
  EXPECT_EQ(a.radial_neighbor_capacity, b.radial_neighbor_capacity);
  EXPECT_EQ(a.angular_neighbor_capacity, b.angular_neighbor_capacity);
  EXPECT_EQ(a.descriptor_dim, b.descriptor_dim);
  EXPECT_EQ(a.spin_compress, b.spin_compress);
  EXPECT_EQ(a.spin_dof_types, b.spin_dof_types);
  EXPECT_EQ(a.spin_baseline, b.spin_baseline);
  EXPECT_EQ(a.body_channels.channel_count(), b.body_channels.channel_count());
  EXPECT_EQ(a.total_parameter_count, b.total_parameter_count);
}

TEST(ModelHeader, WhiteSpaceAndLineEnds) {
  const std::string plain =
      "nep4_zbl 2 Cu O\nzbl 1 2\ncutoff 6 5 87 56\nn_max 4 4\nbasis_size 8 8\nl_max 4 2 0\nANN 50 0\n";
  // The same header with leading blank and whitespace-only lines (including vertical tab and form
  // feed), tabs between words, runs of spaces and trailing spaces.
  const std::string spaced =
      "\n  \n\tnep4_zbl\t2 Cu   O \n\n zbl 1\t2\n\v\f\ncutoff 6 5 87 56\n n_max 4 4\n\n basis_size 8 8\n"
      "l_max\t4 2 0\n   \nANN 50 0\n";
  // Copies plain with "\r" inserted before every "\n", so every line ends in CR LF.
  std::string crlf;
  for (char c : plain) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const ModelProtocol reference = read_header(plain);
  // cutoff_max is the radial 6, larger than both the angular 5 and the ZBL outer 2.
  EXPECT_EQ(reference.cutoff_max, 6.0);
  {
    SCOPED_TRACE("blank lines and tabs");
    expect_same_protocol(read_header(spaced), reference);
  }
  {
    SCOPED_TRACE("carriage returns");
    expect_same_protocol(read_header(crlf), reference);
  }
  {
    SCOPED_TRACE("spin header with carriage returns");
    // Spin keys and the spin block must also be recognised when each line ends in "\r".
    const std::string spin = "nep4_spin 1 Fe\r\nspin_mode 1\r\nspin_compress 2\r\nspin_basis_size 3\r\n"
                             "cutoff 5 4 100 30\r\nn_max 4 4\r\nbasis_size 8 8\r\nl_max 4 2 0\r\nANN 30 0\r\n";
    EXPECT_EQ(read_header(spin).spin_compress, 2);
  }
}

TEST(ModelHeader, StreamIsLeftAtTheFirstBodyLine) {
  // The header text ends in a newline, so the body starts with an empty line and then " 0.25
  // extra".
  std::istringstream in(HeaderLines{}.text() + "\n 0.25 extra\n0.5\n");
  cuda_backend::read_model_protocol(in);
  std::string line;
  // The first remaining line is the empty one: the reader consumed exactly the header lines, not
  // the blank line after them, and left the body's spacing untouched.
  std::getline(in, line);
  EXPECT_EQ(line, "");
  std::getline(in, line);
  EXPECT_EQ(line, " 0.25 extra");
}

TEST(ModelHeader, ParseFromFile) {
  const std::string path = quorvel::testing::scratch_path("model_header_parse.txt");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The body text is not a number, so a successful parse shows that parse_model_protocol stops
    // after the header.
    const std::string text = HeaderLines{}.text() + "this body is never read\n";
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  EXPECT_EQ(cuda_backend::parse_model_protocol(path).descriptor_dim, 30);
  // Once the file is removed, the same path must fail with an open error that carries the system's
  // error text.
  std::remove(path.c_str());
  expect_error([&] { cuda_backend::parse_model_protocol(path); }, E::runtime,
               "failed to open model file '" + path + "': No such file or directory");
}

TEST(ModelHeader, ProtocolCopiesAreIndependent) {
  ModelProtocol a = read_header(spin_header({"spin_mode 1", "spin_compress 1"}).text());
  // ModelProtocol copies by value: changing b's scalar and vector fields must leave a untouched.
  ModelProtocol b = a;
  b.radial_neighbor_capacity = 7;
  b.spin_dof_types[0] = 0;
  b.element_symbols[1] = "Ni";
  EXPECT_EQ(a.radial_neighbor_capacity, 125);
  EXPECT_EQ(a.spin_dof_types[0], 1);
  EXPECT_EQ(a.element_symbols[1], "Co");
}

// ---------------------------------------------------------------- number tokens

TEST(ModelNumberTokens, Conversions) {
  using cuda_backend::parse_integer_token;
  using cuda_backend::parse_real_token;
  // Integers accept a leading plus and leading zeros.
  EXPECT_EQ(parse_integer_token("+7"), 7);
  // Written as -2147483647 - 1 because the literal 2147483648 does not fit in int. The lowest
  // 32-bit value itself is accepted.
  EXPECT_EQ(parse_integer_token("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(parse_integer_token("007"), 7);
  EXPECT_EQ(parse_real_token("-1.5e-3"), -1.5e-3);
  // Real tokens accept hexadecimal floats (0x1.8p1 is 1.5 * 2 = 3), while integer tokens refuse
  // hex.
  EXPECT_EQ(parse_real_token("0x1.8p1"), 3.0);
  // Every finite double is accepted, subnormal values too; what underflows
  // the double range becomes zero, as any value rounds to its nearest.
  EXPECT_EQ(parse_real_token("1e-320"), 1e-320);
  EXPECT_GT(parse_real_token("1e-320"), 0.0);
  // -4.9e-324 rounds to the smallest negative subnormal.
  EXPECT_EQ(parse_real_token("-4.9e-324"), -std::numeric_limits<double>::denorm_min());
  // 1e-400 lies below every subnormal and rounds to zero, while the largest double is read
  // exactly.
  EXPECT_EQ(parse_real_token("1e-400"), 0.0);
  EXPECT_EQ(parse_real_token("1.7976931348623157e308"), std::numeric_limits<double>::max());
  struct Case {
    std::string token;
    bool integer;
    std::string message;
  };
  // Integer failures add this range note, while real failures show only the token.
  const std::string integer_rule = " (expected an integer within 32 bits)";
  // 2147483648 and -2147483649 lie just outside the 32-bit range. The NUL case is built with an
  // explicit length so the NUL byte stays in the token. The escaped bytes are split from "1"
  // because a hex escape would otherwise absorb the following hex digit. NUL, bytes above 0x7f,
  // apostrophes and backslashes are shown as \x escapes, and a token over 40 characters is cut to
  // 40 with "...".
  const std::vector<Case> cases = {
      {"2147483648", true, "invalid number '2147483648'" + integer_rule},
      {"-2147483649", true, "invalid number '-2147483649'" + integer_rule},
      {"", true, "invalid number ''" + integer_rule},
      {"+", true, "invalid number '+'" + integer_rule},
      {"3.0", true, "invalid number '3.0'" + integer_rule},
      {"0x10", true, "invalid number '0x10'" + integer_rule},
      {std::string("1\0", 2), true, "invalid number '1\\x00'" + integer_rule},
      {"e5", false, "invalid number 'e5'"},
      {"1e400", false, "invalid number '1e400'"},
      {"-1e309", false, "invalid number '-1e309'"},
      {"-inf", false, "invalid number '-inf'"},
      {"NaN", false, "invalid number 'NaN'"},
      {"1.5.2", false, "invalid number '1.5.2'"},
      {"1,5", false, "invalid number '1,5'"},
      // Odd bytes are shown escaped and a long token is cut.
      {"\xEF\xBB\xBF" "1", false, "invalid number '\\xef\\xbb\\xbf1'"},
      {"it's\\", false, "invalid number 'it\\x27s\\x5c'"},
      {std::string(50, '7') + "x", false, "invalid number '" + std::string(40, '7') + "...'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    try {
      // Casting both arms to void lets one conditional call either parser. Reaching ADD_FAILURE
      // means the token was accepted.
      c.integer ? (void)parse_integer_token(c.token) : (void)parse_real_token(c.token);
      ADD_FAILURE() << "accepted";
    } catch (const cuda_backend::InvalidNumberToken& error) {
      // These messages carry no "model file line N: " prefix, unlike the header errors above.
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

// A host process that selects a locale with a decimal comma still reads
// model files with a decimal point.
TEST(ModelNumberTokens, IndependentOfTheProcessLocale) {
  // Copied into a std::string because the pointer setlocale returns may be overwritten by the next
  // setlocale call.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  const char* selected = nullptr;
  // Locale names differ between systems, so the first one the C library accepts is used. A failed
  // setlocale leaves the locale as it was.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if ((selected = std::setlocale(LC_NUMERIC, name)) != nullptr) break;
  }
  // The test is skipped rather than failed when no locale with a decimal comma is installed.
  if (selected == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
  const double value = cuda_backend::parse_real_token("1.5");
  // Restores the locale before checking, so a failed expectation cannot leave later tests running
  // under a decimal comma.
  std::setlocale(LC_NUMERIC, previous.c_str());
  EXPECT_EQ(value, 1.5);
}

}  // namespace
}  // namespace quorvel::testing
