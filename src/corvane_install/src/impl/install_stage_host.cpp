/*
 * Runs the install stage with the engine as its host: settings come from GConfig and the install's
 * 7-Zip path.
 */
#include "impl/install_stage_host.h"

#include "global_config.h"
#include "portable/sqlite/oem_table.h"

void EngineStageHost::DeleteOemEntry() {
  oem::OemTable table;
  // Without a channel id, the entry for channel 0 is deleted.
  table.Delete(oem::OemTable::ClientUpdateInfoKey(GetGConfig().config.channel_id.value_or(0)));
}

InstErrorCode RunInstallStage(Install& install) {
  EngineStageHost host(install);
  InstallStage stage(host, InstallStageSettings::From(GetGConfig(), install.seven_zip_path()));
  return stage.InstallStageImpl();
}
