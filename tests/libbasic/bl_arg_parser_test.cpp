/*
 * Feeds command lines to BlArgParser and compares what comes back, a list of code and argument
 * pairs plus an error text, with tables of expected results. Most cases go through Parse, which
 * builds an argv from a Case and copies the parser's records out; the later tests construct the
 * parser directly to reach its other inputs. The option tables are shared between tests, and each
 * ends in an entry with code 0 because the parser is given no table length. An error leaves no
 * records at all, even for options read before it.
 */
#include "bl_arg_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using bl::BlArgParser;
// Each pair is an option's code and its argument, in the order reported. Code 0 marks a word that
// is not an option, and an option without an argument carries an empty string.
typedef std::vector<std::pair<int, std::string>> Records;

const BlArgParser::Option kDaemon[] = {{'d', "daemon", bl::no}, {0, nullptr, bl::no}};
const BlArgParser::Option kOutput[] = {
    {'o', "output", bl::yes}, {'O', "outdir", bl::yes}, {0, nullptr, bl::no}};
// Code 1000 lies outside the character range, so those two entries are reached by long name, while
// 'b' has no long name and is reached by its letter.
const BlArgParser::Option kMixed[] = {{'a', "all", bl::no},
                                      {'b', nullptr, bl::no},
                                      {'l', "level", bl::maybe},
                                      {1000, "verbose", bl::no},
                                      {1000, "verbosity", bl::no},
                                      {0, nullptr, bl::no}};

struct Case {
  const BlArgParser::Option* table;
  std::vector<const char*> words;  // without the program name
  // When false, plain words are reported after the options, so "run -d" gives 'd' and then "run".
  // When true, the words keep their places on the command line.
  bool in_order;
  Records records;
  std::string error;
};

// Puts a program name in front of the words, since the parser skips argv[0]; without it the first
// word of each case would be lost.
Records Parse(const Case& c, std::string* error) {
  std::vector<const char*> argv = {"prog"};
  argv.insert(argv.end(), c.words.begin(), c.words.end());
  BlArgParser parser(static_cast<int>(argv.size()), argv.data(), c.table, c.in_order);
  *error = parser.error();
  Records out;
  for (int i = 0; i < parser.arguments(); ++i) out.emplace_back(parser.code(i), parser.argument(i));
  return out;
}

// Two rows are easy to misread. "-d5" is taken as the group 'd' and '5' because 'd' accepts no
// argument, so the complaint is about '5'. A shortened name that fits one option is reported in
// full, "--outd" as '--outdir', but an ambiguous one is reported as typed.
const Case kCases[] = {
    // The agent's own table.
    {kDaemon, {"-d"}, false, {{'d', ""}}, ""},
    {kDaemon, {"--daemon"}, false, {{'d', ""}}, ""},
    {kDaemon, {"--d"}, false, {{'d', ""}}, ""},
    {kDaemon, {"--dae"}, false, {{'d', ""}}, ""},
    {kDaemon, {"--daemon=1"}, false, {}, "option '--daemon' doesn't allow an argument"},
    {kDaemon, {"-x"}, false, {}, "invalid option -- x"},
    {kDaemon, {"-d5"}, false, {}, "invalid option -- 5"},
    {kDaemon, {"--foo"}, false, {}, "unrecognized option '--foo'"},
    {kDaemon, {"run", "-d"}, false, {{'d', ""}, {0, "run"}}, ""},
    {kDaemon, {"run", "-d"}, true, {{0, "run"}, {'d', ""}}, ""},
    {kDaemon, {"--", "-d"}, false, {{0, "-d"}}, ""},
    {kDaemon, {"a", "--", "b", "-d"}, false, {{0, "a"}, {0, "b"}, {0, "-d"}}, ""},
    {kDaemon, {"-", ""}, false, {{0, "-"}, {0, ""}}, ""},
    {kDaemon, {"-d", "-x", "run"}, false, {}, "invalid option -- x"},
    // Required arguments, attached or in the next word.
    {kOutput, {"--out"}, false, {}, "option '--out' is ambiguous"},
    {kOutput, {"--output=a"}, false, {{'o', "a"}}, ""},
    {kOutput, {"--output", "a"}, false, {{'o', "a"}}, ""},
    {kOutput, {"-oa"}, false, {{'o', "a"}}, ""},
    {kOutput, {"-o", "a"}, false, {{'o', "a"}}, ""},
    {kOutput, {"-o"}, false, {}, "option requires an argument -- o"},
    {kOutput, {"-o", ""}, false, {}, "option requires an argument -- o"},
    {kOutput, {"--output="}, false, {}, "option '--output' requires an argument"},
    {kOutput, {"--outd"}, false, {}, "option '--outdir' requires an argument"},
    {kOutput, {"--outd", "x", "y"}, false, {{'O', "x"}, {0, "y"}}, ""},
    // Grouping, optional arguments, options without a long name.
    {kMixed, {"-ab"}, false, {{'a', ""}, {'b', ""}}, ""},
    {kMixed, {"-bl3"}, false, {{'b', ""}, {'l', "3"}}, ""},
    {kMixed, {"-l", "3"}, false, {{'l', ""}, {0, "3"}}, ""},
    {kMixed, {"--level=", "--level=2", "--level"}, false, {{'l', ""}, {'l', "2"}, {'l', ""}}, ""},
    {kMixed, {"--all=x"}, false, {}, "option '--all' doesn't allow an argument"},
    {kMixed, {"--verbos"}, false, {{1000, ""}}, ""},  // same code and kind: not ambiguous
    {kMixed, {"--verbose"}, false, {{1000, ""}}, ""},
};

TEST(BlArgParser, ParsesCommandLines) {
  for (const Case& c : kCases) {
    std::string joined;
    for (const char* w : c.words) joined += std::string(w) + " ";
    SCOPED_TRACE(joined);
    std::string error;
    EXPECT_EQ(Parse(c, &error), c.records);
    EXPECT_EQ(error, c.error);
  }
}

TEST(BlArgParser, ExactLongNameBeatsLongerOnes) {
  // "--verb" is a whole name and also the start of "verbose", which has another code and kind. By
  // prefix alone it would be ambiguous, so the exact match has to win.
  const BlArgParser::Option table[] = {
      {'v', "verb", bl::no}, {'V', "verbose", bl::yes}, {0, nullptr, bl::no}};
  const char* argv[] = {"prog", "--verb"};
  BlArgParser parser(2, argv, table);
  EXPECT_EQ(parser.error(), "");
  ASSERT_EQ(parser.arguments(), 1);
  EXPECT_EQ(parser.code(0), 'v');
}

TEST(BlArgParser, NothingToParse) {
  const char* argv[] = {"prog"};
  EXPECT_EQ(BlArgParser(1, argv, kDaemon).arguments(), 0);
  // A null argv yields nothing even though the count claims two words.
  EXPECT_EQ(BlArgParser(2, nullptr, kDaemon).arguments(), 0);
  EXPECT_EQ(BlArgParser(1, argv, nullptr).error(), "");
}

TEST(BlArgParser, SingleWordConstructor) {
  struct WordCase {
    const char* opt;
    const char* arg;
    Records records;
    std::string error;
  };
  const WordCase cases[] = {
      {"-o", "file", {{'o', "file"}}, ""},
      {"-o", nullptr, {}, "option requires an argument -- o"},
      {"--output", "file", {{'o', "file"}}, ""},
      {"--", "x", {}, ""},
      {"plain", nullptr, {{0, "plain"}}, ""},
      {"", nullptr, {}, ""},
      {nullptr, nullptr, {}, ""},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.opt == nullptr ? "(null)" : c.opt);
    // This constructor takes one option word and the word after it, which may be null. The second
    // word counts just as an argument: after "--" the "x" gives neither a record nor an error, and
    // a null or empty first word gives nothing.
    BlArgParser parser(c.opt, c.arg, kOutput);
    Records got;
    for (int i = 0; i < parser.arguments(); ++i) got.emplace_back(parser.code(i), parser.argument(i));
    EXPECT_EQ(got, c.records);
    EXPECT_EQ(parser.error(), c.error);
  }
}

}  // namespace
