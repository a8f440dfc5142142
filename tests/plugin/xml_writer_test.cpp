// The module's XML writer: what the host receives is XML 1.0 whatever the
// camera's text held, in the layout of TinyXML's printer; stored files keep
// every byte.

#include "plugin/host/XmlWriter.h"
#include "support/XmlCheck.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>

namespace
{

const std::string kFffd = "\xEF\xBF\xBD";

std::string Escaped(const std::string& text, EXmlChars chars = EXmlChars::Xml10)
{
    std::string out;
    AppendXmlText(out, text.data(), text.size(), true, chars);
    return out;
}

std::string TinyXmlStream(const TiXmlNode& node)
{
    std::string text;
    text << node;
    return text;
}

std::string TinyXmlIndented(const TiXmlNode& node)
{
    TiXmlPrinter printer;
    node.Accept(&printer);
    return printer.Str();
}

// A document with every node kind the writer handles and every layout case
// of the printer: empty elements, a lone text child, mixed content, CDATA,
// a value holding '"' (printed in single quotes).
TiXmlDocument Sample(const std::string& value)
{
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("Orvedo");
    root->SetAttribute("Delta", 0);
    root->SetAttribute("Name", value);
    document.LinkEndChild(root);
    TiXmlElement* devices = new TiXmlElement("Devices");
    root->LinkEndChild(devices);
    devices->LinkEndChild(new TiXmlElement("OEM"));
    TiXmlElement* label = new TiXmlElement("Label");
    label->LinkEndChild(new TiXmlText(value));
    devices->LinkEndChild(label);
    TiXmlElement* mixed = new TiXmlElement("Mixed");
    mixed->LinkEndChild(new TiXmlText(value));
    mixed->LinkEndChild(new TiXmlElement("Inner"));
    TiXmlText* cdata = new TiXmlText("raw <text>");
    cdata->SetCDATA(true);
    mixed->LinkEndChild(cdata);
    mixed->LinkEndChild(new TiXmlComment(" a note "));
    devices->LinkEndChild(mixed);
    TiXmlElement* quoted = new TiXmlElement("Quoted");
    quoted->SetAttribute("Say", "a \"word\" & 'another'");
    devices->LinkEndChild(quoted);
    return document;
}

} // namespace

TEST(XmlWriter, TextOutsideXml10IsReplacedOrDroppedOnce)
{
    const struct
    {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"markup", "a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
        {"valid multi-byte", "Cam\xC3\xA9ra \xE6\x9D\xB1 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "Cam\xC3\xA9ra \xE6\x9D\xB1 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"overlong two bytes", "a\xC0\xAF" "b", "a" + kFffd + kFffd + "b"},
        {"overlong three bytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},
        {"truncated at the end", "A\xE2\x82", "A" + kFffd},
        {"truncated before text", "\xF0\x9F\x98x", kFffd + "x"},
        {"stray continuation bytes", "\x80\xBF", kFffd + kFffd},
        {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", kFffd + kFffd + kFffd + kFffd + kFffd + kFffd},
        {"past U+10FFFF", "\xF4\x90\x80\x80\xF5\xFF", kFffd + kFffd + kFffd + kFffd + kFffd + kFffd},
        {"C0 controls", std::string("a\x01" "b\x0B\x0C\x1F" "c\0d", 9), "abcd"},
        {"tab, LF and CR", "1\t2\n3\r4", "1&#x09;2&#x0A;3&#x0D;4"},
        {"DEL and C1 controls are characters", "\x7F\xC2\x85", "\x7F\xC2\x85"},
        {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", kFffd + kFffd + kFffd},
        {"noncharacter U+FDD0 is a character", "\xEF\xB7\x90", "\xEF\xB7\x90"},
        {"a reference in the text", "&#x01;", "&amp;#x01;"},
        {"a reference that never ends", "&#x<b>", "&amp;#x&lt;b&gt;"},
        {"text from another encoding", "Cam\xE9ra", "Cam" + kFffd + "ra"},
    };
    for (const auto& c : cases)
    {
        const std::string out = Escaped(c.in);
        EXPECT_EQ(out, c.out) << c.what;
        EXPECT_EQ(xmlcheck::Xml10CharacterFault(out), "") << c.what;
        // Once: what was written stays as it is.
        EXPECT_EQ(Escaped(out), Escaped(out, EXmlChars::Stored)) << c.what;
    }
}

TEST(XmlWriter, StoredTextKeepsEveryByte)
{
    EXPECT_EQ(Escaped(std::string("Cam\xE9ra\x01\t<&#x41;>"), EXmlChars::Stored),
              "Cam\xE9ra&#x01;&#x09;&lt;&amp;#x41;&gt;");
    // What TinyXML reads back is what was written.
    const std::string value("Cam\xE9ra \x01\x1F\xC3\xA9\xFF&#x41;");
    TiXmlDocument written = Sample(value);
    TiXmlDocument read;
    read.Parse(PrintXmlStored(written).c_str(), nullptr, TIXML_ENCODING_LEGACY);
    ASSERT_FALSE(read.Error()) << read.ErrorDesc();
    EXPECT_EQ(read.RootElement()->Attribute("Name"), value);
}

TEST(XmlWriter, LayoutIsTinyXmlsPrinter)
{
    // Text without anything to mend prints as TinyXML prints it, in both
    // forms; stored text also where TinyXML writes references for control
    // characters.
    for (const std::string& value :
         {std::string("Front door"), std::string("Caf\xC3\xA9 \"1\" <2>"), std::string("\xE6\x9D\xB1 & \x7F")})
    {
        const TiXmlDocument document = Sample(value);
        EXPECT_EQ(PrintXml(document), TinyXmlStream(document)) << value;
        EXPECT_EQ(PrintXmlStored(document), TinyXmlIndented(document)) << value;
        const TiXmlElement& devices = *document.RootElement()->FirstChildElement();
        EXPECT_EQ(PrintXml(devices), TinyXmlStream(devices)) << value;
    }
    const TiXmlDocument controls = Sample("a\x01\x1F\tb\xE9");
    EXPECT_EQ(PrintXmlStored(controls), TinyXmlIndented(controls));
}

TEST(XmlWriter, DocumentWithHostileTextIsXml10)
{
    const TiXmlDocument document = Sample("Per\x01son \xC3(\xFF &#x01; &#x<b>\xEF\xBF\xBF");
    const std::string text = PrintXml(document);
    EXPECT_EQ(xmlcheck::Xml10CharacterFault(text), "") << text;
    TiXmlDocument read;
    read.Parse(text.c_str());
    ASSERT_FALSE(read.Error()) << read.ErrorDesc();
    EXPECT_EQ(std::string(read.RootElement()->Attribute("Name")),
              "Person " + kFffd + "(" + kFffd + " &#x01; &#x<b>" + kFffd);
}
