// Internal pieces of bl::BlMarkup shared by its source files: the element index
// storage, the tokenizer, the saved-position maps, the path parser, the text
// encoding converter and the file object. Not part of the public interface; the
// inspector at the end gives tests read access to the element index.
#pragma once

#include "bl_markup.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace bl {

// Element index: segments of 65,536 entries; full segments never move.
struct ElemPosTree {
    ElemPosTree() { Clear(); }
    ~ElemPosTree() { Release(); }
    ElemPosTree(const ElemPosTree&) = delete;
    ElemPosTree& operator=(const ElemPosTree&) = delete;

    enum { PA_SEGBITS = 16, PA_SEGMASK = 0xFFFF, PA_SEGSIZE = 65536 };

    void Clear() { m_nSegs = 0; m_nSize = 0; m_pSegs = nullptr; }
    void Release();
    void ReleaseElemPosTree() { Release(); Clear(); }
    int GetSize() const { return m_nSize; }
    int SegsUsed() const { return m_nSize ? ((m_nSize - 1) >> PA_SEGBITS) + 1 : 0; }
    ElemPos& GetRefElemPosAt(int i) const { return m_pSegs[i >> PA_SEGBITS][i & PA_SEGMASK]; }
    void GrowElemPosTree(int nNewSize);
    void CopyElemPosTree(const ElemPosTree* pOtherTree, int n);

    ElemPos** m_pSegs;
    int m_nSize;
    int m_nSegs;
};

// Tokenizer over a NUL-terminated text (not owned). Offsets are into that text.
struct TokenPos {
    TokenPos(const char* pText, int nTokenFlags)
        : m_nL(0), m_nR(-1), m_nNext(0), m_pDocText(pText), m_nTokenFlags(nTokenFlags),
          m_nPreSpaceStart(0), m_nPreSpaceLength(0), m_pReaderFilePos(nullptr) {}
    void Clear() { m_nL = 0; m_nR = -1; m_nNext = 0; }
    int Length() const { return m_nR - m_nL + 1; }
    const char* GetTokenPtr() const { return &m_pDocText[m_nL]; }
    std::string GetTokenText() const { return Length() > 0 ? std::string(GetTokenPtr(), static_cast<size_t>(Length())) : std::string(); }
    char NextChar() { return m_pDocText[++m_nNext]; }
    bool FindAny();
    bool FindName();
    bool Match(const char* szName) const;
    int WhitespaceToTag(int n);
    int ParseNode(NodePos& node);
    bool FindAttrib(const char* pAttrib, int n = 0, std::string* pstrAttrib = nullptr);
    // Where each attribute's name and value lie, in order; a bare name is its own value.
    struct AttribSpan {
        int nNameStart;
        int nNameLength;
        int nValueStart;
        int nValueLength;
    };
    void AllAttribs(std::vector<AttribSpan>& aSpans);

    int m_nL;
    int m_nR;
    int m_nNext;
    const char* m_pDocText;
    int m_nTokenFlags;
    int m_nPreSpaceStart;
    int m_nPreSpaceLength;
    FilePos* m_pReaderFilePos;

private:
    enum class AttribToken { kName, kValue, kEquals, kTagEnd };
    // Past the tag name at m_nNext; false, m_nNext kept, when nothing follows.
    bool SkipTagName();
    // The token at m_nNext (FindAny found one): a quoted value (true), an unquoted value
    // after "=", or a name or a lone delimiter.
    bool ReadAttribToken(bool bAfterEqual);
    // ReadAttribToken, and what the token is: a value (quoted, or after "="), "=" (then
    // bAfterEqual is set; a value clears it), the tag's end, or a name.
    AttribToken NextAttribToken(bool& bAfterEqual);
};

// Stack of open tag names while parsing; grows by doubling, no fixed depth. It knows
// at once whether any open name may match an end tag (the walk up the stack then finds
// which), so that end tags matching nothing cost no walk.
struct ElemStack {
    explicit ElemStack(bool bIgnoreCaseIn) : iTop(0), bIgnoreCase(bIgnoreCaseIn)
    {
        aNames.resize(7);
    }
    void PushIntoLevel(const char* pName, int nLength);
    void PopOutOfLevel();
    const std::string& NameAt(int i) const { return aNames[static_cast<size_t>(i)]; }
    // False when no open name matches the end tag name (TokenPos::Match); true when one
    // may.
    bool MayMatch(const char* pName, int nLength) const;
    int iTop;
    std::vector<std::string> aNames; // entry 0 is a sentinel, never a tag

private:
    void ForEachMatchKey(const char* pName, int nLength, int nAdd);
    bool bIgnoreCase;
    std::unordered_map<uint64_t, int> mapKeys; // hashed keys of the open names, counted
};

// Saved cursor positions, by name, in numbered hash maps.
struct SavedPos {
    enum { SPM_MAIN = 1, SPM_CHILD = 2, SPM_USED = 4, SPM_LAST = 8 };
    SavedPos() : iPos(0), nSavedPosFlags(0) {}
    std::string strName;
    int iPos;
    int nSavedPosFlags;
};

struct SavedPosMap {
    explicit SavedPosMap(int nSize);
    ~SavedPosMap();
    SavedPosMap(const SavedPosMap&) = delete;
    SavedPosMap& operator=(const SavedPosMap&) = delete;
    SavedPos** pTable;
    int nMapSize;
};

struct SavedPosMapArray {
    SavedPosMapArray() : m_pMaps(nullptr) {}
    ~SavedPosMapArray() { ReleaseMaps(); }
    SavedPosMapArray(const SavedPosMapArray&) = delete;
    SavedPosMapArray& operator=(const SavedPosMapArray&) = delete;
    bool GetMap(SavedPosMap*& pMap, int nMap, int nMapSize = 7);
    bool HasMap(int nMap) const;
    void ReleaseMaps();
    void CopySavedPosMaps(const SavedPosMapArray* pOtherMaps);
    SavedPosMap** m_pMaps; // null-terminated
};

// A path argument: a, a/b, /a, //a, a[2], a[@id='x'], a/@x ...
struct PathPos {
    PathPos(const char* pszPath, bool bReader) : nPathType(0), bReader(bReader), p(pszPath), i(0),
        iPathAttribName(0), iSave(0), nLen(0) { ParsePath(); }
    bool ValidPath() const { return nPathType != -1; }
    bool IsPath() const { return nPathType > 0; }
    bool IsAbsolutePath() const { return nPathType == 2; }
    bool IsAnywherePath() const { return nPathType == 3; }
    char GetChar() const { return p[i]; }
    const char* GetPtr() const { return &p[i]; }
    void IncChar() { ++i; }
    void IncWord();
    void IncWord(char c);
    int GetNumAndInc();
    bool GetValAndInc(std::string* pstrVal = nullptr);
    int GetValOrWordLen() const { return nLen; }
    void SaveOffset() { iSave = i; }
    void RevertOffset() { i = iSave; }
    void ParsePath();
    bool AttribPredicateMatch(TokenPos& token);

    int nPathType;
    bool bReader;
    const char* p;
    int i;
    int iPathAttribName;
    int iSave;
    int nLen;
};

// One conversion of a buffer between encodings.
struct TextEncoding {
    TextEncoding(MCD_CSTR pszFromEncoding, const void* pFromBuffer, int nFromBufferLen)
        : m_strFromEncoding(pszFromEncoding ? pszFromEncoding : ""), m_pFrom(pFromBuffer),
          m_nFromLen(nFromBufferLen), m_nToCount(0), m_nFailedChars(0) {}
    static bool CanConvert(MCD_CSTR pszToEncoding, MCD_CSTR pszFromEncoding);
    static char* IConvName(char* szEncoding, MCD_CSTR pszEncoding);
    static int UnitSize(int nCodePage) { return nCodePage == 65005 ? 4 : nCodePage == 1200 ? 2 : 1; }
    int IConv(void* pTo, int nToCharSize, int nFromCharSize);
    int PerformConversion(void* pTo, MCD_CSTR pszToEncoding = MCD_CSTR());
    bool FindRaggedEnd(int& nTruncBeforeBytes);

    std::string m_strToEncoding;
    std::string m_strFromEncoding;
    const void* m_pFrom;
    int m_nFromLen;
    int m_nToCount;
    int m_nFailedChars;

private:
    bool x_TrialSearch(int& nTruncBeforeBytes);
};

// One whole-file read or write. Owns its stream: the operation that opened it
// closes it, and the destructor closes one still open. The read-file and
// write-file stream modes are not provided.
struct FilePos {
    FilePos() : m_fp(nullptr), m_nDocFlags(0), m_nOpFileByteLen(0), m_nFileByteLen(0), m_nFileByteOffset(0),
        m_nFileCharUnitSize(0), m_nOpFileTextLen(0) {}
    ~FilePos() { if (m_fp) fclose(m_fp); }
    FilePos(const FilePos&) = delete;
    FilePos& operator=(const FilePos&) = delete;
    bool FileOpen(MCD_CSTR szFileName);
    bool FileRead(void* pBuffer);
    bool FileReadText(std::string& strDoc);
    bool FileWrite(void* pBuffer, const void* pConstBuffer = nullptr);
    bool FileWriteText(const std::string& strDoc, int nWriteStrLen = -1);
    bool FileClose(); // false when no file was open or closing it failed
    void FileSpecifyEncoding(std::string* pstrEncoding);
    bool FileErrorAddResult();
    bool FileErrorAddResult(int nErr);
    bool x_ConvertToUTF8(const std::string& strFromEncoding, const void* pFrom, int nLen, std::string& strDoc);

    FILE* m_fp;
    int m_nDocFlags;
    int m_nOpFileByteLen;
    int64_t m_nFileByteLen;
    int64_t m_nFileByteOffset;
    int m_nFileCharUnitSize;
    int m_nOpFileTextLen;
    std::string m_strIOResult;
    std::string m_strEncoding;
};

// Shared helpers.
int x_StrNCmp(const char* p1, const char* p2, int n, bool bIgnoreCase = false);
unsigned int x_Hash(const char* p, int nSize);
std::string x_IntToStr(int n);
void x_AddResult(std::string& strResult, MCD_CSTR pszID, MCD_CSTR pszVal = MCD_CSTR(), int nResultCode = 0,
                 int n = -1, int n2 = -1);
int x_GetEncodingCodePage(MCD_CSTR pszEncoding);
bool x_EndianSwapRequired(int nDocFlags);
void x_EndianSwapUTF16(unsigned short* pBuffer, int nCharLen);
inline bool x_IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

extern const char* const g_apszEncodingTable[155];
extern const char* const g_apszEntityTable[130];

// Read access to the element index for tests.
struct BlMarkupInspector {
    static const ElemPos& Elem(const BlMarkup& m, int i) { return m.ELEM(i); }
    static int PosFree(const BlMarkup& m) { return m.m_iPosFree; }
    static int PosDeleted(const BlMarkup& m) { return m.m_iPosDeleted; }
    static int Parent(const BlMarkup& m) { return m.m_iPosParent; }
    static int Main(const BlMarkup& m) { return m.m_iPos; }
    static int Child(const BlMarkup& m) { return m.m_iPosChild; }
    static int NodeOffset(const BlMarkup& m) { return m.m_nNodeOffset; }
    static int NodeLength(const BlMarkup& m) { return m.m_nNodeLength; }
    static std::string Path(const BlMarkup& m, int i) { return m.x_GetPath(i); }
    static const ElemPosTree& Tree(const BlMarkup& m) { return *m.m_pElemPosTree; }
    static const SavedPosMapArray& Maps(const BlMarkup& m) { return *m.m_pSavedPosMaps; }
};

} // namespace bl
