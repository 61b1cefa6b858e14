/*
 * Sends the install-drive choice as event "installer_disk_confirm" through the Reporter singleton.
 */
#include "report/disk_confirm_report.h"

void ReportDiskConfirm(const corvane_report::ReportParams& params) {
  corvane_report::Reporter::Instance().Report("installer_disk_confirm", params);
}
