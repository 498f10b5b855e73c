// The Dockerfile reading and the build-context selection, on literal texts.

#include "vorn_generation/dockerfile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "table_match.hpp"

namespace vorn_generation::dockerfile {
namespace {

using glob_table::table_match;
using K = DockerfileError::Kind;

// Cases for splitting a Dockerfile into logical lines. The directive takes effect only as "#
// escape=`" ahead of the first instruction. Without the space after "#", with spaces around "=",
// or after a FROM, the line is an ordinary comment and the backtick stays in the text.
TEST(LogicalLines, EscapeDirectiveContinuationsAndHeredocs) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A join drops the continued line's indentation and puts in one space, so "RUN a \" followed by
  // "  b" gives two spaces: its own and the joining one. Blank lines inside a continuation vanish,
  // but a "# note" line there is kept as text. A heredoc leaves only its opening line; "<<-" also
  // accepts a tab-indented terminator, "<<<" opens no heredoc, and an unclosed one swallows the
  // rest of the file.
  const std::vector<Case> cases = {
      {"# escape=`\n\nRUN a`\nb\n", {"RUN a b"}},
      {"#escape=`\nRUN a`\nb\n", {"RUN a`", "b"}},
      {"# escape = `\nRUN a`\nb\n", {"RUN a`", "b"}},
      {"FROM x\n# escape=`\nRUN a`\nb\n", {"FROM x", "RUN a`", "b"}},
      {"RUN a\\\n\n  b\n", {"RUN a b"}},
      {"RUN a\\\n# note\n", {"RUN a # note"}},
      {"RUN a \\\n  b\n", {"RUN a  b"}},
      {"RUN <<EOF\necho hi\nEOF\nCOPY a b\n", {"RUN <<EOF", "COPY a b"}},
      {"RUN <<-EOF\n\techo\n\tEOF\nCOPY a b\n", {"RUN <<-EOF", "COPY a b"}},
      {"RUN <<<EOF\nCOPY a b\n", {"RUN <<<EOF", "COPY a b"}},
      {"RUN <<EOF\nnever closed\n", {"RUN <<EOF"}},
      {"RUN a\r\nRUN b", {"RUN a", "RUN b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(logical_lines(c.text), c.lines) << c.text;
}

TEST(Words, QuotesAndEscapes) {
  // Quotes do not end a word: the quoted "a b" and the bare c that touches it form one word, and
  // only unquoted blanks separate it from d.
  EXPECT_EQ(*words("\"a b\"c  'd'"), (std::vector<std::string>{"a bc", "d"}));
  // An empty pair of quotes adds no word at all, rather than an empty one, and a backslash keeps
  // the following space inside its word.
  EXPECT_EQ(*words("\"\" x\\ y"), (std::vector<std::string>{"x y"}));
  EXPECT_EQ(words("'open").error(), DockerfileError(K::Syntax, "unterminated quote"));
}

TEST(Copy, OptionsJsonAndRefusals) {
  // In the JSON form each array element is one word, so "a b" is not split at its space. The
  // destination stays in the list as its last word.
  EXPECT_EQ(copy("[\"a b\", \"/dst\"]", "COPY")->words, (std::vector<std::string>{"a b", "/dst"}));
  auto chown = copy("--chown=1:1 a /dst", "COPY");
  ASSERT_TRUE(chown);
  // Leading options are taken out of the words and stored under their name without the dashes, so
  // the first word is the first source.
  EXPECT_EQ(chown->words.front(), "a");
  EXPECT_EQ(chown->options.at("chown"), "1:1");
  EXPECT_EQ(copy("a", "COPY").error().text(), "COPY needs a source and destination");
  // Options do not count as words: "--link" alone leaves none and gets its own message, different
  // from the one for a single word.
  EXPECT_EQ(copy("--link", "COPY").error().text(), "COPY has no source or destination");
  EXPECT_EQ(copy("[\"a\",", "ADD").error().text(), "invalid JSON COPY/ADD");
}

// Images come back in the order the instructions name them. Of the six references in this text
// three are left out: the earlier stage "build", "scratch", and the number 0. The platform is
// reported as written, with $BUILDPLATFORM unexpanded.
TEST(ExternalImages, FromArgAndCopyFrom) {
  auto images = external_images(
      "FROM --platform=$BUILDPLATFORM base:1.0 AS build\nFROM build\nFROM scratch\nFROM 0\n"
      "COPY --from=tool:1 /bin/t /t\nRUN --mount=type=cache,from=cache:1,target=/c make\n");
  ASSERT_TRUE(images);
  // The size has to be asserted, not just expected, because the lines below index the first three
  // elements.
  ASSERT_EQ(images->size(), 3u);
  EXPECT_EQ((*images)[0], (ExternalImageIdentity{"base:1.0", "$BUILDPLATFORM", std::nullopt}));
  EXPECT_EQ((*images)[1], (ExternalImageIdentity{"tool:1", std::nullopt, std::nullopt}));
  EXPECT_EQ((*images)[2], (ExternalImageIdentity{"cache:1", std::nullopt, std::nullopt}));

  // An ARG ahead of the first FROM supplies its default to image references. With no such ARG the
  // reference is refused rather than passed on with the variable in it.
  EXPECT_EQ(external_images("ARG V=1\nFROM img:${V}\n")->front().reference, "img:1");
  EXPECT_EQ(external_images("FROM img:$V\n").error().text(),
            "image reference \"img:$V\" uses unresolved build argument \"V\"");
  // An ARG inside a stage is not visible to a later FROM, so $V counts as unresolved here.
  EXPECT_FALSE(external_images("FROM a\nARG V=1\nFROM img:$V\n"));
  EXPECT_EQ(external_images("FROM a AS b c\n").error().text(), "cannot parse FROM");
  // The same variable is treated differently in two places: COPY --from refuses it, while a RUN
  // mount's from keeps it as literal text.
  EXPECT_FALSE(external_images("FROM a\nCOPY --from=$BUILDPLATFORM a b\n"));
  EXPECT_EQ(external_images("FROM a\nRUN --mount=from=$BUILDPLATFORM x\n")->back().reference, "$BUILDPLATFORM");
  // Each COPY is parsed even when it names no image, so a malformed one fails the whole listing.
  EXPECT_EQ(external_images("FROM a\nCOPY a\n").error().text(), "COPY needs a source and destination");

  // A --from that reads as an unsigned 64-bit number names a stage.
  const struct {
    std::string from;
    bool stage;
  } numbers[] = {
      {"+1", true},
      {"18446744073709551615", true},
      {"0000000000000000000000000001", true},
      {"000000000000000000000", true},
      {"18446744073709551616", false},
      {"+", false},
      {"-1", false},
      {"1a", false},
  };
  for (const auto& c : numbers) {
    // This Dockerfile has a single stage, number 0. Values such as 18446744073709551615 (2^64 - 1)
    // still count as stages, so a number is not checked against the stages that exist. One more
    // overflows and is read as an image name; leading zeros do not count towards the limit.
    auto found = external_images("FROM a\nCOPY --from=" + c.from + " x y\n");
    ASSERT_TRUE(found) << c.from;
    // One image means that only the base "a" was found; two means that the --from value was listed
    // as an image as well.
    EXPECT_EQ(found->size(), c.stage ? 1u : 2u) << c.from;
  }
}

TEST(Glob, MatchingAndBounds) {
  struct Case {
    std::string pattern, path;
    bool hit;
  };
  // A single "*" and "?" stop at "/", while "**" crosses it. An empty class "[]" matches no
  // character and its negation "[!]" matches one, so "[!]x" hits "ax". A bracket that is not
  // closed and a backslash stand for themselves.
  const std::vector<Case> cases = {
      {"*.log", "a.log", true},       {"*.log", "dir/a.log", false}, {"**/node_modules", "x/node_modules", true},
      {"**", "a/b/c", true},          {"a?c", "abc", true},          {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},         {"[!a-c]x", "dx", true},       {"[!a-c]x", "bx", false},
      {"[]x", "ax", false},           {"[!]x", "ax", true},          {"[x", "[x", true},
      {"a\\b", "a\\b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(*glob(c.pattern, c.path), c.hit) << c.pattern << " " << c.path;
  EXPECT_EQ(glob(std::string(4097, 'a'), "a").error().text(), "pattern or path input");
  // Both inputs pass the size check, but 200 pattern characters against 10,000 path characters
  // make about two million states, so the product of the lengths is bounded as well.
  EXPECT_EQ(glob(std::string(200, '?'), std::string(10000, 'a')).error().text(), "DP states");
}

TEST(Glob, DecidesAsTheTableOnPathsAndTheirAncestors) {
  const std::vector<std::string> patterns = {
      "*.log", "**/x",  "a/**/b", "**",   "*",       "?",     "[a-c]*", "[!x]?", "a*b*c",   "**/",    "a**b",
      "x/**",  "[]",    "[!]",    "[a-",  "**/*a*a", "a/*/c", "*/",     "a?/b",  "**/**/b", "[ab-]x", "",
      "a/b",   "*a*a*", "/",      "a//b", "***",     "**a",   "?*?",    "**/b/**"};
  const std::vector<std::string> paths = {"",      "a",        "a/b",    "x/a.log", "abc",    "a/x/b", "ab/c",
                                          "a/b/c", "a/b/c/x",  "xx/",    "/a",      "a//b",   "aXbYc", "-x",
                                          "b/x",   "q/aaa/aa", "x/y/z/", "aa",      "a/a/a/a", "bx/b/c"};
  // The table matcher is the reference: each pattern is run against each path, and the matcher
  // under test has to agree on all pairs, including empty strings and doubled slashes.
  for (const auto& pattern : patterns)
    for (const auto& path : paths) {
      EXPECT_EQ(*glob(pattern, path), table_match(pattern, path)) << pattern << " against " << path;
      // A glob source selects a path through itself or an ancestor, each
      // decided as the table decides it.
      if (pattern.find_first_of("*?[") == std::string::npos || pattern.starts_with("/") || pattern.empty()) continue;
      bool any = table_match(pattern, path);
      // Cuts the path before each "/" to get its ancestors: "a/b/c" gives "a" and "a/b", and "/a"
      // gives the empty string.
      for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
        any = any || table_match(pattern, path.substr(0, at));
      // Patterns with "//" or a trailing "/" are left out, since a source is normalised before it
      // is matched and may then stand for another pattern than the one given to the table.
      if (pattern.find("//") == std::string::npos && !pattern.ends_with("/")) {
        EXPECT_EQ(*source_matches(pattern, path), any) << pattern << " as a source against " << path;
      }
    }
}

// A hostile ignore file: rules that a backtracking or table matcher pays for
// in pattern length times path length, for every entry and each ancestor.
std::vector<ContextEntry> hostile_tree(std::size_t files, std::size_t rules, const std::string& rule) {
  std::string ignore;
  for (std::size_t r = 0; r < rules; ++r) ignore += rule + "\n";
  // Four fixed entries come before the generated files, which is why callers expect the file count
  // plus four when nothing is ignored.
  std::vector<ContextEntry> out = {ContextEntry::file("Dockerfile", "FROM a\nCOPY . /\n"),
                                   ContextEntry::file(".dockerignore", ignore), ContextEntry::dir("d"),
                                   ContextEntry::dir("d/e")};
  // The zero-padded number gives these paths one length, 18 characters, so the work per file does
  // not drift with the index. None contains an "a" or ends in "b", so the hostile rules get no
  // early match.
  for (std::size_t i = 0; i < files; ++i) out.push_back(ContextEntry::file(fmt::format("d/e/file-{:05}.txt", i), ""));
  return out;
}

TEST(SelectContext, HostileIgnoreRulesCostLinearWorkAndStopOnRequest) {
  // Fills the pattern with "*a" pairs up to the size limit, which gives a backtracking matcher the
  // most places to retry.
  std::string star_a = "**/";
  while (star_a.size() + 2 <= kMaxPatternBytes) star_a += "*a";
  // Each path character costs about the pattern's words (a 4 KB pattern is
  // 65 of them), never its length times the path's, and ancestors share
  // the pass: 2,000 entries under 200 such rules fit in this much work.
  struct Case {
    std::string rule;
    std::size_t files;
    std::uint64_t work_per_file_and_rule;
  };
  // The allowances lie far below pattern length times path length. With 18-character paths the
  // first rule would cost over 70,000 steps per file instead of 200, the second about 36,000 and
  // the third about 5,400 instead of 960.
  const std::vector<Case> cases = {
      {star_a, 2000, 200},
      {std::string(2000, '*') + "b", 500, 24 * 40},
      {"**/" + std::string(300, '?') + "x", 500, 24 * 40},
  };
  for (const auto& c : cases) {
    const std::size_t rules = 200;
    const auto entries = hostile_tree(c.files, rules, c.rule);
    // The first field is the work allowance for the whole selection, here up to 96 million units;
    // the second points to a stop flag, and null means there is none.
    SelectionBudget budget{c.files * rules * c.work_per_file_and_rule, nullptr};
    auto kept = select_context(entries, "Dockerfile", budget);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->size(), c.files + 4);
  }

  // A selection past its budget, or whose caller stopped waiting, ends with
  // a limit instead of running on.
  const auto entries = hostile_tree(500, 200, std::string(2000, '*') + "b");
  // 500 files under 200 rules are 100,000 pairs, so an allowance of 10,000 runs out long before
  // the selection is finished.
  SelectionBudget small{10'000, nullptr};
  EXPECT_EQ(select_context(entries, "Dockerfile", small).error(), DockerfileError(K::Limit, "matching work"));
  // The flag is set before the call and the allowance is the largest possible, so only the flag
  // can end this selection. The message tells the two limits apart.
  std::atomic<bool> stop{true};
  SelectionBudget stopped{UINT64_MAX, &stop};
  EXPECT_EQ(select_context(entries, "Dockerfile", stopped).error(), DockerfileError(K::Limit, "matching stopped"));
}

TEST(SourceMatches, NormalisedSources) {
  // Both "./" and "/" stand for the whole context, and ".." is resolved before matching, so
  // "src/../lib" selects under lib and nothing under src.
  EXPECT_TRUE(*source_matches("./", "anything/at/all"));
  EXPECT_TRUE(*source_matches("/", "x"));
  EXPECT_TRUE(*source_matches("src/../lib", "lib/a.c"));
  EXPECT_FALSE(*source_matches("src/../lib", "src/a.c"));
  EXPECT_TRUE(*source_matches("src/*.c", "src/a.c"));
  // The glob matches the directory "src" itself, and a matched directory brings everything below
  // it, although "?" cannot cross a "/".
  EXPECT_TRUE(*source_matches("sr?", "src/deep/a.c"));
}

std::vector<ContextEntry> tree(const std::string& dockerfile, const std::string& ignore = {}) {
  // Eight entries, or nine with an ignore file. "x/node_modules/y" has no entries for its parent
  // directories, so a rule on an ancestor must work from the path alone.
  std::vector<ContextEntry> out = {ContextEntry::file("Dockerfile", dockerfile), ContextEntry::file("a.log", ""),
                                   ContextEntry::file("keep.log", ""),          ContextEntry::dir("docs"),
                                   ContextEntry::file("docs/a.md", ""),         ContextEntry::dir("lib"),
                                   ContextEntry::file("lib/x.c", ""),           ContextEntry::file("x/node_modules/y", "")};
  if (!ignore.empty()) out.push_back(ContextEntry::file(".dockerignore", ignore));
  return out;
}

std::vector<std::string> paths(const Result<std::vector<ContextEntry>>& r) {
  std::vector<std::string> out;
  // An error turns into an empty list, so a refused selection shows up as a mismatch against a
  // non-empty expectation.
  if (r)
    for (const auto& e : *r) out.push_back(e.path);
  return out;
}

TEST(SelectContext, SourcesIgnoreRulesAndRefusals) {
  EXPECT_EQ(paths(select_context(tree("FROM a\nCOPY . /\n", "*.log\n!keep.log\n**/node_modules\ndocs\n"), "Dockerfile")),
            (std::vector<std::string>{".dockerignore", "Dockerfile", "keep.log", "lib", "lib/x.c"}));
  // With no instruction reading the context, only the Dockerfile is kept. The same holds for COPY
  // --from and for a cache mount.
  EXPECT_EQ(paths(select_context(tree("FROM a\nRUN make\n"), "Dockerfile")), (std::vector<std::string>{"Dockerfile"}));
  EXPECT_EQ(paths(select_context(tree("FROM a\nCOPY --from=build /out /out\n"), "Dockerfile")),
            (std::vector<std::string>{"Dockerfile"}));
  EXPECT_EQ(paths(select_context(tree("FROM a\nRUN --mount=type=cache,target=/c make\n"), "Dockerfile")),
            (std::vector<std::string>{"Dockerfile"}));
  // A mount without a type is a bind mount, which reads the context, so all eight entries are
  // kept.
  EXPECT_EQ(paths(select_context(tree("FROM a\nRUN --mount=target=/src make\n"), "Dockerfile")).size(), 8u);
  // A source with a variable could name anything, so the whole context is selected and only the
  // ignore rules narrow it: nine entries less "docs" and "docs/a.md" leave seven.
  EXPECT_EQ(paths(select_context(tree("FROM a\nCOPY $SRC lib /d\n", "docs\n"), "Dockerfile")).size(), 7u);
  EXPECT_EQ(paths(select_context(tree("FROM a\nADD --checksum=sha256:ab https://x/y.tgz /d\n"), "Dockerfile")),
            (std::vector<std::string>{"Dockerfile"}));
  // A reference of 40 hexadecimal digits is accepted as a full commit; the branch name "main" is
  // refused below.
  EXPECT_TRUE(select_context(tree("FROM a\nADD https://h/r.git#" + std::string(40, 'a') + " /d\n"), "Dockerfile"));

  struct Refusal {
    std::string dockerfile;
    DockerfileError error;
  };
  // COPY does not fetch, so a URL given to it is looked up as a path and reported as unmatched,
  // not as a remote source.
  const std::vector<Refusal> refusals = {
      {"FROM a\nCOPY --from= a b\n", DockerfileError(K::Syntax, "COPY --from needs an image or stage")},
      {"FROM a\nADD https://x/y.tgz /d\n", DockerfileError(K::RemoteSource, "remote ADD source \"https://x/y.tgz\" needs --checksum")},
      {"FROM a\nADD git@h:r#main /d\n",
       DockerfileError(K::RemoteSource, "Git ADD source \"git@h:r#main\" needs a full commit reference")},
      {"FROM a\nCOPY https://x/y /d\n", DockerfileError(K::UnmatchedSource, "https://x/y")},
      {"FROM a\nCOPY missing.txt /d\n", DockerfileError(K::UnmatchedSource, "missing.txt")},
  };
  for (const auto& r : refusals) EXPECT_EQ(select_context(tree(r.dockerfile), "Dockerfile").error(), r.error) << r.dockerfile;
  EXPECT_EQ(select_context(tree("FROM a\n"), "Other").error(), DockerfileError(K::DockerfileMissing, "Other"));
  EXPECT_EQ(select_context({ContextEntry::file("Dockerfile", "\xff")}, "Dockerfile").error(),
            DockerfileError(K::NotUtf8, "Dockerfile"));
}

// Many rules over many entries, plain and glob, negated and repeated,
// decide each entry as the rules applied one by one in order decide it;
// past a block of entries too.
TEST(SelectContext, ManyRulesDecideAsTheRulesInOrder) {
  const std::vector<std::string> fragments = {"a", "b", "ab", "*", "**", "**/", "?", "[a-b]", "[!a]", "/", "x", ".c"};
  const std::vector<std::string> names = {"a", "b", "ab", "x.c", "ba", "a.c", "xx"};
  std::uint64_t seed = 7;
  // A linear congruential generator with a fixed seed, so each run builds the same rules and
  // paths. The result is taken from the high bits because the low bits of such a generator repeat
  // after short periods.
  const auto next = [&seed](std::size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((seed >> 33) % n);
  };
  for (int round = 0; round < 6; ++round) {
    std::vector<Rule> rules;
    std::string ignore;
    for (std::size_t r = 0, count = 1 + next(40); r < count; ++r) {
      Rule rule;
      rule.negated = next(4) == 0;
      // Plain names and paths, often again, besides globs.
      if (next(2) == 0) {
        rule.pattern = names[next(names.size())];
        if (next(2) == 0) rule.pattern += "/" + names[next(names.size())];
      } else {
        for (std::size_t f = 0, n = 1 + next(4); f < n; ++f) rule.pattern += fragments[next(fragments.size())];
        // A slash at either end is enclosed, so "/a" becomes "x/ax". The pattern goes to the
        // ignore file as text and to the reference unparsed, so it has to mean the same in both.
        if (rule.pattern.starts_with("/") || rule.pattern.ends_with("/")) rule.pattern = "x" + rule.pattern + "x";
      }
      // The file text and the rule list must grow in step and in the same order, since a later
      // rule can overturn an earlier one.
      ignore += (rule.negated ? "!" : "") + rule.pattern + "\n";
      rules.push_back(rule);
    }
    std::vector<ContextEntry> entries = {ContextEntry::file("Dockerfile", "FROM a\nCOPY . /\n"),
                                         ContextEntry::file(".dockerignore", ignore)};
    const std::size_t count = round == 0 ? 5000 : 300;
    for (std::size_t e = 0; e < count; ++e) {
      std::string path;
      for (std::size_t d = 0, depth = 1 + next(4); d < depth; ++d) path += (d ? "/" : "") + names[next(names.size())];
      // Every third path stays a bare name so that plain rules can hit it exactly; the others get
      // their index appended. Bare paths can repeat, so the comparison below uses positions, not
      // paths.
      entries.push_back(ContextEntry::file(path + fmt::format("{}", e % 3 == 0 ? std::string() : std::to_string(e)), ""));
    }
    auto kept = select_positions(entries, "Dockerfile", SelectionBudget{});
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, glob_table::unignored_positions(entries, rules)) << ignore;
  }
}

// Many glob sources over many entries select exactly the entries that some
// source matches alone, through the entry or an ancestor; paths that are not
// UTF-8 among them. A path past a source's bounds is refused even where its
// characters show that the source cannot match it.
TEST(SelectContext, GlobSourcesSelectAsEachSourceAlone) {
  const std::vector<std::string> patterns = {"**/a*",  "b?",   "?[a-b]/x*", "*.c", "x*",     "**/*b*a", "a/**/c?",
                                             "?a/b*",  "*[!a]", "**/q",     "c/*", "**/x.c", "a*b/**",  "zz*",
                                             "*/x"};
  const std::vector<std::string> names = {"a", "b", "ab", "x.c", "ba", "c", "xx", "q\xff"};
  std::uint64_t seed = 11;
  const auto next = [&seed](std::size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((seed >> 33) % n);
  };
  std::vector<ContextEntry> files;
  for (std::size_t e = 0; e < 5000; ++e) {
    std::string path;
    for (std::size_t d = 0, depth = 1 + next(4); d < depth; ++d) path += (d ? "/" : "") + names[next(names.size())];
    files.push_back(ContextEntry::file(path + (e % 3 == 0 ? std::string() : std::to_string(e % 50)), ""));
  }
  // Decoded whole, a lead byte takes "/x/" into one character, so the path
  // shows neither "/" nor "x"; its ancestor "a\xf0/x", cut at the bytes,
  // matches "*/x".
  files.push_back(ContextEntry::file("a\xf0/x/y", ""));
  // Only sources that match something, or the selection refuses the first
  // that does not.
  std::string dockerfile = "FROM a\n";
  std::vector<std::string> used;
  // Each pattern is added at its first match and the loop then moves on, so none is listed twice.
  // "zz*" drops out, as no generated path starts with "z".
  for (const auto& pattern : patterns)
    for (const auto& f : files)
      if (*source_matches(pattern, f.path)) {
        dockerfile += "COPY " + pattern + " /d/\n";
        used.push_back(pattern);
        break;
      }
  ASSERT_GT(used.size(), 10u);
  std::vector<ContextEntry> entries = {ContextEntry::file("Dockerfile", dockerfile)};
  // Position 0 is the Dockerfile, which is kept whether or not a source matches it.
  std::vector<std::size_t> expected = {0};
  for (const auto& f : files) {
    bool any = false;
    for (const auto& pattern : used) any = any || *source_matches(pattern, f.path);
    // The size is read before the push, so it is the index the entry is about to get; swapping the
    // two lines would shift each expected position by one.
    if (any) expected.push_back(entries.size());
    entries.push_back(f);
  }
  auto kept = select_positions(entries, "Dockerfile", SelectionBudget{});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, expected);

  const std::string wide = "z" + std::string(300, '?');
  // The source is tried on the long path before anything has matched it.
  entries.push_back(ContextEntry::file("d/" + std::string(4000, 'e'), ""));
  // This path matches the wide source, so the selection cannot end with an unmatched source
  // instead of the limit. It stands after the long path, whose 4,002 characters against 301 make
  // about 1.2 million states.
  entries.push_back(ContextEntry::file("z" + std::string(300, 'z'), ""));
  entries[0] = ContextEntry::file("Dockerfile", dockerfile + "COPY " + wide + " /d/\n");
  auto refused = select_positions(entries, "Dockerfile", SelectionBudget{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DockerfileError(K::Limit, "DP states")) << refused.error().message();
}

// An ignore file past its size or its rule count, and a Dockerfile naming
// too many sources, are refused naming the file and the bound; a refusal
// of a rule comes in the order the rules give, before a later rule's match.
TEST(SelectContext, IgnoreFileAndSourceBounds) {
  const auto with_ignore = [](std::string path, std::string ignore) {
    return std::vector<ContextEntry>{ContextEntry::file("Dockerfile", "FROM a\nCOPY . /\n"),
                                     ContextEntry::file(std::move(path), std::move(ignore)), ContextEntry::file("f", "")};
  };
  std::string many;
  // The "<=" writes one rule more than the bound. Cutting the last two characters, "r" and its
  // newline, then leaves exactly 10,000, which is accepted.
  for (std::size_t i = 0; i <= kMaxIgnoreRules; ++i) many += "r\n";
  EXPECT_EQ(select_context(with_ignore(".dockerignore", many), "Dockerfile").error(),
            DockerfileError(K::Limit, "ignore rules: \".dockerignore\" holds 10001 rules, at most 10000"));
  many.resize(many.size() - 2);
  EXPECT_TRUE(select_context(with_ignore(".dockerignore", many), "Dockerfile"));
  // A single line of "#" is a comment and holds no rule, so the size alone causes this refusal.
  EXPECT_EQ(select_context(with_ignore("Dockerfile.dockerignore", std::string(kMaxIgnoreBytes + 1, '#')), "Dockerfile").error(),
            DockerfileError(K::Limit, "ignore file size: \"Dockerfile.dockerignore\" is 1048577 bytes, at most 1048576"));
  std::string copies = "FROM a\n";
  // The same source repeated still counts each time: 10,001 copies of "f" are past the bound.
  for (std::size_t i = 0; i <= kMaxSelectionSources; ++i) copies += "COPY f /d\n";
  EXPECT_EQ(select_context({ContextEntry::file("Dockerfile", copies), ContextEntry::file("f", "")}, "Dockerfile").error(),
            DockerfileError(K::Limit, "Dockerfile sources: \"Dockerfile\" names 10001 local sources, at most 10000"));

  // A wide rule is past its table's bounds on a long path: it refuses the
  // path even after an earlier rule matched it, and before a later one does.
  const std::string wide(300, '?');
  const std::string long_path = "d/" + std::string(4000, 'e');
  for (const std::string& ignore : {"d\n" + wide + "\n", wide + "\nd\n"}) {
    auto entries = with_ignore(".dockerignore", ignore);
    entries.push_back(ContextEntry::file(long_path, ""));
    EXPECT_EQ(select_context(entries, "Dockerfile").error(), DockerfileError(K::Limit, "DP states")) << ignore;
  }
  // One that matches an ancestor first decides within its bounds.
  auto entries = with_ignore(".dockerignore", "d" + std::string(299, '*') + "\n");
  entries.push_back(ContextEntry::file(long_path, ""));
  EXPECT_EQ(paths(select_context(entries, "Dockerfile")), (std::vector<std::string>{".dockerignore", "Dockerfile", "f"}));
}

TEST(SelectContext, DockerfileSpecificIgnoreFileWins) {
  // The general ignore file would drop "lib", yet "lib" is kept below: the file named after the
  // Dockerfile replaces the general one and is not merged with it. Its own rules remove the logs
  // and ".dockerignore".
  auto entries = tree("FROM a\nCOPY . /\n", "lib\n");
  entries.push_back(ContextEntry::file("Dockerfile.dockerignore", "*.log\n.dockerignore\n"));
  auto kept = paths(select_context(entries, "Dockerfile"));
  EXPECT_EQ(kept, (std::vector<std::string>{"Dockerfile", "Dockerfile.dockerignore", "docs", "docs/a.md", "lib",
                                            "lib/x.c", "x/node_modules/y"}));
}

}  // namespace
}  // namespace vorn_generation::dockerfile
