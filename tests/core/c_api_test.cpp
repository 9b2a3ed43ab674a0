// The exported entries against a scriptable fake engine: argument checks,
// the order of the batch entries' steps, model-kind rules, operations a
// model does not provide, statuses and errors passed back, loading, engine
// descriptions, and cancellation.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/last_error.h"
#include "fake_engine.h"

namespace quorvel::testing {
namespace {

// Runs every exported entry against fake models whose operations record their names in a shared
// FakeState, remember the pointers and arguments they received, and run a scripted action. The
// batch entries are described once in a table that pairs each entry with its refusal text for each
// probed kind. A parameterized test crosses that table with step cases that each spoil a later
// check as well, so each outcome fixes which check comes first: null pointers, structure count,
// pbc array, pbc flags, the kind query, then the model operation. Most tests set a stale last
// error before a call, so an empty message afterwards shows that the entry cleared it.
constexpr const char* kPeriodicOnly = "Quorvel supports fully periodic structures only (pbc=[1,1,1])"
"; for a molecule or cluster, use a box whose vacuum exceeds the model's cutoff, with pbc on "
"(ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)";
// Expected when record.pbc itself is null. The steps test pairs it with QVL_STATUS_UNSUPPORTED,
// the same status as kPeriodicOnly, so only the text tells the two periodicity refusals apart.
constexpr const char* kNoPbcArray = "Quorvel supports fully periodic structures only (pbc=[1,1,1]); the batch has "
                                    "no pbc array (QvlStructureBatch.pbc is null): pass three flags of 1 per "
                                    "structure";
// These refusal texts are compared character for character with EXPECT_STREQ or EXPECT_EQ, so any
// change of wording in the library must be copied here exactly.
constexpr const char* kChargeRefusal = "charge models require qvl_find_charge_batch";
constexpr const char* kResponseRefusal =
    "response models require their explicit dipole or polarizability API";
constexpr const char* kEvaluateRefusal = "evaluate_batch currently supports ordinary NEP models only";
constexpr const char* kChargeOnly = "calculate_charge requires a charge NEP model";
constexpr const char* kDipoleOnly =
    "dipoles require a dipole NEP model; the CUDA engine computes no dipoles (it refuses dipole models at load)";
constexpr const char* kPolarizabilityOnly =
    "polarizabilities require a polarizability NEP model; the CUDA engine computes no polarizabilities (it refuses "
    "polarizability models at load)";
constexpr const char* kDftd3OrdinaryOnly =
    "DFT-D3 is supported only for ordinary non-spin, non-charge NEP models";
// Every entry that takes a handle gives this text for a null handle. QueryEntries shows it wins
// even when every other pointer is null too.
constexpr const char* kNullModel = "model handle is null; pass the handle that qvl_load_model returned";

// A valid two-structure batch (one atom, then two atoms) whose arrays the
// test can spoil one at a time.
struct Batch {
  // The vectors are declared before record so that they exist when record takes their data()
  // pointers. A copied or moved Batch would still point into the source's vectors, so each test
  // builds its own Batch in place.
  std::vector<int32_t> atom_counts{1, 2};
  // Start index of each structure in the flat atom arrays: structure 0 holds atom 0, and structure
  // 1 holds atoms 1 and 2. Together with atom_counts {1, 2}, this covers all 3 atoms given as the
  // record's second field.
  std::vector<int32_t> atom_offsets{0, 1};
  std::vector<int32_t> types{0, 0, 1};
  // Three coordinates per atom, so 9 values for the 3 atoms.
  std::vector<double> positions{0, 0, 0, 1, 0, 0, 0, 1, 0};
  // Two 3×3 boxes of 9 values each: a cube of edge 5 for the first structure and a cube of edge 6
  // for the second.
  std::vector<double> boxes{5, 0, 0, 0, 5, 0, 0, 0, 5, 6, 0, 0, 0, 6, 0, 0, 0, 6};
  // Three flags per structure, all 1. spoil() edits this vector in place, and the record sees the
  // change through its pointer.
  std::vector<int32_t> pbc{1, 1, 1, 1, 1, 1};
  // The seventh field is passed as null in every batch built here.
  QvlStructureBatch record{2,
                           3,
                           atom_counts.data(),
                           atom_offsets.data(),
                           types.data(),
                           positions.data(),
                           nullptr,
                           boxes.data(),
                           pbc.data()};
};

// Storage for the result record of any batch entry.
struct AnyResult {
  // The force record also serves qvl_find_charge_batch. The reaches_model check accepts an output
  // pointer anywhere inside this struct, because each entry passes a different member.
  QvlFindForceResult force{};
  QvlEvaluateResult evaluate{};
  QvlFindDescriptorResult descriptors{};
  QvlDipoleResult dipoles{};
  QvlPolarizabilityResult polarizabilities{};
  QvlDftd3Result dftd3{};
};

// A static object, so TellTheModelWhetherToAddThePotential can compare the address the model
// received with &kDftd3Parameters.
const QvlDftd3Parameters kDftd3Parameters{"pbe", 12.0, 8.0};

template <typename T>
T* if_given(bool given, T& value) {
  return given ? &value : nullptr;
}

// Kinds probed by the kind-rule tests; 7 is not a defined kind.
constexpr std::array<int, 6> kProbedKinds{0, 1, 2, 3, 4, 7};

// One row of the batch-entry table. name labels the test output. Two rows share the operation
// compute_dftd3_batch, so operation is checked separately from name.
struct BatchEntry {
  const char* name;
  const char* operation;  // the fake model's operation the entry reaches
  // Refusal message for each kind of kProbedKinds; "" where the entry proceeds.
  std::array<const char*, 6> refusals;
  // A captureless lambda held as a plain function pointer. ForwardingEntry copies it into
  // closures.
  int32_t (*call)(QvlModel*, const QvlStructureBatch*, AnyResult* result);

  // Returns the first probed kind whose refusal is empty. For find_charge_batch, index 2 is the
  // first "", so it returns kind 2. Each row in the table has at least one "", so -1 never comes
  // back for these rows. Each refusal must be a real string such as "", never nullptr, because it
  // is dereferenced.
  int accepted_kind() const {
    for (std::size_t i = 0; i < kProbedKinds.size(); ++i) {
      if (*refusals[i] == '\0') return kProbedKinds[i];
    }
    return -1;
  }
  // A kind the entry refuses, or -1 when it has no kind rule.
  int refused_kind() const {
    // Returns the first probed kind with a non-empty refusal. For find_force_batch, index 2 holds
    // kChargeRefusal, so it returns kind 2. find_descriptors has only empty texts and gets -1.
    for (std::size_t i = 0; i < kProbedKinds.size(); ++i) {
      if (*refusals[i] != '\0') return kProbedKinds[i];
    }
    return -1;
  }
  // Looks up the refusal at the index where kind sits in kProbedKinds. A kind that is not probed
  // gets "".
  const char* refusal_for(int kind) const {
    for (std::size_t i = 0; i < kProbedKinds.size(); ++i) {
      if (kProbedKinds[i] == kind) return refusals[i];
    }
    return "";
  }
};

// Short names in test output in place of byte dumps.
void PrintTo(const BatchEntry& entry, std::ostream* out) { *out << entry.name; }

// A function-local static, so the table is built once on first use. ValuesIn and
// forwarding_entries copy the rows out of it.
const std::vector<BatchEntry>& batch_entries() {
  static const std::vector<BatchEntry> entries{
      {"find_force_batch", "find_force_batch",
       {"", "", kChargeRefusal, kResponseRefusal, kResponseRefusal, ""},
       [](QvlModel* m, const QvlStructureBatch* b, AnyResult* r) {
         // Passing null through when r is null lets the NullResult step reach the entry with a
         // null record, instead of the address of a member of a null pointer.
         return qvl_find_force_batch(m, b, r ? &r->force : nullptr);
       }},
      {"evaluate_batch", "evaluate_batch",
       {"", kEvaluateRefusal, kEvaluateRefusal, kEvaluateRefusal, kEvaluateRefusal,
        kEvaluateRefusal},
       [](QvlModel* m, const QvlStructureBatch* b, AnyResult* r) {
         return qvl_evaluate_batch(m, b, r ? &r->evaluate : nullptr);
       }},
      {"find_charge_batch", "find_charge_batch",
       {kChargeOnly, kChargeOnly, "", kChargeOnly, kChargeOnly, kChargeOnly},
       [](QvlModel* m, const QvlStructureBatch* b, AnyResult* r) {
         return qvl_find_charge_batch(m, b, r ? &r->force : nullptr);
       }},
      {"find_descriptors", "find_descriptors",
       {"", "", "", "", "", ""},
       [](QvlModel* m, const QvlStructureBatch* b, AnyResult* r) {
         return qvl_find_descriptors(m, b, r ? &r->descriptors : nullptr);
       }},
      {"find_dipoles", "find_dipoles",
       {kDipoleOnly, kDipoleOnly, kDipoleOnly, "", kDipoleOnly, kDipoleOnly},
       [](QvlModel* m, const QvlStructureBatch* b, AnyResult* r) {
         return qvl_find_dipoles(m, b, r ? &r->dipoles : nullptr);
       }},
      {"find_polarizabilities", "find_polarizabilities",
       {kPolarizabilityOnly, kPolarizabilityOnly, kPolarizabilityOnly, kPolarizabilityOnly, "",
        kPolarizabilityOnly},
       [](QvlModel* m, const QvlStructureBatch* b, AnyResult* r) {
         return qvl_find_polarizabilities(m, b, r ? &r->polarizabilities : nullptr);
       }},
      {"compute_dftd3_batch", "compute_dftd3_batch",
       {"", kDftd3OrdinaryOnly, kDftd3OrdinaryOnly, kDftd3OrdinaryOnly, kDftd3OrdinaryOnly,
        kDftd3OrdinaryOnly},
       [](QvlModel* m, const QvlStructureBatch* b, AnyResult* r) {
         // Both DFT-D3 rows always pass valid parameters. Null parameters and a null functional
         // are tested on their own in Dftd3Entries.
         return qvl_compute_dftd3_batch(m, b, &kDftd3Parameters, r ? &r->dftd3 : nullptr);
       }},
      {"compute_with_dftd3_batch", "compute_dftd3_batch",
       {"", kDftd3OrdinaryOnly, kDftd3OrdinaryOnly, kDftd3OrdinaryOnly, kDftd3OrdinaryOnly,
        kDftd3OrdinaryOnly},
       [](QvlModel* m, const QvlStructureBatch* b, AnyResult* r) {
         return qvl_compute_with_dftd3_batch(m, b, &kDftd3Parameters, r ? &r->dftd3 : nullptr);
       }},
  };
  return entries;
}

// ---------------------------------------------------------------------------
// Order of the batch entries' steps.

enum class Missing { nothing, handle, batch, result };
// no_structures and negative_count are counted here too, so that one spoil() call covers every
// batch defect a step case needs.
enum class Periodicity { fine, no_structures, negative_count, null_pbc, zero_flag_last, flag_two_first };
// Listed in the order the entries make their checks. Each case's expectations are in the switch in
// RunInOrder.
enum class Outcome { invalid_argument, count_refused, no_pbc_array, not_periodic, kind_refused, reaches_model };

struct StepCase {
  const char* name;
  Missing missing;
  Periodicity periodicity;
  bool wrong_kind;
  // For an entry with no kind rule, RunInOrder turns kind_refused into reaches_model.
  Outcome outcome;  // for entries with a kind rule
};

// Each case also carries a defect that a later check would catch, so its outcome proves the
// earlier check runs first. NullHandle has a null pbc and the wrong kind yet expects
// invalid_argument. ZeroFlagBeforeKind expects not_periodic even though the kind is wrong.
const StepCase kStepCases[] = {
    {"NullHandle", Missing::handle, Periodicity::null_pbc, true, Outcome::invalid_argument},
    {"NullBatch", Missing::batch, Periodicity::fine, true, Outcome::invalid_argument},
    {"NullResult", Missing::result, Periodicity::zero_flag_last, true, Outcome::invalid_argument},
    {"NoStructures", Missing::nothing, Periodicity::no_structures, false, Outcome::count_refused},
    {"NegativeStructureCount", Missing::nothing, Periodicity::negative_count, false,
     Outcome::count_refused},
    {"NullPbc", Missing::nothing, Periodicity::null_pbc, false, Outcome::no_pbc_array},
    {"NullPbcBeforeKind", Missing::nothing, Periodicity::null_pbc, true, Outcome::no_pbc_array},
    {"ZeroFlagBeforeKind", Missing::nothing, Periodicity::zero_flag_last, true,
     Outcome::not_periodic},
    {"FlagTwo", Missing::nothing, Periodicity::flag_two_first, false, Outcome::not_periodic},
    {"WrongKind", Missing::nothing, Periodicity::fine, true, Outcome::kind_refused},
    {"Proceeds", Missing::nothing, Periodicity::fine, false, Outcome::reaches_model},
};

void PrintTo(const StepCase& step, std::ostream* out) { *out << step.name; }

// Changes either the record's own fields or the flag vector the record points at. The count cases
// leave the flags untouched, so the count must be checked before any flag is read.
void spoil(Batch& batch, Periodicity periodicity) {
  switch (periodicity) {
    case Periodicity::fine:
      break;
    case Periodicity::no_structures:
      batch.record.structure_count = 0;
      break;
    case Periodicity::negative_count:
      batch.record.structure_count = -2;
      break;
    case Periodicity::null_pbc:
      batch.record.pbc = nullptr;
      break;
    // Clears the z flag of the second structure, the last of the 6 flags, so the check has to walk
    // every structure.
    case Periodicity::zero_flag_last:
      batch.pbc.back() = 0;
      break;
    // Sets the first flag to 2, which shows that the check wants exactly 1 and not just a non-zero
    // value.
    case Periodicity::flag_two_first:
      batch.pbc.front() = 2;
      break;
  }
}

// Combine builds 8 entries × 11 step cases, which gives 88 instances.
class BatchEntrySteps
    : public ::testing::TestWithParam<std::tuple<BatchEntry, StepCase>> {};

TEST_P(BatchEntrySteps, RunInOrder) {
  const BatchEntry& entry = std::get<0>(GetParam());
  const StepCase& step = std::get<1>(GetParam());
  // This is false only for find_descriptors, whose refusals are all "".
  const bool has_kind_rule = entry.refused_kind() >= 0;

  auto state = std::make_shared<FakeState>();
  // An entry without a kind rule gets a charge model as its "wrong" kind.
  state->kind = !step.wrong_kind ? entry.accepted_kind()
                                 : (has_kind_rule ? entry.refused_kind() : QVL_MODEL_KIND_CHARGE);
  state->status = 0;
  ModelHandle model = load_fake_model(state);
  Batch batch;
  spoil(batch, step.periodicity);
  AnyResult result;

  // This stale text makes the checks meaningful. reaches_model expects "" afterwards, so the entry
  // must clear the last error and not merely leave it alone.
  quorvel::set_last_error("stale text from an earlier call");
  // Exactly one pointer is nulled, as step.missing says. The others are the valid batch and
  // result.
  const int32_t status =
      entry.call(step.missing == Missing::handle ? nullptr : model.get(),
                 step.missing == Missing::batch ? nullptr : &batch.record,
                 step.missing == Missing::result ? nullptr : &result);

  Outcome outcome = step.outcome;
  if (outcome == Outcome::kind_refused && !has_kind_rule) {
    outcome = Outcome::reaches_model;
  }
  switch (outcome) {
    case Outcome::invalid_argument: {
      EXPECT_EQ(status, QVL_STATUS_INVALID_ARGUMENT);
      // Both DFT-D3 entries have "dftd3" in their names, and both use their own null-result text.
      const bool dftd3 = std::strstr(entry.name, "dftd3") != nullptr;
      const char* message = step.missing == Missing::handle  ? kNullModel
                            : step.missing == Missing::batch ? "structure batch is null"
                            : dftd3                          ? "DFT-D3 result record is null"
                                                             : "result record is null";
      EXPECT_STREQ(qvl_last_error_message(), message);
      // An empty list shows that the argument checks come before even the model_kind query.
      EXPECT_TRUE(state->calls.empty());
      break;
    }
    case Outcome::count_refused:
      EXPECT_EQ(status, QVL_STATUS_INVALID_ARGUMENT);
      // The count appears in the text. Structure count 0 gives "(got 0)" and -2 gives "(got -2)".
      EXPECT_EQ(qvl_last_error_message(), "batch structure_count must be positive (got " +
                                              std::to_string(batch.record.structure_count) + ")");
      EXPECT_TRUE(state->calls.empty());
      break;
    case Outcome::no_pbc_array:
      EXPECT_EQ(status, QVL_STATUS_UNSUPPORTED);
      EXPECT_STREQ(qvl_last_error_message(), kNoPbcArray);
      EXPECT_TRUE(state->calls.empty());
      break;
    case Outcome::not_periodic:
      EXPECT_EQ(status, QVL_STATUS_UNSUPPORTED);
      EXPECT_STREQ(qvl_last_error_message(), kPeriodicOnly);
      EXPECT_TRUE(state->calls.empty());
      break;
    case Outcome::kind_refused:
      EXPECT_EQ(status, QVL_STATUS_UNSUPPORTED);
      EXPECT_STREQ(qvl_last_error_message(), entry.refusal_for(state->kind));
      // The kind was asked once and the operation was never reached.
      EXPECT_EQ(state->calls, std::vector<std::string>{"model_kind"});
      break;
    case Outcome::reaches_model:
      EXPECT_EQ(status, QVL_STATUS_OK);
      EXPECT_STREQ(qvl_last_error_message(), "");
      ASSERT_FALSE(state->calls.empty());
      // Only the last recorded call is checked, because the entry asks model_kind before the
      // operation.
      EXPECT_EQ(state->calls.back(), entry.operation);
      // The model sees the caller's own records.
      EXPECT_EQ(state->seen_input, &batch.record);
      EXPECT_GE(state->seen_output, static_cast<const void*>(&result));
      EXPECT_LT(state->seen_output, static_cast<const void*>(&result + 1));
      break;
  }
}

// Turns the snake_case entry name into CamelCase and adds the step name. "find_force_batch" with
// "NullPbc" becomes "FindForceBatch_NullPbc".
std::string step_test_name(
    const ::testing::TestParamInfo<std::tuple<BatchEntry, StepCase>>& info) {
  std::string name = std::get<0>(info.param).name;
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(AllBatchEntries, BatchEntrySteps,
                         ::testing::Combine(::testing::ValuesIn(batch_entries()),
                                            ::testing::ValuesIn(kStepCases)),
                         step_test_name);

// Covers all 8 × 6 pairs on a valid batch. Kind 7 is not defined, yet find_force_batch and
// find_descriptors accept it, because their refusal for index 5 is "".
TEST(BatchEntries, ApplyTheirKindRules) {
  for (const BatchEntry& entry : batch_entries()) {
    for (std::size_t k = 0; k < kProbedKinds.size(); ++k) {
      const int kind = kProbedKinds[k];
      SCOPED_TRACE(std::string(entry.name) + " kind " + std::to_string(kind));
      auto state = std::make_shared<FakeState>();
      state->kind = kind;
      state->status = 0;
      ModelHandle model = load_fake_model(state);
      Batch batch;
      AnyResult result;
      const int32_t status = entry.call(model.get(), &batch.record, &result);
      // k indexes kProbedKinds and refusals alike. Both arrays must keep the same order.
      const std::string refusal = entry.refusals[k];
      if (refusal.empty()) {
        EXPECT_EQ(status, QVL_STATUS_OK);
        EXPECT_STREQ(qvl_last_error_message(), "");
        ASSERT_FALSE(state->calls.empty());
        EXPECT_EQ(state->calls.back(), entry.operation);
      } else {
        EXPECT_EQ(status, QVL_STATUS_UNSUPPORTED);
        EXPECT_EQ(qvl_last_error_message(), refusal);
        EXPECT_EQ(state->calls, std::vector<std::string>{"model_kind"});
      }
    }
  }
}

TEST(BatchEntries, PeriodicityReadsExactlyThreeFlagsPerStructure) {
  // Only 3 × structure_count flags are read: the fourth value, past the
  // batch's own flags, is never looked at.
  auto state = std::make_shared<FakeState>();
  ModelHandle model = load_fake_model(state);
  Batch batch;
  // structure_count is 1, so only flags[0..2] may be read. The trailing 0 would turn the call into
  // a not-periodic refusal if a fourth flag were read.
  std::vector<int32_t> flags{1, 1, 1, 0};
  batch.record.structure_count = 1;
  batch.record.pbc = flags.data();
  AnyResult result;
  EXPECT_EQ(qvl_find_force_batch(model.get(), &batch.record, &result.force), QVL_STATUS_OK);
}

// The model has a refused kind and the batch has no pbc, so either later check would fail the call
// differently. Getting the parameter messages shows the parameters are checked first.
TEST(Dftd3Entries, RefuseMissingParametersBeforeAnyOtherCheck) {
  auto state = std::make_shared<FakeState>();
  state->kind = QVL_MODEL_KIND_CHARGE;  // refused by the kind rule, were it reached
  ModelHandle model = load_fake_model(state);
  Batch batch;
  batch.record.pbc = nullptr;  // refused by the periodicity rule, were it reached
  QvlDftd3Result result{};
  const QvlDftd3Parameters no_functional{nullptr, 12.0, 8.0};
  // Both entries have the same signature, so the braced list becomes an initializer_list of
  // function pointers.
  for (auto entry : {qvl_compute_dftd3_batch, qvl_compute_with_dftd3_batch}) {
    quorvel::set_last_error("stale");
    EXPECT_EQ(entry(model.get(), &batch.record, nullptr, &result), QVL_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(qvl_last_error_message(), "DFT-D3 parameters are null");
    EXPECT_EQ(entry(model.get(), &batch.record, &no_functional, &result),
              QVL_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(qvl_last_error_message(),
                 "QvlDftd3Parameters.functional is null; name the functional, e.g. \"pbe\"");
  }
  EXPECT_TRUE(state->calls.empty());
}

// The two DFT-D3 entries reach the same model operation. Only seen_with_nep tells them apart:
// false for the plain entry and true for the combined one.
TEST(Dftd3Entries, TellTheModelWhetherToAddThePotential) {
  auto state = std::make_shared<FakeState>();
  ModelHandle model = load_fake_model(state);
  Batch batch;
  QvlDftd3Result result{};
  ASSERT_EQ(qvl_compute_dftd3_batch(model.get(), &batch.record, &kDftd3Parameters, &result),
            QVL_STATUS_OK);
  EXPECT_FALSE(state->seen_with_nep);
  // This is the caller's object itself and not a copy.
  EXPECT_EQ(state->seen_parameters, &kDftd3Parameters);
  ASSERT_EQ(qvl_compute_with_dftd3_batch(model.get(), &batch.record, &kDftd3Parameters, &result),
            QVL_STATUS_OK);
  EXPECT_TRUE(state->seen_with_nep);
}

// ---------------------------------------------------------------------------
// Every entry that forwards to a model operation: statuses and errors.

struct ForwardingEntry {
  // Together with the kind member, this lets one loop drive every entry that ends in a model
  // operation.
  const char* name;
  const char* operation;
  int kind;  // a kind that lets the entry through to its operation
  std::function<int32_t(QvlModel*)> call;
};

// Each batch row is wrapped so that every call builds a fresh valid Batch and AnyResult. The four
// non-batch entries get kind 0, because they apply no kind rule that would need another kind.
std::vector<ForwardingEntry> forwarding_entries() {
  std::vector<ForwardingEntry> entries;
  for (const BatchEntry& entry : batch_entries()) {
    entries.push_back({entry.name, entry.operation, entry.accepted_kind(),
                       [call = entry.call](QvlModel* model) {
                         Batch batch;
                         AnyResult result;
                         return call(model, &batch.record, &result);
                       }});
  }
  // A zero-filled input is enough, because the LAMMPS entries check only their pointers before
  // forwarding.
  entries.push_back({"find_force_lammps_neighbors", "find_force_lammps_neighbors", 0,
                     [](QvlModel* model) {
                       QvlLammpsNeighborInput input{};
                       QvlLammpsNeighborResult result{};
                       return qvl_find_force_lammps_neighbors(model, &input, &result);
                     }});
  entries.push_back({"find_force_lammps_device_neighbors", "find_force_lammps_device_neighbors",
                     0, [](QvlModel* model) {
                       QvlLammpsDeviceNeighborInput input{};
                       QvlLammpsDeviceNeighborResult result{};
                       return qvl_find_force_lammps_device_neighbors(model, &input, &result);
                     }});
  entries.push_back({"model_info", "model_info", 0, [](QvlModel* model) {
                       QvlModelInfo info{};
                       return qvl_model_info(model, &info);
                     }});
  entries.push_back({"estimate_workspace", "estimate_workspace", 0, [](QvlModel* model) {
                       QvlWorkspaceEstimate estimate{};
                       // Capacities 10 and 2 are both at least 1, so the call passes the capacity
                       // check and reaches the model.
                       return qvl_estimate_workspace(model, 10, 2, &estimate);
                     }});
  return entries;
}

// action becomes the fake model's operation body. status and message are what the entry must then
// return and leave as the last error.
struct Failure {
  const char* what;
  std::function<int(Model&)> action;
  int32_t status;
  const char* message;
};

TEST(ForwardingEntries, PassStatusesAndErrorsBack) {
  // Integer results pass through unchanged: 1, 5 and even the undefined -3 come back as they are,
  // with an empty message. Every exception becomes QVL_STATUS_RUNTIME_ERROR, std::invalid_argument
  // included. Its what() text becomes the message, std::bad_alloc gets a fixed text, and anything
  // else gets "unknown error".
  const Failure failures[] = {
      {"ok", [](Model&) { return 0; }, QVL_STATUS_OK, ""},
      {"invalid argument", [](Model&) { return 1; }, QVL_STATUS_INVALID_ARGUMENT, ""},
      {"cancelled", [](Model&) { return 5; }, QVL_STATUS_CANCELLED, ""},
      {"undefined status", [](Model&) { return -3; }, -3, ""},
      {"message of the model's own",
       [](Model&) {
         // The entry clears the last error before calling the model, so the model's own text set
         // here is what the caller reads.
         quorvel::set_last_error("workspace missing forces");
         return QVL_STATUS_RUNTIME_ERROR;
       },
       QVL_STATUS_RUNTIME_ERROR, "workspace missing forces"},
      {"invalid-argument error",
       [](Model&) -> int { throw std::invalid_argument("invalid virial output mode"); },
       QVL_STATUS_RUNTIME_ERROR, "invalid virial output mode"},
      {"runtime error",
       [](Model&) -> int { throw std::runtime_error("copy batch types: out of memory"); },
       QVL_STATUS_RUNTIME_ERROR, "copy batch types: out of memory"},
      {"allocation failure", [](Model&) -> int { throw std::bad_alloc(); },
       QVL_STATUS_RUNTIME_ERROR, "out of host memory: an allocation inside the call failed (std::bad_alloc)"},
      // Anything thrown, not only standard exceptions, must stay inside.
      {"non-standard exception", [](Model&) -> int { throw 42; }, QVL_STATUS_RUNTIME_ERROR,
       "unknown error"},
  };
  // This runs 12 entries × 9 failures. Each pair gets a fresh model, so calls and the action never
  // carry over.
  for (const ForwardingEntry& entry : forwarding_entries()) {
    for (const Failure& failure : failures) {
      SCOPED_TRACE(std::string(entry.name) + ": " + failure.what);
      auto state = std::make_shared<FakeState>();
      state->kind = entry.kind;
      state->action = failure.action;
      ModelHandle model = load_fake_model(state);
      quorvel::set_last_error("stale");
      EXPECT_EQ(entry.call(model.get()), failure.status);
      EXPECT_STREQ(qvl_last_error_message(), failure.message);
      ASSERT_FALSE(state->calls.empty());
      EXPECT_EQ(state->calls.back(), entry.operation);
      // The next entry that clears the last error empties it again.
      EXPECT_EQ(qvl_reset_cancel(model.get()), QVL_STATUS_OK);
      EXPECT_STREQ(qvl_last_error_message(), "");
    }
  }
}

TEST(ForwardingEntries, ReportAFailingKindQueryAsRuntimeError) {
  // Overriding model_kind makes the kind query throw for every batch entry. find_descriptors has
  // no kind rule, yet it expects the same failure, so it asks the kind as well.
  struct KindFailure : FakeModel {
    using FakeModel::FakeModel;
    int model_kind() const override { throw std::runtime_error("kind lookup failed"); }
  };
  auto state = std::make_shared<FakeState>();
  // load_through_engine takes a factory, which lets this subclass stand in for the plain
  // FakeModel.
  ModelHandle model = load_through_engine([state] { return std::make_unique<KindFailure>(state); });
  for (const BatchEntry& entry : batch_entries()) {
    SCOPED_TRACE(entry.name);
    Batch batch;
    AnyResult result;
    EXPECT_EQ(entry.call(model.get(), &batch.record, &result), QVL_STATUS_RUNTIME_ERROR);
    EXPECT_STREQ(qvl_last_error_message(), "kind lookup failed");
  }
  int32_t kind = 99;
  EXPECT_EQ(qvl_model_kind(model.get(), &kind), QVL_STATUS_RUNTIME_ERROR);
  EXPECT_STREQ(qvl_last_error_message(), "kind lookup failed");
  // On failure the kind output keeps the caller's 99.
  EXPECT_EQ(kind, 99);
}

// A charge kind would be refused by find_force_batch. The LAMMPS entries still proceed, because
// they neither ask the kind nor apply the batch rules. The literals 1 and 0 are the raw values the
// failure table pairs with QVL_STATUS_INVALID_ARGUMENT and QVL_STATUS_OK.
TEST(LammpsEntries, RefuseMissingPointersAndApplyNoBatchRules) {
  auto state = std::make_shared<FakeState>();
  state->kind = QVL_MODEL_KIND_CHARGE;  // the engine, not the entry, decides
  ModelHandle model = load_fake_model(state);
  QvlLammpsNeighborInput host_input{};
  QvlLammpsNeighborResult host_result{};
  QvlLammpsDeviceNeighborInput device_input{};
  QvlLammpsDeviceNeighborResult device_result{};

  EXPECT_EQ(qvl_find_force_lammps_neighbors(nullptr, &host_input, &host_result), 1);
  EXPECT_EQ(qvl_find_force_lammps_neighbors(model.get(), nullptr, &host_result), 1);
  EXPECT_EQ(qvl_find_force_lammps_neighbors(model.get(), &host_input, nullptr), 1);
  EXPECT_EQ(qvl_find_force_lammps_device_neighbors(nullptr, &device_input, &device_result), 1);
  EXPECT_EQ(qvl_find_force_lammps_device_neighbors(model.get(), nullptr, &device_result), 1);
  EXPECT_EQ(qvl_find_force_lammps_device_neighbors(model.get(), &device_input, nullptr), 1);
  EXPECT_TRUE(state->calls.empty());

  EXPECT_EQ(qvl_find_force_lammps_neighbors(model.get(), &host_input, &host_result), 0);
  EXPECT_EQ(state->seen_input, &host_input);
  EXPECT_EQ(state->seen_output, &host_result);
  EXPECT_EQ(qvl_find_force_lammps_device_neighbors(model.get(), &device_input, &device_result), 0);
  EXPECT_EQ(state->seen_input, &device_input);
  EXPECT_EQ(state->seen_output, &device_result);
  // No model_kind entry appears, which confirms that the LAMMPS entries never query the kind.
  EXPECT_EQ(state->calls, (std::vector<std::string>{"find_force_lammps_neighbors",
                                                    "find_force_lammps_device_neighbors"}));
}

// ---------------------------------------------------------------------------
// A model that provides only the force operation.

TEST(ModelDefaults, AnswerUnsupportedNamingTheEntry) {
  // load_minimal_model gives a model that overrides only the force operation, so every other entry
  // meets the base class's default.
  auto state = std::make_shared<FakeState>();
  ModelHandle model = load_minimal_model(state);

  // What each batch entry answers when the model keeps the default: the
  // kind rule's refusal where the ordinary kind is refused, else the entry.
  const std::map<std::string, std::string> not_provided{
      {"find_force_batch", ""},
      {"evaluate_batch",
       "this engine does not provide qvl_evaluate_batch (energies, forces and virials come from "
       "qvl_find_force_batch)"},
      {"find_charge_batch", kChargeOnly},
      {"find_descriptors", "this engine does not provide qvl_find_descriptors"},
      {"find_dipoles", kDipoleOnly},
      {"find_polarizabilities", kPolarizabilityOnly},
      {"compute_dftd3_batch", "this engine does not provide DFT-D3"},
      {"compute_with_dftd3_batch", "this engine does not provide DFT-D3"}};
  for (const BatchEntry& entry : batch_entries()) {
    SCOPED_TRACE(entry.name);
    Batch batch;
    AnyResult result;
    const int32_t status = entry.call(model.get(), &batch.record, &result);
    if (std::string(entry.operation) == "find_force_batch") {
      EXPECT_EQ(status, QVL_STATUS_OK);
    } else {
      EXPECT_EQ(status, QVL_STATUS_UNSUPPORTED);
    }
    // at() throws for a name missing from the map, so a new row in batch_entries needs a row here
    // too.
    EXPECT_EQ(qvl_last_error_message(), not_provided.at(entry.name));
  }
  // Only the one provided operation appears in calls.
  EXPECT_EQ(state->calls, std::vector<std::string>{"find_force_batch"});

  QvlLammpsNeighborInput host_input{};
  QvlLammpsNeighborResult host_result{};
  // 2 is the raw status that the batch defaults report as QVL_STATUS_UNSUPPORTED.
  EXPECT_EQ(qvl_find_force_lammps_neighbors(model.get(), &host_input, &host_result), 2);
  EXPECT_STREQ(qvl_last_error_message(), "this engine does not provide qvl_find_force_lammps_neighbors");
  QvlLammpsDeviceNeighborInput device_input{};
  QvlLammpsDeviceNeighborResult device_result{};
  EXPECT_EQ(qvl_find_force_lammps_device_neighbors(model.get(), &device_input, &device_result), 2);
  EXPECT_STREQ(qvl_last_error_message(), "this engine does not provide qvl_find_force_lammps_device_neighbors");
}

TEST(ModelDefaults, ZeroTheQueryRecordsAndReportAnOrdinaryKind) {
  auto state = std::make_shared<FakeState>();
  ModelHandle model = load_minimal_model(state);

  QvlModelInfo info;
  // Filling with 0xAB means the zeros checked below can only come from the default writing the
  // record.
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(qvl_model_info(model.get(), &info), QVL_STATUS_UNSUPPORTED);
  EXPECT_STREQ(qvl_last_error_message(), "this engine does not provide qvl_model_info");
  EXPECT_EQ(info.cutoff_radial, 0.0);
  EXPECT_EQ(info.cutoff_angular, 0.0);
  EXPECT_EQ(info.cutoff_max, 0.0);
  EXPECT_EQ(info.capabilities, 0u);
  EXPECT_EQ(info.num_types, 0);
  EXPECT_EQ(info.descriptor_dim, 0);

  QvlWorkspaceEstimate estimate;
  std::memset(&estimate, 0xAB, sizeof estimate);
  EXPECT_EQ(qvl_estimate_workspace(model.get(), 100, 4, &estimate), QVL_STATUS_UNSUPPORTED);
  EXPECT_STREQ(qvl_last_error_message(), "this engine does not provide qvl_estimate_workspace");
  EXPECT_EQ(estimate.model_bytes, 0u);
  EXPECT_EQ(estimate.workspace_bytes, 0u);
  EXPECT_EQ(estimate.total_bytes, 0u);
  EXPECT_EQ(estimate.atom_capacity, 0);
  EXPECT_EQ(estimate.structure_capacity, 0);

  int32_t kind = 99;
  EXPECT_EQ(qvl_model_kind(model.get(), &kind), QVL_STATUS_OK);
  // The default answers with the ordinary kind, which is why the batch entries above reach their
  // defaults instead of kind refusals.
  EXPECT_EQ(kind, QVL_MODEL_KIND_ORDINARY);
  EXPECT_STREQ(qvl_last_error_message(), "");
}

// ---------------------------------------------------------------------------
// Query entries.

TEST(QueryEntries, RefuseMissingPointers) {
  auto state = std::make_shared<FakeState>();
  ModelHandle model = load_fake_model(state);
  QvlModelInfo info{};
  int32_t kind = 99;
  QvlWorkspaceEstimate estimate{};
  QvlModel* out = nullptr;
  struct Refusal {
    const char* entry;
    std::function<int32_t()> call;
    const char* message;
  };
  // Each row sets a stale text first, then expects invalid argument and its own message. A null
  // handle wins over other null pointers, and qvl_load_model is refused before any engine is
  // looked up, since none is registered here.
  const Refusal refusals[] = {
      {"qvl_model_info", [&] { return qvl_model_info(nullptr, &info); }, kNullModel},
      {"qvl_model_info", [&] { return qvl_model_info(model.get(), nullptr); }, "model info record is null"},
      {"qvl_model_kind", [&] { return qvl_model_kind(nullptr, &kind); }, kNullModel},
      {"qvl_model_kind", [&] { return qvl_model_kind(model.get(), nullptr); }, "model kind output is null"},
      {"qvl_estimate_workspace", [&] { return qvl_estimate_workspace(nullptr, 1, 1, &estimate); }, kNullModel},
      {"qvl_estimate_workspace", [&] { return qvl_estimate_workspace(model.get(), 1, 1, nullptr); },
       "workspace estimate record is null"},
      {"qvl_cancel_model", [] { return qvl_cancel_model(nullptr); }, kNullModel},
      {"qvl_reset_cancel", [] { return qvl_reset_cancel(nullptr); }, kNullModel},
      {"qvl_load_model", [&] { return qvl_load_model(nullptr, "nep.txt", &out); },
       "engine name is null; the CUDA engine is \"cuda\""},
      {"qvl_load_model", [&] { return qvl_load_model("cuda", nullptr, &out); }, "model path is null"},
      {"qvl_load_model", [&] { return qvl_load_model("cuda", "nep.txt", nullptr); },
       "model output pointer is null"},
      {"qvl_find_force_lammps_neighbors",
       [] { return qvl_find_force_lammps_neighbors(nullptr, nullptr, nullptr); }, kNullModel},
      {"qvl_find_force_lammps_neighbors",
       [&] {
         QvlLammpsNeighborResult result{};
         return qvl_find_force_lammps_neighbors(model.get(), nullptr, &result);
       },
       "LAMMPS neighbor input is null"},
      {"qvl_find_force_lammps_device_neighbors",
       [&] {
         QvlLammpsDeviceNeighborInput input{};
         return qvl_find_force_lammps_device_neighbors(model.get(), &input, nullptr);
       },
       "LAMMPS result record is null"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(std::string(refusal.entry) + ": " + refusal.message);
    quorvel::set_last_error("stale");
    EXPECT_EQ(refusal.call(), QVL_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(qvl_last_error_message(), refusal.message);
  }
  // No refusal wrote through the kind pointer, and the model was never reached.
  EXPECT_EQ(kind, 99);
  EXPECT_TRUE(state->calls.empty());
}

TEST(QueryEntries, ReportTheModelKind) {
  // Kinds 0 to 4 are all reported unchanged. Kind 7 is left to the batch tests.
  for (int reported : {0, 1, 2, 3, 4}) {
    auto state = std::make_shared<FakeState>();
    state->kind = reported;
    ModelHandle model = load_fake_model(state);
    int32_t kind = 99;
    EXPECT_EQ(qvl_model_kind(model.get(), &kind), QVL_STATUS_OK);
    EXPECT_EQ(kind, reported);
  }
}

TEST(QueryEntries, EstimateRefusesCapacitiesBelowOneAndLeavesTheRecord) {
  auto state = std::make_shared<FakeState>();
  ModelHandle model = load_fake_model(state);
  struct Capacities {
    int32_t atoms;
    int32_t structures;
  };
  // Atoms are checked first. {0, 1} and {-5, 3} name the atom capacity, while {1, 0} and {3,
  // INT_MIN} name the structure capacity with its value printed in full.
  for (Capacities c : {Capacities{0, 1}, Capacities{1, 0}, Capacities{-5, 3}, Capacities{3, INT_MIN}}) {
    SCOPED_TRACE(std::to_string(c.atoms) + " atoms, " + std::to_string(c.structures));
    QvlWorkspaceEstimate estimate;
    std::memset(&estimate, 0xAB, sizeof estimate);
    QvlWorkspaceEstimate untouched = estimate;
    EXPECT_EQ(qvl_estimate_workspace(model.get(), c.atoms, c.structures, &estimate),
              QVL_STATUS_INVALID_ARGUMENT);
    const bool atoms = c.atoms < 1;
    EXPECT_EQ(qvl_last_error_message(), std::string(atoms ? "atom" : "structure") + " capacity " +
                                            std::to_string(atoms ? c.atoms : c.structures) +
                                            " is below 1; estimate for at least one atom and one structure");
    // Unlike the model's default, which zeroes the record, a refused capacity leaves every byte as
    // it was.
    EXPECT_EQ(std::memcmp(&estimate, &untouched, sizeof estimate), 0);
  }
  EXPECT_TRUE(state->calls.empty());

  QvlWorkspaceEstimate estimate{};
  // seen_atom_capacity and seen_structure_capacity keep the values of the last call, 4096 and 7.
  EXPECT_EQ(qvl_estimate_workspace(model.get(), 1, 1, &estimate), QVL_STATUS_OK);
  EXPECT_EQ(qvl_estimate_workspace(model.get(), 4096, 7, &estimate), QVL_STATUS_OK);
  EXPECT_EQ(state->seen_atom_capacity, 4096);
  EXPECT_EQ(state->seen_structure_capacity, 7);
}

// The expected values come from the fake model's own info operation, not from the library.
TEST(QueryEntries, ModelInfoIsFilledByTheModel) {
  auto state = std::make_shared<FakeState>();
  ModelHandle model = load_fake_model(state);
  QvlModelInfo info{};
  EXPECT_EQ(qvl_model_info(model.get(), &info), QVL_STATUS_OK);
  EXPECT_EQ(info.cutoff_radial, 5.0);
  EXPECT_EQ(info.num_types, 2);
  EXPECT_EQ(info.descriptor_dim, 30);
}

// ---------------------------------------------------------------------------
// Which entries clear the last error.

struct ClearingCase {
  // clears says whether the entry must replace the stale text. No case checks what it is replaced
  // with.
  const char* entry;
  std::function<void()> call;
  bool clears;
};

TEST(LastErrorClearing, EveryEntryButTheListedFewClearsItFirst) {
  // One engine is registered so that qvl_backend_info(0, …) has a valid index to look up.
  FakeEngine& engine = register_fake_engine({});
  (void)engine;
  QvlBackendInfo info{};
  QvlModel* out = nullptr;
  const ClearingCase cases[] = {
      {"qvl_api_version", [] { qvl_api_version(); }, false},
      {"qvl_backend_count", [] { qvl_backend_count(); }, false},
      {"qvl_backend_info (valid)", [&] { qvl_backend_info(0, &info); }, false},
      {"qvl_backend_info (out of range)", [&] { qvl_backend_info(-1, &info); }, false},
      {"qvl_backend_info (null)", [] { qvl_backend_info(0, nullptr); }, false},
      {"qvl_free_model", [] { qvl_free_model(nullptr); }, false},
      {"qvl_status_message", [] { qvl_status_message(4); }, false},
      {"qvl_last_error_message", [] { qvl_last_error_message(); }, false},
      {"qvl_load_model", [&] { qvl_load_model(nullptr, "x", &out); }, true},
      {"qvl_model_info", [] { qvl_model_info(nullptr, nullptr); }, true},
      {"qvl_model_kind", [] { qvl_model_kind(nullptr, nullptr); }, true},
      {"qvl_estimate_workspace", [] { qvl_estimate_workspace(nullptr, 1, 1, nullptr); }, true},
      {"qvl_find_force_batch", [] { qvl_find_force_batch(nullptr, nullptr, nullptr); }, true},
      {"qvl_evaluate_batch", [] { qvl_evaluate_batch(nullptr, nullptr, nullptr); }, true},
      {"qvl_find_charge_batch", [] { qvl_find_charge_batch(nullptr, nullptr, nullptr); }, true},
      {"qvl_find_descriptors", [] { qvl_find_descriptors(nullptr, nullptr, nullptr); }, true},
      {"qvl_find_dipoles", [] { qvl_find_dipoles(nullptr, nullptr, nullptr); }, true},
      {"qvl_find_polarizabilities", [] { qvl_find_polarizabilities(nullptr, nullptr, nullptr); },
       true},
      {"qvl_compute_dftd3_batch",
       [] { qvl_compute_dftd3_batch(nullptr, nullptr, nullptr, nullptr); }, true},
      {"qvl_compute_with_dftd3_batch",
       [] { qvl_compute_with_dftd3_batch(nullptr, nullptr, nullptr, nullptr); }, true},
      {"qvl_find_force_lammps_neighbors",
       [] { qvl_find_force_lammps_neighbors(nullptr, nullptr, nullptr); }, true},
      {"qvl_find_force_lammps_device_neighbors",
       [] { qvl_find_force_lammps_device_neighbors(nullptr, nullptr, nullptr); }, true},
      {"qvl_cancel_model", [] { qvl_cancel_model(nullptr); }, true},
      {"qvl_reset_cancel", [] { qvl_reset_cancel(nullptr); }, true},
  };
  // The entries that do not clear are the version, count, backend-info, free, status-message and
  // last-error readers. For backend info this holds even with an out-of-range index or a null
  // record.
  for (const ClearingCase& c : cases) {
    SCOPED_TRACE(c.entry);
    quorvel::set_last_error("earlier failure");
    c.call();
    // The clearing entries refuse these null arguments with a message of
    // their own; the earlier text is gone either way.
    if (c.clears) {
      EXPECT_STRNE(qvl_last_error_message(), "earlier failure");
    } else {
      EXPECT_STREQ(qvl_last_error_message(), "earlier failure");
    }
  }
  // The last error is not reset automatically between tests, so it is cleared here before later
  // tests run.
  quorvel::clear_last_error();
}

// ---------------------------------------------------------------------------
// Loading and freeing.

TEST(LoadModel, RefusesMissingArgumentsBeforeTouchingTheOutput) {
  FakeEngine& engine = register_fake_engine({});
  const std::string name = engine.info().name;
  // The engine's address is used only as a non-null sentinel to compare against, and it is never
  // dereferenced as a model.
  QvlModel* const untouched = reinterpret_cast<QvlModel*>(&engine);
  QvlModel* out = untouched;
  EXPECT_EQ(qvl_load_model(nullptr, "nep.txt", &out), QVL_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(qvl_load_model(name.c_str(), nullptr, &out), QVL_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(qvl_load_model(name.c_str(), "nep.txt", nullptr), QVL_STATUS_INVALID_ARGUMENT);
  // An empty path list shows the engine was never asked to load anything.
  EXPECT_TRUE(engine.paths().empty());
}

TEST(LoadModel, UnknownBackendLeavesANullHandleAndSaysWhatRegistersOne) {
  // The pointer starts out pointing at itself, so any non-null value proves the entry wrote null
  // on failure.
  QvlModel* out = reinterpret_cast<QvlModel*>(&out);
  quorvel::set_last_error("stale");
  // The test expects no engine to be registered when it begins, because the first message is the
  // text for an empty registry.
  ASSERT_EQ(qvl_backend_count(), 0);
  EXPECT_EQ(qvl_load_model("cuda", "nep.txt", &out), QVL_STATUS_BACKEND_UNAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(qvl_last_error_message(),
               "no engine named 'cuda' is registered; call qvl_register_cuda_engine() first (it registers \"cuda\")");

  // With engines registered the message lists them; a name that is not
  // printable text is shown with '?' in place of its odd bytes.
  // Names are shown up to 64 bytes.
  FakeEngine& engine = register_fake_engine({});
  // The newline in the name shows up as '?' in the message. The expected text cuts the fake
  // engine's name at 64 bytes and ends it with "...".
  EXPECT_EQ(qvl_load_model("cu\nda", "nep.txt", &out), QVL_STATUS_BACKEND_UNAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(std::string(qvl_last_error_message()),
            "no engine named 'cu?da' is registered; registered: '" + engine.info().name.substr(0, 64) + "...'");
}

// leaves_model tells the test whether the load places a model in the holder before it fails. In
// that case the model must be destroyed exactly once.
struct LoadFailure {
  const char* what;
  // Leaves a model in the holder (when asked) and then fails.
  std::function<int(std::unique_ptr<Model>&, const std::shared_ptr<FakeState>&)> load;
  bool leaves_model;
  int32_t status;
  const char* message;
};

// The entry never hands back a model after a failure, whatever the engine left in the holder.
// "success without a model" shows that an engine reporting OK with an empty holder still becomes a
// runtime error.
TEST(LoadModel, FailuresLeaveNoModelBehind) {
  const LoadFailure failures[] = {
      {"engine refusal with a model left over",
       [](std::unique_ptr<Model>& out, const std::shared_ptr<FakeState>& state) {
         out = std::make_unique<FakeModel>(state);
         quorvel::set_last_error("unsupported model variant");
         return QVL_STATUS_UNSUPPORTED;
       },
       true, QVL_STATUS_UNSUPPORTED, "unsupported model variant"},
      {"empty path refusal",
       [](std::unique_ptr<Model>&, const std::shared_ptr<FakeState>&) {
         return QVL_STATUS_INVALID_ARGUMENT;
       },
       false, QVL_STATUS_INVALID_ARGUMENT, ""},
      {"success without a model",
       [](std::unique_ptr<Model>&, const std::shared_ptr<FakeState>&) { return QVL_STATUS_OK; },
       false, QVL_STATUS_RUNTIME_ERROR, "engine '{engine}' reported success but returned no model"},
      {"standard exception after making the model",
       [](std::unique_ptr<Model>& out, const std::shared_ptr<FakeState>& state) -> int {
         out = std::make_unique<FakeModel>(state);
         throw std::runtime_error("failed to open model file");
       },
       true, QVL_STATUS_RUNTIME_ERROR, "failed to open model file"},
      {"non-standard exception",
       [](std::unique_ptr<Model>& out, const std::shared_ptr<FakeState>& state) -> int {
         out = std::make_unique<FakeModel>(state);
         throw "a C string";
       },
       true, QVL_STATUS_RUNTIME_ERROR, "unknown error"},
  };
  for (const LoadFailure& failure : failures) {
    SCOPED_TRACE(failure.what);
    auto state = std::make_shared<FakeState>();
    // A new engine is registered for each failure. The lambda captures failure and state by
    // reference, which stays valid because the load runs within the same iteration.
    FakeEngine& engine = register_fake_engine(
        [&](const std::string&, std::unique_ptr<Model>& out) { return failure.load(out, state); });
    const std::string name = engine.info().name;
    QvlModel* out = reinterpret_cast<QvlModel*>(&out);
    EXPECT_EQ(qvl_load_model(name.c_str(), "nep.txt", &out), failure.status);
    EXPECT_EQ(out, nullptr);
    std::string message = failure.message;
    // 8 is the length of "{engine}", which gets replaced by the registered name, as in "engine 'x'
    // reported success but returned no model".
    if (const auto at = message.find("{engine}"); at != std::string::npos) message.replace(at, 8, name);
    EXPECT_EQ(qvl_last_error_message(), message);
    // The engines that leave a model show it destroyed exactly once. The others show no
    // destruction.
    EXPECT_EQ(state->destroyed, failure.leaves_model ? 1 : 0);
  }
}

TEST(LoadModel, HandleOwnsTheModelUntilFreed) {
  auto state = std::make_shared<FakeState>();
  FakeEngine& engine = register_fake_engine([state](const std::string&, std::unique_ptr<Model>& out) {
    out = std::make_unique<FakeModel>(state);
    return QVL_STATUS_OK;
  });
  const std::string name = engine.info().name;
  // The space and the non-ASCII bytes must reach the engine unchanged, as the recorded paths show.
  const std::string path = "/models/with space/nep-é.txt";
  QvlModel* handle = nullptr;
  ASSERT_EQ(qvl_load_model(name.c_str(), path.c_str(), &handle), QVL_STATUS_OK);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(engine.paths(), std::vector<std::string>{path});
  EXPECT_EQ(state->destroyed, 0);

  quorvel::set_last_error("kept");
  // Freeing destroys the model and leaves the last error alone. A null handle is accepted and does
  // nothing.
  qvl_free_model(handle);
  EXPECT_EQ(state->destroyed, 1);
  EXPECT_STREQ(qvl_last_error_message(), "kept");
  qvl_free_model(nullptr);
  quorvel::clear_last_error();
}

// ---------------------------------------------------------------------------
// Engine descriptions.

int32_t index_of(const std::string& name) {
  // A linear scan over the registry, skipping indices whose description fails. It returns -1 when
  // no engine has the name.
  for (int32_t i = 0; i < qvl_backend_count(); ++i) {
    QvlBackendInfo info{};
    if (qvl_backend_info(i, &info) == QVL_STATUS_OK && name == info.name) return i;
  }
  return -1;
}

TEST(BackendInfo, OutOfRangeIndicesGiveNullTextsAndKeepTheLastError) {
  register_fake_engine({});
  const int32_t count = qvl_backend_count();
  for (int32_t index : {-1, count, count + 1, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(index);
    // Filling the record with non-null texts and 77 shows that the entry nulls and zeroes every
    // field on an out-of-range index.
    QvlBackendInfo info{"garbage", "garbage", 77};
    quorvel::set_last_error("earlier failure");
    EXPECT_EQ(qvl_backend_info(index, &info), QVL_STATUS_BACKEND_UNAVAILABLE);
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.version, nullptr);
    EXPECT_EQ(info.capabilities, 0u);
    EXPECT_STREQ(qvl_last_error_message(), "earlier failure");
  }
  // Only a null record counts as an invalid argument. Out-of-range indices report the backend as
  // unavailable.
  EXPECT_EQ(qvl_backend_info(0, nullptr), QVL_STATUS_INVALID_ARGUMENT);
  quorvel::clear_last_error();
}

TEST(BackendInfo, TextsStayValidUntilTheSameThreadAsksAgain) {
  FakeEngine& first = register_fake_engine({});
  FakeEngine& second = register_fake_engine({});
  const std::string first_name = first.info().name;
  const std::string second_name = second.info().name;
  const int32_t first_index = index_of(first_name);
  const int32_t second_index = index_of(second_name);
  ASSERT_GE(first_index, 0);
  ASSERT_GE(second_index, 0);

  // mine keeps pointers into this thread's text storage, which later calls on other threads must
  // not replace.
  QvlBackendInfo mine{};
  ASSERT_EQ(qvl_backend_info(first_index, &mine), QVL_STATUS_OK);

  // Other threads asking about other engines do not disturb this thread's texts.
  std::vector<std::thread> others;
  std::atomic<int> other_failures{0};
  // Four threads ask 200 times each about the other engine. A wrong status or name is counted
  // rather than asserted, because gtest expectations belong on the main thread.
  for (int t = 0; t < 4; ++t) {
    others.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        QvlBackendInfo theirs{};
        if (qvl_backend_info(second_index, &theirs) != QVL_STATUS_OK ||
            second_name != theirs.name) {
          ++other_failures;
        }
      }
    });
  }
  for (std::thread& thread : others) thread.join();
  EXPECT_EQ(other_failures.load(), 0);
  // The version text of the fake engine is "0.1-" followed by its name.
  EXPECT_EQ(std::string(mine.name), first_name);
  EXPECT_EQ(std::string(mine.version), "0.1-" + first_name);

  // An out-of-range call replaces nothing either.
  QvlBackendInfo ignored{};
  EXPECT_EQ(qvl_backend_info(-1, &ignored), QVL_STATUS_BACKEND_UNAVAILABLE);
  EXPECT_EQ(std::string(mine.name), first_name);

  // From here on, mine is no longer read, since by the rule under test this thread's texts may now
  // be replaced.
  QvlBackendInfo next{};
  ASSERT_EQ(qvl_backend_info(second_index, &next), QVL_STATUS_OK);
  EXPECT_EQ(std::string(next.name), second_name);
  EXPECT_EQ(std::string(next.version), "0.1-" + second_name);
}

// The entry leaves the last error alone, also when the description fails.
TEST(BackendInfo, AFailingEngineDescriptionIsAStatusNotACrash) {
  FakeEngine& engine = register_fake_engine({});
  const int32_t index = index_of(engine.info().name);
  ASSERT_GE(index, 0);
  // The fake engine's description now throws, so the entry must turn the exception into a status.
  engine.set_info_error([] { throw std::runtime_error("engine description unavailable"); });
  QvlBackendInfo info{"garbage", "garbage", 77};
  quorvel::set_last_error("an earlier failure");
  EXPECT_EQ(qvl_backend_info(index, &info), QVL_STATUS_RUNTIME_ERROR);
  EXPECT_STREQ(qvl_last_error_message(), "an earlier failure");
  quorvel::clear_last_error();
  // The message stays "" even with a cleared last error, so the exception's text is never written
  // there.
  EXPECT_EQ(qvl_backend_info(index, &info), QVL_STATUS_RUNTIME_ERROR);
  EXPECT_STREQ(qvl_last_error_message(), "");
  EXPECT_EQ(info.name, nullptr);
  EXPECT_EQ(info.version, nullptr);
  EXPECT_EQ(info.capabilities, 0u);
  // The description is restored so that the engine stays usable for later registry scans.
  engine.set_info_error({});
  quorvel::clear_last_error();
}

// ---------------------------------------------------------------------------
// Cancellation.

// Like the real engine: the operation finds the flag at its check point.
int cancellable(Model& model) {
  // Reads the model's flag once per call, so a flag set before the call makes the call report
  // cancelled.
  return model.cancel_is_requested() ? QVL_STATUS_CANCELLED : QVL_STATUS_OK;
}

TEST(Cancellation, FlagHoldsUntilReset) {
  EXPECT_EQ(qvl_cancel_model(nullptr), QVL_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qvl_reset_cancel(nullptr), QVL_STATUS_INVALID_ARGUMENT);

  auto state = std::make_shared<FakeState>();
  state->action = cancellable;
  ModelHandle model = load_fake_model(state);
  Batch batch;
  AnyResult result;
  QvlLammpsNeighborInput input{};
  QvlLammpsNeighborResult lammps_result{};

  EXPECT_EQ(qvl_find_force_batch(model.get(), &batch.record, &result.force), QVL_STATUS_OK);
  // Cancelling between calls sets a flag that stays: the next two force calls and the LAMMPS call
  // all see it.
  EXPECT_EQ(qvl_cancel_model(model.get()), QVL_STATUS_OK);
  EXPECT_EQ(qvl_find_force_batch(model.get(), &batch.record, &result.force), QVL_STATUS_CANCELLED);
  EXPECT_EQ(qvl_find_force_batch(model.get(), &batch.record, &result.force), QVL_STATUS_CANCELLED);
  EXPECT_EQ(qvl_find_force_lammps_neighbors(model.get(), &input, &lammps_result),
            QVL_STATUS_CANCELLED);
  EXPECT_EQ(qvl_cancel_model(model.get()), QVL_STATUS_OK);  // setting twice is harmless
  // Only qvl_reset_cancel clears the flag. Calling it again on a cleared flag still returns OK.
  EXPECT_EQ(qvl_reset_cancel(model.get()), QVL_STATUS_OK);
  EXPECT_EQ(qvl_find_force_batch(model.get(), &batch.record, &result.force), QVL_STATUS_OK);
  // After the reset no message is left behind, since the last entry cleared the last error and
  // then succeeded.
  EXPECT_EQ(qvl_reset_cancel(model.get()), QVL_STATUS_OK);
  EXPECT_STREQ(qvl_last_error_message(), "");
}

TEST(Cancellation, FlagsBelongToTheirOwnModel) {
  auto first_state = std::make_shared<FakeState>();
  auto second_state = std::make_shared<FakeState>();
  first_state->action = second_state->action = cancellable;
  ModelHandle first = load_fake_model(first_state);
  ModelHandle second = load_fake_model(second_state);
  Batch batch;
  AnyResult result;
  ASSERT_EQ(qvl_cancel_model(first.get()), QVL_STATUS_OK);
  EXPECT_EQ(qvl_find_force_batch(first.get(), &batch.record, &result.force), QVL_STATUS_CANCELLED);
  EXPECT_EQ(qvl_find_force_batch(second.get(), &batch.record, &result.force), QVL_STATUS_OK);
}

TEST(Cancellation, ReachesARunningComputationFromAnotherThread) {
  std::atomic<bool> running{false};
  auto state = std::make_shared<FakeState>();
  // The action flags that it is running, then spins until the cancel flag is seen. The 20-second
  // deadline turns a cancel that never arrives into a failed expectation rather than a hung test.
  state->action = [&running](Model& model) {
    running = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!model.cancel_is_requested()) {
      if (std::chrono::steady_clock::now() > deadline) return QVL_STATUS_RUNTIME_ERROR;
      std::this_thread::yield();
    }
    return QVL_STATUS_CANCELLED;
  };
  ModelHandle model = load_fake_model(state);
  Batch batch;
  AnyResult result;
  int32_t status = -1;
  // status is written on the worker thread and read only after join(), which orders the write
  // before the read.
  std::thread worker(
      [&] { status = qvl_find_force_batch(model.get(), &batch.record, &result.force); });
  while (!running) std::this_thread::yield();
  // This runs only once the action is spinning, so the flag is set during a running computation
  // and not before it.
  EXPECT_EQ(qvl_cancel_model(model.get()), QVL_STATUS_OK);
  worker.join();
  EXPECT_EQ(status, QVL_STATUS_CANCELLED);
}

// ---------------------------------------------------------------------------
// Threads sharing handles.

// Counts the operations running at once and keeps the largest count.
struct Overlap {
  // running counts the operations in progress, and most keeps the highest count seen.
  std::atomic<int> running{0};
  std::atomic<int> most{0};

  // Each call adds one to running and raises most to at least that count. The sleep keeps the call
  // open long enough for a concurrent call to be counted.
  int operation() {
    const int now = running.fetch_add(1) + 1;
    int seen = most.load();
    // On failure compare_exchange_weak reloads seen, so the loop stops once most is at least now,
    // whether this thread or another raised it.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    running.fetch_sub(1);
    return QVL_STATUS_OK;
  }
};

TEST(SharedHandle, EvaluatingEntriesOfOneHandleTakeTurns) {
  Overlap overlap;
  auto state = std::make_shared<FakeState>();
  state->action = [&overlap](Model&) { return overlap.operation(); };
  ModelHandle model = load_fake_model(state);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // There are 8 threads × 10 rounds = 80 calls. Each thread has its own batch and records, so the
  // handle is the only thing they share.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Batch batch;
      AnyResult result;
      QvlLammpsNeighborInput host_input{};
      QvlLammpsNeighborResult host_result{};
      QvlLammpsDeviceNeighborInput device_input{};
      QvlLammpsDeviceNeighborResult device_result{};
      for (int round = 0; round < 10; ++round) {
        int32_t status = QVL_STATUS_OK;
        // (t + round) % 4 spreads the calls over two batch entries and two LAMMPS entries. Two
        // full cycles per thread give 32 batch calls and the two leftover rounds give 8 more,
        // which makes the 40 batch calls.
        switch ((t + round) % 4) {
          case 0: status = qvl_find_force_batch(model.get(), &batch.record, &result.force); break;
          case 1: status = qvl_find_descriptors(model.get(), &batch.record, &result.descriptors); break;
          case 2: status = qvl_find_force_lammps_neighbors(model.get(), &host_input, &host_result); break;
          default:
            status = qvl_find_force_lammps_device_neighbors(model.get(), &device_input, &device_result);
        }
        if (status != QVL_STATUS_OK) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // A peak of 1 means no two operations on this handle ever overlapped.
  EXPECT_EQ(overlap.most.load(), 1);
  // Every call recorded: 80 operations, and the kind asked by the 40 batch
  // calls (a record shared without turns loses entries or crashes).
  EXPECT_EQ(state->calls.size(), std::size_t{120});
}

TEST(SharedHandle, SeparateHandlesRunAtTheSameTime) {
  std::atomic<bool> first_running{false};
  auto first_state = std::make_shared<FakeState>();
  auto second_state = std::make_shared<FakeState>();
  first_state->action = [&](Model&) {
    first_running = true;
    return QVL_STATUS_OK;
  };
  // Finishes only once the call on the other handle has started.
  second_state->action = [&](Model&) {
    // Wait until the first handle's operation has run. If calls on separate handles were
    // serialized against each other, the first call could not start while this one waits, and the
    // deadline would turn that into a runtime error instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!first_running) {
      if (std::chrono::steady_clock::now() > deadline) return QVL_STATUS_RUNTIME_ERROR;
      std::this_thread::yield();
    }
    return QVL_STATUS_OK;
  };
  ModelHandle first = load_fake_model(first_state);
  ModelHandle second = load_fake_model(second_state);
  Batch batch;
  AnyResult first_result, second_result;
  int32_t second_status = -1;
  // The second handle's call runs on its own thread while the main thread calls the first handle.
  std::thread waiting(
      [&] { second_status = qvl_find_force_batch(second.get(), &batch.record, &second_result.force); });
  EXPECT_EQ(qvl_find_force_batch(first.get(), &batch.record, &first_result.force), QVL_STATUS_OK);
  waiting.join();
  EXPECT_EQ(second_status, QVL_STATUS_OK);
}

// A fixed number, so any change to the reported API version must be made here as well.
TEST(ApiVersion, Is10001) { EXPECT_EQ(qvl_api_version(), 10001); }

}  // namespace
}  // namespace quorvel::testing
