/*
 * Turns a TinyXML tree into XML text. The two print functions pass a writer to the node's Accept,
 * which calls VisitEnter, then visits the children, then calls VisitExit, while the output grows
 * in one string. m_depth and m_simpleText carry the layout from one call to the next, so enter and
 * exit must come in pairs. AppendXmlText does the escaping: it either repairs the text so that it
 * holds only valid XML characters, or, in Stored mode, keeps every character.
 */
#include "plugin/host/XmlWriter.h"

#include <cstdint>
#include <utility>

namespace
{

const char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

// Length of the well-formed UTF-8 sequence that starts with the byte at p
// (at least two bytes long), or, when it is ill-formed, 0 with ill set to
// the length of its maximal subpart (at least 1).
std::size_t Utf8Sequence(const unsigned char* p, std::size_t available, std::size_t& ill)
{
    const unsigned char lead = p[0];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads 0x80 to 0xC1 and 0xF5 to 0xFF start no valid sequence and fall through to the last
    // branch as one bad byte.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // shorter forms are overlong
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF
    }
    else
    {
        ill = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i)
    {
        // The length test comes first, so a sequence cut off by the end of the text is never read
        // past it. For E2 82 41 the loop stops at 41 with ill = 2, and 41 is then looked at again
        // as a character of its own.
        if (i >= available || p[i] < low || p[i] > high)
        {
            ill = i;
            return 0;
        }
        // Only the second byte has a narrowed range; the rest may be anything from 0x80 to 0xBF.
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

const char* Entity(unsigned char c)
{
    switch (c)
    {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    // Tab and line ends become character references because an XML parser would otherwise
    // normalize them, in attribute values to spaces.
    case '\t': return "&#x09;";
    case '\n': return "&#x0A;";
    case '\r': return "&#x0D;";
    default: return nullptr;
    }
}

} // namespace

void AppendXmlText(std::string& out, const char* text, std::size_t length, bool markup, EXmlChars chars)
{
    const bool stored = chars == EXmlChars::Stored;
    const unsigned char* const p = reinterpret_cast<const unsigned char*>(text);
    std::size_t copied = 0; // bytes before this index are written
    std::size_t i = 0;
    // Unchanged bytes are not copied one by one but collected as the run from copied to i, which
    // is written when something must be replaced. For "a<b" with markup, "a" is flushed at i = 1,
    // "&lt;" follows, copied becomes 2, and the final append adds "b".
    while (i < length)
    {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x80)
        {
            const char* entity = markup ? Entity(c) : nullptr;
            if (entity == nullptr)
            {
                ++i;
                continue;
            }
            out.append(text + copied, i - copied);
            out += entity;
            copied = ++i;
            continue;
        }
        if (c < 0x20)
        {
            out.append(text + copied, i - copied);
            // Stored text keeps even control characters that XML 1.0 forbids, as two hex digits:
            // 0x1F becomes "&#x1F;". Outside Stored mode they are dropped, except tab, line feed
            // and carriage return.
            if (stored && markup)
            {
                static const char digits[] = "0123456789ABCDEF";
                out += "&#x";
                out += digits[c >> 4];
                out += digits[c & 15];
                out += ';';
            }
            else if (stored || c == '\t' || c == '\n' || c == '\r')
            {
                // With markup set, only those three can get here, so Entity does not return null.
                if (markup)
                    out += Entity(c);
                else
                    out += static_cast<char>(c);
            }
            copied = ++i;
            continue;
        }
        // Stored bytes from 0x80 up join the run without a UTF-8 check.
        if (stored)
        {
            ++i;
            continue;
        }
        std::size_t ill = 0;
        const std::size_t sequence = Utf8Sequence(p + i, length - i, ill);
        // U+FFFE and U+FFFF are well-formed UTF-8 but no XML characters.
        const bool notXml = sequence == 3 && c == 0xEF && p[i + 1] == 0xBF && p[i + 2] >= 0xBE;
        if (sequence != 0 && !notXml)
        {
            i += sequence;
            continue;
        }
        out.append(text + copied, i - copied);
        out += kReplacement;
        // A bad subpart gives one U+FFFD however long it is. ill is at least 1, so the loop always
        // advances.
        i += sequence != 0 ? sequence : ill;
        copied = i;
    }
    out.append(text + copied, length - copied);
}

void CXmlWriter::Indent()
{
    for (int i = 0; i < m_depth; ++i)
        m_out += m_indent;
}

bool CXmlWriter::VisitEnter(const TiXmlElement& element, const TiXmlAttribute* first)
{
    Indent();
    m_out += '<';
    AppendRaw(element.ValueStr());
    for (const TiXmlAttribute* attribute = first; attribute != nullptr; attribute = attribute->Next())
    {
        m_out += ' ';
        // Names are escaped like values, as TinyXML's printer does.
        AppendEscaped(attribute->NameTStr());
        // TinyXML's choice of quotes, kept so that the text stays the same.
        const std::string& value = attribute->ValueStr();
        const char quote = value.find('"') == std::string::npos ? '"' : '\'';
        m_out += '=';
        m_out += quote;
        AppendEscaped(value);
        m_out += quote;
    }
    // An element without children is closed here, and VisitExit then writes nothing for it.
    const TiXmlNode* child = element.FirstChild();
    if (child == nullptr)
    {
        m_out += " />";
        LineBreak();
    }
    else
    {
        m_out += '>';
        // A lone text child stays on the element's line.
        if (child->ToText() != nullptr && element.LastChild() == child && !child->ToText()->CDATA())
            m_simpleText = true;
        else
            LineBreak();
    }
    // Raised for childless elements too, since VisitExit lowers it before it looks for children.
    ++m_depth;
    return true;
}

bool CXmlWriter::VisitExit(const TiXmlElement& element)
{
    // Lowered first, so that the closing tag lines up with the opening one.
    --m_depth;
    if (element.FirstChild() == nullptr)
        return true;
    // The flag can only stem from this element, because it is set for a lone text child and
    // nothing nested can come between.
    if (m_simpleText)
        m_simpleText = false;
    else
        Indent();
    m_out += "</";
    AppendRaw(element.ValueStr());
    m_out += '>';
    LineBreak();
    return true;
}

bool CXmlWriter::Visit(const TiXmlDeclaration& declaration)
{
    Indent();
    m_out += "<?xml ";
    // XML requires this order of the parts. Empty ones are left out, and each written part ends in
    // a space, as in <?xml version="1.0" ?>.
    const struct
    {
        const char* name;
        const char* value;
    } parts[] = {{"version", declaration.Version()},
                 {"encoding", declaration.Encoding()},
                 {"standalone", declaration.Standalone()}};
    for (const auto& part : parts)
    {
        if (part.value == nullptr || *part.value == '\0')
            continue;
        m_out += part.name;
        m_out += "=\"";
        AppendRaw(part.value);
        m_out += "\" ";
    }
    m_out += "?>";
    LineBreak();
    return true;
}

bool CXmlWriter::Visit(const TiXmlText& text)
{
    // CDATA content is written raw, because a parser does not expand entities inside it.
    if (text.CDATA())
    {
        Indent();
        m_out += "<![CDATA[";
        AppendRaw(text.ValueStr());
        m_out += "]]>";
        LineBreak();
    }
    else if (m_simpleText)
    {
        AppendEscaped(text.ValueStr());
    }
    else
    {
        Indent();
        AppendEscaped(text.ValueStr());
        LineBreak();
    }
    return true;
}

bool CXmlWriter::Visit(const TiXmlComment& comment)
{
    Indent();
    m_out += "<!--";
    // Entities are not expanded in comments either, so escaping would change the text.
    AppendRaw(comment.ValueStr());
    m_out += "-->";
    LineBreak();
    return true;
}

bool CXmlWriter::Visit(const TiXmlUnknown& unknown)
{
    Indent();
    // TinyXML keeps an unknown tag without its angle brackets, so they are put back here.
    m_out += '<';
    AppendRaw(unknown.ValueStr());
    m_out += '>';
    LineBreak();
    return true;
}

std::string PrintXml(const TiXmlNode& node)
{
    CXmlWriter writer;
    node.Accept(&writer);
    return std::move(writer.Text());
}

std::string PrintXmlStored(const TiXmlNode& node)
{
    CXmlWriter writer;
    // The settings must be in place before Accept, because the text is written during the visit.
    writer.SetIndent("    ");
    writer.SetLineBreak("\n");
    writer.SetChars(EXmlChars::Stored);
    node.Accept(&writer);
    return std::move(writer.Text());
}
