#pragma once
// Builds a control tree from a skin file of our own XML format:
//
//   <Window size="664,480" caption="40" roundcorner="4,4" showshadow="true" shadowsize="12">
//     <Font id="0" name="Microsoft YaHei" size="12" bold="false" default="true"/>
//     <VerticalLayout name="main_card" bkimage="bg.png"> <Label .../> <Button .../> ...
//   </Window>
//
// Element names pick the control class (Container, VerticalLayout, HorizontalLayout, Label,
// Button, Option, Progress, Edit); attributes are the controls' own. The Window's outline
// attributes are described at WindowFrame.

#include <memory>
#include <string>

#include "controls.h"

namespace DuiLib {

class CPaintManagerUI;

class CDialogBuilder {
 public:
  // Reads the skin through the paint manager's resource source, sets the window's size,
  // caption, outline and fonts on `manager`, and returns the root control; null when the file is
  // missing or is not a skin.
  static std::unique_ptr<CControlUI> Create(const std::wstring& skin_file, CPaintManagerUI& manager);
  static std::unique_ptr<CControlUI> CreateFromText(const std::string& xml, CPaintManagerUI& manager);
};

}  // namespace DuiLib
