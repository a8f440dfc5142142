/*
 * Checks the settings model in memory and its XML form in both directions. StreamSettings holds an
 * optional rate-control part, which holds one slot per mode, and each mode holds optional
 * variables such as a quality or a bitrate. Writing walks down this tree and leaves out parts with
 * nothing to say, while reading updates an existing tree in place and removes modes and variables
 * that turn out empty. The selected mode is not stored separately but found from the flags on the
 * modes, so slot order decides when several are set.
 */
#include "control/streamsettings/StreamSettings.h"

#include "StreamSettingsTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

using namespace SS;
using sstest::Print;
using sstest::SXml;

namespace
{

// Creates a mode that is not yet part of any settings. The caller has to put it into m_modes at
// the same index, since the index here only chooses its element name.
boost::shared_ptr<BitrateXmlClass> MakeMode(int index)
{
    return boost::shared_ptr<BitrateXmlClass>(new BitrateXmlClass(RateControlModeName(index)));
}

// Sets the value alone. Min and Max stay unmarked in m_flags, so they are not written until a test
// sets both the number and its flag.
boost::shared_ptr<SRangeUnsigned> MakeRange(const char* name, uint32_t value)
{
    boost::shared_ptr<SRangeUnsigned> v(new SRangeUnsigned(name));
    v->m_value = value;
    return v;
}

// A CQ mode carrying both quality forms: Quality 5 and "Low" of Low|High.
boost::shared_ptr<BitrateXmlClass> MakeQualityMode()
{
    boost::shared_ptr<BitrateXmlClass> cq = MakeMode(CQ);
    cq->m_quality = MakeRange("Quality", 5);
    cq->m_qualityText.reset(new SStepText("Quality"));
    cq->m_qualityText->m_value = "Low";
    cq->m_qualityText->m_steps = {"Low", "High"};
    cq->m_qualityText->m_flags = kHasSteps;
    return cq;
}

// The Channel parent makes "nothing written" visible as a bare "<Channel />".
std::string WriteToText(const StreamSettings& settings)
{
    TiXmlElement parent("Channel");
    settings.WriteXml(&parent);
    return Print(parent);
}

// The document is gone when the settings are returned, so the tests also rely on the model keeping
// its own copies of what it read.
StreamSettings ReadFrom(const std::string& xml)
{
    SXml doc(xml);
    StreamSettings settings("StreamSettings");
    StreamSettings::ReadXml(doc.Root(), &settings);
    return settings;
}

} // namespace

TEST(StreamSettingsModel, NothingToWriteWritesNoElement)
{
    StreamSettings settings("StreamSettings");
    EXPECT_EQ(WriteToText(settings), "<Channel />");
    settings.m_rateControl.reset(new RateControlXMLClass("RateControl"));
    // With nothing to write, a null parent is accepted and the result is simply false.
    EXPECT_FALSE(settings.WriteXml(nullptr));
    EXPECT_EQ(WriteToText(settings), "<Channel />");
    // Modes without any variable, even selected, write nothing either.
    settings.m_rateControl->m_modes[CQ] = MakeMode(CQ);
    settings.m_rateControl->m_modes[CBR] = MakeMode(CBR);
    settings.m_rateControl->SetSelected(CQ);
    TiXmlElement parent("Channel");
    // Selecting a mode does not give it content: a mode without variables would be an empty
    // element, so it and the elements around it are left out.
    EXPECT_FALSE(settings.WriteXml(&parent));
    EXPECT_EQ(Print(parent), "<Channel />");
}

TEST(StreamSettingsModel, WritesModesInSlotOrderWithAttributesAndVariables)
{
    StreamSettings settings("StreamSettings");
    settings.m_rateControl.reset(new RateControlXMLClass("RateControl"));
    // CVBR is built and stored before CQ, yet the expected text has CQ first, because slots and
    // not insertion decide the order.
    boost::shared_ptr<BitrateXmlClass> cvbr = MakeMode(CVBR);
    cvbr->m_maximumBitrate = MakeRange("MaximumBitrate", 4000);
    cvbr->m_maximumBitrate->m_min = 100;
    cvbr->m_maximumBitrate->m_max = 8000;
    cvbr->m_maximumBitrate->m_flags = kHasMin | kHasMax;
    cvbr->m_default = 1;
    boost::shared_ptr<BitrateXmlClass> cq = MakeQualityMode();
    cq->m_targetBitrate = MakeRange("TargetBitrate", 7);
    cq->m_targetBitrate->m_max = 9;
    // Only Max is marked, so the written element has no Min although m_min holds a number. The
    // flags, not the values, say which limits exist.
    cq->m_targetBitrate->m_flags = kHasMax;
    settings.m_rateControl->m_modes[CVBR] = cvbr;
    settings.m_rateControl->m_modes[CQ] = cq;
    settings.m_rateControl->SetSelected(CQ);

    // Both quality forms use the element name Quality, and the one with Steps comes first. Reading
    // depends on this order, as the round-trip test below shows. CVBR gets no Selected attribute
    // because only a set flag is written.
    EXPECT_EQ(WriteToText(settings),
              "<Channel><StreamSettings><RateControl>"
              "<CQ Selected=\"1\"><Quality Value=\"Low\" Steps=\"Low,High\" /><Quality Value=\"5\" />"
              "<TargetBitrate Value=\"7\" Max=\"9\" /></CQ>"
              "<CVBR Default=\"1\"><MaximumBitrate Value=\"4000\" Min=\"100\" Max=\"8000\" /></CVBR>"
              "</RateControl></StreamSettings></Channel>");
}

TEST(StreamSettingsModel, SelectionTable)
{
    RateControlXMLClass rc("RateControl");
    rc.m_modes[CQ] = MakeMode(CQ);
    rc.m_modes[CBR] = MakeMode(CBR);
    rc.m_modes[CVBR] = MakeMode(CVBR);
    EXPECT_EQ(rc.GetSelected(), -1) << "new modes are unset (2), not selected";

    struct SCase
    {
        int set;
        int expected;
    };
    // The rows run on the same object, so each starts from the selection before it. MINMAX has no
    // mode here, and -1 and 7 are no slots; each of them ends with nothing selected, and the final
    // CQ shows that a selection can be made again.
    const SCase cases[] = {{CBR, CBR}, {CVBR, CVBR}, {MINMAX, -1}, {-1, -1}, {7, -1}, {CQ, CQ}};
    for (const SCase& c : cases)
    {
        rc.SetSelected(c.set);
        EXPECT_EQ(rc.GetSelected(), c.expected) << c.set;
    }
    // Two selected modes after a host read: the first in slot order counts.
    rc.m_modes[CVBR]->m_selected = 1;
    // Setting the flags directly goes around SetSelected, which had cleared CBR when CVBR was
    // chosen in the table.
    rc.m_modes[CBR]->m_selected = 1;
    rc.m_modes[CQ]->m_selected = 0;
    EXPECT_EQ(rc.GetSelected(), CBR);
}

TEST(StreamSettingsModel, ReadsFlagsOnlyFromALeadingOne)
{
    // "true" does not start with a 1 and counts as 0, while "1x" counts as 1. An absent attribute
    // also reads as 0 and not as the unset 2 of a newly made mode.
    StreamSettings s = ReadFrom("<StreamSettings><RateControl>"
                                "<CQ Selected=\"true\" Default=\"1x\"><Quality Value=\"3\"/></CQ>"
                                "<CBR><TargetBitrate Value=\"100\"/></CBR>"
                                "<CVBR Selected=\"1\"><Quality Value=\"60\"/></CVBR>"
                                "</RateControl></StreamSettings>");
    ASSERT_TRUE(s.m_rateControl);
    const RateControlXMLClass& rc = *s.m_rateControl;
    ASSERT_TRUE(rc.Mode(CQ) && rc.Mode(CBR) && rc.Mode(CVBR));
    EXPECT_EQ(rc.Mode(CQ)->m_selected, 0);
    EXPECT_EQ(rc.Mode(CQ)->m_default, 1);
    EXPECT_EQ(rc.Mode(CBR)->m_selected, 0);
    EXPECT_EQ(rc.Mode(CBR)->m_default, 0);
    EXPECT_EQ(rc.GetSelected(), CVBR);
    EXPECT_EQ(rc.Mode(CQ)->m_quality->m_value, 3u);
}

TEST(StreamSettingsModel, ModeWithoutVariablesIsRemovedAndNotCounted)
{
    StreamSettings target("StreamSettings");
    target.m_rateControl.reset(new RateControlXMLClass("RateControl"));
    target.m_rateControl->m_modes[CQ] = MakeMode(CQ);
    target.m_rateControl->m_modes[CQ]->m_quality = MakeRange("Quality", 5);
    SXml doc("<StreamSettings><RateControl><CQ Selected=\"1\"/></RateControl></StreamSettings>");
    // The CQ element has no variables, so the old Quality of 5 is dropped and the mode removed
    // with it, despite Selected="1". The result tells whether any mode was read.
    EXPECT_FALSE(StreamSettings::ReadXml(doc.Root(), &target));
    ASSERT_TRUE(target.m_rateControl) << "an existing part stays";
    EXPECT_FALSE(target.m_rateControl->Mode(CQ));

    // Without a rate-control part, a read of nothing leaves none.
    StreamSettings fresh("StreamSettings");
    EXPECT_FALSE(StreamSettings::ReadXml(doc.Root(), &fresh));
    EXPECT_FALSE(fresh.m_rateControl);
    SXml none("<StreamSettings/>");
    EXPECT_FALSE(StreamSettings::ReadXml(none.Root(), &target));
    // A null element is treated like an empty one and returns false, so callers need not test for
    // it first.
    EXPECT_FALSE(StreamSettings::ReadXml(nullptr, &target));
}

TEST(StreamSettingsModel, StepsAreCutAtEverySeparatorAndJoinedWithCommas)
{
    // The attribute stands in single quotes so that it can contain double quotes, which separate
    // steps just as the comma, bar and colon do. The empty item between the two commas is dropped.
    StreamSettings s = ReadFrom("<StreamSettings><RateControl><CQ>"
                                "<Quality Value=\"Low\" Steps='Low,,Medium|High:\"Top\"'/>"
                                "</CQ></RateControl></StreamSettings>");
    ASSERT_TRUE(s.m_rateControl && s.m_rateControl->Mode(CQ));
    const BitrateXmlClass& cq = *s.m_rateControl->Mode(CQ);
    ASSERT_TRUE(cq.m_qualityText);
    EXPECT_EQ(cq.m_qualityText->m_steps, (std::vector<std::string>{"Low", "Medium", "High", "Top"}));
    EXPECT_EQ(cq.m_qualityText->JoinSteps(), "Low,Medium,High,Top");
    EXPECT_EQ(cq.m_qualityText->m_value, "Low");
    EXPECT_FALSE(cq.m_quality) << "Value Low is no number: the numeric Quality is not made";
}

TEST(StreamSettingsModel, QualityWithoutStepsLeavesTextQualityUntouched)
{
    StreamSettings target("StreamSettings");
    target.m_rateControl.reset(new RateControlXMLClass("RateControl"));
    boost::shared_ptr<BitrateXmlClass> cq = MakeMode(CQ);
    cq->m_qualityText.reset(new SStepText("Quality"));
    cq->m_qualityText->m_value = "Old";
    cq->m_qualityText->m_steps = {"Old"};
    cq->m_qualityText->m_flags = kHasSteps;
    target.m_rateControl->m_modes[CQ] = cq;
    // There is no Steps attribute, so the text form is not read again, and "New" is no number, so
    // no numeric form is made. The mode survives on its old text alone.
    SXml doc("<StreamSettings><RateControl><CQ><Quality Value=\"New\"/></CQ></RateControl></StreamSettings>");
    EXPECT_TRUE(StreamSettings::ReadXml(doc.Root(), &target)) << "the text Quality counts as read";
    ASSERT_TRUE(target.m_rateControl->Mode(CQ));
    EXPECT_EQ(target.m_rateControl->Mode(CQ)->m_qualityText->m_value, "Old");
}

TEST(StreamSettingsModel, BothQualityFormsRoundTripLosesTheNumericOne)
{
    StreamSettings settings("StreamSettings");
    settings.m_rateControl.reset(new RateControlXMLClass("RateControl"));
    boost::shared_ptr<BitrateXmlClass> cq = MakeQualityMode();
    settings.m_rateControl->m_modes[CQ] = cq;
    TiXmlElement parent("Channel");
    ASSERT_TRUE(settings.WriteXml(&parent));

    StreamSettings back("StreamSettings");
    // Two Quality elements were written, the text form first. Reading looks at the first one for
    // both forms, and its value "Low" is no number, so the 5 in the second element is lost.
    EXPECT_TRUE(StreamSettings::ReadXml(parent.FirstChildElement("StreamSettings"), &back));
    ASSERT_TRUE(back.m_rateControl && back.m_rateControl->Mode(CQ));
    EXPECT_FALSE(back.m_rateControl->Mode(CQ)->m_quality);
    ASSERT_TRUE(back.m_rateControl->Mode(CQ)->m_qualityText);
    EXPECT_EQ(back.m_rateControl->Mode(CQ)->m_qualityText->JoinSteps(), "Low,High");
}

// One row of the range table. The value, min and flags are compared only when present is true, so
// the other rows fill them with zeros.
struct SRangeCase
{
    const char* label;
    const char* attributes;
    bool present;
    uint32_t value;
    uint32_t min;
    uint16_t flags;
};

class RangeVariableRead : public ::testing::TestWithParam<SRangeCase>
{
};

TEST_P(RangeVariableRead, ValueMinAndMax)
{
    const SRangeCase& c = GetParam();
    SXml doc(std::string("<CQ><TargetBitrate ") + c.attributes + "/></CQ>");
    // Starts with 99 so that three outcomes can be told apart: replaced by a new value, kept
    // because no Value was given, or removed by an unreadable one.
    boost::shared_ptr<SRangeUnsigned> slot = MakeRange("TargetBitrate", 99);
    // The result and the slot must agree: false goes with a slot that has been emptied.
    EXPECT_EQ(SRangeUnsigned::ReadXml(doc.Root(), slot, "TargetBitrate"), c.present);
    ASSERT_EQ(static_cast<bool>(slot), c.present);
    if (!slot)
        return;
    EXPECT_EQ(slot->m_value, c.value);
    EXPECT_EQ(slot->m_min, c.min);
    EXPECT_EQ(slot->m_flags, c.flags);
}

// 4294967295 is the largest 32-bit unsigned value and one more is refused, while a Min of -1 wraps
// round to it. Max is checked only through its flag. The labels become test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeVariableRead,
    ::testing::Values(SRangeCase{"TrailingLettersIgnored", "Value=\"12abc\"", true, 12, 0, 0},
                      SRangeCase{"LeadingSpaceSkipped", "Value=\" 40\" Min=\"+3\"", true, 40, 3, kHasMin},
                      SRangeCase{"LettersRemoveTheVariable", "Value=\"abc\" Min=\"1\"", false, 0, 0, 0},
                      SRangeCase{"EmptyValueRemoves", "Value=\"\"", false, 0, 0, 0},
                      SRangeCase{"AboveThirtyTwoBitsRemoves", "Value=\"4294967296\"", false, 0, 0, 0},
                      SRangeCase{"LargestUnsignedKept", "Value=\"4294967295\"", true, 4294967295u, 0, 0},
                      SRangeCase{"MinusOneWrapsToLargest", "Value=\"1\" Min=\"-1\" Max=\"8\"", true, 1,
                                 4294967295u, kHasMin | kHasMax},
                      SRangeCase{"NoValueKeepsOldValue", "Max=\"5\"", true, 99, 0, kHasMax}),
    [](const ::testing::TestParamInfo<SRangeCase>& caseInfo) { return std::string(caseInfo.param.label); });

TEST(StreamSettingsModel, UnreadableMinOrMaxThrowsAndKeepsWhatWasRead)
{
    // Limits are read more strictly than Value: "12x" is an error here, while a Value of "12abc"
    // is taken as 12. Empty text, a lone sign and a number above 32 bits fail as well.
    const char* bad[] = {"Min=\"\"", "Min=\"12x\"", "Max=\"4294967296\"", "Max=\"-\""};
    for (const char* attributes : bad)
    {
        // The good CQ stands before the bad CBR, so there is something already read when the
        // exception comes.
        SXml doc(std::string("<StreamSettings><RateControl><CQ><Quality Value=\"4\"/></CQ>"
                             "<CBR><TargetBitrate Value=\"5\" ") +
                 attributes + "/></CBR></RateControl></StreamSettings>");
        StreamSettings target("StreamSettings");
        EXPECT_THROW(StreamSettings::ReadXml(doc.Root(), &target), std::invalid_argument) << attributes;
        ASSERT_TRUE(target.m_rateControl) << attributes;
        // Nothing is rolled back, so a caller that catches the exception is left with partly
        // updated settings.
        ASSERT_TRUE(target.m_rateControl->Mode(CQ)) << "CQ was read before the error";
    }
}

TEST(StreamSettingsModel, RateControlNamesTable)
{
    // These are the names used in camera keys and values, where CQ is called VBR. In the XML the
    // same mode is written as CQ.
    EXPECT_EQ(RateControlName(CQ), "VBR");
    EXPECT_EQ(RateControlName(CBR), "CBR");
    EXPECT_EQ(RateControlName(CVBR), "CVBR");
    // MINMAX and numbers outside the slots have no camera name and give an empty text instead of
    // failing.
    EXPECT_EQ(RateControlName(MINMAX), "");
    EXPECT_EQ(RateControlName(-1), "");
    // Holds the table to the three modes checked above, so adding another one means extending this
    // test.
    EXPECT_EQ(RateControlNames.size(), 3u);
}
