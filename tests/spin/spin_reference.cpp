/*
 * Recomputes the spin descriptor rows in double precision from plain loops, using nothing of the
 * library. reference_spin_weights turns a distance into per-channel weights from a cosine cutoff
 * times shifted Chebyshev polynomials. reference_spin_descriptors walks each atom's neighbour list
 * in the given order and applies the minimum image when any dimension is periodic. It sums
 * weighted moments of bond directions and neighbour spins into per-channel caches, then folds
 * those caches into invariant rows at offsets derived from C and L. For chiral shapes it appends
 * chirality rows after the plain block, whose size reference_spin_dim supplies.
 */
#include "spin/spin_reference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvel::spin_test {
namespace {

using Vec3 = std::array<double, 3>;

constexpr double kPi = 3.14159265358979323846;

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Inverts a row-major 3×3 matrix as its adjugate over the determinant. Only an exactly zero
// determinant is rejected; a nearly singular box returns huge entries.
std::array<double, 9> inverse3(const std::array<double, 9>& m) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  if (det == 0.0) throw std::runtime_error("singular reference box");
  return {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
          (m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
          (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
}

// Real spherical harmonics of orders 2, 3, 4 of a unit vector, m = -l .. l.
std::vector<double> harmonics(int l, const Vec3& u) {
  const double x = u[0], y = u[1], z = u[2];
  const double x2 = x * x, y2 = y * y, z2 = z * z;
  // Any l other than 2 or 3 falls through to order 4; this file calls it only with 2, 3 and 4.
  if (l == 2) {
    const double a = 0.5 * std::sqrt(15.0 / kPi);
    return {a * x * y, a * y * z, 0.25 * std::sqrt(5.0 / kPi) * (3.0 * z2 - 1.0), a * x * z,
            0.25 * std::sqrt(15.0 / kPi) * (x2 - y2)};
  }
  if (l == 3) {
    const double a = 0.25 * std::sqrt(35.0 / (2.0 * kPi));
    const double b = 0.25 * std::sqrt(21.0 / (2.0 * kPi));
    return {a * y * (3.0 * x2 - y2),
            0.5 * std::sqrt(105.0 / kPi) * x * y * z,
            b * y * (5.0 * z2 - 1.0),
            0.25 * std::sqrt(7.0 / kPi) * z * (5.0 * z2 - 3.0),
            b * x * (5.0 * z2 - 1.0),
            0.25 * std::sqrt(105.0 / kPi) * z * (x2 - y2),
            a * x * (x2 - 3.0 * y2)};
  }
  const double a = 0.75 * std::sqrt(35.0 / kPi);
  const double b = 0.75 * std::sqrt(35.0 / (2.0 * kPi));
  const double c = 0.75 * std::sqrt(5.0 / kPi);
  const double d = 0.75 * std::sqrt(5.0 / (2.0 * kPi));
  return {a * x * y * (x2 - y2),
          b * y * z * (3.0 * x2 - y2),
          c * x * y * (7.0 * z2 - 1.0),
          d * y * z * (7.0 * z2 - 3.0),
          3.0 / 16.0 * std::sqrt(1.0 / kPi) * (35.0 * z2 * z2 - 30.0 * z2 + 3.0),
          d * x * z * (7.0 * z2 - 3.0),
          3.0 / 8.0 * std::sqrt(5.0 / kPi) * (x2 - y2) * (7.0 * z2 - 1.0),
          b * x * z * (x2 - 3.0 * y2),
          3.0 / 16.0 * std::sqrt(35.0 / kPi) * (x2 * x2 - 6.0 * x2 * y2 + y2 * y2)};
}

// Seven cubic polynomials of the direction, left unnormalised; kCoupling's second index picks
// among them.
std::vector<double> octupoles(const Vec3& u) {
  const double x = u[0], y = u[1], z = u[2];
  return {y * y * y - 3 * y * z * z, z * z * z - 3 * y * y * z, x * x * y - y * z * z, x * x * z - y * y * z,
          x * y * y - x * z * z,     x * y * z,                 3 * x * z * z - x * x * x};
}

// Nine quartic polynomials, each divided by 7 before returning; kCoupling's third index picks
// among them.
std::vector<double> hexadecapoles(const Vec3& u) {
  const double x = u[0], y = u[1], z = u[2];
  const double x2 = x * x, y2 = y * y, z2 = z * z;
  std::vector<double> h = {x * z * (6 * y2 - x2 - z2),
                           x * y * (x2 + y2 - 6 * z2),
                           x * z * (4 * x2 - 3 * z2 - 3 * y2),
                           x * y * (3 * y2 - 4 * x2 + 3 * z2),
                           y * z * (12 * x2 - 2 * y2 - 2 * z2),
                           2 * (y2 - z2) * (y2 + z2 - 6 * x2),
                           y * z * (4 * y2 - 3 * z2 - 3 * x2),
                           (y2 - x2) * (x2 + y2 - 6 * z2),
                           4 * x2 * x2 + y2 * y2 + 2 * z2 * z2 - 9 * x2 * y2 - 15 * x2 * z2 + 3 * y2 * z2};
  for (double& v : h) v /= 7.0;
  return h;
}

// Chirality coupling: (reduced quadrupole index, octupole index,
// hexadecapole index, coefficient).
struct CouplingTerm {
  // q runs over the five reduced quadrupole values built in reference_spin_descriptors, o over the
  // seven octupoles and h over the nine hexadecapoles.
  int q, o, h;
  double coefficient;
};
// A channel's chirality value is the sum, over these 50 terms, of coefficient · q[q] · octupole[o]
// · hexadecapole[h].
const CouplingTerm kCoupling[50] = {
    {0, 0, 0, 1},    {0, 2, 0, -2},   {0, 2, 2, 1},  {0, 3, 1, 2},    {0, 4, 4, 1},  {0, 4, 6, -1},   {0, 5, 7, 2},
    {0, 6, 4, 0.5},  {1, 0, 1, 1},    {1, 0, 3, 1},  {1, 1, 0, 1},    {1, 1, 2, 1},  {1, 2, 1, -4},   {1, 2, 3, -3},
    {1, 3, 0, -4},   {1, 3, 2, -3},   {1, 4, 5, -0.5}, {1, 4, 7, -2}, {1, 4, 8, -1}, {1, 5, 4, -1},   {1, 5, 6, -4},
    {1, 6, 5, -0.5}, {2, 0, 5, 1},    {2, 0, 7, -2}, {2, 1, 4, 1},    {2, 1, 6, 2},  {2, 2, 5, -1},   {2, 2, 8, -2},
    {2, 3, 4, 1},    {2, 4, 1, -2},   {2, 4, 3, 6},  {2, 5, 0, -4},   {2, 5, 2, -8}, {2, 6, 3, 2},    {3, 0, 6, 1},
    {3, 1, 7, 1},    {3, 2, 4, -0.5}, {3, 3, 8, 1},  {3, 4, 0, 1},    {3, 5, 1, -2}, {3, 5, 3, -4},   {3, 6, 2, 1},
    {4, 1, 1, 1},    {4, 2, 0, 2},    {4, 3, 1, -2}, {4, 3, 3, 1},    {4, 4, 6, 1},  {4, 5, 5, 1},    {4, 5, 7, -2},
    {4, 6, 4, -0.5}};

// Sign of an ordering of 0, 1, 2: zero on any repeated index, +1 when b follows a cyclically. (0,
// 1, 2) gives (1 − 0 + 3) % 3 = 1, so +1; (1, 0, 2) gives 2, so −1.
double levi_civita(int a, int b, int c) {
  if (a == b || b == c || a == c) return 0.0;
  return ((b - a + 3) % 3 == 1) ? 1.0 : -1.0;
}

}  // namespace

// Rows are per_channel[L]·C + 2, plus 2C + min(C, 2) when chiral; C = 2, L = 2 gives 26, or 32
// with the chiral block. L must lie in 0 .. 4 since it indexes the table.
int reference_spin_dim(const SpinShape& shape) {
  const int c = shape.compress;
  const int per_channel[5] = {7, 11, 12, 13, 14};
  return per_channel[shape.l_max] * c + 2 + (shape.chiral ? 2 * c + std::min(c, 2) : 0);
}

std::vector<double> reference_spin_weights(const SpinShape& shape, const std::vector<double>& spin_coefficients,
                                           int pair, double r) {
  // Inside the cutoff x lies in [0, 1). fc falls from 1 to 0 over that range, and t goes from 1 at
  // x = 0 to −1 at x = 1, which keeps acos in its domain.
  const double x = r / shape.cutoff;
  const double fc = 0.5 * std::cos(kPi * x) + 0.5;
  const double t = 2.0 * (x - 1.0) * (x - 1.0) - 1.0;
  const int basis = shape.basis_size + 1;
  std::vector<double> f(basis);
  // Each term lies in [0, fc] because (T_k + 1)/2 lies in [0, 1].
  for (int k = 0; k < basis; ++k) f[k] = 0.5 * (std::cos(k * std::acos(t)) + 1.0) * fc;  // T_k(t) = cos(k acos t)
  const int types2 = shape.num_types * shape.num_types;
  std::vector<double> w(shape.compress, 0.0);
  for (int c = 0; c < shape.compress; ++c) {
    // Coefficients run pair fastest, then basis function, then channel. With T = 2 and B + 1 = 3,
    // channel 1, function 2, pair 3 reads (1·3 + 2)·4 + 3 = 23.
    for (int k = 0; k < basis; ++k) w[c] += f[k] * spin_coefficients[(c * basis + k) * types2 + pair];
  }
  return w;
}

// Each atom's result uses only its own spin and its listed neighbours. A neighbour listed twice is
// summed twice, and an atom with an empty list keeps zero caches.
std::vector<SpinAtomReference> reference_spin_descriptors(const SpinShape& shape,
                                                          const std::vector<double>& spin_coefficients,
                                                          const SpinSystem& system) {
  const int C = shape.compress;
  const int L = shape.l_max;
  // Hexadecapole caches and chirality values exist only for the first min(C, 2) channels.
  const int ch = std::min(C, 2);
  const int n = static_cast<int>(system.types.size());
  // The box is inverted even when no dimension is periodic, so a singular box throws in every
  // case.
  const std::array<double, 9> inverse = inverse3(system.box);
  const bool periodic = system.pbc[0] || system.pbc[1] || system.pbc[2];
  std::vector<SpinAtomReference> out(n);
  for (int i = 0; i < n; ++i) {
    SpinAtomReference& a = out[i];
    const Vec3& si = system.spins[i];
    const auto zeros = [&](int channels, int components) {
      return std::vector<std::vector<double>>(channels, std::vector<double>(components, 0.0));
    };
    a.rho0 = zeros(C, 3);
    a.raw1 = zeros(C, 9);
    a.angular2 = zeros(C, 15);
    a.angular3 = zeros(C, 21);
    a.angular4 = zeros(C, 27);
    a.geom = zeros(C, 6);
    a.rho0_dot = zeros(C, 3);
    a.raw1_dot = zeros(C, 9);
    a.polar = zeros(C, 3);
    a.octupoles = zeros(C, 7);
    a.hexadecapoles = zeros(ch, 9);
    // Four pair sums per channel: s_i·s_j, its square, |s_j|² and (u·s_i)(u·s_j).
    std::vector<std::vector<double>> pair_rows = zeros(4, C);
    std::vector<Vec3> curl(C, Vec3{0, 0, 0});          // sum w u x s_j
    std::vector<double> chiral_scalar(C, 0.0);         // sum w u . (s_i x s_j)
    std::vector<Vec3> chiral_vector(C, Vec3{0, 0, 0});  // sum w u x (s_i x s_j)
    std::vector<std::array<double, 9>> chiral_tensor(C, std::array<double, 9>{});  // sum w u_a (s_i x s_j)_b
    std::vector<std::array<double, 27>> third(C, std::array<double, 27>{});        // sum w u u u

    for (int j : system.neighbors[i]) {
      Vec3 d;
      for (int k = 0; k < 3; ++k) d[k] = system.positions[j][k] - system.positions[i][k];
      if (periodic) {
        Vec3 f;
        // Minimum image: convert to fractional coordinates with the inverse box and round only the
        // periodic components. Map back through the box, whose columns are the lattice vectors.
        for (int k = 0; k < 3; ++k) f[k] = inverse[3 * k] * d[0] + inverse[3 * k + 1] * d[1] + inverse[3 * k + 2] * d[2];
        for (int k = 0; k < 3; ++k) {
          if (system.pbc[k]) f[k] -= std::nearbyint(f[k]);
        }
        for (int k = 0; k < 3; ++k) d[k] = system.box[3 * k] * f[0] + system.box[3 * k + 1] * f[1] + system.box[3 * k + 2] * f[2];
      }
      const double r = std::sqrt(dot(d, d));
      // Pairs at or beyond the cutoff, or at zero separation where u is undefined, are skipped;
      // the negated test also drops a NaN distance.
      if (!(r < shape.cutoff) || r <= 1e-12) continue;
      const Vec3 u{d[0] / r, d[1] / r, d[2] / r};
      const Vec3& sj = system.spins[j];
      // Pair index t_i·T + t_j, so swapping the two types picks a different coefficient set.
      const int pair = system.types[i] * shape.num_types + system.types[j];
      const std::vector<double> w = reference_spin_weights(shape, spin_coefficients, pair, r);
      const double sisj = dot(si, sj);
      const Vec3 sixsj = cross(si, sj);
      const Vec3 uxsj = cross(u, sj);
      const Vec3 ux_sixsj = cross(u, sixsj);
      const std::vector<double> y2 = harmonics(2, u), y3 = harmonics(3, u), y4 = harmonics(4, u);
      const std::vector<double> o = octupoles(u), h = hexadecapoles(u);
      // Traceless products u_a u_b − δ_ab/3 are stored in the order xx, xy, xz, yy, yz, zz. geom
      // keeps this order, and the 3×3 rebuilds below depend on it.
      const double quadrupole[6] = {u[0] * u[0] - 1.0 / 3.0, u[0] * u[1], u[0] * u[2],
                                    u[1] * u[1] - 1.0 / 3.0, u[1] * u[2], u[2] * u[2] - 1.0 / 3.0};
      for (int c = 0; c < C; ++c) {
        const double g = w[c];
        pair_rows[0][c] += g * sisj;
        pair_rows[1][c] += g * sisj * sisj;
        pair_rows[2][c] += g * dot(sj, sj);
        pair_rows[3][c] += g * dot(u, si) * dot(u, sj);
        for (int b = 0; b < 3; ++b) {
          a.rho0[c][b] += g * sj[b];
          a.rho0_dot[c][b] += g * sisj * sj[b];
          a.polar[c][b] += g * u[b];
          curl[c][b] += g * uxsj[b];
          chiral_vector[c][b] += g * ux_sixsj[b];
          for (int aa = 0; aa < 3; ++aa) {
            a.raw1[c][3 * aa + b] += g * u[aa] * sj[b];
            a.raw1_dot[c][3 * aa + b] += g * sisj * u[aa] * sj[b];
            chiral_tensor[c][3 * aa + b] += g * u[aa] * sixsj[b];
          }
          // Harmonic component m along spin axis b is stored at 3m + b.
          for (int m = 0; m < 5; ++m) a.angular2[c][3 * m + b] += g * y2[m] * sj[b];
          for (int m = 0; m < 7; ++m) a.angular3[c][3 * m + b] += g * y3[m] * sj[b];
          for (int m = 0; m < 9; ++m) a.angular4[c][3 * m + b] += g * y4[m] * sj[b];
        }
        for (int k = 0; k < 6; ++k) a.geom[c][k] += g * quadrupole[k];
        for (int k = 0; k < 7; ++k) a.octupoles[c][k] += g * o[k];
        if (c < ch) {
          for (int k = 0; k < 9; ++k) a.hexadecapoles[c][k] += g * h[k];
        }
        chiral_scalar[c] += g * dot(u, sixsj);
        for (int p = 0; p < 3; ++p) {
          for (int q = 0; q < 3; ++q) {
            // third holds the full 27-entry tensor of u u u at index 9p + 3q + s.
            for (int s = 0; s < 3; ++s) third[c][9 * p + 3 * q + s] += g * u[p] * u[q] * u[s];
          }
        }
      }
    }

    // Rows.
    a.rows.assign(reference_spin_dim(shape), 0.0);
    const double s2 = dot(si, si);
    // Rows 0 and 1 depend only on the atom's own spin; with no neighbours every other row stays
    // zero.
    a.rows[0] = s2;
    a.rows[1] = s2 * s2;
    for (int tau = 0; tau < 4; ++tau) {
      // Pair rows are tau-major at 2 + tau·C + c and fill rows 2 .. 4C + 1.
      for (int c = 0; c < C; ++c) a.rows[2 + tau * C + c] = pair_rows[tau][c];
    }
    // Later blocks sit at row m·C + 2 + c. For L ≥ 1, blocks 5–7 and then blocks 8 .. 6+L come
    // first, pushing the last three blocks to L + 7 .. L + 9. At L = 0 kappa is 0, so coupling and
    // the rho0 product take blocks 5 and 6. For L = 2, kappa is 4 and the blocks run 9, 10, 11,
    // giving a total of 12C + 2.
    const int kappa = L == 0 ? 0 : L + 2;
    for (int c = 0; c < C; ++c) {
      const auto& R = a.raw1[c];
      a.rows[4 * C + 2 + c] = dot(Vec3{a.rho0[c][0], a.rho0[c][1], a.rho0[c][2]},
                                  Vec3{a.rho0[c][0], a.rho0[c][1], a.rho0[c][2]});
      if (L >= 1) {
        const double tr = R[0] + R[4] + R[8];
        a.rows[5 * C + 2 + c] = tr * tr;
        a.rows[6 * C + 2 + c] = dot(curl[c], curl[c]);
        double dev = 0.0;
        for (int p = 0; p < 3; ++p) {
          for (int q = 0; q < 3; ++q) {
            // Deviator of the symmetric part of raw1: symmetrise, subtract tr/3 on the diagonal,
            // and sum the squares of all nine entries.
            const double s = 0.5 * (R[3 * p + q] + R[3 * q + p]) - (p == q ? tr / 3.0 : 0.0);
            dev += s * s;
          }
        }
        a.rows[7 * C + 2 + c] = dev;
        double md = 0.0;
        for (int k = 0; k < 9; ++k) md += R[k] * a.raw1_dot[c][k];
        a.rows[(7 + kappa) * C + 2 + c] = md;
      }
      const std::vector<double>* angular[3] = {&a.angular2[c], &a.angular3[c], &a.angular4[c]};
      for (int l = 2; l <= L; ++l) {
        double norm = 0.0;
        for (double v : *angular[l - 2]) norm += v * v;
        a.rows[(6 + l) * C + 2 + c] = norm;
      }
      const auto& G = a.geom[c];
      // geom is rebuilt as a symmetric matrix, and coupling is s_iᵀ G s_i.
      const double gm[3][3] = {{G[0], G[1], G[2]}, {G[1], G[3], G[4]}, {G[2], G[4], G[5]}};
      double coupling = 0.0;
      for (int p = 0; p < 3; ++p) {
        for (int q = 0; q < 3; ++q) coupling += si[p] * gm[p][q] * si[q];
      }
      a.rows[(5 + kappa) * C + 2 + c] = coupling;
      a.rows[(6 + kappa) * C + 2 + c] = a.rho0[c][0] * a.rho0_dot[c][0] + a.rho0[c][1] * a.rho0_dot[c][1] +
                                        a.rho0[c][2] * a.rho0_dot[c][2];
    }

    if (!shape.chiral) continue;
    // The chiral block starts right after the plain rows of the same C and L.
    const int first = reference_spin_dim(SpinShape{C, shape.basis_size, L, false, shape.num_types, shape.cutoff});
    a.chirals.assign(ch, 0.0);
    for (int c = 0; c < C; ++c) {
      const auto& G = a.geom[c];
      if (c < ch) {
        // Built from geom entries indexed xx = 0, xy = 1, xz = 2, yy = 3, yz = 4, zz = 5.
        const double q[5] = {G[0] - G[5], -G[4], 0.5 * G[2], G[1], G[0] - G[3]};
        double chi = 0.0;
        for (const CouplingTerm& term : kCoupling) {
          chi += term.coefficient * q[term.q] * a.octupoles[c][term.o] * a.hexadecapoles[c][term.h];
        }
        a.chirals[c] = chi;
        // Chiral rows: first + c for the first min(C, 2) channels, then C rows of polar ·
        // chiral_vector from first + ch, then C tensor rows from first + ch + C. That is 2C +
        // min(C, 2) rows, matching reference_spin_dim.
        a.rows[first + c] = chi * chiral_scalar[c];
      }
      a.rows[first + ch + c] = dot(Vec3{a.polar[c][0], a.polar[c][1], a.polar[c][2]}, chiral_vector[c]);
      const double gm[3][3] = {{G[0], G[1], G[2]}, {G[1], G[3], G[4]}, {G[2], G[4], G[5]}};
      double m[3][3] = {};
      for (int p = 0; p < 3; ++p) {
        for (int b = 0; b < 3; ++b) {
          for (int beta = 0; beta < 3; ++beta) {
            for (int alpha = 0; alpha < 3; ++alpha) {
              const double e = levi_civita(p, beta, alpha);
              if (e == 0.0) continue;
              for (int gamma = 0; gamma < 3; ++gamma) {
                // m[p][b] = Σ ε(p, β, α)·G[α][γ]·third[γ][β][b]; combinations with a repeated
                // index have sign zero and are skipped.
                m[p][b] += e * gm[alpha][gamma] * third[c][9 * gamma + 3 * beta + b];
              }
            }
          }
        }
      }
      double tensor = 0.0;
      for (int p = 0; p < 3; ++p) {
        // Only the symmetric part of m enters the contraction with chiral_tensor.
        for (int b = 0; b < 3; ++b) tensor += 0.5 * (m[p][b] + m[b][p]) * chiral_tensor[c][3 * p + b];
      }
      a.rows[first + ch + C + c] = tensor;
    }
  }
  return out;
}

}  // namespace quorvel::spin_test
