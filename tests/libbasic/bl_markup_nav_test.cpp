// bl::BlMarkup navigation, reading, paths, nodes, saved positions and assignment.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bl_markup.h"
#include "bl_markup_internal.h"

namespace {

using bl::BlMarkup;
using bl::BlMarkupInspector;

// The cursor as tag names: parent/main/child ("-" for none).
std::string Cursor(const BlMarkup& m)
{
    // Index 0 stands for "no element" in the cursor's three positions, so it is shown as "-" and
    // its entry is not read.
    auto name = [&m](int i) {
        if (!i)
            return std::string("-");
        const std::string& strDoc = m.GetDoc();
        // nStart is the offset of the "<", so one more is the first byte of the name. The name
        // runs to the first space, "/" or ">". For "<b><c/></b>" the entry of c starts at 3, the
        // name at 4, and it ends at the "/" at 5. Test documents used with this helper must not
        // put a tab or line break after the name.
        size_t nFrom = static_cast<size_t>(BlMarkupInspector::Elem(m, i).nStart) + 1;
        return strDoc.substr(nFrom, strDoc.find_first_of(" />", nFrom) - nFrom);
    };
    return name(BlMarkupInspector::Parent(m)) + "/" + name(BlMarkupInspector::Main(m)) + "/" + name(BlMarkupInspector::Child(m));
}

TEST(BlMarkupNav, FindElemSearchesOnlyAfterTheMainPosition)
{
    // The b stands between two a elements, so the test can tell a forward search from one that
    // starts over: after b, the search for "a" must give "3" and not "1".
    BlMarkup m("<r><a>1</a><b>2</b><a>3</a></r>");
    m.ResetPos();
    ASSERT_TRUE(m.FindElem("r"));
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem("b"));
    EXPECT_EQ(m.GetData(), "2");
    ASSERT_TRUE(m.FindElem("a"));
    EXPECT_EQ(m.GetData(), "3");
    // A failed search leaves the cursor where it was.
    EXPECT_FALSE(m.FindElem("a"));
    EXPECT_EQ(m.GetData(), "3");
    EXPECT_EQ(m.GetTagName(), "a");
    // Only the main position is cleared. The parent stays r, so the next search starts at the
    // first child of r and finds the a holding "1" again.
    m.ResetMainPos();
    ASSERT_TRUE(m.FindElem("a"));
    EXPECT_EQ(m.GetData(), "1");
    // Going out makes the old parent r the main element. There is no parent above it, so a second
    // call fails.
    ASSERT_TRUE(m.OutOfElem());
    EXPECT_EQ(m.GetTagName(), "r");
    EXPECT_FALSE(m.OutOfElem());
}

TEST(BlMarkupNav, NamesAreReadAsPaths)
{
    // FindElem takes the first name of a relative path and ignores what follows it: "r[2]" finds
    // the only r, and "r/x" finds r although it has no x. A null or empty name matches the first
    // element there is. Absolute paths and names with broken syntax find nothing.
    struct Case {
        const char* pszName;
        bool bFound;
    } const kCases[] = {
        {"r", true},   {"r[2]", true}, {"r/x", true},  {"r[@id='1']", true}, {nullptr, true}, {"", true},
        {"/r", false}, {"//r", false}, {"r x", false}, {"ra", false},         {"R", false},   {"r[", false},
    };
    for (const Case& c : kCases) {
        // A successful search moves the main position past the only element, so every case needs
        // its own document.
        BlMarkup m("<r/>");
        EXPECT_EQ(m.FindElem(c.pszName), c.bFound) << (c.pszName ? c.pszName : "(null)");
    }
    // The flag is given before the text is parsed, and a document without it treats "R" and "r" as
    // different names, as the table above shows.
    BlMarkup ignoreCase(BlMarkup::MDF_IGNORECASE);
    ignoreCase.SetDoc("<Root/>");
    EXPECT_TRUE(ignoreCase.FindElem("rOOT"));
}

TEST(BlMarkupNav, IntoChildAndOutOf)
{
    BlMarkup m("<r><a/><b><c/></b></r>");
    // With neither a main nor a child position there is nothing to enter.
    EXPECT_FALSE(m.IntoElem());
    ASSERT_TRUE(m.FindElem("r"));
    ASSERT_TRUE(m.FindChildElem("b"));
    EXPECT_EQ(Cursor(m), "-/r/b");
    EXPECT_EQ(m.GetChildTagName(), "b");
    // With a child position set, IntoElem moves each position up one place: main r becomes the
    // parent and child b becomes main. That is why the cursor already stands on b, not before its
    // first child.
    ASSERT_TRUE(m.IntoElem());
    EXPECT_EQ(Cursor(m), "r/b/-");
    // Here no child position is set, so main b becomes the parent and main is left empty, ready
    // for a search from the first child of b.
    ASSERT_TRUE(m.IntoElem());
    EXPECT_EQ(Cursor(m), "b/-/-");
    EXPECT_TRUE(m.FindElem());
    EXPECT_EQ(m.GetTagName(), "c");
    // OutOfElem is the reverse step: parent b becomes main again and the c that was main is kept
    // as the child position, so the place is not lost.
    ASSERT_TRUE(m.OutOfElem());
    EXPECT_EQ(Cursor(m), "r/b/c");

    // Into a self-closed element: nothing inside.
    m.ResetPos();
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem("a"));
    // Entering succeeds even though <a/> has no content; the emptiness shows only in the failed
    // search that follows.
    EXPECT_TRUE(m.IntoElem());
    EXPECT_FALSE(m.FindElem());

    // Without a main position FindChildElem first takes the first element.
    BlMarkup n("<r><a/></r>");
    EXPECT_TRUE(n.FindChildElem("a"));
    EXPECT_EQ(Cursor(n), "-/r/a");
    // The child search starts after the current child, as FindElem does after main, and a failure
    // leaves all three positions alone.
    EXPECT_FALSE(n.FindChildElem("a"));
    EXPECT_EQ(Cursor(n), "-/r/a");
}

TEST(BlMarkupNav, GetDataTable)
{
    // In the mixed row the content is " ", a comment, " t ", the CDATA text "u" and " ". The text
    // parts that are only white space and the comment are left out, while " t " keeps its own
    // spaces, which gives " t u". An element with a child element has no data, even when it also
    // has text. Trimming takes only the outer spaces; collapsing also turns the inner run with the
    // line break into one space.
    struct Case {
        const char* pszDoc;
        int nFlags;
        const char* pszData;
    } const kCases[] = {
        {"<a> x &amp; y </a>", 0, " x & y "},
        {"<a><![CDATA[<x>]]></a>", 0, "<x>"},
        {"<a> <!--c--> t <![CDATA[u]]> </a>", 0, " t u"},
        {"<a>t<b/></a>", 0, ""},
        {"<a/>", 0, ""},
        {"<a></a>", 0, ""},
        {"<a>&#65;&#x42;&lt;</a>", 0, "AB<"},
        {"<a>  x  y  </a>", BlMarkup::MDF_TRIMWHITESPACE, "x  y"},
        {"<a>  x \n y  </a>", BlMarkup::MDF_COLLAPSEWHITESPACE, "x y"},
        {"<a>a>b</a>", 0, "a>b"},
    };
    for (const Case& c : kCases) {
        BlMarkup m(c.nFlags);
        m.SetDoc(c.pszDoc);
        ASSERT_TRUE(m.FindElem()) << c.pszDoc;
        EXPECT_EQ(m.GetData(), c.pszData) << c.pszDoc;
    }
    BlMarkup m("<r><a>x</a></r>");
    // No main position is set yet, so this call also makes r the main element. The later reads
    // depend on that: GetData looks at r and is empty because r holds an element, while
    // GetElemContent returns the markup inside r unchanged.
    ASSERT_TRUE(m.FindChildElem("a"));
    EXPECT_EQ(m.GetChildData(), "x");
    EXPECT_EQ(m.GetData(), "");
    EXPECT_EQ(m.GetElemContent(), "<a>x</a>");
}

TEST(BlMarkupNav, GetAttribTable)
{
    // An attribute without a value reads as its own name, and a quoted string after a name counts
    // as its value even without "=". An unquoted value runs to the ">" in "<a x=1/>", so the slash
    // belongs to it and the value is "1/". The row with xy before x checks that a name must match
    // as a whole, not just at its start.
    struct Case {
        const char* pszDoc;
        const char* pszAttrib;
        const char* pszValue;
    } const kCases[] = {
        {"<a x='1' y=2>", "x", "1"},
        {"<a x='1' y=2>", "y", "2"},
        {"<a x='1' y=2>", "z", ""},
        {"<option selected>", "selected", "selected"},
        {"<a b \"c\"/>", "b", "c"},
        {"<a x='1>2' b \"c\" selected/>", "x", "1>2"},
        {"<a x='1>2' b \"c\" selected/>", "b", "c"},
        {"<a x='1>2' b \"c\" selected/>", "selected", "selected"},
        {"<a x=1/>", "x", "1/"},
        {"<a v=\"&lt;&quot;&amp;\"/>", "v", "<\"&"},
        {"<a xy='1' x='2'/>", "x", "2"},
        {"<disk type='file' device='disk'/>", "device", "disk"},
        // A null or empty name reads nothing.
        {"<a x='1'/>", nullptr, ""},
        {"<a x='1'/>", "", ""},
    };
    for (const Case& c : kCases) {
        BlMarkup m(c.pszDoc);
        ASSERT_TRUE(m.FindElem()) << c.pszDoc;
        EXPECT_EQ(m.GetAttrib(c.pszAttrib), c.pszValue) << c.pszDoc << " " << (c.pszAttrib ? c.pszAttrib : "(null)");
        // The expected name is cut from the document itself: from offset 1, past the "<", up to
        // the first space, "/" or ">". For "<a x='1'/>" the separator is at 2, so one character is
        // taken.
        EXPECT_EQ(m.GetTagName(), std::string(c.pszDoc).substr(1, std::string(c.pszDoc).find_first_of(" />") - 1));
    }
    // Parsing alone sets no main position, so there is no element to read the attribute from.
    BlMarkup noMain("<a x='1'/>");
    EXPECT_EQ(noMain.GetAttrib("x"), "");
}

TEST(BlMarkupNav, NthAttribAndChildAttrib)
{
    BlMarkup m("<r><a x='1' y=\"&amp;\" z/></r>");
    ASSERT_TRUE(m.FindChildElem());
    EXPECT_EQ(m.GetChildAttrib("y"), "&");
    // The child a becomes the main element here, which is the one GetNthAttrib and GetAttribName
    // read.
    ASSERT_TRUE(m.IntoElem());
    std::vector<std::string> aPairs;
    std::string strName, strValue;
    // Attributes are numbered from 0, and the first number past the last one returns false, which
    // ends the loop. After three attributes GetAttribName(3) is therefore empty, and a negative
    // number is refused too.
    for (int n = 0; m.GetNthAttrib(n, strName, strValue); ++n)
        aPairs.push_back(strName + "=" + strValue);
    EXPECT_EQ(aPairs, (std::vector<std::string>{"x=1", "y=&", "z=z"}));
    EXPECT_EQ(m.GetAttribName(1), "y");
    EXPECT_EQ(m.GetAttribName(3), "");
    EXPECT_FALSE(m.GetNthAttrib(-1, strName, strValue));
}

// All attributes at once are what asking for each in turn gives, the odd tags included.
TEST(BlMarkupNav, AllAttribsAreTheNthAttribsInOrder)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* pszDoc;
        Pairs aExpected;
    };
    // These rows fix how odd tags are read. In "b= c='1'" the space after "=" is skipped, so
    // "c='1'" becomes the value of b. A quoted string with no name before it is passed over, while
    // a stray "=" ends the list. Entities are decoded in values but not in names, so "&amp;" gives
    // the name "&amp;" and the value "&". A repeated name is kept twice.
    const Case kCases[] = {
        {"<a x='1' y=\"&amp;\" z/>", {{"x", "1"}, {"y", "&"}, {"z", "z"}}},
        {"<a/>", {}},
        {"<a b= c='1'/>", {{"b", "c='1'"}}},
        {"<a b \"q\" c='2'/>", {{"b", "q"}, {"c", "2"}}},
        {"<a b=>", {{"b", "b"}}},
        {"<a b=1 c=two/>", {{"b", "1"}, {"c", "two/"}}},
        {"<a 'v' b='1'>", {{"b", "1"}}},
        {"<a b='x>y' &amp;/>", {{"b", "x>y"}, {"&amp;", "&"}}},
        {"<a b='1'c='2'/>", {{"b", "1"}, {"c", "2"}}},
        {"<a = b='1'>", {}},
        {"<a b='1' b='2'>", {{"b", "1"}, {"b", "2"}}},
    };
    for (const Case& c : kCases) {
        BlMarkup m(c.pszDoc);
        ASSERT_TRUE(m.FindElem()) << c.pszDoc;
        // The list starts with a leftover pair, so the comparison also fails if GetAttribs adds to
        // the list instead of replacing it.
        Pairs aAll{{"stale", ""}};
        EXPECT_TRUE(m.GetAttribs(aAll)) << c.pszDoc;
        EXPECT_EQ(aAll, c.aExpected) << c.pszDoc;
        Pairs aNth;
        std::string strName, strValue;
        for (int n = 0; m.GetNthAttrib(n, strName, strValue); ++n)
            aNth.emplace_back(strName, strValue);
        EXPECT_EQ(aAll, aNth) << c.pszDoc;
    }
    // An instruction's attributes read as GetNthAttrib reads them; no element, none.
    BlMarkup pi("<?xml version='1.0' encoding=\"UTF-8\"?><r/>");
    const int nPi = BlMarkup::MNT_PROCESSING_INSTRUCTION;
    ASSERT_EQ(pi.FindNode(nPi), nPi);
    Pairs aPi;
    EXPECT_TRUE(pi.GetAttribs(aPi));
    EXPECT_EQ(aPi, (Pairs{{"version", "1.0"}, {"encoding", "UTF-8"}}));
    BlMarkup none("<r/>");
    // The list must be emptied on failure as well, so that a caller cannot take old pairs for
    // those of this document.
    Pairs aNone{{"stale", ""}};
    EXPECT_FALSE(none.GetAttribs(aNone));
    EXPECT_TRUE(aNone.empty());

    // One element with as many attributes as its start tag may hold (4 MiB).
    std::string strDoc = "<r";
    int nAttribs = 0;
    // One round adds at most 18 bytes here, six digits in the name and seven in the value, so
    // stopping 64 bytes early leaves room for the last attribute and the closing "/>" below 4 MiB.
    for (; strDoc.size() < (4u << 20) - 64; ++nAttribs)
        strDoc += " a" + std::to_string(nAttribs) + "='" + std::to_string(nAttribs * 7) + "'";
    BlMarkup big(strDoc + "/>");
    ASSERT_TRUE(big.FindElem());
    Pairs aBig;
    ASSERT_TRUE(big.GetAttribs(aBig));
    ASSERT_EQ(aBig.size(), static_cast<size_t>(nAttribs));
    // Checking a sample keeps the test quick. The size check above and the last name below cover
    // the count and the end of the list.
    for (int n = 0; n < nAttribs; n += 9973)
        EXPECT_EQ(aBig[static_cast<size_t>(n)],
                  std::make_pair("a" + std::to_string(n), std::to_string(n * 7)));
    EXPECT_EQ(aBig.back().first, big.GetAttribName(nAttribs - 1));
}

TEST(BlMarkupNav, PathOfAnElement)
{
    BlMarkup m("<r><a/><b/><a/></r>");
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem("a"));
    EXPECT_EQ(BlMarkupInspector::Path(m, BlMarkupInspector::Main(m)), "/r/a");
    // The number in a path counts elements of the same name only: the b between them is not
    // counted, so this a is [2] and not [3]. The first one is written without a number, and index
    // 0 has the empty path.
    ASSERT_TRUE(m.FindElem("a"));
    EXPECT_EQ(BlMarkupInspector::Path(m, BlMarkupInspector::Main(m)), "/r/a[2]");
    EXPECT_EQ(BlMarkupInspector::Path(m, 0), "");
}

TEST(BlMarkupNav, PathSyntax)
{
    // Validity is a matter of syntax alone: "a[0]" passes although it is not a position an element
    // can have. An attribute may only come last, and "//" at the start allows a single name after
    // it.
    const char* const kValid[] = {"a", "a/b", "/a/b", "//a", "a[2]", "a[@id]", "a[@id='x']", "a[@id=x]",
                                  "a[b]", "a[0]", "a/@x", "/a/b/@x", "a//b", "a[@id=\"x y\"]"};
    const char* const kInvalid[] = {"/", "a/", "a[", "a[@id='x]", "//a/b", "a/@x/b", "a b", "a=b", "a]", "a[2x]"};
    for (const char* psz : kValid)
        EXPECT_TRUE(bl::PathPos(psz, false).ValidPath()) << psz;
    for (const char* psz : kInvalid)
        EXPECT_FALSE(bl::PathPos(psz, false).ValidPath()) << psz;
    // The type follows from how the path begins: 0 for a null path, 1 for a relative one, 2 after
    // "/", and 3 after "//".
    EXPECT_EQ(bl::PathPos(nullptr, false).nPathType, 0);
    EXPECT_EQ(bl::PathPos("a", false).nPathType, 1);
    EXPECT_EQ(bl::PathPos("/a", false).nPathType, 2);
    EXPECT_EQ(bl::PathPos("//a", false).nPathType, 3);
}

TEST(BlMarkupNav, AttribPredicateMatch)
{
    std::string strTag = "<a id='x&amp;y' n=2";
    struct Case {
        // The value of id is "x&y" once decoded. The predicate matches it both quoted with the
        // entity and unquoted with a plain "&".
        const char* pszPredicate;
        bool bMatch;
    } const kCases[] = {{"@id", true}, {"@id='x&amp;y'", true}, {"@id=x&y", true}, {"@n=3", false}, {"@m", false}};
    for (const Case& c : kCases) {
        bl::TokenPos token(strTag.c_str(), 0);
        // Offset 1 is the tag name just past the "<", where the search for attributes begins.
        token.m_nNext = 1;
        bl::PathPos path(c.pszPredicate, false);
        // The match reads the predicate from position i, so i is put back on the "@" first.
        path.i = 0;
        EXPECT_EQ(path.AttribPredicateMatch(token), c.bMatch) << c.pszPredicate;
    }
}

TEST(BlMarkupNav, FindNodeWalksEveryKind)
{
    BlMarkup m("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<!--x--><r>t<![CDATA[c]]><a/></b></r>");
    std::vector<std::string> aNodes;
    int nType;
    // FindNode returns the type of the node it moved to and 0 when none is left at this level, so
    // it does not go into r by itself. The line breaks between the top nodes are nodes of their
    // own, type 4, whereas the text "t" inside r is type 2.
    while ((nType = m.FindNode()) != 0)
        aNodes.push_back(std::to_string(nType) + ":" + m.GetTagName());
    EXPECT_EQ(aNodes, (std::vector<std::string>{"16:xml", "4:#text", "64:html", "4:#text", "32:#comment", "1:r"}));

    // The walk ended on r as the main element, so it can be entered directly. The lone "</b>"
    // inside it is not dropped from the walk: it appears as a node of type 128, with its name as
    // both tag name and data.
    ASSERT_TRUE(m.IntoElem());
    aNodes.clear();
    while ((nType = m.FindNode()) != 0)
        aNodes.push_back(std::to_string(nType) + ":" + m.GetTagName() + "=" + m.GetData());
    EXPECT_EQ(aNodes, (std::vector<std::string>{"2:#text=t", "8:#cdata-section=c", "1:a=", "128:b=b"}));

    // The declaration's pseudo-attributes read like attributes.
    m.ResetPos();
    ASSERT_EQ(m.FindNode(BlMarkup::MNT_PROCESSING_INSTRUCTION), BlMarkup::MNT_PROCESSING_INSTRUCTION);
    EXPECT_EQ(m.GetAttrib("encoding"), "UTF-8");
    EXPECT_EQ(m.GetData(), "xml version=\"1.0\" encoding=\"UTF-8\"");
}

TEST(BlMarkupNav, FindNodeOfOneKind)
{
    BlMarkup m("<!--x--><r/>");
    EXPECT_EQ(m.FindNode(BlMarkup::MNT_COMMENT), BlMarkup::MNT_COMMENT);
    EXPECT_EQ(m.GetData(), "x");
    EXPECT_EQ(m.GetNodeType(), BlMarkup::MNT_COMMENT);
    // The search goes on from the current node, so the only comment is not found twice.
    EXPECT_EQ(m.FindNode(BlMarkup::MNT_COMMENT), 0);
    // Any navigation step clears the current node.
    m.ResetPos();
    EXPECT_EQ(m.GetNodeType(), 0);
    EXPECT_TRUE(m.FindElem());
    EXPECT_EQ(m.GetNodeType(), BlMarkup::MNT_ELEMENT);
}

TEST(BlMarkupNav, ErrorTextOfFileResults)
{
    BlMarkup m;
    // The message is the system's text for a missing file, so the directory in this path must not
    // exist where the test runs.
    EXPECT_FALSE(m.Load("/nonexistent-dir-for-markup-test/x.xml"));
    EXPECT_EQ(m.GetError(), "No such file or directory");
}

// ---------------------------------------------------------------- saved positions

TEST(BlMarkupSavedPos, RestoresMainChildAndParentPositions)
{
    BlMarkup m("<r><a><b/></a><c/></r>");
    ASSERT_TRUE(m.FindElem("r"));
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem("a"));
    ASSERT_TRUE(m.FindChildElem("b"));
    // A saved position holds parent, main and child together. The three saves below differ only in
    // which of them are set: r/a/b, then r/a/- after the child is cleared, then a/-/- after
    // entering a.
    ASSERT_TRUE(m.SavePos("child"));
    // The second argument picks another map, with names of its own; this name is later unknown in
    // map 0.
    ASSERT_TRUE(m.SavePos("child1", 1));
    m.ResetChildPos();
    ASSERT_TRUE(m.SavePos("main"));
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.SavePos("parent"));

    // The cursor is cleared so that the checks see only what RestorePos brings back.
    m.ResetPos();
    ASSERT_TRUE(m.RestorePos("child"));
    EXPECT_EQ(Cursor(m), "r/a/b");
    ASSERT_TRUE(m.RestorePos("main"));
    EXPECT_EQ(Cursor(m), "r/a/-");
    ASSERT_TRUE(m.RestorePos("parent"));
    EXPECT_EQ(Cursor(m), "a/-/-");
    ASSERT_TRUE(m.RestorePos("child1", 1));
    EXPECT_EQ(Cursor(m), "r/a/b");
    EXPECT_FALSE(m.RestorePos("child1"));

    // Unknown names and refused maps leave the cursor.
    EXPECT_FALSE(m.RestorePos("never"));
    EXPECT_FALSE(m.RestorePos(MCD_CSTR()));
    EXPECT_FALSE(m.SavePos(MCD_CSTR()));
    EXPECT_EQ(Cursor(m), "r/a/b");
    // The empty string is a usable name, unlike the default MCD_CSTR() refused above.
    EXPECT_TRUE(m.SavePos(""));
    EXPECT_TRUE(m.RestorePos(""));
}

TEST(BlMarkupSavedPos, CollidingNamesGrowTheBucketAndSavingAgainReplaces)
{
    std::vector<std::string> aNames;
    // The names must share one of the 7 buckets that map 0 has when no size was set, or the bucket
    // would not have to grow. Two-letter names are tried until nine have the same hash as "a".
    unsigned int nBucket = bl::x_Hash("a", 7);
    for (char c1 = 'a'; c1 <= 'z' && aNames.size() < 9; ++c1) {
        for (char c2 = 'a'; c2 <= 'z' && aNames.size() < 9; ++c2) {
            std::string s{c1, c2};
            if (bl::x_Hash(s.c_str(), 7) == nBucket)
                aNames.push_back(s);
        }
    }
    ASSERT_EQ(aNames.size(), 9u);
    std::string strDoc = "<r>";
    for (size_t i = 0; i < aNames.size(); ++i)
        strDoc += "<e" + std::to_string(i) + "/>";
    strDoc += "</r>";
    BlMarkup m(strDoc);
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.IntoElem());
    for (const std::string& s : aNames) {
        ASSERT_TRUE(m.FindElem());
        ASSERT_TRUE(m.SavePos(s));
    }
    const bl::SavedPos* pBucket = BlMarkupInspector::Maps(m).m_pMaps[0]->pTable[nBucket];
    // The flag marks the last slot of a bucket, so nine names have grown this one to 14 slots. The
    // index 13 is tied to the growth steps and has to change with them.
    EXPECT_TRUE(pBucket[13].nSavedPosFlags & bl::SavedPos::SPM_LAST);
    for (size_t i = 0; i < aNames.size(); ++i) {
        ASSERT_TRUE(m.RestorePos(aNames[i]));
        EXPECT_EQ(m.GetTagName(), "e" + std::to_string(i));
    }
    // The loop above ended on e8, and a search from there would look only behind it. Clearing the
    // main position lets e8 be found again.
    m.ResetMainPos();
    ASSERT_TRUE(m.FindElem("e8"));
    // This name was first saved at e0. Reading back e8 shows that the old entry was overwritten
    // and not followed by a second one.
    ASSERT_TRUE(m.SavePos(aNames[0]));
    ASSERT_TRUE(m.RestorePos(aNames[0]));
    EXPECT_EQ(m.GetTagName(), "e8");
}

TEST(BlMarkupSavedPos, MapSizes)
{
    BlMarkup m("<r/>");
    EXPECT_TRUE(m.SetMapSize(5, 2));
    const bl::SavedPosMapArray& maps = BlMarkupInspector::Maps(m);
    ASSERT_NE(maps.m_pMaps, nullptr);
    // Asking for map 2 also creates maps 0 and 1 with the same size, and a null pointer after them
    // ends the array.
    for (int n = 0; n <= 2; ++n)
        EXPECT_EQ(maps.m_pMaps[n]->nMapSize, 5);
    EXPECT_EQ(maps.m_pMaps[3], nullptr);
    // Map 1 exists by now, and the size of an existing map cannot be changed.
    EXPECT_FALSE(m.SetMapSize(9, 1));
    // A map without buckets or with a negative number is refused, not divided by.
    EXPECT_FALSE(m.SetMapSize(0, 4));
    EXPECT_FALSE(m.SetMapSize(-3, 4));
    EXPECT_FALSE(m.SetMapSize(5, -1));
    EXPECT_FALSE(m.SavePos("x", -1));
    EXPECT_FALSE(m.RestorePos("x", -1));
    // The slot is still null, so the refused calls created no map on the way.
    EXPECT_EQ(maps.m_pMaps[3], nullptr);
}

// ---------------------------------------------------------------- assignment

TEST(BlMarkupCopy, AssignmentCopiesDocumentCursorAndSavedPositions)
{
    BlMarkup m("<r><a x='1'/><b/></r>");
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem("a"));
    ASSERT_TRUE(m.SavePos("a"));
    ASSERT_TRUE(m.FindElem("b"));

    BlMarkup copy;
    // The copy has its own cursor and its own saved positions: it stands on b like the source and
    // can still go back to a.
    copy = m;
    EXPECT_EQ(copy.GetDoc(), m.GetDoc());
    EXPECT_EQ(copy.GetTagName(), "b");
    ASSERT_TRUE(copy.RestorePos("a"));
    EXPECT_EQ(copy.GetAttrib("x"), "1");

    BlMarkup constructed(m);
    EXPECT_EQ(constructed.GetTagName(), "b");

    // Self-assignment must leave the document and cursor intact; clearing the target before
    // copying would lose both.
    m = m;
    EXPECT_EQ(m.GetTagName(), "b");
    EXPECT_EQ(m.GetDoc(), "<r><a x='1'/><b/></r>");
}

} // namespace
