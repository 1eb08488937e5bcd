#pragma once
// A fixture for tests that sign with osslsigncode: one test PKI (testpki::Make, written to a folder) for the
// whole suite, since making keys is slow, and a fresh folder for each test.
#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace testsupport {

class SuitePkiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TempDir;
    testpki::Make().WriteTo(pki_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static inline TempDir* pki_ = nullptr;
  TempDir dir_;
};

}  // namespace testsupport
