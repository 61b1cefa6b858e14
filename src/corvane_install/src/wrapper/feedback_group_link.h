#pragma once
// The support group that every box offers for feedback: its number and invitation link.

#include <string>

struct FeedbackGroupLink {
  std::string number = "100000001";
  std::string link = "https://support.invalid/group";
};
