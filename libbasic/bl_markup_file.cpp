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
struct BomTableStruct {
    const char* pszBom;
    int nBomLen;
    const char* pszBomEnc;
    int nBomFlag;
};

const BomTableStruct kBomTable[] = {
    {"\xef\xbb\xbf", 3, "UTF-8", BlMarkup::MDF_UTF8PREAMBLE},
    {"\xff\xfe", 2, "UTF-16LE", BlMarkup::MDF_UTF16LEFILE},
    {"\xfe\xff", 2, "UTF-16BE", BlMarkup::MDF_UTF16BEFILE},
    {nullptr, 0, nullptr, 0},
};

const int kByteOrderBits = BlMarkup::MDF_UTF8PREAMBLE | BlMarkup::MDF_UTF16LEFILE | BlMarkup::MDF_UTF16BEFILE;
const int kModeBits = BlMarkup::MDF_READFILE | BlMarkup::MDF_WRITEFILE | BlMarkup::MDF_APPENDFILE;
}

bool FilePos::FileErrorAddResult()
{
    int nErr = errno;
    const char* pszErr = strerror(nErr);
    std::string strError(pszErr ? pszErr : "");
    size_t nCut = strError.find_first_of("\r\n");
    if (nCut != std::string::npos)
        strError.resize(nCut);
    if (strError.size() > 100)
        strError.resize(100);
    x_AddResult(m_strIOResult, "file_error", strError, BlMarkup::MRC_MSG | BlMarkup::MRC_NUMBER, nErr);
    return false;
}

bool FilePos::FileOpen(MCD_CSTR szFileName)
{
    m_strIOResult.clear();
    if (!szFileName.pcsz || !*szFileName.pcsz) {
        errno = ENOENT;
        return FileErrorAddResult();
    }
    // "e": the descriptor is not inherited by programs the process starts.
    const char* pszMode = "rbe";
    if (m_nDocFlags & BlMarkup::MDF_APPENDFILE)
        pszMode = "abe";
    else if (m_nDocFlags & BlMarkup::MDF_WRITEFILE)
        pszMode = "wbe";
    m_fp = fopen(szFileName.pcsz, pszMode);
    if (!m_fp)
        return FileErrorAddResult();
    m_nFileCharUnitSize = 1;

    bool bSuccess = true;
    int nBomLen = 0;
    if (m_nDocFlags & BlMarkup::MDF_READFILE) {
        struct stat st;
        if (fstat(fileno(m_fp), &st) != 0) {
            bSuccess = FileErrorAddResult();
        } else if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            bSuccess = FileErrorAddResult();
        } else {
            if (S_ISREG(st.st_mode)) {
                m_nFileByteLen = st.st_size;
            } else if (fseeko(m_fp, 0, SEEK_END) == 0) {
                m_nFileByteLen = ftello(m_fp);
                fseeko(m_fp, 0, SEEK_SET);
            } else {
                bSuccess = FileErrorAddResult();
            }
            // One read or write is counted in 32 bits.
            if (bSuccess && (m_nFileByteLen < 0 || m_nFileByteLen > INT_MAX)) {
                errno = EFBIG;
                bSuccess = FileErrorAddResult();
            }
        }
        if (bSuccess && m_nFileByteLen) {
            char szFirst[1025];
            size_t nRead = static_cast<size_t>(m_nFileByteLen < 1024 ? m_nFileByteLen : 1024);
            if (fread(szFirst, 1, nRead, m_fp) != nRead) {
                if (!errno)
                    errno = EIO;
                bSuccess = FileErrorAddResult();
            } else {
                // The declaration scan reads a NUL-terminated text.
                szFirst[nRead] = '\0';
                m_nDocFlags &= ~kByteOrderBits;
                for (const BomTableStruct* pBom = kBomTable; pBom->pszBom; ++pBom) {
                    if (nRead >= static_cast<size_t>(pBom->nBomLen) && memcmp(szFirst, pBom->pszBom, static_cast<size_t>(pBom->nBomLen)) == 0) {
                        m_nDocFlags |= pBom->nBomFlag;
                        m_strEncoding = pBom->pszBomEnc;
                        if (pBom->nBomLen == 2)
                            m_nFileCharUnitSize = 2;
                        nBomLen = pBom->nBomLen;
                        break;
                    }
                }
                if (fseeko(m_fp, nBomLen, SEEK_SET) != 0) {
                    bSuccess = FileErrorAddResult();
                } else if (!nBomLen) {
                    m_strEncoding = BlMarkup::GetDeclaredEncoding(szFirst);
                    if (m_strEncoding.empty() && szFirst[0] == '<')
                        m_strEncoding = "UTF-8";
                }
            }
        }
    } else {
        if (m_nDocFlags & BlMarkup::MDF_APPENDFILE) {
            if (fseeko(m_fp, 0, SEEK_END) == 0)
                m_nFileByteLen = ftello(m_fp);
            else
                bSuccess = FileErrorAddResult();
        }
        for (const BomTableStruct* pBom = kBomTable; bSuccess && pBom->pszBom; ++pBom) {
            if (m_nDocFlags & pBom->nBomFlag) {
                m_strEncoding = pBom->pszBomEnc;
                if (pBom->nBomLen == 2)
                    m_nFileCharUnitSize = 2;
                if (!m_nFileByteLen) {
                    nBomLen = pBom->nBomLen;
                    if (fwrite(pBom->pszBom, static_cast<size_t>(nBomLen), 1, m_fp) != 1)
                        bSuccess = FileErrorAddResult();
                }
                break;
            }
        }
    }
    if (!bSuccess) {
        fclose(m_fp);
        m_fp = nullptr;
        return false;
    }
    m_nFileByteOffset = (m_nDocFlags & BlMarkup::MDF_APPENDFILE) ? m_nFileByteLen : nBomLen;
    if (nBomLen)
        x_AddResult(m_strIOResult, "bom");
    return true;
}

bool FilePos::FileRead(void* pBuffer)
{
    errno = 0;
    size_t nRead = fread(pBuffer, 1, static_cast<size_t>(m_nOpFileByteLen), m_fp);
    if (nRead != static_cast<size_t>(m_nOpFileByteLen)) {
        if (!errno)
            errno = EIO;
        return FileErrorAddResult();
    }
    m_nOpFileTextLen = m_nOpFileByteLen / m_nFileCharUnitSize;
    m_nFileByteOffset += m_nOpFileByteLen;
    x_AddResult(m_strIOResult, "read", m_strEncoding, BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, m_nOpFileTextLen);

    int nNulls = 0;
    if (m_nFileCharUnitSize == 2) {
        unsigned short* p = static_cast<unsigned short*>(pBuffer);
        int nTo = 0;
        for (int i = 0; i < m_nOpFileTextLen; ++i) {
            if (p[i])
                p[nTo++] = p[i];
        }
        nNulls = m_nOpFileTextLen - nTo;
    } else {
        char* p = static_cast<char*>(pBuffer);
        int nTo = 0;
        for (int i = 0; i < m_nOpFileTextLen; ++i) {
            if (p[i])
                p[nTo++] = p[i];
        }
        nNulls = m_nOpFileTextLen - nTo;
    }
    if (nNulls) {
        x_AddResult(m_strIOResult, "nulls_removed", MCD_CSTR(), BlMarkup::MRC_COUNT, nNulls);
        m_nOpFileTextLen -= nNulls;
    }
    if (m_nFileCharUnitSize == 2 && x_EndianSwapRequired(m_nDocFlags)) {
        x_EndianSwapUTF16(static_cast<unsigned short*>(pBuffer), m_nOpFileTextLen);
        x_AddResult(m_strIOResult, "endian_swap");
    }
    return true;
}

bool FilePos::FileCheckRaggedEnd(void* pBuffer)
{
    std::string strEncoding = m_strEncoding;
    TextEncoding te(strEncoding, pBuffer, m_nOpFileTextLen);
    int nTruncBeforeBytes = 0;
    if (!te.FindRaggedEnd(nTruncBeforeBytes)) {
        x_AddResult(m_strIOResult, "truncation_error", strEncoding.empty() ? std::string("ANSI") : strEncoding,
                    BlMarkup::MRC_ENCODING);
    } else if (nTruncBeforeBytes) {
        m_nFileByteOffset -= nTruncBeforeBytes;
        fseeko(m_fp, m_nFileByteOffset, SEEK_SET);
        m_nOpFileByteLen -= nTruncBeforeBytes;
        m_nOpFileTextLen -= nTruncBeforeBytes / m_nFileCharUnitSize;
        x_AddResult(m_strIOResult, "read", MCD_CSTR(), BlMarkup::MRC_LENGTH | BlMarkup::MRC_MODIFY, m_nOpFileTextLen);
    }
    return true;
}

namespace {
// Converts nLen source units into strDoc as UTF-8, adding the entries of a conversion.
void ConvertToUTF8(std::string& strResult, const std::string& strFromEncoding, const void* pFrom, int nLen, std::string& strDoc)
{
    TextEncoding te(strFromEncoding, pFrom, nLen);
    int nCount = te.PerformConversion(nullptr, "UTF-8");
    strDoc.clear();
    strDoc.reserve(static_cast<size_t>(nCount) + static_cast<size_t>(nCount) / 100 + 1);
    strDoc.resize(static_cast<size_t>(nCount));
    te.m_nToCount = nCount;
    int nDone = te.PerformConversion(nCount ? &strDoc[0] : nullptr);
    if (nDone >= 0 && nDone < nCount)
        strDoc.resize(static_cast<size_t>(nDone));
    x_AddResult(strResult, "converted_to", "UTF-8", BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, static_cast<int>(strDoc.size()));
    if (te.m_nFailedChars)
        x_AddResult(strResult, "conversion_loss");
}
}

bool FilePos::FileReadText(std::string& strDoc)
{
    m_strIOResult.clear();
    if (!m_nOpFileByteLen) {
        x_AddResult(m_strIOResult, "read", m_strEncoding, BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, 0);
        return true;
    }
    bool bCheckRaggedEnd = true;
    int64_t nRemaining = m_nFileByteLen - m_nFileByteOffset;
    if (static_cast<int64_t>(m_nOpFileByteLen) >= nRemaining) {
        m_nOpFileByteLen = static_cast<int>(nRemaining);
        bCheckRaggedEnd = false;
    }

    bool bSuccess = true;
    if (m_nDocFlags & (BlMarkup::MDF_UTF16LEFILE | BlMarkup::MDF_UTF16BEFILE)) {
        std::vector<unsigned short> aUnits(static_cast<size_t>(m_nOpFileByteLen / 2) + 1);
        bSuccess = FileRead(aUnits.data());
        if (bSuccess) {
            if (bCheckRaggedEnd)
                FileCheckRaggedEnd(aUnits.data());
            ConvertToUTF8(m_strIOResult, "UTF-16", aUnits.data(), m_nOpFileTextLen, strDoc);
        }
        return bSuccess;
    }

    bool bAssumeUnknown = false;
    if (m_strEncoding.empty()) {
        m_strEncoding = "UTF-8";
        bAssumeUnknown = true;
    }
    std::vector<char> aBytes(static_cast<size_t>(m_nOpFileByteLen) + static_cast<size_t>(m_nOpFileByteLen) / 100 + 4);
    if (TextEncoding::CanConvert("UTF-8", m_strEncoding)) {
        bSuccess = FileRead(aBytes.data());
        if (bSuccess) {
            if (bCheckRaggedEnd)
                FileCheckRaggedEnd(aBytes.data());
            // A byte file declaring a 16- or 32-bit encoding is read in whole units of
            // that size, so the conversion never runs past the bytes read.
            int nUnitSize = TextEncoding::UnitSize(x_GetEncodingCodePage(m_strEncoding));
            ConvertToUTF8(m_strIOResult, m_strEncoding, aBytes.data(), m_nOpFileTextLen / nUnitSize, strDoc);
        }
        return bSuccess;
    }

    bSuccess = FileRead(aBytes.data());
    if (!bSuccess)
        return false;
    bool bConvertFromLocale = false;
    if (bAssumeUnknown) {
        int nNonASCII = 0;
        bool bErrorAtEnd = false;
        bool bUTF8 = BlMarkup::DetectUTF8(aBytes.data(), m_nOpFileTextLen, &nNonASCII, &bErrorAtEnd);
        if (bUTF8 || (bCheckRaggedEnd && bErrorAtEnd)) {
            m_strEncoding = "UTF-8";
            x_AddResult(m_strIOResult, "read", "UTF-8", BlMarkup::MRC_ENCODING | BlMarkup::MRC_MODIFY);
        } else {
            m_strEncoding.clear();
            bConvertFromLocale = nNonASCII > 0;
        }
    }
    if (bCheckRaggedEnd)
        FileCheckRaggedEnd(aBytes.data());
    if (bConvertFromLocale)
        ConvertToUTF8(m_strIOResult, "", aBytes.data(), m_nOpFileTextLen, strDoc);
    else
        strDoc.assign(aBytes.data(), static_cast<size_t>(m_nOpFileTextLen));
    if (bAssumeUnknown)
        x_AddResult(m_strIOResult, "utf8_detection");
    return true;
}

bool FilePos::FileWrite(void* pBuffer, const void* pConstBuffer)
{
    size_t nBytes = static_cast<size_t>(m_nOpFileTextLen) * static_cast<size_t>(m_nFileCharUnitSize);
    const void* pData = pConstBuffer ? pConstBuffer : pBuffer;
    std::vector<unsigned short> aSwapped;
    if (m_nFileCharUnitSize == 2 && x_EndianSwapRequired(m_nDocFlags)) {
        if (!pBuffer) {
            aSwapped.assign(static_cast<const unsigned short*>(pConstBuffer),
                            static_cast<const unsigned short*>(pConstBuffer) + m_nOpFileTextLen);
            pData = aSwapped.data();
        }
        x_EndianSwapUTF16(const_cast<unsigned short*>(static_cast<const unsigned short*>(pData)), m_nOpFileTextLen);
        x_AddResult(m_strIOResult, "endian_swap");
    }
    errno = 0;
    // Flushed at once: a write that only reached the stream buffer has not succeeded.
    if ((nBytes && fwrite(pData, nBytes, 1, m_fp) != 1) || fflush(m_fp) != 0) {
        if (!errno)
            errno = EIO;
        return FileErrorAddResult();
    }
    m_nFileByteOffset += static_cast<int64_t>(nBytes);
    x_AddResult(m_strIOResult, "write", m_strEncoding, BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, m_nOpFileTextLen);
    return true;
}

bool FilePos::FileWriteText(const std::string& strDoc, int nWriteStrLen)
{
    m_strIOResult.clear();
    if (strDoc.size() > static_cast<size_t>(INT_MAX)) {
        errno = EFBIG;
        return FileErrorAddResult();
    }
    int nLen = (nWriteStrLen == -1) ? static_cast<int>(strDoc.size()) : nWriteStrLen;
    if (!nLen) {
        x_AddResult(m_strIOResult, "write", m_strEncoding, BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, 0);
        return true;
    }
    if (m_nDocFlags & (BlMarkup::MDF_UTF16LEFILE | BlMarkup::MDF_UTF16BEFILE)) {
        TextEncoding te("UTF-8", strDoc.data(), nLen);
        int nUnits = te.PerformConversion(nullptr, "UTF-16");
        std::vector<unsigned short> aUnits(static_cast<size_t>(nUnits) + 1);
        te.m_nToCount = nUnits;
        m_nOpFileTextLen = te.PerformConversion(aUnits.data());
        x_AddResult(m_strIOResult, "converted_from", "UTF-8", BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, nLen);
        return FileWrite(aUnits.data());
    }
    if (!TextEncoding::CanConvert(m_strEncoding, "UTF-8")) {
        m_nOpFileTextLen = nLen;
        return FileWrite(nullptr, strDoc.data());
    }
    TextEncoding te("UTF-8", strDoc.data(), nLen);
    int nUnits = te.PerformConversion(nullptr, m_strEncoding);
    // A declared 16- or 32-bit encoding produces units of that size.
    int nUnitSize = TextEncoding::UnitSize(x_GetEncodingCodePage(m_strEncoding));
    std::vector<char> aBytes(static_cast<size_t>(nUnits) * static_cast<size_t>(nUnitSize) + 4);
    te.m_nToCount = nUnits;
    int nDone = te.PerformConversion(aBytes.data());
    x_AddResult(m_strIOResult, "converted_from", "UTF-8", BlMarkup::MRC_ENCODING | BlMarkup::MRC_LENGTH, nLen);
    if (te.m_nFailedChars)
        x_AddResult(m_strIOResult, "conversion_loss");
    m_nOpFileTextLen = nDone * nUnitSize;
    return FileWrite(aBytes.data());
}

bool FilePos::FileClose()
{
    if (!m_fp)
        return false;
    if (fclose(m_fp) != 0)
        FileErrorAddResult();
    m_fp = nullptr;
    m_nDocFlags &= ~kModeBits;
    return true;
}

void FilePos::FileSpecifyEncoding(std::string* pstrEncoding)
{
    if (!pstrEncoding || *pstrEncoding == m_strEncoding)
        return;
    if (m_nFileCharUnitSize == 2 || pstrEncoding->empty())
        *pstrEncoding = m_strEncoding;
    else
        m_strEncoding = *pstrEncoding;
}

bool FilePos::FileAtTop() const
{
    if (m_nDocFlags & BlMarkup::MDF_READFILE)
        return m_nFileByteOffset < static_cast<int64_t>(m_nOpFileByteLen) + 5;
    return m_nFileByteOffset <= 4;
}

// ---------------------------------------------------------------- BlMarkup

bool BlMarkup::ReadTextFile(MCD_CSTR szFileName, std::string& strDoc, std::string* pstrResult, int* pnDocFlags,
                            std::string* pstrEncoding)
{
    FilePos file;
    file.m_nDocFlags = ((pnDocFlags ? *pnDocFlags : 0) & ~kModeBits) | MDF_READFILE;
    bool bSuccess = file.FileOpen(szFileName);
    if (pstrResult)
        *pstrResult = file.m_strIOResult;
    strDoc.clear();
    if (!bSuccess)
        return false;
    file.FileSpecifyEncoding(pstrEncoding);
    file.m_nOpFileByteLen = static_cast<int>(file.m_nFileByteLen - file.m_nFileByteOffset);
    bSuccess = file.FileReadText(strDoc);
    file.FileClose();
    if (pstrResult)
        *pstrResult += file.m_strIOResult;
    if (pnDocFlags)
        *pnDocFlags = file.m_nDocFlags;
    return bSuccess;
}

bool BlMarkup::WriteTextFile(MCD_CSTR szFileName, const std::string& strDoc, std::string* pstrResult, int* pnDocFlags,
                             std::string* pstrEncoding)
{
    FilePos file;
    int nFlags = pnDocFlags ? *pnDocFlags : 0;
    file.m_nDocFlags = (nFlags & ~(MDF_READFILE | MDF_WRITEFILE)) | MDF_WRITEFILE;
    bool bSuccess = file.FileOpen(szFileName);
    if (pstrResult)
        *pstrResult = file.m_strIOResult;
    if (!bSuccess)
        return false; // nothing was opened, so nothing is touched
    // Only the file opened here gets the mode, and only a regular file.
    struct stat st;
    if (fstat(fileno(file.m_fp), &st) == 0 && S_ISREG(st.st_mode))
        fchmod(fileno(file.m_fp), 0640);
    if (file.m_strEncoding.empty() && !strDoc.empty()) {
        file.m_strEncoding = GetDeclaredEncoding(strDoc);
        if (file.m_strEncoding.empty())
            file.m_strEncoding = "UTF-8";
    }
    file.FileSpecifyEncoding(pstrEncoding);
    bSuccess = file.FileWriteText(strDoc, -1);
    file.FileClose();
    if (pstrResult)
        *pstrResult += file.m_strIOResult;
    if (pnDocFlags)
        *pnDocFlags = file.m_nDocFlags & ~kModeBits;
    return bSuccess;
}

bool BlMarkup::Load(MCD_CSTR szFileName)
{
    if (x_InFileMode())
        return false;
    if (!ReadTextFile(szFileName, m_strDoc, &m_strResult, &m_nDocFlags, nullptr)) {
        // An empty, parsed document after any failure; the file results stay.
        m_strDoc.clear();
        x_ParseDoc();
        return false;
    }
    return x_ParseDoc();
}

bool BlMarkup::Save(MCD_CSTR szFileName)
{
    if (x_InFileMode())
        return false;
    return WriteTextFile(szFileName, m_strDoc, &m_strResult, &m_nDocFlags, nullptr);
}

} // namespace bl
