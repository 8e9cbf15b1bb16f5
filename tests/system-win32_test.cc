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

// A file that the trim must refuse, with the message and the system text
// for the error, and leave as it was, its attributes too.
struct TRefusalCase {
  const char* Name;
  HANDLE (*Prepare)(const std::string& path);  // a handle to close after
  bool Opening;  // refused at the open (EFOpenError), else at the create
  DWORD Error;
};

class TrimRefusalTest : public TFolderTest,
                    public ::testing::WithParamInterface<TRefusalCase> {};

TEST_P(TrimRefusalTest, NamesTheErrorAndKeepsTheFile) {
  const TRefusalCase& c = GetParam();
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("target.bin", original);
  const HANDLE held = c.Prepare(path);
  const DWORD attributes = GetFileAttributesA(path.c_str());

  const std::string message =
      c.Opening ? FailureMessageOfTrimming<EFOpenError>(path)
                : FailureMessageOfTrimming<EFCreateError>(path);
  EXPECT_EQ(message, std::string(c.Opening ? "Cannot open" : "Cannot create") +
                         " file \"" + path + "\". " + SystemText(c.Error));

  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  EXPECT_EQ(GetFileAttributesA(path.c_str()), attributes);
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFile("target.bin"), original);
  EXPECT_EQ(Names(), std::vector<std::string>{"target.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, TrimRefusalTest,
    ::testing::Values(
        TRefusalCase{"HeldOpenElsewhere",
                     [](const std::string& path) {
                       return CreateFileA(path.c_str(), GENERIC_READ, 0,
                                          nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
                     },
                     true, ERROR_SHARING_VIOLATION},
        TRefusalCase{"ReadOnly",
                     [](const std::string& path) {
                       SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);
                       return INVALID_HANDLE_VALUE;
                     },
                     false, ERROR_ACCESS_DENIED}),
    TCaseName());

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
