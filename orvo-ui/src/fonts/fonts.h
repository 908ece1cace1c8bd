// The window's fonts. DejaVu Sans, Sans Bold and Sans Mono come first (Latin, "•", "⚠", "…",
// and the replacement character), and a Chinese face is merged into each of them: ImGui keeps
// the first glyph it finds for a code point, so the CJK face supplies only what DejaVu lacks.
// The Chinese face is the first candidate whose files can be read whole and hold the face.
#pragma once

#include <imgui.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace orvo::ui {

struct FontFace {
  std::filesystem::path file;
  int index = 0;  // face number inside a collection (.ttc)
};

struct CjkCandidate {
  FontFace regular;
  // None: the regular face emboldened by the rasterizer.
  std::optional<FontFace> bold;
  // ImGui sizes a face by its ascent plus descent, which leaves some faces' ideographs smaller
  // than the Latin letters beside them; this scale and offset bring them in line.
  float scale = 1.0f;
  float offset_y = 0.0f;
};

struct LatinFaces {
  std::filesystem::path sans;
  std::filesystem::path sans_bold;
  std::filesystem::path mono;
};

// Noto Sans CJK SC (face 2 of the Noto collections), then WenQuanYi Micro Hei.
std::vector<CjkCandidate> cjk_candidates();
LatinFaces latin_faces();

// The faces the window draws with, one per text style.
struct FontSet {
  ImFont* body = nullptr;        // 14, regular
  ImFont* small = nullptr;       // 12, regular
  ImFont* strong = nullptr;      // 14, bold
  ImFont* small_bold = nullptr;  // 12, bold
  ImFont* heading = nullptr;     // 13, bold
  ImFont* title = nullptr;       // 24, bold
  ImFont* monospace = nullptr;   // 14
  // The Chinese face that was merged; none when no candidate could be read.
  std::optional<std::filesystem::path> cjk_file;
};

// Builds the atlas from the given faces and writes the "[orvo-ui] " line naming the Chinese
// font (or saying that none was found) on standard error. The font files are read once each,
// shared by every size, and let go once the atlas is built.
FontSet install_fonts(ImFontAtlas& atlas, std::span<const CjkCandidate> candidates,
                      const LatinFaces& latin);
// The same in two steps: the build, which touches nothing but the atlas, and the line.
FontSet build_fonts(ImFontAtlas& atlas, std::span<const CjkCandidate> candidates,
                    const LatinFaces& latin);
void report_fonts(const FontSet& fonts);

// Builds the fonts on a thread of its own while the window and its GL context are made (each
// takes a few hundred milliseconds). The atlas may be handed to ImGui's context at once, but
// must not be read before finish().
class FontLoader {
 public:
  // None when the thread cannot start.
  static std::unique_ptr<FontLoader> start(std::vector<CjkCandidate> candidates,
                                           LatinFaces latin);
  ~FontLoader();
  FontLoader(const FontLoader&) = delete;
  FontLoader& operator=(const FontLoader&) = delete;

  ImFontAtlas* atlas() { return atlas_.get(); }
  // Waits for the build and writes the font line; builds here if the thread could not.
  FontSet finish();

 private:
  FontLoader(std::vector<CjkCandidate> candidates, LatinFaces latin);

  std::vector<CjkCandidate> candidates_;
  LatinFaces latin_;
  std::unique_ptr<ImFontAtlas> atlas_;
  std::optional<FontSet> built_;
  std::thread thread_;
};

// The code points of faces that show only the program's own texts: Latin-1, the punctuation and
// symbols the window uses, CJK punctuation, full-width forms, the replacement character, and
// every character of those texts.
ImVector<ImWchar> program_glyph_ranges();
// Those and ImGui's common simplified Chinese set, for faces that show what users and other
// programs write.
ImVector<ImWchar> glyph_ranges(ImFontAtlas& atlas);

}  // namespace orvo::ui
