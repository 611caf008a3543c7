#include "fixtures/test_registry.h"
#include "probe/registry.h"

#include <gtest/gtest.h>

namespace {

constexpr wchar_t kKey[] = L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTSCore";

TEST(ReadInstallFlag, ReadsDwordAndTreatsMissingAsZero) {
    CleanRegistry clean;
    EXPECT_EQ(ReadInstallFlag(kKey), 0u);
    ASSERT_TRUE(WriteRegistryDword(HKEY_LOCAL_MACHINE, kKey, L"Install", 1));
    EXPECT_EQ(ReadInstallFlag(kKey), 1u);
}

}  // namespace
