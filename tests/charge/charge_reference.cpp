/*
 * Computes the energies, forces, virials and Born effective charges of a charge model in double
 * precision, straight from the formulas. read_charge_model splits a charge model file into its
 * charge weights and an ordinary twin file, which the plain reference then reads.
 * scale_charge_weights rewrites those weights in the file, so it must run before the file is read
 * to have any effect. evaluate_charge_model runs the base network to get descriptors and energy,
 * forms the per-atom charges, removes their mean and adds electrostatic_energy. Each
 * finite-difference routine calls it again on every displaced or strained copy of the structure.
 */
#include "charge/charge_reference.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cuda_backend/model_protocol.h"

namespace quorvel::charge_test {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Wraps a separation d into the cell. The box is row-major with the lattice vectors as columns,
// and inv is its inverse (adjugate over det), so f = inv·d gives fractional coordinates.
// Subtracting the nearest integer puts each of them in [-0.5, 0.5], and multiplying by the box
// again gives Cartesian components. Example in a cubic box of side 10: d = (7, 0, 0) gives f =
// 0.7, which becomes -0.3, so d = (-3, 0, 0).
std::array<double, 3> minimum_image(const qt::ReferenceStructure& s, std::array<double, 3> d) {
  // Fractional coordinates by Cramer's rule on the columns of the box.
  const auto& b = s.box;
  const double det = b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) +
                     b[2] * (b[3] * b[7] - b[4] * b[6]);
  const double inv[9] = {(b[4] * b[8] - b[5] * b[7]) / det, (b[2] * b[7] - b[1] * b[8]) / det,
                         (b[1] * b[5] - b[2] * b[4]) / det, (b[5] * b[6] - b[3] * b[8]) / det,
                         (b[0] * b[8] - b[2] * b[6]) / det, (b[2] * b[3] - b[0] * b[5]) / det,
                         (b[3] * b[7] - b[4] * b[6]) / det, (b[1] * b[6] - b[0] * b[7]) / det,
                         (b[0] * b[4] - b[1] * b[3]) / det};
  double f[3];
  for (int r = 0; r < 3; ++r) {
    f[r] = inv[3 * r] * d[0] + inv[3 * r + 1] * d[1] + inv[3 * r + 2] * d[2];
    f[r] -= std::round(f[r]);
  }
  for (int r = 0; r < 3; ++r) d[r] = b[3 * r] * f[0] + b[3 * r + 1] * f[1] + b[3 * r + 2] * f[2];
  return d;
}

// Takes the absolute value of the determinant, so a left-handed box (negative determinant) still
// gives a positive volume.
double volume_of(const std::array<double, 9>& b) {
  return std::fabs(b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) +
                   b[2] * (b[3] * b[7] - b[4] * b[6]));
}

// Full-space reciprocal energy (2 pi / V) sum_{k != 0, |k| < kc} e^{-k^2/4a^2}/k^2 |S(k)|^2.
double reciprocal_energy(const qt::ReferenceStructure& s, const std::vector<double>& q, double alpha, double kc) {
  // Visits every integer triple within the bounds n and sums over all atoms for each one, so the
  // cost grows with the cube of kc times the cell length and linearly with the atom count.
  const auto& b = s.box;
  // Rows of a are the lattice vectors, which are the columns of the row-major box.
  const double a[3][3] = {{b[0], b[3], b[6]}, {b[1], b[4], b[7]}, {b[2], b[5], b[8]}};
  const double volume = volume_of(b);
  // Reciprocal basis with a_i . g_j = 2 pi delta_ij.
  double g[3][3];
  // g_i = 2π (a_{i+1} × a_{i+2}) / (a_i · (a_{i+1} × a_{i+2})). The cross product is orthogonal to
  // the other two lattice vectors, and dividing by the signed triple product gives a_i · g_i = 2π
  // for either handedness.
  for (int i = 0; i < 3; ++i) {
    const double* u = a[(i + 1) % 3];
    const double* v = a[(i + 2) % 3];
    const double c[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double dot = a[i][0] * c[0] + a[i][1] * c[1] + a[i][2] * c[2];
    for (int k = 0; k < 3; ++k) g[i][k] = 2.0 * kPi * c[k] / dot;
  }
  int n[3];
  // Sets the index bound per axis. Since k · a_i = 2π m_i and |k · a_i| ≤ |k||a_i| < kc|a_i|, it
  // follows that |m_i| < kc|a_i|/(2π), and ceil plus one leaves a margin. Example: kc = 2π·π/4 ≈
  // 4.935 and |a_i| = 10 give ceil(7.85) + 1 = 9, so m_i runs over -9..9.
  for (int i = 0; i < 3; ++i) {
    const double length = std::sqrt(a[i][0] * a[i][0] + a[i][1] * a[i][1] + a[i][2] * a[i][2]);
    n[i] = static_cast<int>(std::ceil(kc * length / (2.0 * kPi))) + 1;
  }
  double energy = 0.0;
  for (int i = -n[0]; i <= n[0]; ++i) {
    for (int j = -n[1]; j <= n[1]; ++j) {
      for (int l = -n[2]; l <= n[2]; ++l) {
        // The k = 0 term is left out because its 1/k² diverges. Both k and -k are visited, which
        // is why the prefactor is 2π/V and not the 4π/V of a half-space sum.
        if (i == 0 && j == 0 && l == 0) continue;
        double k[3];
        for (int c = 0; c < 3; ++c) k[c] = i * g[0][c] + j * g[1][c] + l * g[2][c];
        const double k2 = k[0] * k[0] + k[1] * k[1] + k[2] * k[2];
        // The negated form also skips a NaN k2, along with vectors on or outside the sphere.
        if (!(k2 < kc * kc)) continue;
        double re = 0.0, im = 0.0;
        // re and im are the two parts of the structure factor S(k) = Σ q_p e^{i k·x_p}. Any
        // periodic image of x_p gives the same phase, because k · a_i is a multiple of 2π.
        for (std::size_t p = 0; p < q.size(); ++p) {
          const double theta = k[0] * s.positions[3 * p] + k[1] * s.positions[3 * p + 1] + k[2] * s.positions[3 * p + 2];
          re += q[p] * std::cos(theta);
          im += q[p] * std::sin(theta);
        }
        energy += std::exp(-k2 / (4.0 * alpha * alpha)) / k2 * (re * re + im * im);
      }
    }
  }
  // kCoulomb is in eV Å, so the sum comes out in eV.
  return kCoulomb * 2.0 * kPi / volume * energy;
}

// Returns a copy under the strain x -> (I + e E_ab) x. Component a of every position, and of every
// lattice vector (row a of the box, one entry per column c), gains e times its component b. When a
// == b this scales axis a by 1 + e; when a ≠ b it is a shear.
qt::ReferenceStructure strained(const qt::ReferenceStructure& s, int a, int b, double e) {
  qt::ReferenceStructure out = s;
  // x -> (I + e E_ab) x
  for (std::size_t p = 0; p < s.atom_count(); ++p) out.positions[3 * p + a] += e * s.positions[3 * p + b];
  for (int c = 0; c < 3; ++c) out.box[3 * a + c] += e * s.box[3 * b + c];
  return out;
}

}  // namespace

// Blank lines are dropped first, so every index below counts non-blank lines only. The descriptor
// size d, hidden size h and type count t come from the protocol parser, and the file is walked
// with them to find each block.
ChargeModel read_charge_model(const std::string& path) {
  const cuda_backend::ModelProtocol protocol = cuda_backend::parse_model_protocol(path);
  const int d = protocol.descriptor_dim;
  const int h = protocol.hidden_neurons;
  const int t = protocol.num_types;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
  }
  // rfind with position 0 tests whether a line starts with ANN; header stops at the index of the
  // first such line.
  std::size_t header = 0;
  while (header < lines.size() && lines[header].rfind("ANN", 0) != 0) ++header;
  if (header == lines.size()) throw std::runtime_error("no ANN line in " + path);
  ChargeModel model;
  std::istringstream first(lines[0]);
  std::string variant;
  first >> variant;
  // The mode is the integer that follows the 7-character marker _charge in the first token, so
  // nep4_charge1 gives mode 1. std::stoi throws if no digits follow.
  const std::size_t at = variant.find("_charge");
  if (at == std::string::npos) throw std::runtime_error("not a charge model: " + variant);
  model.charge_mode = std::stoi(variant.substr(at + 7));
  std::ostringstream twin;
  // The twin's first line is the token without its charge suffix, followed by the rest of the
  // original line, so nep4_charge1 2 Na Cl becomes nep4 2 Na Cl.
  twin << variant.substr(0, at) << lines[0].substr(lines[0].find(variant) + variant.size()) << "\n";
  for (std::size_t k = 1; k <= header; ++k) twin << lines[k] << "\n";
  std::size_t cursor = header + 1;
  // For each type, the d·h + 2h lines ahead of the charge weights are copied to the twin, and the
  // next h lines are taken as charge weights. They are appended type by type, so weight h of type
  // t lands at t·h + h, the index evaluate_charge_model uses. Each value passes through float, so
  // only float precision survives.
  for (int type = 0; type < t; ++type) {
    for (int k = 0; k < d * h + 2 * h; ++k) twin << lines[cursor++] << "\n";
    for (int k = 0; k < h; ++k) model.charge_weights.push_back(static_cast<float>(std::stod(lines[cursor++])));
  }
  // sqrt(eps_inf) is the single line after the last type block; every line after it goes to the
  // twin unchanged.
  model.sqrt_epsilon_inf = static_cast<float>(std::stod(lines[cursor++]));
  for (; cursor < lines.size(); ++cursor) twin << lines[cursor] << "\n";
  const std::string twin_path = path + ".twin";
  // The temporary ofstream is destroyed, and so flushed and closed, at the end of this statement,
  // before read_reference_model opens the twin. Any older .twin file is overwritten.
  std::ofstream(twin_path) << twin.str();
  model.base = qt::read_reference_model(twin_path);
  return model;
}

// Walks the same layout as read_charge_model: skip to the ANN line, then skip d·h + 2h lines per
// type. It rewrites each of the h charge weights times factor with 9 significant digits, enough to
// carry a float value exactly. The whole file is written back, so its blank lines are lost.
void scale_charge_weights(const std::string& path, double factor) {
  const cuda_backend::ModelProtocol protocol = cuda_backend::parse_model_protocol(path);
  const int d = protocol.descriptor_dim;
  const int h = protocol.hidden_neurons;
  std::vector<std::string> lines;
  {
    // The input stream lives only in this block, so it is closed before the same path is truncated
    // for writing below.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
    }
  }
  std::size_t cursor = 0;
  while (cursor < lines.size() && lines[cursor].rfind("ANN", 0) != 0) ++cursor;
  ++cursor;
  for (int type = 0; type < protocol.num_types; ++type) {
    cursor += static_cast<std::size_t>(d * h + 2 * h);
    for (int k = 0; k < h; ++k, ++cursor) {
      std::ostringstream value;
      value.precision(9);
      value << std::stod(lines[cursor]) * factor;
      lines[cursor] = value.str();
    }
  }
  std::ofstream out(path);
  for (const std::string& line : lines) out << line << "\n";
}

// With alpha = π/rc, the real-space damping at the cutoff is erfc(π). With |k| < 2π·alpha, the
// reciprocal Gaussian at the k cutoff is e^{-π²} ≈ 5e-5. Example: rc = 4 gives alpha ≈ 0.785 and a
// k cutoff of ≈ 4.93.
EwaldSettings model_ewald_settings(const ChargeModel& model) {
  const double rc = model.base.cutoff_radial;
  const double alpha = kPi / rc;
  return {alpha, rc, 2.0 * kPi * alpha};
}

// Mode 1 sums real-space erfc pairs, the self term and the reciprocal sum. Mode 2 sums only the
// reciprocal part, and mode 3 only the shifted-force pairs. Any other mode returns 0.
double electrostatic_energy(const qt::ReferenceStructure& s, const std::vector<double>& q, int mode,
                            const EwaldSettings& settings) {
  const double alpha = settings.alpha;
  const double rc = settings.real_cutoff;
  double energy = 0.0;
  if (mode == 1 || mode == 3) {
    const double erfc_rc = std::erfc(alpha * rc) / rc;
    // slope_rc is the derivative of erfc(alpha r)/r at rc, so in mode 3 both the pair potential
    // and its derivative vanish at the cutoff.
    const double slope_rc = -(std::erfc(alpha * rc) / (rc * rc) +
                              2.0 * alpha / std::sqrt(kPi) * std::exp(-alpha * alpha * rc * rc) / rc);
    for (std::size_t i = 0; i < s.atom_count(); ++i) {
      // Each pair is met once from each end, hence the factor 0.5; the second charge is looked up
      // by the neighbour's atom index.
      for (const qt::ReferenceNeighbor& n : qt::reference_neighbors(s, static_cast<int>(i), rc)) {
        const double r = n.distance;
        double phi = std::erfc(alpha * r) / r;
        if (mode == 3) phi = phi - erfc_rc - slope_rc * (r - rc);
        energy += 0.5 * kCoulomb * q[i] * q[static_cast<std::size_t>(n.index)] * phi;
      }
      // Subtracts each charge's interaction with its own screening Gaussian, in the full Ewald
      // mode only.
      if (mode == 1) energy -= kCoulomb * alpha / std::sqrt(kPi) * q[i] * q[i];
    }
  }
  if (mode == 1 || mode == 2) energy += reciprocal_energy(s, q, alpha, settings.k_cutoff);
  return energy;
}

ChargeResult evaluate_charge_model(const ChargeModel& model, const qt::ReferenceStructure& s) {
  // The base evaluation supplies the network energy and the per-atom descriptors that the charge
  // head reuses.
  const qt::ReferenceResult base = qt::evaluate_reference(model.base, s);
  ChargeResult out;
  out.network_energy = base.energy;
  const int h_count = model.base.hidden_neurons;
  const int d = base.descriptor_dim;
  double total = 0.0;
  for (std::size_t i = 0; i < s.atom_count(); ++i) {
    const int t = s.types[i];
    double q = 0.0;
    // q_i = Σ_h u[t][h] tanh(Σ_k w0(t,h,k) q_scaler[k] D_ik - b0(t,h)): the base network's hidden
    // layer with its own charge output weights.
    for (int h = 0; h < h_count; ++h) {
      double z = 0.0;
      for (int k = 0; k < d; ++k) z += model.base.w0(t, h, k) * model.base.q_scaler[k] * base.descriptor(i, k);
      q += model.charge_weights[static_cast<std::size_t>(t * h_count + h)] * std::tanh(z - model.base.b0(t, h));
    }
    out.raw_charges.push_back(q);
    total += q;
  }
  // Subtracting the mean makes the charges sum to zero. Example: raw charges 0.3 and -0.1 have
  // mean 0.1 and become 0.2 and -0.2.
  for (double q : out.raw_charges) out.charges.push_back(q - total / static_cast<double>(s.atom_count()));
  out.electrostatic = electrostatic_energy(s, out.charges, model.charge_mode, model_ewald_settings(model));
  out.energy = out.network_energy + out.electrostatic;
  return out;
}

// Uses central differences with two full evaluations per coordinate. The charges are recomputed at
// each displacement, so their response enters the force, and the error is O(h²).
std::vector<double> finite_difference_forces(const ChargeModel& model, const qt::ReferenceStructure& s, double h) {
  std::vector<double> forces(s.positions.size());
  for (std::size_t c = 0; c < s.positions.size(); ++c) {
    qt::ReferenceStructure plus = s, minus = s;
    plus.positions[c] += h;
    minus.positions[c] -= h;
    forces[c] = -(evaluate_charge_model(model, plus).energy - evaluate_charge_model(model, minus).energy) / (2 * h);
  }
  return forces;
}

// Takes one central difference for each of the nine (a, b) pairs, 18 evaluations in all; entry 3a
// + b holds -dE/de_ab.
std::array<double, 9> finite_difference_virial(const ChargeModel& model, const qt::ReferenceStructure& s, double h) {
  std::array<double, 9> w{};
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      const double plus = evaluate_charge_model(model, strained(s, a, b, h)).energy;
      const double minus = evaluate_charge_model(model, strained(s, a, b, -h)).energy;
      w[static_cast<std::size_t>(3 * a + b)] = -(plus - minus) / (2 * h);
    }
  }
  return w;
}

// The Jacobian costs 6n evaluations, each giving all n raw charges. The diagonal q_i δ_ab uses the
// neutralised charges of the undisplaced structure.
std::vector<double> finite_difference_bec(const ChargeModel& model, const qt::ReferenceStructure& s, double h) {
  const std::size_t n = s.atom_count();
  const ChargeResult centre = evaluate_charge_model(model, s);
  // jacobian[(l * n + m) * 3 + b] = dQ_l / dx_m,b (raw network charges)
  std::vector<double> jacobian(n * n * 3);
  for (std::size_t m = 0; m < n; ++m) {
    for (int b = 0; b < 3; ++b) {
      qt::ReferenceStructure plus = s, minus = s;
      plus.positions[3 * m + b] += h;
      minus.positions[3 * m + b] -= h;
      const std::vector<double> qp = evaluate_charge_model(model, plus).raw_charges;
      const std::vector<double> qm = evaluate_charge_model(model, minus).raw_charges;
      for (std::size_t l = 0; l < n; ++l) jacobian[(l * n + m) * 3 + b] = (qp[l] - qm[l]) / (2 * h);
    }
  }
  std::vector<double> bec(9 * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // Indices 0, 4 and 8 are the diagonal of atom i's row-major 3×3 block.
    for (int a = 0; a < 3; ++a) bec[9 * i + 4 * a] = centre.charges[i];
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      // r is the minimum-image x_j - x_i, so each pair's lever arm is taken from the nearest
      // image.
      const std::array<double, 3> r = minimum_image(
          s, {s.positions[3 * j] - s.positions[3 * i], s.positions[3 * j + 1] - s.positions[3 * i + 1],
              s.positions[3 * j + 2] - s.positions[3 * i + 2]});
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
          // pair (i -> j): Q_i's response to x_j, about the midpoint: +r_ij / 2
          bec[9 * i + 3 * a + b] += 0.5 * r[a] * jacobian[(i * n + j) * 3 + b];
          // pair (j -> i): Q_j's response to x_i; r_ji = -r
          bec[9 * i + 3 * a + b] += 0.5 * r[a] * jacobian[(j * n + i) * 3 + b];
        }
      }
    }
    // The sqrt(eps_inf) factor scales the whole tensor, diagonal and pair terms alike.
    for (int c = 0; c < 9; ++c) bec[9 * i + c] *= model.sqrt_epsilon_inf;
  }
  return bec;
}

}  // namespace quorvel::charge_test
