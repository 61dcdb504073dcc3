// Makes the reader's book: reads the book text (UTF-8, lines of groups and
// answers), stores it in the two tables of a directory in code page 1256, and
// draws the answer window's background picture back.jpg beside them.
//
//   vorlek_make_book <book text> <data directory>
//
// Book text lines ("#" starts a comment line):
//   group|id|fatherId|order|name
//   answer|id|groupId|summary         ("-" as groupId: no group)
#include <cerrno>
#include <cmath>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/reader_core/book_text.h"
#include "app/reader_core/book_writer.h"
#include "engine/lib/engine_error.h"

namespace {

using vorlek::TBookWriter;

// The line split at its first count - 1 bars; the last field keeps any
// further bars (a summary may hold them).
std::vector<std::string> SplitFields(const std::string& line, size_t count) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() + 1 < count) {
    const size_t bar = line.find('|', start);
    if (bar == std::string::npos) break;
    fields.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

int32_t Number(const std::string& text, size_t line_number) {
  size_t used = 0;
  int32_t value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size())
    throw std::runtime_error("line " + std::to_string(line_number) + ": not a number: " + text);
  return value;
}

std::string BookBytes(const std::string& utf8, size_t line_number) {
  vorlek::TCodePageEncoding encoded = vorlek::BookTextFromUtf8(utf8);
  if (!encoded.ok) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(encoded.unmapped));
    throw std::runtime_error("line " + std::to_string(line_number) + ": " + code +
                             " has no byte in code page 1256");
  }
  return std::move(encoded.bytes);
}

void WriteBook(const std::string& text_file, const std::string& data_path) {
  std::ifstream in(text_file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + text_file);
  TBookWriter writer(data_path);
  // Rows go in by transactions of many lines: a commit of its own per row
  // made the writing of a large book the work of its commits. A failure
  // leaves the book unfinished either way, and the program says so.
  constexpr size_t kLinesPerCommit = 5000;
  size_t uncommitted = 0;
  writer.Run("START TRANSACTION");
  std::string line;
  size_t line_number = 0;
  size_t groups = 0;
  size_t answers = 0;
  while (std::getline(in, line)) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("group|", 0) == 0) {
      const auto f = SplitFields(line, 5);
      if (f.size() != 5) throw std::runtime_error("line " + std::to_string(line_number) + ": group needs 5 fields");
      writer.AddGroup(Number(f[1], line_number), Number(f[2], line_number), BookBytes(f[4], line_number),
                      Number(f[3], line_number));
      ++groups;
    } else if (line.rfind("answer|", 0) == 0) {
      const auto f = SplitFields(line, 4);
      if (f.size() != 4) throw std::runtime_error("line " + std::to_string(line_number) + ": answer needs 4 fields");
      const std::optional<int32_t> group =
          f[2] == "-" ? std::nullopt : std::optional<int32_t>(Number(f[2], line_number));
      writer.AddAnswer(Number(f[1], line_number), group, BookBytes(f[3], line_number));
      ++answers;
    } else {
      throw std::runtime_error("line " + std::to_string(line_number) + ": neither a group nor an answer");
    }
    if (++uncommitted == kLinesPerCommit) {
      writer.Run("COMMIT");
      writer.Run("START TRANSACTION");
      uncommitted = 0;
    }
  }
  writer.Run("COMMIT");
  std::cout << "book: " << groups << " groups, " << answers << " answers in " << data_path << "\n";
}

// A pale paper-coloured picture with a faint arch pattern in its upper right
// corner, where the answer page shows it.
void WriteBackground(const std::string& file_name) {
  constexpr int kWidth = 240;
  constexpr int kHeight = 160;
  std::FILE* file = std::fopen(file_name.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + file_name + ": " + std::strerror(errno));
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = kWidth;
  info.image_height = kHeight;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(kWidth * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double dx = x - kWidth;
      const double dy = y;
      const double distance = std::sqrt(dx * dx + dy * dy);
      const double ring = 0.5 + 0.5 * std::cos(distance / 9.0);
      const double fade = std::max(0.0, 1.0 - distance / 220.0);
      const double shade = 14.0 * ring * fade;
      row[x * 3 + 0] = static_cast<JSAMPLE>(252 - shade * 0.6);
      row[x * 3 + 1] = static_cast<JSAMPLE>(248 - shade);
      row[x * 3 + 2] = static_cast<JSAMPLE>(236 - shade * 1.4);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + file_name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <book text> <data directory>\n";
    return 2;
  }
  try {
    std::string data_path = argv[2];
    std::filesystem::create_directories(data_path);
    if (data_path.back() != '/') data_path += '/';
    WriteBook(argv[1], data_path);
    WriteBackground(data_path + "back.jpg");
  } catch (const vorlek::EVORLEKEngineError& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
