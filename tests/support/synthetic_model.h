// Writer of small nep.txt files with reproducible random parameters, for
// tests that need model shapes no published model has (all angular orders,
// every higher-body channel, version 5, ZBL with any cutoffs).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing {

struct SyntheticModelSpec {
  std::string variant = "nep4";             // nep4, nep4_zbl, nep5, nep5_zbl (others are written as asked)
  std::vector<std::string> elements{"Si"};
  double zbl_inner_cutoff = 1.0;            // written for variants containing "_zbl"
  double zbl_outer_cutoff = 2.0;
  double cutoff_radial = 5.0;
  double cutoff_angular = 4.0;
  int max_neighbors_radial = 100;
  int max_neighbors_angular = 60;
  int n_max_radial = 3;
  int n_max_angular = 2;
  int basis_size_radial = 5;
  int basis_size_angular = 4;
  int l_max = 4;
  // q222, q1111, q112, q123, q233, q134 (0 or 1); trailing zeros are still written.
  std::array<int, 6> higher_body{0, 0, 0, 0, 0, 0};
  int hidden_neurons = 4;
  std::uint64_t seed = 1;
  bool crlf = false;                        // write "\r\n" line ends
};

// Number of descriptor components the header implies.
int synthetic_descriptor_dim(const SyntheticModelSpec& spec);

// The whole file as text. Parameters are random single-precision values
// written with nine significant digits (so they read back exactly): descriptor
// coefficients in [-1, 1], scale factors in [0.2, 1], first-layer weights in
// [-1, 1] / sqrt(D), biases in [-0.5, 0.5], output weights in [-1, 1].
std::string synthetic_model_text(const SyntheticModelSpec& spec);

// Writes the model to scratch_path(name) (support/scratch.h) and returns its
// path.
std::string write_synthetic_model(const SyntheticModelSpec& spec, const std::string& name);

// Writes text to scratch_path(name) and returns its path.
std::string write_temporary_file(const std::string& name, const std::string& text);

}  // namespace quorvel::testing
