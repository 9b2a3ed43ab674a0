#pragma once

// Header of a NEP model file (nep.txt): the keyword lines that fix a model's
// variant, element types, cutoffs and network and descriptor sizes, read and
// validated into a ModelProtocol that every later stage reads. Host code only.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/export.h"

namespace quorvel::cuda_backend {

// Angular body channels of the descriptor: the three-body orders 1 to
// l_max_3body and up to six optional four- and five-body channels.
struct QUORVEL_EXPORT BodyChannelConfig {
  std::int32_t l_max_3body = 0;
  bool q222 = false;
  bool q1111 = false;
  bool q112 = false;
  bool q123 = false;
  bool q233 = false;
  bool q134 = false;

  // Number of angular descriptor channels; 0 means no angular descriptors.
  constexpr int channel_count() const {
    return l_max_3body + int(q222) + int(q1111) + int(q112) + int(q123) + int(q233) + int(q134);
  }
  // Angular expansion components per radial channel: (l_max_3body + 1)^2 - 1.
  constexpr int abc_count() const { return (l_max_3body + 1) * (l_max_3body + 1) - 1; }
};

// Immutable description of a model, as read from its header.
struct QUORVEL_EXPORT ModelProtocol {
  std::int32_t version = 0;
  std::int32_t charge_mode = 0;
  std::int32_t spin_mode = 0;
  std::int32_t num_types = 0;
  std::int32_t n_max_radial = 0;
  std::int32_t n_max_angular = 0;
  std::int32_t basis_size_radial = 0;
  std::int32_t basis_size_angular = 0;
  std::int32_t descriptor_dim = 0;
  std::int32_t structural_descriptor_dim = 0;
  std::int32_t spin_descriptor_dim = 0;
  std::int32_t spin_compress = 0;
  std::int32_t spin_basis_size = 0;
  std::int32_t spin_l_max = 0;
  std::int32_t spin_chiral = 0;
  std::int32_t hidden_neurons = 0;
  std::int32_t max_neighbors_radial = 0;
  std::int32_t max_neighbors_angular = 0;
  std::int32_t radial_neighbor_capacity = 0;
  std::int32_t angular_neighbor_capacity = 0;
  bool has_zbl = false;
  bool flexible_zbl = false;
  double zbl_inner_cutoff = 0.0;
  double zbl_outer_cutoff = 0.0;
  double cutoff_radial = 0.0;
  double cutoff_angular = 0.0;
  double cutoff_max = 0.0;
  double spin_cutoff = 0.0;
  std::uint64_t ann_parameter_count = 0;
  std::uint64_t descriptor_parameter_count = 0;
  std::uint64_t structural_coefficient_count = 0;
  std::uint64_t spin_coefficient_count = 0;
  std::uint64_t total_parameter_count = 0;
  std::uint64_t q_scaler_count = 0;
  std::vector<std::string> element_symbols;
  std::vector<std::int32_t> atomic_numbers;
  std::vector<double> spin_baseline;
  std::vector<std::int32_t> spin_dof_types;
  std::vector<std::int32_t> spin_env_types;
  BodyChannelConfig body_channels;
};

// Raised for model variants and header forms that no stage of this system
// runs; the engine reports it as "unsupported" rather than as a failure.
class QUORVEL_EXPORT UnsupportedModelProtocol : public std::runtime_error {
 public:
  explicit UnsupportedModelProtocol(const std::string& message);
  ~UnsupportedModelProtocol() override;
};

// Raised for a text that holds no NEP model at all: an empty or blank file,
// or a first line whose first word is no variant this engine reads (a README,
// an extended XYZ file, NEP3). The message quotes the first line, lists the
// variants that are read and shows what a NEP model's first line holds;
// in_file() gives the same refusal naming the file it was read from.
class QUORVEL_EXPORT NoNepModel : public UnsupportedModelProtocol {
 public:
  // `first_line` is the first line that is not blank, empty for a file
  // without one; `quoted_file` the file's path as the message shows it, or
  // empty for a text read from elsewhere.
  NoNepModel(const std::string& first_line, const std::string& quoted_file);
  ~NoNepModel() override;
  NoNepModel in_file(const std::string& path) const;

 private:
  std::string first_line_;
};

// Reads and checks the header from `in`, leaving the stream at the line after
// the ANN line.
QUORVEL_EXPORT ModelProtocol read_model_protocol(std::istream& in);

// Opens the model file at `path` and reads its header only. A file that holds
// no NEP model raises NoNepModel naming `path`.
QUORVEL_EXPORT ModelProtocol parse_model_protocol(const std::string& path);

// A model file open for reading. Only a regular file is read: a path that
// is missing or unreadable, or that names a directory, a FIFO, a device or a
// socket raises "failed to open model file '<path>': <reason>" (the
// system's text for the error, or "not a regular file"). The file is opened without
// blocking and its type is taken from the opened descriptor, so a path that
// changes between the check and the read cannot slip past it.
class ModelFile {
 public:
  explicit ModelFile(const std::string& path);
  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  std::istream& stream();

 private:
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

// Longest line a model file may have, in characters without the line end.
// Real models' lines are a few dozen characters; the longest legal header
// line (118 element symbols, or a spin baseline of 118 values) is a few
// thousand.
inline constexpr std::size_t kMaxModelLineLength = 65536;

// Reads one line of a model file into `line` (without its '\n'): false at
// the end of the stream when nothing was read. A line longer than
// kMaxModelLineLength raises "model file line exceeds 65536 characters"
// after reading at most that many characters of it. Counts the lines (see
// model_line_number) and drops a UTF-8 byte-order mark that starts line 1.
bool read_model_line(std::istream& in, std::string& line);

// Atomic number (1 to 118) of an element symbol, or 0 for an unknown symbol.
// Symbols are matched exactly (case-sensitive).
int atomic_number_of(const std::string& symbol);

// Raised by the token conversions for a token that is not a number of the
// kind expected: "invalid number '<token>'" (an integer's rule follows). The
// readers of the header and the body catch it and name the line:
// "model file line N: invalid number '<token>'".
class InvalidNumberToken : public std::runtime_error {
 public:
  InvalidNumberToken(const std::string& token, const char* rule);
  ~InvalidNumberToken() override;
};

// Token conversions shared by the header and body readers. Each converts one
// whole token and raises InvalidNumberToken for anything else.
//   integer: base 10, optional sign, within 32 bits.
//   real:    decimal or hexadecimal notation; every finite double, subnormal
//            values included (a value below the smallest subnormal becomes
//            zero); infinities, NaN and values beyond the double range are
//            refused.
std::int32_t parse_integer_token(const std::string& token);
double parse_real_token(const std::string& token);

// `text` between single quotes for a message: at most `shown` bytes of it,
// "..." when cut, bytes outside printable ASCII (and quote, backslash) as
// \xNN.
std::string quoted_model_text(const std::string& text, std::size_t shown = 40);

// Lines read so far from `in` by read_model_line: the number of the line
// read last, counting blank lines, from 1.
long model_line_number(std::istream& in);

// Splits a line into tokens at white space (space, \t, \r, \n, \v, \f).
void split_tokens(const std::string& line, std::vector<std::string>& tokens);

// Line source of the header: yields the token lists of the non-blank lines of
// a stream, one at a time, and can hold one line back for the next call.
class ModelLineReader {
 public:
  explicit ModelLineReader(std::istream& in) : in_(in) {}
  // The next non-blank line's tokens; an empty list at the end of the stream.
  const std::vector<std::string>& next();
  // Makes the next call of next() return the line it returned last.
  void hold_back() { held_ = true; }
  // The text of the line next() returned last.
  const std::string& line() const { return line_; }

 private:
  std::istream& in_;
  std::string line_;
  std::vector<std::string> tokens_;
  bool held_ = false;
};

}  // namespace quorvel::cuda_backend
