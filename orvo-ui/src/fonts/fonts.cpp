#include "fonts/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "fonts/glyph_text.h"
#include "platform/diagnostics.h"

namespace orvo::ui {
namespace {

using FileBytes = std::vector<char>;

std::optional<FileBytes> read_whole_file(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size == 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  FileBytes bytes(size);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return bytes;
}

// A file that reads whole may still lack the face asked for (a collection with fewer faces, a
// file that is no font): the atlas would then fail to build, so each face is opened first.
bool holds_face(const FileBytes& bytes, int index) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return false;
  FT_Face face = nullptr;
  const bool opened = FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                         static_cast<FT_Long>(bytes.size()), index, &face) == 0;
  if (opened) FT_Done_Face(face);
  FT_Done_FreeType(library);
  return opened;
}

struct LoadedFace {
  const FileBytes* bytes = nullptr;
  int index = 0;
};

// Every font file read for this atlas, kept until the atlas is built.
class FileCache {
 public:
  std::optional<LoadedFace> face(const FontFace& face) {
    const FileBytes* bytes = file(face.file);
    if (!bytes || !holds_face(*bytes, face.index)) return std::nullopt;
    return LoadedFace{bytes, face.index};
  }

 private:
  const FileBytes* file(const std::filesystem::path& path) {
    for (const auto& [known, bytes] : files_) {
      if (known == path) return bytes.get();
    }
    auto bytes = read_whole_file(path);
    if (!bytes) return nullptr;
    files_.emplace_back(path, std::make_unique<FileBytes>(std::move(*bytes)));
    return files_.back().second.get();
  }

  std::vector<std::pair<std::filesystem::path, std::unique_ptr<FileBytes>>> files_;
};

struct ChosenCjk {
  const CjkCandidate* candidate = nullptr;
  LoadedFace regular;
  LoadedFace bold;
  bool synthetic_bold = false;
};

std::optional<ChosenCjk> choose_cjk(std::span<const CjkCandidate> candidates, FileCache& files) {
  for (const CjkCandidate& candidate : candidates) {
    const auto regular = files.face(candidate.regular);
    if (!regular) continue;
    ChosenCjk chosen{&candidate, *regular, *regular, true};
    if (candidate.bold) {
      if (const auto bold = files.face(*candidate.bold)) {
        chosen.bold = *bold;
        chosen.synthetic_bold = false;
      }
    }
    return chosen;
  }
  return std::nullopt;
}

ImFontConfig config_for(const LoadedFace& face, float size, const ImWchar* ranges) {
  ImFontConfig config;
  config.FontData = const_cast<char*>(face.bytes->data());
  config.FontDataSize = static_cast<int>(face.bytes->size());
  // ImGui copies font data it does not own, 19 MB for each Noto size; marked as its own, the
  // bytes are shared by every size instead. release_font_data() takes them back after the
  // build, before ImGui could free them.
  config.FontDataOwnedByAtlas = true;
  config.FontNo = face.index;
  config.SizePixels = size;
  config.GlyphRanges = ranges;
  return config;
}

enum class Weight { regular, bold, mono };

struct FontRequest {
  float size;
  Weight weight;
  // Faces for fixed texts only need the program's own characters; the faces that also show what
  // users and other programs write (passwords, agent messages, error descriptions, release
  // notes) get the common Chinese set too.
  bool wide_ranges;
};

class AtlasBuilder {
 public:
  AtlasBuilder(ImFontAtlas& atlas, const LatinFaces& latin, const std::optional<ChosenCjk>& cjk,
               FileCache& files)
      : atlas_(atlas), cjk_(cjk) {
    sans_ = files.face({latin.sans, 0});
    sans_bold_ = files.face({latin.sans_bold, 0});
    mono_ = files.face({latin.mono, 0});
    wide_ = glyph_ranges(atlas);
    narrow_ = program_glyph_ranges();
  }

  ImFont* add(const FontRequest& request) {
    const ImWchar* ranges = request.wide_ranges ? wide_.Data : narrow_.Data;
    ImFont* font = add_latin(request, ranges);
    if (cjk_) merge_cjk(request, ranges);
    return font;
  }

 private:
  ImFont* add_latin(const FontRequest& request, const ImWchar* ranges) {
    const std::optional<LoadedFace>& face = request.weight == Weight::bold   ? sans_bold_
                                            : request.weight == Weight::mono ? mono_
                                                                             : sans_;
    if (!face) {
      ImFontConfig config;
      config.SizePixels = request.size;
      return atlas_.AddFontDefault(&config);
    }
    ImFontConfig config = config_for(*face, request.size, ranges);
    return atlas_.AddFont(&config);
  }

  void merge_cjk(const FontRequest& request, const ImWchar* ranges) {
    const bool bold = request.weight == Weight::bold;
    ImFontConfig config = config_for(bold ? cjk_->bold : cjk_->regular,
                                     request.size * cjk_->candidate->scale, ranges);
    config.MergeMode = true;
    config.GlyphOffset.y = cjk_->candidate->offset_y;
    if (bold && cjk_->synthetic_bold) config.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_Bold;
    atlas_.AddFont(&config);
  }

  ImFontAtlas& atlas_;
  const std::optional<ChosenCjk>& cjk_;
  std::optional<LoadedFace> sans_, sans_bold_, mono_;
  ImVector<ImWchar> wide_, narrow_;
};

// The ranges and the file bytes are needed only while building. The bytes belong to the
// FileCache, so the atlas must forget them before it clears its input.
void release_font_data(ImFontAtlas& atlas) {
  for (ImFontConfig& config : atlas.ConfigData) {
    config.FontData = nullptr;
    config.FontDataOwnedByAtlas = false;
  }
  atlas.ClearInputData();
}

}  // namespace

std::vector<CjkCandidate> cjk_candidates() {
  const std::filesystem::path noto = "/usr/share/fonts/opentype/noto";
  return {
      {{noto / "NotoSansCJK-Regular.ttc", 2},
       FontFace{noto / "NotoSansCJK-Bold.ttc", 2},
       1.2f,
       1.0f},
      {{"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0}, std::nullopt, 1.0f, 0.0f},
  };
}

LatinFaces latin_faces() {
  const std::filesystem::path dejavu = "/usr/share/fonts/truetype/dejavu";
  return {dejavu / "DejaVuSans.ttf", dejavu / "DejaVuSans-Bold.ttf", dejavu / "DejaVuSansMono.ttf"};
}

namespace {

// Latin-1, the punctuation and symbols the window uses, and every character of the program's
// own texts.
void add_program_glyphs(ImFontGlyphRangesBuilder& builder) {
  static const ImWchar kSymbols[] = {
      0x0020, 0x00FF,  // Latin-1: "×", "·"
      0x2000, 0x206F,  // general punctuation: "–", "•", "…"
      0x2190, 0x21FF,  // arrows
      0x2600, 0x26FF,  // symbols: "⚠"
      0x3000, 0x303F,  // CJK punctuation
      0xFF00, 0xFFEF,  // full-width forms
      0xFFFD, 0xFFFD,  // the replacement character
      0,
  };
  builder.AddRanges(kSymbols);
  builder.AddText(kProgramGlyphText);
}

}  // namespace

ImVector<ImWchar> program_glyph_ranges() {
  ImFontGlyphRangesBuilder builder;
  add_program_glyphs(builder);
  ImVector<ImWchar> ranges;
  builder.BuildRanges(&ranges);
  return ranges;
}

ImVector<ImWchar> glyph_ranges(ImFontAtlas& atlas) {
  ImFontGlyphRangesBuilder builder;
  add_program_glyphs(builder);
  builder.AddRanges(atlas.GetGlyphRangesChineseSimplifiedCommon());
  ImVector<ImWchar> ranges;
  builder.BuildRanges(&ranges);
  return ranges;
}

FontSet build_fonts(ImFontAtlas& atlas, std::span<const CjkCandidate> candidates,
                    const LatinFaces& latin) {
  FileCache files;
  const std::optional<ChosenCjk> cjk = choose_cjk(candidates, files);
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();

  FontSet set;
  AtlasBuilder builder(atlas, latin, cjk, files);
  set.body = builder.add({14, Weight::regular, true});
  set.small = builder.add({12, Weight::regular, true});
  set.monospace = builder.add({14, Weight::mono, true});
  set.strong = builder.add({14, Weight::bold, false});
  set.small_bold = builder.add({12, Weight::bold, false});
  set.heading = builder.add({13, Weight::bold, false});
  set.title = builder.add({24, Weight::bold, false});
  atlas.Build();
  release_font_data(atlas);
  if (cjk) set.cjk_file = cjk->candidate->regular.file;
  return set;
}

void report_fonts(const FontSet& fonts) {
  if (fonts.cjk_file) {
    platform::write_diagnostic_line("[orvo-ui] CJK 字体已加载: " + fonts.cjk_file->string());
  } else {
    platform::write_diagnostic_line(
        "[orvo-ui] 警告: 未找到中文字体,中文将显示为方框(候选列表见 fonts)");
  }
}

FontSet install_fonts(ImFontAtlas& atlas, std::span<const CjkCandidate> candidates,
                      const LatinFaces& latin) {
  FontSet set = build_fonts(atlas, candidates, latin);
  report_fonts(set);
  return set;
}

FontLoader::FontLoader(std::vector<CjkCandidate> candidates, LatinFaces latin)
    : candidates_(std::move(candidates)),
      latin_(std::move(latin)),
      atlas_(std::make_unique<ImFontAtlas>()) {}

std::unique_ptr<FontLoader> FontLoader::start(std::vector<CjkCandidate> candidates,
                                              LatinFaces latin) {
  std::unique_ptr<FontLoader> loader(new FontLoader(std::move(candidates), std::move(latin)));
  try {
    FontLoader* self = loader.get();
    loader->thread_ = std::thread([self] {
      try {
        self->built_ = build_fonts(*self->atlas_, self->candidates_, self->latin_);
      } catch (...) {
        // finish() builds again on the caller's thread.
      }
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return loader;
}

FontLoader::~FontLoader() {
  if (thread_.joinable()) thread_.join();
}

FontSet FontLoader::finish() {
  if (thread_.joinable()) thread_.join();
  if (!built_) built_ = build_fonts(*atlas_, candidates_, latin_);
  report_fonts(*built_);
  return *built_;
}

}  // namespace orvo::ui
