/*
 * Parses the header of a NEP model file into a ModelProtocol and supplies the line and number
 * reading used for the whole file. read_model_protocol drives read_header, which pulls non-blank
 * token lines through ModelLineReader in a fixed order: the type line, a spin block for spin
 * variants, the zbl line for ZBL variants, then the cutoff, n_max, basis_size, l_max and ANN
 * lines. The values are then range-checked, and descriptor dimensions and parameter counts are
 * derived; read_model_file later uses these to size the body. read_model_line counts lines in a
 * per-stream slot so number errors can name their line, and ModelFile opens only regular files
 * through a stream buffer that owns the descriptor.
 */
#include "cuda_backend/model_protocol.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <streambuf>
#include <system_error>

namespace quorvel::cuda_backend {

UnsupportedModelProtocol::UnsupportedModelProtocol(const std::string& message)
    : std::runtime_error(message) {}
UnsupportedModelProtocol::~UnsupportedModelProtocol() = default;

namespace {

// Entry i holds the symbol of atomic number i + 1, which atomic_number_of relies on.
constexpr std::array<const char*, 118> kElementSymbols = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",
    "S",  "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn",
    "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh",
    "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd",
    "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re",
    "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th",
    "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr", "Rf", "Db",
    "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og"};

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// rfind starting at 0 can only match at position 0, so this tests the prefix without searching the
// rest of the text.
bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }
// refuse raises UnsupportedModelProtocol for model kinds this engine declines; fail raises a plain
// std::runtime_error for malformed input.
[[noreturn]] void refuse(const std::string& message) { throw UnsupportedModelProtocol(message); }

// Numbers in a model file are read in the "C" locale ('.' as the decimal
// point, ASCII white space), whatever locale the host process has selected.
// A locale that could not be made is an error, never a null locale handed to
// the conversions.
locale_t c_numeric_locale() {
  // Created once, on the first call, and never freed; a failed creation is checked on every call,
  // so every later call fails as well.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) fail("failed to create the C locale for reading model numbers");
  return locale;
}

bool parse_flag_token(const std::string& token, const std::string& name) {
  const std::int32_t value = parse_integer_token(token);
  if (value != 0 && value != 1) fail(name + " must be 0 or 1");
  return value == 1;
}

struct VariantInfo {
  const char* name;
  std::int32_t version;
  std::int32_t charge_mode;
};

// Only an exact name match counts; the version and charge mode come from here, while ZBL and spin
// are read from the name itself. The order also sets the listing in variants_read.
constexpr std::array<VariantInfo, 12> kVariants = {{
    {"nep4", 4, 0},
    {"nep4_zbl", 4, 0},
    {"nep4_spin", 4, 0},
    {"nep4_spin1", 4, 0},
    {"nep4_charge1", 4, 1},
    {"nep4_charge2", 4, 2},
    {"nep4_charge3", 4, 3},
    {"nep4_zbl_charge1", 4, 1},
    {"nep4_zbl_charge2", 4, 2},
    {"nep4_zbl_charge3", 4, 3},
    {"nep5", 5, 0},
    {"nep5_zbl", 5, 0},
}};

constexpr const char* kNepFirstLine =
    "a NEP model's first line holds the variant, the number of types and one element symbol per type, such as "
    "'nep4 2 Pb Te'";

// "the CUDA engine reads the NEP4/NEP5 variants nep4, ... (NEP3 and older
// are not supported)".
std::string variants_read() {
  std::string text = "the CUDA engine reads the NEP4/NEP5 variants";
  for (std::size_t i = 0; i < kVariants.size(); ++i) text += std::string(i == 0 ? " " : ", ") + kVariants[i].name;
  return text + " (NEP3 and older are not supported)";
}

// Refuses the variant `variant` (the first token of the file), naming what
// was read and the variants that are read.
[[noreturn]] void refuse_variant(const std::string& variant, const char* why) {
  refuse("the model file's first line begins with " + quoted_model_text(variant) + ", " + why + "; " +
         variants_read());
}

// `line` without the white space around it.
std::string trimmed(const std::string& line) {
  std::size_t begin = 0, end = line.size();
  while (begin < end && is_space(line[begin])) ++begin;
  while (end > begin && is_space(line[end - 1])) --end;
  return line.substr(begin, end - begin);
}

// The refusal of a text without a NEP model; `file` is the quoted path, or
// empty when the text was not read from a named file.
std::string no_nep_model_message(const std::string& first_line, const std::string& file) {
  if (first_line.empty()) {
    return "the model file " + (file.empty() ? std::string() : file + " ") +
           "is empty or blank, which is no NEP model; " + variants_read() + "; " + kNepFirstLine;
  }
  // As read_type_line builds it, a non-empty first_line comes from a line that held a token, so
  // tokens.front() exists.
  std::vector<std::string> tokens;
  split_tokens(first_line, tokens);
  return "the model file's first line begins with " + quoted_model_text(tokens.front()) +
         ", which is not a NEP variant this engine reads; " + variants_read() + "; " + kNepFirstLine + "; " +
         (file.empty() ? std::string("this file's first line is ") : "the first line of " + file + " is ") +
         quoted_model_text(first_line);
}

void read_type_line(const std::vector<std::string>& tokens, const std::string& line, ModelProtocol& p) {
  // No non-blank line at all: the text holds no model.
  if (tokens.empty()) throw NoNepModel("", "");
  const std::string& variant = tokens[0];
  // Dipole and polarizability names are checked before the variant table, so they get their own
  // message instead of the generic refusal.
  if (contains(variant, "_dipole") || contains(variant, "_polarizability")) {
    refuse("the CUDA engine does not evaluate dipole or polarizability models");
  }
  if (contains(variant, "_temperature")) refuse_variant(variant, "a temperature-dependent model");
  const auto known = std::find_if(kVariants.begin(), kVariants.end(),
                                  [&](const VariantInfo& v) { return variant == v.name; });
  // An unknown first word is reported as no NEP model; the path is added later by
  // NoNepModel::in_file.
  if (known == kVariants.end()) throw NoNepModel(trimmed(line), "");
  if (tokens.size() < 3) {
    fail("malformed model header: the first line " + quoted_model_text(trimmed(line)) + " has " +
         std::to_string(tokens.size()) + (tokens.size() == 1 ? " word; " : " words; ") + kNepFirstLine);
  }
  p.version = known->version;
  p.charge_mode = known->charge_mode;
  // The flags come from substrings of the known name: nep4_zbl_charge1 sets has_zbl and charge
  // mode 1. For spin variants, spin_mode 1 is set here and then replaced by the file's own
  // spin_mode line.
  p.has_zbl = contains(variant, "_zbl");
  p.spin_mode = contains(variant, "_spin") ? 1 : 0;

  p.num_types = parse_integer_token(tokens[1]);
  // Exactly the variant, the count and one symbol per type: 'nep4 2 Pb Te' has 4 tokens.
  if (p.num_types < 1 || p.num_types > 118 ||
      tokens.size() != static_cast<std::size_t>(p.num_types) + 2) {
    fail("invalid type count in model header");
  }
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    // Symbols must match the table exactly, case included.
    const int z = atomic_number_of(tokens[i]);
    if (z == 0) fail("unknown element symbol for ZBL atomic number");
    p.element_symbols.push_back(tokens[i]);
    p.atomic_numbers.push_back(z);
  }
}

// Per-type flags of a spin_type / spin_env_type line: 1 for every named type.
std::vector<std::int32_t> read_spin_type_flags(const std::vector<std::string>& tokens,
                                               const ModelProtocol& p, const char* error) {
  // Each symbol after the key must name a model type; a repeated symbol sets the same flag again,
  // and unnamed types stay 0.
  std::vector<std::int32_t> flags(static_cast<std::size_t>(p.num_types), 0);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const auto& symbols = p.element_symbols;
    const auto match = std::find(symbols.begin(), symbols.end(), tokens[i]);
    if (match == symbols.end()) fail(error);
    flags[static_cast<std::size_t>(match - symbols.begin())] = 1;
  }
  return flags;
}

void apply_spin_line(const std::vector<std::string>& tokens, ModelProtocol& p) {
  const std::string& key = tokens[0];
  // Called only by keys that need a value; the returned reference is into `tokens`, which outlives
  // the call.
  const auto value = [&]() -> const std::string& {
    if (tokens.size() < 2) fail(key + " requires a value");
    return tokens[1];
  };
  // spin_type and spin_dof_type are the same setting; a later line replaces an earlier one.
  if (key == "spin_type" || key == "spin_dof_type") {
    p.spin_dof_types = read_spin_type_flags(tokens, p, "unknown spin_dof_type in nep.txt");
  } else if (key == "spin_env_type") {
    p.spin_env_types = read_spin_type_flags(tokens, p, "unknown spin_env_type in nep.txt");
  } else if (key == "spin_l_max") {
    p.spin_l_max = parse_integer_token(value());
  } else if (key == "spin_compress") {
    p.spin_compress = parse_integer_token(value());
  } else if (key == "spin_basis_size") {
    p.spin_basis_size = parse_integer_token(value());
  } else if (key == "spin_chiral") {
    p.spin_chiral = parse_integer_token(value());
    if (p.spin_chiral != 0 && p.spin_chiral != 1) fail("spin_chiral must be 0 or 1");
  } else if (key == "spin_cutoff") {
    p.spin_cutoff = parse_real_token(value());
  } else if (key == "spin_scaler") {
    if (parse_integer_token(value()) != 1) fail("only spin_scaler 1 is supported by CUDA");
  } else if (key == "spin_baseline") {
    // The key plus one baseline per type, e.g. 3 tokens for 2 types.
    if (tokens.size() != static_cast<std::size_t>(p.num_types) + 1) {
      fail("spin_baseline must have one value per type");
    }
    std::vector<double> baseline;
    for (std::size_t i = 1; i < tokens.size(); ++i) baseline.push_back(parse_real_token(tokens[i]));
    p.spin_baseline = std::move(baseline);
  } else if (key == "spin_n_max") {
    if (tokens.size() < 3) fail("spin_n_max requires radial and angular values");
  } else {
    fail("unknown spin header line");
  }
}

// The first non-blank line after the type line must be spin_mode. A third token gives the exact
// number of spin lines that follow. Without it, lines are read while their key starts with
// "spin_", and the first other line is handed back through hold_back for the zbl or cutoff reader.
void read_spin_block(ModelLineReader& lines, ModelProtocol& p) {
  const std::vector<std::string> mode = lines.next();
  if (mode.empty() || mode[0] != "spin_mode") fail("spin model must contain spin_mode line");
  if (mode.size() < 2) fail("spin_mode requires a value");
  p.spin_mode = parse_integer_token(mode[1]);
  if (p.spin_mode != 1) fail("only spin_mode 1 is supported");

  if (mode.size() >= 3) {
    const std::int32_t count = parse_integer_token(mode[2]);
    if (count < 0) fail("spin header line count must be non-negative");
    for (std::int32_t i = 0; i < count; ++i) {
      const std::vector<std::string>& tokens = lines.next();
      // The count promised more lines than the file has.
      if (tokens.empty()) fail("spin header line count exceeds the lines in the file");
      apply_spin_line(tokens, p);
    }
    return;
  }
  for (;;) {
    const std::vector<std::string>& tokens = lines.next();
    if (tokens.empty() || !starts_with(tokens[0], "spin_")) {
      lines.hold_back();
      return;
    }
    apply_spin_line(tokens, p);
  }
}

// Every cutoff of a model lies in (0, 100] Angstrom.
bool within_cutoff_range(double cutoff) { return cutoff > 0.0 && cutoff <= 100.0; }

void read_zbl_line(const std::vector<std::string>& tokens, ModelProtocol& p) {
  // A four-token zbl line carries per-type cutoffs and is refused as unsupported; any other shape
  // than three tokens fails as malformed.
  if (!tokens.empty() && tokens[0] == "zbl" && tokens.size() == 4) {
    refuse("CUDA backend does not support typewise ZBL cutoffs");
  }
  if (tokens.size() != 3 || tokens[0] != "zbl") fail("expected zbl line");
  const double inner = parse_real_token(tokens[1]);
  const double outer = parse_real_token(tokens[2]);
  p.zbl_inner_cutoff = inner;
  p.zbl_outer_cutoff = outer;
  // Three cases. A non-zero inner cutoff needs 0 < inner < outer. An inner of 0 with a non-zero
  // outer needs outer > 0. Both 0 marks flexible ZBL, whose per-pair values follow the body, e.g.
  // "zbl 0 0".
  if (inner != 0.0) {
    if (inner < 0.0 || !(outer > inner)) fail("invalid ZBL cutoff range");
  } else if (outer != 0.0) {
    if (!(outer > 0.0)) fail("invalid ZBL cutoff range");
  } else {
    p.flexible_zbl = true;
  }
  if (!within_cutoff_range(outer) && !p.flexible_zbl) fail("ZBL outer cutoff must be within (0, 100]");
}

std::int32_t neighbor_capacity(std::int32_t max_neighbors) {
  // 25% above the header's maximum, rounded up: 100 gives 125 and 7 gives 9 (from 8.75).
  const double capacity = std::ceil(1.25 * static_cast<double>(max_neighbors));
  if (capacity > static_cast<double>(kInt32Max)) fail("maximum neighbor count is too large");
  return static_cast<std::int32_t>(capacity);
}

void read_cutoff_line(const std::vector<std::string>& tokens, ModelProtocol& p) {
  if (tokens.empty() || tokens[0] != "cutoff") fail("expected cutoff line");
  // The keyword, two cutoffs per type and the two neighbour counts: 7 tokens for 2 types. With one
  // type that form would have 5 tokens, the same as the global form, so it is only refused when
  // there is more than one type.
  const std::size_t per_type_tokens = 2 * static_cast<std::size_t>(p.num_types) + 3;
  if (p.num_types > 1 && tokens.size() == per_type_tokens) {
    refuse("CUDA backend does not support type-dependent radial/angular cutoffs");
  }
  if (tokens.size() != 5) fail("invalid cutoff line");
  p.cutoff_radial = parse_real_token(tokens[1]);
  p.cutoff_angular = parse_real_token(tokens[2]);
  p.max_neighbors_radial = parse_integer_token(tokens[3]);
  p.max_neighbors_angular = parse_integer_token(tokens[4]);
  if (!within_cutoff_range(p.cutoff_radial) || !within_cutoff_range(p.cutoff_angular)) {
    fail("cutoffs must be within (0, 100]");
  }
  if (p.max_neighbors_radial < 1 || p.max_neighbors_angular < 1) {
    fail("maximum neighbor counts must be positive");
  }
  p.radial_neighbor_capacity = neighbor_capacity(p.max_neighbors_radial);
  p.angular_neighbor_capacity = neighbor_capacity(p.max_neighbors_angular);
  // The zbl line is read before this one, so zbl_outer_cutoff is already set; flexible ZBL leaves
  // it 0, which adds nothing.
  p.cutoff_max = std::max({p.has_zbl ? p.zbl_outer_cutoff : 0.0, p.cutoff_angular, p.cutoff_radial});
}

// Reads a "<keyword> <radial> <angular>" line.
void read_pair_line(const std::vector<std::string>& tokens, const char* keyword,
                    std::int32_t& radial, std::int32_t& angular) {
  if (tokens.size() != 3 || tokens[0] != keyword) fail(std::string("expected ") + keyword + " line");
  radial = parse_integer_token(tokens[1]);
  angular = parse_integer_token(tokens[2]);
}

void read_l_max_line(const std::vector<std::string>& tokens, ModelProtocol& p) {
  // l_max_3body, then an optional q222, then up to five flags in the fixed order of kFlagNames;
  // flags not given keep the values the protocol starts with.
  if (tokens.size() < 2 || tokens.size() > 8 || tokens[0] != "l_max") fail("expected l_max line");
  BodyChannelConfig& channels = p.body_channels;
  channels.l_max_3body = parse_integer_token(tokens[1]);
  if (tokens.size() > 2) {
    const std::int32_t q222 = parse_integer_token(tokens[2]);
    // The value 2 is accepted and counts as on.
    if (q222 < 0 || q222 > 2) fail("has_q_222 must be 0, 1, or legacy value 2");
    channels.q222 = q222 != 0;
  }
  static const std::array<const char*, 5> kFlagNames = {"has_q_1111", "has_q_112", "has_q_123",
                                                        "has_q_233", "has_q_134"};
  const std::array<bool*, 5> flags = {&channels.q1111, &channels.q112, &channels.q123,
                                      &channels.q233, &channels.q134};
  // At most 8 tokens keeps i - 3 within the five flags.
  for (std::size_t i = 3; i < tokens.size(); ++i) {
    *flags[i - 3] = parse_flag_token(tokens[i], kFlagNames[i - 3]);
  }
}

void read_ann_line(const std::vector<std::string>& tokens, ModelProtocol& p) {
  if (tokens.size() != 3 || tokens[0] != "ANN") fail("expected ANN line");
  p.hidden_neurons = parse_integer_token(tokens[1]);
  if (p.hidden_neurons < 1 || p.hidden_neurons > 120) fail("first ANN hidden layer must be within 1..120");
  if (parse_integer_token(tokens[2]) != 0) {
    refuse("CUDA backend does not support two-hidden-layer ANN models");
  }
}

void check_ranges(const ModelProtocol& p) {
  // Each range runs from 0 up to and including `high`.
  const auto check = [](std::int32_t value, std::int32_t high, const char* message) {
    if (value < 0 || value > high) fail(message);
  };
  check(p.n_max_radial, 12, "n_max_radial must be within 0..12");
  check(p.n_max_angular, 8, "n_max_angular must be within 0..8");
  check(p.basis_size_radial, 16, "basis_size_radial must be within 0..16");
  check(p.basis_size_angular, 12, "basis_size_angular must be within 0..12");
  check(p.body_channels.l_max_3body, 8, "l_max_3body must be within 0..8");
}

void check_channels(const ModelProtocol& p) {
  const BodyChannelConfig& c = p.body_channels;
  if ((c.q222 || c.q112) && c.l_max_3body < 2) fail("q222/q112 require l_max_3body >= 2");
  if (c.q1111 && c.l_max_3body == 0) fail("q1111 requires l_max_3body >= 1");
  if ((c.q123 || c.q233) && c.l_max_3body < 3) fail("q123/q233 require l_max_3body >= 3");
  if (c.q134 && c.l_max_3body < 4) fail("q134 requires l_max_3body >= 4");
  // The structural angular descriptor count is (n_max_angular + 1) per channel; e.g. n_max_angular
  // 8 with 10 channels gives 90, the largest allowed.
  if ((p.n_max_angular + 1) * c.channel_count() > 90) {
    fail("number of structural angular descriptors must not exceed 90");
  }
}

// Header sizes are formed in 64 bits; a result that does not fit the field
// that stores it, or that the kernels' 32-bit offsets cannot address, is
// refused instead of wrapping around.
std::int32_t to_int32_field(std::int64_t value, const char* message) {
  if (value < 0 || value > kInt32Max) fail(message);
  return static_cast<std::int32_t>(value);
}

constexpr const char* kParameterCountTooLarge = "model parameter count is too large";

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  // The GCC/Clang builtin reports whether the exact product wraps 64 bits.
  if (__builtin_mul_overflow(a, b, &r)) fail(kParameterCountTooLarge);
  return r;
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) fail(kParameterCountTooLarge);
  return r;
}

void apply_spin_settings(ModelProtocol& p) {
  if (p.spin_compress < 1 || p.spin_l_max < 0 || p.spin_l_max > 4) fail("invalid spin settings");
  // Compared in 64 bits so that a spin_basis_size of INT32_MAX cannot wrap the + 1.
  if (static_cast<std::int64_t>(p.spin_compress) > static_cast<std::int64_t>(p.spin_basis_size) + 1) {
    fail("spin_basis_size must cover spin_compress");
  }
  // A spin_cutoff that is not positive falls back to the radial cutoff.
  if (!(p.spin_cutoff > 0.0)) p.spin_cutoff = p.cutoff_radial;
  if (!within_cutoff_range(p.spin_cutoff)) fail("spin_cutoff must be within (0, 100]");
  // Every reader of cutoff_radial after this sees max(spin_cutoff, radial cutoff), and cutoff_max
  // is raised the same way.
  p.cutoff_radial = std::max(p.spin_cutoff, p.cutoff_radial);
  p.cutoff_max = std::max(p.spin_cutoff, p.cutoff_max);

  const auto types = static_cast<std::size_t>(p.num_types);
  // Defaults: every type carries spin, the environment types copy the spin types, and each
  // baseline is 0.
  if (p.spin_dof_types.empty()) p.spin_dof_types.assign(types, 1);
  if (p.spin_env_types.empty()) p.spin_env_types = p.spin_dof_types;
  if (p.spin_baseline.empty()) p.spin_baseline.assign(types, 0.0);

  static constexpr std::array<std::int64_t, 5> kRowsPerChannel = {7, 11, 12, 13, 14};
  const std::int64_t c = p.spin_compress;
  // spin_l_max is within 0..4 from the check above, so the table index is in range. Example:
  // compress 3 and l_max 2 give 3 * 12 + 2 = 38, and chiral adds 6 + 2 for 46.
  std::int64_t dim = c * kRowsPerChannel[static_cast<std::size_t>(p.spin_l_max)] + 2;
  if (p.spin_chiral == 1) dim += 2 * c + std::min<std::int64_t>(c, 2);
  p.spin_descriptor_dim = to_int32_field(dim, "spin descriptor dimension is too large");
}

void compute_sizes(ModelProtocol& p) {
  const std::int64_t structural = p.structural_descriptor_dim;
  p.descriptor_dim = to_int32_field(structural + p.spin_descriptor_dim, "descriptor dimension is too large");

  const std::uint64_t t = static_cast<std::uint64_t>(p.num_types);
  const std::uint64_t h = static_cast<std::uint64_t>(p.hidden_neurons);
  const std::uint64_t d = static_cast<std::uint64_t>(p.descriptor_dim);
  // Per type: w0 (d x H), b0 (H) and w1 (H), i.e. (d + 2) * H; version 5 adds one bias per type,
  // and one global output bias follows. Example: 2 types, d 30, H 30, version 4 gives 2 * 960 + 1
  // = 1921. A charge model adds t * H charge weights and sqrt_epsilon_inf.
  const std::uint64_t per_type = checked_mul(d + 2, h);
  std::uint64_t ann = p.version == 5 ? checked_add(checked_mul(t, per_type + 1), 1)
                                     : checked_add(checked_mul(t, per_type), 1);
  if (p.charge_mode > 0) ann = checked_add(ann, checked_add(checked_mul(t, h), 1));
  p.ann_parameter_count = ann;

  const std::uint64_t pairs = t * t;
  const std::uint64_t radial = std::uint64_t(p.basis_size_radial + 1) * std::uint64_t(p.n_max_radial + 1);
  const std::uint64_t angular = std::uint64_t(p.basis_size_angular + 1) * std::uint64_t(p.n_max_angular + 1);
  // The factors are bounded by check_ranges and the type count, at most 118² × (17 × 13 + 13 × 9)
  // = 4,706,312.
  p.structural_coefficient_count = pairs * (radial + angular);
  p.spin_coefficient_count =
      p.spin_mode != 0
          ? checked_mul(checked_mul(pairs, std::uint64_t(p.spin_basis_size) + 1), std::uint64_t(p.spin_compress))
          : 0;
  p.descriptor_parameter_count = checked_add(p.structural_coefficient_count, p.spin_coefficient_count);
  p.total_parameter_count = checked_add(p.ann_parameter_count, p.descriptor_parameter_count);
  p.q_scaler_count = d;
  // Every body value must be addressable with a 32-bit offset.
  if (checked_add(p.total_parameter_count, p.q_scaler_count) > static_cast<std::uint64_t>(kInt32Max)) {
    fail(kParameterCountTooLarge);
  }
}

}  // namespace

// A linear search with exact matching; 0 means unknown, which read_type_line refuses.
int atomic_number_of(const std::string& symbol) {
  for (std::size_t i = 0; i < kElementSymbols.size(); ++i) {
    if (symbol == kElementSymbols[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// first_line is kept so in_file can rebuild the message with a path.
NoNepModel::NoNepModel(const std::string& first_line, const std::string& quoted_file)
    : UnsupportedModelProtocol(no_nep_model_message(first_line, quoted_file)), first_line_(first_line) {}
NoNepModel::~NoNepModel() = default;

NoNepModel NoNepModel::in_file(const std::string& path) const {
  // path.size() is passed as the shown length, so the whole path appears in the message.
  return NoNepModel(first_line_, quoted_model_text(path, path.size()));
}

InvalidNumberToken::InvalidNumberToken(const std::string& token, const char* rule)
    : std::runtime_error("invalid number " + quoted_model_text(token) + rule) {}
InvalidNumberToken::~InvalidNumberToken() = default;

// Printable ASCII other than backslash and quote is kept; every other byte becomes \xHH in
// lower-case hex (a tab shows as \x09). At most `shown` bytes are shown, and "..." marks a longer
// text.
std::string quoted_model_text(const std::string& text, std::size_t shown) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
      out.push_back(static_cast<char>(c));
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  if (text.size() > shown) out += "...";
  out += "'";
  return out;
}

std::int32_t parse_integer_token(const std::string& token) {
  constexpr const char* kRule = " (expected an integer within 32 bits)";
  const char* begin = token.c_str();
  char* end = nullptr;
  // Reset so that an ERANGE seen below belongs to this conversion.
  errno = 0;
  const long value = strtol_l(begin, &end, 10, c_numeric_locale());
  // The whole token must be consumed, so "12x" or a trailing space is refused while "-7" is
  // accepted; the INT_MIN/INT_MAX test covers platforms where long is wider than 32 bits.
  if (end == begin || end != begin + token.size() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    throw InvalidNumberToken(token, kRule);
  }
  return static_cast<std::int32_t>(value);
}

double parse_real_token(const std::string& token) {
  const char* begin = token.c_str();
  char* end = nullptr;
  errno = 0;
  // strtod_l also accepts hexadecimal forms ("0x1p3" reads as 8) and "inf"/"nan"; the latter two
  // are refused by the finiteness test.
  const double value = strtod_l(begin, &end, c_numeric_locale());
  // An underflow (a subnormal result, or zero) is the nearest double and is
  // kept; an overflow gives an infinity, which is refused with the rest.
  if (end == begin || end != begin + token.size() || !std::isfinite(value)) throw InvalidNumberToken(token, "");
  return value;
}

namespace {

// xalloc reserves one long slot on every stream; iword starts at 0, so each stream counts its
// lines from zero.
const int kLineCounterSlot = std::ios_base::xalloc();

}  // namespace

// The number of lines begun so far on `in`, i.e. the line last read.
long model_line_number(std::istream& in) { return in.iword(kLineCounterSlot); }

// An empty or all-blank line yields no tokens.
void split_tokens(const std::string& line, std::vector<std::string>& tokens) {
  tokens.clear();
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    while (i < n && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < n && !is_space(line[i])) ++i;
    if (i > start) tokens.emplace_back(line, start, i - start);
  }
}

// After hold_back the same tokens are returned once more. Otherwise lines are read until one has a
// token, and an empty vector means the end of the stream. The reference stays valid only until the
// next call.
const std::vector<std::string>& ModelLineReader::next() {
  if (held_) {
    held_ = false;
    return tokens_;
  }
  tokens_.clear();
  while (read_model_line(in_, line_)) {
    split_tokens(line_, tokens_);
    if (!tokens_.empty()) break;
  }
  return tokens_;
}

namespace {

ModelProtocol read_header(std::istream& in) {
  ModelLineReader lines(in);
  ModelProtocol p;
  read_type_line(lines.next(), lines.line(), p);
  // The spin block sits between the type line and the zbl line, so it must be read first.
  if (p.spin_mode != 0) read_spin_block(lines, p);
  if (p.has_zbl) read_zbl_line(lines.next(), p);
  read_cutoff_line(lines.next(), p);
  read_pair_line(lines.next(), "n_max", p.n_max_radial, p.n_max_angular);
  read_pair_line(lines.next(), "basis_size", p.basis_size_radial, p.basis_size_angular);
  read_l_max_line(lines.next(), p);
  read_ann_line(lines.next(), p);
  check_ranges(p);
  check_channels(p);
  // One radial term per radial function, plus (n_max_angular + 1) angular terms per channel.
  p.structural_descriptor_dim = (p.n_max_radial + 1) + (p.n_max_angular + 1) * p.body_channels.channel_count();
  // Must run before compute_sizes, whose descriptor_dim includes spin_descriptor_dim.
  if (p.spin_mode != 0) apply_spin_settings(p);
  compute_sizes(p);
  return p;
}

}  // namespace

// Tokens are parsed right after their line is read, so the stream's line count names the line that
// held the bad number.
ModelProtocol read_model_protocol(std::istream& in) {
  try {
    return read_header(in);
  } catch (const InvalidNumberToken& error) {
    fail("model file line " + std::to_string(model_line_number(in)) + ": " + error.what());
  }
}

namespace {

// A read-only stream buffer over a file descriptor it owns.
class DescriptorBuffer : public std::streambuf {
 public:
  // Owns fd and closes it in the destructor; copying is deleted so the descriptor is closed
  // exactly once.
  explicit DescriptorBuffer(int fd) : fd_(fd) {}
  ~DescriptorBuffer() override { ::close(fd_); }
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

 protected:
  // Refills from the descriptor in 64 KiB chunks and retries reads interrupted by a signal; a read
  // error and end of file both end the stream as EOF.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return traits_type::eof();
      setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  int fd_;
  std::array<char, 65536> buffer_{};
};

[[noreturn]] void fail_to_open(const std::string& path, const std::string& reason) {
  fail("failed to open model file " + quoted_model_text(path, path.size()) + ": " + reason);
}

// Opens `path` read-only without blocking (a FIFO without a writer would
// otherwise block the open) and keeps it only when the opened descriptor is
// a regular file.
int open_regular_file(const std::string& path) {
  // A path with a NUL inside names a different file than the caller wrote.
  if (path.find('\0') != std::string::npos) fail_to_open(path, "the path contains a NUL character");
  int fd = -1;
  do {
    // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY keeps a terminal device
    // from becoming the controlling terminal.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_to_open(path, std::generic_category().message(errno));
  struct stat status {};
  // fstat checks the file that was actually opened, not the path again.
  if (::fstat(fd, &status) != 0) {
    // errno is saved before close can overwrite it.
    const int error = errno;
    ::close(fd);
    fail_to_open(path, std::generic_category().message(error));
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    // A directory is reported with the system's is-a-directory text.
    fail_to_open(path, S_ISDIR(status.st_mode) ? std::generic_category().message(EISDIR) : "not a regular file");
  }
  return fd;
}

}  // namespace

struct ModelFile::Reader {
  // buffer is declared before stream, so it is constructed first and destroyed after the stream
  // that reads from it.
  explicit Reader(int fd) : buffer(fd), stream(&buffer) {}
  DescriptorBuffer buffer;
  std::istream stream;
};

// The file is opened before the Reader is allocated, so a failed open allocates nothing.
ModelFile::ModelFile(const std::string& path) : reader_(std::make_unique<Reader>(open_regular_file(path))) {}
ModelFile::~ModelFile() = default;

std::istream& ModelFile::stream() { return reader_->stream; }

namespace {

// Editors may start a UTF-8 file with the byte-order mark EF BB BF; it is
// not part of the first line's text.
void drop_byte_order_mark(std::istream& in, std::string& line) {
  // Only the first line of the stream (counter 1) can carry the mark.
  if (in.iword(kLineCounterSlot) == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
}

}  // namespace

// Reads bytes straight from the stream buffer up to '\n', which is dropped. A '\r' is kept and
// treated as white space by the tokenisers. The counter goes up when a line's first byte arrives,
// so a last line without '\n' still counts and an end with no bytes does not.
bool read_model_line(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  // A stream already at end or failed returns false and keeps failbit set.
  if (!in.good() || buffer == nullptr) {
    in.setstate(std::ios::failbit);
    return false;
  }
  using traits = std::char_traits<char>;
  bool extracted = false;
  for (;;) {
    const traits::int_type c = buffer->sbumpc();
    if (traits::eq_int_type(c, traits::eof())) {
      // A last line without '\n' sets only eofbit and is returned; the next call then stops at the
      // good() test above.
      in.setstate(extracted ? std::ios::eofbit : std::ios::eofbit | std::ios::failbit);
      if (extracted) drop_byte_order_mark(in, line);
      return extracted;
    }
    if (!extracted) {
      extracted = true;
      ++in.iword(kLineCounterSlot);
    }
    if (traits::to_char_type(c) == '\n') break;
    // The limit counts characters before the newline and bounds the memory one line can take.
    if (line.size() == kMaxModelLineLength) {
      fail("model file line exceeds " + std::to_string(kMaxModelLineLength) + " characters");
    }
    line.push_back(traits::to_char_type(c));
  }
  drop_byte_order_mark(in, line);
  return true;
}

// The same path handling as parse_model_file, for the header alone.
ModelProtocol parse_model_protocol(const std::string& path) {
  ModelFile file(path);
  try {
    return read_model_protocol(file.stream());
  } catch (const NoNepModel& error) {
    throw error.in_file(path);
  }
}

}  // namespace quorvel::cuda_backend
