/*
 * Parses extended XYZ text into frames. read_extxyz takes one count line at a time and passes the
 * same stream to read_frame, which reads the comment line and exactly that many atom lines. The
 * comment line becomes a map with lower-cased keys. Its Properties value decides which whitespace
 * tokens of each atom line go to species, positions or atom_properties, and its Lattice, energy,
 * virial and pbc values fill the matching fields. Any parse error is rethrown with the failing
 * frame's index and the path. to_reference_structure and read_numeric_rows turn frames and
 * prediction files into test data.
 */
#include "support/extxyz.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::testing {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// key=value pairs; a value in double quotes may contain spaces; a key
// without '=' is a flag with the value "T".
std::map<std::string, std::string> parse_comment(const std::string& line) {
  std::map<std::string, std::string> pairs;
  std::size_t p = 0;
  const auto skip_space = [&] {
    while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p]))) ++p;
  };
  // Lattice="4 0 0 0 4 0 0 0 4" pbc="T T T" energy=-3.5 gives the keys lattice, pbc and energy. A
  // repeated key keeps its last value, and spaces around '=' are allowed because blanks are
  // skipped on both sides.
  while (true) {
    skip_space();
    if (p >= line.size()) break;
    const std::size_t key_start = p;
    while (p < line.size() && line[p] != '=' && !std::isspace(static_cast<unsigned char>(line[p]))) ++p;
    const std::string key = lower(line.substr(key_start, p - key_start));
    skip_space();
    // A key with no '=' after it, because the line ends or another word follows, becomes a flag,
    // and the loop resumes at that next word.
    if (p >= line.size() || line[p] != '=') {
      pairs[key] = "T";
      continue;
    }
    ++p;  // '='
    skip_space();
    std::string value;
    if (p < line.size() && line[p] == '"') {
      // Quotes have no escapes: the value ends at the next double quote.
      const std::size_t close = line.find('"', p + 1);
      if (close == std::string::npos) throw std::runtime_error("unterminated quote in extended XYZ comment line");
      value = line.substr(p + 1, close - p - 1);
      p = close + 1;
    } else {
      const std::size_t start = p;
      while (p < line.size() && !std::isspace(static_cast<unsigned char>(line[p]))) ++p;
      value = line.substr(start, p - start);
    }
    pairs[key] = value;
  }
  return pairs;
}

std::vector<double> parse_numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> values;
  std::string token;
  while (in >> token) {
    std::size_t used = 0;
    // std::stod throws its own exception for a token that does not begin like a number; the check
    // below also rejects a token such as 1.5x that only begins like one.
    const double value = std::stod(token, &used);
    if (used != token.size()) throw std::runtime_error("bad number in extended XYZ: " + token);
    values.push_back(value);
  }
  return values;
}

template <std::size_t N>
std::array<double, N> fixed_numbers(const std::string& text, const char* key) {
  const std::vector<double> values = parse_numbers(text);
  // Exactly N numbers are required, so a Lattice value with 3 or 10 numbers throws.
  if (values.size() != N) throw std::runtime_error(std::string("extended XYZ key ") + key + " needs " + std::to_string(N) + " numbers");
  std::array<double, N> result{};
  std::copy(values.begin(), values.end(), result.begin());
  return result;
}

bool parse_logical(const std::string& token) {
  const std::string t = lower(token);
  if (t == "t" || t == "true" || t == "1") return true;
  if (t == "f" || t == "false" || t == "0") return false;
  throw std::runtime_error("bad logical value in extended XYZ: " + token);
}

struct Column {
  std::string name;
  char type;
  int count;
};

std::vector<Column> parse_properties(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) parts.push_back(part);
  if (parts.size() % 3 != 0) throw std::runtime_error("malformed Properties key in extended XYZ");
  std::vector<Column> columns;
  for (std::size_t k = 0; k < parts.size(); k += 3) {
    // Only the upper-cased first letter of the type counts, so real and r both read as R; an empty
    // type throws std::out_of_range from at().
    Column c{lower(parts[k]), static_cast<char>(std::toupper(static_cast<unsigned char>(parts[k + 1].at(0)))),
             std::stoi(parts[k + 2])};
    if (c.count < 1 || (c.type != 'S' && c.type != 'R' && c.type != 'I' && c.type != 'L')) {
      throw std::runtime_error("malformed Properties key in extended XYZ");
    }
    columns.push_back(c);
  }
  return columns;
}

ExtxyzFrame read_frame(std::istream& in, const std::string& count_line) {
  ExtxyzFrame frame;
  std::size_t used = 0;
  // The count must be a non-negative integer with only blanks after it, so a line such as 12 atoms
  // throws.
  const long count = std::stol(count_line, &used);
  if (count < 0 || count_line.find_first_not_of(" \t\r", used) != std::string::npos) {
    throw std::runtime_error("bad atom count line");
  }
  std::string comment;
  if (!std::getline(in, comment)) throw std::runtime_error("missing comment line");
  frame.info = parse_comment(strip_line_end(comment));

  // Without a Properties key, each atom line is read as a species followed by three positions.
  std::vector<Column> columns = {{"species", 'S', 1}, {"pos", 'R', 3}};
  if (auto it = frame.info.find("properties"); it != frame.info.end()) columns = parse_properties(it->second);
  if (auto it = frame.info.find("lattice"); it != frame.info.end()) frame.lattice = fixed_numbers<9>(it->second, "Lattice");
  if (auto it = frame.info.find("energy"); it != frame.info.end()) frame.energy = std::stod(it->second);
  if (auto it = frame.info.find("virial"); it != frame.info.end()) frame.virial = fixed_numbers<9>(it->second, "virial");
  if (auto it = frame.info.find("pbc"); it != frame.info.end()) {
    std::istringstream flags(it->second);
    std::string token;
    for (int k = 0; k < 3; ++k) {
      // Only the first three pbc tokens are read; any further tokens are ignored.
      if (!(flags >> token)) throw std::runtime_error("pbc needs three values");
      frame.pbc[k] = parse_logical(token);
    }
  }

  bool has_species = false, has_positions = false;
  for (const Column& c : columns) {
    has_species |= c.name == "species" && c.type == 'S' && c.count == 1;
    has_positions |= c.name == "pos" && c.type == 'R' && c.count == 3;
  }
  // The check runs before any atom line is read, so a frame without both columns consumes only its
  // count and comment lines.
  if (!has_species || !has_positions) throw std::runtime_error("Properties must contain species:S:1 and pos:R:3");

  for (long atom = 0; atom < count; ++atom) {
    std::string line;
    if (!std::getline(in, line)) throw std::runtime_error("file ends inside a frame");
    std::istringstream words(line);
    // Tokens are consumed in Properties order; tokens left after the last column are ignored, and
    // too few tokens throw.
    for (const Column& c : columns) {
      for (int k = 0; k < c.count; ++k) {
        std::string token;
        if (!(words >> token)) throw std::runtime_error("atom line has too few columns");
        if (c.name == "species") {
          frame.species.push_back(token);
        } else if (c.type == 'S') {
          // other string columns are not kept
        } else {
          // Logical columns are stored as 1.0 or 0.0 and integer columns as doubles, so each
          // numeric property is one atom-major vector of doubles.
          const double value = c.type == 'L' ? (parse_logical(token) ? 1.0 : 0.0) : std::stod(token);
          if (c.name == "pos") {
            frame.positions.push_back(value);
          } else {
            frame.atom_properties[c.name].push_back(value);
          }
        }
      }
    }
  }
  return frame;
}

}  // namespace

std::array<double, 9> ExtxyzFrame::box() const {
  if (!lattice) throw std::runtime_error("extended XYZ frame has no lattice");
  const std::array<double, 9>& rows = *lattice;
  // Row v of the Lattice value is lattice vector v; the box holds it as column v.
  std::array<double, 9> box{};
  for (int v = 0; v < 3; ++v) {
    // Lattice vector v, held in values 3v .. 3v + 2, becomes column v, so box[0], box[3] and
    // box[6] hold the first vector.
    for (int k = 0; k < 3; ++k) box[3 * k + v] = rows[3 * v + k];
  }
  return box;
}

std::vector<ExtxyzFrame> read_extxyz(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open extended XYZ file " + path);
  std::vector<ExtxyzFrame> frames;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines between frames are skipped; any other line is taken as a count line.
    if (line.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    try {
      frames.push_back(read_frame(in, line));
    } catch (const std::exception& error) {
      // Earlier frames are already stored, so frames.size() is the 0-based index of the frame that
      // failed.
      throw std::runtime_error("extended XYZ frame " + std::to_string(frames.size()) + " of " + path + ": " +
                               error.what());
    }
  }
  return frames;
}

ReferenceStructure to_reference_structure(const ExtxyzFrame& frame, const std::vector<std::string>& type_symbols) {
  // box() still throws when the frame has no Lattice key.
  if (!(frame.pbc[0] && frame.pbc[1] && frame.pbc[2])) throw std::runtime_error("frame is not fully periodic");
  ReferenceStructure structure;
  structure.box = frame.box();
  structure.positions = frame.positions;
  for (const std::string& symbol : frame.species) {
    // Matching is exact and case-sensitive; the type is the index of the first equal symbol.
    const auto it = std::find(type_symbols.begin(), type_symbols.end(), symbol);
    if (it == type_symbols.end()) throw std::runtime_error("species " + symbol + " is not a model type");
    structure.types.push_back(static_cast<int>(it - type_symbols.begin()));
  }
  return structure;
}

std::vector<std::vector<double>> read_numeric_rows(const std::string& path, std::size_t columns) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<double> row;
    double value;
    while (words >> value) row.push_back(value);
    if (row.empty()) continue;
    if (row.size() != columns) throw std::runtime_error("unexpected column count in " + path);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace quorvel::testing
