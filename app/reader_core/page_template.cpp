/*
 * Assembles the HTML page texts of the two windows from fixed line lists, and builds the escaped
 * directory URL the answer page needs. Both pages end with the same footer lines, and JoinLines
 * turns a list into one text with CR LF after each line. AnswerPageText fills the placeholder in
 * the joined text, so the URL must already be escaped by DirectoryFileUrl before it is passed in.
 */
#include "app/reader_core/page_template.h"

#include <vector>

namespace vorlek {
namespace {

// The same title goes into both page headers.
constexpr std::string_view kPageTitle = "Book reader";
// Found only in the answer header's background url; AnswerPageText replaces every occurrence.
constexpr std::string_view kDataPathPlaceholder = "::dataPath::";

// The framework's line-list text: every line followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    // The last line gets CR LF too; an empty list gives an empty text.
    text += "\r\n";
  }
  return text;
}

// One string per line, tabs kept; empty strings become blank lines. The script line turns off the
// page's context menu.
std::vector<std::string> MainHeaderLines() {
  const std::string title(kPageTitle);
  return {
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">",
    "",
    "<html>",
    "<head>",
    "\t<title>" + title + "</title>",
    "\t<style>",
    "\tbody{",
    "\t\tborder:0px;",
    "\t\tdirection:rtl;",
    "\t\tpadding:0px;\t\t",
    "\t\tmargin:0px;\t\t",
    "\t\tbackground-color:White;",
    "\t\tscrollbar-base-color: white;",
    "\t\tscrollbar-3dlight-color: #d8f0d6;",
    "\t\tscrollbar-darkshadow-color: #d8f0d6;",
    "\t\tscrollbar-highlight-color: white;",
    "\t}",
    "\t.hilight{",
    "\t\tcolor:#990000;",
    "\t\tbackground-color:#ffcc99;\t",
    "\t}",
    "\t.Question{",
    "\t\tfont-family:Tahoma , Arial ;",
    "\t\tfont-size:12px;",
    "\t\tfont-weight:Bold;",
    "\t\tcolor:#016123;",
    "\t\tline-height:23px;",
    "\t\twidth:100%;",
    "\t\theigt:25px;",
    "\t\ttext-align:justify;",
    "\t}",
    "\t.Answer{",
    "\t\tfont-family:Tahoma , Arial ;",
    "\t\tfont-size:12px;",
    "\t\tfont-weight:Normal;",
    "\t\tcolor:Black;",
    "\t\tline-height:23px;",
    "\t\twidth:100%;",
    "\t\theigt:25px;",
    "\t\ttext-align:justify;",
    "\t\tpadding-bottom:15px;",
    "\t\tpadding-right:15px",
    "\t}",
    "\t.ayeNo",
    "\t{",
    "\t\tfont-family: Tahoma , arial;",
    "\t\tcolor: maroon;",
    "\t\tfont-size: 10px;",
    "\t\tfont-weight: normal;",
    "\t\ttext-align: center;",
    "\t}",
    "",
    "\t.pageHeader",
    "\t{",
    "\t\tfont-family: tahoma, Arial;",
    "\t\tcolor: #408080;",
    "\t\tfont-size:10pt;",
    "\t\tfont-weight\t:\tNormal;",
    "\t\ttext-align:\tJustify;",
    "\t\tpadding-right:15px;",
    "\t}",
    "\t",
    "\ta:hover",
    "\t{",
    "\t\tcolor: Red;",
    "\t\ttext-decoration: underline;",
    "\t}",
    "\ta:link",
    "\t{",
    "\t\tcolor: Blue;",
    "\t\ttext-decoration\t:\tnone;",
    "\t}",
    "\ta:visited",
    "\t{",
    "\t\tcolor: #009999;",
    "\t\ttext-decoration:none;",
    "\t} ",
    "\ta:active ",
    "\t{",
    "\t\tcolor: Red;",
    "\t\ttext-decoration\t:\tnone; ",
    "\t   ",
    "\t}",
    "\t</style>\t",
    "</head>",
    "<script>",
    "\tdocument.oncontextmenu=new Function(\"return false\") ",
    "</script>",
    "<body>",
    "<div id=\"pageContent\"></div>",
  };
}

// Appended to both headers; it closes the body and html elements that the headers open.
std::vector<std::string> FooterLines() {
  return {
    "  </BODY>",
    "</HTML>",
  };
}

// Unlike the main header, this one styles the body's own text and sets the background picture
// through the placeholder; the content div carries its padding and line height inline.
std::vector<std::string> AnswerHeaderLines() {
  const std::string title(kPageTitle);
  return {
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">",
    "",
    "<html>",
    "<head>",
    "\t<title>" + title + "</title>",
    "\t<style>",
    "\tbody{",
    "\t\tborder:0px;",
    "\t\tdirection:rtl;",
    "\t\tpadding:0px;\t\t",
    "\t\tmargin:0px;\t\t",
    "\t\tbackground-color:White;",
    "\t\tscrollbar-base-color: white;",
    "\t\tscrollbar-3dlight-color: #d8f0d6;",
    "\t\tscrollbar-darkshadow-color: #d8f0d6;",
    "\t\tscrollbar-highlight-color: white;",
    "\t\tfont-family:Arial , Tahoma ;",
    "\t\tfont-weight:Bold;",
    "\t\tfont-size:15px;",
    "\t\tcolor:black;",
    "\t\tbackground:url('::dataPath::back.jpg') no-repeat top right;",
    "\t\t\rbackground-attachment: fixed;\n",
    "\t}",
    "\t</style>\t",
    "</head>",
    "<body  scroll=\"auto\">",
    "<div id=\"pageContent\" style=\"text-align:justify ; padding:15px ; line-height:30px;\"></div>",
    "\t",
    "<script>document.oncontextmenu=new Function(\"return false\") </script>",
  };
}

}  // namespace

std::string MainPageText() {
  std::vector<std::string> lines = MainHeaderLines();
  // FooterLines returns a fresh vector that lives for the whole loop, so its strings can be moved
  // out.
  for (auto& line : FooterLines()) lines.push_back(std::move(line));
  return JoinLines(lines);
}

std::string AnswerPageText(std::string_view data_path_url) {
  std::vector<std::string> lines = AnswerHeaderLines();
  for (auto& line : FooterLines()) lines.push_back(std::move(line));
  std::string text = JoinLines(lines);
  for (size_t at = text.find(kDataPathPlaceholder); at != std::string::npos;
       at = text.find(kDataPathPlaceholder, at + data_path_url.size()))
    text.replace(at, kDataPathPlaceholder.size(), data_path_url);
  return text;
}

std::string DirectoryFileUrl(std::string_view directory) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  if (directory.empty() || directory.front() != '/') url += '/';
  for (const char c : directory) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
    if (plain) {
      url += c;
    } else {
      url += '%';
      // The high nibble comes first: byte 0xD8 becomes %D8 and a blank becomes %20.
      url += kHex[byte >> 4];
      url += kHex[byte & 15];
    }
  }
  // Guarantees the trailing slash, so back.jpg appended by the page resolves inside the directory;
  // /data/ keeps a single slash.
  if (url.back() != '/') url += '/';
  return url;
}

}  // namespace vorlek
