// Helpers of the model-file tests: header texts with one line replaced,
// reading from strings, and checks of the error kind and text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "cuda_backend/model_file.h"
#include "cuda_backend/model_protocol.h"

namespace quorvel::testing {

// How a failing read is reported.
enum class ErrorKind {
  runtime,      // std::runtime_error (not the refusal type)
  unsupported,  // UnsupportedModelProtocol
};

inline const char* to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::runtime: return "runtime_error";
    case ErrorKind::unsupported: return "UnsupportedModelProtocol";
  }
  return "?";
}

// The refusal of a first line whose variant is `shown` (as quoted in the
// text) for the reason `why`: what was read and what is supported.
inline std::string variant_refusal(const std::string& shown, const std::string& why) {
  return "the model file's first line begins with " + shown + ", " + why +
         "; the CUDA engine reads the NEP4/NEP5 variants nep4, nep4_zbl, nep4_spin, nep4_spin1, nep4_charge1, "
         "nep4_charge2, nep4_charge3, nep4_zbl_charge1, nep4_zbl_charge2, nep4_zbl_charge3, nep5, nep5_zbl (NEP3 "
         "and older are not supported)";
}
// The refusal of a text that holds no NEP model, whose first line (quoted
// as `line`) begins with `shown`; `file` is the quoted path of a named file.
inline std::string unknown_variant(const std::string& shown, const std::string& line, const std::string& file = "") {
  return variant_refusal(shown, "which is not a NEP variant this engine reads") +
         "; a NEP model's first line holds the variant, the number of types and one element symbol per type, "
         "such as 'nep4 2 Pb Te'; " +
         (file.empty() ? "this file's first line is " : "the first line of " + file + " is ") + line;
}
// The same for a file without any line that is not blank.
inline std::string empty_model_file(const std::string& file = "") {
  return "the model file " + (file.empty() ? std::string() : file + " ") +
         "is empty or blank, which is no NEP model; the CUDA engine reads the NEP4/NEP5 variants nep4, nep4_zbl, "
         "nep4_spin, nep4_spin1, nep4_charge1, nep4_charge2, nep4_charge3, nep4_zbl_charge1, nep4_zbl_charge2, "
         "nep4_zbl_charge3, nep5, nep5_zbl (NEP3 and older are not supported); a NEP model's first line holds the "
         "variant, the number of types and one element symbol per type, such as 'nep4 2 Pb Te'";
}

// Runs `action` and checks that it raises an error of `kind` with text `message`.
inline void expect_error(const std::function<void()>& action, ErrorKind kind, const std::string& message) {
  try {
    action();
  } catch (const cuda_backend::UnsupportedModelProtocol& e) {
    EXPECT_EQ(to_string(kind), std::string(to_string(ErrorKind::unsupported))) << e.what();
    EXPECT_EQ(e.what(), message);
    return;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(typeid(e), typeid(std::runtime_error)) << "unexpected error type for " << e.what();
    EXPECT_EQ(to_string(kind), std::string(to_string(ErrorKind::runtime))) << e.what();
    EXPECT_EQ(e.what(), message);
    return;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error type " << typeid(e).name() << " for " << e.what();
    return;
  }
  ADD_FAILURE() << "expected " << to_string(kind) << " \"" << message << "\", but nothing was raised";
}

inline cuda_backend::ModelProtocol read_header(const std::string& text) {
  std::istringstream in(text);
  return cuda_backend::read_model_protocol(in);
}

inline cuda_backend::ParsedModelFile read_model_text(const std::string& text) {
  std::istringstream in(text);
  return cuda_backend::read_model_file(in);
}

inline cuda_backend::HostModelParameters load_model_text(const std::string& text) {
  return cuda_backend::build_host_model_parameters(read_model_text(text));
}

// The lines of a model header, each replaceable by a test. Empty entries
// are left out of the text.
struct HeaderLines {
  std::string type = "nep4 2 H O";
  std::vector<std::string> spin;  // spin block of spin variants
  std::string zbl;                // zbl line of ZBL variants
  std::string cutoff = "cutoff 5 4 100 30";
  std::string n_max = "n_max 4 4";
  std::string basis_size = "basis_size 8 8";
  std::string l_max = "l_max 4 2 0";
  std::string ann = "ANN 30 0";

  std::string text() const {
    std::string out = type + "\n";
    for (const std::string& line : spin) out += line + "\n";
    for (const std::string* line : {&zbl, &cutoff, &n_max, &basis_size, &l_max, &ann}) {
      if (!line->empty()) out += *line + "\n";
    }
    return out;
  }
};

// `count` body lines holding the values start, start + 1, ... (exact in
// single precision for the sizes used here).
inline std::string numbered_body(std::uint64_t count, std::uint64_t start = 0) {
  std::string out;
  for (std::uint64_t i = 0; i < count; ++i) out += std::to_string(start + i) + "\n";
  return out;
}

// A complete model: the header and exactly the body it asks for, numbered.
inline std::string numbered_model(const std::string& header) {
  const cuda_backend::ModelProtocol p = read_header(header);
  std::uint64_t count = p.total_parameter_count + p.q_scaler_count;
  if (p.flexible_zbl) count += static_cast<std::uint64_t>(p.num_types * (p.num_types + 1) / 2 * 10);
  return header + numbered_body(count);
}

}  // namespace quorvel::testing
