// The weighing of two descriptors on its own: whether a file of one grants
// anyone anything that a file of the other did not, each DACL walked in order
// as Windows walks it, for pairs of SDDL texts.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "protection-win32.h"
#include "sddl-win32.h"
#include "support.h"

namespace trimtool::testing {
namespace {

struct TWeighingCase {
  const char* Name;
  const char* Made;  // the new file's, as SDDL
  const char* Old;   // the target's
  bool GrantsNoMore;
};

class WeighingTest : public ::testing::TestWithParam<TWeighingCase> {};

TEST_P(WeighingTest, DecidesAsWindowsDecides) {
  const TWeighingCase& c = GetParam();
  const TSddl made(c.Made);
  const TSddl old(c.Old);
  EXPECT_EQ(GrantsNoMore(made.Get(), old.Get()), c.GrantsNoMore)
      << c.Made << " against " << c.Old;
}

// O owns the target, U is another user; BU (the local users) holds U too.
#define O "S-1-5-21-1-2-3-1001"
#define U "S-1-5-21-1-2-3-1002"
// The OWNER RIGHTS SID: its entries replace the owner's implicit rights.
#define OWNER_RIGHTS "S-1-3-4"
INSTANTIATE_TEST_SUITE_P(
    Pairs, WeighingTest,
    ::testing::Values(
        TWeighingCase{"TheSame", "O:" O "D:P(A;;FA;;;" O ")(A;;FR;;;" U ")",
                      "O:" O "D:P(A;;FA;;;" O ")(A;;FR;;;" U ")", true},
        // The first entry that decides a right decides it: a denial after
        // an allowance of the same right denies nothing.
        TWeighingCase{"DenialMovedAfterTheAllowance",
                      "O:" O "D:P(A;;FA;;;" U ")(D;;FW;;;" U ")",
                      "O:" O "D:P(D;;FW;;;" U ")(A;;FA;;;" U ")", false},
        TWeighingCase{"DenialMovedBeforeTheAllowance",
                      "O:" O "D:P(D;;FW;;;" U ")(A;;FA;;;" U ")",
                      "O:" O "D:P(A;;FA;;;" U ")(D;;FW;;;" U ")", true},
        // A token holds several SIDs: a denial for a group U is in, moved
        // after an allowance for everyone, lets U read.
        TWeighingCase{"GroupsDenialMovedAfterEveryonesAllowance",
                      "O:" O "D:P(A;;FR;;;WD)(D;;FR;;;BU)",
                      "O:" O "D:P(D;;FR;;;BU)(A;;FR;;;WD)", false},
        TWeighingCase{"RightsSplitOverTwoEntries",
                      "O:" O "D:P(A;;FR;;;" U ")(A;;FW;;;" U ")",
                      "O:" O "D:P(A;;0x12019f;;;" U ")", true},
        TWeighingCase{"EveryoneAllowedToRead",
                      "O:" O "D:P(A;;FA;;;" O ")(A;;FR;;;WD)",
                      "O:" O "D:P(A;;FA;;;" O ")", false},
        // GENERIC_ALL of the target's is all a file's rights.
        TWeighingCase{"GenericRightsSpeltOut", "O:" O "D:P(A;;FA;;;" U ")",
                      "O:" O "D:P(A;;GA;;;" U ")", true},
        // Another owner may always read and change the DACL.
        TWeighingCase{"AnotherOwner", "O:" U "D:P(A;;FR;;;" U ")",
                      "O:" O "D:P(A;;FR;;;" U ")", false},
        TWeighingCase{"OwnerRightsEntryTakenAway",
                      "O:" O "D:P(A;;FR;;;" O ")",
                      "O:" O "D:P(A;;FR;;;" OWNER_RIGHTS ")", false},
        TWeighingCase{"OwnerRightsEntryAdded",
                      "O:" O "D:P(A;;FR;;;" OWNER_RIGHTS ")",
                      "O:" O "D:P(A;;FR;;;" O ")", true},
        // An entry that only passes on to files made in a folder grants
        // the file itself nothing.
        TWeighingCase{"InheritOnlyEntry",
                      "O:" O "D:P(A;;FR;;;" U ")(A;OIIO;FA;;;WD)",
                      "O:" O "D:P(A;;FR;;;" U ")", true},
        // Entries taken from the folder grant as much as the file's own.
        TWeighingCase{"InheritedEntriesWeighed",
                      "O:" O "D:AI(A;;FA;;;" O ")(A;ID;FR;;;WD)",
                      "O:" O "D:P(A;;FA;;;" O ")", false},
        // No DACL at all lets everyone do everything.
        TWeighingCase{"NoDaclWhereTheTargetHadOne", "O:" O "D:NO_ACCESS_CONTROL",
                      "O:" O "D:P(A;;FA;;;" O ")", false},
        TWeighingCase{"ADaclWhereTheTargetHadNone", "O:" O "D:P(A;;FA;;;" O ")",
                      "O:" O "D:NO_ACCESS_CONTROL", true},
        // An entry of a kind not weighed: only the same owner and the very
        // same DACL will do, whatever else grants less.
        TWeighingCase{"CallbackEntryTheSame",
                      "callback:O:" O "D:P(A;;FR;;;" U ")(A;;FA;;;" O ")",
                      "callback:O:" O "D:P(A;;FR;;;" U ")(A;;FA;;;" O ")",
                      true},
        // A token that holds Administrators for denial only (an
        // administrator's token filtered by UAC) meets the denial, not the
        // allowance: without the denial it may read.
        TWeighingCase{"DenialOfAGroupHeldForDenialOnlyTakenAway",
                      "O:" O "D:P(A;;FR;;;BA)(A;;FR;;;WD)",
                      "O:" O "D:P(A;;FR;;;BA)(D;;FR;;;BA)(A;;FR;;;WD)", false},
        TWeighingCase{"DenialOfAGroupHeldForDenialOnlyKept",
                      "O:" O "D:P(A;;FR;;;BA)(D;;FR;;;BA)(A;;FR;;;WD)",
                      "O:" O "D:P(A;;FR;;;BA)(D;;FR;;;BA)(A;;FR;;;WD)", true},
        TWeighingCase{"CallbackEntryWithLessBeside",
                      "callback:O:" O "D:P(A;;FR;;;" U ")",
                      "callback:O:" O "D:P(A;;FR;;;" U ")(A;;FA;;;" O ")",
                      false}),
    TCaseName());
#undef OWNER_RIGHTS
#undef O
#undef U

}  // namespace
}  // namespace trimtool::testing
