/*
 * Quorvel: NEP interatomic potentials on NVIDIA GPUs.
 *
 * The exported C interface: status codes, model kinds, capability bits, the
 * plain records exchanged with callers, the opaque model handle and the qvl_
 * functions. Every record is a plain C structure with natural alignment;
 * callers are compiled separately from the library, so each record's size
 * and field offsets are pinned below.
 *
 * Arrays that a record points to belong to the caller. The library reads or
 * writes them only during the call that receives the record and never frees,
 * keeps or resizes them. A null pointer in an output record means the output
 * is not wanted, unless the field is required.
 *
 * Units and conventions, the same on every entry (and in the Python module):
 *   lengths (positions, boxes, cutoffs)   A (angstrom), Cartesian
 *   energies                              eV
 *   forces                                eV/A, the negative gradient of the energy
 *   virials                               eV (not divided by the volume)
 *   charges, Born effective charges       e (elementary charge)
 *   spins                                 as in the model's training data; no
 *                                         conversion is applied
 *   descriptors                           dimensionless (scaled as the network reads them)
 * Virial sign: W = -dE/d(eps), the negative derivative of the energy with respect
 * to a homogeneous strain eps that maps every position r and every lattice
 * vector to (I + eps) r. A compressed repulsive system has a positive trace.
 * The pressure is tr W / (3V) and a stress in ASE's convention is sigma = -W / V,
 * V = |det box|. A LAMMPS pair style adds W to LAMMPS's virial unchanged.
 */
#ifndef QUORVEL_QUORVEL_H
#define QUORVEL_QUORVEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define QVL_API __attribute__((visibility("default")))
#else
#define QVL_API
#endif

#ifdef __cplusplus
#define QVL_NOEXCEPT noexcept
#define QVL_STATIC_ASSERT(condition, message) static_assert(condition, message)
#define QVL_ALIGNOF(type) alignof(type)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QVL_NOEXCEPT
#define QVL_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#define QVL_ALIGNOF(type) _Alignof(type)
#else
#define QVL_NOEXCEPT
/* Before C11: a negative array size stops the compilation. */
#define QVL_STATIC_ASSERT(condition, message) extern char qvl_layout_check_[(condition) ? 1 : -1]
#define QVL_ALIGNOF(type) 8
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Interface version                                                        */

#define QVL_API_VERSION 10001

/* ------------------------------------------------------------------------ */
/* Status codes (32-bit signed) returned by every function that can fail.    */

#define QVL_STATUS_OK 0
#define QVL_STATUS_INVALID_ARGUMENT 1
#define QVL_STATUS_UNSUPPORTED 2
#define QVL_STATUS_BACKEND_UNAVAILABLE 3
#define QVL_STATUS_RUNTIME_ERROR 4
#define QVL_STATUS_CANCELLED 5

/* ------------------------------------------------------------------------ */
/* Model kinds (32-bit signed) reported by qvl_model_kind.                  */

#define QVL_MODEL_KIND_ORDINARY 0
#define QVL_MODEL_KIND_SPIN 1
#define QVL_MODEL_KIND_CHARGE 2
#define QVL_MODEL_KIND_DIPOLE 3
#define QVL_MODEL_KIND_POLARIZABILITY 4

/* ------------------------------------------------------------------------ */
/* Capability bits (unsigned 64-bit) of models and engines. 0x20 is unused. */

#define QVL_CAPABILITY_BATCH_FORCES UINT64_C(0x001)
#define QVL_CAPABILITY_LAMMPS_FORCES UINT64_C(0x002)
#define QVL_CAPABILITY_CUDA UINT64_C(0x004)
#define QVL_CAPABILITY_SPIN UINT64_C(0x008)
#define QVL_CAPABILITY_CHARGE UINT64_C(0x010)
#define QVL_CAPABILITY_DESCRIPTORS UINT64_C(0x040)
#define QVL_CAPABILITY_SPIN_FORCES UINT64_C(0x080)
#define QVL_CAPABILITY_DIPOLE UINT64_C(0x100)
#define QVL_CAPABILITY_POLARIZABILITY UINT64_C(0x200)
#define QVL_CAPABILITY_DFTD3 UINT64_C(0x400)
#define QVL_CAPABILITY_DESCRIPTOR_PREDICTION UINT64_C(0x800)

/* ------------------------------------------------------------------------ */
/* Records. S = structure_count, N = atom_count, D = descriptor dimension.  */

/* A batch of periodic structures (input, read only). Structure s holds the
   atoms atom_offsets[s] .. atom_offsets[s] + atom_counts[s] - 1; every atom
   of the batch belongs to exactly one structure.

   Box layout: boxes + 9 s is the 3 x 3 cell matrix of structure s, in A,
   stored row-major, whose COLUMNS are the three lattice vectors: elements
   0, 3, 6 are the x, y, z of the first vector a, 1, 4, 7 those of b and
   2, 5, 8 those of c. ASE's atoms.cell and the Lattice= of extended XYZ
   files hold one vector per ROW: pass their transpose
   (np.asarray(atoms.cell).T.ravel()). An untransposed non-orthogonal cell
   is another crystal and is evaluated without any error.

   The whole record is checked before anything is written, with the same
   status and message on every batch entry: counts, arrays, types, boxes,
   positions and spins give status 1 (positions, spins and boxes must be
   finite, every position coordinate at most 1e9 A and every spin at most
   1e6 in magnitude), a pbc flag other than 1 status 2, atom ranges that
   overlap or leave an atom outside every structure and singular boxes
   status 4. The LAMMPS host-list entry checks its positions and spins
   the same way, the device-list entry on the calls that read its fault flags
   back. A cell thinner than twice the cutoff is evaluated as a supercell
   copy, its atoms moved by whole lattice vectors into the cell along the
   replicated axes; a copy that cannot stay within 1e9 A is refused with
   status 1, "supercell exceeds 1e9 A in magnitude: structure S, cell ...".
   A host array of a call that cannot be allocated ends it with status 4,
   "cannot allocate <what>, N bytes of host memory", nothing written.

   Pointers: atom_counts, atom_offsets, types, positions and boxes must not
   be null (status 1, "batch <field> must not be null"); spins may be null
   except for spin models (status 1 there); pbc must not be null: a null pbc
   is refused with status 2 and "Quorvel supports fully periodic structures
   only (pbc=[1,1,1]); the batch has no pbc array ...", before the model's
   kind and the other fields are looked at. */
typedef struct QvlStructureBatch {
  int32_t structure_count;     /* S, positive */
  int32_t atom_count;          /* N, positive */
  const int32_t* atom_counts;  /* [S] atoms of each structure, positive */
  const int32_t* atom_offsets; /* [S] first atom of each structure */
  const int32_t* types;        /* [N] model type index of each atom: 0, 1, ... in the
                                  order of the elements on the first line of nep.txt
                                  (not atomic numbers) */
  const double* positions;     /* [3N] A, Cartesian x, y, z of atom i at 3i .. 3i + 2;
                                  an atom need not lie inside its cell */
  const double* spins;         /* [3N] spin vector of each atom, x, y, z at 3i .. 3i + 2,
                                  in the model's spin units; read by spin models only
                                  (required there, ignored otherwise) */
  const double* boxes;         /* [9S] A, cell matrix of each structure, row-major,
                                  columns = lattice vectors (see above) */
  const int32_t* pbc;          /* [3S] periodicity flags along a, b, c; every flag must
                                  be 1 (else status 2); not null (status 2) */
} QvlStructureBatch;

/* Output of the force and charge entries. Atoms are indexed as in the batch
   (atom i of the batch at i, 3i or 9i).

   Virials: W = -dE/d(eps) in eV (sign and the pressure and stress derived from
   it: see the top of this file), nine components row-major xx, xy, xz, yx,
   yy, yz, zx, zy, zz (component 3a + b is W_ab). The structure virial is
   symmetric up to rounding. The per-atom virial rows of a structure sum to
   its structure virial, but each row is not symmetric: every pair term is
   attributed to the row of the neighbour atom. LAMMPS's compute stress/atom
   (through the test pair style) holds the same rows symmetrised,
   (W_ab + W_ba) / 2, so per-atom off-diagonal components differ between the
   two paths while their sums agree. */
typedef struct QvlFindForceResult {
  double* structure_energies;  /* [S] eV, required; the sum of the structure's per-atom energies
                                  (up to rounding) */
  double* per_atom_potentials; /* [N] eV, per-atom energies */
  double* forces;              /* [3N] eV/A, x, y, z of atom i at 3i .. 3i + 2; required */
  double* structure_virials;   /* [9S] eV, row-major xx, xy, xz, yx, yy, yz, zx, zy, zz */
  double* per_atom_virials;    /* [9N] eV, same order; not symmetric per atom (see above) */
  double* charges;             /* [N] e, charge models (required there) */
  double* bec;                 /* [9N] e, Born effective charges, charge models (required
                                  there): one 3 x 3 tensor per atom, row-major at 9i */
  double* mforces;             /* [3N] magnetic forces -dE/ds, eV per spin unit, spin models */
  double* spin_transfer;       /* [9N] spin models only: component 3a + b of row j sums,
                                  over the spin pair terms attributed to atom j, the pair
                                  vector's component a (A) times the term's magnetic
                                  force component b */
} QvlFindForceResult;

/* Output of qvl_evaluate_batch: the force result followed by descriptors. */
typedef struct QvlEvaluateResult {
  double* structure_energies; /* fields as in QvlFindForceResult */
  double* per_atom_potentials;
  double* forces;
  double* structure_virials;
  double* per_atom_virials;
  double* charges;
  double* bec;
  double* mforces;
  double* spin_transfer;
  double* descriptors; /* [N*D] atom after atom, as in QvlFindDescriptorResult */
} QvlEvaluateResult;

/* D = QvlModelInfo.descriptor_dim. The descriptors are dimensionless and
   scaled as the model's network reads them (each component multiplied by
   the model's q_scaler entry). */
typedef struct QvlFindDescriptorResult {
  double* descriptors; /* [N*D] component k of atom i at i*D + k; required (status 1) */
} QvlFindDescriptorResult;

/* The dipole, polarizability and DFT-D3 records below are defined, but no
   engine computes them: their entries return status 2. */
typedef struct QvlDipoleResult {
  double* dipoles; /* [3S] */
} QvlDipoleResult;

typedef struct QvlPolarizabilityResult {
  double* polarizabilities; /* [6S] */
} QvlPolarizabilityResult;

typedef struct QvlDftd3Parameters {
  const char* functional; /* exchange-correlation functional; not null */
  double cutoff;
  double cutoff_cn; /* coordination-number cutoff */
} QvlDftd3Parameters;

typedef struct QvlDftd3Result {
  double* structure_energies;
  double* per_atom_potentials;
  double* forces;
  double* structure_virials;
  double* per_atom_virials;
} QvlDftd3Result;

typedef struct QvlModelInfo {
  double cutoff_radial;   /* A */
  double cutoff_angular;  /* A */
  double cutoff_max;      /* A, the largest cutoff of the model */
  uint64_t capabilities;  /* QVL_CAPABILITY_ bits */
  int32_t num_types;      /* type indices are 0 .. num_types - 1 */
  int32_t descriptor_dim; /* D */
} QvlModelInfo;

/* Device memory in bytes; nothing is allocated to estimate it. */
typedef struct QvlWorkspaceEstimate {
  uint64_t model_bytes;        /* the model's parameters on the device */
  uint64_t workspace_bytes;    /* one batch workspace for the capacities below */
  uint64_t total_bytes;        /* model_bytes + workspace_bytes */
  int32_t atom_capacity;       /* the capacities the estimate was made for */
  int32_t structure_capacity;
} QvlWorkspaceEstimate;

/* The texts live in storage of the calling thread and stay valid until that
 * thread's next qvl_backend_info call or its end. */
typedef struct QvlBackendInfo {
  const char* name;
  const char* version;
  uint64_t capabilities;
} QvlBackendInfo;

/* LAMMPS records. LAMMPS runs with units metal: positions in A, energies
 * and virials in eV, forces in eV/A, as everywhere in this interface. Atom
 * indices are LAMMPS's (locals 0 .. nlocal - 1, then ghosts). The LAMMPS
 * virials use LAMMPS's component orders: the total six values xx, yy, zz,
 * xy, xz, yz (each off-diagonal the mean of its two transposed entries), the
 * per-atom rows nine values xx, yy, zz, xy, xz, yz, yx, zx, zy (W_xy is row x,
 * column y). The sign is that of W above, LAMMPS's own virial convention.
 * Per-atom rows are not symmetric (see QvlFindForceResult); a pair style
 * that fills LAMMPS's six-component per-atom virial stores
 * (W_ab + W_ba) / 2. */

/* LAMMPS host neighbour lists (input, host memory, read only): a full list
 * (each pair in the rows of both atoms). Rows are arrays of per-atom
 * pointers, typed as LAMMPS keeps them (int **firstneigh, double **x,
 * double **sp) so that they are passed without a cast; the library never
 * writes through them. */
typedef struct QvlLammpsNeighborInput {
  int32_t nlocal;
  int32_t inum;                     /* entries of ilist */
  const int32_t* ilist;             /* [inum] atoms whose rows are evaluated, each at most once
                                       (else status 1, "LAMMPS ilist names atom I twice
                                       (entries J and K)", before anything is written) */
  const int32_t* numneigh;          /* neighbours in the row of each atom */
  int32_t* const* firstneigh;       /* row of each atom; low 30 bits of an entry: atom index */
  const int32_t* types;             /* LAMMPS type of each atom (non-negative; LAMMPS's
                                       are 1 .. ntypes) */
  const int32_t* type_map;          /* indexed by LAMMPS type: model type index;
                                       negative: unmapped */
  double* const* positions;         /* 3 values per atom: x, y, z in A */
  double* const* spins;             /* 4 values per atom: unit direction x, y, z and
                                       magnitude (the spin is their product); spin models */
} QvlLammpsNeighborInput;

/* LAMMPS host results (host memory; overwritten, never added to).
 * Every atom of the list (local and ghost) is evaluated, so forces, energies
 * and the virial totals are complete on the local rows. The per-atom virial
 * rows of ghost atoms hold the pairs of ghost-centred environments, whose
 * energies are not local: a pair style must not add them to LAMMPS's ghost
 * rows (with newton on, reverse communication would add them to their
 * owners a second time); it adds the local rows only. */
typedef struct QvlLammpsNeighborResult {
  double* energy;                 /* 1 value, eV; required */
  double* virial;                 /* 6 values, eV: xx, yy, zz, xy, xz, yz; required */
  double* per_atom_energy;        /* 1 value per atom, eV; optional */
  double* const* forces;          /* 3 values per atom, eV/A; required */
  double* const* mforces;         /* 3 values per atom, -dE/ds; spin models */
  double* const* per_atom_virial; /* 9 values per atom, eV: xx, yy, zz, xy, xz, yz, yx, zx, zy */
  double* const* spin_transfer;   /* 9 values per atom, as in QvlFindForceResult; spin models */
} QvlLammpsNeighborResult;

/* LAMMPS device neighbour lists (input; every pointer is GPU memory of the
 * current device; strides count elements). */
typedef struct QvlLammpsDeviceNeighborInput {
  int32_t nlocal;
  int32_t nall; /* local and ghost atoms */
  int32_t inum;
  int32_t max_neighbors;
  int32_t neighbor_rows;
  int32_t numneigh_length;
  const int32_t* ilist;    /* [inum] local atoms whose rows are evaluated, each at most once
                              (else status 1 on validating calls, and on any call whose inum
                              exceeds the workspace: "... atom I named more than once in
                              ilist;") */
  const int32_t* numneigh; /* [numneigh_length] row length of each atom */
  const int32_t* neighbors; /* (atom, slot) at atom*neighbor_atom_stride + slot*neighbor_slot_stride */
  const int32_t* neighbor_aux;
  int32_t neighbor_atom_stride;
  int32_t neighbor_slot_stride;
  const int32_t* types;    /* LAMMPS type of each atom */
  const int32_t* type_map; /* [type_map_length] indexed by LAMMPS type: model type index */
  int32_t type_map_length;
  const double* positions; /* A; (atom, c) at atom*position_atom_stride + c*position_component_stride */
  int32_t position_atom_stride;
  int32_t position_component_stride;
  const double* spins; /* 4 components per atom: unit direction x, y, z, magnitude */
  int32_t spin_atom_stride;
  int32_t spin_component_stride;
} QvlLammpsDeviceNeighborInput;

/* LAMMPS device results (GPU memory; overwritten, never added to). */
typedef struct QvlLammpsDeviceNeighborResult {
  double* energy; /* 1 value, eV; set together with virial or not at all */
  double* virial; /* 6 values, eV: xx, yy, zz, xy, xz, yz */
  double* per_atom_energy; /* eV */
  double* forces;          /* eV/A */
  int32_t forces_atom_stride;
  int32_t forces_component_stride;
  double* mforces; /* -dE/ds as in QvlLammpsNeighborResult; spin models */
  int32_t mforces_atom_stride;
  int32_t mforces_component_stride;
  double* per_atom_virial; /* eV: xx, yy, zz, xy, xz, yz, yx, zx, zy */
  int32_t per_atom_virial_atom_stride;
  int32_t per_atom_virial_component_stride;
  double* spin_transfer; /* 9 components, as in QvlFindForceResult; spin models */
  int32_t spin_transfer_atom_stride;
  int32_t spin_transfer_component_stride;
} QvlLammpsDeviceNeighborResult;

/* Opaque handle of one loaded model. */
typedef struct QvlModel QvlModel;

/* ------------------------------------------------------------------------ */
/* Functions. Unless said otherwise each returns a status.                  */

QVL_API int32_t qvl_api_version(void) QVL_NOEXCEPT;
QVL_API int32_t qvl_backend_count(void) QVL_NOEXCEPT;
QVL_API int32_t qvl_backend_info(int32_t index, QvlBackendInfo* out) QVL_NOEXCEPT;

/* Registers the CUDA engine ("cuda") once per process; 1 when it is
 * registered, 0 when the registry refused it. Later calls return the same
 * result. Call it before loading a model with backend "cuda". */
QVL_API int32_t qvl_register_cuda_engine(void) QVL_NOEXCEPT;

QVL_API int32_t qvl_load_model(const char* backend, const char* path, QvlModel** out) QVL_NOEXCEPT;
QVL_API void qvl_free_model(QvlModel* model) QVL_NOEXCEPT;

QVL_API int32_t qvl_model_info(const QvlModel* model, QvlModelInfo* info) QVL_NOEXCEPT;
QVL_API int32_t qvl_model_kind(const QvlModel* model, int32_t* kind) QVL_NOEXCEPT;
QVL_API int32_t qvl_estimate_workspace(const QvlModel* model, int32_t atom_capacity,
                                       int32_t structure_capacity,
                                       QvlWorkspaceEstimate* estimate) QVL_NOEXCEPT;

/* The evaluating entries below (batch and LAMMPS) of one handle run one at a
 * time: a call made while another runs on the same handle waits for it.
 * qvl_cancel_model and qvl_reset_cancel never wait, so another thread can
 * cancel a running call. A handle must not be freed while a call uses it.
 *
 * The batch entries (qvl_find_force_batch, qvl_find_charge_batch,
 * qvl_find_descriptors) write their result arrays only at the end of a call
 * that succeeds: a call that returns 1, 2 or 4 leaves them as they were, also
 * for faults found while evaluating (two atoms closer than 1e-4 A, periodic
 * images included, status 1, or overfull neighbour rows in a later
 * structure, results that are not finite). A
 * cancelled call (5) writes the complete results of the structures finished
 * before it stopped and nothing of the others. For the length of a call the
 * library holds one host copy of every result array asked for. */
QVL_API int32_t qvl_find_force_batch(QvlModel* model, const QvlStructureBatch* batch,
                                     QvlFindForceResult* result) QVL_NOEXCEPT;
QVL_API int32_t qvl_evaluate_batch(QvlModel* model, const QvlStructureBatch* batch,
                                   QvlEvaluateResult* result) QVL_NOEXCEPT;
QVL_API int32_t qvl_find_charge_batch(QvlModel* model, const QvlStructureBatch* batch,
                                      QvlFindForceResult* result) QVL_NOEXCEPT;
QVL_API int32_t qvl_find_descriptors(QvlModel* model, const QvlStructureBatch* batch,
                                     QvlFindDescriptorResult* result) QVL_NOEXCEPT;
QVL_API int32_t qvl_find_dipoles(QvlModel* model, const QvlStructureBatch* batch,
                                 QvlDipoleResult* result) QVL_NOEXCEPT;
QVL_API int32_t qvl_find_polarizabilities(QvlModel* model, const QvlStructureBatch* batch,
                                          QvlPolarizabilityResult* result) QVL_NOEXCEPT;
QVL_API int32_t qvl_compute_dftd3_batch(QvlModel* model, const QvlStructureBatch* batch,
                                        const QvlDftd3Parameters* parameters,
                                        QvlDftd3Result* result) QVL_NOEXCEPT;
QVL_API int32_t qvl_compute_with_dftd3_batch(QvlModel* model, const QvlStructureBatch* batch,
                                             const QvlDftd3Parameters* parameters,
                                             QvlDftd3Result* result) QVL_NOEXCEPT;

QVL_API int32_t qvl_find_force_lammps_neighbors(QvlModel* model,
                                                const QvlLammpsNeighborInput* input,
                                                QvlLammpsNeighborResult* result) QVL_NOEXCEPT;
QVL_API int32_t qvl_find_force_lammps_device_neighbors(QvlModel* model,
                                                       const QvlLammpsDeviceNeighborInput* input,
                                                       QvlLammpsDeviceNeighborResult* result)
    QVL_NOEXCEPT;

QVL_API int32_t qvl_cancel_model(QvlModel* model) QVL_NOEXCEPT;
QVL_API int32_t qvl_reset_cancel(QvlModel* model) QVL_NOEXCEPT;

/* Static text of a status; "unknown status" for values outside 0 to 5. */
QVL_API const char* qvl_status_message(int32_t status) QVL_NOEXCEPT;
/* The calling thread's last-error text; empty when none, never null. */
QVL_API const char* qvl_last_error_message(void) QVL_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ------------------------------------------------------------------------ */
/* Binary layout (Linux x86-64, LP64).                                       */

QVL_STATIC_ASSERT(sizeof(void*) == 8 && sizeof(double) == 8,
                  "the Quorvel interface is defined for 64-bit platforms only");

#define QVL_CHECK_RECORD(type, size)                                        \
  QVL_STATIC_ASSERT(sizeof(type) == (size), #type " has the wrong size");   \
  QVL_STATIC_ASSERT(QVL_ALIGNOF(type) == 8, #type " has the wrong alignment")
#define QVL_CHECK_FIELD(type, field, offset) \
  QVL_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " is misplaced")

QVL_CHECK_RECORD(QvlStructureBatch, 64);
QVL_CHECK_FIELD(QvlStructureBatch, structure_count, 0);
QVL_CHECK_FIELD(QvlStructureBatch, atom_count, 4);
QVL_CHECK_FIELD(QvlStructureBatch, atom_counts, 8);
QVL_CHECK_FIELD(QvlStructureBatch, atom_offsets, 16);
QVL_CHECK_FIELD(QvlStructureBatch, types, 24);
QVL_CHECK_FIELD(QvlStructureBatch, positions, 32);
QVL_CHECK_FIELD(QvlStructureBatch, spins, 40);
QVL_CHECK_FIELD(QvlStructureBatch, boxes, 48);
QVL_CHECK_FIELD(QvlStructureBatch, pbc, 56);

QVL_CHECK_RECORD(QvlFindForceResult, 72);
QVL_CHECK_FIELD(QvlFindForceResult, structure_energies, 0);
QVL_CHECK_FIELD(QvlFindForceResult, per_atom_potentials, 8);
QVL_CHECK_FIELD(QvlFindForceResult, forces, 16);
QVL_CHECK_FIELD(QvlFindForceResult, structure_virials, 24);
QVL_CHECK_FIELD(QvlFindForceResult, per_atom_virials, 32);
QVL_CHECK_FIELD(QvlFindForceResult, charges, 40);
QVL_CHECK_FIELD(QvlFindForceResult, bec, 48);
QVL_CHECK_FIELD(QvlFindForceResult, mforces, 56);
QVL_CHECK_FIELD(QvlFindForceResult, spin_transfer, 64);

QVL_CHECK_RECORD(QvlEvaluateResult, 80);
QVL_CHECK_FIELD(QvlEvaluateResult, structure_energies, 0);
QVL_CHECK_FIELD(QvlEvaluateResult, per_atom_potentials, 8);
QVL_CHECK_FIELD(QvlEvaluateResult, forces, 16);
QVL_CHECK_FIELD(QvlEvaluateResult, structure_virials, 24);
QVL_CHECK_FIELD(QvlEvaluateResult, per_atom_virials, 32);
QVL_CHECK_FIELD(QvlEvaluateResult, charges, 40);
QVL_CHECK_FIELD(QvlEvaluateResult, bec, 48);
QVL_CHECK_FIELD(QvlEvaluateResult, mforces, 56);
QVL_CHECK_FIELD(QvlEvaluateResult, spin_transfer, 64);
QVL_CHECK_FIELD(QvlEvaluateResult, descriptors, 72);

QVL_CHECK_RECORD(QvlFindDescriptorResult, 8);
QVL_CHECK_FIELD(QvlFindDescriptorResult, descriptors, 0);
QVL_CHECK_RECORD(QvlDipoleResult, 8);
QVL_CHECK_FIELD(QvlDipoleResult, dipoles, 0);
QVL_CHECK_RECORD(QvlPolarizabilityResult, 8);
QVL_CHECK_FIELD(QvlPolarizabilityResult, polarizabilities, 0);

QVL_CHECK_RECORD(QvlDftd3Parameters, 24);
QVL_CHECK_FIELD(QvlDftd3Parameters, functional, 0);
QVL_CHECK_FIELD(QvlDftd3Parameters, cutoff, 8);
QVL_CHECK_FIELD(QvlDftd3Parameters, cutoff_cn, 16);

QVL_CHECK_RECORD(QvlDftd3Result, 40);
QVL_CHECK_FIELD(QvlDftd3Result, structure_energies, 0);
QVL_CHECK_FIELD(QvlDftd3Result, per_atom_potentials, 8);
QVL_CHECK_FIELD(QvlDftd3Result, forces, 16);
QVL_CHECK_FIELD(QvlDftd3Result, structure_virials, 24);
QVL_CHECK_FIELD(QvlDftd3Result, per_atom_virials, 32);

QVL_CHECK_RECORD(QvlModelInfo, 40);
QVL_CHECK_FIELD(QvlModelInfo, cutoff_radial, 0);
QVL_CHECK_FIELD(QvlModelInfo, cutoff_angular, 8);
QVL_CHECK_FIELD(QvlModelInfo, cutoff_max, 16);
QVL_CHECK_FIELD(QvlModelInfo, capabilities, 24);
QVL_CHECK_FIELD(QvlModelInfo, num_types, 32);
QVL_CHECK_FIELD(QvlModelInfo, descriptor_dim, 36);

QVL_CHECK_RECORD(QvlWorkspaceEstimate, 32);
QVL_CHECK_FIELD(QvlWorkspaceEstimate, model_bytes, 0);
QVL_CHECK_FIELD(QvlWorkspaceEstimate, workspace_bytes, 8);
QVL_CHECK_FIELD(QvlWorkspaceEstimate, total_bytes, 16);
QVL_CHECK_FIELD(QvlWorkspaceEstimate, atom_capacity, 24);
QVL_CHECK_FIELD(QvlWorkspaceEstimate, structure_capacity, 28);

QVL_CHECK_RECORD(QvlBackendInfo, 24);
QVL_CHECK_FIELD(QvlBackendInfo, name, 0);
QVL_CHECK_FIELD(QvlBackendInfo, version, 8);
QVL_CHECK_FIELD(QvlBackendInfo, capabilities, 16);

QVL_CHECK_RECORD(QvlLammpsNeighborInput, 64);
QVL_CHECK_FIELD(QvlLammpsNeighborInput, nlocal, 0);
QVL_CHECK_FIELD(QvlLammpsNeighborInput, inum, 4);
QVL_CHECK_FIELD(QvlLammpsNeighborInput, ilist, 8);
QVL_CHECK_FIELD(QvlLammpsNeighborInput, numneigh, 16);
QVL_CHECK_FIELD(QvlLammpsNeighborInput, firstneigh, 24);
QVL_CHECK_FIELD(QvlLammpsNeighborInput, types, 32);
QVL_CHECK_FIELD(QvlLammpsNeighborInput, type_map, 40);
QVL_CHECK_FIELD(QvlLammpsNeighborInput, positions, 48);
QVL_CHECK_FIELD(QvlLammpsNeighborInput, spins, 56);

QVL_CHECK_RECORD(QvlLammpsNeighborResult, 56);
QVL_CHECK_FIELD(QvlLammpsNeighborResult, energy, 0);
QVL_CHECK_FIELD(QvlLammpsNeighborResult, virial, 8);
QVL_CHECK_FIELD(QvlLammpsNeighborResult, per_atom_energy, 16);
QVL_CHECK_FIELD(QvlLammpsNeighborResult, forces, 24);
QVL_CHECK_FIELD(QvlLammpsNeighborResult, mforces, 32);
QVL_CHECK_FIELD(QvlLammpsNeighborResult, per_atom_virial, 40);
QVL_CHECK_FIELD(QvlLammpsNeighborResult, spin_transfer, 48);

QVL_CHECK_RECORD(QvlLammpsDeviceNeighborInput, 120);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, nlocal, 0);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, nall, 4);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, inum, 8);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, max_neighbors, 12);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, neighbor_rows, 16);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, numneigh_length, 20);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, ilist, 24);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, numneigh, 32);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, neighbors, 40);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, neighbor_aux, 48);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, neighbor_atom_stride, 56);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, neighbor_slot_stride, 60);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, types, 64);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, type_map, 72);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, type_map_length, 80);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, positions, 88);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, position_atom_stride, 96);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, position_component_stride, 100);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, spins, 104);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, spin_atom_stride, 112);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborInput, spin_component_stride, 116);

QVL_CHECK_RECORD(QvlLammpsDeviceNeighborResult, 88);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, energy, 0);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, virial, 8);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, per_atom_energy, 16);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, forces, 24);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, forces_atom_stride, 32);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, forces_component_stride, 36);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, mforces, 40);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, mforces_atom_stride, 48);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, mforces_component_stride, 52);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, per_atom_virial, 56);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, per_atom_virial_atom_stride, 64);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, per_atom_virial_component_stride, 68);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, spin_transfer, 72);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, spin_transfer_atom_stride, 80);
QVL_CHECK_FIELD(QvlLammpsDeviceNeighborResult, spin_transfer_component_stride, 84);

#undef QVL_CHECK_RECORD
#undef QVL_CHECK_FIELD

#endif /* QUORVEL_QUORVEL_H */
