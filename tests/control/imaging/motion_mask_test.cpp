/*
 * Follows motion masks between the camera's text, such as w4,h2,xA5, a grid of bytes, and the
 * host's six-bit text. Camera digits hold the cells back to back, while the grid starts each row
 * on a new byte, so both directions have to repack the bits. The first tests cover parsing of
 * camera text, the next ones build the update parts sent to the camera, and the last ones chain
 * both directions. Bad camera text throws, whereas a bad host mask gives an empty part.
 */
#include "control/imaging/MotionMask.h"
#include "control/imaging/MotionUpdateParts.h"

#include "foundation/util/StringUtil.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{

// The buffer is sized for whole groups of four characters per three bytes, then cut to the length
// the encoder returns. Two bytes need (2 + 2) / 3 * 4 = 4 characters.
std::string SixBit(const std::vector<uint8_t>& bytes)
{
    std::string text((bytes.size() + 2) / 3 * 4, '\0');
    text.resize(EncodeSixBitText(bytes.data(), static_cast<unsigned>(bytes.size()), &text[0],
                                 static_cast<unsigned>(text.size())));
    return text;
}

// Skips the six characters of ".Mask=". The part must contain that text.
std::string MaskOf(const std::string& part)
{
    return part.substr(part.find(".Mask=") + 6);
}

} // namespace

TEST(MotionMask, SizeRangeTable)
{
    // The text must match as a whole: a trailing space or a missing third field gives the default
    // 40 by 30 for both bounds. A number too large for its type replaces just that bound, so the
    // fifth row keeps its minimum width of 1.
    struct Row
    {
        const char* text;
        int minW, maxW, minH, maxH;
    } rows[] = {
        {"w[40..44],h[30..30],\"x\"", 40, 44, 30, 30},
        {"w[1..2],h[3..4],\"x\"", 1, 2, 3, 4},
        {"w[1..2],h[3..4],\"x\" ", 40, 40, 30, 30},
        {"w[1..2],h[3..4]", 40, 40, 30, 30},
        {"w[1..99999999999],h[3..4],\"x\"", 1, 40, 3, 4},
        {"", 40, 40, 30, 30},
    };
    for (const Row& row : rows)
    {
        SMaskSizeRange r = ParseMaskSizeRange(row.text);
        EXPECT_EQ(r.minWidth, row.minW) << row.text;
        EXPECT_EQ(r.maxWidth, row.maxW) << row.text;
        EXPECT_EQ(r.minHeight, row.minH) << row.text;
        EXPECT_EQ(r.maxHeight, row.maxH) << row.text;
    }
}

TEST(MotionMask, EmptyTextGivesClearGridOfMaximumSize)
{
    SMotionMaskGrid grid = ParseMotionMask("", SMaskSizeRange());
    EXPECT_EQ(grid.width, 40);
    EXPECT_EQ(grid.height, 30);
    // A row of 40 cells takes 5 bytes, and 30 rows make 150.
    EXPECT_EQ(grid.bytes, std::vector<uint8_t>(150, 0));
}

TEST(MotionMask, RowsPaddedWithCopiesOfTheirLastCell)
{
    SMotionMaskGrid grid = ParseMotionMask("w4,h2,xA5", SMaskSizeRange());
    EXPECT_EQ(grid.width, 4);
    EXPECT_EQ(grid.height, 2);
    // A5 holds the rows 1010 and 0101. The first is filled up with zeros to A0, the second with
    // ones to 5F.
    EXPECT_EQ(grid.bytes, (std::vector<uint8_t>{0xA0, 0x5F}));
    EXPECT_EQ(ParseMotionMask("w4,h2,xa5", SMaskSizeRange()).bytes, grid.bytes);
    // 3 x 3: rows 101, 010, 111; the bits after the ninth cell make no rows.
    EXPECT_EQ(ParseMotionMask("w3,h3,xAB8", SMaskSizeRange()).bytes, (std::vector<uint8_t>{0xBF, 0x40, 0xFF}));
}

TEST(MotionMask, MalformedTextsThrow)
{
    // Eight cells need exactly two hex digits, so one digit and three digits both fail. Case
    // matters for the letter w though not for the hex digits, and a zero width is refused as well.
    for (const char* text : {"w4,h2,xA", "w4,h2,xA5F", "w4,h2,x", "w4,h2", "W4,h2,xA5", "w4,h2,xA5 ", "wG,h2,xA5",
                             "w2000,h1,x" /* too large */, "w0,h5,x0"})
    {
        EXPECT_THROW(ParseMotionMask(text, SMaskSizeRange()), std::invalid_argument) << text;
    }
    // A huge size range cannot make an empty text allocate without bound.
    EXPECT_THROW(ParseMotionMask("", SMaskSizeRange(1, 100000, 1, 100000)), std::invalid_argument);
}

TEST(MotionMask, HexToGridBytes)
{
    // An odd digit is completed to a byte with zero bits, so the final F becomes F0 and still
    // forms a row of eight.
    EXPECT_EQ(MaskHexToGridBytes("A5F", 8), (std::vector<uint8_t>{0xA5, 0xF0}));
    // Characters that are not hex digits count as zero here instead of throwing.
    EXPECT_EQ(MaskHexToGridBytes("zz", 8), (std::vector<uint8_t>{0x00}));
    // Leftover bits after the last whole row are dropped.
    EXPECT_EQ(MaskHexToGridBytes("FF", 3), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST(MotionUpdateParts, EnableDisableAndSensitivity)
{
    EXPECT_EQ(FormatMotionEnable(3), "&Motion.3.Enabled=1");
    EXPECT_EQ(FormatMotionDisable(12), "&Motion.12.Enabled=0");
    const std::vector<SExplainOption> levels = ParseExplainOptions("\"Lowest|Low|Medium|High|Highest\"", 1, 10, "|\"");
    // Host values outside 1 to 10 are pulled to the nearest end, so 0 gives the first name and 11
    // the last.
    EXPECT_EQ(FormatMotionSensitivity(1, 0, levels), "&Motion.1.Sensitivity=Lowest");
    EXPECT_EQ(FormatMotionSensitivity(1, 11, levels), "&Motion.1.Sensitivity=Highest");
    EXPECT_EQ(FormatMotionSensitivity(2, 8, levels), "&Motion.2.Sensitivity=High");
}

TEST(MotionUpdateParts, WindowMaskClampsHostValues)
{
    // Host units run from 0 to 10000 across the picture and are rounded to the nearest pixel: 63 *
    // 1920 / 10000 = 12.096 gives 12, and 3333 gives 639.94, sent as 640. Values outside the range
    // are clamped first.
    struct Row
    {
        int window[4];
        const char* part;
    } rows[] = {
        {{0, 0, 10000, 10000}, "&Motion.1.Mask=0,0,1920,1080"},
        {{63, 0, 3333, 3333}, "&Motion.1.Mask=12,0,640,360"},
        {{-5, 2147483647, 20000, INT32_MIN}, "&Motion.1.Mask=0,1080,1920,0"},
    };
    const uint16_t size[2] = {1920, 1080};
    for (const Row& row : rows)
        EXPECT_EQ(FormatMotionWindowMask(1, size, row.window), row.part);
    // The full host range must still reach the whole size at the largest 16-bit resolution.
    EXPECT_EQ(FormatMotionWindowMask(2, 65535, 65535, 10000, 10000, 10000, 10000), "&Motion.2.Mask=65535,65535,65535,65535");
}

TEST(MotionUpdateParts, EmptyHostMaskSetsEveryCell)
{
    const std::string part = FormatMotionMask(1, "", 40, 30);
    // 40 * 30 = 1200 cells at four per digit make 300 digits.
    EXPECT_EQ(part, "&Motion.1.Mask=w40,h30,x" + std::string(300, 'F'));
    EXPECT_EQ(FormatMotionMask(1, nullptr, 4, 2), "&Motion.1.Mask=w4,h2,xFF");
}

TEST(MotionUpdateParts, HostRowPaddingDroppedForCamera)
{
    // The upper four bits of each byte are the cells, here 1010 and 0101, which join into A5.
    EXPECT_EQ(FormatMotionMask(1, SixBit({0xA0, 0x50}).c_str(), 4, 2), "&Motion.1.Mask=w4,h2,xA5");
}

TEST(MotionUpdateParts, HostMaskMustHaveExpectedFormAndLength)
{
    // Two grid bytes encode to four characters, the one length accepted for a 4 by 2 grid.
    const std::string good = SixBit({0xA0, 0x50});
    EXPECT_TRUE(IsValidHostMotionMask(good.c_str(), 4, 2));
    struct Row
    {
        std::string text;
        uint32_t w, h;
    } rows[] = {
        {good + "    ", 4, 2},          // too long
        {good.substr(0, 3), 4, 2},      // too short
        {"ab~d", 4, 2},                 // outside the six-bit alphabet
        {"&A=B", 4, 2},                 // within the alphabet and of the length: accepted
        {good, 4, 4},                   // another grid size
        {"", 2000, 1},                  // grid beyond the bound
    };
    int refused = 0;
    for (const Row& row : rows)
    {
        const bool valid = IsValidHostMotionMask(row.text.c_str(), row.w, row.h);
        // Both functions must agree on every row: a refused mask yields no update part at all.
        EXPECT_EQ(FormatMotionMask(1, row.text.c_str(), row.w, row.h).empty(), !valid) << row.text;
        refused += valid ? 0 : 1;
    }
    // Fixes the count, so the test cannot pass with a validator that accepts or refuses
    // everything.
    EXPECT_EQ(refused, 5);
    // Whatever the host text, the camera part carries only hex digits.
    const std::string part = FormatMotionMask(1, "&A=B", 4, 2);
    EXPECT_EQ(part.find_first_not_of("0123456789ABCDEF", part.find(",x") + 2), std::string::npos);
}

// Camera mask -> grid -> host six-bit text -> camera mask gives the camera's
// text back, for widths on and off a byte boundary.
TEST(MotionMask, RoundTripCameraHostCamera)
{
    std::string big = "w40,h30,x";
    // Stepping by 7, which shares no factor with 16, makes all sixteen digits appear.
    for (int i = 0; i < 300; ++i)
        big += "0123456789ABCDEF"[(i * 7) % 16];
    const std::string texts[] = {"w4,h2,xA5", "w8,h2,x3CF0", "w3,h3,xAB8", big, "w13,h5,x1FFFF00000F0B1234",
                                 "w1,h7,xFE"};
    for (const std::string& text : texts)
    {
        SMotionMaskGrid grid = ParseMotionMask(text, SMaskSizeRange());
        const std::string host = SixBit(grid.bytes);
        ASSERT_TRUE(IsValidHostMotionMask(host.c_str(), static_cast<uint32_t>(grid.width),
                                          static_cast<uint32_t>(grid.height)))
            << text;
        const std::string part = FormatMotionMask(1, host.c_str(), static_cast<uint32_t>(grid.width),
                                                  static_cast<uint32_t>(grid.height));
        std::string expected = text;
        // Bits beyond the last cell carry nothing; ours are zero.
        SMotionMaskGrid again = ParseMotionMask(MaskOf(part), SMaskSizeRange());
        EXPECT_EQ(again.bytes, grid.bytes) << text;
        // Only a cell count divisible by four fills the last digit. With 13 * 5 = 65 cells, the
        // 17th digit has three spare bits that may differ, so just the grids are compared there.
        if (grid.width * grid.height % 4 == 0)
        {
            EXPECT_EQ(MaskOf(part), expected);
        }
    }
}

// A recursive regex engine runs out of stack on texts of this length.
TEST(MotionMask, LongestCameraTextParses)
{
    // 1024 by 1024 cells take 262144 digits, and each grid row takes 128 bytes. One digit more is
    // refused below.
    const std::string text = "w1024,h1024,x" + std::string(1024 * 1024 / 4, 'F');
    SMotionMaskGrid grid = ParseMotionMask(text, SMaskSizeRange());
    EXPECT_EQ(grid.bytes, std::vector<uint8_t>(1024 * 128, 0xFF));
    EXPECT_THROW(ParseMotionMask("w1024,h1024,x" + std::string(1024 * 1024 / 4 + 1, 'F'), SMaskSizeRange()),
                 std::invalid_argument);
}
