// bl::BlMarkup navigation and reading, saved positions and paths.
#include "bl_markup_internal.h"

#include <cstdio>
#include <cstring>

namespace bl {

// ---------------------------------------------------------------- paths

void PathPos::IncWord()
{
    // A word ends at a space, "/", "=", "[" or "]", or at the end of the path. i is left on that
    // character, so callers can test it with GetChar, and an empty word moves nothing.
    while (p[i] && !strchr(" /=[]", p[i]))
        ++i;
}

void PathPos::IncWord(char c)
{
    while (p[i] && p[i] != c)
        ++i;
}

// Reads a run of digits and leaves i on the first character after it.
int PathPos::GetNumAndInc()
{
    int n = 0;
    while (p[i] >= '0' && p[i] <= '9') {
        // Stops adding digits once n reaches nine digits, so n peaks at 999999999 and cannot
        // overflow an int. Further digits are still skipped: "123456789012" yields 123456789 with
        // i past all twelve.
        if (n < 100000000)
            n = n * 10 + (p[i] - '0');
        ++i;
    }
    return n;
}

// Takes a quoted or a bare value at i and records its length in nLen. A quoted value may contain
// "]" and leaves i after the closing quote. A bare one runs up to "]" or the end of the path, and
// the caller has to check which it was. pstrVal may be null when only the syntax matters, as in
// ParsePath.
bool PathPos::GetValAndInc(std::string* pstrVal)
{
    char c = p[i];
    if (c == '\'' || c == '"') {
        ++i;
        int iStart = i;
        IncWord(c);
        if (p[i] != c)
            return false; // no closing quote
        nLen = i - iStart;
        if (pstrVal)
            pstrVal->assign(&p[iStart], static_cast<size_t>(nLen));
        ++i;
        return true;
    }
    int iStart = i;
    IncWord(']');
    nLen = i - iStart;
    if (pstrVal)
        pstrVal->assign(&p[iStart], static_cast<size_t>(nLen));
    return true;
}

// Checks the syntax of the path once and sets nPathType: 0 for a null or empty path, 1 for a
// relative one, 2 for a leading "/", 3 for a leading "//" and -1 when malformed. For "/a/b[2]/@id"
// the type is 2, steps start at offset 1 and iPathAttribName becomes 9, the offset of "id".
void PathPos::ParsePath()
{
    if (!p || !*p) {
        nPathType = 0;
        return;
    }
    if (p[0] == '/') {
        if (p[1] == '/') {
            nPathType = 3;
            i = 2;
        } else {
            nPathType = 2;
            i = 1;
        }
    } else {
        nPathType = 1;
        i = 0;
    }
    // Marks the first step after the prefix, because the loop below moves i to the end of the
    // path. The matching call at the end lets a search read that first step through GetPtr.
    SaveOffset();
    for (;;) {
        // Catches a path that ends in a slash, such as "/" or "a/".
        if (!GetChar()) {
            nPathType = -1; // a step must begin here
            return;
        }
        IncWord();
        if (GetChar() == '[') {
            IncChar();
            char c = GetChar();
            // An index cannot start with 0, so "[0]" does not take this branch.
            if (c >= '1' && c <= '9') {
                GetNumAndInc();
            } else if (c == '@') {
                IncChar();
                IncWord();
                if (GetChar() == '=') {
                    IncChar();
                    if (!GetValAndInc()) {
                        nPathType = -1;
                        return;
                    }
                }
            } else if (!bReader) {
                IncWord();
            }
            if (GetChar() != ']') {
                nPathType = -1;
                return;
            }
            IncChar();
        }
        if (GetChar() == '/') {
            // A "//" path may hold a single step only, so "//a/b" and "//a/@id" are both
            // malformed.
            if (nPathType == 3) {
                nPathType = -1;
                return;
            }
            IncChar();
            if (GetChar() == '@') {
                IncChar();
                iPathAttribName = i;
                IncWord();
                break; // nothing may follow an attribute step
            }
            continue;
        }
        break;
    }
    // Leftover characters mean the last step was not clean: in "a=b" the word stops at "=", and
    // the path is refused.
    if (GetChar()) {
        nPathType = -1;
        return;
    }
    RevertOffset();
}

// Tests an attribute predicate against the tag that token is placed in. "[@id]" asks only that the
// attribute exists, while "[@id='x']" also compares its value. After a match i stands behind the
// name or value, at the point where "]" is expected.
bool PathPos::AttribPredicateMatch(TokenPos& token)
{
    // i stands at the "@" of a predicate.
    if (GetChar() != '@')
        return false;
    IncChar();
    const char* pName = GetPtr();
    int iName = i;
    IncWord();
    // The name is copied because in the path it is followed by "=" or "]", not by a terminator.
    std::string strName(pName, static_cast<size_t>(i - iName));
    if (strName.empty() || !token.FindAttrib(strName.c_str()))
        return false;
    if (GetChar() == '=') {
        IncChar();
        std::string strVal;
        if (!GetValAndInc(&strVal))
            return false;
        // Both sides are unescaped before the comparison, so different spellings of one character
        // agree: a path value of "a&amp;b" matches an attribute written as "a&#38;b".
        std::string strPathValue = BlMarkup::UnescapeText(strVal.c_str(), static_cast<int>(strVal.size()));
        std::string strAttribValue = BlMarkup::UnescapeText(token.GetTokenPtr(), token.Length(), token.m_nTokenFlags);
        return strPathValue == strAttribValue;
    }
    return true;
}

// ---------------------------------------------------------------- navigation

int BlMarkup::x_FindElem(int iPosParent, int iPos, const char* szPath) const
{
    // Only a relative or empty path is searched here. An absolute, anywhere or malformed path
    // gives 0, the same result as no match.
    PathPos path(szPath, false);
    if (!path.ValidPath() || path.IsAbsolutePath() || path.IsAnywherePath())
        return 0;
    // The search starts after iPos, or at the first child of iPosParent when iPos is 0. Index 0
    // stands for "no element", yet entry 0 of the tree is the parent of the top-level elements, so
    // the same line serves the document level.
    int iPosNext = iPos ? ELEM(iPos).iElemNext : ELEM(iPosParent).iElemChild;
    while (iPosNext) {
        // Without a name the next sibling matches whatever it is called.
        if (!path.IsPath())
            return iPosNext;
        TokenPos token(m_strDoc.c_str(), m_nDocFlags);
        // nStart is the offset of "<", so the name begins one character later.
        token.m_nNext = ELEM(iPosNext).nStart + 1;
        token.FindName();
        if (token.Match(path.GetPtr()))
            return iPosNext;
        iPosNext = ELEM(iPosNext).iElemNext;
    }
    return 0;
}

// Moves to the next sibling that matches. On failure the current position is left as it was, so a
// caller can try another name from the same place.
bool BlMarkup::FindElem(MCD_CSTR szName)
{
    if ((m_nDocFlags & MDF_WRITEFILE) || !m_pElemPosTree->GetSize())
        return false;
    int iPos = x_FindElem(m_iPosParent, m_iPos, szName);
    if (!iPos)
        return false;
    x_SetPos(ELEM(iPos).iElemParent, iPos, 0);
    return true;
}

bool BlMarkup::FindChildElem(MCD_CSTR szName)
{
    if (x_InFileMode())
        return false;
    // Without a current element the next one is made current first. That move stays in effect even
    // if no matching child is then found.
    if (!m_iPos && !FindElem())
        return false;
    // Starts from m_iPosChild, so repeated calls walk through the matching children in turn.
    int iPosChild = x_FindElem(m_iPos, m_iPosChild, szName);
    if (!iPosChild)
        return false;
    int iPos = ELEM(iPosChild).iElemParent;
    x_SetPos(ELEM(iPos).iElemParent, iPos, iPosChild);
    return true;
}

// Shifts the position one level down: the current element becomes the parent and the current child
// becomes the current element. If no child was selected, the main position is 0 and the next
// FindElem starts at the first child.
bool BlMarkup::IntoElem()
{
    if (m_iPos && m_nNodeType == MNT_ELEMENT) {
        x_SetPos(m_iPos, m_iPosChild, 0);
        return true;
    }
    return false;
}

// The reverse of IntoElem: the parent becomes the current element and the element just left
// becomes its current child. FindChildElem therefore carries on after it.
bool BlMarkup::OutOfElem()
{
    if (m_iPosParent) {
        x_SetPos(ELEM(m_iPosParent).iElemParent, m_iPosParent, m_iPos);
        return true;
    }
    return false;
}

// Moves to the next node whose type is in the mask nType, or to the next node of whatever type
// when nType is 0. It tokenizes the text between elements but relies on the index to say where
// elements are. The position members are written only on success, so a result of 0 leaves them
// untouched.
int BlMarkup::FindNode(int nType)
{
    if (x_InFileMode())
        return 0;
    int iPos = m_iPos;
    TokenPos token(m_strDoc.c_str(), m_nDocFlags);
    // Scanning resumes after the current non-element node if there is one, else after the current
    // element, else at the start of the parent's content. A nonzero m_nNodeLength is what marks a
    // non-element node as current.
    if (m_nNodeLength) {
        token.m_nNext = m_nNodeOffset + m_nNodeLength;
    } else if (m_iPos) {
        token.m_nNext = ELEM(m_iPos).StartAfter();
    } else if (m_iPosParent) {
        if (ELEM(m_iPosParent).IsEmptyElement())
            return 0;
        token.m_nNext = ELEM(m_iPosParent).StartContent();
    }
    int nParentEnd = m_iPosParent ? ELEM(m_iPosParent).StartContent() + ELEM(m_iPosParent).ContentLen()
                                  : static_cast<int>(m_strDoc.size());
    NodePos node;
    for (;;) {
        // Nodes are kept to the element index: none reaches into the next element or
        // past the parent's content, even where edits left markup that tokenizes otherwise.
        int iPosNext = iPos ? ELEM(iPos).iElemNext : ELEM(m_iPosParent).iElemChild;
        int nLimit = iPosNext ? ELEM(iPosNext).nStart : nParentEnd;
        int nTypeFound;
        // Reaching the limit means the next element starts here, and it is taken from the index
        // without being parsed.
        if (token.m_nNext >= nLimit) {
            if (!iPosNext)
                return 0; // the end of the parent's content
            nTypeFound = MNT_ELEMENT;
        } else {
            nTypeFound = token.ParseNode(node);
            node.strMeta.clear();
            if (nTypeFound == -2)
                return 0;
            // A start tag counts as an element only where the index has an element at that very
            // offset. Elsewhere it is reported as MNT_NODE_ERROR below.
            if (nTypeFound == 1 && iPosNext && node.nStart == ELEM(iPosNext).nStart) {
                nTypeFound = MNT_ELEMENT;
            } else {
                bool bCut = token.m_nNext > nLimit;
                // A node that overruns the limit is cut back to it. With a limit of 40, a node
                // spanning 30 to 55 gets length 10 and scanning goes on at 40. Cut text stays
                // text, but other cut markup becomes an error node, since its closing part is
                // gone.
                if (bCut) {
                    node.nLength = nLimit - node.nStart;
                    token.m_nNext = nLimit;
                }
                if (nTypeFound == 0 && !bCut)
                    nTypeFound = MNT_LONE_END_TAG;
                else if (nTypeFound <= 1 || (bCut && nTypeFound != MNT_TEXT && nTypeFound != MNT_WHITESPACE))
                    nTypeFound = MNT_NODE_ERROR;
            }
        }
        if (nTypeFound == MNT_ELEMENT) {
            if (!nType || (nType & MNT_ELEMENT)) {
                x_SetPos(m_iPosParent, iPosNext, 0);
                return MNT_ELEMENT;
            }
            // An unwanted element is skipped whole, children included. iPos must advance with the
            // token, or the limit would stay at the element just passed.
            iPos = iPosNext;
            token.m_nNext = ELEM(iPos).StartAfter();
            continue;
        }
        if (!nType || (nType & nTypeFound)) {
            // For a non-element node m_iPos keeps the element before it, or 0. In
            // "<p>one<b/>two</p>" the text "two" is stored with m_iPos at b, so a later FindElem
            // continues after b.
            m_iPos = iPos;
            m_iPosChild = 0;
            m_nNodeOffset = node.nStart;
            m_nNodeLength = node.nLength;
            m_nNodeType = nTypeFound;
            return nTypeFound;
        }
    }
}

// ---------------------------------------------------------------- reading

std::string BlMarkup::x_GetTagName(int iPos) const
{
    // The name is read from the document text on each call. Index 0 has no tag and gives an empty
    // string.
    if (!iPos)
        return std::string();
    TokenPos token(m_strDoc.c_str(), m_nDocFlags);
    token.m_nNext = ELEM(iPos).nStart + 1;
    if (!token.FindName())
        return std::string();
    return token.GetTokenText();
}

std::string BlMarkup::GetTagName() const
{
    // No node length means that an element, or nothing, is current.
    if (!m_nNodeLength)
        return x_GetTagName(m_iPos);
    switch (m_nNodeType) {
    case MNT_TEXT:
    case MNT_WHITESPACE:
        return "#text";
    case MNT_CDATA_SECTION:
        return "#cdata-section";
    case MNT_COMMENT:
        return "#comment";
    case MNT_PROCESSING_INSTRUCTION:
    case MNT_LONE_END_TAG:
    case MNT_DOCUMENT_TYPE: {
        TokenPos token(m_strDoc.c_str(), m_nDocFlags);
        // These nodes open with two characters, "<?", "</" or "<!", and the name follows them.
        token.m_nNext = m_nNodeOffset + 2;
        if (!token.FindName())
            return std::string();
        // The first name in a document type is the keyword itself, so a second read is needed:
        // "<!DOCTYPE html>" gives "html".
        if (m_nNodeType == MNT_DOCUMENT_TYPE && !token.FindName())
            return std::string();
        return token.GetTokenText();
    }
    default:
        return std::string();
    }
}

namespace {
// The part of a node between its opening and closing markup, empty when they overlap.
std::string Inner(const std::string& strDoc, int nOffset, int nLength, int nOpen, int nClose)
{
    // "<!--x-->" has 8 characters, less 4 and 3 leaves 1. A stub such as "<!-->" comes to -2 and
    // yields an empty string, where a negative length passed to substr would turn into a huge one.
    int nLen = nLength - nOpen - nClose;
    if (nLen <= 0)
        return std::string();
    return strDoc.substr(static_cast<size_t>(nOffset + nOpen), static_cast<size_t>(nLen));
}
}

// Returns the text of the current non-element node or of element iPos. Text is unescaped, while
// the inside of a comment, an instruction or a CDATA section is returned as written.
std::string BlMarkup::x_GetData(int iPos) const
{
    // m_iPos can name the element before the current node, so the node's own data takes precedence
    // when that index is asked for.
    if (iPos == m_iPos && m_nNodeLength) {
        switch (m_nNodeType) {
        case MNT_COMMENT:
            return Inner(m_strDoc, m_nNodeOffset, m_nNodeLength, 4, 3);
        case MNT_PROCESSING_INSTRUCTION:
            return Inner(m_strDoc, m_nNodeOffset, m_nNodeLength, 2, 2);
        case MNT_CDATA_SECTION:
            return Inner(m_strDoc, m_nNodeOffset, m_nNodeLength, 9, 3);
        case MNT_TEXT:
            return UnescapeText(&m_strDoc[static_cast<size_t>(m_nNodeOffset)], m_nNodeLength, m_nDocFlags);
        case MNT_LONE_END_TAG:
            return Inner(m_strDoc, m_nNodeOffset, m_nNodeLength, 2, 1);
        default:
            return m_strDoc.substr(static_cast<size_t>(m_nNodeOffset), static_cast<size_t>(m_nNodeLength));
        }
    }
    if (!iPos)
        return std::string();
    const ElemPos& elem = ELEM(iPos);
    // An element with child elements has no single text value, so it gives an empty string, as an
    // empty element does.
    if (elem.IsEmptyElement() || elem.iElemChild || elem.ContentLen() <= 0)
        return std::string();
    const char* pContent = &m_strDoc[static_cast<size_t>(elem.StartContent())];
    int nContentLen = elem.ContentLen();
    // Without "<" the content is one run of text and needs no tokenizing.
    if (!memchr(pContent, '<', static_cast<size_t>(nContentLen)))
        return UnescapeText(pContent, nContentLen, m_nDocFlags);

    // Markup without child elements: keep text and CDATA, drop the rest. The content is
    // tokenized on its own so no node can run past it.
    std::string strContent(pContent, static_cast<size_t>(nContentLen));
    std::string strData;
    TokenPos token(strContent.c_str(), m_nDocFlags);
    NodePos node;
    for (;;) {
        int nTypeFound = token.ParseNode(node);
        node.strMeta.clear();
        if (nTypeFound == -2)
            break;
        // Text runs are unescaped one by one and joined with the raw CDATA content, so
        // "a<!--x-->b<![CDATA[<c>]]>" gives "ab<c>".
        if (nTypeFound == MNT_TEXT)
            strData += UnescapeText(&strContent[static_cast<size_t>(node.nStart)], node.nLength, m_nDocFlags);
        else if (nTypeFound == MNT_CDATA_SECTION)
            strData += Inner(strContent, node.nStart, node.nLength, 9, 3);
    }
    return strData;
}

// Unlike x_GetData this returns the content as it stands in the document, with child markup and
// references left in place.
std::string BlMarkup::x_GetElemContent(int iPos) const
{
    if (x_InFileMode() || !iPos)
        return std::string();
    const ElemPos& elem = ELEM(iPos);
    if (elem.ContentLen() <= 0)
        return std::string();
    return m_strDoc.substr(static_cast<size_t>(elem.StartContent()), static_cast<size_t>(elem.ContentLen()));
}

// The start tag of element iPos, or of the current processing instruction, without its
// final ">" ("/>", "?>"), so that attribute scanning never leaves the tag. nNameOffset is where the
// tag name begins in it.
bool BlMarkup::x_StartTagText(int iPos, std::string& strTag, int& nNameOffset) const
{
    int nStart, nLength;
    // The node type is tested as well as the index, because with a text node current m_iPos may be
    // the element before it, whose attributes do not belong to the node.
    if (iPos && m_nNodeType == MNT_ELEMENT) {
        nStart = ELEM(iPos).nStart;
        nLength = ELEM(iPos).StartTagLen();
        nNameOffset = 1;
    } else if (iPos == m_iPos && m_nNodeLength && m_nNodeType == MNT_PROCESSING_INSTRUCTION) {
        nStart = m_nNodeOffset;
        nLength = m_nNodeLength;
        nNameOffset = 2;
    } else {
        return false;
    }
    if (nLength > 0 && m_strDoc[static_cast<size_t>(nStart + nLength - 1)] == '>') {
        --nLength;
        // An instruction loses its "?" and a self-closed tag its "/" too, so that an
        // unquoted value cannot take them in and new attributes go before them.
        bool bClosingMark = (nNameOffset == 2) ? m_strDoc[static_cast<size_t>(nStart + nLength - 1)] == '?'
            : ELEM(iPos).IsEmptyElement() && !(ELEM(iPos).nFlags & MNF_NONENDED)
                && m_strDoc[static_cast<size_t>(nStart + nLength - 1)] == '/';
        // The length check protects the opening mark. "<?>" is down to "<?" here, and that "?"
        // belongs to the start. For "<a b=1/>" the length goes from 8 to 7 to 6, leaving "<a b=1".
        if (nLength > 2 && bClosingMark)
            --nLength;
    }
    strTag.assign(m_strDoc, static_cast<size_t>(nStart), static_cast<size_t>(nLength > 0 ? nLength : 0));
    return true;
}

std::string BlMarkup::GetAttrib(MCD_CSTR szAttrib) const
{
    return x_GetAttrib(m_iPos, szAttrib);
}

std::string BlMarkup::x_GetAttrib(int iPos, const char* pAttrib) const
{
    // FindAttrib treats a null name as a request by number, so a missing name has to be turned
    // away first. An empty result does not tell an absent attribute from an empty one.
    if (!pAttrib || !*pAttrib)
        return std::string();
    std::string strTag;
    int nNameOffset = 0;
    if (!x_StartTagText(iPos, strTag, nNameOffset))
        return std::string();
    TokenPos token(strTag.c_str(), m_nDocFlags);
    token.m_nNext = nNameOffset;
    if (!token.FindAttrib(pAttrib))
        return std::string();
    return UnescapeText(token.GetTokenPtr(), token.Length(), m_nDocFlags);
}

// Gets an attribute by its number instead of its name. strAttrib and strValue are assigned only
// when it is found, so they keep their contents on failure.
bool BlMarkup::GetNthAttrib(int n, std::string& strAttrib, std::string& strValue) const
{
    std::string strTag;
    int nNameOffset = 0;
    if (n < 0 || !x_StartTagText(m_iPos, strTag, nNameOffset))
        return false;
    TokenPos token(strTag.c_str(), m_nDocFlags);
    token.m_nNext = nNameOffset;
    std::string strName;
    if (!token.FindAttrib(nullptr, n, &strName))
        return false;
    strAttrib = strName;
    strValue = UnescapeText(token.GetTokenPtr(), token.Length(), m_nDocFlags);
    return true;
}

std::string BlMarkup::GetAttribName(int n) const
{
    std::string strTag;
    int nNameOffset = 0;
    if (n < 0 || !x_StartTagText(m_iPos, strTag, nNameOffset))
        return std::string();
    TokenPos token(strTag.c_str(), m_nDocFlags);
    token.m_nNext = nNameOffset;
    // With no name pointer passed, the token ends up on the attribute's name. GetNthAttrib passes
    // one and finds the token on the value instead.
    if (!token.FindAttrib(nullptr, n, nullptr))
        return std::string();
    return token.GetTokenText();
}

// Collects name and value pairs in a single pass over the tag, in place of a fresh scan per
// attribute. The list is emptied even when false is returned, and a tag without attributes gives
// true with an empty list.
bool BlMarkup::GetAttribs(std::vector<std::pair<std::string, std::string>>& aAttribs) const
{
    aAttribs.clear();
    std::string strTag;
    int nNameOffset = 0;
    if (!x_StartTagText(m_iPos, strTag, nNameOffset))
        return false;
    TokenPos token(strTag.c_str(), m_nDocFlags);
    token.m_nNext = nNameOffset;
    std::vector<TokenPos::AttribSpan> aSpans;
    token.AllAttribs(aSpans);
    aAttribs.reserve(aSpans.size());
    for (const TokenPos::AttribSpan& span : aSpans) {
        // Spans are offsets into strTag, which therefore has to outlive this loop.
        const char* pValue = &strTag[static_cast<size_t>(span.nValueStart)];
        aAttribs.emplace_back(strTag.substr(static_cast<size_t>(span.nNameStart),
                                            static_cast<size_t>(span.nNameLength)),
                              UnescapeText(pValue, span.nValueLength, m_nDocFlags));
    }
    return true;
}

// Builds the path from the element upward, putting each step in front of those already found,
// until the parent index is 0.
std::string BlMarkup::x_GetPath(int iPos) const
{
    std::string strPath;
    while (iPos) {
        std::string strTagName = x_GetTagName(iPos);
        int iPosParent = ELEM(iPos).iElemParent;
        int nCount = 0;
        int iPosSib = 0;
        // Position among the siblings of the same name, compared as searches compare.
        do {
            iPosSib = x_FindElem(iPosParent, iPosSib, strTagName.c_str());
            if (iPosSib)
                ++nCount;
        } while (iPosSib && iPosSib != iPos);
        std::string strStep = "/" + strTagName;
        // The first element of a name gets no index. In "<r><a/><b/><a/></r>" the last child is
        // the second "a", so its path is "/r/a[2]", while the first is "/r/a".
        if (nCount > 1) {
            char szIndex[24];
            snprintf(szIndex, sizeof(szIndex), "[%d]", nCount);
            strStep += szIndex;
        }
        strPath = strStep + strPath;
        iPos = iPosParent;
    }
    return strPath;
}

// ---------------------------------------------------------------- saved positions

SavedPosMap::SavedPosMap(int nSize) : pTable(new SavedPos*[static_cast<size_t>(nSize)]), nMapSize(nSize)
{
    // A null bucket means that no name has hashed there yet. Other buckets are arrays whose final
    // slot carries SPM_LAST, and that flag is the only record of their size.
    for (int i = 0; i < nSize; ++i)
        pTable[i] = nullptr;
}

SavedPosMap::~SavedPosMap()
{
    for (int i = 0; i < nMapSize; ++i)
        delete[] pTable[i];
    delete[] pTable;
}

// Only looks, where GetMap would create the map. The array ends in a null pointer and has no
// stored count, so it must be walked to learn whether nMap lies inside it.
bool SavedPosMapArray::HasMap(int nMap) const
{
    if (!m_pMaps || nMap < 0)
        return false;
    for (int i = 0; m_pMaps[i]; ++i)
        if (i == nMap)
            return true;
    return false;
}

// Fetches map nMap, creating it when absent, and returns true only if it was created. Callers must
// have refused a negative nMap.
bool SavedPosMapArray::GetMap(SavedPosMap*& pMap, int nMap, int nMapSize)
{
    int nMaps = 0;
    if (m_pMaps)
        while (m_pMaps[nMaps])
            ++nMaps;
    if (nMap < nMaps) {
        pMap = m_pMaps[nMap];
        return false;
    }
    // Room for maps 0 to nMap plus the null at the end. With one map present and nMap 3, five
    // pointers are allocated: map 0 is carried over, 1 to 3 are new and the fifth is null.
    SavedPosMap** pNewMaps = new SavedPosMap*[static_cast<size_t>(nMap) + 2];
    for (int i = 0; i < nMaps; ++i)
        pNewMaps[i] = m_pMaps[i];
    // The maps below nMap are created too, with the same bucket count, because a gap would read as
    // the end of the array.
    for (int i = nMaps; i <= nMap; ++i)
        pNewMaps[i] = new SavedPosMap(nMapSize);
    pNewMaps[nMap + 1] = nullptr;
    delete[] m_pMaps;
    m_pMaps = pNewMaps;
    pMap = m_pMaps[nMap];
    return true;
}

void SavedPosMapArray::ReleaseMaps()
{
    if (!m_pMaps)
        return;
    for (int i = 0; m_pMaps[i]; ++i)
        delete m_pMaps[i];
    delete[] m_pMaps;
    // Null marks the array as empty, so it can be released again or filled anew.
    m_pMaps = nullptr;
}

void SavedPosMapArray::CopySavedPosMaps(const SavedPosMapArray* pOtherMaps)
{
    // The old maps go first, so pOtherMaps must be a different object.
    ReleaseMaps();
    if (!pOtherMaps->m_pMaps)
        return;
    int nMaps = 0;
    while (pOtherMaps->m_pMaps[nMaps])
        ++nMaps;
    m_pMaps = new SavedPosMap*[static_cast<size_t>(nMaps) + 1];
    // The array is terminated from the start and stays so while maps are added.
    for (int n = 0; n <= nMaps; ++n)
        m_pMaps[n] = nullptr;
    for (int n = 0; n < nMaps; ++n) {
        const SavedPosMap* pOther = pOtherMaps->m_pMaps[n];
        SavedPosMap* pMap = new SavedPosMap(pOther->nMapSize);
        m_pMaps[n] = pMap;
        for (int b = 0; b < pOther->nMapSize; ++b) {
            const SavedPos* pBucket = pOther->pTable[b];
            if (!pBucket)
                continue;
            int nUsed = 0;
            // Used slots stand at the front of a bucket: SavePos fills the first free one and
            // x_CheckSavedPos closes gaps. The first unused slot thus ends the count.
            for (;;) {
                if (!(pBucket[nUsed].nSavedPosFlags & SavedPos::SPM_USED))
                    break;
                ++nUsed;
                if (pBucket[nUsed - 1].nSavedPosFlags & SavedPos::SPM_LAST)
                    break;
            }
            if (!nUsed)
                continue;
            // The copy holds just the used slots, so SPM_LAST moves to the new end. A bucket of 14
            // slots with 3 in use becomes 3 slots with the flag on index 2.
            SavedPos* pCopy = new SavedPos[static_cast<size_t>(nUsed)];
            for (int s = 0; s < nUsed; ++s) {
                pCopy[s] = pBucket[s];
                pCopy[s].nSavedPosFlags &= ~SavedPos::SPM_LAST;
            }
            pCopy[nUsed - 1].nSavedPosFlags |= SavedPos::SPM_LAST;
            pMap->pTable[b] = pCopy;
        }
    }
}

bool BlMarkup::SavePos(MCD_CSTR szPosName, int nMap)
{
    if (x_InFileMode() || !szPosName.pcsz || nMap < 0)
        return false;
    SavedPosMap* pMap = nullptr;
    m_pSavedPosMaps->GetMap(pMap, nMap);
    SavedPos savedpos;
    savedpos.strName = szPosName.pcsz;
    // One index is enough, as the other levels follow from parent links. The deepest one set is
    // stored, and the flag tells RestorePos which level it was. No level flag means that only the
    // parent was set.
    if (m_iPosChild) {
        savedpos.iPos = m_iPosChild;
        savedpos.nSavedPosFlags |= SavedPos::SPM_CHILD;
    } else if (m_iPos) {
        savedpos.iPos = m_iPos;
        savedpos.nSavedPosFlags |= SavedPos::SPM_MAIN;
    } else {
        savedpos.iPos = m_iPosParent;
    }
    savedpos.nSavedPosFlags |= SavedPos::SPM_USED;

    unsigned int nSlot = x_Hash(szPosName.pcsz, pMap->nMapSize);
    SavedPos* pBucket = pMap->pTable[nSlot];
    if (!pBucket) {
        pBucket = new SavedPos[2];
        // A new bucket has two slots, the second marked as the end.
        pBucket[1].nSavedPosFlags = SavedPos::SPM_LAST;
        pBucket[0] = savedpos;
        pMap->pTable[nSlot] = pBucket;
        return true;
    }
    int nOffset = 0;
    for (;;) {
        SavedPos& slot = pBucket[nOffset];
        if (!(slot.nSavedPosFlags & SavedPos::SPM_USED)) {
            // The assignment replaces the slot's flags, so its SPM_LAST has to be carried into the
            // new entry or later scans would run off the array.
            savedpos.nSavedPosFlags |= slot.nSavedPosFlags & SavedPos::SPM_LAST;
            slot = savedpos;
            return true;
        }
        if (slot.strName == savedpos.strName) {
            savedpos.nSavedPosFlags |= slot.nSavedPosFlags & SavedPos::SPM_LAST;
            slot = savedpos;
            return true;
        }
        if (slot.nSavedPosFlags & SavedPos::SPM_LAST) {
            // Full: grow to about double and put the entry after the old last slot.
            int nNewSize = (nOffset + 6) * 2;
            SavedPos* pNew = new SavedPos[static_cast<size_t>(nNewSize)];
            for (int s = 0; s <= nOffset; ++s)
                pNew[s] = pBucket[s];
            pNew[nOffset].nSavedPosFlags &= ~SavedPos::SPM_LAST;
            pNew[nOffset + 1] = savedpos;
            pNew[nNewSize - 1].nSavedPosFlags |= SavedPos::SPM_LAST;
            delete[] pBucket;
            pMap->pTable[nSlot] = pNew;
            return true;
        }
        ++nOffset;
    }
}

bool BlMarkup::RestorePos(MCD_CSTR szPosName, int nMap)
{
    if (x_InFileMode() || !szPosName.pcsz || nMap < 0)
        return false;
    SavedPosMap* pMap = nullptr;
    // A map that does not exist yet is created here with the default size, even though the lookup
    // then fails.
    m_pSavedPosMaps->GetMap(pMap, nMap);
    unsigned int nSlot = x_Hash(szPosName.pcsz, pMap->nMapSize);
    SavedPos* pBucket = pMap->pTable[nSlot];
    if (!pBucket)
        return false;
    for (int nOffset = 0;; ++nOffset) {
        const SavedPos& slot = pBucket[nOffset];
        if ((slot.nSavedPosFlags & SavedPos::SPM_USED) && slot.strName == szPosName.pcsz) {
            int i = slot.iPos;
            // The saved index is the child, so its parent is the current element and its
            // grandparent the parent position.
            if (slot.nSavedPosFlags & SavedPos::SPM_CHILD)
                x_SetPos(ELEM(ELEM(i).iElemParent).iElemParent, ELEM(i).iElemParent, i);
            else if (slot.nSavedPosFlags & SavedPos::SPM_MAIN)
                x_SetPos(ELEM(i).iElemParent, i, 0);
            else
                x_SetPos(i, 0, 0);
            return true;
        }
        if (slot.nSavedPosFlags & SavedPos::SPM_LAST)
            return false;
    }
}

bool BlMarkup::SetMapSize(int nSize, int nMap)
{
    // A map of no buckets or a negative map number cannot exist.
    if (x_InFileMode() || nSize < 1 || nMap < 0)
        return false;
    // The size is fixed once a map exists. SavePos and RestorePos create maps on first use, so
    // this has to be called before them, and creating a higher map also settles the lower ones.
    if (m_pSavedPosMaps->HasMap(nMap))
        return false;
    SavedPosMap* pMap = nullptr;
    return m_pSavedPosMaps->GetMap(pMap, nMap, nSize);
}

// Drops saved positions whose element is marked MNF_DELETED and closes the gaps. With A, B and C
// in three slots and B deleted, C moves to slot 1 and slot 2 becomes free but keeps SPM_LAST.
void BlMarkup::x_CheckSavedPos()
{
    SavedPosMap** pMaps = m_pSavedPosMaps->m_pMaps;
    if (!pMaps)
        return;
    for (int n = 0; pMaps[n]; ++n) {
        SavedPosMap* pMap = pMaps[n];
        for (int b = 0; b < pMap->nMapSize; ++b) {
            SavedPos* pBucket = pMap->pTable[b];
            if (!pBucket)
                continue;
            int nKeep = 0;
            int nOffset = 0;
            for (;; ++nOffset) {
                // nKeep does not pass nOffset, so moves write only to slots already read.
                int nFlags = pBucket[nOffset].nSavedPosFlags;
                if ((nFlags & SavedPos::SPM_USED) && !(ELEM(pBucket[nOffset].iPos).nFlags & MNF_DELETED)) {
                    if (nKeep != nOffset) {
                        pBucket[nKeep].strName = pBucket[nOffset].strName;
                        pBucket[nKeep].iPos = pBucket[nOffset].iPos;
                        // SPM_LAST belongs to the slot and not to the entry, so each slot keeps
                        // its own while the other flags move.
                        pBucket[nKeep].nSavedPosFlags =
                            (pBucket[nOffset].nSavedPosFlags & ~SavedPos::SPM_LAST)
                            | (pBucket[nKeep].nSavedPosFlags & SavedPos::SPM_LAST);
                    }
                    ++nKeep;
                }
                if (nFlags & SavedPos::SPM_LAST)
                    break;
            }
            // Freed slots lose only SPM_USED. The bucket keeps its size and end mark, and SavePos
            // can fill them again.
            for (int s = nKeep; s <= nOffset; ++s)
                pBucket[s].nSavedPosFlags &= ~SavedPos::SPM_USED;
        }
    }
}

} // namespace bl
