// The build contexts a job's proxy refuses before the engine sees them:
// real tar files, written by Python's tarfile in the formats the Docker CLI
// and docker-compose send (ustar and PAX names, links, a compressed stream).
#include "vorn_service/docker_proxy_build.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorn_test/support.hpp"

namespace docker_proxy_build_test {
namespace {

namespace dp = vorn_service::docker_proxy;

// Each text goes straight to dockerfile_refusal, with no archive around it. Only the start of a
// refusal is compared, so the wording after that prefix may change without touching the rows.
TEST(DockerProxyBuild, DockerfileSources) {
  struct Case {
    std::string text;
    std::optional<std::string> why;  // the refusal's start; nothing: allowed
  };
  // The refused rows vary how an ADD can be spelled: lower case, the JSON array form, a flag
  // followed by a continued line, behind ONBUILD, and through a variable. The last two rows must
  // pass, because a URL fetched by RUN, written in a comment or quoted in an echo is not the
  // source of an ADD.
  const Case cases[] = {
      {"FROM a\nADD http://127.0.0.1:5055/v2/_catalog /c\n", "ADD of the URL http://127.0.0.1:5055/v2/_catalog"},
      {"FROM a\nadd HTTPS://example.invalid/x /x\n", "ADD of the URL HTTPS://example.invalid/x"},
      {"FROM a\nADD [\"local\", \"http://h/x\", \"/d/\"]\n", "ADD of the URL http://h/x"},
      {"FROM a\nADD --chown=1 \\\n  http://h/x /x\n", "ADD of the URL http://h/x"},
      {"FROM a\nONBUILD ADD http://h/x /x\n", "ADD of the URL http://h/x"},
      {"FROM a\nARG U=http://h/x\nADD $U /x\n", "ADD source $U holds a variable"},
      {"FROM a\nADD local.tar /x\nCOPY . /src\nRUN wget -O /x http://h/x\n", std::nullopt},
      {"FROM a\n# ADD http://h/x /x\nRUN echo 'ADD http://h/x'\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto why = dp::dockerfile_refusal(c.text);
    // An allowed row ends here, as c.why holds no prefix to compare. The message may dereference
    // why since it is built only when a refusal was returned.
    if (!c.why) {
      EXPECT_FALSE(why) << c.text << ": " << *why;
      continue;
    }
    ASSERT_TRUE(why) << c.text;
    EXPECT_TRUE(why->starts_with(*c.why)) << *why;
  }
}

// Each row writes a Python script, runs it to build t.tar, and hands the open archive, its size
// and the Dockerfile setting to context_refusal. The rows share one directory, so each overwrites
// the script and archive of the row before.
TEST(DockerProxyBuild, ContextsAreReadAsTheEngineUnpacksThem) {
  vorn_test::TempDir dir;
  const auto ctx = dir.path();
  // A Python string literal of the text.
  const auto q = [](std::string_view text) {
    std::string out = "'";
    // Only line feeds and single quotes are escaped. A backslash in the text would reach Python as
    // the start of an escape, so the texts used here must not hold one.
    for (const char c : text) out += c == '\n' ? std::string("\\n") : c == '\'' ? std::string("\\'") : std::string(1, c);
    return out + "'";
  };
  const std::string bad = q("FROM a\nADD http://127.0.0.1:5055/x /x\n");
  const std::string good = q("FROM a\nRUN true\n");
  struct Case {
    std::string what;
    std::string python;      // builds t.tar (tarfile as tf, io, add(name, text), link(name, target))
    std::string dockerfile;  // the build's setting
    std::optional<std::string> why;
  };
  // With /Dockerfile.ci appended the path is 134 bytes, more than the 100 of a tar header's name
  // field, so tarfile puts it in a PAX record.
  const std::string long_dir = std::string(120, 'd');
  // An empty setting means the default name Dockerfile, as the refusal texts show. In the row with
  // two copies the harmless one comes first, so a check that stopped at the first match would let
  // the later ./Dockerfile through. The long path is asked for with /./ in it, so the setting and
  // the archive name match only once both are normalized.
  const Case cases[] = {
      {"a plain context", fmt::format("add('Dockerfile', {}); add('app.txt', 'x')", good), "", std::nullopt},
      {"the lower-case name the engine falls back to", fmt::format("add('dockerfile', {})", bad), "",
       "ADD of the URL"},
      {"a second copy of the Dockerfile later in the stream",
       fmt::format("add('Dockerfile', {}); add('a', 'x'); add('./Dockerfile', {})", good, bad), "", "ADD of the URL"},
      {"a named Dockerfile under a long PAX path",
       fmt::format("add('{}/Dockerfile.ci', {})", long_dir, bad), long_dir + "/./Dockerfile.ci", "ADD of the URL"},
      {"a Dockerfile that is a link", fmt::format("add('real', {}); link('Dockerfile', 'real')", bad), "",
       "its Dockerfile Dockerfile is reached through the link Dockerfile"},
      {"a Dockerfile below a linked folder",
       fmt::format("add('real/Dockerfile', {}); link('sub', 'real'); add('sub/Dockerfile', {})", bad, good),
       "sub/Dockerfile", "its Dockerfile sub/Dockerfile is reached through the link sub"},
      {"no Dockerfile", "add('app.txt', 'x')", "", "its Dockerfile Dockerfile is not a file of its build context"},
      {"a compressed context", fmt::format("add('Dockerfile', {}); gz = True", good), "",
       "a compressed build context cannot be checked"},
  };
  for (const auto& c : cases) {
    // The row's own lines land between the defaults and the loop that writes the archive, which is
    // how gz = True takes effect. The stream is a temporary, so the script is flushed and closed
    // at the end of this statement, before the shell runs it.
    std::ofstream(ctx / "make.py") << "import tarfile as tf, io\nout = []\ngz = False\n"
                                      "def add(n, t):\n    out.append(('f', n, t))\n"
                                      "def link(n, t):\n    out.append(('l', n, t))\n"
                                   << c.python
                                   << "\nwith tf.open('t.tar', 'w:gz' if gz else 'w', format=tf.PAX_FORMAT) as t:\n"
                                      "    for k, n, x in out:\n"
                                      "        i = tf.TarInfo(n)\n"
                                      "        if k == 'l':\n"
                                      "            i.type = tf.SYMTYPE; i.linkname = x; t.addfile(i)\n"
                                      "        else:\n"
                                      "            b = x.encode(); i.size = len(b); t.addfile(i, io.BytesIO(b))\n";
    ASSERT_EQ(vorn_test::shell(fmt::format("cd {} && rm -f t.tar && python3 make.py", ctx.string())), 0) << c.what;
    const int fd = ::open((ctx / "t.tar").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto size = std::filesystem::file_size(ctx / "t.tar");
    // The result has two layers: the outer one fails when the context could not be checked, the
    // inner one holds the reason for a refusal, or nothing when the build may go on.
    auto why = dp::context_refusal(fd, size, c.dockerfile);
    ::close(fd);
    ASSERT_TRUE(why) << c.what << ": " << why.error().message;
    if (!c.why) {
      EXPECT_FALSE(*why) << c.what << ": " << **why;
      continue;
    }
    ASSERT_TRUE(*why) << c.what;
    EXPECT_TRUE((*why)->starts_with(*c.why)) << c.what << ": " << **why;
  }
}

}  // namespace
}  // namespace docker_proxy_build_test
