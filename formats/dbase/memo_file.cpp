#include "formats/dbase/memo_file.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "formats/dbase/byte_order.h"
#include "storage/errors.h"
#include "storage/journal.h"

namespace dbase {

namespace {

using storage::TableError;

[[noreturn]] void corrupt(const storage::JournaledFile& file, const std::string& what) {
  throw TableError(TableError::Kind::Corruption, "damaged memo file " + file.path().string() + ": " + what);
}

}  // namespace

MemoFile::MemoFile(storage::JournaledFile& file, MemoStyle style) : file_(file), style_(style) {
  std::uint8_t header[32];
  if (file_.read(0, header, sizeof header) < sizeof header) corrupt(file_, "the header is cut short");
  if (style_ == MemoStyle::Dbt4) {
    blockSize_ = header[20] | (header[21] << 8);
    if (blockSize_ == 0) blockSize_ = 512;  // writers that leave it out mean dBASE's default
  } else if (style_ == MemoStyle::Fpt) {
    blockSize_ = (header[6] << 8) | header[7];
  }
  if (blockSize_ < 8) corrupt(file_, "block size " + std::to_string(blockSize_) + " is too small");
}

std::string MemoFile::readUntilTerminator(std::uint64_t offset, std::uint32_t block) const {
  std::string out;
  std::vector<char> chunk(4096);
  while (true) {
    const std::size_t n = file_.read(offset, chunk.data(), chunk.size());
    if (n == 0) break;  // a last memo without its terminator: take what is there
    out.append(chunk.data(), n);
    const std::size_t from = out.size() > n ? out.size() - n - 1 : 0;
    const std::size_t end = out.find("\x1A\x1A", from);
    if (end != std::string::npos) {
      out.resize(end);
      return out;
    }
    offset += n;
  }
  if (out.empty()) corrupt(file_, "memo block " + std::to_string(block) + " is past the end of the file");
  while (!out.empty() && out.back() == '\x1A') out.pop_back();
  return out;
}

std::string MemoFile::read(std::uint32_t block) const {
  const std::uint64_t offset = static_cast<std::uint64_t>(block) * blockSize_;
  if (block == 0 || offset >= file_.size())
    corrupt(file_, "memo block " + std::to_string(block) + " is past the end of the file");
  if (style_ == MemoStyle::Dbt3) return readUntilTerminator(offset, block);

  std::uint8_t head[8];
  if (file_.read(offset, head, 8) < 8) corrupt(file_, "memo block " + std::to_string(block) + " is cut short");
  std::uint64_t length;
  std::uint64_t dataOffset = offset + 8;
  if (style_ == MemoStyle::Fpt) {
    length = be32(head + 4);
  } else {
    // Some writers put III-style memos in a IV file: no block header, 1A 1A at the end.
    if (!(head[0] == 0xFF && head[1] == 0xFF && head[2] == 0x08 && head[3] == 0x00))
      return readUntilTerminator(offset, block);
    length = le32(head + 4);
    if (length < 8) corrupt(file_, "memo block " + std::to_string(block) + " has length " + std::to_string(length));
    length -= 8;
  }
  if (dataOffset + length > file_.size())
    corrupt(file_, "the memo at block " + std::to_string(block) + " (" + std::to_string(length) +
                       " bytes) runs past the end of the file");
  std::string out(static_cast<std::size_t>(length), '\0');
  if (file_.read(dataOffset, out.data(), out.size()) < out.size())
    corrupt(file_, "memo block " + std::to_string(block) + " is cut short");
  return out;
}

std::uint32_t MemoFile::append(const std::string& bytes) {
  if (style_ == MemoStyle::Fpt)
    throw TableError(TableError::Kind::NotSupported, "writing FoxPro memo files is not supported yet: " + file_.path().string());
  std::uint8_t header[4];
  file_.read(0, header, 4);
  const std::uint32_t next = le32(header);
  const std::uint64_t endBlock = (file_.size() + blockSize_ - 1) / blockSize_;
  std::uint32_t start = next;
  if (next < endBlock) {
    // dBASE III: a stale pointer; never write over memos that are there.
    // dBASE IV: the head of the free-block list, which we do not maintain.
    if (style_ == MemoStyle::Dbt4)
      throw TableError(TableError::Kind::NotSupported,
                       "memo file " + file_.path().string() +
                           " has a list of freed blocks; writing memos to it is not supported yet");
    start = static_cast<std::uint32_t>(endBlock);
  }

  std::vector<std::uint8_t> data;
  if (style_ == MemoStyle::Dbt4) {
    data = {0xFF, 0xFF, 0x08, 0x00, 0, 0, 0, 0};
    putLe32(data.data() + 4, static_cast<std::uint32_t>(bytes.size() + 8));
    data.insert(data.end(), bytes.begin(), bytes.end());
  } else {
    data.assign(bytes.begin(), bytes.end());
    data.push_back(0x1A);
    data.push_back(0x1A);
  }
  const std::uint64_t blocks = (data.size() + blockSize_ - 1) / blockSize_;
  if (start + blocks > 0xFFFFFFFFull) corrupt(file_, "the memo file is full");
  data.resize(static_cast<std::size_t>(blocks * blockSize_), 0);  // whole blocks, so the next memo starts on one
  file_.write(static_cast<std::uint64_t>(start) * blockSize_, data.data(), data.size());
  const std::uint32_t newNext = static_cast<std::uint32_t>(start + blocks);
  if (newNext > next) {
    putLe32(header, newNext);
    file_.write(0, header, 4);
  }
  return start;
}

void createDbt3MemoFile(const std::filesystem::path& path) {
  std::vector<char> header(512, 0);
  header[0] = 1;      // next free block
  header[16] = 0x03;  // dBASE III mark
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  if (!out.flush())
    throw TableError(TableError::Kind::IO, "cannot write " + path.string());
}

}  // namespace dbase
