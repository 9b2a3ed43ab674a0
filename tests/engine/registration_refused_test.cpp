// A process in which another engine named "cuda" entered the registry first:
// the CUDA engine's registration is refused, and stays refused on every
// later call. Its own executable, since registration happens once per
// process.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/engine.h"
#include "core/engine_registry.h"
#include "quorvel/quorvel.h"

namespace {

class ImpostorEngine final : public quorvel::Engine {
 public:
  quorvel::EngineInfo info() const override { return {"cuda", "0.0", 0}; }
  int load_model(const std::string&, std::unique_ptr<quorvel::Model>&) override { return QVL_STATUS_UNSUPPORTED; }
};

TEST(CudaEngineRegistration, RefusedWhenTheNameIsTaken) {
  static ImpostorEngine impostor;
  ASSERT_TRUE(quorvel::register_engine(&impostor));
  EXPECT_EQ(qvl_register_cuda_engine(), 0);
  EXPECT_EQ(qvl_register_cuda_engine(), 0);
  EXPECT_EQ(qvl_backend_count(), 1);
  QvlBackendInfo info{};
  ASSERT_EQ(qvl_backend_info(0, &info), QVL_STATUS_OK);
  EXPECT_STREQ(info.version, "0.0");
}

}  // namespace
