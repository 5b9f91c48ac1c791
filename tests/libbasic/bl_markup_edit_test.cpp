// bl::BlMarkup editing, removal, sub-documents and nodes: the exact text each edit
// writes, where the cursor ends up, and that the element index still matches a fresh
// parse of the edited text.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "../fuzz/bl_markup_fuzz_body.h"
#include "bl_markup.h"
#include "bl_markup_internal.h"

namespace {

using bl::BlMarkup;
using bl::BlMarkupInspector;
using bl::ElemPos;

// The edited index against a parse of the edited text.
::testing::AssertionResult IndexMatchesText(const BlMarkup& m)
{
    // The check has two stages: first whether the index is consistent in itself, then whether its
    // tree equals that of a fresh parse. The first catches broken links and ranges before the
    // trees are walked.
    std::string strCheck = zo_fuzz::CheckIndex(m);
    if (!strCheck.empty())
        return ::testing::AssertionFailure() << strCheck << " in " << m.GetDoc();
    // The second object takes over the document flags, so both texts are read under the same
    // settings.
    BlMarkup parsed(m.GetDocFlags());
    parsed.SetDoc(m.GetDoc());
    // Index 0 stands for the whole document, so comparing from there covers the complete tree.
    std::string strDiff = zo_fuzz::CompareTrees(m, 0, parsed, 0);
    if (!strDiff.empty())
        return ::testing::AssertionFailure() << strDiff << " in " << m.GetDoc();
    return ::testing::AssertionSuccess();
}

// Opens the document, enters the first element and finds the named child.
BlMarkup At(const char* pszDoc, const char* pszChild)
{
    BlMarkup m(pszDoc);
    // EXPECT is used because ASSERT contains a bare return, which a function with a return value
    // cannot use. With a null child name the cursor stays inside the root, before its first child.
    EXPECT_TRUE(m.FindElem());
    EXPECT_TRUE(m.IntoElem());
    if (pszChild) {
        EXPECT_TRUE(m.FindElem(pszChild));
    }
    return m;
}

TEST(BlMarkupEdit, BuildsVolumeXmlFromNothing)
{
    // The test leans on the cursor: AddElem makes the new element the main position, so the next
    // AddElem goes after it and SetAttrib changes it without another search. IntoElem moves into
    // an element that is still self-closed, and the first child then splits it into a start and an
    // end tag with line breaks.
    BlMarkup m;
    ASSERT_TRUE(m.AddElem("volume"));
    EXPECT_EQ(m.GetDoc(), "<volume/>\n");
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.AddElem("name", "disk1"));
    EXPECT_EQ(m.GetDoc(), "<volume>\n<name>disk1</name>\n</volume>\n");
    ASSERT_TRUE(m.AddElem("capacity", "10"));
    EXPECT_EQ(m.GetDoc(), "<volume>\n<name>disk1</name>\n<capacity>10</capacity>\n</volume>\n");
    ASSERT_TRUE(m.SetAttrib("unit", "bytes"));
    EXPECT_EQ(m.GetDoc(), "<volume>\n<name>disk1</name>\n<capacity unit=\"bytes\">10</capacity>\n</volume>\n");
    ASSERT_TRUE(m.AddElem("target"));
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.AddElem("format"));
    ASSERT_TRUE(m.AddAttrib("type", "qcow2"));
    EXPECT_EQ(m.GetDoc(), "<volume>\n<name>disk1</name>\n<capacity unit=\"bytes\">10</capacity>\n"
                          "<target>\n<format type=\"qcow2\"/>\n</target>\n</volume>\n");
    EXPECT_TRUE(IndexMatchesText(m));
    EXPECT_TRUE(m.IsWellFormed());
    EXPECT_EQ(m.GetTagName(), "format");
}

// With a null pszMain the cursor stands before the first child. From there AddElem appends after
// the last child, while InsertElem puts the new element before the first one.
struct AddCase {
    const char* pszDoc;
    const char* pszMain; // element made main inside the root first, or null
    int nOp;             // 0 AddElem, 1 InsertElem, 2 AddChildElem, 3 InsertChildElem
    const char* pszName;
    const char* pszData;
    int nFlags;
    const char* pszExpected;
};

// A new element goes in after the whitespace that follows the main element and brings its own
// newline. In the first row the indent that stood before b therefore now stands before c, and b
// starts its line unindented. Text after the main element is not skipped, so c comes before
// "text". CDATA data with ]]> in it is split over two sections, since that sequence would end the
// first. MNF_WITHREFS keeps a reference that is already there and escapes a bare ampersand.
const AddCase kAddCases[] = {
    {"<p>\n  <a/>\n  <b/>\n</p>", "a", 0, "c", nullptr, 0, "<p>\n  <a/>\n  <c/>\n<b/>\n</p>"},
    {"<p>\n  <a/>\n  <b/>\n</p>", nullptr, 0, "c", nullptr, 0, "<p>\n  <a/>\n  <b/>\n<c/>\n</p>"},
    {"<p>\n  <a/>\n  <b/>\n</p>", "b", 1, "c", nullptr, 0, "<p>\n  <a/>\n  <c/>\n<b/>\n</p>"},
    {"<p>\n  <a/>\n  <b/>\n</p>", nullptr, 1, "c", nullptr, 0, "<p>\n  <c/>\n<a/>\n  <b/>\n</p>"},
    {"<p><a/>text</p>", "a", 0, "c", "x", 0, "<p><a/><c>x</c>\ntext</p>"},
    {"<p><a/></p>", "a", 0, "c", "<&>\"", 0, "<p><a/><c>&lt;&amp;&gt;\"</c>\n</p>"},
    {"<p><a/></p>", "a", 0, "c", "'q'", BlMarkup::MNF_ESCAPEQUOTES, "<p><a/><c>&apos;q&apos;</c>\n</p>"},
    {"<p><a/></p>", "a", 0, "c", nullptr, BlMarkup::MNF_WITHNOLINES, "<p><a/><c/></p>"},
    {"<p><a/></p>", "a", 0, "c", nullptr, BlMarkup::MNF_WITHXHTMLSPACE, "<p><a/><c />\n</p>"},
    {"<p><a/></p>", "a", 0, "c", "x]]>y", BlMarkup::MNF_WITHCDATA, "<p><a/><c><![CDATA[x]]]]><![CDATA[>y]]></c>\n</p>"},
    {"<p><a/></p>", "a", 0, "c", "&amp; &", BlMarkup::MNF_WITHREFS, "<p><a/><c>&amp; &amp;</c>\n</p>"},
    {"<p><a/></p>", "a", 2, "c", nullptr, 0, "<p><a>\n<c/>\n</a></p>"},
    {"<p><a></a></p>", "a", 2, "c", nullptr, 0, "<p><a>\n<c/>\n</a></p>"},
    {"<p><a><b/></a></p>", "a", 2, "c", nullptr, 0, "<p><a><b/><c/>\n</a></p>"},
    {"<p><a><b/></a></p>", "a", 3, "c", nullptr, 0, "<p><a><c/>\n<b/></a></p>"},
    {"<p><a>t</a></p>", "a", 2, "c", nullptr, 0, "<p><a>t<c/>\n</a></p>"},
};

TEST(BlMarkupEdit, AddElemTable)
{
    for (const AddCase& c : kAddCases) {
        // Each row starts from a new document, so the expected text shows a single edit.
        BlMarkup m = At(c.pszDoc, c.pszMain);
        bool bDone = false;
        switch (c.nOp) {
        case 0: bDone = m.AddElem(c.pszName, c.pszData, c.nFlags); break;
        case 1: bDone = m.InsertElem(c.pszName, c.pszData, c.nFlags); break;
        case 2: bDone = m.AddChildElem(c.pszName, c.pszData, c.nFlags); break;
        default: bDone = m.InsertChildElem(c.pszName, c.pszData, c.nFlags); break;
        }
        ASSERT_TRUE(bDone) << c.pszDoc;
        EXPECT_EQ(m.GetDoc(), c.pszExpected) << c.pszDoc << " op " << c.nOp;
        EXPECT_TRUE(IndexMatchesText(m));
        // The new element is the main position, or the child position for the child forms.
        EXPECT_EQ(c.nOp >= 2 ? m.GetChildTagName() : m.GetTagName(), c.pszName);
    }
}

TEST(BlMarkupEdit, NumberForms)
{
    BlMarkup m("<r/>");
    ASSERT_TRUE(m.FindElem());
    // AddChildElem leaves r as the main position and makes n the child position. So SetChildAttrib
    // writes v on n, and SetAttrib writes w on r.
    ASSERT_TRUE(m.AddChildElem("n", -42));
    ASSERT_TRUE(m.SetChildAttrib("v", 7));
    ASSERT_TRUE(m.SetAttrib("w", 0));
    EXPECT_EQ(m.GetDoc(), "<r w=\"0\">\n<n v=\"7\">-42</n>\n</r>");
    // IntoElem turns the child position into the main position, so n is current without a search.
    ASSERT_TRUE(m.IntoElem());
    EXPECT_EQ(m.GetTagName(), "n");
    ASSERT_TRUE(m.SetData(12));
    EXPECT_EQ(m.GetData(), "12");
    EXPECT_TRUE(IndexMatchesText(m));
}

TEST(BlMarkupEdit, ElementWithoutEndTag)
{
    BlMarkup m("<p/>");
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.IntoElem());
    // An element without an end tag cannot hold data, so the call is refused before any text is
    // written and the parent stays self-closed.
    EXPECT_FALSE(m.AddElem("br", "x", BlMarkup::MNF_WITHNOEND));
    EXPECT_EQ(m.GetDoc(), "<p/>");
    ASSERT_TRUE(m.AddElem("br", nullptr, BlMarkup::MNF_WITHNOEND));
    EXPECT_EQ(m.GetDoc(), "<p>\n<br>\n</p>");
    EXPECT_TRUE(BlMarkupInspector::Elem(m, BlMarkupInspector::Main(m)).nFlags & BlMarkup::MNF_NONENDED);
    // A child needs a place to end, so br gains the end tag it was made without and loses the
    // MNF_NONENDED mark. Index and text must change together here, or the next edit would work
    // from a wrong end position.
    ASSERT_TRUE(m.AddChildElem("child"));
    EXPECT_EQ(m.GetDoc(), "<p>\n<br>\n<child/>\n</br>\n</p>");
    EXPECT_FALSE(BlMarkupInspector::Elem(m, BlMarkupInspector::Main(m)).nFlags & BlMarkup::MNF_NONENDED);
    EXPECT_TRUE(IndexMatchesText(m));
}

TEST(BlMarkupEdit, RefusalsChangeNothing)
{
    const char* const pszDoc = "<r><a/></r>";
    BlMarkup m(pszDoc);
    // No search has been made yet, so there is no main element to take a child.
    EXPECT_FALSE(m.AddChildElem("c")); // no main position
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.FindChildElem("a"));
    // Null or empty names.
    EXPECT_FALSE(m.AddElem(MCD_CSTR()));
    EXPECT_FALSE(m.AddElem(""));
    EXPECT_FALSE(m.AddChildElem(""));
    EXPECT_FALSE(m.SetAttrib(MCD_CSTR(), "v"));
    EXPECT_FALSE(m.SetAttrib("", "v"));
    EXPECT_FALSE(m.AddChildAttrib("", "v"));
    EXPECT_FALSE(m.AddNode(BlMarkup::MNT_ELEMENT, ""));
    // Text of an element with child elements.
    EXPECT_FALSE(m.SetData("x"));
    // AddNode refuses CDATA that contains its own end mark, whereas AddElem with MNF_WITHCDATA
    // splits such data over two sections.
    EXPECT_FALSE(m.AddNode(BlMarkup::MNT_CDATA_SECTION, "a]]>b"));
    // A refusal has to leave three things alone: the text, the main position and the child
    // position.
    EXPECT_EQ(m.GetDoc(), pszDoc);
    EXPECT_EQ(m.GetTagName(), "r");
    EXPECT_EQ(m.GetChildTagName(), "a");
    // AddChildElem keeps the main position.
    ASSERT_TRUE(m.AddChildElem("c"));
    EXPECT_EQ(m.GetTagName(), "r");
    EXPECT_EQ(m.GetChildTagName(), "c");
}

TEST(BlMarkupEdit, SetAttribTable)
{
    // A replaced value is written in double quotes whatever it had before, while the neighbouring
    // attributes keep their own quotes. A new attribute goes after the last one and before any
    // space that precedes the end of the tag. A value that had no equals sign is replaced in
    // place, and an attribute without a value gains one.
    struct Case {
        const char* pszDoc;
        const char* pszAttrib;
        const char* pszValue;
        const char* pszExpected;
    } const kCases[] = {
        {"<disk type='file' device='disk'/>", "type", "block", "<disk type=\"block\" device='disk'/>"},
        {"<target dev='hda'/>", "bus", "ide", "<target dev='hda' bus=\"ide\"/>"},
        {"<target dev='hda' />", "bus", "ide", "<target dev='hda' bus=\"ide\" />"},
        {"<a x=1>t</a>", "x", "2", "<a x=\"2\">t</a>"},
        {"<a>t</a>", "v", "\"'&<>", "<a v=\"&quot;&apos;&amp;&lt;&gt;\">t</a>"},
        {"<a b \"c\"/>", "b", "d", "<a b \"d\"/>"},
        {"<option selected/>", "selected", "yes", "<option selected=\"yes\"/>"},
        {"<a x='1'/>", "x", "", "<a x=\"\"/>"},
        // A self-closed tag keeps its "/>" even after an unquoted value.
        {"<a x=1\"/>", "y", "2", "<a x=1\" y=\"2\"/>"},
        // A tag name the parser accepts with "?" or "=" in it is never split.
        {"<a?b>t</a?b>", "x", "1", "<a?b x=\"1\">t</a?b>"},
        {"<a?b x='0'/>", "x", "1", "<a?b x=\"1\"/>"},
        {"<a=b/>", "x", "1", "<a=b x=\"1\"/>"},
    };
    for (const Case& c : kCases) {
        BlMarkup m(c.pszDoc);
        ASSERT_TRUE(m.FindElem()) << c.pszDoc;
        ASSERT_TRUE(m.SetAttrib(c.pszAttrib, c.pszValue)) << c.pszDoc;
        EXPECT_EQ(m.GetDoc(), c.pszExpected);
        // Reading the value back undoes the escaping, so the five escaped characters return as
        // they were passed.
        EXPECT_EQ(m.GetAttrib(c.pszAttrib), c.pszValue);
        EXPECT_TRUE(IndexMatchesText(m));
    }
    // Adding an attribute that exists replaces it.
    BlMarkup m("<a x=\"1\"/>");
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.AddAttrib("x", "2"));
    EXPECT_EQ(m.GetDoc(), "<a x=\"2\"/>");
    // An attribute of the XML declaration.
    BlMarkup decl("<?xml version=\"1.0\"?>\n<r/>");
    // FindNode returns the type of the node it stops at and makes it current. SetAttrib then works
    // on the declaration, where the new attribute goes in before the closing question mark.
    ASSERT_EQ(decl.FindNode(BlMarkup::MNT_PROCESSING_INSTRUCTION), BlMarkup::MNT_PROCESSING_INSTRUCTION);
    ASSERT_TRUE(decl.SetAttrib("encoding", "UTF-8"));
    EXPECT_EQ(decl.GetDoc(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>");
    EXPECT_EQ(decl.GetAttrib("encoding"), "UTF-8");
    EXPECT_TRUE(IndexMatchesText(decl));
}

TEST(BlMarkupEdit, SetDataTable)
{
    // A self-closed tag is opened into a pair to take the text. Setting empty data does not fold
    // the pair back, so the second row ends with both tags.
    struct Case {
        const char* pszDoc;
        const char* pszData;
        int nFlags;
        const char* pszExpected;
    } const kCases[] = {
        {"<a/>", "x", 0, "<a>x</a>"},
        {"<a>x</a>", "", 0, "<a></a>"},
        {"<a>old</a>", "a<b>&\"c\"", 0, "<a>a&lt;b&gt;&amp;\"c\"</a>"},
        {"<a>old</a>", "\"", BlMarkup::MNF_ESCAPEQUOTES, "<a>&quot;</a>"},
        {"<a/>", "a]]>b", BlMarkup::MNF_WITHCDATA, "<a><![CDATA[a]]]]><![CDATA[>b]]></a>"},
        {"<a x='1' />", "t", 0, "<a x='1' >t</a>"},
        // Every "/" of a self-closed tag goes, or it would still read as self-closed.
        {"<a//>", "x", 0, "<a>x</a>"},
        {"<a x='1' ///>", "x", 0, "<a x='1' >x</a>"},
    };
    for (const Case& c : kCases) {
        BlMarkup m(c.pszDoc);
        ASSERT_TRUE(m.FindElem()) << c.pszDoc;
        ASSERT_TRUE(m.SetData(c.pszData, c.nFlags)) << c.pszDoc;
        EXPECT_EQ(m.GetDoc(), c.pszExpected);
        // GetData returns the original text: entities are resolved, and the two CDATA sections of
        // a]]>b are joined again.
        EXPECT_EQ(m.GetData(), c.pszData);
        EXPECT_TRUE(IndexMatchesText(m));
    }
    // An unended element gains its end tag; a lone end tag inside is replaced with the rest.
    BlMarkup unended("<r><a></r>");
    ASSERT_TRUE(unended.FindElem());
    // The element a has no end tag, so its content ends at the end tag of r. SetData adds the
    // missing tag and clears MNF_NONENDED.
    ASSERT_TRUE(unended.IntoElem());
    ASSERT_TRUE(unended.FindElem("a"));
    ASSERT_TRUE(unended.SetData("x"));
    EXPECT_EQ(unended.GetDoc(), "<r><a>x</a></r>");
    EXPECT_FALSE(BlMarkupInspector::Elem(unended, BlMarkupInspector::Main(unended)).nFlags & BlMarkup::MNF_NONENDED);
    EXPECT_TRUE(IndexMatchesText(unended));

    BlMarkup lone("<a>x</b></a>");
    // The stray end tag marks its parent with MNF_ILLDATA. It lies inside the content that SetData
    // replaces, so the mark goes with it.
    ASSERT_TRUE(lone.FindElem());
    ASSERT_TRUE(lone.SetData("y"));
    EXPECT_EQ(lone.GetDoc(), "<a>y</a>");
    EXPECT_FALSE(BlMarkupInspector::Elem(lone, BlMarkupInspector::Main(lone)).nFlags & BlMarkup::MNF_ILLDATA);
    // The siblings after an edited element move with the text.
    BlMarkup follow("<r><a>x</a><b>y</b></r>");
    // There was no FindElem before this: FindChildElem finds a under the first element by itself,
    // unlike AddChildElem, which refuses without a main position.
    ASSERT_TRUE(follow.FindChildElem("a"));
    // The text grows from 1 to 11 characters, so the stored start of b has to move by 10. Reading
    // b afterwards would return the wrong slice if it had not.
    ASSERT_TRUE(follow.SetChildData("longer text"));
    ASSERT_TRUE(follow.FindChildElem("b"));
    EXPECT_EQ(follow.GetChildData(), "y");
    EXPECT_TRUE(IndexMatchesText(follow));
}

TEST(BlMarkupEdit, TextFromTheDocumentItselfIsCopiedFirst)
{
    BlMarkup m("<r><a>abcdefghijklmnopqrstuvwxyz</a></r>");
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.FindChildElem("a"));
    // The expected text is copied before the edit, because GetDoc shows the changed document
    // afterwards.
    std::string strBefore = m.GetDoc();
    // Both arguments point into the text that the edit replaces.
    ASSERT_TRUE(m.SetChildData(m.GetDoc().c_str() + 3));
    EXPECT_EQ(m.GetChildData(), strBefore.substr(3));
    std::string strDoc = m.GetDoc();
    ASSERT_TRUE(m.AddChildElem("n", m.GetDoc().c_str()));
    EXPECT_EQ(m.GetChildData(), strDoc);
    strDoc = m.GetDoc();
    ASSERT_TRUE(m.SetAttrib("v", m.GetDoc().c_str() + 1));
    EXPECT_EQ(m.GetAttrib("v"), strDoc.substr(1));
    EXPECT_TRUE(IndexMatchesText(m));
}

TEST(BlMarkupEdit, EditsBeyondTheIndexAreRefused)
{
    // Nesting: the deepest element cannot take a child.
    std::string strOpen, strClose;
    // The loop runs to MAX_LEVEL inclusive, which gives MAX_LEVEL + 1 nested elements. The
    // outermost has level 0, so the innermost sits exactly at the limit.
    for (int i = 0; i <= ElemPos::MAX_LEVEL; ++i) {
        strOpen += "<e>";
        strClose += "</e>";
    }
    BlMarkup deep;
    ASSERT_TRUE(deep.SetDoc(strOpen + strClose));
    // After MAX_LEVEL steps inward, the FindElem that follows the loop lands on the innermost
    // element.
    for (int i = 0; i < ElemPos::MAX_LEVEL; ++i) {
        ASSERT_TRUE(deep.FindElem());
        ASSERT_TRUE(deep.IntoElem());
    }
    ASSERT_TRUE(deep.FindElem());
    EXPECT_EQ(BlMarkupInspector::Elem(deep, BlMarkupInspector::Main(deep)).Level(), ElemPos::MAX_LEVEL);
    EXPECT_FALSE(deep.AddChildElem("x"));
    EXPECT_FALSE(deep.AddChildSubDoc("<x/>"));
    EXPECT_FALSE(deep.SetElemContent("<x/>"));
    // Entering the innermost element is allowed although it is empty. It is adding at that place
    // that would give an element one level beyond the limit.
    ASSERT_TRUE(deep.IntoElem());
    EXPECT_FALSE(deep.AddElem("x"));
    EXPECT_FALSE(deep.AddNode(BlMarkup::MNT_ELEMENT, "x"));
    EXPECT_EQ(deep.GetDoc(), strOpen + strClose);

    // End tag: an empty element whose name would not fit an end tag takes no content.
    std::string strName(ElemPos::MAX_END_TAG_LEN - 2, 'n');
    BlMarkup longName("<" + strName + "/>");
    ASSERT_TRUE(longName.FindElem());
    // The end tag needs three characters besides the name. With a name of MAX_END_TAG_LEN - 2 that
    // makes one more than the limit, so each call that would need an end tag is refused.
    EXPECT_FALSE(longName.AddChildElem("x"));
    EXPECT_FALSE(longName.SetData("x"));
    EXPECT_FALSE(longName.AddElem(strName, "x"));
    EXPECT_EQ(longName.GetDoc(), "<" + strName + "/>");

    // Start tag: an attribute that would make the start tag too long.
    std::string strTag = "<a" + std::string(ElemPos::MAX_START_TAG_LEN - 10, ' ') + "/>";
    BlMarkup longTag(strTag);
    ASSERT_TRUE(longTag.FindElem());
    // The tag starts at MAX_START_TAG_LEN - 6: two characters at the front, two at the end and the
    // blanks. The first attribute takes 6 with its leading space and fills the tag exactly to the
    // limit, so the second has no room.
    EXPECT_TRUE(longTag.SetAttrib("b", "c"));
    EXPECT_FALSE(longTag.SetAttrib("d", "e"));
    EXPECT_TRUE(IndexMatchesText(longTag));
}

// ---------------------------------------------------------------- removal

TEST(BlMarkupRemove, RemoveElemTable)
{
    // RemoveElem takes the whitespace after the element along, but not text. Removing b therefore
    // leaves the indent that stood before it in front of the end tag of p. The previous sibling
    // becomes current, or none if the first child was removed, and child elements go with their
    // parent.
    struct Case {
        const char* pszDoc;
        const char* pszChild;
        const char* pszExpected;
        const char* pszMainAfter;
    } const kCases[] = {
        {"<p>\n  <a/>\n  <b/>\n</p>", "a", "<p>\n  <b/>\n</p>", ""},
        {"<p>\n  <a/>\n  <b/>\n</p>", "b", "<p>\n  <a/>\n  </p>", "a"},
        {"<p><a/>text</p>", "a", "<p>text</p>", ""},
        {"<p><a><x/><y/></a><b/></p>", "a", "<p><b/></p>", ""},
    };
    for (const Case& c : kCases) {
        BlMarkup m = At(c.pszDoc, c.pszChild);
        ASSERT_TRUE(m.RemoveElem());
        EXPECT_EQ(m.GetDoc(), c.pszExpected);
        EXPECT_EQ(m.GetTagName(), c.pszMainAfter);
        EXPECT_TRUE(IndexMatchesText(m));
    }
}

TEST(BlMarkupRemove, FindLoopRemovesEveryMatchingSibling)
{
    BlMarkup m("<domain>\n  <devices>\n    <disk a='1'/>\n    <controller/>\n    <disk a='2'>\n      <source/>\n    </disk>\n"
               "    <interface/>\n    <disk a='3'/>\n  </devices>\n</domain>\n");
    ASSERT_TRUE(m.FindElem("domain"));
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem("devices"));
    ASSERT_TRUE(m.IntoElem());
    int nRemoved = 0;
    // The search goes on from the sibling before the removed element, or from the start of the
    // parent if there is none, so no disk is skipped.
    while (m.FindElem("disk")) {
        ASSERT_TRUE(m.RemoveElem());
        ++nRemoved;
    }
    EXPECT_EQ(nRemoved, 3);
    // The last disk took the newline and two blanks after it along. Its own four blanks remain,
    // which is why the end tag of devices is indented deeper than before.
    EXPECT_EQ(m.GetDoc(), "<domain>\n  <devices>\n    <controller/>\n    <interface/>\n    </devices>\n</domain>\n");
    EXPECT_TRUE(IndexMatchesText(m));
    m.ResetMainPos();
    ASSERT_TRUE(m.FindElem());
    EXPECT_EQ(m.GetTagName(), "controller");
}

TEST(BlMarkupRemove, CursorAfterRemoval)
{
    BlMarkup m = At("<p><a/><b/></p>", "a");
    ASSERT_TRUE(m.RemoveElem());
    // Main position 0 means no current element, but the cursor is still inside p. The next
    // FindElem therefore returns b and does not start over at the root.
    EXPECT_EQ(BlMarkupInspector::Main(m), 0);
    ASSERT_TRUE(m.FindElem());
    EXPECT_EQ(m.GetTagName(), "b");
    ASSERT_TRUE(m.RemoveElem());
    EXPECT_FALSE(m.RemoveElem());
    // Leaving works even from an element whose children are all gone. The emptied p keeps both
    // tags.
    ASSERT_TRUE(m.OutOfElem());
    ASSERT_TRUE(m.IntoElem());
    EXPECT_FALSE(m.FindElem());
    EXPECT_EQ(m.GetDoc(), "<p></p>");

    BlMarkup c("<p><a/><b/><c/></p>");
    ASSERT_TRUE(c.FindElem());
    ASSERT_TRUE(c.FindChildElem("b"));
    // Removing the child position moves it to the previous child a, while the main position stays
    // on p.
    ASSERT_TRUE(c.RemoveChildElem());
    EXPECT_EQ(c.GetChildTagName(), "a");
    EXPECT_EQ(c.GetTagName(), "p");
    EXPECT_EQ(c.GetDoc(), "<p><a/><c/></p>");
    EXPECT_TRUE(IndexMatchesText(c));
}

TEST(BlMarkupRemove, SavedPositionOfARemovedElementIsGone)
{
    BlMarkup m = At("<p><a><x/></a><b/></p>", "a");
    ASSERT_TRUE(m.SavePos("a"));
    // x is a child of a, so its saved position lies inside the part that is removed. b is saved as
    // the control case: its index entry stays valid although its text moves.
    ASSERT_TRUE(m.FindChildElem("x"));
    ASSERT_TRUE(m.SavePos("x"));
    ASSERT_TRUE(m.FindElem("b"));
    ASSERT_TRUE(m.SavePos("b"));
    m.ResetMainPos();
    ASSERT_TRUE(m.FindElem("a"));
    // Positions of removed elements must be forgotten, because RestorePos would otherwise lead to
    // index entries that no longer stand for an element in the text.
    ASSERT_TRUE(m.RemoveElem());
    EXPECT_FALSE(m.RestorePos("a"));
    EXPECT_FALSE(m.RestorePos("x"));
    ASSERT_TRUE(m.RestorePos("b"));
    EXPECT_EQ(m.GetTagName(), "b");
}

TEST(BlMarkupRemove, RemoveNode)
{
    BlMarkup m = At("<p><a/> <!--c--><b/></p>", "a");
    ASSERT_EQ(m.FindNode(BlMarkup::MNT_COMMENT), BlMarkup::MNT_COMMENT);
    // Removing a node makes the one before it current. Here that is the single blank between a and
    // the comment, so the node type becomes whitespace.
    ASSERT_TRUE(m.RemoveNode());
    EXPECT_EQ(m.GetDoc(), "<p><a/> <b/></p>");
    EXPECT_EQ(m.GetNodeType(), BlMarkup::MNT_WHITESPACE);
    EXPECT_TRUE(IndexMatchesText(m));

    BlMarkup n = At("<p><a/><!--c--><b/></p>", "a");
    ASSERT_EQ(n.FindNode(BlMarkup::MNT_COMMENT), BlMarkup::MNT_COMMENT);
    ASSERT_TRUE(n.RemoveNode());
    EXPECT_EQ(n.GetDoc(), "<p><a/><b/></p>");
    EXPECT_EQ(n.GetNodeType(), BlMarkup::MNT_ELEMENT);
    EXPECT_EQ(n.GetTagName(), "a");
    // The main element, without the whitespace after it.
    ASSERT_TRUE(n.RemoveNode());
    EXPECT_EQ(n.GetDoc(), "<p><b/></p>");
    EXPECT_EQ(n.GetNodeType(), 0);
    EXPECT_FALSE(n.RemoveNode());
    EXPECT_TRUE(IndexMatchesText(n));

    // Removing the lone end tag that made the parent ill-formed clears the mark.
    BlMarkup again = At("<p><a/></x></p>", nullptr);
    ASSERT_EQ(again.FindNode(BlMarkup::MNT_LONE_END_TAG), BlMarkup::MNT_LONE_END_TAG);
    ASSERT_TRUE(again.RemoveNode());
    EXPECT_EQ(again.GetDoc(), "<p><a/></p>");
    // The mark sits on the parent, so the cursor has to leave the children before p can be
    // inspected.
    ASSERT_TRUE(again.OutOfElem());
    EXPECT_FALSE(BlMarkupInspector::Elem(again, BlMarkupInspector::Main(again)).nFlags & BlMarkup::MNF_ILLDATA);
}

// ---------------------------------------------------------------- sub-documents and nodes

// Queued removals and replacements write what the same edits made one at a time write,
// and leave the cursor at the start of the same parent.
TEST(BlMarkupBatch, QueuedEditsMatchEditsInPlace)
{
    struct Case {
        const char* pszDoc;
        const char* pszName;    // the children edited, among those of the first element's
        const char* pszReplace; // nullptr: removed
    } const aCases[] = {
        {"<d>\n <a/>\n <b/>\n <a>x</a>\n</d>", "a", nullptr},
        {"<d><a/><b/><a/></d>", "a", nullptr},
        {"<d><a/><a/><a/></d>", "a", nullptr},
        {"<d><a/>text<!--c--><a y='1'>\n<i/></a>\n\t</d>", "a", nullptr},
        {"<d>\n <a/>\n <b/>\n <a>x</a>\n</d>", "a", "<n k=\"v\"/>\n "},
        {"<d><a/><b/><a>x</a></d>", "a", "<n>\n<i/>\n</n>"},
        {"<d><a/><b/></d>", "a", ""},
        {"<d><b/></d>", "a", nullptr},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszDoc);
        std::string strExpected;
        {
            // One at a time: the GetSubDoc text of each goes, the replacement in its place.
            std::string strDoc = c.pszDoc;
            // This object serves to walk the document and is not edited. The expected text is put
            // together from slices of the original string.
            BlMarkup one = At(c.pszDoc, nullptr);
            std::string strBuilt;
            size_t nFrom = 0;
            while (one.FindElem(c.pszName)) {
                std::string strSub = one.GetSubDoc();
                // The search starts at nFrom, past the last match, so an equal element earlier in
                // the text is not found again. GetSubDoc includes the whitespace after an element,
                // the same part that a removal takes. In the first row the slices left over give d
                // with a newline, a blank, b, a newline and a blank.
                size_t nAt = strDoc.find(strSub, nFrom);
                ASSERT_NE(nAt, std::string::npos);
                strBuilt += strDoc.substr(nFrom, nAt - nFrom);
                if (c.pszReplace)
                    strBuilt += c.pszReplace;
                nFrom = nAt + strSub.size();
            }
            strBuilt += strDoc.substr(nFrom);
            strExpected = strBuilt;
        }
        if (!c.pszReplace) {
            BlMarkup removed = At(c.pszDoc, nullptr);
            // A second way to the same text: for removals the plain RemoveElem loop must agree
            // with the string that was built above.
            while (removed.FindElem(c.pszName))
                removed.RemoveElem();
            EXPECT_EQ(removed.GetDoc(), strExpected);
        }

        BlMarkup m = At(c.pszDoc, nullptr);
        // Queueing leaves the text and the cursor as they are, so FindElem moves on to the next
        // match as it would without edits.
        while (m.FindElem(c.pszName)) {
            ASSERT_TRUE(c.pszReplace ? m.QueueReplaceElem(c.pszReplace) : m.QueueRemoveElem());
        }
        ASSERT_TRUE(m.ApplyElemEdits());
        EXPECT_EQ(m.GetDoc(), strExpected);
        EXPECT_TRUE(IndexMatchesText(m));
        // The cursor: at the start of the children of d.
        EXPECT_EQ(BlMarkupInspector::Main(m), 0);
        ASSERT_TRUE(m.OutOfElem());
        EXPECT_EQ(m.GetTagName(), "d");
    }
}

TEST(BlMarkupBatch, ManyEditsAtTheirNestedParent)
{
    // Thousands of children edited under a parent that is not the root, with elements
    // before and after it.
    std::string strDoc = "<r><pre><a/></pre><p>";
    std::string strExpected = strDoc;
    for (int i = 0; i < 5000; ++i) {
        // The blank after each a belongs to its range and disappears with it, so the expected text
        // has none. An odd i is replaced by c and an even one removed: i = 0 leaves b alone, i = 1
        // leaves c and b.
        strDoc += "<a n='" + std::to_string(i) + "'/> <b/>";
        strExpected += (i % 2 ? "<c/>" : std::string()) + "<b/>";
    }
    strDoc += "</p><post><a/></post></r>";
    strExpected += "</p><post><a/></post></r>";
    BlMarkup m(strDoc);
    // The a elements in pre and post are not children of p, so the loop does not reach them. They
    // are there to show that text before the parent stays and text after it moves correctly.
    ASSERT_TRUE(m.FindElem("r") && m.IntoElem() && m.FindElem("p") && m.IntoElem());
    for (int i = 0; m.FindElem("a"); ++i) {
        ASSERT_TRUE(i % 2 ? m.QueueReplaceElem("<c/>") : m.QueueRemoveElem());
    }
    ASSERT_TRUE(m.ApplyElemEdits());
    EXPECT_EQ(m.GetDoc(), strExpected);
    EXPECT_TRUE(IndexMatchesText(m));
    // The a with i = 0 was removed without a replacement, so the first child of p is now a b.
    ASSERT_TRUE(m.FindElem());
    EXPECT_EQ(m.GetTagName(), "b");
    ASSERT_TRUE(m.OutOfElem());
    EXPECT_EQ(m.GetTagName(), "p");
}

// A queue made stale by another edit, or queued out of order or across parents, is
// refused; the document stays as the other edits left it.
TEST(BlMarkupBatch, RefusedQueues)
{
    const char szDoc[] = "<d><a/><b/><a/></d>";
    {
        BlMarkup m = At(szDoc, "a");
        ASSERT_TRUE(m.QueueRemoveElem());
        // A direct edit shifts the text under the queued positions. From then on both queueing and
        // applying are refused, while the attribute itself stays written. The failed apply also
        // empties the queue.
        ASSERT_TRUE(m.SetAttrib("x", "1"));
        EXPECT_FALSE(m.QueueRemoveElem());
        EXPECT_FALSE(m.ApplyElemEdits());
        EXPECT_EQ(m.GetDoc(), "<d><a x=\"1\"/><b/><a/></d>");
        EXPECT_TRUE(m.ApplyElemEdits()); // nothing queued any more
    }
    {
        BlMarkup m = At(szDoc, "b");
        ASSERT_TRUE(m.QueueRemoveElem());
        m.ResetMainPos();
        ASSERT_TRUE(m.FindElem("a"));
        // Edits have to be queued in document order, so that they can be applied in one pass. A
        // refused call leaves the queue as it was, and the apply below still removes b.
        EXPECT_FALSE(m.QueueRemoveElem()); // before one queued
        ASSERT_TRUE(m.FindElem("b"));
        EXPECT_FALSE(m.QueueRemoveElem()); // the same again
        ASSERT_TRUE(m.ApplyElemEdits());
        EXPECT_EQ(m.GetDoc(), "<d><a/><a/></d>");
    }
    {
        BlMarkup m("<d><a><i/></a><b/></d>");
        ASSERT_TRUE(m.FindElem("d") && m.IntoElem() && m.FindElem("a") && m.IntoElem());
        ASSERT_TRUE(m.FindElem("i"));
        ASSERT_TRUE(m.QueueRemoveElem());
        // After this step the cursor is on a, and the search finds its sibling b. The queued i
        // belongs to a while b belongs to d, and one queue serves a single parent.
        ASSERT_TRUE(m.OutOfElem());
        ASSERT_TRUE(m.FindElem("b"));
        EXPECT_FALSE(m.QueueRemoveElem()); // another parent
        m.ResetPos();
        EXPECT_FALSE(m.QueueRemoveElem()); // no element at the cursor
        ASSERT_TRUE(m.ApplyElemEdits());
        EXPECT_EQ(m.GetDoc(), "<d><a></a><b/></d>");
    }
    // A replacement that is not one well-formed element refuses the queue, as AddSubDoc
    // answers false for it: the document stays whole, no edit of the queue made.
    for (const char* pszBad : {"<c>", "<c></e>", "<c/><e/>", "text", "<c a='1/>"}) {
        SCOPED_TRACE(pszBad);
        BlMarkup m = At(szDoc, "a");
        // The first replacement is a good one on purpose. If the queue were applied piece by
        // piece, it would already stand in the text when the second is refused.
        ASSERT_TRUE(m.QueueReplaceElem("<c/>"));
        ASSERT_TRUE(m.FindElem("a"));
        ASSERT_TRUE(m.QueueReplaceElem(pszBad));
        EXPECT_FALSE(m.ApplyElemEdits());
        EXPECT_EQ(m.GetDoc(), szDoc);
        EXPECT_TRUE(m.IsWellFormed());
    }
    {
        // Removing the document's root element is allowed.
        BlMarkup m("<d/>\n");
        ASSERT_TRUE(m.FindElem());
        ASSERT_TRUE(m.QueueRemoveElem());
        ASSERT_TRUE(m.ApplyElemEdits());
        // The newline after the root is part of what is removed, so the document ends up empty.
        EXPECT_EQ(m.GetDoc(), "");
    }
}

TEST(BlMarkupSubDoc, AddSubDocTable)
{
    struct Case {
        const char* pszSubDoc;
        int nOp; // 0 AddSubDoc after a, 1 InsertSubDoc before a, 2 AddChildSubDoc into a
        // The result tells whether the text was one well-formed element, not whether it was
        // inserted. The rows that return false still have the text in the document, so a caller
        // cannot take false to mean that nothing changed.
        bool bResult;
        const char* pszExpected;
    } const kCases[] = {
        {"<x/>", 0, true, "<p><a/><x/>\n<b/></p>"},
        {"  <x/>  ", 0, true, "<p><a/><x/>\n<b/></p>"},
        {"<x><y z='1'/></x>", 1, true, "<p><x><y z='1'/></x>\n<a/><b/></p>"},
        {"<x/><y/>", 0, false, "<p><a/><x/><y/>\n<b/></p>"},
        {"<x>", 0, false, "<p><a/><x><b/></p>"},
        {"just text", 0, false, "<p><a/>just text<b/></p>"},
        {"<x/>", 2, true, "<p><a>\n<x/>\n</a><b/></p>"},
    };
    for (const Case& c : kCases) {
        BlMarkup m = At("<p><a/><b/></p>", "a");
        // Blanks around the sub-document are dropped, and a newline is put after it when it holds
        // complete elements.
        bool bResult = c.nOp == 0 ? m.AddSubDoc(c.pszSubDoc) : c.nOp == 1 ? m.InsertSubDoc(c.pszSubDoc) : m.AddChildSubDoc(c.pszSubDoc);
        EXPECT_EQ(bResult, c.bResult) << c.pszSubDoc;
        EXPECT_EQ(m.GetDoc(), c.pszExpected) << c.pszSubDoc;
        EXPECT_EQ(m.GetResult(), "");
        EXPECT_TRUE(zo_fuzz::CheckIndex(m).empty()) << zo_fuzz::CheckIndex(m);
        // Everything after the insertion moved with the text.
        BlMarkup probe;
        // The walk is done on a copy, so the cursor of m stays where the insertion left it. The
        // last sibling must still read as b, which fails if its stored offset was not moved.
        probe = m;
        probe.ResetMainPos();
        std::string strLast;
        while (probe.FindElem())
            strLast = probe.GetSubDoc();
        EXPECT_EQ(strLast, "<b/>") << c.pszSubDoc;
    }
    BlMarkup child = At("<p><a/></p>", "a");
    // A null text is refused even with a main position, and a proper text is refused without one.
    EXPECT_FALSE(child.AddChildSubDoc(MCD_CSTR()));
    child.ResetMainPos();
    EXPECT_FALSE(child.AddChildSubDoc("<x/>"));
}

TEST(BlMarkupSubDoc, GetSubDocAndContent)
{
    BlMarkup m = At("<p>\n  <a/>\n  <b/>\n</p>", "a");
    // The sub-document of an element reaches up to the next node, so it carries the newline and
    // the indent that follow.
    EXPECT_EQ(m.GetSubDoc(), "<a/>\n  ");
    ASSERT_TRUE(m.FindElem("b"));
    EXPECT_EQ(m.GetSubDoc(), "<b/>\n");
    // Leaving p's children makes p the main position and b the child position, which is why
    // GetChildSubDoc returns b.
    ASSERT_TRUE(m.OutOfElem());
    EXPECT_EQ(m.GetChildSubDoc(), "<b/>\n");

    BlMarkup content("<r><a>text</a></r>");
    ASSERT_TRUE(content.FindElem());
    ASSERT_TRUE(content.IntoElem());
    ASSERT_TRUE(content.FindElem("a"));
    // The main position stays on a, but the child position is cleared because the old content is
    // gone. New children have to be searched for.
    EXPECT_TRUE(content.SetElemContent("<b/><c/>"));
    EXPECT_EQ(content.GetDoc(), "<r><a><b/><c/></a></r>");
    EXPECT_EQ(content.GetTagName(), "a");
    EXPECT_EQ(content.GetChildTagName(), "");
    ASSERT_TRUE(content.FindChildElem("c"));
    EXPECT_TRUE(IndexMatchesText(content));
    // Plain text counts as valid content here, although AddSubDoc answers false for text without
    // an element.
    EXPECT_TRUE(content.SetElemContent("plain"));
    EXPECT_EQ(content.GetDoc(), "<r><a>plain</a></r>");
    EXPECT_FALSE(content.FindChildElem());
    // False again means written but not well formed. The text is in the document, and entry 0 must
    // still span it from start to end.
    EXPECT_FALSE(content.SetElemContent("<x>"));
    EXPECT_EQ(content.GetDoc(), "<r><a><x></a></r>");
    EXPECT_EQ(BlMarkupInspector::Elem(content, 0).nStart, 0);
    EXPECT_EQ(BlMarkupInspector::Elem(content, 0).nLength, static_cast<int>(content.GetDoc().size()));
    EXPECT_TRUE(zo_fuzz::CheckIndex(content).empty());

    BlMarkup empty("<a/>");
    ASSERT_TRUE(empty.FindElem());
    // The self-closed tag is opened without line breaks, unlike with AddChildElem, because the
    // content is written exactly as passed.
    EXPECT_TRUE(empty.SetElemContent("<b/>"));
    EXPECT_EQ(empty.GetDoc(), "<a><b/></a>");
    EXPECT_TRUE(IndexMatchesText(empty));
}

TEST(BlMarkupSubDoc, AddNodeTable)
{
    struct Case {
        const char* pszDoc;
        const char* pszMain;
        int nType;
        const char* pszText;
        const char* pszExpected;
        // The offset is 7 because the start tag of r and the element a take 3 and 4 characters.
        // The length counts the written node: "x<y" takes 6 after escaping, and the newline after
        // a comment or processing instruction is left out. An element is tracked by the main
        // position instead, so both values are 0 there.
        int nNodeOffset, nNodeLength;
    } const kCases[] = {
        {"<r><a/><b/></r>", "a", BlMarkup::MNT_COMMENT, "c", "<r><a/><!--c-->\n<b/></r>", 7, 8},
        {"<r><a/><b/></r>", "a", BlMarkup::MNT_TEXT, "x<y", "<r><a/>x&lt;y<b/></r>", 7, 6},
        {"<r><a/><b/></r>", "a", BlMarkup::MNT_CDATA_SECTION, "d", "<r><a/><![CDATA[d]]><b/></r>", 7, 13},
        {"<r><a/><b/></r>", "a", BlMarkup::MNT_PROCESSING_INSTRUCTION, "pi x", "<r><a/><?pi x?>\n<b/></r>", 7, 8},
        {"<r><a/><b/></r>", "a", BlMarkup::MNT_ELEMENT, "e", "<r><a/><e/><b/></r>", 0, 0},
    };
    for (const Case& c : kCases) {
        BlMarkup m = At(c.pszDoc, c.pszMain);
        ASSERT_TRUE(m.AddNode(c.nType, c.pszText));
        EXPECT_EQ(m.GetDoc(), c.pszExpected);
        EXPECT_EQ(m.GetNodeType(), c.nType);
        EXPECT_EQ(BlMarkupInspector::NodeOffset(m), c.nNodeOffset);
        EXPECT_EQ(BlMarkupInspector::NodeLength(m), c.nNodeLength);
        EXPECT_TRUE(IndexMatchesText(m));
    }
    // Text into an element without content, and then text before it.
    BlMarkup p = At("<r><p></p></r>", "p");
    // p is empty, so the text goes right behind its start tag, at offset 6.
    ASSERT_TRUE(p.IntoElem());
    ASSERT_TRUE(p.AddNode(BlMarkup::MNT_TEXT, "x"));
    EXPECT_EQ(p.GetDoc(), "<r><p>x</p></r>");
    EXPECT_EQ(BlMarkupInspector::NodeOffset(p), 6);
    EXPECT_EQ(BlMarkupInspector::NodeLength(p), 1);
    // InsertNode puts the comment before the current text node and makes the comment current. That
    // is why the SetData that follows changes the comment and leaves x alone.
    ASSERT_TRUE(p.InsertNode(BlMarkup::MNT_COMMENT, "c"));
    EXPECT_EQ(p.GetDoc(), "<r><p><!--c-->\nx</p></r>");
    ASSERT_TRUE(p.SetData("d"));
    EXPECT_EQ(p.GetDoc(), "<r><p><!--d-->\nx</p></r>");
    EXPECT_TRUE(IndexMatchesText(p));
}

TEST(BlMarkupSubDoc, AnEmptyNodeIsNoNode)
{
    // Empty text adds nothing: the element before stays current, and removing the
    // current node then removes that element.
    BlMarkup added = At("<r><a/><b/></r>", "a");
    ASSERT_TRUE(added.AddNode(BlMarkup::MNT_TEXT, ""));
    EXPECT_EQ(added.GetDoc(), "<r><a/><b/></r>");
    EXPECT_EQ(added.GetNodeType(), BlMarkup::MNT_ELEMENT);
    EXPECT_EQ(BlMarkupInspector::NodeOffset(added), 0);
    // As no node was added, this text goes into a, the element that is still current. RemoveNode
    // then takes a together with its text.
    ASSERT_TRUE(added.SetData("x"));
    ASSERT_TRUE(added.RemoveNode());
    EXPECT_EQ(added.GetDoc(), "<r><b/></r>");
    EXPECT_TRUE(IndexMatchesText(added));

    // A text node set to nothing is gone the same way.
    BlMarkup emptied = At("<r><a/>t<b/></r>", "a");
    ASSERT_EQ(emptied.FindNode(BlMarkup::MNT_TEXT), BlMarkup::MNT_TEXT);
    ASSERT_TRUE(emptied.SetData(""));
    EXPECT_EQ(emptied.GetDoc(), "<r><a/><b/></r>");
    // The emptied node leaves nothing to point at, so the cursor falls back to the element before
    // it, here a.
    EXPECT_EQ(emptied.GetNodeType(), BlMarkup::MNT_ELEMENT);
    EXPECT_EQ(emptied.GetTagName(), "a");
    EXPECT_TRUE(IndexMatchesText(emptied));
}

} // namespace
