#pragma once

// Body of a NEP model file: the network, descriptor coefficients, scale
// factors and (flexible ZBL only) per-pair ZBL parameters, read after the
// header and rearranged into the host arrays that the GPU stages read.
// Host code only.

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "core/export.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::cuda_backend {

// Where one type's network block lies in ann_type_major.
struct QUORVEL_EXPORT AnnTypeBlock {
  std::uint64_t w0_offset = 0;         // d x H first-layer weights, descriptor index fastest
  std::uint64_t b0_offset = 0;         // H hidden biases
  std::uint64_t w1_offset = 0;         // H energy output weights
  std::uint64_t charge_w1_offset = 0;  // H charge output weights; 0 without charge output
  std::uint64_t type_bias_offset = 0;  // the type's output bias; 0 without one
  bool has_type_bias = false;          // version 5
  bool has_charge_output = false;      // charge model
};

// A model file as read: the header and the body values in file order.
struct QUORVEL_EXPORT ParsedModelFile {
  ModelProtocol protocol;
  std::vector<float> model_parameters;         // network, coefficients, scale factors
  std::vector<float> flexible_zbl_parameters;  // per-pair ZBL table; empty unless flexible
};

// Host-side model parameters in the layouts the GPU stages read.
struct QUORVEL_EXPORT HostModelParameters {
  ModelProtocol protocol;
  std::vector<float> ann_type_major;
  std::vector<float> ann_type_major_qscaled;
  std::vector<float> descriptor_coefficients;
  std::vector<float> type_pair_major_coefficients;
  std::vector<float> center_type_major_angular_coefficients;
  std::vector<float> q_scaler;
  std::vector<double> spin_baseline;
  std::vector<std::int32_t> atomic_numbers;
  std::vector<float> flexible_zbl_parameters;
  std::vector<AnnTypeBlock> ann_type_blocks;
  std::uint64_t radial_coefficient_offset = 0;
  std::uint64_t angular_coefficient_offset = 0;
  std::uint64_t type_pair_major_count = 0;
  std::uint64_t radial_coefficient_count = 0;
  std::uint64_t angular_coefficient_count = 0;
  std::uint64_t spin_coefficient_count = 0;
  std::uint64_t ann_output_bias_index = 0;
  std::uint64_t sqrt_epsilon_inf_index = 0;
  bool has_charge = false;
};

// Opens and reads the model file at `path`: header and body values. A file
// that holds no NEP model raises NoNepModel naming `path`.
QUORVEL_EXPORT ParsedModelFile parse_model_file(const std::string& path);

// Reads the model file at `path` and arranges its parameters for the device.
QUORVEL_EXPORT HostModelParameters load_host_model_parameters(const std::string& path);

// The same two steps on a stream and on a file already read.
ParsedModelFile read_model_file(std::istream& in);
HostModelParameters build_host_model_parameters(ParsedModelFile parsed);

// Reads `count` body values, one per non-blank line (its first token), each
// a finite single-precision number ("model file line N: invalid number
// '<token>'" otherwise). A stream that ends early raises
// "unexpected end of <name>". Memory grows with the values actually read.
std::vector<float> read_float_lines(std::istream& in, std::uint64_t count, const std::string& name);

// Appends raw[offset, offset + count) to `out`; a slice beyond the end of
// `raw` raises "parameter section exceeds raw parameter buffer".
void append_parameter_section(std::vector<float>& out, const std::vector<float>& raw,
                              std::uint64_t offset, std::uint64_t count);

// A 32-bit size as an unsigned size; a negative one raises
// "<name> must be non-negative".
std::uint64_t require_non_negative(std::int32_t value, const char* name);

}  // namespace quorvel::cuda_backend
