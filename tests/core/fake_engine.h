#pragma once

// A scriptable engine and models for exercising the exported entries without
// a GPU. Test-only: nothing here is part of the library.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/engine_registry.h"
#include "core/last_error.h"
#include "quorvel/quorvel.h"

namespace quorvel::testing {

// What a fake model does and what it saw. Shared between the test and the
// model, so it outlives the model and shows that the model was destroyed.
struct FakeState {
  int kind = QVL_MODEL_KIND_ORDINARY;
  // Status returned by every operation, unless `action` is set.
  int status = QVL_STATUS_OK;
  // Runs in place of returning `status` (may throw, wait, inspect the model).
  std::function<int(Model&)> action;

  std::vector<std::string> calls;
  const void* seen_input = nullptr;   // batch or LAMMPS input record
  const void* seen_output = nullptr;  // result record
  const void* seen_parameters = nullptr;
  bool seen_with_nep = false;
  int seen_atom_capacity = 0;
  int seen_structure_capacity = 0;
  int destroyed = 0;
};

// Overrides every operation of Model.
class FakeModel : public Model {
 public:
  explicit FakeModel(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  ~FakeModel() override { ++state_->destroyed; }

  int model_info(QvlModelInfo& info) const override {
    info.cutoff_radial = 5.0;
    info.cutoff_angular = 4.0;
    info.cutoff_max = 5.0;
    info.capabilities = QVL_CAPABILITY_CUDA;
    info.num_types = 2;
    info.descriptor_dim = 30;
    return act("model_info", nullptr, &info);
  }
  int model_kind() const override {
    state_->calls.push_back("model_kind");
    return state_->kind;
  }
  int estimate_workspace(int atom_capacity, int structure_capacity,
                         QvlWorkspaceEstimate& estimate) const override {
    state_->seen_atom_capacity = atom_capacity;
    state_->seen_structure_capacity = structure_capacity;
    return act("estimate_workspace", nullptr, &estimate);
  }
  int find_force_batch(const QvlStructureBatch& batch, QvlFindForceResult& result) override {
    return act("find_force_batch", &batch, &result);
  }
  int evaluate_batch(const QvlStructureBatch& batch, QvlEvaluateResult& result) override {
    return act("evaluate_batch", &batch, &result);
  }
  int find_charge_batch(const QvlStructureBatch& batch, QvlFindForceResult& result) override {
    return act("find_charge_batch", &batch, &result);
  }
  int find_descriptors(const QvlStructureBatch& batch, QvlFindDescriptorResult& result) override {
    return act("find_descriptors", &batch, &result);
  }
  int find_dipoles(const QvlStructureBatch& batch, QvlDipoleResult& result) override {
    return act("find_dipoles", &batch, &result);
  }
  int find_polarizabilities(const QvlStructureBatch& batch,
                            QvlPolarizabilityResult& result) override {
    return act("find_polarizabilities", &batch, &result);
  }
  int compute_dftd3_batch(const QvlStructureBatch& batch, const QvlDftd3Parameters& parameters,
                          QvlDftd3Result& result, bool with_nep) override {
    state_->seen_parameters = &parameters;
    state_->seen_with_nep = with_nep;
    return act("compute_dftd3_batch", &batch, &result);
  }
  int find_force_lammps_neighbors(const QvlLammpsNeighborInput& input,
                                  QvlLammpsNeighborResult& result) override {
    return act("find_force_lammps_neighbors", &input, &result);
  }
  int find_force_lammps_device_neighbors(const QvlLammpsDeviceNeighborInput& input,
                                         QvlLammpsDeviceNeighborResult& result) override {
    return act("find_force_lammps_device_neighbors", &input, &result);
  }

 private:
  int act(const char* operation, const void* input, const void* output) const {
    state_->calls.push_back(operation);
    state_->seen_input = input;
    state_->seen_output = output;
    if (state_->action) {
      return state_->action(const_cast<FakeModel&>(*this));
    }
    return state_->status;
  }

  std::shared_ptr<FakeState> state_;
};

// Provides only the one operation every model must have; everything else is
// the Model default.
class MinimalModel : public Model {
 public:
  explicit MinimalModel(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  ~MinimalModel() override { ++state_->destroyed; }

  int find_force_batch(const QvlStructureBatch& batch, QvlFindForceResult& result) override {
    state_->calls.push_back("find_force_batch");
    state_->seen_input = &batch;
    state_->seen_output = &result;
    return state_->status;
  }

 private:
  std::shared_ptr<FakeState> state_;
};

using LoadFunction = std::function<int(const std::string& path, std::unique_ptr<Model>& out)>;

class FakeEngine : public Engine {
 public:
  FakeEngine(std::string name, LoadFunction load)
      : name_(std::move(name)), load_(std::move(load)) {}

  EngineInfo info() const override {
    if (info_error_) {
      info_error_();
    }
    return EngineInfo{name_, "0.1-" + name_, capabilities_};
  }
  int load_model(const std::string& path, std::unique_ptr<Model>& out) override {
    paths_.push_back(path);
    return load_ ? load_(path, out) : QVL_STATUS_RUNTIME_ERROR;
  }

  void set_capabilities(std::uint64_t capabilities) { capabilities_ = capabilities; }
  // Called at the start of every info(); throw from it to make info() fail.
  void set_info_error(std::function<void()> error) { info_error_ = std::move(error); }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::string name_;
  LoadFunction load_;
  std::uint64_t capabilities_ = QVL_CAPABILITY_CUDA;
  std::function<void()> info_error_;
  std::vector<std::string> paths_;
};

// The registry never forgets an engine, so engines made by tests live until
// the process ends.
inline FakeEngine& make_engine(std::string name, LoadFunction load = {}) {
  static std::deque<std::unique_ptr<FakeEngine>> engines;
  engines.push_back(std::make_unique<FakeEngine>(std::move(name), std::move(load)));
  return *engines.back();
}

// A name no other test uses, so tests stay independent of their order
// within one process.
inline std::string unique_engine_name(const std::string& stem = "fake") {
  static std::atomic<int> counter{0};
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = stem + "-";
  if (test != nullptr) {
    name += std::string(test->test_suite_name()) + "." + test->name() + "-";
  }
  return name + std::to_string(counter.fetch_add(1));
}

inline FakeEngine& register_fake_engine(LoadFunction load) {
  FakeEngine& engine = make_engine(unique_engine_name(), std::move(load));
  EXPECT_TRUE(register_engine(&engine));
  return engine;
}

struct HandleDeleter {
  void operator()(QvlModel* model) const { qvl_free_model(model); }
};
using ModelHandle = std::unique_ptr<QvlModel, HandleDeleter>;

// Loads a model made by `make` through a freshly registered engine and the
// exported loading entry.
template <typename MakeModel>
ModelHandle load_through_engine(MakeModel make) {
  FakeEngine& engine = register_fake_engine([make](const std::string&, std::unique_ptr<Model>& out) {
    out = make();
    return QVL_STATUS_OK;
  });
  QvlModel* handle = nullptr;
  const std::string name = engine.info().name;
  EXPECT_EQ(qvl_load_model(name.c_str(), "model.txt", &handle), QVL_STATUS_OK);
  EXPECT_NE(handle, nullptr);
  return ModelHandle(handle);
}

inline ModelHandle load_fake_model(const std::shared_ptr<FakeState>& state) {
  return load_through_engine([state] { return std::make_unique<FakeModel>(state); });
}

inline ModelHandle load_minimal_model(const std::shared_ptr<FakeState>& state) {
  return load_through_engine([state] { return std::make_unique<MinimalModel>(state); });
}

}  // namespace quorvel::testing
