/*
 * Converts Python array arguments into one structure-batch record, plus a result record whose
 * output pointers aim at newly allocated buffers, then passes both to one exported entry through
 * run_computation and returns the filled arrays. Each public method follows the same order:
 * acquire the model handle, build and check the input, run any module-side kind or capability
 * check, allocate outputs, point the record at them, and call the entry. Per-atom outputs are
 * NumPy arrays that go back to Python. Per-structure totals live in std::vector buffers that are
 * dropped on return. Handle, batch and buffers are locals, so they must stay alive until
 * run_computation returns.
 */
#include "python/compute_methods.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel::python {

namespace py = pybind11;

namespace {

using Handle = std::shared_ptr<QvlModel>;
using Result = py::array_t<double>;

// New uninitialised C-ordered float64 arrays.
Result new_array(std::int32_t atoms) { return Result({static_cast<py::ssize_t>(atoms)}); }
// The int32 atom count is widened to NumPy's index type before it becomes a shape. With 5 atoms
// and width 9, this overload gives a (5, 9) array of 45 doubles in row-major order.
Result new_array(std::int32_t atoms, py::ssize_t width) {
  return Result({static_cast<py::ssize_t>(atoms), width});
}

// The info starts value-initialised, so no field is read uninitialised. The library's status goes
// through check_status before the caller sees the info. The query runs afresh on every call.
QvlModelInfo query_info(const Handle& handle) {
  QvlModelInfo info{};
  check_status(qvl_model_info(handle.get(), &info));
  return info;
}

// Same pattern as query_info: kind starts at 0 and the status is checked before the value is
// returned.
std::int32_t query_kind(const Handle& handle) {
  std::int32_t kind = 0;
  check_status(qvl_model_kind(handle.get(), &kind));
  return kind;
}

// The module's own model-kind rules stand where the exported entries' kind
// rules stand: after the structure count and periodicity, before the record,
// with status 2. (The entries ignore spins given to a model without spin;
// the module refuses them.)
void require_spin_model(const Handle& handle, const BatchInput& input) {
  // Running this before the capability query means a batch that fails the count or periodicity
  // check raises for that fault, not for the missing spin capability.
  require_count_and_periodicity(input);
  // The mask is zero only when the spin bit is absent. Both callers have already accepted the spin
  // array's shape through spin_array by this point.
  if ((query_info(handle).capabilities & QVL_CAPABILITY_SPIN) == 0) {
    raise_status(QVL_STATUS_UNSUPPORTED, "spin input requires a spin NEP model; this model takes no spins");
  }
}

// Columns of a descriptor array; the entry itself refuses a model whose
// descriptors it does not compute, after its checks of the record.
py::ssize_t descriptor_columns(const Handle& handle) { return std::max(query_info(handle).descriptor_dim, 0); }

// Per-structure totals the entries write and the batch methods discard.
struct StructureTotals {
  // Zeroed buffers for S structures with nine virial components each, so S = 2 gives 2 energies
  // and 18 virial values. Plain vectors are enough because nothing returns them.
  explicit StructureTotals(std::int32_t structures)
      : energies(static_cast<std::size_t>(structures), 0.0), virials(9 * static_cast<std::size_t>(structures), 0.0) {}
  std::vector<double> energies;
  std::vector<double> virials;
};

// The three per-atom force outputs of the batch methods.
struct ForceArrays {
  // For N atoms this allocates (N,), (N, 3) and (N, 9) float64 arrays: one energy, one force
  // vector and one 3x3 virial per atom. N = 4 gives 4, 12 and 36 doubles.
  explicit ForceArrays(std::int32_t atoms)
      : energies(new_array(atoms)), forces(new_array(atoms, 3)), virials(new_array(atoms, 9)) {}
  Result energies;
  Result forces;
  Result virials;
};

// Works for any result record that has these five pointer fields, as used here with the DFT-D3,
// find-force and evaluate records. The record only borrows the buffers, so arrays and totals must
// outlive the entry call.
template <typename Record>
void point_force_fields(Record& record, ForceArrays& arrays, StructureTotals& totals) {
  record.structure_energies = totals.energies.data();
  record.per_atom_potentials = arrays.energies.mutable_data();
  record.forces = arrays.forces.mutable_data();
  record.structure_virials = totals.virials.data();
  record.per_atom_virials = arrays.virials.mutable_data();
}

// Shared body of the two DFT-D3 methods, which differ only in the entry passed in. Unlike
// calculate, it makes no count, periodicity or kind check of its own.
py::tuple run_dftd3(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                    const ArrayLike& positions, const ArrayLike& atom_counts, const std::string& functional,
                    double cutoff, double cutoff_cn, const py::object& pbc,
                    std::int32_t (*entry)(QvlModel*, const QvlStructureBatch*, const QvlDftd3Parameters*,
                                          QvlDftd3Result*)) {
  const Handle handle = acquire_model(model);
  const BatchInput input = build_batch_input(types, boxes, positions, atom_counts, pbc);
  // The functional travels to the entry as a C string, which ends at its first NUL, so a name with
  // an embedded NUL is refused before anything is allocated.
  require_no_nul(functional, "functional");
  // The entry examines no record: everything past its structure count,
  // periodicity and kind rule answers with the engine's status 2.
  ForceArrays arrays(input.atom_count);
  StructureTotals totals(input.structure_count);
  const QvlStructureBatch batch = input.batch();
  QvlDftd3Parameters parameters{};
  // Points into the caller's string, which is a reference parameter that outlives the entry call.
  parameters.functional = functional.c_str();
  parameters.cutoff = cutoff;
  parameters.cutoff_cn = cutoff_cn;
  QvlDftd3Result result{};
  point_force_fields(result, arrays, totals);
  // The lambda captures by reference and touches only locals of this function, so those locals
  // must stay alive for as long as run_computation uses it.
  run_computation(*model.state, [&] { return entry(handle.get(), &batch, &parameters, &result); });
  // The per-structure totals are dropped here. Only per-atom arrays go back, and callers sum them
  // per structure.
  return py::make_tuple(arrays.energies, arrays.forces, arrays.virials);
}

}  // namespace

// Per-atom energies, forces and virials through qvl_find_force_batch. Charge models are refused
// here with a message that names calculate_charge.
py::tuple calculate(PyModel& model, const ArrayLike& types, const ArrayLike& boxes, const ArrayLike& positions,
                    const ArrayLike& atom_counts, const py::object& pbc) {
  const Handle handle = acquire_model(model);
  const BatchInput input = build_batch_input(types, boxes, positions, atom_counts, pbc);
  // The entry's kind rule, naming the Python method.
  require_count_and_periodicity(input);
  // The kind query comes after the count and periodicity checks, so those faults win over a wrong
  // kind. A refused model gets no output arrays allocated.
  if (query_kind(handle) == QVL_MODEL_KIND_CHARGE) {
    raise_status(QVL_STATUS_UNSUPPORTED, "charge models require calculate_charge() to return charge and BEC");
  }
  ForceArrays arrays(input.atom_count);
  StructureTotals totals(input.structure_count);
  const QvlStructureBatch batch = input.batch();
  // Value-initialisation zeroes every field, so the charges, bec and mforces pointers this method
  // never sets stay null.
  QvlFindForceResult result{};
  point_force_fields(result, arrays, totals);
  run_computation(*model.state, [&] { return qvl_find_force_batch(handle.get(), &batch, &result); });
  return py::make_tuple(arrays.energies, arrays.forces, arrays.virials);
}

// Uses the same record as calculate, adding charges (N,) and bec (N, 9). Unlike calculate, this
// method makes no kind check of its own.
py::tuple calculate_charge(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                           const ArrayLike& positions, const ArrayLike& atom_counts, const py::object& pbc) {
  const Handle handle = acquire_model(model);
  const BatchInput input = build_batch_input(types, boxes, positions, atom_counts, pbc);
  ForceArrays arrays(input.atom_count);
  Result charges = new_array(input.atom_count);
  Result bec = new_array(input.atom_count, 9);
  StructureTotals totals(input.structure_count);
  const QvlStructureBatch batch = input.batch();
  QvlFindForceResult result{};
  point_force_fields(result, arrays, totals);
  result.charges = charges.mutable_data();
  result.bec = bec.mutable_data();
  run_computation(*model.state, [&] { return qvl_find_charge_batch(handle.get(), &batch, &result); });
  return py::make_tuple(arrays.energies, arrays.forces, arrays.virials, charges, bec);
}

py::tuple calculate_with_descriptors(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                                     const ArrayLike& positions, const ArrayLike& atom_counts,
                                     const py::object& pbc) {
  const Handle handle = acquire_model(model);
  const BatchInput input = build_batch_input(types, boxes, positions, atom_counts, pbc);
  // Where the entry's kind rule stands: without the capability its engine
  // answers status 2 for every record that passes the first two checks.
  require_count_and_periodicity(input);
  const QvlModelInfo info = query_info(handle);
  // Both tests are needed: the capability bit alone would still allow a zero or negative
  // dimension, which cannot size the (N, D) array below.
  if ((info.capabilities & QVL_CAPABILITY_DESCRIPTOR_PREDICTION) == 0 || info.descriptor_dim <= 0) {
    raise_status(QVL_STATUS_UNSUPPORTED, "prediction with descriptors is unsupported by this model/backend");
  }
  ForceArrays arrays(input.atom_count);
  // One row of descriptors per atom, so N = 4 and D = 30 give a (4, 30) array.
  Result descriptor_values = new_array(input.atom_count, info.descriptor_dim);
  StructureTotals totals(input.structure_count);
  const QvlStructureBatch batch = input.batch();
  // The evaluate record takes the five force fields plus the descriptor pointer.
  QvlEvaluateResult result{};
  point_force_fields(result, arrays, totals);
  result.descriptors = descriptor_values.mutable_data();
  run_computation(*model.state, [&] { return qvl_evaluate_batch(handle.get(), &batch, &result); });
  return py::make_tuple(arrays.energies, arrays.forces, arrays.virials, descriptor_values);
}

// One (S, 3) row per structure rather than per atom. After build_batch_input, this method makes no
// check of its own.
py::array_t<double> dipoles(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                            const ArrayLike& positions, const ArrayLike& atom_counts, const py::object& pbc) {
  const Handle handle = acquire_model(model);
  const BatchInput input = build_batch_input(types, boxes, positions, atom_counts, pbc);
  Result values = new_array(input.structure_count, 3);
  const QvlStructureBatch batch = input.batch();
  QvlDipoleResult result{};
  result.dipoles = values.mutable_data();
  run_computation(*model.state, [&] { return qvl_find_dipoles(handle.get(), &batch, &result); });
  return values;
}

// Six values per structure, giving an (S, 6) array. Like dipoles, it makes no module-side check
// after build_batch_input.
py::array_t<double> polarizabilities(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                                     const ArrayLike& positions, const ArrayLike& atom_counts,
                                     const py::object& pbc) {
  const Handle handle = acquire_model(model);
  const BatchInput input = build_batch_input(types, boxes, positions, atom_counts, pbc);
  Result values = new_array(input.structure_count, 6);
  const QvlStructureBatch batch = input.batch();
  QvlPolarizabilityResult result{};
  result.polarizabilities = values.mutable_data();
  run_computation(*model.state, [&] { return qvl_find_polarizabilities(handle.get(), &batch, &result); });
  return values;
}

// Plain dispersion through qvl_compute_dftd3_batch; all other logic is in run_dftd3.
py::tuple calculate_dftd3(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                          const ArrayLike& positions, const ArrayLike& atom_counts, const std::string& functional,
                          double cutoff, double cutoff_cn, const py::object& pbc) {
  return run_dftd3(model, types, boxes, positions, atom_counts, functional, cutoff, cutoff_cn, pbc,
                   qvl_compute_dftd3_batch);
}

// Model plus dispersion through qvl_compute_with_dftd3_batch; it returns the same three per-atom
// arrays as calculate_dftd3.
py::tuple calculate_with_dftd3(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                               const ArrayLike& positions, const ArrayLike& atom_counts,
                               const std::string& functional, double cutoff, double cutoff_cn, const py::object& pbc) {
  return run_dftd3(model, types, boxes, positions, atom_counts, functional, cutoff, cutoff_cn, pbc,
                   qvl_compute_with_dftd3_batch);
}

// Single-structure form that builds its batch record by hand instead of using build_batch_input.
// It returns totals for that one structure.
py::tuple find_force(PyModel& model, const ArrayLike& types_argument, const ArrayLike& positions_argument,
                     const ArrayLike& box_argument, const py::object& pbc) {
  const Handle handle = acquire_model(model);
  const Int32Array types = integer_array(types_argument.array, "types");
  const Float64Array positions = real_array(positions_argument.array, "positions");
  const Float64Array box = real_array(box_argument.array, "box");
  const Int32Array flags = single_structure_pbc(pbc);
  // Shapes are checked before periodicity. No count or kind check runs here, unlike calculate.
  require_find_force_shapes(types, positions, box);
  require_periodic(flags.data(), 3);

  // The atom count comes from the length of types. It sizes forces as (atoms, 3) and becomes the
  // count of the batch's only structure.
  const std::int32_t atoms = checked_count(types.shape(0), "the number of atoms");
  Result forces = new_array(atoms, 3);
  // A flat (9,) array for the structure's total virial, not a per-atom (N, 9) array.
  Result virial = Result({static_cast<py::ssize_t>(9)});
  // The batch and result records point at these three locals, so they stay in scope until
  // run_computation returns. Offset 0 starts the only structure at the first atom.
  const std::int32_t atom_count = atoms;
  const std::int32_t offset = 0;
  double energy = 0.0;

  // Value-initialised, so fields never set here, spins among them, stay null.
  QvlStructureBatch batch{};
  batch.structure_count = 1;
  batch.atom_count = atoms;
  batch.atom_counts = &atom_count;
  batch.atom_offsets = &offset;
  batch.types = types.data();
  batch.positions = positions.data();
  batch.boxes = box.data();
  batch.pbc = flags.data();
  // The per-atom potential and virial pointers stay null. The totals land directly in energy and
  // virial rather than in a StructureTotals.
  QvlFindForceResult result{};
  result.structure_energies = &energy;
  result.forces = forces.mutable_data();
  result.structure_virials = virial.mutable_data();
  run_computation(*model.state, [&] { return qvl_find_force_batch(handle.get(), &batch, &result); });
  // energy is a plain double written by the entry, wrapped here as a Python float.
  return py::make_tuple(py::float_(energy), forces, virial);
}

py::tuple calculate_spin(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                         const ArrayLike& positions, const ArrayLike& spins, const ArrayLike& atom_counts,
                         const py::object& pbc) {
  const Handle handle = acquire_model(model);
  const BatchInput input = build_batch_input(types, boxes, positions, atom_counts, pbc);
  // Spins are checked against the batch's atom count before the model's spin capability. A
  // misshapen spin array therefore raises even for a model without spin.
  const Float64Array spin_values = spin_array(spins, input.atom_count);
  require_spin_model(handle, input);
  ForceArrays arrays(input.atom_count);
  Result mforces = new_array(input.atom_count, 3);
  StructureTotals totals(input.structure_count);
  // Not const, because the spin pointer is added after input.batch() has built the record.
  QvlStructureBatch batch = input.batch();
  batch.spins = spin_values.data();
  QvlFindForceResult result{};
  point_force_fields(result, arrays, totals);
  // Magnetic forces, one (N, 3) row per atom, next to the ordinary force fields of the same
  // record.
  result.mforces = mforces.mutable_data();
  run_computation(*model.state, [&] { return qvl_find_force_batch(handle.get(), &batch, &result); });
  return py::make_tuple(arrays.energies, arrays.forces, arrays.virials, mforces);
}

py::array_t<double> descriptors(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                                const ArrayLike& positions, const ArrayLike& atom_counts, const py::object& pbc) {
  const Handle handle = acquire_model(model);
  const BatchInput input = build_batch_input(types, boxes, positions, atom_counts, pbc);
  // descriptor_columns clamps a negative descriptor_dim to 0, so a dimension of -1 with N = 4
  // gives a (4, 0) array. No capability check is made here.
  Result values = new_array(input.atom_count, descriptor_columns(handle));
  const QvlStructureBatch batch = input.batch();
  QvlFindDescriptorResult result{};
  result.descriptors = values.mutable_data();
  run_computation(*model.state, [&] { return qvl_find_descriptors(handle.get(), &batch, &result); });
  return values;
}

py::array_t<double> descriptors_spin(PyModel& model, const ArrayLike& types, const ArrayLike& boxes,
                                     const ArrayLike& positions, const ArrayLike& spins,
                                     const ArrayLike& atom_counts, const py::object& pbc) {
  const Handle handle = acquire_model(model);
  const BatchInput input = build_batch_input(types, boxes, positions, atom_counts, pbc);
  const Float64Array spin_values = spin_array(spins, input.atom_count);
  // The spin check comes before the descriptor dimension is read, so a model without spin is
  // refused before any output is allocated.
  require_spin_model(handle, input);
  Result values = new_array(input.atom_count, descriptor_columns(handle));
  QvlStructureBatch batch = input.batch();
  batch.spins = spin_values.data();
  QvlFindDescriptorResult result{};
  result.descriptors = values.mutable_data();
  run_computation(*model.state, [&] { return qvl_find_descriptors(handle.get(), &batch, &result); });
  return values;
}

}  // namespace quorvel::python
