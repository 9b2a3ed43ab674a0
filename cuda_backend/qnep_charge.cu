#include "cuda_backend/qnep_charge.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "cuda_backend/angular_force.h"
#include "cuda_backend/angular_harmonics.cuh"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/device_runtime.cuh"
#include "cuda_backend/model_type.cuh"
#include "cuda_backend/minimum_image.cuh"
#include "cuda_backend/pair_force_terms.cuh"

namespace quorvel::cuda_backend {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrtPi = 1.7724538509055159;
constexpr int kSumThreads = 256;
constexpr int kApplyThreads = 32;
constexpr int kApplySums = 11;

// Block m: S(k_m) = sum_a q_a exp(-i k_m . r_a).
__global__ void reciprocal_sums(int atom_count, int atom_capacity, const double* charge, const double* positions_soa3,
                                const double* kx, const double* ky, const double* kz, double* s_real,
                                double* s_imag) {
  QVL_DYNAMIC_SHARED(double, reciprocal_partial);
  const std::size_t capacity = static_cast<std::size_t>(atom_capacity);
  const int m = static_cast<int>(blockIdx.x);
  const int tau = static_cast<int>(threadIdx.x);
  double re = 0.0;
  double im = 0.0;
  for (int a = tau; a < atom_count; a += kSumThreads) {
    const double theta =
        ::fma(kz[m], positions_soa3[2 * capacity + a], ::fma(kx[m], positions_soa3[a], ky[m] * positions_soa3[capacity + a]));
    const double q = charge[a];
    re += q * ::cos(theta);
    im -= q * ::sin(theta);
  }
  reciprocal_partial[tau] = re;
  reciprocal_partial[kSumThreads + tau] = im;
  __syncthreads();
  for (int s = kSumThreads / 2; s > 0; s /= 2) {
    if (tau < s) {
      reciprocal_partial[tau] += reciprocal_partial[tau + s];
      reciprocal_partial[kSumThreads + tau] += reciprocal_partial[kSumThreads + tau + s];
    }
    __syncthreads();
  }
  if (tau == 0) {
    s_real[m] = reciprocal_partial[0];
    s_imag[m] = reciprocal_partial[kSumThreads];
  }
}

// Block a: atom a's share of the reciprocal energy, its charge derivative,
// force and virial row.
__global__ void reciprocal_apply(int atom_count, int atom_capacity, int count, double quarter_alpha_inverse_squared,
                                 const double* charge, const double* positions_soa3, const double* kx,
                                 const double* ky, const double* kz, const double* g, const double* s_real,
                                 const double* s_imag, double* potential, double* force_soa3, double* virial_soa9,
                                 float* d_real) {
  QVL_DYNAMIC_SHARED(double, reciprocal_apply_partial);
  const std::size_t capacity = static_cast<std::size_t>(atom_capacity);
  const int a = static_cast<int>(blockIdx.x);
  if (a >= atom_count) return;
  const int tau = static_cast<int>(threadIdx.x);
  const double q = charge[a];
  const double x = positions_soa3[a];
  const double y = positions_soa3[capacity + a];
  const double z = positions_soa3[2 * capacity + a];
  // E, D, Fx, Fy, Fz, Wxx, Wyy, Wzz, Wxy, Wyz, Wzx
  double acc[kApplySums] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  for (int m = tau; m < count; m += kApplyThreads) {
    const double theta = ::fma(kz[m], z, ::fma(kx[m], x, ky[m] * y));
    const double sin_theta = ::sin(theta);
    const double cos_theta = ::cos(theta);
    const double c = g[m] * (cos_theta * s_real[m] - sin_theta * s_imag[m]);
    const double s = g[m] * (sin_theta * s_real[m] + cos_theta * s_imag[m]);
    const double k_squared = kx[m] * kx[m] + ky[m] * ky[m] + kz[m] * kz[m];
    const double kappa = 2.0 / k_squared + 2.0 * quarter_alpha_inverse_squared;
    const double qc = q * c;
    acc[0] += qc;
    acc[1] += c;
    acc[2] += kx[m] * s;
    acc[3] += ky[m] * s;
    acc[4] += kz[m] * s;
    acc[5] += (1.0 - kappa * kx[m] * kx[m]) * qc;
    acc[6] += (1.0 - kappa * ky[m] * ky[m]) * qc;
    acc[7] += (1.0 - kappa * kz[m] * kz[m]) * qc;
    acc[8] -= kappa * kx[m] * ky[m] * qc;
    acc[9] -= kappa * ky[m] * kz[m] * qc;
    acc[10] -= kappa * kz[m] * kx[m] * qc;
  }
  for (int e = 0; e < kApplySums; ++e) reciprocal_apply_partial[e * kApplyThreads + tau] = acc[e];
  __syncthreads();
  for (int s = kApplyThreads / 2; s > 0; s /= 2) {
    if (tau < s) {
      for (int e = 0; e < kApplySums; ++e) {
        reciprocal_apply_partial[e * kApplyThreads + tau] += reciprocal_apply_partial[e * kApplyThreads + tau + s];
      }
    }
    __syncthreads();
  }
  if (tau != 0) return;
  double sum[kApplySums];
  for (int e = 0; e < kApplySums; ++e) sum[e] = reciprocal_apply_partial[e * kApplyThreads];
  const double k_c = kQnepCoulombConstant;
  potential[a] += k_c * sum[0];
  // Device order xx, yy, zz, xy, xz, yz, yx, zx, zy; the tensor is symmetric.
  const double w[9] = {sum[5], sum[6], sum[7], sum[8], sum[10], sum[9], sum[8], sum[10], sum[9]};
  for (int e = 0; e < 9; ++e) virial_soa9[e * capacity + a] += k_c * w[e];
  d_real[a] = static_cast<float>(2.0 * k_c * sum[1]);
  for (int c = 0; c < 3; ++c) force_soa3[c * capacity + a] += 2.0 * k_c * q * sum[2 + c];
}

// One thread per atom: the real-space pair term over the radial list (both
// halves of each pair gathered into the atom's own outputs), and the self
// term of the Ewald mode.
__global__ void real_space_charge(int atom_count, int atom_capacity, int charge_mode, double cutoff_radial,
                                  SimulationBox box, const std::int32_t* nn_radial,
                                  const std::int32_t* nl_radial_slot_major, const double* charge,
                                  const double* positions_soa3, double* potential, double* force_soa3,
                                  double* virial_soa9, float* d_real) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= atom_count) return;
  const std::size_t capacity = static_cast<std::size_t>(atom_capacity);
  const double rc = cutoff_radial;
  const double alpha = kPi / rc;
  const double beta = 2.0 * alpha / kSqrtPi;
  const double erfc_pi = ::erfc(kPi);
  const double shift_force = erfc_pi / (rc * rc) + beta * ::exp(-kPi * kPi) / rc;
  const double k_c = kQnepCoulombConstant;
  const bool shifted = charge_mode == 3;

  const double q_i = charge[i];
  double energy = shifted ? 0.0 : -(alpha / kSqrtPi) * q_i * q_i;
  double derivative = shifted ? 0.0 : -beta * q_i;
  double force[3] = {0.0, 0.0, 0.0};
  double virial[9] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const int count = nn_radial[i];
  for (int slot = 0; slot < count; ++slot) {
    const int j = nl_radial_slot_major[slot * capacity + i];
    const double q_j = charge[j];
    double r[3] = {positions_soa3[j] - positions_soa3[i], positions_soa3[capacity + j] - positions_soa3[capacity + i],
                   positions_soa3[2 * capacity + j] - positions_soa3[2 * capacity + i]};
    apply_minimum_image(box, r[0], r[1], r[2]);
    for (int c = 0; c < 3; ++c) r[c] = static_cast<double>(static_cast<float>(r[c]));
    const double d = ::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    const double erfc_term = ::erfc(alpha * d) / d;
    const double phi = shifted ? erfc_term - erfc_pi / rc + shift_force * (d - rc) : erfc_term;
    energy += 0.5 * q_i * q_j * phi;
    derivative += q_j * phi;
    const double psi = beta * ::exp(-alpha * alpha * d * d) + erfc_term;
    const double h = shifted ? -(k_c / 2.0) * q_i * q_j * (psi / (d * d) - shift_force / d)
                             : -(k_c / 2.0) * q_i * q_j * psi / (d * d);
    const double f[3] = {h * r[0], h * r[1], h * r[2]};
    for (int c = 0; c < 3; ++c) force[c] += 2.0 * f[c];
    virial[0] -= r[0] * f[0];
    virial[1] -= r[1] * f[1];
    virial[2] -= r[2] * f[2];
    virial[3] -= r[0] * f[1];
    virial[4] -= r[0] * f[2];
    virial[5] -= r[1] * f[2];
    virial[6] -= r[1] * f[0];
    virial[7] -= r[2] * f[0];
    virial[8] -= r[2] * f[1];
  }
  for (int c = 0; c < 3; ++c) force_soa3[c * capacity + i] += force[c];
  for (int e = 0; e < 9; ++e) virial_soa9[e * capacity + i] += virial[e];
  d_real[i] += static_cast<float>(k_c * derivative);
  potential[i] += k_c * energy;
}

// One block: d_real minus its mean over the structure's atoms.
__global__ void zero_mean_d_real_kernel(int atom_count, float* d_real) {
  QVL_DYNAMIC_SHARED(float, d_real_partial);
  const int tau = static_cast<int>(threadIdx.x);
  float sum = 0.0f;
  for (int a = tau; a < atom_count; a += kSumThreads) sum += d_real[a];
  d_real_partial[tau] = sum;
  __syncthreads();
  for (int s = kSumThreads / 2; s > 0; s /= 2) {
    if (tau < s) d_real_partial[tau] += d_real_partial[tau + s];
    __syncthreads();
  }
  const float mean = d_real_partial[0] / static_cast<float>(atom_count);
  for (int a = tau; a < atom_count; a += kSumThreads) d_real[a] -= mean;
}

// ---- Born effective charges

constexpr int kBecThreads = 256;
// Row-major tensor component -> device virial component.
__constant__ int kBecToVirial[9] = {0, 3, 4, 6, 1, 5, 7, 8, 2};

__global__ void initialize_qnep_bec(int atom_count, int atom_capacity, const double* charge, double* bec_soa9) {
  const std::uint64_t t = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const std::uint64_t atoms = static_cast<std::uint64_t>(atom_count);
  if (t >= 9 * atoms) return;
  const int c = static_cast<int>(t / atoms);
  const std::uint64_t i = t % atoms;
  bec_soa9[static_cast<std::size_t>(c) * atom_capacity + i] = (c == 0 || c == 4 || c == 8) ? charge[i] : 0.0;
}

__global__ void copy_charge_derivative_to_fp(std::uint64_t count, const float* charge_derivative, float* fp) {
  const std::uint64_t t = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t < count) fp[t] = charge_derivative[t];
}

__global__ void accumulate_qnep_radial_bec(int atom_count, int atom_capacity, int num_types, int n_max_radial,
                                           int basis_size_radial, float cutoff_radial, SimulationBox box,
                                           const std::int32_t* types, const double* positions_soa3,
                                           const std::int32_t* nn_radial, const std::int32_t* nl_radial_slot_major,
                                           const float* charge_derivative, const float* type_pair_major_coefficients,
                                           double* bec_soa9) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= atom_count) return;
  const int count = nn_radial[i];
  if (count <= 0) return;
  const std::size_t capacity = static_cast<std::size_t>(atom_capacity);
  const int t_i = types[i];
  if (!is_model_type(t_i, num_types)) return;
  const int channels = n_max_radial + 1;
  const int basis = basis_size_radial + 1;
  const float rc = cutoff_radial;
  const float rc_inverse = 1.0f / rc;
  for (int slot = 0; slot < count; ++slot) {
    const int j = nl_radial_slot_major[slot * capacity + i];
    const int t_j = types[j];
    if (!is_model_type(t_j, num_types)) continue;
    float r[3];
    angular_harmonics::pair_displacement(positions_soa3, capacity, i, j, box, r[0], r[1], r[2]);
    const float d = sqrtf(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    if (!(d > 0.0f)) continue;
    const float d_inverse = 1.0f / d;
    float sum = 0.0f;
    const float* pair = type_pair_major_coefficients +
                        (static_cast<std::size_t>(t_i) * num_types + t_j) * channels * basis;
    for (int n = 0; n < channels; ++n) {
      float g = 0.0f;
      for_each_basis_derivative(d, rc, rc_inverse, basis_size_radial,
                                [&](int k, float value) { g += pair[n * basis + k] * value; });
      sum += charge_derivative[n * capacity + i] * g;
    }
    const float a[3] = {sum * d_inverse * r[0], sum * d_inverse * r[1], sum * d_inverse * r[2]};
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 3; ++column) {
        const double value = 0.5 * static_cast<double>(r[row] * a[column]);
        const std::size_t c = static_cast<std::size_t>(3 * row + column);
        atomicAdd(&bec_soa9[c * capacity + i], value);
        atomicAdd(&bec_soa9[c * capacity + j], -value);
      }
    }
  }
}

__global__ void add_internal_virial_to_raw_bec(int atom_count, int atom_capacity, double factor,
                                               const double* virial_soa9, double* bec_soa9) {
  const std::uint64_t t = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const std::uint64_t atoms = static_cast<std::uint64_t>(atom_count);
  if (t >= 9 * atoms) return;
  const int c = static_cast<int>(t / atoms);
  const std::uint64_t i = t % atoms;
  const std::size_t capacity = static_cast<std::size_t>(atom_capacity);
  bec_soa9[c * capacity + i] += factor * virial_soa9[static_cast<std::size_t>(kBecToVirial[c]) * capacity + i];
}

__global__ void scale_qnep_bec(std::uint64_t count, double factor, double* bec_soa9) {
  const std::uint64_t t = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t < count) bec_soa9[t] *= factor;
}

// Blocks of `threads` covering `count` items.
unsigned blocks_for(std::uint64_t count, int threads) {
  return static_cast<unsigned>((count + static_cast<std::uint64_t>(threads) - 1) / static_cast<std::uint64_t>(threads));
}

void clear_device(void* pointer, std::size_t bytes, const char* step) {
  check_cuda(cudaMemset(pointer, 0, bytes), step);
}

// Frees a device k-space and the host lists on every exit from the
// reciprocal step.
class KSpaceScope {
 public:
  explicit KSpaceScope(DeviceKSpace& kspace) : kspace_(kspace) {}
  ~KSpaceScope() { free_kspace(kspace_); }
  KSpaceScope(const KSpaceScope&) = delete;
  KSpaceScope& operator=(const KSpaceScope&) = delete;

 private:
  DeviceKSpace& kspace_;
};

// The reciprocal method named by QUORVEL_QNEP_KSPACE; only the direct sum
// exists.
void require_direct_kspace() {
  const char* value = std::getenv("QUORVEL_QNEP_KSPACE");
  if (value == nullptr || std::strcmp(value, "direct") == 0) return;
  if (std::strcmp(value, "pppm") == 0) {
    throw std::runtime_error("qNEP PPPM support is disabled; rebuild with QUORVEL_CUDA_ENABLE_QNEP_PPPM=ON");
  }
  throw std::runtime_error("QUORVEL_QNEP_KSPACE must be 'direct' or 'pppm'");
}

double* device_copy(const std::vector<double>& host, const char* step) {
  void* pointer = nullptr;
  check_cuda(cudaMalloc(&pointer, host.size() * sizeof(double)), step);
  const cudaError_t status = cudaMemcpy(pointer, host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice);
  if (status != cudaSuccess) {
    (void)cudaFree(pointer);
    check_cuda(status, step);
  }
  return static_cast<double*>(pointer);
}

}  // namespace

void cross_product(const double* a, const double* b, double* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

double area(const double* a, const double* b) {
  double c[3];
  cross_product(a, b, c);
  return std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
}

namespace {

// The lattice vectors (columns of the box), the signed volume and the
// reciprocal basis b_c = (2 pi / V) (a_{c+1} x a_{c+2}).
struct ReciprocalBasis {
  double b1[3], b2[3], b3[3];
  double volume;
  double scale;  // 2 pi / V
};

ReciprocalBasis reciprocal_basis(const SimulationBox& box) {
  const double* b = box.box_row_major9;
  const double a1[3] = {b[0], b[3], b[6]};
  const double a2[3] = {b[1], b[4], b[7]};
  const double a3[3] = {b[2], b[5], b[8]};
  double c1[3], c2[3], c3[3];
  cross_product(a2, a3, c1);
  cross_product(a3, a1, c2);
  cross_product(a1, a2, c3);
  ReciprocalBasis r{};
  r.volume = (b[4] * b[8] - b[5] * b[7]) * b[0] + (b[5] * b[6] - b[8] * b[3]) * b[1] +
             (b[7] * b[3] - b[4] * b[6]) * b[2];
  r.scale = 2.0 * kPi / r.volume;
  for (int c = 0; c < 3; ++c) {
    r.b1[c] = r.scale * c1[c];
    r.b2[c] = r.scale * c2[c];
    r.b3[c] = r.scale * c3[c];
  }
  return r;
}

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Integers n with |center - n| < half_width, widened by one on each side so
// that rounding in center and half_width cannot drop one, within [-bound,
// bound].
void index_window(double center, double half_width, std::int64_t bound, std::int64_t& low, std::int64_t& high) {
  const double limit = static_cast<double>(bound) + 1.0;
  low = static_cast<std::int64_t>(std::clamp(std::floor(center - half_width) - 1.0, -limit, limit));
  high = static_cast<std::int64_t>(std::clamp(std::ceil(center + half_width) + 1.0, -limit, limit));
  low = std::max(low, -bound);
  high = std::min(high, bound);
}

// Largest bounds the enumeration accepts at all. Beyond 2^30 vectors
// neither the list nor the kernels' int counts could hold them; the rows of
// the first index are all visited (the other two are windowed), so their
// bound is kept to 2^24; the other bounds only have to convert exactly.
constexpr double kMaxKSpaceVectors = 1073741824.0;    // 2^30
constexpr double kMaxKSpaceFirstIndex = 16777216.0;   // 2^24
constexpr double kMaxKSpaceIndex = 1125899906842624.0;  // 2^50

// Vectors every structure may use, and vectors per atom beyond that.
constexpr double kKSpaceVectorsAnyStructure = 524288.0;  // 2^19
constexpr double kKSpaceVectorsPerAtom = 256.0;

}  // namespace

double qnep_kspace_vector_estimate(const SimulationBox& box, double alpha) {
  const double volume = std::fabs(reciprocal_basis(box).volume);
  return 2.0 / 3.0 * kPi * alpha * alpha * alpha * volume;
}

double qnep_kspace_vector_limit(int atom_count) {
  const double by_atoms = kKSpaceVectorsPerAtom * static_cast<double>(std::max(atom_count, 0));
  return std::min(kMaxKSpaceVectors, std::max(kKSpaceVectorsAnyStructure, by_atoms));
}

QnepKSpace make_qnep_kspace(const SimulationBox& box, double alpha) {
  const ReciprocalBasis r = reciprocal_basis(box);
  const double volume = r.volume;
  const double* b1 = r.b1;
  const double* b2 = r.b2;
  const double* b3 = r.b3;
  const double k_max_length = 2.0 * kPi * alpha;
  const double reciprocal_volume = 248.05021344239853 / std::fabs(volume);
  const double i_bound = k_max_length * area(b2, b3) / reciprocal_volume;
  const double j_bound = k_max_length * area(b3, b1) / reciprocal_volume;
  const double k_bound = k_max_length * area(b1, b2) / reciprocal_volume;
  QnepKSpace kspace;
  // A flat box has no reciprocal lattice to list.
  if (!std::isfinite(i_bound) || !std::isfinite(j_bound) || !std::isfinite(k_bound)) return kspace;
  if (!(qnep_kspace_vector_estimate(box, alpha) <= kMaxKSpaceVectors) || i_bound > kMaxKSpaceFirstIndex ||
      j_bound > kMaxKSpaceIndex || k_bound > kMaxKSpaceIndex) {
    throw std::runtime_error("qNEP reciprocal space of this box is too large to enumerate");
  }
  const auto i_max = static_cast<std::int64_t>(i_bound);
  const auto j_max = static_cast<std::int64_t>(j_bound);
  const auto k_max = static_cast<std::int64_t>(k_bound);
  const double k_squared_limit = 39.47841760435743 * alpha * alpha;
  const double quarter_alpha_inverse_squared = 0.25 / (alpha * alpha);
  const double weight = 2.0 * std::fabs(r.scale);

  // Only rows that can reach the ball are visited: with u the part of b2
  // normal to b3, |k| < K implies |k . u| < K |u| (a window of j for each i)
  // and |k . b3| < K |b3| (a window of k for each i and j). The windows keep
  // the order and the vectors of the full index ranges while the work
  // follows the number of vectors, not the shape of the cell.
  const double b3_squared = dot(b3, b3);
  const double b2_along_b3 = dot(b2, b3) / b3_squared;
  const double u[3] = {b2[0] - b2_along_b3 * b3[0], b2[1] - b2_along_b3 * b3[1], b2[2] - b2_along_b3 * b3[2]};
  const double u_squared = dot(u, u);
  const double b1_along_u = dot(b1, u) / u_squared;
  const double j_half_width = k_max_length / std::sqrt(u_squared);
  const double k_half_width = k_max_length / std::sqrt(b3_squared);
  const double b1_along_b3 = dot(b1, b3) / b3_squared;

  for (std::int64_t i = 0; i <= i_max; ++i) {
    std::int64_t j_low = 0, j_high = 0;
    index_window(-static_cast<double>(i) * b1_along_u, j_half_width, j_max, j_low, j_high);
    if (i == 0) j_low = std::max<std::int64_t>(j_low, 0);
    for (std::int64_t j = j_low; j <= j_high; ++j) {
      std::int64_t k_low = 0, k_high = 0;
      index_window(-(static_cast<double>(i) * b1_along_b3 + static_cast<double>(j) * b2_along_b3), k_half_width,
                   k_max, k_low, k_high);
      if (i == 0 && j == 0) k_low = std::max<std::int64_t>(k_low, 1);
      for (std::int64_t k = k_low; k <= k_high; ++k) {
        const double id = static_cast<double>(i);
        const double jd = static_cast<double>(j);
        const double kd = static_cast<double>(k);
        const double kx = jd * b2[0] + id * b1[0] + kd * b3[0];
        const double ky = jd * b2[1] + id * b1[1] + kd * b3[1];
        const double kz = jd * b2[2] + id * b1[2] + kd * b3[2];
        const double k_squared = kx * kx + ky * ky + kz * kz;
        if (!(k_squared < k_squared_limit)) continue;
        kspace.kx.push_back(kx);
        kspace.ky.push_back(ky);
        kspace.kz.push_back(kz);
        kspace.g.push_back(weight / k_squared * std::exp(-k_squared * quarter_alpha_inverse_squared));
      }
    }
  }
  return kspace;
}

DeviceKSpace copy_kspace_to_device(const QnepKSpace& kspace) {
  DeviceKSpace out;
  const int count = static_cast<int>(kspace.g.size());
  if (count == 0) return out;
  try {
    out.count = count;
    out.kx = device_copy(kspace.kx, "copy qNEP kx");
    out.ky = device_copy(kspace.ky, "copy qNEP ky");
    out.kz = device_copy(kspace.kz, "copy qNEP kz");
    out.g = device_copy(kspace.g, "copy qNEP G");
    void* pointer = nullptr;
    check_cuda(cudaMalloc(&pointer, static_cast<std::size_t>(count) * sizeof(double)), "allocate qNEP S_real");
    out.s_real = static_cast<double*>(pointer);
    pointer = nullptr;
    check_cuda(cudaMalloc(&pointer, static_cast<std::size_t>(count) * sizeof(double)), "allocate qNEP S_imag");
    out.s_imag = static_cast<double*>(pointer);
  } catch (...) {
    free_kspace(out);
    throw;
  }
  return out;
}

void free_kspace(DeviceKSpace& kspace) noexcept {
  double** arrays[6] = {&kspace.kx, &kspace.ky, &kspace.kz, &kspace.g, &kspace.s_real, &kspace.s_imag};
  for (double** array : arrays) {
    if (*array != nullptr) (void)cudaFree(*array);
    *array = nullptr;
  }
  kspace.count = 0;
}

namespace {

// The direct sum costs atoms x vectors, and the vectors grow with the box
// volume at a fixed splitting parameter. A box far larger than its atoms
// fill is refused before anything is listed.
void require_kspace_within_limit(const SimulationBox& box, double alpha, int atom_count) {
  const double estimate = qnep_kspace_vector_estimate(box, alpha);
  const double limit = qnep_kspace_vector_limit(atom_count);
  if (estimate <= limit) return;
  char text[256];
  std::snprintf(text, sizeof text,
                "qNEP reciprocal sum needs about %.3g wave vectors for this box, more than the %.0f allowed for %d "
                "atoms (the box is far larger than its atoms fill)",
                estimate, limit, atom_count);
  throw std::runtime_error(text);
}

}  // namespace

void apply_qnep_charge_terms_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                       DeviceWorkspace& workspace, bool, bool) {
  require(atom_count > 0, "atom_count must be positive");
  require(protocol.charge_mode > 0, "qNEP charge terms require charge mode");
  const DeviceWorkspaceView w = workspace.view();
  require(static_cast<std::uint64_t>(atom_count) <= w.atom_capacity, "atom_count exceeds workspace atom capacity");
  require(w.charge != nullptr, "workspace missing charge output");
  require(w.positions_soa3 != nullptr, "workspace missing positions");
  require(w.potential != nullptr, "workspace missing potential output");
  require(w.force_soa3 != nullptr, "workspace missing force output");
  require(w.virial_soa9 != nullptr, "workspace missing virial output");
  require(w.d_real != nullptr, "workspace missing D_real cache");
  const std::size_t capacity = static_cast<std::size_t>(w.atom_capacity);
  const int atom_capacity = static_cast<int>(w.atom_capacity);

  clear_device(w.force_soa3, 3 * capacity * sizeof(double), "clear qNEP charge force");
  clear_device(w.virial_soa9, 9 * capacity * sizeof(double), "clear qNEP charge virial");
  clear_device(w.d_real, capacity * sizeof(float), "clear qNEP D_real");

  const double alpha = kPi / protocol.cutoff_radial;
  if (protocol.charge_mode == 1 || protocol.charge_mode == 2) {
    require_direct_kspace();
    require_kspace_within_limit(box, alpha, atom_count);
    DeviceKSpace kspace = copy_kspace_to_device(make_qnep_kspace(box, alpha));
    KSpaceScope scope(kspace);
    if (kspace.count > 0) {
      device::launch(reciprocal_sums, dim3(static_cast<unsigned>(kspace.count)), dim3(kSumThreads),
                     2 * kSumThreads * sizeof(double), cudaStream_t{}, atom_count, atom_capacity,
                     static_cast<const double*>(w.charge), static_cast<const double*>(w.positions_soa3),
                     static_cast<const double*>(kspace.kx), static_cast<const double*>(kspace.ky),
                     static_cast<const double*>(kspace.kz), kspace.s_real, kspace.s_imag);
      check_cuda(cudaGetLastError(), "qNEP reciprocal sums launch failed");
      device::launch(reciprocal_apply, dim3(static_cast<unsigned>(atom_count)), dim3(kApplyThreads),
                     kApplySums * kApplyThreads * sizeof(double), cudaStream_t{}, atom_count, atom_capacity,
                     kspace.count, 0.25 / (alpha * alpha), static_cast<const double*>(w.charge),
                     static_cast<const double*>(w.positions_soa3), static_cast<const double*>(kspace.kx),
                     static_cast<const double*>(kspace.ky), static_cast<const double*>(kspace.kz),
                     static_cast<const double*>(kspace.g), static_cast<const double*>(kspace.s_real),
                     static_cast<const double*>(kspace.s_imag), w.potential, w.force_soa3, w.virial_soa9, w.d_real);
      check_cuda(cudaGetLastError(), "qNEP reciprocal apply launch failed");
      // The k-space arrays are freed when the scope ends; the kernels that
      // read them must have finished by then.
      check_cuda(cudaDeviceSynchronize(), "qNEP charge terms failed");
    }
  }
  if (protocol.charge_mode == 1 || protocol.charge_mode == 3) {
    require(w.nn_radial != nullptr, "workspace missing radial counts");
    require(w.nl_radial_slot_major != nullptr, "workspace missing radial neighbors");
    device::launch(real_space_charge, dim3(blocks_for(static_cast<std::uint64_t>(atom_count), 32)), dim3(32), 0,
                   cudaStream_t{}, atom_count, atom_capacity, protocol.charge_mode, protocol.cutoff_radial, box,
                   static_cast<const std::int32_t*>(w.nn_radial), static_cast<const std::int32_t*>(w.nl_radial_slot_major),
                   static_cast<const double*>(w.charge), static_cast<const double*>(w.positions_soa3), w.potential,
                   w.force_soa3, w.virial_soa9, w.d_real);
    check_cuda(cudaGetLastError(), "qNEP real-space charge launch failed");
  }
  device::launch(zero_mean_d_real_kernel, dim3(1), dim3(kSumThreads), kSumThreads * sizeof(float), cudaStream_t{},
                 atom_count, w.d_real);
  check_cuda(cudaGetLastError(), "qNEP zero-mean D_real launch failed");
  check_cuda(cudaDeviceSynchronize(), "qNEP charge terms failed");
}

void accumulate_qnep_radial_bec_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                          const DeviceModel& model, DeviceWorkspace& workspace) {
  require(protocol.charge_mode > 0, "qNEP BEC requires a charge model");
  const DeviceWorkspaceView w = workspace.view();
  const DeviceModelView m = model.view();
  require(w.bec_soa9 != nullptr, "workspace missing BEC output");
  require(w.charge_derivative != nullptr, "workspace missing charge derivative cache");
  require(m.type_pair_major_coefficients != nullptr, "model missing type-pair-major descriptor coefficients");
  if (atom_count > 0) {
    require(w.types != nullptr && w.positions_soa3 != nullptr && w.nn_radial != nullptr &&
                w.nl_radial_slot_major != nullptr,
            "workspace missing radial neighbors");
    device::launch(accumulate_qnep_radial_bec, dim3(blocks_for(static_cast<std::uint64_t>(atom_count), 32)), dim3(32),
                   0, cudaStream_t{}, atom_count, static_cast<int>(w.atom_capacity), protocol.num_types,
                   protocol.n_max_radial, protocol.basis_size_radial, static_cast<float>(protocol.cutoff_radial), box,
                   static_cast<const std::int32_t*>(w.types), static_cast<const double*>(w.positions_soa3),
                   static_cast<const std::int32_t*>(w.nn_radial), static_cast<const std::int32_t*>(w.nl_radial_slot_major),
                   static_cast<const float*>(w.charge_derivative), m.type_pair_major_coefficients, w.bec_soa9);
  }
  check_cuda(cudaGetLastError(), "accumulate qNEP radial BEC kernel failed");
}

void compute_qnep_bec_on_device(const ModelProtocol& protocol, int atom_count, const SimulationBox& box,
                                float sqrt_epsilon_inf, const DeviceModel& model, DeviceWorkspace& workspace) {
  require(atom_count > 0, "qNEP BEC atom count must be positive");
  require(protocol.charge_mode > 0, "qNEP BEC requires a charge model");
  const DeviceWorkspaceView w = workspace.view();
  require(w.charge != nullptr, "workspace missing charge output");
  require(w.bec_soa9 != nullptr, "workspace missing BEC output");
  require(w.charge_derivative != nullptr, "workspace missing charge derivative cache");
  require(w.fp != nullptr, "workspace missing descriptor derivative cache");
  require(w.force_soa3 != nullptr, "workspace missing force scratch");
  require(w.virial_soa9 != nullptr, "workspace missing virial scratch");
  require(static_cast<std::uint64_t>(atom_count) <= w.atom_capacity, "atom_count exceeds workspace atom capacity");
  const std::uint64_t capacity = w.atom_capacity;
  const int atom_capacity = static_cast<int>(capacity);
  const std::uint64_t components = 9 * static_cast<std::uint64_t>(atom_count);

  device::launch(initialize_qnep_bec, dim3(blocks_for(components, kBecThreads)), dim3(kBecThreads), 0, cudaStream_t{},
                 atom_count, atom_capacity, static_cast<const double*>(w.charge), w.bec_soa9);
  const std::uint64_t derivative_count = capacity * static_cast<std::uint64_t>(protocol.descriptor_dim);
  if (derivative_count > 0) {
    device::launch(copy_charge_derivative_to_fp, dim3(blocks_for(derivative_count, kBecThreads)), dim3(kBecThreads), 0,
                   cudaStream_t{}, derivative_count, static_cast<const float*>(w.charge_derivative), w.fp);
  }
  check_cuda(cudaGetLastError(), "initialize qNEP BEC failed");
  accumulate_qnep_radial_bec_on_device(protocol, atom_count, box, model, workspace);

  if (protocol.body_channels.channel_count() > 0) {
    const double factors[2] = {-0.5, 0.5};
    const VirialTarget targets[2] = {VirialTarget::total, VirialTarget::per_atom};
    for (int pass = 0; pass < 2; ++pass) {
      clear_device(w.force_soa3, 3 * capacity * sizeof(double), "clear qNEP BEC force scratch");
      clear_device(w.virial_soa9, 9 * capacity * sizeof(double), "clear qNEP BEC virial scratch");
      accumulate_l2_angular_forces_on_device(protocol, atom_count, model, workspace, targets[pass]);
      device::launch(add_internal_virial_to_raw_bec, dim3(blocks_for(components, kBecThreads)), dim3(kBecThreads), 0,
                     cudaStream_t{}, atom_count, atom_capacity, factors[pass],
                     static_cast<const double*>(w.virial_soa9), w.bec_soa9);
    }
  }
  device::launch(scale_qnep_bec, dim3(blocks_for(9 * capacity, kBecThreads)), dim3(kBecThreads), 0, cudaStream_t{},
                 9 * capacity, static_cast<double>(sqrt_epsilon_inf), w.bec_soa9);
  check_cuda(cudaGetLastError(), "finalize qNEP BEC failed");
  check_cuda(cudaDeviceSynchronize(), "qNEP BEC kernels failed");
}

}  // namespace quorvel::cuda_backend
