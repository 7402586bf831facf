#pragma once
// Where the tests find the programs they run and their fixtures. Only the
// file that defines these sees the build's absolute paths, so that a build
// in another folder can reuse every other compiled file from the cache.

namespace zanto::testing {

const char* macsimBinary();
const char* agentBinary();
const char* personaliseBinary();
const char* fixturesDir();

}  // namespace zanto::testing
