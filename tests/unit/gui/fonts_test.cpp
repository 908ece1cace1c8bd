// The window's fonts built from the system's font files (no display needed): each Chinese
// candidate on its own covers every character of the program's texts in every face, the first
// readable candidate wins and is named on standard error, and without one the window still has
// its Latin faces.
#include "fonts/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <string>

#include "fonts/glyph_text.h"

namespace orvo::ui {
namespace {

class FontAtlas : public ::testing::Test {
 protected:
  void SetUp() override { ImGui::CreateContext(); }
  void TearDown() override { ImGui::DestroyContext(); }

  FontSet install(const std::vector<CjkCandidate>& candidates, std::string& log) {
    ::testing::internal::CaptureStderr();
    FontSet set = install_fonts(*ImGui::GetIO().Fonts, candidates, latin_faces());
    log = ::testing::internal::GetCapturedStderr();
    return set;
  }
};

// Every code point of the text that `font` lacks, as "U+XXXX".
std::string missing_glyphs(ImFont* font, const char* text) {
  std::string missing;
  const char* end = text + std::char_traits<char>::length(text);
  for (const char* at = text; at < end;) {
    unsigned int code = 0;
    const int length = ImTextCharFromUtf8(&code, at, end);
    if (length <= 0) break;
    at += length;
    if (!font->FindGlyphNoFallback(static_cast<ImWchar>(code))) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X ", code);
      if (missing.find(name) == std::string::npos) missing += name;
    }
  }
  return missing;
}

TEST_F(FontAtlas, EachCandidateCoversEveryCharacterOfTheProgramsTexts) {
  for (const CjkCandidate& candidate : cjk_candidates()) {
    if (!std::filesystem::exists(candidate.regular.file)) {
      ADD_FAILURE() << candidate.regular.file << " is not installed";
      continue;
    }
    SCOPED_TRACE(candidate.regular.file.string());
    std::string log;
    const FontSet set = install({candidate}, log);
    EXPECT_EQ(log, "[orvo-ui] CJK 字体已加载: " + candidate.regular.file.string() + "\n");
    EXPECT_EQ(set.cjk_file, candidate.regular.file);
    for (ImFont* font :
         {set.body, set.small, set.strong, set.small_bold, set.heading, set.title, set.monospace}) {
      ASSERT_NE(font, nullptr);
      EXPECT_EQ(missing_glyphs(font, kProgramGlyphText), "");
      // The symbols the window draws beside the Chinese texts, from DejaVu.
      EXPECT_EQ(missing_glyphs(font, "⚠•…×·–\xEF\xBF\xBD"), "");
    }
    ImGui::GetIO().Fonts->Clear();
  }
}

TEST_F(FontAtlas, TheFirstReadableCandidateWins) {
  std::vector<CjkCandidate> candidates = cjk_candidates();
  CjkCandidate missing = candidates.front();
  missing.regular.file = "/nonexistent/msyh.ttc";
  CjkCandidate not_a_font = candidates.front();
  not_a_font.regular.file = "/etc/hostname";
  candidates.insert(candidates.begin(), {missing, not_a_font});
  std::string log;
  const FontSet set = install(candidates, log);
  EXPECT_EQ(set.cjk_file, cjk_candidates().front().regular.file);
  EXPECT_EQ(log, "[orvo-ui] CJK 字体已加载: " + set.cjk_file->string() + "\n");
}

TEST_F(FontAtlas, AFaceNumberTheFileLacksSkipsTheCandidate) {
  std::vector<CjkCandidate> candidates = cjk_candidates();
  CjkCandidate wrong = candidates.back();  // WenQuanYi holds faces 0 and 1 only
  wrong.regular.index = 9;
  const std::vector<CjkCandidate> ordered = {wrong, candidates.front()};
  std::string log;
  const FontSet set = install(ordered, log);
  EXPECT_EQ(set.cjk_file, candidates.front().regular.file);
}

TEST_F(FontAtlas, WithoutAChineseFontTheLatinFacesRemainAndAWarningIsWritten) {
  std::string log;
  const FontSet set = install({}, log);
  EXPECT_EQ(log, "[orvo-ui] 警告: 未找到中文字体,中文将显示为方框(候选列表见 fonts)\n");
  EXPECT_EQ(set.cjk_file, std::nullopt);
  ASSERT_NE(set.body, nullptr);
  EXPECT_EQ(missing_glyphs(set.body, "Orvo v0.1.5 •"), "");
  EXPECT_NE(missing_glyphs(set.body, "共享"), "") << "no Chinese glyphs without a Chinese font";
}

}  // namespace
}  // namespace orvo::ui
