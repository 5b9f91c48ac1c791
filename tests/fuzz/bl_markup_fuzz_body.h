// The XML markup fuzz check, shared by the libFuzzer target (bl_markup_fuzz.cpp)
// and the GoogleTest that replays the kept inputs (tests/libbasic/bl_markup_fuzz_replay_test.cpp).
//
// Input: document bytes, then (after the first NUL byte, if any) an edit script.
// 1. The document is parsed, the element index checked for consistency and walked
//    with every reading operation.
// 2. The script drives navigation and edits on it. After each step the index and the
//    cursor must still be consistent; while every edit has been one that writes well-formed
//    markup into a well-formed (or empty) document, parsing GetDoc() again must
//    give exactly the tree held by the edited object.
// ZoMarkupFuzzOne returns "" when every check held, else what failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bl_markup.h"
#include "bl_markup_internal.h"

namespace zo_fuzz {

using bl::BlMarkup;
using bl::BlMarkupInspector;
using bl::ElemPos;

// Turns the remaining input bytes into choices, names, texts and markup. The same bytes give the
// same edits, so a failing input can be replayed. The bytes are borrowed, not copied, and must
// outlive the object. Once they run out, Byte() returns 0, which the generators below turn into
// short, finite results.
class Script {
public:
    Script(const uint8_t* p, size_t n) : m_p(p), m_n(n), m_i(0) {}
    bool More() const { return m_i < m_n; }
    uint8_t Byte() { return m_i < m_n ? m_p[m_i++] : 0; }
    // Text of any bytes but NUL, for places where it is escaped.
    std::string AnyText()
    {
        size_t nLen = Byte() % 24;
        std::string s;
        for (size_t k = 0; k < nLen && More(); ++k) {
            char c = static_cast<char>(Byte());
            // A NUL would end the text early wherever it is passed on as a C string, so it becomes
            // a space.
            s += c ? c : ' ';
        }
        return s;
    }
    // Text that cannot close a comment, instruction or CDATA section early.
    std::string SafeText()
    {
        // There is no '>' in the set, so "-->", "?>" and "]]>" cannot arise. Bytes are picked one
        // at a time, so the two bytes of the last character may also turn up alone, as broken
        // UTF-8. The modulus leaves out the terminating NUL.
        static const char kChars[] = "abc xyz-_&<;=\"'\t\n19\xc3\xa9";
        size_t nLen = Byte() % 12;
        std::string s;
        for (size_t k = 0; k < nLen; ++k)
            s += kChars[Byte() % (sizeof(kChars) - 1)];
        return s;
    }
    std::string Name()
    {
        static const char* const kNames[] = {"a", "b", "c", "disk", "name", "x:y", "_z", "\xc3\xa9t", "A", "target"};
        // Values below 200 pick from the table, so names repeat often and searches by name have
        // something to find. The others build a name of 1 to 6 letters: 200 % 26 = 18 starts it
        // with 's'. An exhausted script gives "a".
        uint8_t b = Byte();
        if (b < 200)
            return kNames[b % 10];
        std::string s(1, static_cast<char>('a' + b % 26));
        size_t nLen = Byte() % 6;
        for (size_t k = 0; k < nLen; ++k)
            s += static_cast<char>('a' + Byte() % 26);
        return s;
    }
    // A well-formed element, possibly with attributes, text and children.
    std::string Element(int nDepth)
    {
        std::string strName = Name();
        std::string s = "<" + strName;
        int nAttribs = Byte() % 3;
        // The suffix keeps attribute names apart within one element: two picks of "a" become ak0
        // and ak1. A repeated name would break the promise of a well-formed element.
        for (int k = 0; k < nAttribs; ++k)
            s += " " + Name() + "k" + std::to_string(k) + "=\"" + BlMarkup::EscapeText(AnyText(), BlMarkup::MNF_ESCAPEQUOTES) + "\"";
        uint8_t b = Byte();
        // Ends the recursion with Content(). Starting from depth 0, elements at depths 1 to 3 may
        // still have content, and one at depth 4 is always written as an empty tag, so at most
        // five levels nest. An exhausted script gives 0 here and stops at once.
        if (b % 3 == 0 || nDepth > 3)
            return s + "/>";
        s += ">" + Content(nDepth + 1) + "</" + strName + ">";
        return s;
    }
    std::string Content(int nDepth)
    {
        std::string s;
        int nParts = Byte() % 4;
        for (int k = 0; k < nParts; ++k) {
            uint8_t b = Byte();
            if (b % 4 == 0)
                s += BlMarkup::EscapeText(AnyText());
            else if (b % 4 == 1)
                s += "\n  ";
            else if (b % 4 == 2)
                s += "<!--" + SafeText() + "-->";
            else
                s += Element(nDepth);
        }
        return s;
    }

private:
    const uint8_t* m_p;
    size_t m_n;
    size_t m_i;
};

// Every element reachable from the root lies inside its parent's content, after its
// previous sibling, and its links agree with each other.
inline std::string CheckIndex(const BlMarkup& m)
{
    const std::string& strDoc = m.GetDoc();
    const ElemPos& root = BlMarkupInspector::Elem(m, 0);
    int nFree = BlMarkupInspector::PosFree(m);
    if (root.nStart != 0)
        return "root start is not 0";
    if (static_cast<size_t>(root.nLength) != strDoc.size())
        return "root length " + std::to_string(root.nLength) + " != document length " + std::to_string(strDoc.size());
    // Entries in use have indexes from 1 to nFree - 1 and appear once in a sound tree. More than
    // nFree visits therefore means that the links form a cycle, which would otherwise keep the
    // loop running forever.
    int nVisited = 0;
    // Holds the parents whose children are still to be checked, starting with the root at index 0.
    // An explicit stack keeps deeply nested documents from using up the call stack.
    std::vector<int> aStack(1, 0);
    while (!aStack.empty()) {
        int iParent = aStack.back();
        aStack.pop_back();
        const ElemPos& parent = BlMarkupInspector::Elem(m, iParent);
        // The root entry stands for the whole document and has no tags of its own, so its content
        // runs from 0 to its length.
        int nFrom = iParent ? parent.StartContent() : 0;
        int nTo = iParent ? parent.StartContent() + parent.ContentLen() : parent.nLength;
        int iFirst = parent.iElemChild;
        int iPrev = 0;
        for (int i = iFirst; i; i = BlMarkupInspector::Elem(m, i).iElemNext) {
            // Must come before Elem() is read for this index, because a bad link could point
            // outside the entries in use.
            if (i <= 0 || i >= nFree || ++nVisited > nFree)
                return "bad link or cycle at " + std::to_string(i);
            const ElemPos& e = BlMarkupInspector::Elem(m, i);
            if (e.nFlags & BlMarkup::MNF_DELETED)
                return "released entry " + std::to_string(i) + " still linked";
            if (e.iElemParent != iParent)
                return "parent link of " + std::to_string(i);
            if (((e.nFlags & BlMarkup::MNF_FIRST) != 0) != (i == iFirst))
                return "first flag of " + std::to_string(i);
            // The first child is exempt because its iElemPrev does not hold 0 but the index of the
            // last child; that link is checked after the loop, when iPrev has reached the last
            // one.
            if (i != iFirst && e.iElemPrev != iPrev)
                return "prev link of " + std::to_string(i);
            // nFrom moves to the end of each accepted sibling, so overlaps and wrong order are
            // caught too. In <a><b/><c/></a> the content of a is 3 to 11: b takes 3 to 7, which
            // leaves 7 to 11 for c.
            if (e.nStart < nFrom || e.StartAfter() > nTo || e.StartTagLen() > e.nLength || e.ContentLen() < 0)
                return "element " + std::to_string(i) + " outside its parent's content";
            if (static_cast<size_t>(e.nStart) >= strDoc.size() || strDoc[static_cast<size_t>(e.nStart)] != '<')
                return "element " + std::to_string(i) + " does not start with <";
            nFrom = e.StartAfter();
            iPrev = i;
            aStack.push_back(i);
        }
        if (iFirst && BlMarkupInspector::Elem(m, iFirst).iElemPrev != iPrev)
            return "last-child link under " + std::to_string(iParent);
    }
    return std::string();
}

// The cursor names live elements in parent-main-child order, and a current node is
// either a real span of the text after the main element or none at all (length 0,
// offset 0, and the type of the main position: element or 0).
inline std::string CheckCursor(const BlMarkup& m)
{
    int iParent = BlMarkupInspector::Parent(m);
    int iMain = BlMarkupInspector::Main(m);
    int iChild = BlMarkupInspector::Child(m);
    int nFree = BlMarkupInspector::PosFree(m);
    for (int i : {iParent, iMain, iChild}) {
        // Index 0 is allowed for all three and means that the position is not set, or for the
        // parent that it is the root.
        if (i < 0 || i >= nFree || (i && (BlMarkupInspector::Elem(m, i).nFlags & BlMarkup::MNF_DELETED)))
            return "cursor on a released or unknown entry " + std::to_string(i);
    }
    if (iMain && BlMarkupInspector::Elem(m, iMain).iElemParent != iParent)
        return "main position is no child of the parent position";
    if (iChild && (!iMain || BlMarkupInspector::Elem(m, iChild).iElemParent != iMain))
        return "child position is no child of the main position";
    int nOffset = BlMarkupInspector::NodeOffset(m);
    int nLength = BlMarkupInspector::NodeLength(m);
    int nType = m.GetNodeType();
    if (!nLength) {
        if (nOffset || nType != (iMain ? BlMarkup::MNT_ELEMENT : 0))
            return "no current node, but offset " + std::to_string(nOffset) + " type " + std::to_string(nType);
        return std::string();
    }
    if (nType == 0 || nType == BlMarkup::MNT_ELEMENT)
        return "current node of length " + std::to_string(nLength) + " has type " + std::to_string(nType);
    const ElemPos& parent = BlMarkupInspector::Elem(m, iParent);
    // A node has to lie in the gap between the main element and its next sibling, or before the
    // first child if there is no main element. In <a>xx<b/>yy<c/></a> with b as main element the
    // gap is 9 to 11, which is just the text yy; without one it is 3 to 5.
    int nFrom = iMain ? BlMarkupInspector::Elem(m, iMain).StartAfter() : (iParent ? parent.StartContent() : 0);
    int iNext = iMain ? BlMarkupInspector::Elem(m, iMain).iElemNext : parent.iElemChild;
    int nTo = iNext ? BlMarkupInspector::Elem(m, iNext).nStart : (iParent ? parent.StartContent() + parent.ContentLen() : parent.nLength);
    if (nLength < 0 || nOffset < nFrom || nOffset + nLength > nTo)
        return "current node " + std::to_string(nOffset) + "+" + std::to_string(nLength) + " outside " + std::to_string(nFrom)
            + ".." + std::to_string(nTo);
    return std::string();
}

// The edited object's tree against a fresh parse of its text.
inline std::string CompareTrees(const BlMarkup& a, int ia, const BlMarkup& b, int ib)
{
    int ca = BlMarkupInspector::Elem(a, ia).iElemChild;
    int cb = BlMarkupInspector::Elem(b, ib).iElemChild;
    // Runs on while either side has a child left, so a surplus child on one side is reported
    // instead of being ignored.
    while (ca || cb) {
        if (!ca || !cb)
            return "child count differs under the element at " + std::to_string(BlMarkupInspector::Elem(b, ib).nStart);
        const ElemPos& ea = BlMarkupInspector::Elem(a, ca);
        const ElemPos& eb = BlMarkupInspector::Elem(b, cb);
        // Offsets, lengths and level are compared, not entry indexes, since edits and a fresh
        // parse may number the same elements differently. Of the flags only MNF_NONENDED has to
        // agree.
        if (ea.nStart != eb.nStart || ea.nLength != eb.nLength || ea.StartTagLen() != eb.StartTagLen()
            || ea.EndTagLen() != eb.EndTagLen() || ea.Level() != eb.Level()
            || (ea.nFlags & BlMarkup::MNF_NONENDED) != (eb.nFlags & BlMarkup::MNF_NONENDED))
            return "element differs: edited " + std::to_string(ea.nStart) + "+" + std::to_string(ea.nLength) + "/"
                + std::to_string(ea.StartTagLen()) + "/" + std::to_string(ea.EndTagLen()) + " L" + std::to_string(ea.Level())
                + ", parsed " + std::to_string(eb.nStart) + "+" + std::to_string(eb.nLength) + "/"
                + std::to_string(eb.StartTagLen()) + "/" + std::to_string(eb.EndTagLen()) + " L" + std::to_string(eb.Level());
        std::string r = CompareTrees(a, ca, b, cb);
        if (!r.empty())
            return r;
        ca = ea.iElemNext;
        cb = eb.iElemNext;
    }
    return std::string();
}

// Reads everything at the cursor; only crashes and hangs matter here.
inline size_t ReadHere(const BlMarkup& m)
{
    size_t n = m.GetTagName().size() + m.GetData().size() + m.GetChildData().size() + m.GetElemContent().size()
        + m.GetSubDoc().size() + m.GetChildSubDoc().size() + m.GetChildTagName().size() + m.GetAttrib("a").size()
        + m.GetChildAttrib("b").size() + m.GetAttribName(0).size();
    std::string strName, strValue;
    for (int k = 0; k < 4 && m.GetNthAttrib(k, strName, strValue); ++k)
        n += strName.size() + strValue.size();
    return n;
}

// All attributes at once against each asked for in turn, at the cursor.
inline std::string CheckAttribs(const BlMarkup& m)
{
    std::vector<std::pair<std::string, std::string>> aAll, aNth;
    bool bAny = m.GetAttribs(aAll);
    std::string strName, strValue;
    for (int n = 0; m.GetNthAttrib(n, strName, strValue); ++n)
        aNth.emplace_back(strName, strValue);
    // The order of the attributes counts as well. A false return with a filled list is a
    // contradiction, while true with an empty list is accepted.
    if (aAll != aNth || (!bAny && !aAll.empty()))
        return "all attributes (" + std::to_string(aAll.size()) + ") differ from each in turn ("
            + std::to_string(aNth.size()) + ")";
    return std::string();
}

// Visits the tree depth first through the public navigation calls. After the children are done,
// OutOfElem() must make the entered element the main position again, so that the next FindElem()
// goes on to its sibling. The limits, 5000 elements per level and 200 levels, bound the time and
// the recursion.
inline size_t Walk(BlMarkup& m, int nDepth)
{
    size_t n = 0;
    int nCount = 0;
    while (m.FindElem() && ++nCount < 5000) {
        n += ReadHere(m) + BlMarkupInspector::Path(m, BlMarkupInspector::Main(m)).size();
        if (nDepth < 200 && m.IntoElem()) {
            n += Walk(m, nDepth + 1);
            m.OutOfElem();
        }
    }
    return n;
}

// Set by a debugging driver to print every step.
inline bool& TraceSteps()
{
    // A static inside an inline function is one object for the whole program, so a driver in
    // another source file sets the same flag.
    static bool bTrace = false;
    return bTrace;
}

inline std::string ZoMarkupFuzzOne(const uint8_t* pData, size_t nSize)
{
    // Example: the bytes of <a/> followed by 0, 1, 2 give the document <a/>, then flag byte 1,
    // which selects MDF_IGNORECASE, and one step with op 2, which calls IntoElem().
    size_t nDocLen = 0;
    while (nDocLen < nSize && pData[nDocLen])
        ++nDocLen;
    std::string strDoc(reinterpret_cast<const char*>(pData), nDocLen);
    // Without a NUL byte the script is empty and points at the end of the input, never beyond it.
    // The flag byte is then read as 0.
    Script script(nDocLen < nSize ? pData + nDocLen + 1 : pData + nSize, nDocLen < nSize ? nSize - nDocLen - 1 : 0);
    int nDocFlags = 0;
    uint8_t bFlags = script.Byte();
    if (bFlags & 1)
        nDocFlags |= BlMarkup::MDF_IGNORECASE;
    if (bFlags & 2)
        nDocFlags |= BlMarkup::MDF_TRIMWHITESPACE;
    if (bFlags & 4)
        nDocFlags |= BlMarkup::MDF_COLLAPSEWHITESPACE;

    // 1. Parse, check, walk.
    BlMarkup m(nDocFlags);
    bool bWellFormed = m.SetDoc(strDoc);
    std::string r = CheckIndex(m);
    if (!r.empty())
        return "after parse: " + r;
    // volatile makes the compiler keep the sums, and with them the results of the reading calls.
    volatile size_t nRead = Walk(m, 0);
    nRead = nRead + m.GetError().size();
    m.ResetPos();
    for (int k = 0; k < 2000 && m.FindNode(); ++k) {
        nRead = nRead + ReadHere(m);
        r = CheckAttribs(m);
        if (!r.empty())
            return "after parse: " + r;
    }
    m.ResetPos();

    // 2. Edits.
    bool bStrict = bWellFormed || strDoc.empty();
    // A DOCTYPE may hold broken declarations and still end; then entries are expected.
    bool bCleanStart = m.GetResult().empty();
    // Stops after 300 steps, at the end of the script or when the document reaches 1 MiB,
    // whichever comes first. bStrict can only go from true to false in here: once an edit may have
    // written broken markup, later texts are no longer compared with a fresh parse.
    for (int nStep = 0; nStep < 300 && script.More() && m.GetDoc().size() < (1u << 20); ++nStep) {
        uint8_t op = script.Byte();
        std::string strName, strText;
        bool bDone = false;
        switch (op % 20) {
        case 0:
            m.FindElem(script.Byte() & 1 ? MCD_CSTR() : MCD_CSTR(script.Name()));
            break;
        case 1:
            m.FindChildElem(script.Byte() & 1 ? MCD_CSTR() : MCD_CSTR(script.Name()));
            break;
        case 2:
            m.IntoElem();
            break;
        case 3:
            m.OutOfElem();
            break;
        case 4: {
            uint8_t b = script.Byte();
            if (b % 3 == 0)
                m.ResetPos();
            else if (b % 3 == 1)
                m.ResetMainPos();
            else
                m.ResetChildPos();
            break;
        }
        case 5: {
            static const int kTypes[] = {0, BlMarkup::MNT_ELEMENT, BlMarkup::MNT_TEXT, BlMarkup::MNT_WHITESPACE,
                                         BlMarkup::MNT_COMMENT, BlMarkup::MNT_TEXT_AND_WHITESPACE,
                                         BlMarkup::MNT_EXCLUDE_WHITESPACE, BlMarkup::MNT_PROCESSING_INSTRUCTION};
            m.FindNode(kTypes[script.Byte() % 8]);
            break;
        }
        case 6:
        case 7: {
            strName = script.Name();
            // One byte drives three choices: the low two bits the call, the next three the flags,
            // and 0x40 whether there is text. For 0x5A these are 2 for AddChildElem(), 22 % 8 = 6
            // for MNF_WITHNOEND, and text, so the strict comparison ends with this step.
            uint8_t b = script.Byte();
            static const int kFlags[] = {0, BlMarkup::MNF_WITHNOLINES, BlMarkup::MNF_WITHXHTMLSPACE, BlMarkup::MNF_WITHCDATA,
                                         BlMarkup::MNF_WITHREFS, BlMarkup::MNF_ESCAPEQUOTES, BlMarkup::MNF_WITHNOEND, 0};
            int nFlags = kFlags[(b >> 2) % 8];
            if (b & 0x40)
                strText = script.AnyText();
            if (nFlags == BlMarkup::MNF_WITHNOEND)
                bStrict = false; // an element without end tag may take later siblings in
            switch (b % 4) {
            case 0: bDone = m.AddElem(strName, strText.empty() ? MCD_CSTR() : MCD_CSTR(strText), nFlags); break;
            case 1: bDone = m.InsertElem(strName, strText.empty() ? MCD_CSTR() : MCD_CSTR(strText), nFlags); break;
            case 2: bDone = m.AddChildElem(strName, strText.empty() ? MCD_CSTR() : MCD_CSTR(strText), nFlags); break;
            // The second argument ranges from -100 to 155, so negative values and values beyond
            // the text are tried too. MNF_WITHNOEND is masked out for this call.
            default: bDone = m.InsertChildElem(strName, static_cast<int>(script.Byte()) - 100, nFlags & ~BlMarkup::MNF_WITHNOEND); break;
            }
            break;
        }
        case 8: {
            strName = script.Name();
            strText = script.AnyText();
            uint8_t b = script.Byte();
            if (b % 4 == 0)
                m.SetAttrib(strName, strText);
            else if (b % 4 == 1)
                m.AddAttrib(strName, static_cast<int>(b) - 7);
            else if (b % 4 == 2)
                m.SetChildAttrib(strName, strText, BlMarkup::MNF_WITHREFS);
            else
                m.AddChildAttrib(strName, strText);
            break;
        }
        case 9: {
            uint8_t b = script.Byte();
            bool bNode = BlMarkupInspector::NodeLength(m) != 0;
            // Raw node kinds take the text as markup.
            if (bNode && (m.GetNodeType() == BlMarkup::MNT_DOCUMENT_TYPE || m.GetNodeType() == BlMarkup::MNT_NODE_ERROR
                          || m.GetNodeType() == BlMarkup::MNT_LONE_END_TAG))
                bStrict = false;
            // With a current node the text may go into a comment or an instruction, where it is
            // not escaped, so it must not contain a closing sequence. Without one it becomes
            // element data, and any text will do.
            strText = bNode ? script.SafeText() : script.AnyText();
            static const int kFlags[] = {0, BlMarkup::MNF_WITHCDATA, BlMarkup::MNF_WITHREFS, BlMarkup::MNF_ESCAPEQUOTES};
            if (b & 0x10)
                m.SetChildData(strText, kFlags[b % 4]);
            else if (b & 0x20)
                m.SetData(static_cast<int>(b) * 1000);
            else
                m.SetData(strText, kFlags[b % 4]);
            break;
        }
        case 10: {
            uint8_t b = script.Byte();
            if (b % 3 == 0)
                m.RemoveElem();
            else if (b % 3 == 1)
                m.RemoveChildElem();
            else
                m.RemoveNode();
            break;
        }
        case 11:
        case 12: {
            uint8_t b = script.Byte();
            // Builds one or two well-formed elements, with optional white space around them, so
            // the strict comparison stays on. Two elements added at the top level give the
            // document several roots, which the check after the switch tolerates.
            std::string strSub = (b & 0x10 ? "  " : "") + script.Element(0) + (b & 0x20 ? script.Element(0) : "")
                + (b & 0x40 ? "\n" : "");
            if (b % 4 == 0)
                m.AddSubDoc(strSub);
            else if (b % 4 == 1)
                m.InsertSubDoc(strSub);
            else if (b % 4 == 2)
                m.AddChildSubDoc(strSub);
            else
                m.InsertChildSubDoc(strSub);
            break;
        }
        case 13:
            m.SetElemContent(script.Content(0));
            break;
        case 14: {
            uint8_t b = script.Byte();
            static const int kTypes[] = {BlMarkup::MNT_TEXT, BlMarkup::MNT_WHITESPACE, BlMarkup::MNT_COMMENT,
                                         BlMarkup::MNT_PROCESSING_INSTRUCTION, BlMarkup::MNT_CDATA_SECTION, BlMarkup::MNT_ELEMENT};
            int nType = kTypes[(b >> 1) % 6];
            // The text has to suit the type: plain text is escaped and may hold anything, an
            // element needs a valid name, and white space must stay white space. The remaining
            // types are written as they are and get text that cannot close them early.
            strText = (nType == BlMarkup::MNT_TEXT) ? script.AnyText()
                    : (nType == BlMarkup::MNT_ELEMENT) ? script.Name()
                    : (nType == BlMarkup::MNT_WHITESPACE) ? std::string(" \n")
                    : script.SafeText();
            if (b & 1)
                m.InsertNode(nType, strText);
            else
                m.AddNode(nType, strText);
            break;
        }
        case 15: {
            uint8_t b = script.Byte();
            strName = script.Name();
            if (b & 1)
                m.SavePos(strName, b % 3);
            else
                m.RestorePos(strName, b % 3);
            break;
        }
        case 16: {
            // Markup as given, broken or not.
            strText = script.AnyText();
            uint8_t b = script.Byte();
            // Stays off for the rest of the run, even if a later edit removes the broken part
            // again.
            bStrict = false;
            if (b % 3 == 0)
                m.SetElemContent(strText);
            else if (b % 3 == 1)
                m.AddSubDoc(strText);
            else
                m.AddNode(b & 4 ? BlMarkup::MNT_DOCUMENT_TYPE : BlMarkup::MNT_LONE_END_TAG, strText);
            break;
        }
        case 17: {
            // The copy must have the same tree and text as its source. Assigning it back lets the
            // following steps run on copied data, and since copy is destroyed at the end of this
            // block, m must not depend on its storage.
            BlMarkup copy;
            copy = m;
            r = CompareTrees(copy, 0, m, 0);
            if (!r.empty())
                return "copy: " + r;
            if (copy.GetDoc() != m.GetDoc())
                return "copy: text differs";
            m = copy;
            break;
        }
        default:
            nRead = nRead + ReadHere(m);
            break;
        }
        (void)bDone;
        if (TraceSteps())
            fprintf(stderr, "step %d op %d name [%s] text [%s] cursor %d/%d/%d node %d+%d strict %d\n%s\n----\n", nStep, op % 20,
                    strName.c_str(), strText.c_str(), BlMarkupInspector::Parent(m), BlMarkupInspector::Main(m),
                    BlMarkupInspector::Child(m), BlMarkupInspector::NodeOffset(m), BlMarkupInspector::NodeLength(m),
                    bStrict, m.GetDoc().c_str());
        nRead = nRead + ReadHere(m);

        // The order matters: CheckCursor() follows links and offsets from the index, so it runs
        // only once the index has proved consistent.
        r = CheckIndex(m);
        if (r.empty())
            r = CheckCursor(m);
        if (r.empty())
            r = CheckAttribs(m);
        if (!r.empty())
            return "step " + std::to_string(nStep) + " op " + std::to_string(op % 20) + ": " + r;
        if (bStrict) {
            // Parsed with the same document flags, so that differences come from the edits and not
            // from the settings.
            BlMarkup parsed(nDocFlags);
            bool bParsedWellFormed = parsed.SetDoc(m.GetDoc());
            r = CompareTrees(m, 0, parsed, 0);
            if (!r.empty())
                return "step " + std::to_string(nStep) + " op " + std::to_string(op % 20) + ": " + r;
            // Strict edits may still leave several roots or none, so results with these two
            // messages are accepted. Any other message means that an edit wrote bad markup, but
            // only if the first parse gave none: a message from the input document could otherwise
            // be blamed on the edits.
            if (bCleanStart && !parsed.GetResult().empty() && parsed.GetResult().find("root_has_sibling") == std::string::npos
                && parsed.GetResult().find("no_root_element") == std::string::npos)
                return "step " + std::to_string(nStep) + " op " + std::to_string(op % 20) + ": edits wrote broken markup: "
                    + parsed.GetResult();
            // The edited object must also agree with the fresh parse on whether the document is
            // well-formed, so its own state has to follow the edits.
            if (bParsedWellFormed != m.IsWellFormed())
                return "step " + std::to_string(nStep) + ": well-formedness differs";
        }
    }
    return std::string();
}

} // namespace zo_fuzz
