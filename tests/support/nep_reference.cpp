/*
 * Reads a text model file, checks its header lines in a fixed keyword order and then reads one
 * parameter per line for the network weights, descriptor coefficients and scalers. For a periodic
 * structure it lists neighbour images from the inverse box and builds each atom's descriptor from
 * a Chebyshev radial basis and sums of angular components. It feeds the descriptor through a
 * one-hidden-layer tanh network per type and adds an optional ZBL pair term. Forces and virial
 * come from central differences of these energies. Two function-local static tables (angular
 * weights and Legendre derivative polynomials) are built on first use and shared by every
 * evaluation.
 */
#include "support/nep_reference.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>

namespace quorvel::testing {
namespace {

constexpr double kPi = 3.14159265358979323846;
// descriptor_of keeps the basis values of one pair in a stack buffer of kMaxBasis + 1 doubles, so
// read_header rejects larger basis sizes to keep that buffer in bounds.
constexpr int kMaxBasis = 16;  // largest basis size (radial or angular) a model may have

using Tokens = std::vector<std::string>;
using Matrix3 = std::array<double, 9>;

// Entry z - 1 holds the symbol of atomic number z: 118 entries, seven rows of 16 and a last row of
// 6.
const char* const kElementSymbols[] = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",
    "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge",
    "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd",
    "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd",
    "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg",
    "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm",
    "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr", "Rf", "Db", "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn",
    "Nh", "Fl", "Mc", "Lv", "Ts", "Og"};

// Exact, case-sensitive match; for example "Fe" sits at index 25 and yields 26. An unknown symbol
// yields 0, which read_header rejects only for ZBL models.
int atomic_number_of(const std::string& symbol) {
  for (int z = 0; z < 118; ++z) {
    if (symbol == kElementSymbols[z]) return z + 1;
  }
  return 0;
}

// ---------------------------------------------------------------- model file

std::vector<Tokens> read_token_lines(const std::string& path) {
  // The lines are tokenised up front, so HeaderCursor and the parameter reader index into one
  // vector instead of streaming the file.
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open model file " + path);
  std::vector<Tokens> lines;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);  // '\r' counts as white space
    Tokens tokens;
    std::string token;
    while (words >> token) tokens.push_back(token);
    // Blank lines are dropped, so every stored line has at least one token; HeaderCursor::next and
    // the body reader read tokens[0] without checking.
    if (!tokens.empty()) lines.push_back(std::move(tokens));
  }
  return lines;
}

// std::stoi already throws on text with no leading digits or on overflow; the used-length check
// also rejects trailing text, so "3x" (used 1 of 2) throws.
int to_int(const std::string& token) {
  std::size_t used = 0;
  const int value = std::stoi(token, &used);
  if (used != token.size()) throw std::runtime_error("bad integer in model file: " + token);
  return value;
}

double to_double(const std::string& token) {
  std::size_t used = 0;
  const double value = std::stod(token, &used);
  // std::stod accepts spellings such as "inf" and "nan", so the finiteness test is what keeps them
  // out of the model.
  if (used != token.size() || !std::isfinite(value)) {
    throw std::runtime_error("bad number in model file: " + token);
  }
  return value;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Hands out the header lines one at a time in file order. position() then marks where the
// parameter body starts. The cursor keeps a reference to the token vector, so that vector must
// outlive it.
class HeaderCursor {
 public:
  explicit HeaderCursor(const std::vector<Tokens>& lines) : lines_(lines) {}

  const Tokens& next(const char* keyword) {
    if (index_ >= lines_.size()) throw std::runtime_error(std::string("model file ends before the ") + keyword + " line");
    const Tokens& tokens = lines_[index_++];
    // An empty keyword accepts any line; read_header uses it for the first line, whose first token
    // is the variant name.
    if (keyword[0] != '\0' && tokens[0] != keyword) {
      throw std::runtime_error(std::string("expected the ") + keyword + " line in model file, found " + tokens[0]);
    }
    return tokens;
  }
  std::size_t position() const { return index_; }

 private:
  const std::vector<Tokens>& lines_;
  std::size_t index_ = 0;
};

// Header order is: type line, a zbl line only for _zbl variants, then cutoff, n_max, basis_size,
// l_max and ANN. Variants it recognises but cannot evaluate throw ReferenceUnsupportedModel;
// malformed lines throw std::runtime_error.
void read_header(HeaderCursor& cursor, ReferenceModel& model) {
  const Tokens& type_line = cursor.next("");
  if (type_line.size() < 3) throw std::runtime_error("malformed model header");
  model.variant = type_line[0];
  const std::string& v = model.variant;
  // Variants that merely contain one of these words are reported as unsupported rather than as
  // unknown, before the exact-name check below.
  if (contains(v, "charge") || contains(v, "spin") || contains(v, "dipole") || contains(v, "polarizability") ||
      contains(v, "temperature")) {
    throw ReferenceUnsupportedModel(v + " models are unsupported by the reference");
  }
  if (v != "nep4" && v != "nep4_zbl" && v != "nep5" && v != "nep5_zbl") {
    throw ReferenceUnsupportedModel("model variant " + v + " is unsupported by the reference");
  }
  // rfind with start position 0 is a starts-with test: "nep5_zbl" gives 5, "nep4" gives 4.
  model.version = v.rfind("nep5", 0) == 0 ? 5 : 4;
  model.has_zbl = contains(v, "_zbl");
  model.num_types = to_int(type_line[1]);
  // The type line must be the variant, the count and exactly that many symbols; "nep4 2 Si O" has
  // 4 tokens, which is 2 + 2.
  if (model.num_types < 1 || static_cast<std::size_t>(model.num_types) + 2 != type_line.size()) {
    throw std::runtime_error("invalid type count in model header");
  }
  for (int t = 0; t < model.num_types; ++t) {
    model.element_symbols.push_back(type_line[2 + t]);
    model.atomic_numbers.push_back(atomic_number_of(type_line[2 + t]));
  }

  if (model.has_zbl) {
    const Tokens& zbl = cursor.next("zbl");
    // Only the global form is accepted: the keyword followed by an inner and an outer cutoff.
    if (zbl.size() != 3) throw ReferenceUnsupportedModel("typewise ZBL cutoffs are unsupported by the reference");
    model.zbl_inner_cutoff = to_double(zbl[1]);
    model.zbl_outer_cutoff = to_double(zbl[2]);
    // Both cutoffs zero is taken as the flexible-ZBL form, not as an empty range.
    if (model.zbl_inner_cutoff == 0.0 && model.zbl_outer_cutoff == 0.0) {
      throw ReferenceUnsupportedModel("flexible ZBL parameters are unsupported by the reference");
    }
    if (model.zbl_inner_cutoff < 0.0 || model.zbl_outer_cutoff <= model.zbl_inner_cutoff) {
      throw std::runtime_error("invalid ZBL cutoff range");
    }
    for (int z : model.atomic_numbers) {
      if (z == 0) throw std::runtime_error("ZBL model names an unknown element");
    }
  }

  const Tokens& cutoff = cursor.next("cutoff");
  // With two types a 7-token line (2 * 2 + 3) is taken as typewise cutoffs. With one type this
  // test is skipped, and of a 5-token line only the first two values are used.
  if (model.num_types > 1 && cutoff.size() == static_cast<std::size_t>(2 * model.num_types + 3)) {
    throw ReferenceUnsupportedModel("type-dependent cutoffs are unsupported by the reference");
  }
  if (cutoff.size() != 3 && cutoff.size() != 5) throw std::runtime_error("invalid cutoff line");
  model.cutoff_radial = to_double(cutoff[1]);
  model.cutoff_angular = to_double(cutoff[2]);
  // The negated comparisons reject zero and negative cutoffs alike.
  if (!(model.cutoff_radial > 0.0) || !(model.cutoff_angular > 0.0)) throw std::runtime_error("cutoffs must be positive");

  const Tokens& n_max = cursor.next("n_max");
  if (n_max.size() != 3) throw std::runtime_error("invalid n_max line");
  model.n_max_radial = to_int(n_max[1]);
  model.n_max_angular = to_int(n_max[2]);

  const Tokens& basis = cursor.next("basis_size");
  if (basis.size() != 3) throw std::runtime_error("invalid basis_size line");
  model.basis_size_radial = to_int(basis[1]);
  model.basis_size_angular = to_int(basis[2]);
  if (model.n_max_radial < 0 || model.n_max_angular < 0 || model.basis_size_radial < 0 ||
      model.basis_size_angular < 0) {
    throw std::runtime_error("descriptor sizes must be non-negative");
  }
  if (model.basis_size_radial > kMaxBasis || model.basis_size_angular > kMaxBasis) {
    throw std::runtime_error("basis sizes must not exceed 16");
  }

  const Tokens& l_max = cursor.next("l_max");
  // The keyword, l_max and up to six channel flags make 2 to 8 tokens.
  if (l_max.size() < 2 || l_max.size() > 8) throw std::runtime_error("invalid l_max line");
  model.l_max_3body = to_int(l_max[1]);
  if (model.l_max_3body < 0 || model.l_max_3body > 8) throw std::runtime_error("l_max must be within 0..8");
  // A flag missing from a short line counts as off. largest bounds the accepted value, so only
  // q222 may also be written as 2.
  auto flag = [&](std::size_t index, int largest) {
    if (index >= l_max.size()) return false;
    const int value = to_int(l_max[index]);
    if (value < 0 || value > largest) throw std::runtime_error("invalid channel flag on l_max line");
    return value != 0;
  };
  model.q222 = flag(2, 2);  // 2 is the older spelling of "on"
  model.q1111 = flag(3, 1);
  model.q112 = flag(4, 1);
  model.q123 = flag(5, 1);
  model.q233 = flag(6, 1);
  model.q134 = flag(7, 1);
  const int l = model.l_max_3body;
  // Each higher-body channel draws on components up to some order, so l_max must reach that order;
  // for example q134 with l_max 3 throws.
  if (((model.q222 || model.q112) && l < 2) || (model.q1111 && l < 1) || ((model.q123 || model.q233) && l < 3) ||
      (model.q134 && l < 4)) {
    throw std::runtime_error("higher-body channel needs a larger l_max");
  }

  const Tokens& ann = cursor.next("ANN");
  if (ann.size() != 3) throw std::runtime_error("invalid ANN line");
  model.hidden_neurons = to_int(ann[1]);
  if (model.hidden_neurons < 1) throw std::runtime_error("hidden layer must not be empty");
  // Only a single hidden layer is evaluated, so the second count must be 0.
  if (to_int(ann[2]) != 0) throw ReferenceUnsupportedModel("two hidden layers are unsupported by the reference");
}

double to_single_precision(const std::string& token) {
  const double value = to_double(token);
  if (std::fabs(value) > static_cast<double>(FLT_MAX)) throw std::runtime_error("model parameter out of float range");
  // Rounding through float makes parameters take the values a single-precision reader would hold.
  // The range check above keeps that cast from producing infinity.
  return static_cast<double>(static_cast<float>(value));
}

// ---------------------------------------------------------------- geometry

Matrix3 inverse3(const Matrix3& m) {
  // c becomes the adjugate (transposed cofactors), so dividing by the determinant below gives the
  // inverse.
  Matrix3 c{};
  c[0] = m[4] * m[8] - m[5] * m[7];
  c[1] = m[2] * m[7] - m[1] * m[8];
  c[2] = m[1] * m[5] - m[2] * m[4];
  c[3] = m[5] * m[6] - m[3] * m[8];
  c[4] = m[0] * m[8] - m[2] * m[6];
  c[5] = m[2] * m[3] - m[0] * m[5];
  c[6] = m[3] * m[7] - m[4] * m[6];
  c[7] = m[1] * m[6] - m[0] * m[7];
  c[8] = m[0] * m[4] - m[1] * m[3];
  // Expansion along the first row; c[3] and c[6] are the cofactors of m[1] and m[2].
  const double det = m[0] * c[0] + m[1] * c[3] + m[2] * c[6];
  // The negated test also rejects a NaN determinant.
  if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) throw std::invalid_argument("box is singular");
  for (double& x : c) x /= det;
  return c;
}

// Row-major product m * v.
std::array<double, 3> multiply(const Matrix3& m, const std::array<double, 3>& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

std::array<double, 3> position_of(const ReferenceStructure& s, int i) {
  return {s.positions[3 * i], s.positions[3 * i + 1], s.positions[3 * i + 2]};
}

// multiply(box, image) sums image_k times column k, so the box columns are the lattice vectors.
// The result points from atom i to the shifted copy of atom j.
std::array<double, 3> image_displacement(const ReferenceStructure& s, int i, int j, const std::array<int, 3>& image) {
  const std::array<double, 3> shift =
      multiply(s.box, {static_cast<double>(image[0]), static_cast<double>(image[1]), static_cast<double>(image[2])});
  return {s.positions[3 * j] + shift[0] - s.positions[3 * i],
          s.positions[3 * j + 1] + shift[1] - s.positions[3 * i + 1],
          s.positions[3 * j + 2] + shift[2] - s.positions[3 * i + 2]};
}

double norm(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Runs every structure check before evaluation. inverse3 is called only to throw on a singular
// box; its result is discarded.
void validate(const ReferenceModel& model, const ReferenceStructure& s) {
  const std::size_t n = s.types.size();
  if (n == 0) throw std::invalid_argument("structure has no atoms");
  if (s.positions.size() != 3 * n) throw std::invalid_argument("positions must hold three values per atom");
  for (int t : s.types) {
    if (t < 0 || t >= model.num_types) throw std::invalid_argument("atom type outside the model's types");
  }
  for (double x : s.positions) {
    if (!std::isfinite(x)) throw std::invalid_argument("positions must be finite");
  }
  for (double x : s.box) {
    if (!std::isfinite(x)) throw std::invalid_argument("box must be finite");
  }
  inverse3(s.box);
}

// The images (j, lattice shift) strictly within cutoff of atom i.
std::vector<ReferenceNeighbor> neighbors_of(const ReferenceStructure& s, const Matrix3& inverse, int i, double cutoff) {
  // Row k of the inverse box, dotted with a displacement d, is the fractional
  // coordinate of d along lattice vector k; its length g_k bounds that
  // coordinate by g_k |d| < g_k * cutoff. The fractional difference of two
  // atoms is first shifted into [-1/2, 1/2] (base below); an image m further
  // on is then within the cutoff only if |m_k| < cutoff * g_k + 1/2. The
  // small allowance keeps rounding from dropping an image at the border.
  std::array<int, 3> reach{};
  for (int k = 0; k < 3; ++k) {
    const double g = std::sqrt(inverse[3 * k] * inverse[3 * k] + inverse[3 * k + 1] * inverse[3 * k + 1] +
                               inverse[3 * k + 2] * inverse[3 * k + 2]);
    // Worked case for a cubic box of side 10 (g = 0.1): cutoff 5 gives ceil(1.000000001) - 1 = 1,
    // so shifts -1..1 around base; cutoff 4 gives ceil(0.900000001) - 1 = 0, so only base.
    reach[k] = static_cast<int>(std::ceil(cutoff * g + 0.5 + 1e-9)) - 1;
  }
  const int n = static_cast<int>(s.atom_count());
  const double cutoff_squared = cutoff * cutoff;
  const std::array<double, 3> xi = position_of(s, i);
  std::vector<ReferenceNeighbor> result;
  for (int j = 0; j < n; ++j) {
    const std::array<double, 3> xj = position_of(s, j);
    const std::array<double, 3> fractional = multiply(inverse, {xj[0] - xi[0], xj[1] - xi[1], xj[2] - xi[2]});
    std::array<int, 3> base{};
    // Rounding the fractional difference and negating it picks the image that brings atom j
    // closest to atom i along each lattice direction.
    for (int k = 0; k < 3; ++k) base[k] = -static_cast<int>(std::nearbyint(fractional[k]));
    for (int a = -reach[0]; a <= reach[0]; ++a) {
      for (int b = -reach[1]; b <= reach[1]; ++b) {
        for (int c = -reach[2]; c <= reach[2]; ++c) {
          const std::array<int, 3> image{base[0] + a, base[1] + b, base[2] + c};
          // Only the atom's own zero shift is skipped; other images of atom i stay, as in boxes
          // smaller than twice the cutoff.
          if (i == j && image[0] == 0 && image[1] == 0 && image[2] == 0) continue;
          ReferenceNeighbor neighbor;
          neighbor.index = j;
          neighbor.image = image;
          neighbor.displacement = image_displacement(s, i, j, image);
          const double d2 = neighbor.displacement[0] * neighbor.displacement[0] +
                            neighbor.displacement[1] * neighbor.displacement[1] +
                            neighbor.displacement[2] * neighbor.displacement[2];
          // The cutoff is strict: a pair at exactly the cutoff distance is left out.
          if (d2 >= cutoff_squared) continue;
          neighbor.distance = std::sqrt(d2);
          result.push_back(neighbor);
        }
      }
    }
  }
  return result;
}

// Inverts the box once and reuses it for every atom's list.
std::vector<std::vector<ReferenceNeighbor>> all_neighbors(const ReferenceStructure& s, double cutoff) {
  const Matrix3 inverse = inverse3(s.box);
  std::vector<std::vector<ReferenceNeighbor>> result(s.atom_count());
  for (std::size_t i = 0; i < s.atom_count(); ++i) result[i] = neighbors_of(s, inverse, static_cast<int>(i), cutoff);
  return result;
}

// ---------------------------------------------------------------- one atom

void fill_chebyshev_basis(double r, double rc, int basis_size, double* f);
// Declared here because descriptor_of calls both before their definitions further down.
void fill_angular_components(int l_max, const std::array<double, 3>& unit, double* y_lm);

// energy includes zbl_energy; fp holds the network energy's derivative with respect to each
// descriptor entry.
struct AtomTerms {
  double energy = 0.0;
  double zbl_energy = 0.0;
  std::vector<double> descriptor;
  std::vector<double> fp;
};

// The result is laid out as radial_count radial entries, then for each angular channel
// angular_count entries at radial_count + channel * angular_count + n. sums[n * components + j]
// accumulates g_n(r) times component j over the neighbours.
std::vector<double> descriptor_of(const ReferenceModel& model, const ReferenceStructure& s, int i,
                                  const std::vector<ReferenceNeighbor>& candidates, double& zbl_energy) {
  const int a = s.types[i];
  const int radial_count = model.n_max_radial + 1;
  const int angular_count = model.n_max_angular + 1;
  const int components = model.angular_component_count();
  // No angular channels when l_max is 0 and every flag is off; then only the radial entries are
  // filled.
  const bool angular = model.channel_count() > 0;
  std::vector<double> q(model.descriptor_dim(), 0.0);
  std::vector<double> sums(static_cast<std::size_t>(angular_count) * components, 0.0);
  zbl_energy = 0.0;
  double f[kMaxBasis + 1];  // basis values of one pair
  // 80 is the component count at the largest l_max of 8: (8 + 1)^2 - 1.
  double y[80];             // angular components of one pair

  for (const ReferenceNeighbor& candidate : candidates) {
    // Displacements are formed from the current positions, so that callers
    // may move atoms after the candidates were listed.
    const std::array<double, 3> d = image_displacement(s, i, candidate.index, candidate.image);
    const double r = norm(d);
    const int b = s.types[candidate.index];
    // Candidates were listed with the largest of all cutoffs, so each term filters by its own
    // cutoff here.
    if (r < model.cutoff_radial) {
      fill_chebyshev_basis(r, model.cutoff_radial, model.basis_size_radial, f);
      for (int n = 0; n < radial_count; ++n) {
        for (int k = 0; k <= model.basis_size_radial; ++k) q[n] += model.radial_coefficient(a, b, n, k) * f[k];
      }
    }
    // r > 0 keeps the division that forms the unit vector from meeting a zero distance.
    if (angular && r > 0.0 && r < model.cutoff_angular) {
      fill_chebyshev_basis(r, model.cutoff_angular, model.basis_size_angular, f);
      fill_angular_components(model.l_max_3body, {d[0] / r, d[1] / r, d[2] / r}, y);
      for (int n = 0; n < angular_count; ++n) {
        double g = 0.0;
        for (int k = 0; k <= model.basis_size_angular; ++k) g += model.angular_coefficient(a, b, n, k) * f[k];
        for (int j = 0; j < components; ++j) sums[n * components + j] += g * y[j];
      }
    }
    if (model.has_zbl && r > 0.0 && r < model.zbl_outer_cutoff) {
      // Each atom of a pair holds half of the pair energy.
      zbl_energy += 0.5 * reference_zbl_pair_energy(model.atomic_numbers[a], model.atomic_numbers[b], r,
                                                    model.zbl_inner_cutoff, model.zbl_outer_cutoff);
    }
  }

  if (!angular) return q;
  const std::array<double, 80>& weights = reference_angular_weights();
  for (int n = 0; n < angular_count; ++n) {
    const double* s_n = &sums[static_cast<std::size_t>(n) * components];
    int channel = 0;
    // channel advances on every store, so values must be stored in the order channel_count counts
    // them: orders 1..l_max first, then the enabled flags.
    auto store = [&](double value) { q[radial_count + channel++ * angular_count + n] = value; };
    for (int l = 1; l <= model.l_max_3body; ++l) {
      double value = 0.0;
      for (int m = 0; m <= 2 * l; ++m) {
        // Order l occupies components l*l - 1 through l*l - 1 + 2l; the first is the order-0 part
        // and the rest are (Re, Im) pairs, hence weight factor 1 for the first and 2 for the
        // others.
        const int j = l * l - 1 + m;
        value += (m == 0 ? 1.0 : 2.0) * weights[j] * s_n[j] * s_n[j];
      }
      store(value);
    }
    std::array<double, 24> low{};
    // Only orders 1 to 4 (the first 24 components) feed the higher-body invariants; with a smaller
    // l_max the missing entries stay zero.
    for (int j = 0; j < std::min(components, 24); ++j) low[j] = s_n[j];
    const std::array<double, 6> higher = reference_higher_body_invariants(low);
    // This order must match both the header flags and the output order of
    // reference_higher_body_invariants.
    const bool flags[6] = {model.q222, model.q1111, model.q112, model.q123, model.q233, model.q134};
    for (int f = 0; f < 6; ++f) {
      if (flags[f]) store(higher[f]);
    }
  }
  return q;
}

// Hidden unit h gives y = tanh(sum_k w0 * q_scaler_k * q_k - b0). The energy is sum_h w1 * y minus
// the type and global biases. fp_k accumulates w1 * (1 - y^2) * w0 * q_scaler_k, the chain-rule
// derivative of that sum.
AtomTerms evaluate_atom(const ReferenceModel& model, const ReferenceStructure& s, int i,
                        const std::vector<ReferenceNeighbor>& candidates) {
  AtomTerms terms;
  terms.descriptor = descriptor_of(model, s, i, candidates, terms.zbl_energy);
  const int t = s.types[i];
  const int dim = model.descriptor_dim();
  terms.fp.assign(dim, 0.0);
  double energy = 0.0;
  for (int h = 0; h < model.hidden_neurons; ++h) {
    double z = 0.0;
    for (int k = 0; k < dim; ++k) z += model.w0(t, h, k) * model.q_scaler[k] * terms.descriptor[k];
    const double y = std::tanh(z - model.b0(t, h));
    energy += model.w1(t, h) * y;
    const double slope = model.w1(t, h) * (1.0 - y * y);
    for (int k = 0; k < dim; ++k) terms.fp[k] += slope * model.w0(t, h, k) * model.q_scaler[k];
  }
  energy -= model.type_bias(t) + model.global_bias();
  // ZBL is added after the network, so it does not enter fp.
  terms.energy = energy + terms.zbl_energy;
  return terms;
}

// Recomputes neighbours from scratch, which the virial needs because each strain changes the box.
double total_energy(const ReferenceModel& model, const ReferenceStructure& s) {
  return evaluate_reference(model, s).energy;
}

}  // namespace

// ---------------------------------------------------------------- model

int ReferenceModel::channel_count() const {
  // One channel per order 1..l_max plus one per enabled flag; l_max 4 with q1111 on gives 5.
  return l_max_3body + int(q222) + int(q1111) + int(q112) + int(q123) + int(q233) + int(q134);
}

// For n_max 4 and 4 with 5 channels: 5 + 5 * 5 = 30 entries.
int ReferenceModel::descriptor_dim() const { return (n_max_radial + 1) + (n_max_angular + 1) * channel_count(); }

// The orders 1..l_max have 2l + 1 components each, which sums to (l_max + 1)^2 - 1; l_max 4 gives
// 24.
int ReferenceModel::angular_component_count() const { return (l_max_3body + 1) * (l_max_3body + 1) - 1; }

// The ZBL outer cutoff widens the neighbour search only for ZBL models.
double ReferenceModel::cutoff_max() const {
  return std::max({cutoff_radial, cutoff_angular, has_zbl ? zbl_outer_cutoff : 0.0});
}

double ReferenceModel::radial_coefficient(int t1, int t2, int n, int k) const {
  const int T = num_types;
  // Radial coefficients are stored as [n][k][t1][t2] with t2 varying fastest.
  return coefficients[((static_cast<std::size_t>(n) * (basis_size_radial + 1) + k) * T + t1) * T + t2];
}

double ReferenceModel::angular_coefficient(int t1, int t2, int n, int k) const {
  const std::size_t T = static_cast<std::size_t>(num_types);
  // Angular coefficients follow the whole radial block in the same [n][k][t1][t2] order.
  const std::size_t radial_block = T * T * (n_max_radial + 1) * (basis_size_radial + 1);
  return coefficients[radial_block + ((static_cast<std::size_t>(n) * (basis_size_angular + 1) + k) * T + t1) * T + t2];
}

namespace {
std::size_t type_block_size(const ReferenceModel& m) {
  const std::size_t H = m.hidden_neurons;
  // Each type block holds H * D input weights, H hidden biases and H output weights, plus one type
  // bias for version 5. The global bias follows the last block.
  return H * m.descriptor_dim() + 2 * H + (m.version == 5 ? 1 : 0);
}
}  // namespace

double ReferenceModel::w0(int t, int hidden, int descriptor) const {
  // Input weights are stored by hidden neuron, one row of descriptor_dim values per neuron.
  return ann[t * type_block_size(*this) + static_cast<std::size_t>(hidden) * descriptor_dim() + descriptor];
}

double ReferenceModel::b0(int t, int hidden) const {
  return ann[t * type_block_size(*this) + static_cast<std::size_t>(hidden_neurons) * descriptor_dim() + hidden];
}

double ReferenceModel::w1(int t, int hidden) const {
  return ann[t * type_block_size(*this) + static_cast<std::size_t>(hidden_neurons) * descriptor_dim() +
             hidden_neurons + hidden];
}

double ReferenceModel::type_bias(int t) const {
  if (version != 5) return 0.0;
  return ann[t * type_block_size(*this) + static_cast<std::size_t>(hidden_neurons) * descriptor_dim() +
             2 * static_cast<std::size_t>(hidden_neurons)];
}

// The global bias is the last value read into ann.
double ReferenceModel::global_bias() const { return ann.back(); }

// The header fixes how many values follow. The body is then read as network weights, descriptor
// coefficients and scalers, taking the first token of each line; any lines after the scalers are
// not read.
ReferenceModel read_reference_model(const std::string& path) {
  const std::vector<Tokens> lines = read_token_lines(path);
  HeaderCursor cursor(lines);
  ReferenceModel model;
  read_header(cursor, model);

  const std::size_t T = model.num_types;
  const std::size_t H = model.hidden_neurons;
  const std::size_t D = model.descriptor_dim();
  // For example, version 4 with T = 2, H = 30 and D = 30 gives 2 * 32 * 30 + 1 = 1921 values;
  // version 5 adds one type bias per type.
  const std::size_t ann_count = model.version == 5 ? T * ((D + 2) * H + 1) + 1 : T * (D + 2) * H + 1;
  const std::size_t coefficient_count =
      T * T *
      (static_cast<std::size_t>(model.n_max_radial + 1) * (model.basis_size_radial + 1) +
       static_cast<std::size_t>(model.n_max_angular + 1) * (model.basis_size_angular + 1));

  // The body: one value per line (the first token of the line).
  std::size_t line = cursor.position();
  auto take = [&](std::vector<double>& into, std::size_t count) {
    // The count is checked before any value of the block is read.
    if (line + count > lines.size()) throw std::runtime_error("model file ends before all parameters");
    into.reserve(count);
    for (std::size_t v = 0; v < count; ++v) into.push_back(to_single_precision(lines[line++][0]));
  };
  take(model.ann, ann_count);
  take(model.coefficients, coefficient_count);
  take(model.q_scaler, D);
  return model;
}

// ---------------------------------------------------------------- building blocks

std::vector<ReferenceNeighbor> reference_neighbors(const ReferenceStructure& structure, int atom, double cutoff) {
  if (atom < 0 || static_cast<std::size_t>(atom) >= structure.atom_count()) {
    throw std::invalid_argument("atom index out of range");
  }
  if (structure.positions.size() != 3 * structure.atom_count()) {
    throw std::invalid_argument("positions must hold three values per atom");
  }
  // Unlike evaluate_reference, this path skips validate; a singular box still throws through
  // inverse3.
  return neighbors_of(structure, inverse3(structure.box), atom, cutoff);
}

// Equal to 1 at r = 0, 0.5 at r = rc / 2, and 0 at and beyond rc.
double reference_cutoff_function(double r, double rc) {
  return r < rc ? 0.5 * std::cos(kPi * r / rc) + 0.5 : 0.0;
}

namespace {

// f_0 .. f_N into f (N + 1 values); see reference_chebyshev_basis.
void fill_chebyshev_basis(double r, double rc, int basis_size, double* f) {
  const double fc = reference_cutoff_function(r, rc);
  // (r / rc - 1)^2 runs from 1 to 0 over [0, rc], so x runs from 1 at r = 0 to -1 at r = rc.
  const double x = 2.0 * (r / rc - 1.0) * (r / rc - 1.0) - 1.0;
  double t_previous = 1.0;  // T_0
  double t_current = x;     // T_1
  f[0] = fc;
  for (int k = 1; k <= basis_size; ++k) {
    // At step k, t_current is T_k(x), so f_k = (T_k(x) + 1) / 2 * fc. For r = rc / 2: fc = 0.5, x
    // = -0.5, f_1 = 0.5 * 0.5 * 0.5 = 0.125.
    f[k] = 0.5 * (t_current + 1.0) * fc;
    const double t_next = 2.0 * x * t_current - t_previous;
    t_previous = t_current;
    t_current = t_next;
  }
}

}  // namespace

std::vector<double> reference_chebyshev_basis(double r, double rc, int basis_size) {
  // A negative size throws here rather than sizing the vector from a negative count.
  if (basis_size < 0) throw std::invalid_argument("basis size must be non-negative");
  std::vector<double> f(basis_size + 1, 0.0);
  fill_chebyshev_basis(r, rc, basis_size, f.data());
  return f;
}

double reference_radial_function(const ReferenceModel& model, int t1, int t2, int n, double r) {
  const std::vector<double> f = reference_chebyshev_basis(r, model.cutoff_radial, model.basis_size_radial);
  double g = 0.0;
  for (int k = 0; k <= model.basis_size_radial; ++k) g += model.radial_coefficient(t1, t2, n, k) * f[k];
  return g;
}

double reference_angular_function(const ReferenceModel& model, int t1, int t2, int n, double r) {
  const std::vector<double> f = reference_chebyshev_basis(r, model.cutoff_angular, model.basis_size_angular);
  double g = 0.0;
  for (int k = 0; k <= model.basis_size_angular; ++k) g += model.angular_coefficient(t1, t2, n, k) * f[k];
  return g;
}

namespace {

// Each partial product is itself a binomial, so every division is exact: C(4, 2) runs 1 * 3 / 1 =
// 3, then 3 * 4 / 2 = 6.
long long binomial(int n, int k) {
  long long value = 1;
  for (int i = 1; i <= k; ++i) value = value * (n - k + i) / i;
  return value;
}

// 2^l P_l(z) as integer coefficients by power:
// P_l(z) = 2^-l sum_k (-1)^k C(l, k) C(2l - 2k, l) z^(l - 2k).
std::vector<long long> scaled_legendre(int l) {
  std::vector<long long> c(l + 1, 0);
  // Coefficients are stored by ascending power. For l = 2: c[2] = 1 * 6 = 6 and c[0] = -2 * 1 =
  // -2, giving 6z^2 - 2, which is 4 P_2.
  for (int k = 0; 2 * k <= l; ++k) c[l - 2 * k] = (k % 2 ? -1 : 1) * binomial(l, k) * binomial(2 * l - 2 * k, l);
  return c;
}

// Each pass maps coefficient p to p * c[p] at p - 1; a constant becomes {0}. For example {-2, 0,
// 6} becomes {0, 12}.
std::vector<long long> differentiate(std::vector<long long> c, int times) {
  for (int t = 0; t < times; ++t) {
    std::vector<long long> d(c.size() > 1 ? c.size() - 1 : 1, 0);
    for (std::size_t p = 1; p < c.size(); ++p) d[p - 1] = c[p] * static_cast<long long>(p);
    c = d;
  }
  return c;
}

// Kept in double, since the weights divide factorials up to 16!.
double factorial(int n) {
  double value = 1.0;
  for (int i = 2; i <= n; ++i) value *= i;
  return value;
}

// c is the leading coefficient of d^m P_l divided by that of the reduced integer polynomial used
// for the components. The weight (2l + 1)/(4 pi) * (l - m)!/(l + m)! * c^2 is stored at the same
// indices as the components. For l = 2, m = 0: 6 / 4 / 3 = 0.5, giving 5/(4 pi) * 0.25.
std::array<double, 80> compute_angular_weights() {
  std::array<double, 80> w{};
  for (int l = 1; l <= 8; ++l) {
    for (int m = 0; m <= l; ++m) {
      const std::vector<long long> derivative = differentiate(scaled_legendre(l), m);
      const std::vector<long long> primitive = reference_legendre_derivative_polynomial(l, m);
      // c_lm = d^m P_l / Z_l^m, read off the leading coefficients.
      const double c = static_cast<double>(derivative.back()) / std::ldexp(1.0, l) /
                       static_cast<double>(primitive.back());
      const double value = (2 * l + 1) / (4.0 * kPi) * factorial(l - m) / factorial(l + m) * c * c;
      if (m == 0) {
        w[l * l - 1] = value;
      } else {
        w[l * l - 1 + 2 * m - 1] = value;
        w[l * l - 1 + 2 * m] = value;
      }
    }
  }
  return w;
}

}  // namespace

std::vector<long long> reference_legendre_derivative_polynomial(int l, int m) {
  // Reduces d^m of 2^l P_l to its smallest integer multiple with a positive leading coefficient: l
  // = 2, m = 0 gives {-1, 0, 3}, and m = 1 gives {0, 12} / 12 = {0, 1}.
  if (l < 0 || m < 0 || m > l) throw std::invalid_argument("need 0 <= m <= l");
  std::vector<long long> c = differentiate(scaled_legendre(l), m);
  long long divisor = 0;
  // For m <= l the leading coefficient is nonzero, so the gcd is never 0.
  for (long long x : c) divisor = std::gcd(divisor, x < 0 ? -x : x);
  if (c.back() < 0) divisor = -divisor;
  for (long long& x : c) x /= divisor;
  return c;
}

namespace {
const std::vector<std::vector<long long>>& legendre_derivative_table() {
  // Slot l * 9 + m covers l and m up to 8; slots with m > l stay empty. The local static is built
  // once, on first call.
  static const std::vector<std::vector<long long>> table = [] {
    std::vector<std::vector<long long>> polynomials(81);
    for (int l = 0; l <= 8; ++l) {
      for (int m = 0; m <= l; ++m) polynomials[l * 9 + m] = reference_legendre_derivative_polynomial(l, m);
    }
    return polynomials;
  }();
  return table;
}
}  // namespace

const std::array<double, 80>& reference_angular_weights() {
  // Built on first call and shared by every later evaluation.
  static const std::array<double, 80> weights = compute_angular_weights();
  return weights;
}

namespace {

// Components of orders 1..l_max into y_lm ((l_max + 1)^2 - 1 values); see
// reference_angular_components.
void fill_angular_components(int l_max, const std::array<double, 3>& unit, double* y_lm) {
  const double x = unit[0], y = unit[1], z = unit[2];
  // Re and Im of (x + iy)^m.
  std::array<double, 9> re{}, im{};
  re[0] = 1.0;
  // Powers are formed up to 8 whatever l_max is, so the loop below can read any order.
  for (int m = 1; m <= 8; ++m) {
    re[m] = x * re[m - 1] - y * im[m - 1];
    im[m] = x * im[m - 1] + y * re[m - 1];
  }
  for (int l = 1; l <= l_max; ++l) {
    for (int m = 0; m <= l; ++m) {
      const std::vector<long long>& poly = legendre_derivative_table()[l * 9 + m];
      double value = 0.0;
      // Horner's rule from the highest power down.
      for (std::size_t p = poly.size(); p-- > 0;) value = value * z + static_cast<double>(poly[p]);
      if (m == 0) {
        y_lm[l * l - 1] = value;
      } else {
        // With the polynomials above, order 1 gives components z, x, y at indices 0, 1, 2.
        y_lm[l * l - 1 + 2 * m - 1] = re[m] * value;
        y_lm[l * l - 1 + 2 * m] = im[m] * value;
      }
    }
  }
}

}  // namespace

std::vector<double> reference_angular_components(int l_max, const std::array<double, 3>& unit) {
  if (l_max < 0 || l_max > 8) throw std::invalid_argument("angular order must be within 0..8");
  // l_max 0 gives an empty vector, since order 0 is not stored.
  std::vector<double> y_lm((l_max + 1) * (l_max + 1) - 1, 0.0);
  fill_angular_components(l_max, unit, y_lm.data());
  return y_lm;
}

// The input uses the same component layout as reference_angular_components, limited to orders 1 to
// 4. The outputs come in the order q222, q1111, q112, q123, q233, q134, matching the flags in
// descriptor_of.
std::array<double, 6> reference_higher_body_invariants(const std::array<double, 24>& s) {
  const double s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3], s4 = s[4], s5 = s[5], s6 = s[6], s7 = s[7];
  const double s8 = s[8], s9 = s[9], s10 = s[10], s11 = s[11], s12 = s[12], s13 = s[13], s14 = s[14];
  const double s15 = s[15], s16 = s[16], s17 = s[17], s18 = s[18], s19 = s[19], s20 = s[20], s21 = s[21];
  const double s22 = s[22], s23 = s[23];
  std::array<double, 6> q{};
  q[0] = -0.00749948062 * s3 * s3 * s3 - 0.134990647 * s3 * (s4 * s4 + s5 * s5) +
         0.0674953237 * s3 * (s6 * s6 + s7 * s7) + 0.404971957 * s6 * (s5 * s5 - s4 * s4) -
         0.809943914 * s4 * s5 * s7;
  const double l1_squared = s1 * s1 + s2 * s2;
  // Uses only the three order-1 components and equals 0.0265968107 * (s0^2 + s1^2 + s2^2)^2.
  q[1] = 0.0265968107 * s0 * s0 * s0 * s0 + 0.0531936213 * s0 * s0 * l1_squared +
         0.0265968107 * l1_squared * l1_squared;
  q[2] = 0.0274935514 * s0 * s0 * s3 + 0.164961308 * s0 * (s1 * s4 + s2 * s5) - 0.0137467757 * s3 * l1_squared +
         0.0412403271 * s6 * (s1 * s1 - s2 * s2) + 0.0824806541 * s1 * s2 * s7;
  q[3] = -0.16836293 * (s1 * s4 * s11 + s1 * s5 * s12 + s2 * s4 * s12 - s2 * s5 * s11) -
         0.0841814652 * (s0 * s6 * s11 + s0 * s7 * s12) -
         0.0420907326 * (s1 * s6 * s13 + s1 * s7 * s14 + s2 * s6 * s14 - s2 * s7 * s13) -
         0.0673451722 * (s0 * s4 * s9 + s0 * s5 * s10) -
         0.016836293 * (s0 * s3 * s8 + s1 * s3 * s9 + s2 * s3 * s10) -
         0.00841814652 * (s2 * s6 * s10 - s1 * s6 * s9 - s1 * s7 * s10 - s2 * s7 * s9) -
         0.0336725861 * (-s1 * s4 * s8 - s2 * s5 * s8);
  q[4] = 0.00857262034 * s3 * s8 * s8 + 0.00964419823 * s3 * (s9 * s9 + s10 * s10) +
         0.0192883965 * s6 * (s9 * s9 - s10 * s10) + 0.025717862 * (s4 * s8 * s9 + s5 * s8 * s10) -
         0.0267894398 * s3 * (s13 * s13 + s14 * s14) +
         0.0321473256 * (s7 * s10 * s13 - s6 * s9 * s13 - s6 * s10 * s14 - s7 * s9 * s14) +
         0.0385767929 * s7 * s9 * s10 - 0.128589302 * (s6 * s8 * s11 + s7 * s8 * s12) +
         0.192883968 * (s4 * s9 * s11 + s4 * s10 * s12 + s5 * s9 * s12 - s5 * s10 * s11) +
         0.321473271 * (s4 * s11 * s13 + s4 * s12 * s14 + s5 * s11 * s14 - s5 * s12 * s13);
  q[5] = 0.00486021908 * s0 * s8 * s15 - 0.00364516419 * (s1 * s9 * s15 + s2 * s10 * s15) +
         0.00607527373 * (s2 * s13 * s19 - s1 * s13 * s18 - s1 * s14 * s19 - s2 * s14 * s18) +
         0.0182258207 * (s1 * s9 * s18 + s1 * s10 * s19 + s2 * s9 * s19 - s2 * s10 * s18) +
         0.0243010949 * (s1 * s8 * s16 + s2 * s8 * s17) +
         0.0364516415 * (s0 * s9 * s16 + s0 * s10 * s17 - s1 * s11 * s16 - s1 * s12 * s17 + s2 * s11 * s17 -
                         s2 * s12 * s16) +
         0.0425269157 * (s1 * s13 * s22 + s1 * s14 * s23 + s2 * s13 * s23 - s2 * s14 * s22) +
         0.0729032829 * (s0 * s11 * s18 + s0 * s12 * s19) + 0.0850538313 * (s0 * s13 * s20 + s0 * s14 * s21) +
         0.255161494 * (s1 * s11 * s20 + s1 * s12 * s21 + s2 * s11 * s21 - s2 * s12 * s20);
  return q;
}

double reference_zbl_pair_energy(int zi, int zj, double r, double r_inner, double r_outer) {
  // Returns zero for a non-positive or NaN distance and at or beyond the outer cutoff.
  if (!(r > 0.0) || r >= r_outer) return 0.0;
  // Universal screening length a = 0.46848 A / (Zi^0.23 + Zj^0.23).
  const double a = 0.46848 / (std::pow(zi, 0.23) + std::pow(zj, 0.23));
  const double x = r / a;
  const double phi = 0.18175 * std::exp(-3.1998 * x) + 0.50986 * std::exp(-0.94229 * x) +
                     0.28022 * std::exp(-0.4029 * x) + 0.02817 * std::exp(-0.20162 * x);
  const double coulomb = 14.399645 * zi * zj / r;  // e^2 / (4 pi eps0) in eV A
  // The switch is 1 inside r_inner and falls smoothly to 0 at r_outer; halfway between the two it
  // is cos(pi / 2) * 0.5 + 0.5 = 0.5.
  const double switching = r < r_inner ? 1.0 : 0.5 * std::cos(kPi * (r - r_inner) / (r_outer - r_inner)) + 0.5;
  return coulomb * phi * switching;
}

// ---------------------------------------------------------------- evaluation

ReferenceResult evaluate_reference(const ReferenceModel& model, const ReferenceStructure& structure) {
  validate(model, structure);
  const int n = static_cast<int>(structure.atom_count());
  // One neighbour list at the largest cutoff serves the radial, angular and ZBL terms, which each
  // filter it again.
  const std::vector<std::vector<ReferenceNeighbor>> neighbors = all_neighbors(structure, model.cutoff_max());
  ReferenceResult result;
  result.descriptor_dim = model.descriptor_dim();
  result.atom_energies.resize(n);
  // descriptors and fp are row-major, one row of descriptor_dim values per atom.
  result.descriptors.reserve(static_cast<std::size_t>(n) * result.descriptor_dim);
  result.fp.reserve(static_cast<std::size_t>(n) * result.descriptor_dim);
  for (int i = 0; i < n; ++i) {
    const AtomTerms terms = evaluate_atom(model, structure, i, neighbors[i]);
    result.atom_energies[i] = terms.energy;
    result.energy += terms.energy;
    result.zbl_energy += terms.zbl_energy;
    result.descriptors.insert(result.descriptors.end(), terms.descriptor.begin(), terms.descriptor.end());
    result.fp.insert(result.fp.end(), terms.fp.begin(), terms.fp.end());
  }
  return result;
}

std::vector<double> finite_difference_forces(const ReferenceModel& model, const ReferenceStructure& structure,
                                             double h) {
  validate(model, structure);
  if (!(h > 0.0) || h > 0.01) throw std::invalid_argument("finite-difference step must be within (0, 0.01]");
  const int n = static_cast<int>(structure.atom_count());
  // Moving atom m by h changes no distance by more than h, so candidates
  // listed with a margin of 2h stay complete, and only the energies of m and
  // of atoms that list m among their candidates change. Those are the only
  // energies evaluated; the others cancel exactly in the difference.
  const std::vector<std::vector<ReferenceNeighbor>> candidates = all_neighbors(structure, model.cutoff_max() + 2.0 * h);
  // affected[m] collects atom m and every atom whose candidate list contains m; only those
  // energies change when m moves.
  std::vector<std::vector<int>> affected(n);
  for (int i = 0; i < n; ++i) {
    affected[i].push_back(i);
    for (const ReferenceNeighbor& c : candidates[i]) {
      if (c.index != i) affected[c.index].push_back(i);
    }
  }
  std::vector<double> forces(3 * static_cast<std::size_t>(n), 0.0);
  ReferenceStructure moved = structure;
  for (int m = 0; m < n; ++m) {
    std::vector<int>& atoms = affected[m];
    // An atom can list m through several images, so duplicates are removed before summing
    // energies.
    std::sort(atoms.begin(), atoms.end());
    atoms.erase(std::unique(atoms.begin(), atoms.end()), atoms.end());
    for (int axis = 0; axis < 3; ++axis) {
      double difference = 0.0;
      for (const double sign : {1.0, -1.0}) {
        // Each displaced position is set from the original, so no offset accumulates between the
        // two signs or between axes.
        moved.positions[3 * m + axis] = structure.positions[3 * m + axis] + sign * h;
        for (int i : atoms) difference += sign * evaluate_atom(model, moved, i, candidates[i]).energy;
      }
      // The coordinate is restored before the next axis, so later displacements start from the
      // unmoved structure.
      moved.positions[3 * m + axis] = structure.positions[3 * m + axis];
      // Central difference: F = -(E(+h) - E(-h)) / (2h).
      forces[3 * m + axis] = -difference / (2.0 * h);
    }
  }
  return forces;
}

std::array<double, 9> finite_difference_virial(const ReferenceModel& model, const ReferenceStructure& structure,
                                               double h) {
  validate(model, structure);
  if (!(h > 0.0) || h > 0.01) throw std::invalid_argument("finite-difference step must be within (0, 0.01]");
  std::array<double, 9> virial{};
  // Each of the nine entries needs two full evaluations, 18 in all, with neighbours rebuilt each
  // time because the strain changes the box.
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      double difference = 0.0;
      for (const double sign : {1.0, -1.0}) {
        // Identity plus sign * h at row a, column b, applied alike to atom positions and lattice
        // vectors.
        Matrix3 deformation{1, 0, 0, 0, 1, 0, 0, 0, 1};
        deformation[3 * a + b] += sign * h;
        ReferenceStructure strained = structure;
        for (std::size_t i = 0; i < structure.atom_count(); ++i) {
          const std::array<double, 3> x = multiply(deformation, position_of(structure, static_cast<int>(i)));
          for (int k = 0; k < 3; ++k) strained.positions[3 * i + k] = x[k];
        }
        // The box columns are lattice vectors, matching how image_displacement applies the box, so
        // each column is strained as a vector.
        for (int column = 0; column < 3; ++column) {
          const std::array<double, 3> v = multiply(
              deformation, {structure.box[column], structure.box[3 + column], structure.box[6 + column]});
          for (int k = 0; k < 3; ++k) strained.box[3 * k + column] = v[k];
        }
        difference += sign * total_energy(model, strained);
      }
      // virial_ab = -(E(+h) - E(-h)) / (2h) for that strain component.
      virial[3 * a + b] = -difference / (2.0 * h);
    }
  }
  return virial;
}

}  // namespace quorvel::testing
