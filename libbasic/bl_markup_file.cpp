// bl::BlMarkup whole-file reading and writing: byte-order marks, encodings,
// conversion to and from the UTF-8 document, NUL removal and byte swapping.
// The read-file and write-file stream modes are not provided.
#include "bl_markup_internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>

namespace bl {

namespace {
// One row per byte-order mark: its bytes, their count, the encoding name it implies and the
// document flag that records it. Reading compares the file's first bytes with the rows; writing
// picks a row by flag and sends its bytes out.
struct BomTableStruct {
    const char* pszBom;
    int nBomLen;
    const char* pszBomEnc;
    int nBomFlag;
};

// A row with a null pszBom ends the table, and both loops over it stop there. No mark is a prefix
// of another, so the order does not affect reading; in BomOfFlags the first row whose flag is set
// wins.
const BomTableStruct kBomTable[] = {
    {"\xef\xbb\xbf", 3, "UTF-8", BlMarkup::MDF_UTF8PREAMBLE},
    {"\xff\xfe", 2, "UTF-16LE", BlMarkup::MDF_UTF16LEFILE},
    {"\xfe\xff", 2, "UTF-16BE", BlMarkup::MDF_UTF16BEFILE},
    {nullptr, 0, nullptr, 0},
};

const int kByteOrderBits = BlMarkup::MDF_UTF8PREAMBLE | BlMarkup::MDF_UTF16LEFILE | BlMarkup::MDF_UTF16BEFILE;
const int kUTF16Bits = BlMarkup::MDF_UTF16LEFILE | BlMarkup::MDF_UTF16BEFILE;
// Set only while a file is open. FileClose clears them, so flags handed back to a caller can be
// passed to the opposite operation next.
const int kModeBits = BlMarkup::MDF_READFILE | BlMarkup::MDF_WRITEFILE | BlMarkup::MDF_APPENDFILE;

// A file without a 16-bit byte-order mark is read and written in bytes; an
// encoding of 16- or 32-bit units (code pages 1200 and 65005) cannot describe it.
bool IsWideCodePage(const std::string& strEncoding)
{
    int nCP = x_GetEncodingCodePage(strEncoding);
    return nCP == 1200 || nCP == 65005;
}

// The name a byte-order mark in nDocFlags gives a file, or null.
const BomTableStruct* BomOfFlags(int nDocFlags)
{
    for (const BomTableStruct* pBom = kBomTable; pBom->pszBom; ++pBom)
        if (nDocFlags & pBom->nBomFlag)
            return pBom;
    return nullptr;
}
}

// Reads errno before any other call can change it, so call it directly after the operation that
// failed.
bool FilePos::FileErrorAddResult()
{
    return FileErrorAddResult(errno);
}

// Records the error in m_strIOResult and always returns false, so a caller can return it or assign
// it to its success flag in one statement.
bool FilePos::FileErrorAddResult(int nErr)
{
    char szBuf[256];
    // This form of strerror_r returns the message pointer, which need not be szBuf, so only the
    // returned pointer is used.
    const char* pszErr = strerror_r(nErr, szBuf, sizeof(szBuf));
    std::string strError(pszErr ? pszErr : "");
    // The message is kept to one line and at most 100 characters before it goes into the result
    // string.
    size_t nCut = strError.find_first_of("\r\n");
    if (nCut != std::string::npos)
        strError.resize(nCut);
    if (strError.size() > 100)
        strError.resize(100);
    x_AddResult(m_strIOResult, "file_error", strError, BlMarkup::MRC_MSG | BlMarkup::MRC_NUMBER, nErr);
    return false;
}

// Opens the file in the mode the flags ask for and settles three things the later calls depend on:
// m_strEncoding, m_nFileCharUnitSize and m_nFileByteOffset. On failure no stream stays open and
// the reason is in m_strIOResult.
bool FilePos::FileOpen(MCD_CSTR szFileName)
{
    m_strIOResult.clear();
    if (!szFileName.pcsz || !*szFileName.pcsz)
        return FileErrorAddResult(ENOENT);
    // "e": the descriptor is not inherited by programs the process starts. "rb"
    // never creates a file; "wb" truncates the one it replaces.
    const char* pszMode = "rbe";
    if (m_nDocFlags & BlMarkup::MDF_APPENDFILE)
        pszMode = "abe";
    else if (m_nDocFlags & BlMarkup::MDF_WRITEFILE)
        pszMode = "wbe";
    m_fp = fopen(szFileName.pcsz, pszMode);
    if (!m_fp)
        return FileErrorAddResult();
    // Bytes are assumed until a two-byte mark is found or asked for. FileRead divides by this
    // value, so it must not stay at its initial 0.
    m_nFileCharUnitSize = 1;

    bool bSuccess = true;
    int nBomLen = 0;
    if (m_nDocFlags & BlMarkup::MDF_READFILE) {
        // The length must be known before reading. A regular file gives it through fstat, another
        // seekable object by seeking to its end and back, and one that cannot seek, such as a
        // pipe, is refused. A directory can be opened for reading, so it is turned away here.
        struct stat st;
        if (fstat(fileno(m_fp), &st) != 0) {
            bSuccess = FileErrorAddResult();
        } else if (S_ISDIR(st.st_mode)) {
            bSuccess = FileErrorAddResult(EISDIR);
        } else if (S_ISREG(st.st_mode)) {
            m_nFileByteLen = st.st_size;
        } else if (fseeko(m_fp, 0, SEEK_END) == 0) {
            m_nFileByteLen = ftello(m_fp);
            if (m_nFileByteLen < 0 || fseeko(m_fp, 0, SEEK_SET) != 0)
                bSuccess = FileErrorAddResult();
        } else {
            bSuccess = FileErrorAddResult();
        }
        // One read is counted in a signed 32-bit byte count, and so is the document.
        if (bSuccess && m_nFileByteLen > INT_MAX)
            bSuccess = FileErrorAddResult(EFBIG);
        // An empty file skips the whole examination: its encoding stays empty and the caller's
        // byte-order flags stay as they were.
        if (bSuccess && m_nFileByteLen) {
            char szFirst[1025];
            size_t nRead = static_cast<size_t>(m_nFileByteLen < 1024 ? m_nFileByteLen : 1024);
            // Reaching the end of the file does not set errno, so it is cleared first; a short
            // read with errno still 0 is reported as EIO.
            errno = 0;
            if (fread(szFirst, 1, nRead, m_fp) != nRead) {
                bSuccess = FileErrorAddResult(errno ? errno : EIO);
            } else {
                // The declaration scan reads a NUL-terminated text.
                szFirst[nRead] = '\0';
                // What the file holds replaces the byte-order flags passed in, so a file without a
                // mark ends up with none of these bits.
                m_nDocFlags &= ~kByteOrderBits;
                for (const BomTableStruct* pBom = kBomTable; pBom->pszBom; ++pBom) {
                    // The length test comes first so that a one-byte file is never compared with
                    // bytes that were not read.
                    if (nRead >= static_cast<size_t>(pBom->nBomLen)
                        && memcmp(szFirst, pBom->pszBom, static_cast<size_t>(pBom->nBomLen)) == 0) {
                        m_nDocFlags |= pBom->nBomFlag;
                        m_strEncoding = pBom->pszBomEnc;
                        if (pBom->nBomLen == 2)
                            m_nFileCharUnitSize = 2;
                        nBomLen = pBom->nBomLen;
                        break;
                    }
                }
                // The examination above moved the stream, so it is set back to the first text
                // byte: 3 after a UTF-8 mark, 2 after a UTF-16 mark, 0 without one.
                if (fseeko(m_fp, nBomLen, SEEK_SET) != 0) {
                    bSuccess = FileErrorAddResult();
                } else if (!nBomLen) {
                    // Without a mark the declaration decides, looked for in at most the first 1024
                    // bytes. Text that declares nothing but starts with '<' is taken as UTF-8;
                    // other text keeps an empty encoding, which FileReadText treats as unknown.
                    m_strEncoding = BlMarkup::GetDeclaredEncoding(szFirst);
                    if (m_strEncoding.empty() && szFirst[0] == '<')
                        m_strEncoding = "UTF-8";
                }
            }
        }
    } else {
        // Only the file opened here gets the mode, and only a regular file: a
        // device or pipe written to keeps its own.
        struct stat st;
        if (fstat(fileno(m_fp), &st) == 0 && S_ISREG(st.st_mode))
            (void)fchmod(fileno(m_fp), 0640);
        if (m_nDocFlags & BlMarkup::MDF_APPENDFILE) {
            if (fseeko(m_fp, 0, SEEK_END) == 0)
                m_nFileByteLen = ftello(m_fp);
            else
                bSuccess = FileErrorAddResult();
        }
        // A mark decides the encoding and unit size even when its bytes are not written, so text
        // appended to an existing file is still converted to match the flags.
        const BomTableStruct* pBom = bSuccess ? BomOfFlags(m_nDocFlags) : nullptr;
        if (pBom) {
            m_strEncoding = pBom->pszBomEnc;
            if (pBom->nBomLen == 2)
                m_nFileCharUnitSize = 2;
            // Appending to a file that has content adds no second mark.
            if (m_nFileByteLen <= 0) {
                nBomLen = pBom->nBomLen;
                if (fwrite(pBom->pszBom, static_cast<size_t>(nBomLen), 1, m_fp) != 1)
                    bSuccess = FileErrorAddResult();
            }
        }
    }
    // The stream is closed and the pointer cleared together; otherwise the destructor would close
    // it a second time.
    if (!bSuccess) {
        fclose(m_fp);
        m_fp = nullptr;
        return false;
    }
    // The offset counts the mark as already passed. Reading an 8-byte UTF-16 file gives 2, leaving
    // 6 bytes of text; appending to a 100-byte file gives 100, since no mark is added.
    m_nFileByteOffset = ((m_nDocFlags & BlMarkup::MDF_APPENDFILE) ? m_nFileByteLen : 0) + nBomLen;
    if (nBomLen)
        x_AddResult(m_strIOResult, "bom");
    return true;
}

// Reads exactly m_nOpFileByteLen bytes, which pBuffer must be able to hold, and leaves
// m_nOpFileTextLen units in it, without NULs and in the machine's byte order.
bool FilePos::FileRead(void* pBuffer)
{
    errno = 0;
    size_t nRead = fread(pBuffer, 1, static_cast<size_t>(m_nOpFileByteLen), m_fp);
    if (nRead != static_cast<size_t>(m_nOpFileByteLen))
        return FileErrorAddResult(errno ? errno : EIO); // the file shrank or could not be read
    // The length is in units, so an odd last byte of a 16-bit file is not counted: 7 bytes give 3
    // units.
    m_nOpFileTextLen = m_nOpFileByteLen / m_nFileCharUnitSize;
    m_nFileByteOffset += m_nOpFileByteLen;
    x_AddResult(m_strIOResult, "read", m_strEncoding, BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, m_nOpFileTextLen);

    // NULs are squeezed out in place. nKept never passes i, so no unit is overwritten before it is
    // read: a, NUL, b becomes a, b with nKept 2 and one removal reported. Zero is the same in
    // either byte order, so this can run before the swap.
    int nKept = 0;
    if (m_nFileCharUnitSize == 2) {
        unsigned short* p = static_cast<unsigned short*>(pBuffer);
        for (int i = 0; i < m_nOpFileTextLen; ++i)
            if (p[i])
                p[nKept++] = p[i];
    } else {
        char* p = static_cast<char*>(pBuffer);
        for (int i = 0; i < m_nOpFileTextLen; ++i)
            if (p[i])
                p[nKept++] = p[i];
    }
    if (nKept != m_nOpFileTextLen) {
        x_AddResult(m_strIOResult, "nulls_removed", MCD_CSTR(), BlMarkup::MRC_COUNT, m_nOpFileTextLen - nKept);
        m_nOpFileTextLen = nKept;
    }
    if (m_nFileCharUnitSize == 2 && x_EndianSwapRequired(m_nDocFlags)) {
        x_EndianSwapUTF16(static_cast<unsigned short*>(pBuffer), m_nOpFileTextLen);
        x_AddResult(m_strIOResult, "endian_swap");
    }
    return true;
}

// Converts in two passes: the first, without a buffer, sets the target encoding and returns the
// size; the second fills a string of that size. strDoc is left untouched when the size is refused.
bool FilePos::x_ConvertToUTF8(const std::string& strFromEncoding, const void* pFrom, int nLen, std::string& strDoc)
{
    TextEncoding te(strFromEncoding, pFrom, nLen);
    int nCount = te.PerformConversion(nullptr, "UTF-8");
    if (nCount == INT_MAX)
        return FileErrorAddResult(EFBIG); // the document would not fit its 32-bit offsets
    strDoc.clear();
    // Reserves about one percent more than needed, so small edits need not reallocate at once:
    // 1000 bytes reserve 1011.
    strDoc.reserve(static_cast<size_t>(nCount) + static_cast<size_t>(nCount) / 100 + 1);
    strDoc.resize(static_cast<size_t>(nCount));
    te.m_nToCount = nCount;
    int nDone = te.PerformConversion(nCount ? &strDoc[0] : nullptr);
    // If the second pass produced less than was measured, the unused tail is cut off.
    if (nDone >= 0 && nDone < nCount)
        strDoc.resize(static_cast<size_t>(nDone));
    x_AddResult(m_strIOResult, "converted_to", "UTF-8", BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, nCount);
    if (te.m_nFailedChars)
        x_AddResult(m_strIOResult, "conversion_loss");
    return true;
}

// Takes one of three routes to a UTF-8 document: 16-bit units when a UTF-16 flag is set,
// conversion from a named encoding when one is available, or the plain bytes, with detection if
// the encoding is unknown. The caller sets m_nOpFileByteLen first.
bool FilePos::FileReadText(std::string& strDoc)
{
    m_strIOResult.clear();
    // Nothing is read and strDoc is not touched; ReadTextFile has already emptied it.
    if (!m_nOpFileByteLen) {
        x_AddResult(m_strIOResult, "read", m_strEncoding, BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, 0);
        return true;
    }
    // A whole file is read: the byte count is cut to what remains, so a read never
    // ends inside a character and no partial character is held back.
    int64_t nRemaining = m_nFileByteLen - m_nFileByteOffset;
    if (static_cast<int64_t>(m_nOpFileByteLen) > nRemaining)
        m_nOpFileByteLen = static_cast<int>(nRemaining > 0 ? nRemaining : 0);

    if (m_nDocFlags & kUTF16Bits) {
        // The extra unit makes room for an odd last byte (7 bytes need 4 units) and keeps the
        // buffer from being empty.
        std::vector<unsigned short> aUnits(static_cast<size_t>(m_nOpFileByteLen / 2) + 1);
        if (!FileRead(aUnits.data()))
            return false;
        // The source is plain UTF-16, not the LE or BE name in m_strEncoding, because the mark was
        // skipped and FileRead has put the units in machine order.
        return x_ConvertToUTF8("UTF-16", aUnits.data(), m_nOpFileTextLen, strDoc);
    }

    // Reached when a file declares 16- or 32-bit units, or the caller asks for them, but no UTF-16
    // mark was found. It fails before reading.
    if (IsWideCodePage(m_strEncoding))
        return FileErrorAddResult(EILSEQ);
    bool bUnknown = m_strEncoding.empty();
    std::vector<char> aBytes(static_cast<size_t>(m_nOpFileByteLen) + static_cast<size_t>(m_nOpFileByteLen) / 100 + 1);
    if (TextEncoding::CanConvert("UTF-8", bUnknown ? std::string("UTF-8") : m_strEncoding)) {
        // Set before FileRead so that the read result carries the name.
        if (bUnknown)
            m_strEncoding = "UTF-8";
        if (!FileRead(aBytes.data()))
            return false;
        return x_ConvertToUTF8(m_strEncoding, aBytes.data(), m_nOpFileTextLen, strDoc);
    }

    // Taken as bytes; a file of unknown encoding is examined for UTF-8 first.
    if (!FileRead(aBytes.data()))
        return false;
    bool bConvertFromLocale = false;
    if (bUnknown) {
        int nNonASCII = 0;
        if (BlMarkup::DetectUTF8(aBytes.data(), m_nOpFileTextLen, &nNonASCII, nullptr)) {
            m_strEncoding = "UTF-8";
            x_AddResult(m_strIOResult, "read", "UTF-8", BlMarkup::MRC_ENCODING | BlMarkup::MRC_MODIFY);
        } else {
            // Bytes that failed detection are converted only if some are non-ASCII; otherwise they
            // are copied unchanged.
            bConvertFromLocale = nNonASCII > 0;
        }
    }
    bool bSuccess = true;
    if (bConvertFromLocale)
        bSuccess = x_ConvertToUTF8("", aBytes.data(), m_nOpFileTextLen, strDoc);
    else
        strDoc.assign(aBytes.data(), static_cast<size_t>(m_nOpFileTextLen));
    if (bUnknown)
        x_AddResult(m_strIOResult, "utf8_detection");
    return bSuccess;
}

// Writes m_nOpFileTextLen units, a count the caller must set first. Text passed as pBuffer may be
// byte-swapped in place; text passed only as pConstBuffer is never changed.
bool FilePos::FileWrite(void* pBuffer, const void* pConstBuffer)
{
    size_t nBytes = static_cast<size_t>(m_nOpFileTextLen) * static_cast<size_t>(m_nFileCharUnitSize);
    const void* pData = pConstBuffer ? pConstBuffer : pBuffer;
    std::vector<unsigned short> aSwapped;
    if (m_nFileCharUnitSize == 2 && x_EndianSwapRequired(m_nDocFlags)) {
        unsigned short* pUnits = static_cast<unsigned short*>(pBuffer);
        // Read-only text is swapped in a private copy, which must live until fwrite has used it.
        if (!pUnits) {
            const unsigned short* pConst = static_cast<const unsigned short*>(pConstBuffer);
            aSwapped.assign(pConst, pConst + m_nOpFileTextLen);
            pUnits = aSwapped.data();
        }
        x_EndianSwapUTF16(pUnits, m_nOpFileTextLen);
        pData = pUnits;
        x_AddResult(m_strIOResult, "endian_swap");
    }
    // Cleared so that a failure that sets no errno is reported as EIO. A zero byte count skips
    // fwrite, whose return of 0 would otherwise look like an error.
    errno = 0;
    // Flushed at once: a write that only reached the stream buffer has not succeeded.
    if ((nBytes && fwrite(pData, nBytes, 1, m_fp) != 1) || fflush(m_fp) != 0)
        return FileErrorAddResult(errno ? errno : EIO);
    m_nFileByteOffset += static_cast<int64_t>(nBytes);
    x_AddResult(m_strIOResult, "write", m_strEncoding, BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, m_nOpFileTextLen);
    return true;
}

// Converts the UTF-8 document to the encoding settled on after opening and passes it to FileWrite.
// A negative nWriteStrLen, or one beyond the end, means the whole document.
bool FilePos::FileWriteText(const std::string& strDoc, int nWriteStrLen)
{
    m_strIOResult.clear();
    size_t nSize = (nWriteStrLen < 0 || static_cast<size_t>(nWriteStrLen) > strDoc.size())
        ? strDoc.size() : static_cast<size_t>(nWriteStrLen);
    if (nSize > static_cast<size_t>(INT_MAX))
        return FileErrorAddResult(EFBIG);
    int nLen = static_cast<int>(nSize);
    // No text is written, but a mark that FileOpen wrote stays in the file.
    if (!nLen) {
        x_AddResult(m_strIOResult, "write", m_strEncoding, BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, 0);
        return true;
    }
    if (m_nDocFlags & kUTF16Bits) {
        TextEncoding te("UTF-8", strDoc.data(), nLen);
        int nUnits = te.PerformConversion(nullptr, "UTF-16");
        std::vector<unsigned short> aUnits(static_cast<size_t>(nUnits) + 1);
        te.m_nToCount = nUnits;
        m_nOpFileTextLen = te.PerformConversion(aUnits.data());
        x_AddResult(m_strIOResult, "converted_from", "UTF-8", BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, nLen);
        return FileWrite(aUnits.data());
    }
    if (IsWideCodePage(m_strEncoding))
        return FileErrorAddResult(EILSEQ);
    // With no conversion available the document's bytes go out unchanged, passed as the const
    // argument because the string belongs to the caller.
    if (!TextEncoding::CanConvert(m_strEncoding, "UTF-8")) {
        m_nOpFileTextLen = nLen;
        return FileWrite(nullptr, strDoc.data());
    }
    TextEncoding te("UTF-8", strDoc.data(), nLen);
    int nCount = te.PerformConversion(nullptr, m_strEncoding);
    if (nCount == INT_MAX)
        return FileErrorAddResult(EFBIG);
    std::vector<char> aBytes(static_cast<size_t>(nCount) + 1);
    te.m_nToCount = nCount;
    m_nOpFileTextLen = te.PerformConversion(aBytes.data());
    x_AddResult(m_strIOResult, "converted_from", "UTF-8", BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, nLen);
    if (te.m_nFailedChars)
        x_AddResult(m_strIOResult, "conversion_loss");
    return FileWrite(aBytes.data());
}

// Must run before the flags are handed back, since it removes the mode bits. ReadTextFile refuses
// flags with a write bit and WriteTextFile refuses the read bit, so a Load followed by a Save
// depends on this.
bool FilePos::FileClose()
{
    if (!m_fp)
        return false;
    bool bClosed = fclose(m_fp) == 0;
    if (!bClosed)
        FileErrorAddResult();
    // fclose ends the stream even when it reports an error, so the pointer is dropped in both
    // cases.
    m_fp = nullptr;
    m_nDocFlags &= ~kModeBits;
    return bClosed;
}

// Settles the encoding in either direction. A 16-bit file, or an empty string from the caller,
// reports the file's encoding back; otherwise the caller's name overrides it. Call it after
// FileOpen and before any text is converted.
void FilePos::FileSpecifyEncoding(std::string* pstrEncoding)
{
    if (!pstrEncoding || *pstrEncoding == m_strEncoding)
        return;
    if (m_nFileCharUnitSize == 2 || pstrEncoding->empty())
        *pstrEncoding = m_strEncoding;
    else
        m_strEncoding = *pstrEncoding;
}

// ---------------------------------------------------------------- BlMarkup

bool BlMarkup::ReadTextFile(MCD_CSTR szFileName, std::string& strDoc, std::string* pstrResult, int* pnDocFlags,
                            std::string* pstrEncoding)
{
    FilePos file;
    int nFlags = pnDocFlags ? *pnDocFlags : 0;
    strDoc.clear();
    // A read never opens for writing: the write and append bits are refused.
    if (nFlags & (MDF_WRITEFILE | MDF_APPENDFILE)) {
        file.FileErrorAddResult(EINVAL);
        if (pstrResult)
            *pstrResult = file.m_strIOResult;
        return false;
    }
    file.m_nDocFlags = nFlags | MDF_READFILE;
    bool bSuccess = file.FileOpen(szFileName);
    // FileReadText clears m_strIOResult, so the results of opening are saved here and those of
    // reading are appended later.
    if (pstrResult)
        *pstrResult = file.m_strIOResult;
    if (!bSuccess)
        return false;
    file.FileSpecifyEncoding(pstrEncoding);
    // The cast cannot overflow, because FileOpen refuses files longer than INT_MAX.
    file.m_nOpFileByteLen = static_cast<int>(file.m_nFileByteLen - file.m_nFileByteOffset);
    bSuccess = file.FileReadText(strDoc);
    file.FileClose();
    if (pstrResult)
        *pstrResult += file.m_strIOResult;
    // Returns the mark found in the file, so that a later write with the same flags puts the same
    // mark back.
    if (pnDocFlags)
        *pnDocFlags = file.m_nDocFlags;
    return bSuccess;
}

bool BlMarkup::WriteTextFile(MCD_CSTR szFileName, const std::string& strDoc, std::string* pstrResult, int* pnDocFlags,
                             std::string* pstrEncoding)
{
    FilePos file;
    int nFlags = pnDocFlags ? *pnDocFlags : 0;
    // The encoding the bytes will have, known before the file is opened (and
    // truncated): a byte file cannot be written in 16- or 32-bit units.
    std::string strEncoding;
    // Follows the precedence used after opening: the caller's encoding, then the UTF-8 mark, then
    // the declaration. With a UTF-16 flag the name stays empty, because the flag alone decides the
    // format.
    if (!(nFlags & kUTF16Bits)) {
        if (nFlags & MDF_UTF8PREAMBLE)
            strEncoding = "UTF-8";
        else if (!strDoc.empty())
            strEncoding = GetDeclaredEncoding(strDoc);
        if (pstrEncoding && !pstrEncoding->empty())
            strEncoding = *pstrEncoding;
    }
    if ((nFlags & MDF_READFILE) || IsWideCodePage(strEncoding)) {
        file.FileErrorAddResult((nFlags & MDF_READFILE) ? EINVAL : EILSEQ);
        if (pstrResult)
            *pstrResult = file.m_strIOResult;
        return false;
    }
    // An append bit from the caller stays set beside the write bit, and FileOpen tests it first,
    // so the file is then extended instead of truncated.
    file.m_nDocFlags = nFlags | MDF_WRITEFILE;
    bool bSuccess = file.FileOpen(szFileName);
    if (pstrResult)
        *pstrResult = file.m_strIOResult;
    if (!bSuccess)
        return false;
    // FileOpen names an encoding only for a mark, so without one the document's declaration is
    // used, and UTF-8 if it has none.
    if (file.m_strEncoding.empty() && !strDoc.empty()) {
        file.m_strEncoding = GetDeclaredEncoding(strDoc);
        if (file.m_strEncoding.empty())
            file.m_strEncoding = "UTF-8";
    }
    file.FileSpecifyEncoding(pstrEncoding);
    bSuccess = file.FileWriteText(strDoc, -1);
    // Data still buffered can fail to reach the file on close.
    if (!file.FileClose())
        bSuccess = false;
    if (pstrResult)
        *pstrResult += file.m_strIOResult;
    if (pnDocFlags)
        *pnDocFlags = file.m_nDocFlags;
    return bSuccess;
}

bool BlMarkup::Load(MCD_CSTR szFileName)
{
    if (x_InFileMode())
        return false;
    // Results and flags go straight into the object's members, so m_nDocFlags then describes the
    // mark of the loaded file.
    if (!ReadTextFile(szFileName, m_strDoc, &m_strResult, &m_nDocFlags, nullptr)) {
        // An empty, parsed document after any failure, so the index never points
        // past the text; the file results stay.
        m_strDoc.clear();
        x_ParseDoc();
        return false;
    }
    return x_ParseDoc();
}

// The flags kept from Load restore the file's mark. The encoding itself is not kept: without a
// mark it comes from the document's declaration, so text that declares none is saved as UTF-8.
bool BlMarkup::Save(MCD_CSTR szFileName)
{
    if (x_InFileMode())
        return false;
    return WriteTextFile(szFileName, m_strDoc, &m_strResult, &m_nDocFlags, nullptr);
}

} // namespace bl
