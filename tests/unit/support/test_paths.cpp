/*
 * Hands out the absolute paths that the build passes in as macros, one function for each.
 */
#include "support/test_paths.h"

namespace zanto::testing {

const char* macsimBinary() {
  return MACSIM_BINARY;
}
const char* agentBinary() {
  return AGENT_BINARY;
}
const char* personaliseBinary() {
  return PERSONALISE_BINARY;
}

const char* fixturesDir() {
  return TEST_FIXTURES_DIR;
}

}  // namespace zanto::testing
