// bl::BlMarkup editing: elements, attributes, text, sub-documents, nodes and removal.
// Every change edits the text in place and shifts the index entries after it.
#include "bl_markup_internal.h"

#include <climits>
#include <cstring>
#include <utility>

namespace bl {

namespace {
// Growing by half as much again plus 128 keeps a run of small edits from reallocating the document
// each time: a text that needs 1100 bytes in a full 1000-byte buffer gets 1778. The range nLeft to
// nLeft + nReplace must lie inside str, or the size computed here wraps.
void x_StrInsertReplace(std::string& str, int nLeft, int nReplace, const std::string& strInsert)
{
    size_t nNewLength = str.size() + strInsert.size() - static_cast<size_t>(nReplace);
    if (str.capacity() < nNewLength)
        str.reserve(nNewLength + nNewLength / 2 + 128);
    str.replace(static_cast<size_t>(nLeft), static_cast<size_t>(nReplace), strInsert);
}


// The element name as the parser reads it (up to whitespace, "/" or ">"), so that an
// end tag written for it matches its start tag again.
std::string ParsedTagName(const std::string& strDoc, int nStart)
{
    // nStart is the offset of the "<", so the name begins one byte later. The scan also stops at a
    // NUL or at the end of the text, and a tag such as <b x="1"> gives "b".
    size_t nFrom = static_cast<size_t>(nStart) + 1;
    size_t nEnd = nFrom;
    while (nEnd < strDoc.size() && strDoc[nEnd] && !x_IsWhitespace(strDoc[nEnd]) && strDoc[nEnd] != '/' && strDoc[nEnd] != '>')
        ++nEnd;
    return strDoc.substr(nFrom, nEnd - nFrom);
}
}

// Changes the text and the change count but not the index. The caller must follow it with the
// matching shift (x_Adjust or x_AdjustForNode), and any pointer into m_strDoc taken earlier must
// not be used afterwards.
void BlMarkup::x_DocChange(int nLeft, int nReplace, const std::string& strInsert)
{
    x_StrInsertReplace(m_strDoc, nLeft, nReplace, strInsert);
    ++m_nDocChanges;
}

// Whether inserting nInsertLen bytes of markup under iPosParent keeps every offset,
// tag length and level within what the index holds.
bool BlMarkup::x_InsertFits(int iPosParent, size_t nInsertLen) const
{
    // Covers the bytes x_InsertNew may add around the markup: at most ">", two newlines and "</"
    // when the parent is an empty element, with the name counted separately below.
    size_t nExtra = 8;
    if (iPosParent) {
        const ElemPos& parent = ELEM(iPosParent);
        // A child sits one level deeper and the level has 16 bits, so a parent at 65535 can take
        // no child.
        if (parent.Level() >= ElemPos::MAX_LEVEL)
            return false;
        if (parent.IsEmptyElement()) {
            // The parent gains an end tag.
            size_t nNameLen = ParsedTagName(m_strDoc, parent.nStart).size();
            // The end tag is the name plus "</" and ">", and its length is held in 10 bits: names
            // up to 1020 bytes fit.
            if (nNameLen + 3 > static_cast<size_t>(ElemPos::MAX_END_TAG_LEN))
                return false;
            nExtra += nNameLen;
        }
    }
    return m_strDoc.size() + nInsertLen + nExtra <= static_cast<size_t>(INT_MAX);
}

// Carries a text change of nShift bytes at iPos through the index. Walking in document order from
// iPos, it moves the start of each element that follows and lengthens each ancestor. The entry
// iPos itself is left alone, so the caller corrects its start or length. bAfterPos says that the
// change lies behind iPos, whose children then stay where they are. In <r><a/><b/></r>, 3 bytes
// added to a move b by 3 and lengthen r by 3.
void BlMarkup::x_Adjust(int iPos, int nShift, bool bAfterPos)
{
    int iPosTop = ELEM(iPos).iElemParent;
    bool bSkipChildren = bAfterPos;
    // The walk ends at an entry whose start tag length is 0: entry 0, or the virtual parent of a
    // freshly parsed fragment.
    while (ELEM(iPos).StartTagLen()) {
        bool bPosTop = false;
        // iPosTop is the next ancestor to lengthen. Once the walk stands on it, the target moves
        // one level up, and bPosTop keeps the walk from going down into children it has already
        // passed.
        if (iPos == iPosTop) {
            iPosTop = ELEM(iPos).iElemParent;
            bPosTop = true;
        }
        if (!bPosTop && !bSkipChildren && ELEM(iPos).iElemChild) {
            iPos = ELEM(iPos).iElemChild;
        } else if (ELEM(iPos).iElemNext) {
            iPos = ELEM(iPos).iElemNext;
        } else {
            // No sibling is left: climb until an element with a next sibling turns up or the
            // ancestor is reached. Elements passed on the way up were shifted when the walk
            // entered them and must not be shifted again.
            for (;;) {
                iPos = ELEM(iPos).iElemParent;
                if (iPos == iPosTop)
                    break;
                if (ELEM(iPos).iElemNext) {
                    iPos = ELEM(iPos).iElemNext;
                    break;
                }
            }
        }
        bSkipChildren = false;
        if (iPos == iPosTop)
            ELEM(iPos).nLength += nShift;
        else
            ELEM(iPos).nStart += nShift;
    }
}

// Shifts the index for a change in text that belongs to no element: iPos is the element before the
// changed spot under iPosParent, or 0 when none comes before it.
void BlMarkup::x_AdjustForNode(int iPosParent, int iPos, int nShift)
{
    if (iPos) {
        x_Adjust(iPos, nShift, true);
        return;
    }
    // The change lies ahead of the first child, so that child moves as well. x_Adjust skips its
    // starting entry, which is why the start is corrected here first.
    int iPosChild = ELEM(iPosParent).iElemChild;
    if (iPosChild) {
        ELEM(iPosChild).nStart += nShift;
        x_Adjust(iPosChild, nShift, false);
    } else {
        // Without children only the parent's length and whatever follows the parent are affected.
        ELEM(iPosParent).nLength += nShift;
        x_Adjust(iPosParent, nShift, true);
    }
}

// Puts iPos into the child list of iPosParent right after iPosBefore, or at the front when that is
// 0. Two rules must survive: MNF_FIRST is set on the first child alone, and the first child's
// iElemPrev names the last child, which lets an append find the end without walking the list.
void BlMarkup::x_LinkElem(int iPosParent, int iPosBefore, int iPos)
{
    ElemPos& elem = ELEM(iPos);
    elem.iElemParent = iPosParent;
    if (iPosBefore) {
        elem.nFlags &= ~MNF_FIRST;
        elem.iElemNext = ELEM(iPosBefore).iElemNext;
        // With no element after it, the new entry is the last child, and the first child's
        // iElemPrev has to say so.
        if (elem.iElemNext)
            ELEM(elem.iElemNext).iElemPrev = iPos;
        else
            ELEM(ELEM(iPosParent).iElemChild).iElemPrev = iPos;
        ELEM(iPosBefore).iElemNext = iPos;
        elem.iElemPrev = iPosBefore;
    } else {
        elem.nFlags |= MNF_FIRST;
        int iPosFirst = ELEM(iPosParent).iElemChild;
        if (iPosFirst) {
            elem.iElemNext = iPosFirst;
            // The old first child held the link to the last child and hands it over. If it was the
            // only child that link named itself, which is still the right last child.
            elem.iElemPrev = ELEM(iPosFirst).iElemPrev;
            ELEM(iPosFirst).iElemPrev = iPos;
            ELEM(iPosFirst).nFlags &= ~MNF_FIRST;
        } else {
            elem.iElemNext = 0;
            // An only child is its own last child.
            elem.iElemPrev = iPos;
        }
        ELEM(iPosParent).iElemChild = iPos;
    }
    // Under entry 0 the level bits stay as the caller left them, 0 for a newly built element.
    if (iPosParent)
        elem.SetLevel(ELEM(iPosParent).Level() + 1);
}

// Pushes the entry onto the list that starts at m_iPosDeleted and is chained through iElemNext.
// That overwrites the link to the next sibling, so the old value is returned. The flags, level
// included, are replaced by MNF_DELETED; anything needed from them must be read before.
int BlMarkup::x_ReleasePos(int iPos)
{
    ElemPos& elem = ELEM(iPos);
    int iPosNext = elem.iElemNext;
    elem.iElemNext = m_iPosDeleted;
    elem.nFlags = MNF_DELETED;
    m_iPosDeleted = iPos;
    return iPosNext;
}

// Releases iPos and everything below it, children before their parent: for <a><b/><c><d/></c></a>
// the order is b, d, c, a. Returns the sibling that followed iPos, so a caller can release a whole
// child list in a loop. The links of the parent and the siblings are not repaired here.
int BlMarkup::x_ReleaseSubDoc(int iPos)
{
    int iPosTop = iPos;
    for (;;) {
        while (ELEM(iPos).iElemChild)
            iPos = ELEM(iPos).iElemChild;
        for (;;) {
            int iPosParent = ELEM(iPos).iElemParent;
            int iPosNext = x_ReleasePos(iPos);
            // Tested before the next sibling is followed, as the siblings of the top element are
            // not part of the release.
            if (iPos == iPosTop)
                return iPosNext;
            if (iPosNext) {
                iPos = iPosNext;
                break;
            }
            // Back to the parent inside the inner loop: it is released next without going down
            // again into its iElemChild, which still names a released entry.
            iPos = iPosParent;
        }
    }
}

// Takes iPos out of its sibling list, releases it with its descendants and returns the sibling
// before it, 0 for a first child. MNF_FIRST decides the case because a first child's iElemPrev
// names the last child and not a neighbour.
int BlMarkup::x_UnlinkElem(int iPos)
{
    ElemPos& elem = ELEM(iPos);
    int iPosParent = elem.iElemParent;
    int iPosPrev = 0;
    if (elem.nFlags & MNF_FIRST) {
        int iPosNext = elem.iElemNext;
        ELEM(iPosParent).iElemChild = iPosNext;
        if (iPosNext) {
            ELEM(iPosNext).iElemPrev = elem.iElemPrev;
            ELEM(iPosNext).nFlags |= MNF_FIRST;
        }
    } else {
        iPosPrev = elem.iElemPrev;
        ELEM(iPosPrev).iElemNext = elem.iElemNext;
        // When the last child goes, the first child must name the one before it as the new last.
        if (elem.iElemNext)
            ELEM(elem.iElemNext).iElemPrev = iPosPrev;
        else
            ELEM(ELEM(iPosParent).iElemChild).iElemPrev = iPosPrev;
    }
    x_ReleaseSubDoc(iPos);
    return iPosPrev;
}

int BlMarkup::x_InsertNew(int iPosParent, int& iPosRel, NodePos& node)
{
    bool bEmptyParentTag = iPosParent && ELEM(iPosParent).IsEmptyElement();
    bool bNoContentParentTags = iPosParent && !ELEM(iPosParent).ContentLen();
    int nFlags = node.nNodeFlags;
    // A self-closed start tag may end in more than one "/" (<a//>): all of them go, or
    // the tag would still read as self-closed once it has content.
    int nSlashes = 0;
    if (bEmptyParentTag && !(ELEM(iPosParent).nFlags & MNF_NONENDED)) {
        int nClose = ELEM(iPosParent).StartAfter() - 1;
        while (nClose - nSlashes - 1 > ELEM(iPosParent).nStart && m_strDoc[static_cast<size_t>(nClose - nSlashes - 1)] == '/')
            ++nSlashes;
    }
    // Three reference points are possible: an element (before or after it), a current node that is
    // no element (node.nLength is not 0), or none, which means the start or the end of the
    // parent's content.
    if (iPosRel && !node.nLength) {
        node.nStart = ELEM(iPosRel).nStart;
        if (!(nFlags & MNF_INSERT))
            node.nStart += ELEM(iPosRel).nLength;
    } else if (bEmptyParentTag) {
        if (ELEM(iPosParent).nFlags & MNF_NONENDED)
            node.nStart = ELEM(iPosParent).StartContent();
        else
            node.nStart = ELEM(iPosParent).StartContent() - nSlashes;
    } else if (node.nLength || (m_nDocFlags & MDF_WRITEFILE)) {
        if (!(nFlags & MNF_INSERT))
            node.nStart += node.nLength;
    } else if (nFlags & (MNF_INSERT | MNF_REPLACE)) {
        node.nStart = ELEM(iPosParent).StartContent();
    } else {
        node.nStart = ELEM(iPosParent).StartAfter() - ELEM(iPosParent).EndTagLen();
    }

    if (!(nFlags & (MNF_WITHNOLINES | MNF_REPLACE)) && !bEmptyParentTag) {
        TokenPos token(m_strDoc.c_str(), m_nDocFlags);
        node.nStart = token.WhitespaceToTag(node.nStart);
    }

    // Turns the reference into the element that will precede the new node: the previous sibling
    // when inserting before an element, the last child when appending without a reference. A
    // current node needs no change, since iPosRel already is the element before it.
    if (!node.nLength) {
        if (iPosRel && (nFlags & MNF_INSERT)) {
            iPosRel = (ELEM(iPosRel).nFlags & MNF_FIRST) ? 0 : ELEM(iPosRel).iElemPrev;
        } else if (!iPosRel && !(nFlags & MNF_INSERT)) {
            int iPosFirst = ELEM(iPosParent).iElemChild;
            if (iPosFirst)
                iPosRel = ELEM(iPosFirst).iElemPrev;
        }
    }

    // Measured before any newline is added, so the index entry covers the markup alone.
    node.nLength = static_cast<int>(node.strMeta.size());
    if (!(nFlags & MNF_WITHNOLINES)) {
        // A parent without content also gets a newline ahead of the node, which moves the node by
        // one byte.
        if (bEmptyParentTag || bNoContentParentTags)
            node.nStart += 1;
        node.strMeta += '\n';
    }

    int nInsertAt = node.nStart;
    int nReplace = 0;
    // The old ">" stays in place and becomes the end of the new end tag, so the text written is
    // everything between the tag's last kept character and that ">". Adding <b/> to <a/> replaces
    // the "/" with ">", newline, <b/>, newline and "</a": 10 bytes for 1, and b starts at offset
    // 4.
    if (bEmptyParentTag) {
        ElemPos& parent = ELEM(iPosParent);
        std::string strParentName = ParsedTagName(m_strDoc, parent.nStart);
        std::string strText = (nFlags & MNF_WITHNOLINES) ? ">" : ">\n";
        strText += node.strMeta;
        strText += "</";
        strText += strParentName;
        // An element without an end, such as <br>, has no slash to drop: the text goes in before
        // its ">" and the start tag keeps its length.
        if (parent.nFlags & MNF_NONENDED) {
            nInsertAt = parent.StartAfter() - 1;
            parent.nFlags &= ~MNF_NONENDED;
        } else {
            nInsertAt = parent.StartAfter() - 1 - nSlashes;
            nReplace = nSlashes;
            parent.AdjustStartTagLen(-nSlashes);
        }
        parent.SetEndTagLen(static_cast<int>(strParentName.size()) + 3);
        node.strMeta = strText;
    } else if (nFlags & MNF_REPLACE) {
        // The parent's recorded length must still be the old one here, because it decides how much
        // old content is replaced. Callers add the shift afterwards.
        nInsertAt = ELEM(iPosParent).StartContent();
        nReplace = ELEM(iPosParent).ContentLen();
    } else if (bNoContentParentTags && !(nFlags & MNF_WITHNOLINES)) {
        node.strMeta.insert(0, 1, '\n');
        nInsertAt = ELEM(iPosParent).StartContent();
    }
    x_DocChange(nInsertAt, nReplace, node.strMeta);
    return nReplace;
}

bool BlMarkup::x_AddElem(const char* pName, int nValue, int nFlags)
{
    return x_AddElem(pName, x_IntToStr(nValue).c_str(), nFlags);
}

bool BlMarkup::AddElem(MCD_CSTR szName, MCD_CSTR szData, int nFlags)
{
    return x_AddElem(szName, szData, nFlags);
}

// Checks everything that can be refused first, so false leaves text and index untouched. Then it
// takes an index entry, writes the markup through x_InsertNew, links the entry and shifts what
// follows. The new element becomes the main position, or the child position with MNF_CHILD.
bool BlMarkup::x_AddElem(const char* pName, const char* pValue, int nFlags)
{
    if (m_nDocFlags & MDF_READFILE)
        return false;
    if (!pName || !*pName)
        return false;
    if ((nFlags & MNF_CHILD) && (!m_iPos || (m_nDocFlags & MDF_WRITEFILE)))
        return false;
    // An element written without an end has no place for a value.
    if ((nFlags & MNF_WITHNOEND) && pValue && *pValue)
        return false;
    // Copies first: the arguments may point into the document itself.
    std::string strName(pName);
    std::string strValue(pValue ? pValue : "");

    int iPosParent, iPosBefore;
    NodePos node(nFlags);
    if (nFlags & MNF_CHILD) {
        iPosParent = m_iPos;
        iPosBefore = m_iPosChild;
    } else {
        // At the main level a current text, comment or similar node takes part as the reference;
        // for a child only the child position counts.
        iPosParent = m_iPosParent;
        iPosBefore = m_iPos;
        node.nStart = m_nNodeOffset;
        node.nLength = m_nNodeLength;
    }

    int nLength, nStartTagLen, nEndTagLen;
    size_t nNameLen = strName.size();
    if (!strValue.empty()) {
        std::string strText = (nFlags & MNF_WITHCDATA) ? x_EncodeCDATASection(strValue.c_str()) : EscapeText(strValue, nFlags);
        // Halving the limit on the escaped text leaves room for the tags, so the later casts to
        // int cannot overflow.
        if (nNameLen + 3 > static_cast<size_t>(ElemPos::MAX_END_TAG_LEN) || strText.size() > static_cast<size_t>(INT_MAX) / 2)
            return false;
        node.strMeta = "<" + strName + ">" + strText + "</" + strName + ">";
        nStartTagLen = static_cast<int>(nNameLen) + 2;
        nEndTagLen = static_cast<int>(nNameLen) + 3;
    } else {
        node.strMeta = "<" + strName;
        if (nFlags & MNF_WITHNOEND)
            node.strMeta += ">";
        else if (nFlags & MNF_WITHXHTMLSPACE)
            node.strMeta += " />";
        else
            node.strMeta += "/>";
        // The whole element is one start tag, which is how IsEmptyElement recognises it. The clamp
        // only keeps the cast in range; a name that long fails the tag length check that follows.
        nStartTagLen = static_cast<int>(node.strMeta.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : node.strMeta.size());
        nEndTagLen = 0;
    }
    if (static_cast<size_t>(nStartTagLen) > static_cast<size_t>(ElemPos::MAX_START_TAG_LEN)
        || !x_InsertFits(iPosParent, node.strMeta.size()))
        return false;
    // Taken now, because x_InsertNew adds newlines and the parent's tags to strMeta.
    nLength = static_cast<int>(node.strMeta.size());

    int iPos = x_GetFreePos();
    int nReplace = x_InsertNew(iPosParent, iPosBefore, node);
    ElemPos& elem = ELEM(iPos);
    elem.nStart = node.nStart;
    elem.iElemChild = 0;
    // Set before linking: x_LinkElem adds MNF_FIRST and the level to these flags.
    elem.nFlags = (nFlags & MNF_WITHNOEND) ? MNF_NONENDED : 0;
    elem.nLength = nLength;
    elem.SetStartTagLen(nStartTagLen);
    elem.SetEndTagLen(nEndTagLen);
    x_LinkElem(iPosParent, iPosBefore, iPos);
    // The walk follows the sibling and parent links, so it can start only once the element is
    // linked. The parent's longer text is accounted for here too, as it is the first ancestor.
    x_Adjust(iPos, static_cast<int>(node.strMeta.size()) - nReplace, false);

    if (nFlags & MNF_CHILD)
        x_SetPos(m_iPosParent, iPosParent, iPos);
    else
        x_SetPos(iPosParent, iPos, 0);
    return true;
}

bool BlMarkup::SetAttrib(MCD_CSTR szAttrib, MCD_CSTR szValue, int nFlags)
{
    return x_SetAttrib(m_iPos, szAttrib, szValue, nFlags);
}

bool BlMarkup::SetAttrib(MCD_CSTR szAttrib, int nValue, int nFlags)
{
    return x_SetAttrib(m_iPos, szAttrib, nValue, nFlags);
}

bool BlMarkup::x_SetAttrib(int iPos, const char* pAttrib, int nValue, int nFlags)
{
    return x_SetAttrib(iPos, pAttrib, x_IntToStr(nValue).c_str(), nFlags);
}

// Replaces the attribute's value or adds the attribute at the end of the search. It works on a
// copy of the tag, so token offsets count from the start of the tag and nNodeStart turns them into
// document offsets. The target is the element at iPos or, when the current node is of another type
// that x_StartTagText accepts, that node.
bool BlMarkup::x_SetAttrib(int iPos, const char* pAttrib, const char* pValue, int nFlags)
{
    if ((m_nDocFlags & MDF_READFILE) || !pAttrib || !*pAttrib)
        return false;
    std::string strTag;
    int nNameOffset = 0;
    if (!x_StartTagText(iPos, strTag, nNameOffset))
        return false;
    bool bElement = (m_nNodeType == MNT_ELEMENT);
    int nNodeStart = bElement ? ELEM(iPos).nStart : m_nNodeOffset;
    std::string strAttrib(pAttrib);
    // Quotes are escaped whatever the caller's flags, since the value is written between double
    // quotes.
    std::string strEscaped = EscapeText(pValue ? pValue : "", nFlags | MNF_ESCAPEQUOTES);

    TokenPos token(strTag.c_str(), m_nDocFlags);
    token.m_nNext = nNameOffset;
    std::string strInsert;
    int nInsertAt, nReplace;
    if (token.FindAttrib(strAttrib.c_str())) {
        // The value is replaced with its quotes; it ends up in double quotes.
        strInsert = "\"" + strEscaped + "\"";
        nInsertAt = token.m_nL;
        nReplace = token.Length();
        // A value that starts right where the space before it ends, unquoted, is really the
        // attribute's own name. Setting checked to 1 in <input checked> inserts ="1" behind the
        // name and replaces nothing.
        bool bBareName = !(token.m_nTokenFlags & MNF_QUOTED) && token.m_nL == token.m_nPreSpaceStart + token.m_nPreSpaceLength;
        if (bBareName) {
            // An attribute written without a value keeps its name and gains one.
            strInsert = "=" + strInsert;
            nInsertAt = token.m_nR + 1;
            nReplace = 0;
        } else if (token.m_nTokenFlags & MNF_QUOTED) {
            // The token covers the characters between the quotes, so the range is widened to take
            // them in. For <a x='1'> the token is 1 byte at offset 6, and the range becomes 3
            // bytes at offset 5.
            --nInsertAt;
            ++nReplace;
            if (token.m_nR + 1 < static_cast<int>(strTag.size()))
                ++nReplace; // the closing quote
        }
    } else {
        strInsert = " " + strAttrib + "=\"" + strEscaped + "\"";
        nInsertAt = token.m_nNext;
        nReplace = 0;
    }
    // Reckoned in 64 bits so that the limits are tested before anything is narrowed to int.
    long long nAdjust = static_cast<long long>(strInsert.size()) - nReplace;
    long long nTagLen = (bElement ? ELEM(iPos).StartTagLen() : m_nNodeLength) + nAdjust;
    if (nTagLen > ElemPos::MAX_START_TAG_LEN || static_cast<long long>(m_strDoc.size()) + nAdjust > INT_MAX)
        return false;

    x_DocChange(nNodeStart + nInsertAt, nReplace, strInsert);
    int nShift = static_cast<int>(nAdjust);
    if (bElement) {
        ELEM(iPos).AdjustStartTagLen(nShift);
        ELEM(iPos).nLength += nShift;
        // The element's content comes after its start tag, so the children have to move too.
        x_Adjust(iPos, nShift, false);
    } else {
        // The node has no index entry: m_iPos is the element before it, and everything behind that
        // element moves.
        x_AdjustForNode(m_iPosParent, m_iPos, nShift);
        m_nNodeLength += nShift;
    }
    return true;
}

// Builds the markup of one node from its text. Only the text types are escaped; a document type is
// taken as complete markup, and the others are wrapped in their delimiters. An unlisted type gives
// an empty string and still returns true.
bool BlMarkup::x_CreateNode(std::string& strNode, int nNodeType, const char* pText)
{
    std::string strText(pText ? pText : "");
    switch (nNodeType) {
    case MNT_ELEMENT:
        strNode = "<" + strText + "/>";
        break;
    case MNT_TEXT:
    case MNT_WHITESPACE:
        strNode = EscapeText(strText);
        break;
    case MNT_CDATA_SECTION:
        // The first "]]>" ends a CDATA section, and a single node cannot be split into two, so
        // such text is refused. x_EncodeCDATASection splits it instead.
        if (strText.find("]]>") != std::string::npos)
            return false;
        strNode = "<![CDATA[" + strText + "]]>";
        break;
    case MNT_PROCESSING_INSTRUCTION:
        strNode = "<?" + strText + "?>";
        break;
    case MNT_COMMENT:
        strNode = "<!--" + strText + "-->";
        break;
    case MNT_DOCUMENT_TYPE:
        strNode = strText;
        break;
    case MNT_LONE_END_TAG:
        strNode = "</" + strText + ">";
        break;
    default:
        strNode.clear();
        break;
    }
    return true;
}

// Cuts each "]]>" between its brackets and its ">", closing one section and opening the next, so
// that neither contains the terminator: a]]>b becomes a section holding a]] and another holding
// >b.
std::string BlMarkup::x_EncodeCDATASection(const char* szData)
{
    std::string strData(szData ? szData : "");
    std::string strCDATA = "<![CDATA[";
    size_t nFrom = 0;
    size_t nFound;
    while ((nFound = strData.find("]]>", nFrom)) != std::string::npos) {
        strCDATA.append(strData, nFrom, nFound - nFrom);
        strCDATA += "]]]]><![CDATA[>";
        nFrom = nFound + 3;
    }
    strCDATA.append(strData, nFrom, std::string::npos);
    strCDATA += "]]>";
    return strCDATA;
}

bool BlMarkup::x_SetData(int iPos, int nValue)
{
    return x_SetData(iPos, x_IntToStr(nValue).c_str(), 0);
}

// Has two cases: a current node that is no element is rebuilt with the same type and new text;
// otherwise the content of the element at iPos is replaced. An element with child elements is
// refused, as replacing its text would drop them.
bool BlMarkup::x_SetData(int iPos, const char* szData, int nFlags)
{
    if (m_nDocFlags & MDF_READFILE)
        return false;
    std::string strData(szData ? szData : "");
    if (iPos == m_iPos && m_nNodeLength) {
        std::string strNode;
        if (!x_CreateNode(strNode, m_nNodeType, strData.c_str()))
            return false;
        long long nAdjust = static_cast<long long>(strNode.size()) - m_nNodeLength;
        if (static_cast<long long>(m_strDoc.size()) + nAdjust > INT_MAX)
            return false;
        x_DocChange(m_nNodeOffset, m_nNodeLength, strNode);
        x_AdjustForNode(m_iPosParent, iPos, static_cast<int>(nAdjust));
        m_nNodeLength = static_cast<int>(strNode.size());
        if (!m_nNodeLength)
            x_SetPos(m_iPosParent, m_iPos, m_iPosChild); // the node is gone: the element before it is current
        return true;
    }
    if (!iPos || ELEM(iPos).iElemChild)
        return false;
    if ((m_nDocFlags & MDF_WRITEFILE) && !(m_nNodeType == MNT_ELEMENT && ELEM(iPos).IsEmptyElement()))
        return false;
    // No newlines are added, because they would become part of the data.
    NodePos node(MNF_REPLACE | MNF_WITHNOLINES);
    node.strMeta = (nFlags & MNF_WITHCDATA) ? x_EncodeCDATASection(strData.c_str()) : EscapeText(strData, nFlags);
    if (!x_InsertFits(iPos, node.strMeta.size()))
        return false;
    int iPosRel = 0;
    int nReplace = x_InsertNew(iPos, iPosRel, node);
    int nAdjust = static_cast<int>(node.strMeta.size()) - nReplace;
    x_Adjust(iPos, nAdjust, false);
    // x_Adjust leaves its starting entry alone, so the element's own length is added here. Setting
    // x in <a/> writes 5 bytes over 1, and the length goes from 4 to 8.
    ELEM(iPos).nLength += nAdjust;
    ELEM(iPos).nFlags &= ~MNF_ILLDATA;
    return true;
}

// Replaces all content of the main element with markup. False has two meanings: the call was
// refused and nothing changed, or the content went in but is not well formed.
bool BlMarkup::x_SetElemContent(const char* szContent)
{
    m_strResult.clear();
    if (x_InFileMode() || !m_iPos || m_nNodeLength)
        return false;
    std::string strContent(szContent ? szContent : "");
    int iPosMain = m_iPos;
    if (ELEM(iPosMain).Level() >= ElemPos::MAX_LEVEL || !x_InsertFits(iPosMain, strContent.size()))
        return false;

    // The new markup is indexed under a virtual parent before anything changes, so
    // content the index cannot hold is refused with the document untouched.
    int iPosFreeBefore = m_iPosFree;
    int iPosVirtual = x_GetFreePos();
    ELEM(iPosVirtual).ClearVirtualParent();
    ELEM(iPosVirtual).SetLevel(ELEM(iPosMain).Level() + 1);
    TokenPos token(strContent.c_str(), m_nDocFlags);
    bool bOverLimit = false;
    x_ParseElem(iPosVirtual, token, bOverLimit);
    if (bOverLimit) {
        // Moving the mark back gives up the entries taken for this parse, so they can be handed
        // out again.
        m_iPosFree = iPosFreeBefore;
        return false;
    }
    m_strResult.clear();
    // Read before the virtual parent is released, which overwrites its flags.
    bool bWellFormed = !(ELEM(iPosVirtual).nFlags & MNF_ILLFORMED);

    int iPosChild = ELEM(iPosMain).iElemChild;
    bool bHadChildren = iPosChild != 0;
    while (iPosChild)
        iPosChild = x_ReleaseSubDoc(iPosChild);
    ELEM(iPosMain).iElemChild = 0;
    if (bHadChildren)
        x_CheckSavedPos();
    ELEM(iPosMain).nFlags = (ELEM(iPosMain).nFlags & ~MNF_ILLDATA) | (ELEM(iPosVirtual).nFlags & MNF_ILLDATA);

    NodePos node(MNF_REPLACE | MNF_WITHNOLINES);
    node.strMeta = strContent;
    int iPosRel = 0;
    int nReplace = x_InsertNew(iPosMain, iPosRel, node);
    int iPosFirst = ELEM(iPosVirtual).iElemChild;
    if (iPosFirst) {
        // Offsets from the parse count from the start of strContent and are moved to their place
        // in the document. This must happen while the new elements still hang under the virtual
        // parent: its zero start tag length stops the walk, which would otherwise run on into the
        // real document.
        x_Adjust(iPosFirst, node.nStart, false);
        ELEM(iPosFirst).nStart += node.nStart;
        ELEM(iPosMain).iElemChild = iPosFirst;
        for (int i = iPosFirst; i; i = ELEM(i).iElemNext)
            ELEM(i).iElemParent = iPosMain;
    }
    x_ReleasePos(iPosVirtual);
    int nAdjust = static_cast<int>(node.strMeta.size()) - nReplace;
    // The new children already have their final offsets, so the walk skips them.
    x_Adjust(iPosMain, nAdjust, true);
    ELEM(iPosMain).nLength += nAdjust;
    x_SetPos(m_iPosParent, iPosMain, 0);
    return bWellFormed;
}

// Parses the text under a virtual parent first, then inserts it and moves its top elements into
// the real child list. True means that exactly one well-formed element went in; false can also
// mean that the text was inserted but is broken, holds no element or holds several.
bool BlMarkup::x_AddSubDoc(const char* pSubDoc, int nFlags)
{
    if (m_nDocFlags & MDF_READFILE)
        return false;
    if ((nFlags & MNF_CHILD) && ((m_nDocFlags & MDF_WRITEFILE) || !m_iPos))
        return false;
    m_strResult.clear();
    std::string strSubDoc(pSubDoc ? pSubDoc : "");

    NodePos node(nFlags);
    int iPosParent, iPosBefore;
    if (nFlags & MNF_CHILD) {
        iPosParent = m_iPos;
        iPosBefore = m_iPosChild;
    } else {
        iPosParent = m_iPosParent;
        iPosBefore = m_iPos;
        node.nStart = m_nNodeOffset;
        node.nLength = m_nNodeLength;
    }
    if (!x_InsertFits(iPosParent, strSubDoc.size()))
        return false;

    int iPosFreeBefore = m_iPosFree;
    int iPosVirtual = x_GetFreePos();
    ELEM(iPosVirtual).ClearVirtualParent();
    ELEM(iPosVirtual).SetLevel(iPosParent ? ELEM(iPosParent).Level() + 1 : 0);
    TokenPos token(strSubDoc.c_str(), m_nDocFlags);
    bool bOverLimit = false;
    int iPosFirst = x_ParseElem(iPosVirtual, token, bOverLimit);
    if (bOverLimit) {
        m_iPosFree = iPosFreeBefore;
        return false;
    }
    m_strResult.clear();
    bool bWellFormed = iPosFirst && !(ELEM(iPosVirtual).nFlags & MNF_ILLFORMED);
    if (ELEM(iPosVirtual).nFlags & MNF_ILLDATA)
        ELEM(iPosParent).nFlags |= MNF_ILLDATA;

    int nExtractStart = 0;
    // Read now, while the first element's iElemPrev still names the last one of the fragment;
    // linking into the document changes it.
    int iPosLast = iPosFirst ? ELEM(iPosFirst).iElemPrev : 0;
    if (bWellFormed) {
        // Only the elements go in: text before the first and after the last is dropped.
        nExtractStart = ELEM(iPosFirst).nStart;
        int nExtractLength = ELEM(iPosLast).StartAfter() - nExtractStart;
        // Several top elements are all inserted, but the answer is false.
        if (iPosLast != iPosFirst)
            bWellFormed = false;
        node.strMeta = strSubDoc.substr(static_cast<size_t>(nExtractStart), static_cast<size_t>(nExtractLength));
    } else {
        // Text that is not well formed goes in as a whole, without an added newline.
        node.strMeta = strSubDoc;
        node.nNodeFlags |= MNF_WITHNOLINES;
    }

    int nReplace = x_InsertNew(iPosParent, iPosBefore, node);
    int nAdjust = static_cast<int>(node.strMeta.size()) - nReplace;
    if (iPosFirst) {
        // Turns fragment offsets into document offsets: an element at 5 in the fragment that lands
        // at 20 moves by 15. As the virtual parent ends the walk, this comes before the linking.
        int nShift = node.nStart - nExtractStart;
        x_Adjust(iPosFirst, nShift, false);
        ELEM(iPosFirst).nStart += nShift;
        int iPosRel = iPosBefore;
        int iPos = iPosFirst;
        while (iPos) {
            // x_LinkElem overwrites iElemNext, so the next fragment element is fetched first.
            int iPosNext = ELEM(iPos).iElemNext;
            x_LinkElem(iPosParent, iPosRel, iPos);
            iPosRel = iPos;
            iPos = iPosNext;
        }
        x_ReleasePos(iPosVirtual);
        // Starts behind the last inserted element and skips its children, as the fragment is
        // already in place.
        x_Adjust(iPosLast, nAdjust, true);
    } else {
        // No element came with it: shift as for a node inserted after the reference.
        x_ReleasePos(iPosVirtual);
        x_AdjustForNode(iPosParent, iPosBefore, nAdjust);
    }

    if (nFlags & MNF_CHILD)
        x_SetPos(m_iPosParent, iPosParent, iPosFirst);
    else
        x_SetPos(iPosParent, iPosFirst, 0);
    return bWellFormed;
}

// Includes the whitespace up to the next tag, the same range that x_RemoveElem deletes.
std::string BlMarkup::x_GetSubDoc(int iPos) const
{
    if (!iPos || x_InFileMode())
        return std::string();
    const ElemPos& elem = ELEM(iPos);
    TokenPos token(m_strDoc.c_str(), m_nDocFlags);
    int nEnd = token.WhitespaceToTag(elem.StartAfter());
    return m_strDoc.substr(static_cast<size_t>(elem.nStart), static_cast<size_t>(nEnd - elem.nStart));
}

// Inserts a node next to the current one and makes it current. An element gets an index entry; the
// other types exist only in the text and are remembered through m_nNodeOffset and m_nNodeLength.
bool BlMarkup::x_AddNode(int nNodeType, const char* pText, int nNodeFlags)
{
    if (m_nDocFlags & MDF_READFILE)
        return false;
    std::string strText(pText ? pText : "");
    if (nNodeType == MNT_ELEMENT && strText.empty())
        return false;
    // Only processing instructions, comments and document types are given a line of their own.
    if (nNodeType != MNT_PROCESSING_INSTRUCTION && nNodeType != MNT_COMMENT && nNodeType != MNT_DOCUMENT_TYPE)
        nNodeFlags |= MNF_WITHNOLINES;
    NodePos node(nNodeFlags);
    if (!x_CreateNode(node.strMeta, nNodeType, strText.c_str()))
        return false;
    if (nNodeType == MNT_ELEMENT && node.strMeta.size() > static_cast<size_t>(ElemPos::MAX_START_TAG_LEN))
        return false;
    if (!x_InsertFits(m_iPosParent, node.strMeta.size()))
        return false;

    int iPosBefore = m_iPos;
    node.nStart = m_nNodeOffset;
    node.nLength = m_nNodeLength;
    node.nNodeType = nNodeType;
    int iPosNew = (nNodeType == MNT_ELEMENT) ? x_GetFreePos() : 0;
    int nReplace = x_InsertNew(m_iPosParent, iPosBefore, node);
    int nAdjust = static_cast<int>(node.strMeta.size()) - nReplace;
    if (nNodeType == MNT_ELEMENT) {
        ElemPos& elem = ELEM(iPosNew);
        elem.nStart = node.nStart;
        elem.nLength = node.nLength;
        elem.SetStartTagLen(node.nLength);
        elem.SetEndTagLen(0);
        elem.iElemChild = 0;
        elem.nFlags = 0;
        x_LinkElem(m_iPosParent, iPosBefore, iPosNew);
        // The new element becomes the reference, so the shift starts behind it and it ends up as
        // the main position. Offset and length go back to 0 because a non-zero m_nNodeLength
        // stands for a current node that is no element.
        iPosBefore = iPosNew;
        node.nStart = 0;
        node.nLength = 0;
    }
    x_AdjustForNode(m_iPosParent, iPosBefore, nAdjust);
    m_iPos = iPosBefore;
    m_iPosChild = 0;
    m_nNodeType = nNodeType;
    m_nNodeOffset = node.nStart;
    m_nNodeLength = node.nLength;
    if (nNodeType != MNT_ELEMENT && !node.nLength)
        x_SetPos(m_iPosParent, m_iPos, 0); // an empty node is none: the element before it stays current
    return true;
}

// ---------------------------------------------------------------- removal

int BlMarkup::x_RemoveElem(int iPos)
{
    // The element goes with the whitespace after it up to the next tag.
    TokenPos token(m_strDoc.c_str(), m_nDocFlags);
    int nAfterEnd = token.WhitespaceToTag(ELEM(iPos).StartAfter());
    int nLen = nAfterEnd - ELEM(iPos).nStart;
    x_DocChange(ELEM(iPos).nStart, nLen, std::string());
    // Has to run before x_UnlinkElem, because the walk starts from this entry's links and
    // releasing it overwrites them. The children are skipped, as they are removed with it.
    x_Adjust(iPos, -nLen, true);
    int iPosPrev = x_UnlinkElem(iPos);
    x_CheckSavedPos();
    return iPosPrev;
}

bool BlMarkup::RemoveElem()
{
    if (x_InFileMode() || !m_iPos || m_nNodeLength)
        return false;
    // The previous sibling becomes the main position, or none when the first child was removed.
    int iPosPrev = x_RemoveElem(m_iPos);
    x_SetPos(m_iPosParent, iPosPrev, 0);
    return true;
}

bool BlMarkup::RemoveChildElem()
{
    if (x_InFileMode() || !m_iPosChild)
        return false;
    int iPosPrev = x_RemoveElem(m_iPosChild);
    x_SetPos(m_iPosParent, m_iPos, iPosPrev);
    return true;
}

bool BlMarkup::RemoveNode()
{
    if (x_InFileMode() || (!m_iPos && !m_nNodeLength) || (m_nNodeType == MNT_ELEMENT && !m_iPos))
        return false;
    x_RemoveNode(m_iPosParent, m_iPos, m_nNodeType, m_nNodeOffset, m_nNodeLength);
    m_iPosChild = 0;
    return true;
}

// Removes exactly the node's own bytes, leaving the whitespace after it, unlike x_RemoveElem. The
// reference arguments are the cursor: they come in describing the node to remove and go out
// describing the node before it.
void BlMarkup::x_RemoveNode(int iPosParent, int& iPos, int& nNodeType, int& nNodeOffset, int& nNodeLength)
{
    int iPosPrev = iPos;
    if (nNodeType == MNT_ELEMENT) {
        // Read before the entry is released; the text itself is cut further down.
        nNodeOffset = ELEM(iPos).nStart;
        nNodeLength = ELEM(iPos).nLength;
        iPosPrev = x_UnlinkElem(iPos);
        x_CheckSavedPos();
    }

    // The node before the removed range becomes current.
    int nPrevOffset = 0;
    if (iPosPrev)
        nPrevOffset = ELEM(iPosPrev).StartAfter();
    else if (iPosParent)
        nPrevOffset = ELEM(iPosParent).StartContent();
    // Nodes other than elements are not indexed, so the one before is found by reading tokens from
    // the end of the previous element, or the start of the content, up to the removed node. With
    // <r><a/>text<!--c--></r>, removing the comment at 11 reads from 7 and makes the 4 bytes of
    // text current.
    TokenPos token(m_strDoc.c_str(), m_nDocFlags);
    token.m_nNext = nPrevOffset;
    NodePos node;
    int nPrevType = 0;
    while (token.m_nNext < nNodeOffset) {
        nPrevOffset = token.m_nNext;
        nPrevType = token.ParseNode(node);
        node.strMeta.clear();
        if (nPrevType == -2)
            break;
    }
    int nPrevLength = nNodeOffset - nPrevOffset;
    // Nothing lies between the previous element and the removed node, or the tokenizer gave up:
    // the element itself is current, or nothing when there is none.
    if (nPrevLength <= 0 || nPrevType == -2) {
        nPrevOffset = 0;
        nPrevLength = 0;
        nPrevType = iPosPrev ? MNT_ELEMENT : 0;
    } else if (nPrevType == 0 && token.m_nNext == nNodeOffset) {
        nPrevType = MNT_LONE_END_TAG;
    } else if (nPrevType <= 1 || (token.m_nNext > nNodeOffset && nPrevType != MNT_TEXT && nPrevType != MNT_WHITESPACE)) {
        // Markup that is no indexed element, or a tag cut short by the removed range.
        nPrevType = MNT_NODE_ERROR;
    }

    x_DocChange(nNodeOffset, nNodeLength, std::string());
    x_AdjustForNode(iPosParent, iPosPrev, -nNodeLength);

    if (nNodeType == MNT_LONE_END_TAG) {
        // The parent is clean again when no end tag is left in its content.
        const ElemPos& parent = ELEM(iPosParent);
        // Relies on the shift just made, which brought the parent's length up to date with the
        // shorter text.
        int nContentEnd = parent.StartContent() + parent.ContentLen();
        TokenPos scan(m_strDoc.c_str(), m_nDocFlags);
        scan.m_nNext = parent.StartContent();
        int iPosChild = parent.iElemChild;
        bool bClean = true;
        while (scan.m_nNext < nContentEnd) {
            int nType = scan.ParseNode(node);
            node.strMeta.clear();
            if (nType == 0 || nType == -1 || nType == -2) {
                bClean = false;
                break;
            }
            // A child element is jumped over by its index entry, so end tags inside it are not
            // taken for the parent's.
            if (nType == 1 && iPosChild) {
                scan.m_nNext = ELEM(iPosChild).StartAfter();
                iPosChild = ELEM(iPosChild).iElemNext;
            }
        }
        if (bClean)
            ELEM(iPosParent).nFlags &= ~MNF_ILLDATA;
    }

    iPos = iPosPrev;
    nNodeType = nPrevType;
    nNodeOffset = nPrevOffset;
    nNodeLength = nPrevLength;
}

// ---------------------------------------------------------------- batched edits

bool BlMarkup::x_QueueElemEdit(const char* pSubDoc)
{
    if (x_InFileMode() || !m_iPos || m_nNodeLength)
        return false;
    // The stored offsets hold only while the text is unchanged, and all edits must share one
    // parent, since a single parent is looked up again after the rebuild.
    if (!m_aQueued.empty()
        && (m_nDocChanges != m_nDocChangesQueued || m_iPosParent != m_iPosQueueParent))
        return false;
    const ElemPos& elem = ELEM(m_iPos);
    TokenPos token(m_strDoc.c_str(), m_nDocFlags);
    int nEnd = token.WhitespaceToTag(elem.StartAfter());
    // Ranges must ascend without overlap, as the rebuild copies the text between them in one pass.
    // This also refuses queuing the same element twice.
    if (!m_aQueued.empty() && elem.nStart < m_aQueued.back().nEnd)
        return false;
    QueuedEdit edit;
    edit.nStart = elem.nStart;
    edit.nEnd = nEnd;
    if (pSubDoc)
        edit.strText = pSubDoc;
    if (m_aQueued.empty()) {
        m_iPosQueueParent = m_iPosParent;
        m_nDocChangesQueued = m_nDocChanges;
    }
    m_aQueued.push_back(std::move(edit));
    return true;
}

bool BlMarkup::ApplyElemEdits()
{
    if (m_aQueued.empty())
        return !x_InFileMode();
    std::vector<QueuedEdit> aQueued;
    // Empties the queue at once, so the edits are dropped on each failing return as well.
    aQueued.swap(m_aQueued);
    if (x_InFileMode() || m_nDocChanges != m_nDocChangesQueued)
        return false;
    size_t nNewSize = m_strDoc.size();
    // The ranges are disjoint parts of the text, so the subtraction cannot go below zero.
    for (const QueuedEdit& edit : aQueued)
        nNewSize = nNewSize - static_cast<size_t>(edit.nEnd - edit.nStart) + edit.strText.size();
    if (nNewSize > static_cast<size_t>(INT_MAX))
        return false;
    // A replacement that is not one well-formed element would leave the document broken
    // where AddSubDoc answers false: the queue is refused, the document stays as it was.
    for (const QueuedEdit& edit : aQueued) {
        if (edit.strText.empty())
            continue;
        // Uses this document's flags, so the replacement is judged under the same parsing options.
        BlMarkup probe(m_nDocFlags & ~(MDF_READFILE | MDF_WRITEFILE));
        if (!probe.SetDoc(edit.strText) || !probe.IsWellFormed())
            return false;
    }

    // The parent starts before every edit: its offset stays and finds it again.
    int iPosParent = m_iPosQueueParent;
    // Start and level are saved now because the new parse rebuilds the index, after which the old
    // entry number means nothing.
    int nParentStart = iPosParent ? ELEM(iPosParent).nStart : 0;
    int nParentLevel = iPosParent ? ELEM(iPosParent).Level() : 0;
    std::string strDoc;
    strDoc.reserve(nNewSize);
    size_t nFrom = 0;
    // Copies the untouched text before each edit, then its replacement, and goes on behind the
    // removed range: in abcdef, replacing 2 to 4 with X gives ab, X, ef.
    for (const QueuedEdit& edit : aQueued) {
        strDoc.append(m_strDoc, nFrom, static_cast<size_t>(edit.nStart) - nFrom);
        strDoc += edit.strText;
        nFrom = static_cast<size_t>(edit.nEnd);
    }
    strDoc.append(m_strDoc, nFrom, std::string::npos);
    m_strDoc.swap(strDoc);
    x_ParseDoc();

    int iPos = 0;
    if (iPosParent) {
        // Down the elements that hold the parent's offset, to its level.
        iPos = ELEM(0).iElemChild;
        // An element that covers the offset without being the parent is entered through its
        // children; any other is passed by for its sibling.
        while (iPos) {
            const ElemPos& elem = ELEM(iPos);
            if (elem.nStart <= nParentStart && nParentStart < elem.StartAfter()) {
                if (elem.nStart == nParentStart && elem.Level() == nParentLevel)
                    break;
                iPos = elem.iElemChild;
            } else {
                iPos = elem.iElemNext;
            }
        }
    }
    x_SetPos(iPos, 0, 0);
    // False here means the edits are in the document but the parent was not found again, and the
    // cursor is at the top.
    return iPos || !iPosParent;
}

} // namespace bl
