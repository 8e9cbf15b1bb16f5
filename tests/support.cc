#include "support.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>

#include "trim.h"

#ifdef _WIN32
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace trimtool::testing {

namespace fs = std::filesystem;

namespace {
fs::path UniqueTemporaryPath(const std::string& stem) {
  static std::mt19937_64 random{std::random_device{}()};
  return fs::temp_directory_path() /
         (stem + "-" + std::to_string(random() % 1000000000000u));
}
}  // namespace

TBytes ContentWithField(std::size_t size, unsigned char first,
                        unsigned char second) {
  TBytes content(size);
  for (std::size_t i = 0; i < size; ++i)
    content[i] = static_cast<unsigned char>((i * 31 + i / 256 + 7) & 0xFF);
  if (size > kFirstLengthByteOffset) content[kFirstLengthByteOffset] = first;
  if (size > kSecondLengthByteOffset) content[kSecondLengthByteOffset] = second;
  return content;
}

void TFolderTest::SetUp() {
  Folder = UniqueTemporaryPath("trimtool-test");
  fs::create_directory(Folder);
}

void TFolderTest::TearDown() {
  std::error_code ignored;
  fs::permissions(Folder, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(Folder, ignored);
}

std::string TFolderTest::PathOf(const std::string& name) const {
  return (Folder / name).string();
}

std::string TFolderTest::WriteFile(const std::string& name,
                                   const TBytes& content) const {
  const std::string path = PathOf(name);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(content.data()),
             static_cast<std::streamsize>(content.size()));
  EXPECT_TRUE(file.good()) << path;
  return path;
}

TBytes TFolderTest::ReadFile(const std::string& name) const {
  std::ifstream file(PathOf(name), std::ios::binary);
  EXPECT_TRUE(file.good()) << PathOf(name);
  return TBytes(std::istreambuf_iterator<char>(file),
                std::istreambuf_iterator<char>());
}

std::vector<std::string> TFolderTest::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TStandardErrorCapture::TStandardErrorCapture()
    : FFile(UniqueTemporaryPath("trimtool-stderr")) {
  std::fflush(stderr);
  FSaved = dup(2);
  std::FILE* file = std::fopen(FFile.string().c_str(), "wb");
  dup2(fileno(file), 2);
  std::fclose(file);
}

TStandardErrorCapture::~TStandardErrorCapture() {
  if (FSaved >= 0) {
    dup2(FSaved, 2);
    close(FSaved);
  }
  std::error_code ignored;
  fs::remove(FFile, ignored);
}

std::string TStandardErrorCapture::Text() {
  std::fflush(stderr);
  if (FSaved >= 0) {
    dup2(FSaved, 2);
    close(FSaved);
    FSaved = -1;
  }
  std::ifstream file(FFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file),
                     std::istreambuf_iterator<char>());
}

std::string WithoutAddress(const std::string& report) {
  static const std::regex kAddress(" at [0-9A-F]{8}\\.\r\n");
  return std::regex_replace(report, kAddress, " at XXXXXXXX.\r\n",
                            std::regex_constants::format_first_only);
}

}  // namespace trimtool::testing
