// bl::BlMarkup: an XML document held in memory as one text string plus an index
// of its elements, walked and edited through a cursor (parent, main, child).
// The object owns its text, its index and its saved positions; it never throws
// for bad input: a broken document is indexed as far as it goes and what was
// wrong is reported in the result document (GetResult, GetError).
// One object is used by one thread at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Every name, value, path and text argument of the class. Owns nothing: built from
// a string it points at that string's characters, valid while the string is unchanged.
struct MCD_CSTR {
    MCD_CSTR() : pcsz(nullptr) {}
    MCD_CSTR(const char* p) : pcsz(p) {}
    MCD_CSTR(const std::string& s) : pcsz(s.c_str()) {}
    operator const char*() const { return pcsz; }
    const char* pcsz;
};

namespace bl {

// One entry of the element index. Offsets are byte offsets into the document text.
struct ElemPos {
    int nStart;                   // offset of the "<" of the start tag
    int nLength;                  // start tag, content and end tag
    unsigned int nStartTagLen : 22;
    unsigned int nEndTagLen : 10; // 0: empty or unended element
    int nFlags;                   // low 16 bits: level; high bits: node flags
    int iElemParent;
    int iElemChild;
    int iElemNext;                // in a released entry: the next released entry
    int iElemPrev;                // in the first child: the last child

    enum { MAX_START_TAG_LEN = 0x3FFFFF, MAX_END_TAG_LEN = 0x3FF, MAX_LEVEL = 0xFFFF };

    int StartTagLen() const { return static_cast<int>(nStartTagLen); }
    void SetStartTagLen(int n) { nStartTagLen = static_cast<unsigned int>(n) & 0x3FFFFF; }
    void AdjustStartTagLen(int n) { nStartTagLen = (nStartTagLen + static_cast<unsigned int>(n)) & 0x3FFFFF; }
    int EndTagLen() const { return static_cast<int>(nEndTagLen); }
    void SetEndTagLen(int n) { nEndTagLen = static_cast<unsigned int>(n) & 0x3FF; }
    bool IsEmptyElement() const { return StartTagLen() == nLength; }
    int StartContent() const { return nStart + StartTagLen(); }
    int ContentLen() const { return nLength - StartTagLen() - EndTagLen(); }
    int StartAfter() const { return nStart + nLength; }
    int Level() const { return nFlags & 0xFFFF; }
    void SetLevel(int nLev) { nFlags = (nFlags & ~0xFFFF) | (nLev & 0xFFFF); }
    void ClearVirtualParent() { nStart = nLength = nFlags = iElemParent = iElemChild = iElemNext = iElemPrev = 0; nStartTagLen = 0; nEndTagLen = 0; }
    bool IsUnparsed() const { return EndTagLen() == 1; }
};

// One node found by the tokenizer or built for an insertion.
struct NodePos {
    NodePos() : nNodeType(0), nStart(0), nLength(0), nNodeFlags(0) {}
    explicit NodePos(int nFlags) : nNodeType(0), nStart(0), nLength(0), nNodeFlags(nFlags) {}
    int nNodeType;
    int nStart;
    int nLength;
    int nNodeFlags;
    std::string strMeta; // parsing: result entries of this node; editing: the text to insert
};

struct ElemPosTree;
struct SavedPosMapArray;
struct FilePos;
struct TokenPos;
struct BlMarkupInspector;

class BlMarkup {
public:
    enum MarkupDocFlags {
        MDF_UTF16LEFILE = 1,
        MDF_UTF8PREAMBLE = 4,
        MDF_IGNORECASE = 8,
        MDF_READFILE = 16,      // stream modes are not supported: never set
        MDF_WRITEFILE = 32,
        MDF_APPENDFILE = 64,
        MDF_UTF16BEFILE = 128,
        MDF_TRIMWHITESPACE = 256,
        MDF_COLLAPSEWHITESPACE = 512
    };
    enum MarkupNodeFlags {
        MNF_WITHCDATA = 0x01,
        MNF_WITHNOLINES = 0x02,
        MNF_WITHXHTMLSPACE = 0x04,
        MNF_WITHREFS = 0x08,
        MNF_WITHNOEND = 0x10,
        MNF_ESCAPEQUOTES = 0x100,
        MNF_NONENDED = 0x100000,
        MNF_ILLDATA = 0x200000
    };
    enum MarkupNodeFlagsInternal {
        MNF_INSERT = 0x002000,
        MNF_CHILD = 0x004000
    };
    enum MarkupNodeFlagsInternal2 {
        MNF_REPLACE = 0x001000,
        MNF_QUOTED = 0x008000,
        MNF_EMPTY = 0x010000,
        MNF_DELETED = 0x020000,
        MNF_FIRST = 0x080000,
        MNF_PUBLIC = 0x300000,
        MNF_ILLFORMED = 0x800000,
        MNF_USER = 0xF000000
    };
    enum MarkupNodeType {
        MNT_ELEMENT = 1,
        MNT_TEXT = 2,
        MNT_WHITESPACE = 4,
        MNT_TEXT_AND_WHITESPACE = 6,
        MNT_CDATA_SECTION = 8,
        MNT_PROCESSING_INSTRUCTION = 16,
        MNT_COMMENT = 32,
        MNT_DOCUMENT_TYPE = 64,
        MNT_EXCLUDE_WHITESPACE = 123,
        MNT_LONE_END_TAG = 128,
        MNT_NODE_ERROR = 32768
    };
    enum MarkupResultCode {
        MRC_COUNT = 1,
        MRC_TYPE = 2,
        MRC_NUMBER = 4,
        MRC_ENCODING = 8,
        MRC_LENGTH = 16,
        MRC_MODIFY = 32,
        MRC_MSG = 64
    };

    BlMarkup();
    BlMarkup(MCD_CSTR szDoc);
    explicit BlMarkup(int nFlags);
    BlMarkup(const BlMarkup& markup);
    void operator=(const BlMarkup& markup);
    ~BlMarkup();

    // Document.
    bool SetDoc(const char* pDoc);
    bool SetDoc(const std::string& strDoc);
    bool IsWellFormed() const;
    const std::string& GetDoc() const { return m_strDoc; }
    const std::string& GetResult() const { return m_strResult; }
    std::string GetError() const;
    int GetDocFlags() const { return m_nDocFlags; }
    // The stream-mode bits (MDF_READFILE, MDF_WRITEFILE, MDF_APPENDFILE) are refused: never stored.
    void SetDocFlags(int nFlags) { m_nDocFlags = nFlags & ~(MDF_READFILE | MDF_WRITEFILE | MDF_APPENDFILE); }

    // Whole files.
    bool Load(MCD_CSTR szFileName);
    bool Save(MCD_CSTR szFileName);
    static bool ReadTextFile(MCD_CSTR szFileName, std::string& strDoc, std::string* pstrResult = nullptr,
                             int* pnDocFlags = nullptr, std::string* pstrEncoding = nullptr);
    static bool WriteTextFile(MCD_CSTR szFileName, const std::string& strDoc, std::string* pstrResult = nullptr,
                              int* pnDocFlags = nullptr, std::string* pstrEncoding = nullptr);

    // Navigation.
    bool FindElem(MCD_CSTR szName = MCD_CSTR());
    bool FindChildElem(MCD_CSTR szName = MCD_CSTR());
    bool IntoElem();
    bool OutOfElem();
    void ResetChildPos() { x_SetPos(m_iPosParent, m_iPos, 0); }
    void ResetMainPos() { x_SetPos(m_iPosParent, 0, 0); }
    void ResetPos() { x_SetPos(0, 0, 0); }
    int FindNode(int nType = 0);
    int GetNodeType() const { return m_nNodeType; }

    // Reading.
    std::string GetTagName() const;
    std::string GetChildTagName() const { return x_GetTagName(m_iPosChild); }
    std::string GetData() const { return x_GetData(m_iPos); }
    std::string GetChildData() const { return x_GetData(m_iPosChild); }
    std::string GetElemContent() const { return x_GetElemContent(m_iPos); }
    std::string GetAttrib(MCD_CSTR szAttrib) const;
    std::string GetChildAttrib(MCD_CSTR szAttrib) const { return x_GetAttrib(m_iPosChild, szAttrib); }
    bool GetNthAttrib(int n, std::string& strAttrib, std::string& strValue) const;
    std::string GetAttribName(int n) const;
    // Every name and value GetNthAttrib(0), GetNthAttrib(1) ... give, in one pass over the
    // tag; false, nothing in them, where GetNthAttrib has no tag to read.
    bool GetAttribs(std::vector<std::pair<std::string, std::string>>& aAttribs) const;

    // Saved positions.
    bool SavePos(MCD_CSTR szPosName = "", int nMap = 0);
    bool RestorePos(MCD_CSTR szPosName = "", int nMap = 0);
    bool SetMapSize(int nSize, int nMap = 0);

    // Editing.
    bool AddElem(MCD_CSTR szName, MCD_CSTR szData = MCD_CSTR(), int nFlags = 0);
    bool AddElem(MCD_CSTR szName, int nValue, int nFlags = 0) { return x_AddElem(szName, nValue, nFlags); }
    bool InsertElem(MCD_CSTR szName, MCD_CSTR szData = MCD_CSTR(), int nFlags = 0) { return x_AddElem(szName, szData, nFlags | MNF_INSERT); }
    bool InsertElem(MCD_CSTR szName, int nValue, int nFlags = 0) { return x_AddElem(szName, nValue, nFlags | MNF_INSERT); }
    bool AddChildElem(MCD_CSTR szName, MCD_CSTR szData = MCD_CSTR(), int nFlags = 0) { return x_AddElem(szName, szData, nFlags | MNF_CHILD); }
    bool AddChildElem(MCD_CSTR szName, int nValue, int nFlags = 0) { return x_AddElem(szName, nValue, nFlags | MNF_CHILD); }
    bool InsertChildElem(MCD_CSTR szName, MCD_CSTR szData = MCD_CSTR(), int nFlags = 0) { return x_AddElem(szName, szData, nFlags | MNF_INSERT | MNF_CHILD); }
    bool InsertChildElem(MCD_CSTR szName, int nValue, int nFlags = 0) { return x_AddElem(szName, nValue, nFlags | MNF_INSERT | MNF_CHILD); }
    bool AddAttrib(MCD_CSTR szAttrib, MCD_CSTR szValue) { return x_SetAttrib(m_iPos, szAttrib, szValue, 0); }
    bool AddAttrib(MCD_CSTR szAttrib, int nValue) { return x_SetAttrib(m_iPos, szAttrib, nValue, 0); }
    bool AddChildAttrib(MCD_CSTR szAttrib, MCD_CSTR szValue) { return x_SetAttrib(m_iPosChild, szAttrib, szValue, 0); }
    bool AddChildAttrib(MCD_CSTR szAttrib, int nValue) { return x_SetAttrib(m_iPosChild, szAttrib, nValue, 0); }
    bool SetAttrib(MCD_CSTR szAttrib, MCD_CSTR szValue, int nFlags = 0);
    bool SetAttrib(MCD_CSTR szAttrib, int nValue, int nFlags = 0);
    bool SetChildAttrib(MCD_CSTR szAttrib, MCD_CSTR szValue, int nFlags = 0) { return x_SetAttrib(m_iPosChild, szAttrib, szValue, nFlags); }
    bool SetChildAttrib(MCD_CSTR szAttrib, int nValue, int nFlags = 0) { return x_SetAttrib(m_iPosChild, szAttrib, nValue, nFlags); }
    bool SetData(MCD_CSTR szData, int nFlags = 0) { return x_SetData(m_iPos, szData, nFlags); }
    bool SetData(int nValue) { return x_SetData(m_iPos, nValue); }
    bool SetChildData(MCD_CSTR szData, int nFlags = 0) { return x_SetData(m_iPosChild, szData, nFlags); }
    bool SetChildData(int nValue) { return x_SetData(m_iPosChild, nValue); }
    bool SetElemContent(MCD_CSTR szContent) { return x_SetElemContent(szContent); }

    // Sub-documents and nodes.
    bool AddSubDoc(MCD_CSTR szSubDoc) { return x_AddSubDoc(szSubDoc, 0); }
    bool InsertSubDoc(MCD_CSTR szSubDoc) { return x_AddSubDoc(szSubDoc, MNF_INSERT); }
    std::string GetSubDoc() const { return x_GetSubDoc(m_iPos); }
    bool AddChildSubDoc(MCD_CSTR szSubDoc) { return x_AddSubDoc(szSubDoc, MNF_CHILD); }
    bool InsertChildSubDoc(MCD_CSTR szSubDoc) { return x_AddSubDoc(szSubDoc, MNF_CHILD | MNF_INSERT); }
    std::string GetChildSubDoc() const { return x_GetSubDoc(m_iPosChild); }
    bool AddNode(int nType, MCD_CSTR szText) { return x_AddNode(nType, szText, 0); }
    bool InsertNode(int nType, MCD_CSTR szText) { return x_AddNode(nType, szText, MNF_INSERT); }

    // Removal.
    bool RemoveElem();
    bool RemoveChildElem();
    bool RemoveNode();

    // Batched edits among the children of one parent: each element queued at the main
    // position is removed as RemoveElem removes it, or replaced with its trailing
    // whitespace (what GetSubDoc gives) by szSubDoc, all when ApplyElemEdits rebuilds the
    // text once and indexes it again: one pass whatever their number, where each single
    // edit shifts everything after it. Elements are queued in document order; any other
    // edit before ApplyElemEdits makes it refuse the queue (false, the edits dropped), and
    // so does a replacement that is not one well-formed element (the document unchanged).
    // After it the cursor is at the start of the same parent; saved positions are gone.
    // With nothing queued it changes nothing, the cursor included.
    bool QueueRemoveElem() { return x_QueueElemEdit(nullptr); }
    bool QueueReplaceElem(MCD_CSTR szSubDoc)
    {
        return x_QueueElemEdit(szSubDoc.pcsz ? szSubDoc.pcsz : "");
    }
    bool ApplyElemEdits();

    // Text functions (no state).
    static std::string EscapeText(MCD_CSTR szText, int nFlags = 0);
    static std::string UnescapeText(MCD_CSTR szText, int nTextLength = -1, int nFlags = 0);
    static int UTF16To8(char* pszUTF8, const unsigned short* pwszUTF16, int nUTF8Count);
    static int UTF8To16(unsigned short* pwszUTF16, const char* pszUTF8, int nUTF8Count);
    static std::string UTF8ToA(MCD_CSTR pszUTF8, int* pnFailed = nullptr);
    static std::string AToUTF8(MCD_CSTR pszANSI);
    static void EncodeCharUTF16(int nUChar, unsigned short* pwszUTF16, int& nUTF16Len);
    static int DecodeCharUTF16(const unsigned short*& pwszUTF16, const unsigned short* pszUTF16End = nullptr);
    static void EncodeCharUTF8(int nUChar, char* pszUTF8, int& nUTF8Len);
    static int DecodeCharUTF8(const char*& pszUTF8, const char* pszUTF8End = nullptr);
    static bool DetectUTF8(const char* pText, int nTextLen, int* pnNonASCII = nullptr, bool* bErrorAtEnd = nullptr);
    static std::string GetDeclaredEncoding(MCD_CSTR szDoc);
    static int GetEncodingCodePage(MCD_CSTR pszEncoding);

private:
    friend struct BlMarkupInspector;

    void x_InitMarkup();
    bool x_InFileMode() const { return (m_nDocFlags & (MDF_READFILE | MDF_WRITEFILE)) != 0; }
    void x_SetPos(int iPosParent, int iPos, int iPosChild);
    int x_GetParent(int i) const;
    int x_GetFreePos();
    bool x_AllocElemPos(int nNewSize = 0);
    ElemPos& ELEM(int i);
    const ElemPos& ELEM(int i) const;

    bool x_ParseDoc();
    int x_ParseElem(int iPosParent, TokenPos& token, bool& bOverLimit);
    void x_CloseUnended(int iPosParent, int iPos, const std::string& strName, int nOffset2);

    int x_FindElem(int iPosParent, int iPos, const char* szPath) const;
    std::string x_GetTagName(int iPos) const;
    std::string x_GetData(int iPos) const;
    std::string x_GetAttrib(int iPos, const char* pAttrib) const;
    std::string x_GetElemContent(int iPos) const;
    std::string x_GetPath(int iPos) const;
    bool x_StartTagText(int iPos, std::string& strTag, int& nNameOffset) const;

    void x_CheckSavedPos();

    bool x_AddElem(const char* pName, const char* pValue, int nFlags);
    bool x_AddElem(const char* pName, int nValue, int nFlags);
    bool x_SetAttrib(int iPos, const char* pAttrib, const char* pValue, int nFlags);
    bool x_SetAttrib(int iPos, const char* pAttrib, int nValue, int nFlags);
    bool x_SetData(int iPos, const char* szData, int nFlags);
    bool x_SetData(int iPos, int nValue);
    bool x_SetElemContent(const char* szContent);
    bool x_AddSubDoc(const char* pSubDoc, int nFlags);
    std::string x_GetSubDoc(int iPos) const;
    bool x_AddNode(int nNodeType, const char* pText, int nNodeFlags);
    int x_InsertNew(int iPosParent, int& iPosRel, NodePos& node);
    bool x_InsertFits(int iPosParent, size_t nInsertLen) const;
    void x_Adjust(int iPos, int nShift, bool bAfterPos = false);
    void x_AdjustForNode(int iPosParent, int iPos, int nShift);
    void x_LinkElem(int iPosParent, int iPosBefore, int iPos);
    int x_UnlinkElem(int iPos);
    int x_ReleasePos(int iPos);
    int x_ReleaseSubDoc(int iPos);
    void x_DocChange(int nLeft, int nReplace, const std::string& strInsert);
    int x_RemoveElem(int iPos);
    void x_RemoveNode(int iPosParent, int& iPos, int& nNodeType, int& nNodeOffset, int& nNodeLength);
    static bool x_CreateNode(std::string& strNode, int nNodeType, const char* pText);
    static std::string x_EncodeCDATASection(const char* szData);
    bool x_QueueElemEdit(const char* pSubDoc);

    struct QueuedEdit {
        int nStart;
        int nEnd;
        std::string strText;
    };

    std::string m_strDoc;
    std::string m_strResult;
    int m_iPosParent;
    int m_iPos;
    int m_iPosChild;
    int m_iPosFree;
    int m_iPosDeleted;
    int m_nNodeType;
    int m_nNodeOffset;
    int m_nNodeLength;
    int m_nDocFlags;
    FilePos* m_pFilePos;
    SavedPosMapArray* m_pSavedPosMaps;
    ElemPosTree* m_pElemPosTree;
    std::vector<QueuedEdit> m_aQueued;
    int m_iPosQueueParent;
    unsigned int m_nDocChanges;        // counts text edits, so a stale queue is seen
    unsigned int m_nDocChangesQueued;
};

} // namespace bl
