// main() of every test program: puts the build's folders in the environment (unless the caller set them),
// so tests and the programs they start find build/bin and the source tree however they are run.
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::setenv("SUITE_BIN_DIR", SUITE_BIN_DIR_DEFAULT, 0);
  ::setenv("SUITE_SOURCE_DIR", SUITE_SOURCE_DIR_DEFAULT, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
