// The host's clipboard on real Xvfb servers, with xclip as the other program: text and PNG in
// both directions, answers too large for one request, and the failures a read can report.
#include "platform/x11_clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/polling.h"
#include "support/process_memory.h"
#include "support/programs.h"
#include "support/required_tools.h"
#include "support/xvfb.h"

namespace orvo::platform::clipboard {
namespace {

using orvo::testing::ChildProcess;
using orvo::testing::find_program;
using orvo::testing::run_command;
using orvo::testing::TempDir;
using orvo::testing::write_file;
using orvo::testing::XvfbServer;
using namespace std::chrono_literals;

// Generous: the waits end as soon as their condition holds, the limit only catches hangs.
constexpr auto kPatience = 10s;
// Far above one core X request (256 KiB), so that it travels in pieces.
constexpr std::size_t kLargeBytes = 900 * 1024;

std::string large_text() {
  const std::string line = "Zeile 0123456789 – größer als eine Anfrage, 大きな文字列 ✓\n";
  std::string text;
  while (text.size() < kLargeBytes)
    text += line;
  return text;
}

// PNG-shaped bytes: the clipboard passes pictures on undecoded, so only the bytes matter, NULs
// included.
Bytes picture_bytes(std::size_t size) {
  Bytes bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::mt19937 random(7);
  while (bytes.size() < size)
    bytes.push_back(static_cast<std::uint8_t>(random() % 4 == 0 ? 0 : random()));
  return bytes;
}

Bytes as_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_program("xclip")) ORVO_TOOL_MISSING("xclip is not installed");
    auto server = XvfbServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::make_unique<XvfbServer>(std::move(*server));
    clipboard_ = make_x11_clipboard({.display = server_->display()});
  }

  // xclip holding the clipboard in the foreground, so that the test can end it.
  std::unique_ptr<ChildProcess> xclip_holding(const Bytes& content, const std::string& target) {
    const auto path = dir_.path() / ("content" + std::to_string(++files_));
    write_file(path, content);
    std::vector<std::string> argv{"xclip", "-quiet", "-selection", "clipboard"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    argv.insert(argv.end(), {"-i", path.string()});
    const xcb_window_t previous = owner();
    auto child = ChildProcess::start(argv, {{"DISPLAY", server_->display()}});
    wait_for_owner_other_than(previous);
    return child;
  }

  void wait_for_owner_other_than(xcb_window_t previous) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline && owner() == previous)
      std::this_thread::sleep_for(10ms);
  }

  xcb_window_t owner() {
    xcb_connection_t* connection = xcb_connect(server_->display().c_str(), nullptr);
    const char name[] = "CLIPBOARD";
    auto* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    auto* reply = atom ? xcb_get_selection_owner_reply(
                             connection, xcb_get_selection_owner(connection, atom->atom), nullptr)
                       : nullptr;
    const xcb_window_t window = reply ? reply->owner : XCB_NONE;
    std::free(reply);
    std::free(atom);
    xcb_disconnect(connection);
    return window;
  }

  std::string xclip_output(const std::string& target = {}) {
    std::vector<std::string> argv{"xclip", "-selection", "clipboard"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    argv.push_back("-o");
    const auto result = run_command(argv, server_->display());
    EXPECT_EQ(result.status, 0);
    return result.out;
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<Clipboard> clipboard_;
  TempDir dir_{"orvo_clipboard"};
  int files_ = 0;
};

TEST_F(X11ClipboardTest, TextWrittenByTheHostIsPastedByAnotherProgram) {
  ASSERT_TRUE(clipboard_->write_text("Grüße, 世界 ✓"));
  EXPECT_EQ(xclip_output(), "Grüße, 世界 ✓");
  EXPECT_EQ(xclip_output("text/plain;charset=utf-8"), "Grüße, 世界 ✓");
  EXPECT_EQ(xclip_output("STRING"),
            "Gr\xfc\xdf"
            "e, ?? ?");
}

TEST_F(X11ClipboardTest, TextCopiedByAnotherProgramIsReadByTheHost) {
  const auto xclip = xclip_holding(as_bytes("kopiert: 漢字\nzweite Zeile"), "");
  const auto text = clipboard_->read_text();
  ASSERT_TRUE(text) << text.error().description;
  EXPECT_EQ(*text, "kopiert: 漢字\nzweite Zeile");
}

TEST_F(X11ClipboardTest, TheHostReadsBackWhatItWrote) {
  ASSERT_TRUE(clipboard_->write_text("eigener Text"));
  EXPECT_EQ(clipboard_->read_text().value_or("(failed)"), "eigener Text");
  ASSERT_TRUE(clipboard_->write_picture(picture_bytes(1000)));
  EXPECT_EQ(clipboard_->read_picture().value_or(Bytes{}), picture_bytes(1000));
}

TEST_F(X11ClipboardTest, LargeTextTravelsInPiecesBothWays) {
  const std::string text = large_text();
  ASSERT_TRUE(clipboard_->write_text(text));
  // xclip offers this much in one property; the host's own holder sends it in pieces, so the
  // host's reader has to take them in turn.
  const auto own = clipboard_->read_text();
  ASSERT_TRUE(own) << own.error().description;
  EXPECT_TRUE(*own == text) << "read back " << own->size() << " bytes";
  EXPECT_TRUE(xclip_output() == text)
      << "xclip read a different text of " << xclip_output().size() << " bytes";

  const auto xclip = xclip_holding(as_bytes(text + "!"), "");
  const auto read = clipboard_->read_text();
  ASSERT_TRUE(read) << read.error().description;
  EXPECT_TRUE(*read == text + "!") << "read " << read->size() << " bytes";
}

TEST_F(X11ClipboardTest, PictureCopiedByAnotherProgramIsReadByteForByte) {
  const Bytes png = picture_bytes(600 * 1024);
  const auto xclip = xclip_holding(png, "image/png");
  const auto read = clipboard_->read_picture();
  ASSERT_TRUE(read) << read.error().description;
  EXPECT_TRUE(*read == png) << "read " << read->size() << " bytes";
}

TEST_F(X11ClipboardTest, PictureWrittenByTheHostIsPastedByteForByte) {
  const Bytes png = picture_bytes(600 * 1024);
  ASSERT_TRUE(clipboard_->write_picture(png));
  const std::string pasted = xclip_output("image/png");
  EXPECT_TRUE(as_bytes(pasted) == png) << "pasted " << pasted.size() << " bytes";
  EXPECT_EQ(xclip_output("TARGETS"), "TARGETS\nTIMESTAMP\nimage/png\n");
}

TEST_F(X11ClipboardTest, AnotherProgramsCopyReplacesTheHostsContent) {
  ASSERT_TRUE(clipboard_->write_text("vom Host"));
  const auto xclip = xclip_holding(as_bytes("von xclip"), "");
  // The host's holder has let go: the reader now gets the other program's text.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline && text != "von xclip") {
    text = clipboard_->read_text().value_or("");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(text, "von xclip");
  ASSERT_TRUE(clipboard_->write_text("wieder vom Host"));
  EXPECT_EQ(xclip_output(), "wieder vom Host");
}

TEST_F(X11ClipboardTest, AnEmptyClipboardHasNoContent) {
  const auto text = clipboard_->read_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ReadError::Kind::no_content);
  const auto picture = clipboard_->read_picture();
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().kind, ReadError::Kind::no_content);
}

TEST_F(X11ClipboardTest, AFormatNotOfferedIsNoContent) {
  ASSERT_TRUE(clipboard_->write_picture(picture_bytes(100)));
  const auto text = clipboard_->read_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ReadError::Kind::no_content);

  const auto xclip = xclip_holding(as_bytes("nur Text"), "");
  const auto picture = clipboard_->read_picture();
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().kind, ReadError::Kind::no_content);
}

TEST_F(X11ClipboardTest, AHolderThatNeverAnswersMakesTheClipboardBusy) {
  // A client that takes the selection and never reads its requests.
  xcb_connection_t* silent = xcb_connect(server_->display().c_str(), nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(silent)).data;
  const xcb_window_t window = xcb_generate_id(silent);
  xcb_create_window(silent, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  const char name[] = "CLIPBOARD";
  auto* atom =
      xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, sizeof name - 1, name), nullptr);
  ASSERT_NE(atom, nullptr);
  xcb_set_selection_owner(silent, window, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  // A round trip, so that the ownership is in place before the host asks.
  std::free(xcb_get_input_focus_reply(silent, xcb_get_input_focus(silent), nullptr));

  auto impatient = make_x11_clipboard({.display = server_->display(), .answer_timeout = 300ms});
  const auto started = std::chrono::steady_clock::now();
  const auto text = impatient->read_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ReadError::Kind::busy);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  xcb_disconnect(silent);
}

// A secret offered by a program of the test's own, pasted once by another program and then let
// go: taken over by another program's copy, or withdrawn, which empties the clipboard. Neither
// the holder's copy nor the answer that carried it (which libxcb leaves in its connection's
// output buffer) stays in that program's memory.
TEST_F(X11ClipboardTest, ASecretLetGoLeavesNoCopyInTheProgramThatOfferedIt) {
  for (const bool withdrawn : {false, true}) {
    SCOPED_TRACE(withdrawn ? "withdrawn" : "taken over by another program");
    const std::string secret = orvo::testing::random_secret(40);
    const auto file = dir_.path() / "secret";
    write_file(file, as_bytes(secret));
    auto probe = ChildProcess::start({ORVO_CLIPBOARD_SECRET_PROBE, file.string()},
                                     {{"DISPLAY", server_->display()}});
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(probe->read_line(kPatience), "offered") << probe->error_text();
    EXPECT_EQ(xclip_output(), secret);
    EXPECT_EQ(orvo::testing::count_in_process_memory(probe->pid(), secret), 2u)
        << "the holder's copy and the answer in libxcb's buffer";

    std::unique_ptr<ChildProcess> xclip;
    if (withdrawn) {
      probe->send_signal(SIGUSR1);
      ASSERT_EQ(probe->read_line(kPatience), "withdrawn") << probe->error_text();
      EXPECT_TRUE(orvo::testing::within(kPatience, [&] { return owner() == XCB_NONE; }))
          << "the clipboard is empty";
    } else {
      xclip = xclip_holding(as_bytes("von xclip"), "");
    }
    const auto pieces = orvo::testing::every_piece(secret, 8);
    std::vector<std::size_t> counts;
    orvo::testing::within(kPatience, [&] {
      counts = orvo::testing::count_in_writable_memory(probe->pid(), pieces)
                   .value_or(std::vector<std::size_t>(pieces.size(), 1));
      return std::all_of(counts.begin(), counts.end(), [](std::size_t n) { return n == 0; });
    });
    for (std::size_t i = 0; i < pieces.size(); ++i)
      EXPECT_EQ(counts[i], 0u) << pieces[i];
  }
}

TEST_F(X11ClipboardTest, AWithdrawalLeavesATextThatIsNoSecretOffered) {
  ASSERT_TRUE(clipboard_->write_secret_text("geheim"));
  ASSERT_TRUE(clipboard_->write_text("kein Geheimnis"));
  clipboard_->withdraw_secret();
  EXPECT_EQ(xclip_output(), "kein Geheimnis");
}

TEST_F(X11ClipboardTest, ADisplayThatIsGoneFailsEveryOperation) {
  auto nowhere = make_x11_clipboard({.display = ":65000"});
  EXPECT_FALSE(nowhere->write_text("x"));
  EXPECT_FALSE(nowhere->write_picture(picture_bytes(10)));
  const auto text = nowhere->read_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ReadError::Kind::failed);
}

}  // namespace
}  // namespace orvo::platform::clipboard
