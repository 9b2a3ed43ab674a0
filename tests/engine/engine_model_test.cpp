// The CUDA engine and its model through the exported C interface:
// registration, loading, model information and capability bits, workspace
// estimates and the operations the model refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cuda_backend/cuda_engine.h"
#include "cuda_backend/model_protocol.h"
#include "engine_test_support.h"
#include "model_writer.h"
#include "model_file/model_test_support.h"
#include "support/synthetic_model.h"

namespace quorvel::engine_test {
namespace {

// Counts registered backends whose name equals `name`, so a test can check that repeated
// registration adds no duplicate.
int engines_named(const std::string& name) {
  int found = 0;
  for (int i = 0; i < qvl_backend_count(); ++i) {
    QvlBackendInfo info{};
    if (qvl_backend_info(i, &info) == QVL_STATUS_OK && info.name == name) ++found;
  }
  return found;
}

TEST(CudaEngineRegistration, RegistersOnceAndKeepsTheLastError) {
  QvlModel* model = nullptr;
  // Registration returns 1 here and on every later call checked below.
  ASSERT_EQ(qvl_register_cuda_engine(), 1);
  // A failure's text survives later registration calls.
  EXPECT_EQ(qvl_load_model("cuda", "/nonexistent/quorvel/nep.txt", &model), QVL_STATUS_RUNTIME_ERROR);
  // Copied now, because the later calls would otherwise be compared against a pointer that may
  // change.
  const std::string failure = qvl_last_error_message();
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(qvl_register_cuda_engine(), 1);
  EXPECT_EQ(qvl_register_cuda_engine(), 1);
  // Registering again does not overwrite or clear the last error left by the failed load.
  EXPECT_EQ(qvl_last_error_message(), failure);
  EXPECT_EQ(engines_named("cuda"), 1);

  for (int i = 0; i < qvl_backend_count(); ++i) {
    QvlBackendInfo info{};
    ASSERT_EQ(qvl_backend_info(i, &info), QVL_STATUS_OK);
    // Only the cuda backend's version and capability word are checked; any other registered
    // backends are skipped.
    if (std::string(info.name) != "cuda") continue;
    EXPECT_STREQ(info.version, "1.0.1");
    EXPECT_EQ(info.capabilities, QVL_CAPABILITY_CUDA);
  }
}

// The start of every refusal of a model variant that the stages do not run.
constexpr const char* kNotEvaluated = "the CUDA engine does not evaluate this model: ";

// One load attempt: the path, the expected status, and a substring the last error must contain. A
// substring is used because several messages embed temporary paths.
struct LoadCase {
  const char* label;
  std::string path;
  int status;
  std::string message_part;
};

TEST(CudaEngineLoading, RefusalsAndFailures) {
  // A directory passed as a model path, which opening reports as "Is a directory".
  const std::string directory = kShared + "/models";
  const std::string empty = testing::write_temporary_file("engine_empty.txt", "");
  const std::string readme = testing::write_temporary_file("engine_README.md", "# Quorvel\n\nEvaluates NEP models.\n");
  const std::string xyz = testing::write_temporary_file(
      "engine_cell.xyz", "2\nLattice=\"3 0 0 0 3 0 0 0 3\" Properties=species:S:1:pos:R:3\nCu 0 0 0\nMo 1.5 1.5 1.5\n");
  const std::string two_words = testing::write_temporary_file("engine_two_words.txt", "Cu Mo\n");
  // Status depends on the cause. Files that are not NEP models, and NEP3 models, give
  // QVL_STATUS_UNSUPPORTED. Open failures, truncated parameters and malformed NEP headers give
  // QVL_STATUS_RUNTIME_ERROR. An empty path gives QVL_STATUS_INVALID_ARGUMENT.
  const std::vector<LoadCase> cases = {
      {"empty path", "", QVL_STATUS_INVALID_ARGUMENT, "model path is empty"},
      {"missing file", "/nonexistent/quorvel/nep.txt", QVL_STATUS_RUNTIME_ERROR,
       "failed to open model file '/nonexistent/quorvel/nep.txt': No such file or directory"},
      {"directory", directory, QVL_STATUS_RUNTIME_ERROR,
       "failed to open model file '" + directory + "': Is a directory"},
      {"nep3 model AlN-C", published_model("AlN-C"), QVL_STATUS_UNSUPPORTED, "NEP4/NEP5"},
      {"nep3 model COF-BOCH", published_model("COF-BOCH"), QVL_STATUS_UNSUPPORTED, "NEP4/NEP5"},
      {"truncated body", testing::write_temporary_file("engine_truncated.txt", "nep4 1 Si\ncutoff 5 4 10 10\n"
                                                       "n_max 1 1\nbasis_size 2 2\nl_max 2\nANN 2 0\n1\n2\n"),
       QVL_STATUS_RUNTIME_ERROR, "unexpected end of model parameters"},
      // Files that hold no NEP model: status 2, naming the file and its first line.
      {"empty file", empty, QVL_STATUS_UNSUPPORTED, "the model file '" + empty + "' is empty or blank"},
      {"readme", readme, QVL_STATUS_UNSUPPORTED,
       "such as 'nep4 2 Pb Te'; the first line of '" + readme + "' is '# Quorvel'"},
      {"extended xyz", xyz, QVL_STATUS_UNSUPPORTED, "the first line of '" + xyz + "' is '2'"},
      {"two words", two_words, QVL_STATUS_UNSUPPORTED, "the first line of '" + two_words + "' is 'Cu Mo'"},
      // A NEP header with too few words or symbols is malformed: status 4.
      {"short nep4 line", testing::write_temporary_file("engine_short.txt", "nep4 2\n"), QVL_STATUS_RUNTIME_ERROR,
       "malformed model header: the first line 'nep4 2' has 2 words"},
      {"missing symbol", testing::write_temporary_file("engine_symbol.txt", "nep4 2 Cu\n"), QVL_STATUS_RUNTIME_ERROR,
       "invalid type count in model header"},
  };
  ASSERT_EQ(qvl_register_cuda_engine(), 1);
  for (const LoadCase& c : cases) {
    // Starts as a non-null value so the check below proves that a failed load writes nullptr to
    // the out pointer instead of leaving it untouched.
    QvlModel* model = reinterpret_cast<QvlModel*>(0x1);
    const int status = qvl_load_model("cuda", c.path.c_str(), &model);
    EXPECT_EQ(status, c.status) << c.label;
    EXPECT_EQ(model, nullptr) << c.label;
    const std::string message = qvl_last_error_message();
    EXPECT_FALSE(message.empty()) << c.label;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.label << ": " << message;
    // The out pointer is null here on every expected failure, so this frees nothing when the load
    // refused as expected.
    qvl_free_model(model);
  }
}

TEST(CudaEngineLoading, PublishedModelsReportTheirShape) {
  for (const char* name : {"CuMo", "SiC", "CuO-zbl", "TiMo-zbl", "ScF3"}) {
    const qt::ReferenceModel reference = qt::read_reference_model(published_model(name));
    LoadedModel model(published_model(name));
    ASSERT_EQ(model.status(), QVL_STATUS_OK) << name << ": " << model.message();
    QvlModelInfo info{};
    ASSERT_EQ(qvl_model_info(model.get(), &info), QVL_STATUS_OK);
    EXPECT_EQ(info.num_types, reference.num_types) << name;
    EXPECT_EQ(info.descriptor_dim, reference.descriptor_dim()) << name;
    EXPECT_EQ(info.cutoff_radial, reference.cutoff_radial) << name;
    EXPECT_EQ(info.cutoff_angular, reference.cutoff_angular) << name;
    EXPECT_EQ(info.cutoff_max, reference.cutoff_max()) << name;
    // All five published models report the same mask, 0x47, the same as the synthetic ordinary
    // nep4 and nep5 models in the capability test.
    EXPECT_EQ(info.capabilities, UINT64_C(0x47)) << name;
    std::int32_t kind = -1;
    ASSERT_EQ(qvl_model_kind(model.get(), &kind), QVL_STATUS_OK);
    EXPECT_EQ(kind, QVL_MODEL_KIND_ORDINARY) << name;
  }
}

// The engine's own load operation: a model the out pointer held is
// replaced on success and destroyed on failure, with its device memory.
TEST(CudaEngineLoading, OutModelIsReplacedOrEmptied) {
  cuda_backend::CudaEngine engine;
  const std::size_t live = live_device_allocations();
  std::unique_ptr<Model> out;
  ASSERT_EQ(engine.load_model(published_model("CuMo"), out), QVL_STATUS_OK);
  ASSERT_NE(out, nullptr);
  // Device allocation count with exactly one loaded model, the baseline for the replacement
  // checks.
  const std::size_t one_model = live_device_allocations();
  EXPECT_GT(one_model, live);
  const Model* first = out.get();
  ASSERT_EQ(engine.load_model(published_model("SiC"), out), QVL_STATUS_OK);
  EXPECT_NE(out.get(), first);
  // Loading SiC into the same out destroyed the CuMo model and its device memory, so the count is
  // unchanged.
  EXPECT_EQ(live_device_allocations(), one_model);
  EXPECT_EQ(engine.load_model("", out), QVL_STATUS_INVALID_ARGUMENT);
  // The empty path is refused before out is touched, so the SiC model survives.
  EXPECT_NE(out, nullptr) << "an empty path leaves out alone";
  EXPECT_EQ(engine.load_model(published_model("AlN-C"), out), QVL_STATUS_UNSUPPORTED);
  EXPECT_EQ(out, nullptr);
  // The unsupported NEP3 model empties out and frees the SiC model, so device allocations return
  // to the count before any load.
  EXPECT_EQ(live_device_allocations(), live);
}

struct CapabilityCase {
  const char* label;
  std::string header;
  std::uint64_t capabilities;
  std::int32_t kind;
};

// Every model loads and reports its kind; the bits promise exactly what runs.
// The force bits (0x1, 0x2) need stages that run the model: ZBL with fixed
// cutoffs inside the radial cutoff, spin shapes within the spin kernels'
// limits (spin_basis_size + 1 at most 8, spin_compress at most 4) in which
// every type is active; spin models always carry 0x8 and 0x80. Charge models
// run on the charge path (0x1, not 0x2); a version 4 charge model serves
// descriptors (0x40) whatever its ZBL. What the bits leave out is refused
// before anything runs, with status 2 and an empty last error; what they
// promise runs.
TEST(CudaModelCapabilities, MasksFollowWhatThePipelineRuns) {
  // Shared parameter lines: cutoff 5 4 sets the radial cutoff to 5 and the angular cutoff to 4.
  // The ZBL cases below test against that radial cutoff of 5.
  const std::string tail = "cutoff 5 4 100 100\nn_max 1 1\nbasis_size 2 2\nl_max 4 2 0\nANN 2 0\n";
  // spin_basis_size 3 gives 3 + 1 = 4, within 8, and spin_compress 2 is within 4, so this model
  // earns both force bits.
  const std::string spin = "nep4_spin 2 Fe Co\nspin_mode 1 3\nspin_compress 2\nspin_basis_size 3\n"
                           "spin_baseline 0.5 -0.25\n";
  // spin_type Fe leaves Co without spin, so not every type is active and the force bits are
  // withheld: 0x8C rather than 0xCF.
  const std::string spin_fe_only = "nep4_spin 2 Fe Co\nspin_mode 1 4\nspin_compress 2\nspin_basis_size 3\n"
                                   "spin_baseline 0.5 -0.25\nspin_type Fe\n";
  // zbl 1 2 keeps the outer cutoff 2 inside the radial cutoff 5, while zbl 1 6 exceeds it. The
  // spin limits fail with basis 8 + 1 = 9 > 8 and with compress 5 > 4.
  const std::vector<CapabilityCase> cases = {
      {"ordinary nep4", "nep4 2 H O\n" + tail, 0x47, QVL_MODEL_KIND_ORDINARY},
      {"ordinary nep5", "nep5 2 H O\n" + tail, 0x47, QVL_MODEL_KIND_ORDINARY},
      {"zbl inside the radial cutoff", "nep4_zbl 2 H O\nzbl 1 2\n" + tail, 0x47, QVL_MODEL_KIND_ORDINARY},
      {"zbl outer cutoff beyond the radial cutoff", "nep4_zbl 2 H O\nzbl 1 6\n" + tail, 0x4,
       QVL_MODEL_KIND_ORDINARY},
      {"flexible zbl", "nep4_zbl 2 H O\nzbl 0 0\n" + tail, 0x4, QVL_MODEL_KIND_ORDINARY},
      {"spin model", spin + tail, 0xCF, QVL_MODEL_KIND_SPIN},
      {"spin basis beyond the kernels",
       "nep4_spin 2 Fe Co\nspin_mode 1 2\nspin_compress 2\nspin_basis_size 8\n" + tail, 0x8C, QVL_MODEL_KIND_SPIN},
      {"spin channels beyond the kernels",
       "nep4_spin 2 Fe Co\nspin_mode 1 2\nspin_compress 5\nspin_basis_size 4\n" + tail, 0x8C, QVL_MODEL_KIND_SPIN},
      {"spin model with a type without spin", spin_fe_only + tail, 0x8C, QVL_MODEL_KIND_SPIN},
      {"charge model", "nep4_charge1 2 H O\n" + tail, 0x55, QVL_MODEL_KIND_CHARGE},
      {"charge model, zbl inside the radial cutoff", "nep4_zbl_charge1 2 H O\nzbl 1 2\n" + tail, 0x55,
       QVL_MODEL_KIND_CHARGE},
      {"charge model, zbl outer cutoff beyond the radial cutoff", "nep4_zbl_charge1 2 H O\nzbl 1 6\n" + tail,
       0x54, QVL_MODEL_KIND_CHARGE},
      {"charge model, flexible zbl", "nep4_zbl_charge1 2 H O\nzbl 0 0\n" + tail, 0x54, QVL_MODEL_KIND_CHARGE},
  };
  for (const CapabilityCase& c : cases) {
    const std::string path = testing::write_temporary_file("engine_capability.txt", testing::numbered_model(c.header));
    LoadedModel model(path);
    ASSERT_EQ(model.status(), QVL_STATUS_OK) << c.label << ": " << model.message();
    QvlModelInfo info{};
    ASSERT_EQ(qvl_model_info(model.get(), &info), QVL_STATUS_OK) << c.label;
    EXPECT_EQ(info.capabilities, c.capabilities) << c.label << std::hex << ": 0x" << info.capabilities;
    std::int32_t kind = -1;
    ASSERT_EQ(qvl_model_kind(model.get(), &kind), QVL_STATUS_OK);
    EXPECT_EQ(kind, c.kind) << c.label;

    // A 2 x 2 x 2 B2 crystal of 16 atoms, run against every model to check that each bit's promise
    // holds.
    HostBatch batch({b2_crystal({2, 2, 2}, 3.1, 1)});
    const std::size_t n = batch.types.size();
    // Spin models get three spin components per atom; the other models get none.
    if (c.kind == QVL_MODEL_KIND_SPIN) batch.spins.assign(3 * n, 0.5);
    batch.refresh();
    ForceOutputs out(1, batch.atom_count());
    std::vector<double> charges(n), bec(9 * n);
    // A set bit means the call must succeed; a cleared bit means QVL_STATUS_UNSUPPORTED.
    const auto expected = [&](std::uint64_t bit) {
      return (c.capabilities & bit) != 0 ? QVL_STATUS_OK : QVL_STATUS_UNSUPPORTED;
    };
    int status = QVL_STATUS_OK;
    // Charge models are run through the charge entry with both per-atom charges and Born effective
    // charges supplied. All other kinds use the force entry.
    if (c.kind == QVL_MODEL_KIND_CHARGE) {
      out.record().charges = charges.data();
      out.record().bec = bec.data();
      status = qvl_find_charge_batch(model.get(), &batch.record(), &out.record());
    } else {
      status = qvl_find_force_batch(model.get(), &batch.record(), &out.record());
    }
    EXPECT_EQ(status, expected(QVL_CAPABILITY_BATCH_FORCES)) << c.label << ": " << qvl_last_error_message();
    if (status == QVL_STATUS_UNSUPPORTED) {
      // rfind with start 0 only matches at position 0, so this is a starts-with check for the
      // refusal prefix.
      EXPECT_EQ(std::string(qvl_last_error_message()).rfind(kNotEvaluated, 0), 0u)
          << c.label << ": " << qvl_last_error_message();
    }
    // Sized from the reported descriptor_dim so each model variant gets one full row per atom.
    std::vector<double> descriptors(static_cast<std::size_t>(info.descriptor_dim) * n);
    QvlFindDescriptorResult described{descriptors.data()};
    status = qvl_find_descriptors(model.get(), &batch.record(), &described);
    EXPECT_EQ(status, expected(QVL_CAPABILITY_DESCRIPTORS)) << c.label << ": " << qvl_last_error_message();
    if (status == QVL_STATUS_UNSUPPORTED) {
      EXPECT_EQ(std::string(qvl_last_error_message()).rfind(kNotEvaluated, 0), 0u)
          << c.label << ": " << qvl_last_error_message();
    }
  }
}

// A version 5 charge model: the header reader refuses the variant, so the
// engine never holds one; were it given such a protocol, its mask would be
// the charge bits alone (0x14): the charge network and the descriptor path
// serve version 4 only, so neither batch forces nor descriptors are promised.
TEST(CudaModelCapabilities, Version5ChargeModels) {
  const std::string path = testing::write_nep_model(
      "engine_nep5_charge", "--variant nep5_charge1 --types Na Cl --n-max 1 1 --basis-size 2 2 --l-max 2 "
                            "--neurons 3 --seed 5");
  // The nep5_charge1 header is refused at load with QVL_STATUS_UNSUPPORTED and the unknown-variant
  // message, and no model is returned.
  LoadedModel refused(path);
  EXPECT_EQ(refused.status(), QVL_STATUS_UNSUPPORTED);
  EXPECT_EQ(refused.message(), testing::unknown_variant("'nep5_charge1'", "'nep5_charge1 2 Na Cl'", "'" + path + "'"));
  EXPECT_EQ(refused.get(), nullptr);

  const std::string tail = "cutoff 5 4 100 100\nn_max 1 1\nbasis_size 2 2\nl_max 2\nANN 3 0\n";
  cuda_backend::ModelProtocol protocol = cuda_backend::parse_model_protocol(
      testing::write_temporary_file("engine_charge_v4.txt", testing::numbered_model("nep4_charge1 2 Na Cl\n" + tail)));
  // A parsed version 4 charge protocol carries 0x55 and is accepted by the charge path.
  ASSERT_EQ(cuda_backend::model_capabilities(protocol), UINT64_C(0x55));
  ASSERT_TRUE(cuda_backend::charge_path_supported(protocol));
  // Only the version field changes. The charge path then refuses the protocol and the mask drops
  // to 0x14.
  protocol.version = 5;
  EXPECT_FALSE(cuda_backend::charge_path_supported(protocol));
  EXPECT_EQ(cuda_backend::model_capabilities(protocol), UINT64_C(0x14));
}

TEST(CudaModelOperations, WorkspaceEstimateAllocatesNothing) {
  LoadedModel model(published_model("SiC"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  // Allocation count before estimating; it must be the same after both estimates.
  const std::size_t live = live_device_allocations();
  QvlWorkspaceEstimate small{}, large{};
  ASSERT_EQ(qvl_estimate_workspace(model.get(), 100, 1, &small), QVL_STATUS_OK);
  ASSERT_EQ(qvl_estimate_workspace(model.get(), 1000, 4, &large), QVL_STATUS_OK);
  EXPECT_EQ(live_device_allocations(), live);
  EXPECT_GT(small.model_bytes, 0u);
  // Model bytes do not depend on the requested capacity; only the workspace part grows.
  EXPECT_EQ(small.model_bytes, large.model_bytes);
  EXPECT_EQ(small.total_bytes, small.model_bytes + small.workspace_bytes);
  EXPECT_EQ(large.total_bytes, large.model_bytes + large.workspace_bytes);
  // Ten times the atoms (and four times the structures) must need more than nine times the
  // workspace.
  EXPECT_GT(large.workspace_bytes, 9 * small.workspace_bytes);  // neighbour lists grow with atoms
  EXPECT_EQ(large.atom_capacity, 1000);
  EXPECT_EQ(large.structure_capacity, 4);
  QvlWorkspaceEstimate untouched{};
  // Zero atoms, or zero structures, are refused with QVL_STATUS_INVALID_ARGUMENT.
  EXPECT_EQ(qvl_estimate_workspace(model.get(), 0, 1, &untouched), QVL_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qvl_estimate_workspace(model.get(), 1, 0, &untouched), QVL_STATUS_INVALID_ARGUMENT);
}

struct RefusalCase {
  const char* label;
  int status;
  std::string message;
};

TEST(CudaModelOperations, OperationsOutsideTheEngine) {
  LoadedModel model(published_model("CuMo"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK);
  HostBatch batch({b2_crystal({1, 1, 1}, 3.0, 1)});
  // Otherwise invalid input makes no difference to DFT-D3.
  batch.record().atom_count = 0;
  QvlDftd3Parameters parameters{"pbe", 20.0, 10.0};
  std::vector<double> sink(64);
  QvlDftd3Result d3{sink.data(), nullptr, sink.data(), nullptr, nullptr};
  EXPECT_EQ(qvl_compute_dftd3_batch(model.get(), &batch.record(), &parameters, &d3), QVL_STATUS_UNSUPPORTED);
  EXPECT_STREQ(qvl_last_error_message(), "the CUDA engine does not provide DFT-D3");
  // The batch is refreshed before the evaluate call.
  batch.refresh();
  QvlEvaluateResult evaluate{};
  evaluate.structure_energies = sink.data();
  evaluate.forces = sink.data();
  EXPECT_EQ(qvl_evaluate_batch(model.get(), &batch.record(), &evaluate), QVL_STATUS_UNSUPPORTED);
  EXPECT_STREQ(qvl_last_error_message(),
               "this engine does not provide qvl_evaluate_batch (energies, forces and virials come from "
               "qvl_find_force_batch)");
}

// Charge and spin models: the force entry refuses charge models, the charge
// entry needs both charge outputs and then runs; spin models run through the
// force entry and are refused by the charge entry.
TEST(CudaModelOperations, SpinAndChargeModelsTakeTheirOwnEntries) {
  const std::string tail = "cutoff 5 4 100 100\nn_max 1 1\nbasis_size 2 2\nl_max 4 2 0\nANN 2 0\n";
  LoadedModel charge(
      testing::write_temporary_file("engine_charge.txt", testing::numbered_model("nep4_charge1 2 H O\n" + tail)));
  LoadedModel spin(testing::write_temporary_file(
      "engine_spin.txt", testing::numbered_model("nep4_spin 2 Fe Co\nspin_mode 1 3\nspin_compress 2\n"
                                                 "spin_basis_size 3\nspin_baseline 0.5 -0.25\n" + tail)));
  ASSERT_EQ(charge.status(), QVL_STATUS_OK) << charge.message();
  ASSERT_EQ(spin.status(), QVL_STATUS_OK) << spin.message();
  HostBatch batch({b2_crystal({2, 2, 2}, 3.0, 2)});
  batch.spins.assign(3 * batch.types.size(), 0.5);
  batch.refresh();
  ForceOutputs out(1, batch.atom_count());
  // charges are sized from atom_count and bec from types.size(), 9 per atom; here both count the
  // same 16 atoms.
  std::vector<double> charges(batch.atom_count()), bec(9 * batch.types.size());

  // The charge model is driven through the entries in order. The force entry is refused outright.
  // The charge entry then names each missing output in turn, charges before bec, and succeeds once
  // both are present.
  EXPECT_EQ(qvl_find_force_batch(charge.get(), &batch.record(), &out.record()), QVL_STATUS_UNSUPPORTED);
  EXPECT_STREQ(qvl_last_error_message(), "charge models require qvl_find_charge_batch");
  EXPECT_EQ(qvl_find_charge_batch(charge.get(), &batch.record(), &out.record()), QVL_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(qvl_last_error_message(), "QvlFindForceResult.charges is null; charge models write per-atom charges");
  out.record().charges = charges.data();
  EXPECT_EQ(qvl_find_charge_batch(charge.get(), &batch.record(), &out.record()), QVL_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(qvl_last_error_message(), "QvlFindForceResult.bec is null; charge models write Born effective charges");
  out.record().bec = bec.data();
  EXPECT_EQ(qvl_find_charge_batch(charge.get(), &batch.record(), &out.record()), QVL_STATUS_OK)
      << qvl_last_error_message();
  // Both charge outputs are cleared before the spin model's force call, so they are not supplied
  // to it.
  out.record().charges = nullptr;
  out.record().bec = nullptr;
  EXPECT_EQ(qvl_find_force_batch(spin.get(), &batch.record(), &out.record()), QVL_STATUS_OK)
      << qvl_last_error_message();
  // The charge entry refuses the spin model with QVL_STATUS_UNSUPPORTED.
  EXPECT_EQ(qvl_find_charge_batch(spin.get(), &batch.record(), &out.record()), QVL_STATUS_UNSUPPORTED);
  EXPECT_STREQ(qvl_last_error_message(), "calculate_charge requires a charge NEP model");

  // Descriptors: version 4 charge models and spin models are served; a spin
  // model needs spins.
  std::vector<double> descriptors(64 * batch.types.size(), 0.0);
  QvlFindDescriptorResult result{descriptors.data()};
  EXPECT_EQ(qvl_find_descriptors(charge.get(), &batch.record(), &result), QVL_STATUS_OK) << qvl_last_error_message();
  EXPECT_EQ(qvl_find_descriptors(spin.get(), &batch.record(), &result), QVL_STATUS_OK) << qvl_last_error_message();
  // With spins cleared and refreshed into the record, the spin model's descriptor call is refused
  // with QVL_STATUS_INVALID_ARGUMENT.
  batch.spins.clear();
  batch.refresh();
  EXPECT_EQ(qvl_find_descriptors(spin.get(), &batch.record(), &result), QVL_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(qvl_last_error_message(), "batch spins must not be null for a spin model");
}

}  // namespace
}  // namespace quorvel::engine_test
