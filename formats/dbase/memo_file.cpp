#include "formats/dbase/memo_file.h"

#include <algorithm>
#include <vector>

#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"

namespace dbase {

using namespace storage::bytes;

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
  // FoxPro's SET BLOCKSIZE TO 0 makes blocks of one byte: a memo's number is its offset.
  if (blockSize_ < 8 && !(style_ == MemoStyle::Fpt && blockSize_ == 1))
    corrupt(file_, "block size " + std::to_string(blockSize_) + " is too small");
}

std::uint64_t MemoFile::blocksInFile() const { return (file_.size() + blockSize_ - 1) / blockSize_; }

// The header's next free block (dBASE III and IV keep it in bytes 0-3).
// FoxPro keeps it big-endian (docs/formats/dbase.md §4.3).
std::uint32_t MemoFile::nextFreeBlock() const {
  std::uint8_t header[4];
  if (file_.read(0, header, 4) < 4) corrupt(file_, "the header is cut short");
  return style_ == MemoStyle::Fpt ? be32(header) : le32(header);
}

// Reads in chunks, so a memo whose end mark is missing costs no more than
// the blocks up to the next memo, and never more than kMaxMemoSize.
std::string MemoFile::readUntilTerminator(std::uint64_t offset, std::uint32_t block, const NextStart& nextStart) const {
  std::uint64_t end = file_.size();
  if (lastFoundEnd_ && lastFoundEnd_->block == block && lastFoundEnd_->fileSize == end &&
      lastFoundEnd_->nextStart == (nextStart ? nextStart(block) : 0)) {
    std::string out(lastFoundEnd_->length, '\0');
    if (file_.read(offset, out.data(), out.size()) < out.size())
      corrupt(file_, "memo block " + std::to_string(block) + " is cut short");
    return out;
  }
  const std::uint64_t fileSize = end;
  int reads = 0;
  // Remembered once the end took more than the first block to find.
  const auto remember = [&](const std::string& memo) {
    if (reads > 1) lastFoundEnd_ = FoundEnd{block, fileSize, nextStart ? nextStart(block) : 0, memo.size()};
  };
  bool endsAtNextMemo = false;
  bool askedNext = false;
  std::size_t chunk = blockSize_;  // most memos end in their first block
  std::string out;
  while (offset + out.size() < end) {
    if (out.size() >= kMaxMemoSize)
      corrupt(file_, "the memo at block " + std::to_string(block) + " has no end mark in its first " +
                         std::to_string(kMaxMemoSize >> 20) + " MB");
    const std::size_t before = out.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - (offset + before)));
    out.resize(before + want);
    const std::size_t n = file_.read(offset + before, out.data() + before, want);
    ++reads;
    out.resize(before + n);
    if (n == 0) break;
    const std::size_t mark = out.find("\x1A\x1A", before > 0 ? before - 1 : 0);
    if (mark != std::string::npos) {
      out.resize(mark);
      remember(out);
      return out;
    }
    if (!askedNext && nextStart) {
      askedNext = true;
      const std::uint32_t next = nextStart(block);
      if (next > block && static_cast<std::uint64_t>(next) * blockSize_ < end) {
        end = static_cast<std::uint64_t>(next) * blockSize_;
        endsAtNextMemo = true;
      }
    }
    chunk = 64 * 1024;
  }
  if (out.empty()) corrupt(file_, "memo block " + std::to_string(block) + " is past the end of the file");
  // The last memo of a file may lack its mark: take what is there, unless
  // the header counts blocks the file no longer has.
  if (!endsAtNextMemo && nextFreeBlock() > blocksInFile())
    corrupt(file_, "the memo at block " + std::to_string(block) +
                       " runs to the end of the file, which ends before the blocks its header counts (it was cut short)");
  while (!out.empty() && (out.back() == '\x1A' || out.back() == '\0')) out.pop_back();
  if (out.size() > kMaxMemoWithoutEndMark)
    corrupt(file_, "the memo at block " + std::to_string(block) + " has no end mark and runs " +
                       std::to_string(out.size()) + " bytes to " +
                       (endsAtNextMemo ? "the next memo" : "the end of the file") + ", more than the " +
                       std::to_string(kMaxMemoWithoutEndMark >> 10) + " KB such a memo may hold");
  remember(out);
  return out;
}

std::string MemoFile::read(std::uint32_t block, const NextStart& nextStart) const {
  const std::uint64_t offset = static_cast<std::uint64_t>(block) * blockSize_;
  if (block == 0 || offset >= file_.size())
    corrupt(file_, "memo block " + std::to_string(block) + " is past the end of the file");
  if (style_ == MemoStyle::Dbt3) return readUntilTerminator(offset, block, nextStart);

  std::uint8_t head[8];
  if (file_.read(offset, head, 8) < 8) corrupt(file_, "memo block " + std::to_string(block) + " is cut short");
  std::uint64_t length;
  std::uint64_t dataOffset = offset + 8;
  // No writer leaves a memo's block header all zeros (an empty memo has no
  // block): the header was wiped, and the memo lost. Pointers into the file
  // header (some Visual FoxPro files hold them in G fields) read as empty.
  if (offset >= 512 && std::all_of(head, head + 8, [](std::uint8_t b) { return b == 0; }))
    corrupt(file_, "the header of memo block " + std::to_string(block) + " is all zeros (the memo was wiped)");
  if (style_ == MemoStyle::Fpt) {
    length = be32(head + 4);
  } else {
    // Some writers put III-style memos in a IV file: no block header, 1A 1A at the end.
    if (!(head[0] == 0xFF && head[1] == 0xFF && head[2] == 0x08 && head[3] == 0x00))
      return readUntilTerminator(offset, block, nextStart);
    length = le32(head + 4);
    if (length < 8) corrupt(file_, "memo block " + std::to_string(block) + " has length " + std::to_string(length));
    length -= 8;
  }
  if (dataOffset + length > file_.size())
    corrupt(file_, "the memo at block " + std::to_string(block) + " (" + std::to_string(length) +
                       " bytes) runs past the end of the file");
  if (length > kMaxMemoSize)
    corrupt(file_, "the memo at block " + std::to_string(block) + " claims " + std::to_string(length) + " bytes");
  std::string out(static_cast<std::size_t>(length), '\0');
  if (file_.read(dataOffset, out.data(), out.size()) < out.size())
    corrupt(file_, "memo block " + std::to_string(block) + " is cut short");
  return out;
}

void MemoFile::checkNextFree() const {
  // Past the end, the pointer would have a memo written far out (a huge
  // sparse file) or after blocks that were lost. A file whose last block is
  // short (python3-dbf writes them so) still ends in the block before it.
  const std::uint32_t next = nextFreeBlock();
  if (next > blocksInFile())
    corrupt(file_, "its header says the next free block is " + std::to_string(next) + ", but the file ends at block " +
                       std::to_string(blocksInFile()) + "; no memo is written to it");
}

std::uint32_t MemoFile::append(const std::string& bytes, std::uint32_t fptType) {
  checkNextFree();
  const std::uint32_t next = nextFreeBlock();
  const std::uint64_t endBlock = blocksInFile();
  std::uint32_t start = next;
  if (next < endBlock) {
    // dBASE III: a stale pointer; never write over memos that are there.
    // dBASE IV: the head of the free-block list, which we do not maintain.
    // FoxPro: the pointer is the end of the used blocks; one before the end
    // of the file is not trusted either.
    if (style_ == MemoStyle::Dbt4)
      throw TableError(TableError::Kind::NotSupported,
                       "memo file " + file_.path().string() +
                           " has a list of freed blocks; writing memos to it is not supported yet");
    start = static_cast<std::uint32_t>(endBlock);
  }

  std::vector<std::uint8_t> data;
  if (style_ == MemoStyle::Fpt) {
    // Block header: type, then the length of the data alone, both big-endian
    // (docs/formats/dbase.md §4.3).
    data.resize(8);
    putBe32(data.data(), fptType);
    putBe32(data.data() + 4, static_cast<std::uint32_t>(bytes.size()));
    data.insert(data.end(), bytes.begin(), bytes.end());
  } else if (style_ == MemoStyle::Dbt4) {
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
    std::uint8_t header[4];
    if (style_ == MemoStyle::Fpt)
      putBe32(header, newNext);
    else
      putLe32(header, newNext);
    file_.write(0, header, 4);
  }
  return start;
}

std::vector<std::uint8_t> newDbt3MemoFile() {
  std::vector<std::uint8_t> header(512, 0);
  header[0] = 1;      // next free block
  header[16] = 0x03;  // dBASE III mark
  return header;
}

std::vector<std::uint8_t> newFptMemoFile() {
  // Big-endian: next free block at 0, block size at 6; the 512-byte header
  // fills the first 8 blocks of 64 bytes (docs/formats/dbase.md §4.3).
  std::vector<std::uint8_t> header(512, 0);
  header[3] = 512 / 64;
  header[7] = 64;
  return header;
}

}  // namespace dbase
