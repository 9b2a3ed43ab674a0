/*
 * Holds, as compile-time C strings, the help texts for the module, its Model and BackendInfo
 * classes and each method and function. The refusals, argument orders and output shapes these
 * texts describe are those of the compute functions, so any change to a message or shape there
 * needs the matching text changed here. Repeated passages are macros of adjacent string literals
 * that the compiler joins into each constant. The #undef lines at the end keep those macro names
 * out of files that include this header. constexpr makes each pointer const, which gives every
 * constant internal linkage, so each including file gets its own copy without duplicate symbols.
 */
#pragma once

// The texts of help(quorvel_gpu): the module overview and one docstring per
// class, method and function. pybind11 puts the generated signature line
// before each.

namespace quorvel::python::docs {

// Fragments shared by several docstrings (adjacent literals join them).
#define QVL_DOC_ORDER                                                                                  \
  "Argument order: the batch methods take (types, boxes, positions, atom_counts) with boxes BEFORE\n" \
  "positions; find_force takes (types, positions, box) for one structure.\n"

// Every line but the last ends in a backslash; dropping one ends the macro early and leaves the
// following literals as stray tokens. ASE recipe worked through: a cell with rows a, b, c,
// transposed and raveled, gives a1, b1, c1, a2, b2, c2, a3, b3, c3, so the lattice vectors become
// the columns of the row-major nine.
#define QVL_DOC_BATCH_ARGUMENTS                                                                            \
  "  types        (N,) integers (any integer dtype, values within 32 bits): model type index of\n"        \
  "               each atom, the position of its element on the first line of nep.txt (not the\n"        \
  "               atomic number).\n"                                                                        \
  "  boxes        (9,) or (S, 9) floats, Å: row-major cell matrix whose COLUMNS are the lattice\n"        \
  "               vectors. ASE's atoms.cell holds one vector per row: pass\n"                             \
  "               np.asarray(atoms.cell).T.ravel(). A (9,) box serves every structure.\n"                 \
  "  positions    (N, 3) floats, Å: Cartesian positions (|x| at most 1e9 Å), the atoms of\n"               \
  "               structure 0 first.\n"

// With atom_counts [2, 3], types and positions hold structure 0's two atoms and then structure 1's
// three, five atoms in all.
#define QVL_DOC_COUNTS_AND_PBC                                                                             \
  "  atom_counts  (S,) integers (a 1D array or list, e.g. [len(atoms)]): atoms of each\n"                 \
  "               structure, consecutive in types and positions; they sum to N.\n"                        \
  "  pbc          (3,) or (S, 3) flags (ints or booleans), default (1, 1, 1). Only fully\n"               \
  "               periodic structures are evaluated: put a molecule in a box whose vacuum\n"              \
  "               exceeds the model's cutoff, with pbc on.\n"

// Spliced between the batch arguments and the counts, matching the (types, boxes, positions,
// spins, atom_counts) order of the two spin methods.
#define QVL_DOC_SPINS "  spins        (N, 3) floats: spin vector of each atom (|spin| at most 1e6).\n"

// In the row-major layout, component ij sits at index 3*i + j, so xy is element 1 and yx element 3
// of each atom's nine values. These two are the pair that may differ within a row.
#define QVL_DOC_FORCE_RESULTS                                                                              \
  "  energies  (N,) eV: potential energy of each atom.\n"                                                 \
  "  forces    (N, 3) eV/Å.\n"                                                                            \
  "  virials   (N, 9) eV: per-atom virials, row-major xx, xy, xz, yx, yy, yz, zx, zy, zz. Each pair\n"    \
  "            term goes to the neighbour's row, so a row need not be symmetric (LAMMPS's\n"            \
  "            compute stress/atom shows the rows symmetrised); the sums over a structure agree.\n"

// Worked for atom_counts [2, 3]: the cumulative sum gives [2, 5], and subtracting the counts gives
// offsets [0, 2]. reduceat then sums atoms 0 to 1 and atoms 2 to 4, giving one energy and one
// nine-value virial per structure. The recipe is needed because the compute functions discard
// their per-structure totals.
#define QVL_DOC_PER_STRUCTURE                                                                              \
  "Per-structure totals are the caller's: with offsets = np.cumsum(atom_counts) - atom_counts,\n"         \
  "np.add.reduceat(energies, offsets) and np.add.reduceat(virials, offsets). A structure's virial\n"      \
  "is W = -dE/d(strain) in eV: ASE's stress is -W / V and the pressure trace(W) / (3 V), with\n"          \
  "V = |det(box)| in Å^3 (stress in eV/Å^3).\n"

// Describes the order the compute functions follow. calculate runs require_count_and_periodicity
// before its kind query, and the spin methods run it before the spin capability test. Reordering
// those calls makes this text wrong.
#define QVL_DOC_CHECK_ORDER                                                                            \
  "Checks run in the order of the library's C interface and the first failing one raises: the\n"       \
  "module's own checks of element types and shapes (which C never sees); atom_counts not empty\n"      \
  "(batch methods); pbc; the model's kind; the batch record (atom_counts against the atoms, then\n"    \
  "structure by structure its box and each atom's type, position and spin); a pending cancel();\n"     \
  "whether this engine evaluates the model; then, while evaluating, neighbour-list capacity,\n"        \
  "coincident atoms and the results.\n"

// Shared Raises block; each method constant appends its own model-kind lines after it. Every
// quoted message begins with a status text and a colon, keeping the rule the module docstring
// states.
#define QVL_DOC_INPUT_RAISES                                                                                \
  "  ValueError \"invalid argument: ...\": arrays of the wrong shape or element type, type indices\n"     \
  "      outside the model, positions, spins or boxes that are not finite or too large, two\n"          \
  "      atoms closer than 1e-4 Å (periodic images included), a thin cell whose supercell copy\n"    \
  "      would leave the 1e9 Å bound (\"supercell exceeds 1e9 A in magnitude: ...\").\n"                \
  "  RuntimeError \"unsupported: ...\": pbc other than (1, 1, 1).\n"                                      \
  "  RuntimeError \"runtime error: ...\": a singular box (a molecule's zero cell); a structure\n"         \
  "      denser than the model's neighbour lists hold; for the batch methods also atom_counts\n"       \
  "      that leave atoms outside every structure; a result that is not finite; host memory\n"         \
  "      that cannot be allocated (\"cannot allocate <what>, N bytes of host memory\").\n"              \
  "  RuntimeError \"cancelled: ...\": cancel() was called; every call fails so until reset_cancel().\n"   \
  "  ValueError \"invalid argument: model is closed\" after close().\n"                                   \
  "  TypeError: arguments that are not numbers, or wrong argument names.\n"

// Module docstring. QVL_DOC_ORDER is joined in between literals, so its text falls between the
// usage examples and the units paragraph.
constexpr const char* kModule =
    "Quorvel: NEP machine-learned interatomic potentials (nep.txt) evaluated for batches of\n"
    "periodic structures by the library's CUDA engine.\n"
    "\n"
    "    model = quorvel_gpu.load_model(\"cuda\", \"nep.txt\")\n"
    "    energies, forces, virials = model.calculate(types, boxes, positions, atom_counts)\n"
    "    energy, forces, virial = model.find_force(types, positions, box)\n"
    "\n" QVL_DOC_ORDER
    "\n"
    "Units: positions and boxes in Å; energies in eV, forces in eV/Å, virials in eV\n"
    "(energy, not divided by the volume).\n"
    "\n"
    "Conventions:\n"
    "  types: model type indices, the order of the elements on the first line of nep.txt.\n"
    "  boxes: nine values per structure, row-major, whose COLUMNS are the lattice vectors; for ASE\n"
    "      pass np.asarray(atoms.cell).T.ravel() (an untransposed skewed cell is another crystal).\n"
    "  atom_counts: atoms per structure; the structures' atoms follow each other in types and\n"
    "      positions.\n"
    "  pbc: fully periodic structures only. Put a molecule in a box whose vacuum exceeds the\n"
    "      model's cutoff, with pbc on.\n"
    "  Virials: nine components, row-major xx, xy, xz, yx, yy, yz, zx, zy, zz, with the sign\n"
    "      W = -dE/d(strain): ASE's stress is sigma = -W / V and the pressure trace(W) / (3 V).\n"
    "  Results are new float64 arrays. The batch methods return per-atom values; per-structure\n"
    "      sums are the caller's (np.add.reduceat over the structures' first atoms).\n"
    "\n"
    "Exceptions: every refusal carries the status that the library's C interface gives for the\n"
    "same input: ValueError for status 1, RuntimeError for the others, the text beginning with\n"
    "the status text and \": \" (\"invalid argument: \", \"unsupported: \", \"backend unavailable: \",\n"
    "\"runtime error: \", \"cancelled: \"). Checks made by the module itself follow the same rule;\n"
    "those with no C counterpart (shapes, element types, a closed model) are ValueError\n"
    "\"invalid argument: ...\". Objects that are not numbers, and wrong argument names or counts,\n"
    "raise TypeError. An input with several faults raises for the fault that the C interface\n"
    "meets first: the module's checks of shapes and element types come first, then the C\n"
    "interface's order (atom_counts not empty, pbc, the model's kind, the batch record, then what\n"
    "the engine evaluates).\n";

// Class-level text for Model. Per-method behaviour, including cancel and close, lives in the
// constants further down.
constexpr const char* kModel =
    "A loaded model (from load_model). Usable in a with statement, which closes it. One\n"
    "computation runs on a model at a time; another thread may cancel() it.\n";

// Built from every batch fragment in argument order. The two lines after the shared Raises block
// cover the charge refusal that calculate makes itself, after count and periodicity, and the spin
// case.
constexpr const char* kCalculate =
    "Energies, forces and virials of a batch of S periodic structures with N atoms in all, per atom.\n"
    "\n" QVL_DOC_ORDER
    "\n"
    "Arguments:\n" QVL_DOC_BATCH_ARGUMENTS QVL_DOC_COUNTS_AND_PBC
    "\n"
    "Returns the tuple (energies, forces, virials):\n" QVL_DOC_FORCE_RESULTS
    "\n" QVL_DOC_PER_STRUCTURE
    "\n"
    QVL_DOC_CHECK_ORDER
    "\n"
    "Raises:\n" QVL_DOC_INPUT_RAISES
    "  RuntimeError \"unsupported: ...\": a charge model (use calculate_charge; the model's kind, before\n"
    "      the record), or a model whose forces this engine does not evaluate (the text says why;\n"
    "      after the record).\n"
    "  ValueError \"invalid argument: ...\": a spin model (use calculate_spin).\n";

// The outputs are listed in the order calculate_charge builds its tuple: the three force arrays,
// then charges, then bec.
constexpr const char* kCalculateCharge =
    "Energies, forces, virials, charges and Born effective charges of a batch, per atom, for a\n"
    "charge (qNEP) model.\n"
    "\n" QVL_DOC_ORDER
    "\n"
    "Arguments: as calculate.\n" QVL_DOC_BATCH_ARGUMENTS QVL_DOC_COUNTS_AND_PBC
    "\n"
    "Returns the tuple (energies, forces, virials, charges, bec):\n" QVL_DOC_FORCE_RESULTS
    "  charges   (N,) in units of the elementary charge e.\n"
    "  bec       (N, 9) in e: Born effective charges, row-major.\n"
    "\n" QVL_DOC_PER_STRUCTURE
    "\n"
    QVL_DOC_CHECK_ORDER
    "\n"
    "Raises:\n" QVL_DOC_INPUT_RAISES
    "  RuntimeError \"unsupported: ...\": a model that is not a charge model (use calculate; the\n"
    "      model's kind, before the record).\n";

// The quoted message is the one raise_status uses in calculate_with_descriptors, so both must
// change together. That method's capability and dimension test follows
// require_count_and_periodicity, which is why empty atom_counts and pbc are named as coming first.
constexpr const char* kCalculateWithDescriptors =
    "Energies, forces, virials and descriptors in one call. This engine does not provide it: it\n"
    "always raises RuntimeError \"unsupported: prediction with descriptors is unsupported by this\n"
    "model/backend\". Use calculate and descriptors. Only the module's checks of element types and\n"
    "shapes, empty atom_counts (ValueError) and pbc (RuntimeError \"unsupported: ...\") come first;\n"
    "the record is not examined.\n"
    "\n"
    "Arguments: as calculate. Would return (energies (N,) eV, forces (N, 3) eV/Å, virials (N, 9) eV,\n"
    "descriptors (N, D)).\n";

// The (S, 3) shape matches the array that dipoles allocates: one row per structure, S being the
// length of atom_counts.
constexpr const char* kDipoles =
    "Dipoles of a batch, one per structure. This engine computes no dipoles (it refuses dipole\n"
    "models at load): it always raises RuntimeError \"unsupported: ...\", after the module's checks\n"
    "of element types and shapes, empty atom_counts (ValueError) and pbc; the batch\n"
    "record is not examined.\n"
    "\n"
    "Arguments: as calculate (types, boxes, positions in Å, atom_counts, pbc). Would return an\n"
    "(S, 3) float64 array.\n";

// The (S, 6) shape matches the array that polarizabilities allocates per structure.
constexpr const char* kPolarizabilities =
    "Polarizabilities of a batch, one per structure. This engine computes no polarizabilities (it\n"
    "refuses polarizability models at load): it always raises RuntimeError \"unsupported: ...\",\n"
    "after the module's checks of element types and shapes, empty atom_counts (ValueError) and\n"
    "pbc; the record is not examined.\n"
    "\n"
    "Arguments: as calculate (types, boxes, positions in Å, atom_counts, pbc). Would return an\n"
    "(S, 6) float64 array.\n";

// functional is the string that run_dftd3 passes on as a C string after its NUL check. cutoff and
// cutoff_cn go unchanged into the parameters record, and the three return arrays are the per-atom
// ForceArrays.
constexpr const char* kCalculateDftd3 =
    "DFT-D3 dispersion energies, forces and virials of a batch. This engine does not provide\n"
    "DFT-D3: it always raises RuntimeError \"unsupported: ...\". Only these come first: the module's\n"
    "checks of element types and shapes and a NUL in functional, then empty atom_counts\n"
    "(ValueError \"invalid argument: ...\"); pbc other than (1, 1, 1) and a model that is not an\n"
    "ordinary model raise \"unsupported: ...\" with their own text. Every other call raises\n"
    "\"unsupported: the CUDA engine does not provide DFT-D3\": the batch record is not examined, so\n"
    "a position that is not finite or beyond 1e9 Å, a type index outside the model or atom_counts\n"
    "that do not add up to the atoms get that answer too.\n"
    "\n"
    "Arguments: types, boxes, positions, atom_counts as calculate; functional (str, e.g. \"pbe\"),\n"
    "cutoff and cutoff_cn (floats, Å); pbc. Would return (energies (N,) eV, forces (N, 3) eV/Å,\n"
    "virials (N, 9) eV).\n";

// Shares run_dftd3 with calculate_dftd3 and differs only in the entry called. That is why this
// text defers to calculate_dftd3 for its check order.
constexpr const char* kCalculateWithDftd3 =
    "The model's energies, forces and virials plus DFT-D3 dispersion. This engine does not provide\n"
    "DFT-D3: it always raises RuntimeError \"unsupported: ...\", in the order of calculate_dftd3\n"
    "(the batch record is not examined: a position that is not finite or beyond 1e9 Å or a type\n"
    "index outside the model gives \"unsupported: the CUDA engine does not provide DFT-D3\").\n"
    "\n"
    "Arguments: as calculate_dftd3. Would return (energies (N,) eV, forces (N, 3) eV/Å, virials\n"
    "(N, 9) eV).\n";

// Written out in full rather than reusing QVL_DOC_FORCE_RESULTS or QVL_DOC_PER_STRUCTURE, because
// find_force returns one float energy and a flat (9,) virial instead of per-atom arrays.
constexpr const char* kFindForce =
    "Energy, forces and virial of ONE periodic structure.\n"
    "\n"
    "Argument order: (types, positions, box), positions BEFORE the box, unlike the batch methods\n"
    "(calculate takes (types, boxes, positions, atom_counts)).\n"
    "\n"
    "Arguments:\n"
    "  types      (N,) integers: model type index of each atom (first line of nep.txt).\n"
    "  positions  (N, 3) floats, Å (|x| at most 1e9 Å).\n"
    "  box        (9,) or (1, 9) floats, Å: row-major cell matrix whose COLUMNS are the lattice\n"
    "             vectors; for ASE pass np.asarray(atoms.cell).T.ravel(). A 3x3 array is refused.\n"
    "  pbc        three flags, default (1, 1, 1); only fully periodic structures are evaluated.\n"
    "\n"
    "Returns the tuple (energy, forces, virial):\n"
    "  energy  float, eV: the structure's total energy.\n"
    "  forces  (N, 3) eV/Å.\n"
    "  virial  (9,) eV: the structure's virial W = -dE/d(strain), row-major\n"
    "          xx, xy, xz, yx, yy, yz, zx, zy, zz. ASE's stress is -W / V and the pressure\n"
    "          trace(W) / (3 V), V = |det(box)|.\n"
    "\n"
    QVL_DOC_CHECK_ORDER
    "\n"
    "Raises:\n" QVL_DOC_INPUT_RAISES
    "  RuntimeError \"unsupported: ...\": a charge model (use calculate_charge; the model's kind).\n"
    "  ValueError \"invalid argument: ...\": a spin model (use calculate_spin).\n";

// The quoted prefix matches the message in require_spin_model. mforces is the fourth tuple item,
// after the three force arrays.
constexpr const char* kCalculateSpin =
    "Energies, forces, virials and magnetic forces of a batch, per atom, for a spin model.\n"
    "\n"
    "Argument order: (types, boxes, positions, spins, atom_counts); find_force takes (types,\n"
    "positions, box).\n"
    "\n"
    "Arguments:\n" QVL_DOC_BATCH_ARGUMENTS QVL_DOC_SPINS QVL_DOC_COUNTS_AND_PBC
    "\n"
    "Returns the tuple (energies, forces, virials, mforces):\n" QVL_DOC_FORCE_RESULTS
    "  mforces   (N, 3) eV per unit of spin: magnetic forces, -dE/d(spin).\n"
    "\n" QVL_DOC_PER_STRUCTURE
    "\n"
    QVL_DOC_CHECK_ORDER
    "\n"
    "Raises:\n" QVL_DOC_INPUT_RAISES
    "  RuntimeError \"unsupported: spin input requires a spin NEP model; ...\": a model without spin\n"
    "      (the model's kind: after the shapes, atom_counts not empty and pbc, before the record).\n";

// D is the descriptor_dim that model_info reports; descriptors sizes its array from that same
// dimension, clamped at zero.
constexpr const char* kDescriptors =
    "Descriptors of every atom of a batch, in the model's descriptor order.\n"
    "\n" QVL_DOC_ORDER
    "\n"
    "Arguments:\n" QVL_DOC_BATCH_ARGUMENTS QVL_DOC_COUNTS_AND_PBC
    "\n"
    "Returns an (N, D) float64 array, D = model_info()[\"descriptor_dim\"].\n"
    "\n"
    QVL_DOC_CHECK_ORDER
    "\n"
    "Raises:\n" QVL_DOC_INPUT_RAISES
    "  RuntimeError \"unsupported: ...\": a model without the descriptor capability (0x40), after\n"
    "      the record checks (the text says why).\n"
    "  ValueError \"invalid argument: ...\": a spin model (use descriptors_spin).\n";

// Places the spin refusal before the descriptor refusal, as descriptors_spin calls
// require_spin_model before it reads the descriptor dimension.
constexpr const char* kDescriptorsSpin =
    "Descriptors of every atom of a batch for a spin model, spin descriptors included.\n"
    "\n"
    "Argument order: (types, boxes, positions, spins, atom_counts), as calculate_spin.\n"
    "\n"
    "Arguments:\n" QVL_DOC_BATCH_ARGUMENTS QVL_DOC_SPINS QVL_DOC_COUNTS_AND_PBC
    "\n"
    "Returns an (N, D) float64 array, D = model_info()[\"descriptor_dim\"].\n"
    "\n"
    QVL_DOC_CHECK_ORDER
    "\n"
    "Raises:\n" QVL_DOC_INPUT_RAISES
    "  RuntimeError \"unsupported: spin input requires a spin NEP model; ...\": a model without spin\n"
    "      (the model's kind: after the shapes, atom_counts not empty and pbc, before the record).\n"
    "  RuntimeError \"unsupported: ...\": a model without the descriptor capability (0x40), after\n"
    "      the record checks.\n";

// The "cancelled: " prefix keeps the status-text rule from the module docstring, and it matches
// the entry in QVL_DOC_INPUT_RAISES.
constexpr const char* kCancel =
    "Asks the computation running on this model (in another thread) to stop, and makes every\n"
    "later computation fail, with RuntimeError \"cancelled: ...\", until reset_cancel(). Returns\n"
    "None; does not wait.\n"
    "\n"
    "Raises ValueError \"invalid argument: model is closed\" after close().\n";

constexpr const char* kResetCancel =
    "Clears a cancel() request so that computations run again. Returns None.\n"
    "\n"
    "Raises ValueError \"invalid argument: model is closed\" after close().\n";

// Worked example of the rule: a batch of 3 ordinary cells holding 100 atoms in all takes exactly
// the estimate for atom_capacity 100 and structure_capacity 3.
constexpr const char* kWorkspaceEstimate =
    "Device bytes of the model and of one batch workspace for atom_capacity atoms in\n"
    "structure_capacity structures (no spin-transfer storage); nothing is allocated.\n"
    "A batch of ordinary cells takes exactly the estimate of its own atom and structure\n"
    "counts. Cells thinner than twice the cutoff are evaluated as supercells, in groups of\n"
    "at most max(atoms of the batch, atoms of its largest supercell) atoms: such a batch\n"
    "takes the estimate for that many atoms and its structure count. Spin and charge\n"
    "models and descriptors take the estimate of their largest (super)cell and one\n"
    "structure.\n"
    "\n"
    "Arguments: atom_capacity, structure_capacity (ints, at least 1; default 1 structure).\n"
    "\n"
    "Returns a dict of ints: model_bytes, workspace_bytes, total_bytes (bytes), atom_capacity,\n"
    "structure_capacity.\n"
    "\n"
    "Raises ValueError \"invalid argument: ...\" for a capacity below 1 or after close();\n"
    "TypeError for a value that is not an integer within 32 bits.\n";

// The "model is closed" text here is the same one repeated in the Raises lines of the other method
// texts.
constexpr const char* kClose =
    "Releases the model (a computation running in another thread finishes first). Later calls\n"
    "raise ValueError \"invalid argument: model is closed\"; closing again does nothing.\n"
    "Returns None.\n";

// kEnter and kExit document the with-statement pair that kModel mentions.
constexpr const char* kEnter = "Returns the model itself, for a with statement.\n";

constexpr const char* kExit = "Closes the model at the end of a with statement. Returns None (exceptions propagate).\n";

// Keep the bit values listed here in step with the QVL_CAPABILITY_ constants, among them the spin
// and descriptor bits that compute_methods.cpp tests. 0x40 is also quoted in kDescriptors and
// kDescriptorsSpin.
constexpr const char* kModelInfo =
    "Describes the loaded model. Returns a dict: cutoff_radial, cutoff_angular, cutoff_max (floats,\n"
    "Å); capabilities (int, the QVL_CAPABILITY_ bits: 0x1 batch forces, 0x2 LAMMPS forces, 0x4\n"
    "CUDA, 0x8 spin, 0x10 charge, 0x40 descriptors, 0x80 spin forces); num_types and\n"
    "descriptor_dim (ints); model_type (\"ordinary\", \"spin\" or \"charge\"); dipole,\n"
    "polarizability, dftd3 (bools, always False with this engine).\n"
    "\n"
    "Raises ValueError \"invalid argument: model is closed\" after close().\n";

// Names every reason string verbatim, so a new reason must be added to this list.
constexpr const char* kCudaRuntimeInfo =
    "Whether this process can run the library's GPU code. Returns a dict: driver_version and\n"
    "runtime_version (ints or None), devices (list of dicts: index, name, major, minor,\n"
    "total_memory_bytes), free_memory_bytes (int or None, of the first usable device), available\n"
    "(bool), reason (\"available\", \"driver_unavailable\", \"runtime_unavailable\",\n"
    "\"kernel_probe_failed\" or \"no_device\") and detail (str or None). Probes every device (the\n"
    "first usable one stays current) and raises nothing for CUDA failures.\n";

// The quoted refusal uses the "backend unavailable: " status prefix listed in the module
// docstring.
constexpr const char* kRegisterCuda =
    "Registers the CUDA engine (\"cuda\") once per process; load_model does it itself. Returns None.\n"
    "\n"
    "Raises RuntimeError \"backend unavailable: failed to register cuda engine\" when the registry\n"
    "refuses it.\n";

constexpr const char* kBackendCount =
    "Returns the number of registered engines (int; 0 before the first registration).\n";

// With two engines registered, indices 0 and 1 are valid and index 2 raises.
constexpr const char* kBackendInfo =
    "Returns the BackendInfo (name, version, capabilities) of registered engine `index`.\n"
    "\n"
    "Raises RuntimeError \"backend unavailable...\" for an index outside 0 .. backend_count() - 1.\n";

// The status prefixes listed here follow the same mapping as the compute methods: ValueError for
// invalid arguments, RuntimeError for the other statuses.
constexpr const char* kLoadModel =
    "Loads a NEP model file (nep.txt) into the engine `backend` (only \"cuda\"). Returns a Model.\n"
    "\n"
    "Arguments: backend (str), path (str or bytes).\n"
    "\n"
    "Raises:\n"
    "  RuntimeError \"backend unavailable: ...\": a backend other than \"cuda\".\n"
    "  RuntimeError \"unsupported: ...\": a file that holds no NEP model (empty, or a first line\n"
    "      such as a README's or an extended XYZ file's; the text names the file and quotes that\n"
    "      line), or a model variant the engine does not read (NEP3 and older, dipole,\n"
    "      polarizability and temperature models, ...); the text names what was read.\n"
    "  RuntimeError \"runtime error: ...\": a file that cannot be read or is malformed (a NEP\n"
    "      header with too few words, a missing or bad line, too few parameters).\n"
    "  ValueError \"invalid argument: ...\": an empty path or one with a NUL character.\n";

// Docstrings for the read-only BackendInfo class and its three fields.
constexpr const char* kBackendInfoClass = "One registered engine: name, version and capability bits (read only).\n";
constexpr const char* kBackendName = "The engine's name (str), e.g. \"cuda\".\n";
constexpr const char* kBackendVersion = "The engine's version (str).\n";
constexpr const char* kBackendCapabilities = "The engine's capability bits (int; 0x4 for the CUDA engine).\n";

#undef QVL_DOC_ORDER
#undef QVL_DOC_BATCH_ARGUMENTS
#undef QVL_DOC_COUNTS_AND_PBC
#undef QVL_DOC_SPINS
#undef QVL_DOC_FORCE_RESULTS
#undef QVL_DOC_PER_STRUCTURE
#undef QVL_DOC_CHECK_ORDER
#undef QVL_DOC_INPUT_RAISES

}  // namespace quorvel::python::docs
