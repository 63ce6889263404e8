/*
 * Tests the embedded page store and what is built on it. That covers the SipHash-based perfect
 * hash that places paths, the generated brotli-compressed asset table, and the server that picks a
 * file for a request and writes its Content-Security-Policy. It also covers the policy parser and
 * nonce helpers, the generated application context, and the table of allowed plugin commands.
 * Requests go through AssetServer, which locates entries in an EmbeddedAssetMap and decodes them
 * with brotli_decode. Most tests compare the table from qm_test_assets with the files on disk
 * under QM_TEST_PAGES_DIR, so both must describe the same folder; embedded_assets is checked only
 * for properties that hold for whichever pages it holds.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "build_config.h"
#include "context/app_context.h"
#include "context/asset_map.h"
#include "context/asset_server.h"
#include "context/csp.h"
#include "context/permissions.h"
#include "context/phf.h"

// Expected to hold exactly the files under pages_dir, one entry each, as EveryFileRoundTrips
// asserts.
const qm::context::EmbeddedAssetMap& qm_test_assets();

namespace {

namespace fs = std::filesystem;
using namespace qm::context;

fs::path pages_dir() {
  return fs::path(QM_TEST_PAGES_DIR);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys are "/" plus the path relative to the folder with forward slashes, the form the asset table
// uses; for example sub/index.html becomes "/sub/index.html".
std::map<std::string, std::string> page_files() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(pages_dir()))
    if (e.is_regular_file()) out["/" + fs::relative(e.path(), pages_dir()).generic_string()] = read_file(e.path());
  return out;
}

// Builds a CSP hash source. The 32 digest bytes give 44 base64 characters, one of them '='
// padding; with "'sha256-" in front and a closing quote the result is 53 characters, the length
// GlobalScriptHashes checks. The 64-byte buffer also fits the NUL that EVP_EncodeBlock writes.
std::string sha256_source(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Compresses at quality 5 with a window of 22 into a buffer of the worst-case size.
// BrotliEncoderCompress updates size in place, and the string is then cut to the bytes written.
// The result is one standalone stream, the layout each asset entry has.
std::string brotli(const std::string& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// ---- SipHash byte order

TEST(SipHash, MatchesTheReferenceVectorLayout) {
  // Reference SipHash-2-4, 128-bit output, key 00..0f, empty message.
  std::array<std::uint8_t, 16> key{};
  // Rounds 2 and 4 select SipHash-2-4. The output is compared as 16 raw bytes, so the test fixes
  // the byte order of the result, not only its value.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  auto out = siphash128("", key, 2, 4);
  ASSERT_TRUE(out);
  const std::array<std::uint8_t, 16> expected{0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6,
                                              0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93};
  EXPECT_EQ(*out, expected);
}

TEST(SipHash, PhfHashSplitsTheLittleEndianWords) {
  std::array<std::uint8_t, 16> key{};
  const std::uint64_t k = 0x0123456789abcdefULL;
  // The 64-bit key goes little-endian into key bytes 8..15, so byte 8 gets 0xef and byte 15 gets
  // 0x01, while bytes 0..7 stay zero. phf_hash must equal SipHash-1-3 under that key.
  for (int i = 0; i < 8; ++i) key[8 + i] = static_cast<std::uint8_t>(k >> (8 * i));
  auto raw = siphash128("/index.html", key, 1, 3);
  auto h = phf_hash("/index.html", k);
  ASSERT_TRUE(raw && h);
  std::uint64_t w0 = 0, w1 = 0;
  // Reading bytes 7 down to 0 builds w0 as a little-endian word; w1 is built the same way from
  // bytes 15 down to 8.
  for (int i = 7; i >= 0; --i) {
    w0 = (w0 << 8) | (*raw)[i];
    w1 = (w1 << 8) | (*raw)[8 + i];
  }
  // g is the high half of w0, f1 its low half, and f2 the low half of w1; the high half of w1 is
  // not compared.
  EXPECT_EQ(h->g, static_cast<std::uint32_t>(w0 >> 32));
  EXPECT_EQ(h->f1, static_cast<std::uint32_t>(w0));
  EXPECT_EQ(h->f2, static_cast<std::uint32_t>(w1));
}

// ---- the generated table

TEST(AssetMap, EveryFileRoundTrips) {
  const auto files = page_files();
  const auto& map = qm_test_assets();
  EXPECT_EQ(map.entries.size(), files.size());
  // One displacement per five entries, rounded up; for example 7 files give (7 + 4) / 5 = 2.
  EXPECT_EQ(map.displacements.size(), (files.size() + 4) / 5);
  std::set<std::string_view> seen;
  for (const auto& [path, plain] : files) {
    // get decompresses while find only locates the entry, and both must agree for every file.
    auto got = map.get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, plain) << path;
    const AssetEntry* e = map.find(path);
    ASSERT_NE(e, nullptr);
    // Each file must map to its own entry; a repeated e->path would mean two paths landed on one
    // slot.
    EXPECT_TRUE(seen.insert(e->path).second);
    // Each entry is one brotli stream of its own.
    EXPECT_EQ(brotli_decode({e->data, e->size}), plain);
  }
}

TEST(AssetMap, LookupIsExact) {
  const auto& map = qm_test_assets();
  // The lookup compares the full path: no case folding, no added or removed slash or extension, no
  // trimming. Folder paths have no entry, even though the server maps them to an index file.
  for (const char* p : {"/INDEX.html", "/Index.html", "/assets/TEST.js", "index.html", "/index.htm", "/index.html ",
                        "//index.html", "", "/", "/missing.png", "/sub/", "/sub"}) {
    EXPECT_FALSE(map.get(p)) << p;
    EXPECT_EQ(map.find(p), nullptr) << p;
  }
  EXPECT_TRUE(map.get("/icon.png"));
}

TEST(AssetMap, PageTableSharesTheKey) {
  for (const auto* map : {&qm_test_assets(), &embedded_assets()}) {
    // The page table uses the same hash key as the entry table, and its displacement count follows
    // the same one-per-five rule.
    EXPECT_EQ(map->page_key, map->key);
    EXPECT_EQ(map->page_displacements.size(), (map->pages.size() + 4) / 5);
  }
}

TEST(AssetMap, GlobalScriptHashesAreTheDecodedScriptsInPathOrder) {
  const auto& map = qm_test_assets();
  // Only the two script files are hashed, ordered by path ("/assets/extra.js" before
  // "/assets/test.js"). Each hash is of the decompressed file, not of the stored brotli bytes.
  ASSERT_EQ(map.global_script_hashes.size(), 2u);
  EXPECT_EQ(map.global_script_hashes[0], sha256_source(*map.get("/assets/extra.js")));
  EXPECT_EQ(map.global_script_hashes[1], sha256_source(*map.get("/assets/test.js")));
  for (auto h : map.global_script_hashes) EXPECT_EQ(h.size(), 53u);
}

TEST(AssetMap, PageHashesAddInlineScripts) {
  const auto& map = qm_test_assets();
  // The main page has no inline scripts, so its list equals the global hashes. /inline.html adds
  // its inline script's hash after the two global ones.
  auto main = map.script_hashes("/index.html");
  EXPECT_EQ(main, (std::vector<std::string>(map.global_script_hashes.begin(), map.global_script_hashes.end())));
  auto inl = map.script_hashes("/inline.html");
  ASSERT_EQ(inl.size(), 3u);
  EXPECT_EQ(inl[2], sha256_source("document.title = \"inline\";"));
  // Not a page: only the global hashes.
  EXPECT_EQ(map.script_hashes("/nope.html").size(), 2u);
}

// An entry whose data does not decode acts as a missing file for get and for the server, while
// find still returns it.
TEST(AssetMap, UndecodableEntryCountsAsMissing) {
  static const std::string good = brotli("<p>main</p>");
  static const std::string bad = "\x1b\xff\xff\xff garbage";
  static const std::string truncated = brotli(std::string(5000, 'x') + "tail").substr(0, 6);
  // Refused inputs: bytes that are not a valid stream, the first six bytes of a longer stream, and
  // an empty input.
  EXPECT_FALSE(brotli_decode({reinterpret_cast<const unsigned char*>(bad.data()), bad.size()}));
  EXPECT_FALSE(brotli_decode({reinterpret_cast<const unsigned char*>(truncated.data()), truncated.size()}));
  EXPECT_FALSE(brotli_decode({}));

  // One slot: every path lands on entry 0.
  static const Displacement disps[] = {{0, 0}};
  static const AssetEntry broken[] = {{"/index.html", reinterpret_cast<const unsigned char*>(bad.data()), bad.size()}};
  EmbeddedAssetMap m{disps, broken, 7, {}, {}, {}, 0};
  // find succeeds on the undecodable entry; get fails only at decoding.
  EXPECT_NE(m.find("/index.html"), nullptr);
  EXPECT_FALSE(m.get("/index.html"));
  AssetServer server(m, "default-src 'self'");
  // "/" resolves to the /index.html entry, which fails to decode, so the server returns nothing
  // instead of a broken body.
  EXPECT_FALSE(server.serve("/"));

  static const AssetEntry ok[] = {{"/index.html", reinterpret_cast<const unsigned char*>(good.data()), good.size()}};
  EmbeddedAssetMap m2{disps, ok, 7, {}, {}, {}, 0};
  AssetServer server2(m2, "");
  // With a single slot, "/whatever" still ends at the /index.html entry, so the answer is the good
  // page.
  auto r = server2.serve("/whatever");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<p>main</p>");
  // An empty configured policy leaves csp empty even for an HTML answer.
  EXPECT_EQ(r->csp, "");  // no configured policy, none added
}

TEST(AssetMap, LargeAssetsDecodeAcrossManyBuffers) {
  std::string plain;
  // Builds 200000 bytes, each (i * 7919) % 251, and checks that the decoder returns them all, in
  // order, from one stream.
  for (int i = 0; i < 200000; ++i) plain += static_cast<char>((i * 7919) % 251);
  const std::string c = brotli(plain);
  auto got = brotli_decode({reinterpret_cast<const unsigned char*>(c.data()), c.size()});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, plain);
}

// Parses a policy and keeps only the five directives the tests read. Absent directives are left
// out of the map, so operator[] on the result gives an empty list for them.
std::map<std::string, std::vector<std::string>> directives(const std::string& csp) {
  std::map<std::string, std::vector<std::string>> out;
  Csp parsed = Csp::parse(csp);
  for (const char* d : {"default-src", "style-src", "img-src", "script-src", "connect-src"})
    if (auto* s = parsed.sources(d)) out[d] = *s;
  return out;
}

// The program's own interface (the built pages, or the fallback pages without the interface build).
TEST(EmbeddedInterface, EveryEntryDecodesAndScriptsAreHashed) {
  const auto& map = embedded_assets();
  ASSERT_TRUE(map.get("/index.html"));
  ASSERT_TRUE(map.get("/recording.html"));
  std::vector<std::string> scripts;
  for (const auto& e : map.entries) {
    auto plain = map.get(e.path);
    ASSERT_TRUE(plain) << e.path;
    EXPECT_EQ(map.find(e.path), &e);
    // Every .js entry counts as a global script. After sorting by path, the scripts must line up
    // one-to-one with global_script_hashes.
    if (e.path.ends_with(".js")) scripts.push_back(std::string(e.path));
  }
  std::sort(scripts.begin(), scripts.end());
  ASSERT_EQ(map.global_script_hashes.size(), scripts.size());
  for (std::size_t i = 0; i < scripts.size(); ++i)
    EXPECT_EQ(map.global_script_hashes[i], sha256_source(*map.get(scripts[i]))) << scripts[i];

  AssetServer server(map, build_generated_context().config.security.csp);
  auto main = server.serve("/");
  ASSERT_TRUE(main);
  auto script = directives(main->csp)["script-src"];
  // script-src is checked only when scripts exist; it is then 'self' followed by one hash per
  // script.
  if (!scripts.empty()) {
    ASSERT_EQ(script.size(), 1 + scripts.size());
    EXPECT_EQ(script[0], "'self'");
  }
  auto overlay = server.serve("/recording.html");
  ASSERT_TRUE(overlay);
  // No __QM_ placeholder may remain in the served overlay page, and its style-src must end with a
  // nonce source.
  EXPECT_EQ(overlay->body.find("__QM_"), std::string::npos);
  const auto style = directives(overlay->csp)["style-src"];
  ASSERT_FALSE(style.empty());
  EXPECT_TRUE(style.back().starts_with("'nonce-")) << overlay->csp;
}

// Decoded image as tightly packed 8-bit RGBA rows. at gives a pixel's four bytes: (1, 0) starts at
// byte 4 and (0, 1) at byte width * 4.
struct Rgba {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> px;
  const std::uint8_t* at(unsigned x, unsigned y) const { return &px[(std::size_t{y} * width + x) * 4]; }
};

// Uses libpng's simplified API. The first call reads the header, setting format asks for RGBA
// output, and the buffer is sized from the header's dimensions; any failure gives nullopt.
std::optional<Rgba> decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Rgba out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 lets libpng use the packed stride of width * 4 bytes.
  if (!png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// The program's icon reaches the pages as "/icon.png" and, as the sidebar's logo, "/icon-transparent.png".
TEST(EmbeddedInterface, HoldsTheIconImages) {
  AssetServer server(embedded_assets(), build_generated_context().config.security.csp);
  // Each image must come back as PNG; a missing path would instead get the HTML main page.
  auto serve_png = [&](const char* path) -> std::optional<Rgba> {
    auto r = server.serve(path);
    EXPECT_TRUE(r) << path;
    if (!r) return std::nullopt;
    EXPECT_EQ(r->content_type, "image/png") << path;  // not the main page
    return decode_png(r->body);
  };

  // The default window icon at half its size.
  auto icon = serve_png("/icon.png");
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->width, 128u);
  ASSERT_EQ(icon->height, 128u);
  const Icon window_icon = build_generated_context().default_window_icon;
  double diff = 0;
  // Each served pixel is compared with the mean of the 2x2 block it covers in the 256x256 window
  // icon. For (x, y), d / 2 and d % 2 walk (2x, 2y), (2x+1, 2y), (2x, 2y+1) and (2x+1, 2y+1). The
  // mean absolute difference over all channels must stay below 3.
  for (unsigned y = 0; y < 128; ++y) {
    for (unsigned x = 0; x < 128; ++x) {
      for (int ch = 0; ch < 4; ++ch) {
        double sum = 0;
        for (unsigned d = 0; d < 4; ++d) sum += window_icon.rgba[((2 * y + d / 2) * 256 + 2 * x + d % 2) * 4 + ch];
        diff += std::abs(sum / 4 - icon->at(x, y)[ch]);
      }
    }
  }
  EXPECT_LT(diff / (128 * 128 * 4), 3.0);
  // A transparent corner and an opaque point near the top middle, matching the window icon.
  EXPECT_EQ(icon->at(0, 0)[3], 0);
  EXPECT_EQ(icon->at(64, 5)[3], 255);

  // The logo: the amber line drawing alone on a transparent ground.
  auto logo = serve_png("/icon-transparent.png");
  ASSERT_TRUE(logo);
  ASSERT_EQ(logo->width, 1333u);
  ASSERT_EQ(logo->height, 742u);
  std::size_t opaque = 0, off_colour = 0;
  for (unsigned y = 0; y < logo->height; ++y) {
    for (unsigned x = 0; x < logo->width; ++x) {
      const auto* p = logo->at(x, y);
      if (p[3] == 255) ++opaque;
      // Every pixel with any alpha must have exactly the colour (240, 157, 15), the same amber as
      // the window icon's apex; only alpha varies.
      if (p[3] > 0 && (p[0] != 240 || p[1] != 157 || p[2] != 15)) ++off_colour;
    }
  }
  EXPECT_EQ(off_colour, 0u);
  // Between 5% and 50% of the pixels must be fully opaque, which rules out an empty or a filled
  // image.
  EXPECT_GT(opaque, logo->width * logo->height / 20);
  EXPECT_LT(opaque, logo->width * logo->height / 2);
  // The four corners and the centre (666, 371) must be transparent.
  for (auto [x, y] : {std::pair{0u, 0u}, {1332u, 0u}, {0u, 741u}, {1332u, 741u}, {666u, 371u}})
    EXPECT_EQ(logo->at(x, y)[3], 0) << x << "," << y;
}

// ---- serving

struct ServeCase {
  const char* request;
  const char* served;  // file the answer must equal
  const char* type;
};

TEST(AssetServer, FallbackChain) {
  const auto files = page_files();
  AssetServer server(qm_test_assets(), build_generated_context().config.security.csp);
  // The rows fix the resolution. A missing leading slash is accepted, and a bare name gets
  // ".html". A folder gives its index.html, and /guide picks guide.html before guide/index.html.
  // Matching is case-sensitive, and anything else gets /index.html as HTML.
  const ServeCase cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"about", "/about.html", "text/html"},
      {"/sub", "/sub/index.html", "text/html"},
      {"/sub/", "/sub/index.html", "text/html"},
      {"sub/", "/sub/index.html", "text/html"},
      {"/guide", "/guide.html", "text/html"},  // the page before the folder's index
      {"/guide/", "/guide/index.html", "text/html"},
      {"/assets/test.js", "/assets/test.js", "text/javascript"},
      {"/assets/test.css", "/assets/test.css", "text/css"},
      {"/icon.png", "/icon.png", "image/png"},
      {"/ASSETS/test.js", "/index.html", "text/html"},
      {"/Recording.html", "/index.html", "text/html"},
      {"/no/such/file.png", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = server.serve(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
    if (std::string(c.type) == "text/html") {
      // Only HTML answers carry a policy; scripts, styles and images get an empty csp.
      EXPECT_FALSE(r->csp.empty()) << c.request;
    } else {
      EXPECT_TRUE(r->csp.empty()) << c.request;
    }
    // Pages without nonce placeholders are served as stored.
    const std::string& file = files.at(c.served);
    // Pages with placeholders change on every request, so their bodies are checked by the nonce
    // tests instead.
    if (file.find("__QM_") == std::string::npos) {
      EXPECT_EQ(r->body, file) << c.request;
    }
  }
}

// For the main page, script-src becomes 'self' followed by the global script hashes. style-src,
// default-src and img-src stay as configured, and no connect-src is added.
TEST(AssetServer, MainPagePolicyAddsScriptHashes) {
  const auto& map = qm_test_assets();
  const std::string configured = build_generated_context().config.security.csp;
  AssetServer server(map, configured);
  auto r = server.serve("/index.html");
  ASSERT_TRUE(r);
  auto d = directives(r->csp);
  std::vector<std::string> script{"'self'"};
  script.insert(script.end(), map.global_script_hashes.begin(), map.global_script_hashes.end());
  EXPECT_EQ(d["script-src"], script);
  EXPECT_EQ(d["style-src"], directives(configured)["style-src"]);
  EXPECT_EQ(d["default-src"], directives(configured)["default-src"]);
  EXPECT_EQ(d["img-src"], directives(configured)["img-src"]);
  EXPECT_EQ(d.count("connect-src"), 0u);
}

// Five requests must give five distinct decimal nonces. Each nonce replaces the placeholder in the
// body and is appended as a fourth style-src source after the three configured ones.
TEST(AssetServer, OverlayPageGetsAFreshStyleNoncePerRequest) {
  AssetServer server(qm_test_assets(), build_generated_context().config.security.csp);
  std::set<std::string> nonces;
  for (int i = 0; i < 5; ++i) {
    auto r = server.serve("/recording.html");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.find("__QM_STYLE_NONCE__"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r->body, m, std::regex("nonce=\"([0-9]+)\"")));
    const std::string n = m[1];
    const auto style = directives(r->csp)["style-src"];
    ASSERT_EQ(style.size(), 4u);
    EXPECT_EQ(style[0], "'self'");
    EXPECT_EQ(style[1], "'unsafe-inline'");
    EXPECT_EQ(style[2], "qm:");
    EXPECT_EQ(style[3], "'nonce-" + n + "'");
    nonces.insert(n);
  }
  EXPECT_EQ(nonces.size(), 5u);
}

// about.html has two script placeholders, and each gets its own nonce. The nonces follow 'self' in
// body order, and the page's script hashes come after them.
TEST(AssetServer, EachPlaceholderGetsItsOwnScriptNonce) {
  const auto& map = qm_test_assets();
  AssetServer server(map, build_generated_context().config.security.csp);
  auto r = server.serve("/about.html");
  ASSERT_TRUE(r);
  std::vector<std::string> found;
  const std::regex re("nonce=\"([0-9]+)\"");
  for (auto it = std::sregex_iterator(r->body.begin(), r->body.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NE(found[0], found[1]);
  auto script = directives(r->csp)["script-src"];
  ASSERT_EQ(script.size(), 3u + map.script_hashes("/about.html").size());  // its two inline scripts too
  EXPECT_EQ(script[0], "'self'");
  EXPECT_EQ(script[1], "'nonce-" + found[0] + "'");
  EXPECT_EQ(script[2], "'nonce-" + found[1] + "'");
  EXPECT_EQ(script[3], map.global_script_hashes[0]);
}

// apply_csp_pass fills each placeholder with the next generator value in order (42, then 43, since
// next starts at 41). It then appends one nonce source per placeholder and the given hashes to the
// directive, after the sources already there.
TEST(Csp, PassKeepsSelfOnceAndAddsMissingDirective) {
  Csp p = Csp::parse("default-src 'self'; script-src 'self' https://x.test");
  std::string page = "a __N__ b __N__";
  std::uint64_t next = 41;
  apply_csp_pass(p, page, "script-src", "__N__", {"'sha256-h'"}, [&] { return ++next; });
  EXPECT_EQ(page, "a 42 b 43");
  EXPECT_EQ(p.str(), "default-src 'self'; script-src 'self' https://x.test 'nonce-42' 'nonce-43' 'sha256-h'");
  std::string none = "no placeholder";
  // A directive the policy lacks is created, starting with 'self', only when there is something to
  // add. Here style-src has no placeholder and no hash, so it stays absent; worker-src with one
  // hash becomes 'self' plus that hash.
  apply_csp_pass(p, none, "style-src", "__S__", {}, [&] { return ++next; });
  EXPECT_EQ(p.sources("style-src"), nullptr);
  apply_csp_pass(p, none, "worker-src", "__S__", {"'sha256-w'"});
  EXPECT_EQ(*p.sources("worker-src"), (std::vector<std::string>{"'self'", "'sha256-w'"}));
}

TEST(Csp, NoncesAreDecimal64BitAndVary) {
  std::set<std::uint64_t> seen;
  // 64 draws must give more than 60 distinct values, a check that tolerates a few repeats.
  for (int i = 0; i < 64; ++i) seen.insert(random_nonce());
  EXPECT_GT(seen.size(), 60u);
}

// ---- the context

TEST(Context, IdentityWindowAndPackage) {
  AppContext c = build_generated_context();
  EXPECT_EQ(c.config.identity.product_name, "Quillmoran");
  EXPECT_EQ(c.config.identity.version, "0.2.9");
  EXPECT_EQ(c.config.identity.identifier, "dev.quillmoran.app");
  ASSERT_EQ(c.config.windows.size(), 1u);
  const auto& w = c.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Quillmoran");
  EXPECT_EQ(w.width, 880);
  EXPECT_EQ(w.height, 640);
  EXPECT_EQ(w.min_width, 880);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.visible && w.resizable && w.maximizable && w.minimizable && w.closable && w.shadow);
  EXPECT_FALSE(w.skip_taskbar || w.always_on_top || w.transparent);
  EXPECT_EQ(c.package.name, "Quillmoran");
  EXPECT_EQ(c.package.version, "0.2.9");
  EXPECT_EQ(c.package.authors, "Quillmoran Team");
  EXPECT_EQ(c.package.description, "Quillmoran - AI Dictation IME");
  EXPECT_EQ(c.package.module_name, "quillmoran");
  const auto& up = c.config.plugins.at("updater");
  // The updater plugin has exactly four settings. The endpoint and public key are compared with
  // the constants in build_config.h, not with literals.
  EXPECT_EQ(up.size(), 4u);
  EXPECT_EQ(up.at("endpoints"), nlohmann::json::array({qm::build::kUpdateEndpoint}));
  EXPECT_EQ(up.at("pubkey"), qm::build::kUpdatePubkey);
  // The context refers to the embedded table object itself, not a copy.
  EXPECT_EQ(&*c.assets, &embedded_assets());
  EXPECT_TRUE(c.assets->get("/index.html"));
  EXPECT_TRUE(c.assets->get("/recording.html"));
}

// The policy uses only 'self', qm:, data: and https: sources and has exactly three directives. It
// has no script-src; the server adds one per page.
TEST(Context, PolicyNamesOnlySourcesThatServe) {
  const std::string csp = build_generated_context().config.security.csp;
  EXPECT_EQ(csp.find("asset:"), std::string::npos);
  EXPECT_EQ(csp.find("localhost"), std::string::npos);
  EXPECT_EQ(csp.find("http://"), std::string::npos);
  auto d = directives(csp);
  EXPECT_EQ(d["default-src"], (std::vector<std::string>{"'self'", "qm:"}));
  EXPECT_EQ(d["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'", "qm:"}));
  EXPECT_EQ(d["img-src"], (std::vector<std::string>{"'self'", "data:", "qm:", "https:"}));
  EXPECT_EQ(Csp::parse(csp).size(), 3u);
}

TEST(Context, DefaultWindowIcon) {
  Icon icon = build_generated_context().default_window_icon;
  ASSERT_EQ(icon.width, 256);
  ASSERT_EQ(icon.height, 256);
  ASSERT_EQ(icon.rgba.size(), 262144u);
  // Pixel (x, y) starts at byte (y * 256 + x) * 4, and 256 * 256 * 4 = 262144 bytes in all.
  auto px = [&](int x, int y) { return &icon.rgba[(y * 256 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);  // transparent corner
  EXPECT_EQ(px(255, 255)[3], 0);
  EXPECT_EQ(px(128, 10)[3], 255);  // near-black body
  EXPECT_EQ(px(128, 10)[0], 20);
  EXPECT_EQ(px(168, 70)[0], 240);  // the A's apex in amber
  EXPECT_EQ(px(168, 70)[1], 157);
  EXPECT_EQ(px(168, 70)[2], 15);
}

TEST(Context, BuiltOnItsOwnThread) {
  // build_context_on_thread returns the context or, when the builder throws, an error with a fixed
  // text; the exception does not reach the caller.
  auto r = build_context_on_thread();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config.identity.product_name, "Quillmoran");
  auto failed = build_context_on_thread([]() -> AppContext { throw std::runtime_error("boom"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the generated application context panicked during its creation");
}

TEST(ContextDeathTest, PanicExitsWith101) {
  // run_context_thread ends the process with exit code 101 and that message when the builder
  // throws. The threadsafe death-test style runs the child as a fresh run of the test binary
  // instead of a plain fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_context_thread([]() -> AppContext { throw std::runtime_error("boom"); }),
              testing::ExitedWithCode(101), "panicked during its creation");
}

// ---- permissions

TEST(Permissions, TableHas102SortedKeys) {
  // The table must hold 102 commands, sorted and without duplicates, each of the form
  // plugin:<name>|<command> without core:. The per-plugin counts below add up to 102.
  auto keys = allowed_plugin_commands();
  EXPECT_EQ(keys.size(), 102u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  std::map<std::string, int> per_plugin;
  for (auto k : keys) {
    ASSERT_TRUE(k.starts_with("plugin:"));
    // substr(7, ...) skips the seven characters of "plugin:" and takes the name up to '|';
    // "plugin:window|hide" gives "window".
    per_plugin[std::string(k.substr(7, k.find('|') - 7))]++;
    EXPECT_EQ(k.find("core:"), std::string_view::npos);
  }
  const std::map<std::string, int> expected{{"app", 7},   {"autostart", 3}, {"event", 4},   {"image", 5},
                                            {"menu", 22}, {"path", 8},      {"process", 1}, {"resources", 1},
                                            {"tray", 11}, {"updater", 4},   {"webview", 4}, {"window", 32}};
  EXPECT_EQ(per_plugin, expected);
}

struct PermCase {
  const char* name;
  const char* window;
  bool local;
  bool allowed;
};

TEST(Permissions, Check) {
  // Listed plugin commands pass only from windows labelled exactly "main" or "recording", and only
  // with local set. Unlisted ones, odd spellings and a bare "plugin:" fail. The rows without that
  // prefix pass, even from "other", and each refusal message contains the command name.
  const PermCase cases[] = {
      {"plugin:log|log", "main", true, false},
      {"plugin:log|log", "recording", true, false},
      {"plugin:process|exit", "main", true, false},
      {"plugin:process|exit", "recording", true, false},
      {"plugin:process|restart", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|title", "main", true, true},
      {"plugin:window|title", "recording", true, true},
      {"plugin:window|hide", "recording", true, true},
      {"plugin:window|set_shadow", "recording", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|minimize", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:event|listen", "recording", true, true},
      {"plugin:autostart|is_enabled", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:window|hide", "other", true, false},
      {"plugin:window|hide", "Main", true, false},
      {"plugin:window|hide", "", true, false},
      {"plugin:window|hide", "main", false, false},
      {"plugin:core:window|hide", "main", true, false},
      {"plugin:window|hide ", "main", true, false},
      {"plugin:", "main", true, false},
      {"get_settings", "main", true, true},
      {"get_settings", "recording", true, true},
      {"cancel_desktop_auth", "other", true, true},
  };
  for (const auto& c : cases) {
    const qm::Status s = check_command(c.name, c.window, c.local);
    EXPECT_EQ(s.ok(), c.allowed) << c.name << " from " << c.window;
    if (!s.ok()) {
      EXPECT_NE(s.error().text().find(c.name), std::string::npos);
    }
  }
  // Every listed command passes from both windows and fails from "settings".
  for (auto k : allowed_plugin_commands()) {
    EXPECT_TRUE(check_command(k, "main", true).ok()) << k;
    EXPECT_TRUE(check_command(k, "recording", true).ok()) << k;
    EXPECT_FALSE(check_command(k, "settings", true).ok()) << k;
  }
  // Through the context, as the shell sees it.
  auto check = build_generated_context().permission_check();
  // permission_check applies the same rule as check_command.
  EXPECT_FALSE(check("plugin:log|log", "main", true).ok());
  EXPECT_TRUE(check("plugin:window|title", "recording", true).ok());
}

}  // namespace
