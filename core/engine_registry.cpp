/*
 * Keeps the engine list in a function-local static, created on first call whatever the order of
 * static initialisation. register_engine scans the list linearly, calling info() on every
 * registered engine.
 */
#include "core/engine_registry.h"

#include <string>

namespace quorvel {
namespace {

std::vector<Engine*>& registry() noexcept {
  static std::vector<Engine*> engines;
  return engines;
}

}  // namespace

bool register_engine(Engine* engine) {
  if (engine == nullptr) {
    return false;
  }
  const std::string name = engine->info().name;
  if (name.empty()) {
    return false;
  }
  std::vector<Engine*>& engines = registry();
  for (const Engine* registered : engines) {
    if (registered->info().name == name) {
      return false;
    }
  }
  engines.push_back(engine);
  return true;
}

const std::vector<Engine*>& registered_engines() noexcept { return registry(); }

}  // namespace quorvel
