/*
 * Checks the embedded site from the bottom up: path comparison, the tree's listing and bytes,
 * lookup, and then the responses built from them. The expected sizes are written out as numbers,
 * so a changed asset needs its number changed here as well. The last two tests cover header
 * dumping and request-target splitting, which belong to the HTTP helpers and use nothing of the
 * tree.
 */
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codesys_visu_proxy/fallback/fallback.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(EmbeddedPaths, EqualityFollowsComponents) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The unequal rows mark the limits of the tolerance: a leading "." or "/" is a component of its
  // own, ".." is not resolved, and letter case counts.
  const Case cases[] = {
      {"assets//styles/style.css", "assets/styles/style.css", true},
      {"assets/styles/./style.css", "assets/styles/style.css", true},
      {"index.html/", "index.html", true},
      {"./index.html", "index.html", false},  // a leading "." stays
      {"/index.html", "index.html", false},   // rooted
      {"assets/../index.html", "index.html", false},
      {"INDEX.HTML", "index.html", false},
      {"", "", true},
      {"a/b", "a/b/c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(EmbeddedTree, ListsTheFilesInOrderWithTheirSizes) {
  std::vector<std::pair<std::string, std::size_t>> listing;
  // A lambda has no name for itself inside its body, so it is passed to itself as `self` in order
  // to recurse.
  auto walk = [&](auto&& self, const EmbeddedEntry& dir) -> void {
    for (const EmbeddedEntry& e : dir.entries) {
      listing.emplace_back(std::string(e.path), e.is_file() ? e.contents.size() : 0);
      if (e.is_dir()) self(self, e);
    }
  };
  walk(walk, FALLBACK_ASSETS);
  using P = std::pair<std::string, std::size_t>;
  // Directories are listed with size 0 ahead of their contents, which pins the depth-first order
  // as well as the file sizes.
  EXPECT_THAT(listing, ::testing::ElementsAre(P{"assets", 0}, P{"assets/fonts", 0},
                                              P{"assets/fonts/Cabin-VariableFont_wdth,wght.ttf", 153656},
                                              P{"assets/styles", 0}, P{"assets/styles/style.css", 918},
                                              P{"favicon.ico", 1150}, P{"index.html", 550}));
  EXPECT_EQ(FALLBACK_ASSETS.path, "");
  // Compares addresses, not contents: INDEX_HTML has to view the tree's own array, not a second
  // copy.
  EXPECT_EQ(INDEX_HTML.data(), find_embedded_file(FALLBACK_ASSETS, "index.html")->contents.data());
}

TEST(EmbeddedTree, FontIsCarriedByteForByte) {
  // Binary mode keeps the library from translating line ends, which would spoil a comparison of
  // bytes.
  std::ifstream in(KARVEL_TEST_FONT_FILE, std::ios::binary);
  ASSERT_TRUE(in) << KARVEL_TEST_FONT_FILE;
  std::string expected{std::istreambuf_iterator<char>(in), {}};
  const EmbeddedEntry* font = find_embedded_file(FALLBACK_ASSETS, "assets/fonts/Cabin-VariableFont_wdth,wght.ttf");
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(text_of(font->contents), expected);
}

TEST(EmbeddedTree, PageAndStylesheetReferenceEachOther) {
  std::string html = text_of(INDEX_HTML);
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n\n<head>\n"));
  // The relative links depend on this base: from /webvisu.htm it resolves to /fallback/, so the
  // stylesheet is fetched from /fallback/assets/styles/style.css, a path the asset handler can
  // answer.
  EXPECT_THAT(html, ::testing::HasSubstr("    <base href=\"fallback/\" />\n"));
  EXPECT_THAT(html, ::testing::HasSubstr("        <p>No CODESYS Visualization/WebVisu deployed</p>\n"));
  EXPECT_THAT(html, ::testing::HasSubstr("href=\"assets/styles/style.css\""));
  EXPECT_TRUE(html.ends_with("</html>\n"));
  std::string css = text_of(find_embedded_file(FALLBACK_ASSETS, "assets/styles/style.css")->contents);
  // The font's URL is relative to the stylesheet, so "../fonts" leads from assets/styles to
  // assets/fonts. The literal is split before the "5" because a hex escape takes in as many hex
  // digits as follow; unsplit, it would read \x945.
  EXPECT_THAT(css, ::testing::HasSubstr("url('../fonts/Cabin-VariableFont_wdth,wght.ttf') format('truetype');"
                                        " /* Chrome 4+, Firefox 3.5, Opera 10+, Safari 3\xE2\x80\x94" "5 */\n"));
  EXPECT_THAT(css, ::testing::HasSubstr("    margin-top: 3rem !important\n}"));
}

TEST(EmbeddedTree, IconIsOne16x16ImageWithARedCentre) {
  auto ico = find_embedded_file(FALLBACK_ASSETS, "favicon.ico")->contents;
  // Combines two bytes with the low one first, as the ICO format stores its numbers, whatever the
  // byte order of the host.
  auto u16 = [&](std::size_t at) { return ico[at] | (ico[at + 1] << 8); };
  EXPECT_EQ(u16(0), 0);   // reserved
  EXPECT_EQ(u16(2), 1);   // icon
  EXPECT_EQ(u16(4), 1);   // one image
  EXPECT_EQ(ico[6], 16);  // width
  EXPECT_EQ(ico[7], 16);  // height
  EXPECT_EQ(u16(12), 32); // bits per pixel
  // The pixels follow a 6-byte file header, one 16-byte image entry (22 together) and a 40-byte
  // bitmap header, so they start at byte 62.
  const std::size_t pixels = 22 + 40;
  auto bgra = [&](int x, int y) {  // rows are stored bottom-up
    // For (8, 8) this is row 7 from the bottom: (7 * 16 + 8) * 4 = 480, so the pixel starts at
    // byte 542.
    std::size_t at = pixels + static_cast<std::size_t>((15 - y) * 16 + x) * 4;
    return std::array<int, 4>{ico[at], ico[at + 1], ico[at + 2], ico[at + 3]};
  };
  // The order is blue, green, red, alpha, so 227 is the red part and 255 means opaque.
  EXPECT_EQ(bgra(8, 8), (std::array<int, 4>{15, 0, 227, 255}));
  EXPECT_EQ(bgra(0, 0)[3], 0);  // transparent corner
  EXPECT_EQ(bgra(8, 1)[3], 255);  // the frame
  EXPECT_EQ(bgra(8, 1)[0], bgra(8, 1)[2]);  // grey
}

TEST(EmbeddedLookup, FindsFilesButNotDirectories) {
  struct Case {
    std::string_view path;
    const char* found;  // nullptr: nothing
  };
  // The empty path finds nothing although the root's own path is empty, because the search looks
  // at a directory's entries and not at the directory it is given.
  const Case cases[] = {
      {"index.html", "index.html"},
      {"assets//styles/style.css", "assets/styles/style.css"},
      {"index.html/", "index.html"},
      {"assets", nullptr},
      {"assets/fonts", nullptr},
      {"INDEX.HTML", nullptr},
      {"./index.html", nullptr},
      {"/index.html", nullptr},
      {"assets/../index.html", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const EmbeddedEntry* file = find_embedded_file(FALLBACK_ASSETS, c.path);
    if (c.found == nullptr) {
      EXPECT_EQ(file, nullptr) << c.path;
    } else {
      ASSERT_NE(file, nullptr) << c.path;
      EXPECT_EQ(file->path, c.found);
    }
  }
  // The same path that gave nullptr above is found by the entry lookup, so it is the file filter
  // that rejects directories.
  const EmbeddedEntry* dir = find_embedded_entry(FALLBACK_ASSETS, "assets/fonts");
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(dir->is_dir());
  EXPECT_EQ(find_embedded_file(EmbeddedEntry::dir("", {}), "index.html"), nullptr);
}

// Covers ignored letter case, a name with a comma and underscore before its extension, and three
// ways to reach the default: no dot, a leading dot only, and an unknown extension.
TEST(FallbackHandlers, ContentTypes) {
  EXPECT_EQ(content_type_for("index.html"), "text/html");
  EXPECT_EQ(content_type_for("a/STYLE.CSS"), "text/css");
  EXPECT_EQ(content_type_for("favicon.ico"), "image/x-icon");
  EXPECT_EQ(content_type_for("x/Cabin-VariableFont_wdth,wght.ttf"), "font/ttf");
  EXPECT_EQ(content_type_for("README"), "application/octet-stream");
  EXPECT_EQ(content_type_for(".css"), "application/octet-stream");
  EXPECT_EQ(content_type_for("a.unknownext"), "application/octet-stream");
}

TEST(FallbackHandlers, IndexAndAssets) {
  Response index = fallback_index();
  EXPECT_EQ(index.status, 200u);
  EXPECT_EQ(find_header(index.headers, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.body.known_length(), 550u);

  // The same bytes as the index, but typed through the extension table, which adds no charset.
  Response html = fallback_asset("index.html");
  EXPECT_EQ(find_header(html.headers, "content-type"), "text/html");
  EXPECT_EQ(text_of(html.body.data()), text_of(INDEX_HTML));

  // A directory is no file, so it is answered like an unknown path, without even a content type.
  Response missing = fallback_asset("assets");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(missing.headers.empty());
  EXPECT_EQ(missing.body.known_length(), 0u);
}

TEST(FallbackHandlers, UpstreamErrorsBecomeThePage) {
  for (unsigned status : {500u, 502u, 503u, 504u}) {
    Response upstream;
    upstream.status = status;
    upstream.headers = {{"set-cookie", "a=1"}, {"content-type", "text/plain"}};
    upstream.body = Body::bytes("upstream failed");
    Response mapped = fallback_on_upstream_error(std::move(upstream));
    EXPECT_EQ(mapped.status, 200u);
    // Compares the whole header list, so a leftover set-cookie or a second content-type would fail
    // the test. 550 is the size of index.html.
    EXPECT_EQ(mapped.headers, (Headers{{"content-type", "text/html; charset=utf-8"}, {"content-length", "550"}}));
    EXPECT_EQ(text_of(mapped.body.data()), text_of(INDEX_HTML));
  }
  // 501 and 505 lie right beside the listed statuses, so a filter written as a range, such as 500
  // to 504 or 500 and above, would fail here.
  for (unsigned status : {101u, 200u, 404u, 501u, 505u}) {
    Response upstream;
    upstream.status = status;
    upstream.headers = {{"set-cookie", "a=1"}};
    upstream.body = Body::bytes("kept");
    Response mapped = fallback_on_upstream_error(std::move(upstream));
    EXPECT_EQ(mapped.status, status);
    EXPECT_EQ(mapped.headers, (Headers{{"set-cookie", "a=1"}}));
    EXPECT_EQ(text_of(mapped.body.data()), "kept");
  }
}

TEST(HeaderDump, HidesCredentials) {
  Headers h{{"Authorization", "Basic eA=="}, {"cookie", "s=1"}, {"Set-Cookie", "t=2"},
            {"proxy-authorization", "x"}, {"x-id", "a\"b"}};
  // Names come out in lower case and in their original order, credential values are replaced, and
  // the quote inside the last value is escaped.
  EXPECT_EQ(dump_headers(h),
            "{\"authorization\": \"Sensitive\", \"cookie\": \"Sensitive\", \"set-cookie\": \"Sensitive\", "
            "\"proxy-authorization\": \"Sensitive\", \"x-id\": \"a\\\"b\"}");
}

TEST(RequestTarget, PathAndQuery) {
  EXPECT_EQ(target_path_and_query("/webvisu.htm?x=1"), "/webvisu.htm?x=1");
  EXPECT_EQ(target_path_and_query("http://h:1/a/b?q"), "/a/b?q");
  // An absolute target without a path gives an empty string, not "/".
  EXPECT_EQ(target_path_and_query("http://h:1"), "");
  EXPECT_EQ(target_path_and_query("h:443"), "");  // authority form
  // The query is cut off but %2C stays encoded, so percent-decoding is a separate step for whoever
  // needs the decoded path.
  EXPECT_EQ(target_path("/fallback/x%2Cy?q=1"), "/fallback/x%2Cy");
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
