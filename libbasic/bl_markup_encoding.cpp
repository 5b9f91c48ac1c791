// bl::BlMarkup text encodings: encoding names to code pages, conversion through
// iconv and the own UTF-8/16/32 coders, partial characters at a buffer's end,
// declared encodings and UTF-8 detection.
#include "bl_markup_internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <iconv.h>

namespace bl {

namespace {
// The test looks at the lowest-addressed byte of the value 1: it holds 1 when the low byte is
// stored first and 0 otherwise.
bool HostIsLittleEndian()
{
    const unsigned short n = 1;
    return *reinterpret_cast<const unsigned char*>(&n) == 1;
}

const int kMultibyte[] = {874, 932, 936, 949, 950, 1361, 10001, 10002, 10003, 10008, 10021, 20000, 20001, 20002,
                          20003, 20004, 20833, 20932, 20936, 20949, 50220, 50221, 50222, 50225, 50227, 50930,
                          50931, 50933, 50935, 50937, 50939, 51932, 51936, 51949, 52936, 54936};

// Code page 0, which is what an empty encoding name yields, counts as multibyte, so FindRaggedEnd
// searches such text by trial as well. An unknown name's -1 is not in the list and gives false.
bool IsMultibyteCodePage(int nCodePage)
{
    if (nCodePage == 0)
        return true;
    for (int n : kMultibyte)
        if (n == nCodePage)
            return true;
    return false;
}
}

// Returns 0 for a null or empty name and -1 for one that is too long or not in the table. Callers
// must keep these two apart: PerformConversion folds -1 into 0, FindRaggedEnd does not.
int x_GetEncodingCodePage(MCD_CSTR pszEncoding)
{
    const char* p = pszEncoding.pcsz ? pszEncoding.pcsz : "";
    if (!*p)
        return 0;
    // This prefix test runs before lowercasing, so it is case-sensitive, and it also takes names
    // with a suffix such as UTF-32LE.
    if (strncmp(p, "UTF-32", 6) == 0)
        return 65005;
    size_t nLen = strlen(p);
    if (nLen > 99)
        return -1;
    char szLower[100];
    for (size_t i = 0; i <= nLen; ++i)
        szLower[i] = (p[i] >= 'A' && p[i] <= 'Z') ? static_cast<char>(p[i] + 32) : p[i];
    // The hash is taken from the lowercased name, so table entries must be lowercase and filed
    // under the same hash with 155 buckets. An empty string ends each bucket's run of entries.
    const char* pEntry = g_apszEncodingTable[x_Hash(szLower, 155)];
    while (*pEntry) {
        // An entry packs a two-digit name length, a five-digit code page and the name without a
        // separator. For example, 0565001utf-8 reads as length 5, code page 65001 and the name at
        // offset 7, and the next entry begins at offset 12.
        int nEntryLen = (pEntry[0] - '0') * 10 + (pEntry[1] - '0');
        int nCodePage = 0;
        for (int d = 2; d < 7; ++d)
            nCodePage = nCodePage * 10 + (pEntry[d] - '0');
        // The lengths are compared first, so a name that is merely a prefix of an entry's name
        // does not match.
        if (static_cast<size_t>(nEntryLen) == nLen && strncmp(pEntry + 7, szLower, nLen) == 0)
            return nCodePage;
        pEntry += 7 + nEntryLen;
    }
    return -1;
}

int BlMarkup::GetEncodingCodePage(MCD_CSTR pszEncoding)
{
    return x_GetEncodingCodePage(pszEncoding);
}

// A swap is needed only when the file's flagged byte order is the opposite of the host's. With
// neither UTF-16 flag set the answer is false on both kinds of host.
bool x_EndianSwapRequired(int nDocFlags)
{
    if (HostIsLittleEndian())
        return (nDocFlags & BlMarkup::MDF_UTF16BEFILE) != 0;
    return (nDocFlags & BlMarkup::MDF_UTF16LEFILE) != 0;
}

// Swaps in place, for example 0x1234 to 0x3412, so a second call restores the buffer. nCharLen
// counts 16-bit units, not bytes.
void x_EndianSwapUTF16(unsigned short* pBuffer, int nCharLen)
{
    for (int i = 0; i < nCharLen; ++i)
        pBuffer[i] = static_cast<unsigned short>((pBuffer[i] << 8) | (pBuffer[i] >> 8));
}

// ---------------------------------------------------------------- TextEncoding

char* TextEncoding::IConvName(char* szEncoding, MCD_CSTR pszEncoding)
{
    const char* p = pszEncoding.pcsz ? pszEncoding.pcsz : "";
    size_t nLen = strlen(p);
    if (nLen > 99)
        return nullptr; // the name does not fit the 100-character buffer
    for (size_t i = 0; i <= nLen; ++i)
        szEncoding[i] = (p[i] >= 'a' && p[i] <= 'z') ? static_cast<char>(p[i] - 32) : p[i];
    // The bare name leaves the byte order open and lets iconv add a byte order mark; the explicit
    // one fixes the order and writes no mark.
    if (strcmp(szEncoding, "UTF-16") == 0)
        strcpy(szEncoding, "UTF-16BE");
    return szEncoding;
}

// Only opens and closes a converter, so the answer tells whether iconv knows the pair of
// encodings, not whether a given text converts without loss.
bool TextEncoding::CanConvert(MCD_CSTR pszToEncoding, MCD_CSTR pszFromEncoding)
{
    char szTo[100], szFrom[100];
    if (!IConvName(szTo, pszToEncoding) || !IConvName(szFrom, pszFromEncoding))
        return false;
    iconv_t cd = iconv_open(szTo, szFrom);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return true;
}

// Returns the output length in units of nToCharSize, not in bytes, and 0 if no converter can be
// opened. With a buffer, m_nToCount must hold its capacity in those same units beforehand; a count
// of zero or less leaves no room at all.
int TextEncoding::IConv(void* pTo, int nToCharSize, int nFromCharSize)
{
    char szTo[100], szFrom[100];
    if (!IConvName(szTo, m_strToEncoding) || !IConvName(szFrom, m_strFromEncoding))
        return 0;
    iconv_t cd = iconv_open(szTo, szFrom);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return 0;

    // Without an output buffer the units are only counted, through a scratch
    // buffer that is reused from its start whenever it runs low.
    char szScratch[2048];
    const bool bScratch = (pTo == nullptr);
    const size_t nUnit = static_cast<size_t>(nToCharSize);
    // The cast only satisfies iconv's signature, which takes a non-const pointer; iconv moves the
    // pointer and leaves the source bytes as they are.
    char* pIn = const_cast<char*>(static_cast<const char*>(m_pFrom));
    size_t nInLeft = m_nFromLen > 0 ? static_cast<size_t>(m_nFromLen) * static_cast<size_t>(nFromCharSize) : 0;
    char* pOut = bScratch ? szScratch : static_cast<char*>(pTo);
    size_t nOutLeft = bScratch ? sizeof(szScratch) : (m_nToCount > 0 ? static_cast<size_t>(m_nToCount) * nUnit : 0);
    long long nProduced = 0;
    while (nInLeft) {
        char* pOutBefore = pOut;
        size_t nInBefore = nInLeft;
        size_t nResult = iconv(cd, &pIn, &nInLeft, &pOut, &nOutLeft);
        // Saved at once, because a later library call may change errno before the branches below
        // test it.
        int nError = errno;
        // Counted from the pointer movement on every pass, also when iconv fails, since it may
        // have converted part of the input before stopping. This keeps the total right when the
        // scratch buffer starts over.
        nProduced += pOut - pOutBefore;
        if (nResult != static_cast<size_t>(-1)) {
            // On success iconv returns the number of characters it converted in a non-reversible
            // way, and these are added to the failure count.
            m_nFailedChars += static_cast<int>(nResult);
        } else if (nError == EILSEQ) {
            // iconv stops with pIn at the invalid sequence. One source unit is skipped, less if
            // fewer bytes remain, so the loop always advances and can pick up again at the next
            // unit.
            size_t nSkip = static_cast<size_t>(nFromCharSize) < nInLeft ? static_cast<size_t>(nFromCharSize) : nInLeft;
            pIn += nSkip;
            nInLeft -= nSkip;
            if (nOutLeft < nUnit) {
                if (!bScratch)
                    break; // the caller's buffer is full: no room for the "?"
                pOut = szScratch;
                nOutLeft = sizeof(szScratch);
            }
            // The question mark has to fill a whole output unit, or all later units would be
            // misaligned.
            if (nToCharSize == 4) {
                unsigned int n = 63;
                memcpy(pOut, &n, 4);
            } else if (nToCharSize == 2) {
                unsigned short n = 63;
                memcpy(pOut, &n, 2);
            } else {
                *pOut = '?';
            }
            pOut += nUnit;
            nOutLeft -= nUnit;
            nProduced += static_cast<long long>(nUnit);
            // A call with null buffers puts the converter back in its initial shift state, so that
            // the text after the skipped unit is not read in a state left over from before it.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        } else if (nError == E2BIG && bScratch) {
            // A fresh scratch buffer that still takes nothing would loop forever.
            if (pOut == pOutBefore && nInLeft == nInBefore && pOutBefore == szScratch)
                break;
            pOut = szScratch;
            nOutLeft = sizeof(szScratch);
            continue;
        } else {
            break; // incomplete sequence at the end (stays unconverted), full buffer or a converter error
        }
        // Starting over while a few bytes are still free keeps the next character from meeting a
        // nearly full scratch buffer. Nothing is lost, as the bytes were already added to
        // nProduced.
        if (bScratch && nOutLeft <= 9) {
            pOut = szScratch;
            nOutLeft = sizeof(szScratch);
        }
    }
    // Every exit from the loop is a break that leads here, so the descriptor is closed once on
    // each path after a successful open.
    iconv_close(cd);
    long long nUnits = nProduced / nToCharSize;
    return nUnits > INT_MAX ? INT_MAX : static_cast<int>(nUnits);
}

namespace {
// The own coders' output: characters written as UTF-8 (65001), UTF-16 (1200) or
// UTF-32 (65005) units into a buffer of a given capacity, or only counted.
class UnitSink {
public:
    UnitSink(void* pTo, int nCapacity, int nToCP) : m_pTo(pTo), m_nCapacity(nCapacity), m_nToCP(nToCP) {}

    // False once the next character does not fit; the buffer is then left as it is.
    bool Put(int c)
    {
        // Measures the character first, with a null buffer, so that a multi-unit character is
        // written whole or not at all. With capacity 3 and 2 units used, a two-byte character
        // needs 4 and is refused.
        int nNeed = 0;
        if (m_nToCP == 65001)
            BlMarkup::EncodeCharUTF8(c, nullptr, nNeed);
        else if (m_nToCP == 1200)
            BlMarkup::EncodeCharUTF16(c, nullptr, nNeed);
        else
            nNeed = 1;
        if (!m_pTo) {
            m_nCount += nNeed;
            return true;
        }
        if (m_nCount + nNeed > m_nCapacity)
            return false;
        int nAt = static_cast<int>(m_nCount);
        if (m_nToCP == 65001)
            BlMarkup::EncodeCharUTF8(c, static_cast<char*>(m_pTo), nAt);
        else if (m_nToCP == 1200)
            BlMarkup::EncodeCharUTF16(c, static_cast<unsigned short*>(m_pTo), nAt);
        else
            static_cast<int*>(m_pTo)[nAt++] = c;
        m_nCount = nAt;
        return true;
    }

    // The running count is 64-bit so that counting a long text cannot overflow; only the reported
    // value is capped.
    int Count() const { return m_nCount > INT_MAX ? INT_MAX : static_cast<int>(m_nCount); }

private:
    void* m_pTo;
    long long m_nCapacity;
    int m_nToCP;
    long long m_nCount = 0;
};

void PutUTF32(UnitSink& sink, const void* pFrom, int nLen)
{
    const int* p = static_cast<const int*>(pFrom);
    for (int i = 0; i < nLen; ++i)
        if (!sink.Put(p[i]))
            return;
}

void PutUTF16(UnitSink& sink, const unsigned short* p, int nLen)
{
    const unsigned short* pEnd = p + (nLen > 0 ? nLen : 0);
    while (p < pEnd) {
        // The decoder moves p itself, by one unit or by two for a surrogate pair. A pair cut off
        // at pEnd comes back as -1 and is written as a question mark.
        int c = BlMarkup::DecodeCharUTF16(p, pEnd);
        if (!sink.Put(c == -1 ? '?' : c))
            return;
    }
}

void PutUTF8(UnitSink& sink, const void* pFrom, int nLen)
{
    const char* p = static_cast<const char*>(pFrom);
    const char* pEnd = p + (nLen > 0 ? nLen : 0);
    while (p < pEnd) {
        int c = BlMarkup::DecodeCharUTF8(p, pEnd);
        if (!sink.Put(c == -1 ? '?' : c))
            return;
    }
}
}

// Picks the route by code page: the own coders between UTF-8, UTF-16 and UTF-32, and iconv for the
// other pairs. m_nToCount is the capacity on entry and the number of units produced on return, so
// it must be set again before the object converts once more. A null pTo only counts.
int TextEncoding::PerformConversion(void* pTo, MCD_CSTR pszToEncoding)
{
    // A null name keeps the target set earlier, whereas an empty string replaces it.
    if (pszToEncoding.pcsz)
        m_strToEncoding = pszToEncoding.pcsz;
    int nToCP = x_GetEncodingCodePage(m_strToEncoding);
    int nFromCP = x_GetEncodingCodePage(m_strFromEncoding);
    // A name missing from the table is not an error here: it goes the iconv way under its own
    // name, and iconv decides whether it is known.
    if (nToCP == -1)
        nToCP = 0;
    if (nFromCP == -1)
        nFromCP = 0;
    m_nFailedChars = 0;
    // The own coders never write past the capacity that m_nToCount gives.
    UnitSink sink(pTo, m_nToCount, nToCP);
    int nToCount = 0;
    if (nFromCP == 65005) {
        if (nToCP == 65001 || nToCP == 1200) {
            PutUTF32(sink, m_pFrom, m_nFromLen);
            nToCount = sink.Count();
        } else {
            nToCount = IConv(pTo, 1, 4);
        }
    } else if (nFromCP == 1200) {
        if (nToCP == 65005 || nToCP == 65001) {
            PutUTF16(sink, static_cast<const unsigned short*>(m_pFrom), m_nFromLen);
            nToCount = sink.Count();
        } else {
            nToCount = IConv(pTo, 1, 2);
        }
    } else if (nToCP == 1200 || nToCP == 65005) {
        if (nFromCP == 65001) {
            PutUTF8(sink, m_pFrom, m_nFromLen);
            nToCount = sink.Count();
        } else if (nToCP == 1200) {
            nToCount = IConv(pTo, 2, 1);
        } else {
            // Through 16-bit units in host order first.
            std::string strToEncoding = m_strToEncoding;
            // IConv takes its target and capacity from the members, so both are borrowed for this
            // step and put back afterwards. The sink already holds its own copy of the caller's
            // capacity and is not affected.
            int nCapacity = m_nToCount;
            int nFromLen = m_nFromLen > 0 ? m_nFromLen : 0;
            std::vector<unsigned short> aUnits(static_cast<size_t>(nFromLen) + 1);
            // PutUTF16 reads the units as native 16-bit integers, so the intermediate text must be
            // in the host's byte order.
            m_strToEncoding = HostIsLittleEndian() ? "UTF-16LE" : "UTF-16BE";
            m_nToCount = nFromLen;
            int nUnits = IConv(aUnits.data(), 2, 1);
            m_strToEncoding = strToEncoding;
            m_nToCount = nCapacity;
            PutUTF16(sink, aUnits.data(), nUnits);
            nToCount = sink.Count();
        }
    } else {
        nToCount = IConv(pTo, 1, 1);
    }
    m_nToCount = nToCount;
    return nToCount;
}

// Sets nTruncBeforeBytes to the number of bytes at the end that should be held back, in bytes even
// when m_nFromLen counts 16-bit units. Returns false only when the trial search for a multibyte
// code page finds no boundary; other encodings give true with 0.
bool TextEncoding::FindRaggedEnd(int& nTruncBeforeBytes)
{
    nTruncBeforeBytes = 0;
    int nCP = x_GetEncodingCodePage(m_strFromEncoding);
    if (nCP == 1200) {
        if (m_nFromLen > 0) {
            unsigned short nLast = static_cast<const unsigned short*>(m_pFrom)[m_nFromLen - 1];
            // A high surrogate as the last unit is the first half of a pair whose second half is
            // not in the buffer, so its two bytes are held back.
            if (nLast >= 0xD800 && nLast <= 0xDBFF)
                nTruncBeforeBytes = 2;
        }
        return true;
    }
    if (nCP == 65001) {
        const char* pStart = static_cast<const char*>(m_pFrom);
        const char* pEnd = pStart + (m_nFromLen > 0 ? m_nFromLen : 0);
        // From the last byte back, the first byte included, to a complete character.
        for (const char* pAt = pEnd; pAt > pStart;) {
            --pAt;
            const char* p = pAt;
            // A successful decode leaves p just behind that character, and what follows it is the
            // ragged part. For the bytes 41 E2 82 the tries at 82 and E2 fail, 41 decodes, and 2
            // bytes are held back.
            if (BlMarkup::DecodeCharUTF8(p, pEnd) != -1) {
                nTruncBeforeBytes = static_cast<int>(pEnd - p);
                return true;
            }
        }
        // No complete character was found, so the whole buffer is ragged.
        nTruncBeforeBytes = static_cast<int>(pEnd - pStart);
        return true;
    }
    if (IsMultibyteCodePage(nCP) && m_nFromLen > 0)
        return x_TrialSearch(nTruncBeforeBytes);
    return true;
}

namespace {
// Converts nLen bytes to UTF-16 units into pOut (capacity nCap), 0 when nothing comes out.
int TrialConvert(const std::string& strEncoding, const char* p, int nLen, unsigned short* pOut, int nCap)
{
    TextEncoding te(strEncoding, p, nLen);
    te.m_nToCount = nCap;
    return te.PerformConversion(pOut, "UTF-16");
}
}

// Looks for a character boundary without knowing the code page's lead bytes. A tail of t bytes is
// taken to start on a boundary when its conversion equals the end of the whole text's conversion.
// The units are only compared with each other, so their byte order does not matter.
bool TextEncoding::x_TrialSearch(int& nTruncBeforeBytes)
{
    const char* pSrc = static_cast<const char*>(m_pFrom);
    int nLen = m_nFromLen;
    std::vector<unsigned short> aWhole(static_cast<size_t>(nLen) * 2 + 1);
    int nWhole = TrialConvert(m_strFromEncoding, pSrc, nLen, aWhole.data(), nLen * 2);
    int nBoundaries = 0;
    for (int t = 1; t <= 40 && t <= nLen; ++t) {
        // Tails are at most 40 bytes long, so 80 units leave room for two per byte.
        unsigned short aTail[80];
        int nTail = TrialConvert(m_strFromEncoding, pSrc + nLen - t, t, aTail, 80);
        if (nTail <= 0 || nTail > nWhole
            || memcmp(aTail, aWhole.data() + nWhole - nTail, sizeof(unsigned short) * static_cast<size_t>(nTail)) != 0)
            continue;
        // A short tail can match by chance, so the first two matches are only counted and
        // splitting starts with the third.
        if (++nBoundaries < 3)
            continue;
        // Finds the shortest first part whose conversion, followed by that of the rest, gives the
        // same units as the whole tail. If abcd converts one byte to one unit, the third match is
        // t = 3, the split at d = 1 fits, and 2 bytes are held back.
        for (int d = 1; d < t; ++d) {
            unsigned short aFirst[80], aSecond[80];
            int nFirst = TrialConvert(m_strFromEncoding, pSrc + nLen - t, d, aFirst, 80);
            // A first part that fills all 80 units would leave no capacity for the second.
            if (nFirst <= 0 || nFirst >= 80)
                continue;
            int nSecond = TrialConvert(m_strFromEncoding, pSrc + nLen - t + d, t - d, aSecond, 80 - nFirst);
            if (nSecond <= 0 || nFirst + nSecond != nTail)
                continue;
            if (memcmp(aFirst, aTail, sizeof(unsigned short) * static_cast<size_t>(nFirst)) == 0
                && memcmp(aSecond, aTail + nFirst, sizeof(unsigned short) * static_cast<size_t>(nSecond)) == 0) {
                nTruncBeforeBytes = t - d;
                return true;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------- static members

bool BlMarkup::DetectUTF8(const char* pText, int nTextLen, int* pnNonASCII, bool* bErrorAtEnd)
{
    int nNonASCII = 0;
    bool bError = false;
    bool bAtEnd = false;
    if (pText) {
        const char* p = pText;
        const char* pEnd = pText + (nTextLen > 0 ? nTextLen : 0);
        while (p < pEnd && *p) {
            if (static_cast<unsigned char>(*p) < 0x80) {
                ++p;
                continue;
            }
            ++nNonASCII;
            unsigned char cLead = static_cast<unsigned char>(*p);
            if (DecodeCharUTF8(p, pEnd) == -1) {
                bError = true;
                // Bytes F8 to FF, and B8 to BF, have all three mask bits set and cannot begin a
                // character, so more input would not mend them. E2 gives 0x20 under the mask, so a
                // failure there may just be a character cut off by the end.
                bool bBadLead = (cLead & 0x38) == 0x38;
                bAtEnd = !bBadLead && (p >= pEnd || !*p);
                break;
            }
        }
    }
    if (pnNonASCII)
        *pnNonASCII = nNonASCII;
    if (bErrorAtEnd)
        *bErrorAtEnd = bAtEnd;
    return !bError;
}

int BlMarkup::DecodeCharUTF16(const unsigned short*& pwszUTF16, const unsigned short* pszUTF16End)
{
    int nUChar = *pwszUTF16++;
    if (nUChar < 0xD800 || nUChar > 0xDFFF)
        return nUChar;
    // Without an end pointer the terminating null is the only limit, so it must not be consumed as
    // the second half of a pair.
    if ((pszUTF16End && pwszUTF16 >= pszUTF16End) || !*pwszUTF16)
        return -1;
    int nSecond = *pwszUTF16++;
    // Each half carries ten bits. D83D DE00 gives 0x3D shifted to 0xF400, plus 0x200, plus
    // 0x10000, which is 0x1F600.
    return (((nUChar & 0x3FF) << 10) | (nSecond & 0x3FF)) + 0x10000;
}

// nUTF16Len is both the write position and the running length. A null buffer only advances it;
// otherwise the caller must have room for two units, as no capacity is checked here.
void BlMarkup::EncodeCharUTF16(int nUChar, unsigned short* pwszUTF16, int& nUTF16Len)
{
    if (!(nUChar & ~0xFFFF)) {
        if (pwszUTF16)
            pwszUTF16[nUTF16Len] = static_cast<unsigned short>(nUChar);
        nUTF16Len += 1;
    } else {
        if (pwszUTF16) {
            int n = nUChar - 0x10000;
            // 0x1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower
            // ten, 0x200, give DE00.
            pwszUTF16[nUTF16Len] = static_cast<unsigned short>(0xD800 | ((n >> 10) & 0x3FF));
            pwszUTF16[nUTF16Len + 1] = static_cast<unsigned short>(0xDC00 | (n & 0x3FF));
        }
        nUTF16Len += 2;
    }
}

// The source must be null-terminated. nUTF8Count is the capacity of the output buffer and plays no
// part when pszUTF8 is null and the bytes are only counted.
int BlMarkup::UTF16To8(char* pszUTF8, const unsigned short* pwszUTF16, int nUTF8Count)
{
    int nUTF8Len = 0;
    if (!pwszUTF16)
        return 0;
    const unsigned short* p = pwszUTF16;
    while (*p) {
        int c = DecodeCharUTF16(p, nullptr);
        if (c == -1)
            c = '?';
        if (pszUTF8) {
            // Measuring first makes the output end on a whole character when the buffer is too
            // small.
            int nNeed = 0;
            EncodeCharUTF8(c, nullptr, nNeed);
            if (nUTF8Len + nNeed > nUTF8Count)
                break;
            EncodeCharUTF8(c, pszUTF8, nUTF8Len);
        } else {
            EncodeCharUTF8(c, nullptr, nUTF8Len);
        }
    }
    // The terminator is written only if a byte is left, and the returned length never includes it.
    // A buffer filled exactly stays unterminated, so callers must use the length.
    if (pszUTF8 && nUTF8Len < nUTF8Count)
        pszUTF8[nUTF8Len] = '\0';
    return nUTF8Len;
}

// Here nUTF8Count is the length of the source, unlike in UTF16To8. The output has no capacity
// check, so the buffer must be sized beforehand, for instance by a first call with a null
// pwszUTF16.
int BlMarkup::UTF8To16(unsigned short* pwszUTF16, const char* pszUTF8, int nUTF8Count)
{
    if (!pszUTF8)
        return 0;
    const char* p = pszUTF8;
    const char* pEnd = pszUTF8 + (nUTF8Count > 0 ? nUTF8Count : 0);
    int nUTF16Len = 0;
    while (p < pEnd) {
        int c = DecodeCharUTF8(p, pEnd);
        if (c == 0) {
            // The null is written but not added to nUTF16Len, so the counting pass leaves the
            // terminator out.
            if (pwszUTF16)
                pwszUTF16[nUTF16Len] = 0;
            break;
        }
        if (c == -1)
            c = '?';
        EncodeCharUTF16(c, pwszUTF16, nUTF16Len);
    }
    // The two modes return different measures: source bytes consumed when writing, UTF-16 units
    // needed when only counting.
    return pwszUTF16 ? static_cast<int>(p - pszUTF8) : nUTF16Len;
}

std::string BlMarkup::UTF8ToA(MCD_CSTR pszUTF8, int* pnFailed)
{
    std::string strANSI;
    if (pnFailed)
        *pnFailed = 0;
    if (!pszUTF8.pcsz || !*pszUTF8.pcsz)
        return strANSI;
    int nLen = static_cast<int>(strlen(pszUTF8.pcsz));
    TextEncoding te("UTF-8", pszUTF8.pcsz, nLen);
    te.m_nToCount = nLen;
    std::vector<char> aBuffer(static_cast<size_t>(nLen) + 1);
    int nCount = te.PerformConversion(aBuffer.data(), "");
    // The converter adds no terminator, so the string is built from the returned count.
    strANSI.assign(aBuffer.data(), static_cast<size_t>(nCount));
    if (pnFailed)
        *pnFailed = te.m_nFailedChars;
    return strANSI;
}

std::string BlMarkup::AToUTF8(MCD_CSTR pszANSI)
{
    std::string strUTF8;
    if (!pszANSI.pcsz || !*pszANSI.pcsz)
        return strUTF8;
    int nLen = static_cast<int>(strlen(pszANSI.pcsz));
    TextEncoding te("", pszANSI.pcsz, nLen);
    // Allows four UTF-8 bytes for each source byte, capped so that the multiplication cannot
    // overflow an int. The buffer is sized from this value before PerformConversion replaces it
    // with the result.
    te.m_nToCount = nLen > INT_MAX / 4 ? INT_MAX : nLen * 4;
    std::vector<char> aBuffer(static_cast<size_t>(te.m_nToCount) + 1);
    int nCount = te.PerformConversion(aBuffer.data(), "UTF-8");
    strUTF8.assign(aBuffer.data(), static_cast<size_t>(nCount));
    return strUTF8;
}

// Returns the encoding named by an XML declaration at the very start or by a Content-Type meta
// element in an HTML head, and an empty string if neither is found. A first element other than
// html ends the search, as does the closing head tag.
std::string BlMarkup::GetDeclaredEncoding(MCD_CSTR szDoc)
{
    if (!szDoc.pcsz)
        return std::string();
    TokenPos token(szDoc.pcsz, MDF_IGNORECASE);
    NodePos node;
    bool bHtml = false;
    for (;;) {
        int nType = token.ParseNode(node);
        node.strMeta.clear();
        if (nType == -2 || nType == -1)
            break;
        if (nType == 16 && node.nStart == 0 && token.Match("xml")) {
            // Goes back to just behind the opening <? so that the attribute search covers the
            // whole declaration.
            token.m_nNext = node.nStart + 2;
            if (token.FindAttrib("encoding"))
                return token.GetTokenText();
            return std::string();
        }
        if (nType == 1) {
            if (!bHtml) {
                if (!token.Match("html"))
                    return std::string();
                bHtml = true;
            } else if (token.Match("meta")) {
                // The position is kept because Match and the attribute search work on token
                // positions, while ParseNode must go on from behind this element.
                int nNext = token.m_nNext;
                TokenPos attrib(szDoc.pcsz, MDF_IGNORECASE);
                attrib.m_nNext = node.nStart + 1;
                if (attrib.FindAttrib("http-equiv") && attrib.Match("Content-Type")) {
                    // Rewinds to the start of the element, so that content is found whether it
                    // stands before or after http-equiv.
                    attrib.m_nNext = node.nStart + 1;
                    std::string strResult;
                    if (attrib.FindAttrib("content")) {
                        std::string strContent = attrib.GetTokenText();
                        TokenPos content(strContent.c_str(), MDF_IGNORECASE);
                        bool bCharset = false, bEquals = false;
                        // Walks the tokens for charset, an equals sign and then the value. In
                        // text/html; charset=utf-8 the flag bCharset holds only for the token
                        // right after charset, so an equals sign elsewhere is passed over.
                        while (content.FindName()) {
                            if (bEquals) {
                                strResult = content.GetTokenText();
                                break;
                            }
                            if (bCharset && content.Length() == 1 && *content.GetTokenPtr() == '=')
                                bEquals = true;
                            else
                                bCharset = content.Match("charset");
                        }
                    }
                    // The first Content-Type meta element settles the result, even when it names
                    // no charset.
                    return strResult;
                }
                token.m_nNext = nNext;
            }
        } else if (nType == 0 && bHtml && token.Match("head")) {
            return std::string();
        }
    }
    return std::string();
}

} // namespace bl
