#include "platform/error_code.h"

#include <gtest/gtest.h>

namespace orvo::platform {
namespace {

TEST(ErrorCode, ContextFormQuotesTheCodeInUpperCaseHex) {
  EXPECT_EQ(describe_with_context("cast video device", error_codes::invalid_pointer),
            "cast video device [0x80004003]: Invalid pointer");
  EXPECT_EQ(describe_with_context("Map NV12 staging", ErrorCode{0x887a0005}),
            "Map NV12 staging [0x887A0005]: The GPU device instance has been suspended. Use "
            "GetDeviceRemovedReason to determine the appropriate action.");
}

TEST(ErrorCode, PrefixFormPutsTheCodeAfterTheMessage) {
  EXPECT_EQ(describe_with_prefix("MFStartup failed: ", error_codes::not_implemented),
            "MFStartup failed: Not implemented (0x80004001)");
}

TEST(ErrorCode, UnknownCodesStillNameTheCode) {
  EXPECT_EQ(system_message(ErrorCode{0x1234}), "Unknown error 0x00001234");
  EXPECT_EQ(hex8(0xABCDEF), "00ABCDEF");
}

}  // namespace
}  // namespace orvo::platform
