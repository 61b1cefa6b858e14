#pragma once
// The support group that every box offers for feedback: its number and invitation link. The
// built-in values are the ones the feedback-group request falls back to.

#include <string>

#include "data/feedback_config_fetcher.h"

struct FeedbackGroupLink {
  std::string number = data::kFallbackWubboNumber;
  std::string link = data::kFallbackWubboLink;
};
