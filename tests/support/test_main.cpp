// Test entry: no error dialogs, so a fault ends the test program instead of waiting.
#include <windows.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
