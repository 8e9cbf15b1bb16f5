// The Win32 half on real files: the existence test, share modes, read-only
// files and full paths.
#include <windows.h>

#include <gtest/gtest.h>

#include "exceptions.h"
#include "support.h"
#include "system.h"
#include "trim.h"

namespace trimtool::testing {
namespace {

TEST_F(TFolderTest, ExistenceTestFindsFilesNotFoldersNorNothing) {
  const std::string file = WriteFile("file.bin", ContentWithField(10, 0, 0));
  ASSERT_TRUE(CreateDirectoryA(PathOf("folder").c_str(), nullptr));

  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(FileExists(PathOf("folder")));
  EXPECT_FALSE(FileExists(PathOf("missing.bin")));
  EXPECT_FALSE(FileExists(""));
  // Wildcards match as the search defines.
  EXPECT_TRUE(FileExists(PathOf("fil?.bin")));
  EXPECT_TRUE(FileExists(PathOf("*.bin")));
  EXPECT_FALSE(FileExists(PathOf("*.txt")));
}

TEST_F(TFolderTest, AFileHeldOpenElsewhereIsNotOpened) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("held.bin", original);
  const HANDLE holder = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  EXPECT_EQ(FailureMessageOfTrimming<EFOpenError>(path),
            "Cannot open file \"" + path + "\". " +
                SystemText(ERROR_SHARING_VIOLATION));
  CloseHandle(holder);
  EXPECT_EQ(ReadFile("held.bin"), original);
  EXPECT_EQ(Names(), std::vector<std::string>{"held.bin"});
}

TEST_F(TFolderTest, AReadOnlyFileIsRefusedAndKeptWithItsAttribute) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("readonly.bin", original);
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));

  EXPECT_EQ(FailureMessageOfTrimming<EFCreateError>(path),
            "Cannot create file \"" + path + "\". " +
                SystemText(ERROR_ACCESS_DENIED));

  EXPECT_NE(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFile("readonly.bin"), original);
  EXPECT_EQ(Names(), std::vector<std::string>{"readonly.bin"});
}

TEST_F(TFolderTest, TheReplacementIsANewFileWithNormalAttributes) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("hidden.bin", original);
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN));

  TrimToDeclaredLength(path);

  EXPECT_EQ(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(ReadFile("hidden.bin"),
            TBytes(original.begin(), original.begin() + 4096));
}

// A path just within MAX_PATH: the new file's name is shortened to fit.
TEST_F(TFolderTest, ANameAtThePathLimitIsCut) {
  const std::string folder = FullPathOf(PathOf(""));
  ASSERT_LT(folder.size(), 200u);
  const std::string name(MAX_PATH - 1 - folder.size(), 'n');
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile(name, original);
  ASSERT_EQ(FullPathOf(path).size(), static_cast<std::size_t>(MAX_PATH - 1));

  TrimToDeclaredLength(path);

  EXPECT_EQ(ReadFile(name), TBytes(original.begin(), original.begin() + 4096));
  EXPECT_EQ(Names(), std::vector<std::string>{name});
}

TEST_F(TFolderTest, FullPathsAreTheSystemsOwn) {
  char folder[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryA(MAX_PATH, folder), 0u);
  std::string base = folder;
  if (base.back() != '\\') base += '\\';
  EXPECT_EQ(FullPathOf("data.bin"), base + "data.bin");
  EXPECT_EQ(FullPathOf("a\\.\\b\\..\\c.bin"), base + "a\\c.bin");
  EXPECT_EQ(FullPathOf("C:\\x\\y.bin"), "C:\\x\\y.bin");
}

TEST(CodeSiteTest, NamesTheModuleWithoutItsFolder) {
  const TCodeSite site =
      CodeSiteOf(reinterpret_cast<const void*>(&FullPathOf));
  EXPECT_EQ(std::string(site.ModuleName), "trimtool_tests.exe");
  EXPECT_GT(site.Offset, 0u);
}

}  // namespace
}  // namespace trimtool::testing
