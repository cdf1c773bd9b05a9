// The message a later start hands to the running instance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/instance_message.hpp"

namespace {

TEST(InstanceMessage, RoundTripsArgumentsAndFolder) {
  std::string line = platform::encode_instance_message({"launcher", "--x", "ü \"q\"\n"}, "/home/u");
  ASSERT_TRUE(line.ends_with("\n"));
  ASSERT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the arguments hold
  line.pop_back();
  auto msg = platform::decode_instance_message(line);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->args, (std::vector<std::string>{"launcher", "--x", "ü \"q\"\n"}));
  EXPECT_EQ(msg->cwd, "/home/u");
}

// Arguments and folder names are bytes on Linux: a start from a folder named
// in another encoding still reaches the running instance instead of ending
// in a crash.
TEST(InstanceMessage, BytesThatAreNotTextStillHandOver) {
  std::string line;
  ASSERT_NO_THROW(line = platform::encode_instance_message({"launcher", "caf\xE9.zip"}, "/home/u/M\xFCsik"));
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  line.pop_back();
  auto msg = platform::decode_instance_message(line);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->args, (std::vector<std::string>{"launcher", "caf\xEF\xBF\xBD.zip"}));
  EXPECT_EQ(msg->cwd, "/home/u/M\xEF\xBF\xBDsik");
}

}  // namespace
