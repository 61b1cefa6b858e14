#pragma once
// The installer's events live with the reporting layer; the engine's tools include them here.

#include "report/installer_report.h"
