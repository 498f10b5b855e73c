/*
 * Checks the SHA-256, SHA-1 and BLAKE3 helpers against fixed digests and against the git and b3sum
 * command-line tools. Input goes in whole, in pieces, or through a file descriptor with a byte
 * ceiling. For the tools, the same bytes are written to a temporary file, which each test removes
 * itself.
 */
#include "hosket_api/hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace hh = hosket_api::hash;

namespace {

// Returns only standard output. The exit status is dropped, so a command that fails or can't be
// started may look like one that printed nothing.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The process id keeps test runs side by side from sharing a file. The stream is a temporary, so
// the bytes are flushed and the file closed before the path is returned.
std::filesystem::path write_temp(const std::string& name, const std::string& bytes) {
  auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace

TEST(Sha256, KnownVectorsAndSplits) {
  EXPECT_EQ(hh::sha256_bytes("abc").to_hex(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hh::sha256_bytes("").to_hex(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The cuts 0 and 3 make one of the two pieces empty, which must not change the digest.
  for (size_t cut = 0; cut <= 3; ++cut) {
    hh::Sha256Hasher h;
    h.update(std::string_view("abc").substr(0, cut));
    h.update(std::string_view("abc").substr(cut));
    EXPECT_EQ(std::move(h).finalize(), hh::sha256_bytes("abc"));
  }
}

TEST(Sha256, ReaderHonoursCeiling) {
  auto three = write_temp("vorn-sha-3", "abc");
  auto four = write_temp("vorn-sha-4", "abcd");
  auto ok = hh::sha256_reader(::open(three.c_str(), O_RDONLY | O_CLOEXEC), 3);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, hh::sha256_bytes("abc"));
  // Four bytes against a ceiling of 3 must fail, not give the digest of the first three; the case
  // above shows that exactly 3 is still allowed.
  auto too_big = hh::sha256_reader(::open(four.c_str(), O_RDONLY | O_CLOEXEC), 3);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind, vorn_base::IoErrorKind::InvalidData);
  EXPECT_EQ(too_big.error().message, "SHA-256 input exceeds byte limit");
  std::filesystem::remove(three);
  std::filesystem::remove(four);
}

// BLAKE3 must agree with Debian's b3sum on inputs around the chunk sizes.
// Known vectors, splits, and the object id git gives a blob: "blob", a space,
// the decimal length and a 0x00 byte in front of the content.
TEST(Sha1, KnownVectorsSplitsAndGitBlobIds) {
  const auto sha1 = [](std::string_view a, std::string_view b = {}) {
    hh::Sha1Hasher h;
    h.update(a);
    h.update(b);
    return std::move(h).finalize().to_hex();
  };
  EXPECT_EQ(sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  const std::string_view abc = "abc";
  for (size_t cut = 0; cut <= 3; ++cut) EXPECT_EQ(sha1(abc.substr(0, cut), abc.substr(cut)), sha1("abc"));
  const auto blob = write_temp("vorn-sha1-blob", "hello\n");
  // Without the no-filters option, git settings such as line-ending conversion could change the
  // bytes before they are hashed.
  std::string id = run_capture("git hash-object --no-filters '" + blob.string() + "'");
  // The length 7 is spelled out so that the view includes the zero byte after "blob 6". The added
  // newline matches the one git prints.
  EXPECT_EQ(sha1(std::string_view("blob 6\0", 7), "hello\n") + "\n", id);
  EXPECT_EQ(sha1(std::string_view("blob 0\0", 7)), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  std::filesystem::remove(blob);
}

TEST(Blake3, MatchesB3sum) {
  EXPECT_EQ(hh::blake3_bytes("").to_hex(),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  if (run_capture("command -v b3sum").empty()) GTEST_SKIP() << "b3sum is not installed";
  // BLAKE3 works in chunks of 1024 bytes: 1025 spills one byte into a second chunk, and 2^20 fills
  // 1024 of them.
  for (size_t len : {size_t{0}, size_t{1}, size_t{1025}, size_t{1} << 20}) {
    std::string data(len, '\0');
    // The pattern repeats every 251 bytes, which doesn't divide the chunk size, so neighbouring
    // chunks differ and a mix-up of their order would change the digest.
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
    auto path = write_temp("vorn-b3-" + std::to_string(len), data);
    std::string expected = run_capture("b3sum --no-names " + path.string());
    while (!expected.empty() && (expected.back() == '\n')) expected.pop_back();
    EXPECT_EQ(hh::blake3_bytes(data).to_hex(), expected) << "length " << len;
    std::filesystem::remove(path);
  }
}
