// Reader of extended XYZ files (the training-set format of NEP models).
//
// Each frame: a line with the atom count, a comment line of key=value pairs
// (values may be double-quoted and contain spaces; keys are compared without
// regard to case), then one line per atom whose columns follow the
// Properties key, e.g. Properties=species:S:1:pos:R:3:force:R:3.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/nep_reference.h"

namespace quorvel::testing {

struct ExtxyzFrame {
  std::vector<std::string> species;              // per atom
  std::vector<double> positions;                 // n x 3, from the "pos" property
  std::optional<std::array<double, 9>> lattice;  // as written: the three lattice vectors one after another
  std::array<bool, 3> pbc{true, true, true};
  std::optional<double> energy;                  // "energy" key
  std::optional<std::array<double, 9>> virial;   // "virial" key, nine values as written
  // Every other per-atom column of type R or I, by property name (e.g. "force"),
  // count values per atom, atom-major.
  std::map<std::string, std::vector<double>> atom_properties;
  // Every key of the comment line, lower-cased, with its raw (unquoted) value.
  std::map<std::string, std::string> info;

  std::size_t atom_count() const { return species.size(); }
  // The lattice as a box whose columns are the lattice vectors (row-major).
  std::array<double, 9> box() const;
};

// Reads every frame of a file. Throws std::runtime_error with the frame
// number on malformed input.
std::vector<ExtxyzFrame> read_extxyz(const std::string& path);

// The frame as a structure of the given model types: species s becomes the
// index of s in type_symbols. Requires a lattice and full periodicity.
ReferenceStructure to_reference_structure(const ExtxyzFrame& frame, const std::vector<std::string>& type_symbols);

// Rows of whitespace-separated numbers, as in the prediction files that come
// with a training set (energy_train.out, force_train.out, ...). Blank lines
// are skipped; a row with another column count throws std::runtime_error.
std::vector<std::vector<double>> read_numeric_rows(const std::string& path, std::size_t columns);

}  // namespace quorvel::testing
