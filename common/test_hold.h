#pragma once
// Test switches that stop a program at one point of its work so that a test can act there (change the file
// being signed, say): with the environment variable `env` naming a folder, HoldIfAsked makes "sign-held" in
// it and returns once the test has removed that file, or the folder (30 s at most), or once the process is
// stopping (common/stop.h). Unset or empty, or a folder that is gone: it returns at once, so a test that
// removes the folder ends every later hold too.
namespace common {

void HoldIfAsked(const char* env);

}  // namespace common
