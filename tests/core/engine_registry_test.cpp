// Registration of engines and how the exported entries find them.

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "fake_engine.h"

namespace quorvel::testing {
namespace {

struct Refusal {
  const char* what;
  Engine* (*engine)(const std::string& taken_name);
};

// Each refused registration must return false, leave the backend count unchanged and set no last
// error. The taken name comes from an engine registered first, so the duplicate cases have
// something to collide with.
TEST(RegisterEngine, RefusesWithoutChangingTheRegistry) {
  FakeEngine& taken = make_engine(unique_engine_name("taken"));
  ASSERT_TRUE(register_engine(&taken));
  const std::string taken_name = taken.info().name;

  // Captureless lambdas convert to the plain function pointer in `Refusal`. The cases are a null
  // engine, an empty name, the very same engine again, and a distinct engine that reuses the taken
  // name.
  const Refusal refusals[] = {
      {"null engine", [](const std::string&) -> Engine* { return nullptr; }},
      {"empty name", [](const std::string&) -> Engine* { return &make_engine(""); }},
      {"same engine again", nullptr},
      {"other engine with a taken name",
       [](const std::string& name) -> Engine* { return &make_engine(name); }},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    Engine* engine = refusal.engine ? refusal.engine(taken_name) : &taken;
    const int32_t before = qvl_backend_count();
    // Cleared first, so an empty message afterwards shows that this refusal itself set none.
    quorvel::clear_last_error();
    EXPECT_FALSE(register_engine(engine));
    EXPECT_EQ(qvl_backend_count(), before);
    EXPECT_STREQ(qvl_last_error_message(), "");
  }
}

// Registration appends: with `before` engines already present, `first` lands at index `before` and
// `second` at `before + 1`. `first` keeps the fake's default capability, CUDA, while `second`
// reports both bits it was given.
TEST(RegisterEngine, AppendsInOrderAndDescribesEachEngine) {
  const int32_t before = qvl_backend_count();
  FakeEngine& first = make_engine(unique_engine_name("first"));
  FakeEngine& second = make_engine(unique_engine_name("second"));
  second.set_capabilities(QVL_CAPABILITY_CUDA | QVL_CAPABILITY_SPIN);
  ASSERT_TRUE(register_engine(&first));
  ASSERT_TRUE(register_engine(&second));
  ASSERT_EQ(qvl_backend_count(), before + 2);

  // Zero-initialised once and reused for both queries; each call must overwrite the name, version
  // and capabilities.
  QvlBackendInfo info{};
  ASSERT_EQ(qvl_backend_info(before, &info), QVL_STATUS_OK);
  EXPECT_EQ(std::string(info.name), first.info().name);
  EXPECT_EQ(std::string(info.version), first.info().version);
  EXPECT_EQ(info.capabilities, QVL_CAPABILITY_CUDA);
  ASSERT_EQ(qvl_backend_info(before + 1, &info), QVL_STATUS_OK);
  EXPECT_EQ(std::string(info.name), second.info().name);
  EXPECT_EQ(info.capabilities, QVL_CAPABILITY_CUDA | QVL_CAPABILITY_SPIN);
}

TEST(RegisterEngine, NamesAreComparedExactly) {
  // Differing only in case, or by one trailing byte, are different names.
  const std::string stem = unique_engine_name("exact");
  // `stem` is unique to this test, so these three names can only collide with each other, never
  // with engines left by other tests.
  FakeEngine& lower = make_engine(stem + "-cuda");
  FakeEngine& upper = make_engine(stem + "-CUDA");
  FakeEngine& longer = make_engine(stem + "-cuda ");
  EXPECT_TRUE(register_engine(&lower));
  EXPECT_TRUE(register_engine(&upper));
  EXPECT_TRUE(register_engine(&longer));
}

// `info()` throws `std::bad_alloc` on its first line. `register_engine` must let the exception
// through rather than turn it into false, and must not have added the engine before reading its
// info.
TEST(RegisterEngine, PassesOnAFailureToReadTheEngineInfo) {
  FakeEngine& engine = make_engine(unique_engine_name());
  engine.set_info_error([] { throw std::bad_alloc(); });
  const int32_t before = qvl_backend_count();
  EXPECT_THROW(register_engine(&engine), std::bad_alloc);
  EXPECT_EQ(qvl_backend_count(), before);
}

TEST(LoadModel, TakesTheEngineWhoseNameMatchesExactly) {
  const std::string stem = unique_engine_name("pick");
  // Builds a load function that ignores the path, leaves `out` empty and returns a fixed status.
  auto loads_with = [](int status) {
    return [status](const std::string&, std::unique_ptr<Model>&) { return status; };
  };
  // Each engine answers with its own status, which tells which one ran.
  FakeEngine& lower = make_engine(stem + "-cuda", loads_with(11));
  FakeEngine& upper = make_engine(stem + "-CUDA", loads_with(12));
  ASSERT_TRUE(register_engine(&lower));
  ASSERT_TRUE(register_engine(&upper));

  struct Lookup {
    std::string backend;
    int32_t status;
  };
  // Only the two exact names reach an engine. A different case, one byte less, one trailing byte
  // more and the empty name must all end in `QVL_STATUS_BACKEND_UNAVAILABLE`.
  const Lookup lookups[] = {
      {stem + "-cuda", 11},
      {stem + "-CUDA", 12},
      {stem + "-Cuda", QVL_STATUS_BACKEND_UNAVAILABLE},
      {stem + "-cud", QVL_STATUS_BACKEND_UNAVAILABLE},
      {stem + "-cuda ", QVL_STATUS_BACKEND_UNAVAILABLE},
      {"", QVL_STATUS_BACKEND_UNAVAILABLE},
  };
  for (const Lookup& lookup : lookups) {
    SCOPED_TRACE(lookup.backend);
    // Starting non-null makes the next check show that the entry stores null on every path,
    // including when an engine returns its own status without making a model.
    QvlModel* out = reinterpret_cast<QvlModel*>(&out);  // any non-null value
    EXPECT_EQ(qvl_load_model(lookup.backend.c_str(), "nep.txt", &out), lookup.status);
    EXPECT_EQ(out, nullptr);
    if (lookup.status == QVL_STATUS_BACKEND_UNAVAILABLE) {
      // `rfind(text, 0) == 0` is a prefix test. The message must begin with the requested name in
      // quotes followed by the list of registered names; the list is not compared because other
      // tests' engines are registered in the same process.
      EXPECT_EQ(std::string(qvl_last_error_message()).rfind("no engine named '" + lookup.backend + "' is registered; registered: ", 0), 0u);
    } else {
      EXPECT_STREQ(qvl_last_error_message(), "");
    }
  }
  // Each engine recorded exactly one `load_model` call, so none of the near-miss names reached
  // either engine.
  EXPECT_EQ(lower.paths().size(), 1u);
  EXPECT_EQ(upper.paths().size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing
