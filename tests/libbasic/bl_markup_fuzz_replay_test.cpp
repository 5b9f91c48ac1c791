// Replays every kept input of the XML markup fuzz target (seeds and the inputs of
// failures it found) through the same checks, so a fixed fault stays fixed.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz/bl_markup_fuzz_body.h"

namespace {

std::vector<std::string> CorpusFiles()
{
    std::string strDir = std::string(ZO_SOURCE_DIR) + "/tests/fuzz/corpus/bl_markup_fuzz";
    std::vector<std::string> aFiles;
    if (DIR* pDir = opendir(strDir.c_str())) {
        while (dirent* pEntry = readdir(pDir)) {
            if (pEntry->d_name[0] != '.')
                aFiles.push_back(strDir + "/" + pEntry->d_name);
        }
        closedir(pDir);
    }
    return aFiles;
}

TEST(BlMarkupFuzzReplay, EveryKeptInputPassesTheChecks)
{
    std::vector<std::string> aFiles = CorpusFiles();
    ASSERT_FALSE(aFiles.empty());
    for (const std::string& strFile : aFiles) {
        std::ifstream file(strFile, std::ios::binary);
        std::string strInput((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(zo_fuzz::ZoMarkupFuzzOne(reinterpret_cast<const uint8_t*>(strInput.data()), strInput.size()), "")
            << strFile;
    }
}

} // namespace
