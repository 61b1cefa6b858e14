#pragma once
// Runs the install stage for the full install: the engine's list, notifications and download
// marks, and the process configuration.

#include "impl/install.h"
#include "impl/install_stage.h"

class EngineStageHost : public InstallStageHost {
 public:
  explicit EngineStageHost(Install& install) : install_(install) {}
  bool RequestCompInfo() override { return install_.RequestCompInfo(); }
  const std::vector<data::Component>& StageComponents() const override { return install_.components(); }
  void NotifyInstalling(size_t index, ComponentType type) override { install_.NotifyInstalling(index, type); }
  bool IsComponentUsable(const data::Component& component) const override { return install_.IsComponentUsable(component); }
  bool ComponentsFromOemTable() const override { return install_.from_oem_cache(); }
  void DeleteOemEntry() override;

 private:
  Install& install_;
};

// InstallStageImpl of the full install, with GConfig's settings.
InstErrorCode RunInstallStage(Install& install);
