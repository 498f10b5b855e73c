// The I/O error's kinds and texts.
#include "vorn_base/io_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

using vorn_base::IoError;
using vorn_base::IoErrorKind;

// EPERM and EACCES share a kind, so only os_code tells them apart. EDOM has no kind of its own and
// shows that the fallback still keeps the code.
TEST(IoError, SystemErrorsKeepTheirCodeAndTheSystemText) {
  struct Case {
    int err;
    IoErrorKind kind;
    const char* name;
  };
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "not-found"},
      {EPERM, IoErrorKind::PermissionDenied, "permission-denied"},
      {EACCES, IoErrorKind::PermissionDenied, "permission-denied"},
      {EAGAIN, IoErrorKind::WouldBlock, "would-block"},
      {EADDRINUSE, IoErrorKind::AddressInUse, "address-in-use"},
      {EDOM, IoErrorKind::Other, "other"},
  };
  for (const auto& c : cases) {
    const IoError e = IoError::from_errno(c.err);
    EXPECT_EQ(e.kind, c.kind) << c.err;
    EXPECT_EQ(vorn_base::io_error_kind_name(e.kind), c.name);
    EXPECT_EQ(e.os_code, c.err);
    // Only the suffix is compared, because the words before it come from the C library and can
    // vary with the platform.
    EXPECT_TRUE(e.text().ends_with(" (os error " + std::to_string(c.err) + ")")) << e.text();
  }
}

TEST(IoError, OwnErrorsCarryTheirTextAndNoCode) {
  const IoError e = IoError::custom(IoErrorKind::InvalidData, "bad frame");
  EXPECT_EQ(e.text(), "bad frame");
  EXPECT_FALSE(e.os_code.has_value());
  // Two errors built separately from the same kind and text must compare equal.
  EXPECT_EQ(e, IoError::custom(IoErrorKind::InvalidData, "bad frame"));
}

}  // namespace
