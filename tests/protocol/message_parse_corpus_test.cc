// Replays the checked-in fuzz corpus through the fuzz target's own entry point,
// so the normal test run covers it without libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/fuzz_message_parse.cc"

namespace kest::protocol {
namespace {

TEST(MessageParseCorpus, EveryFileIsWholeMessagesAndRunsClean) {
  const std::filesystem::path dir =
      std::filesystem::path(KEST_SOURCE_DIR) / "fuzz" / "corpus" / "message_parse";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());

    // The seeds are valid streams, so that the fuzzer starts from deep paths.
    NetBuffer stream;
    ASSERT_EQ(stream.PutBytes(bytes.data(), static_cast<std::int32_t>(bytes.size())), kOk);
    int messages = 0;
    while (stream.HasCompleteMessage()) {
      std::unique_ptr<WireMessage> message;
      EXPECT_EQ(WireMessage::Parse(stream.TakeMessage(), message), kOk);
      ++messages;
    }
    EXPECT_GE(messages, 1);
    EXPECT_EQ(stream.Length(), 0);

    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
  }
  EXPECT_GE(files, 5);
}

}  // namespace
}  // namespace kest::protocol
