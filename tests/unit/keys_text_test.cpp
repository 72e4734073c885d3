// Repair of pasted key text and the comment cleaner.
#include <gtest/gtest.h>

#include <string>

#include "keys/keys.h"

namespace qv {
namespace {

// A body long enough to need several 70-character lines after a rebuild (150 characters).
const std::string kBody = std::string(70, 'A') + std::string(70, 'B') + std::string(10, 'C');

struct RepairCase {
    const char* name;
    std::string in, want;
};

class NormalizeKeyText : public ::testing::TestWithParam<RepairCase> {};

TEST_P(NormalizeKeyText, RepairsAsPasted) { EXPECT_EQ(normalizeKeyText(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeKeyText,
    ::testing::Values(
        RepairCase{"IntactLinesOnlyGetFinalLineFeed", "-----BEGIN X KEY-----\nAAAA\n-----END X KEY-----",
                   "-----BEGIN X KEY-----\nAAAA\n-----END X KEY-----\n"},
        RepairCase{"CrLfBecomesLf", "-----BEGIN X KEY-----\r\nAAAA\r\nBBBB\r\n-----END X KEY-----\r\n",
                   "-----BEGIN X KEY-----\nAAAA\nBBBB\n-----END X KEY-----\n"},
        RepairCase{"LoneCrBecomesLf", "-----BEGIN X KEY-----\rAAAA\r-----END X KEY-----",
                   "-----BEGIN X KEY-----\nAAAA\n-----END X KEY-----\n"},
        RepairCase{"SurroundingWhiteSpaceAndExtraFinalLinesTrimmed",
                   "  \t\n-----BEGIN X KEY-----\nAAAA\n-----END X KEY-----\n\n\n  ",
                   "-----BEGIN X KEY-----\nAAAA\n-----END X KEY-----\n"},
        RepairCase{"IdeographicSpaceAroundIsTrimmed", "\u3000-----BEGIN X KEY-----\nAAAA\n-----END X KEY-----\u3000",
                   "-----BEGIN X KEY-----\nAAAA\n-----END X KEY-----\n"},
        RepairCase{"OneLineWithBlanksIsRebuiltInto70CharacterLines",
                   "-----BEGIN OPENSSH PRIVATE KEY----- " + kBody.substr(0, 40) + " " + kBody.substr(40) +
                       " -----END OPENSSH PRIVATE KEY-----",
                   "-----BEGIN OPENSSH PRIVATE KEY-----\n" + kBody.substr(0, 70) + "\n" + kBody.substr(70, 70) + "\n" +
                       kBody.substr(140) + "\n-----END OPENSSH PRIVATE KEY-----\n"},
        RepairCase{"OneLineWithoutAnyBlanksIsRebuilt",
                   "-----BEGIN RSA PRIVATE KEY-----" + kBody.substr(0, 70) + "-----END RSA PRIVATE KEY-----",
                   "-----BEGIN RSA PRIVATE KEY-----\n" + kBody.substr(0, 70) + "\n-----END RSA PRIVATE KEY-----\n"},
        RepairCase{"UnicodeBlanksInsideTheBodyAreDropped",
                   "-----BEGIN X KEY----- AAAA\u00a0BBBB\u3000CCCC\tDDDD -----END X KEY-----",
                   "-----BEGIN X KEY-----\nAAAABBBBCCCCDDDD\n-----END X KEY-----\n"},
        RepairCase{"LegacyPemHeaderFieldsKeepTheirLinesAndBodyIsCutAt64",
                   "-----BEGIN RSA PRIVATE KEY----- Proc-Type: 4,ENCRYPTED DEK-Info: AES-128-CBC,00FF " + kBody +
                       " -----END RSA PRIVATE KEY-----",
                   "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00FF\n\n" +
                       kBody.substr(0, 64) + "\n" + kBody.substr(64, 64) + "\n" + kBody.substr(128) +
                       "\n-----END RSA PRIVATE KEY-----\n"},
        RepairCase{"OneLineWithoutEndIsLeftAlone", "-----BEGIN X KEY----- AAAA BBBB",
                   "-----BEGIN X KEY----- AAAA BBBB\n"},
        RepairCase{"EndRightAfterHeaderIsLeftAlone", "-----BEGIN X KEY----------END X KEY-----",
                   "-----BEGIN X KEY----------END X KEY-----\n"},
        RepairCase{"HeaderNeverClosedIsLeftAlone", "-----BEGIN X KEY AAAA", "-----BEGIN X KEY AAAA\n"},
        RepairCase{"ShorterThanTenBytesIsLeftAlone", "-----BEGIN", "-----BEGIN\n"},
        RepairCase{"TextNotStartingWithBeginIsLeftAlone", "xx -----BEGIN X KEY----- AAAA -----END X KEY-----",
                   "xx -----BEGIN X KEY----- AAAA -----END X KEY-----\n"},
        RepairCase{"EmptyGivesOneLineFeed", " \r\n ", "\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(NormalizeKeyText, RepairIsStable) {
    std::string once = normalizeKeyText("-----BEGIN X KEY----- " + kBody + " -----END X KEY-----  ");
    EXPECT_EQ(normalizeKeyText(once), once);
}

struct CommentCase {
    std::string in, want;
};

TEST(SanitizeComment, ReplacesEveryCodePointOutsidePrintableAscii) {
    const CommentCase cases[] = {
        {"43-root", "43-root"},
        {"my key", "my-key"},
        {"服务器", "---"},                  // three Chinese characters, one dash each
        {"a\tb\nc\x7f", "a-b-c-"},          // controls and DEL
        {"~!\"#$%&'()*+,./:;<=>?@[\\]^_`{|}", "~!\"#$%&'()*+,./:;<=>?@[\\]^_`{|}"},
        {"caf\xc3\xa9", "caf-"},            // é is one code point
        {"\xf0\x9f\x94\x91key", "-key"},    // a four-byte emoji is one code point
        {"a\xff\xfe" "b", "a--b"},          // invalid bytes count one each
        {"", "quorvel"},
        {"   ", "---"},                     // blanks are replaced, not dropped
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeComment(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace qv
