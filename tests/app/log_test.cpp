#include "app/log.h"

#include "app/spawn.h"
#include "support/stalled_stdout.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <thread>

namespace korvane {
namespace {

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_mode_ = log_color_mode;
    saved_debug_ = debug_logs_enabled;
    log_color_mode = ColorMode::Never;
  }
  void TearDown() override {
    log_color_mode = saved_mode_;
    debug_logs_enabled = saved_debug_;
  }
  ColorMode saved_mode_{};
  bool saved_debug_{};
};

TEST_F(LogCapture, LineFormatAndStreams) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log_info("pool", "connected endpoint=a:1");
  log_event(LogLevel::Warn, "share", "dropped reason=x", "3:Test GPU");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::regex info(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=INFO ver=1\.8\.3 gpu=system component=pool connected endpoint=a:1\n$)");
  EXPECT_TRUE(std::regex_match(out, info)) << out;
  const std::regex warn(R"(^\S+Z level=WARN ver=1\.8\.3 gpu=3:Test GPU component=share dropped reason=x\n$)");
  EXPECT_TRUE(std::regex_match(err, warn)) << err;
}

TEST_F(LogCapture, DebugOnlyWhenEnabled) {
  testing::internal::CaptureStdout();
  log_event(LogLevel::Debug, "miner", "hidden");
  debug_logs_enabled = true;
  log_event(LogLevel::Debug, "miner", "shown");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("level=DEBUG"), std::string::npos);
  EXPECT_NE(out.find("component=miner shown\n"), std::string::npos);
}

TEST_F(LogCapture, ControlBytesFromPeersAreEscaped) {
  testing::internal::CaptureStdout();
  log_info("pool", "job=a\r\nforged level=ERROR \x1b[31m");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("job=a\\r\\nforged level=ERROR \\x1b[31m\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// Everything that is not printable ASCII or valid UTF-8 text is escaped byte by
// byte; the C1 controls too, though they are valid UTF-8.
TEST(LogText, EscapesC1ControlsAndBytesThatAreNotUtf8) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      {"a\xc2\x9b" "31mb\xc2\x80\xc2\x9f", "a\\xc2\\x9b31mb\\xc2\\x80\\xc2\\x9f"},  // U+009B CSI, U+0080, U+009F
      {"\x9b" "31m", "\\x9b31m"},                                            // a lone C1 byte
      {"\x7f\x1b", "\\x7f\\x1b"},
      {"\xc3", "\\xc3"},                                                    // truncated sequence
      {"\xc3(", "\\xc3("},                                                  // lead without continuation
      {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},                 // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                                     // a surrogate
      {"\xf4\x90\x80\x80 \xf5\x80", "\\xf4\\x90\\x80\\x80 \\xf5\\x80"},           // past U+10FFFF
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"quote \" and back\\slash", "quote \" and back\\slash"},           // outside a quoted value: as they are
  };
  for (const Case& c : cases) EXPECT_EQ(escape_log_text(c.text), c.written) << c.written;
}

// A quoted value cannot be closed early: its quotes and backslashes are escaped,
// and what the writer escapes after it stays readable.
TEST_F(LogCapture, QuotedValuesKeepTheirQuotesAndBackslashes) {
  EXPECT_EQ(quote_log_value("plain"), "\"plain\"");
  EXPECT_EQ(quote_log_value(""), "\"\"");
  EXPECT_EQ(quote_log_value("a\" forged=1 \\\"b"), "\"a\\x22 forged=1 \\x5c\\x22b\"");
  testing::internal::CaptureStderr();
  log_event(LogLevel::Warn, "pool",
            "submit_error job=j error=" + quote_log_value("refused\" action=keep \xc2\x9b\n") + " action=drop");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" component=pool submit_error job=j error=\"refused\\x22 action=keep \\xc2\\x9b\\n\" "
                     "action=drop\n"),
            std::string::npos)
      << err;
}

// A peer's text stays as it is unless it could read as keys of its own.
TEST(LogText, PeerValuesAreQuotedWhenTheyHoldABlankAnEqualsOrAQuote) {
  const std::pair<const char*, const char*> cases[] = {
      {"job1", "job1"},
      {"", ""},
      {"1d00ffff", "1d00ffff"},
      {"a\\b\tc", "a\\b\tc"},  // no blank, '=' or '"': one token as it stands
      {"j1 accepted=forged", "\"j1 accepted=forged\""},
      {"j1=x", "\"j1=x\""},
      {"j\"1", "\"j\\x221\""},
      {"j1\" result=\"ok", "\"j1\\x22 result=\\x22ok\""},
  };
  for (const auto& [text, written] : cases) EXPECT_EQ(log_value(text), written) << text;
}

TEST(LogText, HighlightTable) {
  EXPECT_EQ(highlight_message("share", "dropped reason=obsolete_job stage=found_candidate"),
            "\x1b[33;1mdropped\x1b[0m reason=obsolete_job stage=\x1b[36;1mfound_candidate\x1b[0m");
  EXPECT_EQ(highlight_message("miner", "share_equiv_th_s=1 share_equiv_th_s=2"),
            "\x1b[36;1mshare_equiv_th_s=\x1b[0m1 \x1b[36;1mshare_equiv_th_s=\x1b[0m2");
  EXPECT_EQ(highlight_message("Share", "dropped"), "dropped");
  EXPECT_EQ(highlight_message("pool", "reconnected"), "re\x1b[32;1mconnected\x1b[0m");
  const std::pair<const char*, const char*> colours[] = {
      {"share", "\x1b[36;1m"}, {"miner", "\x1b[35;1m"}, {"proof", "\x1b[36m"}, {"pool", "\x1b[34;1m"},
      {"cuda", "\x1b[35m"},    {"Share", "\x1b[37m"},   {"cli", "\x1b[37m"},   {"poo", "\x1b[37m"},
  };
  for (const auto& [component, colour] : colours) EXPECT_EQ(component_color(component), colour) << component;
  EXPECT_EQ(highlight_message("share", "submitted submission_error"),
            "\x1b[32;1msubmitted\x1b[0m \x1b[31;1msubmission_error\x1b[0m");
  EXPECT_EQ(highlight_message("pool", "connection_lost"), "\x1b[33;1mconnection_lost\x1b[0m");
}

TEST(LogText, TimestampAndNumbers) {
  EXPECT_EQ(iso_timestamp_at(1700000000005000000LL), "2023-11-14T22:13:20.005Z");
  EXPECT_EQ(format_fixed(2, 23.684), "23.68");
  EXPECT_EQ(format_fixed(0, 2.5), "2");
  uint8_t bytes[64];
  for (int i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(hex32(bytes).substr(0, 8), "00112233");
  EXPECT_EQ(hex64(bytes).size(), 128u);
  EXPECT_EQ(hex64(bytes).substr(126), "2f");  // 63 * 17 mod 256
}

// A process that is about to end at once (without exit's flush) keeps the
// lines it made: a posted line, and text its stdio streams still hold, in the
// order it was made.
TEST(LogEnd, EndingTheOutputWritesOutPostedLinesAndBufferedText) {
  const testing_support::ChildResult r = testing_support::run_child(
      [] {
        static char out_buffer[1 << 16];
        static char err_buffer[1 << 16];
        std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
        std::setvbuf(stderr, err_buffer, _IOFBF, sizeof err_buffer);
        log_color_mode = ColorMode::Never;
        std::printf("text before the lines\n");
        post_log_event(LogLevel::Info, "miner", "stop_requested signal=SIGINT", "system");
        log_event(LogLevel::Warn, "pool", "connection_lost phase=submit", "system");
        std::printf("text after the lines\n");
        post_log_event(LogLevel::Info, "miner", "stop_signal_repeated signal=SIGINT", "system");
        end_log_output();
        _exit(0);
      },
      {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::regex out(R"(^text before the lines\n\S+Z level=INFO .* component=miner stop_requested signal=SIGINT\n)"
                       R"(text after the lines\n\S+Z level=INFO .* component=miner stop_signal_repeated signal=SIGINT\n$)");
  const std::regex warn(R"(^\S+Z level=WARN .* component=pool connection_lost phase=submit\n$)");
  EXPECT_TRUE(std::regex_match(r.out, out)) << "stdout: " << r.out;
  EXPECT_TRUE(std::regex_match(r.err, warn)) << "stderr: " << r.err;
}

// A line posted while the writer of posted lines is blocked on a reader that
// does not read, and the writer's end asked for then, are not lost to its wait
// for a post: once the reader drains the pipe, both lines arrive and the end
// returns.
TEST(PostedLines, APostAndTheEndThatComeWhileTheWriterIsBlockedAreTakenOnceTheReaderReads) {
  std::fflush(stdout);  // the child must not write the test's own text again
  const testing_support::ChildResult r = testing_support::run_child(
      [] {
        using std::chrono::milliseconds;
        const milliseconds kArrival(2000 * KORVANE_TEST_TIME_SCALE);  // once the pipe is drained
        const milliseconds kEnd(5000 * KORVANE_TEST_TIME_SCALE);      // likewise
        const milliseconds kGuard(60000 * KORVANE_TEST_TIME_SCALE);   // only against a hang
        const auto report = [](const std::string& text) { (void)!::write(2, text.data(), text.size()); };
        log_color_mode = ColorMode::Never;
        auto writer = std::make_unique<PostedLineWriter>();
        std::atomic<pid_t> end_tid{0};
        std::atomic<bool> ended{false};
        std::thread end;
        std::string written;
        {
          test::StdoutOnFullPipe out;
          if (!out.error().empty()) {
            report(out.error() + "\n");
            _exit(2);
          }
          // The writer waits for a post, as it does long before a signal comes.
          if (!test::wait_in_syscall(0, SYS_futex, -1, kGuard)) {
            report("the writer never waited for a post\n");
            _exit(2);
          }
          post_log_event(LogLevel::Info, "miner", "stop_requested signal=SIGINT", "system");
          if (!test::wait_in_syscall(0, SYS_write, 1, kGuard)) {
            report("the writer never began the first line\n");
            _exit(2);
          }
          post_log_event(LogLevel::Info, "miner", "stop_signal_repeated signal=SIGINT", "system");
          end = std::thread([&] {
            end_tid = static_cast<pid_t>(::gettid());
            writer.reset();
            ended = true;
          });
          while (end_tid == 0) std::this_thread::yield();
          // Blocked in the join: the end has asked the writer to close.
          if (!test::wait_in_syscall(end_tid, SYS_futex, -1, kGuard)) {
            report("the end never waited for the writer\n");
            _exit(2);
          }
          written = out.read_until({"stop_signal_repeated signal=SIGINT\n"}, kArrival);
          const auto end_deadline = std::chrono::steady_clock::now() + kEnd;
          while (!ended && std::chrono::steady_clock::now() < end_deadline) {
            std::this_thread::sleep_for(milliseconds(1));
          }
        }
        (void)!::write(1, written.data(), written.size());
        if (!ended) {
          report("the writer's end did not return once the pipe was drained\n");
          _exit(1);
        }
        end.join();
      },
      {}, 120000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::regex both(R"(^\S+Z level=INFO .* component=miner stop_requested signal=SIGINT\n)"
                        R"(\S+Z level=INFO .* component=miner stop_signal_repeated signal=SIGINT\n$)");
  EXPECT_TRUE(std::regex_match(r.out, both)) << "written once drained: " << r.out;
}

}  // namespace
}  // namespace korvane
