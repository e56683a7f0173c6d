// Writes the starting corpus of news_fuzz into the folder given: feeds, post
// pages and reference-laden text of the kinds the reader meets.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

// Fills the folder named by the one argument with a fixed table of seed files, creating the folder
// first if needed. The status is 2 for a wrong argument count, 1 at the first file that cannot be
// written, which leaves the later ones unwritten, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: news_fuzz_seeds FOLDER\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  // Each text becomes a string from a plain literal, which ends at the first NUL; a seed holding a
  // NUL byte would need its length given.
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"feed.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>T</title>"
       "<item><title>Winter &amp;amp; snow</title><link>http://h/posts/1.html</link>"
       "<pubDate>Fri, 16 Oct 2026 09:30:00 +0200</pubDate>"
       "<description>&lt;p&gt;A &amp;lt;b&amp;gt;bold&amp;lt;/b&amp;gt; &amp;copy; "
       "move&lt;/p&gt;</description></item>"
       "<item><title><![CDATA[Raw <b>title</b>]]></title><link>http://h/2</link>"
       "<pubDate>Sat, 7 Nov 2026 10:00:00 GMT</pubDate>"
       "<description><![CDATA[<p>&eacute;&#233;&#xE9;&notin;&not &ThickSpace;</p>]]>"
       "</description></item></channel></rss>\n"},
      {"latin1.xml",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><item><title>caf\xE9</title>"
       "<description>na\xEFve</description></item></channel></rss>"},
      {"page.html",
       "<html><head><meta property=\"og:image\" content=\"http://h/img/a.PNG?w=1&amp;h=2\">\n"
       "<meta content='http://h/b.jpg' property='og:image'></head></html>"},
      {"entities.txt",
       "&amp &ampx; &#128; &#0; &#x110000; &#99999999999; &CounterClockwiseContourIntegral;"},
      {"range.txt", "bytes=2-5"},
  };
  for (const auto& [name, text] : seeds) {
    // Binary mode keeps "\n" one byte on Windows too, and truncation lets a second run replace
    // older seeds.
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // A file that did not open and a write that failed late both show up here.
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", (dir / name).string().c_str());
      return 1;
    }
  }
  return 0;
}
