// dastrin: the desktop signing service. Serves the local API on 127.0.0.1:8811 (or the loopback address in
// DASTRIN_LISTEN) until SIGINT or SIGTERM.
#include "common/last_catch.h"
#include "dastrin/services/start.h"

int main(int argc, char** argv) try {
  return dastrin::services::Main(argc, argv);
} catch (...) {
  return common::LastCatch("dastrin");
}
