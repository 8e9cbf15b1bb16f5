// The built program on both platforms, where their runs agree: no file to
// cut ends quietly with status 0, touching nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "process.h"
#include "support.h"

namespace trimtool::testing {
namespace {

struct TMissingCase {
  const char* Name;
  std::vector<std::string> Arguments;
};

class MissingFileTest : public TFolderTest,
                        public ::testing::WithParamInterface<TMissingCase> {};

TEST_P(MissingFileTest, BeepsOnlyAndTouchesNothing) {
  const TBytes old = ContentWithField(8192, 0x10, 0x00);
  const std::string oldPath = WriteFile("old.bin", old);
  const std::string futurePath = WriteFile("future.bin", old);
  SetLocalLastWriteTime(oldPath, 1979, 12, 31, 12, 0, 0);
  SetLocalLastWriteTime(futurePath, 2108, 1, 1, 12, 0, 0);
  std::filesystem::create_directory(PathOf("folder"));

  const TProgramEnd run = RunProgramWith(GetParam().Arguments, Folder.string());
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output, "");
  EXPECT_EQ(run.Error, "");
  if (run.Heard.has_value()) {
    EXPECT_EQ(*run.Heard, "\a");
  }
  EXPECT_EQ(ReadFile("old.bin"), old);
  EXPECT_EQ(ReadFile("future.bin"), old);
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"folder", "future.bin", "old.bin"}));
}

// An empty argument is quoted on Windows: the empty "" that is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingFileTest,
    ::testing::Values(TMissingCase{"NoArgument", {}},
                      TMissingCase{"EmptyArgument", {""}},
                      TMissingCase{"NoFileThere", {"nothing.bin"}},
                      TMissingCase{"AFolder", {"folder"}},
                      TMissingCase{"WrittenBefore1980", {"old.bin"}},
                      TMissingCase{"WrittenAfter2107", {"future.bin"}}),
    TCaseName());

}  // namespace
}  // namespace trimtool::testing
