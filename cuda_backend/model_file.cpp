/*
 * Reads the body of a NEP model file and rearranges it into the host-side parameter layouts.
 * read_model_file parses the header first, because the header's sizes fix how many
 * single-precision values read_float_lines takes: the network, descriptor coefficients and scale
 * factors, then the per-pair ZBL table for flexible ZBL. build_host_model_parameters walks those
 * values in file order with one running offset. It records each type's network block, regroups the
 * descriptor coefficients by type pair and by centre type, and folds the scale factors into a copy
 * of the first-layer weights. parse_model_file and load_host_model_parameters run the same steps
 * on a path.
 */
#include "cuda_backend/model_file.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace quorvel::cuda_backend {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

constexpr double kLargestFloat = 3.4028234663852886e38;
// Values per unordered type pair in the flexible ZBL table.
constexpr std::size_t kFlexibleZblValuesPerPair = 10;

// Exactly the six characters the C locale counts as white space, whatever locale the process has
// selected.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// First white-space separated token of `line` into `token`; false for a
// blank line.
bool first_token(const std::string& line, std::string& token) {
  std::size_t begin = 0;
  while (begin < line.size() && is_space(line[begin])) ++begin;
  if (begin == line.size()) return false;
  std::size_t end = begin;
  while (end < line.size() && !is_space(line[end])) ++end;
  token.assign(line, begin, end - begin);
  return true;
}

}  // namespace

std::vector<float> read_float_lines(std::istream& in, std::uint64_t count, const std::string& name) {
  std::vector<float> values;
  std::string line;
  std::string token;
  // Blank lines are skipped without counting towards `count`, and only the first token of a line
  // is parsed, so any further text on that line is ignored.
  while (values.size() < count) {
    if (!read_model_line(in, line)) fail("unexpected end of " + name);
    if (!first_token(line, token)) continue;
    double value = 0.0;
    try {
      value = parse_real_token(token);
    } catch (const InvalidNumberToken& error) {
      // The number is the stream's line counter kept by read_model_line, so it is the 1-based line
      // that held the bad token.
      fail("model file line " + std::to_string(model_line_number(in)) + ": " + error.what());
    }
    // Narrowed to the nearest float below: a value under the smallest
    // subnormal float becomes zero, one beyond the largest float is refused.
    if (std::fabs(value) > kLargestFloat) fail("float token out of range");
    values.push_back(static_cast<float>(value));
  }
  return values;
}

void append_parameter_section(std::vector<float>& out, const std::vector<float>& raw,
                              std::uint64_t offset, std::uint64_t count) {
  // Written as a subtraction rather than offset + count > size so that a huge count cannot wrap
  // the 64-bit sum; the offset test runs first, so the subtraction cannot underflow.
  if (offset > raw.size() || count > raw.size() - offset) {
    fail("parameter section exceeds raw parameter buffer");
  }
  out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
             raw.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

std::uint64_t require_non_negative(std::int32_t value, const char* name) {
  if (value < 0) fail(std::string(name) + " must be non-negative");
  return static_cast<std::uint64_t>(value);
}

ParsedModelFile read_model_file(std::istream& in) {
  ParsedModelFile parsed;
  parsed.protocol = read_model_protocol(in);
  const ModelProtocol& p = parsed.protocol;
  // The header is read first because its counts fix the body's length; network values, descriptor
  // coefficients and scale factors form one run of total_parameter_count + q_scaler_count values.
  parsed.model_parameters =
      read_float_lines(in, p.total_parameter_count + p.q_scaler_count, "model parameters");
  if (p.flexible_zbl) {
    const auto types = static_cast<std::uint64_t>(p.num_types);
    // With T types there are T(T+1)/2 unordered pairs: 3 types give 6 pairs, so 60 values.
    parsed.flexible_zbl_parameters =
        read_float_lines(in, types * (types + 1) / 2 * kFlexibleZblValuesPerPair, "flexible zbl parameters");
  }
  return parsed;
}

// A NoNepModel raised while reading the stream carries no path, so it is rethrown as a copy that
// names `path`; the ModelFile closes its descriptor on every exit.
ParsedModelFile parse_model_file(const std::string& path) {
  ModelFile file(path);
  try {
    return read_model_file(file.stream());
  } catch (const NoNepModel& error) {
    throw error.in_file(path);
  }
}

HostModelParameters build_host_model_parameters(ParsedModelFile parsed) {
  const ModelProtocol& p = parsed.protocol;
  const std::vector<float>& raw = parsed.model_parameters;
  // The raw buffer must hold exactly the counts the header derived; a ParsedModelFile built
  // elsewhere with another size is refused before any offset is taken.
  if (raw.size() != p.total_parameter_count + p.q_scaler_count) fail("model parameter count mismatch");

  HostModelParameters host;
  host.protocol = p;
  host.atomic_numbers = p.atomic_numbers;
  host.spin_baseline = p.spin_baseline;
  host.flexible_zbl_parameters = std::move(parsed.flexible_zbl_parameters);
  host.has_charge = p.charge_mode > 0;

  // Header sizes are signed; each passes a sign check, so the offsets below are formed in unsigned
  // 64-bit arithmetic.
  const std::uint64_t d = require_non_negative(p.descriptor_dim, "descriptor_dim");
  const std::uint64_t h = require_non_negative(p.hidden_neurons, "hidden_neurons");
  const std::uint64_t t = require_non_negative(p.num_types, "num_types");

  // Network section: per type w0, b0, w1 [, charge w1] [, type bias], then
  // [sqrt_epsilon_inf] and the global output bias. Kept exactly as in the file.
  std::uint64_t a = 0;
  // Copies the next `count` values into ann_type_major and returns where they start.
  // ann_type_major begins empty and receives the sections in raw order, so the returned start is
  // both the raw offset and the offset in ann_type_major. Example with d 30, H 30, version 4, no
  // charge: type 0 has w0 at 0, b0 at 900 and w1 at 930, and type 1 starts at 960.
  const auto take = [&](std::uint64_t count) {
    const std::uint64_t start = a;
    append_parameter_section(host.ann_type_major, raw, a, count);
    a += count;
    return start;
  };
  for (std::uint64_t type = 0; type < t; ++type) {
    AnnTypeBlock block;
    block.has_charge_output = host.has_charge;
    // Version 5 adds one output bias per type after the type's weights.
    block.has_type_bias = p.version == 5;
    block.w0_offset = take(d * h);
    block.b0_offset = take(h);
    block.w1_offset = take(h);
    if (block.has_charge_output) block.charge_w1_offset = take(h);
    if (block.has_type_bias) block.type_bias_offset = take(1);
    host.ann_type_blocks.push_back(block);
  }
  // sqrt_epsilon_inf and then the global output bias follow the last type block, each as a single
  // index.
  if (host.has_charge) host.sqrt_epsilon_inf_index = take(1);
  host.ann_output_bias_index = take(1);

  // Each header value is a largest index, so the term count is one more: n_max_radial 4 gives 5
  // radial functions.
  const std::uint64_t n_radial = require_non_negative(p.n_max_radial, "n_max_radial") + 1;
  const std::uint64_t k_radial = require_non_negative(p.basis_size_radial, "basis_size_radial") + 1;
  const std::uint64_t n_angular = require_non_negative(p.n_max_angular, "n_max_angular") + 1;
  const std::uint64_t k_angular = require_non_negative(p.basis_size_angular, "basis_size_angular") + 1;
  // Pairs are centre-major: pair = centre * t + neighbour, as the loop below splits them.
  const std::uint64_t pairs = t * t;
  host.radial_coefficient_count = pairs * n_radial * k_radial;
  host.radial_coefficient_offset = 0;
  host.angular_coefficient_offset = host.radial_coefficient_count;
  host.type_pair_major_count = p.structural_coefficient_count;
  host.angular_coefficient_count = pairs * n_angular * k_angular;
  host.spin_coefficient_count = p.spin_coefficient_count;

  // Descriptor coefficients in file order, then regrouped so that each type
  // pair's (and each centre type's) coefficients are contiguous.
  const std::uint64_t section = a;
  append_parameter_section(host.descriptor_coefficients, raw, section, p.descriptor_parameter_count);
  a += p.descriptor_parameter_count;
  // Radial plus angular coefficients must equal the structural count the header derived and fit in
  // the descriptor section. Spin coefficients, when present, follow them and stay only in
  // descriptor_coefficients.
  if (host.radial_coefficient_count + host.angular_coefficient_count != p.structural_coefficient_count ||
      p.structural_coefficient_count > host.descriptor_coefficients.size()) {
    fail("model parameter layout did not consume all model parameters");
  }
  host.type_pair_major_coefficients.assign(p.structural_coefficient_count, 0.0f);
  host.center_type_major_angular_coefficients.assign(host.angular_coefficient_count, 0.0f);
  const std::vector<float>& file_order = host.descriptor_coefficients;
  const std::uint64_t radial_block = host.radial_coefficient_count;
  const std::uint64_t per_center = n_angular * k_angular;
  // In the file the pair index varies fastest: radial (n, k) of pair p sits at (n * k_radial + k)
  // * pairs + p. The loops move it to (p * n_radial + n) * k_radial + k, so each pair's block is
  // contiguous. Example with 2 types, n_radial 3 and k_radial 2: pair 1, n 0, k 1 moves from 5 to
  // 7.
  for (std::uint64_t pair = 0; pair < pairs; ++pair) {
    const std::uint64_t center = pair / t;
    const std::uint64_t neighbor = pair % t;
    for (std::uint64_t n = 0; n < n_radial; ++n) {
      for (std::uint64_t k = 0; k < k_radial; ++k) {
        host.type_pair_major_coefficients[(pair * n_radial + n) * k_radial + k] =
            file_order[(n * k_radial + k) * pairs + pair];
      }
    }
    for (std::uint64_t n = 0; n < n_angular; ++n) {
      for (std::uint64_t k = 0; k < k_angular; ++k) {
        const float value = file_order[radial_block + (n * k_angular + k) * pairs + pair];
        host.type_pair_major_coefficients[radial_block + (pair * n_angular + n) * k_angular + k] = value;
        // The centre-major copy keeps the neighbour type fastest within each (n, k) of a centre.
        // Example with t 2 and per_center 6: centre 1, n 0, k 1, neighbour 0 lands at (6 + 1) * 2
        // + 0 = 14.
        host.center_type_major_angular_coefficients[(center * per_center + n * k_angular + k) * t + neighbor] =
            value;
      }
    }
  }
  // `a` now spans the network and the whole descriptor section; any other total means the header's
  // sizes disagree with the layout walked here.
  if (a != p.total_parameter_count) fail("model parameter layout did not consume all model parameters");

  // One scale factor per descriptor component, stored right after total_parameter_count values, so
  // `a` is where they start.
  if (p.q_scaler_count != d) fail("model parameter count mismatch");
  append_parameter_section(host.q_scaler, raw, a, p.q_scaler_count);

  // The descriptor stages write unscaled descriptors; the scale factors enter
  // the energy through the first-layer weights of this copy only.
  host.ann_type_major_qscaled = host.ann_type_major;
  for (const AnnTypeBlock& block : host.ann_type_blocks) {
    for (std::uint64_t neuron = 0; neuron < h; ++neuron) {
      // w0 is stored neuron by neuron with the descriptor index fastest, so entry j of a neuron's
      // row takes scale factor j; ann_type_major itself stays unscaled.
      float* row = host.ann_type_major_qscaled.data() + block.w0_offset + neuron * d;
      for (std::uint64_t j = 0; j < d; ++j) row[j] *= host.q_scaler[j];
    }
  }
  return host;
}

HostModelParameters load_host_model_parameters(const std::string& path) {
  return build_host_model_parameters(parse_model_file(path));
}

}  // namespace quorvel::cuda_backend
