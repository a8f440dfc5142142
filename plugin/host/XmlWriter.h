#pragma once
// The module's one XML writer: every document it sends to the host or
// stores prints through it. The layout is TinyXML's own printer's (stream
// form, or indented). In both forms '&', '<', '>', '"' and '\'' are always
// written as entities (TinyXML's printer would copy a "&#x" in the text
// through unescaped, markup and all).
//
// What the host receives is well-formed XML 1.0 whatever the camera put in
// a label or name:
// - tab, LF and CR in attribute values and text are written as the
//   references "&#x09;", "&#x0A;" and "&#x0D;", as TinyXML writes them; the
//   other C0 control characters are dropped;
// - a byte sequence that is not UTF-8 (a stray continuation byte, an
//   overlong form, a truncated sequence, a surrogate, a value past
//   U+10FFFF) becomes U+FFFD, one for each maximal ill-formed subpart, and
//   so do U+FFFE and U+FFFF, which are not XML characters.
// Valid UTF-8 text without control characters is written byte for byte.
//
// A stored file keeps every byte instead (it is read back byte for byte,
// names in other encodings included): control characters are written as
// references, as TinyXML writes them, and other bytes unchanged.

#include <tinyxml.h>

#include <cstddef>
#include <string>

enum class EXmlChars
{
    Xml10,  // what the host receives
    Stored, // every byte kept
};

// Appends text as XML character data: markup characters escaped when
// markup is true (attribute values, text); the characters handled as above
// either way (names, comments: control characters unescaped when stored).
void AppendXmlText(std::string& out, const char* text, std::size_t length, bool markup = true,
                   EXmlChars chars = EXmlChars::Xml10);

class CXmlWriter : public TiXmlVisitor
{
public:
    // Stream printing (no indentation, no line breaks) until these are set.
    void SetIndent(const char* indent) { m_indent = indent != nullptr ? indent : ""; }
    void SetLineBreak(const char* lineBreak) { m_lineBreak = lineBreak != nullptr ? lineBreak : ""; }
    // The nesting level the first node is written at.
    void SetDepth(int depth) { m_depth = depth; }
    // XML 1.0 for the host until set otherwise.
    void SetChars(EXmlChars chars) { m_chars = chars; }

    bool VisitEnter(const TiXmlDocument&) override { return true; }
    bool VisitExit(const TiXmlDocument&) override { return true; }
    bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* first) override;
    bool VisitExit(const TiXmlElement& element) override;
    bool Visit(const TiXmlDeclaration& declaration) override;
    bool Visit(const TiXmlText& text) override;
    bool Visit(const TiXmlComment& comment) override;
    bool Visit(const TiXmlUnknown& unknown) override;

    const std::string& Str() const { return m_out; }
    std::string& Text() { return m_out; }

private:
    void Indent();
    void LineBreak() { m_out += m_lineBreak; }
    void AppendRaw(const std::string& text) { AppendXmlText(m_out, text.data(), text.size(), false, m_chars); }
    void AppendEscaped(const std::string& text) { AppendXmlText(m_out, text.data(), text.size(), true, m_chars); }

    std::string m_out;
    std::string m_indent;
    std::string m_lineBreak;
    int m_depth = 0;
    bool m_simpleText = false;
    EXmlChars m_chars = EXmlChars::Xml10;
};

// The node in stream form, XML 1.0 (what the host receives).
std::string PrintXml(const TiXmlNode& node);
// The node indented by four blanks a level, one line each, every byte kept
// (the stored files).
std::string PrintXmlStored(const TiXmlNode& node);
