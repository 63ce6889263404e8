// Build step of the application context.
//   context_gen assets <folder> <out.cpp> <out.bin> <function> <symbol> [icons]
//     brotli-compresses every file of the built interface, hashes its scripts and lays the paths out
//     as a perfect hash; writes the tables (out.cpp) and the compressed bytes (out.bin). With
//     "icons", the program's icon joins the files as "/icon.png" and "/icon-transparent.png".
//   context_gen icon <out.cpp> <out.bin>
//     draws the default window icon (256 x 256 RGBA).
//   context_gen images <folder>
//     writes "icon.png" and "icon-transparent.png" into the folder.
//   context_gen app-icons <folder> <name>
//     writes the program's icon in the hicolor theme's layout, for installing.
// Outputs are rewritten only when their inputs changed.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "context/phf.h"

namespace fs = std::filesystem;
using qm::context::Displacement;
using qm::context::PhfHashes;

namespace {

constexpr const char* kGeneratorVersion = "context_gen 4";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string hex(std::string_view bytes) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string script_hash(std::string_view plain) {
  return "'sha256-" + base64(sha256(plain)) + "'";
}

std::string brotli(std::string_view plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// Writes only when the text differs, so unchanged outputs keep their time stamps.
void write_if_changed(const fs::path& p, const std::string& data) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    try {
      if (read_file(p) == data) return;
    } catch (...) {
    }
  }
  fs::create_directories(p.parent_path(), ec);
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Hash and displace: buckets of about five keys, largest first, each placed with the first (d1, d2)
// that sends all its keys to free, distinct slots. Keys are tried from a fixed sequence so that the
// layout is reproducible.
struct Layout {
  std::uint64_t key = 0;
  std::vector<Displacement> disps;
  std::vector<std::size_t> slot_of;  // slot of key i
};

std::uint64_t splitmix64(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::optional<Layout> try_layout(const std::vector<std::string>& keys, std::uint64_t key) {
  const std::uint32_t n = static_cast<std::uint32_t>(keys.size());
  const std::uint32_t nb = (n + 4) / 5;
  std::vector<PhfHashes> h;
  for (const auto& k : keys) {
    auto v = qm::context::phf_hash(k, key);
    if (!v) throw std::runtime_error("SipHash is not available");
    h.push_back(*v);
  }
  std::vector<std::vector<std::size_t>> buckets(nb);
  for (std::size_t i = 0; i < n; ++i) buckets[h[i].g % nb].push_back(i);
  std::vector<std::size_t> order(nb);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });

  Layout L;
  L.key = key;
  L.disps.assign(nb, {0, 0});
  L.slot_of.assign(n, 0);
  std::vector<bool> taken(n, false);
  std::vector<std::uint32_t> trial(n, 0);
  std::uint32_t gen = 0;
  std::vector<std::uint32_t> slots;
  for (auto b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    const std::uint32_t d1_limit = std::max<std::uint32_t>(n, 1024);  // small tables need more tries
    for (std::uint32_t d1 = 0; d1 < d1_limit && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++gen;
        slots.clear();
        bool ok = true;
        for (auto i : bucket) {
          const std::uint32_t s = qm::context::phf_slot(h[i], {d1, d2}, n);
          if (taken[s] || trial[s] == gen) {
            ok = false;
            break;
          }
          trial[s] = gen;
          slots.push_back(s);
        }
        if (!ok) continue;
        L.disps[b] = {d1, d2};
        for (std::size_t j = 0; j < bucket.size(); ++j) {
          taken[slots[j]] = true;
          L.slot_of[bucket[j]] = slots[j];
        }
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return L;
}

Layout layout(const std::vector<std::string>& keys) {
  std::uint64_t seed = 0x51ab1e5eedULL;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (auto L = try_layout(keys, splitmix64(seed))) return *L;
  }
  throw std::runtime_error("no perfect hash found");
}

// Hashes of the inline scripts of a page (script elements without a src attribute).
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> out;
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::size_t pos = lower.find("<script"); pos != std::string::npos; pos = lower.find("<script", pos + 1)) {
    const auto tag_end = lower.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = lower.substr(pos, tag_end - pos);
    const auto close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src") != std::string::npos) continue;
    const std::string body = html.substr(tag_end + 1, close - tag_end - 1);
    if (!body.empty()) out.push_back(script_hash(body));
  }
  return out;
}

std::string asm_incbin(const std::string& name, const fs::path& blob, std::size_t size) {
  const std::string symbol = name + "_blob";
  std::string path = blob.string();
  std::string esc;
  for (char c : path) {
    if (c == '"' || c == '\\') esc += '\\';
    esc += c;
  }
  std::ostringstream o;
  o << "__asm__(\".section .rodata\\n.balign 16\\n.type " << symbol << ", @object\\n"
    << symbol << ":\\n.incbin \\\"" << esc << "\\\"\\n.byte 0\\n.size " << symbol << ", .-" << symbol
    << "\\n.previous\\n\");\n"
    << "extern \"C\" const unsigned char " << symbol << "[" << size + 1 << "];\n";
  return o.str();
}

bool up_to_date(const fs::path& cpp, const fs::path& blob, const std::string& digest_line) {
  std::error_code ec;
  if (!fs::exists(cpp, ec) || !fs::exists(blob, ec)) return false;
  std::ifstream in(cpp);
  std::string first;
  std::getline(in, first);
  return first == digest_line;
}

// The program's icon: an amber sound wave running into an outlined capital A, drawn in a square of
// 256 units. The default window icon puts it on a near-black square with curved corners; the logo
// is the line drawing alone on a transparent ground.
struct P {
  double x, y;
};
constexpr double kIconUnits = 256;
constexpr double kStrokeHalfWidth = 7.5;
constexpr double kCornerRadius = 56;
constexpr unsigned char kAmber[3] = {240, 157, 15};
constexpr unsigned char kNearBlack[3] = {20, 20, 20};

struct Segment {
  P a, b;
  double x0, y0, x1, y1;  // bounding box grown by the stroke's half width
};

std::vector<Segment> icon_strokes() {
  std::vector<std::vector<P>> strokes;
  std::vector<P> wave;
  const double wave_end = 134.1;
  for (int i = 0; i <= 64; ++i) {
    const double x = 34 + (wave_end - 34) * i / 64.0;
    const double t = (x - 34) / (wave_end - 34);
    wave.push_back({x, 150 - 34 * std::sin(t * 3 * M_PI) * (1 - t)});
  }
  wave.push_back({201.9, 150});  // the crossbar
  strokes.push_back(wave);
  strokes.push_back({{116, 198}, {168, 62}, {220, 198}});  // the legs
  std::vector<Segment> out;
  for (const auto& s : strokes)
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
      out.push_back({s[i], s[i + 1], std::min(s[i].x, s[i + 1].x) - kStrokeHalfWidth,
                     std::min(s[i].y, s[i + 1].y) - kStrokeHalfWidth, std::max(s[i].x, s[i + 1].x) + kStrokeHalfWidth,
                     std::max(s[i].y, s[i + 1].y) + kStrokeHalfWidth});
  return out;
}

double dist_seg(P p, P a, P b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0, 1.0);
  const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return std::sqrt(ex * ex + ey * ey);
}

// Renders the drawing into width x height RGBA pixels, 4 x 4 samples each; a pixel at (x, y) covers
// the drawing's units ((x - origin.x) / scale, ...). With the square, the strokes lie on the
// near-black square; without it, on nothing.
std::string render_icon(int width, int height, double scale, P origin, bool square) {
  constexpr int kSub = 4;
  const auto segments = icon_strokes();
  auto in_square = [&](P p) {
    const double cx = std::clamp(p.x, kCornerRadius, kIconUnits - kCornerRadius);
    const double cy = std::clamp(p.y, kCornerRadius, kIconUnits - kCornerRadius);
    return (p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy) <= kCornerRadius * kCornerRadius;
  };
  std::string rgba(static_cast<std::size_t>(width) * height * 4, '\0');
  std::vector<const Segment*> near;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Only the strokes whose box meets this pixel can cover one of its samples.
      const double ux0 = (x - origin.x) / scale, ux1 = (x + 1 - origin.x) / scale;
      const double uy0 = (y - origin.y) / scale, uy1 = (y + 1 - origin.y) / scale;
      near.clear();
      for (const auto& s : segments)
        if (s.x1 >= ux0 && s.x0 <= ux1 && s.y1 >= uy0 && s.y0 <= uy1) near.push_back(&s);
      if (near.empty() && !square) continue;
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const P p{(x + (sx + 0.5) / kSub - origin.x) / scale, (y + (sy + 0.5) / kSub - origin.y) / scale};
          bool stroke = false;
          for (const Segment* s : near)
            if (dist_seg(p, s->a, s->b) <= kStrokeHalfWidth) {
              stroke = true;
              break;
            }
          if (square && !in_square(p)) continue;
          if (!square && !stroke) continue;
          const unsigned char* c = stroke ? kAmber : kNearBlack;
          a += 1;
          r += c[0], g += c[1], b += c[2];
        }
      }
      auto* px = reinterpret_cast<unsigned char*>(&rgba[(static_cast<std::size_t>(y) * width + x) * 4]);
      if (a > 0) {
        px[0] = static_cast<unsigned char>(std::lround(r / a));
        px[1] = static_cast<unsigned char>(std::lround(g / a));
        px[2] = static_cast<unsigned char>(std::lround(b / a));
      }
      px[3] = static_cast<unsigned char>(std::lround(a * 255.0 / (kSub * kSub)));
    }
  }
  return rgba;
}

// The default window icon, 256 x 256.
std::string draw_icon() {
  return render_icon(256, 256, 1.0, {0, 0}, true);
}

std::string png(const std::string& rgba, int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr))
    throw std::runtime_error(std::string("PNG encoding failed: ") + image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
    throw std::runtime_error(std::string("PNG encoding failed: ") + image.message);
  png_image_free(&image);
  out.resize(size);
  return out;
}

constexpr const char* kIconPath = "/icon.png";
constexpr const char* kLogoPath = "/icon-transparent.png";

// The interface's two images of the program's icon: "/icon.png" (the window icon at 128 x 128) and
// "/icon-transparent.png" (the sidebar's logo: the line drawing alone, centred in 1333 x 742).
std::vector<std::pair<std::string, std::string>> icon_images() {
  constexpr int kLogoWidth = 1333, kLogoHeight = 742;
  const auto segments = icon_strokes();
  double x0 = kIconUnits, y0 = kIconUnits, x1 = 0, y1 = 0;
  for (const auto& s : segments) {
    x0 = std::min(x0, s.x0), y0 = std::min(y0, s.y0);
    x1 = std::max(x1, s.x1), y1 = std::max(y1, s.y1);
  }
  const double margin = kLogoHeight * 0.04;
  const double scale = std::min((kLogoWidth - 2 * margin) / (x1 - x0), (kLogoHeight - 2 * margin) / (y1 - y0));
  const P origin{(kLogoWidth - (x1 - x0) * scale) / 2 - x0 * scale, (kLogoHeight - (y1 - y0) * scale) / 2 - y0 * scale};
  return {
      {kIconPath, png(render_icon(128, 128, 128 / kIconUnits, {0, 0}, true), 128, 128)},
      {kLogoPath, png(render_icon(kLogoWidth, kLogoHeight, scale, origin, false), kLogoWidth, kLogoHeight)},
  };
}

int gen_assets(const fs::path& folder, const fs::path& out_cpp, const fs::path& out_blob, const std::string& function,
               const std::string& symbol, bool with_icon_images) {
  struct File {
    std::string path;
    std::string plain;
  };
  std::vector<File> files;
  if (!fs::is_directory(folder)) throw std::runtime_error("no interface folder " + folder.string());
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::string path = "/";
    path += fs::relative(e.path(), folder).generic_string();
    files.push_back({std::move(path), read_file(e.path())});
  }
  for (const auto& f : files)
    if (with_icon_images && (f.path == kIconPath || f.path == kLogoPath))
      throw std::runtime_error(folder.string() + " already holds " + f.path);
  auto by_path = [](const File& a, const File& b) { return a.path < b.path; };
  std::sort(files.begin(), files.end(), by_path);

  // A rebuilt generator lays the tables out afresh.
  std::string digest_input = std::string(kGeneratorVersion) + '\0' + sha256(read_file("/proc/self/exe")) + '\0' +
                             function + '\0' + symbol + '\0' + out_blob.string();
  for (const auto& f : files) digest_input += f.path + '\0' + sha256(f.plain);
  if (with_icon_images) digest_input += "icons";  // drawn by this generator, whose hash is in already
  const std::string digest_line = "// inputs " + hex(sha256(digest_input));
  if (up_to_date(out_cpp, out_blob, digest_line)) return 0;
  if (with_icon_images) {
    for (auto& [path, bytes] : icon_images()) files.push_back({path, std::move(bytes)});
    std::sort(files.begin(), files.end(), by_path);
  }

  std::vector<std::string> keys;
  std::vector<std::size_t> sizes;
  std::string blob;
  std::vector<std::size_t> offsets;
  std::vector<std::string> global_hashes;
  std::vector<std::string> pages;
  std::vector<std::vector<std::string>> page_hashes;
  for (const auto& f : files) {
    keys.push_back(f.path);
    offsets.push_back(blob.size());
    const std::string packed = brotli(f.plain);
    sizes.push_back(packed.size());
    blob += packed;
    if (f.path.ends_with(".js")) global_hashes.push_back(script_hash(f.plain));
    if (f.path.ends_with(".html")) {
      pages.push_back(f.path);
      page_hashes.push_back(inline_script_hashes(f.plain));
    }
  }

  std::ostringstream o;
  o << digest_line << "\n// Generated by the build; do not edit.\n#include <cstdint>\n#include <span>\n"
    << "#include <string_view>\n\n#include \"context/asset_map.h\"\n\n";
  o << asm_incbin(symbol, out_blob, blob.size()) << "\n";
  if (function.find("::") == std::string::npos) o << "const qm::context::EmbeddedAssetMap& " << function << "();\n";
  o << "namespace {\nusing qm::context::AssetEntry;\nusing qm::context::Displacement;\nusing qm::context::PageHashes;\n"
    << "using namespace std::string_view_literals;\n\n";

  // The page table prefers the asset table's key.
  auto write_layout = [&](const std::string& name, const std::vector<std::string>& ks,
                          std::optional<std::uint64_t> key = std::nullopt) -> Layout {
    Layout L;
    if (!ks.empty()) {
      std::optional<Layout> same = key ? try_layout(ks, *key) : std::nullopt;
      L = same ? *same : layout(ks);
    }
    if (!L.disps.empty()) {
      o << "constexpr Displacement " << name << "[] = {";
      for (const auto& [a, b] : L.disps) o << "{" << a << "u, " << b << "u}, ";
      o << "};\n";
    }
    return L;
  };
  const Layout assets = write_layout("kDisp", keys);
  if (!keys.empty()) {
    std::vector<std::size_t> at(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) at[assets.slot_of[i]] = i;
    o << "constinit const AssetEntry kEntries[] = {\n";
    for (auto i : at)
      o << "    {" << cpp_string(keys[i]) << "sv, " << symbol << "_blob + " << offsets[i] << ", " << sizes[i] << "},\n";
    o << "};\n";
  }
  if (!global_hashes.empty()) {
    o << "constexpr std::string_view kGlobal[] = {\n";
    for (const auto& h : global_hashes) o << "    " << cpp_string(h) << "sv,\n";
    o << "};\n";
  }
  const Layout page_layout = write_layout("kPageDisp", pages, keys.empty() ? std::nullopt : std::optional(assets.key));
  if (!pages.empty()) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (page_hashes[i].empty()) continue;
      o << "constexpr std::string_view kPage" << i << "[] = {";
      for (const auto& h : page_hashes[i]) o << cpp_string(h) << "sv, ";
      o << "};\n";
    }
    std::vector<std::size_t> at(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) at[page_layout.slot_of[i]] = i;
    o << "constexpr PageHashes kPages[] = {\n";
    for (auto i : at) {
      o << "    {" << cpp_string(pages[i]) << "sv, ";
      if (page_hashes[i].empty())
        o << "{}";
      else
        o << "kPage" << i;
      o << "},\n";
    }
    o << "};\n";
  }
  auto span_of = [](bool present, const char* name) { return present ? std::string(name) : std::string("{}"); };
  o << "\nconstinit const qm::context::EmbeddedAssetMap kMap{" << span_of(!keys.empty(), "kDisp") << ", "
    << span_of(!keys.empty(), "kEntries") << ", " << assets.key << "ull, " << span_of(!global_hashes.empty(), "kGlobal")
    << ", " << span_of(!pages.empty(), "kPageDisp") << ", " << span_of(!pages.empty(), "kPages") << ", "
    << page_layout.key << "ull};\n}  // namespace\n\n";
  o << "const qm::context::EmbeddedAssetMap& " << function << "() { return kMap; }\n";

  write_if_changed(out_blob, blob);
  write_if_changed(out_cpp, o.str());
  std::cout << "asset map " << function << ": " << files.size() << " files, " << blob.size() << " compressed bytes, "
            << global_hashes.size() << " scripts, " << pages.size() << " pages\n";
  return 0;
}

int gen_icon(const fs::path& out_cpp, const fs::path& out_blob) {
  const std::string digest_line = std::string("// inputs ") + kGeneratorVersion + " icon " +
                                  hex(sha256(read_file("/proc/self/exe"))) + " " + out_blob.string();
  if (up_to_date(out_cpp, out_blob, digest_line)) return 0;
  const std::string rgba = draw_icon();
  std::ostringstream o;
  o << digest_line << "\n// Generated by the build; do not edit.\n#include \"context/app_context.h\"\n\n"
    << asm_incbin("qm_default_window_icon", out_blob, rgba.size())
    << "\nstd::span<const std::uint8_t> qm::context::default_window_icon_rgba() {\n"
    << "  return {reinterpret_cast<const std::uint8_t*>(qm_default_window_icon_blob), " << rgba.size() << "};\n}\n";
  write_if_changed(out_blob, rgba);
  write_if_changed(out_cpp, o.str());
  return 0;
}

// The two icon images as files, for pages served outside the program (the interface's tests).
int gen_images(const fs::path& folder) {
  fs::create_directories(folder);
  for (auto& [path, bytes] : icon_images()) write_if_changed(folder / path.substr(1), bytes);
  return 0;
}

// The program's icon for desktops: "<folder>/hicolor/<n>x<n>/apps/<name>.png" in the usual sizes.
int gen_app_icons(const fs::path& folder, const std::string& name) {
  for (int n : {32, 48, 64, 128, 256}) {
    const fs::path dir = folder / "hicolor" / (std::to_string(n) + "x" + std::to_string(n)) / "apps";
    fs::create_directories(dir);
    write_if_changed(dir / (name + ".png"), png(render_icon(n, n, n / kIconUnits, {0, 0}, true), n, n));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if ((a.size() == 6 || (a.size() == 7 && a[6] == "icons")) && a[0] == "assets")
      return gen_assets(a[1], a[2], a[3], a[4], a[5], a.size() == 7);
    if (a.size() == 3 && a[0] == "icon") return gen_icon(a[1], a[2]);
    if (a.size() == 2 && a[0] == "images") return gen_images(a[1]);
    if (a.size() == 3 && a[0] == "app-icons") return gen_app_icons(a[1], a[2]);
    std::cerr << "usage: context_gen assets <folder> <out.cpp> <out.bin> <function> <symbol> [icons]\n"
                 "       context_gen icon <out.cpp> <out.bin>\n"
                 "       context_gen images <folder>\n"
                 "       context_gen app-icons <folder> <name>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "context_gen: " << e.what() << "\n";
    return 1;
  }
}
