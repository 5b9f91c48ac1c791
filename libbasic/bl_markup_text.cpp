// bl::BlMarkup escaping and unescaping of text, and the UTF-8 character coders.
#include "bl_markup_internal.h"

#include <cstdlib>
#include <cstring>

namespace bl {

namespace {
// "#" is allowed only as the first character, for numeric references. Bytes from 0x80 up let UTF-8
// names through.
bool IsRefStartChar(unsigned char c)
{
    return c == '#' || c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

bool IsRefChar(unsigned char c)
{
    return c == '-' || c == '.' || (c >= '0' && c <= '9') || c == ':' || c == '_' || (c >= 'A' && c <= 'Z')
        || (c >= 'a' && c <= 'z') || c >= 0x80;
}

// Code point of a lower-cased entity name, 0 when unknown.
int LookupEntity(const char* pszName, int nLen)
{
    // Entries in a table string follow one another as one digit of name length, four digits of
    // code and the name, so "20060lt" would mean 60 for "lt". The bucket depends on x_Hash with
    // 130, so hash and table must change together. pszName has to be null-terminated for the hash.
    const char* p = g_apszEntityTable[x_Hash(pszName, 130)];
    while (*p) {
        int nEntryLen = p[0] - '0';
        int nCode = (p[1] - '0') * 1000 + (p[2] - '0') * 100 + (p[3] - '0') * 10 + (p[4] - '0');
        // The length is compared first, so a name that is merely the beginning of a longer one
        // does not match.
        if (nEntryLen == nLen && strncmp(p + 5, pszName, static_cast<size_t>(nLen)) == 0)
            return nCode;
        p += 5 + nEntryLen;
    }
    return 0;
}
}

// Makes text fit for markup. Quotes are replaced only with MNF_ESCAPEQUOTES, and a null text gives
// an empty string.
std::string BlMarkup::EscapeText(MCD_CSTR szText, int nFlags)
{
    std::string strText;
    const char* p = szText.pcsz;
    if (!p)
        return strText;
    size_t nLen = strlen(p);
    strText.reserve(nLen + nLen / 10 + 7);
    while (*p) {
        char c = *p;
        switch (c) {
        case '<':
            strText += "&lt;";
            break;
        case '>':
            strText += "&gt;";
            break;
        case '"':
            strText += (nFlags & MNF_ESCAPEQUOTES) ? "&quot;" : "\"";
            break;
        case '\'':
            strText += (nFlags & MNF_ESCAPEQUOTES) ? "&apos;" : "'";
            break;
        case '&':
            // With MNF_WITHREFS an existing "&lt;" stays as it is, whereas "a&b" has no closing
            // ";" and becomes "a&amp;b". Without the flag "&lt;" turns into "&amp;lt;".
            if (nFlags & MNF_WITHREFS) {
                const unsigned char* q = reinterpret_cast<const unsigned char*>(p + 1);
                if (IsRefStartChar(*q)) {
                    ++q;
                    while (IsRefChar(*q))
                        ++q;
                    if (*q == ';') {
                        // Already a reference: copied whole.
                        const char* pEnd = reinterpret_cast<const char*>(q) + 1;
                        strText.append(p, static_cast<size_t>(pEnd - p));
                        p = pEnd;
                        continue;
                    }
                }
            }
            strText += "&amp;";
            break;
        default:
            strText += c;
            break;
        }
        ++p;
    }
    return strText;
}

// Resolves references and, if the flags ask for it, trims or collapses whitespace in the same
// pass. A negative length means up to the terminator. References that cannot be resolved are
// copied as written.
std::string BlMarkup::UnescapeText(MCD_CSTR szText, int nTextLength, int nFlags)
{
    std::string strText;
    const char* pText = szText.pcsz;
    if (!pText)
        return strText;
    if (nTextLength < 0)
        nTextLength = static_cast<int>(strlen(pText));
    strText.reserve(static_cast<size_t>(nTextLength));
    bool bWhitespace = (nFlags & (MDF_TRIMWHITESPACE | MDF_COLLAPSEWHITESPACE)) != 0;
    bool bCollapse = (nFlags & MDF_COLLAPSEWHITESPACE) != 0;
    bool bContent = false;     // a non-whitespace character was copied
    size_t nWhitespaceRun = 0; // start of a pending whitespace run in strText

    int i = 0;
    while (i < nTextLength) {
        char c = pText[i];
        if (c == '&') {
            char szName[10];
            int nName = 0;
            int j = i + 1;
            // At most nine characters are gathered, which leaves room for the terminator in
            // szName. A longer name does not reach its ";" and stays literal text. Lowering the
            // case makes "&LT;" and "&#X41;" work like their lower-case forms.
            while (nName < 9 && j < nTextLength && static_cast<unsigned char>(pText[j]) < 0x80 && pText[j] != ';') {
                char cName = pText[j];
                szName[nName++] = (cName >= 'A' && cName <= 'Z') ? static_cast<char>(cName + 32) : cName;
                ++j;
            }
            szName[nName] = '\0';
            if (j < nTextLength && pText[j] == ';' && nName) {
                long nCode = 0;
                if (szName[0] == '#') {
                    if (szName[1] == 'x')
                        nCode = strtol(&szName[2], nullptr, 16);
                    else
                        nCode = strtol(&szName[1], nullptr, 10);
                    // Outside Unicode or a surrogate: no character, the text stays as written.
                    if (nCode < 0 || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF))
                        nCode = 0;
                } else {
                    nCode = LookupEntity(szName, nName);
                }
                if (nCode) {
                    char szUTF8[4];
                    int nUTF8 = 0;
                    EncodeCharUTF8(static_cast<int>(nCode), szUTF8, nUTF8);
                    strText.append(szUTF8, static_cast<size_t>(nUTF8));
                    // A decoded character counts as content even if it is a space, so "&#32;"
                    // survives trimming and collapsing.
                    bContent = true;
                    nWhitespaceRun = strText.size();
                    i = j + 1;
                    continue;
                }
            }
        }
        if (bWhitespace && x_IsWhitespace(c)) {
            // Whitespace before the first content is dropped. When collapsing, a space is added
            // only while no run is pending. " a  b " gives "a" with the mark at 1, one space, then
            // "b" with the mark at 3, and the final resize cuts the last space, leaving "a b".
            if (bContent) {
                if (!bCollapse)
                    strText += c;
                else if (nWhitespaceRun == strText.size())
                    strText += ' ';
            }
            ++i;
            continue;
        }
        strText += c;
        bContent = true;
        nWhitespaceRun = strText.size();
        ++i;
    }
    if (bWhitespace)
        strText.resize(nWhitespaceRun); // the whitespace run at the end goes
    return strText;
}

// Reads one character and moves the pointer past it. At least one byte must be available. The
// bytes C3 A9 give 3 << 6 | 0x29, which is 233. On -1 the pointer has passed the bytes accepted so
// far, but not a continuation byte that failed the test.
int BlMarkup::DecodeCharUTF8(const char*& pszUTF8, const char* pszUTF8End)
{
    unsigned char cLead = static_cast<unsigned char>(*pszUTF8++);
    if (cLead < 0x80)
        return cLead;
    int nUChar;
    int nExtra;
    if (!(cLead & 0x20)) {
        nExtra = 1;
        nUChar = cLead & 0x1F;
    } else if (!(cLead & 0x10)) {
        nExtra = 2;
        nUChar = cLead & 0x0F;
    } else if (!(cLead & 0x08)) {
        nExtra = 3;
        nUChar = cLead & 0x07;
    } else {
        return -1;
    }
    while (nExtra--) {
        // With no end pointer given, the terminator itself stops the read, as its high bit is
        // clear.
        if ((pszUTF8End && pszUTF8 >= pszUTF8End) || !(*pszUTF8 & 0x80))
            return -1;
        nUChar = (nUChar << 6) | (*pszUTF8++ & 0x3F);
    }
    return nUChar;
}

// Writes at offset nUTF8Len and adds the byte count to it, so calls can be chained on one buffer.
// The caller sets the starting value and provides the room, and no terminator is written. With a
// null buffer only the length is counted. 0x20AC becomes E2 82 AC and adds 3.
void BlMarkup::EncodeCharUTF8(int nUChar, char* pszUTF8, int& nUTF8Len)
{
    unsigned int n = static_cast<unsigned int>(nUChar);
    if (n <= 0x7F) {
        if (pszUTF8)
            pszUTF8[nUTF8Len] = static_cast<char>(n);
        nUTF8Len += 1;
    } else if (n <= 0x7FF) {
        if (pszUTF8) {
            pszUTF8[nUTF8Len] = static_cast<char>(0xC0 | (n >> 6));
            pszUTF8[nUTF8Len + 1] = static_cast<char>(0x80 | (n & 0x3F));
        }
        nUTF8Len += 2;
    } else if (n <= 0xFFFF) {
        if (pszUTF8) {
            pszUTF8[nUTF8Len] = static_cast<char>(0xE0 | (n >> 12));
            pszUTF8[nUTF8Len + 1] = static_cast<char>(0x80 | ((n >> 6) & 0x3F));
            pszUTF8[nUTF8Len + 2] = static_cast<char>(0x80 | (n & 0x3F));
        }
        nUTF8Len += 3;
    } else {
        if (pszUTF8) {
            pszUTF8[nUTF8Len] = static_cast<char>(0xF0 | ((n >> 18) & 0x07));
            pszUTF8[nUTF8Len + 1] = static_cast<char>(0x80 | ((n >> 12) & 0x3F));
            pszUTF8[nUTF8Len + 2] = static_cast<char>(0x80 | ((n >> 6) & 0x3F));
            pszUTF8[nUTF8Len + 3] = static_cast<char>(0x80 | (n & 0x3F));
        }
        nUTF8Len += 4;
    }
}

} // namespace bl
