// The Dockerfile reading and the build-context selection, on literal texts.

#include "vorn_generation/dockerfile.hpp"

#include <gtest/gtest.h>

namespace vorn_generation::dockerfile {
namespace {

using K = DockerfileError::Kind;

TEST(LogicalLines, EscapeDirectiveContinuationsAndHeredocs) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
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
  EXPECT_EQ(*words("\"a b\"c  'd'"), (std::vector<std::string>{"a bc", "d"}));
  EXPECT_EQ(*words("\"\" x\\ y"), (std::vector<std::string>{"x y"}));
  EXPECT_EQ(words("'open").error(), DockerfileError(K::Syntax, "unterminated quote"));
}

TEST(Copy, OptionsJsonAndRefusals) {
  EXPECT_EQ(copy("[\"a b\", \"/dst\"]", "COPY")->words, (std::vector<std::string>{"a b", "/dst"}));
  auto chown = copy("--chown=1:1 a /dst", "COPY");
  ASSERT_TRUE(chown);
  EXPECT_EQ(chown->words.front(), "a");
  EXPECT_EQ(chown->options.at("chown"), "1:1");
  EXPECT_EQ(copy("a", "COPY").error().text(), "COPY needs a source and destination");
  EXPECT_EQ(copy("--link", "COPY").error().text(), "COPY has no source or destination");
  EXPECT_EQ(copy("[\"a\",", "ADD").error().text(), "invalid JSON COPY/ADD");
}

TEST(ExternalImages, FromArgAndCopyFrom) {
  auto images = external_images(
      "FROM --platform=$BUILDPLATFORM base:1.0 AS build\nFROM build\nFROM scratch\nFROM 0\n"
      "COPY --from=tool:1 /bin/t /t\nRUN --mount=type=cache,from=cache:1,target=/c make\n");
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 3u);
  EXPECT_EQ((*images)[0], (ExternalImageIdentity{"base:1.0", "$BUILDPLATFORM", std::nullopt}));
  EXPECT_EQ((*images)[1], (ExternalImageIdentity{"tool:1", std::nullopt, std::nullopt}));
  EXPECT_EQ((*images)[2], (ExternalImageIdentity{"cache:1", std::nullopt, std::nullopt}));

  EXPECT_EQ(external_images("ARG V=1\nFROM img:${V}\n")->front().reference, "img:1");
  EXPECT_EQ(external_images("FROM img:$V\n").error().text(),
            "image reference \"img:$V\" uses unresolved build argument \"V\"");
  EXPECT_FALSE(external_images("FROM a\nARG V=1\nFROM img:$V\n"));
  EXPECT_EQ(external_images("FROM a AS b c\n").error().text(), "cannot parse FROM");
  EXPECT_FALSE(external_images("FROM a\nCOPY --from=$BUILDPLATFORM a b\n"));
  EXPECT_EQ(external_images("FROM a\nRUN --mount=from=$BUILDPLATFORM x\n")->back().reference, "$BUILDPLATFORM");
  EXPECT_EQ(external_images("FROM a\nCOPY a\n").error().text(), "COPY needs a source and destination");
}

TEST(Glob, MatchingAndBounds) {
  struct Case {
    std::string pattern, path;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"*.log", "a.log", true},       {"*.log", "dir/a.log", false}, {"**/node_modules", "x/node_modules", true},
      {"**", "a/b/c", true},          {"a?c", "abc", true},          {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},         {"[!a-c]x", "dx", true},       {"[!a-c]x", "bx", false},
      {"[]x", "ax", false},           {"[!]x", "ax", true},          {"[x", "[x", true},
      {"a\\b", "a\\b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(*glob(c.pattern, c.path), c.hit) << c.pattern << " " << c.path;
  EXPECT_EQ(glob(std::string(4097, 'a'), "a").error().text(), "pattern or path input");
  EXPECT_EQ(glob(std::string(200, '?'), std::string(10000, 'a')).error().text(), "DP states");
}

TEST(SourceMatches, NormalisedSources) {
  EXPECT_TRUE(*source_matches("./", "anything/at/all"));
  EXPECT_TRUE(*source_matches("/", "x"));
  EXPECT_TRUE(*source_matches("src/../lib", "lib/a.c"));
  EXPECT_FALSE(*source_matches("src/../lib", "src/a.c"));
  EXPECT_TRUE(*source_matches("src/*.c", "src/a.c"));
  EXPECT_TRUE(*source_matches("sr?", "src/deep/a.c"));
}

std::vector<ContextEntry> tree(const std::string& dockerfile, const std::string& ignore = {}) {
  std::vector<ContextEntry> out = {ContextEntry::file("Dockerfile", dockerfile), ContextEntry::file("a.log", ""),
                                   ContextEntry::file("keep.log", ""),          ContextEntry::dir("docs"),
                                   ContextEntry::file("docs/a.md", ""),         ContextEntry::dir("lib"),
                                   ContextEntry::file("lib/x.c", ""),           ContextEntry::file("x/node_modules/y", "")};
  if (!ignore.empty()) out.push_back(ContextEntry::file(".dockerignore", ignore));
  return out;
}

std::vector<std::string> paths(const Result<std::vector<ContextEntry>>& r) {
  std::vector<std::string> out;
  if (r)
    for (const auto& e : *r) out.push_back(e.path);
  return out;
}

TEST(SelectContext, SourcesIgnoreRulesAndRefusals) {
  EXPECT_EQ(paths(select_context(tree("FROM a\nCOPY . /\n", "*.log\n!keep.log\n**/node_modules\ndocs\n"), "Dockerfile")),
            (std::vector<std::string>{".dockerignore", "Dockerfile", "keep.log", "lib", "lib/x.c"}));
  EXPECT_EQ(paths(select_context(tree("FROM a\nRUN make\n"), "Dockerfile")), (std::vector<std::string>{"Dockerfile"}));
  EXPECT_EQ(paths(select_context(tree("FROM a\nCOPY --from=build /out /out\n"), "Dockerfile")),
            (std::vector<std::string>{"Dockerfile"}));
  EXPECT_EQ(paths(select_context(tree("FROM a\nRUN --mount=type=cache,target=/c make\n"), "Dockerfile")),
            (std::vector<std::string>{"Dockerfile"}));
  EXPECT_EQ(paths(select_context(tree("FROM a\nRUN --mount=target=/src make\n"), "Dockerfile")).size(), 8u);
  EXPECT_EQ(paths(select_context(tree("FROM a\nCOPY $SRC lib /d\n", "docs\n"), "Dockerfile")).size(), 7u);
  EXPECT_EQ(paths(select_context(tree("FROM a\nADD --checksum=sha256:ab https://x/y.tgz /d\n"), "Dockerfile")),
            (std::vector<std::string>{"Dockerfile"}));
  EXPECT_TRUE(select_context(tree("FROM a\nADD https://h/r.git#" + std::string(40, 'a') + " /d\n"), "Dockerfile"));

  struct Refusal {
    std::string dockerfile;
    DockerfileError error;
  };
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

TEST(SelectContext, DockerfileSpecificIgnoreFileWins) {
  auto entries = tree("FROM a\nCOPY . /\n", "lib\n");
  entries.push_back(ContextEntry::file("Dockerfile.dockerignore", "*.log\n.dockerignore\n"));
  auto kept = paths(select_context(entries, "Dockerfile"));
  EXPECT_EQ(kept, (std::vector<std::string>{"Dockerfile", "Dockerfile.dockerignore", "docs", "docs/a.md", "lib",
                                            "lib/x.c", "x/node_modules/y"}));
}

}  // namespace
}  // namespace vorn_generation::dockerfile
