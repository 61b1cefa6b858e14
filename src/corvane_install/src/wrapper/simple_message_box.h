#pragma once
// A plain modal question box over the message-box skin: title, text, confirm and cancel.
// Returns 1 (confirm), 2 (cancel) or 8 (closed); 0 when the box cannot be made.

#include "wrapper/window_services.h"

int ShowSimpleMessageBox(const MessageBoxRequest& request);
