#include "engine/loading/loading_manager.hpp"

namespace q::engine {

LoadingManager::LoadingManager(Engine& engine, bool debugMode, double gpuRamQuotaMiB)
    : engine_(engine), debugMode_(debugMode), gpuRamQuota_(gpuRamQuotaMiB * 1024 * 1024) {}

LoadingManager::~LoadingManager() = default;

}  // namespace q::engine
