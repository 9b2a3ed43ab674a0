// Feeds one arbitrary byte string to the model-file reader the way a model
// load does (header, body, host layout) and checks what comes back: either
// a model whose arrays have the lengths its protocol states, or one of the
// reader's own errors. Anything else (another exception type, a wrong
// length) is reported by throwing UnexpectedReaderOutcome, which the fuzz
// target turns into a crash and the regression test into a failure.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "cuda_backend/model_file.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::fuzzing {

enum class ReaderOutcome { loaded, refused, failed };

struct UnexpectedReaderOutcome : std::logic_error {
  using std::logic_error::logic_error;
};

inline void require_length(bool ok, const char* what) {
  if (!ok) throw UnexpectedReaderOutcome(std::string("inconsistent host model: ") + what);
}

inline void check_host_model(const cuda_backend::HostModelParameters& host) {
  const cuda_backend::ModelProtocol& p = host.protocol;
  const auto types = static_cast<std::size_t>(p.num_types);
  require_length(host.ann_type_major.size() == p.ann_parameter_count, "ann_type_major");
  require_length(host.ann_type_major_qscaled.size() == p.ann_parameter_count, "ann_type_major_qscaled");
  require_length(host.descriptor_coefficients.size() == p.descriptor_parameter_count, "descriptor_coefficients");
  require_length(host.type_pair_major_coefficients.size() == p.structural_coefficient_count,
                 "type_pair_major_coefficients");
  require_length(host.center_type_major_angular_coefficients.size() == host.angular_coefficient_count,
                 "center_type_major_angular_coefficients");
  require_length(host.q_scaler.size() == static_cast<std::size_t>(p.descriptor_dim), "q_scaler");
  require_length(host.atomic_numbers.size() == types, "atomic_numbers");
  require_length(host.ann_type_blocks.size() == types, "ann_type_blocks");
  require_length(host.ann_output_bias_index + 1 == p.ann_parameter_count, "ann_output_bias_index");
  require_length(p.descriptor_dim == p.structural_descriptor_dim + p.spin_descriptor_dim, "descriptor_dim");
  require_length(p.cutoff_max >= p.cutoff_radial && p.cutoff_max >= p.cutoff_angular, "cutoff_max");
  if (p.spin_mode != 0) {
    require_length(p.spin_dof_types.size() == types && p.spin_env_types.size() == types &&
                       p.spin_baseline.size() == types,
                   "spin type lists");
  }
}

inline ReaderOutcome read_model_input(const std::string& bytes) {
  std::istringstream in(bytes);
  try {
    check_host_model(cuda_backend::build_host_model_parameters(cuda_backend::read_model_file(in)));
    return ReaderOutcome::loaded;
  } catch (const cuda_backend::UnsupportedModelProtocol&) {
    return ReaderOutcome::refused;
  } catch (const std::runtime_error& e) {  // the reader's messages
    if (typeid(e) != typeid(std::runtime_error)) throw UnexpectedReaderOutcome(e.what());
    return ReaderOutcome::failed;
  }
}

}  // namespace quorvel::fuzzing
