// keltra_version(): the version of the library loaded, as the project was
// configured, and the same as the headers of this build.

#include <keltra/keltra.h>

#include <gtest/gtest.h>

#include <string>

#ifndef KELTRA_TEST_PROJECT_VERSION
#error "KELTRA_TEST_PROJECT_VERSION must give the project version"
#endif

TEST(KeltraVersion, IsTheProjectVersionOfTheLoadedLibrary) {
  const char *version = keltra_version();
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version), KELTRA_TEST_PROJECT_VERSION);
  EXPECT_EQ(std::string(version), KELTRA_VERSION_STRING);
  EXPECT_EQ(std::string(version), std::to_string(KELTRA_VERSION_MAJOR) + "." +
                                      std::to_string(KELTRA_VERSION_MINOR) + "." +
                                      std::to_string(KELTRA_VERSION_PATCH));
  EXPECT_EQ(keltra_version(), version) << "a static string, the same every call";
}
