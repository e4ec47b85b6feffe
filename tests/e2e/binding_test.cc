// Load-time binding: without a complete engine the harness never starts.
#include "harness_fixture.h"

namespace e2e {
namespace {

// Runs a copied harness beside no engine, then beside libraries that each lack one export; a run
// passes by ending in any way except exit status 0, with nothing on standard output and some
// message on standard error.
TEST_F(HarnessTest, DoesNotStartWithoutACompleteEngine) {
  struct Case {
    const char* what;
    std::string engine;  // empty: no engine at all
  };
  const Case cases[] = {
      {"no engine library", ""},
      {"engine without ScanSingleFile", target().onlyVersion},
      {"engine without TAVIKOR_Version", target().onlyScan},
  };
  file("a");
  const Target& t = target();
  for (const Case& c : cases) {
    // The pointer difference is the case's index, giving bin-0 to bin-2, so no case finds the
    // engine copied for an earlier one.
    fs::path bin = root / (std::string("bin-") + std::to_string(&c - cases));
    fs::create_directories(bin);
    copyHarness(bin);
    if (!c.engine.empty()) {
      // The partial library takes the real engine's file name, the one the harness is bound to.
      fs::copy_file(c.engine, bin / fs::path(t.engine).filename(),
                    fs::copy_options::overwrite_existing);
    }
    RunOptions options;
    options.argv = command((bin / fs::path(t.harness).filename()).string());
    options.directory = scanDir.string();
    // Nothing else may supply the library.
    options.environment = {"LD_LIBRARY_PATH="};
    RunResult result = runProcess(options);
    EXPECT_FALSE(result.exited && result.exitStatus == 0) << c.what << ": " << result.describe();
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_NE(result.err, "") << c.what << ": the loader says why";
  }
}

}  // namespace
}  // namespace e2e
