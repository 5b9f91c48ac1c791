// The compiled result-code tables against their source, common/define/zo_error_codes.tsv,
// plus the lookups the agent's own code depends on.
#include "zo_common_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One data row of the TSV. The table field decides which compiled array the row belongs to, and
// "-" there marks an enumerator that has no row in an array.
struct TsvLine {
    std::string table;
    std::string enumeration;
    int32_t code = 0;
    std::string name;
    std::string english;
    std::string simplified;
    std::string traditional;
};

// Splits on each tab and keeps empty fields, so n tabs give n + 1 fields: "a\t\tb" becomes "a",
// "", "b", and an empty line becomes one empty field. Dropping empty fields would shift the later
// columns.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// Reads the TSV by its column names, so extra columns or a new order do not matter.
std::vector<TsvLine> ReadTsv() {
    const std::string path = std::string(ZO_SOURCE_DIR) + "/common/define/zo_error_codes.tsv";
    std::ifstream in(path, std::ios::binary);
    // ADD_FAILURE is used because it records the failure and goes on; the ASSERT macros return
    // without a value and do not compile in a function that returns a vector.
    if (!in) ADD_FAILURE() << "cannot open " << path;
    std::string line;
    std::getline(in, line);
    std::map<std::string, size_t> column;
    std::vector<std::string> header = SplitTabs(line);
    // Maps each header name to its position; the rows below are then read through this map.
    for (size_t i = 0; i < header.size(); ++i) column[header[i]] = i;
    for (const char* required : {"table", "enum", "code", "name", "english", "simplified", "traditional"}) {
        if (!column.count(required)) ADD_FAILURE() << path << ": no column " << required;
    }
    std::vector<TsvLine> lines;
    int number = 1;
    while (std::getline(in, line)) {
        ++number;
        std::vector<std::string> f = SplitTabs(line);
        // A row must have as many fields as the header, which keeps the positions taken from the
        // header inside f. A row of another length is reported and left out, so the size check
        // against the compiled table fails as well.
        if (f.size() != header.size()) {
            ADD_FAILURE() << path << ":" << number << ": " << f.size() << " fields";
            continue;
        }
        TsvLine l;
        l.table = f[column["table"]];
        l.enumeration = f[column["enum"]];
        // Parses a signed decimal number, so negative codes such as -6000 pass. Text that does not
        // start with a number makes std::stol throw.
        l.code = static_cast<int32_t>(std::stol(f[column["code"]]));
        l.name = f[column["name"]];
        l.english = f[column["english"]];
        l.simplified = f[column["simplified"]];
        l.traditional = f[column["traditional"]];
        lines.push_back(l);
    }
    return lines;
}

// The file is parsed on the first call and shared by the later ones. A parse failure is therefore
// reported in whichever test calls this first, also when a single test is run by filter.
const std::vector<TsvLine>& Tsv() {
    static const std::vector<TsvLine> lines = ReadTsv();
    return lines;
}

// A view of one compiled array that lets loops treat arrays of different lengths alike. It does
// not own the rows.
struct CompiledTable {
    // Must equal the text in the TSV's table column, because TsvRowsOf selects rows by it.
    const char* name;
    const ZoErrorMsg* rows;
    size_t size;
};

// The size is taken here, where the array type is still known; the rows pointer alone no longer
// carries it.
const CompiledTable kTables[] = {
    {"G_ZoErrorMsgs", G_ZoErrorMsgs, std::size(G_ZoErrorMsgs)},
    {"G_WebErrorMsgs", G_WebErrorMsgs, std::size(G_WebErrorMsgs)},
};

// Keeps the file order, which the row-for-row comparison needs.
std::vector<TsvLine> TsvRowsOf(const std::string& table) {
    std::vector<TsvLine> rows;
    for (const TsvLine& l : Tsv()) {
        if (l.table == table) rows.push_back(l);
    }
    return rows;
}

// How a reader looks a code up: in row order, never past the table's real end.
template <size_t N>
const ZoErrorMsg* Find(const ZoErrorMsg (&table)[N], int32_t code) {
    // The bound comes from the array type, so no end marker row is needed. With a repeated code
    // the first row would win.
    for (size_t i = 0; i < N; ++i) {
        if (table[i].error_code == code) return &table[i];
    }
    return nullptr;
}

// Gives N, one past the last index, when the code has no row, so a caller must check the result
// before using it as an index.
template <size_t N>
size_t IndexOf(const ZoErrorMsg (&table)[N], int32_t code) {
    const ZoErrorMsg* row = Find(table, code);
    return row ? static_cast<size_t>(row - table) : N;
}

// True when text is valid UTF-8 and holds at least one CJK ideograph.
bool HoldsChinese(const std::string& text) {
    // Set once an ideograph is seen, but the scan goes on to the end, so malformed bytes after the
    // first ideograph still make the result false.
    bool found = false;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t len;
        // The lead byte gives the length and the top bits of the code point. A stray continuation
        // byte such as 0x80 matches none of the patterns and is rejected.
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
        else return false;
        // A sequence cut off at the end of the text is rejected before its missing bytes are read.
        if (i + len > text.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. For E5 AE A2 the value goes 0x5, 0x16E,
            // 0x5BA2, which is the ideograph 客.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Counts the CJK Unified Ideographs block and Extension A. Chinese punctuation such as
        // U+3002 lies outside both, so a text of punctuation alone does not pass.
        if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF)) found = true;
        i += len;
    }
    return found;
}

TEST(ZoCommonErrorTest, CompiledTablesEqualTheTsvRowForRow) {
    for (const CompiledTable& t : kTables) {
        SCOPED_TRACE(t.name);
        std::vector<TsvLine> expected = TsvRowsOf(t.name);
        // Must stop the test on a mismatch, since the loop indexes expected up to t.size. A
        // mismatch in the first table also leaves the second one uncompared.
        ASSERT_EQ(t.size, expected.size());
        for (size_t i = 0; i < t.size; ++i) {
            SCOPED_TRACE("row " + std::to_string(i) + ", code " + std::to_string(expected[i].code));
            EXPECT_EQ(t.rows[i].error_code, expected[i].code);
            EXPECT_EQ(t.rows[i].error_msg, expected[i].english);
            EXPECT_EQ(t.rows[i].error_msg_cn, expected[i].simplified);
            EXPECT_EQ(t.rows[i].error_msg_tw, expected[i].traditional);
        }
    }
}

// Fixed counts catch a row removed from both the TSV and the compiled table, which the row-for-row
// comparison cannot see. Adding a row means changing the number here too.
TEST(ZoCommonErrorTest, EachTableHasItsRowCount) {
    EXPECT_EQ(std::size(G_ZoErrorMsgs), 601u);
    EXPECT_EQ(std::size(G_WebErrorMsgs), 7u);
}

TEST(ZoCommonErrorTest, CodesAreUniqueWithinEachTable) {
    for (const CompiledTable& t : kTables) {
        // A new set for each table, because the same code may appear in both; 0 does.
        std::set<int32_t> seen;
        for (size_t i = 0; i < t.size; ++i) {
            // insert reports false in second when the code is already there. A repeated code would
            // hide its later row from Find.
            EXPECT_TRUE(seen.insert(t.rows[i].error_code).second)
                << t.name << ": code " << t.rows[i].error_code << " repeats";
        }
    }
}

TEST(ZoCommonErrorTest, EveryRowHasChineseTexts) {
    for (const CompiledTable& t : kTables) {
        for (size_t i = 0; i < t.size; ++i) {
            const ZoErrorMsg& r = t.rows[i];
            EXPECT_TRUE(HoldsChinese(r.error_msg_cn)) << t.name << " " << r.error_code << ": " << r.error_msg_cn;
            EXPECT_TRUE(HoldsChinese(r.error_msg_tw)) << t.name << " " << r.error_code << ": " << r.error_msg_tw;
            EXPECT_FALSE(r.error_msg.empty()) << t.name << " " << r.error_code;
        }
    }
}

// The enumerators other parts of the product use by name, and those without a row.
TEST(ZoCommonErrorTest, EnumeratorsHaveTheirTsvValues) {
    // The name is written out beside the enumerator because C++ cannot turn an enumerator into its
    // name at run time.
    const struct {
        const char* name;
        int32_t value;
    } cases[] = {
        {"ZO_ERROR_SUCCESS", ZO_ERROR_SUCCESS},
        {"ZO_ERROR_FAILURE", ZO_ERROR_FAILURE},
        {"ZO_ERROR_NETWORK_SEND_FAILED", ZO_ERROR_NETWORK_SEND_FAILED},
        {"ZO_ERROR_NETWORK_RECV_FAILED", ZO_ERROR_NETWORK_RECV_FAILED},
        {"ZO_ERROR_FLOP_OPEN_FAILED", ZO_ERROR_FLOP_OPEN_FAILED},
        {"ZO_ERROR_FLOP_READ_FAILED", ZO_ERROR_FLOP_READ_FAILED},
        {"ZO_ERROR_FLOP_WRITE_FAILED", ZO_ERROR_FLOP_WRITE_FAILED},
        {"ZO_ERROR_STORAGE_NOT_ENOUGH", ZO_ERROR_STORAGE_NOT_ENOUGH},
        {"ZO_ERROR_MEMORY_ALLOC_FAILED", ZO_ERROR_MEMORY_ALLOC_FAILED},
        {"ZO_ERROR_PARAM_INVALID", ZO_ERROR_PARAM_INVALID},
        {"ZO_ERROR_CONFIG_INVALID", ZO_ERROR_CONFIG_INVALID},
        {"ZO_ERROR_BP_FIND_BACKUP_DIR_FAILED", ZO_ERROR_BP_FIND_BACKUP_DIR_FAILED},
        {"ZO_ERROR_STORAGE_POOL_GET_INFO_FAILED", ZO_ERROR_STORAGE_POOL_GET_INFO_FAILED},
        {"ZO_ERROR_VM_DISK_RECOVERY_FAILED", ZO_ERROR_VM_DISK_RECOVERY_FAILED},
        {"ZO_ERROR_VM_CREATE_VM_FAILED", ZO_ERROR_VM_CREATE_VM_FAILED},
        {"ZO_ERROR_VM_DELETE_VM_FAILED", ZO_ERROR_VM_DELETE_VM_FAILED},
        {"ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED", ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED},
        {"ZO_ERROR_VM_DISK_IO_FAULT", ZO_ERROR_VM_DISK_IO_FAULT},
        {"ZO_ERROR_VM_SAVE_CONF_INFO_FAILED", ZO_ERROR_VM_SAVE_CONF_INFO_FAILED},
        {"ZO_ERROR_VM_RECOVER_FULL_DATA_FAILED", ZO_ERROR_VM_RECOVER_FULL_DATA_FAILED},
        {"ZO_ERROR_CONNECT_TO_HOST_FAILED", ZO_ERROR_CONNECT_TO_HOST_FAILED},
        {"ZO_ERROR_VM_LANFREE_GET_AGENT_TARGET_FAILED", ZO_ERROR_VM_LANFREE_GET_AGENT_TARGET_FAILED},
        {"ZO_ERROR_VM_LANFREE_MOUNT_AGENT_LUN_FAILED", ZO_ERROR_VM_LANFREE_MOUNT_AGENT_LUN_FAILED},
        {"ZO_ERROR_VM_LANFREE_UMOUNT_AGENT_LUN_FAILED", ZO_ERROR_VM_LANFREE_UMOUNT_AGENT_LUN_FAILED},
        {"ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE", ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE},
        {"ZO_ERROR_VM_D3U_BACKUP_FALLURE", ZO_ERROR_VM_D3U_BACKUP_FALLURE},
        {"ZO_ERROR_RIR_FAILURE", ZO_ERROR_RIR_FAILURE},
        {"ZO_ERROR_VM_INCLOUD_BACKUP_FAILED", ZO_ERROR_VM_INCLOUD_BACKUP_FAILED},
        {"ZO_ERROR_VM_SMARTX_BACKUP_FAILED", ZO_ERROR_VM_SMARTX_BACKUP_FAILED},
        {"ZO_ERROR_VM_SMARTX_BACKUP_DATASTORE_NOT_FOUND", ZO_ERROR_VM_SMARTX_BACKUP_DATASTORE_NOT_FOUND},
        {"ZO_ERROR_LANG_EN", ZO_ERROR_LANG_EN},
        {"ZO_ERROR_LANG_CN", ZO_ERROR_LANG_CN},
        {"ZO_ERROR_LANG_TW", ZO_ERROR_LANG_TW},
    };
    std::map<std::string, int32_t> by_name;
    // Takes the rows of all tables, including those marked "-", so enumerators without a text are
    // covered too.
    for (const TsvLine& l : Tsv()) by_name[l.name] = l.code;
    for (const auto& c : cases) {
        // Checked before the lookup below, because operator[] on a missing name would insert 0 and
        // compare against that.
        ASSERT_TRUE(by_name.count(c.name)) << c.name;
        EXPECT_EQ(c.value, by_name[c.name]) << c.name;
    }
}

// Enumerators of the code families without a row: a scan finds nothing.
TEST(ZoCommonErrorTest, EnumeratorsWithoutRowFindNoText) {
    int without_row = 0;
    for (const TsvLine& l : Tsv()) {
        // Skips rows that belong to a compiled table, and the language enumerators.
        if (l.table != "-" || l.enumeration == "ZoErrorLang") continue;
        ++without_row;
        EXPECT_EQ(Find(G_ZoErrorMsgs, l.code), nullptr) << l.name;
    }
    // Without this count the test would also pass if no TSV row reached the check in the loop.
    EXPECT_EQ(without_row, 4);
}

// Texts that the result log and the server rely on.
TEST(ZoCommonErrorTest, ProductLookupsGiveTheirTexts) {
    // These texts are written out instead of read from the TSV, so a wording changed in both the
    // TSV and the table still fails here.
    const struct {
        int32_t code;
        const char* english;
    } cases[] = {
        {0, "General success"},
        {1, "General failure"},
        {24, "General error for sending data"},
        {25, "General error for receiving data"},
        {63, "General error for opening file"},
        {65, "General error for reading file"},
        {66, "General error for writing file"},
        {200, "Storage is not enough"},
        {240, "Allocate memory error, check memory leak"},
        {250, "Parameter error"},
        {261, "Invalid config file"},
        {360, "Error for finding backup directory"},
        {434, "get storage pool info failed"},
        {1027, "General error for VM disk recovery"},
        {1031, "Error for creating VM"},
        {1032, "Error for deleting VM"},
        {1033, "Error for getting VM disk property"},
        {1040, "Disk IO error"},
        {1041, "Save VM config failed"},
        {1048, "Recover full data failed"},
        {1813, "Connect to host failed"},
        {1950, "get agent available wwn failed"},
        {1951, "mount agent lun failed"},
        {1953, "umount agent lun failed"},
        {6047, "Client parse message error"},
        {100021, "Backup iSCSI datastore not found"},
    };
    for (const auto& c : cases) {
        const ZoErrorMsg* row = Find(G_ZoErrorMsgs, c.code);
        // Stops the test before a null row is dereferenced. It also covers the two lookups of 6047
        // after the loop, since 6047 is one of the cases.
        ASSERT_NE(row, nullptr) << c.code;
        EXPECT_EQ(row->error_msg, c.english) << c.code;
    }
    EXPECT_EQ(Find(G_ZoErrorMsgs, 6047)->error_msg_cn, "客户端解析消息错误");
    EXPECT_EQ(Find(G_ZoErrorMsgs, 6047)->error_msg_tw, "用戶端解析消息錯誤");
}

TEST(ZoCommonErrorTest, CodesWithoutRowFindNothing) {
    // 10021 is one digit short of 100021, which does have a row. The small negative codes and
    // -6000 belong to the other table.
    for (int32_t code : {10021, -1, -2, -3, -4, -5, -6000, 602, 778899}) {
        EXPECT_EQ(Find(G_ZoErrorMsgs, code), nullptr) << code;
    }
    // With 0, which the next test finds there, these six codes make up all 7 rows of
    // G_WebErrorMsgs.
    for (int32_t code : {-1, -2, -3, -4, -5, -6000}) {
        EXPECT_NE(Find(G_WebErrorMsgs, code), nullptr) << code;
    }
}

// The two texts differ in the case of the first letter, so merging the tables or sharing one row
// for code 0 would change a text.
TEST(ZoCommonErrorTest, SuccessHasDifferentTextsInTheTwoTables) {
    ASSERT_NE(Find(G_ZoErrorMsgs, 0), nullptr);
    ASSERT_NE(Find(G_WebErrorMsgs, 0), nullptr);
    EXPECT_EQ(Find(G_ZoErrorMsgs, 0)->error_msg, "General success");
    EXPECT_EQ(Find(G_WebErrorMsgs, 0)->error_msg, "general success");
}

// Row order: families in declaration order; 3238 sits between 3234 and 3235,
// 100021 closes the virtualization family, so the whole table is not sorted.
TEST(ZoCommonErrorTest, RowOrderKeepsTheFamilyLayout) {
    // Each pair means that the second code comes directly after the first. The first two pairs
    // together fix the run 3234, 3238, 3235. Because of such places a binary search by code would
    // miss rows.
    const struct {
        int32_t before;
        int32_t after;
    } adjacent[] = {
        {3234, 3238}, {3238, 3235}, {10004, 100021}, {100021, 2000}, {1957, 10001}, {501, 1000}, {7052, 9001},
    };
    for (const auto& a : adjacent) {
        size_t i = IndexOf(G_ZoErrorMsgs, a.before);
        // For a missing code IndexOf gives 601, and 602 < 601 fails; for the last row 601 < 601
        // fails. Either way the test stops before reading past the array.
        ASSERT_LT(i + 1, std::size(G_ZoErrorMsgs)) << a.before;
        EXPECT_EQ(G_ZoErrorMsgs[i + 1].error_code, a.after) << a.before;
    }
    EXPECT_EQ(G_ZoErrorMsgs[std::size(G_ZoErrorMsgs) - 1].error_code, ZO_ERROR_S3_DEDUP_PARAM_NOT_EQUAL);
}

}  // namespace
