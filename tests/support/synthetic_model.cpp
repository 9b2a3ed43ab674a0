/*
 * Builds a nep.txt text from a SyntheticModelSpec: the header lines, then the network parameters,
 * descriptor coefficients and scale factors, all drawn in that order from one TestRandom seeded by
 * spec.seed, so an unchanged spec gives the same file. Every number passes through number().
 * write_synthetic_model and write_temporary_file store the text under scratch_path.
 */
#include "support/synthetic_model.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/crystal.h"
#include "support/scratch.h"

namespace quorvel::testing {
namespace {

int channel_count(const SyntheticModelSpec& spec) {
  int channels = spec.l_max;
  // Each nonzero higher-body flag adds one angular channel to the l_max three-body channels.
  for (int flag : spec.higher_body) channels += flag != 0;
  return channels;
}

std::string number(double value) {
  char text[32];
  // Rounding to float first and printing nine significant digits makes the text read back as
  // exactly that single-precision value.
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(static_cast<float>(value)));
  return text;
}

}  // namespace

int synthetic_descriptor_dim(const SyntheticModelSpec& spec) {
  // With the defaults (n_max 3 and 2, l_max 4, no flags) this gives 4 + 3 * 4 = 16.
  return (spec.n_max_radial + 1) + (spec.n_max_angular + 1) * channel_count(spec);
}

std::string synthetic_model_text(const SyntheticModelSpec& spec) {
  const std::string end = spec.crlf ? "\r\n" : "\n";
  const int types = static_cast<int>(spec.elements.size());
  const int dim = synthetic_descriptor_dim(spec);
  const int hidden = spec.hidden_neurons;
  // rfind at position 0 only matches "nep5" as a prefix.
  const bool version5 = spec.variant.rfind("nep5", 0) == 0;
  std::ostringstream out;
  out << spec.variant << ' ' << types;
  for (const std::string& e : spec.elements) out << ' ' << e;
  out << end;
  if (spec.variant.find("_zbl") != std::string::npos) {
    out << "zbl " << number(spec.zbl_inner_cutoff) << ' ' << number(spec.zbl_outer_cutoff) << end;
  }
  out << "cutoff " << number(spec.cutoff_radial) << ' ' << number(spec.cutoff_angular) << ' '
      << spec.max_neighbors_radial << ' ' << spec.max_neighbors_angular << end;
  out << "n_max " << spec.n_max_radial << ' ' << spec.n_max_angular << end;
  out << "basis_size " << spec.basis_size_radial << ' ' << spec.basis_size_angular << end;
  out << "l_max " << spec.l_max;
  for (int flag : spec.higher_body) out << ' ' << flag;
  out << end;
  out << "ANN " << hidden << " 0" << end;

  TestRandom random(spec.seed);
  // Scaling by 1/sqrt(D) keeps each hidden neuron's weighted sum over D descriptors of order one.
  const double weight_scale = 1.0 / std::sqrt(static_cast<double>(dim));
  for (int t = 0; t < types; ++t) {
    for (int v = 0; v < hidden * dim; ++v) out << number(random.uniform(-1, 1) * weight_scale) << end;
    for (int v = 0; v < hidden; ++v) out << number(random.uniform(-0.5, 0.5)) << end;
    for (int v = 0; v < hidden; ++v) out << number(random.uniform(-1, 1)) << end;
    // Version 5 adds one bias per type after that type's output weights.
    if (version5) out << number(random.uniform(-0.5, 0.5)) << end;
  }
  // The single global output bias comes after every type's block.
  out << number(random.uniform(-0.5, 0.5)) << end;
  // For one type and the default sizes: 4 * 6 + 3 * 5 = 39 coefficients.
  const long coefficient_count =
      static_cast<long>(types) * types *
      ((spec.n_max_radial + 1L) * (spec.basis_size_radial + 1) + (spec.n_max_angular + 1L) * (spec.basis_size_angular + 1));
  for (long v = 0; v < coefficient_count; ++v) out << number(random.uniform(-1, 1)) << end;
  for (int v = 0; v < dim; ++v) out << number(random.uniform(0.2, 1.0)) << end;
  return out.str();
}

std::string write_temporary_file(const std::string& name, const std::string& text) {
  const std::string path = scratch_path(name);
  std::ofstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot write " + path);
  file << text;
  // This second check catches a failure during the write itself.
  if (!file) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string write_synthetic_model(const SyntheticModelSpec& spec, const std::string& name) {
  return write_temporary_file(name, synthetic_model_text(spec));
}

}  // namespace quorvel::testing
