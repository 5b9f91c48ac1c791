// bl::BlMarkup parsing: well-formedness, the result document and GetError for
// broken markup, the element index it builds, and documents beyond the index.
#include <gtest/gtest.h>

#include <string>

#include "bl_markup.h"
#include "bl_markup_internal.h"
#include "../fuzz/bl_markup_fuzz_body.h"

namespace {

using bl::BlMarkup;
using bl::BlMarkupInspector;
using bl::ElemPos;

struct ParseCase {
    const char* pszDoc;
    int nDocFlags;
    // Expected both from SetDoc and from IsWellFormed afterwards. It can be true while pszResult
    // is not empty, as for the broken declaration inside a DOCTYPE, and false with an empty
    // result, as for the empty document.
    bool bWellFormed;
    // The whole result document, with entries in the order the parse adds them. One broken text
    // can give two: "<A></a>" reports the end tag when it is met and the open A only at the end of
    // the text.
    const char* pszResult;
    // The readable form of the result. Where several entries exist, the table expects the message
    // of the first one only.
    const char* pszError;
};

// Offsets count bytes from 0. In "<a><b></a>" the start tag b is at 3 and "</a>" begins at 6;
// offset2 is 7, one past that "<". When the text ends before any end tag is found, offset2 is the
// length of the text, such as 3 for "<a>". An unquoted value takes the slash with it, so "<a
// x=1/>" is an open start tag, not an empty element.
const ParseCase kParseCases[] = {
    {"<a><b></a>", 0, false, "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"7\"/>",
     "start tag 'b' at offset 3 expecting end tag at offset 7"},
    {"<a></b></a>", 0, false, "<lone_end_tag tagname=\"b\" offset=\"3\"/>", "lone end tag 'b' at offset 3"},
    {"<a/><b/>", 0, false, "<root_has_sibling/>", "root element has sibling"},
    {"just text", 0, false, "<no_root_element/>", "no root element"},
    {"", 0, false, "", ""},
    {"<a x='1>2'/>", 0, true, "", ""},
    {"<a x=1/>", 0, false, "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"8\"/>",
     "start tag 'a' at offset 0 expecting end tag at offset 8"},
    {"<a>", 0, false, "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"3\"/>",
     "start tag 'a' at offset 0 expecting end tag at offset 3"},
    {"<r><!--></r>", 0, true, "", ""},
    {"<r><!-x></r>", 0, false, "<comment_tag_syntax offset=\"3\"/>", "tag syntax error at offset 3 expecting - to begin comment"},
    {"<r><1></r>", 0, false, "<first_tag_syntax offset=\"3\"/>", "tag syntax error at offset 3 expecting tag name / ! or ?"},
    {"<r><!y></r>", 0, false, "<exclamation_tag_syntax offset=\"3\"/>", "tag syntax error at offset 3 expecting 'DOCTYPE' [ or -"},
    {"<r><![x]></r>", 0, false, "<cdata_section_syntax offset=\"3\"/>", "tag syntax error at offset 3 expecting 'CDATA'"},
    {"<r><![CDATA[<a></b>]]></r>", 0, true, "", ""},
    {"<r/><a", 0, false, "<unterminated_tag_syntax type=\"start_tag\" offset=\"4\"/>", "unterminated tag at offset 4"},
    {"<r/><!--", 0, false, "<unterminated_tag_syntax type=\"comment\" offset=\"4\"/>", "unterminated tag at offset 4"},
    {"<r/><?pi", 0, false, "<unterminated_tag_syntax type=\"processing_instruction\" offset=\"4\"/>", "unterminated tag at offset 4"},
    {"<r/><!DOCTYPE", 0, false, "<unterminated_tag_syntax type=\"document_type\" offset=\"4\"/>", "unterminated tag at offset 4"},
    {"<r></r", 0, false,
     "<unterminated_tag_syntax type=\"end_tag\" offset=\"3\"/><unended_start_tag tagname=\"r\" offset=\"0\" offset2=\"6\"/>",
     "unterminated tag at offset 3"},
    {"<!DOCTYPE r [<!ENTITY e 'x'>]><r/>", 0, true, "", ""},
    // A broken declaration inside the DOCTYPE is reported, but the DOCTYPE still ends.
    {"<!DOCTYPE r [<!x>]><r/>", 0, true, "<doctype_tag_syntax offset=\"0\"/>",
     "tag syntax error at offset 0 expecting markup declaration"},
    {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n<r a=\"1\"/>\n", 0, true, "", ""},
    {"<A></a>", 0, false, "<lone_end_tag tagname=\"a\" offset=\"3\"/><unended_start_tag tagname=\"A\" offset=\"0\" offset2=\"7\"/>",
     "lone end tag 'a' at offset 3"},
    {"<A></a>", BlMarkup::MDF_IGNORECASE, true, "", ""},
    // Only the first syntax problem reaches the message.
    {"<r><1><!y></r>", 0, false, "<first_tag_syntax offset=\"3\"/><exclamation_tag_syntax offset=\"6\"/>",
     "tag syntax error at offset 3 expecting tag name / ! or ?"},
    {"<r></x></y></r>", 0, false, "<lone_end_tag tagname=\"x\" offset=\"3\"/><lone_end_tag tagname=\"y\" offset=\"7\"/>",
     "lone end tag 'x' at offset 3"},
    // A tag name holding a quote is stored escaped and read back plain.
    {"<r></a\"b></r>", 0, false, "<lone_end_tag tagname=\"a&quot;b\" offset=\"3\"/>", "lone end tag 'a\"b' at offset 3"},
    // Bytes of 0x80 and above are name characters; a quoted ">" does not end a tag.
    {"<\xc3\xa9t a='>'>x</\xc3\xa9t>", 0, true, "", ""},
    {"<r>a>b</r>", 0, true, "", ""},
};

TEST(BlMarkupParse, WellFormedResultAndErrorTable)
{
    for (const ParseCase& c : kParseCases) {
        BlMarkup m(c.nDocFlags);
        EXPECT_EQ(m.SetDoc(c.pszDoc), c.bWellFormed) << c.pszDoc;
        EXPECT_EQ(m.IsWellFormed(), c.bWellFormed) << c.pszDoc;
        EXPECT_EQ(m.GetResult(), c.pszResult) << c.pszDoc;
        EXPECT_EQ(m.GetError(), c.pszError) << c.pszDoc;
        // The text is kept byte for byte, even when the parse reports it as broken.
        EXPECT_EQ(m.GetDoc(), c.pszDoc);
    }
}

TEST(BlMarkupParse, ConstructorParsesAndDefaultIsEmpty)
{
    BlMarkup empty;
    EXPECT_EQ(empty.GetDoc(), "");
    // Without a document there is no root element, so the result is false although no error is
    // reported.
    EXPECT_FALSE(empty.IsWellFormed());
    EXPECT_EQ(BlMarkupInspector::Parent(empty), 0);
    EXPECT_EQ(BlMarkupInspector::Main(empty), 0);
    EXPECT_EQ(BlMarkupInspector::Child(empty), 0);
    EXPECT_FALSE(empty.FindElem());

    // A constructor cannot return the outcome of its parse, so it has to be asked for afterwards.
    BlMarkup m("<a><b></a>");
    EXPECT_FALSE(m.IsWellFormed());
    EXPECT_EQ(m.GetResult(), "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"7\"/>");
}

// The stream modes are not offered: their bits never reach the document.
TEST(BlMarkupParse, StreamModeFlagsAreRefused)
{
    const int nModes = BlMarkup::MDF_READFILE | BlMarkup::MDF_WRITEFILE | BlMarkup::MDF_APPENDFILE;
    BlMarkup m(nModes | BlMarkup::MDF_IGNORECASE);
    EXPECT_EQ(m.GetDocFlags(), BlMarkup::MDF_IGNORECASE);
    // Setting flags replaces the whole set: the earlier case flag is gone and only the trimming
    // flag is left once the stream bits are removed.
    m.SetDocFlags(nModes | BlMarkup::MDF_TRIMWHITESPACE);
    EXPECT_EQ(m.GetDocFlags(), BlMarkup::MDF_TRIMWHITESPACE);
    EXPECT_TRUE(m.SetDoc("<a> x </a>"));
    ASSERT_TRUE(m.FindElem());
    EXPECT_EQ(m.GetData(), "x");
    // Adding a child shows that the document is still an ordinary one that can be edited after the
    // stream bits were asked for.
    EXPECT_TRUE(m.AddChildElem("b"));
}

// Index entries as the parse leaves them: start, length, start-tag and end-tag lengths.
struct Extent {
    // All four are byte counts, and nLength covers the whole element with both tags and its
    // content. For "<b></b>" that is 7, with 3 for the start tag and 4 for the end tag.
    int nStart, nLength, nStartTagLen, nEndTagLen;
    bool bNonEnded;
};

// A main position must be set before the call. Without one the index is 0, whose entry describes
// the whole document and not an element.
Extent ExtentOf(const BlMarkup& m)
{
    const ElemPos& e = BlMarkupInspector::Elem(m, BlMarkupInspector::Main(m));
    return {e.nStart, e.nLength, e.StartTagLen(), e.EndTagLen(), (e.nFlags & BlMarkup::MNF_NONENDED) != 0};
}

TEST(BlMarkupParse, UnendedElementIsClosedAtItsStartTagAndStillFound)
{
    BlMarkup m("<a><b></a>");
    ASSERT_TRUE(m.FindElem("a"));
    Extent a = ExtentOf(m);
    // The broken child does not affect its parent: a still covers all 10 bytes, from 0 to the end
    // of its 4-byte end tag.
    EXPECT_EQ(a.nLength, 10);
    EXPECT_EQ(a.nEndTagLen, 4);
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem("b"));
    Extent b = ExtentOf(m);
    EXPECT_EQ(b.nStart, 3);
    // The length is that of the start tag alone, as no end tag was found. The flag is what tells
    // this element apart from a self-closed one, which also has an end tag length of 0.
    EXPECT_EQ(b.nLength, 3);
    EXPECT_EQ(b.nStartTagLen, 3);
    EXPECT_EQ(b.nEndTagLen, 0);
    EXPECT_TRUE(b.bNonEnded);
}

TEST(BlMarkupParse, ChildrenOfAnUnendedElementBecomeItsFollowingSiblings)
{
    BlMarkup m("<r><a><b/><c/></r>");
    EXPECT_FALSE(m.IsWellFormed());
    ASSERT_TRUE(m.FindElem("r"));
    ASSERT_TRUE(m.IntoElem());
    std::string strOrder;
    while (m.FindElem())
        strOrder += m.GetTagName();
    // Closing a at its own start tag leaves b and c under r, next to a and in document order.
    // Entering a afterwards finds nothing.
    EXPECT_EQ(strOrder, "abc");
    m.ResetMainPos();
    ASSERT_TRUE(m.FindElem("a"));
    EXPECT_TRUE(m.IntoElem());
    EXPECT_FALSE(m.FindElem());
}

TEST(BlMarkupParse, LoneEndTagMarksItsParentAndIsSkipped)
{
    BlMarkup m("<a></b><c/></a>");
    ASSERT_TRUE(m.FindElem("a"));
    EXPECT_TRUE(BlMarkupInspector::Elem(m, BlMarkupInspector::Main(m)).nFlags & BlMarkup::MNF_ILLDATA);
    // The length is 3 + 4 + 4 + 4 = 15, so the skipped "</b>" still counts as content of a, and a
    // ends at its own end tag.
    EXPECT_EQ(ExtentOf(m).nLength, 15);
    ASSERT_TRUE(m.IntoElem());
    EXPECT_TRUE(m.FindElem("c"));
}

TEST(BlMarkupParse, EmptyAndContentlessElements)
{
    BlMarkup m("<r><a/><b></b></r>");
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem("a"));
    Extent a = ExtentOf(m);
    // The whole of "<a/>" counts as its start tag, which makes start tag length and element length
    // both 4.
    EXPECT_EQ(a.nStartTagLen, 4);
    EXPECT_EQ(a.nEndTagLen, 0);
    EXPECT_EQ(a.nLength, 4);
    EXPECT_TRUE(BlMarkupInspector::Elem(m, BlMarkupInspector::Main(m)).IsEmptyElement());
    ASSERT_TRUE(m.FindElem("b"));
    EXPECT_EQ(BlMarkupInspector::Elem(m, BlMarkupInspector::Main(m)).ContentLen(), 0);
    // No content is not the same as an empty element: "<b></b>" has content length 0 but owns an
    // end tag.
    EXPECT_FALSE(BlMarkupInspector::Elem(m, BlMarkupInspector::Main(m)).IsEmptyElement());
}

TEST(BlMarkupParse, NulByteEndsTheParse)
{
    // The length is given because a plain literal would stop at the zero byte: 4 bytes for "<r/>",
    // 1 for the zero and 8 for the two tags after it make 13.
    std::string strDoc("<r/>\0<x/><y/>", 13);
    BlMarkup m;
    EXPECT_TRUE(m.SetDoc(strDoc));
    EXPECT_EQ(m.GetDoc().size(), 13u);
    // Entry 0 covers all 13 bytes, although x and y after the zero byte are not indexed. Without
    // them r has no sibling and the document counts as well-formed.
    EXPECT_EQ(BlMarkupInspector::Elem(m, 0).nLength, 13);
    ASSERT_TRUE(m.FindElem());
    EXPECT_EQ(m.GetTagName(), "r");
    EXPECT_FALSE(m.FindElem());
}

TEST(BlMarkupParse, DeepNestingParses)
{
    std::string strDoc;
    for (int i = 0; i < 100; ++i)
        strDoc += "<e>";
    for (int i = 0; i < 100; ++i)
        strDoc += "</e>";
    BlMarkup m;
    ASSERT_TRUE(m.SetDoc(strDoc));
    int nDepth = 0;
    // Entering succeeds for the innermost, empty e as well, so it is counted before the next
    // search fails and ends the loop.
    while (m.FindElem("e") && m.IntoElem())
        ++nDepth;
    EXPECT_EQ(nDepth, 100);
}

// The shapes that cost most per byte, at the bound a saved definition may have: each is
// indexed as its smaller twin is, whatever its size.
TEST(BlMarkupParse, ShapesOfAFullSizeDocumentAreIndexedWhole)
{
    // Together with the root this stays below the 65536 levels the index can hold, so the
    // documents test size and not refusal.
    const int kDepth = 65000;
    std::string strOpen;
    for (int i = 0; i < kDepth; ++i)
        strOpen += "<e>";

    // Unended all the way down: each closed where its parent's end tag comes, its
    // children following it, every one under the root.
    BlMarkup unended;
    EXPECT_FALSE(unended.SetDoc("<r>" + strOpen + "</r>"));
    EXPECT_EQ(zo_fuzz::CheckIndex(unended), "");
    ASSERT_TRUE(unended.FindElem("r"));
    ASSERT_TRUE(unended.IntoElem());
    int nSiblings = 0;
    while (unended.FindElem("e")) {
        ++nSiblings;
        // Entry 1 is the first element of the document, the root r. Each e must hang directly
        // under it, not under the e before it.
        EXPECT_EQ(BlMarkupInspector::Parent(unended), 1);
    }
    EXPECT_EQ(nSiblings, kDepth);
    // The first report is for the innermost e. It starts at 3 + 3 * 64999 = 195000, which is 3 *
    // kDepth, and the end tag that closes r begins at 195003, so offset2 is 195004.
    EXPECT_EQ(unended.GetError(), "start tag 'e' at offset " + std::to_string(3 * kDepth)
                                      + " expecting end tag at offset "
                                      + std::to_string(3 * kDepth + 4));

    // End tags that no open element has, below all of them: each skipped, the nesting
    // kept.
    std::string strLone;
    // A thousand different names, none of them open, add up to about 3 MiB, so each end tag is
    // looked up with all 65000 elements still open.
    for (int i = 0; strLone.size() < (3u << 20); ++i)
        strLone += "</z" + std::to_string(i % 1000) + ">";
    std::string strClose;
    for (int i = 0; i < kDepth; ++i)
        strClose += "</e>";
    BlMarkup lone;
    EXPECT_FALSE(lone.SetDoc("<r>" + strOpen + strLone + strClose + "</r>"));
    EXPECT_EQ(zo_fuzz::CheckIndex(lone), "");
    EXPECT_EQ(lone.GetError(), "lone end tag 'z0' at offset " + std::to_string(3 + 3 * kDepth));
    int nDepth = 0;
    ASSERT_TRUE(lone.FindElem("r"));
    // Each round enters one level and looks for the next e. The innermost one can be entered but
    // holds no e, so exactly kDepth rounds are counted.
    while (lone.IntoElem() && lone.FindElem("e"))
        ++nDepth;
    EXPECT_EQ(nDepth, kDepth);

    // Many elements, one long text.
    std::string strMany = "<r>";
    // An element takes 9 bytes plus the digits of its number, at most 15 here. More than 4 MiB
    // therefore gives over 279000 elements, which is what the bound of 250000 below rests on.
    for (int i = 0; strMany.size() < (4u << 20); ++i)
        strMany += "<x y='" + std::to_string(i) + "'/>";
    BlMarkup many;
    ASSERT_TRUE(many.SetDoc(strMany + "</r>"));
    ASSERT_TRUE(many.FindElem());
    ASSERT_TRUE(many.IntoElem());
    int nCount = 0;
    while (many.FindElem("x"))
        EXPECT_EQ(many.GetAttrib("y"), std::to_string(nCount++));
    EXPECT_GT(nCount, 250000);
    const std::string strText(4u << 20, 'x');
    BlMarkup text;
    // The entity at the very end shows that decoding reaches the last byte of the long text.
    ASSERT_TRUE(text.SetDoc("<r>" + strText + "&amp;</r>"));
    ASSERT_TRUE(text.FindElem());
    EXPECT_EQ(text.GetData(), strText + "&");
}

// An end tag matches an open element whose name it begins, where that name ends or goes
// on with "=", "[" or "]"; case folds only where the document ignores case.
TEST(BlMarkupParse, EndTagsMatchOpenNamesAsBefore)
{
    struct Case {
        const char* pszDoc;
        int nDocFlags;
        bool bWellFormed;
    };
    // "<a=b>" is closed by "</a>" because the name goes on with "=", but "<ab>" is not. In the two
    // rows with bytes of 0x80 and above, the case of an A before such a byte is ignored and the
    // case of an A after it is not. Those bytes stand apart from the letter in the literal because
    // a hex escape takes every hex digit that follows, so "\xa9A" would be read as one number. An
    // end tag with no name closes nothing.
    const Case kCases[] = {
        {"<r><a=b></a></r>", 0, true},
        {"<r><a[1]></a></r>", 0, true},
        {"<r><a]></a></r>", 0, true},
        {"<r><a=b></a=b></r>", 0, true},
        {"<r><ab></a></r>", 0, false},
        {"<r><a></ab></r>", 0, false},
        {"<r><A></a></r>", 0, false},
        {"<r><A></a></r>", BlMarkup::MDF_IGNORECASE, true},
        {"<r><\xc3\xa9" "A></\xc3\xa9" "a></r>", BlMarkup::MDF_IGNORECASE, false},
        {"<r><A\xc3\xa9></a\xc3\xa9></r>", BlMarkup::MDF_IGNORECASE, true},
        {"<r><a></></r>", 0, false},
    };
    for (const Case& c : kCases) {
        BlMarkup m(c.nDocFlags);
        EXPECT_EQ(m.SetDoc(c.pszDoc), c.bWellFormed) << c.pszDoc;
        EXPECT_EQ(zo_fuzz::CheckIndex(m), "") << c.pszDoc;
    }
}

TEST(BlMarkupParse, ANewParseDropsTheOldIndexAndCursor)
{
    BlMarkup m("<a><b/></a>");
    ASSERT_TRUE(m.FindElem("a"));
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem("b"));
    ASSERT_TRUE(m.SavePos("p"));
    EXPECT_TRUE(m.SetDoc("<x/>"));
    EXPECT_EQ(BlMarkupInspector::Main(m), 0);
    EXPECT_EQ(BlMarkupInspector::Parent(m), 0);
    // A saved position holds element indexes, and those would point to other elements, or to none,
    // in the new document.
    EXPECT_FALSE(m.RestorePos("p"));
    // Entry 0 is the document and entry 1 is x, so the next free one is 2. A higher number would
    // mean that entries of the old document were left in place.
    EXPECT_EQ(BlMarkupInspector::PosFree(m), 2);
}

// What the element index cannot hold is refused with a result entry, never stored wrapped.
TEST(BlMarkupParse, StartTagBeyondTheIndexIsRefused)
{
    // With "<a" and "/>" around the spaces the tag is 4 bytes longer than the limit. It starts at
    // 3, behind "<r>".
    std::string strDoc = "<r><a" + std::string(ElemPos::MAX_START_TAG_LEN, ' ') + "/></r>";
    BlMarkup m;
    EXPECT_FALSE(m.SetDoc(strDoc));
    EXPECT_EQ(m.GetResult(), "<index_limit type=\"start_tag\" offset=\"3\"/>");
    EXPECT_EQ(m.GetError(), "index limit exceeded by start_tag at offset 3");
    // After a refusal not even r can be found, though it came before the tag that was too long.
    // The text itself is kept in full.
    EXPECT_FALSE(m.FindElem());
    EXPECT_EQ(m.GetDoc().size(), strDoc.size());

    // Four spaces fewer bring the tag to exactly the limit, which must still be stored with its
    // true length.
    std::string strLongest = "<a" + std::string(ElemPos::MAX_START_TAG_LEN - 4, ' ') + "/>";
    EXPECT_TRUE(m.SetDoc(strLongest));
    ASSERT_TRUE(m.FindElem("a"));
    EXPECT_EQ(BlMarkupInspector::Elem(m, BlMarkupInspector::Main(m)).StartTagLen(), ElemPos::MAX_START_TAG_LEN);
}

TEST(BlMarkupParse, EndTagBeyondTheIndexIsRefused)
{
    // The end tag adds 3 bytes to the name, "</" and ">", so it is one byte over the limit. It
    // begins right after the start tag, which is the name plus 2 bytes, hence the expected offset.
    std::string strName(ElemPos::MAX_END_TAG_LEN - 2, 'n');
    std::string strDoc = "<" + strName + "></" + strName + ">";
    BlMarkup m;
    EXPECT_FALSE(m.SetDoc(strDoc));
    EXPECT_EQ(m.GetResult(), "<index_limit type=\"end_tag\" offset=\"" + std::to_string(strName.size() + 2) + "\"/>");
    EXPECT_FALSE(m.FindElem());

    // One letter less makes the end tag exactly as long as the limit allows.
    strName.pop_back();
    EXPECT_TRUE(m.SetDoc("<" + strName + "></" + strName + ">"));
    ASSERT_TRUE(m.FindElem());
    EXPECT_EQ(BlMarkupInspector::Elem(m, BlMarkupInspector::Main(m)).EndTagLen(), ElemPos::MAX_END_TAG_LEN);
}

TEST(BlMarkupParse, NestingBeyondTheIndexIsRefused)
{
    const int nDeepest = ElemPos::MAX_LEVEL + 1; // levels 0 .. 65535
    std::string strOpen, strClose;
    for (int i = 0; i < nDeepest; ++i) {
        strOpen += "<e>";
        strClose += "</e>";
    }
    BlMarkup m;
    EXPECT_TRUE(m.SetDoc(strOpen + strClose));
    // The extra element sits inside the innermost e, one level deeper than the index can store.
    // Its offset is the length of all the start tags before it, 3 bytes each.
    EXPECT_FALSE(m.SetDoc(strOpen + "<e/>" + strClose));
    EXPECT_EQ(m.GetResult(), "<index_limit type=\"depth\" offset=\"" + std::to_string(3 * nDeepest) + "\"/>");
    EXPECT_FALSE(m.FindElem());
}

// ---------------------------------------------------------------- result document

TEST(BlMarkupResult, EntriesCarryTheirAttributesInOrder)
{
    struct Case {
        const char* pszID;
        const char* pszVal;
        // nCode picks the attribute names. With 0 the value is written as tagname and the numbers
        // as offset and offset2. A null value or a number of -1 leaves its attribute out, but 0 is
        // a real number and is written, as in length="0".
        int nCode, n, n2;
        const char* pszExpected;
    } const kCases[] = {
        {"bom", nullptr, 0, -1, -1, "<bom/>"},
        {"lone_end_tag", "b", 0, 3, -1, "<lone_end_tag tagname=\"b\" offset=\"3\"/>"},
        {"unended_start_tag", "b", 0, 3, 7, "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"7\"/>"},
        {"read", "UTF-8", BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, 0, -1, "<read encoding=\"UTF-8\" length=\"0\"/>"},
        {"file_error", "No such file or directory", BlMarkup::MRC_MSG | BlMarkup::MRC_NUMBER, 2, -1,
         "<file_error msg=\"No such file or directory\" n=\"2\"/>"},
        {"nulls_removed", nullptr, BlMarkup::MRC_COUNT, 4, -1, "<nulls_removed count=\"4\"/>"},
        {"unterminated_tag_syntax", "start_tag", BlMarkup::MRC_TYPE, 9, -1,
         "<unterminated_tag_syntax type=\"start_tag\" offset=\"9\"/>"},
        {"x", "<&>\"'", 0, -1, -1, "<x tagname=\"&lt;&amp;&gt;&quot;&apos;\"/>"},
    };
    for (const Case& c : kCases) {
        std::string strResult;
        bl::x_AddResult(strResult, c.pszID, c.pszVal, c.nCode, c.n, c.n2);
        EXPECT_EQ(strResult, c.pszExpected);
    }
}

TEST(BlMarkupResult, ModifyUpdatesTheFirstEntryOfThatName)
{
    std::string strResult = "<bom/><read encoding=\"UTF-8\" length=\"5\"/><read length=\"1\"/>";
    // Only the length of the first read entry changes; its encoding and the later read entry stay
    // as they are.
    bl::x_AddResult(strResult, "read", MCD_CSTR(), BlMarkup::MRC_MODIFY | BlMarkup::MRC_LENGTH, 7);
    EXPECT_EQ(strResult, "<bom/><read encoding=\"UTF-8\" length=\"7\"/><read length=\"1\"/>");

    std::string strNoEncoding = "<read length=\"5\"/>";
    // An attribute the entry does not have yet is added behind the existing ones.
    bl::x_AddResult(strNoEncoding, "read", "UTF-8", BlMarkup::MRC_MODIFY | BlMarkup::MRC_ENCODING);
    EXPECT_EQ(strNoEncoding, "<read length=\"5\" encoding=\"UTF-8\"/>");

    std::string strWithout = "<bom/><reader length=\"5\"/>";
    // The name must match as a whole, so "reader" is not taken for "read". Without a matching
    // entry nothing is changed and no new one is added.
    bl::x_AddResult(strWithout, "read", MCD_CSTR(), BlMarkup::MRC_MODIFY | BlMarkup::MRC_LENGTH, 7);
    EXPECT_EQ(strWithout, "<bom/><reader length=\"5\"/>");
}

TEST(BlMarkupResult, StopsGrowingAtAThousandCharacters)
{
    // The size is checked before an entry is added, and entries are not cut. At 999 the 6
    // characters of "<bom/>" still go in whole and make 1005; from there on nothing is added.
    std::string strResult(999, ' ');
    bl::x_AddResult(strResult, "bom");
    EXPECT_EQ(strResult.size(), 1005u);
    bl::x_AddResult(strResult, "bom");
    EXPECT_EQ(strResult.size(), 1005u);

    // Many lone end tags: the result stays bounded.
    std::string strDoc = "<r>";
    for (int i = 0; i < 500; ++i)
        strDoc += "</x>";
    strDoc += "</r>";
    BlMarkup m;
    EXPECT_FALSE(m.SetDoc(strDoc));
    // One entry here is about 40 characters, so the last one let in can take the result only a
    // little past 1000. All 500 entries would need some 19000.
    EXPECT_LT(m.GetResult().size(), 1100u);
    EXPECT_EQ(m.GetError(), "lone end tag 'x' at offset 3");
}

// ---------------------------------------------------------------- element index storage

TEST(BlMarkupIndex, GrowsOneSegmentAtATimeKeepingEntries)
{
    bl::ElemPosTree tree;
    tree.GrowElemPosTree(8);
    EXPECT_EQ(tree.GetSize(), 8);
    EXPECT_EQ(tree.SegsUsed(), 1);
    // The table of segment pointers has room for 4 segments, although only one is in use.
    EXPECT_EQ(tree.m_nSegs, 4);

    bl::ElemPosTree big;
    big.GrowElemPosTree(65530);
    for (int i = 0; i < 65530; ++i)
        big.GetRefElemPosAt(i).nStart = i;
    // A segment holds 65536 entries and one call adds at most one segment, so asking for 200000
    // gives 2 * 65536 = 131072. A caller that needs more has to call again.
    big.GrowElemPosTree(200000);
    EXPECT_EQ(big.GetSize(), 131072);
    EXPECT_EQ(big.SegsUsed(), 2);
    bool bKept = true;
    // The first segment was made with 65530 entries and had to be enlarged before a second could
    // follow; its contents must survive that.
    for (int i = 0; i < 65530; ++i)
        bKept = bKept && big.GetRefElemPosAt(i).nStart == i;
    EXPECT_TRUE(bKept);

    // From empty straight into the second segment.
    bl::ElemPosTree fresh;
    fresh.GrowElemPosTree(70000);
    // Starting from nothing, one call may fill the first segment and open the second: 65536 + 4464
    // entries.
    EXPECT_EQ(fresh.GetSize(), 70000);
    fresh.GetRefElemPosAt(0).nStart = 1;
    // Entry 69999 lies in the second segment. Writing to both ends shows that the two segments are
    // really there and do not overlap.
    fresh.GetRefElemPosAt(69999).nStart = 2;
    EXPECT_EQ(fresh.GetRefElemPosAt(0).nStart + fresh.GetRefElemPosAt(69999).nStart, 3);
    BlMarkup large(("<r>" + std::string(5000000, ' ') + "</r>").c_str());
    EXPECT_TRUE(large.IsWellFormed());

    bl::ElemPosTree copy;
    copy.CopyElemPosTree(&tree, 3);
    EXPECT_EQ(copy.GetSize(), 8);
}

TEST(BlMarkupIndex, ManyElementsGrowTheIndexPastOneSegment)
{
    std::string strDoc = "<r>";
    for (int i = 0; i < 70000; ++i)
        strDoc += "<i/>";
    strDoc += "</r>";
    BlMarkup m;
    ASSERT_TRUE(m.SetDoc(strDoc));
    // The root and its 70000 children do not fit into one segment, so the index has to grow into a
    // second one for this document.
    EXPECT_GT(BlMarkupInspector::Tree(m).GetSize(), 65536);
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.IntoElem());
    int nCount = 0;
    // Following the siblings to the end crosses from the first segment into the second, so a link
    // damaged by the growth would change the count.
    while (m.FindElem("i"))
        ++nCount;
    EXPECT_EQ(nCount, 70000);
}

} // namespace
