// bl::BlMarkup escaping and unescaping of text, named and numeric references,
// whitespace options and the UTF-8 character coders.
#include <gtest/gtest.h>

#include <string>

#include "bl_markup.h"

namespace {

using bl::BlMarkup;

// Without flags the quotes pass through. MNF_WITHREFS keeps text that already forms a reference
// and escapes a bare ampersand: "&a b;" has a space before the semicolon, so its ampersand becomes
// "&amp;". Name characters include bytes above ASCII, digits, and the marks '-', '.' and ':'. Null
// input gives an empty string.
TEST(BlMarkupText, EscapeTable)
{
    struct Case {
        const char* pszText;
        int nFlags;
        const char* pszEscaped;
    } const kCases[] = {
        {"a<b & 'c'", 0, "a&lt;b &amp; 'c'"},
        {"a<b & 'c'", BlMarkup::MNF_ESCAPEQUOTES, "a&lt;b &amp; &apos;c&apos;"},
        {"\"x\">", BlMarkup::MNF_ESCAPEQUOTES, "&quot;x&quot;&gt;"},
        {"&amp; &#x41; & b", BlMarkup::MNF_WITHREFS, "&amp; &#x41; &amp; b"},
        {"&a b;", BlMarkup::MNF_WITHREFS, "&amp;a b;"},
        {"&\xc3\xa9t;&x-1.y:z;", BlMarkup::MNF_WITHREFS, "&\xc3\xa9t;&x-1.y:z;"},
        {"&amp;", 0, "&amp;amp;"},
        {"", 0, ""},
        {nullptr, 0, ""},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(BlMarkup::EscapeText(c.pszText, c.nFlags), c.pszEscaped) << (c.pszText ? c.pszText : "(null)");
}

// A decimal reference is read up to the first character that is no digit, so "&#12ab;" yields code
// 12, which is \x0c. Ten digits with leading zeros stay as written although their value is 65.
// Collapsing treats only literal whitespace: in " a\n\n&#32; b " the two line ends become one
// space, the resolved reference adds its own and the space before b stays, which makes three.
TEST(BlMarkupText, UnescapeTable)
{
    // A length of -1 means the text runs to its terminating zero.
    struct Case {
        const char* pszText;
        int nLength;
        int nFlags;
        const char* pszPlain;
    } const kCases[] = {
        {"x &lt; y &#65;&#x42;", -1, 0, "x < y AB"},
        {"&nbsp;", -1, 0, "\xc2\xa0"},
        {"&#x1F600;", -1, 0, "\xf0\x9f\x98\x80"},
        {"&amp", -1, 0, "&amp"},
        {"&foo;", -1, 0, "&foo;"},
        {"&#0;", -1, 0, "&#0;"},
        {"&#12ab;", -1, 0, "\x0c"},
        {"&#0000000065;", -1, 0, "&#0000000065;"},
        {"&AMP;&Lt;&apos;&QUOT;", -1, 0, "&<'\""},
        {"&#X41;", -1, 0, "A"},
        // Code points outside Unicode and surrogates stay as written.
        {"&#-1;", -1, 0, "&#-1;"},
        {"&#x110000;", -1, 0, "&#x110000;"},
        {"&#xD800;&#xDFFF;", -1, 0, "&#xD800;&#xDFFF;"},
        {"&#x10FFFF;", -1, 0, "\xf4\x8f\xbf\xbf"},
        // Lengths: a reference cut by the length is not resolved.
        {"abc&lt;", 3, 0, "abc"},
        {"ab&lt;", 5, 0, "ab&lt"},
        // Whitespace options.
        {"  a  b  ", -1, BlMarkup::MDF_TRIMWHITESPACE, "a  b"},
        {"  a  b  ", -1, BlMarkup::MDF_COLLAPSEWHITESPACE, "a b"},
        {" \t\n\r ", -1, BlMarkup::MDF_TRIMWHITESPACE, ""},
        {" \t\n\r ", -1, BlMarkup::MDF_COLLAPSEWHITESPACE, ""},
        {" a\n\n&#32; b ", -1, BlMarkup::MDF_COLLAPSEWHITESPACE, "a   b"},
        {"  a  ", -1, 0, "  a  "},
        {nullptr, -1, 0, ""},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(BlMarkup::UnescapeText(c.pszText, c.nLength, c.nFlags), c.pszPlain) << (c.pszText ? c.pszText : "(null)");
}

// Some entity names differ only in the case of their first letter. Lookup ignores case, so both
// spellings give the capital's code: "&oslash;" resolves to U+00D8 and not to U+00F8.
TEST(BlMarkupText, NamedReferencesIgnoreCaseAndTheCapitalFormWins)
{
    struct Case {
        const char* pszRef;
        int nCode;
    } const kCases[] = {
        {"&oslash;", 0xD8},    {"&Oslash;", 0xD8},   {"&darr;", 0x21D3},   {"&dagger;", 0x2021}, {"&prime;", 0x2033},
        {"&eth;", 0xD0},       {"&thorn;", 0xDE},    {"&yuml;", 0x178},    {"&amp;", '&'},       {"&apos;", '\''},
        {"&thetasym;", 0x3D1}, {"&there4;", 0x2234}, {"&alefsym;", 0x2135}, {"&euro;", 0x20AC},  {"&sigmaf;", 0x3C2},
        {"&zwj;", 0x200D},     {"&loz;", 0x25CA},    {"&diams;", 0x2666},  {"&iexcl;", 0xA1},    {"&AElig;", 0xC6},
    };
    for (const Case& c : kCases) {
        // Four bytes are the longest UTF-8 form, and the fifth keeps a terminating zero.
        char szUTF8[5] = {};
        int nLen = 0;
        BlMarkup::EncodeCharUTF8(c.nCode, szUTF8, nLen);
        EXPECT_EQ(BlMarkup::UnescapeText(c.pszRef), std::string(szUTF8, static_cast<size_t>(nLen))) << c.pszRef;
    }
}

// The code points sit on both sides of the limits where the encoded length changes: 0x7F to 0x80,
// 0x7FF to 0x800 and 0xFFFF to 0x10000.
TEST(BlMarkupText, UTF8Coders)
{
    struct Case {
        int nChar;
        const char* pszBytes;
    } const kCases[] = {
        {0x41, "A"}, {0x7F, "\x7f"}, {0x80, "\xc2\x80"}, {0x7FF, "\xdf\xbf"}, {0x800, "\xe0\xa0\x80"},
        {0xFFFF, "\xef\xbf\xbf"}, {0x10000, "\xf0\x90\x80\x80"}, {0x1F600, "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : kCases) {
        char szOut[5] = {};
        int nLen = 0;
        BlMarkup::EncodeCharUTF8(c.nChar, szOut, nLen);
        EXPECT_EQ(std::string(szOut, static_cast<size_t>(nLen)), c.pszBytes);
        int nCounted = 0;
        // A null buffer asks for the byte count alone, which must equal the count of a real
        // encoding.
        BlMarkup::EncodeCharUTF8(c.nChar, nullptr, nCounted);
        EXPECT_EQ(nCounted, nLen);
        const char* p = c.pszBytes;
        // The decoder moves p past the bytes it took and may not read beyond the end pointer.
        EXPECT_EQ(BlMarkup::DecodeCharUTF8(p, c.pszBytes + nLen), c.nChar);
        EXPECT_EQ(p, c.pszBytes + nLen);
    }

    // A bad sequence decodes to -1, yet the pointer still advances by nConsumed, so a loop over
    // broken text makes progress.
    struct Bad {
        const char* pszBytes;
        int nLen;
        int nConsumed;
    } const kBad[] = {
        {"\xf8\x80", 2, 1},     // no valid lead: only the lead byte is taken
        {"\xe2\x82", 2, 2},     // cut off by the end
        {"\xe2\x41\x41", 3, 1}, // not a continuation byte: the pointer stays on it
    };
    for (const Bad& b : kBad) {
        const char* p = b.pszBytes;
        EXPECT_EQ(BlMarkup::DecodeCharUTF8(p, b.pszBytes + b.nLen), -1);
        EXPECT_EQ(p - b.pszBytes, b.nConsumed);
    }
}

} // namespace
