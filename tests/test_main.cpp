// main() of every test program: puts the build's folders in the environment (unless the caller set them),
// so tests and the programs they start find build/bin and the source tree however they are run, and lends
// them test keys from the build's key pool (see testpki::GenerateRsa) under this process's id.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::setenv("SUITE_BIN_DIR", SUITE_BIN_DIR_DEFAULT, 0);
  ::setenv("SUITE_SOURCE_DIR", SUITE_SOURCE_DIR_DEFAULT, 0);
  ::setenv("SUITE_KEY_POOL", SUITE_KEY_POOL_DEFAULT, 0);
  ::setenv("SUITE_KEY_POOL_OWNER", std::to_string(::getpid()).c_str(), 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
