// bl::BlMarkup document model, element index, tokenizer, parser and result document.
#include "bl_markup_internal.h"

#include <climits>
#include <cstring>
#include <random>

namespace bl {

namespace {
// A document, start tag, end tag or nesting that the index cannot hold is refused
// with this entry instead of being stored wrapped.
const char* const kLimitEntry = "index_limit";
}

// ---------------------------------------------------------------- element index

void ElemPosTree::Release()
{
    for (int s = 0; s < SegsUsed(); ++s)
        delete[] m_pSegs[s];
    delete[] m_pSegs;
}

// Grows the index to nNewSize entries, or at most to the end of one further segment. Every segment
// but the last is PA_SEGSIZE long; the last is just as long as needed and is replaced by a longer
// copy when it grows. A reference to an entry of the last segment is therefore dead after the
// call, while the entries keep their numbers.
void ElemPosTree::GrowElemPosTree(int nNewSize)
{
    int nSegLast = m_nSize ? (m_nSize - 1) >> PA_SEGBITS : 0;
    int nSegNew = (nNewSize - 1) >> PA_SEGBITS;
    // One call grows by one segment at most; the caller grows again when it runs out.
    if (nSegNew > nSegLast + 1) {
        nSegNew = nSegLast + 1;
        nNewSize = (nSegNew + 1) * PA_SEGSIZE;
    }
    // The table gets spare slots, so that it is not copied for each new segment: segment 0 brings
    // 4 slots, and segment 4, the first that no longer fits, brings 12.
    if (nSegNew >= m_nSegs) {
        int nNewSegs = (nSegNew + 2) * 2;
        ElemPos** pNewSegs = new ElemPos*[static_cast<size_t>(nNewSegs)];
        int nUsed = SegsUsed();
        for (int s = 0; s < nUsed; ++s)
            pNewSegs[s] = m_pSegs[s];
        delete[] m_pSegs;
        m_pSegs = pNewSegs;
        m_nSegs = nNewSegs;
    }
    int nFullSizeAtSegLast = m_nSize - (nSegLast << PA_SEGBITS);
    if (nSegLast < nSegNew && nFullSizeAtSegLast < PA_SEGSIZE) {
        // The last segment fills up (or, for an empty index, segment 0 comes into being).
        ElemPos* pFull = new ElemPos[PA_SEGSIZE];
        if (m_nSize) {
            // Copied as raw bytes, so ElemPos has to stay a plain type that owns no memory and
            // holds no pointer to itself.
            memcpy(static_cast<void*>(pFull), m_pSegs[nSegLast], sizeof(ElemPos) * static_cast<size_t>(nFullSizeAtSegLast));
            delete[] m_pSegs[nSegLast];
        }
        m_pSegs[nSegLast] = pFull;
    }
    int nSizeAtSegNew = nNewSize - (nSegNew << PA_SEGBITS);
    ElemPos* pSeg = new ElemPos[static_cast<size_t>(nSizeAtSegNew)];
    if (nSegNew == nSegLast && m_nSize) {
        memcpy(static_cast<void*>(pSeg), m_pSegs[nSegNew], sizeof(ElemPos) * static_cast<size_t>(nFullSizeAtSegLast));
        delete[] m_pSegs[nSegNew];
    }
    m_pSegs[nSegNew] = pSeg;
    m_nSize = nNewSize;
}

// n is the number of entries in use, so free space at the end of the other index is not taken
// over. With n 3 the copy still gets 8 entries. The table has no spare slots; the next
// GrowElemPosTree that needs a further segment makes a longer one.
void ElemPosTree::CopyElemPosTree(const ElemPosTree* pOtherTree, int n)
{
    ReleaseElemPosTree();
    if (n < 8)
        n = 8;
    m_nSize = n;
    int nSegs = SegsUsed();
    m_pSegs = new ElemPos*[static_cast<size_t>(nSegs)];
    m_nSegs = nSegs;
    for (int s = 0; s < nSegs; ++s) {
        int nSegSize = (s == nSegs - 1) ? m_nSize - (s << PA_SEGBITS) : static_cast<int>(PA_SEGSIZE);
        m_pSegs[s] = new ElemPos[static_cast<size_t>(nSegSize)];
        // Copy only what the other index holds; the rest stays unused.
        int nOtherSize = pOtherTree->m_nSize - (s << PA_SEGBITS);
        // nOtherSize counts what the other index holds from this segment on. It can exceed the
        // segment and is clipped, or be zero or below, in which case the other's table is not
        // touched.
        int nCopy = nOtherSize < nSegSize ? nOtherSize : nSegSize;
        if (nCopy > 0)
            memcpy(static_cast<void*>(m_pSegs[s]), pOtherTree->m_pSegs[s], sizeof(ElemPos) * static_cast<size_t>(nCopy));
    }
}

// ---------------------------------------------------------------- shared helpers

int x_StrNCmp(const char* p1, const char* p2, int n, bool bIgnoreCase)
{
    // Zero means equal within n characters. Folding decides just whether two letters count as
    // equal: the value returned is the difference of the bytes as they stand, so with bIgnoreCase
    // "a" against "B" gives 31. Its sign is then no alphabetic order.
    for (int i = 0; i < n; ++i) {
        char c1 = p1[i], c2 = p2[i];
        if (c1 != c2) {
            if (bIgnoreCase) {
                char l1 = (c1 >= 'A' && c1 <= 'Z') ? static_cast<char>(c1 + 32) : c1;
                char l2 = (c2 >= 'A' && c2 <= 'Z') ? static_cast<char>(c2 + 32) : c2;
                if (l1 == l2)
                    continue;
            }
            return static_cast<signed char>(c1) - static_cast<signed char>(c2);
        }
        if (!c1)
            return 0; // both texts end here
        // Past a byte of a multi-byte character case folding would be wrong.
        if (static_cast<unsigned char>(c1) >= 0x80)
            bIgnoreCase = false;
    }
    return 0;
}

unsigned int x_Hash(const char* p, int nSize)
{
    // A plain sum of the bytes: "ab" and "ba" both give 195, which for nSize 7 is 6. nSize must
    // not be 0.
    unsigned int n = 0;
    while (*p)
        n += static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(*p++)));
    return n % static_cast<unsigned int>(nSize);
}

std::string x_IntToStr(int n)
{
    return std::to_string(n);
}

namespace {
std::string AttribText(const char* pszName, const std::string& strValue)
{
    return std::string(" ") + pszName + "=\"" + BlMarkup::EscapeText(strValue, BlMarkup::MNF_ESCAPEQUOTES) + "\"";
}

// Sets one attribute on the entry that starts at nEntry, replacing its value in place or
// inserting it before the closing "/>".
void SetResultAttrib(std::string& strResult, size_t nEntry, const char* pszName, const std::string& strValue)
{
    size_t nClose = strResult.find("/>", nEntry);
    if (nClose == std::string::npos)
        return;
    // The leading blank and the trailing =" make this a whole name, so that "offset" does not hit
    // "offset2".
    std::string strKey = std::string(" ") + pszName + "=\"";
    size_t nAt = strResult.find(strKey, nEntry);
    if (nAt != std::string::npos && nAt < nClose) {
        size_t nValue = nAt + strKey.size();
        size_t nQuote = strResult.find('"', nValue);
        if (nQuote == std::string::npos || nQuote > nClose)
            return;
        strResult.replace(nValue, nQuote - nValue, BlMarkup::EscapeText(strValue, BlMarkup::MNF_ESCAPEQUOTES));
    } else {
        strResult.insert(nClose, AttribText(pszName, strValue));
    }
}
}

// Adds one entry to the result text: for the id lone_end_tag, the value b, code 0 and n 7 it is an
// empty element with tagname="b" and offset="7". With MRC_MODIFY the first entry of that name is
// changed instead, and nothing is added when there is none. The size is tested before the entry is
// written, so the text can pass 1,000 characters by the length of one entry.
void x_AddResult(std::string& strResult, MCD_CSTR pszID, MCD_CSTR pszVal, int nResultCode, int n, int n2)
{
    // The result document stops growing at about 1,000 characters.
    if (strResult.size() >= 1000 || !pszID.pcsz)
        return;
    const char* apszNames[3] = {nullptr, nullptr, nullptr};
    std::string astrValues[3];
    int nAttribs = 0;
    // At most one text, one number and offset2 are collected, which is what the arrays of three
    // hold. Of several code bits the first one tested wins.
    if (pszVal.pcsz) {
        if (nResultCode & BlMarkup::MRC_TYPE)
            apszNames[nAttribs] = "type";
        else if (nResultCode & BlMarkup::MRC_ENCODING)
            apszNames[nAttribs] = "encoding";
        else if (nResultCode & BlMarkup::MRC_MSG)
            apszNames[nAttribs] = "msg";
        else
            apszNames[nAttribs] = "tagname";
        astrValues[nAttribs++] = pszVal.pcsz;
    }
    const char* pszNumName = nullptr;
    if (nResultCode & BlMarkup::MRC_NUMBER)
        pszNumName = "n";
    else if (nResultCode & BlMarkup::MRC_COUNT)
        pszNumName = "count";
    else if (nResultCode & BlMarkup::MRC_LENGTH)
        pszNumName = "length";
    else if (n != -1)
        pszNumName = "offset";
    if (pszNumName) {
        apszNames[nAttribs] = pszNumName;
        astrValues[nAttribs++] = x_IntToStr(n);
    }
    if (n2 != -1) {
        apszNames[nAttribs] = "offset2";
        astrValues[nAttribs++] = x_IntToStr(n2);
    }

    if (nResultCode & BlMarkup::MRC_MODIFY) {
        // Entries are flat empty elements whose values are escaped, so every "<" opens one.
        std::string strID(pszID.pcsz);
        size_t nEntry = 0;
        while ((nEntry = strResult.find('<', nEntry)) != std::string::npos) {
            size_t nAfterName = nEntry + 1 + strID.size();
            if (strResult.compare(nEntry + 1, strID.size(), strID) == 0 && nAfterName < strResult.size()
                && (strResult[nAfterName] == ' ' || strResult[nAfterName] == '/')) {
                for (int a = 0; a < nAttribs; ++a)
                    SetResultAttrib(strResult, nEntry, apszNames[a], astrValues[a]);
                return;
            }
            ++nEntry;
        }
        return;
    }
    strResult += '<';
    strResult += pszID.pcsz;
    for (int a = 0; a < nAttribs; ++a)
        strResult += AttribText(apszNames[a], astrValues[a]);
    strResult += "/>";
}

// ---------------------------------------------------------------- tokenizer

bool TokenPos::FindAny()
{
    while (x_IsWhitespace(m_pDocText[m_nNext]))
        ++m_nNext;
    m_nL = m_nNext;
    m_nR = m_nNext - 1;
    return m_pDocText[m_nNext] != '\0';
}

namespace {
bool IsNameDelimiter(char c)
{
    return x_IsWhitespace(c) || strchr("!\"'/;<=>?\\", c) != nullptr;
}
}

bool TokenPos::FindName()
{
    if (!FindAny())
        return false;
    char c = m_pDocText[m_nNext];
    if (IsNameDelimiter(c)) {
        ++m_nNext;
    } else {
        while ((c = m_pDocText[m_nNext]) != '\0' && !IsNameDelimiter(c))
            ++m_nNext;
    }
    m_nR = m_nNext - 1;
    return true;
}

// True when the token is the front part of szName and szName ends there or goes on with one of the
// listed characters: the token item matches item and item[2], but not items. The token is the
// shorter side, so for an end tag szName is the name of the open element.
bool TokenPos::Match(const char* szName) const
{
    if (!szName)
        return false;
    int nLen = Length();
    if (nLen < 0 || x_StrNCmp(GetTokenPtr(), szName, nLen, (m_nTokenFlags & BlMarkup::MDF_IGNORECASE) != 0) != 0)
        return false;
    char c = szName[nLen];
    return c == '\0' || strchr(" /=[]", c) != nullptr;
}

// Steps over whitespace when a tag or the end of the text follows it; before other text the
// position stays at n. From 0, two blanks and a "<" give 2, two blanks and a word give 0.
int TokenPos::WhitespaceToTag(int n)
{
    m_nNext = n;
    if (FindAny() && m_pDocText[m_nNext] != '<') {
        m_nNext = n;
        m_nR = n - 1;
    }
    return m_nNext;
}

namespace {
// Where ParseNode stands within a node. The first six tell what was read before the kind is known:
// "<", "<!", "<!-", "<![", whitespace alone, "<!D"; PD_DOCTYPE then stays set to the end of the
// node. The last four follow quotes and the value after an "=" inside a tag.
enum ParseBits {
    PD_OPENTAG = 1,
    PD_BANG = 2,
    PD_DASH = 4,
    PD_BRACKET = 8,
    PD_TEXTORWS = 16,
    PD_DOCTYPE = 32,
    PD_INQUOTE_S = 64,
    PD_INQUOTE_D = 128,
    PD_EQUALS = 256,
    PD_NOQUOTEVAL = 512
};

void AddSyntaxResult(NodePos& node, const char* pszID)
{
    x_AddResult(node.strMeta, pszID, MCD_CSTR(), 0, node.nStart);
}

// What ParseNode knows of the node it reads so far.
struct NodeScan {
    int nParseFlags = 0;
    const char* pEndMarker = nullptr; // what ends the node, once its kind is known
    int nEndMarkerLen = 0;
    int nNodeType = -1;
    int nNameStart = -1;
    char cPrev = 0, cPrevPrev = 0; // the last two characters inside a start tag
};

void ExpectEnd(NodeScan& scan, const char* pEndMarker)
{
    scan.pEndMarker = pEndMarker;
    scan.nEndMarkerLen = static_cast<int>(strlen(pEndMarker));
}

// A node of no known kind, read on to the next ">".
void SyntaxError(NodeScan& scan, NodePos& node, const char* pszID)
{
    AddSyntaxResult(node, pszID);
    scan.nNodeType = -1;
    ExpectEnd(scan, ">");
}

// A node of nNodeType ended by pEndMarker where its characters so far match, else a
// syntax error pszID.
void KindOrError(NodeScan& scan, NodePos& node, bool bMatches, int nNodeType,
                 const char* pEndMarker, const char* pszID)
{
    if (!bMatches) {
        SyntaxError(scan, node, pszID);
        return;
    }
    scan.nNodeType = nNodeType;
    ExpectEnd(scan, pEndMarker);
}

// The kind of node the text ended in, as the result names it.
const char* UnterminatedKind(const NodeScan& scan)
{
    // DOCTYPE comes first: inside one, nNodeType is that of the last nested declaration, for
    // instance 32 for an unfinished comment.
    if ((scan.nParseFlags & PD_DOCTYPE) || scan.nNodeType == 64)
        return "document_type";
    if (scan.nNodeType == 1)
        return "start_tag";
    if (scan.nNodeType == 0)
        return "end_tag";
    if (scan.nNodeType == 8)
        return "cdata_section";
    if (scan.nNodeType == 16)
        return "processing_instruction";
    if (scan.nNodeType == 32)
        return "comment";
    return "tag";
}

// A ">" outside quotes, at nNext - 1: true when it ends the node.
bool EndsAtGreater(NodeScan& scan, NodePos& node, const char* pText, int nNext)
{
    // A one-character marker is met by the ">" itself. For the longer ones the characters before
    // it must match as well: for "-->" the two in front of the ">" are compared with "--".
    if (scan.nEndMarkerLen == 1) {
        scan.pEndMarker = nullptr;
        // A closing slash makes the element empty unless it belongs to an unquoted value: <a/> and
        // <a b="x"/> are empty, while in <a b=x/> the value is x/ and the element stays open.
        if (scan.nNodeType == 1 && scan.cPrev == '/'
            && (scan.cPrevPrev == 0 || !(scan.nParseFlags & PD_NOQUOTEVAL) || x_IsWhitespace(scan.cPrevPrev)
                || scan.cPrevPrev == '"' || scan.cPrevPrev == '\''))
            node.nNodeFlags |= BlMarkup::MNF_EMPTY;
    } else {
        int nOffset = nNext - 1;
        if (nOffset > scan.nEndMarkerLen
            && strncmp(&pText[nOffset - (scan.nEndMarkerLen - 1)], scan.pEndMarker, static_cast<size_t>(scan.nEndMarkerLen - 1)) == 0)
            scan.pEndMarker = nullptr;
    }
    scan.nParseFlags &= ~PD_NOQUOTEVAL;
    // Within a DOCTYPE a ">" ends just the nested declaration: the marker is dropped and ParseNode
    // reads on for the ">" of the DOCTYPE itself.
    return !scan.pEndMarker && !(scan.nParseFlags & PD_DOCTYPE);
}

// Quotes and attribute values inside a tag, so that a ">" in a value does not end it.
void TrackQuotes(NodeScan& scan, char c)
{
    // Quotes are followed in start tags, broken tags and DOCTYPE declarations. For other kinds
    // nothing is tracked, so an apostrophe in a comment or in text cannot hide the end of the
    // node.
    if (scan.nNodeType == 1 || scan.nNodeType == -1) {
        if (scan.nParseFlags & PD_INQUOTE_D) {
            if (c == '"')
                scan.nParseFlags &= ~PD_INQUOTE_D;
        } else if (scan.nParseFlags & PD_INQUOTE_S) {
            if (c == '\'')
                scan.nParseFlags &= ~PD_INQUOTE_S;
        } else if (scan.nParseFlags & PD_NOQUOTEVAL) {
            if (x_IsWhitespace(c))
                scan.nParseFlags &= ~PD_NOQUOTEVAL;
        } else if ((c == '"' || c == '\'') && (scan.nParseFlags & PD_EQUALS)) {
            // In a start tag a quote opens a value only after "=". A stray one elsewhere changes
            // nothing; otherwise it would swallow the ">" and the nodes behind it.
            scan.nParseFlags = (scan.nParseFlags & ~PD_EQUALS) | (c == '"' ? PD_INQUOTE_D : PD_INQUOTE_S);
        } else if (c == '=' && scan.cPrev != '=' && !(scan.nParseFlags & PD_EQUALS)) {
            scan.nParseFlags |= PD_EQUALS;
        } else if (!x_IsWhitespace(c) && (scan.nParseFlags & PD_EQUALS)) {
            scan.nParseFlags = (scan.nParseFlags & ~PD_EQUALS) | PD_NOQUOTEVAL;
        }
        scan.cPrevPrev = scan.cPrev;
        scan.cPrev = c;
    } else if (scan.nNodeType == 64) {
        if (c == '"' && !(scan.nParseFlags & PD_INQUOTE_S))
            scan.nParseFlags ^= PD_INQUOTE_D;
        else if (c == '\'' && !(scan.nParseFlags & PD_INQUOTE_D))
            scan.nParseFlags ^= PD_INQUOTE_S;
    }
}

// Where the node's first characters leave it.
enum class KindRead { kGoOn, kEndsBefore, kEndsAfter };

// The character at nNext, before the node's end marker is known: what the node is.
KindRead ReadKind(NodeScan& scan, NodePos& node, char c, int nNext)
{
    if (scan.nParseFlags & PD_OPENTAG) {
        scan.nParseFlags &= ~PD_OPENTAG;
        unsigned char u = static_cast<unsigned char>(c);
        // Every byte above 0x60 is taken, so a name can begin with a UTF-8 multi-byte character;
        // through plain char such a byte could be negative.
        if (u > 0x60 || (c >= 'A' && c <= 'Z') || c == '_' || c == ':') {
            scan.nNodeType = 1;
            ExpectEnd(scan, ">");
            scan.nNameStart = nNext;
        } else if (c == '/') {
            scan.nNodeType = 0;
            ExpectEnd(scan, ">");
            scan.nNameStart = nNext + 1;
        } else if (c == '!') {
            scan.nParseFlags |= PD_BANG;
        } else if (c == '?') {
            scan.nNodeType = 16;
            ExpectEnd(scan, "?>");
            scan.nNameStart = nNext + 1;
        } else {
            SyntaxError(scan, node, "first_tag_syntax");
        }
    } else if (scan.nParseFlags & PD_BANG) {
        scan.nParseFlags &= ~PD_BANG;
        if (c == '-') {
            scan.nParseFlags |= PD_DASH;
        } else if (scan.nParseFlags & PD_DOCTYPE) {
            // Inside a DOCTYPE these letters begin ATTLIST, ELEMENT or ENTITY, and NOTATION. As
            // with the D of DOCTYPE and the C of CDATA, the first letter alone decides.
            KindOrError(scan, node, c == 'A' || c == 'E' || c == 'N', 64, ">", "doctype_tag_syntax");
        } else if (c == '[') {
            scan.nParseFlags |= PD_BRACKET;
        } else if (c == 'D') {
            scan.nParseFlags |= PD_DOCTYPE;
        } else {
            SyntaxError(scan, node, "exclamation_tag_syntax");
        }
    } else if (scan.nParseFlags & PD_DASH) {
        scan.nParseFlags &= ~PD_DASH;
        KindOrError(scan, node, c == '-', 32, "-->", "comment_tag_syntax");
    } else if (scan.nParseFlags & PD_BRACKET) {
        scan.nParseFlags &= ~PD_BRACKET;
        KindOrError(scan, node, c == 'C', 8, "]]>", "cdata_section_syntax");
    } else if (scan.nParseFlags & PD_DOCTYPE) {
        // Between nested declarations: a "<" starts one and goes through the branches above again,
        // while a ">" here is the end of the DOCTYPE itself.
        if (c == '<') {
            scan.nParseFlags |= PD_OPENTAG;
        } else if (c == '>') {
            scan.nNodeType = 64;
            return KindRead::kEndsAfter;
        }
    } else if (scan.nParseFlags & PD_TEXTORWS) {
        if (c == '<')
            return KindRead::kEndsBefore;
        if (!x_IsWhitespace(c)) {
            // Blanks ahead of text belong to the text node: two blanks and an x before a "<" make
            // one node of type 2 and length 3, while two blanks alone are a node of type 4.
            scan.nNodeType = 2;
            ExpectEnd(scan, "<");
        }
    } else {
        if (c == '<') {
            scan.nParseFlags |= PD_OPENTAG;
        } else if (x_IsWhitespace(c)) {
            scan.nNodeType = 4;
            scan.nParseFlags |= PD_TEXTORWS;
        } else {
            scan.nNodeType = 2;
            ExpectEnd(scan, "<");
        }
    }
    return KindRead::kGoOn;
}
}

// Reads one node from m_nNext and leaves m_nNext behind it. Returns its type: 1 start tag, 0 end
// tag, 2 text, 4 whitespace, 8 CDATA, 16 processing instruction, 32 comment, 64 DOCTYPE, -1 for a
// syntax error, -2 at the end of the text. For start and end tags the token spans the name. Error
// entries are added to node.strMeta, which is not cleared here.
int TokenPos::ParseNode(NodePos& node)
{
    NodeScan scan;
    node.nStart = m_nNext;
    node.nNodeFlags = 0;
    const char* pText = m_pDocText;

    for (;;) {
        char c = pText[m_nNext];
        if (c == '\0') {
            // nNodeType is 0 here, the same as for an end tag: the return value of -2 is what
            // tells the end of the text.
            if (m_nNext == node.nStart) {
                node.nLength = 0;
                node.nNodeType = 0;
                return -2;
            }
            // Text and whitespace may run up to the end of the document; anything else still open
            // there is an error, and its type is given up.
            if (scan.nNodeType != 2 && scan.nNodeType != 4) {
                x_AddResult(node.strMeta, "unterminated_tag_syntax", UnterminatedKind(scan), BlMarkup::MRC_TYPE, node.nStart);
                scan.nNodeType = -1;
            }
            break;
        }

        if (scan.nNameStart >= 0) {
            if (!x_IsWhitespace(c) && c != '/' && c != '>') {
                ++m_nNext;
                continue;
            }
            m_nL = scan.nNameStart;
            m_nR = m_nNext - 1;
            scan.nNameStart = -1;
            scan.cPrev = scan.cPrevPrev = 0;
        }

        if (scan.pEndMarker) {
            if (c == '>' && !(scan.nParseFlags & (PD_INQUOTE_S | PD_INQUOTE_D))) {
                ++m_nNext;
                if (EndsAtGreater(scan, node, pText, m_nNext))
                    break;
                continue;
            }
            // A broken tag stops before the next "<" as well as after a ">", so the tag that
            // follows it is still read as a node of its own.
            if (c == '<' && (scan.nNodeType == 2 || scan.nNodeType == -1))
                break; // ends before the "<"
            TrackQuotes(scan, c);
            ++m_nNext;
            continue;
        }

        // No end marker yet: decide what the node is.
        const KindRead read = ReadKind(scan, node, c, m_nNext);
        if (read == KindRead::kEndsBefore)
            break;
        ++m_nNext;
        if (read == KindRead::kEndsAfter)
            break;
    }
    node.nLength = m_nNext - node.nStart;
    node.nNodeType = scan.nNodeType;
    return scan.nNodeType;
}

bool TokenPos::SkipTagName()
{
    // The tag name runs as far as the parser reads it (to whitespace, "/" or ">"), so
    // that a name holding "=", "?" or a quote is passed whole: an attribute set on such
    // an element is then written after its name, not into it.
    int nNameFrom = m_nNext;
    if (!FindAny()) {
        m_nNext = nNameFrom;
        return false;
    }
    for (char c; (c = m_pDocText[m_nNext]) != '\0' && !x_IsWhitespace(c) && c != '/' && c != '>';)
        ++m_nNext;
    return true;
}

bool TokenPos::ReadAttribToken(bool bAfterEqual)
{
    char c = m_pDocText[m_nNext];
    if (c == '"' || c == '\'') {
        m_nL = ++m_nNext;
        while (m_pDocText[m_nNext] && m_pDocText[m_nNext] != c)
            ++m_nNext;
        m_nR = m_nNext - 1;
        if (m_pDocText[m_nNext])
            ++m_nNext;
        m_nTokenFlags |= BlMarkup::MNF_QUOTED;
        return true;
    }
    // After "=" an unquoted value runs to whitespace or ">", so one such as img/a.png?x=1 stays
    // whole. Read as a name it would break at the first "/".
    if (bAfterEqual) {
        while ((c = m_pDocText[m_nNext]) != '\0' && !x_IsWhitespace(c) && c != '>')
            ++m_nNext;
    } else {
        while ((c = m_pDocText[m_nNext]) != '\0' && !x_IsWhitespace(c) && !strchr("/=>?", c))
            ++m_nNext;
        if (m_nNext == m_nL)
            ++m_nNext; // a lone delimiter is a token of its own
    }
    m_nR = m_nNext - 1;
    m_nTokenFlags &= ~BlMarkup::MNF_QUOTED;
    return false;
}

TokenPos::AttribToken TokenPos::NextAttribToken(bool& bAfterEqual)
{
    // bAfterEqual belongs to the caller and is carried from token to token. What follows "=" is a
    // value even when it is empty, as in b=>, and a quoted text is one even without "=".
    if (ReadAttribToken(bAfterEqual) || bAfterEqual) {
        bAfterEqual = false;
        return AttribToken::kValue;
    }
    char cToken = m_pDocText[m_nL];
    if (Length() == 1 && cToken == '=') {
        bAfterEqual = true;
        return AttribToken::kEquals;
    }
    if (Length() == 1 && (cToken == '>' || cToken == '/' || cToken == '?'))
        return AttribToken::kTagEnd;
    return AttribToken::kName;
}

// Looks for the attribute named pAttrib or, when that is null, for number n counted from 0, whose
// name goes to pstrAttrib. On success the token is the value, or the name itself when a search by
// number gave no pstrAttrib. m_nPreSpaceStart and m_nPreSpaceLength then tell the blanks ahead of
// the name.
bool TokenPos::FindAttrib(const char* pAttrib, int n, std::string* pstrAttrib)
{
    if (!SkipTagName())
        return false;
    int nAttrib = 0;
    bool bFound = false;
    bool bAfterEqual = false;
    int nFoundL = 0, nFoundR = -1;
    for (;;) {
        int nPreSpaceStart = m_nNext;
        if (!FindAny()) {
            m_nNext = nPreSpaceStart;
            break;
        }
        int nPreSpaceLength = m_nNext - nPreSpaceStart;
        AttribToken kind = NextAttribToken(bAfterEqual);
        if (kind == AttribToken::kEquals)
            continue;
        if (kind == AttribToken::kTagEnd) {
            // Back to where the last attribute or the tag name ended, ahead of any blanks: in <a
            // b="1" /> that is offset 8, where a further attribute fits.
            m_nNext = nPreSpaceStart;
            break;
        }
        if (kind == AttribToken::kValue) {
            if (bFound)
                return true;
            continue;
        }
        if (bFound)
            break; // the attribute found has no value
        if ((pAttrib && Match(pAttrib)) || (!pAttrib && nAttrib == n)) {
            bFound = true;
            nFoundL = m_nL;
            nFoundR = m_nR;
            m_nPreSpaceStart = nPreSpaceStart;
            m_nPreSpaceLength = nPreSpaceLength;
            if (!pAttrib) {
                if (!pstrAttrib)
                    return true;
                *pstrAttrib = GetTokenText();
            }
        }
        ++nAttrib;
    }
    if (bFound) {
        // A bare name reads as its own value.
        m_nL = nFoundL;
        m_nR = nFoundR;
        m_nNext = nFoundR + 1;
        m_nTokenFlags &= ~BlMarkup::MNF_QUOTED;
    }
    return bFound;
}

void TokenPos::AllAttribs(std::vector<AttribSpan>& aSpans)
{
    // FindAttrib's reading, every name taken in one pass: what FindAttrib(nullptr, n)
    // finds is entry n.
    aSpans.clear();
    if (!SkipTagName())
        return;
    bool bAfterEqual = false;
    bool bPending = false; // the last name read still waits for its value
    while (FindAny()) {
        AttribToken kind = NextAttribToken(bAfterEqual);
        if (kind == AttribToken::kTagEnd)
            break;
        if (kind == AttribToken::kName) {
            aSpans.push_back({m_nL, Length(), m_nL, Length()}); // bare until a value comes
            bPending = true;
        } else if (kind == AttribToken::kValue && bPending) {
            aSpans.back().nValueStart = m_nL;
            aSpans.back().nValueLength = Length();
            bPending = false;
        }
    }
}

namespace {
// Prefixes are hashed modulo a Mersenne prime with a base drawn once per process, so
// that no document can be made of names whose hashes collide.
const uint64_t kHashPrime = (1ULL << 61) - 1;

uint64_t HashBase()
{
    static const uint64_t nBase = [] {
        uint64_t n = 0x9E3779B97F4A7C15ULL;
        try {
            std::random_device device;
            n = (static_cast<uint64_t>(device()) << 32) ^ device();
        } catch (...) {
            // No source of randomness: the fixed base still hashes, only guessably.
        }
        // Keeps the base above the byte values and below the prime: at least 256, at most
        // kHashPrime - 257.
        return 256 + n % (kHashPrime - 512);
    }();
    return nBase;
}

unsigned char FoldedByte(char c, bool bFold)
{
    return static_cast<unsigned char>(bFold && c >= 'A' && c <= 'Z' ? c + 32 : c);
}

uint64_t HashStep(uint64_t nHash, unsigned char c)
{
    // The product of two 61-bit numbers needs up to 122 bits. The 1 added to each byte makes a
    // zero byte count as well.
    unsigned __int128 n = static_cast<unsigned __int128>(nHash) * HashBase() + c + 1;
    // 2^61 leaves the remainder 1 modulo the prime, so the high part is simply added to the low
    // part: kHashPrime + 5 is 2^61 + 4, split into 4 and 1, with the sum 5. One subtraction at the
    // end suffices.
    uint64_t nLow = static_cast<uint64_t>(n & kHashPrime);
    uint64_t nHigh = static_cast<uint64_t>(n >> 61);
    uint64_t nSum = nLow + nHigh;
    return nSum >= kHashPrime ? nSum - kHashPrime : nSum;
}
}

void ElemStack::ForEachMatchKey(const char* pName, int nLength, int nAdd)
{
    // An end tag name T matches an open name S (TokenPos::Match) when S begins with T and
    // ends there or goes on with "=", "[" or "]": those prefixes of S are its keys. Case
    // folds as x_StrNCmp folds it: ASCII letters, up to the first byte of a multi-byte
    // character.
    uint64_t nHash = 0;
    bool bFold = bIgnoreCase;
    for (int i = 0;; ++i) {
        char c = i < nLength ? pName[i] : '\0';
        // The end is tested before the next byte goes into the hash, so the delimiter is not part
        // of the key: the name a[1]=x is entered under a, a[1, a[1] and as a whole.
        if (i == nLength || c == '=' || c == '[' || c == ']') {
            // Open elements can share a key, so keys are counted and one goes when its last
            // element closes. PopOutOfLevel has to pass the same name as the push did, or the
            // counts no longer cancel out.
            int& nCount = mapKeys[nHash];
            nCount += nAdd;
            if (nCount == 0)
                mapKeys.erase(nHash);
        }
        if (i == nLength)
            return;
        if (static_cast<unsigned char>(c) >= 0x80)
            bFold = false;
        nHash = HashStep(nHash, FoldedByte(c, bFold));
    }
}

// Takes one pass over the end tag name, whatever the depth of nesting. False is certain; true can
// also come from two prefixes with the same hash, so the caller still compares names. The folding
// has to follow ForEachMatchKey step by step.
bool ElemStack::MayMatch(const char* pName, int nLength) const
{
    if (nLength < 0)
        return false;
    uint64_t nHash = 0;
    bool bFold = bIgnoreCase;
    for (int i = 0; i < nLength; ++i) {
        char c = pName[i];
        if (static_cast<unsigned char>(c) >= 0x80)
            bFold = false;
        nHash = HashStep(nHash, FoldedByte(c, bFold));
    }
    return mapKeys.count(nHash) != 0;
}

void ElemStack::PushIntoLevel(const char* pName, int nLength)
{
    ++iTop;
    if (static_cast<size_t>(iTop) >= aNames.size())
        aNames.resize(aNames.size() * 2);
    aNames[static_cast<size_t>(iTop)].assign(pName, static_cast<size_t>(nLength > 0 ? nLength : 0));
    const std::string& strName = aNames[static_cast<size_t>(iTop)];
    ForEachMatchKey(strName.data(), static_cast<int>(strName.size()), 1);
}

void ElemStack::PopOutOfLevel()
{
    if (iTop <= 0)
        return;
    const std::string& strName = aNames[static_cast<size_t>(iTop)];
    ForEachMatchKey(strName.data(), static_cast<int>(strName.size()), -1);
    --iTop;
}

// ---------------------------------------------------------------- object

BlMarkup::BlMarkup()
{
    x_InitMarkup();
    SetDoc(nullptr);
}

BlMarkup::BlMarkup(MCD_CSTR szDoc)
{
    x_InitMarkup();
    SetDoc(szDoc.pcsz);
}

BlMarkup::BlMarkup(int nFlags)
{
    x_InitMarkup();
    SetDocFlags(nFlags);
    SetDoc(nullptr);
}

BlMarkup::BlMarkup(const BlMarkup& markup)
{
    // The assignment copies into an index that has to exist, so the object is set up as an empty
    // document first. It stays one when markup is in file mode.
    x_InitMarkup();
    SetDoc(nullptr);
    *this = markup;
}

void BlMarkup::x_InitMarkup()
{
    m_iPosParent = m_iPos = m_iPosChild = 0;
    // Entry 0 is the virtual parent of the document, so the first free entry is 1, and index 0 can
    // stand for "none" in the links.
    m_iPosFree = 1;
    m_iPosDeleted = 0;
    m_nNodeType = m_nNodeOffset = m_nNodeLength = 0;
    m_nDocFlags = 0;
    m_pFilePos = nullptr;
    m_pSavedPosMaps = new SavedPosMapArray;
    m_pElemPosTree = new ElemPosTree;
    m_iPosQueueParent = 0;
    m_nDocChanges = m_nDocChangesQueued = 0;
}

BlMarkup::~BlMarkup()
{
    delete m_pSavedPosMaps;
    delete m_pElemPosTree;
}

void BlMarkup::operator=(const BlMarkup& markup)
{
    // An object in file mode is neither copied nor overwritten: the call then leaves everything as
    // it was.
    if (this == &markup || x_InFileMode() || markup.x_InFileMode())
        return;
    m_iPosParent = markup.m_iPosParent;
    m_iPos = markup.m_iPos;
    m_iPosChild = markup.m_iPosChild;
    m_iPosFree = markup.m_iPosFree;
    m_iPosDeleted = markup.m_iPosDeleted;
    m_nNodeType = markup.m_nNodeType;
    m_nNodeOffset = markup.m_nNodeOffset;
    m_nNodeLength = markup.m_nNodeLength;
    m_strDoc = markup.m_strDoc;
    m_strResult = markup.m_strResult;
    m_aQueued.clear();
    ++m_nDocChanges;
    m_nDocFlags = markup.m_nDocFlags;
    m_pElemPosTree->CopyElemPosTree(markup.m_pElemPosTree, markup.m_iPosFree);
    m_pSavedPosMaps->CopySavedPosMaps(markup.m_pSavedPosMaps);
}

ElemPos& BlMarkup::ELEM(int i)
{
    // The reference holds only until the index grows, since GrowElemPosTree replaces the last
    // segment. Take it after x_GetFreePos, as x_ParseElem does.
    return m_pElemPosTree->GetRefElemPosAt(i);
}

const ElemPos& BlMarkup::ELEM(int i) const
{
    return m_pElemPosTree->GetRefElemPosAt(i);
}

void BlMarkup::x_SetPos(int iPosParent, int iPos, int iPosChild)
{
    m_iPosParent = iPosParent;
    m_iPos = iPos;
    m_iPosChild = iPosChild;
    m_nNodeOffset = 0;
    m_nNodeLength = 0;
    m_nNodeType = iPos ? MNT_ELEMENT : 0;
}

int BlMarkup::x_GetParent(int i) const
{
    return ELEM(i).iElemParent;
}

// With 0 the index grows by half of what is in use: 8 entries become 12. From 1 the half rounds to
// 0, hence the step to at least one more. The size reached can stay below nNewSize, as one call
// adds at most one segment; x_GetFreePos needs just one entry.
bool BlMarkup::x_AllocElemPos(int nNewSize)
{
    if (!nNewSize) {
        long long nGrown = static_cast<long long>(m_iPosFree) + m_iPosFree / 2;
        nNewSize = nGrown > INT_MAX ? INT_MAX : static_cast<int>(nGrown);
        if (nNewSize <= m_iPosFree)
            nNewSize = m_iPosFree + 1;
    }
    if (m_pElemPosTree->GetSize() < nNewSize)
        m_pElemPosTree->GrowElemPosTree(nNewSize);
    return true;
}

int BlMarkup::x_GetFreePos()
{
    if (m_iPosFree == m_pElemPosTree->GetSize())
        x_AllocElemPos();
    return m_iPosFree++;
}

// ---------------------------------------------------------------- parsing

bool BlMarkup::SetDoc(const char* pDoc)
{
    if (x_InFileMode())
        return false;
    if (pDoc) {
        m_strDoc = pDoc;
    } else {
        // Swapped with an empty string, since clear() may keep the memory of a large document.
        std::string().swap(m_strDoc);
        m_pElemPosTree->ReleaseElemPosTree();
    }
    m_strResult.clear();
    // False from here says that the document is not well formed, an empty one included, and not
    // that it was refused: the text is kept, with whatever could be indexed.
    return x_ParseDoc();
}

bool BlMarkup::SetDoc(const std::string& strDoc)
{
    if (x_InFileMode())
        return false;
    m_strDoc = strDoc;
    m_strResult.clear();
    return x_ParseDoc();
}

bool BlMarkup::IsWellFormed() const
{
    if (m_nDocFlags & MDF_WRITEFILE)
        return true;
    if (m_nDocFlags & MDF_READFILE)
        return !(ELEM(0).nFlags & MNF_ILLFORMED);
    if (!m_pElemPosTree->GetSize())
        return false;
    const ElemPos& root = ELEM(0);
    if ((root.nFlags & MNF_ILLFORMED) || !root.iElemChild)
        return false;
    return ELEM(root.iElemChild).iElemNext == 0;
}

bool BlMarkup::x_ParseDoc()
{
    ResetPos();
    m_pSavedPosMaps->ReleaseMaps();
    m_aQueued.clear();
    ++m_nDocChanges;
    size_t nDocLength = m_strDoc.size();
    m_iPosFree = 1;
    // A first guess of one element per 64 bytes, 108 for 6400 bytes, bounded by two segments;
    // x_GetFreePos adds more during the parse.
    long long nWanted = static_cast<long long>(nDocLength / 64) + 8;
    x_AllocElemPos(nWanted > ElemPosTree::PA_SEGSIZE * 2 ? ElemPosTree::PA_SEGSIZE * 2 : static_cast<int>(nWanted));
    m_iPosDeleted = 0;
    ELEM(0).ClearVirtualParent();

    if (nDocLength) {
        if (nDocLength > static_cast<size_t>(INT_MAX)) {
            // Offsets are 32-bit: such a document is kept as text but not indexed.
            x_AddResult(m_strResult, kLimitEntry, "document", MRC_TYPE);
            ELEM(0).nFlags |= MNF_ILLFORMED;
        } else {
            TokenPos token(m_strDoc.c_str(), m_nDocFlags);
            bool bOverLimit = false;
            int iPosRoot = x_ParseElem(0, token, bOverLimit);
            if (bOverLimit) {
                // The elements indexed so far are dropped: x_ParseElem stopped midway, with the
                // lengths of open elements not yet set. The text stays, and entry 0 alone is left,
                // marked ill formed.
                m_iPosFree = 1;
                ELEM(0).ClearVirtualParent();
                ELEM(0).nFlags = MNF_ILLFORMED;
                ELEM(0).nLength = static_cast<int>(nDocLength);
            } else {
                ELEM(0).nLength = static_cast<int>(nDocLength);
                if (!iPosRoot) {
                    x_AddResult(m_strResult, "no_root_element");
                } else {
                    ELEM(0).iElemChild = iPosRoot;
                    if (ELEM(iPosRoot).iElemNext)
                        x_AddResult(m_strResult, "root_has_sibling");
                }
            }
        }
    }
    ResetPos();
    return IsWellFormed();
}

// Closes an element that has no end tag: it keeps its start tag alone, and its children move up
// behind it. In <a><b><c/><d/></a> the children of a become b, c and d. x_ParseElem goes from the
// innermost element outwards, so children moved out of one level move on with the next.
void BlMarkup::x_CloseUnended(int iPosParent, int iPos, const std::string& strName, int nOffset2)
{
    ELEM(iPosParent).nFlags |= MNF_ILLFORMED;
    ElemPos& elem = ELEM(iPos);
    elem.SetEndTagLen(0);
    elem.nFlags |= MNF_NONENDED;
    elem.nLength = elem.StartTagLen();
    int iPosChild = elem.iElemChild;
    int iPosUp = elem.iElemParent;
    elem.iElemChild = 0;
    // The broken data lay in the content, which now belongs to the parent, so the mark moves
    // along.
    if (elem.nFlags & MNF_ILLDATA) {
        elem.nFlags &= ~MNF_ILLDATA;
        ELEM(iPosUp).nFlags |= MNF_ILLDATA;
    }
    if (iPosChild) {
        // Its children follow it as siblings, in the same order; their parent is set
        // once the last unended element of the run is closed (x_ParseElem), not at
        // every level they pass.
        int iPosLast = ELEM(iPosChild).iElemPrev;
        ELEM(iPosChild).nFlags &= ~MNF_FIRST;
        ELEM(iPosChild).iElemPrev = iPos;
        ELEM(iPos).iElemNext = iPosChild;
        // The first sibling's iElemPrev leads to the last one. As an open element is its parent's
        // last child, the last of the children moved is now the last child of the parent.
        ELEM(ELEM(iPosUp).iElemChild).iElemPrev = iPosLast;
    }
    x_AddResult(m_strResult, "unended_start_tag", strName, 0, ELEM(iPos).nStart, nOffset2);
}

// Builds the index in one pass without recursion, so deep nesting costs no call stack. iPos is the
// innermost open element and stack.iTop its level; they move up and down together. Returns the
// first element, or 0 when there is none or when bOverLimit is set.
int BlMarkup::x_ParseElem(int iPosParent, TokenPos& token, bool& bOverLimit)
{
    int nRootDepth = ELEM(iPosParent).Level();
    int iPos = iPosParent;
    int iPosFirst = 0;
    ElemStack stack((m_nDocFlags & MDF_IGNORECASE) != 0);
    NodePos node;
    token.m_nNext = 0;
    bOverLimit = false;

    for (;;) {
        int nTypeFound = token.ParseNode(node);
        int nMatchLevel = 0;
        int nUnendedOffset2 = -1;

        if (nTypeFound == 1) {
            int nLevel = stack.iTop + nRootDepth;
            if (node.nLength > ElemPos::MAX_START_TAG_LEN || nLevel > ElemPos::MAX_LEVEL) {
                x_AddResult(m_strResult, kLimitEntry, node.nLength > ElemPos::MAX_START_TAG_LEN ? "start_tag" : "depth",
                            MRC_TYPE, node.nStart);
                bOverLimit = true;
                return 0;
            }
            int iPosNew = x_GetFreePos();
            if (!iPosFirst)
                iPosFirst = iPosNew;
            ElemPos& elemNew = ELEM(iPosNew);
            elemNew.iElemParent = iPos;
            elemNew.iElemNext = 0;
            elemNew.iElemChild = 0;
            int iPosFirstSibling = ELEM(iPos).iElemChild;
            // Appending takes no walk over the siblings: the iElemPrev of the first one leads to
            // the last. An only child points to itself.
            if (iPosFirstSibling) {
                int iPosLast = ELEM(iPosFirstSibling).iElemPrev;
                ELEM(iPosLast).iElemNext = iPosNew;
                elemNew.iElemPrev = iPosLast;
                ELEM(iPosFirstSibling).iElemPrev = iPosNew;
                elemNew.nFlags = 0;
            } else {
                ELEM(iPos).iElemChild = iPosNew;
                elemNew.iElemPrev = iPosNew;
                elemNew.nFlags = MNF_FIRST;
            }
            elemNew.SetLevel(nLevel);
            elemNew.nStart = node.nStart;
            elemNew.SetStartTagLen(node.nLength);
            if (node.nNodeFlags & MNF_EMPTY) {
                elemNew.SetEndTagLen(0);
                elemNew.nLength = node.nLength;
            } else {
                iPos = iPosNew;
                stack.PushIntoLevel(token.GetTokenPtr(), token.Length());
            }
        } else if (nTypeFound == 0) {
            int iPosMatch = iPos;
            // An end tag no open element matches is found so at once, not by a walk up
            // all the open elements for each.
            int nLevel = stack.MayMatch(token.GetTokenPtr(), token.Length()) ? stack.iTop : 0;
            // Index and level go up together from the innermost element, so the nearest match
            // wins. The walk can still reach 0 when MayMatch said yes because of an equal hash
            // alone.
            while (nLevel > 0 && !token.Match(stack.NameAt(nLevel).c_str())) {
                iPosMatch = ELEM(iPosMatch).iElemParent;
                --nLevel;
            }
            if (nLevel > 0) {
                if (node.nLength > ElemPos::MAX_END_TAG_LEN) {
                    x_AddResult(m_strResult, kLimitEntry, "end_tag", MRC_TYPE, node.nStart);
                    bOverLimit = true;
                    return 0;
                }
                nMatchLevel = nLevel;
                // Any value but -1 starts the closing below; this one is also the offset reported
                // for unended tags inside the match. In <a><b></a> the end tag is at 6, and b is
                // reported as expecting its end at 7.
                nUnendedOffset2 = node.nStart + 1;
                ElemPos& elemMatch = ELEM(iPosMatch);
                elemMatch.nLength = node.nStart + node.nLength - elemMatch.nStart;
                elemMatch.SetEndTagLen(node.nLength);
            } else {
                // A lone end tag closes nothing, so iPos and the stack stay as they are; iPos is
                // marked because the tag lies in its content.
                ELEM(iPosParent).nFlags |= MNF_ILLFORMED;
                ELEM(iPos).nFlags |= MNF_ILLDATA;
                x_AddResult(m_strResult, "lone_end_tag", token.GetTokenText(), 0, node.nStart);
            }
        } else if (nTypeFound == -1) {
            ELEM(iPosParent).nFlags |= MNF_ILLFORMED;
            ELEM(iPos).nFlags |= MNF_ILLDATA;
        } else if (nTypeFound == -2) {
            // nMatchLevel is still 0, so at the end of the text every element still open is
            // closed.
            nUnendedOffset2 = node.nStart;
        }

        // Syntax entries reach the result once, in order; those recorded inside a
        // DOCTYPE that still ended normally are reported at once as well.
        if (!node.strMeta.empty()) {
            if (m_strResult.size() < 1000)
                m_strResult += node.strMeta;
            node.strMeta.clear();
        }

        if (nUnendedOffset2 != -1) {
            int iPosClosed = 0;
            // From the innermost level down to the match, whose own end tag was found.
            // x_CloseUnended comes before the pop, which gives up the name it reports.
            while (stack.iTop > nMatchLevel) {
                int iPosUp = ELEM(iPos).iElemParent;
                x_CloseUnended(iPosParent, iPos, stack.NameAt(stack.iTop), nUnendedOffset2);
                stack.PopOutOfLevel();
                iPosClosed = iPos;
                iPos = iPosUp;
            }
            // An open element is its parent's last child: what follows the outermost one
            // closed are the elements that moved up, each moved once here.
            for (int i = iPosClosed ? ELEM(iPosClosed).iElemNext : 0; i; i = ELEM(i).iElemNext)
                ELEM(i).iElemParent = iPos;
            if (nTypeFound == -2)
                return iPosFirst;
            // iPos is the matched element by now; it is closed too, and its parent becomes the
            // innermost open one.
            iPos = ELEM(iPos).iElemParent;
            stack.PopOutOfLevel();
        }
    }
}

// ---------------------------------------------------------------- result text

std::string BlMarkup::GetError() const
{
    std::string strError;
    // The result text is itself markup and is read with a second object. With several entries
    // SetDoc returns false for lack of a single root, which does not matter here: FindElem still
    // walks them one by one.
    BlMarkup result;
    result.SetDoc(m_strResult);
    bool bSyntaxSeen = false;
    while (result.FindElem()) {
        std::string strID = result.GetTagName();
        std::string strItem;
        bool bSyntax = false;
        if (strID == "root_has_sibling") {
            strItem = "root element has sibling";
            bSyntax = true;
        } else if (strID == "no_root_element") {
            strItem = "no root element";
            bSyntax = true;
        } else if (strID == "lone_end_tag") {
            strItem = "lone end tag '" + result.GetAttrib("tagname") + "' at offset " + result.GetAttrib("offset");
            bSyntax = true;
        } else if (strID == "unended_start_tag") {
            strItem = "start tag '" + result.GetAttrib("tagname") + "' at offset " + result.GetAttrib("offset")
                + " expecting end tag at offset " + result.GetAttrib("offset2");
            bSyntax = true;
        } else if (strID == "first_tag_syntax") {
            strItem = "tag syntax error at offset " + result.GetAttrib("offset") + " expecting tag name / ! or ?";
            bSyntax = true;
        } else if (strID == "exclamation_tag_syntax") {
            strItem = "tag syntax error at offset " + result.GetAttrib("offset") + " expecting 'DOCTYPE' [ or -";
            bSyntax = true;
        } else if (strID == "doctype_tag_syntax") {
            strItem = "tag syntax error at offset " + result.GetAttrib("offset") + " expecting markup declaration";
            bSyntax = true;
        } else if (strID == "comment_tag_syntax") {
            strItem = "tag syntax error at offset " + result.GetAttrib("offset") + " expecting - to begin comment";
            bSyntax = true;
        } else if (strID == "cdata_section_syntax") {
            strItem = "tag syntax error at offset " + result.GetAttrib("offset") + " expecting 'CDATA'";
            bSyntax = true;
        } else if (strID == "unterminated_tag_syntax") {
            strItem = "unterminated tag at offset " + result.GetAttrib("offset");
            bSyntax = true;
        } else if (strID == kLimitEntry) {
            strItem = "index limit exceeded by " + result.GetAttrib("type");
            std::string strOffset = result.GetAttrib("offset");
            if (!strOffset.empty())
                strItem += " at offset " + strOffset;
        } else if (strID == "file_error") {
            strItem = result.GetAttrib("msg");
        } else if (strID == "bom") {
            strItem = "BOM +";
        } else if (strID == "read" || strID == "write" || strID == "converted_to" || strID == "converted_from") {
            std::string strEncoding = result.GetAttrib("encoding");
            // Encoding and length make one phrase, as in "UTF-8 length 12"; behind a bom entry the
            // whole reads "BOM + UTF-8 length 12".
            std::string strLength = "length " + result.GetAttrib("length");
            if (strID == "converted_to")
                strItem = "to " + (strEncoding.empty() ? std::string() : strEncoding + " ") + strLength;
            else if (strID == "converted_from")
                strItem = (strEncoding.empty() ? std::string() : strEncoding + " ") + strLength + " to";
            else
                strItem = (strEncoding.empty() ? std::string() : strEncoding + " ") + strLength;
        } else if (strID == "nulls_removed") {
            strItem = "removed " + result.GetAttrib("count") + " nulls";
        } else if (strID == "conversion_loss") {
            strItem = "(chars lost in conversion!)";
        } else if (strID == "utf8_detection") {
            strItem = "(used UTF-8 detection)";
        } else if (strID == "endian_swap") {
            strItem = "endian swap";
        } else if (strID == "truncation_error") {
            strItem = "encoding " + result.GetAttrib("encoding") + " adjustment error";
        }
        // Of the syntax entries the first alone gets into the text; the others, such as those on
        // files, encodings and index limits, are kept.
        if (bSyntax) {
            if (bSyntaxSeen)
                continue;
            bSyntaxSeen = true;
        }
        // An entry whose name is not listed above has no text and is passed over.
        if (!strItem.empty()) {
            if (!strError.empty())
                strError += ' ';
            strError += strItem;
        }
    }
    return strError;
}

} // namespace bl
