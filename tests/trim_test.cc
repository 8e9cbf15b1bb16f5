// The length field and the trim of real files, each in a fresh folder.
#include "trim.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "exceptions.h"
#include "support.h"

namespace trimtool::testing {
namespace {

struct TFieldCase {
  const char* Name;
  unsigned char First;
  unsigned char Second;
  std::uint32_t Declared;
};

class DeclaredLengthTest : public ::testing::TestWithParam<TFieldCase> {};

TEST_P(DeclaredLengthTest, CountsBlocksOfTheTwoOverlappingBytes) {
  const TFieldCase& c = GetParam();
  const TBytes content = ContentWithField(kLengthFieldEnd, c.First, c.Second);
  EXPECT_EQ(DeclaredLengthOf(content.data()), c.Declared);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, DeclaredLengthTest,
    ::testing::Values(
        TFieldCase{"WorkedExample", 0x0F, 0x02, 47 * 256},
        TFieldCase{"Zero", 0x00, 0x00, 0},
        TFieldCase{"FirstByteSixteen", 0x10, 0x00, 4096},
        TFieldCase{"SecondByteOneWeighsSixteenNot256", 0x00, 0x01, 4096},
        TFieldCase{"NeitherByteMasked", 0xFF, 0x00, 255 * 256},
        TFieldCase{"Largest", 0xFF, 0xFF, 1109760}),
    TCaseName());

// The bound that the memory of a run is sized by is the largest field's.
TEST(DeclaredLengthLimitTest, IsTheLargestFieldsLength) {
  EXPECT_EQ(kLongestDeclaredLength, 1109760u);
}

// What a length field does to a file: cut it to the declared part, or
// refuse it (ELengthFieldError, the file as it was) where the field can't be
// honoured.
struct TLengthCase {
  const char* Name;
  std::size_t Size;
  unsigned char First;
  unsigned char Second;
  std::size_t Kept;                // the declared part, where it is cut
  const char* Refusal = nullptr;   // the message after the path, where not
};

class LengthFieldTest : public TFolderTest,
                        public ::testing::WithParamInterface<TLengthCase> {};

TEST_P(LengthFieldTest, CutsToTheDeclaredPartOrRefusesAndTouchesNothing) {
  const TLengthCase& c = GetParam();
  const TBytes original = ContentWithField(c.Size, c.First, c.Second);
  const std::string path = WriteFile("target.bin", original);

  if (c.Refusal == nullptr) {
    TrimToDeclaredLength(AsPath(path));
    EXPECT_EQ(ReadFile("target.bin"),
              TBytes(original.begin(),
                     original.begin() + static_cast<std::ptrdiff_t>(c.Kept)));
  } else {
    try {
      TrimToDeclaredLength(AsPath(path));
      ADD_FAILURE() << "no failure raised";
    } catch (const ELengthFieldError& failure) {
      EXPECT_EQ(failure.Message, "File \"" + path + "\" " + c.Refusal);
    }
    EXPECT_EQ(ReadFile("target.bin"), original);
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"target.bin"});
}

constexpr const char* kTooShort = "is too short to hold its length field";

INSTANTIATE_TEST_SUITE_P(
    Files, LengthFieldTest,
    ::testing::Values(
        TLengthCase{"WorkedExample", 65536, 0x0F, 0x02, 47 * 256},
        TLengthCase{"ZeroFieldLeavesAnEmptyFile", 8192, 0x00, 0x00, 0},
        TLengthCase{"SmallestFileWithAField", kLengthFieldEnd, 0x00, 0x00, 0},
        // A kept part shorter than the field: written from the field's block.
        TLengthCase{"OneBlock", 4096, 0x01, 0x00, 256},
        TLengthCase{"EightBlocksWithinTheField", 4096, 0x08, 0x00, 2048},
        TLengthCase{"EightBlocksOfTheSmallestFile", kLengthFieldEnd, 0x08, 0x00,
                    2048},
        TLengthCase{"DeclaredEqualToSize", 12288, 0x30, 0x00, 12288},
        TLengthCase{"OverlappingWeights", 10000, 0x00, 0x01, 4096},
        TLengthCase{"DeclaredPastTheLengthField", 5000, 0x0A, 0x00, 2560},
        TLengthCase{"LargestField", kLongestDeclaredLength + 4321, 0xFF, 0xFF,
                    kLongestDeclaredLength},
        TLengthCase{"OneByte", 1, 0, 0, 0, kTooShort},
        TLengthCase{"EndsBeforeTheField", 2273, 0, 0, 0, kTooShort},
        TLengthCase{"HoldsOnlyTheFirstByte", 2274, 0, 0, 0, kTooShort},
        TLengthCase{"DeclaresMoreThanItHolds", 4096, 0x20, 0x00, 0,
                    "declares 8192 bytes but holds only 4096"},
        TLengthCase{"DeclaresOneBlockTooMany", 2560, 0x0B, 0x00, 0,
                    "declares 2816 bytes but holds only 2560"}),
    TCaseName());

TEST_F(TFolderTest, AnEmptyFileIsLeftAsItIs) {
  const std::string path = WriteFile("empty.bin", {});
  const auto written = std::filesystem::last_write_time(path);

  TrimToDeclaredLength(AsPath(path));

  EXPECT_TRUE(ReadFile("empty.bin").empty());
  EXPECT_EQ(std::filesystem::last_write_time(path), written);
  EXPECT_EQ(Names(), std::vector<std::string>{"empty.bin"});
}

TEST_F(TFolderTest, AFileOfAnySizeKeepsOnlyItsDeclaredPart) {
  // Past 4 GiB, where a 32-bit size would wrap; sparse, so it costs no disk.
  constexpr std::uintmax_t kSize = (std::uintmax_t{5} << 30) + 12345;
  const TBytes head = ContentWithField(8192, 0x00, 0x01);
  const std::string path = WriteFile("huge.bin", head);
  std::filesystem::resize_file(path, kSize);

  TrimToDeclaredLength(AsPath(path));

  EXPECT_EQ(ReadFile("huge.bin"), TBytes(head.begin(), head.begin() + 4096));
}

TEST_F(TFolderTest, AMissingFileRaisesAnOpenErrorNamingItsFullPath) {
  const std::string path = PathOf("gone.bin");
  try {
    TrimToDeclaredLength(AsPath(path));
    FAIL() << "no failure raised";
  } catch (const EFOpenError& failure) {
    const std::string prefix = "Cannot open file \"" + path + "\". ";
    EXPECT_EQ(failure.Message.substr(0, prefix.size()), prefix);
    EXPECT_GT(failure.Message.size(), prefix.size());
    EXPECT_NE(failure.Message.back(), '.');
  }
  EXPECT_TRUE(Names().empty());
}

}  // namespace
}  // namespace trimtool::testing
