#include "internal/base/uuid.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(UUID, NewIsVersion4AndParses) {
  for (int i = 0; i < 20; ++i) {
    const std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    auto bytes = ParseUUID(id);
    ASSERT_TRUE(bytes) << id;
    EXPECT_EQ((*bytes)[6] >> 4, 4);
  }
  EXPECT_NE(NewUUID(), NewUUID());
}

TEST(UUID, ParseIsStrict) {
  auto ok = ParseUUID("123E4567-e89b-12d3-a456-426614174000");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0], 0x12);
  EXPECT_EQ((*ok)[15], 0x00);
  for (const char* bad : {"", "123e4567e89b12d3a456426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
                          "123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-4266141740000",
                          "123e4567-e89b-12d3-a456_426614174000", "123e4567-e89b-12d3-a456-42661417400g",
                          "123e456-7e89b-12d3-a456-426614174000", "+23e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_FALSE(ParseUUID(bad)) << bad;
  }
}

}  // namespace
}  // namespace varnel
